#pragma once
// The instrument link's process-wide state: one instrument socket, the two connection-
// manager pipes, the critical section of the response lists and lock records, and the
// lock records themselves. One process talks to one instrument at a time.
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "link/InstrumentRestart.h"
#include "link/LanTypes.h"
#include "link/LinkGate.h"
#include "platform/clock.h"
#include "platform/localpipe.h"
#include "platform/net.h"
#include "platform/sync.h"

struct LinkState {
  LinkState() = default;
  // At process exit a response monitor may still wait on the socket: wake it and let it
  // finish while everything it uses is still there.
  ~LinkState();
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  // One request and its reply at a time on the application pipe (the response-monitor
  // thread sends unlocks while the caller's thread may ask for status).
  std::recursive_mutex pipeMutex;
  platform::localpipe::Pipe appPipe;
  std::mutex eventMutex;
  platform::localpipe::Pipe eventPipe;

  // Replies a manager still owes this process (a request it did not answer in time): taken
  // off, unread, before the next request's. Under pipeMutex.
  int owed = 0;
  // Since when the oldest owed reply is owed: a manager that owes one longer than its own
  // reply time-out is taken for gone (ns of the steady clock; 0: nothing owed).
  std::atomic<std::int64_t> owedSince{0};

  // not valid(): the "no socket" state. Replaced or closed only through ReplaceSocket: a scan-
  // data read runs beside commands, without the command mutex, and must never use a
  // descriptor that was closed or reused under it.
  platform::net::Socket socket;
  // Guards the socket object against a shutdown from another thread while it is replaced.
  std::mutex socketMutex;
  // Held by a scan-data read for its whole length, by every connect (one at a time: a second
  // opener finds the connection the first one made, so this process never holds two), and by
  // whoever replaces the socket (after waking the read with a shutdown). Recursive: a read
  // may connect a socket that was gone.
  std::recursive_mutex readMutex;
  // Connects tried to the instrument so far (each attempt, refused or not): a caller that
  // tried one has spent a reconnect's time (the tests' bounds tell the two apart by it).
  std::atomic<std::uint64_t> connectTries{0};
  // Connections made to the instrument so far: the socket open now is the latest. A restart
  // noted remembers it, so that the end of a connection made before it is not taken for another.
  std::atomic<std::uint64_t> connectionsMade{0};
  // Wakes a read in progress, waits for it to end, then puts `next` in place of the socket
  // (closing it when `next` is not valid) with nothing buffered.
  void ReplaceSocket(platform::net::Socket next = {});
  // Shuts the socket down (wakes whoever waits on it) without closing it.
  void WakeSocket();

  // What a read took from the socket beyond the bytes asked for (the next frame of a
  // reply, the scan data after it): the next read starts here. One reader at a time.
  static constexpr std::size_t kRxChunk = 4096;
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(kRxChunk);
  std::size_t rxBegin = 0;
  std::size_t rxEnd = 0;
  // Why the stream may still bring bytes of an earlier command (a reply past its
  // time-out, frames that no command reads); null while it is in step. The next command
  // reconnects before it sends, so that such bytes are never taken for its reply.
  std::atomic<const char*> outOfStep{nullptr};

  // A new or closed connection: nothing buffered, nothing owed.
  void ResetStream() {
    rxBegin = rxEnd = 0;
    outOfStep = nullptr;
  }

  // Guards the response lists while a monitor appends, and the lock records.
  platform::CriticalSection cs;
  std::list<std::unique_ptr<CLanInstrInfo>> records;

  // Each instrument's restart, until its initialisation (by serial number).
  InstrumentRestarts restarts;

  // Whether commands may reach the instrument, and the relinker (last: it goes first).
  LinkGate gate;
};

LinkState& Link();

// The instrument's entry, and its number, as they are now: the relinker and reboot events move
// it (its address, port and number) under the link's critical section while commands run.
CLanInstrEntry PlaceNow(const CLanInstr& table);
std::uint32_t NumberNow(const CLanInstr& table);

// The lock record of a table, or nullptr.
CLanInstrInfo* FindLockRecord(const CLanInstr* instrument);
// The lock record of a table, created (not locked, count 0) when missing.
CLanInstrInfo& FindOrCreateLockRecord(CLanInstr* instrument);
// Removes a record (its monitor must have ended).
void RemoveLockRecord(CLanInstrInfo* record);
