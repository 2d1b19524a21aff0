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
// The manager answers at once, except a status request, which may take it 5 s.
constexpr auto kReplyTimeout = 30s;
constexpr auto kWriteTimeout = 5s;
// How long a new event pipe is watched for the manager's close before it counts as kept.
constexpr auto kEventCloseWait = 500ms;
// A manager that is not back after a restart is asked again after this (a status cycle).
constexpr auto kRelinkRetry = 3000ms;
// All a relink may wait for the manager that came back. It runs under the command mutex
// (from a command, or from the status thread, which holds it around each cycle): one that
// does not answer (hung, still starting, or not the manager at all) must not hold the
// instrument's commands, which need no manager. It answers these requests at once; when
// not, the next try comes a status cycle later.
constexpr auto kRelinkWait = 2000ms;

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

enum class Locks { forget, keep };

// Whether this process holds an instrument's lock.
bool holdsLock() {
  LinkState& link = Link();
  const int pid = static_cast<int>(processId());
  std::lock_guard lock(link.cs);
  return std::any_of(link.records.begin(), link.records.end(),
                     [&](const auto& r) { return r->locked && r->ownerPid == pid; });
}

// The manager forgets this process's locks when the process closes its pipes. Pipes that
// failed under a request are closed too, but what this process holds stays its own: the
// manager is gone (or restarting) and took its lock table with it, so the commands of the
// open device go on locking the instrument locally, and the lock is taken again from the
// manager that comes back. Caller holds pipeMutex.
void closePipes(Locks locks = Locks::forget) {
  LinkState& link = Link();
  link.appPipe.close();
  {
    std::lock_guard lock(link.eventMutex);
    link.eventPipe.close();
  }
  if (locks == Locks::keep) {
    if (holdsLock()) link.relinkNeeded = true;
    return;
  }
  link.relinkNeeded = false;
  link.relinkNotBefore = {};
  link.unreachableSaid = link.unlistedSaid = false;
  std::lock_guard lock(link.cs);
  for (auto& r : link.records) {
    r->locked = false;
    r->lockCount = 0;
  }
}

enum class Exchange { ok, writeFailed, readFailed, malformed };

// One request and its reply on the application pipe, both done by `until` (caller holds
// pipeMutex).
Exchange exchange(const CBroklaAppMessage& request, std::size_t maxReply, CBroklaAppMessage& reply,
                  int& error, platform::SteadyTime until = kNoDeadline) {
  auto& pipe = Link().appPipe;
  error = 0;
  if (!pipe.isOpen()) {
    error = ENOTCONN;
    return Exchange::writeFailed;
  }
  if (!pipe.write(request.GetWire(), within(kWriteTimeout, until))) {
    error = pipe.error();
    return Exchange::writeFailed;
  }
  std::vector<std::uint8_t> buffer(maxReply);
  const auto r = pipe.read(buffer, within(kReplyTimeout, until));
  if (!r.ok() || r.size == 0) {
    error = pipe.error();
    return Exchange::readFailed;
  }
  if (!reply.Assign({buffer.data(), r.size})) return Exchange::malformed;
  return Exchange::ok;
}

// Logs a failed exchange with the request's own texts; pipes that failed are closed.
void reportExchange(Exchange e, int error, const char* what) {
  switch (e) {
    case Exchange::ok:
      break;
    case Exchange::writeFailed:
      LogError("Error writing message to Connection Manager (%d).", error);
      closePipes(Locks::keep);
      break;
    case Exchange::readFailed:
      LogError("Timed out waiting for rsp from Connection Manager (%d).", error);
      closePipes(Locks::keep);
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

// How a hello goes: `connectTimeout` 0 tries the application pipe once; `quietWhenAbsent`
// leaves a manager that does not serve its pipe unmentioned, and `quiet` every step (the
// caller says it); every wait ends by `until`; a failure closes both pipes, with
// `onFailure` for the locks this process holds.
struct HelloWay {
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  Locks onFailure = Locks::forget;
  bool quietWhenAbsent = false;
  bool quiet = false;
  platform::SteadyTime until = kNoDeadline;
};

// The hello: application pipe, hello message, event pipe, NEW APP. Caller holds pipeMutex.
bool sayHello(const HelloWay& way) {
  LinkState& link = Link();
  const bool say = !way.quiet;
  link.appPipe = platform::localpipe::Pipe::connect(brokla::kAppPipe, within(way.connectTimeout, way.until),
                                                    kConnectRetry);
  if (!link.appPipe.isOpen()) {
    if (say && !way.quietWhenAbsent) {
      LogError("Timed out trying to connect to Connection Manager.");
      LogError("Try re-starting the Connection Manager.");
    }
    return false;
  }
  if (say) LogInfo("Connected to Connection Manager.");

  const CBroklaAppMessage hello = makeRequest(brokla::kMsgHello, processId());
  if (!link.appPipe.write(hello.GetWire(), within(kWriteTimeout, way.until))) {
    if (say) {
      LogError("Unable to send startup message to Connection Manager (%d).", link.appPipe.error());
      LogError("Try re-starting the Connection Manager.");
    }
    closePipes(way.onFailure);
    return false;
  }
  std::vector<std::uint8_t> buffer(kHelloReplyMax);
  const auto r = link.appPipe.read(buffer, within(kReplyTimeout, way.until));
  if (!r.ok() || r.size == 0) {
    if (say) {
      LogError("Timed out waiting for startup message response from Connection Manager (%d).",
               link.appPipe.error());
      LogError("Try re-starting the Connection Manager.");
    }
    closePipes(way.onFailure);
    return false;
  }
  CBroklaAppMessage reply;
  const bool whole = reply.Assign({buffer.data(), r.size});
  if (!whole || reply.GetType() != brokla::kMsgHello) {
    if (say)
      LogError("Received unexpected response from Connection Manager (%d, should be %d)",
               whole ? reply.GetType() : -1, brokla::kMsgHello);
    closePipes(way.onFailure);
    return false;
  }

  {
    std::lock_guard eventLock(link.eventMutex);
    link.eventPipe = platform::localpipe::Pipe::connect(brokla::kEventPipe,
                                                        within(kConnectTimeout, way.until), kConnectRetry);
  }
  if (!link.eventPipe.isOpen()) {
    if (say) {
      LogError("Timed out trying to connect to Event Manager (%d).", link.eventPipe.error());
      LogError("Try re-starting the Connection Manager.");
    }
    closePipes(way.onFailure);
    return false;
  }
  if (say) LogInfo("Connected to Event Manager.");
  int error = 0;
  // Without its announcement the manager never attaches the event pipe: no events, no abort.
  if (!writeEvent(makeRequest(brokla::kEventNewApp, processId()), error, way.until)) {
    if (say) {
      LogError("Error writing event NEW APP to Connection Manager (%d).", error);
      LogError("Try re-starting the Connection Manager.");
    }
    closePipes(way.onFailure);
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
// application without reboot and laser events and CMD ABORT. Both pipes are then closed,
// with `onFailure` for the locks this process holds. Caller holds pipeMutex.
std::unique_ptr<CLanInstr> enumerationOf(Exchange e, int error, const CBroklaAppMessage& reply, bool hello,
                                         Locks onFailure, int typeFilter) {
  if (e != Exchange::ok) {
    reportExchange(e, error, "Enumerate");
    return nullptr;
  }
  if (hello && !eventPipeOpen(kEventCloseWait)) {
    LogError("The Connection Manager closed the event pipe (all its event channels may be taken).");
    // A lock kept is taken again at a later status cycle by itself; an enumeration is the
    // user's to repeat.
    if (onFailure == Locks::forget)
      LogError("Try again in a few seconds, or re-start the Connection Manager.");
    closePipes(onFailure);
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

// Whether the manager has closed its end of the event pipe (it stopped or restarted).
bool eventPipeLost() {
  LinkState& link = Link();
  std::lock_guard lock(link.eventMutex);
  return link.eventPipe.isOpen() && !link.eventPipe.peek().has_value();
}

// Looks for the manager's end of the event pipe: when it is gone, the failed peek is
// logged and both pipes are closed (so it is said once), keeping the lock this process
// holds to be taken again. Caller holds pipeMutex.
void peekForLoss() {
  LinkState& link = Link();
  {
    std::lock_guard lock(link.eventMutex);
    if (!link.eventPipe.isOpen()) return;
    if (link.eventPipe.peek().has_value()) return;
    LogError("Error peeking event pipe %d", link.eventPipe.error());
  }
  closePipes(Locks::keep);
}

// Whether both pipes are open and the manager's end of the event pipe is still there.
// Caller holds pipeMutex.
bool pipesOpen() {
  LinkState& link = Link();
  if (!link.appPipe.isOpen()) return false;
  std::lock_guard lock(link.eventMutex);
  return link.eventPipe.isOpen() && link.eventPipe.peek().has_value();
}

enum class Relink { held, later, lost };

// Says hello to the manager that came back and takes the lock of `table` again from it:
// held when this process holds it there again (or nothing was to be taken again), later
// when it cannot be had yet (no manager, or it does not list the instrument yet), lost
// when another application took the instrument meanwhile. Caller holds pipeMutex.
Relink relink(CLanInstr* table) {
  LinkState& link = Link();
  if (!link.relinkNeeded) return Relink::held;
  CLanInstrInfo* record = FindLockRecord(table);
  const int pid = static_cast<int>(processId());
  {
    std::lock_guard lock(link.cs);
    if (!record || !record->locked || record->ownerPid != pid || table->entries.empty()) return Relink::later;
  }
  const platform::SteadyTime now = platform::steadyNow();
  if (now < link.relinkNotBefore) return Relink::later;
  link.relinkNotBefore = now + kRelinkRetry;
  const platform::SteadyTime until = now + kRelinkWait;
  const std::string name = ConnectStringOf(table->First());

  // New pipes, unless those of an earlier try (whose manager did not list the
  // instrument yet) still serve.
  const bool hello = !pipesOpen();
  if (hello) {
    closePipes(Locks::keep);  // what is left of the old ones
    if (!link.unreachableSaid) LogInfo("Connecting to the Connection Manager again.");
    // What goes wrong is told with the first try; later ones only try.
    if (!sayHello({.connectTimeout = 0ms,
                   .onFailure = Locks::keep,
                   .quietWhenAbsent = true,
                   .quiet = link.unreachableSaid,
                   .until = until})) {
      if (!link.unreachableSaid)
        LogError(
            "The Connection Manager cannot be reached; the lock of the scanner %s will be taken again "
            "when it is back.",
            name.c_str());
      link.unreachableSaid = true;
      return Relink::later;
    }
  }
  CBroklaAppMessage query;
  query.SetType(brokla::kMsgEnumerate);
  CBroklaAppMessage reply;
  int error = 0;
  const Exchange e = exchange(query, kEnumerateReplyMax, reply, error, until);
  const auto list = enumerationOf(e, error, reply, hello, Locks::keep, 255);
  if (!list) return Relink::later;
  const CLanInstrEntry& held = table->First();
  const auto listed = std::find_if(
      list->entries.begin(), list->entries.end(),
      [&](const CLanInstrEntry& entry) { return entry.address == held.address && entry.port == held.port; });
  if (listed == list->entries.end()) {
    if (!link.unlistedSaid)
      LogError(
          "The Connection Manager does not list the scanner %s (yet); its lock will be taken again when "
          "it does.",
          name.c_str());
    link.unlistedSaid = true;
    return Relink::later;
  }
  // The new manager numbers its instruments afresh.
  if (listed->id != held.id) {
    std::lock_guard lock(link.cs);
    table->First().id = listed->id;
  }
  const auto r = requestLock(listed->id, brokla::kLockOpLock, "Lock", until);
  if (!r || r->status != 0) return Relink::later;
  link.relinkNeeded = false;
  link.relinkNotBefore = {};
  link.unreachableSaid = link.unlistedSaid = false;
  if (r->after == r->before + 1) {
    LogInfo("Took the lock of the scanner %s again from the Connection Manager.", name.c_str());
    return Relink::held;
  }
  LogError(
      "The scanner %s was locked by another application while the Connection Manager restarted: this "
      "application cannot use it any more.",
      name.c_str());
  std::lock_guard lock(link.cs);
  record->locked = false;
  record->lockCount = 0;
  record->lockLost = true;
  return Relink::lost;
}

// Before a request for `table`: a manager whose end of the pipes has gone is said hello to
// again and the lock this process holds is taken again from it. Caller holds pipeMutex.
Relink checkManager(CLanInstr* table) {
  peekForLoss();
  return relink(table);
}

}  // namespace

bool ConnectToConnectionManager() {
  std::lock_guard lock(Link().pipeMutex);
  return sayHello({});
}

void DisconnectConnectionManager() {
  LogInfo("Shutting Down Connection Manager");
  std::lock_guard lock(Link().pipeMutex);
  closePipes();
}

bool IsConnectionManagerConnected() {
  std::lock_guard lock(Link().pipeMutex);
  return Link().appPipe.isOpen();
}

std::unique_ptr<CLanInstr> EnumerateInstruments(int typeFilter) {
  LinkState& link = Link();
  std::lock_guard lock(link.pipeMutex);
  bool hello = false;
  if (!link.appPipe.isOpen()) {
    if (!ConnectToConnectionManager()) return nullptr;
    hello = true;
  }

  CBroklaAppMessage query;
  query.SetType(brokla::kMsgEnumerate);
  CBroklaAppMessage reply;
  int error = 0;
  Exchange e = exchange(query, kEnumerateReplyMax, reply, error);
  if (e == Exchange::writeFailed && !hello) {
    // Pipes of an earlier hello: the manager that served them has gone (restarted, most
    // likely). The request never reached anyone, so it goes again after a new hello.
    reportExchange(e, error, "Enumerate");
    LogInfo("Connecting to the Connection Manager again.");
    if (!ConnectToConnectionManager()) return nullptr;
    hello = true;
    e = exchange(query, kEnumerateReplyMax, reply, error);
  }
  return enumerationOf(e, error, reply, hello, Locks::forget, typeFilter);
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

bool isLockedInstrument(CLanInstr* table, bool request) {
  if (!table || table->entries.empty()) {
    LogError("isLockedInstrument Parameter Error!");
    return false;
  }
  LinkState& link = Link();
  CLanInstrInfo& record = FindOrCreateLockRecord(table);
  const int pid = static_cast<int>(processId());
  auto heldHere = [&] {
    std::lock_guard lock(link.cs);
    return record.locked && record.ownerPid == pid;
  };
  if (heldHere()) {
    // Every command passes here: a manager that went away under the lock is noticed (a
    // peek, without waiting) and the lock taken again from the one that came back.
    if (link.relinkNeeded || eventPipeLost()) {
      std::lock_guard pipeLock(link.pipeMutex);
      (void)checkManager(table);
    }
    std::lock_guard lock(link.cs);
    if (record.locked && record.ownerPid == pid) {
      if (request) ++record.lockCount;
      return true;
    }
  }

  std::lock_guard pipeLock(link.pipeMutex);
  const auto reply =
      requestLock(table->First().id, request ? brokla::kLockOpLock : brokla::kLockOpQuery, "Lock");
  if (!reply) return false;
  if (reply->status == 1) {
    LogError("Unable to Lock instrument - no longer available.");
    throw movrak::kErrConnectionLost;
  }
  std::lock_guard lock(link.cs);
  if (request) {
    if (reply->after != reply->before + 1) return false;  // someone else holds it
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

  std::lock_guard pipeLock(link.pipeMutex);
  peekForLoss();
  // A lock the manager no longer counts is not claimed: the next lock asks the manager
  // again, so that an instrument another application took meanwhile is refused.
  if (link.relinkNeeded) {
    // The manager that counted this lock is gone, and the one after it (if any) was never
    // given it: there is nothing to let go.
    std::lock_guard lock(link.cs);
    record->locked = false;
    record->lockCount = 0;
    return 0;
  }
  const auto reply = requestLock(table->First().id, brokla::kLockOpUnlock, "Unlock");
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

bool GetInstrumentStatus(CLanInstr* table, std::uint8_t* comm, std::uint8_t* laser) {
  if (!table || table->entries.empty()) return false;
  LinkState& link = Link();
  std::lock_guard pipeLock(link.pipeMutex);
  (void)checkManager(table);
  std::uint32_t id = table->First().id;
  CBroklaAppMessage reply;
  int error = 0;
  Exchange e = exchange(makeRequest(brokla::kMsgStatus, id), kStatusReplyMax, reply, error);
  if (e != Exchange::ok) {
    reportExchange(e, error, "Status request");
    // A request that reached no manager goes once more to the one that came back.
    if (e != Exchange::writeFailed || checkManager(table) != Relink::held || !link.appPipe.isOpen())
      return false;
    id = table->First().id;
    e = exchange(makeRequest(brokla::kMsgStatus, id), kStatusReplyMax, reply, error);
    if (e != Exchange::ok) {
      reportExchange(e, error, "Status request");
      return false;
    }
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

bool GetInstrumentCommStatus(CLanInstr* table, std::uint8_t* comm) {
  return GetInstrumentStatus(table, comm, nullptr);
}

bool GetInstrumentLaserStatus(CLanInstr* table, std::uint8_t* laser) {
  return GetInstrumentStatus(table, nullptr, laser);
}

bool PostInstrEvent(CLanInstr* /*table*/, EventMask mask, std::uint32_t data) {
  int error = 0;
  if (mask.TestBit(brokla::kEventCmdAbort)) {
    LogInfo("Posting CMD ABORT event.");
    if (!writeEvent(makeRequest(brokla::kEventCmdAbort, processId()), error))
      LogError("Error writing event CMD ABORT to Connection Manager (%d).", error);
    return true;
  }
  if (mask.TestBit(brokla::kEventNewApp)) {
    if (!writeEvent(makeRequest(brokla::kEventNewApp, data), error))
      LogError("Error writing event NEW APP to Connection Manager (%d).", error);
    return true;
  }
  LogInfo("PostInstrEvent called for unrecognized event!");
  return false;
}

bool GetInstrEvent(CLanInstr* table, EventMask wantMask, EventMask& gotMask,
                   std::vector<std::uint8_t>& data) {
  LinkState& link = Link();
  // Never waits for a request under way: that one meets a lost manager itself, and the
  // next read tries again.
  auto checkIfFree = [&] {
    std::unique_lock pipeLock(link.pipeMutex, std::try_to_lock);
    if (pipeLock.owns_lock()) (void)checkManager(table);
  };
  if (link.relinkNeeded) checkIfFree();
  {
    std::lock_guard lock(link.eventMutex);
    // A closed pipe holds no events (a manager lost under a lock is seen to above).
    if (!link.eventPipe.isOpen()) return false;
    for (;;) {
      const auto waiting = link.eventPipe.peek();
      if (!waiting) break;  // the manager's end is gone: logged, and the pipes closed, below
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
  checkIfFree();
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
