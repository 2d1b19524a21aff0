#pragma once
// Whether a command of the open device may reach the instrument: the link's recovery after
// a connection manager that went away (stopped, restarted, hung) and after an instrument
// that could not be reached, as one state with one gate.
//
// The manager's side (one per process, as the pipes are):
//   closed       no device is open: requests follow the plain request rules
//   linked       the manager serving this process's pipes counts its lock
//   silent       the same manager, still there, stopped answering (a reply is owed): it
//                still counts the lock, so commands go on; no request is written until the
//                owed reply came
//   away         the manager that counted the lock is gone and no manager serves the pipe:
//                commands go on (nobody else can take the instrument without a manager)
//   unconfirmed  a manager serves the pipe but has not confirmed the lock since it started
//                (still starting, slow, dropped the relinker's try, or listing the instrument
//                without a port yet): commands wait for it
//                within their own time-out, then get 605 with nothing sent. Only a refused
//                connect makes it away again: a manager that took a connection is there, and
//                may give the lock away.
//   unlisted     that manager does not list the instrument (switched off, or another serial
//                at its address): it is gone for this process until the manager lists it
//                again. Commands get 566 with nothing sent, after one fresh look of the
//                relinker at a manager's list (kLookAgain at most: a request the manager that
//                went dropped is none); the instrument's connection is let go (another
//                application that gets the instrument can use it); the relinker looks again at
//                its pace, and a listing takes the lock again as from unconfirmed; once the
//                lock is held again, a restart's sign is noted (nothing here watched the
//                instrument meanwhile).
//   lostToOther  the manager gave the instrument to another application: commands get 605
//                at once until an initialisation or a reopen takes the lock again, and the
//                instrument's one connection is let go, so that the holder can use it
// The relinker thread lives while a device is open and works while away, unconfirmed or
// unlisted;
// while linked it watches the pipes (kWatchPace), so that a process that makes no calls meets
// a manager's end as soon as a busy one; only it talks to a manager while relinking (away,
// unconfirmed or unlisted):
// it says hello, finds the instrument and takes the lock again, waiting as long as the
// manager takes (a late reply is never thrown away), and says each problem once per loss.
//
// The instrument's side:
//   reachable    commands are tried, each with its one reconnect
//   resting      a command's reconnect found no instrument: commands fail at once with 566
//                until the rest ends (kRest, or at once on an initialisation, a reopen, a
//                download or a reboot seen); then the next command tries again
//   restarting   a runtime download restarts the instrument: commands fail at once with 566
// Each end of a rest starts a new epoch; a command that began in an earlier one never
// starts a rest.
//
// Invariants (checked by the generated-sequence test after every step):
// - the instrument's one connection is made only after the gate's yes, whoever needs it (a
//   command, its retry, a scan-data read), one connect at a time; a refusal by the gate is
//   the caller's answer, never taken for a lost connection;
// - no command reaches the instrument while a reachable manager does not count the lock;
// - once the lock went to another application, no command reaches the instrument until an
//   initialisation or a reopen takes it again, and this process holds no connection to it;
// - only a command whose own connect failed starts a rest;
// - no command waits for the manager past its own time-out, and none waits past kLookAgain
//   while the manager does not list the instrument;
// - while the manager does not list the instrument, this process holds no connection to it and
//   makes none;
// - each loss is logged once, not once per try;
// - the relinker and its pipes are gone once the device is closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread.h"

enum class ManagerLink { closed, linked, silent, away, unconfirmed, unlisted, lostToOther };
// The state's name, as the link's log says it.
const char* ManagerLinkName(ManagerLink state);
enum class InstrumentReach { reachable, resting, restarting };

// What is said once per loss of the manager.
enum class LossNote : unsigned {
  lost = 1u << 0,
  connecting = 1u << 1,
  unreachable = 1u << 2,
  unlisted = 1u << 3,
  late = 1u << 4,
  waiting = 1u << 5,
  eventPipe = 1u << 6,
  ambiguous = 1u << 7,
};

class LinkGate {
 public:
  static constexpr std::chrono::milliseconds kRelinkRetry{3000};
  // How often one who waits for the relink has the relinker look again.
  static constexpr std::chrono::milliseconds kAskAgain{500};
  // How long a command waits for the relinker's fresh look while the instrument is not listed:
  // a local request or two (the list, then the lock), answered at once by a manager that serves,
  // with room for a busy machine.
  static constexpr std::chrono::milliseconds kLookAgain{2000};
  // How often the relinker looks at the pipes of a held lock for the manager's end.
  static constexpr std::chrono::milliseconds kWatchPace{1000};
  // How often the relinker reads the manager's events while the lock is held.
  static constexpr std::chrono::milliseconds kEventPace{100};
  static constexpr std::chrono::seconds kDefaultRest{30};
  // A manager late again within this long of its last lateness (its own reply time-out) is
  // the same trouble: one whose replies come about as its wait ends is said late once, not
  // each time one of them falls the other side.
  static constexpr std::chrono::seconds kKeptUp{30};

  LinkGate() = default;
  ~LinkGate();
  LinkGate(const LinkGate&) = delete;
  LinkGate& operator=(const LinkGate&) = delete;

  // The gate before every byte to the instrument: 0, 566 (resting or restarting, or not listed)
  // or 605 (another application has it, or a manager that does not confirm the lock by `until`).
  // `epoch` gets the instrument side's epoch the command runs in.
  int Admit(platform::SteadyTime until, std::uint64_t* epoch = nullptr);

  ManagerLink Manager() const;
  InstrumentReach Reach() const;
  std::uint64_t Epoch() const;
  bool IsResting() const;
  // Waits until the manager's side is linked (or silent) again, or `until`; true when it is.
  // While away or unconfirmed, the relinker looks again at once and every kAskAgain.
  bool WaitLinked(platform::SteadyTime until);
  // While away: has the relinker look for a manager now, and waits for its finding (until
  // `until` at most). True when still away.
  bool StillAway(platform::SteadyTime until);
  // While unlisted: has the relinker look at the manager's list now, and waits for its finding
  // (until `until`, kLookAgain at most). True when the instrument is still not listed.
  bool StillUnlisted(platform::SteadyTime until);
  // When the manager's side last left linked (for a wait that is made once per loss).
  platform::SteadyTime LeftLinkedAt() const;

  // ---- transitions of the manager's side
  void Opened();          // a device was opened with the manager's lock
  void Closed();          // the device was closed (or the pipes ended): stops the relinker
  void ManagerGone();     // linked or silent: the manager's end of the pipes is gone
  void ManagerLate();     // linked: a reply did not come in time
  void ManagerAnswers();  // silent: the owed reply came
  void AnsweredInTime();  // linked: a reply came within its wait
  void LockTakenAgain();  // lostToOther: the lock was taken again (initialisation, reopen)
  // The relinker's findings. A finding answers the probes asked before the try it ends
  // began (TryBegins); one asked during the try (a manager may have come back meanwhile)
  // has the relinker try again at once.
  void TryBegins();
  void RelinkReached();    // a manager serves the pipe
  void RelinkUnreached();  // none does: the connect was refused
  void RelinkDropped();    // one took the connection, then went or answered wrongly
  // One does, but does not list the instrument (or another serial at its address): the let-go
  // callback runs (on the caller's thread) when it was listed until now.
  void RelinkUnlisted();
  // One lists the instrument, but with no port to reach it yet: commands wait for it as for an
  // unconfirmed lock.
  void RelinkComing();
  void RelinkConfirmed();
  // Another application has the lock: the let-go callback runs (on the caller's thread).
  void RelinkTakenByOther();
  // What lets go of the instrument's connection when the lock went to another application or
  // the manager does not list the instrument (the open channel's); cleared by a close.
  void SetLetGo(std::function<void()> letGo);
  // The link's one reader of the manager's events (the open channel's); the relinker runs it as
  // soon as events may wait, so that a process without a status thread hears them too. Cleared
  // by a close.
  void SetEventReader(std::function<void()> reader);
  void ReadEvents();
  // The relinker found the instrument at another place: it restarted while the manager was
  // away. The news of it (and of an instrument the manager stopped listing), once each: how it
  // was learned, or null (the status thread takes it as a sign of a restart).
  void InstrumentMoved();
  const char* TakeRestartNews();

  // ---- transitions of the instrument's side
  // A command of `epoch` found no instrument after its reconnect.
  void InstrumentUnreachable(std::uint64_t epoch);
  void EndRest();
  void BeginRestart();

  // ---- for the relinker thread
  // Until there is relinking to do (true) or the device closes (false); meanwhile `watch`
  // runs every `pace` (without the gate's lock) while the manager's side is linked or silent.
  bool WaitForWork(std::chrono::milliseconds pace, const std::function<void()>& watch);
  bool StopRequested() const;
  // Until a stop is asked (true) or `realTime` passed: a pause of the relinker's own between
  // looks, not a wait of the link's that a test's clock should drive.
  bool StopWithin(std::chrono::milliseconds realTime);
  // Waits for a retry: `pause`, a probe asked by a command, or a stop; false on a stop.
  bool WaitRetry(std::chrono::milliseconds pause);
  // True the first time `note` is said in this loss.
  bool SayOnce(LossNote note);

  // Until the manager's side is `state`, in real time at most `timeout` (tests).
  bool WaitForState(ManagerLink state, std::chrono::milliseconds timeout);
  bool WaitForReach(InstrumentReach reach, std::chrono::milliseconds timeout);
  // How many commands came to the gate so far; until at least `n` did (tests).
  bool WaitForAdmissions(std::uint64_t n, std::chrono::milliseconds timeout);
  std::uint64_t Admissions() const;

  // How long a rest lasts (tests shorten it).
  void SetRest(std::chrono::milliseconds rest);

 private:
  void StopRelinker();
  // While unlisted: the relinker's look asked for now, waited for until `until`.
  void LookAgain(std::unique_lock<std::mutex>& lock, platform::SteadyTime until);
  // Until `done` or `until`, with the relinker asked to look again now and every kAskAgain.
  void WaitAsking(std::unique_lock<std::mutex>& lock, platform::SteadyTime until,
                  const std::function<bool()>& done);
  void SetManagerLocked(ManagerLink state);
  bool SayOnceLocked(LossNote note);

  mutable std::mutex m_;
  std::condition_variable changed_;
  ManagerLink manager_ = ManagerLink::closed;
  InstrumentReach reach_ = InstrumentReach::reachable;
  std::uint64_t epoch_ = 1;
  platform::SteadyTime restUntil_{};
  std::chrono::milliseconds rest_ = kDefaultRest;
  platform::SteadyTime leftLinked_{};
  platform::SteadyTime lateAt_{};  // the manager's last late reply
  unsigned said_ = 0;
  // Probes: a command asks the relinker to look for a manager now; done counts answered ones.
  std::uint64_t probesAsked_ = 0;
  std::uint64_t probesDone_ = 0;
  std::uint64_t tryBegan_ = 0;  // probes asked when the relinker's present try began
  const char* news_ = nullptr;  // a restart's sign the relinker found, not taken yet
  bool unwatched_ = false;      // not listed since the lock was last held
  std::function<void()> letGo_;
  std::function<void()> eventReader_;
  bool stop_ = false;
  std::uint64_t admissions_ = 0;
  std::unique_ptr<platform::Thread> relinker_;
};

// The relinker's body (the pipe client's side of it).
std::uint32_t RunRelinker(LinkGate& gate);
