// The initialisation steps (synchronous and in the status thread) and the status thread's
// state table, on the simulated instrument and board. The status thread's 3000 ms pauses
// are held by the test clock, so the test decides when each pass runs; every other wait
// passes at once.
#include "devices/ScannerInit.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ScannerBoardFixture.h"
#include "devices/DeviceErrors.h"
#include "link/LinkState.h"
#include "link/MessageTable.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr auto kRealLimit = 30s;

// A manual clock on which every sleep passes at once, except the gated ones of threads
// other than the test's: those pause until the test lets them go on.
class GatedClock final : public platform::Clock {
 public:
  GatedClock() : manual_(std::make_shared<platform::ManualClock>()), owner_(std::this_thread::get_id()) {
    manual_->setAutoAdvance(true);
  }

  platform::SteadyTime steadyNow() override { return manual_->steadyNow(); }
  platform::SystemTime systemNow() override { return manual_->systemNow(); }
  void sleepFor(std::chrono::nanoseconds d) override {
    if (std::this_thread::get_id() != owner_ && gated(d)) pause(d);
    manual_->sleepFor(d);
  }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::SteadyTime deadline, const std::function<bool()>& pred) override {
    return manual_->waitUntil(cv, lock, deadline, pred);
  }

  void gate(std::chrono::milliseconds d) {
    std::lock_guard lock(m_);
    gated_.insert(d);
  }
  void ungate(std::chrono::milliseconds d) {
    std::lock_guard lock(m_);
    gated_.erase(d);
  }
  // Waits (in real time, bounded) until a thread pauses.
  bool waitForPause() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kRealLimit, [&] { return arrived_ > released_; });
  }
  // Lets the paused thread go on.
  void release() {
    std::lock_guard lock(m_);
    if (arrived_ > released_) ++released_;
    cv_.notify_all();
  }
  // Lets the paused thread go on and waits until it pauses again.
  bool step() {
    release();
    return waitForPause();
  }
  // From now on nothing pauses.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::chrono::nanoseconds lastPause() const {
    std::lock_guard lock(m_);
    return last_;
  }
  int pauses(std::chrono::milliseconds d) const {
    std::lock_guard lock(m_);
    const auto it = counts_.find(d);
    return it == counts_.end() ? 0 : it->second;
  }
  platform::ManualClock& manual() { return *manual_; }

 private:
  bool gated(std::chrono::nanoseconds d) {
    std::lock_guard lock(m_);
    return !open_ && gated_.count(std::chrono::duration_cast<std::chrono::milliseconds>(d)) &&
           std::chrono::duration_cast<std::chrono::milliseconds>(d) == d;
  }
  void pause(std::chrono::nanoseconds d) {
    std::unique_lock lock(m_);
    const long ticket = ++arrived_;
    last_ = d;
    ++counts_[std::chrono::duration_cast<std::chrono::milliseconds>(d)];
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || released_ >= ticket; });
  }

  std::shared_ptr<platform::ManualClock> manual_;
  const std::thread::id owner_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::set<std::chrono::milliseconds> gated_{kStatusCycle};
  std::map<std::chrono::milliseconds, int> counts_;
  long arrived_ = 0;
  long released_ = 0;
  bool open_ = false;
  std::chrono::nanoseconds last_{0};
};

struct GatedClockHolder {
  std::shared_ptr<GatedClock> clock = std::make_shared<GatedClock>();
};

template <typename Pred>
bool waitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kRealLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class ScannerInitTest : protected GatedClockHolder, public ScannerBoardTest {
 protected:
  ScannerInitTest() : ScannerBoardTest(clock) {
    redLaserAtTarget();
    forget();
  }
  ~ScannerInitTest() override {
    releaseReplies();
    scanner.StopStatusThread();
    clock->open();
    EXPECT_TRUE(waitFor([&] { return !scanner.IsStatusThreadRunning(); }));
  }

  CScanDataPort& port() { return scanner.GetDataPort(); }
  tagScannerState state() const { return const_cast<CScanner&>(scanner).GetScannerState(); }

  // Starts the thread and waits for the end of its first pass (Offline to Initializing).
  void start() {
    scanner.StartStatusThread();
    ASSERT_TRUE(clock->waitForPause());
  }
  // One more pass (more when a state change lets the next one follow at once).
  void pass() { ASSERT_TRUE(clock->step()); }
  // The instrument restarts as a real one does (forgetting what the initialisation set up), is
  // back, and the manager announces it.
  void restartAnnounced() {
    const int reboots = sim.reboots();
    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(sim.waitForReboots(reboots + 1));
    ASSERT_TRUE(manager.waitForEventClients(1));
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
  }
  // A ready scanner with its status thread restarts, announced: the initialisation the status
  // thread begins for it holds the channel, paused where it waits for the lasers.
  void restartsInitialisationWaitsForTheLasers() {
    scanner.SetAutoInit(true);
    toReady();
    ASSERT_TRUE(manager.waitForEventClients(1));
    okSim_ForceStatusBits(1, 0, PortCtrlStatus::kLaserReady_G);
    clock->gate(kLasingPoll);
    restartAnnounced();
    for (int i = 0; i < 4 && clock->lastPause() != kLasingPoll; ++i) pass();
    ASSERT_EQ(clock->lastPause(), kLasingPoll);
    ASSERT_TRUE(scanner.IsInitializing());
  }
  // Passes until the state is `s` (at most `limit` pauses).
  void passUntil(tagScannerState s, int limit = 12) {
    for (int i = 0; i < limit && state() != s; ++i) pass();
    ASSERT_EQ(state(), s);
  }
  // A settled red laser: its power is the calibration target wherever the half-wave plate
  // stands, so the warm-up check finds it inside its range.
  void redLaserAtTarget() {
    bool derated = false;
    const double target = scanner.GetLaserCalibrationTargets(true, derated, true);
    const int pd = scanner.LaserPowerToPD(true, target);
    okSim_SetRedLaser(pd, pd, 0.01);
  }
  // Started, initialised and warming up: the thread pauses after the pass that follows
  // the one that entered Warming. The green laser is kept from getting ready.
  void toWarming() {
    okSim_ForceStatusBits(1, 0, PortCtrlStatus::kLaserReady_G);
    start();
    pass();
    ASSERT_EQ(state(), kStateWarming);
  }
  // Lets the green laser's READY bit show and passes until the warm-up check finds both
  // lasers ready. The checks come every fifth pass (15 s apart): the first sees the bit,
  // the one that finds it held for its stable time (30 s) passes.
  void warmUpUntilReady() {
    okSim_ForceStatusBits(1, 0, 0);
    passUntil(kStateReady, kPassesUntilReady);
  }
  void toReady() {
    toWarming();
    warmUpUntilReady();
    pass();  // the pass that enters Ready
  }
  static constexpr int kPassesUntilReady = 20;
  int warmupChecks() const { return logCount("Check Laser WarmingUp Status"); }
  bool doorLocked() const { return devices.autoloader->doorLocked(); }
  std::string statusText() { return scanner.GetStatusMsg(); }
};

// ---- initialisation on the caller's thread ---------------------------------------------------

TEST_F(ScannerInitTest, InitializeSyncRunsTheStepsWithoutLasersAndEndsReady) {
  scanner.SetInitRequested(true);
  scanner.InitializeSync();

  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(scanner.GetStatusMsgId(), 3003u);
  EXPECT_FALSE(scanner.IsInitRequested());
  EXPECT_FALSE(scanner.IsStatusThreadEnabled());
  EXPECT_TRUE(doorLocked());
  const auto sent = lines();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "lockdoor");
  EXPECT_EQ(sent.back(), "bcrlasercontrol 0");
  EXPECT_THAT(linesOf("initmotor").front(), "initmotor 0x4000001 1");
  EXPECT_THAT(log(), HasSubstr("InitStep: Skip turn on lasers!"));
  EXPECT_THAT(log(), Not(HasSubstr("InitStep: Turn on Green laser")));
  EXPECT_NEAR(boardVoltage(kRedPMT), 6000, 10);
  EXPECT_NEAR(boardVoltage(kGreenPMT), 6000, 10);
  // The steps in their order, each announced before it acts.
  const std::string all = log();
  std::size_t at = 0;
  for (const char* step :
       {"Scanner Initialization started.", "InitStep: Block lasers", "InitStep: Get scanner Model",
        "InitStep: Initialize Fast-Stage", "InitStep: Skip turn on lasers!", "InitStep: Set Red PMT Voltage",
        "InitStep: Set Green PMT Voltage", "InitStep: Check Red PMT Voltage",
        "InitStep: Check Green PMT Voltage", "InitStep: Eject Carousel",
        "InitStep: Turn off Barcode Reader Laser", "Initialization completed."}) {
    const std::size_t found = all.find(step, at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
}

// An instrument set up as an initialisation leaves it (zevasim --homed: every motor set up, the
// arm retracted at the holder) restarts and forgets its motors: the initialisation sets it up
// again, the slow stage homed before the arm leaves the holder.
TEST_F(ScannerInitTest, InitializeSyncSetsUpAnInstrumentThatRestartedAfterItWasSetUp) {
  devices.motors->homeAll();
  const int reboots = sim.reboots();
  ASSERT_TRUE(sim.restart());
  ASSERT_TRUE(sim.waitForReboots(reboots + 1));
  EXPECT_EQ(thrown([&] { scanner.InitializeSync(); }), 0) << log();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(devices.motors->axis(Motors::kArm).location, Motors::kArmAtHolder);
  for (auto id : {Motors::kSlowStage, Motors::kVCStage, Motors::kCarousel, Motors::kArm})
    EXPECT_EQ(devices.motors->readyToMove(id), 0) << std::hex << id;
}

TEST_F(ScannerInitTest, AFailedInitializeSyncUnlocksTheDoorExceptAfterATimeOut) {
  // A failing fast-stage initialisation.
  sim.injectFault("initmotor", {zevasim::Fault::Kind::errorStatus, 0x1B, 1});
  EXPECT_EQ(thrown([&] { scanner.InitializeSync(); }), 4096 + 0x1B);
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(scanner.GetStatusMsgId(), static_cast<unsigned>(4096 + 0x1B));
  EXPECT_EQ(lines().back(), "unlockdoor");
  EXPECT_FALSE(doorLocked());
  EXPECT_THAT(logLine("Initialization failed."), HasSubstr("ERROR: "));
  EXPECT_FALSE(scanner.IsStatusThreadEnabled());

  // A command that times out leaves the door locked.
  forget();
  holdReplies("initmotor");
  auto result = std::async(std::launch::async, [&] { return thrown([&] { scanner.InitializeSync(); }); });
  ASSERT_TRUE(waitFor([&] { return !linesOf("initmotor").empty(); }));
  LinkTest::driveUntilReady(clock->manual(), result);
  releaseReplies();
  EXPECT_EQ(result.get(), movrak::kErrTimedOut);
  EXPECT_EQ(state(), kStateError);
  EXPECT_TRUE(linesOf("unlockdoor").empty());
  EXPECT_TRUE(doorLocked());
}

TEST_F(ScannerInitTest, InitializeSyncLeavesARunningStatusThreadRunning) {
  start();
  ASSERT_TRUE(scanner.IsStatusThreadEnabled());
  scanner.InitializeSync();
  EXPECT_TRUE(scanner.IsStatusThreadEnabled());
  EXPECT_TRUE(scanner.IsStatusThreadRunning());
  pass();  // the thread still makes its passes

  // A stop while it runs is not undone by its end.
  forget();
  holdReplies("bcrlasercontrol");
  auto result = std::async(std::launch::async, [&] { return thrown([&] { scanner.InitializeSync(); }); });
  ASSERT_TRUE(waitFor([&] { return !linesOf("bcrlasercontrol").empty(); }));
  scanner.StopStatusThread();
  releaseReplies();
  EXPECT_EQ(result.get(), movrak::kErrInitAborted);
  EXPECT_FALSE(scanner.IsStatusThreadEnabled());
  clock->release();
  EXPECT_TRUE(waitFor([&] { return !scanner.IsStatusThreadRunning(); }));
}

// ---- the status thread's life --------------------------------------------------------------

TEST_F(ScannerInitTest, StartingTwiceStartsOneThreadAndOnlyRequestsAnotherInitialisation) {
  start();
  EXPECT_EQ(state(), kStateInitializing);
  EXPECT_TRUE(scanner.IsStatusThreadRunning());
  scanner.StartStatusThread();
  EXPECT_TRUE(scanner.IsInitRequested());
  EXPECT_EQ(logCount("Registering interest in event: 0x1"), 1);

  scanner.StopStatusThread();
  clock->release();
  ASSERT_TRUE(waitFor([&] { return !scanner.IsStatusThreadRunning(); }));
  EXPECT_EQ(logCount("Unregistering interest in event: 0x1"), 1);
  // Stopped, it starts anew.
  start();
  EXPECT_EQ(logCount("Registering interest in event: 0x1"), 2);
}

TEST_F(ScannerInitTest, TheFirstPassesInitialiseWithLasersAndSelfTestThenWarmUp) {
  start();
  EXPECT_EQ(state(), kStateInitializing);
  EXPECT_EQ(scanner.GetStatusMsgId(), 3001u);
  pass();
  EXPECT_EQ(state(), kStateWarming);
  EXPECT_EQ(scanner.GetStatusMsgId(), 3005u);
  EXPECT_EQ(scanner.GetErrorId(), 0);
  EXPECT_FALSE(scanner.IsInitRequested());
  EXPECT_TRUE(doorLocked());
  EXPECT_THAT(log(),
              HasSubstr("---------------------- Scanner Initialization started ----------------------"));
  EXPECT_THAT(log(),
              HasSubstr("---------------------- Scanner Initialization completed ----------------------"));
  // Both lasers lase at once: the wait ends after its first poll.
  EXPECT_EQ(logCount("Detected Red laser is lasing [current power = "), 1);
  EXPECT_EQ(logCount("Detected Green laser is lasing [current power = "), 1);
  EXPECT_THAT(log(), Not(HasSubstr("when waiting for laser being lasing")));
  EXPECT_THAT(log(), HasSubstr("-------------------SelfTest Complete------------------------"));
  EXPECT_EQ(logCount("BEGIN FUNCTION SELFTEST"), 1);
  EXPECT_EQ(logCount("END FUNCTION SELFTEST"), 1);
  EXPECT_THAT(log(), Not(HasSubstr("<SelfTest::ScanDataPort> Current")));  // the self test skips the lasers
  EXPECT_EQ(linesOf("bcrlasercontrol").size(), 1u);
}

TEST_F(ScannerInitTest, TheLasingWaitGivesUpAfterThreeHundredPollsWithoutFailing) {
  okSim_ForcePd(1, 0);
  okSim_ForcePd(0, 0);
  const auto before = clock->steadyNow();
  start();
  pass();
  EXPECT_EQ(state(), kStateWarming);
  EXPECT_EQ(logCount("<DoInitSteps> Timed out when waiting for laser being lasing"), 1);
  EXPECT_EQ(logCount("laser is lasing"), 0);
  EXPECT_GE(clock->steadyNow() - before, 300s);
}

TEST_F(ScannerInitTest, ALaserSwitchedOffDuringTheLasingWaitEndsTheWaitNotTheInitialisation) {
  okSim_ForcePd(1, 0);
  port().SendLaserPowerOnOffCmd(true, false);  // no settling pause when the set point is made
  clock->gate(kLasingPoll);
  start();
  clock->release();
  ASSERT_TRUE(clock->waitForPause());
  ASSERT_EQ(clock->lastPause(), kLasingPoll);
  port().SendLaserPowerOnOffCmd(false, true);
  clock->ungate(kLasingPoll);
  pass();
  EXPECT_EQ(state(), kStateLasersOff);
  EXPECT_EQ(
      logCount("<DoInitSteps> Detected one fo the laser is turned OFF during waiting for laser being lasing"),
      1);
  EXPECT_EQ(logCount("<DoInitSteps> Failed to record (at least one) laser start lasing time"), 1);
  EXPECT_THAT(log(),
              HasSubstr("---------------------- Scanner Initialization completed ----------------------"));
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrRedLaserOff);
}

TEST_F(ScannerInitTest, AStopDuringTheLasingWaitEndsItAtOnceWithTheDoorUnlocked) {
  okSim_ForcePd(1, 0);
  okSim_ForcePd(0, 0);
  port().SendLaserPowerOnOffCmd(true, false);
  clock->gate(kLasingPoll);
  start();
  clock->release();
  ASSERT_TRUE(clock->waitForPause());
  ASSERT_EQ(clock->lastPause(), kLasingPoll);

  scanner.StopStatusThread();
  clock->release();
  ASSERT_TRUE(waitFor([&] { return !scanner.IsStatusThreadRunning(); }));
  EXPECT_EQ(clock->pauses(kLasingPoll), 1);
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrInitAborted);
  EXPECT_EQ(scanner.GetStatusMsgId(), static_cast<unsigned>(movrak::kErrInitAborted));
  EXPECT_THAT(logLine("Scanner initialization aborted."), HasSubstr("ERROR: "));
  EXPECT_THAT(logLine("Scanner Initialization failed."), HasSubstr("ERROR: "));
  EXPECT_THAT(log(), Not(HasSubstr("when waiting for laser being lasing")));
  EXPECT_THAT(log(), Not(HasSubstr("InitStep: Set Red PMT Voltage")));
  EXPECT_EQ(linesOf("unlockdoor").size(), 1u);
  EXPECT_FALSE(doorLocked());
  // The thread left after a pass that changed the state: it gave the command mutex back.
  ASSERT_TRUE(scanner.GetComm().LockComm());
  scanner.GetComm().UnlockComm();
  EXPECT_THAT(log(), Not(HasSubstr("WAIT_ABANDONED")));
}

TEST_F(ScannerInitTest, AnInitialisationAbortedAtAStepCheckUnlocksTheDoor) {
  // The stop arrives while the fast stage initialises; the check after it ends the steps.
  holdReplies("initmotor");
  scanner.StartStatusThread();
  ASSERT_TRUE(clock->waitForPause());
  clock->release();
  ASSERT_TRUE(waitFor([&] { return !linesOf("initmotor").empty(); }));
  scanner.StopStatusThread();
  releaseReplies();
  ASSERT_TRUE(waitFor([&] { return !scanner.IsStatusThreadRunning(); }));
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrInitAborted);
  EXPECT_EQ(linesOf("unlockdoor").size(), 1u);
  EXPECT_FALSE(doorLocked());
  EXPECT_THAT(log(), Not(HasSubstr("InitStep: Turn on Green laser")));
  EXPECT_TRUE(linesOf("bcrlasercontrol").empty());
}

TEST_F(ScannerInitTest, AnInitialisationThatTimesOutLeavesTheDoorLocked) {
  holdReplies("initmotor");
  start();
  clock->release();
  ASSERT_TRUE(waitFor([&] { return !linesOf("initmotor").empty(); }));
  // The stage's 30 s pass without an answer.
  ASSERT_TRUE(waitFor([&] {
    clock->manual().advance(1s);
    return state() == kStateError;
  }));
  releaseReplies();
  ASSERT_TRUE(clock->waitForPause());
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrTimedOut);
  EXPECT_EQ(statusText(), "Fatal System Error.\r\nCommand timed out.");
  EXPECT_TRUE(linesOf("unlockdoor").empty());
  EXPECT_TRUE(doorLocked());
}

// ---- the state table -------------------------------------------------------------------------

TEST_F(ScannerInitTest, TheWarmUpCheckIsFirstMadeOnTheFifthPassAfterEnteringWarming) {
  // Warming was entered by pass 2 and pass 3 followed at once; the thread pauses after 4.
  toWarming();
  std::vector<int> checks{warmupChecks()};
  for (int passNo = 5; passNo <= 13; ++passNo) {
    pass();
    checks.push_back(warmupChecks());
  }
  // After passes 4 to 13: the first check on pass 7, the next on pass 12.
  EXPECT_THAT(checks, ElementsAre(0, 0, 0, 1, 1, 1, 1, 1, 2, 2));
  EXPECT_EQ(state(), kStateWarming);
  EXPECT_EQ(devices.controller->leds(), (std::array<unsigned, 4>{0, 0, 0, 0}));
}

TEST_F(ScannerInitTest, WarmingBecomesReadyWhenTheCheckPassesAndTheLEDsSayReady) {
  toWarming();
  warmUpUntilReady();
  // The first check sees the green READY bit, the second finds it not yet held for its
  // stable time, the third finds both ready; until then Warming stays, red ready or not.
  EXPECT_EQ(warmupChecks(), 3);
  EXPECT_EQ(logCount("Green laser got its first READY flag set - start stability waiting"), 1);
  EXPECT_EQ(logCount("Red laser is ready, Green laser is still warming."), 2);
  EXPECT_THAT(log(), HasSubstr("Detected Green laser is ready. Stablilty measuring"));
  EXPECT_EQ(scanner.GetStatusMsgId(), 3003u);
  EXPECT_EQ(devices.controller->leds(), (std::array<unsigned, 4>{1, 0, 3, 1}));
  EXPECT_THAT(log(), HasSubstr("<StatusProc::StateWarming> Lasers are ready."));
  pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(statusText(), "Scanner ready.");
}

TEST_F(ScannerInitTest, ALaserPowerSwitchedOffInWarmingOrReadyGivesLasersOff) {
  const struct {
    const char* what;
    bool red;
    bool green;
    int error;
    const char* line;
  } cases[] = {
      {"green off", true, false, movrak::kErrGreenPowerOff, "Detected green laser power switched OFF."},
      {"red off", false, true, movrak::kErrRedLaserOff, "Detected red laser power switched OFF."},
      {"both off", false, false, movrak::kErrRedLaserOff, "Detected both laser powers switched OFF."},
  };
  toWarming();
  for (const tagScannerState from : {kStateWarming, kStateReady}) {
    const std::string where = from == kStateWarming ? "StateWarming" : "StateReady";
    for (const auto& c : cases) {
      SCOPED_TRACE(where + ": " + c.what);
      if (from == kStateReady) {
        warmUpUntilReady();
        pass();
      }
      ASSERT_EQ(state(), from);
      if (!c.red) port().SendLaserPowerOnOffCmd(false, true);
      if (!c.green) port().SendLaserPowerOnOffCmd(false, false);
      pass();
      EXPECT_EQ(state(), kStateLasersOff);
      EXPECT_EQ(scanner.GetErrorId(), c.error);
      EXPECT_EQ(scanner.GetStatusMsgId(), 3006u);
      EXPECT_EQ(logCount("<StatusProc::" + where + "> " + c.line), 1);
      // Both on again, the green laser not ready yet: back to Warming.
      okSim_ForceStatusBits(1, 0, PortCtrlStatus::kLaserReady_G);
      port().SendLaserPowerOnOffCmd(true, true);
      port().SendLaserPowerOnOffCmd(true, false);
      passUntil(kStateWarming);
      EXPECT_EQ(devices.controller->leds(), (std::array<unsigned, 4>{1, 1, 3, 1}));
      EXPECT_EQ(scanner.GetStatusMsgId(), 3005u);
    }
  }
}

TEST_F(ScannerInitTest, LasersOffWaitsForBothPowersAndMayGoStraightToReady) {
  toReady();
  port().SendLaserPowerOnOffCmd(false, true);
  port().SendLaserPowerOnOffCmd(false, false);
  pass();
  ASSERT_EQ(state(), kStateLasersOff);
  pass();
  EXPECT_EQ(state(), kStateLasersOff);  // neither on: nothing
  port().SendLaserPowerOnOffCmd(true, true);
  pass();
  EXPECT_EQ(state(), kStateLasersOff);
  EXPECT_THAT(log(), HasSubstr("<StatusProc::StateLasersOff> Detected only Red laser power switched ON."));
  const int checks = warmupChecks();
  const auto leds = devices.controller->leds();
  port().SendLaserPowerOnOffCmd(true, false);
  // The green laser shows READY again 3 s after its supply: by the next pass, whose
  // check finds both ready (the READY bit was never seen to drop).
  pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(warmupChecks(), checks + 1);
  EXPECT_THAT(log(), HasSubstr("<StatusProc::StateLasersOff> Detected both laser powers switched ON."));
  EXPECT_EQ(devices.controller->leds(), leds);  // not set on this path
}

TEST_F(ScannerInitTest, DuringACarouselRunReadyDoesNotCheckTheLasers) {
  toReady();
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  port().SendLaserPowerOnOffCmd(false, false);
  pass();
  pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(scanner.GetErrorId(), 0);
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  pass();
  EXPECT_EQ(state(), kStateLasersOff);
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrGreenPowerOff);
}

TEST_F(ScannerInitTest, AnInitialisationRequestInReadyOrErrorInitialisesAgain) {
  toReady();
  scanner.StartStatusThread();  // running: only the request
  passUntil(kStateWarming);
  EXPECT_EQ(logCount("---------------------- Scanner Initialization started ----------------------"), 2);
  passUntil(kStateReady, kPassesUntilReady);

  // A failed initialisation stays in Error until it is asked for again.
  sim.injectFault("initmotor", {zevasim::Fault::Kind::errorStatus, 0x1B, 1});
  scanner.SetInitRequested(true);
  passUntil(kStateError);
  EXPECT_EQ(scanner.GetErrorId(), 4096 + 0x1B);
  EXPECT_FALSE(doorLocked());
  EXPECT_THAT(logLine("Scanner Initialization failed."), HasSubstr("ERROR: "));
  pass();
  pass();
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(scanner.GetStatusMsgId(), 3000u);
  scanner.SetInitRequested(true);
  passUntil(kStateWarming);
  EXPECT_EQ(scanner.GetErrorId(), 0);
  EXPECT_TRUE(doorLocked());
  EXPECT_EQ(logCount("---------------------- Scanner Initialization started ----------------------"), 4);
}

// The window asks for an initialisation (the run the instrument's return broke asked for
// one) while the status thread is in the middle of one: the steps under way serve it, and
// the scanner, once ready, stays ready instead of starting over. Should those steps fail,
// the request stands.
TEST_F(ScannerInitTest, ARequestWhileTheStepsRunIsMetByThemUnlessTheyFail) {
  const auto started = [&] {
    return logCount("---------------------- Scanner Initialization started ----------------------");
  };
  const char* const served =
      "Scanner initialization requested while one is in progress: that one serves the request.";
  // The steps pause in their wait for the lasers to lase.
  const auto toTheLasingWait = [&] {
    clock->gate(kLasingPoll);
    for (int i = 0; i < 3 && clock->lastPause() != kLasingPoll; ++i) pass();
    ASSERT_EQ(clock->lastPause(), kLasingPoll);
    ASSERT_TRUE(scanner.IsInitializing());
  };
  okSim_ForceStatusBits(1, 0, PortCtrlStatus::kLaserReady_G);
  start();
  toTheLasingWait();

  scanner.StartStatusThread();  // the request, while the steps run
  clock->ungate(kLasingPoll);
  pass();
  EXPECT_FALSE(scanner.IsInitializing());
  warmUpUntilReady();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_FALSE(scanner.IsInitRequested());
  EXPECT_EQ(started(), 1);
  EXPECT_EQ(logCount(served), 1);

  // Steps that fail did not do what was asked: the request stands, and Error takes it into
  // a new initialisation.
  scanner.SetInitRequested(true);
  toTheLasingWait();  // Ready takes the request into Initializing
  scanner.StartStatusThread();
  sim.injectFault("bcrlasercontrol", {zevasim::Fault::Kind::errorStatus, 0x05, 1});  // the last step
  clock->ungate(kLasingPoll);
  for (int i = 0; i < 12 && started() < 3; ++i) pass();
  EXPECT_EQ(logCount("Scanner Initialization failed."), 1);
  EXPECT_EQ(started(), 3);
  EXPECT_EQ(logCount(served), 2);
}

// Initialize asked for on another thread while the status thread initialises after a restart:
// that initialisation serves the request. The asking thread neither takes it over (its steps
// go on reaching the instrument, and it sets the scanner up) nor starts a second one.
TEST_F(ScannerInitTest, ARequestDuringARestartsInitialisationNeitherFailsNorJoinsIt) {
  const auto started = [&] {
    return logCount("---------------------- Scanner Initialization started ----------------------");
  };
  ASSERT_NO_FATAL_FAILURE(restartsInitialisationWaitsForTheLasers());
  ASSERT_EQ(started(), 2);

  std::async(std::launch::async, [&] { scanner.StartStatusThread(); }).get();
  // A synchronous request waits for it, and is answered by it.
  auto sync = std::async(std::launch::async, [&] {
    try {
      scanner.InitializeSync();
      return 0;
    } catch (int e) {
      return e;
    }
  });
  const char* const waits = "Scanner initialization requested while one is in progress: waiting for it.";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logCount(waits) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(logCount(waits), 1);
  clock->ungate(kLasingPoll);
  pass();
  EXPECT_EQ(sync.get(), 0);
  EXPECT_EQ(logCount("Scanner Initialization started."), 0);  // no steps of its own
  EXPECT_FALSE(scanner.IsInitializing());
  warmUpUntilReady();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(state(), kStateReady) << log();
  EXPECT_EQ(logCount("Scanner Initialization failed."), 0);
  EXPECT_EQ(started(), 2);
  EXPECT_FALSE(scanner.GetComm().IsRestartPending());
}

TEST_F(ScannerInitTest, ARebootInAnyStateLeadsToInitialisation) {
  scanner.SetAutoInit(true);
  toReady();
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  forget();
  pass();
  EXPECT_THAT(logLine("<StatusProc> Detected instrument reboot.  Need to re-initialize"),
              HasSubstr("DEBUG(3)"));
  EXPECT_EQ(linesOf("peek").size(), 1u);
  // With auto-initialise the steps run again at once, without a request.
  passUntil(kStateWarming);
  EXPECT_EQ(logCount("---------------------- Scanner Initialization started ----------------------"), 2);
}

TEST_F(ScannerInitTest, ARebootWithoutAutoInitialiseWaitsInInitializing) {
  toWarming();
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  pass();
  EXPECT_EQ(state(), kStateInitializing);
  pass();
  pass();
  // Handled like Warming: the laser powers are still watched.
  EXPECT_EQ(state(), kStateInitializing);
  port().SendLaserPowerOnOffCmd(false, false);
  pass();
  EXPECT_EQ(state(), kStateLasersOff);
  EXPECT_EQ(logCount("---------------------- Scanner Initialization started ----------------------"), 1);
}

// The instrument restarts in the middle of the warm-up check that would find both lasers ready.
// Announced while the green power is sampled, the red gain test meets the restart. After the
// check's last word with the instrument (the red gain's set-point), the rest of it reads only the
// data board and passes, and the READY lights' command is the first to meet the restart, whether
// the instrument restarted before it (announced or not) or as the command reached it (no reply).
// Either way nothing calls the lasers ready, and the scanner is initialised again.
enum class WarmUpRestart { announcedAtTheGreenSample, atTheGainSettling, asTheLightsCommandArrives };
struct WarmUpRestartCase {
  const char* name;
  WarmUpRestart when;
  bool announced;
  const char* failure;  // the log line of the step that met the restart
};
class WarmUpRestartTest : public ScannerInitTest, public testing::WithParamInterface<WarmUpRestartCase> {};

TEST_P(WarmUpRestartTest, IsNoReadyLaserAndLeadsToInitialisation) {
  const WarmUpRestartCase& c = GetParam();
  constexpr auto kSampleGap = 500ms;
  const std::string key = std::string("SN: ") + kSerial;
  const auto toldAndSeen = [&] {
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    ASSERT_TRUE(waitFor([&] { return Link().restarts.QuestionDue(key) || Link().restarts.Pending(key); }));
  };
  scanner.SetAutoInit(true);
  toWarming();
  ASSERT_TRUE(manager.waitForEventClients(1));
  okSim_ForceStatusBits(1, 0, 0);  // green READY shows: the third check finds both ready
  for (int i = 0; i < kPassesUntilReady && warmupChecks() < 2; ++i) pass();
  ASSERT_EQ(warmupChecks(), 2);
  clock->gate(kSampleGap);
  for (int i = 0; i < 6 && clock->lastPause() != kSampleGap; ++i) pass();
  ASSERT_EQ(clock->lastPause(), kSampleGap);
  ASSERT_EQ(warmupChecks(), 3);

  const int reboots = sim.reboots();
  switch (c.when) {
    case WarmUpRestart::announcedAtTheGreenSample:
      restartAnnounced();
      ASSERT_TRUE(waitFor([&] { return Link().restarts.QuestionDue(key) || Link().restarts.Pending(key); }));
      clock->ungate(kSampleGap);
      break;
    case WarmUpRestart::atTheGainSettling: {
      // On to the red gain test's first settling, after the check's last word with the instrument.
      constexpr auto kGainSettle = 1000ms;
      clock->gate(kGainSettle);
      clock->ungate(kSampleGap);
      pass();
      ASSERT_EQ(clock->lastPause(), kGainSettle);
      ASSERT_TRUE(sim.restart());
      ASSERT_TRUE(sim.waitForReboots(reboots + 1));
      if (c.announced) toldAndSeen();
      clock->ungate(kGainSettle);
      break;
    }
    case WarmUpRestart::asTheLightsCommandArrives:
      // The READY lights' command (green, red steady) goes unanswered: the instrument restarts
      // under it. The warm-up's own lights (yellow too) are answered.
      sim.setHandler("setledmode", [this, announced = c.announced](const zevasim::Request& r) {
        if (r.args == std::vector<std::string>{"0x1", "0x0", "0x3", "0x1"}) {
          (void)sim.restart(0ms);
          if (announced) (void)manager.sendRebootEvent(simEntry());
        }
        return zevasim::Reply::ok();
      });
      clock->ungate(kSampleGap);
      break;
  }
  pass();
  if (c.when == WarmUpRestart::asTheLightsCommandArrives) {
    ASSERT_TRUE(sim.waitForReboots(reboots + 1));
  }
  EXPECT_THAT(log(), HasSubstr(c.failure));
  EXPECT_EQ(logCount("<StatusProc::StateWarming> Lasers are ready."), 0);
  EXPECT_NE(state(), kStateReady);
  EXPECT_NE(scanner.GetStatusMsgId(), 3003u);
  const auto started = [&] {
    return logCount("---------------------- Scanner Initialization started ----------------------");
  };
  for (int i = 0; i < 4 && started() < 2; ++i) {
    pass();
    EXPECT_NE(state(), kStateReady);
  }
  EXPECT_EQ(started(), 2);
  EXPECT_EQ(state(), kStateWarming);
  EXPECT_EQ(logCount("Scanner Initialization failed."), 0);
  // Not even for a moment: the status thread's own state, which its log says, was never Ready.
  EXPECT_EQ(logCount("Scanner State is: Ready"), 0);
}

constexpr const char* kLightsMet = "Failed to set LED state of READY: error = 661";
constexpr const char* kLightsUnanswered = "Failed to set LED state of READY: error = ";
INSTANTIATE_TEST_SUITE_P(
    Restart, WarmUpRestartTest,
    testing::Values(
        WarmUpRestartCase{"Announced", WarmUpRestart::announcedAtTheGreenSample, true,
                          "Failed to test Red laser power level at different PDGain level: error = 661"},
        WarmUpRestartCase{"Unannounced", WarmUpRestart::atTheGainSettling, false, kLightsMet},
        WarmUpRestartCase{"AnnouncedBeforeTheLights", WarmUpRestart::atTheGainSettling, true, kLightsMet},
        // The reply lost with the connection: the restart is asked about (or already told) next.
        WarmUpRestartCase{"UnannouncedAtTheLights", WarmUpRestart::asTheLightsCommandArrives, false,
                          kLightsUnanswered},
        WarmUpRestartCase{"AnnouncedAtTheLights", WarmUpRestart::asTheLightsCommandArrives, true,
                          kLightsUnanswered}),
    [](const testing::TestParamInfo<WarmUpRestartCase>& info) { return std::string(info.param.name); });

// A door command sent in the moment after a restart (the window does not show it yet) meets the
// initialisation the status thread began for it, whose steps hold the channel for longer than a
// command waits for it: the command is refused with the restart, which is why it cannot go,
// not as a busy instrument, and nothing of it reaches the instrument. Once the initialisation
// has finished, the door is the user's again.
TEST_F(ScannerInitTest, ADoorCommandWhileARestartsInitialisationHoldsTheChannelMeetsTheRestart) {
  ASSERT_NO_FATAL_FAILURE(restartsInitialisationWaitsForTheLasers());

  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {{"UnLockDoor", [&] { scanner.UnLockDoor(); }},
               {"LockDoor", [&] { scanner.LockDoor(); }},
               {"IsDoorClosed", [&] { (void)scanner.IsDoorClosed(); }}};
  forget();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // It waits for the channel within its time-out, on the test's clock.
    auto refused = std::async(std::launch::async, [&] { return thrown(c.call); });
    LinkTest::driveUntilReady(clock->manual(), refused);
    EXPECT_EQ(refused.get(), movrak::kErrRestartNotInitialized);
  }
  EXPECT_THAT(lines(), testing::IsEmpty());

  clock->ungate(kLasingPoll);
  passUntil(kStateWarming);
  EXPECT_FALSE(scanner.IsInitializing());
  EXPECT_EQ(thrown([&] { scanner.UnLockDoor(); }), 0);
}

// A restart met while ready takes the scanner to Initializing before any initialisation step
// gives its text, and it stays there while nothing initialises it (no auto-initialise, no
// request yet): the status says the state it is in, never the "Scanner ready." of before.
// Once the steps run, their own texts show.
TEST_F(ScannerInitTest, TheStatusTextAgreesWithInitializingBeforeItsStepsBegin) {
  toReady();
  ASSERT_EQ(statusText(), "Scanner ready.");
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  pass();
  pass();
  ASSERT_EQ(state(), kStateInitializing);
  ASSERT_EQ(scanner.GetShownState(), kStateInitializing);
  EXPECT_EQ(statusText(), "Initializing Scanner...");
  // A command meanwhile meets the restart; the status does not call the scanner ready beside it.
  EXPECT_EQ(thrown([&] { scanner.LockDoor(); }), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(statusText(), "Initializing Scanner...");

  scanner.SetStatusMsgId(3104);  // a step's text
  EXPECT_EQ(statusText(), "Initializing stage....");
}

// The instrument restarts while a carousel run holds it: the reboot is the run's. Nothing of
// an initialisation reaches the instrument while the run lasts, the scanner stays ready,
// every command (of any thread) is refused with the truth, and the status thread takes the
// reboot up, and initialises, only once the run has ended.
TEST_F(ScannerInitTest, ARebootDuringACarouselRunWaitsForItsEndAndItsCommandsAreRefused) {
  const std::string started = "---------------------- Scanner Initialization started ----------------------";
  scanner.SetAutoInit(true);
  toReady();
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  forget();
  for (int i = 0; i < 3; ++i) pass();
  // The run's to meet: the status passes send nothing meanwhile.
  EXPECT_THAT(lines(), testing::IsEmpty());
  EXPECT_EQ(logCount(started), 1);
  EXPECT_EQ(logCount("Instrument rebooted."), 0);
  EXPECT_EQ(state(), kStateReady);

  // The run's next command asks the instrument first: it restarted.
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), movrak::kErrInstrumentRestarted);
  auto other = std::async(std::launch::async, [&] { return thrown([&] { scanner.UnLockDoor(); }); });
  EXPECT_EQ(other.get(), movrak::kErrInstrumentRestarted);
  EXPECT_THAT(lines(), ElementsAre("getmotorpos 0x4000001 0x0"));
  // Shown as it will be: the status thread initialises it when the run ends.
  EXPECT_EQ(scanner.GetShownState(), kStateInitializing);
  EXPECT_EQ(scanner.GetErrorId(), 0);
  std::string text;
  ASSERT_TRUE(movrak::LoadMessageString(movrak::kErrInstrumentRestarted, text));
  EXPECT_THAT(text, HasSubstr("The scanner restarted during the scan."));

  // A second end of the run is harmless; the run's end lets the reboot through.
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  pass();
  EXPECT_EQ(logCount("Instrument rebooted."), 1);
  passUntil(kStateWarming);
  EXPECT_EQ(logCount(started), 2);
  EXPECT_FALSE(linesOf("lockdoor").empty());
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), 0);
}

// The instrument restarts as a run's carousel check maps the carousel (its connection ends in the
// middle of the map), announced by the manager or not: the check's read meets the restart (660,
// not a lost connection), and the scanner is not shown ready again before the restart is taken up
// once the run has ended.
class BrowseRestartTest : public ScannerInitTest, public testing::WithParamInterface<bool> {};

TEST_P(BrowseRestartTest, IsMetAsTheRestartAndNeverShowsReadyBeforeItIsTakenUp) {
  const std::string started = "---------------------- Scanner Initialization started ----------------------";
  scanner.SetAutoInit(true);
  toReady();
  ASSERT_TRUE(manager.waitForEventClients(1));
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  sim.injectFault("mapcarousel", {zevasim::Fault::Kind::closeMidReply, 0, 1});
  scanner.StartBrowseCarousel(1, 3, false);
  const int reboots = sim.reboots();
  ASSERT_TRUE(sim.restart());
  ASSERT_TRUE(sim.waitForReboots(reboots + 1));
  if (GetParam()) {
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
  }
  int present = 0;
  EXPECT_EQ(thrown([&] { scanner.GetBrowseCarouselInfo(1, &present, nullptr, nullptr); }),
            movrak::kErrInstrumentRestarted);
  scanner.StopBrowseCarousel();
  const int readyBefore = logCount("Scanner State is: Ready");
  for (int i = 0; i < 3; ++i) {
    pass();
    EXPECT_NE(scanner.GetShownState(), kStateReady);
  }
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  for (int i = 0; i < 8 && logCount(started) < 2; ++i) {
    pass();
    EXPECT_NE(scanner.GetShownState(), kStateReady);
  }
  EXPECT_EQ(logCount(started), 2);
  EXPECT_EQ(logCount("Scanner State is: Ready"), readyBefore);
}

INSTANTIATE_TEST_SUITE_P(Restart, BrowseRestartTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Announced" : "Unannounced");
                         });

// An initialisation refused before its first step (the manager, restarted, does not list the
// scanner yet) takes up no restart a run met: it fails, leaving the scanner in error (no run
// starts), commands are still refused and nothing reaches the restarted instrument, until an
// initialisation has run all its steps.
TEST_F(ScannerInitTest, AnInitialisationRefusedBeforeItsStepsLeavesTheRestartWaiting) {
  scanner.InitializeSync();
  ASSERT_TRUE(manager.waitForEventClients(1));
  sim.injectFault("doorclosed", {zevasim::Fault::Kind::reboot, 0, 1});
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), 0);
  ASSERT_TRUE(sim.waitForReboots(1));
  ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), movrak::kErrInstrumentRestarted);
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);

  manager.stop();
  manager.start({});
  forget();
  // It waits for the manager within its time-out, on the test's clock.
  auto refused = std::async(std::launch::async, [&] { return thrown([&] { scanner.InitializeSync(); }); });
  LinkTest::driveUntilReady(clock->manual(), refused);
  // Not listed, or not confirmed yet: either way refused before its first step.
  EXPECT_THAT(refused.get(), testing::AnyOf(movrak::kErrConnectionLost, movrak::kErrLockedByOther));
  manager.addInstrument(simEntry());
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, kRealLimit));
  EXPECT_EQ(scanner.GetShownState(), kStateError);
  EXPECT_EQ(scanner.GetStatusMsg(), "Fatal System Error.");
  EXPECT_EQ(scanner.OnStartExitCarouselRun(true), 0);
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), movrak::kErrRestartNotInitialized);
  EXPECT_THAT(lines(), testing::IsEmpty());

  scanner.InitializeSync();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(scanner.GetShownState(), kStateReady);
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), 0);
}

// The instrument restarts in the middle of an initialisation, announced by the manager or not,
// or as it answers the last step, announced before that answer is read (only the finish can
// tell): the initialisation never ends in Ready, and the next one sets the scanner up.
TEST_F(ScannerInitTest, AnInitialisationCrossedByARestartFails) {
  struct Case {
    const char* word;
    zevasim::Fault::Kind kind;
    bool announced;
  };
  const Case cases[] = {{"initmotor", zevasim::Fault::Kind::reboot, true},
                        {"initmotor", zevasim::Fault::Kind::reboot, false},
                        {"bcrlasercontrol", zevasim::Fault::Kind::rebootToldFirst, true}};
  scanner.InitializeSync();
  ASSERT_TRUE(manager.waitForEventClients(1));
  int reboots = 0;
  for (const Case& c : cases) {
    const bool announced = c.announced;
    SCOPED_TRACE(::testing::Message() << c.word << (announced ? ", announced" : ", unannounced"));
    // The manager's event goes out as the instrument is back, during the initialisation.
    std::promise<void> told;
    sim.setRebootListener([&, announced](zevasim::Instrument&) {
      if (announced) manager.sendRebootEvent(simEntry());
      told.set_value();
    });
    sim.injectFault(c.word, {c.kind, 0, 1});
    forget();
    EXPECT_NE(thrown([&] { scanner.InitializeSync(); }), 0) << log();
    EXPECT_NE(state(), kStateReady);
    EXPECT_NE(scanner.GetShownState(), kStateReady);
    ASSERT_TRUE(sim.waitForReboots(++reboots));
    ASSERT_EQ(told.get_future().wait_for(kRealLimit), std::future_status::ready);
    sim.clearFaults();
    scanner.InitializeSync();
    EXPECT_EQ(state(), kStateReady);
    EXPECT_EQ(scanner.GetShownState(), kStateReady);
    EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), 0);
  }
}

// The window ends a run that met a restart: it unlocks the door, opens the fast stage's
// motor and says the run's end. Nothing of that reaches the restarted instrument; the exit
// still ends the run's hold, the status thread reopens the instrument, and until its
// initialisation takes the restart up every command is refused with the restart's text.
TEST_F(ScannerInitTest, AfterARunThatMetARestartOnlyTheInitialisationReachesTheInstrument) {
  const std::string started = "---------------------- Scanner Initialization started ----------------------";
  scanner.SetAutoInit(true);
  toReady();
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  pass();
  forget();

  const auto windowsEndOfRun = [&] {
    return std::vector<int>{thrown([&] { scanner.UnLockDoor(); }),
                            thrown([&] { scanner.GetVCStage().SetSpeed(-1); })};
  };
  const int restarted = movrak::kErrInstrumentRestarted;
  // The first asks the instrument whether it restarted: it did.
  EXPECT_THAT(windowsEndOfRun(), ElementsAre(restarted, restarted));
  ASSERT_TRUE(scanner.GetComm().IsRestartPending());
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  EXPECT_EQ(scanner.GetComm().CurrentOperation(), LinkOperation::none);
  // Past the run, the refusal names no scan.
  const int notInitialized = movrak::kErrRestartNotInitialized;
  EXPECT_THAT(windowsEndOfRun(), ElementsAre(notInitialized, notInitialized));
  EXPECT_THAT(lines(), ElementsAre("getmotorpos 0x4000001 0x0"));
  forget();

  pass();  // the reopen: its peek is the one line before the initialisation
  EXPECT_EQ(logCount("Instrument rebooted."), 1);
  EXPECT_EQ(state(), kStateInitializing);
  EXPECT_THAT(windowsEndOfRun(), ElementsAre(notInitialized, notInitialized));
  EXPECT_THAT(lines(), ElementsAre("peek 0"));

  passUntil(kStateWarming);
  EXPECT_EQ(logCount(started), 2);
  EXPECT_FALSE(linesOf("lockdoor").empty());
  EXPECT_THAT(windowsEndOfRun(), ElementsAre(0, 0));
  EXPECT_EQ(linesOf("unlockdoor").size(), 1u);
}

// A run that met a restart whose reopen after the run failed (the instrument did not answer
// its peek): no reboot is left to take up, and the scanner is initialised all the same
// rather than left ready with every command refused.
TEST_F(ScannerInitTest, ARestartLeftByAFailedReopenIsTakenUpByAnInitialisation) {
  const std::string started = "---------------------- Scanner Initialization started ----------------------";
  scanner.SetAutoInit(true);
  toReady();
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  pass();
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  sim.injectFault("peek", {zevasim::Fault::Kind::closeMidReply, 0, 2});  // and its one retry
  pass();
  EXPECT_THAT(log(), HasSubstr("<StatusProc> Error checking for reboot"));
  sim.clearFaults();
  passUntil(kStateWarming);
  EXPECT_EQ(logCount("<StatusProc> The scanner restarted and was not initialized since."), 1);
  EXPECT_EQ(logCount(started), 2);
  EXPECT_FALSE(scanner.GetComm().IsRestartPending());
  EXPECT_EQ(thrown([&] { scanner.UnLockDoor(); }), 0);
}

// One operation drives the instrument at a time: an initialisation asked for during a run
// (by the window or on the caller's thread) does not start in the middle of it, and a run
// does not take the instrument from another operation.
TEST_F(ScannerInitTest, AnInitialisationAskedForDuringARunWaitsAndARunWaitsForOtherOperations) {
  const std::string started = "---------------------- Scanner Initialization started ----------------------";
  toReady();
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);  // marked already: still one run
  forget();
  scanner.StartStatusThread();  // the window asks for one
  EXPECT_EQ(thrown([&] { scanner.InitializeSync(); }), movrak::kErrInstrumentBusy);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_THAT(lines(), testing::IsEmpty());
  EXPECT_EQ(logCount(started), 1);
  EXPECT_EQ(logCount("The scanner initialization waits until the carousel run holding the scanner ends."), 1);

  // The run's end lets the request through.
  ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  passUntil(kStateWarming);
  EXPECT_EQ(logCount(started), 2);
  warmUpUntilReady();
  pass();

  // Another operation holds the instrument (a download): the start is refused as busy, and
  // the run has neither the mark nor the instrument.
  CLanComm& comm = scanner.GetComm();
  ASSERT_EQ(comm.BeginOperation(LinkOperation::download, this), 0);
  EXPECT_EQ(thrown([&] { scanner.OnStartExitCarouselRun(true); }), movrak::kErrInstrumentBusy);
  EXPECT_EQ(scanner.IsCarouselRunStarting(), 0);
  EXPECT_EQ(comm.CurrentOperation(), LinkOperation::download);
  EXPECT_THAT(log(), HasSubstr("Can not switch to 'CarouselRun' state: another operation holds the scanner"));
  comm.EndOperation(LinkOperation::download, this);
  EXPECT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  EXPECT_EQ(comm.CurrentOperation(), LinkOperation::run);
  EXPECT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  EXPECT_EQ(comm.CurrentOperation(), LinkOperation::none);
}

// The status thread enters Initializing a pass before its initialisation holds the instrument:
// the steps begin after the thread's pause. A run start in that pause is refused as busy, as
// one during the steps is, since the initialisation is on its way; told nothing, the caller
// would take its run for started. Where no initialisation follows (a reboot without
// auto-initialise), the start is refused quietly, as in any state but Ready.
TEST_F(ScannerInitTest, ARunStartBeforeTheStatusThreadsInitialisationHoldsTheScannerIsRefusedAsBusy) {
  const std::string started = "---------------------- Scanner Initialization started ----------------------";
  CLanComm& comm = scanner.GetComm();
  const auto reboot = [&] {
    ASSERT_TRUE(manager.waitForEventClients(1));
    restartAnnounced();
    pass();
  };
  const struct {
    const char* entry;  // what takes the scanner into Initializing, up to the thread's pause
    std::function<void()> arrive;
    bool initialises;
  } cases[] = {
      {"the status thread's start", [&] { start(); }, true},
      {"a request in Ready", [&] { scanner.StartStatusThread(), pass(); }, true},
      {"a reboot with auto-initialise", [&] { scanner.SetAutoInit(true), reboot(); }, true},
      {"a reboot without auto-initialise", [&] { scanner.SetAutoInit(false), reboot(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const int initialisations = logCount(started);
    c.arrive();
    ASSERT_EQ(state(), kStateInitializing);
    ASSERT_EQ(comm.CurrentOperation(), LinkOperation::none);  // the steps hold nothing yet
    int result = -1;
    EXPECT_EQ(thrown([&] { result = scanner.OnStartExitCarouselRun(true); }),
              c.initialises ? movrak::kErrInstrumentBusy : 0);
    if (!c.initialises) {
      EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(scanner.IsCarouselRunStarting(), 0);
    EXPECT_EQ(comm.CurrentOperation(), LinkOperation::none);
    if (!c.initialises) break;
    // The initialisation goes on unhindered, and the scanner is ready for a run after it.
    passUntil(kStateWarming);
    EXPECT_EQ(logCount(started), initialisations + 1);
    warmUpUntilReady();
    pass();
    ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
    ASSERT_EQ(scanner.OnStartExitCarouselRun(false), 1);
  }
}

// A run that met a restart while the status thread is in a state whose handling asks the
// instrument something (the warm-up check reads the lasers' references): the refusal is no
// fault of the scanner, and the thread does not go to the Error state for it.
TEST_F(ScannerInitTest, TheStatusThreadsOwnCommandsRefusedUnderARunAreNoFatalError) {
  toWarming();
  CLanComm& comm = scanner.GetComm();
  ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAnnounced();
  for (int i = 0; i < 8; ++i) pass();
  EXPECT_TRUE(comm.IsRestartPending());
  EXPECT_NE(state(), kStateError);
  EXPECT_EQ(scanner.GetErrorId(), 0);
  EXPECT_THAT(log(), Not(HasSubstr("Unsafe to continue")));
  comm.EndOperation(LinkOperation::run, this);
  pass();
  EXPECT_EQ(logCount("Instrument rebooted."), 1);
}

// The connection manager stops while the scanner is ready (an upgrade or a restart of its
// unit) and starts again knowing nothing of this process's lock.
TEST_F(ScannerInitTest, AManagerRestartedUnderReadyIsLinkedAgainAndItsLossIsSaidOnce) {
  toReady();
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.stop();
  for (int cycle = 0; cycle < 4; ++cycle) pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(logCount("The Connection Manager went away"), 1);
  EXPECT_EQ(logCount("The Connection Manager cannot be reached"), 1);

  manager.start({simEntry()});
  pass();
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, kRealLimit));  // taken again on its own thread
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
  ASSERT_TRUE(manager.waitForEventClients(1));  // events (reboots) reach it again
  for (int cycle = 0; cycle < 3; ++cycle) pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(scanner.GetErrorId(), 0);
  EXPECT_EQ(logCount("The Connection Manager went away"), 1);
  EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpLock), 2);  // the open's, and once again
}

TEST_F(ScannerInitTest, AnInstrumentTakenByAnotherApplicationWhileTheManagerRestartedGoesToErrorOnce) {
  toReady();
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.stop();
  manager.start({simEntry()}, FakeConnectionManager::Restart::forgettingLocks, {kInstrumentId});
  pass();
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::lostToOther, kRealLimit));
  pass();
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrLockedByOther);
  EXPECT_EQ(statusText(), "Fatal System Error.\r\nInstrument locked by another user.");
  for (int cycle = 0; cycle < 3; ++cycle) pass();
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(logCount("The Connection Manager went away"), 1);
  EXPECT_EQ(logCount("was locked by another application while the Connection Manager restarted"), 1);
  EXPECT_EQ(logCount("<StatusProc> Error checking for reboot: Instrument locked by another user."), 1);
}

// The instrument switched off while the manager restarted, and the new manager does not list
// it: the scanner is shown lost at once, before any call met it; its status passes and its calls
// get 566 without asking the instrument whether it restarted, and the window's status passes
// leave it in the Error state with 566's text.
TEST_F(ScannerInitTest, AnInstrumentTheRestartedManagerDoesNotListIsShownLost) {
  toReady();
  ASSERT_TRUE(manager.waitForEventClients(1));
  const int asked = logCount("Asking the instrument whether it restarted.");
  manager.stop();
  sim.stop();
  manager.start({});
  // A relinker that met no manager yet pauses on the test clock, which no sleep here moves.
  const auto end = std::chrono::steady_clock::now() + kRealLimit;
  while (!Link().gate.WaitForState(ManagerLink::unlisted, 100ms) && std::chrono::steady_clock::now() < end)
    clock->manual().advance(LinkGate::kRelinkRetry);
  ASSERT_EQ(Link().gate.Manager(), ManagerLink::unlisted);
  const std::string lost =
      "Fatal System Error.\r\nA connection to the scanner has been lost or has not been established yet.  "
      "Please connect to a scanner first.";
  EXPECT_EQ(scanner.GetShownState(), kStateError);
  EXPECT_EQ(statusText(), lost);
  EXPECT_EQ(thrown([&] { (void)scanner.IsDoorClosed(); }), movrak::kErrConnectionLost);
  for (int cycle = 0; cycle < 3; ++cycle) pass();
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(statusText(), lost);
  EXPECT_EQ(logCount("Asking the instrument whether it restarted."), asked);
}

// The manager stopped and not started again: commands still reach the instrument, so the
// scanner stays ready, and its status says so and, below it, that the manager does not
// run, until the manager is back; a second stop says it again.
TEST_F(ScannerInitTest, AManagerThatDoesNotRunIsSaidInTheStatusUntilItIsBack) {
  const std::string notRunning =
      "Scanner ready.\r\nConnection Manager is not running. Check it with: systemctl --user status brokla";
  toReady();
  ASSERT_TRUE(manager.waitForEventClients(1));
  EXPECT_EQ(statusText(), "Scanner ready.");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    manager.stop();
    pass();
    EXPECT_EQ(state(), kStateReady);
    EXPECT_EQ(statusText(), notRunning);
    pass();
    EXPECT_EQ(statusText(), notRunning);

    manager.start({simEntry()});
    pass();
    pass();
    EXPECT_EQ(state(), kStateReady);
    EXPECT_EQ(statusText(), "Scanner ready.");
    ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, kRealLimit));
  }
  EXPECT_EQ(logCount("<StatusProc> The Connection Manager is not running."), 2);
  EXPECT_EQ(logCount("<StatusProc> The Connection Manager is running again."), 2);
}

// The instrument's connection is lost for good (the instrument died) while the scanner is
// ready: the first command that meets it, on whichever thread, puts the scanner in the
// Error state with the loss; an initialisation after the instrument is back makes it ready
// again, and a second loss is met the same way.
TEST_F(ScannerInitTest, AConnectionLostForGoodGoesToErrorOnceFromAnyThread) {
  const std::string lost =
      "Fatal System Error.\r\nA connection to the scanner has been lost or has not been established yet.  "
      "Please connect to a scanner first.";
  toReady();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sim.injectFault("*", {zevasim::Fault::Kind::closeMidReply, 0, -1});
    // Two threads meet the loss at once (a run and the window).
    auto door = [&] { return thrown([&] { (void)scanner.IsDoorClosed(); }); };
    auto first = std::async(std::launch::async, door);
    auto second = std::async(std::launch::async, door);
    // The one that went out lost its connection; the other asks the instrument whether it
    // restarted first, gets no answer, and is refused while that question stays due.
    EXPECT_THAT((std::vector<int>{first.get(), second.get()}),
                testing::UnorderedElementsAre(movrak::kErrConnectionLost, movrak::kErrRestartNotInitialized));
    EXPECT_EQ(state(), kStateError);
    EXPECT_EQ(scanner.GetErrorId(), movrak::kErrConnectionLost);
    EXPECT_EQ(statusText(), lost);
    EXPECT_EQ(logCount("The connection to the scanner is lost"), round + 1);
    // The status thread keeps it so.
    pass();
    pass();
    EXPECT_EQ(state(), kStateError);
    EXPECT_EQ(statusText(), lost);

    sim.clearFaults();
    scanner.StartStatusThread();  // initialise again
    passUntil(kStateWarming);
    warmUpUntilReady();
    pass();
    EXPECT_EQ(statusText(), "Scanner ready.");
  }
}

TEST_F(ScannerInitTest, BrowsingReturnsToTheStateBeforeItWhenTheBrowseIsDone) {
  toReady();
  manager.setStatus(kInstrumentId, {true, 1, 0});  // the instrument is still busy browsing
  scanner.SetScannerState(kStateBrowsing);
  pass();
  pass();
  EXPECT_EQ(state(), kStateBrowsing);
  EXPECT_THAT(log(),
              HasSubstr("<StatusProc::StateBrowsing> Enter kStateBrowsing, save the previous state [3]"));
  manager.setStatus(kInstrumentId, {true, 0, 0});
  pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_THAT(log(),
              HasSubstr("<StatusProc::StateBrowsing> Exit kStateBrowsing, back to previous state [3]"));
}

// The pass that finds the lasers ready pauses before it reads the state back; a browse
// that starts in that pause (an operator pressing Scan at the first "Scanner ready.")
// must still come back to Ready, and a run after it must not see warm-up checks.
TEST_F(ScannerInitTest, ABrowseStartedAtTheFirstReadyReturnsToReadyNotToWarming) {
  toWarming();
  warmUpUntilReady();  // paused in the pass that set Ready, before reading it back
  ASSERT_EQ(statusText(), "Scanner ready.");
  manager.setStatus(kInstrumentId, {true, 1, 0});
  scanner.SetScannerState(kStateBrowsing);
  pass();
  EXPECT_EQ(logCount("<StatusProc::StateBrowsing> Enter kStateBrowsing, save the previous state [3]"), 1);
  manager.setStatus(kInstrumentId, {true, 0, 0});
  pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(logCount("<StatusProc::StateBrowsing> Exit kStateBrowsing, back to previous state [3]"), 1);

  ASSERT_EQ(scanner.OnStartExitCarouselRun(true), 1);
  const int checks = warmupChecks();
  for (int i = 0; i < 12; ++i) pass();
  EXPECT_EQ(state(), kStateReady);
  EXPECT_EQ(warmupChecks(), checks);
  EXPECT_EQ(scanner.OnStartExitCarouselRun(false), 1);
}

TEST_F(ScannerInitTest, AnErrorWhileHandlingAStateGoesToErrorAndTheThreadGoesOn) {
  toReady();
  okSim_ScriptResult("okUsbFrontPanel_IsOpen", 0, 1);  // the laser check cannot reach the port
  pass();
  EXPECT_EQ(state(), kStateError);
  EXPECT_EQ(scanner.GetErrorId(), movrak::kErrDataPortNotConnected);
  EXPECT_THAT(log(), HasSubstr("<StatusProc> Caught error (0x2ee9) while processing Scanner ready. state"));
  EXPECT_THAT(log(), HasSubstr("<StatusProc> Unsafe to continue, going to error state..."));
  okSim_ClearScripts();
  pass();
  pass();
  EXPECT_TRUE(scanner.IsStatusThreadRunning());
  EXPECT_EQ(statusText(), "Fatal System Error.\r\nThe Scan Data Port is not connected.");
}

}  // namespace
