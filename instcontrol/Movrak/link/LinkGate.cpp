#include "link/LinkGate.h"

#include <algorithm>
#include <utility>

#include "Jotwell/Logger.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"

using namespace movrak;

const char* ManagerLinkName(ManagerLink s) {
  switch (s) {
    case ManagerLink::closed:
      return "closed";
    case ManagerLink::linked:
      return "linked";
    case ManagerLink::silent:
      return "silent";
    case ManagerLink::away:
      return "away";
    case ManagerLink::unconfirmed:
      return "unconfirmed";
    case ManagerLink::unlisted:
      return "not listing the scanner";
    case ManagerLink::lostToOther:
      return "lost to another application";
  }
  return "?";
}

namespace {

bool passes(ManagerLink s) {
  return s == ManagerLink::closed || s == ManagerLink::linked || s == ManagerLink::silent;
}

// The relinker's states: it alone talks to a manager then.
bool relinking(ManagerLink s) {
  return s == ManagerLink::away || s == ManagerLink::unconfirmed || s == ManagerLink::unlisted;
}

}  // namespace

LinkGate::~LinkGate() { StopRelinker(); }

int LinkGate::Admit(platform::SteadyTime until, std::uint64_t* epoch) {
  // A manager that went away under the lock shows as the end of its event pipe: looked at
  // (without waiting) before each command, so that its loss is met before the bytes go.
  if (const ManagerLink s = Manager(); s == ManagerLink::linked || s == ManagerLink::silent)
    CheckManagerPipes();

  std::unique_lock lock(m_);
  if (epoch) *epoch = epoch_;
  ++admissions_;
  changed_.notify_all();
  if (reach_ == InstrumentReach::restarting) return kErrConnectionLost;
  if (reach_ == InstrumentReach::resting) {
    if (platform::steadyNow() < restUntil_) return kErrConnectionLost;
    reach_ = InstrumentReach::reachable;  // rested: the next command tries again
  }
  if (manager_ == ManagerLink::away) {
    // Before going on without a manager, make sure none has come back meanwhile.
    const std::uint64_t asked = ++probesAsked_;
    changed_.notify_all();
    (void)platform::clock().waitUntil(changed_, lock, until, [&] {
      return stop_ || probesDone_ >= asked || manager_ != ManagerLink::away;
    });
  }
  // Gone for this process: a listing that came since the relinker's last look is met now, and
  // nothing else is waited for.
  if (manager_ == ManagerLink::unlisted) LookAgain(lock, until);
  if (manager_ == ManagerLink::unconfirmed)
    WaitAsking(lock, until, [&] { return stop_ || manager_ != ManagerLink::unconfirmed; });
  if (manager_ == ManagerLink::away || passes(manager_)) return 0;
  // Not listed: given to nobody there, which is no other application's lock.
  if (manager_ == ManagerLink::unlisted) return kErrConnectionLost;
  if (manager_ == ManagerLink::unconfirmed) {
    if (SayOnceLocked(LossNote::waiting))
      LogError(
          "The Connection Manager has not confirmed this application's lock of the scanner yet: its commands "
          "are refused until it does.");
  }
  return kErrLockedByOther;
}

ManagerLink LinkGate::Manager() const {
  std::lock_guard lock(m_);
  return manager_;
}

InstrumentReach LinkGate::Reach() const {
  std::lock_guard lock(m_);
  return reach_;
}

std::uint64_t LinkGate::Epoch() const {
  std::lock_guard lock(m_);
  return epoch_;
}

bool LinkGate::IsResting() const {
  std::lock_guard lock(m_);
  return reach_ == InstrumentReach::resting && platform::steadyNow() < restUntil_;
}

bool LinkGate::WaitLinked(platform::SteadyTime until) {
  std::unique_lock lock(m_);
  const auto settled = [&] {
    return stop_ || manager_ == ManagerLink::linked || manager_ == ManagerLink::silent ||
           manager_ == ManagerLink::closed || manager_ == ManagerLink::lostToOther ||
           manager_ == ManagerLink::unlisted;
  };
  WaitAsking(lock, until, settled);
  return manager_ == ManagerLink::linked || manager_ == ManagerLink::silent;
}

void LinkGate::WaitAsking(std::unique_lock<std::mutex>& lock, platform::SteadyTime until,
                          const std::function<bool()>& done) {
  // A finding made just before a manager came back (it went away mid-try, or did not list
  // the instrument yet) is not the last word: the relinker looks again now and at a steady
  // pace while someone waits for it.
  while (!done() && platform::steadyNow() < until) {
    ++probesAsked_;
    changed_.notify_all();
    (void)platform::clock().waitUntil(changed_, lock, std::min(until, platform::steadyNow() + kAskAgain),
                                      done);
  }
}

bool LinkGate::StillAway(platform::SteadyTime until) {
  std::unique_lock lock(m_);
  if (manager_ != ManagerLink::away) return false;
  const std::uint64_t asked = ++probesAsked_;
  changed_.notify_all();
  (void)platform::clock().waitUntil(
      changed_, lock, until, [&] { return stop_ || probesDone_ >= asked || manager_ != ManagerLink::away; });
  return manager_ == ManagerLink::away;
}

bool LinkGate::StillUnlisted(platform::SteadyTime until) {
  std::unique_lock lock(m_);
  if (manager_ != ManagerLink::unlisted) return false;
  LookAgain(lock, until);
  return manager_ == ManagerLink::unlisted;
}

void LinkGate::LookAgain(std::unique_lock<std::mutex>& lock, platform::SteadyTime until) {
  const std::uint64_t asked = ++probesAsked_;
  changed_.notify_all();
  (void)platform::clock().waitUntil(changed_, lock, std::min(until, platform::steadyNow() + kLookAgain), [&] {
    return stop_ || probesDone_ >= asked || manager_ != ManagerLink::unlisted;
  });
}

platform::SteadyTime LinkGate::LeftLinkedAt() const {
  std::lock_guard lock(m_);
  return leftLinked_;
}

void LinkGate::SetManagerLocked(ManagerLink state) {
  if (manager_ == state) return;
  LogDebug(3, "Connection Manager link: %s -> %s", ManagerLinkName(manager_), ManagerLinkName(state));
  const bool wasUp = manager_ == ManagerLink::linked || manager_ == ManagerLink::silent;
  const bool up = state == ManagerLink::linked || state == ManagerLink::silent;
  if (wasUp && !up) leftLinked_ = platform::steadyNow();
  // A loss ends when the lock is held again (or the device closes): the next one is said anew.
  // A late reply that came after all ends no loss: a manager slower than every wait would be
  // said late again each time.
  if ((state == ManagerLink::linked && manager_ != ManagerLink::silent) || state == ManagerLink::closed)
    said_ = 0;
  // Nothing here watched an instrument the manager did not list: held again, it may have
  // restarted meanwhile, and it is asked.
  if (state == ManagerLink::unlisted) unwatched_ = true;
  if (state == ManagerLink::linked && std::exchange(unwatched_, false))
    news_ = "the Connection Manager did not list it for a while";
  if (state == ManagerLink::closed) unwatched_ = false;
  manager_ = state;
  changed_.notify_all();
}

void LinkGate::Opened() {
  std::unique_lock lock(m_);
  SetManagerLocked(ManagerLink::linked);
  stop_ = false;
  if (relinker_ && relinker_->running()) return;
  lock.unlock();
  // One relinker per open device; it waits on the state until there is work.
  auto thread = std::make_unique<platform::Thread>();
  if (!thread->start([this](platform::Event&) { return RunRelinker(*this); }, "relinker")) {
    LogError("Unable to start the Connection Manager relink thread.");
    return;
  }
  lock.lock();
  relinker_ = std::move(thread);
}

void LinkGate::Closed() {
  StopRelinker();
  std::lock_guard lock(m_);
  letGo_ = nullptr;
  eventReader_ = nullptr;
  news_ = nullptr;
  SetManagerLocked(ManagerLink::closed);
  reach_ = InstrumentReach::reachable;
  ++epoch_;
}

void LinkGate::StopRelinker() {
  std::unique_ptr<platform::Thread> thread;
  {
    std::lock_guard lock(m_);
    stop_ = true;
    changed_.notify_all();
    thread = std::move(relinker_);
  }
  if (thread) (void)thread->join();
}

void LinkGate::ManagerGone() {
  std::lock_guard lock(m_);
  if (manager_ != ManagerLink::linked && manager_ != ManagerLink::silent) return;
  SetManagerLocked(ManagerLink::away);
}

void LinkGate::ManagerLate() {
  std::lock_guard lock(m_);
  lateAt_ = platform::steadyNow();
  if (manager_ == ManagerLink::linked) SetManagerLocked(ManagerLink::silent);
}

void LinkGate::ManagerAnswers() {
  std::lock_guard lock(m_);
  if (manager_ == ManagerLink::silent) SetManagerLocked(ManagerLink::linked);
}

void LinkGate::AnsweredInTime() {
  // The manager has kept up again for a while: a later lateness is news.
  std::lock_guard lock(m_);
  if (manager_ == ManagerLink::linked && platform::steadyNow() - lateAt_ >= kKeptUp)
    said_ &= ~static_cast<unsigned>(LossNote::late);
}

void LinkGate::LockTakenAgain() {
  std::lock_guard lock(m_);
  if (manager_ == ManagerLink::lostToOther) SetManagerLocked(ManagerLink::linked);
}

void LinkGate::TryBegins() {
  std::lock_guard lock(m_);
  tryBegan_ = probesAsked_;
}

void LinkGate::RelinkReached() {
  std::lock_guard lock(m_);
  probesDone_ = std::max(probesDone_, tryBegan_);
  // A manager served anew (the one that did not list the instrument went meanwhile): whether
  // this one lists it is its enumeration's to say.
  if (manager_ == ManagerLink::away || manager_ == ManagerLink::unlisted)
    SetManagerLocked(ManagerLink::unconfirmed);
  changed_.notify_all();
}

void LinkGate::RelinkUnreached() {
  std::lock_guard lock(m_);
  probesDone_ = std::max(probesDone_, tryBegan_);
  if (manager_ == ManagerLink::unconfirmed || manager_ == ManagerLink::unlisted)
    SetManagerLocked(ManagerLink::away);
  changed_.notify_all();
}

void LinkGate::RelinkDropped() {
  // The manager took the connection: it is there (it may be restarting again, or have
  // turned this process away), and it may give the lock to another application meanwhile.
  // Commands keep waiting for it; the next try's connect tells whether it went. Nor is it a look
  // at the list: a command that asked for one while unlisted (the manager restarted under the
  // relinker's pause) waits for the next try's, not 566 from a list no manager gave.
  std::lock_guard lock(m_);
  changed_.notify_all();
}

void LinkGate::RelinkComing() {
  std::lock_guard lock(m_);
  probesDone_ = std::max(probesDone_, tryBegan_);
  changed_.notify_all();
}

void LinkGate::RelinkUnlisted() {
  std::function<void()> letGo;
  {
    std::lock_guard lock(m_);
    probesDone_ = std::max(probesDone_, tryBegan_);
    changed_.notify_all();
    if (manager_ != ManagerLink::unconfirmed) return;
    SetManagerLocked(ManagerLink::unlisted);
    letGo = letGo_;
  }
  // Whoever gets the instrument meanwhile (it takes one connection) can use it.
  if (letGo) letGo();
}

void LinkGate::RelinkConfirmed() {
  std::lock_guard lock(m_);
  probesDone_ = probesAsked_;
  if (relinking(manager_)) SetManagerLocked(ManagerLink::linked);
}

void LinkGate::RelinkTakenByOther() {
  std::function<void()> letGo;
  {
    std::lock_guard lock(m_);
    probesDone_ = probesAsked_;
    if (!relinking(manager_)) return;
    SetManagerLocked(ManagerLink::lostToOther);
    letGo = letGo_;
  }
  // The instrument takes one connection: the application that holds the lock now needs it.
  if (letGo) letGo();
}

void LinkGate::SetLetGo(std::function<void()> letGo) {
  std::lock_guard lock(m_);
  letGo_ = std::move(letGo);
}

void LinkGate::SetEventReader(std::function<void()> reader) {
  std::lock_guard lock(m_);
  eventReader_ = std::move(reader);
}

void LinkGate::ReadEvents() {
  std::function<void()> reader;
  {
    std::lock_guard lock(m_);
    reader = eventReader_;
  }
  if (reader) reader();
}

void LinkGate::InstrumentMoved() {
  std::lock_guard lock(m_);
  news_ = "it is listed at another place";
}

const char* LinkGate::TakeRestartNews() {
  std::lock_guard lock(m_);
  return std::exchange(news_, nullptr);
}

void LinkGate::InstrumentUnreachable(std::uint64_t epoch) {
  std::lock_guard lock(m_);
  // Something ended the rest (or began a restart) since the command began: its finding is old.
  if (epoch != epoch_ || reach_ == InstrumentReach::restarting) return;
  if (reach_ != InstrumentReach::resting)
    LogError("The scanner cannot be reached: its commands fail at once for the next %d s.",
             static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(rest_).count()));
  reach_ = InstrumentReach::resting;
  restUntil_ = platform::steadyNow() + rest_;
}

void LinkGate::EndRest() {
  std::lock_guard lock(m_);
  reach_ = InstrumentReach::reachable;
  ++epoch_;
}

void LinkGate::BeginRestart() {
  std::lock_guard lock(m_);
  reach_ = InstrumentReach::restarting;
  ++epoch_;
  changed_.notify_all();
}

bool LinkGate::WaitForWork(std::chrono::milliseconds pace, const std::function<void()>& watch) {
  std::unique_lock lock(m_);
  const auto work = [&] { return stop_ || relinking(manager_); };
  while (!work()) {
    // In real time, as the relinker's other looks at the pipes: a manager's end comes in real
    // time, and a watch is not a wait of the link's that a test's clock should drive.
    (void)changed_.wait_for(lock, pace, work);
    if (work() || (manager_ != ManagerLink::linked && manager_ != ManagerLink::silent)) continue;
    lock.unlock();
    if (watch) watch();
    lock.lock();
  }
  return !stop_;
}

bool LinkGate::StopRequested() const {
  std::lock_guard lock(m_);
  return stop_;
}

bool LinkGate::StopWithin(std::chrono::milliseconds realTime) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, realTime, [&] { return stop_; });
}

bool LinkGate::WaitRetry(std::chrono::milliseconds pause) {
  std::unique_lock lock(m_);
  // A probe asked at any time since the last finding cuts the pause short.
  (void)platform::clock().waitUntil(changed_, lock, platform::steadyNow() + pause, [&] {
    return stop_ || probesAsked_ > probesDone_ || !relinking(manager_);
  });
  return !stop_;
}

bool LinkGate::SayOnce(LossNote note) {
  std::lock_guard lock(m_);
  return SayOnceLocked(note);
}

bool LinkGate::SayOnceLocked(LossNote note) {
  const unsigned bit = static_cast<unsigned>(note);
  if (said_ & bit) return false;
  said_ |= bit;
  return true;
}

bool LinkGate::WaitForState(ManagerLink state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, timeout, [&] { return manager_ == state; });
}

bool LinkGate::WaitForReach(InstrumentReach reach, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, timeout, [&] { return reach_ == reach; });
}

bool LinkGate::WaitForAdmissions(std::uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, timeout, [&] { return admissions_ >= n; });
}

std::uint64_t LinkGate::Admissions() const {
  std::lock_guard lock(m_);
  return admissions_;
}

void LinkGate::SetRest(std::chrono::milliseconds rest) {
  std::lock_guard lock(m_);
  rest_ = rest;
}
