#include "LinkSequence.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "FakeConnectionManager.h"
#include "InstrumentClient.h"
#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "LinkFixture.h"
#include "TcpRelay.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"
#include "link/LanComm.h"
#include "link/LanLink.h"
#include "link/LinkState.h"
#include "platform/text.h"
#include "testsupport/TestEnv.h"
#include "zevasim/SimInstrument.h"

int InitialiseChannel(CLanComm& comm) { return comm.ResumeAfterLoss(); }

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
constexpr const char* kSerial = "ZS000001";
// A manager's late answers: also later than any single wait of the link's may be cut to.
constexpr int kSlowDelays[] = {600, 1900, 3500};
// How long an abort posted to the manager takes to show there.
constexpr std::chrono::milliseconds kEventArrival = 2000ms;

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
    {Op::managerStart, "manager start"},
    {Op::managerSilent, "manager silent"},
    {Op::managerHelloOnly, "manager answers all but locks"},
    {Op::managerStartSilent, "manager start silent"},
    {Op::managerTurnsAway, "manager turns clients away"},
    {Op::managerStartTurningAway, "manager start turning clients away"},
    {Op::managerStartHelloOnly, "manager start answering all but locks"},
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
};

}  // namespace

namespace {
std::string commandsText(int n, const char* verb = "") {
  std::string t = std::to_string(n) + (n == 1 ? " command" : " commands");
  if (*verb) t += std::string(" ") + verb + (n == 1 ? "s" : "");
  return t;
}
}  // namespace

std::string Step::text() const {
  for (const Fixed& f : kFixed)
    if (f.op == op) return f.text;
  switch (op) {
    case Op::managerSlow:
      return "manager slow " + std::to_string(value);
    case Op::managerStartSlow:
      return "manager start slow " + std::to_string(value);
    case Op::instrumentReboot:
      return flag ? "instrument reboots onto a new port" : "instrument reboots";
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
    case Op::statusCycles:
      return "status thread runs " + std::to_string(value) + " cycles";
    case Op::initialise:
      return value == 0 ? "initialise" : "initialise while " + commandsText(value, "run");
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
  if (auto ms = numberAfter("manager start slow "); ms && t == Step{Op::managerStartSlow, *ms}.text())
    return Step{Op::managerStartSlow, *ms};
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
  }
  if (t == "initialise") return Step{Op::initialise};
  if (auto n = numberAfter("status thread runs "); n && t == Step{Op::statusCycles, *n}.text())
    return Step{Op::statusCycles, *n};
  if (auto n = numberAfter("initialise while "); n && t == Step{Op::initialise, *n}.text())
    return Step{Op::initialise, *n};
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
// The world and its model

enum class Mode { normal, slow, silent, helloOnly, turnsAway };
enum class Path { passing, hung, dropped };

// What the harness has done to the world (not what the link believes).
struct Model {
  bool managerUp = true;
  Mode mode = Mode::normal;
  int slowMs = 0;
  bool otherHolds = false;
  Path path = Path::passing;
  // The instrument moved while no manager ran: the link was told of it by no event, and
  // the next manager lists it at its new port (same serial number).
  bool movedWhileAway = false;
  int managerFaults = 0;  // manager fault steps so far
  int opens = 0;          // openings of the device after the first

  bool healthy() const { return managerUp && mode == Mode::normal && !otherHolds && path == Path::passing; }
  std::string describe() const {
    std::string s = managerUp ? "manager up" : "manager down";
    if (mode == Mode::slow) s += ", slow " + std::to_string(slowMs) + " ms";
    if (mode == Mode::silent) s += ", silent";
    if (mode == Mode::helloOnly) s += ", answering all but locks";
    if (mode == Mode::turnsAway) s += ", turning clients away";
    if (otherHolds) s += ", another application holds the lock";
    s += path == Path::passing ? "; instrument reachable"
         : path == Path::hung  ? "; instrument hung"
                               : "; instrument dropped";
    return s;
  }
};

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
  bool late = false;       // reported past its bound while still running
  bool underBound = true;  // its bound is one of the invariant's (else only the harness's)
  int result = 0;
  std::size_t sent = 0;  // lines of ours the instrument received meanwhile (commands)
  std::string note;
  std::thread thread;

  SteadyClock::time_point deadline() const {
    return timedFrom ? *timedFrom + bound : created + kCommMutexWait + bound;
  }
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
  void download(const Step& s);
  void reboot(const Step& s);
  void abort();
  void poll(const Step& s);
  // Another application that holds the lock drives the instrument (when the manager
  // answers and the instrument is reachable).
  void otherUses();
  void finish(bool check);

  // Jobs.
  using JobPtr = std::shared_ptr<Job>;
  JobPtr startJob(std::string what, std::chrono::milliseconds bound, bool underBound,
                  std::function<void(Job&)> body);
  JobPtr startCommand();
  JobPtr startStatusPass();
  JobPtr startInitialisation();
  void beginTimed(Job& j);
  void endTimed(Job& j);
  void wait(const std::vector<JobPtr>& jobs);
  void joinAll();
  void rescue(int level);
  void command(Job& j);

  // Model changes: a fault (marked before it is done, so that no job takes the world for
  // healthy while it breaks) or a heal (marked once done).
  void fault(const std::function<void(Model&)>& change);
  void healed(const std::function<void(Model&)>& change);
  void expect(std::string reason);
  Model model() const;

  void checkArbitration(const zevasim::Request& r);
  // Whether the link says the lock went to another application (noted until it is taken
  // again).
  void lookForLostLock();
  void checkLog();
  void violate(std::string invariant, std::string kind, std::string detail, int step = 0);
  void note(int step, const std::string& text);
  std::string linkState();
  brokla::InstrumentEntry entry() const;
  std::string connectString() const;
  // The port of the instrument the link holds (none while the device is closed), and
  // whether it is where the instrument is now.
  std::optional<std::uint16_t> linkPort() const;
  bool linkKnowsPort() const;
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
  TestOwner owner_;
  std::unique_ptr<CLanComm> comm_;
  std::string logPath_;

  mutable std::mutex modelMutex_;
  Model model_;
  int generation_ = 0;  // faults so far: a job that saw another number at its start met one
  std::optional<std::string> expectation_;  // why the next command must succeed
  int expectationEpoch_ = 0;
  std::atomic<std::uint32_t> id_{kFirstId};
  std::atomic<std::chrono::milliseconds> timeout_{kDefaultCommandTimeout};
  // Lines of ours the instrument received (the other application's are not counted).
  std::atomic<std::size_t> ourLines_{0};
  // The link said the lock went to another application, and no initialisation, reopen or
  // open took it again since.
  std::atomic<bool> toldLost_{false};

  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::list<JobPtr> jobs_;
  std::atomic<int> boots_{0};

  std::mutex outcomeMutex_;
  Outcome outcome_;
  std::map<std::string, int> seen_;  // kinds recorded, and how often they broke since
  std::atomic<int> step_{0};
  int baselineFds_ = 0;
  int baselineThreads_ = 0;
};

zevasim::Options simOptions() {
  zevasim::Options o;
  o.serialNumber = kSerial;
  return o;
}

Sequence::Sequence(const std::string& folder, std::optional<std::uint32_t> seed)
    : folder_(folder), seed_(seed), rng_(seed.value_or(0)), sim_(simOptions()) {
  static std::atomic<int> worlds{0};
  logPath_ = OpenLinkLog(folder_ + "/link-sequence-" + std::to_string(++worlds), true);
  firmware_ = folder_ + "/runtime.bin";
  testsupport::writeFile(firmware_, std::string(1000, 'R'));

  // Every line the link sends is checked against the manager the moment it arrives.
  sim_.setHandler("peek", [this](const zevasim::Request& r) {
    if (r.line != kOtherLine) ++ourLines_;
    checkArbitration(r);
    const auto address = r.args.size() == 1 ? platform::parseHexNumber(r.args[0]) : std::nullopt;
    if (!address) return zevasim::Reply::error(0x05);
    return zevasim::Reply::ok(strf("%02X", sim_.memory(static_cast<std::uint32_t>(*address))));
  });
  sim_.setHandler("boot", [this](const zevasim::Request& r) {
    ++ourLines_;
    checkArbitration(r);
    {
      std::lock_guard lock(jobsMutex_);
      ++boots_;
    }
    jobsChanged_.notify_all();
    zevasim::Reply reply = zevasim::Reply::ok();
    reply.reboot = true;
    return reply;
  });
  if (!sim_.start()) throw std::runtime_error("the simulated instrument did not start");
  relay_ = std::make_unique<TcpRelay>(sim_.port());
  manager_.addInstrument(entry());
  Link().gate.SetRest(kRest);
  comm_ = std::make_unique<CLanComm>(&owner_);
  // With the manager, the relay and the simulator serving: what the sequence must give back.
  baselineFds_ = openDescriptors();
  baselineThreads_ = threads();
}

Sequence::~Sequence() {
  try {
    joinAll();
  } catch (...) {
  }
  comm_.reset();
  // The link is process-wide: nothing of this world may be left for the next.
  ResetLink();
  Link().gate.SetRest(LinkGate::kDefaultRest);
  relay_.reset();
  sim_.stop();
  CLogger::Close();
}

brokla::InstrumentEntry Sequence::entry() const {
  return {id_.load(), relay_->address(), relay_->port(), 1, kSerial};
}

std::string Sequence::connectString() const { return "127.0.0.1_" + std::to_string(relay_->port()); }

std::optional<std::uint16_t> Sequence::linkPort() const {
  const std::string held = comm_->GetConnectedInstrument();
  const auto at = held.rfind('_');
  if (at == std::string::npos) return std::nullopt;
  const auto port = parseNumber(std::string_view(held).substr(at + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool Sequence::linkKnowsPort() const { return linkPort() == relay_->port(); }

Model Sequence::model() const {
  std::lock_guard lock(modelMutex_);
  return model_;
}

void Sequence::fault(const std::function<void(Model&)>& change) {
  std::lock_guard lock(modelMutex_);
  change(model_);
  ++generation_;
  expectation_.reset();
}

void Sequence::healed(const std::function<void(Model&)>& change) {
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

void Sequence::note(int at, const std::string& text) {
  std::lock_guard lock(outcomeMutex_);
  if (at < 1 || at > static_cast<int>(outcome_.notes.size())) return;
  std::string& n = outcome_.notes[static_cast<std::size_t>(at - 1)];
  if (!n.empty()) n += "; ";
  n += text;
}

std::string Sequence::linkState() {
  static const char* const kManager[] = {"closed", "linked",      "silent",
                                         "away",   "unconfirmed", "lost to another"};
  static const char* const kReach[] = {"reachable", "resting", "restarting"};
  std::string s = strf("link: manager %s, instrument %s", kManager[static_cast<int>(Link().gate.Manager())],
                       kReach[static_cast<int>(Link().gate.Reach())]);
  if (const CLanInstr* table = comm_->GetInstrument()) {
    if (const CLanInstrInfo* r = FindLockRecord(table))
      s += strf(", lock record %s (count %d)%s", r->locked ? "held" : "not held", r->lockCount,
                r->lockLost ? ", lost to another application" : "");
  } else {
    s += ", device closed";
  }
  return s;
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
  const Model m = model();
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

void Sequence::checkLog() {
  const std::string log = testsupport::readFile(logPath_);
  const Model m = model();
  const int allowed = m.managerFaults + m.opens + 1;
  for (const char* line : kLossLines) {
    const int n = testsupport::occurrences(log, line);
    if (n > allowed)
      violate("logged once", std::string("\"") + line + "\"",
              strf("\"%s\" logged %d times, more than the %d allowed (%d manager fault steps, %d "
                   "openings, and one)",
                   line, n, allowed, m.managerFaults, m.opens));
  }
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
void Sequence::command(Job& j) {
  if (!comm_->LockComm()) {
    j.result = movrak::kErrInstrumentBusy;
    j.note = "634";
    return;
  }
  // What the world was when the command began, for the recovery invariant.
  int generation = 0;
  std::optional<int> epoch;
  std::string reason;
  bool healthy = false;
  {
    std::lock_guard lock(modelMutex_);
    generation = generation_;
    if (expectation_) {
      epoch = expectationEpoch_;
      reason = *expectation_;
    }
    healthy = model_.healthy();
  }
  healthy = healthy && linkKnowsPort();
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
  const bool open = comm_->IsConnected();
  lookForLostLock();
  const std::size_t linesBefore = ourLines_.load();
  beginTimed(j);
  const std::string line = "peek 0\n";
  int written = 0;
  int r = comm_->WriteString(line.c_str(), static_cast<int>(line.size()), &written);
  int status = -1;
  std::string text;
  if (r == 0) r = comm_->ReadResponse(&status, text);
  if (r == 0 && status != 0) r = status;
  endTimed(j);
  const std::size_t sent = ourLines_.load() - linesBefore;
  comm_->UnlockComm();
  j.result = r;
  j.sent = sent;
  j.note = std::to_string(r) + " (" + seconds(*j.took) + ")";

  if ((r == movrak::kErrLockedByOther || r == movrak::kErrConnectionManager) && sent > 0)
    violate("arbitration", "a refused command sent its line",
            strf("a command refused with %d still sent %zu line(s) to the instrument", r, sent), j.step);

  std::lock_guard lock(modelMutex_);
  if (!epoch || !expectation_ || *epoch != expectationEpoch_) return;
  expectation_.reset();  // the first command after it answers for it
  if (generation != generation_ || !healthy || !counted || !open) return;
  if (r != 0)
    violate("recovery", "command after " + reason + " failed with " + std::to_string(r),
            strf("the first command after %s gave %d with the instrument reachable, the manager "
                 "normal and counting this process's lock",
                 reason.c_str(), r),
            j.step);
  else if (sent == 0)
    violate("recovery", "command after " + reason + " never reached the instrument",
            "the first command after " + reason + " succeeded but no line reached the instrument", j.step);
}

// A pass of the scanner's status thread: under the command mutex, the manager's status of
// the instrument, then the reboot check.
Sequence::JobPtr Sequence::startStatusPass() {
  return startJob("status pass", statusPassBound(timeout_.load()), true, [this](Job& job) {
    if (!comm_->LockComm()) {
      job.note = "634";
      return;
    }
    beginTimed(job);
    const int poll = comm_->SerialPoll();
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
    job.note = strf("poll %d, %s (%s)", poll, reopen.c_str(), seconds(*job.took).c_str());
    if (reopened) expect("the status pass read a reboot event");
  });
}

Sequence::JobPtr Sequence::startCommand() {
  return startJob("command", commandBound(), true, [this](Job& j) { command(j); });
}

Sequence::JobPtr Sequence::startInitialisation() {
  return startJob("initialisation", kOpenBound, false, [this](Job& job) {
    beginTimed(job);
    job.result = InitialiseChannel(*comm_);
    job.note = std::to_string(job.result);
    if (job.result == 0) toldLost_ = false;
  });
}

void Sequence::rescue(int level) {
  if (level == 1) {
    // Ends any wait on the manager's pipes.
    fault([](Model& m) {
      m.managerUp = false;
      m.otherHolds = false;
      ++m.managerFaults;
    });
    LogInfo("---- link sequence: a job ran past its bound; the manager is stopped");
    manager_.stop();
    note(step(), "rescued: manager stopped");
  } else {
    fault([](Model& m) { m.path = Path::dropped; });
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

void Sequence::joinAll() {
  std::vector<JobPtr> all;
  {
    std::lock_guard lock(jobsMutex_);
    all.assign(jobs_.begin(), jobs_.end());
  }
  if (!all.empty()) wait(all);
}

// ---------------------------------------------------------------------------------------
// Steps

Step Sequence::draw() {
  const Model m = model();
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
      {2, !m.managerUp, {Op::managerStartSlow, delay}},
      {2, !m.managerUp, {Op::managerStartHelloOnly}},
      {1, !m.managerUp, {Op::managerStartSilent}},
      {2, !m.managerUp, {Op::managerStartTurningAway}},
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
  };
  return drawOne(choices, rng_, Step{Op::join});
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
}

int Sequence::open() {
  const int r = comm_->OpenDevice(connectString().c_str());
  if (r == 0) {
    comm_->SetTimeout(static_cast<int>(timeout_.load().count()));
    toldLost_ = false;
  }
  return r;
}

void Sequence::execute(const Step& s) {
  const int at = step();
  auto managerFault = [&](const std::function<void(Model&)>& change) {
    joinAll();  // a manager that changes under a command's lock check is no fault of the link
    fault([&](Model& m) {
      change(m);
      ++m.managerFaults;
    });
  };
  switch (s.op) {
    case Op::timeout:
      joinAll();
      timeout_ = std::chrono::milliseconds(s.value);
      comm_->SetTimeout(s.value);
      break;
    case Op::managerStop:
      managerFault([](Model& m) {
        m.managerUp = false;
        m.otherHolds = false;
      });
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
      managerFault([&](Model& m) {
        m.managerUp = true;
        m.otherHolds = false;
        m.mode = mode;
        if (s.op == Op::managerStartSlow) m.slowMs = s.value;
      });
      manager_.stop();
      if (s.op != Op::managerStart) setManagerWays(mode, s.value);
      ++id_;  // a new manager numbers its instruments afresh
      manager_.start({entry()});
      break;
    }
    case Op::managerSlow:
      managerFault([&](Model& m) {
        m.mode = Mode::slow;
        m.slowMs = s.value;
      });
      setManagerWays(Mode::slow, s.value);
      break;
    case Op::managerSilent:
      managerFault([](Model& m) { m.mode = Mode::silent; });
      setManagerWays(Mode::silent);
      break;
    case Op::managerHelloOnly:
      managerFault([](Model& m) { m.mode = Mode::helloOnly; });
      setManagerWays(Mode::helloOnly);
      break;
    case Op::managerTurnsAway:
      managerFault([](Model& m) { m.mode = Mode::turnsAway; });
      setManagerWays(Mode::turnsAway);
      break;
    case Op::managerNormal:
      joinAll();
      setManagerWays(Mode::normal);
      healed([](Model& m) { m.mode = Mode::normal; });
      break;
    case Op::otherTakes: {
      joinAll();
      fault([](Model& m) { m.otherHolds = true; });
      const bool taken = manager_.takeForeignLock(id_);
      if (!taken) {
        healed([](Model& m) { m.otherHolds = false; });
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
      healed([](Model& m) { m.otherHolds = false; });
      break;
    case Op::instrumentHang:
      fault([](Model& m) { m.path = Path::hung; });
      relay_->hang();
      break;
    case Op::instrumentResume:
      joinAll();  // what hangs now ends on its own time-out first
      relay_->resume();
      healed([](Model& m) { m.path = Path::passing; });
      break;
    case Op::instrumentDrop:
      fault([](Model& m) { m.path = Path::dropped; });
      relay_->drop();
      break;
    case Op::instrumentBack:
      joinAll();  // what fails now fails before the instrument is back
      if (relay_->back())
        healed([](Model& m) { m.path = Path::passing; });
      else
        note(at, "its port could not be had again");
      break;
    case Op::instrumentReboot:
      reboot(s);
      break;
    case Op::download:
      download(s);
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
      if (!wasOpen) healed([](Model& m) { ++m.opens; });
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
        ++model_.opens;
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
  }
}

void Sequence::reboot(const Step& s) {
  joinAll();
  fault([](Model& m) { m.path = Path::dropped; });
  relay_->drop();  // the instrument restarts: every connection ends
  // A new port where the link can be told of it (and it knows the present one), or while
  // no manager runs: the next one lists it at its new port, with its serial number.
  const Model m = model();
  const bool away = !m.managerUp;
  const bool move = s.flag && (away || (linkKnowsPort() && manager_.eventClientCount() > 0));
  const bool listening = move ? relay_->moveToNewPort() : relay_->back();
  listInstrument();
  const bool told = m.managerUp && manager_.sendRebootEvent(entry());
  healed([&](Model& mm) {
    mm.path = listening ? Path::passing : Path::dropped;
    if (move && away) mm.movedWhileAway = true;
  });
  note(step(), strf("%s port %u, reboot event %s", move ? "moved to" : "back at",
                    static_cast<unsigned>(relay_->port()), told ? "sent" : "not sent"));
  if (told && !move && listening) expect("a reboot event at the same address");
}

void Sequence::download(const Step& s) {
  joinAll();
  const int bootsBefore = boots_;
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
    if (d->result == 0)
      violate("success", "download reported success without a boot",
              "the firmware download returned 0 but the instrument never got its boot command");
    return;
  }
  // The instrument restarts once its reply to the boot is in: a real one answers, then goes.
  (void)Link().gate.WaitForReach(InstrumentReach::restarting, 10s);
  // Other threads' commands meet it away.
  fault([](Model& m) { m.path = Path::dropped; });
  relay_->drop();
  std::vector<JobPtr> during;
  for (int t = 0; t < s.value; ++t) during.push_back(startCommand());
  wait(during);
  // The download reads the reboot event itself: the instrument may come back anywhere.
  const bool move = s.flag;
  const bool listening = move ? relay_->moveToNewPort() : relay_->back();
  listInstrument();
  const bool told = manager_.isUp() && manager_.waitForEventClients(1) && manager_.sendRebootEvent(entry());
  healed([&](Model& mm) { mm.path = listening ? Path::passing : Path::dropped; });
  // The status thread's pass as the reboot is announced: it reads the manager's events too,
  // and reopens after a reboot it finds.
  std::vector<JobPtr> last{d};
  if (s.alongside) last.push_back(startStatusPass());
  wait(last);
  if (d->result == 0) {
    // A download that says it worked left the instrument answering: the next command.
    const Model now = model();
    const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
    if (listening && linkKnowsPort() && now.path == Path::passing &&
        (!now.managerUp || (now.healthy() && counted))) {
      const JobPtr c = startCommand();
      wait({c});
      if (c->result != 0 || c->sent == 0)
        violate("success", "download reported success but the instrument does not answer",
                strf("the firmware download returned 0, but the next command gave %d with %zu line(s) "
                     "received (%s; %s)",
                     c->result, c->sent, now.describe().c_str(), linkState().c_str()));
    }
  }
  if (!told || !listening) {
    note(step(), "its reboot could not be announced");
    return;
  }
  const Model now = model();
  if (d->result != 0 && now.managerUp && now.mode == Mode::normal && !now.otherHolds &&
      now.path == Path::passing) {
    violate(
        "recovery", "download failed with " + std::to_string(d->result),
        strf("the firmware download gave %d though the instrument came back and its reboot event was sent "
             "(%s)",
             d->result, now.describe().c_str()));
  }
  if (d->result != 0) expect("a firmware download the instrument came back from");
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
  const Model m = model();
  const bool counted = manager_.lockHolder(id_) == Holder::thisProcess;
  const bool lost = Link().gate.Manager() == ManagerLink::lostToOther;
  const bool due = m.path == Path::passing && linkKnowsPort() && comm_->IsConnected() && !lost &&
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
        violate("recovery", "a polling client never reached the instrument that is back",
                strf("a client sending a command every %d ms got no answer in %d tries (%s), the last %d, "
                     "with the instrument back where it was (%s; %s)",
                     s.value, tries, seconds(pollBound(timeout_.load(), period)).c_str(), last,
                     m.describe().c_str(), linkState().c_str()));
      break;
    }
    // The client's own pace: time passing in the scenario, not a wait for anything.
    std::this_thread::sleep_for(period);
  }
  note(step(), strf("%d tries, the last %d", tries, last));
}

void Sequence::otherUses() {
  const Model m = model();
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
      [&] { promised.set_value(askInstrument(relay_->address(), relay_->port(), kOtherLine, bound)); });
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
  const Model m = model();
  // A manager that answers, however late within its reply time-out, is the manager: the
  // link looking for it links again (or learns that another application has the lock)
  // within its relink pace and one try at that pace, before the heal changes anything.
  if (m.managerUp && (m.mode == Mode::normal || m.mode == Mode::slow) && comm_->IsConnected()) {
    const auto relinking = [] {
      const ManagerLink s = Link().gate.Manager();
      return s == ManagerLink::away || s == ManagerLink::unconfirmed;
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
  if (const auto port = linkPort(); port && *port != relay_->port() && !m.movedWhileAway) {
    // The link was never told where the instrument went, and no manager lists it there
    // since: it comes back where the link knows it.
    if (!relay_->moveTo(*port)) note(step(), "the port the link knows could not be had");
  } else if (!relay_->listening()) {
    (void)relay_->back();
  }
  if (!m.managerUp) {
    ++id_;  // a new manager, knowing no lock (the step that stopped the last one counted)
    manager_.start({entry()});
  } else {
    listInstrument();
  }
  setManagerWays(Mode::normal);
  if (m.otherHolds) (void)manager_.releaseForeignLock(id_);
  healed([&](Model& mm) {
    mm.managerUp = true;
    mm.mode = Mode::normal;
    mm.otherHolds = false;
    mm.path = Path::passing;
  });
  if (!comm_->IsConnected()) {
    const JobPtr j = startJob("open", kOpenBound, false, [this](Job& job) {
      beginTimed(job);
      job.result = open();
      job.note = std::to_string(job.result);
    });
    wait({j});
    healed([](Model& mm) { ++mm.opens; });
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
      if (s != ManagerLink::away && s != ManagerLink::unconfirmed) break;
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
    healed([](Model& m) { m.movedWhileAway = false; });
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
  if (comm_->IsConnected())
    violate("leaks", "device still open after the close", "the device is still open after CloseDevice");
  const bool relayIdle = relay_->waitForNoConnections();
  const bool managerIdle = manager_.waitForClients(0);
  const int fds = openDescriptors();
  const int tasks = threadsDownTo(baselineThreads_);
  if (!relayIdle || fds != baselineFds_)
    violate("leaks", "descriptors",
            strf("%d descriptors open after the close, %d before the sequence (relay connections "
                 "left: %d, manager clients left: %s)",
                 fds, baselineFds_, relay_->connections(), managerIdle ? "none" : "some"));
  // Fewer than before is a thread joined just before the baseline, still listed then.
  if (tasks > baselineThreads_)
    violate("leaks", "threads",
            strf("%d threads after the close, %d before the sequence", tasks, baselineThreads_));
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
    const Model m = model();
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

}  // namespace linkseq
