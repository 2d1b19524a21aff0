#include "LinkSequence.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "FakeConnectionManager.h"
#include "InstrumentClient.h"
#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "LinkFixture.h"
#include "LinkWorld.h"
#include "ScannerCalls.h"
#include "TcpRelay.h"
#include "devices/Scanner.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"
#include "link/LanComm.h"
#include "link/LanLink.h"
#include "link/LinkState.h"
#include "okSim/okSim.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"
#include "testsupport/TestEnv.h"
#include "zevasim/DeviceFamilies.h"
#include "zevasim/SimInstrument.h"

// The relay's sockets, found to reset a connection as an instrument that goes down at once does.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace linkseq {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Holder = FakeConnectionManager::Holder;

// Beyond the invariants' own bounds, only so that the harness never waits for ever: an open,
// close, reopen or initialisation may wait out the manager's 30 s reply time-out, then the
// open's 10 s peek and a reconnect.
constexpr std::chrono::milliseconds kManagerReplyTimeout = 30000ms;
constexpr std::chrono::milliseconds kOpenBound = kManagerReplyTimeout + 10000ms + kReconnect + kMargin;
// A download of a small file waits 12 s for the reboot, then peeks like a command.
constexpr std::chrono::milliseconds kRebootWait = 12000ms;
// LockComm's own limit, spent before a command's timed part begins.
constexpr std::chrono::milliseconds kCommMutexWait = std::chrono::milliseconds(CLanComm::kCommMutexWaitMs);
// After a job ran past its bound the manager is stopped (which ends any wait on its pipes),
// then the relay drops; a job still running this long after is a hang of the harness.
constexpr std::chrono::milliseconds kRescueLimit = 60000ms;

// The status thread's pause between two passes.
constexpr std::chrono::milliseconds kStatusCycle = 3000ms;

constexpr std::uint32_t kFirstId = 7;
// Each command of ours peeks an address of its own from here on, so that the instrument can
// count each one's lines (the link's own peeks, of its opens and reopens, read 0).
constexpr std::uint32_t kCommandBase = 0x1000;
constexpr const char* kSerial = "ZS000001";
// Another instrument's, met at an address where ours was.
constexpr const char* kOtherSerial = "ZS000002";
// Addresses of its own for the instrument, from here on (apart from the scanner's instruments, the
// other without a serial number, and the one a third channel names).
constexpr std::uint32_t kFirstOwnAddress = 0x7F000020;
// A manager's late answers: also later than any single wait of the link's may be cut to.
constexpr int kSlowDelays[] = {600, 1900, 3500};
// How long an abort posted to the manager takes to show there.
constexpr std::chrono::milliseconds kEventArrival = 2000ms;
// What a call may take beyond its own time-out (and the reconnect, when it made one).
constexpr std::chrono::milliseconds kCallSlack = 500ms;
// A status pass during a rest: the manager's answer only.
constexpr std::chrono::milliseconds kRestingPassBound = 1000ms;
// The data reader's wait for scan bytes, in seconds (the channel takes whole seconds).
constexpr int kScanReadSec = 1;
// What the instrument's receipt of a line may lag behind its sending (the relay between).
constexpr std::chrono::milliseconds kLineTransit = 300ms;
// The gate waits of late admissions, in % of the command time-out: under, about, just over
// and well over half of it, and nearly all of it.
constexpr int kAdmitPercents[] = {40, 48, 55, 62, 75, 88, 95};
// The second instrument of a double listing is numbered apart from ours.
constexpr std::uint32_t kTwinIdOffset = 1000;
// The scanner's own instruments, numbered apart from both: the first with a serial number of its
// own, the second with none (the link keeps its restart by its place).
constexpr std::uint32_t kScannerIdOffset = 2000;
constexpr const char* kScannerSerials[] = {"ZS000011", ""};
constexpr std::uint32_t kScannerAddresses[] = {0x7F000002, 0x7F000003};
// An instrument without a serial number that the manager tells of and this process never opened
// (127.0.0.9).
constexpr std::uint32_t kOtherNamelessAddress = 0x7F000009;
// The address a held command peeks: the scanner's instrument holds its answer.
constexpr std::uint32_t kHeldAddress = 0x2000;
// The held command's own time-out: long enough that a resend after the drop would still have
// the time to go out, whatever the sequence's time-out, so that a resend cannot hide.
constexpr std::chrono::milliseconds kHeldCommandTimeout{20000};
// An initialisation's one step of its own: the fast stage's motor set up, as the question asks.
constexpr const char* kInitialisationStep = "initmotor 0x4000001 0\n";
constexpr const char* kRestartKey = "SN: ZS000001";
// How often a draw starts one of the scanner's episodes, in %: more often than with the programs,
// as the held command across a drop and the refused initialisations that can show a restart held
// are played only here.
constexpr int kScannerEpisodePercent = 70;

std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = platform::formatV(format, args).value_or(format);
  va_end(args);
  return text;
}

std::optional<long> parseNumber(std::string_view s) {
  long n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string seconds(SteadyClock::duration d) {
  return strf("%.1f s", std::chrono::duration<double>(d).count());
}

// ---------------------------------------------------------------------------------------
// Steps as text

struct Fixed {
  Op op;
  const char* text;
};
const Fixed kFixed[] = {
    {Op::managerStop, "manager stop"},
    {Op::managerStartListingTwice, "manager start listing the instrument twice"},
    {Op::managerStartUnlisted, "manager start without the instrument"},
    {Op::instrumentListedAgain, "instrument back and listed again"},
    {Op::downloadTwice, "download with a second download on another thread and a status pass at the reboot"},
    {Op::managerSilent, "manager silent"},
    {Op::managerHelloOnly, "manager answers all but locks"},
    {Op::managerTurnsAway, "manager turns clients away"},
    {Op::managerNormal, "manager normal"},
    {Op::otherTakes, "other application takes the lock"},
    {Op::otherUses, "other application uses the instrument"},
    {Op::otherGivesBack, "other application gives the lock back"},
    {Op::instrumentHang, "instrument hangs"},
    {Op::instrumentResume, "instrument resumes"},
    {Op::instrumentDrop, "instrument drops"},
    {Op::instrumentBack, "instrument back"},
    {Op::abort, "abort"},
    {Op::reopen, "reopen"},
    {Op::closeAndOpen, "close and open"},
    {Op::join, "join"},
    {Op::healAndCheck, "heal and check"},
    {Op::heal, "heal"},
    {Op::managerWithoutStatus, "manager without the instrument's status"},
    {Op::managerWithStatus, "manager with the instrument's status"},
    {Op::heldCommandAcrossDrop, "command whose reply the instrument holds while it drops and comes back"},
    {Op::initialiseTwice,
     "initialise, with a second request, a command and a resume and a command from other threads during it"},
};

// How the manager refuses an initialisation before its steps, as a replay names it.
const char* const kRefusals[] = {"the manager not listing the instrument",
                                 "another application holding the lock", "the manager silent",
                                 "a step failing"};
// How the manager tells of a restart while the scanner is idle, as a replay names it.
const char* const kIdleRestarts[] = {"announced", "unannounced", "announced after the next command"};
// What befell the scanner's instrument while its channel was closed, as a replay names it.
const char* const kUnwatchedRestarts[] = {"a restart announced to nobody here", "an unannounced restart",
                                          "no restart"};

}  // namespace

namespace {
std::string commandsText(int n, const char* verb = "") {
  std::string t = std::to_string(n) + (n == 1 ? " command" : " commands");
  if (*verb) t += std::string(" ") + verb + (n == 1 ? "s" : "");
  return t;
}
}  // namespace

std::string Step::text() const {
  const char* forgets = " forgetting every lock";
  for (const Fixed& f : kFixed)
    if (f.op == op) return f.text;
  switch (op) {
    case Op::managerSlow:
      return "manager slow " + std::to_string(value);
    case Op::managerStart:
      return std::string("manager start") + (flag ? forgets : "");
    case Op::managerStartSlow:
      return "manager start slow " + std::to_string(value) + (flag ? forgets : "");
    case Op::managerStartSilent:
      return std::string("manager start silent") + (flag ? forgets : "");
    case Op::managerStartTurningAway:
      return std::string("manager start turning clients away") + (flag ? forgets : "");
    case Op::managerStartHelloOnly:
      return std::string("manager start answering all but locks") + (flag ? forgets : "");
    case Op::instrumentReboot:
      return flag ? "instrument reboots onto a new port" : "instrument reboots";
    case Op::instrumentGone:
      if (value < 0 || value > 1) return "?";
      return std::string("instrument switched off as the manager restarts ") +
             (value == 0 ? "without it" : "listing another serial number at its address") +
             (flag ? forgets : "");
    case Op::timeout:
      return "command time-out " + std::to_string(value) + " ms";
    case Op::statusPass:
      return flag ? "status pass in the background" : "status pass";
    case Op::poll:
      return "client polls every " + std::to_string(value) + " ms";
    case Op::download:
      return std::string("download") + (flag ? " onto a new port" : "") + " with " + commandsText(value) +
             (alongside ? " and a status pass at the reboot" : "");
    case Op::commands:
      return "commands " + std::to_string(value) + (flag ? " in the background" : "");
    case Op::run:
      return "run of " + commandsText(value) + (flag ? ", the instrument rebooting mid-run" : "");
    case Op::runEndRestart:
      return "run of " + commandsText(value) + ", its end meeting " +
             (flag ? "an announced" : "an unannounced") + " restart at its " +
             (alongside ? "last command" : "data flush");
    case Op::twoUsers:
      return "two users, the first running " + commandsText(value) + (flag ? " and released mid-run" : "");
    case Op::managerRestartOtherAsks:
      return std::string("manager restarts") + (flag ? " forgetting every lock" : "") +
             " while another application asks for the lock";
    case Op::scanReads:
      return "data reader reads " + std::to_string(value) + (value == 1 ? " scan line" : " scan lines") +
             (flag ? " in the background" : "");
    case Op::idle:
      return "stay idle for " + std::to_string(value) + (value == 1 ? " relink pace" : " relink paces");
    case Op::statusCycles:
      return "status thread runs " + std::to_string(value) + " cycles";
    case Op::initialise:
      return value == 0 ? "initialise" : "initialise while " + commandsText(value, "run");
    case Op::lateAdmission:
      return "command admitted after " + std::to_string(value) + "% of its time-out, answered " +
             (flag ? "after" : "within") + " it";
    case Op::passesDuringCommand:
      return std::to_string(value) + (value == 1 ? " status pass" : " status passes") +
             " while a command waits for its reply";
    case Op::scannerRuns:
      return "two users' runs of " + commandsText(value) +
             (flag ? " through their automation objects" : " through the scanner's entry");
    case Op::refusedInitAfterRestartedRun:
      if (value < 0 || value >= static_cast<int>(std::size(kRefusals))) return "?";
      return std::string("initialisation refused (") + kRefusals[value] + ") after a run met " +
             (flag ? "an announced" : "an unannounced") + " restart, then a run";
    case Op::connectAfterRestartedRun:
      return std::string("disconnect and connect after a run met a restart") +
             (flag ? ", the second instrument connected before" : "");
    case Op::restartDuringInit:
      if (value == 1) return "restart as an initialisation's last step answers, announced before the answer";
      return std::string("restart during an initialisation, ") + (flag ? "announced" : "unannounced");
    case Op::idleRestart:
      if (value < 0 || value >= static_cast<int>(std::size(kIdleRestarts))) return "?";
      return std::string("restart of the idle scanner's ") + (flag ? "second " : "") + "instrument, " +
             kIdleRestarts[value];
    case Op::statusThreadRestart:
      if (value < 0 || value > 1) return "?";
      return std::string("restart of the scanner's instrument, ") +
             (value == 0 ? "announced" : "unannounced") + ", with its status thread running" +
             (flag ? ", Initialize asked again during the initialisation after it" : "");
    case Op::linkRestart: {
      const LinkRestartEpisode* e = linkRestartEpisode(value);
      return e ? std::string("restart at the link: ") + e->text : "?";
    }
    case Op::linkChannel: {
      const LinkChannelEpisode* e = linkChannelEpisode(value);
      return e ? std::string("on the channel: ") + e->text : "?";
    }
    case Op::serviceAfterRestart:
      if (value < 0 || value > 1) return "?";
      return std::string("the service interface's calls after ") +
             (value == 0 ? "an announced" : "an unannounced") + " restart of the idle scanner's instrument" +
             (flag ? ", then a download" : "");
    case Op::namelessRestartBesideHeld:
      return std::string(
                 "restart of an instrument without a serial number beside another that another "
                 "application holds, taken ") +
             (flag ? "before" : "after") + " the restart";
    case Op::namelessBackAtNewPort:
      return std::string("instrument without a serial number back at a new port") +
             (flag ? ", connected again there" : "");
    case Op::namelessRebootBesideOpen:
      return std::string(
                 "reboot of another instrument without a serial number while the scanner holds the ") +
             (flag ? "third" : "second");
    case Op::connectAfterUnwatchedRestart:
      if (value < 0 || value >= static_cast<int>(std::size(kUnwatchedRestarts))) return "?";
      return std::string("disconnect, ") + kUnwatchedRestarts[value] + ", connect again" +
             (flag ? " to the second instrument" : "");
    default:
      return "?";
  }
}

std::optional<Step> Step::parse(std::string_view text) {
  const std::string t(platform::trim(text));
  for (const Fixed& f : kFixed)
    if (t == f.text) return Step{f.op};
  auto numberAfter = [&](std::string_view prefix) -> std::optional<int> {
    if (t.rfind(prefix, 0) != 0) return std::nullopt;
    std::istringstream in(t.substr(prefix.size()));
    int n = 0;
    if (!(in >> n)) return std::nullopt;
    return n;
  };
  if (auto ms = numberAfter("manager slow "); ms && t == Step{Op::managerSlow, *ms}.text())
    return Step{Op::managerSlow, *ms};
  for (bool forgetting : {false, true}) {
    for (Op op :
         {Op::managerStart, Op::managerStartSilent, Op::managerStartTurningAway, Op::managerStartHelloOnly})
      if (t == Step{op, 0, forgetting}.text()) return Step{op, 0, forgetting};
    if (auto ms = numberAfter("manager start slow ");
        ms && t == Step{Op::managerStartSlow, *ms, forgetting}.text())
      return Step{Op::managerStartSlow, *ms, forgetting};
  }
  for (int gone : {0, 1})
    for (bool forgetting : {false, true})
      if (t == Step{Op::instrumentGone, gone, forgetting}.text())
        return Step{Op::instrumentGone, gone, forgetting};
  if (auto ms = numberAfter("command time-out "); ms && t == Step{Op::timeout, *ms}.text())
    return Step{Op::timeout, *ms};
  if (auto ms = numberAfter("client polls every "); ms && t == Step{Op::poll, *ms}.text())
    return Step{Op::poll, *ms};
  for (bool moved : {false, true}) {
    if (t == Step{Op::instrumentReboot, 0, moved}.text()) return Step{Op::instrumentReboot, 0, moved};
    if (t == Step{Op::statusPass, 0, moved}.text()) return Step{Op::statusPass, 0, moved};
    for (const char* prefix : {"download with ", "download onto a new port with "})
      for (bool alongside : {false, true})
        if (auto n = numberAfter(prefix); n && t == Step{Op::download, *n, moved, alongside}.text())
          return Step{Op::download, *n, moved, alongside};
    if (auto n = numberAfter("commands "); n && t == Step{Op::commands, *n, moved}.text())
      return Step{Op::commands, *n, moved};
    if (t == Step{Op::managerRestartOtherAsks, 0, moved}.text())
      return Step{Op::managerRestartOtherAsks, 0, moved};
    if (auto n = numberAfter("run of "); n && t == Step{Op::run, *n, moved}.text())
      return Step{Op::run, *n, moved};
    for (bool atLast : {false, true})
      if (auto n = numberAfter("run of "); n && t == Step{Op::runEndRestart, *n, moved, atLast}.text())
        return Step{Op::runEndRestart, *n, moved, atLast};
    if (auto n = numberAfter("two users, the first running "); n && t == Step{Op::twoUsers, *n, moved}.text())
      return Step{Op::twoUsers, *n, moved};
    if (auto n = numberAfter("data reader reads "); n && t == Step{Op::scanReads, *n, moved}.text())
      return Step{Op::scanReads, *n, moved};
  }
  if (auto n = numberAfter("stay idle for "); n && t == Step{Op::idle, *n}.text()) return Step{Op::idle, *n};
  if (t == "initialise") return Step{Op::initialise};
  if (auto n = numberAfter("status thread runs "); n && t == Step{Op::statusCycles, *n}.text())
    return Step{Op::statusCycles, *n};
  if (auto n = numberAfter("initialise while "); n && t == Step{Op::initialise, *n}.text())
    return Step{Op::initialise, *n};
  for (bool late : {false, true})
    if (auto n = numberAfter("command admitted after "); n && t == Step{Op::lateAdmission, *n, late}.text())
      return Step{Op::lateAdmission, *n, late};
  if (auto n = numberAfter(""); n && t == Step{Op::passesDuringCommand, *n}.text())
    return Step{Op::passesDuringCommand, *n};
  for (bool objects : {false, true})
    if (auto n = numberAfter("two users' runs of "); n && t == Step{Op::scannerRuns, *n, objects}.text())
      return Step{Op::scannerRuns, *n, objects};
  for (bool flag : {false, true}) {
    for (int how = 0; how < static_cast<int>(std::size(kRefusals)); ++how)
      if (t == Step{Op::refusedInitAfterRestartedRun, how, flag}.text())
        return Step{Op::refusedInitAfterRestartedRun, how, flag};
    for (Op op : {Op::connectAfterRestartedRun, Op::restartDuringInit})
      if (t == Step{op, 0, flag}.text()) return Step{op, 0, flag};
  }
  if (t == Step{Op::restartDuringInit, 1, true}.text()) return Step{Op::restartDuringInit, 1, true};
  for (int i = 0; linkRestartEpisode(i); ++i)
    if (t == Step{Op::linkRestart, i}.text()) return Step{Op::linkRestart, i};
  for (int i = 0; linkChannelEpisode(i); ++i)
    if (t == Step{Op::linkChannel, i}.text()) return Step{Op::linkChannel, i};
  for (bool flag : {false, true}) {
    for (int how = 0; how < static_cast<int>(std::size(kIdleRestarts)); ++how)
      if (t == Step{Op::idleRestart, how, flag}.text()) return Step{Op::idleRestart, how, flag};
    for (int how : {0, 1})
      for (Op op : {Op::serviceAfterRestart, Op::statusThreadRestart})
        if (t == Step{op, how, flag}.text()) return Step{op, how, flag};
    for (Op op : {Op::namelessRestartBesideHeld, Op::namelessBackAtNewPort, Op::namelessRebootBesideOpen})
      if (t == Step{op, 0, flag}.text()) return Step{op, 0, flag};
    for (int how = 0; how < static_cast<int>(std::size(kUnwatchedRestarts)); ++how)
      if (t == Step{Op::connectAfterUnwatchedRestart, how, flag}.text())
        return Step{Op::connectAfterUnwatchedRestart, how, flag};
  }
  return std::nullopt;
}

Settings Settings::fromEnvironment(std::vector<std::uint32_t> defaultSeeds,
                                   std::chrono::seconds defaultBudget) {
  Settings s;
  s.seeds = std::move(defaultSeeds);
  s.budget = defaultBudget;
  if (const char* seeds = std::getenv("ZEVA_LINK_SEQ_SEEDS"); seeds && *seeds) {
    std::string list(seeds);
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    s.seeds.clear();
    for (std::uint32_t seed = 0; in >> seed;) s.seeds.push_back(seed);
  }
  if (const char* steps = std::getenv("ZEVA_LINK_SEQ_STEPS"))
    if (const auto n = parseNumber(steps); n && *n > 0) s.steps = static_cast<int>(*n);
  if (const char* budget = std::getenv("ZEVA_LINK_SEQ_SECONDS"))
    if (const auto n = parseNumber(budget); n && *n > 0) s.budget = std::chrono::seconds(*n);
  return s;
}

namespace {

// ---------------------------------------------------------------------------------------
// The driver of the fakes

const char* holderText(Holder h) {
  switch (h) {
    case Holder::nobody:
      return "no lock";
    case Holder::thisProcess:
      return "this process's lock";
    case Holder::otherApplication:
      return "another application's lock";
  }
  return "?";
}

// A call on a thread of its own, timed.
struct Job {
  std::string what;
  std::chrono::milliseconds bound{};
  int step = 0;
  SteadyClock::time_point created = SteadyClock::now();
  std::optional<SteadyClock::time_point> timedFrom;  // when its bounded part began
  std::optional<SteadyClock::duration> took;
  bool done = false;
  bool late = false;        // reported past its bound while still running
  bool underBound = true;   // its bound is one of the invariant's (else only the harness's)
  bool dataReader = false;  // scan-data reads, which hold no command mutex
  int result = 0;
  std::size_t sent = 0;       // lines of ours the instrument received meanwhile (commands)
  std::uint32_t address = 0;  // a command's own address
  std::optional<SteadyClock::time_point> lineArrived;  // ... when its line reached the instrument
  std::string note;
  std::thread thread;

  SteadyClock::time_point deadline() const {
    return timedFrom ? *timedFrom + bound : created + kCommMutexWait + bound;
  }
};

// The process's one scanner (as the window and the automation objects share it) on two
// simulated instruments of its own with their device commands, each behind a relay (which can
// drop and come back at its port), with the simulated board for its initialisation.
struct ScannerWorld {
  struct Unit {
    explicit Unit(const char* serial) : sim(options(serial)), devices(zevasim::addDeviceFamilies(sim)) {}
    static zevasim::Options options(const char* serial) {
      zevasim::Options o;
      o.serialNumber = serial;
      return o;
    }
    zevasim::Instrument sim;
    zevasim::DeviceFamilies devices;
    std::unique_ptr<TcpRelay> relay;
    std::size_t seen = 0;  // lines received that the sequence has looked at
    bool unlisted = false;
    std::atomic<bool> announceReboot{false};
    // The answer to a held command waits until released.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false;
    // The instrument restarts as a power cycle does, by itself: it loses what an initialisation
    // set up (the fast stage's motor answers "not initialised" until the next one initialises it).
    void restart() {
      const int reboots = sim.reboots();
      if (sim.restart()) (void)sim.waitForReboots(reboots + 1);
    }
  };
  std::array<std::unique_ptr<Unit>, 2> units;
  // The process's shared scanner, which the users' automation objects work on too.
  SharedScanner shared;
  CScanner& scanner = shared.get();
  const char users[2] = {'A', 'B'};
  bool otherHolds = false;
};

class Sequence {
 public:
  Sequence(const std::string& folder, std::optional<std::uint32_t> seed);
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  Outcome run(const Settings* settings, const std::vector<Step>* steps);

 private:
  // Steps.
  Step draw();
  void execute(const Step& s);
  void heal();
  void healAndCheck();
  // A download as `s` says: its result. With `thenCommand`, a download that returned 0 in a healthy
  // world is followed by a command (refused until an initialisation), an initialisation and a
  // command.
  int download(const Step& s, bool thenCommand = true);
  void reboot(const Step& s);
  // A manager started afresh (after a stop of the last one), as `restart` says, listing
  // `instruments`; the other application's lock kept through it shows in the model.
  void restartManager(const std::vector<brokla::InstrumentEntry>& instruments,
                      FakeConnectionManager::Restart restart);
  void managerRestartOtherAsks(const Step& s);
  void idle(const Step& s);
  void scanReads(const Step& s);
  // One run: an operation of many commands that holds the instrument (also one whose end meets a
  // restart).
  void scanRun(const Step& s);
  // One of the scanner's episodes, on its own instruments (made at the first).
  void scannerEpisode(const Step& s);
  ScannerWorld& scannerWorld();
  brokla::InstrumentEntry scannerEntry(int which) const;
  void twoUsers(const Step& s);
  int initialiseNow(const char* who);
  // The application that holds the lock sends a command while this process makes no call:
  // the link lets go of the instrument by itself.
  void otherCommandsWhileIdle();
  // The second instrument with our serial number, listed first by a manager that lists it
  // twice.
  brokla::InstrumentEntry twinEntry();
  void onAccept();
  void abort();
  void poll(const Step& s);
  void lateAdmission(const Step& s);
  void passesDuringCommand(const Step& s);
  // Until the instrument received the line of the command at `address` (true), or `bound`.
  bool waitForLine(std::uint32_t address, std::chrono::milliseconds bound);
  // Until the instrument sent its reply to that command, or `bound`.
  bool waitForReply(std::uint32_t address, std::chrono::milliseconds bound);
  // The link's own command time-out: whole seconds (0 taken as 5).
  std::chrono::milliseconds linkTimeout() const {
    return std::chrono::seconds(CommandTimeoutSec(static_cast<int>(timeout_.load().count() / 1000)));
  }
  // Another application that holds the lock drives the instrument (when the manager
  // answers and the instrument is reachable).
  void otherUses();
  void finish(bool check);

  // Jobs.
  using JobPtr = std::shared_ptr<Job>;
  JobPtr startJob(std::string what, std::chrono::milliseconds bound, bool underBound,
                  std::function<void(Job&)> body);
  // A command of the sequence's channel, or of `channel`.
  JobPtr startCommand(CLanComm* channel = nullptr);
  // `bare`: SerialPoll alone, without the command mutex (the scanner's readiness checks and
  // scan-data flush).
  JobPtr startStatusPass(bool bare = false);
  // A status pass during a rest (that lasted the whole pass) at a manager that answers: the
  // manager's answer only, no connect.
  void checkRestingPass(const Job& job, const World& m, bool resting, std::uint64_t epoch, int acceptsBefore,
                        std::uint64_t triesBefore);
  // A call (`job`, which gave `result`) begun in `before`, at `generation`, while a manager that runs and
  // answers did not list the instrument, and none came since: within the relinker's look at the list.
  void checkUnlisted(const Job& job, const World& before, int generation, int result);
  int generationNow() const;
  JobPtr startInitialisation();
  void beginTimed(Job& j);
  void endTimed(Job& j);
  void wait(const std::vector<JobPtr>& jobs);
  // Every job, or (`keepReaders`) all but the data reader's: its reads go on through what
  // comes next.
  void joinAll(bool keepReaders = false);
  void rescue(int level);
  void command(Job& j, CLanComm& channel);

  // World changes: a fault (marked before it is done, so that no job takes the world for
  // healthy while it breaks) or a heal (marked once done).
  void fault(const std::function<void(World&)>& change);
  void healed(const std::function<void(World&)>& change);
  void expect(std::string reason);
  World model() const;

  void checkArbitration(const zevasim::Request& r);
  void checkOnce(std::uint32_t address, const std::string& line);
  void checkRestartHeld(const std::string& line);
  // While an initialisation that took up a restart runs: its own lines (`guardLines_`) alone may
  // reach the instrument.
  std::atomic<bool> guardStepsOnly_{false};
  std::set<std::uint32_t> guardLines_;  // under onceMutex_
  void initialiseTwice();
  // One of the restart's episodes on the channel.
  void linkRestart(const Step& s);
  // The world is whole: healthy, the manager counting our lock, the channel open where the
  // instrument is.
  bool whole();
  // An episode begins in a whole world, set up by an initialisation of ours; false: it is left out.
  bool episodeBegins();
  // A command while a restart is held: refused, and nothing of it reaches the instrument. Its result.
  int refusedCommand(const std::string& when);
  // A command that must get through, for `why` (in a whole world).
  void succeedingCommand(const std::string& why);
  // An initialisation that takes a restart up, and a command after it.
  void recoverFrom(const std::string& why);
  // One of the channel's own episodes, and each kind of them.
  void linkChannel(const Step& s);
  void reopenedEpisode(const LinkChannelEpisode& e);
  void downloadEpisode(const LinkChannelEpisode& e);
  void twoChannelsEpisode(const LinkChannelEpisode& e);
  void resetAtSendEpisode(const LinkChannelEpisode& e);
  void serialAtAddressEpisode(const LinkChannelEpisode& e);
  // The sequence's channel closed, or opened (again): 0 or the open's error.
  void closeChannel();
  int openChannel(const char* why);
  // The lines the instrument received since it had received `mark`.
  std::vector<std::string> linesSince(std::size_t mark) const;
  // The instrument resets every connection of ours (the relay's ends of them close at once, with
  // a reset rather than in order), and listens again at its port: whether there was one.
  bool resetConnections();
  // A manager started again in place of the running one, listing the instrument as it is listed
  // now: whether the link linked again and the manager counts our lock (taken again, not only held
  // for us), within the relink pace and a margin (reported when not, `how` saying how it is listed).
  bool managerRestartedAndRelinked(FakeConnectionManager::Restart restart, const std::string& how);
  // The instrument restarts at its port (every connection ends, it forgets its set-up), told by
  // the manager's reboot event when `announce` (and it can be): whether it was.
  bool restartAtPort(bool announce);
  // The instrument goes (every connection ends, it forgets its set-up) and listens again, at a
  // new port when `move`: whether it listens, and whether a connection of ours ended with it.
  struct Gone {
    bool listening;
    bool connected;
  };
  Gone instrumentGoesAndComesBack(bool move);
  // What was done to the instrument: it restarted, and `told`: the link could learn of it (a
  // connection of ours ended, or the manager told it).
  void instrumentRestarted(bool told);
  // The initialisation of the fakes: its one step sets up the fast stage (0, or its error).
  int initialiseChannel();
  // An initialisation that may take a restart up is under way, and the link already counts it
  // finished: the moment before its job notes the instrument set up.
  bool initialisationFinishing() const;
  // A reboot told to this process: the link holds it within the time an event takes to arrive,
  // with nobody calling; from then on no line of ours may reach the instrument.
  void awaitRestartHeld(const char* what);
  // Whether the link says the lock went to another application (noted until it is taken
  // again).
  void lookForLostLock();
  void checkLog();
  void violate(std::string invariant, std::string kind, std::string detail, int step = 0);
  // What a check of the model found, with what this world adds to its detail.
  void report(const Found& found, const std::string& more = "", int step = 0);
  void note(int step, const std::string& text);
  std::string linkState();
  brokla::InstrumentEntry entry() const;
  std::string connectString() const;
  // The port of the instrument the link holds (none while the device is closed), and
  // whether it is where the instrument is now.
  std::optional<std::uint16_t> linkPort(const CLanComm* channel = nullptr) const;
  bool linkKnowsPort(const CLanComm* channel = nullptr) const;
  void listInstrument();
  // The fake manager answers as `mode` says (`slowMs` late when slow).
  void setManagerWays(Mode mode, int slowMs = 0);
  int open();
  int step() const { return step_.load(); }
  std::chrono::milliseconds commandBound() const { return linkseq::commandBound(timeout_.load()); }

  std::string folder_;
  std::optional<std::uint32_t> seed_;
  std::mt19937 rng_;
  std::string firmware_;

  zevasim::Instrument sim_;
  FakeConnectionManager manager_;
  std::unique_ptr<TcpRelay> relay_;
  std::unique_ptr<zevasim::Instrument> twin_;
  std::unique_ptr<ScannerWorld> scanner_;
  bool restarted_[2] = {false, false};  // the scanner's instruments' restarts not taken up yet
  TestOwner owner_;
  std::unique_ptr<CLanComm> comm_;
  std::string logPath_;

  mutable std::mutex modelMutex_;
  World model_;
  int generation_ = 0;  // faults so far: a job that saw another number at its start met one
  std::optional<std::string> expectation_;  // why the next command must succeed
  int expectationEpoch_ = 0;
  std::atomic<std::uint32_t> id_{kFirstId};
  std::atomic<std::chrono::milliseconds> timeout_{kDefaultCommandTimeout};
  // Lines of ours the instrument received (the other application's are not counted).
  std::atomic<std::size_t> ourLines_{0};
  // ... of which the link's questions whether the instrument restarted (sent before a command, on
  // the connection after one the instrument ended): not the command's own line.
  std::atomic<std::size_t> questions_{0};
  // The lines each command of ours sent (by its address), and the next command's address.
  std::mutex onceMutex_;
  std::map<std::uint32_t, int> commandLines_;
  // When each command's line first reached the instrument, how late the instrument answers
  // a command (the ones given), and the commands it answered.
  std::map<std::uint32_t, SteadyClock::time_point> arrivals_;
  std::map<std::uint32_t, std::chrono::milliseconds> replyDelays_;
  std::map<std::uint32_t, bool> replied_;
  // Commands whose held answer goes no more (the instrument restarted under them).
  std::set<std::uint32_t> released_;
  std::condition_variable lineChanged_;
  bool stopping_ = false;  // the instrument's slow answers end at once
  std::atomic<std::uint32_t> nextCommand_{kCommandBase};
  // From a restart a run met (and the link took as the run's) until an initialisation
  // begins: no command of ours may reach the instrument.
  std::atomic<bool> restartHeld_{false};
  // From a reboot the manager announced until an initialisation gets through: the link learns of
  // the restart at any command or status pass, and refuses commands (661) from then on.
  std::atomic<bool> rebootAnnounced_{false};
  // The instrument restarted, and no initialisation set its fast stage up since: it answers the
  // question "not initialised" (what the instrument itself knows).
  std::atomic<bool> simRestarted_{false};
  // The world's truth of the restart: the restarts done to the instrument, how many there were
  // when the last initialisation that began after them finished (-1: none finished yet), and
  // whether one came since that the link could learn of (it restarted since it was set up).
  std::atomic<int> restarts_{0};
  std::atomic<int> setUpAt_{-1};
  std::atomic<bool> restartedSinceSetUp_{false};
  std::atomic<int> initialisationsUnderWay_{0};
  // The serial number the manager lists the instrument (and tells of its reboots) with; empty: by
  // its address alone.
  std::atomic<const char*> listedSerial_{kSerial};
  // Addresses of its own the instrument was moved to so far.
  int moves_ = 0;
  // The instrument answers the next initialisation's step with an error.
  std::atomic<bool> failInitialisationStep_{false};
  // ... and meanwhile the manager announces a reboot, with (`restart`) or without a restart behind
  // it; and whether the link had the sign before the step's answer went.
  enum class SignAtStep { none, announcement, restart };
  std::atomic<SignAtStep> signAtFailingStep_{SignAtStep::none};
  std::atomic<bool> signAtStepTold_{false};
  std::atomic<bool> signAtStepNoted_{false};
  void signDuringStep(bool restart);
  // The instrument restarts as it answers the next question, its reboot announced first; and
  // whether the link had read that announcement before the answer went.
  std::atomic<bool> restartAsAnswered_{false};
  std::atomic<bool> announcementReadFirst_{false};
  // The question's answers: kept, and not initialised.
  std::atomic<int> keptAnswers_{0};
  std::atomic<int> restartedAnswers_{0};
  // Two users of the one scanner in this process (as the window and the automation server
  // are): an operation is begun and ended by one of them.
  const char users_[2] = {'A', 'B'};
  // The link said the lock went to another application, and no initialisation, reopen or
  // open took it again since.
  std::atomic<bool> toldLost_{false};

  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::list<JobPtr> jobs_;
  std::atomic<int> boots_{0};
  // The rest of an episode drawn.
  std::deque<Step> pending_;
  RunEndDraw runEnd_;
  HeldRestartDraw heldRestart_;
  ScannerEpisodeDraw scannerDraw_;
  LinkRestartDraw linkRestart_;
  UnfinishedInitialisationDraw unfinished_;
  LinkChannelDraw linkChannel_;
  GoneBehindRestartDraw gone_;

  std::mutex outcomeMutex_;
  Outcome outcome_;
  std::map<std::string, int> seen_;  // kinds recorded, and how often they broke since
  std::atomic<int> step_{0};
  std::vector<std::string> baselineFds_;
  int baselineThreads_ = 0;
};

zevasim::Options simOptions() {
  zevasim::Options o;
  o.serialNumber = kSerial;
  return o;
}

Sequence::Sequence(const std::string& folder, std::optional<std::uint32_t> seed)
    : folder_(folder),
      seed_(seed),
      rng_(seed.value_or(0)),
      sim_(simOptions()),
      runEnd_(seed.value_or(0)),
      heldRestart_(seed.value_or(0)),
      scannerDraw_(seed.value_or(0)),
      linkRestart_(seed.value_or(0)),
      unfinished_(seed.value_or(0)),
      linkChannel_(seed.value_or(0)),
      gone_(seed.value_or(0)) {
  static std::atomic<int> worlds{0};
  logPath_ = OpenLinkLog(folder_ + "/link-sequence-" + std::to_string(++worlds), true);
  firmware_ = folder_ + "/runtime.bin";
  testsupport::writeFile(firmware_, std::string(1000, 'R'));

  // Every line the link sends is checked against the manager the moment it arrives.
  sim_.setHandler("peek", [this](const zevasim::Request& r) {
    if (r.line != kOtherLine) ++ourLines_;
    checkArbitration(r);
    const auto address = r.args.size() == 1 ? platform::parseHexNumber(r.args[0]) : std::nullopt;
    if (address && r.line != kOtherLine) checkOnce(static_cast<std::uint32_t>(*address), r.line);
    if (!address) return zevasim::Reply::error(0x05);
    if (r.line != kOtherLine) {
      // An instrument that takes its time over this command: its answer goes that much later.
      const auto a = static_cast<std::uint32_t>(*address);
      std::unique_lock lock(onceMutex_);
      if (const auto d = replyDelays_.find(a); d != replyDelays_.end())
        (void)lineChanged_.wait_for(lock, d->second, [&] { return stopping_ || released_.count(a) > 0; });
      replied_[a] = true;
      lineChanged_.notify_all();
      // Each command's answer is its own address: a reply another command read shows.
      if (a >= kCommandBase) return zevasim::Reply::ok(strf("%X", a));
    }
    return zevasim::Reply::ok(strf("%02X", sim_.memory(static_cast<std::uint32_t>(*address))));
  });
  // The link's question after an end of the connection (or an announcement it cannot place):
  // whether the instrument kept what an initialisation set up. It did, unless it restarted since
  // the last initialisation began (a drop of the relay is no restart). The question is how the
  // link learns of a restart: it may reach a restarted instrument.
  sim_.setHandler("getmotorpos", [this](const zevasim::Request& r) {
    ++ourLines_;
    ++questions_;
    checkArbitration(r);
    if (simRestarted_) {
      ++restartedAnswers_;
      return zevasim::Reply::error(0x1B);
    }
    // Kept: the sign the link asked about was no restart, and commands may reach it again.
    restartHeld_ = false;
    ++keptAnswers_;
    return zevasim::Reply::ok("0");
  });
  // An initialisation's step: it sets the fast stage up, unless the instrument refuses it.
  sim_.setHandler("initmotor", [this](const zevasim::Request& r) {
    ++ourLines_;
    checkArbitration(r);
    if (failInitialisationStep_) {
      if (const SignAtStep sign = signAtFailingStep_.exchange(SignAtStep::none); sign != SignAtStep::none)
        signDuringStep(sign == SignAtStep::restart);
      return zevasim::Reply::error(0x05);
    }
    simRestarted_ = false;
    return zevasim::Reply::ok();
  });
  // The download's boot may reach a restarted instrument: a restart refuses no download. It
  // restarts the instrument, which forgets its set-up, and the link booted it: it knows.
  sim_.setHandler("boot", [this](const zevasim::Request& r) {
    ++ourLines_;
    checkArbitration(r);
    instrumentRestarted(true);
    {
      std::lock_guard lock(jobsMutex_);
      ++boots_;
    }
    jobsChanged_.notify_all();
    zevasim::Reply reply = zevasim::Reply::ok();
    reply.reboot = true;
    return reply;
  });
  // A restart as the instrument answers: the manager tells of it before the answer goes.
  sim_.setRebootListener([this](zevasim::Instrument&) {
    if (!restartAsAnswered_.exchange(false)) return;
    fault([](World&) {});
    instrumentRestarted(true);
    // The link's reader notes it as soon as it waits: the answer goes once it did (or a while).
    constexpr const char* kNoted = "restarted (the Connection Manager announced its reboot)";
    const int before = testsupport::occurrences(testsupport::readFile(logPath_), kNoted);
    if (manager_.sendRebootEvent(entry())) rebootAnnounced_ = true;
    const auto end = SteadyClock::now() + kEventArrival;
    bool noted = false;
    while (!noted && SteadyClock::now() < end) {
      noted = testsupport::occurrences(testsupport::readFile(logPath_), kNoted) > before;
      if (!noted) std::this_thread::sleep_for(20ms);
    }
    announcementReadFirst_ = noted;
  });
  if (!sim_.start()) throw std::runtime_error("the simulated instrument did not start");
  relay_ = std::make_unique<TcpRelay>(sim_.port());
  // Every connection the relay takes is ours: the other application goes to the instrument
  // directly.
  relay_->setAcceptWatch([this] { onAccept(); });
  manager_.addInstrument(entry());
  Link().gate.SetRest(kRest);
  comm_ = std::make_unique<CLanComm>(&owner_);
  // With the manager, the relay and the simulator serving: what the sequence must give back.
  baselineFds_ = descriptorList();
  baselineThreads_ = threads();
}

Sequence::~Sequence() {
  {
    std::lock_guard lock(onceMutex_);
    stopping_ = true;
  }
  lineChanged_.notify_all();
  try {
    joinAll();
  } catch (...) {
  }
  comm_.reset();
  scanner_.reset();
  // The link is process-wide: nothing of this world may be left for the next.
  ResetLink();
  Link().gate.SetRest(LinkGate::kDefaultRest);
  relay_.reset();
  twin_.reset();
  sim_.stop();
  CLogger::Close();
}

brokla::InstrumentEntry Sequence::entry() const {
  return {id_.load(), relay_->address(), relay_->port(), 1, listedSerial_.load()};
}

std::string Sequence::connectString() const {
  return platform::net::formatAddress(relay_->address()) + "_" + std::to_string(relay_->port());
}

std::optional<std::uint16_t> Sequence::linkPort(const CLanComm* channel) const {
  const std::string held = (channel ? channel : comm_.get())->GetConnectedInstrument();
  const auto at = held.rfind('_');
  if (at == std::string::npos) return std::nullopt;
  const auto port = parseNumber(std::string_view(held).substr(at + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool Sequence::linkKnowsPort(const CLanComm* channel) const { return linkPort(channel) == relay_->port(); }

World Sequence::model() const {
  std::lock_guard lock(modelMutex_);
  return model_;
}

void Sequence::fault(const std::function<void(World&)>& change) {
  std::lock_guard lock(modelMutex_);
  change(model_);
  ++generation_;
  expectation_.reset();
}

void Sequence::healed(const std::function<void(World&)>& change) {
  std::lock_guard lock(modelMutex_);
  change(model_);
}

void Sequence::expect(std::string reason) {
  std::lock_guard lock(modelMutex_);
  expectation_ = std::move(reason);
  ++expectationEpoch_;
}

void Sequence::violate(std::string invariant, std::string kind, std::string detail, int at) {
  const int now = step_.load();
  // A job started earlier shows at the step where it ended; the replay runs up to there.
  if (at > 0 && at < now) detail += strf(" (started at step %d)", at);
  std::lock_guard lock(outcomeMutex_);
  const std::string key = invariant + ": " + kind;
  if (seen_[key]++ > 0) return;  // said once; the count shows in the report
  outcome_.violations.push_back({std::move(invariant), key, now, std::move(detail)});
}

void Sequence::report(const Found& found, const std::string& more, int at) {
  if (found)
    violate(found->invariant, found->kind, found->detail + (more.empty() ? "" : " (" + more + ")"), at);
}

void Sequence::note(int at, const std::string& text) {
  std::lock_guard lock(outcomeMutex_);
  if (at < 1 || at > static_cast<int>(outcome_.notes.size())) return;
  std::string& n = outcome_.notes[static_cast<std::size_t>(at - 1)];
  if (!n.empty()) n += "; ";
  n += text;
}

std::string Sequence::linkState() {
  static const char* const kReach[] = {"reachable", "resting", "restarting"};
  std::string s = strf("link: manager %s, instrument %s", ManagerLinkName(Link().gate.Manager()),
                       kReach[static_cast<int>(Link().gate.Reach())]);
  return s + lockRecordState(*comm_);
}

void Sequence::lookForLostLock() {
  if (Link().gate.Manager() == ManagerLink::lostToOther) toldLost_ = true;
}

void Sequence::checkArbitration(const zevasim::Request& r) {
  if (r.line == kOtherLine) return;  // the application that holds the lock
  // Told that another application has the lock, the link sends nothing until it took it
  // again, whether a manager runs or not.
  const ManagerLink link = Link().gate.Manager();
  lookForLostLock();
  if (toldLost_ && link != ManagerLink::linked && link != ManagerLink::silent && link != ManagerLink::closed)
    violate("arbitration", "line sent after the link was told the lock went to another application",
            strf("'%s' reached the instrument after the link was told another application has the lock, "
                 "with no initialisation or reopen since (%s; %s)",
                 r.line.c_str(), model().describe().c_str(), linkState().c_str()));
  if (!manager_.isUp()) return;  // no manager: the open device goes on
  const Holder holder = manager_.lockHolder(id_);
  if (holder == Holder::thisProcess) return;
  const World m = model();
  const std::string world = m.describe();
  const char* mode = m.mode == Mode::slow        ? " (slow manager)"
                     : m.mode == Mode::silent    ? " (silent manager)"
                     : m.mode == Mode::helloOnly ? " (manager answering all but locks)"
                     : m.mode == Mode::turnsAway ? " (manager turning clients away)"
                                                 : "";
  violate(
      "arbitration",
      std::string(holder == Holder::otherApplication ? "line sent while another application holds the lock"
                                                     : "line sent while the manager counts no lock of ours") +
          mode,
      strf("'%s' reached the instrument while the manager is up and counts %s (%s)", r.line.c_str(),
           holderText(holder), world.c_str()));
}

void Sequence::checkOnce(std::uint32_t address, const std::string& line) {
  if (address < kCommandBase) return;  // the link's own peek (an open's, a reopen's)
  checkRestartHeld(line);
  bool own = false;
  {
    std::lock_guard lock(onceMutex_);
    own = guardLines_.count(address) > 0;
  }
  if (restartedSinceSetUp_ && !own && !initialisationFinishing())
    report(reachedRestartedInstrument(line, "a command of ours (a command's, a run's or an unblocked one)"),
           model().describe() + "; " + linkState());
  if (guardStepsOnly_) {
    if (!own)
      violate("initialisation", "another thread's line reached the instrument during its initialisation",
              strf("\"%s\" of another thread reached the restarted instrument while an initialisation that "
                   "took the restart up ran its steps (%s)",
                   line.c_str(), linkState().c_str()));
  }
  int count = 0;
  {
    std::lock_guard lock(onceMutex_);
    count = ++commandLines_[address];
    arrivals_.emplace(address, SteadyClock::now());
  }
  lineChanged_.notify_all();
  if (count > 1)
    report(reachedMoreThanOnce(std::string(platform::trim(line)), count),
           model().describe() + "; " + linkState());
}

void Sequence::checkRestartHeld(const std::string& line) {
  if (!restartHeld_) return;
  violate("restart held", "a line reached the restarted instrument before its initialisation",
          strf("\"%s\" reached the instrument after a run met its restart and before an initialisation began "
               "(%s)",
               line.c_str(), linkState().c_str()));
}

void Sequence::checkLog() {
  if (twin_) report(twinReached(twin_->linesReceived()), model().describe() + "; " + linkState());
  for (const Violation& v : loggedMoreThanOnce(testsupport::readFile(logPath_), model(), false)) report(v);
}

// ---------------------------------------------------------------------------------------
// Jobs

Sequence::JobPtr Sequence::startJob(std::string what, std::chrono::milliseconds bound, bool underBound,
                                    std::function<void(Job&)> body) {
  auto job = std::make_shared<Job>();
  job->what = std::move(what);
  job->bound = bound;
  job->underBound = underBound;
  job->step = step();
  std::lock_guard lock(jobsMutex_);
  jobs_.push_back(job);
  job->thread = std::thread([this, j = job.get(), body = std::move(body)] {
    body(*j);
    std::lock_guard done(jobsMutex_);
    j->done = true;
    jobsChanged_.notify_all();
  });
  return job;
}

void Sequence::beginTimed(Job& j) {
  {
    std::lock_guard lock(jobsMutex_);
    j.timedFrom = SteadyClock::now();
  }
  jobsChanged_.notify_all();  // its deadline is nearer now
}

void Sequence::endTimed(Job& j) {
  std::lock_guard lock(jobsMutex_);
  j.took = SteadyClock::now() - *j.timedFrom;
}

// A command as a device class sends it: under the command mutex, the line, then its reply.
void Sequence::command(Job& j, CLanComm& channel) {
  if (!channel.LockComm()) {
    j.result = movrak::kErrInstrumentBusy;
    j.note = "634";
    return;
  }
  // What the world was when the command began, for the recovery invariant.
  int generation = 0;
  std::optional<int> epoch;
  std::string reason;
  bool healthy = false;
  bool unlisted = false;
  {
    std::lock_guard lock(modelMutex_);
    generation = generation_;
    if (expectation_) {
      epoch = expectationEpoch_;
      reason = *expectation_;
    }
    healthy = model_.healthy();
    unlisted = model_.unlisted && model_.managerUp && model_.mode == Mode::normal;
  }
  healthy = healthy && linkKnowsPort(&channel);
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
  const bool open = channel.IsConnected();
  lookForLostLock();
  const std::size_t linesBefore = ourLines_.load();
  const std::size_t questionsBefore = questions_.load();
  const int keptBefore = keptAnswers_.load();
  const int restartedBefore = restartedAnswers_.load();
  const std::size_t heldBefore = relay_->bytesHeld();
  // Whether the command connects: the relay takes every connect while it listens.
  const int acceptsBefore = relay_->accepted();
  const std::uint64_t triesBefore = Link().connectTries;
  const bool listeningBefore = relay_->listening();
  j.address = nextCommand_++;
  beginTimed(j);
  const std::string line = strf("peek %X\n", j.address);
  int written = 0;
  int r = channel.WriteString(line.c_str(), static_cast<int>(line.size()), &written);
  int status = -1;
  std::string text;
  if (r == 0) r = channel.ReadResponse(&status, text);
  if (r == 0 && status != 0) r = status;
  endTimed(j);
  const auto returned = SteadyClock::now();
  std::optional<std::chrono::milliseconds> replyDelay;
  int reached = 0;
  {
    std::lock_guard lock(onceMutex_);
    if (const auto a = arrivals_.find(j.address); a != arrivals_.end() && a->second <= returned)
      j.lineArrived = a->second;
    if (const auto d = replyDelays_.find(j.address); d != replyDelays_.end()) replyDelay = d->second;
    if (const auto n = commandLines_.find(j.address); n != commandLines_.end()) reached = n->second;
  }
  // Answered 0: its own line reached the instrument, once (the instrument notes a line before it
  // answers it), and the reply is its own.
  if (r == 0) {
    report(answeredNotReachedOnce(strf("peek %X", j.address), reached),
           model().describe() + "; " + linkState(), j.step);
    report(replyNotItsOwn(strf("peek %X", j.address), text, strf("%X", j.address)), linkState(), j.step);
  }
  // Told it timed out after its line reached the instrument: the instrument had the whole
  // time-out its frame gave it, counted from when the line went out (a reply given up on
  // sooner is a command carried out whose caller was told it was not).
  if (r == movrak::kErrTimedOut && j.lineArrived) {
    const auto given = std::chrono::duration_cast<std::chrono::milliseconds>(returned - *j.lineArrived);
    if (const Found f = timedOutEarly(r, given, linkTimeout(), kLineTransit))
      report(f,
             "the instrument answers it " +
                 (replyDelay ? "in " + seconds(*replyDelay) : std::string("at once")) + "; " +
                 model().describe() + "; " + linkState(),
             j.step);
  }
  const std::size_t sent = (ourLines_.load() - linesBefore) - (questions_.load() - questionsBefore);
  // Its line went out, to the instrument or into a path that hangs.
  const bool wentOut = sent > 0 || relay_->bytesHeld() != heldBefore;
  relay_->takePending();
  // A connect refused (an instrument gone from its place) costs a reconnect's time too.
  const bool connected = relay_->accepted() != acceptsBefore || Link().connectTries != triesBefore;
  const bool listened = listeningBefore && relay_->listening();
  channel.UnlockComm();
  j.result = r;
  j.sent = sent;
  j.note = std::to_string(r) + " (" + seconds(*j.took) + ")";

  report(refusedCommandSent(r, sent), "", j.step);
  // Its question answered that the instrument kept its set-up, and nothing restarted it since.
  if (keptAnswers_.load() != keptBefore && restartedAnswers_.load() == restartedBefore && !simRestarted_ &&
      healthy && counted && open)
    report(heldAgainstKept(r, "whose own question the instrument answered so"), linkState(), j.step);

  std::lock_guard lock(modelMutex_);
  // A command that went out is given its whole time-out for the reply, after what it waited
  // before it could go (at most the part of its time-out that need not be left).
  const auto timeout = wentOut ? timeout_.load() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       timeout_.load() * (1 - kMinTimeOutLeftToSend))
                               : timeout_.load();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*j.took);
  const std::string within = "its time-out (with its wait to go out) of " + seconds(timeout);
  if (connected)
    report(pastItsTime("command", took, timeout + kReconnect + kCallSlack, true, r), within, j.step);
  else if (listened && generation == generation_)
    report(pastItsTime("command", took, timeout + kCallSlack, false, r), within, j.step);
  if (unlisted && generation == generation_) report(pastTheLook("command", took, r), linkState(), j.step);
  if (!epoch || !expectation_ || *epoch != expectationEpoch_) return;
  expectation_.reset();  // the first command after it answers for it
  if (generation != generation_ || !healthy || !counted || !open) return;
  report(firstCommandFailed(reason, r, sent), "", j.step);
}

// A pass of the scanner's status thread: under the command mutex, the manager's status of
// the instrument, then the reboot check.
Sequence::JobPtr Sequence::startStatusPass(bool bare) {
  return startJob(bare ? "status pass without the command mutex" : "status pass",
                  statusPassBound(timeout_.load()), true, [this, bare](Job& job) {
                    if (!bare && !comm_->LockComm()) {
                      job.note = "634";
                      return;
                    }
                    const World m = model();
                    const int generation = generationNow();
                    const bool resting = Link().gate.IsResting();
                    const std::uint64_t epoch = Link().gate.Epoch();
                    const int acceptsBefore = relay_->accepted();
                    const std::uint64_t triesBefore = Link().connectTries;
                    beginTimed(job);
                    const int poll = comm_->SerialPoll();
                    if (bare) {
                      endTimed(job);
                      job.note = strf("poll %d (%s)", poll, seconds(*job.took).c_str());
                      checkRestingPass(job, m, resting, epoch, acceptsBefore, triesBefore);
                      return;
                    }
                    std::string reopen;
                    bool reopened = false;
                    try {
                      reopened = comm_->ReopenAfterReboot();
                      reopen = reopened ? "reopened after a reboot" : "no reboot";
                    } catch (int e) {
                      reopen = "reopen threw " + std::to_string(e);
                    }
                    endTimed(job);
                    comm_->UnlockComm();
                    job.result = reopened ? 1 : 0;
                    job.note = strf("poll %d, %s (%s)", poll, reopen.c_str(), seconds(*job.took).c_str());
                    if (reopened) expect("the status pass read a reboot event");
                    checkRestingPass(job, m, resting, epoch, acceptsBefore, triesBefore);
                    checkUnlisted(job, m, generation, poll);
                  });
}

void Sequence::checkRestingPass(const Job& job, const World& m, bool resting, std::uint64_t epoch,
                                int acceptsBefore, std::uint64_t triesBefore) {
  // During a rest (that lasted the whole pass) at a manager that answers at once, a pass is
  // the manager's answer: no wait, and no connect to the instrument that is away (nor to one
  // that is back: the rest is the link's, whether or not the manager has the instrument's
  // status).
  const bool stillResting = resting && Link().gate.IsResting() && Link().gate.Epoch() == epoch;
  if (!stillResting || !m.managerUp || m.mode != Mode::normal || m.unlisted) return;
  relay_->takePending();
  const bool connected = relay_->accepted() != acceptsBefore || Link().connectTries != triesBefore;
  if (connected || *job.took > kRestingPassBound)
    violate(
        "bounded", "status pass during a rest connected or waited",
        strf("a status pass during the instrument's rest took %s%s (%s; %s)", seconds(*job.took).c_str(),
             connected ? " and connected to the instrument" : "", m.describe().c_str(), linkState().c_str()),
        job.step);
}

int Sequence::generationNow() const {
  std::lock_guard lock(modelMutex_);
  return generation_;
}

void Sequence::checkUnlisted(const Job& job, const World& before, int generation, int result) {
  // The manager ran, answered and did not list the instrument throughout the call.
  if (!before.unlisted || !before.managerUp || before.mode != Mode::normal || generationNow() != generation)
    return;
  report(
      pastTheLook(job.what.c_str(), std::chrono::duration_cast<std::chrono::milliseconds>(*job.took), result),
      linkState(), job.step);
}

Sequence::JobPtr Sequence::startCommand(CLanComm* channel) {
  return startJob("command", commandBound(), true,
                  [this, channel](Job& j) { command(j, channel ? *channel : *comm_); });
}

Sequence::JobPtr Sequence::startInitialisation() {
  return startJob("initialisation", kOpenBound, false, [this](Job& job) {
    int generation = 0;
    {
      std::lock_guard lock(modelMutex_);
      generation = generation_;
    }
    const World before = model();
    beginTimed(job);
    restartHeld_ = false;  // the initialisation begins: it may reach the restarted instrument
    const int restartsBefore = restarts_.load();
    ++initialisationsUnderWay_;
    job.result = initialiseChannel();
    if (job.result == 0 && restarts_.load() == restartsBefore) {
      setUpAt_ = restartsBefore;
      restartedSinceSetUp_ = false;
    }
    --initialisationsUnderWay_;
    endTimed(job);
    checkUnlisted(job, before, generation, job.result);
    if (job.result == movrak::kErrInstrumentBusy && comm_->IsRestartPending()) restartHeld_ = true;
    job.note = std::to_string(job.result);
    if (job.result == 0) {
      toldLost_ = false;
      rebootAnnounced_ = false;
    }
    if (job.result != 0 || !comm_->IsConnected()) return;
    // Done at a manager that was up and listed the instrument throughout: it counts our lock.
    const World m = model();
    bool unchanged = false;
    {
      std::lock_guard lock(modelMutex_);
      unchanged = generation == generation_;
    }
    const Holder holder = manager_.lockHolder(id_);
    if (unchanged && m.managerUp && !m.unlisted && manager_.isUp() && holder != Holder::thisProcess)
      violate("initialisation", "initialisation gave 0 but the manager counts no lock of ours",
              strf("an initialisation returned 0, but the manager counts %s (%s; %s)", holderText(holder),
                   m.describe().c_str(), linkState().c_str()),
              job.step);
  });
}

void Sequence::rescue(int level) {
  if (level == 1) {
    // Ends any wait on the manager's pipes.
    fault([](World& m) { m.managerStopped(false); });
    LogInfo("---- link sequence: a job ran past its bound; the manager is stopped");
    manager_.stop();
    note(step(), "rescued: manager stopped");
  } else {
    fault([](World& m) { m.instrumentDrops(); });
    relay_->drop();
    note(step(), "rescued: instrument dropped");
  }
}

void Sequence::wait(const std::vector<JobPtr>& list) {
  std::unique_lock lock(jobsMutex_);
  int rescues = 0;
  SteadyClock::time_point rescuedAt{};
  for (;;) {
    const auto now = SteadyClock::now();
    bool all = true;
    Job* late = nullptr;
    auto next = SteadyClock::time_point::max();
    for (const JobPtr& j : list) {
      if (j->done) continue;
      all = false;
      if (j->late) continue;
      if (now >= j->deadline()) {
        late = j.get();
      } else {
        next = std::min(next, j->deadline());
      }
    }
    if (all) break;
    if (late) {
      late->late = true;
      const std::string what = late->what;
      const auto bound = late->bound;
      const int at = late->step;
      const bool under = late->underBound;
      lock.unlock();
      const std::string world = model().describe();
      violate("bounded", what + " past its bound",
              strf("%s still running after its bound of %s (%s)%s", what.c_str(), seconds(bound).c_str(),
                   world.c_str(), under ? "" : "; beyond the harness's own limit"),
              at);
      if (rescues == 0) {
        rescue(++rescues);
        rescuedAt = SteadyClock::now();
      }
      lock.lock();
      continue;
    }
    if (rescues > 0) {
      if (rescues == 1 && now >= rescuedAt + 5s) {
        lock.unlock();
        rescue(++rescues);
        lock.lock();
        continue;
      }
      if (now >= rescuedAt + kRescueLimit) {
        std::fprintf(stderr, "link sequence: a job still runs %s after the rescue; giving up\n",
                     seconds(kRescueLimit).c_str());
        std::abort();
      }
      next = std::min(next, rescuedAt + (rescues == 1 ? std::chrono::milliseconds(5s) : kRescueLimit));
    }
    jobsChanged_.wait_until(lock, next);
  }
  lock.unlock();
  for (const JobPtr& j : list) {
    if (j->thread.joinable()) j->thread.join();
    if (!j->late && j->took && *j->took > j->bound)
      violate("bounded", j->what + " past its bound",
              strf("%s took %s, more than its bound of %s", j->what.c_str(), seconds(*j->took).c_str(),
                   seconds(j->bound).c_str()),
              j->step);
    note(j->step, j->what + " " + j->note);
  }
  lock.lock();
  jobs_.remove_if([&](const JobPtr& j) { return std::find(list.begin(), list.end(), j) != list.end(); });
}

void Sequence::joinAll(bool keepReaders) {
  std::vector<JobPtr> all;
  {
    std::lock_guard lock(jobsMutex_);
    for (const JobPtr& j : jobs_)
      if (!keepReaders || !j->dataReader) all.push_back(j);
  }
  if (!all.empty()) wait(all);
}

// ---------------------------------------------------------------------------------------
// Steps

Step Sequence::draw() {
  if (!pending_.empty()) {
    const Step next = pending_.front();
    pending_.pop_front();
    return next;
  }
  const World m = model();
  bool background = false;
  {
    std::lock_guard lock(jobsMutex_);
    background = !jobs_.empty();
  }
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  // Every draw takes the same numbers, whatever it picks.
  const int threads = 1 + pick(3);
  const int few = 1 + pick(2);
  const int cycles = 2 + pick(3);
  const int delay = kSlowDelays[pick(3)];
  const bool newPort = pick(2) == 0;
  const int during = pick(3);
  const bool downloadMoves = pick(3) == 0;
  const bool statusAtReboot = pick(2) == 0;
  const int period = 100 * (1 + pick(10));
  const int reads = 1 + pick(3);
  const int paces = 2 + pick(2);
  const bool forgetting = pick(2) == 0;
  const int episodeRoll = pick(100);
  const int episodeWhich = pick(1000);
  const int admitPercent = kAdmitPercents[pick(static_cast<int>(std::size(kAdmitPercents)))];
  const bool lateAnswer = pick(3) == 0;
  const int passes = 1 + pick(3);

  const bool opensQuickly = !m.managerUp || m.mode == Mode::normal || m.mode == Mode::slow;
  // Trouble at the manager is met by what runs on the channel meanwhile; a manager that
  // answers, but not all it should, is tried again and again at the status thread's pace.
  const bool trouble = !m.managerUp || m.mode != Mode::normal;
  const bool linking = m.managerUp && (m.mode == Mode::slow || m.mode == Mode::helloOnly);
  const bool dropped = m.path == Path::dropped;
  // A command still trying to reach an instrument that is away: what comes meanwhile.
  const bool lostCommand = dropped && background;
  // The instrument is back where the link knows it, after it was away: a client polls.
  const bool backFromAway = m.path == Path::passing && Link().gate.Reach() == InstrumentReach::resting;
  // Another application holds the lock at a manager that answers it.
  const bool otherDrives = m.otherHolds && (m.mode == Mode::normal || m.mode == Mode::slow);
  const std::vector<Choice> choices = {
      {trouble       ? 20
       : lostCommand ? 8
                     : 16,
       true,
       {Op::commands, threads}},
      {6, true, {Op::commands, few, true}},
      {trouble ? 20 : 10, true, {Op::statusPass}},
      {4, true, {Op::statusPass, 0, true}},
      {backFromAway ? 30 : 3, m.path == Path::passing, {Op::poll, period}},
      {!m.managerUp ? 6 : 2, true, {Op::abort}},
      {linking   ? 14
       : trouble ? 8
                 : 1,
       true,
       {Op::statusCycles, cycles}},
      {5, true, {Op::initialise}},
      {dropped ? 10 : 5, true, {Op::initialise, few}},
      {5, opensQuickly, {Op::reopen}},
      // An open waits out its own 10 s time-out at an instrument that hangs: not worth the time.
      {3, opensQuickly && m.path != Path::hung, {Op::closeAndOpen}},
      {4, m.managerUp, {Op::managerStop}},
      {5, !m.managerUp, {Op::managerStart}},
      // A manager that comes back, but not as it should.
      {2, !m.managerUp, {Op::managerStartSlow, delay, forgetting}},
      {2, !m.managerUp, {Op::managerStartHelloOnly, 0, forgetting}},
      {1, !m.managerUp, {Op::managerStartSilent, 0, forgetting}},
      {2, !m.managerUp, {Op::managerStartTurningAway, 0, forgetting}},
      {2, m.mode != Mode::turnsAway, {Op::managerTurnsAway}},
      {3, m.mode != Mode::slow, {Op::managerSlow, delay}},
      {2, m.mode != Mode::silent, {Op::managerSilent}},
      {3, m.mode != Mode::helloOnly, {Op::managerHelloOnly}},
      {6, m.mode != Mode::normal, {Op::managerNormal}},
      // Another application comes for the instrument most often while the link relinks.
      {linking || m.mode == Mode::turnsAway ? 8 : 3, m.managerUp && !m.otherHolds, {Op::otherTakes}},
      {otherDrives ? 5 : 0, otherDrives, {Op::otherUses}},
      {5, m.otherHolds, {Op::otherGivesBack}},
      {3, m.path == Path::passing, {Op::instrumentHang}},
      {6, m.path == Path::hung, {Op::instrumentResume}},
      {4, m.path == Path::passing, {Op::instrumentDrop}},
      {lostCommand ? 25 : 10, dropped, {Op::instrumentBack}},
      {!m.managerUp ? 6 : 3, m.path == Path::passing, {Op::instrumentReboot, 0, !m.managerUp || newPort}},
      {3, m.healthy(), {Op::download, during, downloadMoves, statusAtReboot}},
      // The instrument takes a download while no manager runs: no reboot event can come.
      {1, !m.managerUp && m.path == Path::passing, {Op::download, during, false, statusAtReboot}},
      {4, background, {Op::join}},
      // The parties beside the command threads.
      {4, !background, {Op::scanReads, reads}},
      {2, !background, {Op::idle, paces}},
      {2, !m.managerUp, {Op::managerStart, 0, true}},
      {1, !m.managerUp, {Op::managerStartListingTwice}},
      {1, !m.managerUp, {Op::managerStartUnlisted}},
      {3, m.managerUp, {Op::managerRestartOtherAsks, 0, forgetting}},
      {2, m.healthy(), {Op::downloadTwice}},
      {3, m.healthy(), {Op::run, 2 + few, newPort}},
      {3, m.healthy(), {Op::twoUsers, 2 + few, downloadMoves}},
      {2, m.healthy(), {Op::lateAdmission, admitPercent, lateAnswer}},
      {2, m.managerUp && !m.noStatus, {Op::managerWithoutStatus}},
      {5, m.noStatus, {Op::managerWithStatus}},
      {m.noStatus ? 6 : 2, m.healthy(), {Op::passesDuringCommand, passes}},
  };
  // The side streams, drawn at every draw that gets here, so that each keeps its pace whatever
  // comes. The restart's episodes on the channel come first: the other episodes leave few draws.
  auto runEnd = runEnd_.next(m, !background);
  auto scannerEpisode = scannerDraw_.next(Driver::fakes, m, !background, kScannerEpisodePercent);
  auto heldRestart = heldRestart_.next(Driver::fakes, m, !background);
  auto linkChannel = linkChannel_.next(Driver::fakes, m, !background);
  auto linkRestart = linkRestart_.next(Driver::fakes, m, !background);
  // Seldom drawn, and only in seeds of their own: first when they come.
  if (auto unfinished = unfinished_.next(Driver::fakes, m, !background)) linkRestart = std::move(unfinished);
  if (auto gone = gone_.next(m, !background, timeout_.load())) {
    pending_.assign(gone->begin() + 1, gone->end());
    return gone->front();
  }
  if (scannerDraw_.first() && scannerEpisode) {
    pending_.assign(scannerEpisode->begin() + 1, scannerEpisode->end());
    return scannerEpisode->front();
  }
  if (linkRestart) {
    pending_.assign(linkRestart->begin() + 1, linkRestart->end());
    return linkRestart->front();
  }
  if (linkChannel) {
    pending_.assign(linkChannel->begin() + 1, linkChannel->end());
    return linkChannel->front();
  }
  // A third of the draws start a whole episode: a fault and the follow-ups that show its
  // recovery.
  if (episodeRoll < 33 && !background) {
    Drawn d;
    d.period = period;
    d.forgetting = forgetting;
    d.admitPercent = admitPercent;
    d.lateAnswer = lateAnswer;
    d.passes = passes;
    // The fakes' link holds the instrument where the manager counts our lock.
    const bool held = manager_.lockHolder(id_) == Holder::thisProcess;
    const std::vector<Step> episode =
        drawEpisode(Driver::fakes, m, d, held, [&](int total) { return episodeWhich % total; });
    if (!episode.empty()) {
      pending_.assign(episode.begin() + 1, episode.end());
      return episode.front();
    }
  }
  const Step one = drawOne(choices, rng_, Step{Op::join});
  if (!runEnd) runEnd = std::move(scannerEpisode);
  if (!runEnd) runEnd = std::move(heldRestart);
  if (runEnd) {
    pending_.assign(runEnd->begin() + 1, runEnd->end());
    return runEnd->front();
  }
  return one;
}

void Sequence::setManagerWays(Mode mode, int slowMs) {
  manager_.setReplyDelay(std::chrono::milliseconds(mode == Mode::slow ? slowMs : 0));
  manager_.setAnswering(mode != Mode::silent);
  manager_.setAnsweringLocks(mode != Mode::helloOnly);
  manager_.setDroppingHellos(mode == Mode::turnsAway);
}

void Sequence::listInstrument() {
  if (!manager_.isUp()) return;
  manager_.removeInstrument(id_);
  manager_.addInstrument(entry());
  healed([](World& m) { m.unlisted = false; });
}

void Sequence::restartManager(const std::vector<brokla::InstrumentEntry>& instruments,
                              FakeConnectionManager::Restart restart) {
  manager_.stop();
  ++id_;  // a new manager numbers its instruments afresh
  // Built again with the new number.
  std::vector<brokla::InstrumentEntry> listed = instruments;
  // Ours is the one at the relay's place, whatever serial number it is listed with.
  const auto ours = [&](const brokla::InstrumentEntry& e) {
    return e.address == relay_->address() && e.port == relay_->port();
  };
  for (auto& e : listed) {
    if (ours(e)) e.id = id_;
    if (twin_ && e.port == twin_->port()) e.id = id_ + kTwinIdOffset;
  }
  // The scanner's instruments, unless an episode has the manager leave one out.
  if (scanner_)
    for (int which : {0, 1})
      if (!scanner_->units[static_cast<std::size_t>(which)]->unlisted) listed.push_back(scannerEntry(which));
  manager_.start(listed, restart);
  if (manager_.lockHolder(id_) == Holder::otherApplication)
    fault([](World& m) { m.otherTook(); });  // that application lives: its lock was kept
  // The new manager lists the instrument where it is. A link that holds another port was
  // told of the move by no event (a slow manager's went with it when it stopped): it finds
  // the instrument there as one that moved while no manager ran.
  const bool listsOurs = std::any_of(listed.begin(), listed.end(), ours);
  if (const auto port = linkPort(); listsOurs && port && *port != relay_->port())
    healed([](World& m) { m.movedWhileAway = true; });
}

brokla::InstrumentEntry Sequence::twinEntry() {
  return {id_.load() + kTwinIdOffset, twin_->address(), twin_->port(), 1, kSerial};
}

void Sequence::onAccept() {
  const ManagerLink g = Link().gate.Manager();
  if (g != ManagerLink::lostToOther && g != ManagerLink::unconfirmed && g != ManagerLink::unlisted) return;
  if (!manager_.isUp()) return;
  const Holder holder = manager_.lockHolder(id_);
  if (holder == Holder::thisProcess) return;
  violate("gate",
          std::string("connection made while the gate refuses (") +
              (g == ManagerLink::lostToOther ? "lock lost to another application"
               : g == ManagerLink::unlisted  ? "the instrument not listed"
                                             : "lock not confirmed") +
              ")",
          strf("a connection of ours reached the instrument while the link %s and the manager counts %s (%s)",
               g == ManagerLink::lostToOther ? "knows the lock went to another application"
                                             : "waits for the manager to confirm the lock",
               holderText(holder), model().describe().c_str()));
}

int Sequence::open() {
  // Nothing watched the instrument while no channel was open: a restart since an initialisation
  // set it up, told to nobody here, is known to the link from this open on (it asks at once).
  if (setUpAt_ >= 0 && restarts_ > setUpAt_) restartedSinceSetUp_ = true;
  const int r = comm_->OpenDevice(connectString().c_str());
  if (r == 0) {
    comm_->SetTimeout(static_cast<int>(timeout_.load().count()));
    toldLost_ = false;
  }
  return r;
}

void Sequence::execute(const Step& s) {
  const int at = step();
  auto managerFault = [&](const std::function<void(World&)>& change) {
    joinAll();      // a manager that changes under a command's lock check is no fault of the link
    fault(change);  // each change counts its manager fault
  };
  if (isScannerEpisode(s.op)) return scannerEpisode(s);
  switch (s.op) {
    case Op::timeout:
      joinAll();
      timeout_ = std::chrono::milliseconds(s.value);
      comm_->SetTimeout(s.value);
      break;
    case Op::managerStop:
      managerFault([](World& m) { m.managerStopped(false); });
      manager_.stop();
      break;
    case Op::managerStart:
    case Op::managerStartSlow:
    case Op::managerStartHelloOnly:
    case Op::managerStartSilent:
    case Op::managerStartTurningAway: {
      // The new manager keeps the last one's ways unless it comes back with ways of its own.
      const Mode mode = s.op == Op::managerStartSlow          ? Mode::slow
                        : s.op == Op::managerStartHelloOnly   ? Mode::helloOnly
                        : s.op == Op::managerStartSilent      ? Mode::silent
                        : s.op == Op::managerStartTurningAway ? Mode::turnsAway
                                                              : model().mode;
      managerFault(
          [&](World& m) { m.managerStarted(mode, s.op == Op::managerStartSlow ? s.value : m.slowMs); });
      manager_.stop();
      if (s.op != Op::managerStart) setManagerWays(mode, s.value);
      // A manager that lost its runtime folder knows no lock; the real one holds those of
      // living holders for them.
      restartManager({entry()}, s.flag ? FakeConnectionManager::Restart::forgettingLocks
                                       : FakeConnectionManager::Restart::keepingLocks);
      break;
    }
    case Op::managerStartListingTwice: {
      managerFault([](World& m) { m.managerStartedListingTwice(); });
      if (!twin_) {
        twin_ = std::make_unique<zevasim::Instrument>(simOptions());
        if (!twin_->start()) throw std::runtime_error("the second simulated instrument did not start");
      }
      restartManager({twinEntry(), entry()}, FakeConnectionManager::Restart::keepingLocks);
      break;
    }
    case Op::managerStartUnlisted:
      managerFault([](World& m) { m.managerStartedUnlisted(); });
      restartManager({}, FakeConnectionManager::Restart::keepingLocks);
      break;
    case Op::instrumentGone: {
      // Switched off: every connection ends and its set-up is gone; the link learns of that restart
      // once the manager lists it again.
      managerFault([](World& m) { m.instrumentGone(); });
      relay_->drop();
      simRestarted_ = true;
      instrumentRestarted(true);
      brokla::InstrumentEntry other = entry();
      other.serialNumber = kOtherSerial;
      restartManager(
          s.value == 1 ? std::vector<brokla::InstrumentEntry>{other} : std::vector<brokla::InstrumentEntry>{},
          s.flag ? FakeConnectionManager::Restart::forgettingLocks
                 : FakeConnectionManager::Restart::keepingLocks);
      break;
    }
    case Op::instrumentListedAgain: {
      joinAll();
      const bool back = relay_->back();
      healed([&](World& m) { m.instrumentListedAgain(back); });
      listInstrument();
      break;
    }
    case Op::managerRestartOtherAsks:
      managerRestartOtherAsks(s);
      break;
    case Op::idle:
      idle(s);
      break;
    case Op::scanReads:
      scanReads(s);
      break;
    case Op::downloadTwice:
      (void)download(s);
      break;
    case Op::run:
      scanRun(s);
      break;
    case Op::twoUsers:
      twoUsers(s);
      break;
    case Op::runEndRestart:
      scanRun(s);
      break;
    case Op::managerSlow:
      managerFault([&](World& m) { m.managerTurns(Mode::slow, s.value); });
      setManagerWays(Mode::slow, s.value);
      break;
    case Op::managerSilent:
      managerFault([](World& m) { m.managerTurns(Mode::silent); });
      setManagerWays(Mode::silent);
      break;
    case Op::managerHelloOnly:
      managerFault([](World& m) { m.managerTurns(Mode::helloOnly); });
      setManagerWays(Mode::helloOnly);
      break;
    case Op::managerTurnsAway:
      managerFault([](World& m) { m.managerTurns(Mode::turnsAway); });
      setManagerWays(Mode::turnsAway);
      break;
    case Op::managerNormal:
      joinAll();
      setManagerWays(Mode::normal);
      healed([](World& m) { m.managerNormal(); });
      break;
    case Op::otherTakes: {
      joinAll();
      fault([](World& m) { m.otherTook(); });
      const bool taken = manager_.takeForeignLock(id_);
      if (!taken) {
        healed([](World& m) { m.otherGaveBack(); });
        note(at, std::string("refused: the manager counts ") + holderText(manager_.lockHolder(id_)));
      } else {
        otherUses();
      }
      break;
    }
    case Op::otherUses:
      otherUses();
      break;
    case Op::otherGivesBack:
      joinAll();
      if (!manager_.releaseForeignLock(id_)) note(at, "it held none");
      healed([](World& m) { m.otherGaveBack(); });
      break;
    case Op::instrumentHang:
      fault([](World& m) { m.instrumentHangs(); });
      relay_->hang();
      break;
    case Op::instrumentResume:
      joinAll();  // what hangs now ends on its own time-out first
      relay_->resume();
      healed([](World& m) { m.instrumentBack(true); });
      break;
    case Op::instrumentDrop:
      fault([](World& m) { m.instrumentDrops(); });
      relay_->drop();
      break;
    case Op::instrumentBack:
      joinAll();  // what fails now fails before the instrument is back
      if (relay_->back())
        healed([](World& m) { m.instrumentBack(true); });
      else
        note(at, "its port could not be had again");
      break;
    case Op::instrumentReboot:
      reboot(s);
      break;
    case Op::download:
      (void)download(s);
      break;
    case Op::commands: {
      std::vector<JobPtr> started;
      for (int t = 0; t < s.value; ++t) started.push_back(startCommand());
      if (!s.flag) wait(started);
      break;
    }
    case Op::statusPass: {
      const JobPtr pass = startStatusPass();
      if (!s.flag) wait({pass});
      break;
    }
    case Op::abort:
      abort();
      break;
    case Op::poll:
      poll(s);
      break;
    case Op::statusCycles:
      // The status thread's own pace: a pass, then its cycle's pause. The pause is time
      // passing in the scenario, as a fault's duration is, not a wait for anything.
      for (int k = 0; k < s.value; ++k) {
        if (k > 0) std::this_thread::sleep_for(kStatusCycle);
        wait({startStatusPass()});
      }
      break;
    case Op::initialiseTwice:
      initialiseTwice();
      break;
    case Op::linkRestart:
      linkRestart(s);
      break;
    case Op::linkChannel:
      linkChannel(s);
      break;
    case Op::initialise: {
      // Other threads' commands may be under way, as the status thread's are: begun (at the
      // link's gate) before the initialisation.
      const std::uint64_t admitted = Link().gate.Admissions();
      for (int t = 0; t < s.value; ++t) (void)startCommand();
      (void)Link().gate.WaitForAdmissions(admitted + static_cast<std::uint64_t>(s.value), 10s);
      const JobPtr j = startInitialisation();
      wait({j});
      if (j->result == 0) expect("an initialisation");
      break;
    }
    case Op::reopen: {
      const bool wasOpen = comm_->IsConnected();
      const JobPtr j = startJob("reopen", kOpenBound, false, [this, wasOpen](Job& job) {
        beginTimed(job);
        job.result = wasOpen ? comm_->OpenDevice(comm_->GetConnectString().c_str()) : open();
        job.note = std::to_string(job.result);
        if (job.result == 0) toldLost_ = false;
      });
      wait({j});
      if (!wasOpen) healed([](World& m) { m.opened(); });
      if (wasOpen && j->result == 0) expect("a reopen");
      break;
    }
    case Op::closeAndOpen: {
      joinAll();
      const JobPtr j = startJob("close and open", kOpenBound, false, [this](Job& job) {
        beginTimed(job);
        const int closed = comm_->CloseDevice();
        job.result = open();
        job.note = strf("close %d, open %d", closed, job.result);
      });
      wait({j});
      {
        std::lock_guard lock(modelMutex_);
        model_.opened();
        expectation_.reset();
      }
      break;
    }
    case Op::join:
      joinAll();
      break;
    case Op::healAndCheck:
      healAndCheck();
      break;
    case Op::heal:
      heal();
      break;
    case Op::lateAdmission:
      lateAdmission(s);
      break;
    case Op::managerWithoutStatus:
      manager_.setKnowingStatus(false);
      healed([](World& m) { m.noStatus = true; });
      break;
    case Op::managerWithStatus:
      manager_.setKnowingStatus(true);
      healed([](World& m) { m.noStatus = false; });
      break;
    case Op::passesDuringCommand:
      passesDuringCommand(s);
      break;
    default:  // the scanner's episodes, played above
      break;
  }
}

bool Sequence::waitForLine(std::uint32_t address, std::chrono::milliseconds bound) {
  std::unique_lock lock(onceMutex_);
  return lineChanged_.wait_for(lock, bound, [&] { return arrivals_.count(address) > 0; });
}

bool Sequence::waitForReply(std::uint32_t address, std::chrono::milliseconds bound) {
  std::unique_lock lock(onceMutex_);
  return lineChanged_.wait_for(lock, bound, [&] { return replied_.count(address) > 0; });
}

void Sequence::lateAdmission(const Step& s) {
  joinAll();
  const auto timeout = linkTimeout();
  const auto admitted = timeout * s.value / 100;
  const auto answer = s.flag ? timeout * 6 / 5 : timeout * 3 / 5;
  // A restart of a manager that keeps locks: the relinker asks for ours again at once, and the
  // command meets the gate while that request waits for its late answer.
  fault([](World& m) { m.managerRestarted(); });
  const int asked = manager_.countRequests(brokla::kMsgLock);
  manager_.setLockReplyDelay(admitted);
  restartManager({entry()}, FakeConnectionManager::Restart::keepingLocks);
  if (!manager_.waitForRequests(brokla::kMsgLock, asked + 1)) {
    manager_.setLockReplyDelay(0ms);
    note(step(), "the relinker asked for no lock");
    return;
  }
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
  const bool open = comm_->IsConnected() && linkKnowsPort();
  // (A restart held, as after a download, refuses the command until an initialisation.)
  const bool held = comm_->IsRestartPending() || comm_->IsRestartQuestionDue();
  const std::uint32_t address = nextCommand_.load();
  {
    std::lock_guard lock(onceMutex_);
    replyDelays_[address] = answer;
  }
  const JobPtr c = startCommand();
  wait({c});
  manager_.setLockReplyDelay(0ms);
  // The late confirmation is this step's: a command refused at once (the instrument restarted)
  // does not wait for it, and the link is not found still looking for the manager after it.
  if (!manager_.waitForAnswered(brokla::kMsgLock, asked + 1, admitted + kMargin))
    note(step(), "the manager did not answer the relinker's lock request");
  // The instrument's answer, in or after the time-out, goes before anything else.
  if (c->lineArrived) (void)waitForReply(address, answer + kMargin);
  const bool wentOut = c->lineArrived.has_value();
  const SteadyClock::duration wentOutAfter =
      wentOut ? c->lineArrived.value() - c->timedFrom.value() : SteadyClock::duration::zero();
  note(step(), strf("the command gave %d, %s", c->result,
                    wentOut ? ("its line arriving " + seconds(wentOutAfter) + " after the call").c_str()
                            : "nothing sent"));
  // What it waited at the gate (and for anything else before it went) left at least half of
  // its time-out for the reply.
  if (wentOut)
    report(
        wentOutLate(std::chrono::duration_cast<std::chrono::milliseconds>(wentOutAfter), timeout,
                    kLineTransit),
        "the manager confirmed the lock " + seconds(admitted) + " after the relinker asked; " + linkState(),
        c->step);
  // Admitted with most of its time-out ahead, and answered within it: it gets its reply.
  const World m = model();
  if (s.value <= 40 && !s.flag && counted && open && m.healthy() && !rebootAnnounced_ && !held &&
      (c->result != 0 || c->sent != 1))
    violate("timed out", "a command admitted with most of its time-out left did not get its reply",
            strf("the manager confirmed the lock %s after the relinker asked, of a time-out of %s, and the "
                 "instrument answers in %s, but the command gave %d with %zu line(s) received (%s)",
                 seconds(admitted).c_str(), seconds(timeout).c_str(), seconds(answer).c_str(), c->result,
                 c->sent, linkState().c_str()),
            c->step);
}

void Sequence::passesDuringCommand(const Step& s) {
  joinAll();
  const World m = model();
  int generation = 0;
  {
    std::lock_guard lock(modelMutex_);
    generation = generation_;
  }
  // (Not while the link holds a restart, or may learn of one the manager announced: its commands
  // get 660 or 661 until an initialisation.)
  const bool due = m.healthy() && manager_.lockHolder(id_) == Holder::thisProcess && linkKnowsPort() &&
                   comm_->IsConnected() && Link().gate.Manager() == ManagerLink::linked &&
                   Link().gate.Reach() == InstrumentReach::reachable && !comm_->IsRestartPending() &&
                   !rebootAnnounced_;
  const auto timeout = linkTimeout();
  const auto answer = timeout / 2;
  const std::uint32_t address = nextCommand_.load();
  {
    std::lock_guard lock(onceMutex_);
    replyDelays_[address] = answer;
  }
  std::vector<JobPtr> jobs{startCommand()};
  // The passes come while the command's line is at the instrument and its reply on the way.
  if (waitForLine(address, commandBound()))
    for (int k = 0; k < s.value; ++k) jobs.push_back(startStatusPass(true));
  wait(jobs);
  if (jobs.front()->lineArrived) (void)waitForReply(address, answer + kMargin);
  const JobPtr& c = jobs.front();
  note(step(), strf("the command gave %d", c->result));
  bool unchanged = false;
  {
    std::lock_guard lock(modelMutex_);
    unchanged = generation == generation_;
  }
  if (due && unchanged && model().healthy() && (c->result != 0 || c->sent != 1))
    violate("status pass", "a command lost its reply to a status pass",
            strf("a command whose reply the instrument sends in %s of its time-out of %s gave %d with %zu "
                 "line(s) received, while %d status pass(es) ran (%s; %s)",
                 seconds(answer).c_str(), seconds(timeout).c_str(), c->result, c->sent, s.value,
                 m.describe().c_str(), linkState().c_str()),
            c->step);
}

void Sequence::reboot(const Step& s) {
  joinAll();
  // A new port where the link can be told of it (and it knows the present one), or while
  // no manager runs: the next one lists it at its new port, with its serial number.
  const World m = model();
  const bool away = !m.managerUp;
  const bool move = s.flag && (away || (linkKnowsPort() && manager_.eventClientCount() > 0));
  const auto [listening, connected] = instrumentGoesAndComesBack(move);
  listInstrument();
  const bool told = m.managerUp && manager_.sendRebootEvent(entry());
  if (told) rebootAnnounced_ = true;
  instrumentRestarted(told || connected);
  healed([&](World& mm) {
    mm.instrumentBack(listening);
    if (move && away) mm.movedWhileAway = true;
    if (move && told) mm.moveAnnounced = true;
  });
  note(step(), strf("%s port %u, reboot event %s", move ? "moved to" : "back at",
                    static_cast<unsigned>(relay_->port()), told ? "sent" : "not sent"));
  if (told && !move && listening) expect("a reboot event at the same address");
  // Told through this process's open device, which no status thread reads here: the link's own
  // reader holds the restart at once, and nothing of ours reaches the instrument until an
  // initialisation (the reopen's peek aside).
  if (told && comm_->IsConnected()) awaitRestartHeld("an announced reboot");
}

void Sequence::initialiseTwice() {
  joinAll();
  const bool held = comm_->IsRestartPending();
  const World m = model();
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
  const bool healthy = m.healthy() && counted && comm_->IsConnected() && linkKnowsPort();
  const std::uint32_t first = nextCommand_++;
  const std::uint32_t second = nextCommand_++;
  {
    std::lock_guard lock(onceMutex_);
    replyDelays_[first] = std::min(linkTimeout() / 2, std::chrono::milliseconds(1000));
    guardLines_ = {first, second};
  }
  const auto ownStep = [this](std::uint32_t address) {
    try {
      return SendCommand(*comm_, strf("peek %X\n", address));
    } catch (int e) {
      return e;
    }
  };
  // Between its steps the initialisation lets the other threads' calls come (as a real one's
  // waits for its motors do).
  auto between = std::make_shared<std::promise<void>>();
  std::shared_future<void> othersDone = between->get_future().share();
  // The initialisation: its guard's steps, on its thread.
  // When the initialisation ended (just before its guard lets the operation go), and the lines
  // of ours the instrument had received by then.
  struct Ended {
    std::atomic<bool> done{false};
    SteadyClock::time_point at{};
    std::size_t lines = 0;
  };
  const auto ended = std::make_shared<Ended>();
  const JobPtr guard = startJob("initialisation with steps of its own", kOpenBound + 4 * commandBound(),
                                false, [this, held, first, second, ownStep, othersDone, ended](Job& job) {
                                  beginTimed(job);
                                  restartHeld_ = false;
                                  guardStepsOnly_ = held;
                                  const int restartsBefore = restarts_.load();
                                  ++initialisationsUnderWay_;
                                  try {
                                    CInitialisation initialisation(*comm_);
                                    struct Stamp {
                                      Sequence& q;
                                      Ended& e;
                                      ~Stamp() {
                                        e.at = SteadyClock::now();
                                        e.lines = q.ourLines_.load();
                                        e.done = true;
                                      }
                                    } stamp{*this, *ended};
                                    if (const int r = comm_->ResumeAfterLoss(); r != 0) throw r;
                                    if (const int r = SendCommand(*comm_, kInitialisationStep); r != 0)
                                      throw r;
                                    if (const int r = ownStep(first); r != 0) throw r;
                                    (void)othersDone.wait_for(2 * commandBound());
                                    if (const int r = ownStep(second); r != 0) throw r;
                                    guardStepsOnly_ = false;
                                    initialisation.Finished();
                                    job.result = 0;
                                  } catch (int e) {
                                    job.result = e;
                                  }
                                  if (job.result == 0 && restarts_.load() == restartsBefore) {
                                    setUpAt_ = restartsBefore;
                                    restartedSinceSetUp_ = false;
                                  }
                                  --initialisationsUnderWay_;
                                  guardStepsOnly_ = false;
                                  job.note = std::to_string(job.result);
                                });
  std::vector<JobPtr> others;
  // Read once its job is done.
  const auto secondRequest = std::make_shared<SecondRequest>();
  std::atomic<bool> secondReturnedFirst{false};
  if (waitForLine(first, commandBound())) {
    // A second request (another user's InitializeSync): it waits for the first, and is answered
    // by it when it set the instrument up.
    const int waitingBefore = SecondRequestsWaiting(logPath_);
    others.push_back(startJob("second initialisation request",
                              kOpenBound + 2 * commandBound() + std::chrono::seconds(5), false,
                              [this, secondRequest, ended, &secondReturnedFirst](Job& job) {
                                *secondRequest = RequestInitialisationAgain(*comm_);
                                // Returned before the first ended, or the lines since it did.
                                const bool firstEnded = ended->done;
                                job.sent = firstEnded ? ourLines_.load() - ended->lines : 0;
                                job.result = secondRequest->result;
                                job.note = secondRequest->how;
                                if (!firstEnded) job.note += ", before the first ended";
                                secondReturnedFirst = !firstEnded;
                              }));
    others.push_back(startCommand());
    // A resume from another thread (a status thread started meanwhile) begins nothing, and its
    // command after it is another thread's.
    others.push_back(
        startJob("resume and a command from another thread", 2 * commandBound(), false, [this](Job& job) {
          job.result = comm_->ResumeAfterLoss();
          job.note = "resume " + std::to_string(job.result);
        }));
    wait({others.back()});
    others.push_back(startCommand());
    wait({others.begin() + 1, others.end()});
    // The first goes on only once the second request waits for it.
    (void)AwaitSecondRequestWaiting(
        logPath_, waitingBefore, [&] { return !ended->done; }, commandBound());
  }
  between->set_value();
  others.push_back(guard);
  wait(others);
  const JobPtr request = others.size() > 1 ? others.front() : nullptr;
  // Its own steps were answered 0: each reached the instrument once.
  if (guard->result == 0)
    for (const std::uint32_t address : {first, second}) {
      int reached = 0;
      {
        std::lock_guard lock(onceMutex_);
        if (const auto n = commandLines_.find(address); n != commandLines_.end()) reached = n->second;
      }
      report(answeredNotReachedOnce(strf("peek %X", address), reached),
             "an initialisation's own step; " + linkState());
    }
  note(step(),
       strf("%s; the initialisation gave %d", held ? "a restart held" : "no restart held", guard->result));
  if (request) {
    note(step(), "the second request: " + request->note);
    // It begins nothing while the first runs (it waits for its end), neither fails beside an
    // initialisation that set the instrument up nor sends anything of its own then, whatever the
    // first gave.
    report(secondRequestBeganItsOwn(guard->result, request->result, secondRequest->answered,
                                    secondReturnedFirst, request->sent, request->note),
           linkState());
  }
  if (healthy && guard->result != 0 && model().healthy())
    report(firstCommandFailed("an initialisation with a second request beside it", guard->result, 1),
           linkState());
  if (guard->result == 0) expect("an initialisation");
}

int Sequence::initialiseChannel() {
  try {
    CInitialisation initialisation(*comm_);
    if (const int r = comm_->ResumeAfterLoss(); r != 0) return r;
    if (const int r = SendCommand(*comm_, kInitialisationStep); r != 0) return r;
    initialisation.Finished();
    return 0;
  } catch (int e) {
    return e;
  }
}

bool Sequence::initialisationFinishing() const {
  return initialisationsUnderWay_ > 0 && Link().restarts.Phase(kRestartKey) == RestartPhase::setUp &&
         !Link().restarts.QuestionDue(kRestartKey);
}

void Sequence::instrumentRestarted(bool told) {
  simRestarted_ = true;
  ++restarts_;
  // Without a sign (no connection of ours ended, nobody told) the link cannot know of it.
  if (setUpAt_ >= 0 && told) restartedSinceSetUp_ = true;
}

void Sequence::signDuringStep(bool restart) {
  // On the instrument's thread, while the initialisation waits for the step's answer. The manager
  // tells of a reboot (a restart's, told before its end reaches the link, as an instrument that goes
  // down at once can be): the link's reader takes it as soon as it waits, and its question is due.
  const bool told = manager_.isUp() && manager_.sendRebootEvent(entry());
  const auto end = SteadyClock::now() + kEventArrival;
  while (told && !Link().restarts.QuestionDue(kRestartKey) && SteadyClock::now() < end)
    std::this_thread::sleep_for(10ms);
  signAtStepTold_ = told;
  signAtStepNoted_ = told && Link().restarts.QuestionDue(kRestartKey);
  if (!restart) return;
  if (told) rebootAnnounced_ = true;
  // Every connection ends under the step, and the instrument forgets its set-up.
  fault([](World& m) { m.instrumentDrops(); });
  relay_->drop();
  instrumentRestarted(true);
  const bool back = relay_->back();
  healed([&](World& m) { m.instrumentBack(back); });
}

Sequence::Gone Sequence::instrumentGoesAndComesBack(bool move) {
  const bool connected = relay_->connections() > 0;
  fault([](World& m) { m.instrumentDrops(); });
  relay_->drop();  // every connection ends
  simRestarted_ = true;
  return {move ? relay_->moveToNewPort() : relay_->back(), connected};
}

bool Sequence::restartAtPort(bool announce) {
  joinAll();
  const auto [listening, connected] = instrumentGoesAndComesBack(false);
  const bool told = announce && manager_.isUp() && manager_.sendRebootEvent(entry());
  if (told) rebootAnnounced_ = true;
  instrumentRestarted(told || connected);
  healed([&](World& m) { m.instrumentBack(listening); });
  note(step(), std::string("the instrument restarted at its port, ") + (told ? "announced" : "unannounced"));
  if (told && comm_->IsConnected()) awaitRestartHeld("an announced restart");
  return told;
}

bool Sequence::episodeBegins() {
  if (!whole()) {
    note(step(), "the world is not whole: the episode is left out");
    return false;
  }
  if (const int r = initialiseNow("the episode's first"); r != 0) {
    report(healthyInitialisationFailed("the episode's first initialisation", r), linkState());
    return false;
  }
  return true;
}

void Sequence::linkRestart(const Step& s) {
  joinAll();
  const LinkRestartEpisode* e = linkRestartEpisode(s.value);
  if (!e) return;
  if (!episodeBegins()) return;
  const auto refused = [&](const std::string& when) { return refusedCommand(when); };
  const auto succeeds = [&](const std::string& why) { succeedingCommand(why); };
  const auto recover = [&](const std::string& why) { recoverFrom(why); };
  // The instrument restarts and stays away for a command's reconnect at least (the question cannot
  // connect): a command meanwhile is refused. Then it is back.
  const auto restartedAway = [&] {
    const bool connected = relay_->connections() > 0;
    fault([](World& m) { m.instrumentDrops(); });
    relay_->drop();
    instrumentRestarted(connected);
    refused("while the restarted instrument is away");
    const bool back = relay_->back();
    healed([&](World& m) { m.instrumentBack(back); });
  };
  // An initialisation failing at its step after `after`: the restart stays held, until one succeeds.
  const auto failingInitialisation = [&](const std::string& after) {
    failInitialisationStep_ = true;
    const int r = initialiseNow("the failing");
    failInitialisationStep_ = false;
    report(failedStepInitialisationSucceeded(r), linkState());
    refused("after " + after + " and an initialisation that failed at its step");
    recover(after + " and a failed initialisation");
  };

  switch (e->kind) {
    case LinkRestartKind::unannounced:
      (void)restartAtPort(false);
      refused("after an unannounced restart");
      recover("an unannounced restart");
      break;
    case LinkRestartKind::refusedInit: {
      (void)restartAtPort(e->announced);
      const std::string after = e->announced ? "an announced restart" : "an unannounced restart";
      if (e->refusal == Refusal::stepFails) {
        failingInitialisation(after);
        break;
      }
      const bool lockTaken = e->refusal == Refusal::lockTaken;
      bool taken = false;
      if (lockTaken) {
        fault([](World& m) { m.managerRestarted(); });
        restartManager({entry()}, FakeConnectionManager::Restart::forgettingLocks);
        taken = manager_.takeForeignLock(id_);
        if (taken) fault([](World& m) { m.otherTook(); });
      } else {
        fault([](World& m) { m.managerStartedUnlisted(); });
        restartManager({}, FakeConnectionManager::Restart::keepingLocks);
      }
      const std::size_t before = ourLines_.load();
      const int r = initialiseNow("the refused");
      if (r == 0 && (!lockTaken || taken))
        violate(
            "restart held", "an initialisation refused by the manager returned 0",
            strf("after %s, an initialisation while %s gave 0 (%s)", after.c_str(),
                 lockTaken ? "another application held the lock" : "the manager did not list the instrument",
                 linkState().c_str()));
      if (r != 0) refused("after " + after + " and a refused initialisation");
      if (taken)
        report(reachedWhileAnotherHolds(ourLines_.load() - before,
                                        "during a refused initialisation and a command"),
               linkState());
      // Heal, initialise (again after a relink when the lock was refused), a command.
      healAndCheck();
      break;
    }
    case LinkRestartKind::secondRequest:
      (void)restartAtPort(e->announced);
      initialiseTwice();
      succeeds("an initialisation with a second request beside it");
      break;
    case LinkRestartKind::heldAcrossDrop: {
      // No restart: the connection drops under a command whose reply the instrument holds (a
      // run's, when `announced`).
      const bool run = e->announced && comm_->BeginOperation(LinkOperation::run, this) == 0;
      struct EndRun {
        Sequence& q;
        bool run;
        ~EndRun() {
          if (run) q.comm_->EndOperation(LinkOperation::run, &q);
        }
      } endRun{*this, run};
      const std::uint32_t address = nextCommand_.load();
      {
        std::lock_guard lock(onceMutex_);
        replyDelays_[address] = commandBound();
      }
      const JobPtr c = startCommand();
      if (waitForLine(address, commandBound())) {
        fault([](World& m) { m.instrumentDrops(); });
        relay_->drop();
        const bool back = relay_->back();
        healed([&](World& m) { m.instrumentBack(back); });
      }
      {
        std::lock_guard lock(onceMutex_);
        released_.insert(address);
      }
      lineChanged_.notify_all();
      wait({c});
      note(step(), "the command the instrument held as the connection dropped: " + std::to_string(c->result));
      if (c->result == 0)
        violate("success", "a command whose reply never came reported success",
                "a command whose reply the instrument held as the connection dropped gave 0");
      succeeds(run ? "a dropped connection in a run that was no restart"
                   : "a dropped connection that was no restart");
      break;
    }
    case LinkRestartKind::lateAnnouncement: {
      (void)restartAtPort(false);
      refused("after an unannounced restart, before its announcement");
      // The manager tells of it only now, after the link connected afresh to ask.
      if (manager_.sendRebootEvent(entry())) rebootAnnounced_ = true;
      note(step(), "the restart announced late");
      if (const int r = initialiseNow("the late restart's"); r != 0) {
        report(healthyInitialisationFailed("an initialisation after a late announcement", r), linkState());
        break;
      }
      (void)restartAtPort(false);
      refused("after another unannounced restart");
      recover("another unannounced restart");
      break;
    }
    case LinkRestartKind::oldAnnouncement: {
      (void)restartAtPort(false);
      refused("after an unannounced restart");
      if (const int r = initialiseNow("the restart's"); r != 0) {
        report(healthyInitialisationFailed("an initialisation after an unannounced restart", r), linkState());
        break;
      }
      // The announcement of the restart the initialisation took up: the instrument is asked, and
      // answers that it is set up.
      (void)manager_.sendRebootEvent(entry());
      note(step(), "the restart announced after its initialisation");
      succeeds("an old restart's announcement");
      break;
    }
    case LinkRestartKind::questionAway: {
      joinAll();
      restartedAway();
      // The rest the failed connect began refuses everything alike: the question is met after it.
      const auto end = SteadyClock::now() + kRest + kMargin;
      while (Link().gate.IsResting() && SteadyClock::now() < end) std::this_thread::sleep_for(20ms);
      if (e->refusal == Refusal::stepFails) {
        failingInitialisation("a restart the question could not reach at first");
        break;
      }
      refused("once the restarted instrument is back");
      recover("a restart the question could not reach at first");
      break;
    }
    case LinkRestartKind::restartAsAnswered: {
      // A sign with no restart behind it: the connection drops and comes back.
      fault([](World& m) { m.instrumentDrops(); });
      relay_->drop();
      const bool back = relay_->back();
      healed([&](World& m) { m.instrumentBack(back); });
      announcementReadFirst_ = false;
      restartAsAnswered_ = true;
      const int reboots = sim_.reboots();
      sim_.injectFault("getmotorpos", {zevasim::Fault::Kind::rebootToldFirst, 0, 1});
      const int r =
          refused("whose question the instrument answered kept as it restarted, announced before the answer");
      sim_.clearFaults();
      const bool restarted = !restartAsAnswered_.exchange(false);
      // It ends the connection right after its answer: an initialisation's step sent before that end
      // reached the link would be lost with it, as a step of an initialisation the restart crossed.
      // The relay ends our side of that connection a little later, on a busy machine after the
      // instrument is back: the recovery begins once it did.
      if (restarted) (void)(sim_.waitForReboots(reboots + 1) && relay_->waitForNoConnections());
      note(step(),
           restarted ? "the instrument restarted as it answered" : "no question reached the instrument");
      // The announcement came after the question went, and before its answer: the answer covers
      // only the signs before the question, so the command is refused before it goes (not lost on
      // the connection the restart ended).
      if (restarted && announcementReadFirst_ && r != movrak::kErrRestartNotInitialized)
        violate(
            "restart held", "a command went out after an answer that came after a restart's announcement",
            strf("the instrument answered the question that it kept its set-up as it restarted, its reboot "
                 "announced (and read by the link) before the answer; the command gave %d, not 661 (%s)",
                 r, linkState().c_str()));
      recover("a restart as the instrument answered the question");
      break;
    }
    case LinkRestartKind::announcedDuringFailingStep:
    case LinkRestartKind::restartDuringFailingStep: {
      const bool restart = e->kind == LinkRestartKind::restartDuringFailingStep;
      signAtStepTold_ = signAtStepNoted_ = false;
      signAtFailingStep_ = restart ? SignAtStep::restart : SignAtStep::announcement;
      failInitialisationStep_ = true;
      const int r = initialiseNow("the failing");
      failInitialisationStep_ = false;
      const bool met = signAtFailingStep_.exchange(SignAtStep::none) == SignAtStep::none;
      report(failedStepInitialisationSucceeded(r), linkState());
      if (!met) {
        note(step(), "the initialisation did not reach its step");
        break;
      }
      note(step(), !signAtStepTold_   ? "the reboot could not be announced"
                   : signAtStepNoted_ ? "the link had the sign before the step's answer"
                                      : "the link had not read the sign by the step's answer");
      if (restart) {
        refused("after a restart during an initialisation's step that failed");
        recover("a restart during an initialisation's step that failed");
        break;
      }
      // Nobody asked the instrument about the announcement: the next command asks first, and goes
      // once it answered that it kept its set-up.
      const std::size_t mark = sim_.linesReceived();
      succeeds("a reboot announced during an initialisation's step that failed, no restart");
      report(askedNotFirst(linesSince(mark),
                           "after a reboot announced during an initialisation's step that failed"),
             linkState());
      break;
    }
    case LinkRestartKind::awayRefusedInitialisation: {
      restartedAway();
      // A manager started again that does not list it, or answers nothing: an initialisation is
      // refused before its steps, and asks nothing.
      const bool silent = e->refusal == Refusal::silent;
      if (silent) {
        fault([](World& m) { m.managerStarted(Mode::silent); });
        setManagerWays(Mode::silent);
        restartManager({entry()}, FakeConnectionManager::Restart::keepingLocks);
      } else {
        fault([](World& m) { m.managerStartedUnlisted(); });
        restartManager({}, FakeConnectionManager::Restart::keepingLocks);
      }
      const int r = initialiseNow("the refused");
      if (r == 0)
        violate("restart held", "an initialisation refused by the manager returned 0",
                strf("after an unannounced restart the question could not reach, an initialisation while the "
                     "manager %s gave 0 (%s)",
                     silent ? "answered nothing" : "did not list the instrument", linkState().c_str()));
      if (silent) {
        setManagerWays(Mode::normal);
        healed([](World& m) { m.managerNormal(); });
      } else {
        listInstrument();
      }
      // Linked again, and past the rest the failed connect began: the question still due goes first.
      const auto end = SteadyClock::now() + kRelinkPace + kRest + kMargin;
      while (!whole() && SteadyClock::now() < end) (void)Link().gate.WaitForState(ManagerLink::linked, 100ms);
      while (Link().gate.IsResting() && SteadyClock::now() < end) std::this_thread::sleep_for(20ms);
      note(step(), whole() ? "the manager serves it again, the link whole"
                           : "the manager serves it again, the link not whole in time");
      refused(
          "after a restart the question could not reach at first and an initialisation refused before its "
          "steps");
      recover("a restart the question could not reach at first and a refused initialisation");
      break;
    }
    case LinkRestartKind::downloadHeld:
      (void)restartAtPort(false);
      refused("after an unannounced restart");
      (void)download(Step{Op::download, 0});
      refused("after a download while the restart was held");
      recover("an unannounced restart and a download");
      break;
    case LinkRestartKind::unblocked: {
      (void)restartAtPort(e->announced);
      const std::uint32_t address = nextCommand_++;
      const JobPtr u = startJob("unblocked command", commandBound(), true, [this, address](Job& job) {
        if (!comm_->LockComm()) {
          job.result = movrak::kErrInstrumentBusy;
          return;
        }
        beginTimed(job);
        const std::string line = strf("peek %X\n", address);
        job.result = comm_->SendUnblockedCommand(line.c_str(), static_cast<int>(line.size()));
        // Its replies read, as a browse reads them, so that the channel is left as it was.
        for (int k = 0; job.result == 0 && k < 4; ++k) {
          char buffer[256];
          int read = 0;
          if (comm_->ReadStringUnblocked(buffer, sizeof buffer, &read) != 0 || read == 0) break;
        }
        endTimed(job);
        comm_->UnlockComm();
        job.note = std::to_string(job.result);
      });
      wait({u});
      const bool reached = waitForLine(address, kLineTransit);
      report(restartedCommandNotRefused(u->result, "(unblocked) after a restart"), linkState());
      if (u->result != 0)
        report(refusalSent("an unblocked command to the restarted instrument", reached ? 1 : 0), linkState());
      recover(std::string(e->announced ? "an announced" : "an unannounced") +
              " restart and an unblocked command");
      break;
    }
  }
}

bool Sequence::whole() {
  return model().healthy() && manager_.lockHolder(id_) == Holder::thisProcess && comm_->IsConnected() &&
         linkKnowsPort();
}

int Sequence::refusedCommand(const std::string& when) {
  const JobPtr c = startCommand();
  wait({c});
  note(step(), "a command " + when + ": " + std::to_string(c->result));
  report(restartedCommandNotRefused(c->result, when), linkState());
  if (c->result != 0)
    report(refusalSent("a command to the restarted instrument " + when, c->sent), linkState());
  return c->result;
}

void Sequence::succeedingCommand(const std::string& why) {
  const bool due = whole();
  const JobPtr c = startCommand();
  wait({c});
  note(step(), "a command after " + why + ": " + std::to_string(c->result));
  if (!due) return;
  report(heldAgainstKept(c->result, "after " + why), linkState());
  report(firstCommandFailed(why, c->result, c->sent), linkState());
}

void Sequence::recoverFrom(const std::string& why) {
  const bool due = whole();
  const int r = initialiseNow("the recovering");
  if (r != 0) {
    if (due) report(healthyInitialisationFailed("an initialisation after " + why, r), linkState());
    return;
  }
  succeedingCommand("an initialisation after " + why);
}

void Sequence::closeChannel() {
  const JobPtr j = startJob("close", kOpenBound, false, [this](Job& job) {
    beginTimed(job);
    job.result = comm_->CloseDevice();
    job.note = std::to_string(job.result);
  });
  wait({j});
}

int Sequence::openChannel(const char* why) {
  const JobPtr j = startJob("open", kOpenBound, false, [this, why](Job& job) {
    beginTimed(job);
    job.result = open();
    job.note = std::string(why) + ": " + std::to_string(job.result);
  });
  wait({j});
  std::lock_guard lock(modelMutex_);
  model_.opened();
  expectation_.reset();
  return j->result;
}

std::vector<std::string> Sequence::linesSince(std::size_t mark) const {
  const std::vector<std::string> all = sim_.lines();
  const std::size_t received = sim_.linesReceived();
  const std::size_t fresh = std::min(received - std::min(mark, received), all.size());
  return {all.end() - static_cast<long>(fresh), all.end()};
}

bool Sequence::resetConnections() {
  // The relay's ends of our connections are its sockets at its own place with a peer (its listener
  // has none): each is made to close at once, its pending data thrown away, which resets the
  // connection rather than ending it in order.
  int reset = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd == own) continue;
      sockaddr_in local{};
      socklen_t size = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
          ntohl(local.sin_addr.s_addr) != relay_->address() || ntohs(local.sin_port) != relay_->port())
        continue;
      sockaddr_in peer{};
      size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
      const linger atOnce{1, 0};
      if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &atOnce, sizeof atOnce) == 0) ++reset;
    }
    ::closedir(d);
  }
  fault([](World& m) { m.instrumentDrops(); });
  relay_->drop();
  const bool back = relay_->back();
  healed([&](World& m) { m.instrumentBack(back); });
  return reset > 0 && back;
}

bool Sequence::managerRestartedAndRelinked(FakeConnectionManager::Restart restart, const std::string& how) {
  joinAll();
  fault([](World& m) { m.managerRestarted(); });
  const int answered = manager_.countAnswered(brokla::kMsgLock);
  restartManager({entry()}, restart);
  // The relinker meets the new manager within its pace, finds the instrument there and asks for the
  // lock again; the manager answers at once.
  const auto bound = kRelinkPace + kMargin;
  const auto end = SteadyClock::now() + bound;
  const bool asks = manager_.waitForAnswered(brokla::kMsgLock, answered + 1, bound);
  while (Link().gate.Manager() != ManagerLink::linked && SteadyClock::now() < end)
    (void)Link().gate.WaitForState(ManagerLink::linked, 100ms);
  const bool linked = asks && Link().gate.Manager() == ManagerLink::linked;
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess && !manager_.lockReserved(id_);
  note(step(), std::string("a manager restart: ") + (linked && counted ? "relinked" : "not relinked"));
  report(notRelinkedByAddress(linked, counted, how), model().describe() + "; " + linkState());
  return linked && counted;
}

void Sequence::linkChannel(const Step& s) {
  joinAll();
  const LinkChannelEpisode* e = linkChannelEpisode(s.value);
  if (!e) return;
  // Set up here: a close leaves it unwatched, and an end of its connection is a sign.
  if (!episodeBegins()) return;
  switch (e->kind) {
    case LinkChannelKind::reopened:
      return reopenedEpisode(*e);
    case LinkChannelKind::download:
      return downloadEpisode(*e);
    case LinkChannelKind::twoChannels:
      return twoChannelsEpisode(*e);
    case LinkChannelKind::resetAtSend:
      return resetAtSendEpisode(*e);
    case LinkChannelKind::serialAtAddress:
      return serialAtAddressEpisode(*e);
  }
}

void Sequence::reopenedEpisode(const LinkChannelEpisode& e) {
  closeChannel();
  if (e.restarts) {
    const auto [listening, connected] = instrumentGoesAndComesBack(false);
    // No channel of ours is open to read the manager's events: its reboot event reaches nobody here.
    const bool sent = e.announced && manager_.isUp() && manager_.sendRebootEvent(entry());
    instrumentRestarted(false);
    healed([&](World& m) { m.instrumentBack(listening); });
    note(step(), std::string("the instrument restarted while the channel was closed, ") +
                     (e.announced ? (sent ? "announced" : "its announcement not sent") : "unannounced"));
  }
  const std::size_t mark = sim_.linesReceived();
  if (const int r = openChannel("the channel opened again"); r != 0) {
    report(connectRefused(r, "of the channel again"), linkState());
    return;
  }
  report(askedNotFirst(linesSince(mark), "as the channel was opened again"), linkState());
  if (!e.restarts)
    return succeedingCommand("the channel was opened again on an instrument that kept its set-up");
  (void)refusedCommand("after the channel was opened again on the restarted instrument");
  (void)refusedCommand("again, before an initialisation");
  recoverFrom("a restart while the channel was closed");
}

void Sequence::downloadEpisode(const LinkChannelEpisode& e) {
  // Two commands from other threads meet the instrument away for its boot.
  const int r = download(Step{Op::download, 2}, false);
  if (r != 0) {
    note(step(), "the download gave " + std::to_string(r));
    return;
  }
  // Its boot restarted the instrument: held until an initialisation, whatever looks at it meanwhile.
  (void)refusedCommand("after a download");
  wait({startStatusPass()});
  (void)refusedCommand("after a download and a status pass");
  if (e.reopens) {
    closeChannel();
    if (const int o = openChannel("the channel opened again after a download"); o != 0) {
      report(connectRefused(o, "of the channel again after a download"), linkState());
      return;
    }
    (void)refusedCommand("after a download, the channel closed and opened again");
  }
  recoverFrom("a download");
}

void Sequence::twoChannelsEpisode(const LinkChannelEpisode& e) {
  struct Fakes final : ChannelsDriver {
    Sequence& q;
    std::unique_ptr<CLanComm> second;
    explicit Fakes(Sequence& sequence) : q(sequence) {}
    CLanComm& channel(int which) { return which == 0 ? *q.comm_ : *second; }
    int openSecond() override {
      second = std::make_unique<CLanComm>(&q.owner_);
      const JobPtr opened = q.startJob("a second channel's open", kOpenBound, false, [this](Job& job) {
        q.beginTimed(job);
        job.result = second->OpenDevice(q.connectString().c_str());
        if (job.result == 0) second->SetTimeout(static_cast<int>(q.timeout_.load().count()));
        job.note = std::to_string(job.result);
      });
      q.wait({opened});
      q.healed([](World& m) { m.opened(); });
      return opened->result;
    }
    CallSeen command(int which) override {
      const JobPtr c = q.startCommand(&channel(which));
      q.wait({c});
      return {c->result, c->sent};
    }
    CallSeen resume(int which) override {
      const std::size_t before = q.ourLines_.load();
      const JobPtr r = q.startJob("a resume", kOpenBound, false, [this, which](Job& job) {
        job.result = channel(which).ResumeAfterLoss();
        job.note = std::to_string(job.result);
      });
      q.wait({r});
      return {r->result, q.ourLines_.load() - before};
    }
    std::vector<CallSeen> commandsAtOnce() override {
      // Eight from each, the instrument answering each late, so that both channels wait for a reply
      // at once unless one connection serves one command at a time (which of two waiting readers
      // takes a reply is the scheduler's: eight chances).
      constexpr int kEach = 8;
      {
        std::lock_guard lock(q.onceMutex_);
        for (std::uint32_t k = 0; k < 2 * kEach; ++k) q.replyDelays_[q.nextCommand_.load() + k] = 100ms;
      }
      std::vector<JobPtr> commands;
      for (int k = 0; k < kEach; ++k)
        for (int which : {0, 1}) commands.push_back(q.startCommand(&channel(which)));
      q.wait(commands);
      std::vector<CallSeen> seen;
      for (const JobPtr& c : commands) seen.push_back({c->result, c->sent});
      return seen;
    }
    int initialise() override { return q.initialiseNow("the lock's"); }
    bool lockGoesToAnother() override {
      // No call of ours meanwhile: the link learns of it at its relink pace.
      q.managerRestartOtherAsks(Step{Op::managerRestartOtherAsks, 0, true});
      const auto end = SteadyClock::now() + kRelinkPace + kMargin;
      while (Link().gate.Manager() != ManagerLink::lostToOther && SteadyClock::now() < end)
        (void)Link().gate.WaitForState(ManagerLink::lostToOther, 100ms);
      return q.model().otherHolds && Link().gate.Manager() == ManagerLink::lostToOther;
    }
    void anotherGivesBack() override {
      (void)q.manager_.releaseForeignLock(q.id_);
      q.healed([](World& m) { m.otherGaveBack(); });
    }
    bool anotherAsks() override {
      const bool taken = q.manager_.takeForeignLock(q.id_);
      if (taken) (void)q.manager_.releaseForeignLock(q.id_);
      return taken;
    }
    int lockCount() override { return q.manager_.lockCount(q.id_); }
    CallSeen openElsewhere() override {
      const std::size_t sent = q.ourLines_.load();
      CLanComm third(&q.owner_);
      const std::string elsewhere = strf("127.0.0.8_%u", static_cast<unsigned>(q.relay_->port()));
      const int r = third.OpenDevice(elsewhere.c_str());
      return {r, q.ourLines_.load() - sent};
    }
    void close(int which) override {
      const JobPtr closed = q.startJob(
          std::string("close of ") + (which == 0 ? "the sequence's channel" : "the second channel"),
          kOpenBound, false, [this, which](Job& job) {
            q.beginTimed(job);
            job.result = channel(which).CloseDevice();
            job.note = std::to_string(job.result);
          });
      q.wait({closed});
      if (which == 1) second.reset();
    }
    Claim claimAfterLastClose() override {
      const bool pipes = !q.manager_.waitForClients(0);
      const bool connections = !q.relay_->waitForNoConnections();
      return {q.manager_.lockHolder(q.id_) == Holder::thisProcess, connections, pipes};
    }
    int reopen() override { return q.openChannel("the sequence's channel opened again"); }
    bool whole() override { return q.whole(); }
    void note(const std::string& text) override { q.note(q.step(), text); }
    void report(const Found& found, const std::string& more) override {
      q.report(found, more.empty() ? q.linkState() : more + "; " + q.linkState());
    }
  } fakes(*this);
  playTwoChannels(fakes, e);
}

void Sequence::resetAtSendEpisode(const LinkChannelEpisode& e) {
  // A restarted manager confirms the lock late: the command waits at the gate, past the look before
  // it, and goes out well within its time-out once confirmed.
  const auto confirmIn = std::max(linkTimeout() * 3 / 10, std::chrono::milliseconds(500));
  fault([](World& m) { m.managerRestarted(); });
  const int asked = manager_.countRequests(brokla::kMsgLock);
  manager_.setLockReplyDelay(confirmIn);
  struct Undelay {
    FakeConnectionManager& manager;
    ~Undelay() { manager.setLockReplyDelay(0ms); }
  } undelay{manager_};
  restartManager({entry()}, FakeConnectionManager::Restart::keepingLocks);
  if (!manager_.waitForRequests(brokla::kMsgLock, asked + 1)) {
    note(step(), "the relinker asked for no lock");
    return;
  }
  const std::uint64_t admitted = Link().gate.Admissions();
  const JobPtr c = startCommand();
  const bool atGate = Link().gate.WaitForAdmissions(admitted + 1, confirmIn) &&
                      Link().gate.Manager() == ManagerLink::unconfirmed;
  std::size_t mark = 0;
  bool reset = false;
  if (atGate) {
    if (e.restarts) instrumentRestarted(true);
    mark = sim_.linesReceived();
    reset = resetConnections();
  }
  wait({c});
  note(step(), std::string(reset ? "the connection reset at the gate" : "no connection reset") +
                   ", the command gave " + std::to_string(c->result));
  if (!reset) return;
  // The end found at its send is a sign: the question goes first, on a connection of its own.
  report(askedNotFirst(linesSince(mark), "after its connection was reset under a command at the gate"),
         linkState());
  if (e.restarts) {
    report(restartedCommandNotRefused(c->result, "whose connection was reset as the instrument restarted"),
           linkState());
    if (c->result != 0) report(refusalSent("a command to the restarted instrument", c->sent), linkState());
    return recoverFrom("a restart found at a command's send");
  }
  if (whole())
    report(firstCommandFailed("a connection reset found at its send, the instrument kept its set-up",
                              c->result, c->sent),
           linkState());
}

void Sequence::serialAtAddressEpisode(const LinkChannelEpisode& e) {
  const bool appears = e.appears;
  // The manager lists it with its serial number again at the end, and the channel holds it so, where
  // it was.
  struct Relist {
    Sequence& q;
    std::unique_ptr<TcpRelay> home;
    ~Relist() {
      q.listedSerial_ = kSerial;
      if (!home) {
        q.listInstrument();
        return;
      }
      q.closeChannel();
      q.relay_.swap(home);
      home.reset();
      if (!q.relay_->back()) q.note(q.step(), "the instrument's own port could not be had again");
      q.listInstrument();
      (void)q.openChannel("the channel opened again where the instrument was");
    }
  } relist{*this, nullptr};
  if (appears) {
    // At an address of its own, where nothing here knew it, listed without a serial number: its
    // restart is held by that address.
    closeChannel();
    const std::uint32_t address = kFirstOwnAddress + static_cast<std::uint32_t>(moves_++ % 200);
    auto moved = std::make_unique<TcpRelay>(sim_.port(), address);
    moved->setAcceptWatch([this] { onAccept(); });
    relay_->drop();
    relay_.swap(moved);
    relist.home = std::move(moved);
    listedSerial_ = "";
    listInstrument();
    if (const int r = openChannel("the channel opened at an address of its own"); r != 0)
      return report(connectRefused(r, "of the instrument at an address of its own"), linkState());
    if (const int r = initialiseNow("the first at an address of its own"); r != 0)
      return report(healthyInitialisationFailed("an initialisation at an address of its own", r),
                    linkState());
    (void)restartAtPort(true);
    (void)refusedCommand("after an announced restart");
    // Its serial number appears there, and vanishes again, each across a close: the same instrument.
    const auto reopened = [&](const char* serial, const std::string& why) {
      listedSerial_ = serial;
      listInstrument();
      closeChannel();
      if (const int r = openChannel("the channel opened again"); r != 0) {
        report(connectRefused(r, "of the instrument listed " + why), linkState());
        return false;
      }
      return true;
    };
    if (!reopened(kSerial, "with the serial number that appeared")) return;
    (void)refusedCommand("after its serial number appeared at the address");
    if (!reopened("", "without the serial number it had")) return;
    (void)refusedCommand("after its serial number vanished again, the channel opened again");
    // Another serial number there: another instrument, which never restarted and nothing here set up
    // (it answers the question as the restarted one does).
    const int setUpAt = setUpAt_.exchange(-1);
    restartedSinceSetUp_ = false;
    const bool held = restartHeld_.exchange(false);
    const bool announced = rebootAnnounced_.exchange(false);
    if (!reopened(kOtherSerial, "with another serial number")) return;
    const bool due = whole();
    const JobPtr c = startCommand();
    wait({c});
    note(step(), "a command to the instrument with another serial number: " + std::to_string(c->result));
    if (due)
      report(refusedForAnothersRestart(
                 "a command to an instrument with another serial number at the address of one restarted",
                 c->result),
             linkState());
    // Ours again, its serial number listed: its restart still held (asked at the open).
    setUpAt_ = setUpAt;
    restartHeld_ = held;
    rebootAnnounced_ = announced;
    if (!reopened(kSerial, "with its serial number after another one")) return;
    (void)refusedCommand("after another serial number was listed at its address in between");
    recoverFrom("a restart, the instrument's serial number appearing, vanishing and another one listed");
  } else {
    listedSerial_ = "";
  }
  listInstrument();
  const std::string how =
      appears ? "with the serial number that appeared there" : "without the serial number it had";
  // It restarts at its port; its reboot event names it as it is listed now.
  (void)restartAtPort(true);
  (void)refusedCommand("after a restart announced " + how);
  // A manager started again lists it so: found by its address, and its lock taken again.
  if (managerRestartedAndRelinked(FakeConnectionManager::Restart::keepingLocks, "listed " + how))
    recoverFrom("a restart and a manager restart, the instrument listed " + how);
}

void Sequence::awaitRestartHeld(const char* what) {
  // Read as soon as it waits while the link watches the lock (every event pace); else by the
  // next command, before it goes.
  const World m = model();
  const bool watching = m.healthy() && Link().gate.Manager() == ManagerLink::linked &&
                        manager_.lockHolder(id_) == Holder::thisProcess;
  const auto end = SteadyClock::now() + kEventArrival;
  // The sign reaches the link at once: its question is due (nothing but it goes until the
  // instrument answered), or it was answered already.
  const auto reached = [this] { return comm_->IsRestartPending() || comm_->IsRestartQuestionDue(); };
  while (!reached() && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
  if (reached()) {
    restartHeld_ = true;
    return;
  }
  if (watching)
    violate("restart held", std::string(what) + " was not held while nothing read events",
            strf("%s reached this process's event pipe, but %s later the link had no question due and "
                 "held no restart, with no call of ours to read it (%s; %s)",
                 what, seconds(kEventArrival).c_str(), m.describe().c_str(), linkState().c_str()));
}

int Sequence::download(const Step& s, bool thenCommand) {
  joinAll();
  const int bootsBefore = boots_;
  // A restart held before it (or a question due, which its answer may hold) stays after it (a
  // download sets nothing up), but never refuses it: it takes the instrument through a reboot of
  // its own.
  const bool heldBefore = comm_->IsRestartPending() || comm_->IsRestartQuestionDue();
  const JobPtr d = startJob("download", kRebootWait + commandBound(), false, [this](Job& job) {
    beginTimed(job);
    job.result = comm_->DownloadRuntime(firmware_.c_str());
    job.note = std::to_string(job.result);
  });
  {
    std::unique_lock lock(jobsMutex_);
    (void)jobsChanged_.wait_for(lock, 10s, [&] { return boots_ > bootsBefore || d->done; });
  }
  if (boots_ == bootsBefore) {
    wait({d});
    note(step(), "the instrument got no boot");
    if (heldBefore) report(downloadRefusedForARestart(d->result), model().describe() + "; " + linkState());
    if (d->result == 0)
      violate("success", "download reported success without a boot",
              "the firmware download returned 0 but the instrument never got its boot command");
    return d->result;
  }
  // The instrument restarts once its reply to the boot is in: a real one answers, then goes.
  (void)Link().gate.WaitForReach(InstrumentReach::restarting, 10s);
  // Other threads' commands meet it away.
  fault([](World& m) { m.instrumentDrops(); });
  relay_->drop();
  std::vector<JobPtr> during;
  for (int t = 0; t < s.value; ++t) during.push_back(startCommand());
  wait(during);
  const bool twice = s.op == Op::downloadTwice;
  if (twice) {
    // Another thread asks for a download of its own while the first waits for its reboot:
    // refused at once, and the first's reboot stays the first's.
    const JobPtr second = startJob("second download", kRebootWait + commandBound(), false, [this](Job& job) {
      beginTimed(job);
      job.result = comm_->DownloadRuntime(firmware_.c_str());
      endTimed(job);
      job.note = std::to_string(job.result);
    });
    wait({second});
    std::optional<std::chrono::milliseconds> took;
    if (second->took) took = std::chrono::duration_cast<std::chrono::milliseconds>(*second->took);
    report(secondDownloadNotRefused(second->result, took, kRestingPassBound));
  }
  // The download reads the reboot event itself: the instrument may come back anywhere.
  const bool move = s.flag;
  const bool listening = move ? relay_->moveToNewPort() : relay_->back();
  listInstrument();
  const bool told = manager_.isUp() && manager_.waitForEventClients(1) && manager_.sendRebootEvent(entry());
  healed([&](World& mm) { mm.instrumentBack(listening); });
  // The status thread's pass as the reboot is announced: it reads the manager's events too,
  // and reopens after a reboot it finds.
  std::vector<JobPtr> last{d};
  JobPtr pass;
  if (s.alongside || twice) {
    pass = startStatusPass();
    last.push_back(pass);
  }
  wait(last);
  // (A restart held from before the download has a reopen of its own due, which a pass after
  // the download's end takes.)
  if (pass && pass->result == 1 && !heldBefore)
    violate("one operation", "a status pass took the reboot of a download in progress",
            strf("a status pass reopened the instrument after the reboot that a download in progress waited "
                 "for (the download gave %d)",
                 d->result));
  if (d->result == 0 && thenCommand) {
    // A download that says it worked left the instrument answering: the next command.
    const World now = model();
    const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
    if (listening && linkKnowsPort() && now.path == Path::passing && !heldBefore &&
        (!now.managerUp || (now.healthy() && counted))) {
      AfterDownload after;
      const JobPtr held = startCommand();
      wait({held});
      after.held = held->result;
      after.heldSent = held->sent;
      const JobPtr init = startInitialisation();
      wait({init});
      after.initialised = init->result;
      const JobPtr c = startCommand();
      wait({c});
      after.result = c->result;
      after.sent = c->sent;
      report(downloadSucceededSilently(after), now.describe() + "; " + linkState());
    }
  }
  if (!told || !listening) {
    note(step(), "its reboot could not be announced");
    return d->result;
  }
  const World now = model();
  if (now.managerUp && now.mode == Mode::normal && !now.otherHolds && now.path == Path::passing)
    report(downloadFailed(d->result), now.describe());
  if (d->result != 0) expect("a firmware download the instrument came back from");
  return d->result;
}

void Sequence::otherCommandsWhileIdle() {
  const World m = model();
  if (!m.otherHolds || !m.managerUp || (m.mode != Mode::normal && m.mode != Mode::slow) ||
      m.path != Path::passing || !comm_->IsConnected())
    return;
  // The link watches its manager by itself: it learns of the lost lock at its relink pace (a
  // try of up to four requests at the manager's pace) and lets go, with no call of ours.
  const auto slow = std::chrono::milliseconds(m.mode == Mode::slow ? m.slowMs : 0);
  const auto bound = kRelinkPace + 4 * slow + kMargin;
  std::promise<InstrumentAnswer> promised;
  std::future<InstrumentAnswer> answer = promised.get_future();
  std::thread other(
      [&] { promised.set_value(askInstrument(sim_.address(), sim_.port(), kOtherLine, bound)); });
  const bool letGo = relay_->waitForNoConnections(bound);
  other.join();
  const InstrumentAnswer a = answer.get();
  note(step(), a.answered ? strf("while we were idle, the other application got its answer in %s",
                                 seconds(a.took).c_str())
                          : "while we were idle, the other application got no answer: " + a.why);
  if (!letGo)
    violate(
        "idle holder", "the idle holder kept the instrument after the lock went to another application",
        strf("with no call of ours, the link still holds the instrument's connection %s after the manager "
             "gave the lock to another application (%s; %s)",
             seconds(bound).c_str(), m.describe().c_str(), linkState().c_str()));
  if (!a.answered)
    violate("other application", "the application holding the lock got no answer while we were idle",
            strf("another application holds the lock, but its command got no answer within %s while this "
                 "process made no call (%s; %s)",
                 seconds(bound).c_str(), a.why.c_str(), linkState().c_str()));
}

void Sequence::managerRestartOtherAsks(const Step& s) {
  joinAll(true);  // a data read under way meets the link letting go
  const World before = model();
  const bool held = manager_.isUp() && manager_.lockHolder(id_) == Holder::thisProcess;
  fault([](World& m) { m.managerRestarted(); });
  restartManager({entry()}, s.flag ? FakeConnectionManager::Restart::forgettingLocks
                                   : FakeConnectionManager::Restart::keepingLocks);
  // Asked at once, before our relinker could have come back.
  const bool taken = manager_.takeForeignLock(id_);
  if (taken) fault([](World& m) { m.otherTook(); });
  note(step(), taken ? "the other application got the lock" : "the other application was refused");
  if (!s.flag && held && (before.mode == Mode::normal || before.mode == Mode::slow)) {
    if (taken)
      violate("lock kept", "another application got the lock held for us through a manager restart",
              "a manager that keeps locks gave our lock to another application that asked at once");
    // Held for us meanwhile; the link, with no call of ours, takes it back at its relink pace.
    const auto slow = std::chrono::milliseconds(before.mode == Mode::slow ? before.slowMs : 0);
    const auto bound = kRelinkPace + 4 * slow + kMargin;
    (void)manager_.waitForReservedClaimed(id_, bound);
    if (manager_.lockReserved(id_) || manager_.lockHolder(id_) != Holder::thisProcess ||
        Link().gate.Manager() == ManagerLink::lostToOther)
      violate("lock kept", "the idle link did not take back the lock held for it through a manager restart",
              strf("a manager that keeps locks held ours through its restart, but %s later the link had not "
                   "asked for it (%s; %s)",
                   seconds(bound).c_str(), model().describe().c_str(), linkState().c_str()));
  }
  if (taken) otherCommandsWhileIdle();
}

void Sequence::idle(const Step& s) {
  joinAll();
  const auto end = SteadyClock::now() + s.value * kRelinkPace;
  otherCommandsWhileIdle();
  // Time passing with no call of ours, as a holder between two scans spends it.
  if (const auto now = SteadyClock::now(); now < end) std::this_thread::sleep_for(end - now);
}

void Sequence::scanReads(const Step& s) {
  const int reads = s.value;
  const auto perRead = std::chrono::seconds(kScanReadSec) + kReconnect + kMargin;
  const JobPtr j = startJob("data reader", reads * perRead, true, [this, reads](Job& job) {
    beginTimed(job);
    std::string results;
    for (int k = 0; k < reads; ++k) {
      int generation = 0;
      {
        std::lock_guard lock(modelMutex_);
        generation = generation_;
      }
      const ManagerLink before = Link().gate.Manager();
      const int acceptsBefore = relay_->accepted();
      const std::uint64_t triesBefore = Link().connectTries;
      const bool listeningBefore = relay_->listening();
      const auto start = SteadyClock::now();
      std::array<std::uint8_t, 64> buffer{};
      int count = static_cast<int>(buffer.size());
      // As a run's data loop reads: no command mutex.
      const int r = comm_->ReadScanData(buffer.data(), &count, kScanReadSec);
      const auto took = SteadyClock::now() - start;
      const ManagerLink after = Link().gate.Manager();
      relay_->takePending();
      const bool connected = relay_->accepted() != acceptsBefore || Link().connectTries != triesBefore;
      bool unchanged = false;
      {
        std::lock_guard lock(modelMutex_);
        unchanged = generation == generation_;
      }
      results += strf("%s%d (%s%s)", k ? ", " : "", r, seconds(took).c_str(), connected ? ", connected" : "");
      if (connected && before == ManagerLink::lostToOther && after == ManagerLink::lostToOther)
        report(dataPortConnectedAfterLoss(r), model().describe() + "; " + linkState(), job.step);
      const std::chrono::milliseconds wait = std::chrono::seconds(kScanReadSec);
      const auto readTook = std::chrono::duration_cast<std::chrono::milliseconds>(took);
      if (connected)
        report(pastItsTime("data read", readTook, wait + kReconnect + kCallSlack, true, r), "", job.step);
      else if (unchanged && listeningBefore && relay_->listening())
        report(pastItsTime("data read", readTook, wait + kCallSlack, false, r), "", job.step);
    }
    endTimed(job);
    job.note = results;
  });
  {
    std::lock_guard lock(jobsMutex_);
    j->dataReader = true;
  }
  if (!s.flag) wait({j});
}

// A run, and a run whose end meets a restart, played in this world: the instrument restarts
// behind the relay (every connection ends, it listens again at its port) and the fake manager sends
// its reboot event or not; the last command's answer is held by the simulator until the restart is
// done.
void Sequence::scanRun(const Step& s) {
  joinAll();
  struct Fakes final : RunDriver {
    Sequence& q;
    explicit Fakes(Sequence& sequence) : q(sequence) {}
    int beginRun() override {
      const int began = q.comm_->BeginOperation(LinkOperation::run, &q);
      q.report(runNotBegun(began, q.comm_->CurrentOperation() == LinkOperation::none));
      return began;
    }
    void endRun() override { q.comm_->EndOperation(LinkOperation::run, &q); }
    CallSeen command() override {
      const JobPtr c = q.startCommand();
      q.wait({c});
      return {c->result, c->sent};
    }
    void barePass() override { q.wait({q.startStatusPass(true)}); }
    int flushRead() override {
      std::array<std::uint8_t, 64> buffer{};
      int count = static_cast<int>(buffer.size());
      return q.comm_->ReadScanData(buffer.data(), &count, kScanReadSec);
    }
    Restart restart(bool announce) override {
      const auto [listening, connected] = q.instrumentGoesAndComesBack(false);
      q.listInstrument();
      // Told to this process only through its event pipe: with its device closed (its last open
      // refused), nobody here hears of it, and its run's commands have no instrument at all.
      const bool told =
          announce && q.manager_.isUp() && q.comm_->IsConnected() && q.manager_.sendRebootEvent(q.entry());
      q.instrumentRestarted(told || connected);
      q.healed([&](World& m) { m.instrumentBack(listening); });
      return {listening, told};
    }
    CallSeen heldCommand(const std::function<void()>& out, bool& wentOut) override {
      const std::uint32_t address = q.nextCommand_.load();
      {
        std::lock_guard lock(q.onceMutex_);
        q.replyDelays_[address] = q.commandBound();
      }
      const JobPtr c = q.startCommand();
      wentOut = q.waitForLine(address, q.commandBound());
      if (wentOut) out();
      {
        std::lock_guard lock(q.onceMutex_);
        q.released_.insert(address);
      }
      q.lineChanged_.notify_all();
      q.wait({c});
      return {c->result, c->sent};
    }
    bool restartTaken() override { return q.comm_->IsRestartPending(); }
    void holdRestart() override { q.restartHeld_ = true; }
    CallSeen statusPass() override {
      const std::size_t before = q.ourLines_.load();
      const JobPtr pass = q.startStatusPass();
      q.wait({pass});
      return {pass->result, q.ourLines_.load() - before};
    }
    bool rebootDue() override {
      return q.model().healthy() && q.manager_.lockHolder(q.id_) == Holder::thisProcess;
    }
    int initialise() override {
      const JobPtr init = q.startInitialisation();
      q.wait({init});
      return init->result;
    }
    void expect(const std::string& why) override { q.expect(why); }
    void note(const std::string& text) override { q.note(q.step(), text); }
    void report(const Found& found, const std::string& more) override { q.report(found, more); }
    std::string linkState() override { return q.linkState(); }
  } fakes(*this);
  if (s.op == Op::runEndRestart)
    playRunEnd(fakes, s);
  else
    playRun(fakes, s);
}

brokla::InstrumentEntry Sequence::scannerEntry(int which) const {
  const auto& unit = *scanner_->units[static_cast<std::size_t>(which)];
  return {id_.load() + kScannerIdOffset + static_cast<std::uint32_t>(which), unit.relay->address(),
          unit.relay->port(), 1, kScannerSerials[which]};
}

ScannerWorld& Sequence::scannerWorld() {
  if (scanner_) return *scanner_;
  // The board's library is loaded once per process, before a scanner exists, as in the system.
  static const bool portLib = CScanDataPort::InitPortLib("");
  if (!portLib) throw std::runtime_error("the simulated board's library did not load");
  okSim_Reset();
  okSim_SetPMTReadsVoltage(1);  // the tubes reach the voltages they are set to
  const std::string install = folder_ + "/scanner-install";
  (void)platform::createDirectories(install);
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo").WriteString("Path", install);
  auto world = std::make_unique<ScannerWorld>();
  for (int which : {0, 1}) {
    auto unit = std::make_unique<ScannerWorld::Unit>(kScannerSerials[which]);
    ScannerWorld::Unit& u = *unit;
    u.devices.controller->setNominalSupplies();
    // Set up as a scanner that has run before: its motors initialised and homed, so that the arm
    // may move.
    using Motors = zevasim::MotorFamily;
    for (auto id :
         {Motors::kSlowStage, Motors::kVCStage, Motors::kAutofocus, Motors::kCarousel, Motors::kArm})
      u.devices.motors->update(id, [](Motors::Axis& a) { a.initialised = a.homed = true; });
    // The link's own peeks read memory; a held command's answer waits for its release.
    u.sim.setHandler("peek", [&u](const zevasim::Request& r) {
      const auto address = r.args.size() == 1 ? platform::parseHexNumber(r.args[0]) : std::nullopt;
      if (!address) return zevasim::Reply::error(0x05);
      if (*address == kHeldAddress) {
        std::unique_lock lock(u.holdMutex);
        (void)u.holdChanged.wait_for(lock, std::chrono::seconds(60), [&] { return !u.holding; });
      }
      return zevasim::Reply::ok(strf("%02X", u.sim.memory(static_cast<std::uint32_t>(*address))));
    });
    u.sim.setRebootListener([this, which](zevasim::Instrument&) {
      auto& unit = *scanner_->units[static_cast<std::size_t>(which)];
      if (unit.announceReboot.exchange(false)) (void)manager_.sendRebootEvent(scannerEntry(which));
    });
    if (!u.sim.start()) throw std::runtime_error("a scanner's simulated instrument did not start");
    // Each of the scanner's instruments at an address of its own, as on a real network: one
    // without a serial number is known by its address alone.
    u.relay = std::make_unique<TcpRelay>(u.sim.port(), kScannerAddresses[which]);
    world->units[static_cast<std::size_t>(which)] = std::move(unit);
  }
  const std::string bitFile = folder_ + "/keth.bit";
  testsupport::writeFile(bitFile, "simulated configuration version=32\n");
  if (world->scanner.GetDataPort().OpenDataPort(nullptr, bitFile.c_str()) != PortStatusSuccess)
    throw std::runtime_error("the simulated board did not open");
  scanner_ = std::move(world);
  for (int which : {0, 1}) manager_.addInstrument(scannerEntry(which));
  return *scanner_;
}

// The scanner's episodes, played in this world: its instruments restart behind their relays (every
// connection ends, they listen again at their ports) or by themselves after a command's reply, and
// the fake manager sends the reboot event or not; it leaves an instrument out of its list by being
// started again without it, and another application gets the lock at one started again without
// any.
void Sequence::scannerEpisode(const Step& s) {
  joinAll();
  // One process holds one instrument: the sequence's channel lets go of its own meanwhile, and
  // opens it again after.
  const JobPtr closed = startJob("close", kOpenBound, false, [this](Job& job) {
    beginTimed(job);
    job.result = comm_->CloseDevice();
  });
  wait({closed});
  ScannerWorld& w = scannerWorld();
  struct Fakes final : ScannerCalls {
    Sequence& q;
    ScannerWorld& w;
    Fakes(Sequence& sequence, ScannerWorld& world)
        : ScannerCalls(world.scanner, world.users, world.otherHolds, sequence.logPath_, sequence.firmware_),
          q(sequence),
          w(world) {}
    ScannerWorld::Unit& unit(int which) { return *w.units[static_cast<std::size_t>(which)]; }
    // On a thread of its own, bounded as an open is (the harness's bound).
    int call(const std::string& what, const std::function<int()>& body) override {
      const JobPtr j = q.startJob(what, kOpenBound + q.commandBound(), false, [body](Job& job) {
        job.result = body();
        job.note = std::to_string(job.result);
      });
      q.wait({j});
      return j->result;
    }
    int connect(int which) override {
      const std::uint32_t a = unit(which).relay->address();
      const std::string at = strf("%u.%u.%u.%u_%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu,
                                  static_cast<unsigned>(unit(which).relay->port()));
      const int r = call("a Connect", [&] { return comm().OpenDevice(at.c_str()); });
      if (r == 0) comm().SetTimeout(static_cast<int>(q.timeout_.load().count()));
      q.healed([](World& m) { m.opened(); });
      return r;
    }
    void restart(int which, bool announce) override {
      unit(which).relay->drop();  // every connection ends
      unit(which).restart();
      (void)unit(which).relay->back();
      if (announce) this->announce(which);
    }
    void announce(int which) override { (void)q.manager_.sendRebootEvent(q.scannerEntry(which)); }
    bool anotherNamelessRebootTold() override {
      // It listens, so that a connect of ours there is seen, and answers nothing.
      using platform::net::Socket;
      other = Socket::create(Socket::Type::stream);
      const auto at = other && other.bind({kOtherNamelessAddress, 0}) && other.listen(8)
                          ? other.localEndpoint()
                          : std::nullopt;
      const bool told = at && q.manager_.sendRebootEvent(
                                  {q.id_.load() + kScannerIdOffset + 2, at->address, at->port, 1, ""});
      q.note(q.step(), told ? "another instrument's reboot event, without a serial number"
                            : "another instrument's reboot event could not be sent");
      return told;
    }
    std::size_t otherNamelessConnects() override {
      std::size_t connects = 0;
      while (other.accept(std::chrono::milliseconds(0))) ++connects;
      other.close();
      return connects;
    }
    platform::net::Socket other;
    void downloadComing(int which) override { unit(which).announceReboot = true; }
    void restartAtInitialisation(int which, bool announce, bool atLastStep) override {
      unit(which).announceReboot = announce;
      if (atLastStep)  // the fake manager's event is on the link's pipe as the listener returns
        unit(which).sim.injectFault("bcrlasercontrol", {zevasim::Fault::Kind::rebootToldFirst, 0, 1});
      else
        unit(which).sim.injectFault("initmotor", {zevasim::Fault::Kind::reboot, 0, 1});
    }
    bool announcesAtOnce() const override { return true; }
    bool instrumentStatusKnown() const override { return !q.model().noStatus; }
    void refuse(int which, Refusal how) override {
      q.joinAll();
      const auto restartWithout = [&](FakeConnectionManager::Restart r) {
        q.fault([](World& m) { m.managerRestarted(); });
        q.restartManager({q.entry()}, r);
      };
      switch (how) {
        case Refusal::unlisted:
          unit(which).unlisted = true;
          restartWithout(FakeConnectionManager::Restart::keepingLocks);
          break;
        case Refusal::lockTaken:
          restartWithout(FakeConnectionManager::Restart::forgettingLocks);
          if (!q.manager_.takeForeignLock(q.scannerEntry(which).id))
            note("another application could not take the lock");
          break;
        case Refusal::silent:
          q.fault([](World& m) { m.managerStarted(Mode::silent); });
          q.setManagerWays(Mode::silent);
          q.restartManager({q.entry()}, FakeConnectionManager::Restart::keepingLocks);
          break;
        case Refusal::stepFails:
          unit(which).sim.injectFault("initmotor", {zevasim::Fault::Kind::errorStatus, 0x05, 1});
          break;
      }
    }
    void unrefuse(int which, Refusal how) override {
      switch (how) {
        case Refusal::unlisted:
          unit(which).unlisted = false;
          q.manager_.addInstrument(q.scannerEntry(which));
          break;
        case Refusal::lockTaken:
          (void)q.manager_.releaseForeignLock(q.scannerEntry(which).id);
          break;
        case Refusal::silent:
          q.setManagerWays(Mode::normal);
          q.healed([](World& m) { m.managerNormal(); });
          break;
        case Refusal::stepFails:
          unit(which).sim.clearFaults();
          break;
      }
    }
    int heldCommandAcrossDrop(int which) override {
      ScannerWorld::Unit& u = unit(which);
      {
        std::lock_guard lock(u.holdMutex);
        u.holding = true;
      }
      const std::size_t before = u.sim.linesReceived();
      const auto timeout = std::max(q.timeout_.load(), kHeldCommandTimeout);
      const JobPtr c =
          q.startJob("held command", linkseq::commandBound(timeout), false, [this, timeout](Job& job) {
            if (!comm().LockComm()) {
              job.result = movrak::kErrInstrumentBusy;
              return;
            }
            const int sequences = comm().SetTimeout(static_cast<int>(timeout.count()));
            const std::string line = strf("peek %X\n", kHeldAddress);
            int written = 0;
            int r = comm().WriteString(line.c_str(), static_cast<int>(line.size()), &written);
            int status = 0;
            std::string reply;
            if (r == 0) r = comm().ReadResponse(&status, reply);
            if (r == 0 && status != 0) r = status;
            comm().SetTimeout(sequences);
            comm().UnlockComm();
            job.result = r;
          });
      if (!u.sim.waitForLines(before + 1, q.commandBound()))
        note("the held command never reached the instrument");
      u.relay->drop();
      (void)u.relay->back();
      {
        std::lock_guard lock(u.holdMutex);
        u.holding = false;
      }
      u.holdChanged.notify_all();
      q.wait({c});
      return c->result;
    }
    std::pair<int, int> poll(std::chrono::milliseconds period, std::chrono::milliseconds bound) override {
      const auto end = SteadyClock::now() + bound;
      int tries = 0;
      int last = 0;
      for (;;) {
        last = command();
        ++tries;
        if (last == 0 || SteadyClock::now() + period >= end) return {tries, last};
        std::this_thread::sleep_for(period);  // the client's own pace
      }
    }
    std::vector<std::string> lines(int which) override {
      ScannerWorld::Unit& u = unit(which);
      const std::vector<std::string> all = u.sim.lines();
      const std::size_t received = u.sim.linesReceived();
      const std::size_t fresh = std::min(received - std::min(u.seen, received), all.size());
      u.seen = received;
      return {all.end() - static_cast<long>(fresh), all.end()};
    }
    std::chrono::milliseconds commandTimeout() const override { return q.timeout_.load(); }
    void note(const std::string& text) override { q.note(q.step(), text); }
    void report(const Found& found, const std::string& more) override {
      q.report(found, more.empty() ? q.linkState() : more + "; " + q.linkState());
    }
  } fakes(*this, w);
  fakes.restarted[0] = restarted_[0];
  fakes.restarted[1] = restarted_[1];
  playScannerEpisode(fakes, s);
  restarted_[0] = fakes.restarted[0];
  restarted_[1] = fakes.restarted[1];
  w.units[0]->sim.clearFaults();
  joinAll();
  const JobPtr opened = startJob("open", kOpenBound, false, [this](Job& job) {
    beginTimed(job);
    job.result = open();
    job.note = "the sequence's channel opened again: " + std::to_string(job.result);
  });
  wait({opened});
  std::lock_guard lock(modelMutex_);
  model_.opened();
  expectation_.reset();
}

int Sequence::initialiseNow(const char* who) {
  const std::size_t before = ourLines_.load();
  const JobPtr j = startInitialisation();
  wait({j});
  note(step(), strf("%s initialisation gave %d", who, j->result));
  if (j->result == movrak::kErrInstrumentBusy && ourLines_.load() != before)
    violate(
        "one owner", "a refused initialisation sent lines",
        strf("%s initialisation was refused with 634 but sent %zu line(s)", who, ourLines_.load() - before));
  return j->result;
}

// Two users of the scanner in this process, each beginning and ending its own operations: the
// first's run holds the instrument from the second (its run start, initialisation and
// download are refused with 634, and its end of the run ends nothing), until the first ends
// it (or is released mid-run); then the second has the instrument in turn.
void Sequence::twoUsers(const Step& s) {
  joinAll();
  const OperationOwner first = &users_[0];
  const OperationOwner second = &users_[1];
  const int began = comm_->BeginOperation(LinkOperation::run, first);
  if (began != 0) {
    note(step(), strf("the first user's run could not begin: %d", began));
    report(runNotBegun(began, comm_->CurrentOperation() == LinkOperation::none));
    return;
  }
  const auto refused = [&](const char* what, int r) { report(notRefusedDuringRun(what, r, linkState())); };
  const int secondRun = comm_->BeginOperation(LinkOperation::run, second);
  refused("run start", secondRun);
  if (secondRun == 0) comm_->EndOperation(LinkOperation::run, second);
  refused("initialisation", initialiseNow("the second user's"));
  const std::size_t before = ourLines_.load();
  const JobPtr d = startJob("download", kRebootWait + commandBound(), false, [this](Job& job) {
    beginTimed(job);
    job.result = comm_->DownloadRuntime(firmware_.c_str());
    endTimed(job);
    job.note = std::to_string(job.result);
  });
  wait({d});
  // A channel that is not open (its open failed) refuses a download before it looks at the run:
  // nothing goes either way.
  if (d->result != movrak::kErrConnectionLost || comm_->IsConnected()) refused("download", d->result);
  if (ourLines_.load() != before)
    violate("one owner", "another user's download reached the instrument during a run",
            strf("the second user's download sent %zu line(s) during the first user's run",
                 ourLines_.load() - before));
  // Another user's end leaves the run alone.
  const bool endedByOther = comm_->EndOperation(LinkOperation::run, second);
  report(endedByAnother(endedByOther, comm_->CurrentOperation() == LinkOperation::run,
                        "the second user's end of the first user's run"));
  refused("initialisation after its end of the other's run", initialiseNow("the second user's"));
  const int commands = s.flag ? s.value / 2 : s.value;
  std::string results;
  for (int k = 0; k < commands; ++k) {
    const JobPtr c = startCommand();
    wait({c});
    results += strf("%s%d", k ? ", " : "", c->result);
  }
  note(step(), "the first user's commands gave " + results);
  // Its end (or its release mid-run) ends its hold.
  const bool ended = comm_->EndOperation(LinkOperation::run, first);
  report(ownerEndLeftHold(ended, comm_->CurrentOperation() == LinkOperation::none, linkState()));
  // The second user has the instrument now: its initialisation and run are its own.
  const int init = initialiseNow("the second user's");
  report(holdOutlived("initialisation", init, init == movrak::kErrInstrumentBusy));
  if (init == 0) expect("an initialisation");
  const int run = comm_->BeginOperation(LinkOperation::run, second);
  if (run != 0) {
    report(holdOutlived("run start", run, true));
    return;
  }
  refused("run start (the first user, during the second's run)",
          comm_->BeginOperation(LinkOperation::run, first));
  if (comm_->EndOperation(LinkOperation::run, first))
    report(endedByAnother(true, comm_->CurrentOperation() == LinkOperation::run,
                          "the first user's end of the second user's run"));
  comm_->EndOperation(LinkOperation::run, second);
  // A reboot no status pass took up yet is the run's (it began on an instrument whose state is
  // gone): held until an initialisation.
  if (comm_->IsRestartPending()) restartHeld_ = true;
}

void Sequence::abort() {
  joinAll();
  const auto aborts = [&] {
    const auto events = manager_.events();
    return std::count_if(events.begin(), events.end(), [](const FakeConnectionManager::Seen& e) {
      return e.type == brokla::kEventCmdAbort;
    });
  };
  const auto before = aborts();
  const JobPtr j = startJob("abort", commandBound(), true, [this](Job& job) {
    beginTimed(job);
    job.result = comm_->AbortCommand();
    endTimed(job);
    job.note = std::to_string(job.result);
  });
  wait({j});
  if (j->result != 0) return;
  // Posted: the manager has it (events are read whatever its ways with requests).
  const auto end = SteadyClock::now() + kEventArrival;
  while (aborts() == before && SteadyClock::now() < end)
    (void)manager_.waitForEvents(manager_.events().size() + 1, 100ms);
  if (aborts() == before)
    violate("success", "abort reported posted but never reached the manager",
            strf("AbortCommand returned 0, but no CMD ABORT reached a connection manager (%s; %s)",
                 model().describe().c_str(), linkState().c_str()));
}

void Sequence::poll(const Step& s) {
  joinAll();
  // The client's instrument is back where the link knows it, the manager counts its lock
  // (or none runs): its commands must get through once the rest is over.
  const World m = model();
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
  const bool lost = Link().gate.Manager() == ManagerLink::lostToOther;
  // (Not while the link holds a restart, or may learn of one the manager announced: only an
  // initialisation takes it up, and its commands get 660 or 661 meanwhile.)
  const bool due = m.path == Path::passing && linkKnowsPort() && comm_->IsConnected() && !lost &&
                   !comm_->IsRestartPending() && !rebootAnnounced_ &&
                   ((m.healthy() && counted) || !m.managerUp);
  const auto period = std::chrono::milliseconds(s.value);
  const auto end = SteadyClock::now() + pollBound(timeout_.load(), period);
  int tries = 0;
  int last = 0;
  for (;;) {
    const JobPtr c = startCommand();
    wait({c});
    ++tries;
    last = c->result;
    if (c->result == 0 && c->sent > 0) break;
    if (SteadyClock::now() + period >= end) {
      if (due)
        report(pollNeverReached(period, tries, pollBound(timeout_.load(), period), last),
               m.describe() + "; " + linkState());
      break;
    }
    // The client's own pace: time passing in the scenario, not a wait for anything.
    std::this_thread::sleep_for(period);
  }
  note(step(), strf("%d tries, the last %d", tries, last));
}

void Sequence::otherUses() {
  const World m = model();
  if (!m.otherHolds || !m.managerUp || (m.mode != Mode::normal && m.mode != Mode::slow) ||
      m.path != Path::passing)
    return;
  // Meanwhile this process's status thread goes on at its pace: the link learns of the
  // manager's changes from its passes, as from any command.
  const auto bound =
      kStatusCycle +
      otherUseBound(timeout_.load(), std::chrono::milliseconds(m.mode == Mode::slow ? m.slowMs : 0));
  std::promise<InstrumentAnswer> promised;
  std::future<InstrumentAnswer> answer = promised.get_future();
  std::thread other(
      [&] { promised.set_value(askInstrument(sim_.address(), sim_.port(), kOtherLine, bound)); });
  do {
    wait({startStatusPass()});
  } while (answer.wait_for(kStatusCycle) != std::future_status::ready);
  other.join();
  const InstrumentAnswer a = answer.get();
  note(step(), a.answered ? strf("the other application got its answer in %s", seconds(a.took).c_str())
                          : "the other application got no answer: " + a.why);
  if (!a.answered)
    violate("other application", "the application holding the lock got no answer from the instrument",
            strf("another application holds the lock, but its command got no answer within %s (%s; %s)",
                 seconds(bound).c_str(), a.why.c_str(), linkState().c_str()));
}

void Sequence::heal() {
  joinAll();
  const World m = model();
  // A manager that answers, however late within its reply time-out, is the manager: the
  // link looking for it links again (or learns that another application has the lock)
  // within its relink pace and one try at that pace, before the heal changes anything.
  // (One that does not list the instrument confirms nothing until it does; nor does one
  // that lists its serial number twice, neither at the place the link holds: the link does
  // not guess which is its own.)
  const bool ambiguous = m.listedTwice && m.movedWhileAway;
  if (m.managerUp && (m.mode == Mode::normal || m.mode == Mode::slow) && !m.unlisted && !ambiguous &&
      comm_->IsConnected()) {
    const auto relinking = [] {
      const ManagerLink s = Link().gate.Manager();
      return s == ManagerLink::away || s == ManagerLink::unconfirmed || s == ManagerLink::unlisted;
    };
    const auto slow = std::chrono::milliseconds(m.mode == Mode::slow ? m.slowMs : 0);
    const auto bound = kRelinkPace + 4 * slow + kMargin;
    const auto end = SteadyClock::now() + bound;
    while (relinking() && SteadyClock::now() < end) {
      (void)Link().gate.WaitForState(ManagerLink::linked, 100ms);
      if (Link().gate.Manager() == ManagerLink::lostToOther) break;
    }
    if (relinking())
      violate("recovery", "a manager that answers is never linked again",
              strf("the manager is up and answers (%s), but the link still looks for it %s later (%s)",
                   m.describe().c_str(), seconds(bound).c_str(), linkState().c_str()));
  }
  if (m.path == Path::hung) relay_->resume();
  // (A link that went to the other instrument of a double listing is not followed there.)
  if (const auto port = linkPort(); port && *port != relay_->port() && !m.movedWhileAway &&
                                    !m.moveAnnounced && !(twin_ && *port == twin_->port())) {
    // The link was never told where the instrument went, and no manager lists it there
    // since: it comes back where the link knows it.
    if (!relay_->moveTo(*port)) note(step(), "the port the link knows could not be had");
  } else if (!relay_->listening()) {
    (void)relay_->back();
  }
  if (!m.managerUp) {
    // A new manager (the step that stopped the last one counted), holding our lock if we had one.
    restartManager({entry()}, FakeConnectionManager::Restart::keepingLocks);
  } else {
    listInstrument();
  }
  // Our instrument alone is listed under its serial number.
  if (twin_) manager_.removeInstrument(id_ + kTwinIdOffset);
  setManagerWays(Mode::normal);
  manager_.setLockReplyDelay(0ms);
  manager_.setKnowingStatus(true);
  (void)manager_.releaseForeignLock(id_);
  healed([](World& mm) { mm.healed(); });
  if (!comm_->IsConnected()) {
    const JobPtr j = startJob("open", kOpenBound, false, [this](Job& job) {
      beginTimed(job);
      job.result = open();
      job.note = std::to_string(job.result);
    });
    wait({j});
    healed([](World& mm) { mm.opened(); });
  }
}

void Sequence::healAndCheck() {
  heal();
  JobPtr init = startInitialisation();
  wait({init});
  if (init->result == movrak::kErrLockedByOther) {
    // Nobody else holds the instrument now: a link that relinks at its own pace has it after
    // one more try. A try may still wait for a reply that a manager took while it was silent
    // (a hung manager's late answer is still its answer): for as long as a manager may take.
    const auto end = SteadyClock::now() + kManagerReplyWait + kRelinkPace + kMargin;
    while (SteadyClock::now() < end) {
      const ManagerLink s = Link().gate.Manager();
      if (s != ManagerLink::away && s != ManagerLink::unconfirmed && s != ManagerLink::unlisted) break;
      (void)Link().gate.WaitForState(ManagerLink::linked, 100ms);
    }
    init = startInitialisation();
    wait({init});
    if (init->result == movrak::kErrLockedByOther)
      violate("recovery", "initialisation after a heal says another application holds the instrument",
              strf("after the heal, with no other application holding the lock, two initialisations a "
                   "relink apart gave 605 (%s; the instrument at port %u, the link's at %s)",
                   linkState().c_str(), static_cast<unsigned>(relay_->port()),
                   linkPort() ? std::to_string(*linkPort()).c_str() : "none"));
  }
  const Holder holder = manager_.lockHolder(id_);
  if (holder != Holder::thisProcess && init->result != movrak::kErrLockedByOther)
    violate("recovery", "no lock counted after a heal and an initialisation",
            strf("after the heal and an initialisation (which gave %d) the manager counts %s (%s)",
                 init->result, holderText(holder), linkState().c_str()));
  if (comm_->IsConnected() && !linkKnowsPort())
    violate("recovery", "instrument at a new port never linked again",
            strf("the instrument came back at port %u while no manager ran, and the manager lists it there, "
                 "but after the heal and an initialisation (which gave %d) the link still holds port %s (%s)",
                 static_cast<unsigned>(relay_->port()), init->result,
                 linkPort() ? std::to_string(*linkPort()).c_str() : "none", linkState().c_str()));
  else
    healed([](World& m) {
      m.movedWhileAway = false;
      m.moveAnnounced = false;
    });
  if (init->result == 0) expect("a heal and an initialisation");
  wait({startCommand()});
}

void Sequence::finish(bool check) {
  const int at = step();
  if (check) {
    step_ = at + 1;
    {
      std::lock_guard lock(outcomeMutex_);
      outcome_.steps.push_back(Step{Op::healAndCheck});
      outcome_.notes.emplace_back();
    }
    healAndCheck();
    checkLog();
  } else {
    heal();
  }
  joinAll();
  const JobPtr close = startJob("close", kOpenBound, false, [this](Job& job) {
    beginTimed(job);
    job.result = comm_->CloseDevice();
    job.note = std::to_string(job.result);
  });
  wait({close});
  const bool stillOpen = comm_->IsConnected();
  // The scanner's instruments and board are not part of the baseline.
  scanner_.reset();
  if (twin_) {
    checkLog();     // its last lines
    twin_.reset();  // not part of the baseline
  }
  const bool relayIdle = relay_->waitForNoConnections();
  // The instrument's end of a connection closes once it has read the relay's (or the other
  // application's) end: on a busy machine, a moment after.
  const bool instrumentIdle = sim_.waitForNoConnection();
  const bool managerIdle = manager_.waitForClients(0);
  // A thread that ends closes its descriptors on the way: they are counted once the threads are down.
  const int tasks = threadsDownTo(baselineThreads_);
  const std::vector<std::string> fds = descriptorList();
  std::string more =
      strf("relay connections left: %d, instrument connection left: %s, manager clients left: %s",
           relay_->connections(), instrumentIdle ? "none" : "one", managerIdle ? "none" : "some");
  if (const std::string changed = descriptorsChanged(baselineFds_, fds); !changed.empty())
    more += "; " + changed;
  for (const Violation& v : leaked(stillOpen, !relayIdle || !instrumentIdle, static_cast<int>(fds.size()),
                                   static_cast<int>(baselineFds_.size()), tasks, baselineThreads_, more))
    report(v);
}

Outcome Sequence::run(const Settings* settings, const std::vector<Step>* steps) {
  const auto start = SteadyClock::now();
  outcome_.seed = seed_;
  outcome_.log = logPath_;
  if (const int r = open(); r != 0)
    throw std::runtime_error("the first open failed with " + std::to_string(r));
  StepSource source(settings, steps, rng_);
  // A heal that is due waits a little for a manager that came back wrong: healed at once,
  // what the link does with it would never show.
  const auto holdHeal = [&](int overdue) {
    const World m = model();
    // An episode under way ends first.
    if (!pending_.empty() && overdue < 8) return true;
    return m.managerUp && (m.mode == Mode::slow || m.mode == Mode::helloOnly) && overdue < 3;
  };
  for (int i = 0;; ++i) {
    const std::optional<Step> next = source.next([&] { return draw(); }, holdHeal);
    if (!next) break;
    const Step s = *next;
    step_ = i + 1;
    {
      std::lock_guard lock(outcomeMutex_);
      outcome_.steps.push_back(s);
      outcome_.notes.emplace_back();
    }
    // The log says where each step begins, for whoever reads it after a failure.
    LogInfo("---- link sequence step %d: %s", i + 1, s.text().c_str());
    execute(s);
    checkLog();
  }
  finish(steps == nullptr);
  outcome_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  std::lock_guard lock(outcomeMutex_);
  for (Violation& v : outcome_.violations)
    if (const int n = seen_[v.kind]; n > 1) v.detail += strf(" [broken %d times in all]", n);
  return outcome_;
}

}  // namespace

StepSource::StepSource(const Settings* settings, const std::vector<Step>* steps, std::mt19937& rng)
    : settings_(settings), steps_(steps), rng_(rng), healIn_(steps ? 0 : healAfter()) {}

int StepSource::healAfter() { return 6 + std::uniform_int_distribution<int>(0, 5)(rng_); }

std::optional<Step> StepSource::next(const std::function<Step()>& draw,
                                     const std::function<bool(int overdue)>& holdHeal) {
  const std::size_t at = taken_++;
  if (steps_) return at < steps_->size() ? std::optional<Step>((*steps_)[at]) : std::nullopt;
  if (at == 0) return Step{Op::timeout, static_cast<int>(drawCommandTimeout(rng_).count())};
  if (static_cast<int>(at) >= settings_->steps ||
      std::chrono::steady_clock::now() - start_ >= settings_->budget)
    return std::nullopt;
  if (--healIn_ <= 0 && !(holdHeal && holdHeal(-healIn_))) {
    healIn_ = healAfter();
    return Step{Op::healAndCheck};
  }
  return draw();
}

Step drawOne(const std::vector<Choice>& choices, std::mt19937& rng, Step none) {
  int total = 0;
  for (const auto& c : choices)
    if (c.allowed) total += c.weight;
  if (total == 0) return none;
  int at = std::uniform_int_distribution<int>(0, total - 1)(rng);
  for (const auto& c : choices) {
    if (!c.allowed) continue;
    if (at < c.weight) return c.step;
    at -= c.weight;
  }
  return none;
}

std::chrono::milliseconds drawCommandTimeout(std::mt19937& rng) {
  return std::chrono::milliseconds(2000 + 500 * std::uniform_int_distribution<int>(0, 12)(rng));
}

std::vector<std::string> Outcome::replaySteps() const {
  int last = 0;
  for (const Violation& v : violations) last = std::max(last, v.step);
  std::vector<std::string> list;
  for (int i = 0; i < last && i < static_cast<int>(steps.size()); ++i)
    list.push_back(steps[static_cast<std::size_t>(i)].text());
  return list;
}

std::string Outcome::report() const {
  std::string r;
  if (seed)
    r += strf("Link sequence %u (replay: ZEVA_LINK_SEQ_SEEDS=%u)", *seed, *seed);
  else
    r += "Link sequence replay";
  r += strf(": %zu steps in %s; %zu invariant(s) broken.\n", steps.size(), seconds(elapsed).c_str(),
            violations.size());
  for (const Violation& v : violations)
    r += strf("  step %d, %s: %s\n", v.step, v.invariant.c_str(), v.detail.c_str());
  r += "Steps:\n";
  for (std::size_t i = 0; i < steps.size(); ++i)
    r += strf("  %3zu  %-44s %s\n", i + 1, steps[i].text().c_str(), notes[i].c_str());
  if (!violations.empty()) {
    r += "As a replay:\n  {";
    const auto list = replaySteps();
    for (std::size_t i = 0; i < list.size(); ++i) r += (i ? ", \"" : "\"") + list[i] + "\"";
    r += "}\n";
  }
  return r;
}

Outcome runSeed(std::uint32_t seed, const Settings& settings, const std::string& folder) {
  Sequence sequence(folder, seed);
  return sequence.run(&settings, nullptr);
}

Outcome replay(const std::vector<std::string>& lines, const std::string& folder) {
  std::vector<Step> steps;
  for (const std::string& line : lines) {
    const auto s = Step::parse(line);
    if (!s) throw std::invalid_argument("not a step: " + line);
    steps.push_back(*s);
  }
  Sequence sequence(folder, std::nullopt);
  return sequence.run(nullptr, &steps);
}

std::vector<std::string> shrink(std::vector<std::string> steps, const std::string& kind,
                                const std::string& folder, std::chrono::seconds budget) {
  const auto end = SteadyClock::now() + budget;
  auto breaks = [&](const std::vector<std::string>& list) {
    const Outcome o = replay(list, folder);
    return std::any_of(o.violations.begin(), o.violations.end(),
                       [&](const Violation& v) { return v.kind == kind; });
  };
  // Leaves out one step at a time, from the end, keeping every cut that still breaks it.
  for (bool cut = true; cut && SteadyClock::now() < end;) {
    cut = false;
    for (std::size_t i = steps.size(); i-- > 0 && SteadyClock::now() < end;) {
      std::vector<std::string> shorter = steps;
      shorter.erase(shorter.begin() + static_cast<long>(i));
      if (breaks(shorter)) {
        steps = std::move(shorter);
        cut = true;
      }
    }
  }
  return steps;
}

std::string lockRecordState(const CLanComm& comm) {
  const CLanInstr* table = comm.GetInstrument();
  if (!table) return ", device closed";
  // Under the link's lock, as the product reads the record: commands' locks and unlocks, the
  // status pass and the relinker's verdict write it on other threads meanwhile.
  std::lock_guard lock(Link().cs);
  const CLanInstrInfo* r = FindLockRecord(table);
  if (!r) return "";
  return strf(", lock record %s (count %d)%s", r->locked ? "held" : "not held", r->lockCount,
              r->lockLost ? ", lost to another application" : "");
}

void PrintTo(const Replay& r, std::ostream* os) { *os << r.name; }

std::vector<Replay> withSharedReplays(std::vector<Replay> own) {
  const Replay shared[] = {
      // The instrument switched off as the manager restarts, which does not list it, or lists another
      // serial number at its address: gone for this process, every call answered within the relinker's
      // look at the list, never its 10 s time-out; back and listed, held until an initialisation. And
      // once back, another application takes it from the manager and uses it, then gives it back.
      {"AnInstrumentSwitchedOffBehindAManagerRestartIsGoneUntilListedAgain",
       {"command time-out 10000 ms", "initialise",
        "instrument switched off as the manager restarts without it", "commands 2", "status pass",
        "initialise", "commands 1", "instrument back and listed again", "commands 1", "initialise",
        "commands 1"}},
      {"AnotherSerialNumberAtTheAddressBehindAManagerRestart",
       {"command time-out 10000 ms", "initialise",
        "instrument switched off as the manager restarts listing another serial number at its address",
        "commands 2", "status pass", "initialise", "commands 1", "instrument back and listed again",
        "commands 1", "initialise", "commands 1"}},
      {"AnInstrumentGoneBehindAManagerRestartTakenByAnotherApplicationOnceBack",
       {"command time-out 10000 ms", "initialise",
        "instrument switched off as the manager restarts without it forgetting every lock", "commands 2",
        "status pass", "initialise", "instrument back and listed again", "other application takes the lock",
        "commands 1", "other application gives the lock back", "commands 1", "initialise", "commands 1"}},
  };
  own.insert(own.end(), std::begin(shared), std::end(shared));
  return own;
}

}  // namespace linkseq
