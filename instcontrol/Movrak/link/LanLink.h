#pragma once
// The instrument TCP link: one connection to the instrument's controller, carrying
// framed commands and bringing back framed responses, with the connection manager's
// lock taken around each command. Results are the ids of ErrorIds.h: 604 a command
// completed, 601 an unblocked command started, 603 time-out, 566 connection lost, 602 a
// response header out of range, 605 lock refused, 600 bad parameter, 549 no memory.
//
// Process-wide: one socket, so one instrument per process.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/LanTypes.h"
#include "platform/clock.h"

// Longest response payload the link accepts.
inline constexpr std::int64_t kMaxResponsePayload = 100000;
// What a time-out of 0 means for a command: sent as 5 s, and waited for 5 s.
inline constexpr int kDefaultCommandTimeoutSec = 5;
// The longest time-out a command's frame carries (16 bits of seconds).
inline constexpr int kMaxCommandTimeoutSec = 65535;
// A command's time-out as sent and waited for.
constexpr int CommandTimeoutSec(int timeoutSec) {
  return timeoutSec ? timeoutSec : kDefaultCommandTimeoutSec;
}
// A command goes out only with at least this share of its time-out still ahead. Once sent it
// is given the whole time-out the frame tells the instrument: a reply given up on earlier would
// be a command carried out whose caller was told it timed out (and may send it again). So a
// command held longer before it could go (a restarted manager confirming the lock) is not sent,
// and a call that sends ends within one and a half of its time-outs.
inline constexpr double kMinTimeOutLeftToSend = 0.5;

// The payload length a received header announces, or -1 when it is out of range (a
// stale or garbled header must never size an allocation).
std::int64_t ResponsePayloadLength(const LanHeader& header);

// One command's frame: header and payload in one buffer.
class LanFrame {
 public:
  // A text frame: the line, then a NUL that is sent but not counted in the length.
  static LanFrame Text(std::string_view line);
  // A binary frame: exactly these bytes. Without bytes the frame has no buffer: nothing
  // is sent and the command only receives.
  static LanFrame Binary(std::span<const std::uint8_t> bytes);
  static LanFrame Binary(std::string_view bytes);
  // Makes this frame a binary frame of these bytes, keeping its buffer: a channel that
  // sends one command after another needs no allocation per command.
  void AssignBinary(std::span<const std::uint8_t> bytes);

  // The command's time-out in whole seconds (0 becomes 5).
  void SetTimeout(int timeoutSec);
  void SetInstrId(std::uint32_t id) { header_.instrId = id; }
  const LanHeader& Header() const { return header_; }
  bool HasBuffer() const { return !buffer_.empty(); }
  // Copies the header into the buffer; the bytes to send (empty without a buffer).
  std::span<const std::uint8_t> Finalize();

 private:
  LanHeader header_;
  std::vector<std::uint8_t> buffer_;
};

// Connects to the instrument unless a connection is there (made meanwhile by another
// thread). Only after the gate's yes: see ExecuteInstrCmd and GetScanData.
int OpenInstrument(CLanInstr* instrument);
// Connects the link's socket: at most two attempts, 3 s apart.
bool CreateTCPSocket(std::uint32_t address, std::uint16_t port);
bool ReconnectInstrument(CLanInstr* instrument);
// Lets go of the instrument's connection (its monitors stop first); the table and its lock
// record stay, and the next command connects again.
void DropInstrumentConnection();
// Closes the socket. The table's lock record goes when its count is 0 (any running
// response monitor is stopped first).
void CloseInstrument(CLanInstr* instrument);
// Drops the lock record of a table that is about to be deleted, whatever its count.
void ForgetInstrument(CLanInstr* instrument);
bool IsInstrumentOpen();
// Whether the instrument ended the connection (or it failed) while no command was on it.
// False while a scan-data read is in progress: the stream is the read's, and so is its end.
bool InstrumentEndedConnection();

// Sends one command and, when blocking, receives its response into `responses`
// (604); unblocked, a response-monitor thread collects the responses (601). A command that
// waited before it could go (the gate, the lock, a connect) goes out only while at least
// kMinTimeOutLeftToSend of its time-out is left, else it times out (603) with nothing sent;
// once sent, its reply is waited for timeoutSec (0: 5 s) as a whole. After a reply that did
// not come whole in time, a header out of range or responses that no command reads, the
// stream is out of step: the next command reconnects before it sends (and logs why), so that
// no command ever takes an earlier command's bytes for its reply. `tried` (if given) tells whether
// the command has had its one reconnect already (it reconnected before sending, or could
// not connect a socket that was gone: a caller then reconnects no more for it, since an
// instrument that hangs would cost every command two full reconnects), whether a
// connect of its own failed (a refusal by the gate tries none), and whether any byte of the
// command went out.
struct ConnectTry {
  bool spent = false;
  bool failed = false;
  bool refused = false;  // the gate refused the command: no connect was tried
  // When set (a caller's retry), the gate is waited for until then at most, not the
  // command's whole time-out again; and the command goes out only with enough of its time-out
  // left by then (see ExecuteInstrCmd).
  platform::SteadyTime admitBy{};
  // Too little of its time-out was left when the command could go: nothing was sent (603).
  bool unsent = false;
  // Bytes of the command went out: the instrument may have it, whatever became of its reply.
  bool sent = false;
  // When set, asked once a connection was made afresh for the command, before any byte
  // goes: a result other than 0 is the command's, and nothing is sent.
  std::function<int()> afterFreshConnect;
};
int ExecuteInstrCmd(CLanInstr* instrument, LanFrame& frame, LanResponseList& responses, int timeoutSec,
                    bool blocking, ConnectTry* tried = nullptr);
// The state or end of an unblocked command: 601 while it runs (without wait), else its
// result; with wait, waits up to timeoutSec (0: no limit) and gives 603 on time-out.
int AwaitInstrCmd(CLanInstr* instrument, int timeoutSec, bool wait);

// Sends every byte, after throwing away stale bytes waiting in the socket. (A command
// does more: it reconnects when the stream is out of step, see ExecuteInstrCmd.)
int DoSend(std::span<const std::uint8_t> bytes, int timeoutSec);
// Receives exactly `count` bytes within timeoutSec from the call (0: only looks).
// `count` ends as the number of bytes still missing (0 on success).
int DoRecv(int& count, std::uint8_t* buffer, int timeoutSec);
// Raw bytes of a running scan (no frame); `count` becomes the bytes received.
int GetScanData(CLanInstr* instrument, std::uint8_t* buffer, int& count, int timeoutSec);

// The first response's payload (list emptied); false when there is none.
bool TakeFirstResponse(LanResponseList& list, std::vector<std::uint8_t>& bytes);
bool TakeFirstResponseString(LanResponseList& list, std::string& text);
// Everything an unblocked command received so far, in order, once there is something;
// throws the command's result as an int when it ended with nothing more (604: no more
// data).
std::vector<std::uint8_t> CollectUnblockedResponses(CLanInstr* instrument, LanResponseList& list);
void FreeResponseList(LanResponseList& list);

// Not offered by this scanner model.
bool RemoveAllLaserRequests();
bool SetupLaserPowerRequest();
