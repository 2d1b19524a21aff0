#pragma once
// Generated sequences against the instrument link: a seeded generator draws faults of the
// connection manager and of the instrument, and the operations the scanner runs on the
// channel, and checks the link's invariants after every step. What the world is, its episodes
// and its invariants are the model's (LinkWorld.h), shared with the sequences that play it with
// the real programs; this is what both speak (the steps, their bounds, the draws, the outcome),
// and the driver that plays the model in process, against fakes.
//
// The fakes' world: the simulated instrument behind a TCP relay (which can drop, hang and
// move, and reset the connections it holds, closing its ends of them at once as an instrument
// that goes down at once does; the instrument serves one connection at a time, the others wait
// in its backlog, and it answers a command as late as the sequence asks, so that a restart can
// meet a command waiting for its reply), a fake connection manager that lists the relay (its
// ways are settings, kept by the next manager unless it comes back with ways of its own), another
// application that connects to the instrument directly (so that every connection the relay takes
// is ours), a second instrument with our serial number (for the double listing), and one CLanComm
// channel opened on it (now and then a second one of this process beside it); and, for the
// scanner's episodes, a scanner (CScanner, on the simulated board) on two instruments of its own
// with their device commands, each behind a relay of its own. Every line the instrument receives
// is checked the moment it arrives against what the manager counts (arbitration, once, restart
// held), every command answered 0 against the lines it sent (exactly once), every connection the
// relay takes against what the link's gate says (gate), and every call runs on a thread of its
// own against its bound.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "LinkFixture.h"
#include "link/LinkGate.h"

class CLanComm;

namespace linkseq {

using namespace std::chrono_literals;

// The bounds, in one place. The channel's time-out is set to the sequence's command
// time-out after each open (kDefaultCommandTimeout unless drawn or set); a reconnect to a
// refused port costs two tries 3 s apart.
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout = 2000ms;
inline constexpr std::chrono::milliseconds kReconnect = 3000ms;
inline constexpr std::chrono::milliseconds kMargin = 2000ms;
// A call while a manager that runs does not list the instrument: the relinker's fresh look at
// the list, and a margin; never the call's own time-out.
inline constexpr std::chrono::milliseconds kUnlistedBound = LinkGate::kLookAgain + kMargin;
// The link's rest after an unreachable instrument, shortened for the sequences.
inline constexpr std::chrono::milliseconds kRest = 3000ms;
// The relinker's pace while it looks for a manager.
inline constexpr std::chrono::milliseconds kRelinkPace = 3000ms;
// The longest the link's relinker waits for one reply of a manager (the manager's own reply
// time-out): a request a silent manager took is given up only then.
inline constexpr std::chrono::milliseconds kManagerReplyWait = 30000ms;
// A command (from the moment it holds the command mutex) and a status pass. One that went out
// waited at most half its time-out before (else it is not sent), then its whole time-out.
constexpr std::chrono::milliseconds commandBound(std::chrono::milliseconds timeout) {
  return timeout + timeout / 2 + kReconnect + kMargin;
}
// A status pass: the manager's status of the instrument within the time-out, then (after
// a reboot it found) a command of its own.
constexpr std::chrono::milliseconds statusPassBound(std::chrono::milliseconds timeout) {
  return timeout + commandBound(timeout);
}
// The command time-out of a seed's sequence: 2 to 8 s, in half seconds.
std::chrono::milliseconds drawCommandTimeout(std::mt19937& rng);
// How long a polling client may take to reach an instrument that is back: the rest, one
// poll period, and one command.
constexpr std::chrono::milliseconds pollBound(std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds period) {
  return kRest + period + commandBound(timeout);
}
// How long the application that holds the lock waits for the instrument's answer: the link
// learns of the lost lock at its relink pace (a try of up to four requests at the manager's
// `slow` pace), and lets go of the instrument after one command of ours at most.
constexpr std::chrono::milliseconds otherUseBound(std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds slow) {
  return kRelinkPace + 4 * slow + commandBound(timeout);
}

// The lines that tell of a lost manager, each allowed once per loss.
inline constexpr const char* kLossLines[] = {
    "The Connection Manager went away",
    "Connecting to the Connection Manager again.",
    "Timed out waiting for rsp from Connection Manager",
    "Error writing message to Connection Manager",
    "Connected to Connection Manager.",
};

enum class Op {
  timeout,  // value: the channel's command time-out in ms (a seed's first step)
  managerStop,
  // flag (every start): the new manager lost its runtime folder and knows no lock; else it
  // holds the last one's locks for their living holders for a grace period
  managerStart,              // a new manager
  managerStartSlow,          // ... that answers late (value: ms)
  managerStartHelloOnly,     // ... that answers everything but lock requests
  managerStartSilent,        // ... that answers nothing
  managerStartTurningAway,   // ... that drops each new client before answering its hello
  managerStartListingTwice,  // ... that lists another place with the same serial number first
  managerStartUnlisted,      // ... that does not list the instrument
  // The instrument switched off as the manager restarts (its set-up gone with it): value 0, the new
  // manager does not list it; 1, it lists another serial number at its address instead. flag: the
  // new manager lost its runtime folder and knows no lock.
  instrumentGone,
  // The instrument gone so is back (restarted) and the running manager lists it again.
  instrumentListedAgain,
  // flag: forgetting every lock; another application asks for the lock at once, and
  // (given it) sends a command of its own while we stay idle
  managerRestartOtherAsks,
  managerSlow,  // value: reply delay in ms
  managerSilent,
  managerHelloOnly,  // answers everything but lock requests
  managerTurnsAway,  // drops each new client before answering its hello
  managerNormal,
  otherTakes,  // ... and uses the instrument
  otherUses,
  otherGivesBack,
  instrumentHang,
  instrumentResume,
  instrumentDrop,
  instrumentBack,
  instrumentReboot,  // flag: onto a new port (also while no manager runs)
  // value: commands from other threads during the restart; flag: new port; alongside: a
  // status pass as the reboot is announced
  download,
  // a download; a second one on another thread while it waits for its reboot; the reboot,
  // with a status pass
  downloadTwice,
  // value: the commands of one run (an operation that holds the instrument); flag: the
  // instrument reboots mid-run and a status pass comes, and one after the run ends
  run,
  // value: the commands of the first of two users' run; flag: the first is released mid-run
  // (after half of them)
  twoUsers,
  commands,    // value: threads; flag: in the background (joined later)
  scanReads,   // value: reads, one after another, without the command mutex; flag: in the background
  idle,        // value: relink paces with no call of ours
  statusPass,  // flag: in the background
  abort,
  poll,          // value: a client's period in ms: commands until one reaches the instrument
  statusCycles,  // value: passes of the status thread, at its own pace (3 s apart)
  initialise,    // value: other threads' commands started just before it (left running)
  reopen,
  closeAndOpen,
  join,
  healAndCheck,
  heal,  // the world only, as replays end
  // value: how long (in % of the link's command time-out) a restarted manager takes to
  // confirm the lock, from the relinker's request; a command comes to the gate at that request,
  // its reply coming in 60% of its time-out (flag: in 120%, after it)
  lateAdmission,
  managerWithoutStatus,  // the manager lists the instrument but has no status of it
  managerWithStatus,
  // value: status passes (without the command mutex, as the scanner's readiness checks and
  // scan-data flush make them) started while a command waits for its slow reply
  passesDuringCommand,
  // value: the commands of one run; its end (a status pass, a data flush, a status pass and its
  // last command, as the scanner ends a scan) meets a restart of the instrument at its port.
  // flag: announced by the manager's reboot event (else the instrument just drops and comes
  // back); alongside: the restart meets the end's last command waiting for its reply (else the
  // flush, before its data read)
  runEndRestart,
  // The scanner's own episodes, through the entries its callers use (its run hook with the
  // run's owner, InitializeSync, its channel's open and close), on instruments of its own: the
  // first, and a second with another serial number (none, in the fakes' world).
  // value: the commands of each run; two users' runs, a start refused while the other's run holds
  // the instrument and one while another operation holds it
  scannerRuns,
  // value: how the manager refuses the initialisation before its steps (Refusal); flag: the
  // restart the run met announced by the manager's reboot event; then a run
  refusedInitAfterRestartedRun,
  // flag: the second instrument connected and used before the run met the restart
  connectAfterRestartedRun,
  // flag: the restart (after the reply to the initialisation's first motor command) announced
  restartDuringInit,
  // a command outside a run whose reply the instrument holds while it drops and comes back
  // unannounced at its port; then a client polls
  heldCommandAcrossDrop,
  // an initialisation with two steps of its own (the first answered late); during it, from other
  // threads, a second request, a command, and a resume followed by a command
  initialiseTwice,
  // value (IdleRestart): how the manager tells of a restart of the idle scanner's instrument,
  // after a command reached it: at once, not at all, or after the next command; flag: the second
  // instrument's (in the fakes' world it has no serial number)
  idleRestart,
  // value: the restart of the idle scanner's instrument announced (0) or not (1); then a process's
  // service interface calls, connected again between them; flag: then a download
  serviceAfterRestart,
  // value: the restart of the scanner's instrument announced (0) or not (1), with the scanner's
  // status thread running (Initialize); flag: Initialize asked again during the status thread's
  // initialisation after the restart
  statusThreadRestart,
  // Two instruments without serial numbers at addresses of their own (the programs' world): the
  // scanner on one, which restarts, while another application holds the other; flag: it took the
  // lock before the restart (else after it)
  namelessRestartBesideHeld,
  // The scanner's instrument without a serial number killed and started again at a new port the
  // manager hands out (the programs' world); flag: a command while it is away, and the scanner
  // connects to it there again
  namelessBackAtNewPort,
  // Two instruments without serial numbers at addresses of their own (the programs' world): the
  // scanner on one, set up by an initialisation, while the other restarts and the manager tells this
  // process of its reboot; flag: the scanner on the third (else the second)
  namelessRebootBesideOpen,
  // value (UnwatchedRestart): the scanner's instrument, set up by an initialisation, restarts while
  // its channel is closed (a Disconnect), its reboot announced to nobody here, or unannounced, or
  // does not restart; then a Connect again; flag: the second instrument (else the first)
  connectAfterUnwatchedRestart,
  // value: which of the restart's episodes on the channel (linkRestartEpisode): the instrument
  // restarts at its port after an initialisation set it up, and what follows shows the restart
  // held until an initialisation that began after it ran all its steps, and no longer
  linkRestart,
  // value: which of the channel's own episodes (linkChannelEpisode): a channel opened again after
  // its instrument restarted unwatched, a download, two channels of this process, a connection
  // reset found at a command's send, a serial number that appears or vanishes at the address
  linkChannel,
};

struct Step {
  Op op = Op::join;
  int value = 0;
  bool flag = false;
  bool alongside = false;

  // One line, as printed and as a replay lists it ("manager slow 1900", "commands 2 in
  // the background" ...).
  std::string text() const;
  static std::optional<Step> parse(std::string_view text);
};

struct Violation {
  std::string invariant;  // arbitration, bounded, logged once, recovery, leaks
  std::string kind;       // the invariant and what broke it, to tell failures apart
  int step = 0;           // 1-based step where it showed (the replay runs up to here)
  std::string detail;
};

struct Settings {
  std::vector<std::uint32_t> seeds;
  int steps = 40;
  std::chrono::seconds budget{25};  // per sequence: no new step is drawn after it
  // Overridden by ZEVA_LINK_SEQ_SEEDS (numbers separated by blanks or commas),
  // ZEVA_LINK_SEQ_STEPS and ZEVA_LINK_SEQ_SECONDS.
  static Settings fromEnvironment(std::vector<std::uint32_t> defaultSeeds,
                                  std::chrono::seconds defaultBudget = std::chrono::seconds(25));
};

// A step that may be drawn, and how often against the others (when allowed at all).
struct Choice {
  int weight;
  bool allowed;
  Step step;
};
// One of the allowed choices, by weight; `none` when none is allowed.
Step drawOne(const std::vector<Choice>& choices, std::mt19937& rng, Step none);

// The steps of a sequence, one at a time: exactly `steps` when given, else the command
// time-out (drawn), then steps drawn by `draw` while `settings` allows, with a heal and
// check every 6 to 11 steps (`holdHeal`, given how
// many steps it is overdue, may put it off a little).
class StepSource {
 public:
  StepSource(const Settings* settings, const std::vector<Step>* steps, std::mt19937& rng);
  std::optional<Step> next(const std::function<Step()>& draw,
                           const std::function<bool(int overdue)>& holdHeal = nullptr);

 private:
  int healAfter();
  const Settings* settings_;
  const std::vector<Step>* steps_;
  std::mt19937& rng_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t taken_ = 0;
  int healIn_ = 0;
};

struct Outcome {
  std::optional<std::uint32_t> seed;  // none for a replay
  std::vector<Step> steps;
  std::vector<std::string> notes;  // what each step gave
  std::vector<Violation> violations;
  std::chrono::milliseconds elapsed{0};
  std::string log;  // the link's log of the sequence (in the folder given)

  bool failed() const { return !violations.empty(); }
  // The seed, the violations and every step (one line each), and the steps up to the last
  // violation as a replay list.
  std::string report() const;
  // The steps up to the last violation.
  std::vector<std::string> replaySteps() const;
};

// A sequence drawn from `seed`, in a world of its own whose files go to `folder` (the
// test's registry and runtime folders must be set already).
Outcome runSeed(std::uint32_t seed, const Settings& settings, const std::string& folder);
// Exactly these steps (lines as Step::text gives them), then a heal of the world, the
// close and the leak check.
Outcome replay(const std::vector<std::string>& steps, const std::string& folder);
// What the channel's lock record says, for a violation's text (", lock record held (count
// 1)"; ", device closed" without a table), read under the link's lock.
std::string lockRecordState(const CLanComm& comm);
// Shorter step lists that still break `kind`, found by leaving steps out and replaying,
// for at most `budget`; the shortest found.
std::vector<std::string> shrink(std::vector<std::string> steps, const std::string& kind,
                                const std::string& folder, std::chrono::seconds budget);

// A sequence that broke an invariant (or guards one), replayed step by step.
struct Replay {
  const char* name;
  std::vector<std::string> steps;
};
void PrintTo(const Replay& r, std::ostream* os);
// `own`, then the replays both worlds play alike.
std::vector<Replay> withSharedReplays(std::vector<Replay> own);

}  // namespace linkseq
