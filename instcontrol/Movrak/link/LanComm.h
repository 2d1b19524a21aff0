#pragma once
// The instrument command channel: opens and closes the connection by connect string,
// holds the recursive command mutex that makes a command and its reply one unit (one mutex for
// every channel of the process: they share the instrument's connection),
// buffers replies and splits them (hex status, then an optional comma and the rest),
// downloads a new controller runtime and reconnects after the instrument rebooted.
//
// Results are error ids (0 success); 566 means not connected. Reply lines end with
// "\n"; the text values handed out lose one trailing CR, LF or NUL. A reply split by
// ReadResponse* must end with one of them: without it the reply did not come whole, and
// reading it gives 603 as a reply that never came would.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/InstrumentRestart.h"
#include "link/LanLink.h"
#include "link/LanTypes.h"
#include "platform/clock.h"
#include "platform/sync.h"

// What drives the instrument as one operation of many commands. One at a time: a reboot
// seen while one lasts is that operation's to handle.
enum class LinkOperation { none, run, initialisation, download };

// Who holds an operation: the object that began it (an address it keeps for as long as the
// operation may last). Only the holder ends its operation.
using OperationOwner = const void*;

class CInitialisation;

// What the channel needs from the instrument that owns it.
class ILanCommOwner {
 public:
  virtual ~ILanCommOwner() = default;
  // The error id of a non-zero controller status (4096 + code, or a finer id).
  virtual int TranslateRuntimeError(unsigned code) = 0;
  // Sets the instrument's clock to the host's; throws an int error id on failure.
  virtual void Set68KCurrentDateTime() = 0;
  // A command of the open device found the connection lost (566) after its one reconnect,
  // or after it went out (it is not sent again): the instrument is gone, or what it did with
  // the command is unknown. Called on the command's thread, which holds the command mutex.
  virtual void OnConnectionLost(int error) { (void)error; }
};

class CLanComm {
 public:
  static constexpr int kInitialTimeoutMs = 5000;
  static constexpr int kOpenTimeoutMs = 10000;
  static constexpr int kCommMutexWaitMs = 5000;
  static constexpr int kMaxConnectString = 31;

  // Throws the int error 626 without an owner.
  explicit CLanComm(ILanCommOwner* owner);
  virtual ~CLanComm();  // closes the device when still open
  CLanComm(const CLanComm&) = delete;
  CLanComm& operator=(const CLanComm&) = delete;

  // Connect string "a.b.c.d_port", or empty/nullptr for the first available instrument.
  // While connected, a connect string naming another instrument is refused with 516; so is one
  // naming another instrument than the one another channel of the process holds (the link is
  // the process's: one instrument per process).
  int OpenDevice(const char* connectString);
  // Waits for the command in progress (the holder of the command mutex) to end first;
  // calls after it get 566.
  int CloseDevice();
  bool IsConnected() const;

  // One command line (or raw bytes), blocking; its reply is kept for the readers.
  int WriteString(const char* line, int count, int* written);
  int WriteBinaryString(const std::uint8_t* bytes, int count, int* written);
  // Up to `max` bytes of the kept reply.
  int ReadString(char* buffer, int max, int* read);
  // Up to `max` bytes of an unblocked command's replies, waiting for them as needed;
  // read = 0 once the command ended and everything was read.
  int ReadStringUnblocked(char* buffer, int max, int* read);
  int SendUnblockedCommand(const char* line, int count);

  // Reads the kept reply (up to 199 characters) and splits it: *status is 0 or the
  // owner's translation of the hex status; `text` is what follows the first comma.
  int ReadResponse(int* status, std::string& text);
  // The owner's error id of a non-zero controller status.
  int TranslateStatus(unsigned code) { return owner_->TranslateRuntimeError(code); }
  // The same into a buffer of `size` bytes (at least 1), always NUL-terminated.
  int ReadResponseString(int* status, char* buffer, int size);
  // Reads up to max + 2 characters: the hex status from the start, then what follows
  // its separator into `buffer`, a buffer of `max` bytes (NUL-terminated).
  int ReadResponseCount(int* status, char* buffer, int max);
  // Raw scan bytes (no frame); *count becomes the bytes received.
  int ReadScanData(std::uint8_t* buffer, int* count, int timeoutSec);

  // The command mutex, one for the process: recursive for its owner, waits at most 5000 ms.
  bool LockComm();
  bool UnlockComm();
  // What a command that could not have the command mutex is told: the restart it would be
  // refused for anyway once it had it (an initialisation after the restart holds the channel for
  // longer than a command waits), else 634.
  int BusyRefusal();

  // The COMM status byte the connection manager reports, 255 when unknown. While the
  // manager is away (restarted under the open device), waits within the command time-out
  // for the link to reach it again and asks once more; a manager that has been away longer
  // than that is not waited for again. When the manager has no status of the instrument, the
  // instrument's connection is made afresh and the manager asked once more, but only when no
  // command holds the command mutex (255 at once then: that command owns the connection).
  std::uint8_t SerialPoll();
  // True while the lock of the open device waits to be taken again from a connection
  // manager that went away: meanwhile no manager can report on the instrument.
  bool IsManagerRelinkPending() const;
  // True while the device is open and the connection manager does not list its instrument (or
  // lists another serial at its address): the instrument is gone for this process, and commands
  // get 566, until the manager lists it again.
  bool IsInstrumentUnlisted() const;
  // True while the device is open and the link finds no connection manager (stopped, or
  // not back yet after a restart).
  bool IsConnectionManagerAway() const;
  int IsRuntimeOnline(bool* online);
  int GetTimeout();
  int SetTimeout(int timeoutMs);  // returns the previous time-out

  // Boots the instrument into the runtime in `fileName` and waits for its reboot. The peek
  // that sees it back is a command like any: 634 when the command mutex cannot be had for it.
  int DownloadRuntime(const char* fileName);
  // 0 when CMD ABORT was posted (written to the connection manager), -1 when not, 566 when
  // not connected.
  int AbortCommand();
  void RegisterEventInterest(int code);
  void UnregisterEventInterest(int code);
  // One pending reboot (1) or laser power (5) event, noted when the link read it; true when one
  // was waiting (its data bytes in `data`). The events waiting on the pipe are read first.
  bool CheckEvents(std::vector<std::uint8_t>& data);
  // After this instrument rebooted: takes the new address and port and reconnects
  // (true). False when no reboot of this instrument is pending. Throws the int error
  // id of a failed reconnection, and 605 (once) when another application took the
  // instrument while the connection manager restarted. Holds the command mutex for the
  // reopen: 634 at once, with everything left for a later call, while another thread's
  // command holds it.
  bool ReopenAfterReboot();

  // A new initialisation: the instrument is tried again at once (a rest after its loss
  // ends), and a lock lost to another application while the manager restarted is taken
  // again. 0, or 605 when another application still holds the instrument (566 when the
  // manager no longer knows it, or does not list it).
  // Called by an initialisation's guard, its steps begin after this: a restart learned by then
  // is the one it takes up. While an initialisation runs, anyone else's call leaves it alone
  // (0 at once): that initialisation resumes the instrument itself.
  int ResumeAfterLoss();

  // One operation at a time drives the instrument: 0, or 634 at once when another one holds
  // it (600 without an owner, and for an initialisation, which only its guard CInitialisation
  // begins). The operation is its owner's: EndOperation by anyone else does nothing (false).
  // A restart of the instrument is the instrument's (InstrumentRestart.h): while one waits for
  // its initialisation, every command but those its table lets through gets 660 (661 outside a
  // run). An initialisation's guard takes a restart up; only FinishInitialisation by it, once all
  // its steps ran, sets the instrument up again: an initialisation that ends without it leaves
  // the restart waiting.
  int BeginOperation(LinkOperation operation, OperationOwner owner);
  bool EndOperation(LinkOperation operation, OperationOwner owner);
  LinkOperation CurrentOperation() const;
  // The initialisation `owner` began ran all its steps: 0, or the error of a restart that
  // crossed it (then it did not set the instrument up).
  int FinishInitialisation(OperationOwner owner);
  // The open instrument restarted and no initialisation has finished since.
  bool IsRestartPending();
  // A sign of a restart waits for the instrument's answer (commands are refused until it came).
  bool IsRestartQuestionDue();
  // The open instrument answered that it kept the set-up an initialisation of this process made.
  bool KeptSetUpHere();

  bool IsLaserPowerChanged() const { return laserPowerChanged_; }
  void ClearLaserPowerChanged() { laserPowerChanged_ = false; }

  // This scanner model has no laser power requests: each throws 109.
  [[noreturn]] void LaserPowerStatus();
  [[noreturn]] void LaserPowerRequest();
  [[noreturn]] void RemoveAllLaserPowerRequests();

  // How long a second initialisation request waits for the one that runs.
  static constexpr std::chrono::minutes kSecondInitialisationWait{15};

  const std::string& GetConnectString() const { return connectString_; }
  // "a.b.c.d_port" of the instrument held; empty when not connected.
  std::string GetConnectedInstrument() const;
  // The locked instrument table; nullptr when not connected.
  CLanInstr* GetInstrument() const { return instrument_.get(); }

 private:
  friend class CInitialisation;
  // The initialisation of `guard` begins: 0, 634 when a run or a download holds the
  // instrument, or another initialisation does and `waitForRunning` is false. With it, the
  // request waits for that one to end (kSecondInitialisationWait at most): `answered` is set
  // when it finished all its steps (nothing begins then), else this one begins.
  int BeginInitialisation(CInitialisation* guard, bool waitForRunning, bool* answered);
  // One command, blocking, with the one reconnect a command may make after a lost
  // connection, when none of its bytes went out: 604, or the link's result.
  int Execute(const std::uint8_t* bytes, int count);
  // What goes before any line to the instrument: the waiting events and news of a restart, a
  // connection the instrument ended, the question when one is due, and the restart's table. 0,
  // or the command's answer.
  int ClearedToSend();
  int DoWriteString(const char* line, int count, int* written);
  int DoWriteBinaryString(const std::uint8_t* bytes, int count, int* written);
  // A command's result: a connection still lost after the reconnect is told to the owner.
  int AfterCommand(int result);
  // The kept reply did not end with its line end: logged, and 603 for the reader.
  int IncompleteReply(std::string_view read);
  // Waits (within the command time-out) for a manager that came back to confirm the lock:
  // 0 when it did, when it gave the lock to another application (the caller takes it
  // again), or when no manager is there; else 605, or 566 when it does not list the scanner.
  int AwaitManager();
  // ResumeAfterLoss's lock: tried again, and taken again from another application.
  int ResumeLock();
  // The lock went to another application, or the manager does not list the instrument: its one
  // connection is let go (after the command in progress), so that whoever gets it can use it.
  // Runs on the relinker's thread.
  void LetGoOfInstrument();
  // The link's one reader of the event pipe: reads the events waiting there (a few at most),
  // notes each at once (a reboot is its instrument's restart) and keeps it for CheckEvents.
  void ReadWaitingEvents();
  // The same on the relinker's thread, as soon as events wait: nothing when the table is being
  // replaced (the close that replaces it stops the relinker).
  void ReadEventsInBackground();
  // Notes one event read from the pipe.
  void NoteEvent(const EventMask& got, const std::vector<std::uint8_t>& data);
  static constexpr int kEventsAtOnce = 8;
  static constexpr std::size_t kEventsKept = 32;
  std::mutex eventsMutex_;  // one reader at a time, in the order the events came
  std::deque<std::vector<std::uint8_t>> events_;
  // "peek 0" after a (re)connection: 604, or the failure after one reconnect.
  int SendPeek();
  void LogOpened(const char* prefix);
  void TakeEventEntry(const std::vector<std::uint8_t>& data, bool& sameInstrument);
  // Ends a table: its lock record goes with it, and the channel leaves the process's claim.
  // Under ExclusiveTable().
  void DropInstrument();
  // Leaves the process's claim, once a gate's call on this channel has ended.
  void LeaveProcessClaim();
  // A gate's call (a let-go, the events' reader), made on a channel that holds the process's
  // instrument.
  static void ForHolder(void (CLanComm::*call)());
  // Where another channel of this process holds the instrument: the place `connectString` names
  // when one of them is there now, else any; nullopt when no other channel holds it.
  std::optional<CLanInstrEntry> ProcessPlace(const char* connectString) const;
  // A close that gives back this channel's lock while another one holds the instrument.
  std::atomic<bool> closing_{false};
  // The command mutex for opening and closing: waits as long as the command in progress
  // runs (each command has its own time-out), saying so in the log.
  void LockForOpenClose();
  // Copies what is left of the current reply (at most `room` bytes); returns the count.
  int CopyFromReadBuffer(char* buffer, int room);

  // The process's: every channel's commands share its one connection, so a command and its reply
  // are one unit across all of them.
  platform::TimedMutex& commMutex_;
  ILanCommOwner* owner_;
  std::string connectString_;
  int timeoutMs_ = kInitialTimeoutMs;
  std::unique_ptr<CLanInstr> instrument_;
  // Commands run under commMutex_, but some calls run beside a command (abort, status,
  // scan data, events) or without the mutex: every call that uses the table counts itself
  // in tableUsers_, and the table is replaced or dropped only when none is left, under
  // useMutex_ (which keeps new ones out meanwhile).
  class TableUse;
  std::unique_lock<std::mutex> ExclusiveTable() const;
  mutable std::mutex useMutex_;
  mutable std::condition_variable useEnded_;
  mutable int tableUsers_ = 0;
  std::atomic<bool> connected_{false};
  LanResponseList responses_;
  std::size_t readOffset_ = 0;
  std::vector<std::uint8_t> readBuffer_;
  bool replyTerminated_ = false;  // the reply in readBuffer_ ends with its line end
  bool replyReady_ = false;
  std::atomic<bool> laserPowerChanged_{false};
  // A reboot event of this instrument seen (by the status thread, or the wait itself), for a
  // download's wait for its reboot.
  std::mutex rebootMutex_;
  bool rebooted_ = false;
  std::vector<std::uint8_t> rebootEvent_;
  // The operation that holds the instrument and its owner; an initialisation's hold on the
  // instrument's restart.
  mutable std::mutex operationMutex_;
  LinkOperation operation_ = LinkOperation::none;
  OperationOwner operationOwner_ = nullptr;
  InstrumentRestarts::Ticket initialisation_;
  // Wakes a second initialisation request when the operation ends; counts the initialisations
  // that ran all their steps and set the instrument up.
  std::condition_variable operationEnded_;
  std::uint64_t initialisationsFinished_ = 0;
  // The connections made before the operation began, and the last one a line of it went out on.
  std::uint64_t connectionsBeforeOperation_ = 0;
  std::uint64_t connectionUsedByOperation_ = 0;
  void NoteOperationsConnection();
  // A connection the instrument ended, found by a command or the status pass: the waiting events
  // are read first (a reboot event says where the instrument is now); under an initialisation
  // that used or made the connection, the end is the instrument's restart, elsewhere a sign of one.
  void NoteEndedConnection();
  // A command's connection lost after it went out: the end is noted, and the answer is the
  // restart's refusal when the instrument restarted (asked at once under a run), else 0.
  int RefusalAfterLoss();
  // Asks the instrument whether it restarted when a sign made the question due for the calling
  // thread's step (InstrumentRestart.h): 0 once answered or when nothing was due; else, for a
  // command, its refusal while the question stays due, and for another step what kept the
  // question from the instrument.
  int AskIfDue();
  // Sends the question (covering `signs`) and hands the answer to the restart table: 0 once
  // answered, else what kept it from the instrument (then it stays due).
  int AskWhetherRestarted(std::uint64_t signs);
  // Whether the connection open now is the operation's: made during it, or used by it.
  bool OperationsConnection() const;
  // The open instrument's key in the restart table: its serial number, or its address when it
  // has none (empty when none is open).
  std::string RestartKey() const;
  std::string openedAt_;  // the address it was opened at; under the table's exclusive use
  // Something learned that the open instrument restarted (a download's own reboot aside).
  void NoteRestart(const char* how);
  // A new place the relinker found for the instrument: it restarted.
  void TakeRestartNews();
  // The one answer to a command a restart keeps from the instrument: 0, 660 under a run, 661.
  int RestartRefusal();
  // The same for a restart held only (not a question due).
  int HeldRefusal();
  // Whether the calling thread's step would ask the question before it goes.
  bool QuestionForThisStep();
  // The signs that step's question is to cover (0: none); `initialising` tells whether the step
  // is the initialisation under way's own.
  std::uint64_t SignsToAskAbout(bool* initialising);
  // Before the instrument's connection is made afresh, or once it was (the gate may have held
  // the command while the relinker found the instrument at a new place): under a run or an
  // initialisation it reads the waiting events first (the status thread that would read a
  // reboot may wait for this very call); answers as RestartRefusal.
  int RestartFoundByOperation();
  // The Connect's or the reopen's peek may reach a restarted instrument.
  class Opening;
  // Sets the instrument's clock to the host's, or once the initialisation after its restart
  // has finished (clockDue_: the Connect's was left for it).
  void SetInstrumentClock();
  std::atomic<bool> clockDue_{false};
};

// An initialisation of the channel's instrument, for a scope: the guard is its owner, and the
// calling thread's commands are its steps while it lasts (they reach an instrument whose
// restart it took up; nobody else's do). Throws the int error 634 when a run or a download
// holds the instrument, or, unless `waitForRunning`, another initialisation does; with it, the
// request waits for that one and is answered by it when it finished (Answered(): no step of
// this one is to run), else this one begins after it.
class CInitialisation {
 public:
  explicit CInitialisation(CLanComm& comm, bool waitForRunning = false);
  ~CInitialisation();
  CInitialisation(const CInitialisation&) = delete;
  CInitialisation& operator=(const CInitialisation&) = delete;

  bool Answered() const { return answered_; }
  // It ran all its steps: throws the error of a restart that crossed it.
  void Finished();

 private:
  CLanComm& comm_;
  bool answered_ = false;
  CRestartStep step_;
};

// Holds the command mutex for a scope; throws the int error 634 when it cannot be had within
// 5000 ms (the restart's 661, or 660 under a run, when that is what the command would meet).
class CCommLock {
 public:
  explicit CCommLock(CLanComm& comm);
  ~CCommLock();
  CCommLock(const CCommLock&) = delete;
  CCommLock& operator=(const CCommLock&) = delete;

 private:
  CLanComm& comm_;
};
