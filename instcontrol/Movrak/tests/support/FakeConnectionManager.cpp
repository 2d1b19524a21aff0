/*
 * Implements the fake manager as a State object, with one mutex over all of it and a serving
 * thread running serve() on a PipeServer. Listener 0 is the application pipe and listener 1 the
 * event pipe. Each whole application request is recorded in requests and then handled in one of
 * three ways. It is held while answering is off, answered from a scripted queue, or answered by
 * answer(); the reply is sent at once or queued in delayed, whose due times never decrease.
 * Setters change State under the mutex and wake the server so the thread recomputes its wait, and
 * waiters block on changed, which every recorded change notifies. stop() saves live locks by
 * serial number; a keepingLocks start() restores them as reservations until graceEnds.
 */
#include "FakeConnectionManager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/localpipe.h"

using platform::localpipe::PipeServer;
using Kind = PipeServer::Activity::Kind;

namespace {
// These listener numbers must match the order in which start() calls listen(); start() throws when
// they do not.
constexpr int kAppListener = 0;
constexpr int kEventListener = 1;
// Lock owners besides the clients' numbers.
constexpr int kOtherApplication = -2;
constexpr int kReservedForThisProcess = -3;  // held by a restarted manager for its holder
}  // namespace

struct FakeConnectionManager::State {
  // start() replaces this server before anything listens, and stop() resets it, so it is null
  // between stop() and start().
  std::unique_ptr<PipeServer> server = std::make_unique<PipeServer>(15);
  std::thread thread;
  bool stopping = false;
  // False from stop() until start(); lockHolder, lockReserved, waitForClients and the answering
  // setters check it.
  bool up = false;
  bool answering = true;
  bool answeringLocks = true;
  bool droppingHellos = false;
  std::chrono::milliseconds replyDelay{0};
  std::chrono::milliseconds lockReplyDelay{0};
  bool knowingStatus = true;
  // Atomic because sendRebootEvent and rebootEventsSent touch it without taking the mutex.
  std::atomic<int> rebootEvents{0};

  // Answers of a slow manager, due in the order their requests came.
  struct Delayed {
    platform::SteadyTime due;
    int client = -1;
    Bytes bytes;
    std::size_t request = 0;  // index in `requests`
  };
  // Due times never decrease from front to back, so sendDue only ever needs to look at the front
  // entry.
  std::deque<Delayed> delayed;

  // Requests taken while not answering them: answered once the manager answers again, as a
  // hung manager that resumes works through what it took.
  struct Held {
    int client = -1;
    CBroklaAppMessage message;
    std::size_t request = 0;  // index in `requests`
  };
  std::deque<Held> held;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<brokla::InstrumentEntry> instruments;
  std::map<std::uint32_t, Status> statuses;
  struct Lock {
    int owner = -1;  // client number of the holder, kOtherApplication or kReservedForThisProcess
    int count = 0;
  };
  std::map<std::uint32_t, Lock> locks;
  // The locks of the last run, by serial number, for a restart that keeps them.
  std::map<std::string, Lock> lastRun;
  platform::SteadyTime graceEnds{};
  // Raw replies for each message type, used front first, one per request; an empty entry means the
  // request gets no reply.
  std::map<int, std::deque<Bytes>> scripted;
  // Clients that sent kEventNewApp on the event pipe; only these receive events from sendRawEvent.
  std::set<int> eventClients;
  // The clients served, as the serving thread saw them come and go: the pipe server counts a
  // client gone before this thread has given its locks up.
  std::set<int> clients;
  std::set<std::uint32_t> vanished;
  // Only ever appended to, so the request indexes stored in delayed and held stay valid.
  std::vector<Seen> requests;
  std::vector<Seen> events;

  // Returns nullptr when the id is not listed; the returned pointer points into instruments.
  const brokla::InstrumentEntry* find(std::uint32_t id) const {
    for (const auto& e : instruments)
      if (e.id == id) return &e;
    return nullptr;
  }

  // A lock held for its holder through a restart and not asked for within the grace period
  // is free (caller holds the mutex).
  void expireReserved() {
    // Before the grace period ends, reservations stay as they are.
    if (platform::steadyNow() < graceEnds) return;
    for (auto& [id, l] : locks)
      if (l.owner == kReservedForThisProcess) l = {};
  }

  // The proper answer to a request (caller holds the mutex); nullopt: none.
  std::optional<CBroklaAppMessage> answer(int client, const CBroklaAppMessage& m) {
    CBroklaAppMessage reply;
    reply.SetType(m.GetType());
    // The first four data bytes are read as the instrument id for every message type.
    const std::uint32_t id = m.GetDataU32(0);
    switch (m.GetType()) {
      case brokla::kMsgHello:
        return reply;
      case brokla::kMsgEnumerate: {
        int offset = 0;
        for (const auto& e : instruments) {
          if (!brokla::PutInstrumentEntry(reply, offset, e)) break;  // more than one message holds
          offset += brokla::kInstrumentEntrySize;
        }
        // The data length covers only the entries that fit, so three entries give 3 *
        // kInstrumentEntrySize.
        reply.SetDataLength(offset);
        return reply;
      }
      case brokla::kMsgLock: {
        reply.SetDataU32(0, id);
        // Unknown or vanished: status byte 1, and only the id and status are sent (length 5).
        if (!find(id) || vanished.count(id)) {
          reply.SetDataByte(4, 1);
          reply.SetDataLength(5);
          return reply;
        }
        // Expires first, so a reservation past its grace period is treated as a free lock before
        // ownership is checked.
        expireReserved();
        Lock& lock = locks[id];
        const int op = m.GetDataByte(4);
        // Every client is this process: a lock held for it through a restart is its own, taken
        // back counted afresh (its holder's count went with the last run), as at a manager that
        // started with no lock.
        if (lock.owner == kReservedForThisProcess) lock = {client, 0};
        const int before = lock.count;
        // A free lock (count 0) may be taken by any client, even if owner still names another:
        // with owner 2 and count 0, a lock from client 3 leaves owner 3 and count 1.
        const bool mine = lock.owner == client || lock.count == 0;
        // A refused lock, an unlock by a non-holder, or any other operation leaves the lock
        // unchanged but still answers status 0. For example, if client 1 holds count 2, a lock
        // from client 2 answers before 2 and after 2.
        if (op == brokla::kLockOpLock && mine) {
          lock.owner = client;
          ++lock.count;
        } else if (op == brokla::kLockOpUnlock && lock.owner == client && lock.count > 0) {
          --lock.count;
        }
        reply.SetDataByte(4, 0);
        // Both counts are cast to a single byte.
        reply.SetDataByte(5, static_cast<std::uint8_t>(before));
        reply.SetDataByte(6, static_cast<std::uint8_t>(lock.count));
        reply.SetDataLength(7);
        return reply;
      }
      case brokla::kMsgStatus: {
        reply.SetDataU32(0, id);
        // The count() check keeps operator[] from inserting a default entry for an id with no
        // status set.
        const Status s = statuses.count(id) ? statuses[id] : Status{};
        // A refusal sends status 1, with comm and laser both 0.
        const bool ok = find(id) && s.answered && knowingStatus;
        reply.SetDataByte(4, ok ? 0 : 1);
        reply.SetDataByte(5, ok ? s.comm : 0);
        reply.SetDataByte(6, ok ? s.laser : 0);
        reply.SetDataLength(7);
        return reply;
      }
      default:
        // An unknown type gets no answer, so its request stays recorded as unanswered.
        return std::nullopt;
    }
  }

  // With answering off, every request is held; with only answeringLocks off, only lock messages
  // are held.
  bool answers(int type) const { return answering && (answeringLocks || type != brokla::kMsgLock); }

  // Answers the held requests that are answered now (caller holds the mutex).
  void answerHeld() {
    // Keeps in order the held requests that still cannot be answered. Each answer is computed now,
    // from the state as it stands at release.
    for (auto it = held.begin(); it != held.end();) {
      if (!answers(it->message.GetType())) {
        ++it;
        continue;
      }
      if (auto answered = answer(it->client, it->message))
        reply(it->client, answered->GetWire(), it->request);
      it = held.erase(it);
    }
  }

  // Sends the answer to request number `request` now, or queues it for later when the
  // manager is slow (caller holds the mutex).
  void reply(int client, std::span<const std::uint8_t> bytes, std::size_t request) {
    // The lock delay replaces replyDelay only when it is positive: with lockReplyDelay 0 and
    // replyDelay 200 ms, a lock answer goes out 200 ms late.
    const auto delay = requests[request].type == brokla::kMsgLock && lockReplyDelay.count() > 0
                           ? lockReplyDelay
                           : replyDelay;
    // An answer is sent at once only when it has no delay and nothing is queued; otherwise it goes
    // behind the queued answers.
    if (delay.count() <= 0 && delayed.empty()) {
      requests[request].answered = server->send(client, bytes);
      changed.notify_all();
      return;
    }
    // For example, if a lock answer is queued for now+500 ms, a status answer with no delay also
    // becomes due at now+500 ms, so it cannot overtake.
    platform::SteadyTime due = platform::steadyNow() + delay;
    if (!delayed.empty() && delayed.back().due > due) due = delayed.back().due;  // keeps the order
    delayed.push_back({due, client, Bytes(bytes.begin(), bytes.end()), request});
  }

  // Sends the delayed answers that are due (caller holds the mutex); how long until the
  // next one is.
  std::chrono::milliseconds sendDue() {
    while (!delayed.empty()) {
      const platform::SteadyTime now = platform::steadyNow();
      Delayed& d = delayed.front();
      // Rounded up so that the next wait does not end before the front answer is due.
      if (d.due > now) return std::chrono::ceil<std::chrono::milliseconds>(d.due - now);
      // answered records whether the send succeeded, not merely that a send was attempted.
      requests[d.request].answered = server->send(d.client, d.bytes);
      delayed.pop_front();
      changed.notify_all();
    }
    // With nothing queued, serve waits only for pipe activity or a wake().
    return platform::kInfinite;
  }

  void serve() {
    std::chrono::milliseconds wait = platform::kInfinite;
    for (;;) {
      // Waits without holding the mutex so setters can run; wake() from a setter or from stop()
      // ends the wait early.
      auto a = server->wait(wait);
      std::unique_lock lock(mutex);
      if (stopping) return;
      // Due answers are sent on every wake, including closes and other clients' traffic, so their
      // timing holds while those are served.
      wait = sendDue();
      if (a.kind == Kind::closed) {
        clients.erase(a.client);
        eventClients.erase(a.client);
        // Its number may go to the next client: what was owed to this one is not for that one.
        std::erase_if(delayed, [&](const Delayed& d) { return d.client == a.client; });
        std::erase_if(held, [&](const Held& h) { return h.client == a.client; });
        for (auto& [id, l] : locks)
          if (l.owner == a.client) l = {};  // an application that leaves gives its locks up
        changed.notify_all();
        continue;
      }
      if (a.kind == Kind::connected) {
        clients.insert(a.client);
        changed.notify_all();
      }
      // Connection events and any other non-message activity end here.
      if (a.kind != Kind::message) continue;
      CBroklaAppMessage m;
      // When Assign fails, the raw bytes are recorded with type -1 and the request is never
      // answered.
      const bool whole = m.Assign(a.message);
      const Bytes data =
          whole ? Bytes(a.message.begin() + 2, a.message.begin() + m.GetTotalLength()) : a.message;
      // Event-pipe messages are only recorded; kEventNewApp additionally registers the client to
      // receive events.
      if (a.listener == kEventListener) {
        events.push_back({whole ? m.GetType() : -1, data});
        if (whole && m.GetType() == brokla::kEventNewApp) eventClients.insert(a.client);
        changed.notify_all();
        continue;
      }
      requests.push_back({whole ? m.GetType() : -1, data});
      changed.notify_all();
      // The hello is recorded before the client is disconnected, so it shows up as an unanswered
      // request.
      if (whole && droppingHellos && m.GetType() == brokla::kMsgHello) {
        server->disconnect(a.client);
        clients.erase(a.client);
        eventClients.erase(a.client);
        changed.notify_all();
        continue;
      }
      if (!whole) continue;
      // The index of the entry just pushed; delayed and held refer to the request by it.
      const std::size_t request = requests.size() - 1;
      if (!answers(m.GetType())) {
        held.push_back({a.client, m, request});
        continue;
      }
      // A scripted reply takes precedence over the computed answer.
      if (auto s = scripted.find(m.GetType()); s != scripted.end() && !s->second.empty()) {
        const Bytes raw = s->second.front();
        s->second.pop_front();
        if (!raw.empty()) reply(a.client, raw, request);
      } else if (auto answered = answer(a.client, m)) {
        reply(a.client, answered->GetWire(), request);
      }
      // Recomputed because reply() may have just queued an answer.
      wait = sendDue();
    }
  }
};

FakeConnectionManager::FakeConnectionManager() : state_(std::make_unique<State>()) { start({}); }

FakeConnectionManager::~FakeConnectionManager() { stop(); }

void FakeConnectionManager::stop() {
  // A second stop() returns here, keeping the lastRun taken by the first.
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    // Expires first so that locks past their grace period are not carried into lastRun.
    state_->expireReserved();
    state_->lastRun.clear();
    // Only locks with a positive count on listed ids are saved. Another application's lock stays
    // its own, and every other lock becomes a reservation: if client 4 holds id 7 (serial A) with
    // count 2, lastRun[A] becomes {kReservedForThisProcess, 2}.
    for (const auto& [id, l] : state_->locks) {
      const auto* e = state_->find(id);
      if (e && l.count > 0)
        state_->lastRun[e->serialNumber] = {
            l.owner == kOtherApplication ? kOtherApplication : kReservedForThisProcess, l.count};
    }
    state_->stopping = true;
    state_->up = false;
    state_->delayed.clear();  // answers not sent yet go with the process
    state_->held.clear();
  }
  // The wake lets serve see stopping; the join happens before the reset so the thread no longer
  // touches the server.
  state_->server->wake();
  state_->thread.join();
  state_->server.reset();  // closes every client's pipes
  // Lets waiters recheck now that up is false; waitForClients(0) can then finish.
  state_->changed.notify_all();
}

void FakeConnectionManager::start(const std::vector<brokla::InstrumentEntry>& instruments, Restart restart,
                                  const std::vector<std::uint32_t>& lockedByOther) {
  // Always stops first, so lastRun holds the locks of the run that just ended.
  stop();
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = false;
    state_->up = true;
    state_->instruments = instruments;
    state_->locks.clear();
    if (restart == Restart::keepingLocks) {
      // Numbered afresh: a kept lock goes to the instrument's new number.
      for (const auto& e : instruments)
        if (const auto kept = state_->lastRun.find(e.serialNumber); kept != state_->lastRun.end())
          state_->locks[e.id] = kept->second;
      // Only a keepingLocks start sets a new grace end, counted from this moment.
      state_->graceEnds = platform::steadyNow() + kLockGrace;
    }
    // Applied after the kept locks, so lockedByOther overrides a kept lock on the same id.
    for (const std::uint32_t id : lockedByOther) state_->locks[id] = {kOtherApplication, 1};
    // Cleared so that a later restart can keep only the locks of the run immediately before it.
    state_->lastRun.clear();
    state_->eventClients.clear();
    state_->clients.clear();
  }
  state_->server = std::make_unique<PipeServer>(15);
  if (state_->server->listen(brokla::kAppPipe) != kAppListener ||
      state_->server->listen(brokla::kEventPipe) != kEventListener)
    throw std::runtime_error("fake connection manager cannot listen");
  // The thread uses state_, which outlives it because the destructor calls stop(), and stop()
  // joins.
  state_->thread = std::thread([this] { state_->serve(); });
}

void FakeConnectionManager::addInstrument(const brokla::InstrumentEntry& entry) {
  std::lock_guard lock(state_->mutex);
  state_->instruments.push_back(entry);
}

void FakeConnectionManager::removeInstrument(std::uint32_t id) {
  std::lock_guard lock(state_->mutex);
  auto& list = state_->instruments;
  // Locks and statuses for the id stay; lock requests then answer unknown because find() fails.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; }), list.end());
}

void FakeConnectionManager::setVanished(std::uint32_t id) {
  std::lock_guard lock(state_->mutex);
  state_->vanished.insert(id);
}

void FakeConnectionManager::setStatus(std::uint32_t id, Status status) {
  std::lock_guard lock(state_->mutex);
  state_->statuses[id] = status;
}

void FakeConnectionManager::setForeignLock(std::uint32_t id, int count) {
  std::lock_guard lock(state_->mutex);
  // Replaces any owner and count, including this process's own lock.
  state_->locks[id] = {kOtherApplication, count};
}

bool FakeConnectionManager::takeForeignLock(std::uint32_t id) {
  std::lock_guard lock(state_->mutex);
  // An instrument the manager does not list cannot be locked by anybody.
  if (!state_->find(id) || state_->vanished.count(id)) return false;
  state_->expireReserved();
  State::Lock& l = state_->locks[id];
  // A lock held by anyone, a reservation within its grace period included, refuses the other
  // application.
  if (l.count > 0) return false;
  l = {kOtherApplication, 1};
  return true;
}

bool FakeConnectionManager::releaseForeignLock(std::uint32_t id) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->locks.find(id);
  // Only a lock held by the other application can be released here.
  if (it == state_->locks.end() || it->second.owner != kOtherApplication || it->second.count == 0)
    return false;
  it->second = {};
  return true;
}

FakeConnectionManager::Holder FakeConnectionManager::lockHolder(std::uint32_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->expireReserved();
  const auto it = state_->locks.find(id);
  // A reservation reports thisProcess, since its owner is not kOtherApplication.
  if (!state_->up || it == state_->locks.end() || it->second.count <= 0) return Holder::nobody;
  return it->second.owner == kOtherApplication ? Holder::otherApplication : Holder::thisProcess;
}

bool FakeConnectionManager::lockReserved(std::uint32_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->expireReserved();
  const auto it = state_->locks.find(id);
  return state_->up && it != state_->locks.end() && it->second.owner == kReservedForThisProcess;
}

bool FakeConnectionManager::isUp() const {
  std::lock_guard lock(state_->mutex);
  return state_->up;
}

bool FakeConnectionManager::waitForReservedClaimed(std::uint32_t id,
                                                   std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(state_->mutex);
  const auto end = std::chrono::steady_clock::now() + realTimeout;
  const auto reserved = [&] {
    state_->expireReserved();
    const auto it = state_->locks.find(id);
    return it != state_->locks.end() && it->second.owner == kReservedForThisProcess;
  };
  // A request taken changes it; the slices also catch the grace's end.
  while (reserved()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Rechecks at least every 50 ms, because the end of the grace period notifies nobody.
    state_->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

int FakeConnectionManager::lockCount(std::uint32_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->expireReserved();
  const auto it = state_->locks.find(id);
  return it == state_->locks.end() ? 0 : it->second.count;
}

void FakeConnectionManager::setLockReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->lockReplyDelay = delay;
}

void FakeConnectionManager::setKnowingStatus(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->knowingStatus = on;
}

void FakeConnectionManager::scriptReply(int type, Bytes reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[type].push_back(std::move(reply));
}

bool FakeConnectionManager::sendRawEvent(const Bytes& bytes) {
  std::set<int> clients;
  {
    std::lock_guard lock(state_->mutex);
    // The client set is copied under the mutex and the sends are made outside it, so sending does
    // not block serve.
    clients = state_->eventClients;
  }
  // False when no event client exists or any send fails, but every client is still tried: with two
  // clients and a failed first send, the second is sent and the result is false.
  bool sent = !clients.empty();
  for (int c : clients) sent = state_->server->send(c, bytes) && sent;
  return sent;
}

bool FakeConnectionManager::sendEvent(int type, const Bytes& data) {
  CBroklaAppMessage m;
  m.SetType(type);
  if (!data.empty()) m.SetData(0, data.data(), static_cast<int>(data.size()));
  m.SetDataLength(static_cast<int>(data.size()));
  return sendRawEvent(Bytes(m.GetWire().begin(), m.GetWire().end()));
}

bool FakeConnectionManager::sendRebootEvent(const brokla::InstrumentEntry& entry) {
  // Counted even when no client receives the event.
  ++state_->rebootEvents;
  CBroklaAppMessage m;
  m.SetType(brokla::kEventReboot);
  brokla::PutInstrumentEntry(m, 0, entry);
  m.SetDataLength(brokla::kInstrumentEntrySize);
  return sendRawEvent(Bytes(m.GetWire().begin(), m.GetWire().end()));
}

int FakeConnectionManager::rebootEventsSent() const { return state_->rebootEvents; }

bool FakeConnectionManager::waitForEventClients(int n) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return static_cast<int>(state_->eventClients.size()) >= n; });
}

std::vector<FakeConnectionManager::Seen> FakeConnectionManager::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<FakeConnectionManager::Seen> FakeConnectionManager::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

void FakeConnectionManager::setAnswering(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->answering = on;
  if (!state_->up) return;
  state_->answerHeld();
  state_->server->wake();  // delayed answers among them are due on its thread
}

void FakeConnectionManager::setDroppingHellos(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->droppingHellos = on;
}

void FakeConnectionManager::setAnsweringLocks(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->answeringLocks = on;
  if (!state_->up) return;
  state_->answerHeld();
  state_->server->wake();
}

void FakeConnectionManager::setReplyDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(state_->mutex);
    state_->replyDelay = delay;
  }
  // The server is null between stop() and start(), hence the check.
  if (state_->server) state_->server->wake();  // the serving thread's wait may change
}

namespace {
// Requests of `type` (and lock operation, unless negative), answered ones only if asked.
int countOf(const std::vector<FakeConnectionManager::Seen>& requests, int type, int lockOperation,
            bool answeredOnly) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& s) {
    // The lock operation is data byte 4; when filtering by operation, a request whose data is too
    // short never matches.
    return (!answeredOnly || s.answered) && s.type == type &&
           (lockOperation < 0 || (s.data.size() > 4 && s.data[4] == lockOperation));
  }));
}
}  // namespace

int FakeConnectionManager::countRequests(int type, int lockOperation) const {
  std::lock_guard lock(state_->mutex);
  return countOf(state_->requests, type, lockOperation, false);
}

int FakeConnectionManager::countAnswered(int type, int lockOperation) const {
  std::lock_guard lock(state_->mutex);
  return countOf(state_->requests, type, lockOperation, true);
}

bool FakeConnectionManager::waitForEvents(std::size_t n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, realTimeout, [&] { return state_->events.size() >= n; });
}

bool FakeConnectionManager::waitForRequests(int type, int n) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return countOf(state_->requests, type, -1, false) >= n; });
}

bool FakeConnectionManager::waitForAnswered(int type, int n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, realTimeout,
                                  [&] { return countOf(state_->requests, type, -1, true) >= n; });
}

// Reads the pipe server's own count without the mutex; that count can drop before serve has
// handled the close.
int FakeConnectionManager::connectedClients() const { return state_->server->clientCount(); }

bool FakeConnectionManager::waitForClients(int n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(state_->mutex);
  // Exact equality, not at least n, with zero counted while the manager is stopped.
  return state_->changed.wait_for(
      lock, realTimeout, [&] { return (state_->up ? static_cast<int>(state_->clients.size()) : 0) == n; });
}

int FakeConnectionManager::eventClientCount() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->eventClients.size());
}
