/*
 * Serves two local pipes for client applications, each on its own thread, sharing the application
 * and instrument lists in the context under m_ListLock. The application monitor checks and answers
 * requests (hello, enumerate, lock, status, laser timers). A status request is parked in m_Pending
 * until the instrument thread marks the instrument seen or its deadline passes, and later requests
 * from that connection wait in m_Deferred until then. The event monitor handles announcements and
 * aborts from applications, plus a queue of instrument events and channel drops that other threads
 * post and that it drains after every wake. An application's entry is removed only once both its
 * request side and its event side are marked closed, each monitor marking its own side.
 */
#include "Monitors.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <optional>
#include <string>

#include "BroklaConfig.h"
#include "BroklaProtocol/BroklaAppMessage.h"
#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

using namespace std::chrono_literals;

namespace {

// Replies go to a client that is waiting for them; one that does not read is not waited for.
constexpr auto kReplyTimeout = 1000ms;
// Events are sent with a shorter wait than replies, so an application that does not read its event
// channel stalls the event thread for at most this long per event.
constexpr auto kEventTimeout = 200ms;
// Requests kept behind a status request of the same application, at most.
constexpr std::size_t kMaxDeferred = 32;

// The data a request or event of a type needs at least; -1: not a type of that pipe.
int AppRequestDataNeeded(int type) {
  // Sizes follow what Handle and its callees read: lock reads a u32 id at 0 and a byte at 4, so 5;
  // a laser request reads the id and 11 u32 fields at offsets 4 to 44, so 4 + 44 = 48; enumerate
  // reads nothing, so 0. Any other type gives -1, which Handle logs as unrecognized.
  switch (type) {
    case brokla::kMsgHello:
      return 4;
    case brokla::kMsgEnumerate:
      return 0;
    case brokla::kMsgLock:
      return 5;
    case brokla::kMsgStatus:
      return 4;
    case brokla::kMsgLaserPowerRequest:
      return 48;
    case brokla::kMsgRemoveLaserTimers:
      return 4;
    default:
      return -1;
  }
}

// Every reply starts with the request's id as a u32 at data offset 0, followed by the given bytes;
// the data length is the next write position, so an id with {0, 2, 3} gives a length of 7, and {1}
// gives 5.
CBroklaAppMessage MakeReply(int type, std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
  CBroklaAppMessage m;
  m.SetType(type);
  m.SetDataU32(0, id);
  int at = 4;
  for (std::uint8_t b : bytes) m.SetDataByte(at++, b);
  m.SetDataLength(at);
  return m;
}

// The casts narrow the snapshot to wire widths: the port to 16 bits and the type to 8 bits, so
// larger values wrap silently.
brokla::InstrumentEntry EntryOf(const InstrSnapshot& s) {
  brokla::InstrumentEntry e;
  e.id = static_cast<std::uint32_t>(s.id);
  e.address = s.address;
  e.port = static_cast<std::uint16_t>(s.port);
  e.type = static_cast<std::uint8_t>(s.type);
  e.serialNumber = s.serialNumber;
  return e;
}

// Whether the process at the other end of a channel is the one it names. The name is the
// client's word; the peer's credentials are the system's. Refusals are logged.
bool StatedPidIsPeers(const CChannelMgr& channels, int channel, int statedPid, const char* what) {
  // An empty result (peer unknown) is treated like a mismatch, so a request is refused whenever
  // the system cannot name the peer.
  const auto peer = channels.GetPeerPid(channel);
  if (peer && *peer == statedPid) return true;
  // The temporary string from std::to_string lives until the end of the full expression, so its
  // c_str() stays valid while LogError runs.
  LogError("Refused %s (channel %d): it states pid %d, but the process at that channel is %s.", what, channel,
           statedPid, peer ? ("pid " + std::to_string(*peer)).c_str() : "unknown");
  return false;
}

// printf into a line for the log.
std::string LogText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// If formatting fails, the unformatted format string is returned, so the log line still shows what
// was being reported.
std::string LogText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::optional<std::string> text = platform::formatV(fmt, args);
  va_end(args);
  return text.value_or(fmt);
}

// Every operation other than LOCK_LOCK and LOCK_UNLOCK, LOCK_QUERY and LOCK_FORCE_CLEAR included,
// is named "LOCKSTAT" in the log.
const char* LockRequestName(int operation) {
  return operation == LOCK_LOCK ? "LOCK" : operation == LOCK_UNLOCK ? "UNLOCK" : "LOCKSTAT";
}

}  // namespace

// Local wall-clock time to the minute, used in the "Connection Established" log lines.
std::string LogTime() { return platform::formatLocalTime("%A, %d-%b-%Y at %H:%M"); }

// =======================================================================================
// Application monitor

CAppMonitor::CAppMonitor(CBroklaContext& context)
    : m_Ctx(context),
      m_Channels(
          brokla::kMaxApps, [&context] { return context.NewConnection(); }, "msg channel", "hello",
          kHelloWait),
      m_Refusals([](const std::string& line) { LogInfo("%s", line.c_str()); }) {}

// Stopping in the destructor means the thread is joined before the members it uses are destroyed.
CAppMonitor::~CAppMonitor() { Stop(); }

void CAppMonitor::Listen() {
  m_Channels.Listen(brokla::kAppPipe);
  LogDebug(2, "Adding channel to listen for apps %d", m_Channels.ListeningChannel());
}

void CAppMonitor::Start() {
  // Without its thread the pipe is served by nobody: as fatal as not serving it at all.
  const bool started = m_Thread.start(
      [this](platform::Event&) {
        Run();
        return 0u;
      },
      "AppMonitor");
  if (!started) FatalError("CreateThread (AppMonitor): %d", platform::lastError());
}

// m_bStop is set before Wake, so the woken Run loop sees it as soon as WaitChannelActivity returns
// and leaves before handling anything. A second call finds the thread no longer joinable and only
// wakes again.
void CAppMonitor::Stop() {
  m_bStop = true;
  m_Channels.Wake();
  // Never called on the monitor's own thread: the join cannot fail.
  if (m_Thread.joinable()) (void)m_Thread.join();
}

// The wait ends at the earliest of the next reservation deadline and every pending status
// deadline, rounded up to whole milliseconds and never below zero: a deadline 250.3 ms away gives
// a 251 ms wait, one already passed gives 0 ms. With neither, the wait has no limit.
void CAppMonitor::Run() {
  while (!m_bStop) {
    std::chrono::milliseconds timeout = platform::kInfinite;
    std::optional<platform::SteadyTime> first = ReviewReservations();
    for (const auto& p : m_Pending)
      if (!first || p.deadline < *first) first = p.deadline;
    if (first)
      timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(*first - platform::steadyNow()), 0ms);
    auto a = m_Channels.WaitChannelActivity(timeout);
    // The stop flag is checked again after the wait, since Stop's wake returns from it like any
    // other activity.
    if (m_bStop) break;
    switch (a.code) {
      case CChannelMgr::MSG_RECEIVED:
        OnAppRequest(a.channel, a.connection, a.message, a.truncated);
        break;
      case CChannelMgr::CLOSED:
        AppMonitor(a.channel, a.connection);
        break;
      default:
        break;
    }
    // Runs after every return from the wait, timeouts included, so an expired status request is
    // answered even when no application is sending anything.
    CheckPendingStatus();
  }
  // Pending refusal records are closed out once, on the way out of the loop.
  m_Refusals.EndAll();
}

// Reviews the lock reservations against the instrument list and returns the next deadline, or
// nothing when there are no reservations at all, in which case no review runs. Dropped
// reservations are logged and the records saved after the list lock is released.
std::optional<platform::SteadyTime> CAppMonitor::ReviewReservations() {
  std::vector<CLockReservations::Dropped> dropped;
  std::optional<platform::SteadyTime> next;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    if (m_Ctx.m_Reservations.Empty()) return std::nullopt;
    dropped = m_Ctx.m_Reservations.Review(m_Ctx.m_InstrList);
    next = m_Ctx.m_Reservations.NextDeadline();
  }
  if (!dropped.empty()) {
    LogDroppedReservations(dropped);
    SaveLockRecords(m_Ctx);
  }
  return next;
}

// A linear scan: true while any status request of this connection still waits for its answer.
bool CAppMonitor::HasPending(LockOwner connection) const {
  return std::any_of(m_Pending.begin(), m_Pending.end(),
                     [&](const auto& p) { return p.connection == connection; });
}

void CAppMonitor::OnAppRequest(int channel, LockOwner connection, const std::vector<std::uint8_t>& bytes,
                               bool truncated) {
  // An application waits for each reply before it asks again; should one not, its
  // requests are still answered in the order they came.
  if (HasPending(connection)) {
    auto& waiting = m_Deferred[connection];
    // At most kMaxDeferred requests wait behind a status request; any further one is dropped with
    // an error and never answered.
    if (waiting.size() >= kMaxDeferred) {
      LogError("Ignoring a request from Application (msg channel %d): %zu wait for a status answer already.",
               channel, waiting.size());
      return;
    }
    waiting.emplace_back(bytes, truncated);
    return;
  }
  Handle(channel, connection, bytes, truncated);
}

// Checks run in order: a truncated or unparseable message, then an unknown type, then too little
// data. Each failure is logged and gets no reply, so the client hears nothing for it.
void CAppMonitor::Handle(int channel, LockOwner connection, const std::vector<std::uint8_t>& bytes,
                         bool truncated) {
  CBroklaAppMessage m;
  if (truncated || !m.Assign(bytes)) {
    LogError("Ignoring a malformed request (%zu bytes) from Application (msg channel %d).", bytes.size(),
             channel);
    return;
  }
  const int type = m.GetType();
  const int needed = AppRequestDataNeeded(type);
  if (needed < 0) {
    LogError("Unrecognized Request %d Received from Application", type);
    return;
  }
  if (m.GetDataLength() < needed) {
    LogError("Ignoring Request %d from Application (msg channel %d): %d data bytes, %d needed.", type,
             channel, m.GetDataLength(), needed);
    return;
  }
  // Whatever else an application asks ends the count of its repeated refusals.
  if (type != brokla::kMsgEnumerate && type != brokla::kMsgLock) m_Refusals.Other(connection);
  switch (type) {
    case brokla::kMsgHello:
      OnHello(channel, connection, static_cast<int>(m.GetDataU32(0)));
      break;
    case brokla::kMsgEnumerate:
      OnEnumerate(channel, connection);
      break;
    case brokla::kMsgLock:
      OnLock(channel, connection, m.GetDataU32(0), m.GetDataByte(4));
      break;
    case brokla::kMsgStatus:
      OnStatus(channel, connection, m.GetDataU32(0));
      break;
    case brokla::kMsgLaserPowerRequest:
      OnLaserRequest(channel, m);
      break;
    case brokla::kMsgRemoveLaserTimers:
      OnRemoveTimers(channel, m.GetDataU32(0));
      break;
  }
}

// Waits at most kReplyTimeout for the client to take the reply; a failure is logged, and the
// request's effects stand.
bool CAppMonitor::Reply(int channel, const CBroklaAppMessage& m) {
  if (m_Channels.Send(channel, m.GetWire(), kReplyTimeout)) return true;
  LogError("Unable to reply %d to Application (msg channel %d).", m.GetType(), channel);
  return false;
}

void CAppMonitor::OnHello(int channel, LockOwner connection, int pid) {
  LogInfo("New Application (pid=%d) Connection Request to App Monitor", pid);
  // A process id decides whose locks and event channel are whose: one the pipe's own
  // process does not have is not taken, and the pipe is closed (the client sees its end
  // at once instead of waiting for a reply).
  if (!StatedPidIsPeers(m_Channels, channel, pid, "New Application")) {
    // After the disconnect the closing is handled at once, as if the pipe had closed: pending work
    // is dropped, any locks of this connection are released and a listed entry is removed.
    m_Channels.Disconnect(channel);
    AppMonitor(channel, connection);
    return;
  }
  // A copy of the replaced application and the locks taken from it, so logging, disconnects and
  // scheduler calls run after the list lock is released.
  struct Old {
    CBroklaApp app;
    std::vector<std::pair<InstrSnapshot, int>> released;
  };
  std::optional<Old> old;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    CBroklaApp* self = m_Ctx.m_AppList.FindByRequestConn(connection);
    CBroklaApp* dup = m_Ctx.m_AppList.FindByPid(pid);
    // Another entry with the same pid but a different request connection is replaced: its locks
    // are released and it leaves the list. When dup is self, the same connection is repeating its
    // hello.
    if (dup && dup != self) {
      old = Old{*dup, m_Ctx.m_InstrList.ReleaseOwner(dup->m_RequestConn)};
      m_Ctx.m_AppList.Remove(dup);
    }
    if (self) {
      self->m_nPid = pid;  // the same connection says hello again
    } else {
      CBroklaApp app;
      app.m_nRequestChannel = channel;
      app.m_RequestConn = connection;
      app.m_nPid = pid;
      m_Ctx.m_AppList.Add(app);
    }
  }
  if (old) {
    // What the replaced application still waits for goes with it: its answers would
    // otherwise reach whoever holds its channel number next.
    DropPendingWork(old->app.m_RequestConn);
    m_Refusals.Ended(old->app.m_RequestConn);
    LogError("Duplicate Process ID (%d)!", pid);
    LogError("Closing pipes and freeing msg channel %d", old->app.m_nRequestChannel);
    // The old channel is disconnected only if it still holds the old connection; its number may
    // already have gone to another application.
    if (!old->app.m_bRequestClosed &&
        m_Channels.GetConnection(old->app.m_nRequestChannel) == old->app.m_RequestConn)
      m_Channels.Disconnect(old->app.m_nRequestChannel);
    // The event channel belongs to the event monitor's thread, so its close is posted there;
    // DrainQueue checks the connection again before disconnecting.
    if (old->app.m_EventConn != 0 && !old->app.m_bEventClosed) {
      LogError("Closing pipes and freeing event channel %d", old->app.m_nEventChannel);
      if (m_Ctx.m_pEventMonitor)
        m_Ctx.m_pEventMonitor->PostDropChannel(old->app.m_nEventChannel, old->app.m_EventConn);
    }
    for (const auto& [instr, before] : old->released) {
      LogInfo("Unlocking instrument id=%d (SN: %s), lock owner pid=%d", instr.id, instr.serialNumber.c_str(),
              pid);
      m_Ctx.m_pScheduler->ResumeIdle(instr.id);
    }
    if (!old->released.empty()) SaveLockRecords(m_Ctx);
    LogError("Removed app from app list");
  }
  // The channel is admitted only after the pid check has passed and any replaced entry has been
  // cleaned up.
  m_Channels.Admit(channel);
  LogDebug(2, "New app (pid=%d) gets channel %d, Global channel for listening now %d", pid, channel,
           m_Channels.ListeningChannel());
  LogInfo("App Monitor Connection Established on %s", LogTime().c_str());
  // The hello reply carries only its type; no data is set.
  CBroklaAppMessage reply;
  reply.SetType(brokla::kMsgHello);
  Reply(channel, reply);
}

void CAppMonitor::OnEnumerate(int channel, LockOwner connection) {
  std::vector<InstrSnapshot> all;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    // The list is copied under the lock, and all formatting and sending happen on the copy
    // afterwards.
    all = m_Ctx.m_InstrList.ListingOrder();
  }
  CBroklaAppMessage reply;
  reply.SetType(brokla::kMsgEnumerate);
  std::string text;
  // Entry i is written at offset i times kInstrumentEntrySize, up to kMaxInstrumentsPerMessage
  // entries: with a cap of M and N > M instruments, entries 0 to M-1 are sent, the data length is
  // M entries, and the warning below is logged.
  const std::size_t listed = std::min<std::size_t>(all.size(), brokla::kMaxInstrumentsPerMessage);
  for (std::size_t i = 0; i < listed; ++i) {
    const InstrSnapshot& s = all[i];
    brokla::PutInstrumentEntry(reply, static_cast<int>(i) * brokla::kInstrumentEntrySize, EntryOf(s));
    char line[160];
    // Each field is formatted into the 160-byte buffer on its own, so a long serial number is cut
    // short by snprintf without affecting the other fields.
    std::snprintf(line, sizeof line, "Instrument #%d: ID=%d", static_cast<int>(i + 1), s.id);
    text += line;
    std::snprintf(line, sizeof line, " IP=%s", DottedAddress(s.address).c_str());
    text += line;
    std::snprintf(line, sizeof line, " PORT=%d", s.port);
    text += line;
    std::snprintf(line, sizeof line, " SN=%s\r\n", s.serialNumber.c_str());
    text += line;
  }
  reply.SetDataLength(static_cast<int>(listed) * brokla::kInstrumentEntrySize);
  // One message holds five entries; the others are left out rather than cut in half.
  if (listed < all.size())
    LogWarning("Enumeration lists %zu of %zu instruments: one reply holds no more.", listed, all.size());
  // The log lines go to m_Refusals with the connection rather than straight to the log.
  m_Refusals.Enumeration(
      connection, {LogText("Instrument Enumeration Requested from App (msg channel %d).", channel), text});
  Reply(channel, reply);
}

// The requester's pid comes from the pipe's peer, 0 if unknown, and its process start time only
// for a positive pid. Under the lock, reservations are reviewed first so that an expired one
// cannot refuse the request.
void CAppMonitor::OnLock(int channel, LockOwner connection, std::uint32_t id, int operation) {
  // Who asks, as the system knows it (what its hello said was checked against the same):
  // a lock held over from the service that ran before is its holder's alone.
  const int pid = m_Channels.GetPeerPid(channel).value_or(0);
  const auto pidStart = pid > 0 ? platform::process::startTime(pid) : std::nullopt;
  int before = 0, after = 0, holderPid = 0;
  LockOwner holder = 0;
  bool found = false, reservationEnded = false;
  std::string serial;
  CLockReservations::Decision decision;
  std::vector<CLockReservations::Dropped> dropped;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    dropped = m_Ctx.m_Reservations.Review(m_Ctx.m_InstrList);
    if (CBroklaInstr* r = m_Ctx.m_InstrList.FindById(static_cast<int>(id))) {
      found = true;
      serial = r->GetSerialNumber();
      decision = m_Ctx.m_Reservations.Check(*r, pid, pidStart);
      if (decision.dropped) dropped.push_back(*decision.dropped);
      // A refused check freezes the counts: before and after are both the reservation's count, so
      // the reply reports no change and the instrument itself is untouched.
      if (decision.verdict == CLockReservations::Verdict::refused && operation != LOCK_FORCE_CLEAR) {
        // Held for its holder: in use, as an instrument another application has locked.
        before = after = decision.count;
      } else {
        // The holder locking takes it back, counted from 0; it letting go, or anyone
        // clearing the lock by force, ends the reservation too.
        if (decision.verdict != CLockReservations::Verdict::none && operation != LOCK_QUERY)
          reservationEnded = m_Ctx.m_Reservations.Release(*r).has_value();
        // The count is read with a query first, then the operation is applied, giving the before
        // and after values that the reply and the idle timers depend on.
        r->Lock(connection, LOCK_QUERY, &before);
        r->Lock(connection, operation, &after);
        // On the first lock the holder is recorded as pid and start time, or as zeros when the
        // start time could not be read.
        if (before == 0 && after > 0) r->SetLockHolder(pidStart ? pid : 0, pidStart.value_or(0));
      }
      if (r->GetLockCount() > 0) {
        holder = r->GetLockOwner();
        const CBroklaApp* app = m_Ctx.m_AppList.FindByRequestConn(holder);
        // The holder's pid comes from its live application entry if there is one, otherwise from
        // the pid stored on the instrument.
        holderPid = app ? app->m_nPid : r->GetLockPid();
      }
    }
  }
  const bool heldOver =
      decision.verdict == CLockReservations::Verdict::refused && operation != LOCK_FORCE_CLEAR;
  // A LOCK counts as refused unless the instrument is listed and the count rose by exactly one:
  // before 0 and after 1 is granted, before 2 and after 2 is refused.
  const bool refused = operation == LOCK_LOCK && (!found || after != before + 1);
  std::vector<std::string> lines{
      LogText("%s Request from Application (msg channel %d).", LockRequestName(operation), channel)};
  if (heldOver)
    lines.push_back(
        LogText("Instrument id=%u (SN: %s) is held for its holder (pid=%d) since the service "
                "restarted: refused to pid=%d.",
                id, serial.c_str(), decision.holderPid, pid));
  else if (refused && found)
    lines.push_back(
        LogText("Instrument id=%u (SN: %s) is locked by pid=%d (lock count %d): refused to pid=%d.", id,
                serial.c_str(), holderPid, after, pid));
  if (reservationEnded)
    lines.push_back(LogText(operation == LOCK_LOCK && decision.verdict == CLockReservations::Verdict::holder
                                ? "Instrument id=%u (SN: %s): its holder (pid=%d) took its lock back."
                                : "Instrument id=%u (SN: %s): the lock held for pid=%d ended.",
                            id, serial.c_str(), decision.holderPid));
  CRepeatedRefusals::Answer answer;
  answer.id = id;
  answer.operation = operation;
  answer.found = found;
  answer.before = before;
  answer.after = after;
  // For a held-over refusal no holder connection is reported; the reserved pid is reported in its
  // place.
  answer.holder = heldOver ? 0 : holder;
  answer.heldOverFor = heldOver ? decision.holderPid : 0;
  m_Refusals.Lock(connection, {pid, channel}, answer, refused,
                  found ? LogText("instrument id=%u (SN: %s)", id, serial.c_str())
                        : LogText("instrument id=%u (not listed)", id),
                  lines);
  LogDroppedReservations(dropped);
  // On disk before the answer: a lock the application hears it has outlives a restart.
  if (before != after || reservationEnded || !dropped.empty()) SaveLockRecords(m_Ctx);
  if (!found) {
    // An unlisted id gets status 1 with no counts; a listed one gets 0, before and after, each
    // cast to one byte, so counts above 255 wrap.
    Reply(channel, MakeReply(brokla::kMsgLock, id, {1}));
    return;
  }
  Reply(channel, MakeReply(brokla::kMsgLock, id,
                           {0, static_cast<std::uint8_t>(before), static_cast<std::uint8_t>(after)}));
  // Idle timers run only while nobody holds the instrument.
  if (before == 0 && after > 0) m_Ctx.m_pScheduler->SuspendIdle(static_cast<int>(id));
  if (before > 0 && after == 0) m_Ctx.m_pScheduler->ResumeIdle(static_cast<int>(id));
}

void CAppMonitor::OnStatus(int channel, LockOwner connection, std::uint32_t id) {
  LogInfo("Instrument Status Request from Application (msg channel %d).", channel);
  std::optional<std::uint32_t> address;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    if (CBroklaInstr* r = m_Ctx.m_InstrList.FindById(static_cast<int>(id))) {
      // Clearing the seen flag makes CheckPendingStatus wait for the instrument thread to set it
      // again with a fresh answer.
      r->SetSeen(false);
      address = r->GetAddress();
    }
  }
  // An unlisted instrument is answered at once with status 1 and no pending entry, so later
  // requests of this connection are not held back.
  if (!address) {
    Reply(channel, MakeReply(brokla::kMsgStatus, id, {1, 0, 0}));
    return;
  }
  // The answer comes through the instrument thread; meanwhile other applications are served.
  m_Pending.push_back({channel, connection, static_cast<int>(id), platform::steadyNow() + kStatusWait});
  m_Ctx.m_Sender.Send(GET_STATUS, *address);
  LogDebug(2, "DoInstrStatus: Sent GET_STATUS to instrument thread.");
}

// Each pending entry stays while its instrument is listed, not yet seen and before its deadline.
// Otherwise it is answered: with status 0, the low byte of the comm status and the laser state if
// seen, or with status 1 on timeout or when the instrument has left the list. The list lock is
// taken per entry and released before any reply is sent.
void CAppMonitor::CheckPendingStatus() {
  const auto now = platform::steadyNow();
  std::vector<LockOwner> done;
  for (auto it = m_Pending.begin(); it != m_Pending.end();) {
    bool seen = false, listed = false;
    std::uint16_t comm = 0;
    std::uint8_t laser = 0;
    {
      std::lock_guard lock(m_Ctx.m_ListLock);
      if (CBroklaInstr* r = m_Ctx.m_InstrList.FindById(it->instrumentId)) {
        listed = true;
        seen = r->GetSeen();
        comm = r->GetCommStatus();
        laser = r->GetLaserState();
      }
    }
    if (!seen && listed && now < it->deadline) {
      ++it;
      continue;
    }
    const auto id = static_cast<std::uint32_t>(it->instrumentId);
    // Comparing the connection, not just the channel number, keeps an answer from going to a newer
    // application that now holds the same channel.
    if (m_Channels.GetConnection(it->channel) != it->connection) {
      // The asker is gone and its channel may be another application's by now.
      LogInfo("Dropped the status answer for msg channel %d: its application is gone.", it->channel);
    } else if (seen) {
      Reply(it->channel,
            MakeReply(brokla::kMsgStatus, id, {0, static_cast<std::uint8_t>(comm & 0xFF), laser}));
    } else {
      Reply(it->channel, MakeReply(brokla::kMsgStatus, id, {1, 0, 0}));
    }
    done.push_back(it->connection);
    it = m_Pending.erase(it);
  }
  // Deferred requests run only after the loop, because handling them can add to m_Pending while
  // the loop is still iterating over it.
  for (LockOwner c : done) RunDeferred(c);
}

// Replays queued requests in arrival order until the queue is empty or one of them leaves a status
// request pending. The channel is looked up by connection each time; if the connection holds no
// channel any more, the request is discarded. The map is searched again after each Handle, since a
// repeated hello that fails its pid check drops this connection's queue.
void CAppMonitor::RunDeferred(LockOwner connection) {
  auto it = m_Deferred.find(connection);
  while (it != m_Deferred.end() && !it->second.empty() && !HasPending(connection)) {
    auto [bytes, truncated] = std::move(it->second.front());
    it->second.pop_front();
    const int channel = [&] {
      for (int c = 0; c < brokla::kMaxApps; ++c)
        if (m_Channels.GetConnection(c) == connection) return c;
      return -1;
    }();
    if (channel >= 0) Handle(channel, connection, bytes, truncated);
    it = m_Deferred.find(connection);
  }
  // An emptied queue is removed so the map keeps no entries for finished connections.
  if (it != m_Deferred.end() && it->second.empty()) m_Deferred.erase(it);
}

void CAppMonitor::OnLaserRequest(int channel, const CBroklaAppMessage& m) {
  LogInfo("Laser Power Request from Application (msg channel %d).", channel);
  const std::uint32_t id = m.GetDataU32(0);
  std::array<std::uint32_t, 11> fields{};
  // The 11 fields are read at data offsets 4, 8, … 44, the range that AppRequestDataNeeded's 48
  // bytes cover.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = m.GetDataU32(4 + 4 * static_cast<int>(i));
  bool listed = false, locked = false;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    if (CBroklaInstr* r = m_Ctx.m_InstrList.FindById(static_cast<int>(id))) {
      listed = true;
      locked = r->GetLockCount() > 0;
    }
  }
  bool armed = false;
  if (!listed)
    LogWarning("Laser Power Request for instrument id=%u, which is not listed; nothing armed.", id);
  else
    armed = m_Ctx.m_pScheduler->HandOver(static_cast<int>(id), LaserTimerRequest::FromFields(fields), locked);
  Reply(channel, MakeReply(brokla::kMsgLaserPowerRequest, id, {static_cast<std::uint8_t>(armed ? 0 : 1)}));
}

void CAppMonitor::OnRemoveTimers(int channel, std::uint32_t id) {
  LogInfo("Remove All Laser Power Timers from Application.");
  // The reply is 0 whatever this call does, and echoes the id it was sent.
  m_Ctx.m_pScheduler->LaserScheduler();
  Reply(channel, MakeReply(brokla::kMsgRemoveLaserTimers, id, {0}));
}

// Both the parked status requests and the deferred requests of this connection are discarded, so
// no answer for them is ever sent.
void CAppMonitor::DropPendingWork(LockOwner connection) {
  m_Pending.erase(std::remove_if(m_Pending.begin(), m_Pending.end(),
                                 [&](const auto& p) { return p.connection == connection; }),
                  m_Pending.end());
  m_Deferred.erase(connection);
}

// Handles the closing of a request connection. Its locks are released whether or not the
// application is listed. A listed entry is marked closed and is removed here only if it has no
// event connection or that one is closed too; otherwise EventMonitor removes it when its side
// closes.
void CAppMonitor::AppMonitor(int channel, LockOwner connection) {
  DropPendingWork(connection);
  m_Refusals.Ended(connection);
  int pid = 0;
  bool listed = false, removed = false;
  std::vector<std::pair<InstrSnapshot, int>> released;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    CBroklaApp* app = m_Ctx.m_AppList.FindByRequestConn(connection);
    // Its locks go with its connection, whether or not it ever attached an event channel.
    released = m_Ctx.m_InstrList.ReleaseOwner(connection);
    if (app) {
      listed = true;
      pid = app->m_nPid;
      app->m_bRequestClosed = true;
      if (app->m_EventConn == 0 || app->m_bEventClosed) {
        m_Ctx.m_AppList.Remove(app);
        removed = true;
      }
    }
  }
  if (listed)
    LogDebug(2, "AppMonitor: Trying to unlock instrument on channel %d, lock owner pid=%d", channel, pid);
  for (const auto& [instr, before] : released) {
    LogInfo("Unlocking instrument id=%d (SN: %s), lock owner pid=%d", instr.id, instr.serialNumber.c_str(),
            pid);
    // Each released instrument gets its idle timers back, matching the suspend made when its lock
    // was first taken.
    m_Ctx.m_pScheduler->ResumeIdle(instr.id);
  }
  if (!released.empty()) SaveLockRecords(m_Ctx);
  if (removed) LogInfo("App %d exiting...Removed app from app list", pid);
}

// =======================================================================================
// Event monitor

CEventMonitor::CEventMonitor(CBroklaContext& context)
    : m_Ctx(context),
      m_Channels(
          brokla::kMaxApps, [&context] { return context.NewConnection(); }, "event channel", "NEW APP",
          kAnnounceWait) {}

CEventMonitor::~CEventMonitor() { Stop(); }

void CEventMonitor::Listen() {
  m_Channels.Listen(brokla::kEventPipe);
  LogDebug(2, "Adding event channel to listen for apps %d", m_Channels.ListeningChannel());
}

void CEventMonitor::Start() {
  // Without its thread the pipe is served by nobody: as fatal as not serving it at all.
  const bool started = m_Thread.start(
      [this](platform::Event&) {
        Run();
        return 0u;
      },
      "EventMonitor");
  if (!started) FatalError("CreateThread (EventMonitor): %d", platform::lastError());
}

void CEventMonitor::Stop() {
  m_bStop = true;
  m_Channels.Wake();
  // Never called on the monitor's own thread: the join cannot fail.
  if (m_Thread.joinable()) (void)m_Thread.join();
}

// Called from other threads: the event is queued under the mutex, then Wake makes Run return from
// its unlimited wait and drain the queue.
void CEventMonitor::Post(InstrEvent event) {
  {
    std::lock_guard lock(m_QueueMutex);
    m_Queue.push_back({false, std::move(event), -1, 0});
  }
  m_Channels.Wake();
}

// A drop carries both channel and connection, so DrainQueue disconnects only if that channel still
// holds that same connection.
void CEventMonitor::PostDropChannel(int channel, LockOwner connection) {
  {
    std::lock_guard lock(m_QueueMutex);
    m_Queue.push_back({true, {}, channel, connection});
  }
  m_Channels.Wake();
}

// The wait has no limit; only channel activity or a Wake from Post, PostDropChannel or Stop ends
// it, and the queue is drained after each one.
void CEventMonitor::Run() {
  while (!m_bStop) {
    auto a = m_Channels.WaitChannelActivity(platform::kInfinite);
    if (m_bStop) break;
    switch (a.code) {
      case CChannelMgr::MSG_RECEIVED:
        OnEventRequest(a.channel, a.connection, a.message, a.truncated);
        break;
      case CChannelMgr::CLOSED:
        EventMonitor(a.channel, a.connection);
        break;
      default:
        break;
    }
    DrainQueue();
  }
}

// Items are taken one at a time in posting order, and the mutex is released before each is
// handled, so posters are not blocked while events are sent.
void CEventMonitor::DrainQueue() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(m_QueueMutex);
      if (m_Queue.empty()) return;
      item = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    if (item.drop) {
      if (m_Channels.GetConnection(item.channel) == item.connection) m_Channels.Disconnect(item.channel);
    } else {
      OnInstrEvent(item.event);
    }
  }
}

void CEventMonitor::OnEventRequest(int channel, LockOwner connection, const std::vector<std::uint8_t>& bytes,
                                   bool truncated) {
  CBroklaAppMessage m;
  if (truncated || !m.Assign(bytes)) {
    LogError("Ignoring a malformed event (%zu bytes) from Application (event channel %d).", bytes.size(),
             channel);
    return;
  }
  const int type = m.GetType();
  // Applications post these two; instrument events come from the instrument thread only.
  if (type != brokla::kEventNewApp && type != brokla::kEventCmdAbort) return;
  if (m.GetDataLength() < 4) {
    LogError("Ignoring Event %d from Application (event channel %d): %d data bytes, 4 needed.", type, channel,
             m.GetDataLength());
    return;
  }
  const int pid = static_cast<int>(m.GetDataU32(0));
  // Only an application's own process speaks for it: an announcement in another's name
  // would take over its event channel, an abort in another's name abort its instrument.
  if (!StatedPidIsPeers(
          m_Channels, channel, pid,
          type == brokla::kEventCmdAbort ? "CMD_ABORT from Application" : "Event 2 from Application"))
    return;
  if (type == brokla::kEventCmdAbort) {
    LogInfo("Application (pid=%d) Requests CMD_ABORT.", pid);
    DoCmdAbort(connection, pid);
    return;
  }
  LogInfo("New Application (pid=%d) Connection Request to Event Monitor", pid);
  bool found = false;
  int replacedChannel = -1;
  LockOwner replaced = 0;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    // The application is found by pid, and its event side moves to this connection. An earlier
    // connection that is still open is remembered so it can be closed below.
    if (CBroklaApp* app = m_Ctx.m_AppList.FindByPid(pid)) {
      found = true;
      if (app->m_EventConn != 0 && app->m_EventConn != connection && !app->m_bEventClosed) {
        replacedChannel = app->m_nEventChannel;
        replaced = app->m_EventConn;
      }
      app->m_nEventChannel = channel;
      app->m_EventConn = connection;
      app->m_bEventClosed = false;
    }
  }
  // An unlisted pid's channel is not admitted, and the announcement is only logged.
  if (!found) {
    LogInfo("New app event received, but app not listed in table! (pid=%d)", pid);
    return;
  }
  // Events go to the newest channel only; the one it replaces would otherwise hold a
  // channel for ever, and enough of them would lock every other application out.
  if (replaced != 0 && m_Channels.GetConnection(replacedChannel) == replaced) {
    LogError("Application (pid=%d) announced a new event channel %d.", pid, channel);
    LogError("Closing pipes and freeing event channel %d", replacedChannel);
    m_Channels.Disconnect(replacedChannel);
  }
  m_Channels.Admit(channel);
  LogDebug(2, "New app (pid=%d) gets event channel %d, Global channel for listening now %d", pid, channel,
           m_Channels.ListeningChannel());
  LogInfo("Event Monitor Connection Established on %s", LogTime().c_str());
}

// Types other than these three are ignored.
void CEventMonitor::OnInstrEvent(const InstrEvent& e) {
  switch (e.type) {
    case brokla::kEventNewInstrument:
      LogInfo("Event Monitor Notified of New Instrument Arrival");
      AutoSpawn(e.text);
      break;
    case brokla::kEventReboot:
      LogInfo("Event Monitor Notified of Instrument Soft-Boot");
      NotifyOwner(brokla::kEventReboot, e.instrumentId);
      break;
    case brokla::kEventLaserPowerChange:
      LogInfo("Event Monitor Notified of Instrument Laser Power Change");
      NotifyOwner(brokla::kEventLaserPowerChange, e.instrumentId);
      break;
    default:
      break;
  }
}

// Only the application holding the instrument's lock is told, on its event channel; the snapshot
// is taken under the list lock and the message sent after it is released. A reboot carries the
// instrument's entry; a laser power change carries only its type.
void CEventMonitor::NotifyOwner(int type, int instrumentId) {
  std::optional<InstrSnapshot> instr;
  int eventChannel = -1, pid = 0;
  LockOwner eventConn = 0;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    CBroklaInstr* r = m_Ctx.m_InstrList.FindById(instrumentId);
    if (!r || r->GetLockCount() <= 0) return;  // nobody holds it: nobody to tell
    CBroklaApp* app = m_Ctx.m_AppList.FindByRequestConn(r->GetLockOwner());
    if (!app || app->m_EventConn == 0 || app->m_bEventClosed) return;
    instr = CBroklaList::SnapshotOf(*r);
    eventChannel = app->m_nEventChannel;
    eventConn = app->m_EventConn;
    pid = app->m_nPid;
  }
  // The channel must still hold the application's event connection, or the event could reach
  // another application.
  if (m_Channels.GetConnection(eventChannel) != eventConn) return;
  CBroklaAppMessage m;
  m.SetType(type);
  if (type == brokla::kEventReboot) {
    LogDebug(2, "Sending REBOOT event to app ASYNC channel %d", eventChannel);
    LogInfo("Event Monitor Notified App (pid=%d) of Reboot Event", pid);
    brokla::PutInstrumentEntry(m, 0, EntryOf(*instr));
    m.SetDataLength(brokla::kInstrumentEntrySize);
  } else {
    LogDebug(2, "Sending LASERPOWER_CHANGE event to app ASYNC channel %d", eventChannel);
    LogInfo("Event Monitor Notified App (pid=%d) of Laser Power Change Event", pid);
  }
  if (!m_Channels.Send(eventChannel, m.GetWire(), kEventTimeout))
    LogError("Unable to send event %d to App (pid=%d).", type, pid);
}

// The abort is sent only when the application found by pid has this very connection as its event
// connection, and goes to the address of the instrument that FindByOwner returns for its request
// connection.
void CEventMonitor::DoCmdAbort(LockOwner connection, int pid) {
  std::optional<std::uint32_t> address;
  bool known = false;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    // Only an application's own event channel speaks for it.
    CBroklaApp* app = m_Ctx.m_AppList.FindByPid(pid);
    if (app && app->m_EventConn == connection) {
      known = true;
      if (CBroklaInstr* r = m_Ctx.m_InstrList.FindByOwner(app->m_RequestConn)) address = r->GetAddress();
    }
  }
  if (!known) {
    LogInfo("DoCmdAbort: Unable to find this app in the appList. (pid=%d)", pid);
    return;
  }
  if (!address) {
    LogInfo("DoCmdAbort: This app (pid=%d) doesn't have a lock on any instrument.", pid);
    return;
  }
  m_Ctx.m_Sender.Send(CMD_ABORT, *address);
  LogDebug(2, "DoCmdAbort: Sent ABORT to instrument thread.");
}

// Spawning needs a non-zero "Spawn" value and a non-empty "SpawnApp" path in the registry; either
// missing stops it with a log line naming the key and the value. The program gets the event's text
// as its argument and starts detached in its own folder.
void CEventMonitor::AutoSpawn(const std::string& text) {
  CRegEdit reg(HKEY_LOCAL_MACHINE, zeva::kBroklaKey);
  const unsigned spawn = reg.ReadUInt("Spawn", 0u);
  const std::string app = reg.ReadString("SpawnApp", "");
  if (spawn == 0) {
    LogInfo("Auto-spawning Disabled in Registry (HKEY_LOCAL_MACHINE), No App Spawned.");
    LogInfo("Auto-spawning Enable Specified in: %s%s", zeva::kBroklaKey, "Spawn");
    return;
  }
  if (app.empty()) {
    LogInfo("No App Specified in Registry (HKEY_LOCAL_MACHINE).");
    LogInfo("App Name Should be Specified in: %s%s", zeva::kBroklaKey, "SpawnApp");
    return;
  }
  LogInfo("Event Monitor Spawning App: %s %s", app.c_str(), text.c_str());
  // The application starts in its own folder, with the instrument's "address_port".
  int error = 0;
  if (!platform::process::spawnDetached({app, text}, platform::directoryOf(app), &error))
    LogError("Error spawning app: %d", error);
}

// Handles the closing of an event connection; a connection that belongs to no listed application
// is ignored. No locks are released here, since locks belong to the request connection; the entry
// is removed only if its request side is already closed.
void CEventMonitor::EventMonitor(int channel, LockOwner connection) {
  int pid = 0, requestChannel = -1;
  bool removed = false;
  {
    std::lock_guard lock(m_Ctx.m_ListLock);
    CBroklaApp* app = m_Ctx.m_AppList.FindByEventConn(connection);
    if (!app) return;
    pid = app->m_nPid;
    requestChannel = app->m_nRequestChannel;
    app->m_bEventClosed = true;
    if (app->m_bRequestClosed) {
      m_Ctx.m_AppList.Remove(app);
      removed = true;
    }
  }
  LogDebug(2, "EventMonitor: Trying to unlock instrument on channel %d, lock owner pid=%d", requestChannel,
           pid);
  (void)channel;
  if (removed) LogInfo("App %d exiting...Removed app from app list", pid);
}
