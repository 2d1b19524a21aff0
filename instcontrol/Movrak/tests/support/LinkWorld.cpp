#include "LinkWorld.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>

#include "devices/DeviceErrors.h"
#include "devices/Scanner.h"
#include "link/ErrorIds.h"
#include "platform/text.h"
#include "testsupport/TestEnv.h"

namespace linkseq {

namespace {
// The link's question whether the instrument kept what an initialisation set up.
constexpr std::string_view kRestartQuestion = "getmotorpos 0x4000001 0x0";
}  // namespace

std::string World::describe() const {
  std::string s = managerUp ? "manager up" : "manager down";
  if (mode == Mode::slow) s += ", slow " + std::to_string(slowMs) + " ms";
  if (mode == Mode::silent) s += ", silent";
  if (mode == Mode::helloOnly) s += ", answering all but locks";
  if (mode == Mode::turnsAway) s += ", turning clients away";
  if (otherHolds) s += ", another application holds the lock";
  if (unlisted) s += ", not listing the instrument";
  if (listedTwice) s += ", listing another place with its serial number first";
  if (noStatus) s += ", without the instrument's status";
  s += path == Path::passing ? "; instrument reachable"
       : path == Path::hung  ? "; instrument hung"
                             : "; instrument dropped";
  return s;
}

void World::managerStopped(bool waysGo) {
  ++managerFaults;
  managerUp = false;
  // No manager arbitrates now; the next one holds the lock for the other application again,
  // unless it lost its runtime folder.
  otherHeldAtStop = otherHolds;
  otherHolds = false;
  unlisted = false;
  listedTwice = false;
  if (waysGo) mode = Mode::normal;
}

void World::managerStarted(Mode m, int slow) {
  ++managerFaults;
  managerUp = true;
  otherHolds = false;
  mode = m;
  if (m == Mode::slow) slowMs = slow;
}

void World::managerStartedListingTwice() {
  ++managerFaults;
  managerUp = true;
  otherHolds = false;
  listedTwice = true;
}

void World::managerStartedUnlisted() {
  ++managerFaults;
  managerUp = true;
  otherHolds = false;
  unlisted = true;
}

void World::managerRestarted() {
  ++managerFaults;
  managerUp = true;
  otherHolds = false;
  unlisted = false;
  listedTwice = false;
}

void World::managerTurns(Mode m, int slow) {
  ++managerFaults;
  mode = m;
  if (m == Mode::slow) slowMs = slow;
}

void World::healed() {
  noStatus = false;
  managerUp = true;
  mode = Mode::normal;
  otherHolds = false;
  path = Path::passing;
  unlisted = false;
  listedTwice = false;
}

// ---------------------------------------------------------------------------------------
// The episodes

namespace {

// When a driver plays an episode, and how often against the others (0: never).
struct Play {
  int weight = 0;
  bool (*allowed)(const World&, bool linkHolds) = nullptr;
};

struct Episode {
  Play fakes;
  Play programs;
  std::vector<Step> (*steps)(const Drawn&);
};

// The conditions. The fakes' world shows each fault as it is made; the programs' needs the
// instrument its own (not stopped for another application's sake) and the open device on it.
bool reachable(const World& w, bool) { return w.path == Path::passing; }
bool reachableAnswering(const World& w, bool) { return w.path == Path::passing && w.answering(); }
bool healthy(const World& w, bool) { return w.healthy(); }
bool healthyAndHeld(const World& w, bool linkHolds) { return w.healthy() && linkHolds; }
bool whole(const World& w, bool linkHolds) { return w.healthy() && !w.holderRunning && linkHolds; }
bool oursAtARunningManager(const World& w, bool) {
  return w.managerUp && w.instrumentUp() && !w.instrumentHung() && !w.unlisted && !w.holderRunning;
}

// The catalogue, in the order the fakes have drawn it since before the programs shared it.
const Episode kEpisodes[] = {
    // Another application takes the lock (at a manager that lost our lock), uses it, gives it
    // back; we command.
    {{3, reachableAnswering},
     {},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerStop}, {Op::managerStart, 0, true}, {Op::otherTakes},
               {Op::otherUses},   {Op::otherGivesBack},        {Op::commands, 1}};
     }},
    // The instrument drops; an initialisation during a failing command; it comes back; we poll.
    {{3, reachable},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::instrumentDrop}, {Op::initialise, 1}, {Op::instrumentBack}, {Op::poll, d.period}};
     }},
    // The same where the first command after the initialisation must get through: at a manager
    // that is up, normal and counts our lock. The failure of the command that tried across the
    // initialisation is from before it, and starts no rest.
    {{8, healthyAndHeld},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::instrumentDrop}, {Op::initialise, 1}, {Op::instrumentBack}, {Op::poll, d.period}};
     }},
    // The instrument drops; a command finds it unreachable, and the rest begins; it comes back;
    // we poll through the rest. (The initialisation above ends the rest: its poll meets none.)
    {{4, [](const World& w, bool) { return w.path == Path::passing && (w.healthy() || !w.managerUp); }},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::instrumentDrop}, {Op::commands, 1}, {Op::instrumentBack}, {Op::poll, d.period}};
     }},
    // A manager back from a restart answers later than any wait of the link's but its reply
    // time-out; we command, and stay idle while the relinker waits for its answers; the heal
    // finds it linked again.
    {{4, [](const World& w, bool) { return w.path == Path::passing && w.managerUp; }},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::managerStop},
               {Op::managerStartSlow, kSlowerThanShortWaits, d.forgetting},
               {Op::commands, 1},
               {Op::idle, 2},
               {Op::healAndCheck}};
     }},
    // A manager restart while another application asks at once; its command while we stay
    // idle; then ours.
    {{4, reachableAnswering},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::managerRestartOtherAsks, 0, d.forgetting}, {Op::idle, 2}, {Op::commands, 1}};
     }},
    // A restart of a manager that keeps our lock while another application asks for it at once:
    // refused; we stay idle (the link takes the lock back), then command.
    {{},
     {3, whole},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerRestartOtherAsks, 0, false}, {Op::idle, 1}, {Op::commands, 1}};
     }},
    // A restart of a manager that forgets every lock while another application asks at once
    // and gets it: our initialisation meanwhile is refused, and so is our command, sending
    // nothing; it gives the lock back; an initialisation and a command get through.
    {{7, reachableAnswering},
     {3, whole},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerRestartOtherAsks, 0, true},
               {Op::initialise},
               {Op::commands, 1},
               {Op::otherGivesBack},
               {Op::initialise},
               {Op::commands, 1}};
     }},
    // A run; the instrument reboots mid-run; a status pass; the run's next command; the run
    // ends; a status pass takes the reboot; we command.
    {{4, healthy},
     {2, whole},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::run, 3, true}, {Op::commands, 1}};
     }},
    // Two users: the first's run holds the instrument from the second until the first ends
    // it, or is released mid-run; a manager restart keeping locks, and we command.
    {{5, healthy},
     {2, whole},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::twoUsers, 2, false}, {Op::commands, 1}};
     }},
    {{},
     {1, whole},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::twoUsers, 3, true}, {Op::statusPass}, {Op::commands, 1}};
     }},
    // A manager back from a restart answers late while a command waits at the gate for it.
    {{},
     {3, whole},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::managerStartSlow, d.lateMs, false}, {Op::commands, 1}};
     }},
    {{3, healthy},
     {},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::twoUsers, 3, true},
               {Op::managerRestartOtherAsks},
               {Op::twoUsers, 2, false},
               {Op::commands, 1}};
     }},
    // A run that meets a restart, then two users at once, and a run that meets another.
    {{3, healthy},
     {},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::run, 2, true}, {Op::twoUsers, 2, true}, {Op::run, 3, true}, {Op::commands, 2}};
     }},
    // A download; a second download on another thread; the reboot; a status pass.
    {{2, healthy},
     {2, whole},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::downloadTwice}, {Op::statusPass}, {Op::commands, 1}};
     }},
    // The data reader while the lock goes to another application, and after it came back.
    {{3, reachableAnswering},
     {},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerStop},  {Op::managerStart, 0, true}, {Op::otherTakes},
               {Op::scanReads, 2}, {Op::otherGivesBack},        {Op::initialise},
               {Op::scanReads, 1}};
     }},
    // The data reader, under way as the link lets go of the instrument.
    {{2, reachableAnswering},
     {},
     [](const Drawn&) -> std::vector<Step> {
       return {
           {Op::scanReads, 3, true}, {Op::managerRestartOtherAsks, 0, true}, {Op::join}, {Op::commands, 1}};
     }},
    // A manager that lists the instrument twice, another place first.
    {{2, reachable},
     {1, oursAtARunningManager},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerStop}, {Op::managerStartListingTwice},
               {Op::commands, 1}, {Op::statusPass},
               {Op::initialise},  {Op::commands, 1}};
     }},
    // A manager back that does not list the instrument; it lists it again.
    {{2, reachable},
     {1, oursAtARunningManager},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerStop}, {Op::managerStartUnlisted}, {Op::commands, 1}, {Op::scanReads, 1},
               {Op::statusPass},  {Op::managerStart},         {Op::commands, 1}};
     }},
    // An idle holder across a restart of a manager that keeps locks.
    {{2, reachableAnswering},
     {},
     [](const Drawn&) -> std::vector<Step> {
       return {{Op::managerRestartOtherAsks}, {Op::idle, 3}, {Op::commands, 1}};
     }},
    // A restarted manager confirms the lock late, while a command waits at the gate: it goes
    // out with half its time-out left or not at all; the next command after it.
    {{6, healthy},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::lateAdmission, d.admitPercent, d.lateAnswer}, {Op::commands, 1}};
     }},
    // A manager without the instrument's status: status passes reconnect the instrument
    // themselves, but not under a command that waits for its reply.
    {{10, healthy},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::managerWithoutStatus},
               {Op::passesDuringCommand, d.passes},
               {Op::statusPass},
               {Op::commands, 1},
               {Op::managerWithStatus}};
     }},
    // ... nor during the rest after the instrument went away, nor once it is back, until the
    // rest is over; a client polls through it.
    {{9, healthy},
     {},
     [](const Drawn& d) -> std::vector<Step> {
       return {{Op::managerWithoutStatus},
               {Op::instrumentDrop},
               {Op::commands, 1},
               {Op::statusPass},
               {Op::instrumentBack},
               {Op::statusPass},
               {Op::passesDuringCommand, d.passes},
               {Op::poll, d.period},
               {Op::managerWithStatus}};
     }},
};

}  // namespace

std::vector<Step> drawEpisode(Driver driver, const World& w, const Drawn& d, bool linkHolds,
                              const std::function<int(int total)>& pickAt) {
  const auto play = [&](const Episode& e) -> const Play& {
    return driver == Driver::fakes ? e.fakes : e.programs;
  };
  const auto allowed = [&](const Episode& e) {
    const Play& p = play(e);
    return p.weight > 0 && p.allowed(w, linkHolds);
  };
  int total = 0;
  for (const Episode& e : kEpisodes)
    if (allowed(e)) total += play(e).weight;
  if (total == 0) return {};
  int at = pickAt(total);
  for (const Episode& e : kEpisodes) {
    if (!allowed(e)) continue;
    if (at < play(e).weight) return e.steps(d);
    at -= play(e).weight;
  }
  return {};
}

std::optional<std::vector<Step>> RunEndDraw::next(const World& w, bool quiet) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  const int roll = pick(100);
  const int commands = 1 + pick(3);
  const bool announced = pick(2) == 0;
  const bool atLastCommand = pick(2) == 0;
  if (roll >= 4 || !quiet || !w.healthy()) return std::nullopt;
  return std::vector<Step>{{Op::runEndRestart, commands, announced, atLastCommand}, {Op::commands, 1}};
}

std::optional<std::vector<Step>> HeldRestartDraw::next(Driver driver, const World& w, bool quiet) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  const int roll = pick(100);
  const bool download = pick(2) == 0;
  if (roll >= 4 || !quiet || !w.healthy()) return std::nullopt;
  // The programs' download after a restart is the service episode's. A command first asks the
  // instrument, so that the download meets the restart held, not only its question due.
  if (download && driver == Driver::fakes)
    return std::vector<Step>{{Op::initialise},  {Op::instrumentReboot}, {Op::commands, 1}, {Op::download},
                             {Op::commands, 1}, {Op::initialise},       {Op::commands, 1}};
  return std::vector<Step>{
      {Op::initialise}, {Op::instrumentReboot}, {Op::initialiseTwice}, {Op::commands, 1}};
}

namespace {

// The scanner's episodes: where each driver plays them, and how often against each other.
struct ScannerEpisode {
  Play fakes;
  Play programs;
  std::vector<Step> (*steps)(int commands, int refusal, bool flag);
  bool nameless = false;  // one of more instruments without serial numbers: drawn apart
};

// The programs' world: the scanner's instruments its own, no other application running.
bool scannerFree(const World& w, bool) { return w.healthy() && !w.holderRunning; }

// The programs have the real manager's listing and reboot events: the episodes that need them are
// weighted up there. A held answer across a drop needs a relay, which only the fakes have; it is
// weighted up there, as it alone shows a command sent again after its bytes went out.
const ScannerEpisode kScannerEpisodes[] = {
    {{5, healthy},
     {4, scannerFree},
     [](int commands, int, bool flag) -> std::vector<Step> {
       return {{Op::scannerRuns, commands, flag}, {Op::commands, 1}};
     }},
    {{16, healthy},
     {7, scannerFree},
     [](int, int refusal, bool flag) -> std::vector<Step> {
       return {{Op::refusedInitAfterRestartedRun, refusal, flag}, {Op::commands, 1}};
     }},
    {{14, healthy},
     {9, scannerFree},
     [](int, int, bool flag) -> std::vector<Step> {
       return {{Op::connectAfterRestartedRun, 0, flag}, {Op::commands, 1}};
     }},
    {{3, healthy},
     {3, scannerFree},
     [](int, int, bool flag) -> std::vector<Step> {
       return {{Op::restartDuringInit, 0, flag}, {Op::commands, 1}};
     }},
    {{5, healthy},
     {5, scannerFree},
     [](int, int, bool) -> std::vector<Step> {
       return {{Op::restartDuringInit, 1, true}, {Op::commands, 1}};
     }},
    {{12, healthy},
     {},
     [](int, int, bool) -> std::vector<Step> {
       return {{Op::heldCommandAcrossDrop}, {Op::commands, 1}};
     }},
    // The programs' manager tells of a restart as its own rules say (not of one that follows its
    // last hello too soon): one kind there. Mostly the second instrument's (in the fakes' world
    // it has no serial number), whose restarts no other episode draws: with the fakes the episode
    // also tells of another such instrument's reboot, so it weighs most there.
    {{60, healthy},
     {6, scannerFree},
     [](int commands, int refusal, bool flag) -> std::vector<Step> {
       return {{Op::idleRestart, (commands - 1) % kIdleRestartKinds, flag || refusal > 0}, {Op::commands, 1}};
     }},
    {{10, healthy},
     {4, scannerFree},
     [](int commands, int, bool flag) -> std::vector<Step> {
       return {{Op::serviceAfterRestart, (commands - 1) % 2, flag}, {Op::commands, 1}};
     }},
    // The status thread initialises at the scanner's own pace (its board's lasers, its self-test):
    // about half a minute for the episode, so it comes rarely, and with the fakes only.
    {{3, healthy},
     {},
     [](int commands, int, bool flag) -> std::vector<Step> {
       return {{Op::statusThreadRestart, (commands - 1) % 2, flag}, {Op::commands, 1}};
     }},
    // A third instrument without a serial number, a process and an address of its own: the
    // programs' world only, where the second has none in the worlds that draw these.
    {{},
     {5, scannerFree},
     [](int, int, bool flag) -> std::vector<Step> {
       return {{Op::namelessRestartBesideHeld, 0, flag}, {Op::commands, 1}};
     },
     true},
    {{},
     {4, scannerFree},
     [](int, int, bool flag) -> std::vector<Step> {
       return {{Op::namelessBackAtNewPort, 0, flag}, {Op::commands, 1}};
     },
     true},
    // Another such instrument's reboot event as the real manager sends it (the fakes' idle restart
    // tells of one its own way).
    {{},
     {10, scannerFree},
     [](int, int, bool flag) -> std::vector<Step> {
       return {{Op::namelessRebootBesideOpen, 0, flag}, {Op::commands, 1}};
     },
     true},
    // A Connect again after a restart nothing here watched, on either instrument (the one without a
    // serial number is known by its address alone). The fakes' sequences meet it on their own channel;
    // here it is drawn with these, so that the seeds whose second instrument has one keep their
    // episodes.
    {{},
     {5, scannerFree},
     [](int commands, int, bool flag) -> std::vector<Step> {
       return {{Op::connectAfterUnwatchedRestart, (commands - 1) % kUnwatchedRestartKinds, flag},
               {Op::commands, 1}};
     },
     true},
};

// In a world whose second instrument has no serial number, the share of the scanner's episodes (in
// %) that are those of more instruments without one. CI's seeds that play the scanner's episodes
// are not in such worlds: this share changes none of their sequences.
constexpr int kNamelessEpisodePercent = 60;

}  // namespace

std::optional<std::vector<Step>> ScannerEpisodeDraw::next(Driver driver, const World& w, bool quiet,
                                                          int percent) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  // Every draw takes the same numbers, whatever it picks.
  const int roll = pick(100);
  const int which = pick(1000);
  const int commands = 1 + pick(3);
  // Most refusals by the listing or a failing step; a silent manager is waited for as long as its
  // reply time-out, and a lock refused leaves every command refused until an initialisation takes
  // it again (a restart held or not shows less there).
  const int tenth = pick(10);
  int refusal = tenth < 4 ? 0 : tenth < 5 ? 1 : tenth < 7 ? 2 : 3;
  const bool flag = pick(2) == 0;
  const bool namelessEpisode =
      std::uniform_int_distribution<int>(0, 99)(namelessRng_) < kNamelessEpisodePercent && nameless_;
  if (!plays_ || roll >= percent || !quiet) return std::nullopt;
  // The real manager stopped (SIGSTOP) is waited for its whole reply time-out: the programs
  // refuse by the listing and the lock only.
  if (driver == Driver::programs && refusal == static_cast<int>(Refusal::silent))
    refusal = static_cast<int>(Refusal::lockTaken);
  const auto play = [&](const ScannerEpisode& e) -> const Play& {
    return driver == Driver::fakes ? e.fakes : e.programs;
  };
  const auto drawn = [&](const ScannerEpisode& e) {
    return e.nameless == namelessEpisode && play(e).weight > 0 && play(e).allowed(w, true);
  };
  int total = 0;
  for (const ScannerEpisode& e : kScannerEpisodes)
    if (drawn(e)) total += play(e).weight;
  if (total == 0) return std::nullopt;
  int at = which % total;
  for (const ScannerEpisode& e : kScannerEpisodes) {
    if (!drawn(e)) continue;
    if (at < play(e).weight) return e.steps(commands, refusal, flag);
    at -= play(e).weight;
  }
  return std::nullopt;
}

namespace {

// The restart's episodes on the channel, with how often each driver plays it. Those that alone
// show a fault are weighted up in the fakes: a run's command sent again after its bytes went out,
// an answer taken to cover an announcement that came after its question. The programs play those
// their instrument can be made to play (killed and started again at its port, started failing an
// initialisation's step or closing the connection under a command's reply): not a manager that
// leaves it out of its list while it serves, nor a reboot event timed after the link connected
// afresh or after an initialisation (the manager tells of a restart as the instrument announces
// itself), nor a restart as the question is answered.
struct LinkRestartPlay {
  LinkRestartEpisode episode;
  int fakes;
  int programs;
};
using K = LinkRestartKind;
const LinkRestartPlay kLinkRestarts[] = {
    // The two share the weight one had, so that every other episode keeps the draws it had. The
    // programs' download after a restart is the service episode's.
    {{K::unannounced, false, Refusal::unlisted, "an unannounced restart, a command, an initialisation"},
     1,
     3},
    {{K::downloadHeld, false, Refusal::unlisted, "an unannounced restart, a command, a download"}, 2, 0},
    {{K::refusedInit, true, Refusal::lockTaken,
      "an announced restart, an initialisation refused (another application holding the lock)"},
     1,
     1},
    {{K::refusedInit, false, Refusal::lockTaken,
      "an unannounced restart, an initialisation refused (another application holding the lock)"},
     1,
     1},
    {{K::refusedInit, true, Refusal::unlisted,
      "an announced restart, an initialisation refused (the manager not listing the instrument)"},
     1,
     0},
    {{K::refusedInit, false, Refusal::unlisted,
      "an unannounced restart, an initialisation refused (the manager not listing the instrument)"},
     1,
     0},
    {{K::refusedInit, true, Refusal::stepFails, "an announced restart, an initialisation failing at a step"},
     2,
     2},
    // The ended connection is what the failing initialisation takes up.
    {{K::refusedInit, false, Refusal::stepFails,
      "an unannounced restart, an initialisation failing at a step"},
     4,
     3},
    {{K::secondRequest, true, Refusal::unlisted,
      "an announced restart, a second initialisation request during the one that takes it up"},
     2,
     2},
    {{K::secondRequest, false, Refusal::unlisted,
      "an unannounced restart, a second initialisation request during the one that takes it up"},
     2,
     2},
    {{K::heldAcrossDrop, false, Refusal::unlisted,
      "no restart, a command whose reply the instrument holds while the connection drops"},
     3,
     3},
    // Under a run the lost connection is asked about at once, and a command sent again after its
    // bytes went out is not held back by a question still due.
    {{K::heldAcrossDrop, true, Refusal::unlisted,
      "no restart, a run's command whose reply the instrument holds while the connection drops"},
     6,
     3},
    {{K::lateAnnouncement, false, Refusal::unlisted,
      "an unannounced restart announced after the link connected afresh, then another one"},
     5,
     0},
    {{K::oldAnnouncement, false, Refusal::unlisted,
      "an unannounced restart announced after an initialisation took it up"},
     2,
     0},
    // The two share the weight one had, so that every other episode keeps the draws it had.
    {{K::questionAway, false, Refusal::unlisted,
      "an unannounced restart, the instrument away longer than a reconnect"},
     1,
     1},
    // The ended connection was noted while the question could not be asked: the failing
    // initialisation must leave it to be asked, not take it as answered by steps that did not run.
    {{K::questionAway, false, Refusal::stepFails,
      "an unannounced restart, the instrument away longer than a reconnect, an initialisation failing at a "
      "step"},
     3,
     2},
    {{K::unblocked, true, Refusal::unlisted, "an announced restart, an unblocked command"}, 2, 2},
    {{K::unblocked, false, Refusal::unlisted, "an unannounced restart, an unblocked command"}, 2, 2},
    {{K::restartAsAnswered, true, Refusal::unlisted,
      "a restart as the instrument answers the question, announced before the answer"},
     5,
     0},
    // Drawn apart (UnfinishedInitialisationDraw), so that every other episode keeps the draws it had.
    {{K::announcedDuringFailingStep, true, Refusal::stepFails,
      "no restart, a reboot announced during an initialisation's step that fails"},
     0,
     0},
    {{K::restartDuringFailingStep, true, Refusal::stepFails,
      "an announced restart during an initialisation's step that fails"},
     0,
     0},
    {{K::awayRefusedInitialisation, false, Refusal::unlisted,
      "an unannounced restart, the instrument away longer than a reconnect, an initialisation refused "
      "(the manager not listing the instrument)"},
     0,
     0},
    {{K::awayRefusedInitialisation, false, Refusal::silent,
      "an unannounced restart, the instrument away longer than a reconnect, an initialisation refused "
      "(a manager started again answering nothing)"},
     0,
     0},
};

// The episodes UnfinishedInitialisationDraw draws, with how often each driver plays it. A restart
// under the step is weighted down: the connection it ends is a sign of its own (or crosses the
// initialisation), so an end that took the question as answered would pass unseen there. The
// programs play only a manager started again that answers nothing: their instrument announces itself
// only as it starts, and a manager that did not list it lists it at a new port, itself a sign.
struct UnfinishedPlay {
  LinkRestartKind kind;
  Refusal refusal;
  int fakes;
  int programs;
};
const UnfinishedPlay kUnfinished[] = {
    {K::announcedDuringFailingStep, Refusal::stepFails, 4, 0},
    {K::restartDuringFailingStep, Refusal::stepFails, 1, 0},
    {K::awayRefusedInitialisation, Refusal::unlisted, 2, 0},
    {K::awayRefusedInitialisation, Refusal::silent, 2, 1},
};

}  // namespace

const LinkRestartEpisode* linkRestartEpisode(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kLinkRestarts))) return nullptr;
  return &kLinkRestarts[index].episode;
}

std::optional<std::vector<Step>> LinkRestartDraw::next(Driver driver, const World& w, bool quiet) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  // Every draw takes the same numbers, whatever it picks.
  const int roll = pick(100);
  const int which = pick(1000);
  // Two draws in five where the world is whole and quiet. A faulty world is seldom whole for long:
  // in the fakes' (whose heal is quick) one draw in five heals it first.
  const bool heal = !w.healthy();
  if (roll >= 40 || !quiet || (heal && (driver != Driver::fakes || roll >= 20))) return std::nullopt;
  const auto weight = [&](const LinkRestartPlay& p) {
    return driver == Driver::fakes ? p.fakes : p.programs;
  };
  int total = 0;
  for (const LinkRestartPlay& p : kLinkRestarts) total += weight(p);
  if (total == 0) return std::nullopt;
  int at = which % total;
  for (int i = 0; i < static_cast<int>(std::size(kLinkRestarts)); ++i) {
    const int wi = weight(kLinkRestarts[i]);
    if (at < wi) {
      if (heal) return std::vector<Step>{{Op::healAndCheck}, {Op::linkRestart, i}};
      return std::vector<Step>{{Op::linkRestart, i}};
    }
    at -= wi;
  }
  return std::nullopt;
}

std::optional<std::vector<Step>> GoneBehindRestartDraw::next(const World& w, bool quiet,
                                                             std::chrono::milliseconds timeout) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  const int roll = pick(100);
  const int kind = pick(3);
  if (!plays_ || roll >= 8 || !quiet || !w.healthy()) return std::nullopt;
  const bool taken = kind == 2;
  std::vector<Step> steps = {{Op::timeout, static_cast<int>(kGoneTimeout.count())},
                             {Op::initialise},
                             {Op::instrumentGone, kind == 1 ? 1 : 0, taken},
                             {Op::commands, 2},
                             {Op::statusPass},
                             {Op::initialise},
                             {Op::commands, 1},
                             {Op::instrumentListedAgain}};
  if (taken) steps.insert(steps.end(), {{Op::otherTakes}, {Op::commands, 1}, {Op::otherGivesBack}});
  steps.insert(steps.end(), {{Op::commands, 1},
                             {Op::initialise},
                             {Op::commands, 1},
                             {Op::timeout, static_cast<int>(timeout.count())}});
  return steps;
}

std::optional<std::vector<Step>> UnfinishedInitialisationDraw::next(Driver driver, const World& w,
                                                                    bool quiet) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  // Every draw takes the same numbers, whatever it picks.
  const int roll = pick(100);
  const int which = pick(1000);
  // Three draws in fifty where the world is whole and quiet; in the fakes' (whose heal is quick) half
  // as many heal it first.
  const bool heal = !w.healthy();
  if (!plays_ || roll >= 6 || !quiet || (heal && (driver != Driver::fakes || roll >= 3))) return std::nullopt;
  const auto weight = [&](const UnfinishedPlay& p) { return driver == Driver::fakes ? p.fakes : p.programs; };
  int total = 0;
  for (const UnfinishedPlay& p : kUnfinished) total += weight(p);
  if (total == 0) return std::nullopt;
  int at = which % total;
  for (const UnfinishedPlay& p : kUnfinished) {
    if (at >= weight(p)) {
      at -= weight(p);
      continue;
    }
    for (int i = 0; i < static_cast<int>(std::size(kLinkRestarts)); ++i) {
      const LinkRestartEpisode& e = kLinkRestarts[i].episode;
      if (e.kind != p.kind || e.refusal != p.refusal) continue;
      if (heal) return std::vector<Step>{{Op::healAndCheck}, {Op::linkRestart, i}};
      return std::vector<Step>{{Op::linkRestart, i}};
    }
  }
  return std::nullopt;
}

namespace {

// The channel's own episodes, with how often each driver plays it. The programs play two channels of
// the sequence's process (the others need a relay to reset a connection at, or a manager whose
// listing changes under the link). Those that alone show a command replaced by the question, a
// restart nobody here watched and a lock given back for another channel are weighted up.
struct LinkChannelPlay {
  LinkChannelEpisode episode;
  int fakes;
  int programs = 0;
};
using C = LinkChannelKind;
const LinkChannelPlay kLinkChannels[] = {
    {{.kind = C::reopened, .restarts = true, .text = "closed, an unannounced restart, opened again"}, 3},
    {{.kind = C::reopened,
      .restarts = true,
      .announced = true,
      .text = "closed, a restart announced to nobody here, opened again"},
     3},
    {{.kind = C::reopened, .text = "closed and opened again, no restart"}, 2},
    {{.kind = C::download, .text = "a download, then commands and a status pass"}, 2},
    {{.kind = C::download,
      .reopens = true,
      .text = "a download, then commands, a status pass, a close and an open"},
     2},
    {{.kind = C::twoChannels,
      .oursFirst = true,
      .text = "a second channel, the sequence's closed first while another application asks for the lock"},
     3,
     1},
    {{.kind = C::twoChannels,
      .text = "a second channel, closed first while another application asks for the lock"},
     2,
     1},
    {{.kind = C::resetAtSend,
      .text = "the connection reset as a command waits at the gate, found at its send, no restart"},
     6},
    {{.kind = C::resetAtSend,
      .restarts = true,
      .text = "the connection reset as a command waits at the gate, found at its send, a restart"},
     2},
    {{.kind = C::serialAtAddress,
      .text = "the serial number vanishes at the instrument's address, its reboot, a manager restart"},
     2},
    {{.kind = C::serialAtAddress,
      .appears = true,
      .text =
          "the serial number appears at the instrument's address of its own, vanishes, another one there, "
          "its reboot, a manager restart"},
     2},
};

}  // namespace

const LinkChannelEpisode* linkChannelEpisode(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kLinkChannels))) return nullptr;
  return &kLinkChannels[index].episode;
}

std::optional<std::vector<Step>> LinkChannelDraw::next(Driver driver, const World& w, bool quiet) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  // Every draw takes the same numbers, whatever it picks.
  const int roll = pick(100);
  const int which = pick(1000);
  const int extraRoll = std::uniform_int_distribution<int>(0, 99)(extraRng_);
  // New seeds also meet a serial number that vanishes or appears at the instrument's address, and
  // two channels of this process, each in one more whole and quiet draw in twenty: alone they show
  // the instrument known by its serial number only and one command mutex a channel, and the table
  // gives them few.
  if (newSeed_ && driver == Driver::fakes && quiet && w.healthy() && extraRoll < 10) {
    const LinkChannelKind kind = extraRoll < 5 ? C::serialAtAddress : C::twoChannels;
    const bool either = extraRoll % 2 == 1;
    for (int i = 0; i < static_cast<int>(std::size(kLinkChannels)); ++i) {
      const LinkChannelEpisode& e = kLinkChannels[i].episode;
      if (e.kind == kind && (kind == C::serialAtAddress ? e.appears : e.oursFirst) == either)
        return std::vector<Step>{{Op::linkChannel, i}};
    }
  }
  // Three draws in ten where the world is whole and quiet; in a faulty one, one in twenty-five heals
  // it first. The programs, which play one of them, one draw in twenty, in a whole world.
  const bool heal = !w.healthy();
  const bool fakes = driver == Driver::fakes;
  if (roll >= (fakes ? 30 : 5) || !quiet || (heal && (!fakes || roll >= 4))) return std::nullopt;
  const auto weight = [&](const LinkChannelPlay& p) { return fakes ? p.fakes : p.programs; };
  int total = 0;
  for (const LinkChannelPlay& p : kLinkChannels) total += weight(p);
  int at = which % total;
  for (int i = 0; i < static_cast<int>(std::size(kLinkChannels)); ++i) {
    if (at < weight(kLinkChannels[i])) {
      if (heal) return std::vector<Step>{{Op::healAndCheck}, {Op::linkChannel, i}};
      return std::vector<Step>{{Op::linkChannel, i}};
    }
    at -= weight(kLinkChannels[i]);
  }
  return std::nullopt;
}

namespace {
const char* channelName(int channel) {
  return channel == 0 ? "the sequence's channel" : "the second channel";
}

// The manager gives the lock to another application while both channels are open; it gives it
// back: whether the world is whole again.
bool lockLostForBoth(ChannelsDriver& d) {
  if (!d.lockGoesToAnother()) {
    d.note("the link did not learn that the lock went to another application");
    return false;
  }
  // The lock is the process's: lost for both channels, each one's command and resume refused.
  for (int channel : {0, 1}) {
    const std::string which = channelName(channel);
    const CallSeen c = d.command(channel);
    d.report(lostLockAnswered("a command of " + which, c.result, c.sent), "");
    const CallSeen r = d.resume(channel);
    d.report(lostLockAnswered("a resume of " + which, r.result, r.sent), "");
    d.note(which + "'s command gave " + std::to_string(c.result) + ", its resume " +
           std::to_string(r.result));
  }
  // Given back: an initialisation takes it again, and the second channel's resume; both command.
  d.anotherGivesBack();
  if (const int r = d.initialise(); r != 0) {
    d.report(healthyInitialisationFailed("an initialisation after the lock was given back", r), "");
    return false;
  }
  d.note("the second channel's resume: " + std::to_string(d.resume(1).result));
  for (int channel : {0, 1}) {
    const CallSeen c = d.command(channel);
    d.report(
        firstCommandFailed(std::string("the lock given back and taken again (") + channelName(channel) + ")",
                           c.result, c.sent),
        "");
  }
  return true;
}
}  // namespace

void playTwoChannels(ChannelsDriver& d, const LinkChannelEpisode& e) {
  const int before = d.lockCount();
  if (const int r = d.openSecond(); r != 0)
    return d.report(connectRefused(r, "of a second channel of this process"), "");
  std::string results;
  for (const CallSeen& c : d.commandsAtOnce()) {
    results += (results.empty() ? "" : " ") + std::to_string(c.result);
    d.report(firstCommandFailed("two channels of this process commanding at once", c.result, c.sent), "");
  }
  if (!results.empty()) d.note("both channels' commands at once: " + results);
  if (!lockLostForBoth(d)) return d.close(1);
  const int both = d.lockCount();
  // One instrument per process: a channel naming another is refused, and reaches nothing.
  const CallSeen elsewhere = d.openElsewhere();
  d.report(otherInstrumentOpened(elsewhere.result, elsewhere.sent), "");
  const auto otherAsks = [&](const std::string& when) {
    const bool taken = d.anotherAsks();
    d.note("another application asked for the lock " + when + (taken ? ": it got it" : ": refused"));
    d.report(lockGivenBesideAChannel(taken, when), "");
  };
  otherAsks("with two channels of ours open");
  const int closing = e.oursFirst ? 0 : 1;
  const std::string which = channelName(closing);
  d.close(closing);
  if (before >= 0) d.report(channelLocksNotItsOwn(before, both, d.lockCount(), which), "");
  otherAsks("after " + which + " closed");
  // The channel left holds the instrument: its command reaches it.
  const CallSeen c = d.command(1 - closing);
  d.note("the remaining channel's command: " + std::to_string(c.result));
  d.report(firstCommandFailed("another channel of this process closed (" + which + ")", c.result, c.sent),
           "");
  if (!e.oursFirst) return;
  // The second is the process's last channel: its pipes, connection and lock end with it.
  d.close(1);
  const ChannelsDriver::Claim left = d.claimAfterLastClose();
  d.report(claimOutlivedLastChannel(left.locked, left.connections, left.pipes), "");
  if (const int r = d.reopen(); r != 0)
    return d.report(connectRefused(r, "of the channel again after two channels closed"), "");
  const bool due = d.whole();
  const CallSeen after = d.command(0);
  const std::string why = "the channel was opened again after two channels closed";
  d.note("a command after " + why + ": " + std::to_string(after.result));
  if (!due) return;
  d.report(heldAgainstKept(after.result, "after " + why), "");
  d.report(firstCommandFailed(why, after.result, after.sent), "");
}

// ---------------------------------------------------------------------------------------
// The parties

namespace {
// After a run that met a restart: a command meanwhile (the window's end-of-run ones) gets 660 while
// the link holds the restart (`taken`); the status pass takes the reboot (when `told` and due);
// another command before the initialisation; the initialisation recovers.
void afterRestartedRun(RunDriver& d, bool taken, bool told) {
  const auto held = [&](const char* when) {
    const CallSeen c = d.command();
    d.report(heldCommandNot660(c.result, when), std::to_string(c.sent) + " line(s) received");
  };
  if (taken) held("after the run that met a restart, before the status pass");
  const bool reopened = d.statusPass().result == 1;
  if (told && d.rebootDue()) d.report(rebootNotTakenAfterRun(reopened, d.linkState()), "");
  if (reopened && taken) held("after the reopen, before the initialisation");
  if (reopened) d.expect("the status pass read a reboot event");
  // (A restart nobody told of is the initialisation's to take up too.)
  if (!reopened && told) return;
  const int init = d.initialise();
  d.note("initialisation " + std::to_string(init));
  if (init == 0) d.expect("an initialisation after a run that met a restart");
}
}  // namespace

void playRun(RunDriver& d, const Step& s) {
  if (const int began = d.beginRun(); began != 0) {
    d.note("the run could not begin: " + std::to_string(began));
    return;
  }
  std::string results = "the run's commands gave";
  bool rebooted = false;
  bool taken = false;
  for (int k = 0; k < s.value; ++k) {
    if (s.flag && k == s.value / 2) {
      const RunDriver::Restart r = d.restart(true);
      rebooted = r.back && r.told;
      d.note(rebooted ? "rebooted mid-run" : "the reboot mid-run could not be announced");
      // The status thread's pass meets it: the reboot is the run's, nothing reaches the
      // instrument for an initialisation of the pass's own.
      const CallSeen pass = d.statusPass();
      d.report(statusPassInitialisedDuringRun(pass.result == 1, pass.sent, d.linkState()), "");
      // The restart is the run's: from here nothing but the initialisation reaches the instrument.
      taken = d.restartTaken();
      if (taken) d.holdRestart();
    }
    const CallSeen c = d.command();
    results += (k ? ", " : " ") + std::to_string(c.result);
    if (rebooted && k >= s.value / 2)
      d.report(runCommandNot660(c.result, std::to_string(c.sent) + " line(s) received"), d.linkState());
  }
  d.endRun();
  d.note(results);
  if (rebooted) afterRestartedRun(d, taken, true);
}

void playRunEnd(RunDriver& d, const Step& s) {
  if (const int began = d.beginRun(); began != 0) {
    d.note("the run could not begin: " + std::to_string(began));
    return;
  }
  std::string results = "the run's commands gave";
  for (int k = 0; k < s.value; ++k) results += (k ? ", " : " ") + std::to_string(d.command().result);
  const bool announce = s.flag;
  const bool atLastCommand = s.alongside;
  RunDriver::Restart restart;
  d.barePass();
  if (!atLastCommand) restart = d.restart(announce);
  // The flush: scan data until none comes (a time-out is the flush's end: its success).
  const int read = d.flushRead();
  const bool flushed = read == 0 || read == movrak::kResultCompleted || read == movrak::kErrTimedOut;
  d.report(runEndSucceededAfterRestart("data flush", flushed ? 0 : read, restart.back), d.linkState());
  d.barePass();
  // The last command, for the scan's results; under it, the restart, while its answer is held.
  bool underWay = false;
  const CallSeen last =
      atLastCommand ? d.heldCommand([&] { restart = d.restart(announce); }, underWay) : d.command();
  underWay = underWay && restart.back;
  // Met by the last command: under way as the instrument went, or after the restart was
  // announced (the link had it to read).
  d.report(
      runEndSucceededAfterRestart("last command", last.result, underWay || (restart.back && restart.told)),
      std::to_string(last.sent) + " line(s) received" + (d.linkState().empty() ? "" : "; " + d.linkState()));
  const bool taken = d.restartTaken();
  d.endRun();
  d.note(results + "; the restart " + (restart.told ? "announced" : "not announced") + " at the " +
         (atLastCommand ? "last command" : "data flush") + (restart.back ? "" : ", the instrument not back") +
         "; the flush read " + std::to_string(read) + ", the last command " + std::to_string(last.result) +
         "; the run " + (taken ? "took" : "did not take") + " it");
  if (!restart.back) return;
  if (taken) d.holdRestart();
  afterRestartedRun(d, taken, restart.told);
}

namespace {

// What the scanner's episodes keep track of as they go: what each instrument received, checked
// against its restart.
class ScannerPlay {
 public:
  explicit ScannerPlay(ScannerDriver& d) : d_(d) {
    // What came before the episode was checked where it came.
    for (int which = 0; which < d_.instruments(); ++which) (void)d_.lines(which);
  }

  // Lines that reached a restarted instrument since the last look, `when`.
  void look(const std::string& when) {
    for (int which = 0; which < d_.instruments(); ++which) {
      const std::vector<std::string> got = take(which);
      if (d_.restarted[which]) d_.report(restartNotHeld(got, when), instrumentName(which));
    }
    d_.report(readyWhileLost(d_.shownWhileLost(), when), "");
  }
  // Lines of instrument `which` since `mark()`: how many, and which.
  std::size_t mark(int which) {
    look("before " + what_);
    return sent_[which];
  }
  std::size_t since(int which, std::size_t marked) const { return sent_[which] - marked; }
  std::vector<std::string> linesSince(int which, std::size_t marked) const {
    const std::vector<std::string>& all = seen_[which];
    return {all.begin() + static_cast<long>(std::min(marked, all.size())), all.end()};
  }

  static std::string instrumentName(int which) {
    static const char* const kNames[] = {"the first instrument", "the second instrument",
                                         "the third instrument (without a serial number)"};
    return kNames[which];
  }

  int connect(int which, const std::string& after) {
    d_.disconnect();
    look("before a Connect");
    const int r = d_.connect(which);
    look("at a Connect " + after);
    d_.report(connectRefused(r, after), instrumentName(which));
    d_.note("Connect to " + instrumentName(which) + ": " + std::to_string(r));
    on_ = which;
    return r;
  }
  // An initialisation: its own lines may reach the restarted instrument; one that ran all its
  // steps (0) takes the restart up.
  int initialise(const std::string& why) {
    const int r = own("an initialisation", why + " initialisation", [&] { return d_.initialise(); });
    if (r == 0) {
      d_.restarted[on_] = false;
      d_.setUp[on_] = true;
    }
    return r;
  }
  // The service interface's calls and a download: their lines are their own, as an
  // initialisation's are.
  int service(const std::string& what) {
    return own("the service interface's calls", what, [&] { return d_.serviceCalls(); });
  }
  std::vector<std::pair<std::string, int>> motions(const std::string& what) {
    std::vector<std::pair<std::string, int>> results;
    (void)own("the service interface's calls", what, [&] {
      results = d_.serviceMotions();
      return 0;
    });
    return results;
  }
  // The lines of the last call whose lines are its own.
  const std::vector<std::string>& ownLines() const { return ownLines_; }
  // A download's boot restarts the instrument: what an initialisation set up is gone.
  int download(const std::string& what) {
    const int r = own("a download", what, [&] { return d_.download(on_); });
    if (r == 0) d_.restarted[on_] = true;
    return r;
  }
  int command(const std::string& what) {
    look("before " + what);
    const std::size_t before = sent_[on_];
    const int r = d_.command();
    look(what);
    last_ = sent_[on_] - before;
    d_.note(what + ": " + std::to_string(r));
    return r;
  }
  // A command that must get through, for `why`.
  void commandAfter(const std::string& what, const std::string& why) {
    const int r = command(what);
    d_.report(firstCommandFailed(why, r, last_), "");
  }
  int runStart(int user, const std::string& what) {
    look("before " + what);
    const std::size_t before = sent_[on_];
    const int r = d_.runStart(user);
    look(what);
    last_ = sent_[on_] - before;
    d_.note(what + ": " + (r == ScannerDriver::kNotReady ? std::string("not ready") : std::to_string(r)));
    return r;
  }
  void runExit(int user, const std::string& what) {
    look("before " + what);
    const int r = d_.runExit(user);
    look(what);
    if (r != 0) d_.note(what + ": " + std::to_string(r));
  }
  void restart(bool announce) {
    look("before the restart");
    d_.restart(on_, announce);
    d_.restarted[on_] = true;
    d_.note(std::string("the instrument restarted, ") + (announce ? "announced" : "unannounced"));
  }
  // While this instrument's restart waits for its initialisation, the other instrument is
  // untouched: its Connect and a command succeed (or, restarted itself, the command is refused);
  // then back to this one.
  void otherUntouched(const std::string& when) {
    const int self = on_;
    if (connect(self == 0 ? 1 : 0, "to the other instrument " + when) == 0)
      commandBesideARestart("the other instrument's command " + when, when);
    (void)connect(self, "back to the restarted instrument");
  }
  // A command on the instrument connected now, beside the other one's restart: it succeeds unless
  // this one's own restart waits for its initialisation (then it is refused, and sends nothing).
  void commandBesideARestart(const std::string& what, const std::string& when) {
    const int r = command(what);
    if (d_.restarted[on_])
      d_.report(restartedCommandNotRefused(r, "to " + instrumentName(on_) + " " + when), "");
    else
      d_.report(refusedForAnothersRestart("a command " + when, r), "");
  }
  // Connected to instrument `which` and initialised: whether the episode can go on.
  bool ready(int which = 0) {
    if (connect(which, "at the episode's start") != 0) return false;
    if (const int r = initialise("the episode's first"); r != 0) {
      d_.report(healthyInitialisationFailed("an initialisation", r), "");
      return false;
    }
    return true;
  }
  void end() {
    look("at the episode's end");
    d_.disconnect();
    look("at the close");
  }
  std::size_t lastSent() const { return last_; }
  int on() const { return on_; }
  std::string what_ = "a call";

 private:
  // A call whose lines may reach a restarted instrument (`kind`, for the look before and after).
  int own(const std::string& kind, const std::string& what, const std::function<int()>& call) {
    look("before " + kind);
    const int r = call();
    ownLines_ = take(on_);
    look("during " + kind);
    d_.note(what + ": " + std::to_string(r) +
            (r != 0 && !ownLines_.empty() ? " (its last line \"" + ownLines_.back() + "\")" : ""));
    return r;
  }

  // The lines instrument `which` received since the last look, counted and kept.
  std::vector<std::string> take(int which) {
    std::vector<std::string> got = d_.lines(which);
    sent_[which] += got.size();
    seen_[which].insert(seen_[which].end(), got.begin(), got.end());
    return got;
  }

  ScannerDriver& d_;
  std::size_t sent_[3] = {0, 0, 0};
  std::vector<std::string> seen_[3];  // every line each instrument received during the episode
  std::vector<std::string> ownLines_;
  std::size_t last_ = 0;
  int on_ = 0;
};

// A run of the first user meets a restart of the instrument: its commands after it are refused.
bool runMeetsRestart(ScannerDriver& d, ScannerPlay& p, bool announce) {
  const int began = p.runStart(0, "the run's start");
  if (began != 0) {
    d.report(runNotBegun(began == ScannerDriver::kNotReady ? 1 : began, true), "through the scanner's entry");
    return false;
  }
  p.commandAfter("the run's first command", "an initialisation");
  p.restart(announce);
  d.report(restartedCommandNotRefused(p.command("the run's command after the restart"), "in the run"), "");
  p.runExit(0, "the run's exit");
  return true;
}

}  // namespace

void playScannerRuns(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  // The users' own automation objects, or the scanner's entry: this episode's runs only.
  d.runThroughAutomation(s.flag);
  struct Entry {
    ScannerDriver& d;
    ~Entry() { d.runThroughAutomation(false); }
  } entryAfter{d};
  const std::string route = s.flag ? "through the automation object" : "through the scanner's entry";
  if (!p.ready()) return p.end();
  const int began = p.runStart(0, "the first user's run start");
  if (began != 0) {
    d.report(runNotBegun(began == ScannerDriver::kNotReady ? 1 : began, true), route);
    return p.end();
  }
  p.commandAfter("the first user's first command", "an initialisation");
  // The other user's start while the first's run holds the instrument, and its exit of that run.
  const int other = p.runStart(1, "the second user's run start during the first's run");
  d.report(runStartRefusalNotAnError(other, p.lastSent(), "the other user's run"), route);
  if (other == 0) p.runExit(1, "the second user's exit of the run it was granted");
  p.runExit(1, "the second user's exit of the first user's run");
  // ... which ended nothing: the first user's run still holds the instrument.
  const int again = p.runStart(1, "the second user's run start after its exit of the first's run");
  d.report(
      runStartRefusalNotAnError(again, p.lastSent(), "the other user's run (after another's exit of it)"),
      route);
  if (again == 0) p.runExit(1, "the second user's exit of the run it was granted");
  for (int k = 1; k < s.value; ++k) {
    const int r = p.command("the first user's command");
    d.report(firstCommandFailed("another user's refused run start and exit", r, p.lastSent()), "");
  }
  p.runExit(0, "the first user's exit");
  // Another operation holds the instrument: a start is refused, as an error.
  if (d.holdOther()) {
    const int held =
        p.runStart(1, "the second user's run start while another operation holds the instrument");
    d.report(runStartRefusalNotAnError(held, p.lastSent(), "another operation"), route);
    if (held == 0) p.runExit(1, "the second user's exit of the run it was granted");
    d.releaseOther();
  }
  // The second user has the instrument in turn.
  const int second = p.runStart(1, "the second user's run start");
  if (second == 0) {
    p.commandAfter("the second user's command", "the other user's run ended");
    p.runExit(1, "the second user's exit");
  } else {
    d.report(runNotBegun(second == ScannerDriver::kNotReady ? 1 : second, true),
             "the second user's, after the first user's run ended, " + route);
  }
  p.end();
}

void playRefusedInitAfterRestartedRun(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  if (!p.ready()) return p.end();
  if (!runMeetsRestart(d, p, s.flag)) return p.end();
  const auto how = static_cast<Refusal>(s.value);
  d.refuse(0, how);
  const int refused = p.initialise("the refused");
  d.unrefuse(0, how);
  // The next run may not drive the instrument, whose state is gone.
  const int began = p.runStart(0, "the next run's start");
  if (began == 0) {
    d.report(restartedCommandNotRefused(p.command("the next run's first command"), "in the next run"),
             "the initialisation before gave " + std::to_string(refused));
    p.runExit(0, "the next run's exit");
  }
  if (d.restarted[0]) {
    const int r = p.command("a command before the initialisation");
    d.report(restartedCommandNotRefused(r, "outside a run"), "");
    p.otherUntouched("while this one's restart waits");
  }
  if (p.initialise("the recovering") == 0)
    p.commandAfter("the next command", "an initialisation after a run that met a restart");
  p.end();
}

void playConnectAfterRestartedRun(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  const auto secondsCommand = [&](const std::string& when) {
    p.commandBesideARestart("the second instrument's command " + when, when);
  };
  if (s.flag) {
    // The second instrument, set up and used before the first one's restart.
    if (p.connect(1, "to the second instrument, before the first one's restart") == 0) {
      if (d.restarted[1]) (void)p.initialise("the second instrument's");
      secondsCommand("before the first one's restart");
    }
  }
  if (!p.ready()) return p.end();
  if (!runMeetsRestart(d, p, true)) return p.end();
  // A Connect opens the restarted instrument and leaves it waiting for its initialisation.
  if (p.connect(0, "after a run met the restart") == 0)
    d.report(restartedCommandNotRefused(p.command("a command after the Connect"), "outside a run"), "");
  // The other instrument is untouched.
  if (const int r = p.connect(1, "to the second instrument after the first one's restart"); r == 0)
    secondsCommand("after the first one's restart");
  else
    d.report(refusedForAnothersRestart("Connect", r), "");
  if (p.connect(0, "to the restarted instrument again") == 0 && p.initialise("the recovering") == 0)
    p.commandAfter("the next command", "an initialisation after a run that met a restart");
  p.end();
}

void playRestartDuringInit(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  if (!p.ready()) return p.end();
  const bool atLastStep = s.value == 1;
  d.restartAtInitialisation(0, s.flag, atLastStep);
  const int noted = d.restartsNoted();
  // The restart begins within the initialisation: what the instrument received after it is the
  // initialisation's, and held from its end.
  const int crossed = p.initialise("the crossed");
  d.restarted[0] = true;
  // At the last step the restart is the initialisation's only if its announcement came before the
  // finish: one the manager relayed later is a restart after it (and may be unread still).
  if (atLastStep && !d.announcesAtOnce() && d.restartsNoted() == noted) {
    d.note("the restart's announcement came after the initialisation's finish");
    (void)p.command("a command after it");
  } else {
    d.report(crossedInitialisationSucceeded(crossed, s.flag), "");
    d.report(restartedCommandNotRefused(p.command("a command after it"), "outside a run"), "");
  }
  if (p.initialise("the recovering") == 0)
    p.commandAfter("the next command", "an initialisation after one a restart crossed");
  p.end();
}

void playHeldCommandAcrossDrop(ScannerDriver& d, const Step&) {
  ScannerPlay p(d);
  if (!p.ready()) return p.end();
  p.look("before the held command");
  const int held = d.heldCommandAcrossDrop(0);
  p.look("the held command");
  d.note("the command the instrument held as it dropped: " + std::to_string(held));
  if (held == 0)
    d.report(Violation{"success", "a command whose reply never came reported success", 0,
                       "a command whose reply the instrument held as it dropped gave 0"},
             "");
  // Outside a run and an initialisation a dropped connection is no restart: a client that keeps
  // polling reaches the instrument, back where it was, without an initialisation.
  const auto period = std::chrono::milliseconds(300);
  const auto bound = pollBound(d.commandTimeout(), period);
  const auto [tries, last] = d.poll(period, bound);
  d.note("a client polled " + std::to_string(tries) + " time(s), the last " + std::to_string(last));
  if (last != 0) d.report(pollNeverReached(period, tries, bound, last), "after a held command's drop");
  p.end();
}

void playIdleRestart(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  if (!p.ready(s.flag ? 1 : 0)) return p.end();
  p.commandAfter("a command before the restart", "an initialisation");
  const auto how = static_cast<IdleRestart>(s.value);
  p.restart(how == IdleRestart::announced);
  // Without serial numbers the address tells two instruments apart: another's reboot event, read
  // before the link connects again, moves the channel nowhere.
  const bool otherTold = d.anotherNamelessRebootTold();
  const auto refused = [&](const std::string& what) {
    d.report(restartedCommandNotRefused(p.command(what), "while the scanner was idle"), "");
  };
  if (how == IdleRestart::announcedAfterTheNextCommand) {
    refused("the first command after the restart, before its announcement");
    d.announce(p.on());
    d.note("the restart announced");
  }
  refused("a command after the restart");
  p.otherUntouched("while this one's restart waits");
  refused("another command after the restart");
  const int r = p.initialise("the recovering");
  if (otherTold && r != 0)
    d.report(healthyInitialisationFailed(
                 "an initialisation after a restart while idle and another instrument's reboot event", r),
             "");
  if (r == 0) {
    // It forgot every motor's initialisation: the recovering one sets each up again.
    d.report(motorsNotInitialisedOnce(p.ownLines(), "after a restart while idle"), "");
    p.commandAfter("the next command", "an initialisation after a restart while idle");
  }
  if (otherTold) d.report(otherNamelessConnected(d.otherNamelessConnects()), "");
  p.end();
}

void playServiceAfterRestart(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  if (!p.ready()) return p.end();
  p.commandAfter("a command before the restart", "an initialisation");
  p.restart(s.value == 0);
  // It forgot every motor's initialisation: the service interface's read and motions of each axis
  // reach it, and it refuses them.
  const auto motions = p.motions("the service interface's motions after the restart");
  int notInitialised = 0;
  for (const auto& [what, r] : motions) {
    notInitialised += r == movrak::kErrMotorNotInitialised ? 1 : 0;
    d.report(uninitialisedMotorAnswered(what, r), "");
  }
  d.note(std::to_string(notInitialised) + " of " + std::to_string(motions.size()) +
         " refused as not initialised");
  // The service interface's calls are their user's own steps, connected again or not ...
  for (const char* when : {"after the restart", "after a Connect again"}) {
    d.report(serviceRefused(p.service(std::string("the service interface's calls ") + when), when,
                            d.instrumentStatusKnown()),
             "");
    if (p.connect(p.on(), "between the service interface's calls") != 0) return p.end();
  }
  // ... while everything else waits for the initialisation.
  const auto refused = [&](const std::string& what) {
    d.report(restartedCommandNotRefused(p.command(what), "while the scanner was idle"), "");
  };
  refused("a command after the service interface's calls");
  p.otherUntouched("while this one's restart waits");
  if (s.flag) {
    // A download takes the instrument through a reboot of its own, and leaves it for an
    // initialisation.
    const int r = p.download("a download while the restart is held");
    d.report(downloadRefusedForARestart(r), "");
    if (d.announcesAtOnce()) d.report(downloadFailed(r), "while a restart was held");
    if (r == 0) refused("a command after the download");
  }
  if (p.initialise("the recovering") == 0) {
    std::string motors;
    for (const std::string& line : p.ownLines())
      if (line.starts_with("initmotor ")) motors += (motors.empty() ? "" : ", ") + line.substr(10);
    d.note("its initmotor lines: " + motors);
    d.report(motorsNotInitialisedOnce(p.ownLines(), "after a restart"), "");
    p.commandAfter("the next command", "an initialisation after a restart while idle");
  }
  p.end();
}

void playStatusThreadRestart(ScannerDriver& d, const Step& s) {
  ScannerPlay p(d);
  if (p.connect(0, "at the episode's start") != 0) return p.end();
  const auto initialisationFailed = [&](const std::string& which, int r) {
    d.report(healthyInitialisationFailed(which, r), "");
  };
  p.look("before Initialize");
  const int first = d.initialiseWithStatusThread();
  (void)d.lines(0);  // the status thread's own, and its passes'
  d.note("Initialize: " + std::to_string(first));
  if (first != 0) {
    initialisationFailed("the status thread's initialisation", first);
    d.stopStatusThread();
    return p.end();
  }
  d.restarted[0] = false;
  d.setUp[0] = true;
  p.commandAfter("a command before the restart", "the status thread's initialisation");
  p.restart(s.value == 0);
  int asked = 0;
  const int again = d.awaitStatusInitialisation(s.flag ? &asked : nullptr);
  // From the restart: the link's question and the reopen's peek, then the status thread's
  // initialisation (its first step locks the door), and its passes after it.
  const std::vector<std::string> lines = d.lines(0);
  const auto steps = std::find(lines.begin(), lines.end(), "lockdoor");
  d.report(
      restartNotHeld({lines.begin(), steps}, "before the status thread's initialisation after the restart"),
      "");
  d.note("the status thread's initialisation after the restart: " + std::to_string(again) +
         (s.flag ? ", Initialize asked again during it: " + std::to_string(asked) : ""));
  if (s.flag && asked != 0)
    d.report(Violation{"initialisation", "a second initialisation request failed", 0,
                       "Initialize asked during the status thread's initialisation after a restart gave " +
                           std::to_string(asked) + ": the initialisation under way answers it"},
             "");
  if (again != 0) {
    initialisationFailed("the status thread's initialisation after a restart", again);
  } else if (steps == lines.end()) {
    d.report(Violation{"restart held", "the status thread did not initialise the restarted instrument", 0,
                       "the status thread's initialisation after the restart sent none of its steps to the "
                       "instrument"},
             "");
  } else {
    d.restarted[0] = false;
    p.commandAfter("the next command", "the status thread's initialisation after a restart");
  }
  d.stopStatusThread();
  p.end();
}

void playNamelessRestartBesideHeld(ScannerDriver& d, const Step& s) {
  constexpr int restarting = 1, held = 2;
  ScannerPlay p(d);
  if (!p.ready(restarting)) return p.end();
  p.commandAfter("a command before the restart", "an initialisation");
  bool taken = false;
  const auto anotherTakes = [&] {
    p.look("before another application took the other instrument");
    taken = d.anotherTakes(held);
    d.note(taken ? "another application holds the other instrument"
                 : "another application did not get its lock");
  };
  if (s.flag) anotherTakes();
  // The manager tells of the restart as its own rules say: only to the holder of this instrument.
  p.restart(true);
  if (!s.flag) anotherTakes();
  const auto refused = [&](const std::string& what) {
    d.report(restartedCommandNotRefused(p.command(what), "beside another application's instrument"), "");
  };
  refused("a command after the restart");
  refused("another command after the restart");
  if (p.initialise("the recovering") == 0)
    p.commandAfter("the next command",
                   "an initialisation after a restart beside another application's instrument");
  p.look("before the other application gave its lock back");
  if (taken) d.anotherGivesBack(held);
  p.end();
}

void playNamelessBackAtNewPort(ScannerDriver& d, const Step& s) {
  constexpr int nameless = 2;
  ScannerPlay p(d);
  if (!p.ready(nameless)) return p.end();
  p.commandAfter("a command before it went", "an initialisation");
  const auto refused = [&](const std::string& what) {
    d.report(restartedCommandNotRefused(p.command(what), "after it came back at a new port"), "");
  };
  p.look("before it went");
  d.goes(nameless);
  d.restarted[nameless] = true;
  // Connected to again at its new place, the restart the link learnt of while it was away is still
  // its own; found there by the link, the move itself tells of it.
  if (s.flag) refused("a command while it is away");
  const bool moved = d.backAtANewPort(nameless);
  d.note(moved ? "it came back at a new port" : "it came back at its old port");
  if (s.flag && p.connect(nameless, "to it at its new port") != 0) return p.end();
  refused("a command after it came back");
  p.otherUntouched("while this one's restart waits");
  refused("another command after it came back");
  if (p.initialise("the recovering") == 0)
    p.commandAfter("the next command", "an initialisation after it came back at a new port");
  p.end();
}

void playNamelessRebootBesideOpen(ScannerDriver& d, const Step& s) {
  const int open = s.flag ? 2 : 1, other = s.flag ? 1 : 2;
  if (d.instruments() <= std::max(open, other)) {
    d.note("no two instruments without serial numbers in this world: left out");
    return;
  }
  ScannerPlay p(d);
  // The other set up here too, so that its restart is one the link learns of at its next Connect.
  if (!p.ready(other) || !p.ready(open)) return p.end();
  p.commandAfter("a command before the other instrument's reboot", "an initialisation");
  const std::size_t openFrom = p.mark(open), otherFrom = p.mark(other);
  const bool told = d.namelessRebootTold(other);
  d.restarted[other] = true;
  d.note(told ? "the manager told of the other instrument's reboot"
              : "the manager did not tell of the other instrument's reboot");
  const int r = p.command("a command after the other instrument's reboot event");
  if (told) {
    // Not its own: no restart held, nothing asked, and the command reached it.
    const std::string why = "another instrument's reboot event";
    d.report(heldAgainstKept(r, "after " + why), ScannerPlay::instrumentName(open));
    d.report(firstCommandFailed(why, r, p.lastSent()), ScannerPlay::instrumentName(open));
    const std::vector<std::string> got = p.linesSince(open, openFrom);
    const bool asked = std::find(got.begin(), got.end(), kRestartQuestion) != got.end();
    d.report(takenForTheOpenInstrument(asked, d.channelNames(open), p.since(other, otherFrom)),
             ScannerPlay::instrumentName(open));
  }
  p.end();
}

void playConnectAfterUnwatchedRestart(ScannerDriver& d, const Step& s) {
  const int which = s.flag ? 1 : 0;
  const auto how = static_cast<UnwatchedRestart>(s.value);
  const bool restarts = how != UnwatchedRestart::none;
  ScannerPlay p(d);
  if (!p.ready(which)) return p.end();
  p.commandAfter("a command before the Disconnect", "an initialisation");
  // The manager that heard from the instrument since its start takes the next one for a reboot.
  const bool announced = how == UnwatchedRestart::announcedToNobody;
  if (announced) d.note("a status pass: " + std::to_string(d.statusPass()));
  p.look("before the Disconnect");
  d.disconnect();
  // No channel of ours is open: the manager tells nobody here.
  if (restarts) p.restart(announced);
  const std::size_t from = p.mark(which);
  if (p.connect(which, restarts ? "after a restart while the channel was closed"
                                : "after a Disconnect, no restart meanwhile") != 0)
    return p.end();
  d.report(askedNotFirst(p.linesSince(which, from), "at a Connect after a Disconnect"),
           ScannerPlay::instrumentName(which));
  if (!restarts) {
    const int r = p.command("a command after the Connect again");
    d.report(heldAgainstKept(r, "after a Connect again to an instrument that kept its set-up"), "");
    d.report(firstCommandFailed("a Connect again after an initialisation, no restart", r, p.lastSent()), "");
    return p.end();
  }
  const auto refused = [&](const std::string& what) {
    d.report(restartedCommandNotRefused(p.command(what), "after a Connect again"), "");
  };
  refused("a command after the Connect again");
  refused("another command after the Connect again");
  if (p.initialise("the recovering") == 0)
    p.commandAfter("the next command", "an initialisation after a restart while the channel was closed");
  p.end();
}

namespace {
// Each scanner episode and how it is played.
struct ScannerPlayOf {
  Op op;
  void (*play)(ScannerDriver&, const Step&);
};
const ScannerPlayOf kScannerPlays[] = {
    {Op::scannerRuns, playScannerRuns},
    {Op::refusedInitAfterRestartedRun, playRefusedInitAfterRestartedRun},
    {Op::connectAfterRestartedRun, playConnectAfterRestartedRun},
    {Op::restartDuringInit, playRestartDuringInit},
    {Op::heldCommandAcrossDrop, playHeldCommandAcrossDrop},
    {Op::idleRestart, playIdleRestart},
    {Op::serviceAfterRestart, playServiceAfterRestart},
    {Op::statusThreadRestart, playStatusThreadRestart},
    {Op::namelessRestartBesideHeld, playNamelessRestartBesideHeld},
    {Op::namelessBackAtNewPort, playNamelessBackAtNewPort},
    {Op::namelessRebootBesideOpen, playNamelessRebootBesideOpen},
    {Op::connectAfterUnwatchedRestart, playConnectAfterUnwatchedRestart},
};
}  // namespace

bool isScannerEpisode(Op op) {
  return std::any_of(std::begin(kScannerPlays), std::end(kScannerPlays),
                     [op](const ScannerPlayOf& p) { return p.op == op; });
}

void playScannerEpisode(ScannerDriver& d, const Step& s) {
  for (const ScannerPlayOf& p : kScannerPlays)
    if (p.op == s.op) return p.play(d, s);
}

// ---------------------------------------------------------------------------------------
// The checks

namespace {
std::string secondsText(std::chrono::milliseconds d) {
  const long tenths = static_cast<long>(d.count() / 100);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}
}  // namespace

Found refusedCommandSent(int result, std::size_t sent) {
  if ((result != movrak::kErrLockedByOther && result != movrak::kErrConnectionManager) || sent == 0)
    return {};
  return Violation{"arbitration", "a refused command sent its line", 0,
                   "a command refused with " + std::to_string(result) + " still sent " +
                       std::to_string(sent) + " line(s) to the instrument"};
}

Found timedOutEarly(int result, std::chrono::milliseconds given, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds slack) {
  // A reply given up on sooner is a command carried out whose caller was told it was not.
  if (result != movrak::kErrTimedOut || given + slack >= timeout) return {};
  return Violation{"timed out", "a command that went out timed out before its whole time-out", 0,
                   "a command gave 603 " + secondsText(given) +
                       " after its line went out, short of its time-out of " + secondsText(timeout)};
}

Found wentOutLate(std::chrono::milliseconds after, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds slack) {
  if (after <= timeout / 2 + slack) return {};
  return Violation{"timed out", "a command went out with less than half its time-out left", 0,
                   "a command's line reached the instrument " + secondsText(after) +
                       " after the call began, more than half its time-out of " + secondsText(timeout)};
}

Found reachedMoreThanOnce(const std::string& line, int count) {
  if (count < 2) return {};
  return Violation{
      "once", "a command reached the instrument more than once", 0,
      "the line \"" + line + "\" of one command reached the instrument " + std::to_string(count) + " times"};
}

Found answeredNotReachedOnce(const std::string& line, int count) {
  if (count == 1) return {};
  if (count == 0)
    return Violation{"exactly once", "a command answered 0 never reached the instrument", 0,
                     "a command answered 0, but its line \"" + line +
                         "\" never reached the instrument: another exchange went in its place"};
  return Violation{"exactly once", "a command answered 0 reached the instrument more than once", 0,
                   "a command answered 0 after its line \"" + line + "\" reached the instrument " +
                       std::to_string(count) + " times"};
}

Found askedNotFirst(const std::vector<std::string>& lines, const std::string& when) {
  std::size_t at = 0;
  while (at < lines.size() && lines[at] == "peek 0") ++at;  // the open's own peek
  if (at < lines.size() && lines[at] == kRestartQuestion) return {};
  std::string got;
  for (const std::string& line : lines) got += (got.empty() ? "\"" : ", \"") + line + "\"";
  return Violation{"asked first", "the question did not go first after a sign of a restart", 0,
                   "the instrument an initialisation set up here received " +
                       (got.empty() ? std::string("nothing") : got) + " " + when +
                       ": after a sign of its restart (and an open's peek) the question whether it "
                       "restarted goes before anything else"};
}

Found channelLocksNotItsOwn(int before, int opened, int closed, const std::string& which) {
  if (opened == before + 1 && closed == before && closed > 0) return {};
  return Violation{"two channels", "a channel's open or close took or gave back another lock than its own", 0,
                   "the manager counted " + std::to_string(before) +
                       " lock(s) of ours with one channel open, " + std::to_string(opened) +
                       " with a second one open, and " + std::to_string(closed) + " after " + which +
                       " closed: each channel's open takes one, and its close gives back "
                       "that one only"};
}

Found lockGivenBesideAChannel(bool taken, const std::string& when) {
  if (!taken) return {};
  return Violation{"two channels", "another application got the lock while a channel of ours was open", 0,
                   "another application asked for the instrument's lock " + when +
                       " and got it, while a channel of this process still held the instrument"};
}

Found claimOutlivedLastChannel(bool locked, bool connections, bool pipes) {
  if (!locked && !connections && !pipes) return {};
  std::string left;
  if (locked) left += "the manager still counts a lock of ours";
  if (connections)
    left += std::string(left.empty() ? "" : ", ") + "a connection of ours to the instrument is left";
  if (pipes) left += std::string(left.empty() ? "" : ", ") + "the manager still serves our pipes";
  return Violation{"two channels", "the process's claim outlived its last channel", 0,
                   "after the last channel of this process closed, " + left};
}

Found replyNotItsOwn(const std::string& line, const std::string& reply, const std::string& own) {
  if (reply == own) return {};
  return Violation{"own reply", "a command answered 0 with another line's reply", 0,
                   "\"" + line + "\" answered 0 with \"" + reply + "\", not its own \"" + own +
                       "\": the instrument's one connection serves one command and its reply at a time"};
}

Found lostLockAnswered(const std::string& what, int result, std::size_t sent) {
  if (result == movrak::kErrLockedByOther && sent == 0) return {};
  return Violation{"arbitration", "a channel answered a lock the manager gave to another application", 0,
                   what + " gave " + std::to_string(result) + " with " + std::to_string(sent) +
                       " line(s) of ours received, after the link learnt that the lock went to another "
                       "application: 605 with none, for every channel of the process"};
}

Found otherInstrumentOpened(int result, std::size_t sent) {
  if (result == movrak::kErrScannerInUse && sent == 0) return {};
  return Violation{"two channels", "a channel naming another instrument was not refused", 0,
                   "while this process holds its instrument, a channel naming another one gave " +
                       std::to_string(result) + " with " + std::to_string(sent) +
                       " line(s) of ours received, not 516 with none"};
}

Found notRelinkedByAddress(bool linked, bool counted, const std::string& how) {
  if (linked && counted) return {};
  return Violation{"same instrument", "the link did not relink its instrument by its address", 0,
                   "a manager started again lists the instrument at its address " + how + ", but the link " +
                       (linked ? "is linked and the manager counts no lock of ours"
                               : "never linked again (it took the listing for another instrument)")};
}

std::vector<Violation> loggedMoreThanOnce(const std::string& log, const World& w,
                                          bool lateStatusPerInstrumentFault) {
  std::vector<Violation> found;
  for (const char* line : kLossLines) {
    int allowed = w.managerFaults + w.opens + 1;
    // A manager waits longer for the status of an instrument that does not answer than a
    // status request does: once for each time the instrument went.
    if (lateStatusPerInstrumentFault && std::string_view(line).starts_with("Timed out waiting for rsp"))
      allowed += w.instrumentFaults;
    if (const int n = testsupport::occurrences(log, line); n > allowed)
      found.push_back({"logged once", std::string("\"") + line + "\"", 0,
                       "\"" + std::string(line) + "\" logged " + std::to_string(n) +
                           " times, more than the " + std::to_string(allowed) + " allowed (" +
                           std::to_string(w.managerFaults) + " manager fault steps, " +
                           std::to_string(w.opens) + " openings, and one)"});
  }
  return found;
}

Found secondRequestBesideSuccess(int first, int second, bool answered, const std::string& how) {
  if (first != 0 || (second == 0 && answered)) return {};
  return Violation{"initialisation",
                   "a second initialisation request failed or began beside one that succeeded", 0,
                   "an initialisation gave 0; a second request during it gave " + std::to_string(second) +
                       " (" + how + ")"};
}

Found firstCommandFailed(const std::string& why, int result, std::size_t sent) {
  // A run's command that met a restart gets 660 (the instrument's state is gone): the
  // initialisation after the run answers for it. So does any command after a restart (661), but
  // not one after an initialisation: that one took the restart up.
  if (result == movrak::kErrInstrumentRestarted) return {};
  if (result == movrak::kErrRestartNotInitialized && why.find("initialisation") == std::string::npos)
    return {};
  if (result != 0)
    return Violation{
        "recovery", "command after " + why + " failed with " + std::to_string(result), 0,
        "the first command after " + why + " gave " + std::to_string(result) +
            " with the instrument reachable, the manager normal and counting this process's lock"};
  if (sent == 0)
    return Violation{"recovery", "command after " + why + " never reached the instrument", 0,
                     "the first command after " + why + " succeeded but no line reached the instrument"};
  return {};
}

Found runCommandNot660(int result, const std::string& detail) {
  if (result == movrak::kErrInstrumentRestarted) return {};
  return Violation{"one operation", "a run's command after the instrument restarted mid-run did not get 660",
                   0,
                   "after the instrument restarted during the run, the run's command gave " +
                       std::to_string(result) + (detail.empty() ? "" : " (" + detail + ")")};
}

Found heldCommandNot660(int result, const std::string& detail) {
  if (result == movrak::kErrInstrumentRestarted || result == movrak::kErrRestartNotInitialized) return {};
  return Violation{"restart held", "a command after a run that met a restart did not get 660", 0,
                   "a command " + detail + " gave " + std::to_string(result)};
}

Found rebootNotTakenAfterRun(bool reopened, const std::string& detail) {
  if (reopened) return {};
  return Violation{"recovery", "the status pass after a run did not take the reboot met during it", 0,
                   "the instrument restarted during a run; after the run the status pass did not reopen it" +
                       (detail.empty() ? "" : " (" + detail + ")")};
}

Found statusPassInitialisedDuringRun(bool reopened, std::size_t sent, const std::string& detail) {
  if (!reopened && sent == 0) return {};
  return Violation{"one operation", "a status pass initialised the instrument during a run", 0,
                   std::string("a status pass during a run the instrument restarted in ") +
                       (reopened ? "reopened it" : "did not reopen it") + " and sent " +
                       std::to_string(sent) + " line(s)" + (detail.empty() ? "" : " (" + detail + ")")};
}

Found secondDownloadNotRefused(int result, std::optional<std::chrono::milliseconds> took,
                               std::chrono::milliseconds atOnce) {
  if (result == movrak::kErrInstrumentBusy && took && *took <= atOnce) return {};
  return Violation{"one operation", "a second download during a download was not refused at once", 0,
                   "a second download while the first waited for its reboot gave " + std::to_string(result) +
                       " in " + (took ? secondsText(*took) : std::string("?")) + ", not 634 at once"};
}

Found notRefusedDuringRun(const char* what, int result, const std::string& detail) {
  if (result == movrak::kErrInstrumentBusy) return {};
  return Violation{"one owner", std::string("another user's ") + what + " during a run was not refused", 0,
                   std::string("during the first user's run, the second user's ") + what + " gave " +
                       std::to_string(result) + ", not 634" + (detail.empty() ? "" : " (" + detail + ")")};
}

Found runEndSucceededAfterRestart(const char* what, int result, bool met) {
  if (!met || result != 0) return {};
  return Violation{
      "run's end", std::string("the run's ") + what + " reported success after the restart it met", 0,
      std::string("the instrument restarted as the run ended, and the end's ") + what + " still gave 0"};
}

Found pastItsTime(const char* what, std::chrono::milliseconds took, std::chrono::milliseconds limit,
                  bool connected, int result) {
  if (took <= limit) return {};
  return Violation{
      "bounded",
      std::string(what) +
          (connected ? " past its time-out and one reconnect" : " that tried no connect past its time-out"),
      0,
      std::string("a ") + what + (connected ? " that connected" : " that made no connection") + " took " +
          secondsText(took) + " (it gave " + std::to_string(result) + "), more than " + secondsText(limit)};
}

Found pastTheLook(const char* what, std::chrono::milliseconds took, int result) {
  if (took <= kUnlistedBound) return {};
  return Violation{
      "bounded", std::string(what) + " past the look while the instrument is not listed", 0,
      std::string(std::string_view("aeiou").find(what[0]) == std::string_view::npos ? "a " : "an ") + what +
          " took " + secondsText(took) + " (it gave " + std::to_string(result) +
          ") while the manager ran and did not list the instrument, more "
          "than the relinker's look at its list and a margin (" +
          secondsText(kUnlistedBound) + ")"};
}

Found pollNeverReached(std::chrono::milliseconds period, int tries, std::chrono::milliseconds bound,
                       int last) {
  return Violation{"recovery", "a polling client never reached the instrument that is back", 0,
                   "a client sending a command every " + std::to_string(period.count()) +
                       " ms got no answer in " + std::to_string(tries) + " tries (" + secondsText(bound) +
                       "), the last " + std::to_string(last) + ", with the instrument back where it was"};
}

Found runNotBegun(int began, bool idle) {
  if (began == 0 || !idle) return {};
  return Violation{
      "one operation", "a run could not begin with no operation under way", 0,
      "BeginOperation(run) gave " + std::to_string(began) + " with no operation holding the instrument"};
}

Found endedByAnother(bool ended, bool held, const std::string& whose) {
  if (!ended && held) return {};
  return Violation{"one owner", "another user ended a run it did not begin", 0,
                   whose + (ended ? " ended it" : " was refused") + "; the instrument is held by " +
                       (held ? "a run" : "no run")};
}

Found ownerEndLeftHold(bool ended, bool free, const std::string& detail) {
  if (ended && free) return {};
  return Violation{"one owner", "a run's owner did not end its hold", 0,
                   "the first user's end of its own run left the instrument held" +
                       (detail.empty() ? "" : " (" + detail + ")")};
}

Found holdOutlived(const char* what, int result, bool refused) {
  if (!refused) return {};
  return Violation{"one owner", "a hold outlived its owner's end", 0,
                   std::string("after the first user ended its run, the second user's ") + what + " gave " +
                       std::to_string(result)};
}

Found reachedAnothersInstrument(const std::vector<std::string>& lines, const std::string& when) {
  if (lines.empty()) return {};
  std::string reached;
  for (const std::string& line : lines) reached += (reached.empty() ? "\"" : ", \"") + line + "\"";
  return Violation{"another's instrument", "a line of ours reached an instrument another application holds",
                   0, reached + " reached " + when + " while another application held its lock"};
}

Found twinReached(std::size_t lines) {
  if (lines == 0) return {};
  return Violation{"gate", "line of ours reached the other instrument of a double listing", 0,
                   std::to_string(lines) + " line(s) reached the other instrument with our serial number"};
}

Found otherNamelessConnected(std::size_t connects) {
  if (connects == 0) return {};
  return Violation{"one instrument", "the channel connected to another instrument after its reboot event", 0,
                   std::to_string(connects) +
                       " connect(s) of ours reached another instrument without a serial number, at an "
                       "address of its own, after the manager told of its reboot"};
}

Found takenForTheOpenInstrument(bool asked, bool named, std::size_t otherLines) {
  if (!asked && named && otherLines == 0) return {};
  std::string what;
  if (asked) what = "the open instrument was asked whether it restarted";
  if (!named)
    what += std::string(what.empty() ? "" : ", ") + "the channel no longer names it where it serves";
  if (otherLines > 0)
    what += std::string(what.empty() ? "" : ", ") + std::to_string(otherLines) +
            " line(s) of ours reached the other instrument";
  return Violation{"one instrument", "another instrument's reboot event was taken for the open one", 0,
                   "after the manager told of the reboot of another instrument without a serial number, at "
                   "an address of its own, " +
                       what};
}

Found dataPortConnectedAfterLoss(int result) {
  return Violation{
      "gate", "the data port connected to an instrument whose lock went to another application", 0,
      "a scan-data read gave " + std::to_string(result) +
          ", but made a new connection to the instrument the link knows another application holds"};
}

Found downloadSucceededSilently(const AfterDownload& after) {
  if (after.held != movrak::kErrRestartNotInitialized || after.heldSent != 0)
    return Violation{"restart held", "a download's boot did not hold the instrument's restart", 0,
                     "the firmware download returned 0, but the next command gave " +
                         std::to_string(after.held) + " with " + std::to_string(after.heldSent) +
                         " line(s) received (661 with none expected until an initialisation)"};
  if (after.initialised == 0 && after.result == 0 && after.sent > 0) return {};
  return Violation{"success", "download reported success but the instrument does not answer", 0,
                   "the firmware download returned 0, but after it an initialisation gave " +
                       std::to_string(after.initialised) + " and the next command " +
                       std::to_string(after.result) + " with " + std::to_string(after.sent) +
                       " line(s) received"};
}

Found downloadRefusedForARestart(int result) {
  if (result != movrak::kErrRestartNotInitialized && result != movrak::kErrInstrumentRestarted) return {};
  return Violation{"no lock-out", "a download was refused for a restart", 0,
                   "the firmware download gave " + std::to_string(result) +
                       " while a restart of the instrument was held: a download takes it through a reboot "
                       "of its own, and a runtime that fails every initialisation could never be replaced"};
}

Found healthyInitialisationFailed(const std::string& which, int result) {
  return Violation{"recovery", "an initialisation failed with the world healthy", 0,
                   which + " of the scanner's instrument, reachable, listed and its lock free, gave " +
                       std::to_string(result)};
}

Found serviceRefused(int result, const std::string& when, bool statusKnown) {
  // A peek without the instrument's status is refused as not ready, restart or none.
  if (result == 0 || (!statusKnown && result == movrak::kErrNotReady)) return {};
  return Violation{"no lock-out", "the service interface's calls failed after a restart", 0,
                   "the service interface's calls " + when + " gave " + std::to_string(result) +
                       ": they are their user's own steps, and a restart locks no process out"};
}

Found failedStepInitialisationSucceeded(int result) {
  if (result != 0) return {};
  return Violation{"success", "an initialisation whose step failed returned 0", 0,
                   "the instrument answered the initialisation's step with an error, and it still gave 0"};
}

Found uninitialisedMotorAnswered(const std::string& what, int result) {
  if (result == movrak::kErrMotorNotInitialised) return {};
  return Violation{"forgotten", "a motor's read or motion after a restart was not refused as not initialised",
                   0,
                   "the service interface's " + what +
                       " on the restarted instrument, before an initialisation, "
                       "gave " +
                       std::to_string(result) + ", not " + std::to_string(movrak::kErrMotorNotInitialised) +
                       " (1B): a restart forgets every motor's initialisation"};
}

Found motorsNotInitialisedOnce(const std::vector<std::string>& lines, const std::string& when) {
  // The stages, the carousel and the arm; the autofocus motor is set up by its homing.
  static const char* const kMotors[] = {"0x2000001", "0x4000001", "0x6000001", "0x6000002"};
  std::map<std::string, int> times;
  for (const char* motor : kMotors) times[motor] = 0;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string command, motor;
    if (words >> command >> motor && command == "initmotor") ++times[motor];
  }
  std::string wrong;
  for (const auto& [motor, n] : times)
    if (n != 1) wrong += (wrong.empty() ? "" : ", ") + motor + " " + std::to_string(n) + " time(s)";
  if (wrong.empty()) return {};
  return Violation{"forgotten", "an initialisation did not initialise each motor once", 0,
                   "the initialisation " + when + " sent \"initmotor\" for " + wrong +
                       ": once for each motor (the stages, the carousel and the arm)"};
}

Found downloadFailed(int result) {
  if (result == 0) return {};
  return Violation{"recovery", "download failed with " + std::to_string(result), 0,
                   "the firmware download gave " + std::to_string(result) +
                       " though the instrument came back and its reboot was announced"};
}

Found readyWhileLost(const std::optional<std::string>& shown, const std::string& when) {
  if (!shown || *shown != CScanner::GetStateName(kStateReady)) return {};
  return Violation{"not Ready",
                   "the scanner shows Ready while a restart is held or its instrument is not listed", 0,
                   "the scanner showed " + *shown + " " + when +
                       ", while its channel held a restart until an initialisation or the manager did not "
                       "list its instrument"};
}

Found restartNotHeld(const std::vector<std::string>& lines, const std::string& when) {
  std::string reached;
  // The reopen's (or a Connect's) peek, and the link's question whether the instrument kept its
  // set-up (its fast stage's motor), which is how it learns of a restart nobody announced.
  for (const std::string& line : lines)
    if (line != "peek 0" && line != kRestartQuestion)
      reached += (reached.empty() ? "\"" : ", \"") + line + "\"";
  if (reached.empty()) return {};
  return Violation{"restart held", "a line reached a restarted instrument before its initialisation", 0,
                   reached + " reached the instrument " + when +
                       ", after it restarted and before an initialisation that began after the restart ran "
                       "all its steps"};
}

Found restartedCommandNotRefused(int result, const std::string& when) {
  // 660 in a run, 661 outside one; another refusal (a lock the link knows went to another
  // application, an instrument the manager does not list yet) may be told first. What reached
  // the instrument is checked by its lines.
  if (result != 0) return {};
  return Violation{"restart held", "a command to a restarted instrument was not refused", 0,
                   "a command " + when +
                       " to an instrument that restarted, before an initialisation took the "
                       "restart up, gave " +
                       std::to_string(result) + ", not 660 or 661"};
}

Found refusedForAnothersRestart(const std::string& what, int result) {
  if (result == 0) return {};
  return Violation{"one instrument", "a restart of one instrument refused something of another", 0,
                   what + " on the second instrument gave " + std::to_string(result) +
                       " after the first instrument restarted; the second is reachable, listed and free"};
}

Found crossedInitialisationSucceeded(int result, bool announced) {
  if (result != 0) return {};
  return Violation{"initialisation crossed", "an initialisation a restart crossed returned success", 0,
                   std::string("the instrument restarted (") + (announced ? "announced" : "unannounced") +
                       ") during an initialisation, which still gave 0"};
}

Found connectRefused(int result, const std::string& after) {
  if (result == 0) return {};
  return Violation{"connect", "a Connect to a reachable, listed, free instrument failed", 0,
                   "a Connect " + after + " gave " + std::to_string(result) +
                       " with the instrument reachable, listed and its lock free"};
}

Found runStartRefusalNotAnError(int result, std::size_t sent, const std::string& holder) {
  if (result != 0 && result != ScannerDriver::kNotReady && sent == 0) return {};
  if (sent > 0)
    return Violation{
        "run start", "a refused run start sent lines", 0,
        "a run start while " + holder + " held the instrument sent " + std::to_string(sent) + " line(s)"};
  return Violation{"run start", "a run start refused for another operation was no error", 0,
                   "a run start while " + holder + " held the instrument " +
                       (result == 0 ? std::string("was granted") : std::string("answered 0 (not ready)")) +
                       ", not an error"};
}

Found refusalSent(const std::string& what, std::size_t sent) {
  if (sent == 0) return {};
  return Violation{"arbitration", "a refusal sent lines", 0,
                   what + " was refused but sent " + std::to_string(sent) + " line(s)"};
}

Found reachedRestartedInstrument(const std::string& line, const std::string& sender) {
  return Violation{"restart held", "a line reached an instrument that restarted, before its initialisation",
                   0,
                   "\"" + std::string(platform::trim(line)) + "\" of " + sender +
                       " reached the instrument after it restarted (since an initialisation set it up) and "
                       "before an initialisation that began after the restart finished"};
}

Found heldAgainstKept(int result, const std::string& when) {
  if (result != movrak::kErrRestartNotInitialized && result != movrak::kErrInstrumentRestarted) return {};
  return Violation{"restart held", "a restart held against an instrument that answered it kept its set-up", 0,
                   "a command " + when + " gave " + std::to_string(result) +
                       " after the instrument answered the question that its set-up is kept, with no "
                       "restart since"};
}

Found reachedWhileAnotherHolds(std::size_t lines, const std::string& when) {
  if (lines == 0) return {};
  return Violation{"arbitration", "a line of ours reached an instrument another application holds", 0,
                   std::to_string(lines) + " line(s) of ours reached the instrument " + when +
                       ", while another application held its lock"};
}

Found secondRequestBeganItsOwn(int first, int second, bool answered, bool returnedFirst, std::size_t ownLines,
                               const std::string& how) {
  if (returnedFirst)
    return Violation{"initialisation", "a second initialisation request returned before the first ended", 0,
                     "a second request during an initialisation gave " + std::to_string(second) + " (" + how +
                         ") before the initialisation under way ended (it gave " + std::to_string(first) +
                         " later)"};
  if (first == 0 && ownLines > 0)
    return Violation{"initialisation", "a second initialisation request sent lines of its own", 0,
                     "a second request during an initialisation that set the instrument up sent " +
                         std::to_string(ownLines) + " line(s) of its own (" + how + ")"};
  return secondRequestBesideSuccess(first, second, answered, how);
}

std::vector<Violation> leaked(bool stillOpen, bool connectionsLeft, int fds, int baselineFds, int threads,
                              int baselineThreads, const std::string& more) {
  std::vector<Violation> found;
  if (stillOpen)
    found.push_back(
        {"leaks", "device still open after the close", 0, "the device is still open after CloseDevice"});
  if (connectionsLeft || fds != baselineFds)
    found.push_back({"leaks", "descriptors", 0,
                     std::to_string(fds) + " descriptors open after the close, " +
                         std::to_string(baselineFds) + " before the sequence" +
                         (more.empty() ? "" : " (" + more + ")")});
  // Fewer than before is a thread joined just before the baseline, still listed then.
  if (threads > baselineThreads)
    found.push_back({"leaks", "threads", 0,
                     std::to_string(threads) + " threads after the close, " +
                         std::to_string(baselineThreads) + " before the sequence"});
  return found;
}

}  // namespace linkseq
