#include "link/LanComm.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "BroklaProtocol/BroklaAppMessage.h"
#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"
#include "link/LanLink.h"
#include "link/LinkState.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/localpipe.h"
#include "platform/text.h"
#include "platform/thread.h"

using namespace movrak;

namespace {

using namespace std::chrono_literals;

constexpr int kMaxReply = 199;
constexpr int kBootReplyMax = 20;
constexpr auto kRebootPoll = 100ms;
constexpr int kErrUnknown = 512;  // a reply whose status is not hexadecimal
// What an initialisation sets up and a restart resets: the fast stage's motor (by its firmware
// id), which every initialisation finds, and the runtime's status when it has not been.
constexpr const char* kSetUpProbe = "getmotorpos 0x4000001 0x0\n";
constexpr unsigned kStatusMotorNotInitialized = 0x1B;
// A connection made afresh met a sign of a restart: the question goes first (never a result).
constexpr int kAskFirst = -0x51;
// How long a look for a manager that was away may take (a local connect: at once).
constexpr auto kManagerLookup = 1000ms;
// How long a manager's answer may take to come through once it is given, on a busy machine.
constexpr auto kAnswerLag = 2000ms;
// How often a let-go that waits for the command in progress looks whether the device closes.
constexpr auto kLetGoSlice = 200ms;

// Acquisitions of the command mutex; for the log lines only.
std::atomic<int> g_commMutexCount{0};

// The process's one instrument: the link (its socket, events, gate and lock) is the process's,
// so a second channel may open only the instrument the first one holds. Each channel that holds
// it is listed here; the process's claim ends with the last one. The gate's calls (a let-go, the
// events' reader) go to a channel listed, never to one that left: a channel's close waits for a
// call on it to end.
struct ProcessInstrument {
  std::mutex m;
  std::condition_variable callEnded;
  std::vector<CLanComm*> channels;
  const CLanComm* calling = nullptr;  // the channel a gate's call runs on
};
ProcessInstrument& processInstrument() {
  static ProcessInstrument open;
  return open;
}

// The command mutex: the connection (socket, receive buffer, lock) is the process's, so one
// command at a time goes out on it, whichever channel sends it.
platform::TimedMutex& processCommMutex() {
  static platform::TimedMutex mutex;
  return mutex;
}

int threadId() { return static_cast<int>(platform::currentThreadId()); }

// The hexadecimal status at the start of a reply: leading hex digits, then nothing but
// blanks and line ends up to `s`'s end (or up to the separator, which the caller cut off
// already). nullopt for no digits, other characters or more than 32 bits.
std::optional<unsigned> parseHexStatus(std::string_view s, std::size_t* digitsEnd = nullptr,
                                       bool wholeField = true) {
  std::size_t end = 0;
  const auto value = platform::parseLeadingHex(s, &end);
  if (!value) return std::nullopt;
  if (digitsEnd) *digitsEnd = end;
  if (wholeField)
    for (std::size_t k = end; k < s.size(); ++k)
      if (s[k] != ' ' && s[k] != '\r' && s[k] != '\n' && s[k] != '\0') return std::nullopt;
  return *value;
}

// Text values lose one trailing line end (the terminator of the reply line).
void stripTerminator(std::string& s) {
  if (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\0')) s.pop_back();
}

}  // namespace

// Counts a call that uses the table for as long as it runs.
class CLanComm::TableUse {
 public:
  explicit TableUse(const CLanComm& comm) : comm_(comm), held_(true) {
    std::lock_guard lock(comm_.useMutex_);
    ++comm_.tableUsers_;
  }
  // Only if the table is not being replaced right now (held() says): for a thread that the
  // replacing close waits for itself.
  TableUse(const CLanComm& comm, std::try_to_lock_t) : comm_(comm) {
    std::unique_lock lock(comm_.useMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    ++comm_.tableUsers_;
    held_ = true;
  }
  ~TableUse() {
    if (!held_) return;
    std::lock_guard lock(comm_.useMutex_);
    if (--comm_.tableUsers_ == 0) comm_.useEnded_.notify_all();
  }
  TableUse(const TableUse&) = delete;
  TableUse& operator=(const TableUse&) = delete;
  bool held() const { return held_; }

 private:
  const CLanComm& comm_;
  bool held_ = false;
};

// The Connect's and the reopen's peek may reach an instrument that restarted: it is how the
// instrument is found again, and it sets nothing up.
class CLanComm::Opening {
 public:
  explicit Opening(const CLanComm& comm) : step_(RestartSender::reopen, &comm) {}

 private:
  CRestartStep step_;
};

std::unique_lock<std::mutex> CLanComm::ExclusiveTable() const {
  std::unique_lock lock(useMutex_);
  // The calls still using the table end on their own time-outs.
  useEnded_.wait(lock, [this] { return tableUsers_ == 0; });
  return lock;
}

void CLanComm::LockForOpenClose() {
  if (commMutex_.lock(std::chrono::milliseconds(0)) != platform::LockResult::timedOut) return;
  LogWarning("Waiting for the command in progress to end before opening or closing the connection.");
  while (commMutex_.lock(std::chrono::milliseconds(kCommMutexWaitMs)) == platform::LockResult::timedOut) {
  }
}

CLanComm::CLanComm(ILanCommOwner* owner) : commMutex_(processCommMutex()), owner_(owner) {
  if (!owner_) throw kErrCommNotConfigured;
}

CLanComm::~CLanComm() {
  try {
    CloseDevice();
  } catch (...) {
  }
  // Locks the manager still counts go with this process's pipes; nothing may use the
  // table or the connection once the channel is gone.
  const auto exclusive = ExclusiveTable();
  if (instrument_) {
    DisconnectConnectionManager();
    CloseInstrument(instrument_.get());
    DropInstrument();
  }
}

bool CLanComm::IsConnected() const {
  if (!owner_) {
    LogError("Internal Error: Instrument configuration object not configured.");
    return false;
  }
  return connected_;
}

std::string CLanComm::GetConnectedInstrument() const {
  TableUse use(*this);
  return instrument_ && !instrument_->entries.empty() ? ConnectStringOf(PlaceNow(*instrument_))
                                                      : std::string();
}

void CLanComm::LogOpened(const char* prefix) {
  std::string text = prefix;
  const std::string::size_type at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, platform::formatLocalTime("%A, %d-%b-%Y at %H:%M"));
  const std::string computer = platform::computerName();
  if (!computer.empty()) text += " from " + computer;
  text += ".";
  LogInfo("%s", text.c_str());
}

void CLanComm::LeaveProcessClaim() {
  ProcessInstrument& open = processInstrument();
  std::unique_lock lock(open.m);
  std::erase(open.channels, this);
  open.callEnded.wait(lock, [&] { return open.calling != this; });
}

void CLanComm::ForHolder(void (CLanComm::*call)()) {
  ProcessInstrument& open = processInstrument();
  std::unique_lock lock(open.m);
  // One call at a time: the relinker's thread makes them all.
  open.callEnded.wait(lock, [&] { return open.calling == nullptr; });
  if (open.channels.empty()) return;
  CLanComm* channel = open.channels.front();
  open.calling = channel;
  lock.unlock();
  (channel->*call)();
  lock.lock();
  open.calling = nullptr;
  open.callEnded.notify_all();
}

std::optional<CLanInstrEntry> CLanComm::ProcessPlace(const char* connectString) const {
  ProcessInstrument& open = processInstrument();
  std::lock_guard lock(open.m);
  std::optional<CLanInstrEntry> first;
  for (const CLanComm* channel : open.channels) {
    if (channel == this) continue;
    // A channel listed keeps its table until it left the list (its drop waits for this lock).
    const CLanInstrEntry place = PlaceNow(*channel->instrument_);
    // Where the instrument is now, as any channel holding it saw it move.
    if (connectString && ConnectStringNames(connectString, place)) return place;
    if (!first) first = place;
  }
  return first;
}

void CLanComm::DropInstrument() {
  if (!instrument_) return;
  LeaveProcessClaim();
  ForgetInstrument(instrument_.get());
  instrument_.reset();
  connected_ = false;
  responses_.clear();
  readBuffer_.clear();
  readOffset_ = 0;
  replyReady_ = false;
}

int CLanComm::ClearedToSend() {
  // What the manager announced is known before anything goes: a reboot waiting on the event
  // pipe is the instrument's restart (and ends a rest after its loss, so that this command
  // reaches it at its new address), whether or not a status thread reads events.
  ReadWaitingEvents();
  TakeRestartNews();
  // An instrument the manager does not list is gone for this process: nothing goes, and nothing
  // is asked of it (a listing since the relinker's last look is met here).
  // Its connection is let go here when the relinker could not (this command held the channel).
  if (Link().gate.StillUnlisted(platform::steadyNow() + std::chrono::milliseconds(timeoutMs_))) {
    if (IsInstrumentOpen()) DropInstrumentConnection();
    return kErrConnectionLost;
  }
  // A connection the instrument ended while no command was on it (it restarted, or closed it)
  // is let go of before this command, not found lost only once the command went out on it: a
  // command that went out is not sent again, since the instrument may have it.
  if (InstrumentEndedConnection()) {
    LogWarning("LAN: The instrument closed the connection: reconnecting before the next command.");
    // Its reboot event may be waiting already: read first, it says where the instrument is now
    // and that it restarted, so the reconnect neither goes to its old place nor finds it unset.
    NoteEndedConnection();
    DropInstrumentConnection();
  }
  // A sign of a restart makes the instrument's answer due before anything else reaches it.
  if (const int r = AskIfDue(); r != 0) return r;
  // The instrument restarted (found just now, or before, or as this command is about to
  // connect afresh): what was set up is gone, and no command may carry on as if it were there.
  if (const int r = RestartRefusal(); r != 0) return r;
  return 0;
}

int CLanComm::Execute(const std::uint8_t* bytes, int count) {
  LinkGate& gate = Link().gate;
  if (const int r = ClearedToSend(); r != 0) return r;
  const std::uint64_t epoch = gate.Epoch();
  // The command's own frame: the question, asked on any path before the command goes, is an
  // exchange of its own and never takes this one's place.
  LanFrame frame = LanFrame::Binary(std::span(bytes, static_cast<std::size_t>(count)));
  const int timeoutSec = timeoutMs_ / 1000;
  // The gate is waited for once per command: a retry does not wait its whole time-out again.
  const platform::SteadyTime admitBy =
      platform::steadyNow() + std::chrono::seconds(CommandTimeoutSec(timeoutSec));
  // Under an operation, a connection made afresh may have reached an instrument that restarted
  // meanwhile (its reboot came while the connect waited): read once connected, it stops the
  // command before a byte goes.
  // A sign read then makes the question due: it goes first, on that connection, and the command
  // follows when the answer lets it.
  const auto afterFreshConnect = [this] {
    const int r = RestartFoundByOperation();
    return r != 0 && QuestionForThisStep() ? kAskFirst : r;
  };
  ConnectTry tried;
  const auto send = [&] {
    tried = ConnectTry{};
    tried.admitBy = admitBy;
    tried.afterFreshConnect = afterFreshConnect;
    int result = ExecuteInstrCmd(instrument_.get(), frame, responses_, timeoutSec, true, &tried);
    if (result == kAskFirst) {
      result = AskIfDue();
      if (result == 0) result = RestartRefusal();
      if (result == 0) {
        tried = ConnectTry{};
        tried.admitBy = admitBy;
        result = ExecuteInstrCmd(instrument_.get(), frame, responses_, timeoutSec, true, &tried);
      }
    }
    return result;
  };
  int r = send();
  if (tried.sent) NoteOperationsConnection();
  bool connectFailed = tried.failed;
  // One reconnect per command: a lost connection is tried once more after it, unless the
  // command reconnected already (the stream was out of step, or the socket was gone). A
  // refusal by the gate is no lost connection: nothing was tried, and nothing is tried again.
  // Only a command none of whose bytes went out is sent again: one whose reply was lost may
  // have reached the instrument, which would carry it out twice (a motor moved twice). It
  // ends with the loss, and the next command connects afresh.
  if (r == kErrConnectionLost && tried.sent) {
    LogWarning("The connection was lost after the command went out: it is not sent again.");
    if (const int refused = RefusalAfterLoss(); refused != 0) return refused;
  }
  if (r == kErrConnectionLost && !tried.sent && !tried.spent && !tried.refused && !gate.IsResting() &&
      gate.Reach() != InstrumentReach::restarting) {
    // The connection was gone before a byte went: the instrument ended it after the look before
    // this command, or while a scan-data read had the stream. That end is a sign like any other,
    // asked about before the command goes again.
    NoteEndedConnection();
    DropInstrumentConnection();
    // The retry connects afresh, through the gate like any command, once the question let it; not
    // to an instrument that restarted.
    if (const int refused = ClearedToSend(); refused != 0) return refused;
    r = send();
    if (tried.sent) NoteOperationsConnection();
    connectFailed = tried.failed;
    // A retry left too little time to go out: what the command met is the lost connection, not
    // a time-out.
    if (tried.unsent) r = kErrConnectionLost;
  }
  // No connection could be made for the command: the instrument is unreachable (gone or
  // hung), and every later command would wait out its own reconnect for nothing. A refusal
  // by the gate (a rest, a restart) tried no connect and says nothing new: counted as a
  // finding, every refused command would start the rest anew, and a client that polls would
  // never reach the instrument again.
  if (r == kErrConnectionLost && connectFailed) {
    gate.InstrumentUnreachable(epoch);
    // Where a connection worked, one that fails may be the instrument restarting: asked about
    // once it is back (during an initialisation, once its steps set the fast stage up).
    if (Link().connectionsMade > 0 && CRestartStep::Sender() != RestartSender::download)
      Link().restarts.Sign(RestartKey(), RestartSign::connectFailed, "a connect to it failed",
                           CurrentOperation() == LinkOperation::run);
  }
  return r;
}

int CLanComm::RefusalAfterLoss() {
  // Under a run or an initialisation, the instrument ended the connection while the command
  // waited for its reply: that is its restart, as an end found before the next command is,
  // and the command is answered so (the operation's steps after it are held).
  NoteEndedConnection();
  // Under a run the instrument is asked at once: the run's step met its restart (660), or
  // only a lost connection. Crossed an initialisation: its restart. Elsewhere the end is a
  // sign, asked about before the next command.
  if (CurrentOperation() == LinkOperation::run) {
    if (const int refused = AskIfDue(); refused != 0) return refused;
  }
  return HeldRefusal();
}

void CLanComm::NoteEndedConnection() {
  ReadWaitingEvents();
  const std::string key = RestartKey();
  const LinkOperation op = CurrentOperation();
  // A download restarts the instrument itself.
  if (op == LinkOperation::download) return;
  // Under an initialisation that used or made the connection, its end is the restart, which
  // crosses it. One that ended before any step of its own went is a sign like any: asked about
  // before its first step.
  if (op == LinkOperation::initialisation && OperationsConnection()) {
    Link().restarts.Crossed(key, "it ended the connection during the initialization");
    return;
  }
  // Under a run that used the connection, what the run set up would be lost: the instrument is
  // asked, as it is once an initialisation set it up here.
  const bool watched = op == LinkOperation::run && OperationsConnection();
  Link().restarts.Sign(key, RestartSign::connectionEnded,
                       watched ? "it ended the connection during the run" : "it ended the connection",
                       watched);
}

int CLanComm::AskIfDue() {
  const RestartSender sender = CRestartStep::Sender();
  const std::string key = RestartKey();
  bool initialising = false;
  const std::uint64_t signs = SignsToAskAbout(&initialising);
  if (signs == 0) return 0;
  const int r = AskWhetherRestarted(signs);
  if (r != 0) {
    // Not asked: commands wait for the answer; the step of an initialisation or of the service
    // interface meets what kept the question from the instrument.
    return sender == RestartSender::command ? RestartRefusal() : r;
  }
  // A restart answered before an initialisation's first step is the one it takes up.
  if (initialising && Link().restarts.Phase(key) == RestartPhase::restarted) {
    std::lock_guard lock(operationMutex_);
    const void* owner = CRestartStep::Owner();
    if (operation_ == LinkOperation::initialisation && operationOwner_ == owner)
      initialisation_ = Link().restarts.InitialisationBegins(key, owner);
  }
  return 0;
}

int CLanComm::AskWhetherRestarted(std::uint64_t signs) {
  // Not asked of an instrument the manager does not list: it stays due until it is listed again.
  if (Link().gate.Manager() == ManagerLink::unlisted) return kErrConnectionLost;
  // One question and its answer are one unit on the connection.
  if (!LockComm()) return kErrInstrumentBusy;
  struct Unlock {
    CLanComm* self;
    ~Unlock() { (void)self->UnlockComm(); }
  } unlock{this};
  const std::string key = RestartKey();
  LogInfo("LAN: Asking the instrument whether it restarted.");
  // Asked as a step of its own: it reaches the instrument whatever the table says, and a sign
  // it meets (its connect fails) is asked about next time.
  CRestartStep step(RestartSender::question, this);
  const std::string_view line = kSetUpProbe;
  const int r = Execute(reinterpret_cast<const std::uint8_t*>(line.data()), static_cast<int>(line.size()));
  if (r != kResultCompleted) {
    LogWarning(
        "LAN: The instrument could not be asked whether it restarted (error %d): asked again before "
        "the next command.",
        r);
    return r == 0 ? kErrConnectionLost : r;
  }
  std::string reply;
  TakeFirstResponseString(responses_, reply);
  const auto status = parseHexStatus(std::string_view(reply).substr(0, reply.find(',')));
  if (status && *status != 0 && *status != kStatusMotorNotInitialized)
    LogWarning("LAN: The instrument answered the question whether it restarted with status 0x%X.", *status);
  (void)Link().restarts.Answered(key, signs, status);
  return 0;
}

int CLanComm::RestartFoundByOperation() {
  const LinkOperation op = CurrentOperation();
  if (op == LinkOperation::run || op == LinkOperation::initialisation) ReadWaitingEvents();
  TakeRestartNews();
  return RestartRefusal();
}

void CLanComm::ReadWaitingEvents() {
  TableUse use(*this);
  if (!IsConnected()) return;
  EventMask want;
  want.SetBit(brokla::kEventReboot);
  want.SetBit(brokla::kEventLaserPowerChange);
  // One reader at a time, so that events are noted in the order they came.
  std::lock_guard lock(eventsMutex_);
  for (int n = 0; n < kEventsAtOnce; ++n) {
    EventMask got;
    std::vector<std::uint8_t> data;
    if (!GetInstrEvent(instrument_.get(), want, got, data)) break;
    NoteEvent(got, data);
    events_.push_back(std::move(data));
    // Kept for CheckEvents; a process that never asks keeps only the latest.
    if (events_.size() > kEventsKept) events_.pop_front();
  }
}

void CLanComm::ReadEventsInBackground() {
  // Never waits for the table: a close that replaces it holds it exclusively while it stops
  // this very thread.
  const TableUse use(*this, std::try_to_lock);
  if (use.held()) ReadWaitingEvents();
}

int CLanComm::IncompleteReply(std::string_view read) {
  LogError("Reply from instrument without its line end: \"%.*s\"", static_cast<int>(read.size()),
           read.data());
  return kErrTimedOut;
}

int CLanComm::SendPeek() {
  const std::string line = "peek 0\n";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const int r = Execute(bytes, static_cast<int>(line.size()));
  if (r == kResultCompleted) {
    std::string reply;
    TakeFirstResponseString(responses_, reply);
    stripTerminator(reply);
    LogInfo("Sent Peek, Response=%s", reply.c_str());
  }
  return r;
}

int CLanComm::OpenDevice(const char* connectString) {
  const bool named = connectString && *connectString;
  if (named)
    LogDebug(5, "OpenDevice(): Connect String: %s", connectString);
  else
    LogDebug(5, "OpenDevice()");
  if (!owner_) return kErrConnectionLost;

  auto setClock = [this] { SetInstrumentClock(); };

  const std::string requested =
      named ? std::string(connectString).substr(0, kMaxConnectString) : std::string();
  // Already connected: the same instrument is locked once more. One process holds one
  // instrument, so a connect string naming another one is refused, never taken for it.
  auto lockAgain = [&]() -> std::optional<int> {
    TableUse use(*this);
    if (!instrument_) return std::nullopt;
    const CLanInstrEntry place = PlaceNow(*instrument_);
    if (named && !ConnectStringNames(requested.c_str(), place)) {
      LogError("OpenDevice(): connected to the scanner %s; the connect string %s names another one.",
               ConnectStringOf(place).c_str(), requested.c_str());
      return kErrScannerInUse;
    }
    // A reopen tries the instrument again, waits (within the time-out) for a manager that
    // came back to confirm the lock, and takes a lock lost to another application again when
    // it is free.
    Link().gate.EndRest();
    if (const int r = AwaitManager(); r != 0) return r;
    try {
      if (!isLockedInstrument(instrument_.get(), true)) return kErrLockFailed;
    } catch (...) {
      return kErrConnectionLost;
    }
    Link().gate.LockTakenAgain();
    return 0;
  };
  if (IsConnected()) {
    if (const auto r = lockAgain()) {
      if (*r == 0) setClock();
      return *r;
    }
  }

  // One instrument per process: another channel's instrument is the only one this one may open
  // (and the one a request for the first available means).
  std::string requestedHere = requested;
  if (const auto held = ProcessPlace(named ? requested.c_str() : nullptr)) {
    if (named && !ConnectStringNames(requested.c_str(), *held)) {
      LogError(
          "OpenDevice(): this process drives the scanner %s; the connect string %s names another one, "
          "which another process must drive.",
          ConnectStringOf(*held).c_str(), requested.c_str());
      return kErrScannerInUse;
    }
    requestedHere = ConnectStringOf(*held);
  }

  // Opening takes the command mutex, so that no command runs on a half-made channel.
  LockForOpenClose();
  struct Release {
    platform::TimedMutex& mutex;
    ~Release() { (void)mutex.unlock(); }  // this thread's own lock: the unlock cannot fail
  } release{commMutex_};
  if (IsConnected()) {  // another thread opened it meanwhile
    if (const auto r = lockAgain()) {
      if (*r == 0) setClock();
      return *r;
    }
  }

  // Whether another channel of this process watched the instrument until now.
  bool othersWatch = false;
  auto take = [this, &othersWatch](std::unique_ptr<CLanInstr> table) {
    const auto exclusive = ExclusiveTable();
    instrument_ = std::move(table);
    // Without a serial number the instrument is known by its address, never by its port, which
    // its restart may change.
    const std::string place = ConnectStringOf(PlaceNow(*instrument_));
    openedAt_ = place.substr(0, place.find('_'));
    connected_ = true;
    closing_ = false;
    {
      ProcessInstrument& open = processInstrument();
      std::lock_guard lock(open.m);
      othersWatch = !open.channels.empty();
      open.channels.push_back(this);
    }
    Link().gate.EndRest();
    Link().gate.SetLetGo([] { ForHolder(&CLanComm::LetGoOfInstrument); });
    Link().gate.SetEventReader([] { ForHolder(&CLanComm::ReadEventsInBackground); });
    Link().gate.Opened();
  };
  connectString_ = requestedHere;
  if (!connectString_.empty()) {
    std::unique_ptr<CLanInstr> table;
    bool locked = false;
    int notFound = 0;
    try {
      locked = isLockedInstrument(connectString_.c_str(), table, true, &notFound);
    } catch (...) {
      ForgetInstrument(table.get());
      return kErrConnectionLost;
    }
    if (!locked) {
      ForgetInstrument(table.get());
      // An instrument that is not there is not a refused lock: say which it is.
      return notFound != 0 ? notFound : kErrLockFailed;
    }
    take(std::move(table));
  } else {
    auto list = EnumerateInstruments(1);
    if (!list) return kErrConnectionManager;
    for (auto& entry : list->entries) {
      auto one = std::make_unique<CLanInstr>();
      one->entries.push_back(std::move(entry));
      bool locked = false;
      try {
        locked = isLockedInstrument(one.get(), true);
      } catch (...) {
        ForgetInstrument(one.get());  // it vanished meanwhile: try the next one
        continue;
      }
      if (!locked) {
        ForgetInstrument(one.get());
        return kErrLockFailed;
      }
      take(std::move(one));
      break;
    }
    if (!instrument_) return kErrNoInstruments;
  }

  timeoutMs_ = kOpenTimeoutMs;
  LogOpened("Opened connection to scanner on %s");
  if (Link().restarts.Pending(RestartKey()))
    LogWarning(
        "The scanner restarted and has not been initialized since: it is opened for its initialization.");
  int r = 0;
  {
    Opening opening(*this);
    r = SendPeek();
  }
  if (r != kResultCompleted) {
    // A channel that cannot even peek is of no use: close it and say why.
    CloseDevice();
    return r;
  }
  // Nothing of this process watched the instrument before: one it set up may have restarted
  // since its close, unannounced or announced to nobody, and one it never set up is whatever its
  // last user or its power-on left. Its answer decides, before anything else reaches it (not
  // answered now: asked again before the next command).
  if (!othersWatch) {
    const std::string key = RestartKey();
    Link().restarts.Sign(key, RestartSign::reopened, "it was opened, unwatched until now", false);
    if (AskIfDue() == 0 && Link().restarts.Pending(key)) {
      // The open just peeked it on a connection of its own: that was the reopen.
      (void)Link().restarts.TakeReopen(key);
    }
  }
  setClock();
  return 0;
}

void CLanComm::SetInstrumentClock() {
  // A restarted instrument gets nothing but its peek before its initialisation: the clock is
  // set once that has finished.
  const std::string key = RestartKey();
  const bool pending = Link().restarts.Pending(key);
  if (pending || Link().restarts.QuestionDue(key)) {
    LogInfo(pending ? "The scanner restarted and waits for its initialization: its clock is set after it."
                    : "The scanner may have restarted and was not asked yet: its clock is set after its "
                      "initialization.");
    clockDue_ = true;
    return;
  }
  clockDue_ = false;
  try {
    owner_->Set68KCurrentDateTime();
  } catch (int e) {
    LogError("Set68KCurrentDateTime() Failed: error code = %d", e);
  } catch (...) {
    LogError("Set68KCurrentDateTime() Failed: Unknown error");
  }
}

int CLanComm::CloseDevice() {
  LogDebug(5, "CloseDevice()");
  if (!IsConnected()) return 0;
  // Another channel of this process still holds the instrument: this one gives back its own
  // lock and its table only; the pipes, the connection and the process's claim are that one's.
  bool others = false;
  {
    // Decided and left at once: of two channels closing together, one is the last.
    ProcessInstrument& open = processInstrument();
    std::lock_guard lock(open.m);
    others = std::ranges::any_of(open.channels, [this](const CLanComm* c) { return c != this; }) &&
             std::ranges::find(open.channels, this) != open.channels.end();
    if (others) std::erase(open.channels, this);
  }
  if (others) {
    // A gate's call on this channel ends first (a let-go waiting for this channel gives up).
    closing_ = true;
    LeaveProcessClaim();
  }
  // A command in progress ends first, and nothing else may use the table while it goes.
  LockForOpenClose();
  struct Release {
    platform::TimedMutex& mutex;
    ~Release() { (void)mutex.unlock(); }  // this thread's own lock: the unlock cannot fail
  } release{commMutex_};
  const auto exclusive = ExclusiveTable();
  if (!instrument_) return 0;
  if (others) {
    try {
      GiveBackChannelLock(instrument_.get());
    } catch (...) {
      // The manager no longer knows the instrument: there is no lock of it to give back.
    }
    LogDebug(5, "CloseDevice:  another channel of this process still holds the scanner.");
    DropInstrument();
    return 0;
  }
  int count = 0;
  // A lock that went to another application is not this process's to give back.
  const bool lost = Link().gate.Manager() == ManagerLink::lostToOther;
  // Every lock is given back, however the manager's count and this process's came apart (a
  // lock the manager granted after its request was given up counts there): bounded, so that
  // a manager whose count never falls cannot keep the close going for ever (its count is one
  // byte; each lock may take a local and a manager's step).
  constexpr int kMaxUnlockSteps = 512;
  for (int step = 0; !lost && step < kMaxUnlockSteps; ++step) {
    try {
      count = UnlockInstrument(instrument_.get());
    } catch (int e) {
      // A manager that no longer knows the instrument holds no lock of it: nothing is left to
      // give back, and the device closes (else its socket, pipes and relinker stayed for ever).
      count = e == kErrConnectionLost ? 0 : 1;
      break;
    } catch (...) {
      count = 1;
      break;
    }
    if (count <= 0) break;
  }
  LogDebug(5, "CloseDevice:  Lock count after close is: %d", count);
  if (count < 1) {
    DisconnectConnectionManager();
    CloseInstrument(instrument_.get());
    DropInstrument();
    LogOpened("Closed connection to scanner on %s");
  }
  return 0;
}

int CLanComm::WriteString(const char* line, int count, int* written) {
  return AfterCommand(DoWriteString(line, count, written));
}

int CLanComm::WriteBinaryString(const std::uint8_t* bytes, int count, int* written) {
  return AfterCommand(DoWriteBinaryString(bytes, count, written));
}

int CLanComm::AfterCommand(int result) {
  // A channel that is not open was never connected: only an open one can lose its instrument.
  // An instrument restarting for its new runtime is not lost.
  if (result == kErrConnectionLost && IsConnected() && Link().gate.Reach() != InstrumentReach::restarting)
    owner_->OnConnectionLost(result);
  return result;
}

int CLanComm::DoWriteString(const char* line, int count, int* written) {
  TableUse use(*this);
  if (!line || count < 0) return kErrBadParameter;
  LogDebug(5, "WriteString(): %.*s", count, line);
  if (!IsConnected()) return kErrConnectionLost;
  replyReady_ = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line);
  if (const int r = Execute(bytes, count); r != kResultCompleted) return r;
  if (readOffset_ < readBuffer_.size())
    LogDebug(4, "WriteString: flushing %d unread bytes", static_cast<int>(readBuffer_.size() - readOffset_));
  readBuffer_.clear();
  readOffset_ = 0;
  replyReady_ = true;
  if (written) *written = count;
  return 0;
}

int CLanComm::DoWriteBinaryString(const std::uint8_t* bytes, int count, int* written) {
  TableUse use(*this);
  LogDebug(5, "WriteBinaryString()");
  if (!bytes || count < 0) return kErrBadParameter;
  if (!IsConnected()) return kErrConnectionLost;
  replyReady_ = false;
  if (const int r = Execute(bytes, count); r != kResultCompleted) return r;
  readBuffer_.clear();
  readOffset_ = 0;
  replyReady_ = true;
  if (written) *written = count;
  return 0;
}

int CLanComm::CopyFromReadBuffer(char* buffer, int room) {
  const auto n = std::min<std::size_t>(readBuffer_.size() - readOffset_, static_cast<std::size_t>(room));
  std::memcpy(buffer, readBuffer_.data() + readOffset_, n);
  readOffset_ += n;
  return static_cast<int>(n);
}

int CLanComm::ReadString(char* buffer, int max, int* read) {
  TableUse use(*this);
  LogDebug(5, "ReadString()");
  if (read) *read = 0;
  if (!IsConnected()) return kErrConnectionLost;
  if (!buffer || max < 0) return kErrBadParameter;
  if (!replyReady_) return 0;
  int copied = 0;
  bool tookNext = false;
  while (copied < max) {
    if (readOffset_ < readBuffer_.size()) {
      copied += CopyFromReadBuffer(buffer + copied, max - copied);
      continue;
    }
    readBuffer_.clear();  // read to its end
    readOffset_ = 0;
    if (tookNext || !TakeFirstResponse(responses_, readBuffer_)) break;
    tookNext = true;
    const char last = readBuffer_.empty() ? 'x' : static_cast<char>(readBuffer_.back());
    replyTerminated_ = last == '\n' || last == '\r' || last == '\0';
  }
  if (readOffset_ >= readBuffer_.size()) {
    readBuffer_.clear();
    readOffset_ = 0;
  }
  if (read) *read = copied;
  return 0;
}

int CLanComm::ReadStringUnblocked(char* buffer, int max, int* read) {
  TableUse use(*this);
  if (read) *read = 0;
  if (!IsConnected()) return kErrConnectionLost;
  if (!buffer || max < 0) return kErrBadParameter;
  if (!replyReady_) return 0;
  int copied = 0;
  while (copied < max) {
    if (readOffset_ < readBuffer_.size()) {
      copied += CopyFromReadBuffer(buffer + copied, max - copied);
      continue;
    }
    readBuffer_.clear();
    readOffset_ = 0;
    try {
      readBuffer_ = CollectUnblockedResponses(instrument_.get(), responses_);
    } catch (int result) {
      // An unblocked command's replies (a carousel map's) lost on the way meet the restart as
      // a blocked command's reply does.
      if (result == kErrConnectionLost) {
        if (const int refused = RefusalAfterLoss(); refused != 0) return refused;
      }
      if (result != kResultCompleted) return result;
      if (copied == 0) replyReady_ = false;  // the command ended and all was read
      break;
    }
  }
  if (read) *read = copied;
  return 0;
}

int CLanComm::SendUnblockedCommand(const char* line, int count) {
  TableUse use(*this);
  if (!line || count < 0) return kErrBadParameter;
  if (!IsConnected()) return kErrConnectionLost;
  replyReady_ = false;
  readOffset_ = 0;
  readBuffer_.clear();
  // A command like any: the restart's table and its question come first.
  if (const int r = ClearedToSend(); r != 0) return r;
  LanFrame frame = LanFrame::Binary(std::string_view(line, static_cast<std::size_t>(count)));
  const int r = ExecuteInstrCmd(instrument_.get(), frame, responses_, timeoutMs_ / 1000, false);
  if (r != kResultQueued && r != kResultCompleted) return r;
  replyReady_ = true;  // the replies are read with ReadStringUnblocked
  return 0;
}

int CLanComm::ReadResponse(int* status, std::string& text) {
  text.clear();
  if (!status) return kErrBadParameter;
  char buffer[kMaxReply + 1];
  int count = 0;
  if (const int r = ReadString(buffer, kMaxReply, &count); r != 0) return r;
  if (count < 0 || count > kMaxReply) {
    LogError(
        "Internal error.  Detected bad count value reading response.\r\n\tCount value was %lu.  Valid range "
        "is 0 to "
        "%lu.",
        static_cast<unsigned long>(count), static_cast<unsigned long>(kMaxReply));
    count = std::clamp(count, 0, kMaxReply);
  }
  const std::string reply(buffer, static_cast<std::size_t>(count));
  if (count > 0 && !replyTerminated_) return IncompleteReply(reply);
  const std::string::size_type comma = reply.find(',');
  const auto code = parseHexStatus(std::string_view(reply).substr(0, comma));
  if (comma != std::string::npos) {
    text = reply.substr(comma + 1);
    stripTerminator(text);
  }
  if (!code) {
    LogError("Malformed reply from instrument: \"%s\"", reply.c_str());
    *status = kErrUnknown;
    return 0;
  }
  *status = *code == 0 ? 0 : owner_->TranslateRuntimeError(*code);
  return 0;
}

int CLanComm::ReadResponseString(int* status, char* buffer, int size) {
  if (!status || !buffer || size < 1) return kErrBadParameter;
  std::string text;
  const int r = ReadResponse(status, text);
  const auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return r;
}

int CLanComm::ReadResponseCount(int* status, char* buffer, int max) {
  if (!status || !buffer || max < 1) return kErrBadParameter;
  buffer[0] = '\0';
  std::vector<char> reply(static_cast<std::size_t>(max) + 2);
  int count = 0;
  if (const int r = ReadString(reply.data(), max + 2, &count); r != 0) return r;
  if (count < 0 || count > max + 2) {
    LogError(
        "Internal error.  Detected bad count value reading response.\r\n\tCount value was %lu.  Valid range "
        "is 0 to "
        "%lu.",
        static_cast<unsigned long>(count), static_cast<unsigned long>(max - 1));
    count = std::clamp(count, 0, max - 1);
  }
  const std::string_view view(reply.data(), static_cast<std::size_t>(count));
  if (count > 0 && !replyTerminated_) return IncompleteReply(view);
  std::size_t end = 0;
  const auto code = parseHexStatus(view, &end, false);
  if (!code) {
    LogError("Malformed reply from instrument: \"%s\"", std::string(view).c_str());
    *status = kErrUnknown;
    return 0;
  }
  *status = *code == 0 ? 0 : owner_->TranslateRuntimeError(*code);
  std::string rest(view.substr(std::min(end + 1, view.size())));
  stripTerminator(rest);
  const auto n = std::min<std::size_t>(rest.size(), static_cast<std::size_t>(max - 1));
  std::memcpy(buffer, rest.data(), n);
  buffer[n] = '\0';
  return 0;
}

int CLanComm::ReadScanData(std::uint8_t* buffer, int* count, int timeoutSec) {
  TableUse use(*this);
  if (!IsConnected()) return kErrConnectionLost;
  if (!count) return kErrBadParameter;
  // The scan a run set up went with the instrument's restart: no data of it will come. A
  // question that is due is not asked here (the stream is the scan's): the run's next command asks.
  if (const int r = HeldRefusal(); r != 0) return r;
  return GetScanData(instrument_.get(), buffer, *count, timeoutSec);
}

bool CLanComm::LockComm() {
  LogDebug(5, "Thread %d> Trying to lock CommMutex. Count = %d", threadId(), g_commMutexCount.load());
  switch (commMutex_.lock(std::chrono::milliseconds(kCommMutexWaitMs))) {
    case platform::LockResult::acquired:
      LogDebug(5, "Thread %d> CommMutex locked. Count = %d", threadId(), ++g_commMutexCount);
      return true;
    case platform::LockResult::abandoned:
      g_commMutexCount = 1;
      LogDebug(5, "Thread %d> CommMutex locked (WAIT_ABANDONED). Count = %d", threadId(), 1);
      return true;
    case platform::LockResult::timedOut:
      break;
  }
  LogDebug(1, "Thread %d> CommMutex timeout.", threadId());
  return false;
}

bool CLanComm::UnlockComm() {
  if (commMutex_.unlock()) {
    LogDebug(5, "Thread %d> CommMutex unlocked. Count = %d", threadId(), --g_commMutexCount);
    return true;
  }
  LogDebug(1, "Thread %d> CommMutex unlock failed. Count = %d", threadId(), g_commMutexCount.load());
  return false;
}

int CLanComm::BusyRefusal() {
  if (const int r = HeldRefusal(); r != 0) return r;
  return kErrInstrumentBusy;
}

std::uint8_t CLanComm::SerialPoll() {
  TableUse use(*this);
  LogDebug(6, "SerialPoll()");
  if (!IsConnected()) return 255;
  LinkGate& gate = Link().gate;
  const auto timeout = std::chrono::milliseconds(timeoutMs_);
  // All of it within the command time-out, whatever the manager does.
  const platform::SteadyTime deadline = platform::steadyNow() + timeout;
  const auto askAgain = [&](std::uint8_t& comm) {
    return platform::steadyNow() < deadline && GetInstrumentCommStatus(instrument_.get(), &comm, deadline);
  };
  std::uint8_t comm = 0;
  if (!GetInstrumentCommStatus(instrument_.get(), &comm, deadline)) {
    switch (gate.Manager()) {
      case ManagerLink::away:
      case ManagerLink::unconfirmed:
        // The manager went away under the open device, which the instrument's own connection
        // does not mend: it is asked again once the link reaches it again, waited for once
        // per loss, so that a manager that stays away does not hold every poll.
        if (!gate.WaitLinked(std::min(deadline, gate.LeftLinkedAt() + timeout)) || !askAgain(comm)) {
          LogWarning(
              "SerialPoll(): the Connection Manager could not be reached; the instrument's status is "
              "unknown.");
          return 255;
        }
        break;
      case ManagerLink::linked:
      case ManagerLink::closed: {
        // The manager answered, but had no status of the instrument: its connection is
        // tried once more (unless it rests after a loss).
        if (gate.IsResting() || gate.Reach() == InstrumentReach::restarting ||
            RestartFoundByOperation() != 0 || RestartRefusal() != 0)
          return 255;
        // Only by whoever holds the channel: a command in progress uses the connection (its
        // reply may be on the way), and mends it itself if it is lost. The status pass does
        // not wait behind it.
        if (commMutex_.lock(std::chrono::milliseconds(0)) == platform::LockResult::timedOut) {
          LogDebug(1, "SerialPoll(): a command holds the connection; it is not tried again here.");
          return 255;
        }
        struct Release {
          platform::TimedMutex& mutex;
          ~Release() { (void)mutex.unlock(); }  // this thread's own lock: the unlock cannot fail
        } release{commMutex_};
        const std::uint64_t epoch = gate.Epoch();
        // Through the gate, as every connect is.
        if (gate.Admit(deadline) != 0) return 255;
        // An end the instrument made is not lost with the connection made afresh: it is asked
        // about (or is the operation's restart) as a command's finding would be.
        if (InstrumentEndedConnection()) NoteEndedConnection();
        if (!ReconnectInstrument(instrument_.get())) gate.InstrumentUnreachable(epoch);
        if (!askAgain(comm)) return 255;
        break;
      }
      case ManagerLink::silent:
      case ManagerLink::unlisted:
      case ManagerLink::lostToOther:
        return 255;
    }
  }
  LogDebug(6, "SerialPoll():  Result: %d", comm);
  return comm;
}

bool CLanComm::IsManagerRelinkPending() const {
  const ManagerLink s = Link().gate.Manager();
  return IsConnected() &&
         (s == ManagerLink::away || s == ManagerLink::unconfirmed || s == ManagerLink::unlisted);
}

bool CLanComm::IsInstrumentUnlisted() const {
  return IsConnected() && Link().gate.Manager() == ManagerLink::unlisted;
}

bool CLanComm::IsConnectionManagerAway() const {
  // Looked for again first: a manager that came back since is not said to be away.
  return IsConnected() && Link().gate.StillAway(platform::steadyNow() + kManagerLookup);
}

int CLanComm::AwaitManager() {
  LinkGate& gate = Link().gate;
  // A manager that went is looked for, and one that is back is waited for (within the
  // command time-out) until it confirms the lock. With none there at all, the instrument is
  // used without one.
  CheckManagerPipes();
  const platform::SteadyTime deadline = platform::steadyNow() + std::chrono::milliseconds(timeoutMs_);
  if (gate.StillAway(deadline)) return 0;
  // One that does not list the scanner gave it to nobody: the scanner is not there.
  if (gate.StillUnlisted(deadline)) return kErrConnectionLost;
  if (gate.Manager() == ManagerLink::unconfirmed && !gate.WaitLinked(deadline)) {
    // The manager went again meanwhile and none is there: as above.
    if (gate.Manager() == ManagerLink::away) return 0;
    if (gate.Manager() == ManagerLink::unlisted) return kErrConnectionLost;
    if (gate.Manager() != ManagerLink::lostToOther) return kErrLockedByOther;
  }
  return 0;
}

int CLanComm::ResumeAfterLoss() {
  // Whose initialisation runs: the caller's own (its guard's steps run on this thread), or
  // another's, which resumes the instrument itself and is neither begun again nor joined.
  const auto ownInitialisation = [this] {
    std::lock_guard lock(operationMutex_);
    return operation_ == LinkOperation::initialisation &&
           CRestartStep::Sender() == RestartSender::initialisation &&
           CRestartStep::Owner() == operationOwner_;
  };
  if (CurrentOperation() == LinkOperation::initialisation && !ownInitialisation()) {
    LogInfo("An initialization of the scanner is under way: it resumes the scanner itself.");
    return 0;
  }
  const int r = ResumeLock();
  if (r != 0) return r;
  // An initialisation's steps begin once it holds the lock again: a restart learned meanwhile
  // (a reboot waiting on the event pipe, a new place the relinker found) came before them, and
  // is theirs to take up rather than one that crossed them.
  if (ownInitialisation()) {
    ReadWaitingEvents();
    TakeRestartNews();
    const std::string key = RestartKey();
    std::lock_guard lock(operationMutex_);
    if (operation_ == LinkOperation::initialisation)
      initialisation_ = Link().restarts.InitialisationBegins(key, operationOwner_);
  }
  return 0;
}

int CLanComm::ResumeLock() {
  LinkGate& gate = Link().gate;
  gate.EndRest();
  if (!IsConnected()) return 0;
  // An initialisation starts with the lock held at the manager of today.
  if (const int r = AwaitManager(); r != 0) return r;
  if (gate.Manager() != ManagerLink::lostToOther) return 0;
  // The lock went to another application while the manager restarted: taken again now that
  // it may be free, or the initialisation is refused.
  TableUse use(*this);
  if (!instrument_) return kErrLockedByOther;
  // A manager that was late still owes a reply, and no request goes until it came. A status
  // request waits at the manager for the instrument's answer, so its reply may come as late as
  // the manager's status answer, past a short command time-out (the instrument was away):
  // waited for within the longer of the two, else the lock could not even be asked for, which
  // is no sign of another application.
  const auto owedWithin =
      std::max(std::chrono::milliseconds(timeoutMs_), brokla::kStatusAnswerWithin + kAnswerLag);
  if (!TakeOwedReplies(platform::steadyNow() + owedWithin)) {
    LogError(
        "The Connection Manager did not answer in time: the lock of the scanner %s could not be asked for "
        "again.",
        ConnectStringOf(PlaceNow(*instrument_)).c_str());
    return kErrConnectionManager;
  }
  try {
    if (!isLockedInstrument(instrument_.get(), true)) return kErrLockedByOther;
  } catch (int e) {
    return e;
  }
  gate.LockTakenAgain();
  LogInfo("Took the lock of the scanner %s again from the Connection Manager.",
          ConnectStringOf(PlaceNow(*instrument_)).c_str());
  return 0;
}

void CLanComm::LetGoOfInstrument() {
  LinkGate& gate = Link().gate;
  // The command in progress ends first, on its own time-out. A close meanwhile holds the
  // command mutex and stops the relinker, whose thread this is: it gives up then, so the channel
  // is looked at between pauses of real time that the stop cuts short (a wait on the link's clock
  // would hold the close as long as that clock stands still). An instrument the manager does not
  // list is let go only when the channel is free: the command that holds it meets the state first
  // and lets go itself, and may be waiting for this thread's next look.
  const bool unlisted = gate.Manager() == ManagerLink::unlisted;
  for (;;) {
    if (gate.StopRequested() || closing_) return;
    if (commMutex_.lock(std::chrono::milliseconds(0)) != platform::LockResult::timedOut) break;
    if (unlisted || gate.StopWithin(kLetGoSlice)) return;
  }
  struct Release {
    platform::TimedMutex& mutex;
    ~Release() { (void)mutex.unlock(); }  // this thread's own lock: the unlock cannot fail
  } release{commMutex_};
  const ManagerLink s = gate.Manager();
  if ((s != ManagerLink::lostToOther && s != ManagerLink::unlisted) || !IsInstrumentOpen()) return;
  LogInfo(s == ManagerLink::unlisted
              ? "Closed the connection to the scanner: the Connection Manager does not list it."
              : "Closed the connection to the scanner: another application holds it now.");
  DropInstrumentConnection();
}

int CLanComm::IsRuntimeOnline(bool* online) {
  if (!online) return 0;
  if (!IsConnected()) return kErrConnectionLost;
  *online = true;
  return 0;
}

int CLanComm::GetTimeout() {
  LogDebug(5, "GetTimeout()");
  return timeoutMs_;
}

int CLanComm::SetTimeout(int timeoutMs) {
  LogDebug(5, "SetTimeout(): %ld", static_cast<long>(timeoutMs));
  const int previous = timeoutMs_;
  timeoutMs_ = timeoutMs;
  return previous;
}

void CLanComm::TakeEventEntry(const std::vector<std::uint8_t>& data, bool& sameInstrument) {
  sameInstrument = false;
  const auto entry = brokla::ParseInstrumentEntry(data);
  // Known as the manager knows it: the event of another instrument (another serial, or without
  // one, another address) is not taken for it, nor moves the channel onto it.
  if (!entry || !instrument_ ||
      !SameInstrument(entry->serialNumber, entry->address, instrument_->First().serialNumber,
                      instrument_->First().address)) {
    LogDebug(1, "Ignoring the reboot event of another instrument (SN: %s).",
             entry ? entry->serialNumber.c_str() : "?");
    return;
  }
  {
    // Commands and the relinker read the place under the link's critical section.
    std::lock_guard lock(Link().cs);
    CLanInstrEntry& e = instrument_->First();
    e.id = entry->id;
    e.address = entry->address;
    e.port = entry->port;
    e.type = entry->type;
  }
  sameInstrument = true;
}

int CLanComm::DownloadRuntime(const char* fileName) {
  TableUse use(*this);
  CRegEdit reg(HKEY_LOCAL_MACHINE, zeva::kDalmorKey);
  if (!IsConnected()) return kErrConnectionLost;
  // The download owns the instrument, and its reboot, from here on: another one meanwhile is
  // refused at once, before it touches this one's events or state.
  // The guard is the download's owner: a refused download ends nothing of another's.
  struct EndDownload {
    CLanComm* self;
    ~EndDownload() { self->EndOperation(LinkOperation::download, this); }
  } endDownload{this};
  if (BeginOperation(LinkOperation::download, &endDownload) != 0) {
    LogError("DownloadRuntime(): another operation holds the scanner; the download is refused.");
    return kErrInstrumentBusy;
  }
  // A restart waiting for its initialisation does not refuse it: the download restarts the
  // instrument anyway (a runtime whose every initialisation fails is replaced this way), and
  // leaves the restart to an initialisation.
  CRestartStep step(RestartSender::download, &endDownload);
  std::uint64_t length = 0;
  {
    const std::string path = fileName ? fileName : "";
    std::ifstream file(path, std::ios::binary);
    const auto size = platform::fileSize(path);
    if (path.empty() || !platform::fileExists(path) || !file || !size) return kErrCannotReadFirmware;
    length = *size;
  }
  reg.WriteString("RuntimeFile", fileName);

  RegisterEventInterest(brokla::kEventReboot);
  struct Unregister {
    CLanComm* self;
    ~Unregister() { self->UnregisterEventInterest(brokla::kEventReboot); }
  } unregister{this};

  // The boot command and the start of the restart are one unit: no other thread's command
  // may meet the instrument restarting before the link knows it does.
  if (!LockComm()) return kErrInstrumentBusy;
  struct Unlock {
    CLanComm* self;
    bool held = true;
    void release() {
      if (held) (void)self->UnlockComm();
      held = false;
    }
    ~Unlock() { release(); }
  } unlock{this};
  // A reboot seen before this download is not the one it waits for.
  {
    std::vector<std::uint8_t> data;
    while (CheckEvents(data)) {
    }
    std::lock_guard lock(rebootMutex_);
    rebooted_ = false;
    rebootEvent_.clear();
  }
  const std::string boot = "boot\n";
  int written = 0;
  if (const int r = WriteString(boot.c_str(), static_cast<int>(boot.size()), &written); r != 0) return r;
  char reply[kBootReplyMax + 1] = {};
  int count = 0;
  if (const int r = ReadString(reply, kBootReplyMax, &count); r != 0) return r;
  const auto status = parseHexStatus(std::string_view(reply, static_cast<std::size_t>(count)));
  if (!status) return kErrUnknown;
  if (*status != 0) return static_cast<int>(*status);
  // The boot restarts the instrument: what was set up is gone whether or not it comes back, and
  // only an initialisation sets it up again (the download's own peek finds it, as a reopen does).
  Link().restarts.Restarted(RestartKey(), "a download booted it into a new runtime");

  LogInfo("Downloading 68K Runtime: %s", fileName);
  // The instrument restarts and loads the runtime: meanwhile other commands fail at once
  // (they neither reconnect nor make it rest), and its reboot ends that.
  LinkGate& gate = Link().gate;
  gate.BeginRestart();
  struct EndRestart {
    LinkGate& gate;
    ~EndRestart() { gate.EndRest(); }
  } endRestart{gate};
  CloseInstrument(instrument_.get());
  unlock.release();

  const std::uint64_t polls = ((length / 100000) * 2000 + 12000) / 100;
  bool back = false;
  for (std::uint64_t i = 0; i < polls && !back; ++i) {
    // The status thread may read the reboot event first: it notes it for this wait too.
    std::vector<std::uint8_t> data;
    (void)CheckEvents(data);
    std::vector<std::uint8_t> event;
    {
      std::lock_guard lock(rebootMutex_);
      if (rebooted_) {
        rebooted_ = false;
        event = std::move(rebootEvent_);
        rebootEvent_.clear();
      }
    }
    if (!event.empty()) {
      TakeEventEntry(event, back);
      continue;
    }
    platform::sleepFor(kRebootPoll);
  }
  if (!back) return kErrNotReady;
  // The instrument is back: other threads' commands may reach it again, and the peek that
  // sees it came back is one of them. It holds the command mutex as any command does, so
  // that it neither goes out beside another thread's command nor has the connection it waits
  // on replaced by a status pass. Taken only now: the wait above leaves the channel to the
  // status thread, which may read the reboot for it.
  gate.EndRest();
  if (!LockComm()) return kErrInstrumentBusy;
  unlock.held = true;

  LogOpened("Opened connection to scanner on %s");
  const int r = SendPeek();
  return r == kResultCompleted ? 0 : r;
}

int CLanComm::AbortCommand() {
  TableUse use(*this);
  LogInfo("Aborting command...");
  if (!IsConnected()) return kErrConnectionLost;
  EventMask mask;
  mask.SetBit(brokla::kEventCmdAbort);
  return PostInstrEvent(instrument_.get(), mask,
                        static_cast<std::uint32_t>(platform::localpipe::currentProcessId()))
             ? 0
             : -1;
}

void CLanComm::RegisterEventInterest(int code) {
  TableUse use(*this);
  LogDebug(5, "Registering interest in event: 0x%X", static_cast<unsigned>(code));
  EventMask mask;
  mask.SetBit(code);
  RegisterInstrEvent(instrument_.get(), mask);
}

void CLanComm::UnregisterEventInterest(int code) {
  TableUse use(*this);
  LogDebug(5, "Unregistering interest in event: 0x%X", static_cast<unsigned>(code));
  EventMask mask;
  mask.SetBit(code);
  UnregisterInstrEvent(instrument_.get(), mask);
}

bool CLanComm::CheckEvents(std::vector<std::uint8_t>& data) {
  ReadWaitingEvents();
  std::lock_guard lock(eventsMutex_);
  if (events_.empty()) return false;
  data = std::move(events_.front());
  events_.pop_front();
  return true;
}

void CLanComm::NoteEvent(const EventMask& got, const std::vector<std::uint8_t>& data) {
  if (got.TestBit(brokla::kEventReboot)) {
    // This instrument is back: its new address is taken at once, and a rest after its loss
    // ends (the status thread's reopen, if any, peeks it). Its latest reboot is the one
    // kept: another instrument's reboot says nothing of it.
    bool same = false;
    TakeEventEntry(data, same);
    if (same) {
      {
        std::lock_guard lock(rebootMutex_);
        rebooted_ = true;
        rebootEvent_ = data;
      }
      // A download restarts the instrument into its new runtime and waits for that reboot itself.
      if (CurrentOperation() != LinkOperation::download)
        Link().restarts.Sign(RestartKey(), RestartSign::announced,
                             "the Connection Manager announced its reboot");
      if (Link().gate.Reach() != InstrumentReach::restarting) Link().gate.EndRest();
    }
  }
  if (got.TestBit(brokla::kEventLaserPowerChange)) laserPowerChanged_ = true;
}

std::string CLanComm::RestartKey() const {
  TableUse use(*this);
  if (!instrument_ || instrument_->entries.empty()) return {};
  return Link().restarts.KeyFor(instrument_->First().serialNumber, openedAt_);
}

void CLanComm::NoteRestart(const char* how) {
  // A download restarts the instrument into its new runtime and waits for that reboot itself.
  if (CurrentOperation() == LinkOperation::download) return;
  Link().restarts.Sign(RestartKey(), RestartSign::moved, how);
}

void CLanComm::TakeRestartNews() {
  // A move found during a download is the download's reboot, which its own wait takes.
  if (CurrentOperation() == LinkOperation::download) return;
  if (const char* how = Link().gate.TakeRestartNews()) NoteRestart(how);
}

int CLanComm::HeldRefusal() {
  const std::string key = RestartKey();
  return Link().restarts.Pending(key) && !Link().restarts.MayReach(key) ? RestartRefusal() : 0;
}

bool CLanComm::QuestionForThisStep() { return SignsToAskAbout(nullptr) != 0; }

std::uint64_t CLanComm::SignsToAskAbout(bool* initialising) {
  const RestartSender sender = CRestartStep::Sender();
  bool ownInitialisation = false;
  bool stepsSent = false;
  if (sender == RestartSender::initialisation) {
    std::lock_guard lock(operationMutex_);
    ownInitialisation =
        operation_ == LinkOperation::initialisation && operationOwner_ == CRestartStep::Owner();
    stepsSent = ownInitialisation && connectionUsedByOperation_ != 0;
  }
  if (initialising) *initialising = ownInitialisation;
  return Link().restarts.QuestionNow(RestartKey(), sender, stepsSent);
}

int CLanComm::RestartRefusal() {
  if (Link().restarts.MayReach(RestartKey())) return 0;
  return CurrentOperation() == LinkOperation::run ? kErrInstrumentRestarted : kErrRestartNotInitialized;
}

bool CLanComm::IsRestartPending() {
  TakeRestartNews();
  return Link().restarts.Pending(RestartKey());
}

bool CLanComm::IsRestartQuestionDue() {
  TakeRestartNews();
  return Link().restarts.QuestionDue(RestartKey());
}

bool CLanComm::KeptSetUpHere() {
  TakeRestartNews();
  return Link().restarts.KeptSetUpHere(RestartKey());
}

bool CLanComm::ReopenAfterReboot() {
  // Only by whoever holds the channel (the status thread does, for its whole pass): its peek,
  // and the reconnect that peek may make, must not go under another thread's command waiting
  // for its reply. Taken before anything else, without waiting: the reboot stays for the next
  // pass.
  if (commMutex_.lock(std::chrono::milliseconds(0)) == platform::LockResult::timedOut) {
    LogDebug(1, "ReopenAfterReboot(): a command holds the connection; the reboot is looked at later.");
    throw kErrInstrumentBusy;
  }
  struct Release {
    platform::TimedMutex& mutex;
    ~Release() { (void)mutex.unlock(); }  // this thread's own lock: the unlock cannot fail
  } release{commMutex_};
  TableUse use(*this);
  // Every reboot waiting is read, even with one taken already: the instrument may have
  // restarted again since, elsewhere, and only its latest place is any use. An instrument the
  // manager lists at a new port restarted while nobody watched.
  ReadWaitingEvents();
  TakeRestartNews();
  // The connection manager restarted and another application has the instrument now.
  if (InstrumentLockLost(instrument_.get())) throw kErrLockedByOther;
  // A download owns the restart it began, and a run the reboot met during it: the instrument
  // is not reopened in the middle of either (the reopen waits for the run's end).
  if (const LinkOperation op = CurrentOperation(); op == LinkOperation::download || op == LinkOperation::run)
    return false;
  // An end of the connection found by the status pass is the restart the same way as one a
  // command finds: asked about, so that an idle scanner learns of it too.
  if (CurrentOperation() == LinkOperation::none) {
    if (InstrumentEndedConnection()) {
      LogWarning("LAN: The instrument closed the connection.");
      NoteEndedConnection();
      DropInstrumentConnection();
    }
    (void)AskIfDue();  // not answered now: asked again at the next pass or command
  }
  if (!Link().restarts.TakeReopen(RestartKey())) return false;
  {
    std::lock_guard lock(rebootMutex_);
    rebooted_ = false;
    rebootEvent_.clear();
  }
  // The event's place (kept only for this instrument) was taken when it was read. It is not
  // taken again: a manager started since numbers the instrument afresh, and the relinker
  // took that number, which the next lock request must use.

  LogOpened("Instrument rebooted.  Opened connection to scanner on %s");
  Link().gate.EndRest();  // it is back, at its new address
  // Until an initialisation has finished, its peek is the one line that goes before it.
  Opening opening(*this);
  const int r = SendPeek();
  if (r != kResultCompleted) throw r;
  return true;
}

int CLanComm::BeginOperation(LinkOperation operation, OperationOwner owner) {
  if (operation == LinkOperation::initialisation) {
    LogError("BeginOperation(): an initialization begins only through its guard.");
    return kErrBadParameter;
  }
  const std::string key = RestartKey();
  std::lock_guard lock(operationMutex_);
  if (operation == LinkOperation::none) return 0;
  if (!owner) return kErrBadParameter;
  if (operation_ != LinkOperation::none) return kErrInstrumentBusy;
  operation_ = operation;
  operationOwner_ = owner;
  connectionsBeforeOperation_ = Link().connectionsMade;
  connectionUsedByOperation_ = 0;
  // A run begun while a restart waits for its initialisation would drive an instrument whose
  // state is gone: its commands are refused as if the restart had come during it.
  if (operation == LinkOperation::run && Link().restarts.Pending(key))
    LogError(
        "The scanner restarted before the run and was not initialized again yet: the run's commands are "
        "refused, and the scanner is initialized when the run ends.");
  return 0;
}

int CLanComm::BeginInitialisation(CInitialisation* guard, bool waitForRunning, bool* answered) {
  *answered = false;
  const std::string key = RestartKey();
  std::unique_lock lock(operationMutex_);
  if (operation_ == LinkOperation::initialisation && waitForRunning) {
    // A second request: the initialisation under way answers it when it sets the instrument up.
    LogInfo("Scanner initialization requested while one is in progress: waiting for it.");
    const std::uint64_t finishedBefore = initialisationsFinished_;
    if (!platform::clock().waitUntil(operationEnded_, lock, platform::steadyNow() + kSecondInitialisationWait,
                                     [&] { return operation_ != LinkOperation::initialisation; }))
      return kErrInstrumentBusy;
    if (initialisationsFinished_ != finishedBefore) {
      LogInfo("The initialization that was in progress set the scanner up: it answers this request.");
      *answered = true;
      return 0;
    }
  }
  if (operation_ != LinkOperation::none) return kErrInstrumentBusy;
  operation_ = LinkOperation::initialisation;
  operationOwner_ = guard;
  connectionsBeforeOperation_ = Link().connectionsMade;
  connectionUsedByOperation_ = 0;
  initialisation_ = Link().restarts.InitialisationBegins(key, guard);
  return 0;
}

bool CLanComm::EndOperation(LinkOperation operation, OperationOwner owner) {
  std::lock_guard lock(operationMutex_);
  if (operation_ == LinkOperation::none || operation_ != operation || operationOwner_ != owner) return false;
  operation_ = LinkOperation::none;
  operationOwner_ = nullptr;
  // An initialisation that did not finish leaves the restart it was to take up.
  if (operation == LinkOperation::initialisation)
    Link().restarts.InitialisationEnded(std::exchange(initialisation_, {}));
  operationEnded_.notify_all();
  return true;
}

int CLanComm::FinishInitialisation(OperationOwner owner) {
  InstrumentRestarts::Ticket ticket;
  {
    std::lock_guard lock(operationMutex_);
    if (operation_ != LinkOperation::initialisation || operationOwner_ != owner) return kErrBadParameter;
    ticket = initialisation_;
  }
  // A restart during the steps may still wait on the event pipe (nobody else reads it while the
  // status thread initialises), or be a new place the relinker found.
  ReadWaitingEvents();
  TakeRestartNews();
  // A sign during its steps (they set the fast stage up): the instrument tells whether it
  // restarted since (unasked, the initialisation does not set it up).
  if (const std::uint64_t signs = Link().restarts.QuestionAtFinish(ticket); signs != 0)
    (void)AskWhetherRestarted(signs);
  if (!Link().restarts.InitialisationFinished(ticket)) {
    LogError("The scanner restarted during its initialization: the initialization did not set it up.");
    return kErrRestartNotInitialized;
  }
  {
    std::lock_guard lock(operationMutex_);
    ++initialisationsFinished_;
  }
  if (clockDue_) SetInstrumentClock();
  return 0;
}

void CLanComm::NoteOperationsConnection() {
  std::lock_guard lock(operationMutex_);
  if (operation_ != LinkOperation::none) connectionUsedByOperation_ = Link().connectionsMade;
}

bool CLanComm::OperationsConnection() const {
  std::lock_guard lock(operationMutex_);
  const std::uint64_t now = Link().connectionsMade;
  return now > connectionsBeforeOperation_ || connectionUsedByOperation_ == now;
}

LinkOperation CLanComm::CurrentOperation() const {
  std::lock_guard lock(operationMutex_);
  return operation_;
}

CInitialisation::CInitialisation(CLanComm& comm, bool waitForRunning)
    : comm_(comm), step_(RestartSender::initialisation, this) {
  if (const int r = comm_.BeginInitialisation(this, waitForRunning, &answered_); r != 0) throw r;
}

CInitialisation::~CInitialisation() {
  if (!answered_) comm_.EndOperation(LinkOperation::initialisation, this);
}

void CInitialisation::Finished() {
  if (answered_) return;
  if (const int r = comm_.FinishInitialisation(this); r != 0) throw r;
}

void CLanComm::LaserPowerStatus() {
  LogDebug(1, "CLanComm::LaserPowerStatus(): function is not for C scanner");
  throw kErrUnsupportedModel;
}

void CLanComm::LaserPowerRequest() {
  LogDebug(1, "CLanComm::LaserPowerRequest(): function is not for C scanner");
  throw kErrUnsupportedModel;
}

void CLanComm::RemoveAllLaserPowerRequests() {
  LogDebug(1, "CLanComm::RemoveAllLaserPowerRequests(): function is not for C scanner");
  throw kErrUnsupportedModel;
}

CCommLock::CCommLock(CLanComm& comm) : comm_(comm) {
  if (!comm_.LockComm()) throw comm_.BusyRefusal();
}

CCommLock::~CCommLock() { comm_.UnlockComm(); }
