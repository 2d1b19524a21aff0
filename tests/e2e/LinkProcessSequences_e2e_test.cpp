// Generated sequences of faults against the instrument link, with the connection manager
// and the simulated instrument as the real programs: a manager started again is a new
// process that holds the locks of living holders for them for a while (or, having lost its
// runtime folder, knows no lock), and the other application is a process of its own that
// asks the manager for the lock. So the link and a fake manager cannot agree on a mistake.
//
// The driver of the real programs for the model of the link's world (LinkWorld.h): its state,
// its episodes and its invariants are the model's, shared with the in-process sequences
// (LinkSequence.h); this file makes the steps happen with the programs and says what it saw. What
// real programs can be made to do: the manager stopped, started, silent (stopped by SIGSTOP) and
// going on; another application taking the lock, driving the instrument it took, and giving the
// lock back; the instrument hung (SIGSTOP), going on, killed and started again at its address, or
// on a new port while no manager runs; a manager that lists another instrument (a simulator of its
// own) with our serial number first, and one started while the instrument is stopped, which does
// not list it (a listener of the test's holds the instrument's port meanwhile and counts every
// connect); commands from one to three threads, a client polling, status passes, aborts,
// initialisations and reopens; a second channel of this process beside the sequence's; a firmware download
// with a second one on another thread; a run during which the instrument is killed and started again at its
// port, and one whose end meets that (under its data flush, or under its last command, a poke the instrument
// answers late; the restart unannounced is one without the identify request that has the manager tell of it,
// which a manager that heard from the instrument since its last start may still tell of); the restart's
// episodes on the channel (the instrument killed and started again at its port, announced or not,
// or started to fail an initialisation's step once, or to close the connection under a poke's reply
// with no restart; away longer than a reconnect; another application holding the lock at a manager
// started without its runtime folder); two users of the scanner in this process; a manager back from a
// restart stopped (SIGSTOP) while a command waits at the gate for it to confirm the lock; the command
// time-out drawn per seed. And the scanner itself (its run hook, InitializeSync, its channel's open and
// close) on two instruments of its own, each a process killed and started again at its port for a restart
// (the manager tells of it when it heard from the instrument before, so whether one is announced is the
// manager's), started with a reboot after the first motor command for a restart during an initialisation,
// left out of a new manager's list until it announces itself again, and locked by another application; in
// about half of the worlds the second has no serial number, and there a third without one comes for the
// episodes that need it (the second restarting while another application holds the third, the third back at a
// new port a new manager hands out, the second or the third rebooting while the scanner holds the other: the
// manager tells a reboot only to the holder of the instrument's lock, so this process's manager client holds
// it beside the channel's for the while); there too the scanner connects again after a Disconnect across a
// restart of its instrument (killed and started again at its port) that nothing here watched (a reboot when a
// status pass before the Disconnect had the manager hear from it, told to nobody here).
//
// How it sees what the invariants ask: the lines the instrument received are its log (each
// command peeks an address of its own: "once", and what a command sent); when a line arrived, the
// log looked at while the command runs ("timed out"); the lock, another application asking the
// manager for it (a refusal: the manager counts ours); "lock kept" and the reboot events, the
// manager's log; connects while a manager does not list the instrument, the stand-in listener's
// count ("gate": none, and a refused command starts no rest); the other application's answer, its
// own output; a late status reply is allowed once more per instrument fault in "logged once" (the
// manager waits for the status of an instrument that does not answer); no line of ours reaching a
// scanner instrument another application holds, that instrument's log from the moment it got the
// lock.
//
// ZEVA_LINK_SEQ_SEEDS, ZEVA_LINK_SEQ_STEPS and ZEVA_LINK_SEQ_SECONDS choose other seeds, a
// sequence's length and its time budget; scripts/link-sequences runs some of its new seeds
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "InstrumentClient.h"
#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "LinkFixture.h"
#include "LinkSequence.h"
#include "LinkWorld.h"
#include "Programs.h"
#include "ScannerCalls.h"
#include "devices/Scanner.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"
#include "link/LanComm.h"
#include "link/LanLink.h"
#include "link/LinkState.h"
#include "okSim/okSim.h"
#include "platform/localpipe.h"
#include "platform/net.h"
#include "testsupport/TestEnv.h"

namespace e2e_test {
namespace {

using linkseq::Mode;
using linkseq::Op;
using linkseq::Path;
using linkseq::Step;
using linkseq::World;
using SteadyClock = std::chrono::steady_clock;

// A reopen or an initialisation may wait out the manager's 30 s reply time-out, then the
// open's 10 s peek and a reconnect.
constexpr auto kOpenBound = 30s + 10s + linkseq::kReconnect + linkseq::kMargin;
// A reconnect to an instrument that takes no connection at all (stopped, its backlog full):
// two tries of a 10 s connect, 3 s apart. A command then rests the instrument, so this is
// paid once per rest.
constexpr auto kFrozenReconnect = 2 * 10s + 3s;
// Beyond every bound: a call still running this long is a hang, and the sequence stops.
constexpr auto kHangLimit = kOpenBound + 30s;
constexpr const char* kSerial = "ZS000301";
// Another instrument's, met at the instrument's address while it is off.
constexpr const char* kOtherSerial = "ZS000302";
// How long the instrument is away after a download's boot.
constexpr std::chrono::milliseconds kRebootTime = 2000ms;
// A call the gate refuses: its own time-out (or wait), and this.
constexpr std::chrono::milliseconds kCallSlack = 500ms;
// A command's line reaching the instrument, past the moment it was sent (the instrument's log
// is looked at every 10 ms).
constexpr std::chrono::milliseconds kLateSendSlack = 250ms;
// A second download while one is under way: refused at once.
constexpr std::chrono::milliseconds kRefusedAtOnce = 1000ms;
// The status thread's pace while a download waits for its reboot (shortened).
constexpr std::chrono::milliseconds kQuickStatusPace = 100ms;
// How late the instrument answers a poke (nothing of the link's pokes): a restart meets a command
// waiting for that answer.
constexpr std::chrono::milliseconds kHeldAnswer = 30000ms;
// A resumed instrument takes the lines sent to it while it hung at once: its log unchanged this
// long has taken them all (looked for at most kBacklogBound).
constexpr std::chrono::milliseconds kBacklogQuiet = 300ms;
constexpr std::chrono::milliseconds kBacklogBound = 5000ms;
// The scanner's own instruments.
constexpr const char* kScannerSerials[] = {"ZS000311", "ZS000312"};
// The channel's initialisation sets up what a restart loses, as the scanner's does (the fast
// stage's motor): the simulated instrument comes back from a restart without it, and answers
// the link's question whether it restarted as an initialised one does only after it.
constexpr const char* kInitialisationStep = "initmotor 0x4000001 0\n";
// What the instrument's log holds of the link's own lines: its question whether the instrument
// restarted (the fast stage's motor position), and the peek of its reopen.
constexpr std::string_view kRestartQuestion = "getmotorpos 0x4000001 0x0";
constexpr std::string_view kReopenPeek = "peek 0";
// How often a draw starts one of the scanner's episodes, in %: they need the real manager's
// listing and reboot events, which only this world has.
constexpr int kScannerEpisodePercent = 40;

std::string text(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// What the manager said to another application that asked for the instrument's lock.
enum class Answer { locked, refused, none };
Answer askedForTheLock(Program& holder) {
  if (!holder.WaitForOutput("lock holder: ", 1, 15s)) return Answer::none;
  return holder.Out().find("lock holder: locked") != std::string::npos ? Answer::locked : Answer::refused;
}

std::string took(SteadyClock::duration d) { return text("%.1f s", std::chrono::duration<double>(d).count()); }

// About half of the seeds' worlds, and the replays', have a scanner whose second instrument has no
// serial number (drawn from the seed apart from every other draw); CI's seeds that play the
// scanner's episodes fall among the others, and keep the sequences they were chosen for.
bool namelessWorld(std::optional<std::uint32_t> seed) {
  return !seed || std::mt19937(*seed ^ 0x4e414d45U)() % 2 == 0;
}

// The lines of a log, each whole (one still being written is not yet a line).
std::vector<std::string> wholeLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = testsupport::readFile(path);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

class ProcessSequence {
 public:
  // The instrument serves at `address` (a loopback address of its own, so that sequences
  // in other processes do not meet it).
  ProcessSequence(const std::string& folder, std::string address, std::optional<std::uint32_t> seed);
  ~ProcessSequence();
  ProcessSequence(const ProcessSequence&) = delete;
  ProcessSequence& operator=(const ProcessSequence&) = delete;

  linkseq::Outcome run(const linkseq::Settings* settings, const std::vector<Step>* steps);

 private:
  Step draw();
  // A fault with the follow-ups that show its recovery, or none.
  std::vector<Step> drawEpisode();
  void execute(const Step& s);
  void heal();
  void healAndCheck();
  void finish();

  // The programs.
  Program& manager() { return restarted_ ? *restarted_ : daemon_->program(); }
  bool startManager();
  // A new manager; `forgetting`: one that lost its runtime folder (the locks the last one
  // held for living holders go with it).
  bool restartManager(bool forgetting);
  void stopManager();
  // A new manager that lists another instrument with our serial number first, and ours where
  // it was.
  void managerStartListingTwice();
  // A new manager started while the instrument is stopped: it does not list it. A listener of
  // the test's takes its port meanwhile, so that every connect of ours is counted.
  void managerStartUnlisted(bool forgetting = false);
  // The instrument switched off as the manager restarts (`s.value` 1: another instrument with another
  // serial number at its address, which the new manager lists), and back and listed again.
  void instrumentGone(const Step& s);
  void instrumentListedAgain();
  // Connections made to the stand-in listener so far.
  int standInConnections();
  // At the port the manager hands out (0), or at `port`; `extra` options (its faults before the
  // late poke's, so that they are met first).
  bool startInstrument(std::uint16_t port = 0, const std::vector<std::string>& extra = {});
  // Whether the running manager has learnt of the instrument since it started (it
  // broadcasts its identify request to the instrument's address; an instrument started
  // again announces itself).
  bool managerKnowsInstrument(std::chrono::milliseconds wait);
  void stopHolder();
  // Whether the open device is the instrument where it serves now.
  bool linkKnowsPort() const;
  std::size_t linesReceived() const;
  // Until the instrument's log has taken the lines sent to it while it hung: they are the
  // steps' before its resume, not what the next step sends.
  void awaitBacklogLogged() const;

  // A call on a thread of its own, bounded: its result, or nullopt when it hung (noted as
  // a violation; the sequence then stops).
  int call(const std::string& what, const std::function<int()>& body);
  // A command's or a status pass's: its time-out and one reconnect.
  std::chrono::milliseconds bound() const {
    return world_.instrumentHung() ? timeout_ + kFrozenReconnect + linkseq::kMargin
                                   : linkseq::commandBound(timeout_);
  }
  // What a command met: when it began (its time-out counts from then) and how many of its
  // lines reached the instrument.
  struct CommandTrace {
    SteadyClock::time_point start;
    std::size_t sent = 0;
  };
  // `held`: a poke, which the instrument answers only after kHeldAnswer (a restart can meet it).
  // `channel`: another channel of this process than the sequence's.
  int command(bool* reached = nullptr, CommandTrace* trace = nullptr, bool held = false,
              CLanComm* channel = nullptr);
  // The time-out the link gives a command: whole seconds, 0 standing for 5.
  std::chrono::milliseconds linkTimeout() const {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
    return whole.count() == 0 ? 5000ms : std::chrono::milliseconds(whole);
  }
  // `reopened`: whether the pass reopened the instrument after a reboot it read. `noted`: its
  // result goes to the step's notes (a quick status thread's many passes do not).
  int statusPass(bool* reopened = nullptr, bool noted = true);
  // A firmware download; a second one on another thread while the first waits for its
  // reboot; a status pass as the reboot is announced.
  void downloadTwice();
  // `announced`: a restart the manager told of is held before it begins.
  void initialiseTwice(bool announced = true);
  // One of the restart's episodes on the channel (its value: the index of the model's table).
  void linkRestart(const Step& s);
  // One of the channel's own episodes (its value: the index of the model's table): two channels.
  void linkChannel(const Step& s);
  // Healthy, the lock ours, and the instrument open where it serves.
  bool whole();
  // Lines of ours the instrument's log holds from line `from` on: not the other application's,
  // the question whether it restarted, nor the reopen's peek.
  std::vector<std::string> oursSince(std::size_t from) const;
  // A run of commands that holds the instrument; with `s.flag` the instrument restarts mid-run
  // and a status pass comes, and another after the run. Also a run whose end meets a restart.
  void scanRun(const Step& s);
  // The instrument killed and started again at its port, announcing its reboot (`announce`; else
  // it just comes back), with `extra` options: whether the manager told this process of it.
  bool restartInPlace(bool announce = true, const std::vector<std::string>& extra = {});
  void poll(const Step& s);
  // The manager restarts and another application asks for the lock at once, then drives the
  // instrument while this process makes no call.
  void managerRestartOtherAsks(bool forgetting);
  // A new manager that answers `s.value` ms late: stopped (SIGSTOP) once it lists the
  // instrument, while a command waits at the gate for it to confirm our lock, then going on.
  void managerStartSlow(const Step& s);
  // Two users of the scanner in this process: the first's run holds the instrument from the
  // second, whose run start, initialisation and download get 634 and send nothing, and whose
  // end of it ends nothing; the first's end (after half its commands with `s.flag`) does.
  void twoUsers(const Step& s);
  // Every command line of ours that reached the instrument more than once.
  void checkOnce();
  // Scan-data reads, as a run's data loop makes them: no command mutex.
  void scanReads(const Step& s);
  void abort();
  void rebootOntoANewPort();
  // One of the scanner's episodes, on instruments of its own (started at the first).
  void scannerEpisode(const Step& s);
  // Instrument `which` of the scanner's started (again, at its port once it had one), announcing
  // itself to the running manager, with `extra` options.
  bool startScannerInstrument(int which, const std::vector<std::string>& extra = {});
  // Each scanner instrument that has not announced itself to the running manager starts again (a
  // restart nothing tells the link of, while no channel of this process is open on it): those that
  // ran before, which restarted.
  std::vector<int> listScannerInstruments();
  // Another application (a process of its own) takes scanner instrument `which`'s lock, and drives
  // it within `use` when given: whether it got the lock. From then until it goes, no line of ours
  // may reach that instrument.
  bool scannerHolderTakes(int which, std::optional<std::chrono::milliseconds> use);
  void scannerHolderGoes();
  // Lines of ours that reached the scanner instrument another application holds, since the last look.
  void checkScannerHolder();
  int open();
  void expect(std::string why) { expectation_ = std::move(why); }
  // Another application took the lock, and ours (if the link still held it) with it: only an
  // initialisation takes it again, so no command before one answers for an earlier one.
  void otherTookTheLock() {
    world_.otherTook();
    expectation_.reset();
  }

  void violate(std::string invariant, std::string kind, std::string detail);
  // What a check of the model found, with what this world adds to its detail.
  void report(const linkseq::Found& found, const std::string& more = "");
  // A call that hung: the report, and this process ends (its thread cannot be ended).
  [[noreturn]] void hang(const std::string& what);
  void note(const std::string& s);
  void checkLog();

  std::string folder_, address_, install_, linesPath_;
  std::mt19937 rng_;
  std::optional<std::uint32_t> seed_;
  std::unique_ptr<Daemon> daemon_;
  std::optional<Program> restarted_;
  std::size_t managerLogFrom_ = 0;  // where the running manager's part of its log begins
  int managerStarts_ = 1;
  // When the last manager was stopped: a link that left linked since is linked with the next.
  std::optional<platform::SteadyTime> managerStoppedAt_;
  std::optional<Instrument> instrument_;
  std::uint16_t port_ = 0;
  int instrumentStarts_ = 0;
  std::optional<Program> holder_;
  int holders_ = 0;
  // The other instrument of a double listing (its own address, our serial number).
  std::string twinAddress_, twinLinesPath_;
  std::optional<Instrument> twin_;
  // Another instrument at the instrument's address, with another serial number, while ours is off.
  std::string otherLinesPath_;
  std::optional<Instrument> otherAtAddress_;
  // In the stopped instrument's place while an unlisting manager runs.
  std::mutex standInMutex_;  // commands of several threads count its connects
  std::optional<platform::net::Socket> standIn_;
  int standInAccepted_ = 0;
  std::string firmware_;
  std::mt19937 episodes_;
  std::vector<Step> pending_;  // the rest of an episode drawn
  linkseq::RunEndDraw runEnd_;
  linkseq::HeldRestartDraw heldRestart_;
  linkseq::ScannerEpisodeDraw scannerDraw_;
  linkseq::LinkRestartDraw linkRestart_;
  linkseq::UnfinishedInitialisationDraw unfinished_;
  linkseq::LinkChannelDraw linkChannel_;
  linkseq::GoneBehindRestartDraw gone_;
  // The process's one scanner (as the automation objects share it) on two instruments of its own
  // with serial numbers of their own, each at an address of its own. A manager started since one
  // announced itself does not list it (its identify request goes to our instrument's address only),
  // so an episode starts it again first.
  struct ScannerUnit {
    std::string address, serial, linesPath;
    // Where its program's output goes: the programs' files are named by serial number, so each
    // instrument without one has a folder of its own.
    std::string folder;
    std::optional<Instrument> program;
    std::uint16_t port = 0;
    std::size_t seen = 0;  // lines of its log looked at
    int announcedTo = 0;   // the manager start it announced itself to
    // While another application holds its lock: the lines of its log before it took it, and those
    // looked at since.
    std::optional<std::size_t> heldFrom;
    std::size_t heldLooked = 0;
  };
  struct ScannerParty {
    // The first two, and a third without a serial number, started once an episode needs it. (One
    // reply of the manager's enumeration holds five instruments: ours, the other of a double
    // listing, and these three.)
    ScannerUnit units[3];
    int started = 2;
    // The process's shared scanner, which the users' automation objects work on too.
    linkseq::SharedScanner shared;
    CScanner& scanner = shared.get();
    const char users[2] = {'A', 'B'};
    bool otherHolds = false;
  };
  std::unique_ptr<ScannerParty> scanner_;
  bool scannerRestarted_[3] = {false, false, false};
  bool scannerSetUp_[3] = {false, false, false};
  std::optional<Program> scannerHolder_;  // another application holding a scanner instrument's lock
  int scannerHeld_ = -1;                  // ... of this one
  // The scanner's second instrument has no serial number.
  bool namelessSecond_ = false;

  TestOwner owner_;
  std::unique_ptr<CLanComm> comm_;
  std::string logPath_;
  World world_;
  std::chrono::milliseconds timeout_ = linkseq::kDefaultCommandTimeout;
  std::optional<std::string> expectation_;  // why the next command must succeed
  // Each command of ours peeks an address of its own from here on, so that the instrument's
  // log tells each one's lines apart (the link's own peeks, of its opens, read 0).
  std::atomic<unsigned> nextCommand_{0x1000};
  std::vector<std::string> repeated_;  // lines already reported as received more than once
  // The two users of the scanner, as owners of its operations.
  int users_[2] = {};
  int step_ = 0;
  std::mutex outcomeMutex_;  // commands of several threads note and violate
  linkseq::Outcome outcome_;
  std::vector<std::string> baselineFds_;
  int baselineThreads_ = 0;
};

ProcessSequence::ProcessSequence(const std::string& folder, std::string address,
                                 std::optional<std::uint32_t> seed)
    : folder_(folder),
      address_(std::move(address)),
      install_(folder + "/install"),
      linesPath_(folder + "/instrument-lines"),
      rng_(seed.value_or(0)),
      seed_(seed),
      twinLinesPath_(folder + "/twin-lines"),
      otherLinesPath_(folder + "/other-lines"),
      firmware_(folder + "/runtime.bin"),
      // Apart from the single steps' draws, so that a seed's steps before its first episode stay.
      episodes_(seed.value_or(0) + 1),
      runEnd_(seed.value_or(0)),
      heldRestart_(seed.value_or(0)),
      scannerDraw_(seed.value_or(0)),
      linkRestart_(seed.value_or(0)),
      unfinished_(seed.value_or(0)),
      linkChannel_(seed.value_or(0)),
      gone_(seed.value_or(0)),
      namelessSecond_(namelessWorld(seed)) {
  scannerDraw_.nameless(namelessSecond_);
  logPath_ = OpenLinkLog(folder_ + "/link-process-sequence", true);
  daemon_ = std::make_unique<Daemon>(BROKLA_PROGRAM, folder_, install_);
  if (!daemon_->Ready()) throw std::runtime_error("the connection manager did not start: " + daemon_->Log());
  // A manager started again broadcasts its identify request to the instrument's address
  // (on a real network: the instruments' subnet), so that it learns of it again.
  const auto at = platform::net::parseAddress(address_);
  if (!at) throw std::invalid_argument("not an address: " + address_);
  // The twin of a double listing: ten subnets up, so that it is the sequence's own too.
  twinAddress_ = platform::net::formatAddress(*at + (10u << 8));
  testsupport::writeFile(firmware_, std::string(1000, 'R'));
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\Brokla")
      .WriteInt("BCastAddr", static_cast<int>(*at));
  if (!startInstrument() || !managerKnowsInstrument(kProgramWait))
    throw std::runtime_error("the instrument did not start or was not listed: " + daemon_->Log());
  comm_ = std::make_unique<CLanComm>(&owner_);
  Link().gate.SetRest(linkseq::kRest);
  // A runtime that starts a thread of its own with the process's first new thread (a
  // sanitizer's) has it before the count.
  std::thread([] {}).join();
  baselineFds_ = linkseq::descriptorList();
  baselineThreads_ = linkseq::threads();
}

ProcessSequence::~ProcessSequence() {
  comm_.reset();
  scanner_.reset();
  scannerHolder_.reset();
  ResetLink();
  Link().gate.SetRest(LinkGate::kDefaultRest);
  if (holder_) holder_->Kill();
  if (twin_) twin_->program().Kill();
  if (otherAtAddress_) otherAtAddress_->program().Kill();
  if (instrument_) instrument_->program().Kill();
  manager().Kill();
  CLogger::Close();
}

bool ProcessSequence::startManager() {
  managerLogFrom_ = testsupport::readFile(daemon_->LogPath()).size();
  restarted_.emplace("brokla-" + std::to_string(++managerStarts_), std::vector<std::string>{BROKLA_PROGRAM},
                     folder_);
  return WaitForText(daemon_->LogPath(), "Startup REFRESH done; listening for instruments.", managerStarts_);
}

bool ProcessSequence::startInstrument(std::uint16_t port, const std::vector<std::string>& extra) {
  instrument_.reset();
  // A new process is a restart: an initialisation before it answers for no command after it.
  expectation_.reset();
  // Back in its place: the stand-in lets go of the port. Back elsewhere, where a manager that
  // did not list it hands it a port: the link finds it there itself.
  const std::uint16_t stoodIn = standIn_ ? port_ : 0;
  (void)standInConnections();
  {
    std::lock_guard lock(standInMutex_);
    standIn_.reset();
  }
  world_.unlisted = false;
  // It serves the port the manager hands out: the one it had, from a manager that knew
  // it; the next of the manager's ports, from one that started meanwhile. A reboot (after a
  // download's boot) keeps it away for a while, as a real one's does.
  std::vector<std::string> options{"--log", linesPath_, "--nominal-supplies", "--reboot-time",
                                   std::to_string(kRebootTime.count())};
  options.insert(options.end(), extra.begin(), extra.end());
  options.insert(options.end(), {"--fault", "poke:delay:" + std::to_string(kHeldAnswer.count()) + ":-1"});
  instrument_.emplace(ZEVASIM_PROGRAM, folder_, address_, kSerial, options, port);
  ++instrumentStarts_;
  if (port != 0) {
    // At a port of its own while no manager runs: nobody answers its announcement.
    if (!instrument_->program().WaitForOutput(" serving ")) return false;
    port_ = port;
    return true;
  }
  const auto serving = instrument_->WaitServing();
  if (!serving) return false;
  port_ = *serving;
  if (stoodIn != 0 && port_ != stoodIn) world_.movedWhileAway = true;
  return true;
}

int ProcessSequence::standInConnections() {
  std::lock_guard lock(standInMutex_);
  if (standIn_)
    for (;;) {
      platform::net::Socket accepted = standIn_->accept(0ms);
      if (!accepted.valid()) break;
      ++standInAccepted_;  // closed at once: nothing answers there
    }
  return standInAccepted_;
}

bool ProcessSequence::managerKnowsInstrument(std::chrono::milliseconds wait) {
  const auto end = SteadyClock::now() + wait;
  for (;;) {
    const std::string log = testsupport::readFile(daemon_->LogPath());
    const std::string part = log.size() > managerLogFrom_ ? log.substr(managerLogFrom_) : std::string();
    if (part.find("New Instrument (IP=" + address_) != std::string::npos ||
        part.find("New Instrument has Identified Itself (IP=" + address_) != std::string::npos)
      return true;
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);  // another process's file: looked at again and again
  }
}

void ProcessSequence::stopHolder() {
  if (!holder_) return;
  (void)holder_->Stop();
  holder_.reset();
  world_.otherGaveBack();
}

bool ProcessSequence::linkKnowsPort() const {
  return comm_->GetConnectedInstrument() == address_ + "_" + std::to_string(port_);
}

std::size_t ProcessSequence::linesReceived() const {
  // Ours: the other application's lines are its own.
  const std::string lines = testsupport::readFile(linesPath_);
  const std::string other = std::string(linkseq::kOtherLine) + "\n";
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n') -
                                  testsupport::occurrences(lines, other));
}

void ProcessSequence::awaitBacklogLogged() const {
  std::size_t last = linesReceived();
  auto quietSince = SteadyClock::now();
  const auto end = quietSince + kBacklogBound;
  while (SteadyClock::now() - quietSince < kBacklogQuiet && SteadyClock::now() < end) {
    std::this_thread::sleep_for(10ms);  // another process's file, looked at again
    if (const std::size_t now = linesReceived(); now != last) {
      last = now;
      quietSince = SteadyClock::now();
    }
  }
}

void ProcessSequence::violate(std::string invariant, std::string kind, std::string detail) {
  std::lock_guard lock(outcomeMutex_);
  outcome_.violations.push_back({std::move(invariant), std::move(kind), step_, std::move(detail)});
}

void ProcessSequence::report(const linkseq::Found& found, const std::string& more) {
  if (found) violate(found->invariant, found->kind, found->detail + (more.empty() ? "" : " (" + more + ")"));
}

void ProcessSequence::note(const std::string& s) {
  std::lock_guard lock(outcomeMutex_);
  std::string& n = outcome_.notes.back();
  n += (n.empty() ? "" : "; ") + s;
}

void ProcessSequence::checkOnce() {
  std::map<std::string, int> seen;
  const std::string lines = testsupport::readFile(linesPath_);
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    unsigned address = 0;
    if (std::sscanf(line.c_str(), "peek %X", &address) != 1 || address < 0x1000) continue;
    if (++seen[line] != 2 || std::find(repeated_.begin(), repeated_.end(), line) != repeated_.end()) continue;
    repeated_.push_back(line);
    report(linkseq::reachedMoreThanOnce(line, 2), "at least");
  }
}

void ProcessSequence::checkLog() {
  checkOnce();
  const std::string twin = testsupport::readFile(twinLinesPath_);
  report(linkseq::twinReached(static_cast<std::size_t>(std::count(twin.begin(), twin.end(), '\n'))));
  // The manager waits 5 s for the status of an instrument that does not answer, past a status
  // request's 2 s: a late reply once for each time the instrument went.
  for (const linkseq::Violation& v :
       linkseq::loggedMoreThanOnce(testsupport::readFile(logPath_), world_, true))
    report(v);
}

int ProcessSequence::call(const std::string& what, const std::function<int()>& body) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<int> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread t([shared, body] {
    const int r = body();
    std::lock_guard lock(shared->m);
    shared->result = r;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, kHangLimit, [&] { return shared->result.has_value(); })) hang(what);
  const int r = *shared->result;
  lock.unlock();
  t.join();
  return r;
}

void ProcessSequence::hang(const std::string& what) {
  violate("bounded", what + " hung", what + " still running after " + took(kHangLimit));
  std::string report;
  {
    std::lock_guard lock(outcomeMutex_);
    report = outcome_.report();
  }
  std::fprintf(stderr, "%sThe link's log: %s\n", report.c_str(), logPath_.c_str());
  std::fflush(stderr);
  if (holder_) holder_->Kill();
  if (twin_) twin_->program().Kill();
  if (otherAtAddress_) otherAtAddress_->program().Kill();
  if (instrument_) instrument_->program().Kill();
  if (scannerHolder_) scannerHolder_->Kill();
  if (scanner_)
    for (ScannerUnit& u : scanner_->units)
      if (u.program) u.program->program().Kill();
  manager().Kill();
  std::_Exit(3);
}

// A command as a device class sends it: under the command mutex, the line, then its reply.
int ProcessSequence::command(bool* reached, CommandTrace* trace, bool held, CLanComm* channel) {
  CLanComm& comm = channel ? *channel : *comm_;
  if (!comm.LockComm()) return movrak::kErrInstrumentBusy;
  const bool toldLost = Link().gate.Manager() == ManagerLink::lostToOther;
  const bool expected =
      expectation_.has_value() && world_.healthy() && managerKnowsInstrument(0ms) && linkKnowsPort();
  const std::string why = expectation_.value_or("");
  expectation_.reset();
  const std::size_t before = linesReceived();
  const auto bound = this->bound();
  // A manager that runs and does not list the instrument: the gate refuses, and the stand-in
  // in the instrument's place counts every connect.
  const bool unlisted = world_.unlisted && world_.managerUp && world_.mode != Mode::silent;
  const int connectsBefore = standInConnections();
  const bool restingBefore = Link().gate.IsResting();
  char line[32];
  std::snprintf(line, sizeof line, held ? "poke %X 0\n" : "peek %X\n", nextCommand_++);
  const auto start = SteadyClock::now();
  if (trace) trace->start = start;
  int written = 0;
  int r = comm.WriteString(line, static_cast<int>(std::strlen(line)), &written);
  int status = -1;
  std::string reply;
  if (r == 0) r = comm.ReadResponse(&status, reply);
  if (r == 0 && status != 0) r = status;
  const auto elapsed = SteadyClock::now() - start;
  const bool restingAfter = Link().gate.IsResting();
  comm.UnlockComm();
  const std::size_t sent = linesReceived() - before;
  if (trace) trace->sent = sent;
  const int connects = standInConnections() - connectsBefore;
  note(std::to_string(r) + " (" + took(elapsed) + (connects > 0 ? ", connected)" : ")"));
  if (reached) *reached = r == 0 && sent > 0;
  if (unlisted) {
    if (connects > 0)
      violate("gate", "connection while the manager does not list the instrument",
              "a command (which gave " + std::to_string(r) + ") connected " + std::to_string(connects) +
                  " time(s) to the instrument's place while the manager ran and did not list it");
    else
      report(linkseq::pastItsTime("command", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed),
                                  timeout_ + kCallSlack, false, r));
    report(
        linkseq::pastTheLook("command", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed), r));
    if (connects == 0 && !restingBefore && restingAfter)
      violate("gate", "a command the gate refused started a rest",
              "a command that made no connection (it gave " + std::to_string(r) +
                  ") left the instrument resting, while the manager ran and did not list it");
  }

  if (elapsed > bound)
    violate("bounded", "command past its bound",
            "a command took " + took(elapsed) + " (gave " + std::to_string(r) + ")");
  // Told it timed out, a command that went out had its whole time-out after it went (the whole
  // call here: when its line left is not seen).
  if (sent > 0)
    report(linkseq::timedOutEarly(r, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed),
                                  linkTimeout(), kCallSlack));
  if (sent > 0 && world_.otherHolds)
    violate("arbitration", "line sent while another application holds the lock",
            std::to_string(sent) + " line(s) reached the instrument while another application held its lock");
  if (sent > 0 && toldLost)
    violate("arbitration", "line sent after the link was told the lock went to another application",
            std::to_string(sent) +
                " line(s) reached the instrument after the link was told another application "
                "has the lock, with no initialisation or reopen since");
  report(linkseq::refusedCommandSent(r, sent));
  if (expected) report(linkseq::firstCommandFailed(why, r, sent));
  return r;
}

// A pass of the scanner's status thread: the manager's status of the instrument, then the
// reboot check, under the command mutex.
int ProcessSequence::statusPass(bool* reopened, bool noted) {
  if (!comm_->LockComm()) return movrak::kErrInstrumentBusy;
  // The manager's status within the time-out, then (after a reboot) a command of its own.
  const auto bound = timeout_ + this->bound();
  const bool unlisted = world_.unlisted && world_.managerUp && world_.mode != Mode::silent;
  const int connectsBefore = standInConnections();
  const auto start = SteadyClock::now();
  const int poll = comm_->SerialPoll();
  bool again = false;
  try {
    again = comm_->ReopenAfterReboot();
  } catch (int) {
  }
  const auto elapsed = SteadyClock::now() - start;
  comm_->UnlockComm();
  const int connects = standInConnections() - connectsBefore;
  if (noted)
    note("poll " + std::to_string(poll) + (again ? ", reopened after a reboot" : "") + " (" + took(elapsed) +
         ")");
  if (reopened) *reopened = again;
  if (elapsed > bound)
    violate("bounded", "status pass past its bound", "a status pass took " + took(elapsed));
  if (unlisted && connects > 0)
    violate("gate", "connection while the manager does not list the instrument",
            "a status pass connected " + std::to_string(connects) +
                " time(s) to the instrument's place while the manager ran and did not list it");
  if (unlisted)
    report(linkseq::pastTheLook("status pass", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed),
                                poll));
  return poll;
}

int ProcessSequence::open() {
  const int r = comm_->OpenDevice((address_ + "_" + std::to_string(port_)).c_str());
  if (r == 0) comm_->SetTimeout(static_cast<int>(timeout_.count()));
  return r;
}

std::vector<Step> ProcessSequence::drawEpisode() {
  // A manager back from a restart that answers late while a command waits at the gate: about
  // half its time-out, or nearly all of it.
  const int percent = std::uniform_int_distribution<int>(0, 2)(episodes_) == 0
                          ? std::uniform_int_distribution<int>(5, 9)(episodes_) * 5
                          : std::uniform_int_distribution<int>(12, 19)(episodes_) * 5;
  linkseq::Drawn d;
  d.lateMs = static_cast<int>(linkTimeout().count()) * percent / 100;
  return linkseq::drawEpisode(
      linkseq::Driver::programs, world_, d, comm_->IsConnected() && linkKnowsPort(),
      [&](int total) { return std::uniform_int_distribution<int>(0, total - 1)(episodes_); });
}

Step ProcessSequence::draw() {
  // The rest of an episode first; two draws in ten start one.
  if (!pending_.empty()) {
    const Step s = pending_.front();
    pending_.erase(pending_.begin());
    return s;
  }
  if (std::uniform_int_distribution<int>(0, 9)(episodes_) < 2) {
    std::vector<Step> episode = drawEpisode();
    if (!episode.empty()) {
      pending_.assign(episode.begin() + 1, episode.end());
      return episode.front();
    }
  }
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
  const int threads = 1 + pick(3);
  const int period = 100 * (1 + pick(10));
  const int reads = 1 + pick(3);
  const bool forgetting = pick(2) == 0;
  const World& w = world_;
  // The instrument is back where the link knows it, after it was away: a client polls.
  const bool backFromAway =
      w.instrumentUp() && !w.instrumentHung() && Link().gate.Reach() == InstrumentReach::resting;
  const bool answering = w.managerUp && w.mode != Mode::silent;
  const std::vector<linkseq::Choice> choices = {
      {20, true, {Op::commands, threads}},
      {10, true, {Op::statusPass}},
      {5, true, {Op::initialise}},
      // A reopen at a silent manager or a hung instrument waits out a long time-out.
      {4, answering && !w.instrumentHung(), {Op::reopen}},
      {4, w.managerUp, {Op::managerStop}},
      {6, !w.managerUp, {Op::managerStart, 0, forgetting}},
      {2, answering, {Op::managerSilent}},
      {6, w.mode == Mode::silent, {Op::managerNormal}},
      {4, answering && !w.holderRunning && w.instrumentUp(), {Op::otherTakes}},
      {5, w.holderRunning, {Op::otherGivesBack}},
      {3, w.instrumentUp() && !w.instrumentHung(), {Op::instrumentHang}},
      {6, w.instrumentHung(), {Op::instrumentResume}},
      {3, w.instrumentUp(), {Op::instrumentDrop}},
      {6, !w.instrumentUp(), {Op::instrumentBack}},
      {backFromAway ? 20 : 2, w.instrumentUp() && !w.instrumentHung(), {Op::poll, period}},
      {w.managerUp ? 1 : 5, true, {Op::abort}},
      // The parties beside the command threads: an idle holder while the manager restarts and
      // another application asks at once, and the data reader.
      {3,
       answering && !w.holderRunning && w.instrumentUp() && !w.instrumentHung(),
       {Op::managerRestartOtherAsks, 0, forgetting}},
      {2, true, {Op::idle, 2}},
      {3, w.instrumentUp() && !w.instrumentHung(), {Op::scanReads, reads}},
      // The instrument restarts on a new port while no manager runs: the next one lists it there.
      {4, !w.managerUp && w.instrumentUp() && !w.instrumentHung(), {Op::instrumentReboot, 0, true}},
  };
  const Step one = linkseq::drawOne(choices, rng_, Step{Op::statusPass});
  const bool quiet = comm_->IsConnected() && linkKnowsPort() && !w.holderRunning;
  auto episode = runEnd_.next(w, quiet);
  // Drawn at every draw, so that its stream keeps its pace whatever comes.
  auto scannerEpisode = scannerDraw_.next(linkseq::Driver::programs, w, quiet, kScannerEpisodePercent);
  auto heldRestart = heldRestart_.next(linkseq::Driver::programs, w, quiet);
  auto linkRestart = linkRestart_.next(linkseq::Driver::programs, w, quiet);
  // Seldom drawn, and only in seeds of their own: before the restart's other episodes when they come.
  if (auto unfinished = unfinished_.next(linkseq::Driver::programs, w, quiet))
    linkRestart = std::move(unfinished);
  auto linkChannel = linkChannel_.next(linkseq::Driver::programs, w, quiet);
  // Only in seeds of its own: first when it comes.
  if (auto gone = gone_.next(w, quiet && w.healthy() && managerKnowsInstrument(0ms), timeout_))
    episode = std::move(gone);
  if (!episode) episode = std::move(linkRestart);
  if (!episode) episode = std::move(linkChannel);
  if (!episode) episode = std::move(scannerEpisode);
  if (!episode) episode = std::move(heldRestart);
  if (episode) {
    pending_.assign(episode->begin() + 1, episode->end());
    return episode->front();
  }
  return one;
}

void ProcessSequence::execute(const Step& s) {
  World& w = world_;
  if (linkseq::isScannerEpisode(s.op)) return scannerEpisode(s);
  switch (s.op) {
    case Op::timeout:
      timeout_ = std::chrono::milliseconds(s.value);
      comm_->SetTimeout(s.value);
      break;
    case Op::poll:
      poll(s);
      break;
    case Op::abort:
      abort();
      break;
    case Op::instrumentReboot:
      if (s.flag && !w.managerUp && w.instrumentUp() && !w.instrumentHung()) {
        rebootOntoANewPort();
      } else if (!s.flag && w.healthy() && linkKnowsPort()) {
        // Killed and started again at its port, announced by the manager.
        note(restartInPlace(true) ? "announced" : "not announced");
      } else {
        note("onto a new port while no manager runs, or in place in a healthy world only: left out");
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
    case Op::managerStop:
      stopManager();
      break;
    case Op::managerStart: {
      // A manager that runs is stopped first: a new one takes its place.
      if (w.managerUp) stopManager();
      w.managerStarted(Mode::normal);
      const bool stoodIn = standIn_.has_value();
      if (!restartManager(s.flag)) note("the manager did not say it started");
      // The instrument stopped while a manager did not list it comes back: this one lists it.
      if (stoodIn) {
        w.instrumentBack(startInstrument());
        note(w.instrumentUp() ? "the instrument is back at port " + std::to_string(port_)
                              : "the instrument did not start again");
      }
      break;
    }
    case Op::managerStartListingTwice:
      managerStartListingTwice();
      break;
    case Op::managerStartUnlisted:
      managerStartUnlisted();
      break;
    case Op::instrumentGone:
      instrumentGone(s);
      break;
    case Op::instrumentListedAgain:
      instrumentListedAgain();
      break;
    case Op::managerStartSlow:
      managerStartSlow(s);
      break;
    case Op::twoUsers:
      twoUsers(s);
      break;
    case Op::downloadTwice:
      downloadTwice();
      break;
    case Op::run:
      scanRun(s);
      break;
    case Op::runEndRestart:
      scanRun(s);
      break;
    case Op::managerSilent:
      w.managerTurns(manager().Pause() ? Mode::silent : w.mode);
      break;
    case Op::managerNormal:
      w.managerTurns(manager().Resume() ? Mode::normal : Mode::silent);
      break;
    case Op::otherTakes: {
      // Once it holds the lock it drives the instrument, within the link's relink pace and
      // one command of ours. A hung instrument answers nobody: then it only holds the lock.
      const bool drives = w.instrumentUp() && !w.instrumentHung();
      const auto use = linkseq::otherUseBound(timeout_, 0ms);
      std::vector<std::string> args{LOCK_HOLDER_PROGRAM, "--address", address_};
      if (drives) args.insert(args.end(), {"--use-within", std::to_string(use.count())});
      holder_.emplace("lock-holder-" + std::to_string(++holders_), args, folder_);
      w.holderRunning = true;
      switch (askedForTheLock(*holder_)) {
        case Answer::locked: {
          otherTookTheLock();
          note(drives ? "locked" : "locked; the instrument hangs: nobody can drive it");
          if (!drives) break;
          // Meanwhile this process's status thread goes on at its pace.
          const auto end = SteadyClock::now() + use + 5s;
          while (!holder_->WaitForOutput("lock holder: instrument ", 1, 0ms) && SteadyClock::now() < end) {
            (void)call("a status pass", [&] { return statusPass(); });
            (void)holder_->WaitForOutput("lock holder: instrument ", 1, 3s);
          }
          const std::string out = holder_->Out();
          if (out.find("lock holder: instrument answered") != std::string::npos) {
            note("it drove the instrument");
          } else {
            const auto at = out.find("lock holder: instrument ");
            violate("other application", "the application holding the lock got no answer from the instrument",
                    "another application holds the lock, but " +
                        (at == std::string::npos ? std::string("said nothing of its command")
                                                 : out.substr(at, out.find('\n', at) - at)));
          }
          break;
        }
        case Answer::refused:
          note("refused");
          break;
        case Answer::none:
          note("not answered: " + holder_->Err());
          break;
      }
      break;
    }
    case Op::otherGivesBack:
      stopHolder();
      break;
    case Op::instrumentHang:
      if (instrument_->program().Pause())
        w.instrumentHangs();
      else
        ++w.instrumentFaults;
      break;
    case Op::instrumentResume:
      if (!instrument_->program().Resume()) break;
      if (w.instrumentHung()) w.instrumentBack(true);
      awaitBacklogLogged();
      break;
    case Op::instrumentDrop:
      instrument_->program().Kill();
      w.instrumentDrops();
      break;
    case Op::instrumentBack:
      w.instrumentBack(startInstrument());
      if (!w.instrumentUp()) note("the instrument did not start again");
      break;
    case Op::commands: {
      std::vector<std::thread> threads;
      for (int t = 0; t < s.value; ++t)
        threads.emplace_back([&] { (void)call("a command", [&] { return command(); }); });
      for (auto& t : threads) t.join();
      break;
    }
    case Op::statusPass:
      (void)call("a status pass", [&] { return statusPass(); });
      break;
    case Op::managerRestartOtherAsks:
      managerRestartOtherAsks(s.flag);
      break;
    case Op::idle:
      // Time passing with no call of ours, as a holder between two scans spends it.
      std::this_thread::sleep_for(s.value * linkseq::kRelinkPace);
      break;
    case Op::scanReads:
      scanReads(s);
      break;
    case Op::initialise:
    case Op::reopen: {
      const bool reopen = s.op == Op::reopen;
      const bool unlisted = w.unlisted && w.managerUp && w.mode != Mode::silent;
      const auto start = SteadyClock::now();
      const int r = call(reopen ? "a reopen" : "an initialisation",
                         [&] { return reopen ? open() : InitialiseChannel(*comm_, kInitialisationStep); });
      if (unlisted)
        report(linkseq::pastTheLook(
            reopen ? "reopen" : "initialisation",
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start), r));
      note(std::to_string(r));
      if (reopen) w.opened();
      if (r == 0) expect(reopen ? "a reopen" : "an initialisation");
      break;
    }
    case Op::healAndCheck:
      healAndCheck();
      break;
    default:
      note("not a step of real programs: left out");
      break;
  }
}

void ProcessSequence::poll(const Step& s) {
  const World& w = world_;
  // Back where the link knows it, with the manager counting our lock (or none running): the
  // client's commands get through once the rest is over.
  const bool lost = Link().gate.Manager() == ManagerLink::lostToOther;
  const bool due = w.instrumentUp() && !w.instrumentHung() && linkKnowsPort() && !lost &&
                   ((w.healthy() && managerKnowsInstrument(0ms)) || !w.managerUp);
  const auto period = std::chrono::milliseconds(s.value);
  const auto bound = linkseq::pollBound(timeout_, period);
  const auto end = SteadyClock::now() + bound;
  int tries = 0, last = 0;
  for (bool reached = false;;) {
    last = call("a command", [&] { return command(&reached); });
    ++tries;
    if (reached) break;
    if (SteadyClock::now() + period >= end) {
      // An instrument that came back is a new process: it restarted. Once the link learned
      // of it (the manager's reboot event), nothing but an initialisation reaches it.
      if (due && !comm_->IsRestartPending()) report(linkseq::pollNeverReached(period, tries, bound, last));
      break;
    }
    // The client's own pace: time passing in the scenario, not a wait for anything.
    std::this_thread::sleep_for(period);
  }
  note(std::to_string(tries) + " tries");
}

void ProcessSequence::stopManager() {
  World& w = world_;
  // A silent manager does not take SIGTERM: it is killed, as a hung one would be.
  if (w.mode == Mode::silent)
    manager().Kill();
  else
    note(manager().Stop() == 0 ? "stopped" : "did not stop cleanly");
  managerStoppedAt_ = platform::steadyNow();
  w.managerStopped(true);  // its ways (a stopped process) go with it
}

void ProcessSequence::managerStartListingTwice() {
  World& w = world_;
  if (w.managerUp) stopManager();
  if (!w.instrumentUp() || w.instrumentHung()) {
    w.managerStarted(Mode::normal);
    note("no instrument of ours to list: a plain start");
    if (!restartManager(false)) note("the manager did not say it started");
    return;
  }
  // Ours answers the new manager's identify request once the other is listed: it waits,
  // stopped, meanwhile.
  const bool paused = instrument_->program().Pause();
  // While the manager lists nothing of ours, the relinker asks for its list once per retry:
  // both are listed between two of its looks, so that it never finds the other alone (which
  // would be ours, moved).
  const ManagerLink link = Link().gate.Manager();
  const bool looking = link != ManagerLink::lostToOther && link != ManagerLink::closed;
  w.managerStartedListingTwice();
  const std::string enumeration = "Instrument Enumeration Requested from App";
  const int enumerations = CountText(daemon_->LogPath(), enumeration);
  if (!restartManager(false)) note("the manager did not say it started");
  if (looking && !WaitForText(daemon_->LogPath(), enumeration, enumerations + 1,
                              linkseq::kRelinkPace + linkseq::kMargin))
    note("the link did not ask the new manager for its list");
  const auto looked = SteadyClock::now();
  twin_.reset();
  std::filesystem::create_directories(folder_ + "/twin");
  twin_.emplace(ZEVASIM_PROGRAM, folder_ + "/twin", twinAddress_, kSerial,
                std::vector<std::string>{"--log", twinLinesPath_}, 0);
  const auto twinPort = twin_->WaitServing();
  if (paused) (void)instrument_->program().Resume();
  const bool oursListed = managerKnowsInstrument(10s);
  const auto both = SteadyClock::now() - looked;
  note(std::string(twinPort ? "the other listed at " + twinAddress_ + "_" + std::to_string(*twinPort)
                            : "the other did not start") +
       (oursListed ? ", then ours at port " + std::to_string(port_) : ", ours not listed") + " (" +
       took(both) + ")");
  if (looking && both > LinkGate::kRelinkRetry - 1s) {
    // The link may have looked at the list meanwhile: the other goes, so that what it found
    // then leads nowhere.
    twin_->program().Kill();
    note("listing both took too long: the other instrument is stopped");
  }
}

void ProcessSequence::instrumentGone(const Step& s) {
  managerStartUnlisted(s.flag);
  if (s.value != 1) return;
  std::filesystem::create_directories(folder_ + "/other");
  otherAtAddress_.emplace(ZEVASIM_PROGRAM, folder_ + "/other", address_, kOtherSerial,
                          std::vector<std::string>{"--log", otherLinesPath_}, 0);
  const auto port = otherAtAddress_->WaitServing();
  note(port ? "another serial number listed at " + address_ + "_" + std::to_string(*port)
            : "the other instrument did not start");
}

void ProcessSequence::instrumentListedAgain() {
  World& w = world_;
  if (otherAtAddress_) {
    otherAtAddress_->program().Kill();
    otherAtAddress_.reset();
    const std::vector<std::string> lines = wholeLines(otherLinesPath_);
    if (!lines.empty())
      violate(
          "gate", "a line of ours reached another instrument at the instrument's address",
          std::to_string(lines.size()) + " line(s) of ours, the first \"" + lines.front() +
              "\", reached the instrument with another serial number the manager listed at ours' address");
    // The manager keeps the serial number it first heard at an address when an instrument there
    // announces itself again: one started again hears ours afresh.
    stopManager();
    w.managerStarted(Mode::normal);
    if (!restartManager(false)) note("the manager did not say it started");
    w.unlisted = true;
  }
  w.instrumentListedAgain(startInstrument());
  note(!w.instrumentUp()             ? "the instrument did not start again"
       : managerKnowsInstrument(10s) ? "back at port " + std::to_string(port_) + " and listed"
                                     : "back at port " + std::to_string(port_) + ", not listed");
}

void ProcessSequence::managerStartUnlisted(bool forgetting) {
  World& w = world_;
  if (w.managerUp) stopManager();
  // The instrument stops; its port is the stand-in's while the manager does not list it.
  if (w.instrumentUp()) {
    instrument_->program().Kill();
    w.instrumentDrops();
  }
  {
    std::lock_guard lock(standInMutex_);
    if (!standIn_) {
      auto socket = platform::net::Socket::create(platform::net::Socket::Type::stream);
      if (socket.valid() && socket.setReuseAddress(true) &&
          socket.bind({*platform::net::parseAddress(address_), port_}) && socket.listen(8))
        standIn_.emplace(std::move(socket));
      else
        note("the instrument's port could not be taken: connects go uncounted");
    }
  }
  w.managerStartedUnlisted();
  if (!restartManager(forgetting)) note("the manager did not say it started");
}

void ProcessSequence::downloadTwice() {
  World& w = world_;
  const bool healthy = w.healthy() && linkKnowsPort();
  const std::string softBoot = "Event Monitor Notified of Instrument Soft-Boot";
  const int boots = CountText(daemon_->LogPath(), softBoot);
  // A restart held before it stays held after it (a download sets nothing up), but never refuses it.
  const bool heldBefore = comm_->IsRestartPending();
  // Its boot restarts the instrument: an initialisation before it no longer answers for the next command.
  expectation_.reset();
  auto first = std::async(std::launch::async, [&] { return comm_->DownloadRuntime(firmware_.c_str()); });
  // The first waits for its reboot: another thread's download is refused at once, and the
  // status thread's pass meanwhile (it may read the reboot event first) leaves the reboot to
  // the download.
  const bool restarting = Link().gate.WaitForReach(InstrumentReach::restarting, 10s);
  std::atomic<bool> downloaded{false};
  std::atomic<int> passes{0}, reopenings{0};
  std::future<void> statusThread;
  if (restarting) {
    const auto start = SteadyClock::now();
    const int second = call("a second download", [&] { return comm_->DownloadRuntime(firmware_.c_str()); });
    const auto elapsed = SteadyClock::now() - start;
    note("the second download " + std::to_string(second) + " (" + took(elapsed) + ")");
    report(linkseq::secondDownloadNotRefused(
        second, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed), kRefusedAtOnce));
    // The status thread, at a quick pace until the download is over: one of its passes meets
    // the reboot's announcement.
    statusThread = std::async(std::launch::async, [&] {
      while (!downloaded) {
        bool reopened = false;
        (void)statusPass(&reopened, false);
        ++passes;
        if (reopened) ++reopenings;
        std::this_thread::sleep_for(kQuickStatusPace);  // the thread's own pace
      }
    });
  } else {
    note("the download never began its restart");
  }
  if (first.wait_for(kHangLimit) != std::future_status::ready) hang("a download");
  const int r = first.get();
  downloaded = true;
  if (statusThread.valid()) {
    if (statusThread.wait_for(kHangLimit) != std::future_status::ready) hang("a status pass");
    statusThread.get();
  }
  const bool announced = CountText(daemon_->LogPath(), softBoot) > boots;
  note("download " + std::to_string(r) + " after " + std::to_string(passes) + " status pass(es)" +
       (announced ? "" : ", its reboot not announced"));
  if (!restarting && heldBefore) report(linkseq::downloadRefusedForARestart(r));
  // (A restart held from before the download has a reopen of its own due, which a pass may take.)
  if (reopenings > 0 && !heldBefore)
    violate(
        "one operation", "a status pass took the reboot of a download in progress",
        "a status pass reopened the instrument after the reboot that a download in progress waited for (the "
        "download gave " +
            std::to_string(r) + ")");
  if (r == 0) {
    // A download that says it worked left the instrument answering.
    // Its boot restarted the instrument: nothing but an initialisation reaches it, and then it answers.
    if (healthy && !heldBefore && w.healthy() && linkKnowsPort()) {
      linkseq::AfterDownload after;
      std::size_t before = linesReceived();
      after.held = call("a command", [&] { return command(); });
      after.heldSent = linesReceived() - before;
      after.initialised =
          call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); });
      before = linesReceived();
      after.result = call("a command", [&] { return command(); });
      after.sent = linesReceived() - before;
      report(linkseq::downloadSucceededSilently(after));
    }
    return;
  }
  if (!announced) return;
  if (healthy && w.healthy()) report(linkseq::downloadFailed(r));
  expect("a firmware download the instrument came back from");
}

// An initialisation that takes up an announced restart, with a second initialisation request, and a
// command, a resume and a command from other threads while it waits between its two steps (as a
// real one waits for its motors). Only its steps may reach the restarted instrument; the second
// request is answered by it; nothing the other threads do begins, finishes or joins it.
void ProcessSequence::initialiseTwice(bool announced) {
  World& w = world_;
  const bool healthy = w.healthy() && comm_->IsConnected() && linkKnowsPort();
  // The link's own reader of the manager's events holds the announced restart.
  const auto heard = SteadyClock::now() + (announced ? 5s : 0s);
  while (healthy && !comm_->IsRestartPending() && SteadyClock::now() < heard)
    std::this_thread::sleep_for(10ms);
  const bool held = comm_->IsRestartPending();
  std::promise<void> stepped;
  std::future<void> firstStep = stepped.get_future();
  std::promise<void> between;
  std::shared_future<void> othersDone = between.get_future().share();
  auto guard = std::async(std::launch::async, [&] {
    bool steppedSet = false;
    const auto step = [&]() { return SendCommand(*comm_, kInitialisationStep, CMotor::kInitTimeoutMs); };
    int result = 0;
    try {
      CInitialisation initialisation(*comm_);
      if (const int r = comm_->ResumeAfterLoss(); r != 0) throw r;
      if (const int r = step(); r != 0) throw r;
      stepped.set_value();
      steppedSet = true;
      (void)othersDone.wait_for(2 * bound());
      if (const int r = step(); r != 0) throw r;
      initialisation.Finished();
    } catch (int e) {
      result = e;
    }
    if (!steppedSet) stepped.set_value();
    return result;
  });
  std::future<SecondRequest> request;
  std::vector<std::string> othersSent;  // the other threads' command lines that reached the instrument
  std::string othersDid;
  if (firstStep.wait_for(kHangLimit) != std::future_status::ready) hang("an initialisation's first step");
  // A second request (another user's InitializeSync): it waits for the first, and is answered by it.
  const int waitingBefore = SecondRequestsWaiting(logPath_);
  request = std::async(std::launch::async, [&] { return RequestInitialisationAgain(*comm_); });
  // Another thread's command, a resume from a third (a status thread started meanwhile) and that
  // thread's command: the restart is held for them until the initialisation finished.
  const auto otherCommand = [&](const char* who) {
    char line[32];
    std::snprintf(line, sizeof line, "peek %X\n", nextCommand_.load());
    const int r = call(who, [&] { return command(); });
    othersDid += std::string(othersDid.empty() ? "" : ", ") + who + " " + std::to_string(r);
    if (CountText(linesPath_, line) > 0) othersSent.push_back(line);
  };
  otherCommand("another thread's command");
  const int resumed = call("another thread's resume", [&] { return comm_->ResumeAfterLoss(); });
  othersDid += ", another thread's resume " + std::to_string(resumed);
  otherCommand("its command");
  // The first goes on only once the second request waits for it.
  (void)AwaitSecondRequestWaiting(
      logPath_, waitingBefore, [&] { return guard.wait_for(0s) != std::future_status::ready; }, bound());
  between.set_value();
  if (guard.wait_for(kHangLimit) != std::future_status::ready) hang("an initialisation");
  if (request.wait_for(kHangLimit) != std::future_status::ready) hang("a second initialisation request");
  const int initialised = guard.get();
  const SecondRequest second = request.get();
  note(std::string(held ? "a restart held" : "no restart held") + "; the initialisation gave " +
       std::to_string(initialised) + "; the second request: " + second.how + "; " + othersDid);
  if (held && !othersSent.empty())
    violate("restart held",
            "another thread's command reached the restarted instrument during its initialisation",
            "while the initialisation that takes up the restart waited between its steps, '" +
                othersSent.front().substr(0, othersSent.front().size() - 1) + "' reached the instrument (" +
                othersDid + ")");
  report(linkseq::secondRequestBesideSuccess(initialised, second.result, second.answered, second.how));
  if (healthy && initialised != 0 && w.healthy())
    report(linkseq::firstCommandFailed("an initialisation with a second request beside it", initialised, 1));
  if (initialised == 0) expect("an initialisation");
}

bool ProcessSequence::restartInPlace(bool announce, const std::vector<std::string>& extra) {
  World& w = world_;
  const std::string told =
      "Event Monitor Notified App (pid=" + std::to_string(platform::localpipe::currentProcessId()) +
      ") of Reboot Event";
  const int before = CountText(daemon_->LogPath(), told);
  // The manager takes an announcement for a reboot once it heard from the instrument since
  // the last one, as it does from a running instrument: it asks it to identify itself.
  const std::string identified = "Received INSTR_IDENTIFY event from instrument.";
  const int identifications = CountText(daemon_->LogPath(), identified);
  if (announce) {
    Program refresh("brokla-refresh", {BROKLA_PROGRAM, "--control", "refresh"}, folder_);
    if (refresh.Wait() != 0 || !WaitForText(daemon_->LogPath(), identified, identifications + 1, 5s))
      note("the instrument did not identify itself again");
  }
  instrument_->program().Kill();
  w.instrumentDrops();
  w.instrumentBack(startInstrument(port_, extra) &&
                   instrument_->program().WaitForOutput("zevasim: announced to"));
  if (!announce) return CountText(daemon_->LogPath(), told) > before;
  return w.instrumentUp() && WaitForText(daemon_->LogPath(), told, before + 1, 10s);
}

std::vector<std::string> ProcessSequence::oursSince(std::size_t from) const {
  const std::vector<std::string> all = wholeLines(linesPath_);
  std::vector<std::string> ours;
  for (std::size_t k = from; k < all.size(); ++k)
    if (all[k] != linkseq::kOtherLine && all[k] != kRestartQuestion && all[k] != kReopenPeek)
      ours.push_back(all[k]);
  return ours;
}

// The restart's episodes on the channel, played with the programs: the instrument restarts as a
// process killed and started again at its port (announced: after the identify request that has the
// manager tell of it), started to fail the initialisation's step once, or to close the connection
// under the first poke's reply (no restart). What reached it is read in its own log.
bool ProcessSequence::whole() {
  const World& w = world_;
  return w.healthy() && !w.holderRunning && Link().gate.Manager() == ManagerLink::linked &&
         comm_->IsConnected() && linkKnowsPort() && managerKnowsInstrument(0ms);
}

void ProcessSequence::linkChannel(const Step& s) {
  const linkseq::LinkChannelEpisode* e = linkseq::linkChannelEpisode(s.value);
  if (!e || e->kind != linkseq::LinkChannelKind::twoChannels)
    return note("not a step of real programs: left out");
  if (!whole()) return note("the world is not whole: the episode is left out");
  const int first = call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); });
  note("the episode's first initialisation: " + std::to_string(first));
  if (first != 0) {
    if (whole()) report(linkseq::healthyInitialisationFailed("the episode's first initialisation", first));
    return;
  }
  // The second channel, and another application (a process of its own) asking the manager for the
  // lock: whether it gets it is the manager's word.
  struct Programs final : linkseq::ChannelsDriver {
    ProcessSequence& q;
    std::unique_ptr<CLanComm> second;
    explicit Programs(ProcessSequence& sequence) : q(sequence) {}
    CLanComm& channel(int which) { return which == 0 ? *q.comm_ : *second; }
    std::string place() const { return q.address_ + "_" + std::to_string(q.port_); }
    int openSecond() override {
      second = std::make_unique<CLanComm>(&q.owner_);
      const int r = q.call("a second channel's open", [&] { return second->OpenDevice(place().c_str()); });
      if (r == 0) second->SetTimeout(static_cast<int>(q.timeout_.count()));
      q.world_.opened();
      q.note("a second channel's open: " + std::to_string(r));
      return r;
    }
    linkseq::CallSeen command(int which) override {
      CommandTrace trace;
      const int r = q.call("a command", [&] { return q.command(nullptr, &trace, false, &channel(which)); });
      return {r, trace.sent};
    }
    linkseq::CallSeen resume(int which) override {
      const std::size_t before = q.linesReceived();
      const int r = q.call("a resume", [&] { return channel(which).ResumeAfterLoss(); });
      q.note("a resume: " + std::to_string(r));
      return {r, q.linesReceived() - before};
    }
    int initialise() override {
      const int r =
          q.call("an initialisation", [&] { return InitialiseChannel(*q.comm_, kInitialisationStep); });
      q.note("an initialisation: " + std::to_string(r));
      return r;
    }
    bool lockGoesToAnother() override {
      q.managerRestartOtherAsks(true);
      const auto end = SteadyClock::now() + linkseq::kRelinkPace + linkseq::kMargin;
      while (Link().gate.Manager() != ManagerLink::lostToOther && SteadyClock::now() < end)
        (void)Link().gate.WaitForState(ManagerLink::lostToOther, 100ms);
      return q.world_.otherHolds && Link().gate.Manager() == ManagerLink::lostToOther;
    }
    void anotherGivesBack() override { q.stopHolder(); }
    bool anotherAsks() override {
      q.holder_.emplace("lock-holder-" + std::to_string(++q.holders_),
                        std::vector<std::string>{LOCK_HOLDER_PROGRAM, "--address", q.address_}, q.folder_);
      const Answer a = askedForTheLock(*q.holder_);
      if (a == Answer::none) q.note("not answered: " + q.holder_->Err());
      (void)q.holder_->Stop();
      q.holder_.reset();
      return a == Answer::locked;
    }
    linkseq::CallSeen openElsewhere() override {
      const std::size_t before = q.linesReceived();
      CLanComm third(&q.owner_);
      const std::string elsewhere = q.twinAddress_ + "_" + std::to_string(q.port_);
      const int r = q.call("a third channel's open", [&] { return third.OpenDevice(elsewhere.c_str()); });
      return {r, q.linesReceived() - before};
    }
    void close(int which) override {
      const int r = q.call("a close", [&] { return channel(which).CloseDevice(); });
      q.note(std::string("close of ") + (which == 0 ? "the sequence's channel: " : "the second channel: ") +
             std::to_string(r));
      if (which == 1) second.reset();
    }
    Claim claimAfterLastClose() override {
      const bool taken = anotherAsks();
      q.note(std::string("another application asked for the lock after the last channel closed: ") +
             (taken ? "it got it" : "refused"));
      return {.locked = !taken};
    }
    int reopen() override {
      const int r = q.call("a reopen", [&] { return q.open(); });
      q.world_.opened();
      return r;
    }
    bool whole() override { return q.whole(); }
    void note(const std::string& text) override { q.note(text); }
    void report(const linkseq::Found& found, const std::string& more) override { q.report(found, more); }
  } programs(*this);
  linkseq::playTwoChannels(programs, *e);
}

void ProcessSequence::linkRestart(const Step& s) {
  const linkseq::LinkRestartEpisode* e = linkseq::linkRestartEpisode(s.value);
  if (!e) return;
  World& w = world_;
  if (!whole()) {
    note("the world is not whole: the episode is left out");
    return;
  }
  const auto initialise = [&](const char* which) {
    const int r = call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); });
    note(std::string(which) + " initialisation " + std::to_string(r));
    return r;
  };
  const auto mark = [&] { return wholeLines(linesPath_).size(); };
  // A command while the restart is held: refused, and nothing of it reaches the instrument.
  const auto refused = [&](const std::string& when) {
    const std::size_t from = mark();
    const int r = call("a command", [&] { return command(); });
    report(linkseq::restartedCommandNotRefused(r, when));
    for (const std::string& line : oursSince(from))
      report(linkseq::reachedRestartedInstrument(line, "a command " + when));
    return r;
  };
  // A command that must get through, after `why`.
  const auto succeeds = [&](const std::string& why) {
    const bool due = whole();
    if (due) expect(why);
    const int r = call("a command", [&] { return command(); });
    if (due) report(linkseq::heldAgainstKept(r, "after " + why));
  };
  // An initialisation that takes the restart up, and a command after it.
  const auto recover = [&](const std::string& why) {
    const bool due = whole();
    if (const int r = initialise("the recovering"); r != 0) {
      if (due) report(linkseq::healthyInitialisationFailed("an initialisation after " + why, r));
      return;
    }
    succeeds("an initialisation after " + why);
  };
  // It comes back refusing its fast stage's motor once: an initialisation after it fails at its step,
  // the restart stays held until one succeeds.
  const std::vector<std::string> failsItsStep{"--fault", "initmotor:error:5:1"};
  const auto failingInitialisation = [&](const std::string& after) {
    report(linkseq::failedStepInitialisationSucceeded(initialise("the failing")));
    refused("after " + after + " and an initialisation that failed at its step");
    recover(after + " and a failed initialisation");
  };
  // The instrument started (again) to close the connection under the first poke's reply: the
  // initialisation after it takes that restart up first.
  const bool dropping = e->kind == linkseq::LinkRestartKind::heldAcrossDrop;
  if (dropping) (void)restartInPlace(false, {"--fault", "poke:close:0:1"});
  if (const int r = initialise("the episode's first"); r != 0) {
    // (The instrument started for the episode may not have come back.)
    if (whole()) report(linkseq::healthyInitialisationFailed("the episode's first initialisation", r));
    return;
  }
  const std::string after = e->announced ? "an announced restart" : "an unannounced restart";
  const auto restart = [&](const std::vector<std::string>& extra = {}) {
    const bool told = restartInPlace(e->announced, extra);
    note(std::string("the instrument restarted at its port, ") + (told ? "announced" : "unannounced"));
    return told;
  };

  using K = linkseq::LinkRestartKind;
  switch (e->kind) {
    case K::unannounced:
      (void)restart();
      refused("after an unannounced restart");
      recover("an unannounced restart");
      break;
    case K::refusedInit: {
      if (e->refusal == linkseq::Refusal::stepFails) {
        (void)restart(failsItsStep);
        failingInitialisation(after);
        break;
      }
      (void)restart();
      // A manager started again without its runtime folder, and another application takes the lock
      // as soon as it lists the instrument.
      note(manager().Stop() == 0 ? "the manager stopped" : "the manager did not stop cleanly");
      managerStoppedAt_ = platform::steadyNow();
      w.managerRestarted();
      if (!restartManager(true)) note("the manager did not say it started");
      if (!managerKnowsInstrument(10s)) note("the manager did not list the instrument");
      holder_.emplace("lock-holder-" + std::to_string(++holders_),
                      std::vector<std::string>{LOCK_HOLDER_PROGRAM, "--address", address_}, folder_);
      w.holderRunning = true;
      const bool taken = askedForTheLock(*holder_) == Answer::locked;
      if (taken) otherTookTheLock();
      note(taken ? "another application took the lock" : "another application did not get the lock");
      const std::size_t from = mark();
      const int r = initialise("the refused");
      if (r == 0 && taken)
        violate("restart held", "an initialisation refused by the manager returned 0",
                "after " + after + ", an initialisation while another application held the lock gave 0");
      if (r != 0) refused("after " + after + " and a refused initialisation");
      if (taken)
        report(linkseq::reachedWhileAnotherHolds(oursSince(from).size(),
                                                 "during a refused initialisation and a command"));
      stopHolder();
      // Heal, initialise (again after a relink when the lock was refused), a command.
      healAndCheck();
      break;
    }
    case K::secondRequest:
      initialiseTwice(restart());
      succeeds("an initialisation with a second request beside it");
      break;
    case K::heldAcrossDrop: {
      // No restart: the connection closes under a command's reply (a run's, when `announced`).
      const bool run = e->announced && comm_->BeginOperation(LinkOperation::run, this) == 0;
      char line[32];
      std::snprintf(line, sizeof line, "poke %X 0", nextCommand_.load());
      const int r = call("a command", [&] { return command(nullptr, nullptr, true); });
      note("the command whose reply the connection's end cut: " + std::to_string(r));
      if (r == 0)
        violate("success", "a command whose reply never came reported success",
                "a command whose reply the instrument cut by closing the connection gave 0");
      if (const int count = CountText(linesPath_, line); count > 1)
        report(linkseq::reachedMoreThanOnce(line, count));
      succeeds(run ? "a dropped connection in a run that was no restart"
                   : "a dropped connection that was no restart");
      if (run) comm_->EndOperation(LinkOperation::run, this);
      break;
    }
    case K::questionAway: {
      instrument_->program().Kill();
      w.instrumentDrops();
      // Away for a command's reconnect at least.
      refused("while the restarted instrument is away");
      const bool failing = e->refusal == linkseq::Refusal::stepFails;
      w.instrumentBack(startInstrument(port_, failing ? failsItsStep : std::vector<std::string>{}) &&
                       instrument_->program().WaitForOutput("zevasim: announced to"));
      // The rest the failed connect began refuses everything alike: the question is met after it.
      const auto end = SteadyClock::now() + linkseq::kRest + linkseq::kMargin;
      while (Link().gate.IsResting() && SteadyClock::now() < end) std::this_thread::sleep_for(20ms);
      if (failing) {
        failingInitialisation("a restart the question could not reach at first");
        break;
      }
      refused("once the restarted instrument is back");
      recover("a restart the question could not reach at first");
      break;
    }
    case K::awayRefusedInitialisation: {
      // A manager that did not list it would list it at a new port once it is back: a sign of its own.
      if (e->refusal != linkseq::Refusal::silent) {
        note("not an episode of real programs: left out");
        break;
      }
      instrument_->program().Kill();
      w.instrumentDrops();
      // Away for a command's reconnect at least: the question cannot connect.
      refused("while the restarted instrument is away");
      w.instrumentBack(startInstrument(port_) &&
                       instrument_->program().WaitForOutput("zevasim: announced to"));
      // A manager started again (it lists the instrument where it serves), silent before the link is
      // linked with it: an initialisation is refused before its steps, and asks nothing.
      stopManager();
      if (!restartManager(false)) note("the manager did not say it started");
      if (manager().Pause()) w.managerTurns(Mode::silent);
      const bool linked = Link().gate.Manager() == ManagerLink::linked;
      const int r = initialise("the refused");
      if (r == 0 && !linked && w.mode == Mode::silent)
        violate("restart held", "an initialisation refused by the manager returned 0",
                "after an unannounced restart the question could not reach, an initialisation while the "
                "manager answered nothing gave 0");
      w.managerTurns(manager().Resume() ? Mode::normal : Mode::silent);
      if (r == 0) {
        // The link was linked with the new manager before it fell silent: the initialisation asked,
        // and took the restart up.
        note("the manager fell silent too late: the initialisation went");
        succeeds("an initialisation after a restart the question could not reach at first");
        break;
      }
      // Linked again, and past the rest the failed connect began: the question still due goes first.
      const auto end = SteadyClock::now() + linkseq::kRelinkPace + linkseq::kRest + linkseq::kMargin;
      while (!whole() && SteadyClock::now() < end) (void)Link().gate.WaitForState(ManagerLink::linked, 100ms);
      while (Link().gate.IsResting() && SteadyClock::now() < end) std::this_thread::sleep_for(20ms);
      note(whole() ? "the manager answers again, the link whole"
                   : "the manager answers again, the link not whole in time");
      refused(
          "after a restart the question could not reach at first and an initialisation refused before its "
          "steps");
      recover("a restart the question could not reach at first and a refused initialisation");
      break;
    }
    case K::unblocked: {
      (void)restart();
      char line[32];
      std::snprintf(line, sizeof line, "peek %X\n", nextCommand_++);
      const std::size_t from = mark();
      const int r = call("an unblocked command", [&] {
        if (!comm_->LockComm()) return movrak::kErrInstrumentBusy;
        const int sent = comm_->SendUnblockedCommand(line, static_cast<int>(std::strlen(line)));
        // Its replies read, as a browse reads them, so that the channel is left as it was.
        for (int k = 0; sent == 0 && k < 4; ++k) {
          char buffer[256];
          int read = 0;
          if (comm_->ReadStringUnblocked(buffer, sizeof buffer, &read) != 0 || read == 0) break;
        }
        comm_->UnlockComm();
        return sent;
      });
      note("an unblocked command " + std::to_string(r));
      report(linkseq::restartedCommandNotRefused(r, "(unblocked) after a restart"));
      for (const std::string& l : oursSince(from))
        report(linkseq::reachedRestartedInstrument(l, "an unblocked command"));
      recover(after + " and an unblocked command");
      break;
    }
    case K::lateAnnouncement:
    case K::oldAnnouncement:
    case K::restartAsAnswered:
    case K::downloadHeld:
    case K::announcedDuringFailingStep:
    case K::restartDuringFailingStep:
      note("not an episode of real programs: left out");
      break;
  }
}

// A run, and a run whose end meets a restart, played with the programs: the instrument is killed
// and started again at its port (announced: after the identify request that has the manager tell
// of it); the last command is a poke, which the instrument answers late, and its line's arrival is
// read in the instrument's log.
void ProcessSequence::scanRun(const Step& s) {
  struct Programs final : linkseq::RunDriver {
    ProcessSequence& q;
    explicit Programs(ProcessSequence& sequence) : q(sequence) {}
    int beginRun() override {
      const int began = q.comm_->BeginOperation(LinkOperation::run, &q);
      q.report(linkseq::runNotBegun(began, q.comm_->CurrentOperation() == LinkOperation::none));
      return began;
    }
    void endRun() override { q.comm_->EndOperation(LinkOperation::run, &q); }
    linkseq::CallSeen command() override {
      linkseq::CallSeen seen;
      const std::size_t before = q.linesReceived();
      seen.result = q.call("a command", [&] { return q.command(); });
      seen.sent = q.linesReceived() - before;
      return seen;
    }
    void barePass() override {
      (void)q.call("a status pass", [&] { return static_cast<int>(q.comm_->SerialPoll()); });
    }
    int flushRead() override {
      return q.call("a scan-data read", [&] {
        std::uint8_t buffer[64] = {};
        int count = static_cast<int>(sizeof buffer);
        return q.comm_->ReadScanData(buffer, &count, 1);
      });
    }
    Restart restart(bool announce) override {
      const bool told = q.restartInPlace(announce);
      return {q.world_.instrumentUp(), told};
    }
    linkseq::CallSeen heldCommand(const std::function<void()>& out, bool& wentOut) override {
      char line[32];
      std::snprintf(line, sizeof line, "poke %X 0", q.nextCommand_.load());
      const std::size_t before = q.linesReceived();
      auto last = std::async(std::launch::async, [&] {
        return q.call("the run's last command", [&] { return q.command(nullptr, nullptr, true); });
      });
      wentOut = WaitForText(q.linesPath_, line, 1, q.bound());
      if (wentOut) out();
      if (last.wait_for(kHangLimit) != std::future_status::ready) q.hang("the run's last command");
      linkseq::CallSeen seen;
      seen.result = last.get();
      seen.sent = q.linesReceived() - before;
      return seen;
    }
    bool restartTaken() override { return q.comm_->IsRestartPending(); }
    linkseq::CallSeen statusPass() override {
      bool reopened = false;
      const std::size_t before = q.linesReceived();
      (void)q.call("a status pass", [&] { return q.statusPass(&reopened); });
      return {reopened ? 1 : 0, q.linesReceived() - before};
    }
    bool rebootDue() override { return q.world_.healthy() && Link().gate.Manager() == ManagerLink::linked; }
    int initialise() override {
      return q.call("an initialisation", [&] { return InitialiseChannel(*q.comm_, kInitialisationStep); });
    }
    void expect(const std::string& why) override { q.expect(why); }
    void note(const std::string& text) override { q.note(text); }
    void report(const linkseq::Found& found, const std::string& more) override { q.report(found, more); }
  } programs(*this);
  if (s.op == Op::runEndRestart)
    linkseq::playRunEnd(programs, s);
  else
    linkseq::playRun(programs, s);
}

std::vector<int> ProcessSequence::listScannerInstruments() {
  // Listed by the running manager: one that announced itself to an earlier one starts again.
  // That restart comes while no channel of this process is open, and a manager that never heard
  // from the instrument announces none: only a Connect again to one this process set up learns
  // of it, asking it.
  std::vector<int> restarted;
  for (int which = 0; which < scanner_->started; ++which) {
    ScannerUnit& u = scanner_->units[which];
    if (u.program && u.announcedTo == managerStarts_ && u.program->program().Running()) continue;
    if (u.program) restarted.push_back(which);
    if (!startScannerInstrument(which)) note("a scanner instrument did not start");
  }
  return restarted;
}

bool ProcessSequence::scannerHolderTakes(int which, std::optional<std::chrono::milliseconds> use) {
  scannerHolderGoes();
  ScannerUnit& u = scanner_->units[which];
  std::vector<std::string> args{LOCK_HOLDER_PROGRAM, "--address", u.address};
  if (use) args.insert(args.end(), {"--use-within", std::to_string(use->count())});
  scannerHolder_.emplace("scanner-lock-holder-" + std::to_string(++holders_), args, folder_);
  if (askedForTheLock(*scannerHolder_) != Answer::locked) {
    note("another application did not get the lock: " + scannerHolder_->Out() + scannerHolder_->Err());
    scannerHolderGoes();
    return false;
  }
  scannerHeld_ = which;
  u.heldFrom = u.heldLooked = wholeLines(u.linesPath).size();
  if (!use) return true;
  // It drives the instrument it holds, within the link's relink pace and one command of ours.
  (void)scannerHolder_->WaitForOutput("lock holder: instrument ", 1, *use + 5s);
  const std::string out = scannerHolder_->Out();
  if (out.find("lock holder: instrument answered") == std::string::npos) {
    const auto at = out.find("lock holder: instrument ");
    violate("other application", "the application holding the lock got no answer from the instrument",
            "another application holds the lock of a scanner instrument, but " +
                (at == std::string::npos ? std::string("said nothing of its command")
                                         : out.substr(at, out.find('\n', at) - at)));
  }
  return true;
}

void ProcessSequence::checkScannerHolder() {
  if (!scanner_ || scannerHeld_ < 0) return;
  ScannerUnit& u = scanner_->units[scannerHeld_];
  if (!u.heldFrom) return;
  const std::vector<std::string> all = wholeLines(u.linesPath);
  std::vector<std::string> ours;
  for (std::size_t k = std::max(*u.heldFrom, u.heldLooked); k < all.size(); ++k)
    if (all[k] != linkseq::kOtherLine) ours.push_back(all[k]);
  u.heldLooked = std::max(u.heldLooked, all.size());
  report(linkseq::reachedAnothersInstrument(ours, "scanner instrument " + std::to_string(scannerHeld_)));
}

void ProcessSequence::scannerHolderGoes() {
  checkScannerHolder();
  if (scannerHolder_) (void)scannerHolder_->Stop();
  scannerHolder_.reset();
  if (scanner_ && scannerHeld_ >= 0) scanner_->units[scannerHeld_].heldFrom.reset();
  scannerHeld_ = -1;
}

bool ProcessSequence::startScannerInstrument(int which, const std::vector<std::string>& extra) {
  ScannerUnit& u = scanner_->units[which];
  u.program.reset();  // killed, as when its machine loses power
  // It serves the port the manager hands out: the one it had, from the manager it announced
  // itself to; whatever a manager started since hands out.
  if (u.announcedTo != managerStarts_) u.port = 0;
  // The same command each time: set up at the first start, as one that has run before. Started
  // again, this is its restart (its power-on is marked in the runtime folder), and it comes back
  // without what an initialisation set up (no motor initialised), as a real one does.
  std::vector<std::string> options{"--log", u.linesPath, "--ready", "--homed", "--reboot-time", "500"};
  options.insert(options.end(), extra.begin(), extra.end());
  u.program.emplace(ZEVASIM_PROGRAM, u.folder, u.address, u.serial, options, u.port);
  if (u.port == 0) {
    const auto serving = u.program->WaitServing();
    if (!serving) return false;
    u.port = *serving;
  } else if (!u.program->program().WaitForOutput(" serving ") ||
             (world_.managerUp && !u.program->program().WaitForOutput("zevasim: announced to", 1, 10s))) {
    return false;
  }
  u.announcedTo = managerStarts_;
  return true;
}

// The scanner's episodes, played with the programs: its instruments restart as processes killed and
// started again at their ports (the manager tells of it when it heard from them before); a manager
// started again lists neither until they announce themselves again, and another application (a
// process of its own) takes the lock of one at a manager started without its runtime folder.
void ProcessSequence::scannerEpisode(const Step& s) {
  // One process holds one instrument: ours is let go meanwhile, and opened again after.
  note("close " + std::to_string(call("the close", [&] { return comm_->CloseDevice(); })));
  if (!scanner_) {
    // The board's library is loaded once per process, before a scanner exists, as in the system.
    static const bool portLib = CScanDataPort::InitPortLib("");
    if (!portLib) throw std::runtime_error("the simulated board's library did not load");
    okSim_Reset();
    okSim_SetPMTReadsVoltage(1);  // the tubes reach the voltages they are set to
    scanner_ = std::make_unique<ScannerParty>();
    const auto at = *platform::net::parseAddress(address_);
    for (int which = 0; which < 3; ++which) {
      ScannerUnit& u = scanner_->units[which];
      // Twenty, thirty (and forty) subnets up: the sequence's own, apart from the double listing's.
      u.address = platform::net::formatAddress(at + (static_cast<std::uint32_t>(20 + 10 * which) << 8));
      // The second without a serial number in a nameless world; the third always.
      const bool nameless = which == 2 || (which == 1 && namelessSecond_);
      u.serial = nameless ? "" : kScannerSerials[which];
      u.linesPath = folder_ + "/scanner-lines-" + std::to_string(which);
      u.folder = nameless ? folder_ + "/scanner-" + std::to_string(which) : folder_;
      std::filesystem::create_directories(u.folder);
    }
    const std::string bitFile = folder_ + "/keth.bit";
    testsupport::writeFile(bitFile, "simulated configuration version=32\n");
    if (scanner_->scanner.GetDataPort().OpenDataPort(nullptr, bitFile.c_str()) != PortStatusSuccess)
      throw std::runtime_error("the simulated board did not open");
  }
  // The episodes of more instruments without serial numbers start the third.
  if (s.op == Op::namelessRestartBesideHeld || s.op == Op::namelessBackAtNewPort ||
      s.op == Op::namelessRebootBesideOpen)
    scanner_->started = 3;
  for (int which : listScannerInstruments())
    if (scannerSetUp_[which]) scannerRestarted_[which] = true;

  struct Programs final : linkseq::ScannerCalls {
    ProcessSequence& q;
    ScannerParty& p;
    Programs(ProcessSequence& sequence, ScannerParty& party)
        : ScannerCalls(party.scanner, party.users, party.otherHolds, sequence.logPath_, sequence.firmware_),
          q(sequence),
          p(party) {}
    int call(const std::string& what, const std::function<int()>& body) override {
      return q.call(what, body);
    }
    int connect(int which) override {
      const ScannerUnit& u = p.units[which];
      const std::string at = u.address + "_" + std::to_string(u.port);
      const int r = q.call("a Connect", [&] { return comm().OpenDevice(at.c_str()); });
      if (r == 0) comm().SetTimeout(static_cast<int>(q.timeout_.count()));
      q.world_.opened();
      return r;
    }
    void restart(int which, bool) override {
      // Whether the manager tells of it is its own: it does when it heard from the instrument.
      if (!q.startScannerInstrument(which)) note("the instrument did not come back");
    }
    void announce(int) override {}  // the manager told, or not, as it does
    void restartAtInitialisation(int which, bool, bool atLastStep) override {
      // Started again (a restart the initialisation begins after) to restart once more after its
      // reply to the first motor command, or as it answers the last step, its boot told to the
      // manager a second before that answer goes out (time for the manager to pass it on).
      if (!q.startScannerInstrument(which, {"--fault", atLastStep ? "bcrlasercontrol:reboot-told-first:1000:1"
                                                                  : "initmotor:reboot:0:1"}))
        note("the instrument did not come back");
    }
    bool announcesAtOnce() const override { return false; }
    bool instrumentStatusKnown() const override { return true; }
    void refuse(int which, linkseq::Refusal how) override {
      if (how == linkseq::Refusal::stepFails) {
        // Started again (it restarted already) to refuse its fast stage's motor once.
        if (!q.startScannerInstrument(which, {"--fault", "initmotor:error:5:1"}))
          note("the instrument did not come back");
        return;
      }
      World& w = q.world_;
      if (w.managerUp) q.stopManager();
      w.managerStarted(Mode::normal);
      const bool forgetting = how != linkseq::Refusal::unlisted;
      if (!q.restartManager(forgetting)) note("the manager did not say it started");
      if (!q.managerKnowsInstrument(10s)) note("the manager did not list our instrument");
      if (how == linkseq::Refusal::unlisted) return;  // it has not heard from the scanner's
      // Listed again (announced: a restart), and another application takes its lock first.
      if (!q.startScannerInstrument(which)) note("the instrument did not come back");
      (void)q.scannerHolderTakes(which, std::nullopt);
    }
    void unrefuse(int which, linkseq::Refusal how) override {
      if (how == linkseq::Refusal::stepFails) return;  // the fault was for once
      if (how == linkseq::Refusal::unlisted) {
        if (!q.startScannerInstrument(which)) note("the instrument did not come back");
      } else {
        q.scannerHolderGoes();
      }
      // The other instrument announces itself to the manager started meanwhile too.
      listed();
    }
    int heldCommandAcrossDrop(int) override {
      note("not played with the programs");
      return -1;
    }
    std::pair<int, int> poll(std::chrono::milliseconds period, std::chrono::milliseconds bound) override {
      const auto end = SteadyClock::now() + bound;
      int tries = 0;
      for (;;) {
        const int last = command();
        ++tries;
        if (last == 0 || SteadyClock::now() + period >= end) return {tries, last};
        std::this_thread::sleep_for(period);  // the client's own pace
      }
    }
    std::vector<std::string> lines(int which) override {
      ScannerUnit& u = p.units[which];
      std::vector<std::string> all;
      const std::string text = testsupport::readFile(u.linesPath);
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        all.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      std::vector<std::string> fresh;
      for (std::size_t k = std::min(u.seen, all.size()); k < all.size(); ++k)
        if (all[k] != linkseq::kOtherLine) fresh.push_back(all[k]);
      u.seen = all.size();
      q.checkScannerHolder();
      return fresh;
    }
    int instruments() const override { return 3; }
    bool anotherTakes(int which) override {
      return q.scannerHolderTakes(which, linkseq::otherUseBound(q.timeout_, 0ms));
    }
    void anotherGivesBack(int) override { q.scannerHolderGoes(); }
    void goes(int which) override {
      ScannerUnit& u = p.units[which];
      if (u.program) u.program->program().Kill();
    }
    bool backAtANewPort(int which) override {
      // A manager started meanwhile hands out the next of its ports (a running one hands an
      // instrument it knows its old port again).
      ScannerUnit& u = p.units[which];
      const std::uint16_t old = u.port;
      goes(which);
      World& w = q.world_;
      if (w.managerUp) q.stopManager();
      w.managerStarted(Mode::normal);
      if (!q.restartManager(false)) note("the manager did not say it started");
      if (!q.managerKnowsInstrument(10s)) note("the manager did not list our instrument");
      listed();
      note("back at port " + std::to_string(u.port) + ", from " + std::to_string(old));
      return u.port != old;
    }
    // The scanner's instruments listed by a manager started meanwhile: those set up here that started
    // again restarted.
    void listed() {
      for (int which : q.listScannerInstruments())
        if (setUp[which]) restarted[which] = true;
    }
    bool namelessRebootTold(int which) override {
      // The manager tells a reboot only to the holder of the instrument's lock: this process's
      // manager client takes it (beside the channel's), and gives it back once the link read the
      // event. The instrument is asked for its status first, so that the manager heard from it since
      // its start and takes its next start for a reboot.
      ScannerUnit& u = p.units[which];
      const std::string at = u.address + "_" + std::to_string(u.port);
      const std::string managerLog = q.daemon_->LogPath();
      const std::string told =
          "Event Monitor Notified App (pid=" + std::to_string(platform::localpipe::currentProcessId()) +
          ") of Reboot Event";
      const int toldBefore = CountText(managerLog, told);
      // The link's reader says what it made of a reboot event: another instrument's, or its own.
      const auto eventsRead = [&] {
        const std::string log = testsupport::readFile(q.logPath_);
        return testsupport::occurrences(log, "reboot event of another instrument") +
               testsupport::occurrences(log, "announced its reboot");
      };
      const int readBefore = eventsRead();
      std::unique_ptr<CLanInstr> table;
      bool locked = false, heard = false;
      (void)q.call("the other instrument's lock and status", [&] {
        try {
          locked = isLockedInstrument(at.c_str(), table, true);
          std::uint8_t comm = 0, laser = 0;
          heard = locked && GetInstrumentStatus(table.get(), &comm, &laser);
        } catch (int) {
        }
        return 0;
      });
      const auto giveBack = [&] {
        if (!table) return;
        (void)q.call("the other instrument's lock given back", [&] {
          try {
            if (locked) (void)UnlockInstrument(table.get());
          } catch (int) {
          }
          ForgetInstrument(table.get());
          return 0;
        });
      };
      if (!locked || !heard)
        note(locked ? "the manager had no status of the other instrument"
                    : "this process did not get the other instrument's lock");
      if (!q.startScannerInstrument(which)) note("the other instrument did not come back");
      bool read = false;
      if (locked && WaitForText(managerLog, told, toldBefore + 1, 10s)) {
        const auto end = SteadyClock::now() + 5s;
        while (!(read = eventsRead() > readBefore) && SteadyClock::now() < end)
          std::this_thread::sleep_for(20ms);  // the link's log, written by its reader's thread
        if (!read) note("the link did not read the other instrument's reboot event in time");
      }
      giveBack();
      return read;
    }
    bool channelNames(int which) override {
      const ScannerUnit& u = p.units[which];
      return comm().GetConnectedInstrument() == u.address + "_" + std::to_string(u.port);
    }
    std::chrono::milliseconds commandTimeout() const override { return q.timeout_; }
    void note(const std::string& text) override { q.note(text); }
    void report(const linkseq::Found& found, const std::string& more) override { q.report(found, more); }
  } programs(*this, *scanner_);
  std::copy(std::begin(scannerRestarted_), std::end(scannerRestarted_), programs.restarted);
  std::copy(std::begin(scannerSetUp_), std::end(scannerSetUp_), programs.setUp);
  linkseq::playScannerEpisode(programs, s);
  std::copy(std::begin(programs.restarted), std::end(programs.restarted), scannerRestarted_);
  std::copy(std::begin(programs.setUp), std::end(programs.setUp), scannerSetUp_);
  scannerHolderGoes();
  note("the sequence's channel opened again: " + std::to_string(call("an open", [&] { return open(); })));
  world_.opened();
  expectation_.reset();
}

bool ProcessSequence::restartManager(bool forgetting) {
  World& w = world_;
  if (forgetting) {
    // What the last one kept for living holders is in its runtime folder.
    std::remove((platform::localpipe::runtimeDirectory() + "/brokla-locks").c_str());
    w.otherHeldAtStop = false;
  }
  const bool started = startManager();
  w.managerUp = true;
  w.otherHolds = w.otherHeldAtStop && w.holderRunning;
  w.otherHeldAtStop = false;
  return started;
}

void ProcessSequence::managerRestartOtherAsks(bool forgetting) {
  World& w = world_;
  // Ours to keep: the running manager counts our lock (the link linked with it, having left
  // the last one) in a world that let it.
  const bool held = w.healthy() && !w.holderRunning && Link().gate.Manager() == ManagerLink::linked &&
                    (!managerStoppedAt_ || Link().gate.LeftLinkedAt() >= *managerStoppedAt_);
  const std::string takenBack =
      "its holder (pid=" + std::to_string(platform::localpipe::currentProcessId()) + ") took its lock back.";
  const int takenBefore = CountText(daemon_->LogPath(), takenBack);
  note(manager().Stop() == 0 ? "stopped" : "did not stop cleanly");
  managerStoppedAt_ = platform::steadyNow();
  w.managerRestarted();
  if (!restartManager(forgetting)) note("the manager did not say it started");
  // As soon as the new manager lists the instrument: before our relinker may be back.
  if (!managerKnowsInstrument(10s)) note("the manager did not list the instrument");
  const auto use = linkseq::kRelinkPace + linkseq::kMargin;
  holder_.emplace("lock-holder-" + std::to_string(++holders_),
                  std::vector<std::string>{LOCK_HOLDER_PROGRAM, "--address", address_, "--use-within",
                                           std::to_string(use.count())},
                  folder_);
  w.holderRunning = true;
  switch (askedForTheLock(*holder_)) {
    case Answer::locked: {
      otherTookTheLock();
      note("the other application got the lock");
      if (held && !forgetting)
        violate("lock kept", "another application got the lock held for us through a manager restart",
                "a manager started again with its runtime folder gave our lock to another application that "
                "asked at once");
      // No call of ours meanwhile: the link lets go of the instrument by itself.
      (void)holder_->WaitForOutput("lock holder: instrument ", 1, use + 5s);
      const std::string out = holder_->Out();
      if (out.find("lock holder: instrument answered") != std::string::npos) {
        note("it drove the instrument while we were idle");
      } else {
        const auto at = out.find("lock holder: instrument ");
        violate("idle holder",
                "the idle holder kept the instrument after the lock went to another application",
                "another application got the lock at once from the restarted manager, but while this process "
                "made no call " +
                    (at == std::string::npos ? std::string("it said nothing of its command")
                                             : out.substr(at, out.find('\n', at) - at)));
      }
      break;
    }
    case Answer::refused: {
      note("refused: the manager kept our lock");
      stopHolder();
      if (!held || forgetting) break;
      // Held for us meanwhile: the link, with no call of ours, takes it back at its pace.
      const auto bound = linkseq::kRelinkPace + linkseq::kMargin;
      if (!WaitForText(daemon_->LogPath(), takenBack, takenBefore + 1, bound))
        violate("lock kept", "the idle link did not take back the lock held for it through a manager restart",
                "a manager that kept our lock through its restart had not seen us take it back " +
                    took(bound) + " after the other application was refused");
      break;
    }
    case Answer::none:
      note("not answered: " + holder_->Err());
      stopHolder();
      break;
  }
}

void ProcessSequence::managerStartSlow(const Step& s) {
  World& w = world_;
  if (w.managerUp) stopManager();
  w.managerStarted(Mode::normal);
  if (!restartManager(s.flag)) note("the manager did not say it started");
  if (!managerKnowsInstrument(10s)) note("the manager did not list the instrument");
  // Late from here on: it has the link's requests, and answers them when it goes on.
  w.managerTurns(Mode::silent);
  expectation_.reset();
  if (!manager().Pause()) {
    w.managerNormal();
    note("the manager could not be stopped: it answers at once");
    return;
  }
  note(std::string("the link ") + ManagerLinkName(Link().gate.Manager()) + " as the manager stops answering");
  const auto late = std::chrono::milliseconds(s.value);
  CommandTrace trace;
  const std::size_t before = linesReceived();
  const auto began = SteadyClock::now();
  auto pending = std::async(std::launch::async, [&] { return command(nullptr, &trace); });
  // The manager's lateness, from the moment the command comes to the gate: time passing in
  // the scenario, not a wait for anything.
  std::this_thread::sleep_for(late);
  const bool resumed = manager().Resume();
  // When its line reaches the instrument, if it does: the instrument's log, looked at again
  // and again while the command runs (another process's file).
  std::optional<SteadyClock::time_point> arrived;
  const auto hangAt = began + kHangLimit;
  while (pending.wait_for(10ms) != std::future_status::ready) {
    if (!arrived && linesReceived() > before) arrived = SteadyClock::now();
    if (SteadyClock::now() > hangAt) hang("a command at a late manager");
  }
  const int r = pending.get();
  const auto ended = SteadyClock::now();
  if (resumed) w.managerNormal();
  if (!arrived && linesReceived() > before) arrived = ended;
  const auto timeout = linkTimeout();
  note("the manager went on after " + took(late) + " of the command's " + took(timeout) +
       (arrived ? ": its line arrived after " + took(*arrived - trace.start) : ": nothing sent"));
  if (!arrived) return;
  // After the gate, a command goes out only with half its time-out left.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  report(linkseq::wentOutLate(duration_cast<milliseconds>(*arrived - trace.start), timeout, kLateSendSlack),
         "it waited at the gate for a late manager, and gave " + std::to_string(r));
  report(linkseq::timedOutEarly(r, duration_cast<milliseconds>(ended - *arrived), timeout, kCallSlack),
         "it went out " + took(*arrived - trace.start) + " into its time-out");
}

void ProcessSequence::twoUsers(const Step& s) {
  const OperationOwner first = &users_[0];
  const OperationOwner second = &users_[1];
  const int began = comm_->BeginOperation(LinkOperation::run, first);
  if (began != 0) {
    note("the first user's run could not begin: " + std::to_string(began));
    report(linkseq::runNotBegun(began, comm_->CurrentOperation() == LinkOperation::none));
    return;
  }
  const auto refused = [&](const char* what, int r) { report(linkseq::notRefusedDuringRun(what, r, "")); };
  std::size_t before = linesReceived();
  const int secondRun = comm_->BeginOperation(LinkOperation::run, second);
  refused("run start", secondRun);
  if (secondRun == 0) comm_->EndOperation(LinkOperation::run, second);
  refused("initialisation",
          call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); }));
  refused("download", call("a download", [&] { return comm_->DownloadRuntime(firmware_.c_str()); }));
  if (const std::size_t sent = linesReceived() - before; sent > 0)
    violate("one owner", "another user's refused calls reached the instrument during a run",
            "the second user's run start, initialisation and download sent " + std::to_string(sent) +
                " line(s) during the first user's run");
  // Another user's end leaves the run alone.
  const bool endedByOther = comm_->EndOperation(LinkOperation::run, second);
  report(linkseq::endedByAnother(endedByOther, comm_->CurrentOperation() == LinkOperation::run,
                                 "the second user's end of the first user's run"));
  before = linesReceived();
  refused("initialisation after its end of the other's run",
          call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); }));
  if (const std::size_t sent = linesReceived() - before; sent > 0)
    violate("one owner", "another user's refused calls reached the instrument during a run",
            "the second user's initialisation after its end of the first's run sent " + std::to_string(sent) +
                " line(s)");
  const int commands = s.flag ? s.value / 2 : s.value;
  std::string results;
  for (int k = 0; k < commands; ++k)
    results += (k ? ", " : "") + std::to_string(call("a command", [&] { return command(); }));
  note("the first user's commands gave " + results);
  // Its end (or its release mid-run) ends its hold.
  const bool ended = comm_->EndOperation(LinkOperation::run, first);
  report(linkseq::ownerEndLeftHold(ended, comm_->CurrentOperation() == LinkOperation::none, ""));
  // The second user has the instrument now: its initialisation and run are its own.
  const int init = call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); });
  note("the second user's initialisation " + std::to_string(init));
  report(linkseq::holdOutlived("initialisation", init, init == movrak::kErrInstrumentBusy));
  if (init == 0) expect("an initialisation");
  const int run = comm_->BeginOperation(LinkOperation::run, second);
  if (run != 0) {
    report(linkseq::holdOutlived("run start", run, true));
    return;
  }
  refused("run start (the first user, during the second's run)",
          comm_->BeginOperation(LinkOperation::run, first));
  if (comm_->EndOperation(LinkOperation::run, first))
    report(linkseq::endedByAnother(true, comm_->CurrentOperation() == LinkOperation::run,
                                   "the first user's end of the second user's run"));
  comm_->EndOperation(LinkOperation::run, second);
}

void ProcessSequence::scanReads(const Step& s) {
  std::string results;
  for (int k = 0; k < s.value; ++k) {
    const bool lost = Link().gate.Manager() == ManagerLink::lostToOther;
    const bool hadConnection = Link().socket.valid();
    const bool unlisted = world_.unlisted && world_.managerUp && world_.mode != Mode::silent;
    const int connectsBefore = standInConnections();
    const auto start = SteadyClock::now();
    const int r = call("a scan-data read", [&] {
      std::uint8_t buffer[64] = {};
      int count = static_cast<int>(sizeof buffer);
      return comm_->ReadScanData(buffer, &count, 1);
    });
    const auto elapsed = SteadyClock::now() - start;
    const bool connected = !hadConnection && Link().socket.valid();
    const int connects = standInConnections() - connectsBefore;
    if (unlisted && connects > 0)
      violate("gate", "connection while the manager does not list the instrument",
              "a scan-data read (which gave " + std::to_string(r) + ") connected " +
                  std::to_string(connects) +
                  " time(s) to the instrument's place while the manager ran and did not list it");
    else if (unlisted)
      report(linkseq::pastItsTime("data read", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed),
                                  1s + kCallSlack, false, r));
    results +=
        (k ? ", " : "") + std::to_string(r) + " (" + took(elapsed) + (connected ? ", connected)" : ")");
    if (lost && connected && Link().gate.Manager() == ManagerLink::lostToOther)
      report(linkseq::dataPortConnectedAfterLoss(r));
    report(linkseq::pastItsTime("data read", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed),
                                1s + linkseq::kReconnect + kCallSlack, true, r));
  }
  note("reads " + results);
}

void ProcessSequence::abort() {
  const bool managerUp = world_.managerUp;
  const int r = call("an abort", [&] { return comm_->AbortCommand(); });
  note("abort " + std::to_string(r));
  if (r == 0 && !managerUp)
    violate("success", "abort reported posted with no manager",
            "AbortCommand returned 0 while no connection manager ran");
}

void ProcessSequence::rebootOntoANewPort() {
  // A free port of the instrument's address other than its own.
  std::uint16_t port = 0;
  {
    auto probe = platform::net::Socket::create(platform::net::Socket::Type::stream);
    if (probe.valid() && probe.bind({*platform::net::parseAddress(address_), 0}))
      if (const auto at = probe.localEndpoint()) port = at->port;
  }
  instrument_->program().Kill();
  world_.instrumentDrops();
  world_.instrumentBack(port != 0 && port != port_ && startInstrument(port));
  if (world_.instrumentUp()) world_.movedWhileAway = true;
  note(world_.instrumentUp() ? "back at port " + std::to_string(port_) : "did not start again");
}

void ProcessSequence::heal() {
  World& w = world_;
  stopHolder();
  if (otherAtAddress_) instrumentListedAgain();
  if (w.mode == Mode::silent && manager().Resume()) w.managerNormal();
  if (w.instrumentHung() && instrument_->program().Resume()) w.instrumentBack(true);
  if (!w.instrumentUp()) w.instrumentBack(startInstrument());
  if (!w.managerUp && !restartManager(false)) note("the manager did not say it started");
  // A manager that started while the instrument was away learns of it when it comes back.
  if (!managerKnowsInstrument(10s)) {
    note("the manager did not learn of the instrument: it is started again");
    w.instrumentBack(startInstrument());
    if (!managerKnowsInstrument(10s)) note("still not listed");
  }
  // An instrument that came back on another port while a manager ran (and told nobody) is
  // not the open device any more: the operator connects to it again. One that came back
  // while no manager ran is listed by the next one there: the link finds it itself.
  if (comm_->IsConnected() && !linkKnowsPort() && !w.movedWhileAway) {
    note("moved to port " + std::to_string(port_) + ": closed and opened there");
    (void)call("a close", [&] { return comm_->CloseDevice(); });
  }
  if (!comm_->IsConnected()) {
    note("open " + std::to_string(call("an open", [&] { return open(); })));
    w.opened();
  }
}

void ProcessSequence::healAndCheck() {
  heal();
  // Ours moved while no manager ran, and the manager lists its serial number at another place too,
  // neither at the link's: the link takes neither (it cannot tell which is ours), and the operator
  // connects to it again.
  if (world_.movedWhileAway && world_.listedTwice && twin_ && twin_->program().Running() &&
      !linkKnowsPort()) {
    note("listed twice, neither at the link's place: closed and opened at port " + std::to_string(port_));
    (void)call("a close", [&] { return comm_->CloseDevice(); });
    note("open " + std::to_string(call("an open", [&] { return open(); })));
    world_.opened();
    world_.movedWhileAway = false;
  }
  int init = call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); });
  note("initialisation " + std::to_string(init));
  if (init == movrak::kErrLockedByOther) {
    // Nobody else holds it: a link that relinks at its own pace has it after one more try.
    (void)Link().gate.WaitForState(ManagerLink::linked, linkseq::kRelinkPace + linkseq::kMargin);
    init = call("an initialisation", [&] { return InitialiseChannel(*comm_, kInitialisationStep); });
    note("again " + std::to_string(init));
  }
  if (init != 0)
    violate("recovery", "initialisation after a heal failed",
            "after the heal, an initialisation gave " + std::to_string(init));
  if (world_.movedWhileAway) {
    if (comm_->IsConnected() && !linkKnowsPort()) {
      violate("recovery", "instrument at a new port never linked again",
              "the instrument came back at port " + std::to_string(port_) +
                  " while no manager ran, and the manager lists it there, but after the heal and an "
                  "initialisation the link holds " +
                  comm_->GetConnectedInstrument());
      // The operator connects to it again, for the rest of the sequence.
      (void)call("a close", [&] { return comm_->CloseDevice(); });
      note("open " + std::to_string(call("an open", [&] { return open(); })));
      world_.opened();
    }
    world_.movedWhileAway = false;
  }
  // Another application asks for the lock: the manager must count ours.
  Program probe("lock-probe-" + std::to_string(++holders_), {LOCK_HOLDER_PROGRAM, "--address", address_},
                folder_);
  const Answer answer = askedForTheLock(probe);
  if (answer == Answer::locked)
    violate("recovery", "no lock counted after a heal and an initialisation",
            "after the heal and an initialisation (which gave " + std::to_string(init) +
                ") another application got the instrument's lock");
  else if (answer == Answer::none)
    note("the probe got no answer: " + probe.Err());
  (void)probe.Stop();
  if (init == 0) expect("a heal and an initialisation");
  (void)call("a command", [&] { return command(); });
}

void ProcessSequence::finish() {
  ++step_;
  outcome_.steps.push_back(Step{Op::healAndCheck});
  outcome_.notes.emplace_back();
  healAndCheck();
  checkLog();
  note("close " + std::to_string(call("the close", [&] { return comm_->CloseDevice(); })));
  const bool stillOpen = comm_->IsConnected();
  // The scanner's instruments and board are not part of the baseline.
  scanner_.reset();
  scannerHolder_.reset();
  // A thread that ends closes its descriptors on the way: they are counted once the threads are down.
  const int tasks = linkseq::threadsDownTo(baselineThreads_);
  const std::vector<std::string> fds = linkseq::descriptorList();
  for (const linkseq::Violation& v :
       linkseq::leaked(stillOpen, false, static_cast<int>(fds.size()), static_cast<int>(baselineFds_.size()),
                       tasks, baselineThreads_, linkseq::descriptorsChanged(baselineFds_, fds)))
    report(v);
}

linkseq::Outcome ProcessSequence::run(const linkseq::Settings* settings, const std::vector<Step>* steps) {
  const auto start = SteadyClock::now();
  outcome_.seed = seed_;
  outcome_.log = logPath_;
  if (const int r = open(); r != 0)
    throw std::runtime_error("the first open failed with " + std::to_string(r));
  linkseq::StepSource source(settings, steps, rng_);
  for (int i = 0;; ++i) {
    // An episode under way ends before a heal.
    const std::optional<Step> next =
        source.next([&] { return draw(); }, [&](int overdue) { return !pending_.empty() && overdue < 8; });
    if (!next) break;
    const Step s = *next;
    step_ = i + 1;
    outcome_.steps.push_back(s);
    outcome_.notes.emplace_back();
    LogInfo("---- link process sequence step %d: %s", i + 1, s.text().c_str());
    execute(s);
    checkLog();
  }
  finish();
  outcome_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  return outcome_;
}

// ---------------------------------------------------------------------------------------

// The seeds CI runs, chosen from many; what each met when last looked at: a manager restarted without
// its runtime folder while another application asks for the lock at once (2, 14, 42), our
// initialisation refused while it holds the lock and taken again after it gave it back, a manager
// that lists the instrument twice, a run whose end meets a restart, a manager back late while a
// command waits at the gate, and two users of the scanner (2); restarts that keep our lock (the
// other refused, we stay idle) (5, 11, 14, 42); managers back late while a command waits at the
// gate, a hung instrument and an abort with no manager (10); a download with a second one on another
// thread (10, 11, 14); a silent manager and one that does not list the instrument (14); an
// instrument rebooted onto a new port while no manager runs, and two users, the first released
// mid-run (42); a run's end meeting an announced restart (5). The restart's episodes on the channel:
// an initialisation failing at its step after a restart (2, 5, 11), a command whose reply the
// connection's end cut, in a run (2, 5) or not (14), the instrument away longer than a reconnect
// (5, 9, 11, 14), an unblocked command after an announced restart (5, 11, 14), an unannounced restart
// and a command (5, 11), a second initialisation request (14, 42), and an initialisation refused
// while another application holds the lock (42). Only seeds divisible by 3 play the scanner's own
// episodes: Connects after a run met a restart, with the second instrument connected before, and
// two users' runs through the scanner's entry (9, the latter 42 too). The replays below meet the
// instrument moving while no manager runs, another application driving the instrument it took, the
// data reader after the lock went to it, the idle holder across a manager restart, a command admitted
// late at the gate, two users of one scanner, and each of the double listing, the missing listing,
// the second download, the restart mid-run and a run's end meeting a restart once, another instrument
// without a serial number rebooting beside the open one, and a Connect again after a restart nothing
// here watched (the seeds draw those two only where the second has no serial number); the replays'
// worlds have a second scanner instrument without a serial number, those of the seeds above that play
// the scanner's episodes (9, 42) do not. The service interface's read and motions of every axis after a
// restart, and the initialisation after it (9). An initialisation refused before its steps while the
// question the instrument could not be asked is due is drawn only in seeds from 1000 on
// (scripts/link-sequences'), so that those below keep their sequences: 1003 meets it three times (a
// manager started again answering nothing), after a second channel of this process opened beside the
// sequence's, the lock a manager started again gave another application lost for both, and each closed
// while another application asks the manager for the lock (the sequence's first); a replay below plays
// it too, and two replays the two channels. Sequences drawn from a seed change whenever the generator
// does: then look again, or choose again.
const std::vector<std::uint32_t> kSeeds = {2, 5, 9, 10, 11, 14, 42, 1003};

const linkseq::Settings& settings() {
  static const linkseq::Settings s = linkseq::Settings::fromEnvironment(kSeeds);
  return s;
}

class LinkProcessSequenceTest : public testsupport::ZevaTest,
                                public testing::WithParamInterface<std::uint32_t> {};

TEST_P(LinkProcessSequenceTest, KeepsTheLinksInvariants) {
  // A loopback address of the seed's own: sequences of other processes never meet it.
  const std::uint32_t seed = GetParam();
  const std::string address = "127.0.3." + std::to_string(2 + seed % 250);
  linkseq::Outcome o;
  {
    ProcessSequence sequence(tempDir(), address, seed);
    o = sequence.run(&settings(), nullptr);
  }
  std::printf("link process sequence %u: %zu steps in %.1f s, %zu invariant(s) broken\n", seed,
              o.steps.size(), static_cast<double>(o.elapsed.count()) / 1000.0, o.violations.size());
  if (const char* verbose = std::getenv("ZEVA_LINK_SEQ_VERBOSE"); verbose && *verbose == '1' && !o.failed())
    std::printf("%s", o.report().c_str());
  if (o.failed()) {
    if (const char* logs = std::getenv("ZEVA_LINK_SEQ_LOGS"); logs && *logs) {
      const std::string kept = std::string(logs) + "/link-process-sequence-" + std::to_string(seed);
      testsupport::writeFile(kept + ".log", testsupport::readFile(o.log));
      testsupport::writeFile(kept + "-manager.log",
                             testsupport::readFile(tempDir() + "/install/Logs/brokla0.log"));
    }
    ADD_FAILURE() << o.report() << "The link's log: " << o.log;
  }
}

INSTANTIATE_TEST_SUITE_P(ProcessSeeds, LinkProcessSequenceTest, testing::ValuesIn(settings().seeds),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// Sequences of real programs that broke an invariant, replayed step by step.
using ProcessReplay = linkseq::Replay;

const std::vector<ProcessReplay> kProcessReplays = linkseq::withSharedReplays({
    // The instrument came back on a new port while no manager ran; the next manager learns
    // of it there, with its serial number.
    {"RebootOntoANewPortWhileTheManagerIsAway",
     {"manager stop", "instrument reboots onto a new port", "manager start", "commands 1"}},
    // The lock went to another application while the manager restarted: it drives the
    // instrument, which serves one connection at a time.
    {"OtherApplicationDrivesTheInstrumentItTook",
     {"manager stop", "manager start forgetting every lock", "other application takes the lock",
      "commands 1"}},
    // An abort with no manager to post it to.
    {"AbortWithNoManager", {"manager stop", "abort"}},
    // The data reader reads after the lock went to another application: refused, and no
    // connection made to the instrument for it.
    {"DataReadAfterTheLockWentToAnotherApplication",
     {"manager stop", "manager start forgetting every lock", "other application takes the lock",
      "data reader reads 1 scan line"}},
    // Another application asks for the lock as the manager restarts, and drives the
    // instrument while this process makes no call; then we stay idle, and command.
    {"IdleHolderAcrossAManagerRestartThatGaveTheLockAway",
     {"manager restarts forgetting every lock while another application asks for the lock",
      "stay idle for 2 relink paces", "commands 1"}},
    // The same at a manager that keeps locks: the other application is refused, and we
    // command on.
    {"IdleHolderAcrossAManagerRestartThatKeptTheLock",
     {"manager restarts while another application asks for the lock", "stay idle for 2 relink paces",
      "commands 1"}},
    // Another instrument announces our serial number and is listed first; ours where it was.
    // The link stays with ours: nothing reaches the other.
    {"ListedTwiceTheOtherFirst",
     {"manager stop", "manager start listing the instrument twice", "commands 1", "status pass", "initialise",
      "commands 1"}},
    // A manager started while the instrument is stopped does not list it: the gate refuses at
    // once, with no connect and no rest; a manager that lists it again.
    {"ManagerBackWithoutTheInstrument",
     {"manager stop", "manager start without the instrument", "commands 1", "data reader reads 1 scan line",
      "status pass", "manager start", "commands 1"}},
    // A second download while the first waits for its reboot is refused at once; the status
    // pass meanwhile leaves the reboot to the first, which returns 0. Its boot holds a restart
    // even right after an initialisation.
    {"SecondDownloadWhileTheFirstWaitsForItsReboot",
     {"initialise", "download with a second download on another thread and a status pass at the reboot",
      "status pass", "commands 1"}},
    // ... and one after a restart that is still held: the download is not refused, but sets nothing
    // up, so the restart stays held until the heal's initialisation takes it up.
    {"ADownloadAfterARestartLeavesItHeld",
     {"initialise", "instrument reboots", "commands 1",
      "download with a second download on another thread and a status pass at the reboot", "status pass",
      "commands 1", "heal and check"}},
    // A manager that does not list the hung instrument, asked again and again by an initialisation
    // that waits for it, restarts just after, and gives the lock to another application: the
    // relinker, whose pause was under way, looks for the new manager when it ends (not after a
    // second pause) and lets go of the instrument in time for the other application.
    {"AManagerRestartDuringTheRelinkersPauseLetsTheOtherApplicationDriveInTime",
     {"command time-out 7500 ms", "manager stop", "commands 1", "instrument hangs",
      "manager start forgetting every lock", "initialise", "instrument resumes",
      "manager restarts forgetting every lock while another application asks for the lock"}},
    // Lines sent to a hung instrument reach its log when it resumes: they are the commands' before
    // its resume, not the refused calls' of another user during the next run.
    {"LinesSentToAHungInstrumentAreLoggedWhenItResumes",
     {"command time-out 2000 ms", "manager stop", "instrument hangs", "commands 3", "manager start",
      "initialise", "instrument resumes", "two users, the first running 2 commands"}},
    // The instrument restarts during a run: the run's commands get 660, the status pass waits
    // for the run's end to take the reboot.
    {"InstrumentRestartsMidRun", {"run of 3 commands, the instrument rebooting mid-run", "commands 1"}},
    // An initialisation, then the lock goes to another application as the manager restarts,
    // and comes free again: the lock is ours again only after an initialisation, so the
    // command before one is refused.
    {"ALockLostInARestartIsNotTakenBackByACommand",
     {"command time-out 7000 ms", "initialise",
      "manager restarts forgetting every lock while another application asks for the lock",
      "other application gives the lock back", "commands 2"}},
    // Another application takes the lock of an instrument that hangs: nobody can drive it,
    // and our command is refused with nothing sent.
    {"AnotherApplicationTakesTheLockOfAHungInstrument",
     {"manager stop", "manager start forgetting every lock", "instrument hangs",
      "other application takes the lock", "commands 1"}},
    // A manager back from a restart answers late while a command waits at the gate for it to
    // confirm our lock: admitted with less than half its time-out left, the command is not
    // sent (603); admitted early, it goes out and gets its answer.
    {"ACommandAdmittedLateAtTheGateIsNotSent",
     {"command time-out 4000 ms", "manager start slow 3200", "commands 1", "manager start slow 600",
      "commands 1"}},
    // Two users of the scanner in this process: the second's run start, initialisation and
    // download during the first's run are refused, its end of that run ends nothing; the
    // first's end, half-way through, does.
    {"TwoUsersOfOneScanner", {"two users, the first running 3 commands and released mid-run", "commands 1"}},
    // A run whose end meets a restart of the instrument, announced or not, under its data flush
    // or under its last command waiting for its answer: no step of the end that met it reports
    // success; an announced one is held (660) until an initialisation, the first status pass after
    // the run takes the reboot, and an initialisation recovers.
    {"RunEndMeetsARestart",
     {"run of 2 commands, its end meeting an announced restart at its data flush", "commands 1",
      "run of 1 command, its end meeting an unannounced restart at its last command", "commands 1",
      "run of 1 command, its end meeting an announced restart at its last command", "commands 1",
      "run of 1 command, its end meeting an unannounced restart at its data flush", "commands 1"}},
    // A run met a restart; the manager restarts and does not list the instrument yet, so the
    // initialisation is refused before its steps; it lists it again: the restart is still held,
    // and the next run may not drive the instrument until an initialisation ran all its steps.
    {"AnInitialisationRefusedBeforeItsStepsLeavesTheRestartHeld",
     {"initialisation refused (the manager not listing the instrument) after a run met an announced restart, "
      "then a run"}},
    // ... and so does one that fails in its steps (the instrument refuses its fast stage's motor).
    {"AnInitialisationFailingInItsStepsLeavesTheRestartHeld",
     {"initialisation refused (a step failing) after a run met an announced restart, then a run"}},
    // After a run met a restart, a Connect opens the restarted instrument and leaves it waiting for
    // its initialisation; the scanner's second instrument, used before, is untouched by it.
    {"AConnectAfterARestartOpensItAndAnotherInstrumentIsUntouched",
     {"disconnect and connect after a run met a restart, the second instrument connected before"}},
    // The instrument restarts after its reply to an initialisation's first motor command: the
    // initialisation never says it set the instrument up.
    {"ARestartDuringAnInitialisationFailsIt", {"restart during an initialisation, announced"}},
    // The instrument, set up by an initialisation, goes while idle; a command meets the end; an
    // initialisation then sets it up again: the end is not asked about after it.
    {"AnEndBeforeAnInitialisationIsNotAskedAboutAfterIt",
     {"heal and check", "instrument drops", "commands 1", "heal and check"}},
    // The scanner's instrument killed and started again while it is initialised and idle: held
    // until an initialisation, whether the manager announces it or not.
    {"ARestartOfTheIdleScannersInstrumentIsHeld", {"restart of the idle scanner's instrument, announced"}},
    // The instrument killed and started again while the manager is silent, after an
    // initialisation: the heal's initialisation finds the ended connection at its first step,
    // before any of its steps reached the instrument, and takes the restart up.
    {"AnEndTheInitialisationFindsAtItsFirstStepIsItsToTakeUp",
     {"command time-out 4500 ms", "initialise", "instrument drops", "manager silent", "manager normal",
      "manager silent", "heal and check"}},
    // ... and a service process's calls and a download reach it meanwhile.
    {"TheServiceInterfaceAndADownloadAfterARestart",
     {"the service interface's calls after an announced restart of the idle scanner's instrument, then a "
      "download"}},
    // ... or, in a process whose status thread runs (as the automation object and the window have
    // it), is learnt of by that thread, which takes it up; a second Initialize is answered by it.
    {"ARestartWithTheStatusThreadRunningUnannouncedAndInitializeAskedAgain",
     {"restart of the scanner's instrument, unannounced, with its status thread running, Initialize asked "
      "again during the initialisation after it"}},
    // ... and a second initialisation request, and other threads' calls, during the initialisation
    // that takes an announced restart up: it is answered by it, and they reach nothing.
    // Two users' runs through their own automation objects on the process's shared scanner: a start
    // refused because the other's run or another operation holds the instrument is an error.
    {"RunStartsThroughTheAutomationObjects",
     {"two users' runs of 2 commands through their automation objects", "commands 1"}},
    {"ASecondInitialisationRequestDuringARestartsInitialisation",
     {"initialise", "instrument reboots",
      "initialise, with a second request, a command and a resume and a command from other threads during it",
      "commands 1"}},
    // ... or as it answers the last step, its boot told before that answer reaches the link: only
    // the initialisation's finish can tell.
    {"ARestartAsTheLastStepAnswersFailsTheInitialisation",
     {"restart as an initialisation's last step answers, announced before the answer"}},
    // Two channels of this process: each takes a lock of its own, a lock the manager gives to another
    // application is lost for both (each one's command and resume refused, sending nothing), and
    // another application asking while either is open is refused; with the last one closed it gets it.
    {"TwoChannelsTheSequencesClosedFirst",
     {"on the channel: a second channel, the sequence's closed first while another application asks for "
      "the lock"}},
    {"TwoChannelsTheSecondClosedFirst",
     {"on the channel: a second channel, closed first while another application asks for the lock"}},
    // The instrument moved while no manager ran, and the next manager lists its serial number at
    // another place too: the link takes neither, and after a heal the operator connects again.
    {"AMoveWhileNoManagerRanThenADoubleListing",
     {"manager stop", "instrument reboots onto a new port", "manager start listing the instrument twice",
      "commands 1", "heal and check"}},
    // An initialisation while no manager ran; the next one forgot the lock, and another application
    // took it before the link asked again and gave it back: the link sends nothing until an
    // initialisation takes the lock again.
    {"AnInitialisationWhileNoManagerRanThenTheLockLostAndGivenBack",
     {"manager stop", "initialise", "manager start forgetting every lock", "other application takes the lock",
      "other application gives the lock back", "commands 2", "heal and check"}},
    // Instruments without serial numbers, known by their addresses: one restarts while another
    // application holds another, which nothing of ours reaches; one comes back at a new port a new
    // manager hands out: each one's restart is held until an initialisation.
    {"InstrumentsWithoutSerialNumbers",
     {"restart of an instrument without a serial number beside another that another application holds, "
      "taken before the restart",
      "instrument without a serial number back at a new port, connected again there"}},
    // Another instrument without a serial number reboots while the scanner holds one, and the manager
    // tells this process of it: the event is not the open instrument's (no question goes to it, the
    // channel still names it, its command succeeds), and nothing of ours reaches the other.
    {"AnotherNamelessInstrumentsRebootIsNotTheOpenOnes",
     {"reboot of another instrument without a serial number while the scanner holds the second",
      "reboot of another instrument without a serial number while the scanner holds the third"}},
    // A Disconnect after an initialisation leaves the instrument unwatched; it restarts (announced to
    // nobody here, or not) or does not; at the Connect again the question goes first: a restart is held
    // until an initialisation, a set-up it kept holds nothing.
    {"AConnectAfterAnUnwatchedRestartAsksFirst",
     {"disconnect, a restart announced to nobody here, connect again",
      "disconnect, an unannounced restart, connect again to the second instrument",
      "disconnect, no restart, connect again"}},
    // The instrument restarts and stays away past a command's reconnect, so the ended connection is
    // not asked about; back, its initialisation fails at its step: the restart stays held.
    {"AnEndTheQuestionCouldNotReachOutlivesAFailingInitialisation",
     {"restart at the link: an unannounced restart, the instrument away longer than a reconnect, an "
      "initialisation failing at a step"}},
    // ... and, back, a manager started again answers nothing at first: an initialisation refused before
    // its steps leaves the question due, and it goes before the command once the manager answers.
    {"AnEndTheQuestionCouldNotReachOutlivesARefusedInitialisation",
     {"restart at the link: an unannounced restart, the instrument away longer than a reconnect, an "
      "initialisation refused (a manager started again answering nothing)"}},
    // A status pass while the instrument is away, with the lock another application's: the
    // manager answers it only once its own wait for the instrument ends, past the command's
    // time-out. The holder gives the lock back and the instrument returns: the initialisation
    // waits for that owed answer and takes the lock, rather than leaving it to anyone.
    {"AnInitialisationWaitsForAStatusAnswerOwedWhileTheInstrumentWasAway",
     {"command time-out 2000 ms",
      "manager restarts forgetting every lock while another application asks for the lock",
      "instrument drops", "status pass", "heal and check"}},
});

class LinkProcessReplayTest : public testsupport::ZevaTest,
                              public testing::WithParamInterface<ProcessReplay> {};

TEST_P(LinkProcessReplayTest, KeepsTheLinksInvariants) {
  std::vector<Step> steps;
  for (const std::string& line : GetParam().steps) {
    const auto s = Step::parse(line);
    ASSERT_TRUE(s) << "not a step: " << line;
    steps.push_back(*s);
  }
  // A loopback address of the replay's own.
  std::size_t at = 0;
  while (std::string_view(kProcessReplays[at].name) != GetParam().name) ++at;
  linkseq::Outcome o;
  {
    ProcessSequence sequence(tempDir(), "127.0.4." + std::to_string(2 + at), std::nullopt);
    o = sequence.run(nullptr, &steps);
  }
  if (const char* verbose = std::getenv("ZEVA_LINK_SEQ_VERBOSE"); verbose && *verbose == '1' && !o.failed())
    std::printf("%s", o.report().c_str());
  // ZEVA_LINK_SEQ_LOGS=<folder>: the link's and the manager's logs of a failed replay are kept there.
  if (const char* logs = std::getenv("ZEVA_LINK_SEQ_LOGS"); logs && *logs && o.failed()) {
    const std::string kept = std::string(logs) + "/link-process-replay-" + GetParam().name;
    testsupport::writeFile(kept + ".log", testsupport::readFile(o.log));
    testsupport::writeFile(kept + "-manager.log",
                           testsupport::readFile(tempDir() + "/install/Logs/brokla0.log"));
    // And what each program said.
    for (const auto& entry : std::filesystem::directory_iterator(tempDir()))
      if (const std::string ext = entry.path().extension().string(); ext == ".out" || ext == ".err")
        testsupport::writeFile(kept + "-" + entry.path().filename().string(),
                               testsupport::readFile(entry.path().string()));
  }
  EXPECT_FALSE(o.failed()) << o.report() << "The link's log: " << o.log;
}

INSTANTIATE_TEST_SUITE_P(ProcessFaults, LinkProcessReplayTest, testing::ValuesIn(kProcessReplays),
                         [](const testing::TestParamInfo<ProcessReplay>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e_test
