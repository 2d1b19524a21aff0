#pragma once
// The world of the link's generated sequences, as both of their drivers play it: in process
// against fakes (LinkSequence.h) and against the real programs (the process sequences of the
// end-to-end tests). One model serves both: the world's state and what each step does to it,
// the catalogue of episodes (a fault and the follow-ups that show its recovery), and the
// invariants, as checks of what a driver observed. A driver only makes a step happen in its
// world and says what it saw; a new party is added here once, and each driver learns how to
// play it.
//
// The world: an instrument (which can hang, drop, come back where it was or on a new port, and
// restart, announced by the manager's reboot event or not), a connection manager that lists it
// (which can stop, start afresh, be slow or silent, answer everything but locks, drop each new
// client before its hello, list the instrument twice with another place first, not list it, or
// have no status of it; started again it holds the locks of living holders for a grace period,
// unless it lost its runtime folder), another application that takes the lock, drives the
// instrument and gives the lock back, and one channel of ours on the instrument (closed and opened
// again, and now and then a second one of this process beside it), with a command time-out drawn
// per seed (2 to 8 s; a replay may set it with its first step) and a rest of kRest after an
// unreachable instrument. The channel's callers are command threads, the status thread,
// initialisations, reopens, downloads (two at once, too), runs (an operation that holds the
// instrument, two users of the scanner in this process each owning its own), a data reader
// (scan-line reads without the command mutex) and an idle holder (no call for several relink
// paces). Beside it, the process's one scanner as its callers drive it (its run hook with the run's
// owner, InitializeSync, or Initialize with its status thread, its channel's open and close, and a
// service process's calls and download) on instruments of its own: a first one, and a second with
// another serial number (none, in the fakes' world); one process holds one instrument, so the
// channel above lets go of its own meanwhile.
//
// Invariants, for every party (each driver checks those its world can show):
//  - arbitration: no command line reaches the instrument while the manager is up and does
//    not count this process's lock; none after the link was told that the lock went to another
//    application, until an initialisation or a reopen took it again; a refused command (605,
//    or a manager error) sends nothing.
//  - other application: while another application holds the lock at a manager that answers,
//    it connects to the instrument and gets the answer to a command within the link's relink
//    pace and one command of ours.
//  - bounded: no command takes longer than its own time-out plus one reconnect, with a margin
//    (commandBound; one that went out, its whole time-out after what it waited to go out), and
//    no status pass longer than the manager's time-out and such a command (statusPassBound).
//    Tighter: a command or data read that tried no connect ends within its time-out and 0.5 s;
//    a status pass during a rest (at a manager that answers) returns within 1 s and connects
//    nothing. While a manager that runs does not list the instrument, every command, status pass and
//    initialisation returns within the relinker's fresh look at the list and a margin (kUnlistedBound),
//    never after its own time-out.
//  - logged once per loss: each of the link's manager-loss lines appears no more often than
//    once per manager fault step, once per opening of the device, and once more.
//  - recovery: after a heal and an initialisation the manager counts this process's lock and
//    the next command succeeds with its line received; with the world healthy and the lock
//    counted, the first command after an initialisation, a reopen, a reboot event, or a firmware
//    download the instrument came back from succeeds; a client that polls an instrument that is
//    back where it was reaches it within the rest and a margin.
//  - success: a call that returns success did what it says (a download that returns 0 booted
//    the instrument, whose restart is held until an initialisation, after which it answers; an
//    abort that returns 0 was posted).
//  - gate: no connection of ours reaches the instrument while the link refuses it, nor while a
//    data read finds the lock gone to another application, nor while a manager that runs does
//    not list it; no line of ours reaches the other instrument of a double listing.
//  - initialisation: one that returns 0 at a manager that is up and lists the instrument leaves
//    the manager counting this process's lock.
//  - one operation: no status pass takes the reboot of a download in progress, nor sends a line
//    of its initialisation while a run holds the instrument (the run's commands get 660 after
//    the reboot, and the first status pass after the run takes it); a second download meanwhile
//    gets 634 at once.
//  - run's end: a run whose end (its data flush, status passes and last command) meets a
//    restart of the instrument, announced or not, reports success for no step that met it (one
//    under way as the instrument went, or one after the restart was announced); an announced
//    one is the run's: held until an initialisation (below), the first status pass after the
//    run takes the reboot, and an initialisation then recovers.
//  - idle holder: with no call of ours, the link lets go of the instrument's connection within
//    its relink pace after the manager gave the lock to another application.
//  - lock kept: a lock this process held survives a restart of a manager that keeps locks.
//  - one owner: an operation is its owner's: another user's run start, initialisation and
//    download during it are refused with 634 and send nothing, and its end ends nothing.
//  - once: no command reaches the instrument more than once.
//  - exactly once: a command answered 0 reached the instrument exactly once: its own line, never
//    sent twice and never left out (another exchange, such as the question asked before it on a
//    fresh connect or on its retry, never goes in its place).
//  - restart held: after a run met a restart, no line of ours but the reopen's and the
//    initialisation's reaches the instrument until an initialisation began; commands get 660.
//  - timed out: a command told it timed out (603) either sent nothing or was given its whole
//    time-out after its line reached the instrument; one that waited at the gate goes out only
//    with half its time-out left.
//  - status pass: a status pass that reconnects the instrument never takes the connection from
//    a command waiting for its reply.
//  - nothing leaks: after the device is closed at the end, this process has the same open
//    descriptors and threads as before the sequence.
//  - no lock-out: a download is never refused for a restart (it reboots the instrument itself), and
//    no process is refused for its life: the service interface's calls reach a restarted instrument.
//  - forgotten: an instrument that restarted forgot every motor's initialisation: until an
//    initialisation, the service interface's read and motions of every axis are refused as not
//    initialised (1B); the initialisation after it sets each motor up once (the stages, the carousel
//    and the arm; the autofocus motor is set up by its homing).
//  - restart held (the scanner's instruments): a restart begins when anything learns of it (the
//    manager's reboot event, whoever reads it, with or without a status thread; a connection the
//    instrument ended during an initialisation or a run, or at any time once an initialisation
//    set the instrument up, when the instrument does not show it kept that set-up);
//    until an initialisation that began after it ran all its steps, nothing but the reopen's (or a
//    Connect's) peek and that initialisation's own lines reaches the instrument, and every other
//    command is refused; an initialisation refused before its steps (the manager not listing the
//    instrument, another application holding its lock, a silent manager) leaves it so.
//  - not Ready: the scanner never shows Ready while its channel holds a restart until an
//    initialisation, nor while a manager that runs does not list its instrument.
//  - restart held (the world's truth): whatever the order and lateness of its signs, no command,
//    run or unblocked line of ours reaches an instrument that restarted (what was done to it, where
//    a sign could reach the link: a connection of ours ended, the manager told of it, a download
//    booted it, or a channel was opened again after it restarted while none was open) since an
//    initialisation finished, until an initialisation that began after the restart finished: only
//    the question, the reopen's peek, a download's boot and that initialisation's own lines may.
//  - asked first: after a sign of a restart of an instrument an initialisation set up here (a
//    channel opened again, as nothing watched it while none was open; a connection it ended, found
//    even at a command's send; a reboot announced during an initialisation that did not finish, or
//    one the question could not reach before an initialisation refused before its steps) the
//    question is the first line that reaches it (after the open's peek); a restart it answers is
//    held until an initialisation, and a set-up it kept holds nothing.
//  - two channels: each channel of this process takes one lock of the instrument at the manager
//    and its close gives back that one only: while a channel of ours is open another application
//    asking for the lock does not get it, and the remaining channel's command reaches the
//    instrument; with the last channel the process's pipes, connection and lock end. A channel
//    naming another instrument than the one the process holds is refused (516) and sends nothing.
//    The connection is the process's: each command's reply, with both channels commanding at once,
//    is its own line's; and a lock lost to another application is lost for both: each channel's
//    command and resume is refused (605) and sends nothing, until the manager grants it again.
//  - same instrument: an instrument whose serial number appears or vanishes at its address is the
//    one the channel holds: its reboot event is held as its restart, and a manager started again
//    that lists it so is relinked by its address (the lock counted again, commands going).
//  - kept: no restart is held against an instrument that answered the question that it kept its
//    set-up: a command whose question was answered so, or one after such an answer in a healthy
//    world, is not refused for a restart.
//  - another's: no line of ours reaches an instrument another application holds (an initialisation
//    refused for it and the commands meanwhile send nothing).
//  - second request: a second initialisation request during one under way begins nothing of its
//    own while it runs: it returns only once the first ended, and beside one that set the
//    instrument up it sends no line and is answered by it.
//  - one instrument: a restart of one instrument refuses nothing of another (its Connect and its
//    commands succeed); another instrument's reboot event (without a serial number, at another
//    address) is not taken for the open one: it makes no question due, moves the channel nowhere,
//    and nothing of ours reaches the other.
//  - initialisation crossed: an initialisation a restart of its instrument crossed never returns
//    success.
//  - connect: a Connect to a reachable, listed instrument whose lock is free succeeds, whatever
//    happened before (a restarted one is opened, and waits for its initialisation).
//  - run start: a run start through the scanner's entry refused because another user's run or
//    another operation holds the instrument is an error (not a grant, not "not ready") and sends
//    nothing; another user's exit of a run ends nothing of it.
//  - another's instrument: no line of ours reaches an instrument whose lock another application holds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "LinkSequence.h"

namespace linkseq {

// A manager that answers later than any single wait of the link's but its reply time-out: the
// relinker waits that long for each answer, which no shorter wait would see.
inline constexpr int kSlowerThanShortWaits = 6000;

// How the manager answers.
enum class Mode { normal, slow, silent, helloOnly, turnsAway };
// How the instrument's path is.
enum class Path { passing, hung, dropped };

// What has been done to the world (not what the link believes), and what each step does to it.
struct World {
  bool managerUp = true;
  Mode mode = Mode::normal;
  int slowMs = 0;
  bool otherHolds = false;       // another application holds the lock at the manager
  bool holderRunning = false;    // ... and lives (it may hold none)
  bool otherHeldAtStop = false;  // it held the lock when the last manager stopped
  Path path = Path::passing;
  // The instrument moved while no manager ran: the link was told of it by no event, and the
  // next manager lists it at its new port (same serial number).
  bool movedWhileAway = false;
  // The instrument moved and the manager's reboot event told of it: the link goes there once it
  // reads the event, even if it still holds the old port.
  bool moveAnnounced = false;
  int managerFaults = 0;     // manager fault steps so far
  int instrumentFaults = 0;  // drops and hangs
  int opens = 0;             // openings of the device after the first
  bool unlisted = false;     // the manager does not list the instrument
  bool listedTwice = false;  // ... lists another place with its serial number first
  bool noStatus = false;     // ... has no status of the instrument

  bool healthy() const {
    return managerUp && mode == Mode::normal && !otherHolds && path == Path::passing && !unlisted;
  }
  bool answering() const { return managerUp && (mode == Mode::normal || mode == Mode::slow); }
  bool instrumentUp() const { return path != Path::dropped; }
  bool instrumentHung() const { return path == Path::hung; }
  std::string describe() const;

  // The steps' changes.
  // The manager stops; `waysGo`: its ways (a silent process) go with it, else the next keeps them.
  void managerStopped(bool waysGo);
  // A new manager, answering as `m` says.
  void managerStarted(Mode m, int slow = 0);
  void managerStartedListingTwice();
  void managerStartedUnlisted();
  // The instrument switched off as a new manager starts, which does not list it; back, listed again.
  void instrumentGone() {
    managerStartedUnlisted();
    instrumentDrops();
  }
  void instrumentListedAgain(bool serving) {
    unlisted = false;
    instrumentBack(serving);
  }
  // A new manager in place of the running one, listing the instrument once.
  void managerRestarted();
  // The running manager changes its ways.
  void managerTurns(Mode m, int slow = 0);
  void managerNormal() { mode = Mode::normal; }
  void otherTook() { otherHolds = true; }
  void otherGaveBack() {
    otherHolds = false;
    holderRunning = false;
  }
  void instrumentHangs() {
    path = Path::hung;
    ++instrumentFaults;
  }
  void instrumentDrops() {
    path = Path::dropped;
    ++instrumentFaults;
  }
  // It is back (or, `serving` false, could not be had again).
  void instrumentBack(bool serving) { path = serving ? Path::passing : Path::dropped; }
  void opened() { ++opens; }
  // Everything as it should be: the manager up and normal, listing the instrument with its
  // status, nobody else holding the lock, the instrument reachable.
  void healed();
};

// The two drivers of the model.
enum class Driver { fakes, programs };

// The numbers an episode's steps take, drawn by the driver.
struct Drawn {
  int period = 0;  // a polling client's, in ms
  bool forgetting = false;
  int admitPercent = 0;
  bool lateAnswer = false;
  int passes = 0;
  int lateMs = 0;  // a manager back late, while a command waits at the gate
};

// One of the allowed episodes of `driver`, by weight (`pickAt(total)` chooses the point, in
// [0, total)), with `linkHolds` whether the open device holds the instrument (the programs:
// it is the instrument where it serves; the fakes: the manager counts our lock);
// empty when none is allowed.
std::vector<Step> drawEpisode(Driver driver, const World& w, const Drawn& d, bool linkHolds,
                              const std::function<int(int total)>& pickAt);

// A run whose end meets a restart of the instrument: drawn apart from every other step (from a
// stream of its own), so that the steps a seed drew before stay as they were; when it comes, it
// takes the place of the step drawn at that point. Every draw takes the same numbers.
class RunEndDraw {
 public:
  explicit RunEndDraw(std::uint32_t seed) : rng_(seed ^ 0x5eed0e7dU) {}
  // The episode, or none.
  std::optional<std::vector<Step>> next(const World& w, bool quiet);

 private:
  std::mt19937 rng_;
};

// An initialisation that sets the instrument up, then its announced reboot, and what must not be
// refused or joined while that restart is held: a second initialisation request and other
// threads' calls during the initialisation that takes it up, or (the fakes' world only) a
// download. Drawn from a stream of its own, as the run's end is.
class HeldRestartDraw {
 public:
  explicit HeldRestartDraw(std::uint32_t seed) : rng_(seed ^ 0x4e1d0a5eU) {}
  std::optional<std::vector<Step>> next(Driver driver, const World& w, bool quiet);

 private:
  std::mt19937 rng_;
};

using Found = std::optional<Violation>;

// ---------------------------------------------------------------------------------------
// The parties played through the model: what a step needs done in the world, which each driver
// makes happen there (and what it saw), and the step itself, with its checks, written once.

// What a call gave, and the lines of ours the instrument received meanwhile.
struct CallSeen {
  int result = 0;
  std::size_t sent = 0;
};

// A run (Op::run) and a run whose end meets a restart of the instrument (Op::runEndRestart).
class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // BeginOperation(run) of the run's owner, and its EndOperation.
  virtual int beginRun() = 0;
  virtual void endRun() = 0;
  // A command, as a device class sends it.
  virtual CallSeen command() = 0;
  // A status pass without the command mutex (the flush's SerialPoll).
  virtual void barePass() = 0;
  // One read of scan data (the flush's), without the command mutex.
  virtual int flushRead() = 0;
  // The instrument restarts at its port, announced by the manager or not: whether it serves again,
  // and whether the manager told this process of it.
  struct Restart {
    bool back = false;
    bool told = false;
  };
  virtual Restart restart(bool announce) = 0;
  // A command whose answer the instrument holds: `out` runs once its line reached the instrument
  // (`wentOut` says whether it did), then the answer may go.
  virtual CallSeen heldCommand(const std::function<void()>& out, bool& wentOut) = 0;
  // Whether the link took a restart as the run's (it holds it until an initialisation).
  virtual bool restartTaken() = 0;
  // From here until an initialisation began, no line of ours but the reopen's reaches the
  // instrument (for a driver that sees each line as it arrives).
  virtual void holdRestart() {}
  // The status thread's pass: 1 when it reopened after a reboot (else 0), and the lines of ours the
  // instrument received meanwhile.
  virtual CallSeen statusPass() = 0;
  // Whether the world is healthy and the link linked with the manager that counts our lock (a
  // reboot then is the status pass's to take).
  virtual bool rebootDue() = 0;
  virtual int initialise() = 0;
  // The first command from here must succeed, for `why`.
  virtual void expect(const std::string& why) = 0;
  virtual void note(const std::string& text) = 0;
  virtual void report(const Found& found, const std::string& more) = 0;
  // The link's state, for a violation's detail (none where the driver has no view of it).
  virtual std::string linkState() { return ""; }
};

// The run of `s.value` commands; with `s.flag` the instrument restarts (announced) half-way, and a
// status pass meets it; after the run, a command while the link holds the restart, the status
// pass that takes it, the initialisation.
void playRun(RunDriver& d, const Step& s);
// The run of `s.value` commands, its end (a status pass, the data flush, a status pass and the
// last command, as the scanner ends a scan) meeting the restart as `s` says, then what follows the
// run: a command meanwhile while the link holds the restart, the status pass, the initialisation.
void playRunEnd(RunDriver& d, const Step& s);

// The scanner as its callers drive it (the window, the automation objects): its run hook with the
// run's owner, InitializeSync, and its channel's open and close, on instruments of its own (0: the
// first; 1: a second with another serial number), each restarting at its port. What reaches each
// instrument is seen as the lines it received.
// How an initialisation fails without setting the instrument up: the manager refuses it before its
// steps, as it does not list the instrument (started again without it), another application got
// its lock (at a manager started again that knew no lock), or it answers nothing (started again
// silent); or one of its steps fails (the instrument refuses its fast stage's motor once).
enum class Refusal { unlisted = 0, lockTaken = 1, silent = 2, stepFails = 3 };
inline constexpr int kRefusalKinds = 4;

class ScannerDriver {
 public:
  virtual ~ScannerDriver() = default;
  // The run hook's start refused outside the Ready state (it answers 0 then).
  static constexpr int kNotReady = -1;

  // The channel opened on instrument `which` (the channel is closed before): 0 or the error.
  virtual int connect(int which) = 0;
  // The channel closed (nothing when it is).
  virtual void disconnect() = 0;
  // InitializeSync: 0, or the error it threw.
  virtual int initialise() = 0;
  // Initialize: the status thread started (or, running, asked), and the initialisation it runs
  // waited for: 0 when it set the scanner up, else its error (or -1 when none ended in time).
  virtual int initialiseWithStatusThread() = 0;
  // The status thread's next initialisation waited for (as above); with `asked`, Initialize is
  // asked again once it is under way: the error of that request, or 0.
  virtual int awaitStatusInitialisation(int* asked) = 0;
  // The status thread stopped, and waited for (bounded).
  virtual void stopStatusThread() = 0;
  // The run hook's start for `user` (0 or 1): 0 when granted, kNotReady, or the error thrown; and
  // its exit: 0, or the error thrown.
  virtual int runStart(int user) = 0;
  virtual int runExit(int user) = 0;
  // The runs' starts and exits go through each user's own automation object (on the process's
  // shared scanner) from now on, or through the scanner's entry.
  virtual void runThroughAutomation(bool on) = 0;
  // Another operation (a download's hold of the channel) holds the instrument, and lets it go.
  virtual bool holdOther() = 0;
  virtual void releaseOther() = 0;
  // A device command (the door sensor): 0 or the error.
  virtual int command() = 0;
  // A pass of the scanner's status thread: the manager's status of the instrument (for which the
  // manager asks the instrument to identify itself), then the reboot check: the status byte, or the error.
  virtual int statusPass() = 0;
  // The service interface's calls, as a service process makes them (a peek, the fast stage's motor
  // initialised and its position read): 0 or the first error.
  virtual int serviceCalls() = 0;
  // The service interface's read and motions of every motor axis of the scanner (its position, a
  // move, a homing, a calibration), as a service process makes them: what each gave (0 or the error
  // thrown), named.
  virtual std::vector<std::pair<std::string, int>> serviceMotions() = 0;
  // A firmware download through the service interface on instrument `which`, open: 0 or the error.
  virtual int download(int which) = 0;
  // Instrument `which` restarts at its port, announced by the manager's reboot event or not (the
  // programs' manager tells as its own rules say, whatever is asked). What it had set up is gone.
  virtual void restart(int which, bool announce) = 0;
  // The manager tells now of the last restart of `which` (the programs' manager: as it did).
  virtual void announce(int which) = 0;
  // ... after its reply to the next initialisation's first motor command; or (`atLastStep`) as it
  // replies to its last step, announced before that reply reaches the link.
  virtual void restartAtInitialisation(int which, bool announce, bool atLastStep) = 0;
  // The restarts the link's log has noted so far.
  virtual int restartsNoted() = 0;
  // Whether an announced reboot is on the link's event pipe before the instrument's next reply (the
  // programs' manager relays it in its own time).
  virtual bool announcesAtOnce() const = 0;
  // Whether the manager has the scanner instruments' status (a peek asks it whether the instrument
  // is ready first, and refuses with 588 without it).
  virtual bool instrumentStatusKnown() const = 0;
  // The next initialisation of `which` fails as `how` says, and no longer.
  virtual void refuse(int which, Refusal how) = 0;
  virtual void unrefuse(int which, Refusal how) = 0;
  // A command outside a run whose reply instrument `which` holds while it drops and comes back,
  // unannounced, at its port: the command's result.
  virtual int heldCommandAcrossDrop(int which) = 0;
  // A client's commands, `period` apart, until one reaches the instrument (its result 0): the tries
  // and the last result within `bound`.
  virtual std::pair<int, int> poll(std::chrono::milliseconds period, std::chrono::milliseconds bound) = 0;
  // The lines instrument `which` received since the last call.
  virtual std::vector<std::string> lines(int which) = 0;
  // The instruments there are: 0 and 1, and in the programs' world 2 too, a third without a serial
  // number at an address of its own (the second has none in the worlds that draw its episodes).
  virtual int instruments() const { return 2; }
  // What the scanner shows a client when its channel holds a restart until an initialisation, or
  // its instrument is not listed by a manager that runs: none otherwise (none: nothing to check).
  virtual std::optional<std::string> shownWhileLost() { return std::nullopt; }
  // Another application (a process of its own) takes instrument `which`'s lock at the manager and
  // drives it: whether it got the lock. Until it gives it back, no line of ours may reach it.
  virtual bool anotherTakes(int) { return false; }
  virtual void anotherGivesBack(int) {}
  // Instrument `which` killed (as when its machine loses power), and started again at the port a
  // manager started meanwhile hands out: whether that port is new.
  virtual void goes(int) {}
  virtual bool backAtANewPort(int which) {
    restart(which, false);
    return false;
  }
  // The manager tells this process of a reboot of another instrument without a serial number, at
  // an address of its own this process never opened: whether it could (the programs' manager tells
  // a reboot only to the holder of that instrument's lock).
  virtual bool anotherNamelessRebootTold() { return false; }
  // The connects that other instrument took since it was told of (and it is gone).
  virtual std::size_t otherNamelessConnects() { return 0; }
  // Instrument `which` (without a serial number, and not the one the channel holds) restarts at its
  // port, and the manager tells this process of its reboot: whether it did, the link having read the
  // event by the time this returns. (The programs' manager tells a reboot only to the holder of that
  // instrument's lock: this process's manager client holds it beside the channel's for the while.)
  virtual bool namelessRebootTold(int which) {
    restart(which, true);
    return false;
  }
  // Whether the channel names instrument `which` where it serves.
  virtual bool channelNames(int) { return true; }
  virtual std::chrono::milliseconds commandTimeout() const = 0;
  virtual void note(const std::string& text) = 0;
  virtual void report(const Found& found, const std::string& more) = 0;

  // Whether each instrument restarted and no initialisation took the restart up since (what the
  // world did to it; the driver keeps it from episode to episode).
  bool restarted[3] = {false, false, false};
  // Whether an initialisation here ever set each instrument up: from then on a restart of it is held
  // (a Connect again asks it), even one while no channel of ours was open on it. Kept as `restarted`.
  bool setUp[3] = {false, false, false};
};

// The episodes of the scanner's entries; each begins by connecting and initialising the first
// instrument (or stops there, noted, when that fails) and ends with the channel closed.
// Two users' runs, each begun and ended through the run hook with its owner: a start refused
// because the other user's run or another operation holds the instrument is an error and sends
// nothing, and ends nothing of the run under way.
void playScannerRuns(ScannerDriver& d, const Step& s);
// A run meets a restart; the initialisation after it fails (`s.value`: Refusal), and no longer; a
// run, and an initialisation.
void playRefusedInitAfterRestartedRun(ScannerDriver& d, const Step& s);
// A run meets a restart (with `s.flag` the second instrument connected and used before); the
// scanner disconnects and connects again to the restarted instrument, then to the second, then to
// the first, which an initialisation takes up.
void playConnectAfterRestartedRun(ScannerDriver& d, const Step& s);
// The instrument restarts during an initialisation, announced (`s.flag`) or not, after its first
// motor command (`s.value` 0) or as it answers its last step, announced before that answer reaches
// the link (1: only the initialisation's finish can tell); then an initialisation.
void playRestartDuringInit(ScannerDriver& d, const Step& s);
// A command outside a run whose reply the instrument holds while it drops and comes back
// unannounced at its port; a client polls it.
void playHeldCommandAcrossDrop(ScannerDriver& d, const Step& s);

// How the manager tells of a restart of the idle scanner's instrument.
enum class IdleRestart { announced = 0, unannounced = 1, announcedAfterTheNextCommand = 2 };
inline constexpr int kIdleRestartKinds = 3;
// The scanner, initialised and idle (no status thread: InitializeSync), sends a command; its
// instrument restarts at its port, told as `s.value` (IdleRestart) says, and the manager tells of
// another instrument's reboot (without a serial number, elsewhere) before the link connects again;
// commands, refused until an initialisation, and one after it.
void playIdleRestart(ScannerDriver& d, const Step& s);
// The scanner, initialised and idle, sends a command; its instrument restarts, announced (`s.value`
// 0) or not: it forgot every motor's initialisation, so the service interface's reads and motions of
// every axis are refused as not initialised (1B); a service process's calls reach it, connected again
// between them, while commands are refused; with `s.flag` a download then, never refused for the
// restart; an initialisation, which sets each motor up once.
void playServiceAfterRestart(ScannerDriver& d, const Step& s);
// The scanner initialised by its status thread (Initialize) sends a command; its instrument
// restarts, announced (`s.value` 0) or not: the status thread takes the restart up by itself, and
// until its initialisation begins nothing but the link's question and the reopen's peek reaches
// the instrument; with `s.flag` Initialize is asked again during that initialisation, which
// neither fails nor is joined; then a command.
void playStatusThreadRestart(ScannerDriver& d, const Step& s);

// Two instruments without serial numbers (the second and the third): the scanner initialised on the
// second, which restarts, while another application holds the third (taking it before the restart
// with `s.flag`, else after it): the restart is held until an initialisation, and nothing of ours
// reaches the other application's instrument, whose reboot events are not ours.
void playNamelessRestartBesideHeld(ScannerDriver& d, const Step& s);
// The third instrument (without a serial number), initialised, killed and started again at a
// new port (a manager started meanwhile hands it out), found there by the link or (`s.flag`: after a
// command while it was away) connected to there again: its restart is held until an
// initialisation, as it is known by its address.
void playNamelessBackAtNewPort(ScannerDriver& d, const Step& s);

// Two instruments without serial numbers at addresses of their own: the scanner initialised on one
// (the third with `s.flag`, else the second), while the other restarts and the manager tells this
// process of its reboot: the event is not taken for the open instrument (no question goes to it, the
// channel still names it, its next command succeeds), and nothing of ours reaches the other.
void playNamelessRebootBesideOpen(ScannerDriver& d, const Step& s);
// What befell the scanner's instrument while its channel was closed.
enum class UnwatchedRestart { announcedToNobody = 0, unannounced = 1, none = 2 };
inline constexpr int kUnwatchedRestartKinds = 3;
// The scanner's instrument (the second with `s.flag`, else the first), set up by an initialisation
// here, is left by a Disconnect; it restarts at its port as `s.value` (UnwatchedRestart) says, its
// reboot told to nobody here (no channel of ours is open), or does not; a Connect again: the question
// is the first line after the open's peek; a restart it answers is held (commands refused, nothing but
// the question reaching it) until an initialisation, and a set-up it kept holds nothing.
void playConnectAfterUnwatchedRestart(ScannerDriver& d, const Step& s);

// Whether a step is one of the scanner's episodes above; and that episode, played.
bool isScannerEpisode(Op op);
void playScannerEpisode(ScannerDriver& d, const Step& s);

// The seeds scripts/link-sequences takes from the clock start here. Episodes drawn from streams of
// their own only from here on leave CI's seeds, chosen below it for what they meet, the sequences
// they drew; the replays play those episodes.
inline constexpr std::uint32_t kFirstNewSeed = 1000;

// The scanner's episodes are drawn apart from every other step (from a stream of their own), as
// the run's end is, and only in every third seed (those divisible by 3), so that the other seeds
// keep the sequences they drew before (and the channel's episodes CI's seeds were chosen for);
// each comes only where its driver plays it, by weight.
class ScannerEpisodeDraw {
 public:
  explicit ScannerEpisodeDraw(std::uint32_t seed)
      : rng_(seed ^ 0x5ca77e12U),
        namelessRng_(seed ^ 0x4e4d4c53U),
        firstRng_(seed ^ 0xf125737dU),
        plays_(seed % 3 == 0),
        newSeed_(seed >= kFirstNewSeed) {}
  // The episode (with `percent` the chance of one at this draw), or none.
  std::optional<std::vector<Step>> next(Driver driver, const World& w, bool quiet, int percent);
  // Whether the episode drawn now goes before the channel's own episodes, which take most quiet
  // draws: half the time in new seeds (from a stream of its own), so that they meet the scanner's
  // instruments restarting as often as the channel's; never in CI's seeds.
  bool first() { return std::uniform_int_distribution<int>(0, 1)(firstRng_) == 0 && newSeed_; }
  // A world whose second instrument has no serial number: a share of the episodes are those of
  // more instruments without one, drawn from a stream of their own, so that the other seeds keep
  // the episodes they drew.
  void nameless(bool on) { nameless_ = on; }

 private:
  std::mt19937 rng_;
  std::mt19937 namelessRng_;
  std::mt19937 firstRng_;
  bool plays_;
  bool newSeed_;
  bool nameless_ = false;
};

// The restart's episodes on the channel (Op::linkRestart, its value the index here): each begins
// with an initialisation that sets the instrument up, then the instrument restarts at its port
// (every connection ends, what the initialisation set up is gone), announced by the manager's
// reboot event or not, and ends with an initialisation and a command that succeeds.
enum class LinkRestartKind {
  // a command: refused (661), and nothing but the question reaches the instrument
  unannounced,
  // an initialisation refused (the lock another application's, the manager not listing the
  // instrument) or failing at one of its own steps; a command: refused, nothing of it sent
  refusedInit,
  // a second initialisation request during the initialisation that takes the restart up: it
  // sends nothing of its own, returns only once the first ended, and is answered by it
  secondRequest,
  // no restart: a command whose reply the instrument holds while the connection drops and
  // comes back (`announced`: under a run); its line reaches the instrument once, and the next
  // command succeeds
  heldAcrossDrop,
  // found by an ended connection; the manager's reboot event for it arrives only after the link
  // connected afresh; an initialisation; another unannounced restart: a command refused
  lateAnnouncement,
  // the manager's reboot event for a restart an initialisation took up already arrives: the
  // instrument is asked, answers that it kept its set-up, and a command succeeds
  oldAnnouncement,
  // the instrument stays away longer than one reconnect (a command meanwhile), comes back: a
  // command is still refused, until an initialisation (`stepFails`: the first initialisation after
  // it fails at one of its steps, and a command is still refused)
  questionAway,
  // a browse's unblocked command: refused, nothing sent
  unblocked,
  // a command (refused), then a firmware download: never refused for the restart, and it sets
  // nothing up, so a command after it is refused too, until an initialisation
  downloadHeld,
  // no restart behind the sign that makes the question due (the connection drops and comes
  // back); the instrument restarts as it answers that it kept its set-up, its reboot announced
  // before that answer reaches the link: the answer covers only what came before the question
  restartAsAnswered,
  // (drawn by UnfinishedInitialisationDraw) no restart: the manager announces a reboot while the
  // instrument works on an initialisation's step, which fails: the announcement nobody could ask
  // about stays due, and the next command goes after the question, answered that the set-up is kept
  announcedDuringFailingStep,
  // (drawn by UnfinishedInitialisationDraw) the instrument restarts while it works on an
  // initialisation's step, which fails (its connection ends under it), the restart announced: a
  // command refused, and nothing but the question reaching it
  restartDuringFailingStep,
  // (drawn by UnfinishedInitialisationDraw) the instrument restarts unannounced and stays away
  // longer than a reconnect (a command meanwhile), comes back, and a manager started again does not
  // list it (`refusal` unlisted) or answers nothing (silent): an initialisation refused before its
  // steps; the manager serves it again: the question still due, a command refused and nothing but
  // the question reaching it
  awayRefusedInitialisation,
};
struct LinkRestartEpisode {
  LinkRestartKind kind;
  bool announced;
  Refusal refusal;  // refusedInit's, questionAway's and awayRefusedInitialisation's
  const char* text;
};
// The episode at `index`, or none.
const LinkRestartEpisode* linkRestartEpisode(int index);

// The restart's episodes on the channel, drawn in every seed of both drivers from a stream of their
// own (as the run's end is), so that the other streams keep the steps they drew; each where its
// driver plays it, by weight, in a whole world (the fakes' is healed first now and then). Every draw
// takes the same numbers.
class LinkRestartDraw {
 public:
  explicit LinkRestartDraw(std::uint32_t seed) : rng_(seed ^ 0x7e57a2c1U) {}
  std::optional<std::vector<Step>> next(Driver driver, const World& w, bool quiet);

 private:
  std::mt19937 rng_;
};

// The seeds from which the instrument gone behind a manager restart is drawn: scripts/link-sequences'
// seeds, which come from the clock; CI's seeds (all below) keep their sequences, and replays play it.
inline constexpr std::uint32_t kFirstGoneSeed = 2000;

// The instrument gone behind a manager restart: switched off as the manager restarts, which does not
// list it, or lists another serial number at its address instead (Op::instrumentGone); then commands
// from two threads, a status pass, an initialisation and a command, each answered within the
// relinker's fresh look at the list (kUnlistedBound), never its time-out; then the instrument back
// and listed again, and today's recovery: commands refused until an initialisation (the instrument
// restarted), then a command that goes. A third kind: switched off behind a manager that forgets every
// lock, and once it is back another application takes its lock from the manager and uses it (nothing
// of ours holds its one connection), then gives it back. The episode runs with the command time-out
// at kGoneTimeout, so that a call that waits its whole time-out shows, and sets the sequence's back
// after it. Drawn only in new seeds (from kFirstGoneSeed), from a stream of its own, where the world
// is healthy and quiet; first when it comes. Every draw takes the same numbers.
inline constexpr std::chrono::milliseconds kGoneTimeout = 10000ms;
class GoneBehindRestartDraw {
 public:
  explicit GoneBehindRestartDraw(std::uint32_t seed)
      : rng_(seed ^ 0x90e0ff5dU), plays_(seed >= kFirstGoneSeed) {}
  // `timeout`: the sequence's command time-out, set again after the episode.
  std::optional<std::vector<Step>> next(const World& w, bool quiet, std::chrono::milliseconds timeout);

 private:
  std::mt19937 rng_;
  bool plays_;
};

// The restart's episodes on the channel around an initialisation that does not finish while the
// question whether the instrument restarted is due (a sign it was to take up, or one that came
// during its steps): its end leaves that question due. Drawn apart from the others, from a stream of
// their own, and only in new seeds (from kFirstNewSeed on). Every draw takes the same numbers.
class UnfinishedInitialisationDraw {
 public:
  explicit UnfinishedInitialisationDraw(std::uint32_t seed)
      : rng_(seed ^ 0x1de7f00dU), plays_(seed >= kFirstNewSeed) {}
  std::optional<std::vector<Step>> next(Driver driver, const World& w, bool quiet);

 private:
  std::mt19937 rng_;
  bool plays_;
};

// The channel's own episodes (Op::linkChannel, its value the index here): what the channel holds
// and asks of its own, each after an initialisation set the instrument up here, and each ending
// with the channel open, a command that reaches the instrument and the world whole.
enum class LinkChannelKind {
  // The channel closed; the instrument restarts while none of ours is open (its reboot event sent
  // to nobody here, or none), or does not; the channel opened again: the question is the first line
  // after the open's peek; commands refused (661) until an initialisation, or, kept, a command goes.
  reopened,
  // A download, with commands from two threads meeting the instrument away for its boot; after it
  // commands, a status pass and (reopens) a close and an open again: commands refused (661) until
  // an initialisation.
  download,
  // A second channel of this process opened on the instrument (one lock more at the manager); both
  // command at once, the instrument answering each late; a manager started again without its runtime
  // folder gives the lock to another application that asks at once: each channel's command and
  // resume refused (605), until it gives the lock back and an initialisation and a resume take it
  // again; a third channel naming another instrument refused (516); one of the two closed while
  // another application asks for the lock; the other channel's command; with the sequence's own
  // closed first, the second's close is the process's last.
  twoChannels,
  // A restarted manager confirms the lock late while a command waits at the gate (past the look
  // before it); meanwhile the instrument resets the connection (and restarts, or not): found at the
  // command's send, the question goes first on a connection of its own, then the command once, or
  // (restarted) nothing of it.
  resetAtSend,
  // The manager lists the instrument at its address without its serial number, its reboot event
  // names it so, then a manager restart lists it so: the reboot is the channel's, and the link
  // relinks it by its address. Or the serial number appears instead: the instrument at an address
  // of its own, listed there without it, set up; a restart held; the serial number appears, and
  // vanishes again, each across a close (the restart still held); another serial number there,
  // another instrument, which never restarted (a command goes); ours again (the restart still
  // held), an initialisation; then its reboot event names it, a manager restart.
  serialAtAddress,
};
struct LinkChannelEpisode;

// Two channels of this process on the instrument, as a driver makes them: channel 0 is the
// sequence's own, 1 a second one opened for the episode.
class ChannelsDriver {
 public:
  virtual ~ChannelsDriver() = default;
  // The second channel opened: 0 or the error.
  virtual int openSecond() = 0;
  // A command of `channel`, and its resume (ResumeAfterLoss): the result, and the lines of ours the
  // instrument received meanwhile.
  virtual CallSeen command(int channel) = 0;
  virtual CallSeen resume(int channel) = 0;
  // Commands of both channels at once, the instrument answering each late (each command's reply
  // checked as its own): their results, or none where the driver cannot see whose reply is whose.
  virtual std::vector<CallSeen> commandsAtOnce() { return {}; }
  // An initialisation on the sequence's channel: 0 or the error.
  virtual int initialise() = 0;
  // A manager started again without its runtime folder, and another application asking at once:
  // whether it got the lock and the link learnt of it (within its relink pace).
  virtual bool lockGoesToAnother() = 0;
  virtual void anotherGivesBack() = 0;
  // Another application asks for the lock (and, given it, gives it back): whether it got it.
  virtual bool anotherAsks() = 0;
  // The manager's count of this process's locks (-1 where the driver cannot see it).
  virtual int lockCount() { return -1; }
  // A third channel naming another instrument: its open's result, and the lines of ours received.
  virtual CallSeen openElsewhere() = 0;
  // `channel` closed (the second is gone after).
  virtual void close(int channel) = 0;
  // After the process's last channel closed: whether the manager still counts a lock of ours,
  // connections of ours are left, the manager still serves our pipes (what the driver sees).
  struct Claim {
    bool locked = false;
    bool connections = false;
    bool pipes = false;
  };
  virtual Claim claimAfterLastClose() = 0;
  // The sequence's channel opened again: 0 or the error.
  virtual int reopen() = 0;
  // Healthy, the lock counted, the sequence's channel open where the instrument is.
  virtual bool whole() = 0;
  virtual void note(const std::string& text) = 0;
  virtual void report(const Found& found, const std::string& more) = 0;
};
// The twoChannels episode (after an initialisation set the instrument up), played.
void playTwoChannels(ChannelsDriver& d, const LinkChannelEpisode& e);

struct LinkChannelEpisode {
  LinkChannelKind kind;
  bool restarts = false;   // reopened, resetAtSend: the instrument restarts
  bool announced = false;  // reopened: its reboot event is sent
  bool reopens = false;    // download: the channel closed and opened again after it
  bool oursFirst = false;  // twoChannels: the sequence's own channel closed first
  bool appears = false;    // serialAtAddress: the serial number appears (else it vanishes)
  const char* text = "";
};
// The episode at `index`, or none.
const LinkChannelEpisode* linkChannelEpisode(int index);

// The channel's own episodes, drawn in every seed of the fakes' driver from a stream of their own
// (as the restart's are), by weight, in a whole world (healed first now and then). Every draw takes
// the same numbers.
class LinkChannelDraw {
 public:
  explicit LinkChannelDraw(std::uint32_t seed)
      : rng_(seed ^ 0x0c4a11e1U), extraRng_(seed ^ 0x5e41a1U), newSeed_(seed >= kFirstNewSeed) {}
  std::optional<std::vector<Step>> next(Driver driver, const World& w, bool quiet);

 private:
  std::mt19937 rng_;
  // New seeds meet a serial number at the instrument's address and two channels more often, from
  // this stream.
  std::mt19937 extraRng_;
  bool newSeed_;
};

// ---------------------------------------------------------------------------------------
// The invariants, as checks of what a driver observed. Each gives what broke (none when kept).

// A refused command (605, or a manager error) sent `sent` lines.
Found refusedCommandSent(int result, std::size_t sent);
// A command told it timed out `given` after its line went out (the whole call, when the driver
// cannot tell when the line left), with `timeout` its time-out and `slack` what the driver's
// view of the moments may be off by.
Found timedOutEarly(int result, std::chrono::milliseconds given, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds slack);
// A command that waited at the gate: its line reached the instrument `after` the call began.
Found wentOutLate(std::chrono::milliseconds after, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds slack);
// One command's line reached the instrument `count` times.
Found reachedMoreThanOnce(const std::string& line, int count);
// A command answered 0 whose line reached the instrument `count` times.
Found answeredNotReachedOnce(const std::string& line, int count);
// The lines that reached an instrument set up here from a sign of its restart on (`when`: a channel
// opened again, a connection it ended): the open's peek, then the question before anything else.
Found askedNotFirst(const std::vector<std::string>& lines, const std::string& when);
// Lock counts at the manager: `before` with the sequence's channel open, `opened` with a second one
// open too, `closed` after one of the two closed (`which`).
Found channelLocksNotItsOwn(int before, int opened, int closed, const std::string& which);
// Another application asked for the lock while a channel of ours was open (`when`): `taken`.
Found lockGivenBesideAChannel(bool taken, const std::string& when);
// After the process's last channel closed: whether the manager still counts a lock of ours,
// connections of ours are left, or the manager still serves our pipes.
Found claimOutlivedLastChannel(bool locked, bool connections, bool pipes);
// A command of ours (`line`) answered 0 with `reply`, where its own is `own`.
Found replyNotItsOwn(const std::string& line, const std::string& reply, const std::string& own);
// `what` of a channel of ours, after the link learnt that the lock went to another application and
// before the manager granted it again, gave `result`, with `sent` lines of ours received.
Found lostLockAnswered(const std::string& what, int result, std::size_t sent);
// A channel naming another instrument than the one the process holds gave `result`, with `sent`
// lines of ours received meanwhile.
Found otherInstrumentOpened(int result, std::size_t sent);
// A manager started again lists the instrument at its address (`how`: with or without a serial
// number it was known by); `linked`: the link linked again, `counted`: the manager counts our lock.
Found notRelinkedByAddress(bool linked, bool counted, const std::string& how);
// The link's log: each manager-loss line at most once per manager fault and opening, and once
// more; `lateStatusPerInstrumentFault`: a late status reply also once per instrument fault
// (a manager that waits for the status of an instrument that does not answer).
std::vector<Violation> loggedMoreThanOnce(const std::string& log, const World& w,
                                          bool lateStatusPerInstrumentFault);
// The first command after `why` (with the world healthy and the lock counted) gave `result`,
// with `sent` lines received.
Found firstCommandFailed(const std::string& why, int result, std::size_t sent);
// An initialisation gave `first`; a second request during it gave `second`, `answered` by it or
// not (`how` says which): it must be answered by one that succeeded, neither failing nor
// beginning its own.
Found secondRequestBesideSuccess(int first, int second, bool answered, const std::string& how);
// A run's command after a restart the run met: 660.
Found runCommandNot660(int result, const std::string& detail);
// A command while a restart a run met is held: 660.
Found heldCommandNot660(int result, const std::string& detail);
// The first status pass after a run that met a restart did not take the reboot.
Found rebootNotTakenAfterRun(bool reopened, const std::string& detail);
// A status pass during a run the instrument restarted in reopened it, or sent lines.
Found statusPassInitialisedDuringRun(bool reopened, std::size_t sent, const std::string& detail);
// A second download while the first waits for its reboot: 634 at once.
Found secondDownloadNotRefused(int result, std::optional<std::chrono::milliseconds> took,
                               std::chrono::milliseconds atOnce);
// Two users: the second user's `what` during the first's run gave `result` (634 is right).
Found notRefusedDuringRun(const char* what, int result, const std::string& detail);
// The end of a run whose end met a restart: the step `what` gave `result`, `met` whether it met
// the restart (under way as the instrument went, or after the restart was announced).
Found runEndSucceededAfterRestart(const char* what, int result, bool met);
// A `what` ("command", "data read") that gave `result` took `took`, against `limit`: its time-out,
// and one reconnect when it `connected`, with the driver's slack.
Found pastItsTime(const char* what, std::chrono::milliseconds took, std::chrono::milliseconds limit,
                  bool connected, int result);
// A `what` that gave `result` took `took` while a manager that runs did not list the instrument:
// within the relinker's fresh look at the list and a margin (kUnlistedBound), never its time-out.
Found pastTheLook(const char* what, std::chrono::milliseconds took, int result);
// A client polling every `period` an instrument that is back got no answer in `tries` within
// `bound`, the last giving `last`.
Found pollNeverReached(std::chrono::milliseconds period, int tries, std::chrono::milliseconds bound,
                       int last);
// A run could not begin (BeginOperation gave `began`), with no operation under way (`idle`).
Found runNotBegun(int began, bool idle);
// Two users: another user's end of a run it did not begin `ended` it, or left it `held` or not.
Found endedByAnother(bool ended, bool held, const std::string& whose);
// A run's owner's end: whether it `ended` the run, and whether the instrument is `free` after.
Found ownerEndLeftHold(bool ended, bool free, const std::string& detail);
// After the owner ended its run, another user's `what` was refused (`refused`: it gave `result`).
Found holdOutlived(const char* what, int result, bool refused);
// Lines of ours that reached an instrument whose lock another application holds, `when`.
Found reachedAnothersInstrument(const std::vector<std::string>& lines, const std::string& when);
// Lines of ours the other instrument of a double listing received.
Found twinReached(std::size_t lines);
// Connects of ours another instrument without a serial number took after its reboot event.
Found otherNamelessConnected(std::size_t connects);
// Another instrument's reboot event, without a serial number, told while the channel held this one
// (also without one, at an address of its own): `asked` whether the question whether this one
// restarted went to it after the event, `named` whether the channel still names it where it serves,
// and `otherLines` the lines of ours the other received.
Found takenForTheOpenInstrument(bool asked, bool named, std::size_t otherLines);
// A scan-data read that gave `result` connected anew to the instrument while the link knew another
// application holds it.
Found dataPortConnectedAfterLoss(int result);
// An initialisation one of whose steps the instrument refused gave `result`: never 0.
Found failedStepInitialisationSucceeded(int result);
// A download that returned 0 restarted the instrument: the next command (`held`, with `heldSent`
// lines received) is refused until an initialisation (`initialised`), and the command after that
// gave `result` with `sent` lines received.
struct AfterDownload {
  int held = 0;
  std::size_t heldSent = 0;
  int initialised = 0;
  int result = 0;
  std::size_t sent = 0;
};
Found downloadSucceededSilently(const AfterDownload& after);
// A download while a restart of the instrument was held gave `result`: never refused for it.
Found downloadRefusedForARestart(int result);
// `which` initialisation of the scanner's instrument, reachable, listed and its lock free, gave
// `result` (not 0).
Found healthyInitialisationFailed(const std::string& which, int result);
// The service interface's calls to a restarted instrument, `when`, gave `result`: they are their
// user's own steps, and must succeed with the world healthy (but for a peek's "not ready" when the
// manager has no status of the instrument, `statusKnown` false).
Found serviceRefused(int result, const std::string& when, bool statusKnown);
// The service interface's `what` (a read or a motion of a motor axis) on an instrument that restarted
// since an initialisation set it up, before the next one, gave `result`: the motor is not initialised.
Found uninitialisedMotorAnswered(const std::string& what, int result);
// The lines an initialisation sent (`when`): one "initmotor" for each motor the host sets up.
Found motorsNotInitialisedOnce(const std::vector<std::string>& lines, const std::string& when);
// A download the instrument came back from, its reboot announced, with the world healthy: it gave
// `result`.
Found downloadFailed(int result);
// Lines that reached a restarted instrument `when`, before an initialisation that began after
// the restart ran all its steps: only the reopen's peek may.
Found restartNotHeld(const std::vector<std::string>& lines, const std::string& when);
// The scanner showed `shown` (a state's name) `when`, while its channel held a restart or a manager
// that runs did not list its instrument: never Ready.
Found readyWhileLost(const std::optional<std::string>& shown, const std::string& when);
// A command to a restarted instrument, before an initialisation took the restart up: refused (660
// in a run, 661 outside one, or a refusal told before those).
Found restartedCommandNotRefused(int result, const std::string& when);
// A restart of another instrument: `what` on this one gave `result` (it must succeed).
Found refusedForAnothersRestart(const std::string& what, int result);
// An initialisation a restart of its instrument crossed gave `result`.
Found crossedInitialisationSucceeded(int result, bool announced);
// A Connect to a reachable, listed instrument whose lock is free gave `result`, `after` what.
Found connectRefused(int result, const std::string& after);
// A run start through the scanner's entry, refused because `holder` holds the instrument, gave
// `result` (ScannerDriver's), with `sent` lines reaching the instrument.
Found runStartRefusalNotAnError(int result, std::size_t sent, const std::string& holder);
// Lines a refusal of `what` sent.
Found refusalSent(const std::string& what, std::size_t sent);
// `line` of a command, a run or an unblocked command (`sender`) reached an instrument that
// restarted (what was done to it) since an initialisation finished, before an initialisation that
// began after the restart finished: only the question, the reopen's peek, a download's boot and
// that initialisation's own lines may.
Found reachedRestartedInstrument(const std::string& line, const std::string& sender);
// A command gave `result` after the instrument answered the question that it kept its set-up
// (and did not restart since): no restart may be held against it.
Found heldAgainstKept(int result, const std::string& when);
// `lines` of ours reached the instrument while another application held it, `when`.
Found reachedWhileAnotherHolds(std::size_t lines, const std::string& when);
// A second initialisation request during one under way (the first gave `first`): it must not
// return before the first ended (`returnedFirst`), nor send a line of its own (`ownLines`, those
// after the first ended), and beside a first that set the instrument up it is answered by it.
Found secondRequestBeganItsOwn(int first, int second, bool answered, bool returnedFirst, std::size_t ownLines,
                               const std::string& how);
// After the close: whether the device is still open, whether connections of ours are left (where
// the driver sees them), the descriptors and threads against their counts before the sequence.
std::vector<Violation> leaked(bool stillOpen, bool connectionsLeft, int fds, int baselineFds, int threads,
                              int baselineThreads, const std::string& more);

}  // namespace linkseq
