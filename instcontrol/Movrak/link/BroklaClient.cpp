#include "link/BroklaClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "BroklaProtocol/BroklaAppMessage.h"
#include "Jotwell/Logger.h"
#include "link/ConnectString.h"
#include "link/ErrorIds.h"
#include "link/LinkState.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 1000ms;
constexpr auto kConnectRetry = 20ms;
// The manager answers at once, except a status request, which may take it
// brokla::kStatusAnswerWithin.
constexpr auto kReplyTimeout = 30s;
constexpr auto kWriteTimeout = 5s;
// How long a wait for owed replies holds the pipe at a time.
constexpr auto kOwedSlice = 100ms;
// How long a new event pipe is watched for the manager's close before it counts as kept.
constexpr auto kEventCloseWait = 500ms;
constexpr std::size_t kHelloReplyMax = 1024;
constexpr std::size_t kEnumerateReplyMax = 1024;
constexpr std::size_t kLockReplyMax = 9;
constexpr std::size_t kStatusReplyMax = 10;

std::uint32_t processId() { return static_cast<std::uint32_t>(platform::localpipe::currentProcessId()); }

// No deadline beyond a wait's own time-out.
constexpr platform::SteadyTime kNoDeadline = platform::SteadyTime::max();

// `own`, or what is left before `until` when that is less.
std::chrono::milliseconds within(std::chrono::milliseconds own, platform::SteadyTime until) {
  if (until == kNoDeadline) return own;
  const platform::SteadyTime now = platform::steadyNow();
  if (now >= until) return 0ms;
  return std::min(own, std::chrono::ceil<std::chrono::milliseconds>(until - now));
}

// Whether a device is open: its link to the manager is the gate's to keep.
bool deviceOpen() { return Link().gate.Manager() != ManagerLink::closed; }

// Whether requests may go to the manager of this process's pipes: none while the relinker
// looks for a manager (it alone talks to one then).
bool pipesServe() {
  const ManagerLink s = Link().gate.Manager();
  return s != ManagerLink::away && s != ManagerLink::unconfirmed && s != ManagerLink::unlisted;
}

// The manager forgets this process's locks when the process closes its pipes. Caller
// holds pipeMutex.
void closePipes() {
  LinkState& link = Link();
  link.appPipe.close();
  {
    std::lock_guard lock(link.eventMutex);
    link.eventPipe.close();
  }
  link.owed = 0;
  link.owedSince = 0;
  std::lock_guard lock(link.cs);
  for (auto& r : link.records) {
    r->locked = false;
    r->lockCount = 0;
  }
}

// Whether a pipe's error says only that the manager's end closed: it stopped or restarted.
bool managerWentAway(int error) { return error == EPIPE || error == ECONNRESET; }

// Said when the manager's end of the pipes closed: expected at every stop or restart of the
// manager, and handled, so said as the other lines of a restart are; any other error of the
// pipes is one.
void sayPipeFailed(const char* format, int error) {
  if (managerWentAway(error))
    LogInfo("The Connection Manager went away (its pipe closed): it stopped or restarted.");
  else
    LogError(format, error);
}

// The manager of the open device's pipes is gone (stopped or restarted): its pipes are of
// no more use, but the lock this process holds stays its own, to be taken again from the
// manager that comes back (the relinker does). Said once per loss. Callers hold no
// eventMutex.
void managerLost(const char* format, int error) {
  LinkState& link = Link();
  if (link.gate.SayOnce(LossNote::lost)) sayPipeFailed(format, error);
  {
    // The pipes of the gone manager are closed here when no request holds them; else the
    // relinker closes them. Nothing is written on them either way: the gate says so.
    std::unique_lock pipeLock(link.pipeMutex, std::try_to_lock);
    if (pipeLock.owns_lock()) {
      link.appPipe.close();
      std::lock_guard lock(link.eventMutex);
      link.eventPipe.close();
      link.owed = 0;
      link.owedSince = 0;
    }
  }
  link.gate.ManagerGone();
}

// closed: the pipe is not open (nothing written); late: written, but the reply did not come
// in time (the manager owes it; the pipes stay); unanswered: an earlier reply is still owed,
// so nothing was written.
enum class Exchange { ok, closed, writeFailed, readFailed, late, unanswered, malformed };

// Takes off the replies the manager still owes, those that come by `until` (caller holds
// pipeMutex): false, with the pipe's error, when the pipe failed.
bool readOwedReplies(std::vector<std::uint8_t>& buffer, platform::SteadyTime until, int& error) {
  LinkState& link = Link();
  while (link.owed > 0) {
    const auto r = link.appPipe.read(buffer, within(kReplyTimeout, until));
    if (r.status == platform::localpipe::ReadStatus::timedOut) break;
    if (!r.ok()) {
      error = link.appPipe.error();
      return false;
    }
    if (--link.owed == 0) link.owedSince = 0;
  }
  return true;
}

// One request and its reply on the application pipe, both done by `until` (caller holds
// pipeMutex). With a device open, a reply that does not come in time is owed: the next
// request takes it off first, so that it is never read as that request's reply, and writes
// nothing while the manager still owes one. Without a device, the pipes are closed instead
// (the next enumeration says hello again).
Exchange exchange(const CBroklaAppMessage& request, std::size_t maxReply, CBroklaAppMessage& reply,
                  int& error, platform::SteadyTime until = kNoDeadline) {
  LinkState& link = Link();
  auto& pipe = link.appPipe;
  error = 0;
  if (!pipe.isOpen()) {
    error = ENOTCONN;
    return Exchange::closed;
  }
  std::vector<std::uint8_t> buffer(std::max(maxReply, kEnumerateReplyMax));
  if (!readOwedReplies(buffer, platform::steadyNow(), error)) return Exchange::readFailed;
  if (link.owed > 0) return Exchange::unanswered;
  if (deviceOpen()) link.gate.ManagerAnswers();
  if (!pipe.write(request.GetWire(), within(kWriteTimeout, until))) {
    error = pipe.error();
    return Exchange::writeFailed;
  }
  buffer.assign(maxReply, 0);
  const auto r = pipe.read(buffer, within(kReplyTimeout, until));
  if (r.status == platform::localpipe::ReadStatus::timedOut && deviceOpen()) {
    if (link.owed++ == 0) link.owedSince = platform::steadyNow().time_since_epoch().count();
    return Exchange::late;
  }
  if (!r.ok() || r.size == 0) {
    error = pipe.error();
    return Exchange::readFailed;
  }
  if (!reply.Assign({buffer.data(), r.size})) return Exchange::malformed;
  if (deviceOpen()) link.gate.AnsweredInTime();
  return Exchange::ok;
}

// Logs a failed exchange with the request's own texts. With a device open, a manager that
// is gone or late is said once per loss and the gate told; without one, pipes that failed
// are closed.
void reportExchange(Exchange e, int error, const char* what) {
  const bool open = deviceOpen();
  switch (e) {
    case Exchange::ok:
    case Exchange::unanswered:
      break;
    case Exchange::closed:
      if (!open) LogError("Error writing message to Connection Manager (%d).", error);
      break;
    case Exchange::writeFailed:
      if (open) {
        managerLost("Error writing message to Connection Manager (%d).", error);
        break;
      }
      LogError("Error writing message to Connection Manager (%d).", error);
      closePipes();
      break;
    case Exchange::late:
      if (Link().gate.SayOnce(LossNote::late))
        LogError("Timed out waiting for rsp from Connection Manager (%d).", ETIMEDOUT);
      Link().gate.ManagerLate();
      break;
    case Exchange::readFailed:
      if (open) {
        managerLost("Timed out waiting for rsp from Connection Manager (%d).", error);
        break;
      }
      LogError("Timed out waiting for rsp from Connection Manager (%d).", error);
      closePipes();
      break;
    case Exchange::malformed:
      LogError("%s got a malformed response from Connection Manager.", what);
      break;
  }
}

CBroklaAppMessage makeRequest(int type, std::uint32_t id) {
  CBroklaAppMessage m;
  m.SetType(type);
  m.SetDataU32(0, id);
  m.SetDataLength(4);
  return m;
}

CLanInstrEntry copyEntry(CLanInstrEntry& source) {
  CLanInstrEntry e;
  e.id = source.id;
  e.address = source.address;
  e.port = source.port;
  e.type = source.type;
  e.serialNumber = source.serialNumber;
  for (int i = 0; i < kEventInterestLists; ++i) e.interest[i].splice(e.interest[i].end(), source.interest[i]);
  return e;
}

bool writeEvent(const CBroklaAppMessage& m, int& error, platform::SteadyTime until = kNoDeadline) {
  LinkState& link = Link();
  std::lock_guard lock(link.eventMutex);
  if (!link.eventPipe.isOpen()) {
    error = ENOTCONN;
    return false;
  }
  if (link.eventPipe.write(m.GetWire(), within(kWriteTimeout, until))) return true;
  error = link.eventPipe.error();
  return false;
}

// Whether the event pipe is still open at the manager's end (it may hold events). A
// manager with no event channel free closes a new one from another thread than the one
// that answers requests, and says nothing when it keeps it: so the close is given a
// moment to arrive before the pipe counts as kept.
bool eventPipeOpen(std::chrono::milliseconds wait) {
  LinkState& link = Link();
  std::lock_guard lock(link.eventMutex);
  return link.eventPipe.isOpen() && link.eventPipe.peekWithin(wait).has_value();
}

// The hello: application pipe, hello message, event pipe, NEW APP; a failure closes both
// pipes. Caller holds pipeMutex.
bool sayHello() {
  LinkState& link = Link();
  link.appPipe = platform::localpipe::Pipe::connect(brokla::kAppPipe, kConnectTimeout, kConnectRetry);
  if (!link.appPipe.isOpen()) {
    LogError("Timed out trying to connect to Connection Manager.");
    LogError("Try re-starting the Connection Manager.");
    return false;
  }
  LogInfo("Connected to Connection Manager.");

  const CBroklaAppMessage hello = makeRequest(brokla::kMsgHello, processId());
  if (!link.appPipe.write(hello.GetWire(), kWriteTimeout)) {
    LogError("Unable to send startup message to Connection Manager (%d).", link.appPipe.error());
    LogError("Try re-starting the Connection Manager.");
    closePipes();
    return false;
  }
  std::vector<std::uint8_t> buffer(kHelloReplyMax);
  const auto r = link.appPipe.read(buffer, kReplyTimeout);
  if (!r.ok() || r.size == 0) {
    LogError("Timed out waiting for startup message response from Connection Manager (%d).",
             link.appPipe.error());
    LogError("Try re-starting the Connection Manager.");
    closePipes();
    return false;
  }
  CBroklaAppMessage reply;
  const bool whole = reply.Assign({buffer.data(), r.size});
  if (!whole || reply.GetType() != brokla::kMsgHello) {
    LogError("Received unexpected response from Connection Manager (%d, should be %d)",
             whole ? reply.GetType() : -1, brokla::kMsgHello);
    closePipes();
    return false;
  }

  {
    std::lock_guard eventLock(link.eventMutex);
    link.eventPipe = platform::localpipe::Pipe::connect(brokla::kEventPipe, kConnectTimeout, kConnectRetry);
  }
  if (!link.eventPipe.isOpen()) {
    LogError("Timed out trying to connect to Event Manager (%d).", link.eventPipe.error());
    LogError("Try re-starting the Connection Manager.");
    closePipes();
    return false;
  }
  LogInfo("Connected to Event Manager.");
  int error = 0;
  // Without its announcement the manager never attaches the event pipe: no events, no abort.
  if (!writeEvent(makeRequest(brokla::kEventNewApp, processId()), error)) {
    LogError("Error writing event NEW APP to Connection Manager (%d).", error);
    LogError("Try re-starting the Connection Manager.");
    closePipes();
    return false;
  }
  return true;
}

// The instruments of an enumeration reply that pass the type filter (255: all).
std::unique_ptr<CLanInstr> parseEnumeration(const CBroklaAppMessage& reply, int typeFilter) {
  const int count = reply.GetDataLength() / brokla::kInstrumentEntrySize;
  if (reply.GetDataLength() % brokla::kInstrumentEntrySize != 0)
    LogWarning("Enumerate response holds %d bytes beyond its %d instrument entries; ignored.",
               reply.GetDataLength() % brokla::kInstrumentEntrySize, count);

  auto table = std::make_unique<CLanInstr>();
  const std::uint8_t* data = reply.GetBuffer() + CBroklaAppMessage::kHeaderSize;
  for (int i = 0; i < count; ++i) {
    const auto parsed = brokla::ParseInstrumentEntry(
        {data + static_cast<std::size_t>(i) * brokla::kInstrumentEntrySize, brokla::kInstrumentEntrySize});
    if (!parsed) continue;
    if (typeFilter != 255 && parsed->type != typeFilter) continue;
    CLanInstrEntry entry;
    entry.id = parsed->id;
    entry.address = parsed->address;
    entry.port = parsed->port;
    entry.type = parsed->type;
    entry.serialNumber = parsed->serialNumber;
    table->entries.push_back(std::move(entry));
  }
  return table;
}

// The instruments of an enumeration whose exchange `e` is done (reported when it failed);
// null when it failed or its reply is not an enumeration. After a hello (`hello`) the
// event pipe is watched first: a manager with no channel free takes it and closes it at
// once (the pipe gives no word of its own on success), and going on would leave the
// application without reboot and laser events and CMD ABORT. Both pipes are then closed.
// Caller holds pipeMutex.
std::unique_ptr<CLanInstr> enumerationOf(Exchange e, int error, const CBroklaAppMessage& reply, bool hello,
                                         int typeFilter) {
  if (e != Exchange::ok) {
    reportExchange(e, error, "Enumerate");
    return nullptr;
  }
  if (hello && !eventPipeOpen(kEventCloseWait)) {
    LogError(
        "The Connection Manager closed the event pipe of this application (its event channels may all be "
        "taken, "
        "or it turned this application away: see its log).");
    LogError("Try again in a few seconds, or re-start the Connection Manager.");
    closePipes();
    return nullptr;
  }
  if (reply.GetType() != brokla::kMsgEnumerate) {
    LogError("Enumerate got unexpected response (%d, should be %d).", reply.GetType(), brokla::kMsgEnumerate);
    return nullptr;
  }
  return parseEnumeration(reply, typeFilter);
}

struct LockReply {
  int status = 0;  // 1: the manager does not know the instrument
  int before = 0;
  int after = 0;
};

// One lock request (operation lock, query or unlock) and its checked reply, logged with
// `what` ("Lock", "Unlock"); nullopt when it failed. Caller holds pipeMutex.
std::optional<LockReply> requestLock(std::uint32_t id, std::uint8_t operation, const char* what,
                                     platform::SteadyTime until = kNoDeadline) {
  CBroklaAppMessage query = makeRequest(brokla::kMsgLock, id);
  query.SetDataByte(4, operation);
  query.SetDataLength(5);
  CBroklaAppMessage reply;
  int error = 0;
  const Exchange e = exchange(query, kLockReplyMax, reply, error, until);
  if (e != Exchange::ok) {
    reportExchange(e, error, what);
    return std::nullopt;
  }
  if (reply.GetType() != brokla::kMsgLock) {
    LogError("%s got unexpected response (%d, should be %d).", what, reply.GetType(), brokla::kMsgLock);
    return std::nullopt;
  }
  if (reply.GetDataLength() < 5) {
    reportExchange(Exchange::malformed, 0, what);
    return std::nullopt;
  }
  if (reply.GetDataU32(0) != id) {
    LogError("%s response for wrong instrument id (%d, should be %d).", what,
             static_cast<int>(reply.GetDataU32(0)), static_cast<int>(id));
    return std::nullopt;
  }
  LockReply r;
  r.status = reply.GetDataByte(4);
  if (r.status == 1) return r;
  if (r.status != 0 || reply.GetDataLength() < 7) {
    reportExchange(Exchange::malformed, 0, what);
    return std::nullopt;
  }
  r.before = reply.GetDataByte(5);
  r.after = reply.GetDataByte(6);
  return r;
}

// ---- the relinker: while the open device's manager is away, this thread alone talks to
// the manager that comes back, on pipes of its own until the lock is confirmed.

// How often the relinker looks whether a manager it waits on was stopped meanwhile.
constexpr auto kRelinkSlice = 200ms;

// The open device's lock record and table (the record this process holds), or null.
CLanInstrInfo* heldRecord() {
  LinkState& link = Link();
  const int pid = static_cast<int>(processId());
  std::lock_guard lock(link.cs);
  for (auto& r : link.records)
    if (r->locked && r->ownerPid == pid && r->instrument && !r->instrument->entries.empty()) return r.get();
  return nullptr;
}

// Where a manager's enumeration reply lists the instrument `held`, when it does: found by
// its serial number, as reboot events are matched (an instrument that rebooted while the
// manager was away may listen on another port now), else by its address. A manager
// started again numbers its instruments afresh.
struct Listed {
  std::uint32_t id = 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// `coming`: listed only without a port yet.
std::optional<Listed> listedPlaceOf(const CBroklaAppMessage& reply, const CLanInstrEntry& held,
                                    bool& coming) {
  coming = false;
  const auto list = reply.GetType() == brokla::kMsgEnumerate ? parseEnumeration(reply, 255) : nullptr;
  if (!list) return std::nullopt;
  // A manager lists any address that announces itself with whatever serial number it claims:
  // the listing at the place held is ours; a single one elsewhere is ours moved; of several
  // elsewhere none is taken, since a guess may drive another instrument.
  std::vector<Listed> elsewhere;
  for (const auto& entry : list->entries) {
    const bool here = entry.address == held.address && entry.port == held.port;
    // Without a serial number on either side, the instrument is the one at its address (the
    // manager keys it so), whatever port it serves on since its restart.
    const bool same = SameInstrument(entry.serialNumber, entry.address, held.serialNumber, held.address);
    // Listed without a port: the manager heard of it before it was handed one, so there is
    // no place to reach it yet. Not listed yet, rather than a move to port 0.
    if (same && entry.port == 0) coming = true;
    if (!same || entry.port == 0) continue;
    if (here) return Listed{entry.id, entry.address, entry.port};
    elsewhere.push_back(Listed{entry.id, entry.address, entry.port});
  }
  if (elsewhere.size() == 1) return elsewhere.front();
  if (elsewhere.size() > 1 && Link().gate.SayOnce(LossNote::ambiguous)) {
    std::string places;
    for (const auto& l : elsewhere) {
      CLanInstrEntry at;
      at.address = l.address;
      at.port = l.port;
      places += (places.empty() ? "" : ", ") + ConnectStringOf(at);
    }
    LogError(
        "The Connection Manager lists the scanner (SN: %s) at %s, none of them at %s: it is not taken at any "
        "of them.",
        held.serialNumber.c_str(), places.c_str(), ConnectStringOf(held).c_str());
  }
  return std::nullopt;
}

// Takes the manager's number and place of the instrument into its table. A new place means
// the connection to the old one leads nowhere: the next command connects to the new one
// before it sends.
void takeListedPlace(CLanInstrEntry& held, const Listed& listed) {
  LinkState& link = Link();
  bool moved = false;
  {
    std::lock_guard lock(link.cs);
    held.id = listed.id;
    moved = held.address != listed.address || held.port != listed.port;
    held.address = listed.address;
    held.port = listed.port;
  }
  if (!moved) return;
  LogInfo("The Connection Manager lists the scanner (SN: %s) at %s now.", held.serialNumber.c_str(),
          ConnectStringOf(held).c_str());
  const char* none = nullptr;
  (void)link.outOfStep.compare_exchange_strong(none, "the scanner moved to another address");
  // A new place means the instrument started again meanwhile: whatever was set up is gone.
  link.gate.InstrumentMoved();
}

class Relinker {
 public:
  explicit Relinker(LinkGate& gate) : gate_(gate) {}

  // One try: true when it came to a verdict (the lock is held again, or lost), false when
  // it is to be tried again after a pause.
  bool Try() {
    CLanInstrInfo* record = heldRecord();
    if (!record) return true;  // nothing to take again
    table_ = record->instrument;
    name_ = ConnectStringOf(table_->First());
    dropOldPipes();
    gate_.TryBegins();
    if (gate_.SayOnce(LossNote::connecting)) LogInfo("Connecting to the Connection Manager again.");
    app_ = platform::localpipe::Pipe::connect(brokla::kAppPipe, 0ms);
    if (!app_.isOpen()) {
      if (gate_.SayOnce(LossNote::unreachable))
        LogError(
            "The Connection Manager cannot be reached; the lock of the scanner %s will be taken again "
            "when it is back.",
            name_.c_str());
      gate_.RelinkUnreached();
      return false;
    }
    gate_.RelinkReached();
    CBroklaAppMessage reply;
    if (!request(makeRequest(brokla::kMsgHello, processId()), kHelloReplyMax, reply)) return gone();
    if (reply.GetType() != brokla::kMsgHello) return gone();
    // A manager that answered the hello serves its event pipe too: one try.
    event_ = platform::localpipe::Pipe::connect(brokla::kEventPipe, 0ms);
    if (!event_.isOpen() ||
        !event_.write(makeRequest(brokla::kEventNewApp, processId()).GetWire(), kWriteTimeout))
      return gone();
    if (!event_.peekWithin(kEventCloseWait).has_value()) {
      if (gate_.SayOnce(LossNote::eventPipe))
        LogError(
            "The Connection Manager closed the event pipe of this application (its event channels may all be "
            "taken, or it turned this application away: see its log); its lock of the scanner is asked for "
            "again.");
      return gone();
    }
    for (;;) {
      gate_.TryBegins();
      CBroklaAppMessage query;
      query.SetType(brokla::kMsgEnumerate);
      if (!request(query, kEnumerateReplyMax, reply)) return gone();
      bool coming = false;
      if (const auto listed = listedPlaceOf(reply, table_->First(), coming)) {
        const std::uint32_t id = listed->id;
        takeListedPlace(table_->First(), *listed);
        name_ = ConnectStringOf(table_->First());
        CBroklaAppMessage lock = makeRequest(brokla::kMsgLock, id);
        lock.SetDataByte(4, brokla::kLockOpLock);
        lock.SetDataLength(5);
        if (!request(lock, kLockReplyMax, reply)) return gone();
        if (reply.GetType() == brokla::kMsgLock && reply.GetDataLength() >= 7 && reply.GetDataU32(0) == id &&
            reply.GetDataByte(4) == 0)
          return verdict(reply.GetDataByte(6) == reply.GetDataByte(5) + 1);
      }
      // Not listed (yet), or gone again before its lock was taken: asked again later.
      if (gate_.SayOnce(LossNote::unlisted))
        LogError(
            "The Connection Manager does not list the scanner %s (yet); its lock will be taken again when "
            "it does.",
            name_.c_str());
      if (coming)
        gate_.RelinkComing();
      else
        gate_.RelinkUnlisted();
      if (!gate_.WaitRetry(LinkGate::kRelinkRetry)) return true;
      paused_ = true;
    }
  }

  // The try ended after its pause: a manager found gone then is looked for again at once, as
  // one that went while the lock was held would be (another application may have the lock
  // of the one that came back, and waits for the instrument we still hold).
  bool PauseSpent() const { return paused_; }

 private:
  // The pipes of the manager that went are closed (a request may still have held them).
  void dropOldPipes() {
    LinkState& link = Link();
    std::lock_guard pipeLock(link.pipeMutex);
    link.appPipe.close();
    std::lock_guard lock(link.eventMutex);
    link.eventPipe.close();
    link.owed = 0;
    link.owedSince = 0;
  }

  // One request and its reply on the relinker's pipe, waited for as long as a manager may
  // take (its reply time-out): a slow one is still the manager, and its late reply is the one
  // wanted. One that never answers is said hello to again after that.
  bool request(const CBroklaAppMessage& message, std::size_t maxReply, CBroklaAppMessage& reply) {
    if (!app_.write(message.GetWire(), kWriteTimeout)) return false;
    std::vector<std::uint8_t> buffer(maxReply);
    const platform::SteadyTime late = platform::steadyNow() + kReplyTimeout;
    for (;;) {
      // Looked at in slices of real time, so that closing the device never waits on it.
      const auto waiting = app_.peekWithin(kRelinkSlice);
      if (!waiting) return false;  // the manager went
      if (*waiting > 0) {
        const auto r = app_.read(buffer, 0ms);
        return r.ok() && r.size > 0 && reply.Assign({buffer.data(), r.size});
      }
      if (gate_.StopRequested()) return false;
      if (platform::steadyNow() >= late) {
        if (gate_.SayOnce(LossNote::late))
          LogError("Timed out waiting for rsp from Connection Manager (%d).", ETIMEDOUT);
        return false;
      }
    }
  }

  // The manager went (or answered wrongly) before the lock was taken: tried again later. It
  // took the connection, so it may be there still (restarting again, or turning this process
  // away) and give the lock to another application: commands go on waiting for it.
  bool gone() {
    app_.close();
    event_.close();
    gate_.RelinkDropped();
    return gate_.StopRequested();
  }

  // The pipes become the process's; the gate hears who has the instrument.
  bool verdict(bool held) {
    LinkState& link = Link();
    {
      std::lock_guard pipeLock(link.pipeMutex);
      link.appPipe = std::move(app_);
      std::lock_guard lock(link.eventMutex);
      link.eventPipe = std::move(event_);
      link.owed = 0;
      link.owedSince = 0;
    }
    if (held) {
      LogInfo("Took the lock of the scanner %s again from the Connection Manager.", name_.c_str());
      gate_.RelinkConfirmed();
      return true;
    }
    LogError(
        "The scanner %s was locked by another application while the Connection Manager restarted: this "
        "application cannot use it any more.",
        name_.c_str());
    {
      // The lock is the process's: lost for every channel that held it, not only the one tried.
      std::lock_guard lock(link.cs);
      const int pid = static_cast<int>(processId());
      for (auto& r : link.records)
        if (r->locked && r->ownerPid == pid) {
          r->locked = false;
          r->lockCount = 0;
          r->lockLost = true;
        }
    }
    gate_.RelinkTakenByOther();
    return true;
  }

  LinkGate& gate_;
  CLanInstr* table_ = nullptr;
  std::string name_;
  platform::localpipe::Pipe app_;
  platform::localpipe::Pipe event_;
  bool paused_ = false;
};

}  // namespace

std::uint32_t RunRelinker(LinkGate& gate) {
  // While the lock is held, the pipes are watched at a steady pace, so that a manager's end
  // is met whether or not this process makes calls: an idle holder takes its lock back (or
  // lets go of the instrument) as soon as a busy one would. The manager's events are read at a
  // quicker pace: a reboot is the instrument's restart from the moment it came, whoever asks.
  const auto watch = [&gate, looks = 0]() mutable {
    if (++looks * LinkGate::kEventPace >= LinkGate::kWatchPace) {
      looks = 0;
      CheckManagerPipes();
    }
    gate.ReadEvents();
  };
  while (gate.WaitForWork(LinkGate::kEventPace, watch)) {
    Relinker relinker(gate);
    if (!relinker.Try() && !relinker.PauseSpent() && !gate.WaitRetry(LinkGate::kRelinkRetry)) break;
  }
  return 0;
}

void CheckManagerPipes() {
  LinkState& link = Link();
  // A reply owed longer than the manager may take: it is hung, and holds the status of the
  // instrument for ever. It is said hello to again (and the lock taken again) instead.
  if (const std::int64_t since = link.owedSince; since != 0) {
    const auto owedFor =
        platform::steadyNow().time_since_epoch() - std::chrono::steady_clock::duration(since);
    if (owedFor >= kReplyTimeout) {
      // Its silence was said when the reply came late: the same line again tells nothing new.
      if (!link.gate.SayOnce(LossNote::late)) (void)link.gate.SayOnce(LossNote::lost);
      managerLost("Timed out waiting for rsp from Connection Manager (%d).", ETIMEDOUT);
      return;
    }
  }
  int error = 0;
  {
    // The manager's end of either pipe gone, even with events of it still unread.
    std::lock_guard lock(link.eventMutex);
    if (!link.eventPipe.isOpen() || !link.eventPipe.peerClosed()) return;
    error = EPIPE;
  }
  managerLost("Error peeking event pipe %d", error);
}

bool TakeOwedReplies(platform::SteadyTime until) {
  LinkState& link = Link();
  std::vector<std::uint8_t> buffer(kEnumerateReplyMax);
  // Waited for in slices, the pipe let go between them: a status pass meanwhile finds the
  // reply still owed and gives up at once instead of waiting behind this. The slices are
  // counted off the wait, so that it ends however the clock runs.
  auto left = within(kReplyTimeout, until);
  for (;;) {
    const auto slice = std::min(left, kOwedSlice);
    {
      std::lock_guard pipeLock(link.pipeMutex);
      int error = 0;
      // A pipe that failed is the next request's to find and say.
      if (!link.appPipe.isOpen() || !readOwedReplies(buffer, platform::steadyNow() + slice, error) ||
          link.owed == 0)
        return link.owed == 0;
    }
    left -= slice;
    if (left <= 0ms) return false;
  }
}

bool ConnectToConnectionManager() {
  std::lock_guard lock(Link().pipeMutex);
  return sayHello();
}

void DisconnectConnectionManager() {
  LogInfo("Shutting Down Connection Manager");
  Link().gate.Closed();
  std::lock_guard lock(Link().pipeMutex);
  closePipes();
}

bool IsConnectionManagerConnected() {
  std::lock_guard lock(Link().pipeMutex);
  return Link().appPipe.isOpen();
}

std::unique_ptr<CLanInstr> EnumerateInstruments(int typeFilter) {
  LinkState& link = Link();
  // The relinker alone talks to a manager that came back under the open device.
  if (!pipesServe()) return nullptr;
  std::lock_guard lock(link.pipeMutex);
  bool hello = false;
  if (!link.appPipe.isOpen()) {
    if (deviceOpen()) return nullptr;
    if (!sayHello()) return nullptr;
    hello = true;
  }

  CBroklaAppMessage query;
  query.SetType(brokla::kMsgEnumerate);
  CBroklaAppMessage reply;
  int error = 0;
  Exchange e = exchange(query, kEnumerateReplyMax, reply, error);
  if (e == Exchange::writeFailed && !hello && !deviceOpen()) {
    // Pipes of an earlier hello: the manager that served them has gone (restarted, most
    // likely). The request never reached anyone, so it goes again after a new hello.
    reportExchange(e, error, "Enumerate");
    LogInfo("Connecting to the Connection Manager again.");
    if (!sayHello()) return nullptr;
    hello = true;
    e = exchange(query, kEnumerateReplyMax, reply, error);
  }
  return enumerationOf(e, error, reply, hello, typeFilter);
}

bool isLockedInstrument(const char* connectString, std::unique_ptr<CLanInstr>& table, bool request,
                        int* notFound) {
  if (!connectString || !*connectString) return isLockedInstrument(table.get(), request);

  const auto target = parseConnectString(connectString);
  if (target) {
    if (target->port > 65535) LogError("Illegal port number: %ld\r\n", target->port);
    const long* o = target->octets;
    if (o[0] > 255 || o[1] > 255 || o[2] > 255 || o[3] > 255)
      LogError("Illegal internet address: %ld.%ld.%ld.%ld\r\n", o[0], o[1], o[2], o[3]);
  }
  auto list = EnumerateInstruments(255);
  if (!list) {
    LogError("No instruments found or Connection Manager not installed");
    if (notFound) *notFound = movrak::kErrConnectionManager;
    return false;
  }
  std::unique_ptr<CLanInstr> found;
  for (auto& entry : list->entries) {
    if (ConnectStringNames(connectString, entry)) {
      found = std::make_unique<CLanInstr>();
      found->entries.push_back(copyEntry(entry));
      break;
    }
  }
  if (!found) {
    LogError("Lock Request on Unknown Instrument");
    // "No instruments" only when the list is empty; else the named one is not among them.
    if (notFound) *notFound = list->entries.empty() ? movrak::kErrNoInstruments : movrak::kErrScannerNotFound;
    return false;
  }
  table = std::move(found);
  return isLockedInstrument(table.get(), request);
}

namespace {
// The scanner whose lock the manager refused in this thread's last lock request.
thread_local std::string t_refusedInstrument;
}  // namespace

std::string LockRefusedInstrument() { return t_refusedInstrument; }

bool isLockedInstrument(CLanInstr* table, bool request) {
  t_refusedInstrument.clear();
  if (!table || table->entries.empty()) {
    LogError("isLockedInstrument Parameter Error!");
    return false;
  }
  LinkState& link = Link();
  CLanInstrInfo& record = FindOrCreateLockRecord(table);
  const int pid = static_cast<int>(processId());
  {
    // Held here: counted locally (the gate, not this, looks after a manager that went). Not while
    // the manager gave the lock to another application: only the manager answers then.
    const bool lostToOther = link.gate.Manager() == ManagerLink::lostToOther;
    std::lock_guard lock(link.cs);
    if (record.locked && record.ownerPid == pid && !lostToOther) {
      if (request) ++record.lockCount;
      return true;
    }
  }
  if (deviceOpen()) CheckManagerPipes();
  if (!pipesServe()) return false;  // no manager to ask until the relinker has one

  std::lock_guard pipeLock(link.pipeMutex);
  // A lock lost to another application is asked for again (an initialisation): from the
  // manager of today, said hello to when the one that gave it away has gone since, and asked
  // at every try which number it gives the instrument (a try it refused may have left the
  // pipe open, and the listing may have changed since).
  if (link.gate.Manager() == ManagerLink::lostToOther) {
    if (!link.appPipe.isOpen() && !sayHello()) return false;
    CBroklaAppMessage query;
    query.SetType(brokla::kMsgEnumerate);
    CBroklaAppMessage reply;
    int error = 0;
    if (const Exchange e = exchange(query, kEnumerateReplyMax, reply, error); e != Exchange::ok) {
      reportExchange(e, error, "Enumerate");
      return false;
    }
    bool coming = false;
    const auto listed = listedPlaceOf(reply, table->First(), coming);
    if (!listed) {
      LogError("The Connection Manager does not list the scanner %s.",
               ConnectStringOf(table->First()).c_str());
      return false;
    }
    takeListedPlace(table->First(), *listed);
  }
  const auto reply =
      requestLock(NumberNow(*table), request ? brokla::kLockOpLock : brokla::kLockOpQuery, "Lock");
  if (!reply) return false;
  if (reply->status == 1) {
    LogError("Unable to Lock instrument - no longer available.");
    throw movrak::kErrConnectionLost;
  }
  std::lock_guard lock(link.cs);
  if (request) {
    if (reply->after != reply->before + 1) {                  // someone else holds it
      t_refusedInstrument = ConnectStringOf(table->First());  // under the critical section
      return false;
    }
    record.locked = true;
    record.ownerPid = pid;
    record.lockCount = reply->after;
    record.lockLost = false;
    return true;
  }
  if (reply->after < 1) {
    record.locked = false;
    record.lockCount = 0;
    return false;
  }
  return true;
}

void GiveBackChannelLock(CLanInstr* table) {
  LinkState& link = Link();
  CLanInstrInfo* record = FindLockRecord(table);
  if (!record || table->entries.empty()) return;
  const auto letGo = [&] {
    std::lock_guard lock(link.cs);
    record->locked = false;
    record->lockCount = 0;
  };
  {
    std::lock_guard lock(link.cs);
    if (!record->locked || record->ownerPid != static_cast<int>(processId())) return;
  }
  if (deviceOpen()) CheckManagerPipes();
  // A manager that went forgot every lock: the relinker takes the process's one back.
  if (!pipesServe()) return letGo();
  std::lock_guard pipeLock(link.pipeMutex);
  const auto count = requestLock(NumberNow(*table), brokla::kLockOpQuery, "Lock");
  if (count && count->status == 1) {
    letGo();
    throw movrak::kErrConnectionLost;
  }
  if (count && count->after > 1) {
    const auto reply = requestLock(NumberNow(*table), brokla::kLockOpUnlock, "Unlock");
    if (reply && reply->status == 1) {
      letGo();
      throw movrak::kErrConnectionLost;
    }
  }
  letGo();
}

int UnlockInstrument(CLanInstr* table) {
  LinkState& link = Link();
  CLanInstrInfo* record = FindLockRecord(table);
  if (!record || table->entries.empty()) {
    LogError("UnlockInstrument: tried to unlock unknown instrument");
    return 0;
  }
  {
    std::lock_guard lock(link.cs);
    if (!record->locked || record->ownerPid != static_cast<int>(processId())) {
      LogError("UnlockInstrument: tried to unlock somebody else's instrument");
      return 0;
    }
    if (record->lockCount > 1) return --record->lockCount;
  }

  // A lock the manager no longer counts is not claimed: the manager that counted it is gone,
  // and the one after it (if any) was never given it: there is nothing to let go.
  if (deviceOpen()) CheckManagerPipes();
  if (!pipesServe()) {
    std::lock_guard lock(link.cs);
    record->locked = false;
    record->lockCount = 0;
    return 0;
  }
  std::lock_guard pipeLock(link.pipeMutex);
  const auto reply = requestLock(NumberNow(*table), brokla::kLockOpUnlock, "Unlock");
  if (!reply) return 0;
  if (reply->status == 1) {
    LogError("Unable to Unlock instrument - no longer available.");
    throw movrak::kErrConnectionLost;
  }
  std::lock_guard lock(link.cs);
  record->lockCount = reply->after;
  if (record->lockCount < 1) record->locked = false;
  return record->lockCount;
}

bool GetInstrumentStatus(CLanInstr* table, std::uint8_t* comm, std::uint8_t* laser,
                         platform::SteadyTime until) {
  if (!table || table->entries.empty()) return false;
  LinkState& link = Link();
  if (deviceOpen()) CheckManagerPipes();
  if (!pipesServe()) return false;  // said once, when the manager went
  std::lock_guard pipeLock(link.pipeMutex);
  const std::uint32_t id = NumberNow(*table);
  CBroklaAppMessage reply;
  int error = 0;
  const Exchange e = exchange(makeRequest(brokla::kMsgStatus, id), kStatusReplyMax, reply, error, until);
  if (e != Exchange::ok) {
    reportExchange(e, error, "Status request");
    return false;
  }
  if (reply.GetType() != brokla::kMsgStatus) {
    LogError("Status request got unexpected response (%d, should be %d).", reply.GetType(),
             brokla::kMsgStatus);
    return false;
  }
  if (reply.GetDataLength() < 5) {
    reportExchange(Exchange::malformed, 0, "Status request");
    return false;
  }
  if (reply.GetDataU32(0) != id) {
    LogError("Status Request response for wrong instrument id (%d, should be %d).",
             static_cast<int>(reply.GetDataU32(0)), static_cast<int>(id));
    return false;
  }
  if (reply.GetDataByte(4) != 0) {
    LogDebug(1, "Status request failed (%d). Instrument off-line?", reply.GetDataByte(4));
    return false;
  }
  if (reply.GetDataLength() < 7) {
    reportExchange(Exchange::malformed, 0, "Status request");
    return false;
  }
  if (comm) *comm = reply.GetDataByte(5);
  if (laser) *laser = reply.GetDataByte(6);
  return true;
}

bool GetInstrumentCommStatus(CLanInstr* table, std::uint8_t* comm, platform::SteadyTime until) {
  return GetInstrumentStatus(table, comm, nullptr, until);
}

bool GetInstrumentLaserStatus(CLanInstr* table, std::uint8_t* laser) {
  return GetInstrumentStatus(table, nullptr, laser);
}

bool PostInstrEvent(CLanInstr* /*table*/, EventMask mask, std::uint32_t data) {
  int error = 0;
  // Nothing is written on pipes that are closed or whose manager went (said once already).
  const bool serve = pipesServe();
  // An event that was not written was not posted: an abort nobody passes on leaves the
  // instrument scanning, and its caller must know.
  if (mask.TestBit(brokla::kEventCmdAbort)) {
    LogInfo("Posting CMD ABORT event.");
    if (serve && writeEvent(makeRequest(brokla::kEventCmdAbort, processId()), error)) return true;
    LogError("Error writing event CMD ABORT to Connection Manager (%d).", serve ? error : ENOTCONN);
    return false;
  }
  if (mask.TestBit(brokla::kEventNewApp)) {
    if (serve && writeEvent(makeRequest(brokla::kEventNewApp, data), error)) return true;
    LogError("Error writing event NEW APP to Connection Manager (%d).", serve ? error : ENOTCONN);
    return false;
  }
  LogInfo("PostInstrEvent called for unrecognized event!");
  return false;
}

bool GetInstrEvent(CLanInstr* /*table*/, EventMask wantMask, EventMask& gotMask,
                   std::vector<std::uint8_t>& data) {
  LinkState& link = Link();
  if (!pipesServe()) return false;
  int error = 0;
  {
    std::lock_guard lock(link.eventMutex);
    if (!link.eventPipe.isOpen()) return false;
    for (;;) {
      const auto waiting = link.eventPipe.peek();
      if (!waiting) {
        error = link.eventPipe.error();
        break;  // the manager's end is gone: said, and the gate told, below
      }
      if (*waiting == 0) return false;
      std::vector<std::uint8_t> bytes(*waiting);
      const auto r = link.eventPipe.read(bytes, 0ms);
      if (!r.ok()) {
        LogError("Error retrieving event from Event Manager (%d).", link.eventPipe.error());
        return false;
      }
      CBroklaAppMessage event;
      if (!event.Assign({bytes.data(), r.size})) {
        LogWarning("Dropped a malformed event (%d bytes) from Event Manager.", static_cast<int>(r.size));
        continue;
      }
      if (!wantMask.TestBit(event.GetType())) continue;  // not asked for: consumed and dropped
      gotMask.SetBit(event.GetType());
      const std::uint8_t* begin = event.GetBuffer() + CBroklaAppMessage::kHeaderSize;
      data.assign(begin, begin + event.GetDataLength());
      return true;
    }
  }
  if (deviceOpen()) {
    managerLost("Error peeking event pipe %d", error);
  } else {
    sayPipeFailed("Error peeking event pipe %d", error);
    std::lock_guard pipeLock(link.pipeMutex);
    closePipes();
  }
  return false;
}

bool InstrumentLockLost(CLanInstr* table) {
  CLanInstrInfo* record = FindLockRecord(table);
  if (!record) return false;
  std::lock_guard lock(Link().cs);
  return std::exchange(record->lockLost, false);
}

void RegisterInstrEvent(CLanInstr* table, EventMask mask) {
  if (!table || table->entries.empty() || !mask.TestBit(brokla::kEventReboot)) return;
  std::lock_guard lock(Link().cs);
  table->First().interest[brokla::kEventReboot].push_back({static_cast<int>(processId()), 0});
}

void UnregisterInstrEvent(CLanInstr* table, EventMask mask) {
  if (!table || table->entries.empty() || !mask.TestBit(brokla::kEventReboot)) return;
  std::lock_guard lock(Link().cs);
  auto& list = table->First().interest[brokla::kEventReboot];
  const int pid = static_cast<int>(processId());
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const CEventInterest& i) { return i.processId == pid; });
  if (it != list.end()) list.erase(it);
}
