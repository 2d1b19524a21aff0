/*
 * Tests CMainDlgTimers against fake window hooks and the fixture's fake instrument. It checks how
 * the power-saving delays follow from the local time and the settings, when arming is skipped or
 * refused, and what each timer tick does on the instrument. It also checks how the first red-laser
 * calibration passes from its worker back to the user-interface thread. The fake hooks keep armed
 * timers in a map from id to period and record the other window calls as text lines in actions, so
 * each test checks both the timers and the order of calls. Jobs posted to the window's worker run
 * at once unless holdJobs keeps them.
 */
#include "maindlg/tools/MainDlgTimers.h"

#include <gtest/gtest.h>

#include "ToolsFixture.h"

namespace tools_test {
namespace {

using lumetra::RunDlgState;

class TimersTest : public ToolsTest {
 protected:
  // Every auto task is enabled, with daily switch-on on every day (option 2) at minute 420
  // (07:00), switch-off at minute 1020 (17:00) and a 60-minute period without use. The timers and
  // the hooks reach the same fake instrument.
  TimersTest() {
    timers_.SetScanCtrl(scanCtrl_.get());
    hooks_.scanCtrl = scanCtrl_.get();
    LaserPowerSaverSettings& s = timers_.LPSSettings();
    s.EnableSaverAutoTasks = 1;
    s.AutoDailyOnOption = 2;
    s.EnableDailyOff = 1;
    s.EnableMaxNonUsePeriod = 1;
    s.DailyTurnOnAt = 420;
    s.DailyTurnOffAt = 1020;
    s.MaxNonUsePeriod = 60;
  }
  bool armed(unsigned id) const { return hooks_.timers.count(id) > 0; }
  // Periods are in milliseconds, so this gives whole minutes: 82800000 ms is 1380.
  unsigned minutes(unsigned id) const { return hooks_.timers.at(id) / 60000; }
  int calls(const std::string& method) const { return scanCtrl_->CallCount(method); }

  FakeScanDlgHooks hooks_;
  CMainDlgTimers timers_{hooks_};
};

// Counted from the target 420: 6:30 is minute 390, giving 30; 7:00 equals the target, giving a
// full day of 1440; 8:00 is 480, giving 1440 - 60 = 1380; 23:59 is 1439, giving 1 + 420 = 421.
// DAILY-OFF at 18:00 (1080) against 1020 also gives 1380.
TEST_F(TimersTest, DailyTimersRunUntilTheNextTargetMinute) {
  struct Case {
    int hour, minute;
    unsigned expected;
  } cases[] = {{6, 30, 30}, {7, 0, 1440}, {8, 0, 1380}, {0, 0, 420}, {23, 59, 421}};
  for (const auto& c : cases) {
    setLocalTime(2026, 12, 9, c.hour, c.minute);
    ASSERT_TRUE(timers_.SetLPSTimer(CMainDlgTimers::kDailyOnTimerId, true, 0));
    EXPECT_EQ(minutes(3), c.expected) << c.hour << ":" << c.minute;
    // The stored id of a power-saving timer is the timer id itself.
    EXPECT_EQ(timers_.LPSTimer(3), 3);
  }
  setLocalTime(2026, 12, 9, 18, 0);
  ASSERT_TRUE(timers_.SetLPSTimer(CMainDlgTimers::kDailyOffTimerId, true, 0));
  EXPECT_EQ(minutes(4), 1380u);
  EXPECT_TRUE(
      logged("<SetLPSTimer>: the DAILY-OFF laser power saving timer has been set (time-out = 1380 minutes) "
             "[TimerID = 4]."));
  // A given period is taken as it is.
  ASSERT_TRUE(timers_.SetLPSTimer(CMainDlgTimers::kNonUseOffTimerId, true, 1234));
  // A non-zero nElapseMs is used as milliseconds, with no conversion.
  EXPECT_EQ(hooks_.timers.at(5), 1234u);
  // Stopping kills the running timer and forgets its id.
  ASSERT_TRUE(timers_.SetLPSTimer(CMainDlgTimers::kDailyOnTimerId, false, 0));
  EXPECT_FALSE(armed(3));
  EXPECT_EQ(timers_.LPSTimer(3), -1);
  EXPECT_TRUE(logged("SetLPSTimer(): the DAILY-ON laser power saving timer has been stopped [TimerID = 3]"));
}

// Each case gets fresh hooks and timers with the fixture's settings and one change, and none may
// arm a timer. Only the master switch and an A or unrecognised model make SetLPSTimer return
// false. A disabled task, a zero period, a scanner that is not ready or an unreadable state skip
// the arming but still return true.
TEST_F(TimersTest, TimersAreArmedOnlyWhenTheSettingsAndTheScannerAllowIt) {
  using Set = std::function<void(LaserPowerSaverSettings&, FakeScanDlgHooks&, lumetra_test::FakeScanCtrl&)>;
  struct Case {
    const char* what;
    Set set;
    unsigned id;
    bool result;
  } cases[] = {
      {"master switch off", [](auto& s, auto&, auto&) { s.EnableSaverAutoTasks = 0; }, 3, false},
      {"model K7431A", [](auto&, auto& h, auto&) { h.scannerType = 0; }, 4, false},
      {"model not recognised", [](auto&, auto& h, auto&) { h.scannerType = 3; }, 5, false},
      {"no daily switch-on", [](auto& s, auto&, auto&) { s.AutoDailyOnOption = 0; }, 3, true},
      {"no daily switch-off", [](auto& s, auto&, auto&) { s.EnableDailyOff = 0; }, 4, true},
      {"no idle switch-off", [](auto& s, auto&, auto&) { s.EnableMaxNonUsePeriod = 0; }, 5, true},
      {"idle period 0", [](auto& s, auto&, auto&) { s.MaxNonUsePeriod = 0; }, 5, true},
      {"scanner not ready", [](auto&, auto&, auto& c) { c.state = kStateWarming; }, 5, true},
      {"state unreadable", [](auto&, auto&, auto& c) { c.Fail("get_ScannerState", 600); }, 5, true},
  };
  for (const auto& c : cases) {
    FakeScanDlgHooks hooks;
    CMainDlgTimers timers(hooks);
    timers.SetScanCtrl(scanCtrl_.get());
    timers.LPSSettings() = timers_.LPSSettings();
    c.set(timers.LPSSettings(), hooks, *scanCtrl_);
    EXPECT_EQ(timers.SetLPSTimer(c.id, true, 0), c.result) << c.what;
    EXPECT_TRUE(hooks.timers.empty()) << c.what;
    EXPECT_EQ(timers.LPSTimer(c.id), -1) << c.what;
    // scanCtrl_ is shared between cases, so its state and scripted failures are put back each
    // round.
    scanCtrl_->state = kStateReady;
    scanCtrl_->ClearFailures();
  }
  EXPECT_TRUE(logged("SetLPSTimer (NONUSE-OFF timer): the scanner is not ready yet, skip to set the timer."));
}

// An id outside 3..5 shows an error box and is logged. A refused SetTimer leaves the stored id at
// -1, and a refused KillTimer keeps it at 3. Every box here is MB_OK with the error icon.
TEST_F(TimersTest, TimerFailuresAreShownAndReported) {
  EXPECT_FALSE(timers_.SetLPSTimer(7, true, 0));
  EXPECT_TRUE(hooks_.Did("box Tarsel Halvorn: Found an invalid LPS timer ID (7)."));
  EXPECT_TRUE(logged("SetLPSTimer(): Found an invalid LPS timer ID (7)."));

  hooks_.timersRefused = true;
  EXPECT_FALSE(timers_.SetLPSTimer(3, true, 0));
  EXPECT_TRUE(hooks_.Did("box Tarsel Halvorn: Failed to set the DAILY-ON laser power saving timer."));
  EXPECT_EQ(timers_.LPSTimer(3), -1);

  hooks_.timersRefused = false;
  ASSERT_TRUE(timers_.SetLPSTimer(3, true, 0));
  hooks_.killRefused = true;
  EXPECT_FALSE(timers_.SetLPSTimer(3, false, 0));
  EXPECT_TRUE(hooks_.Did("box Tarsel Halvorn: Failed to stop the DAILY-ON laser power saving timer."));
  EXPECT_EQ(timers_.LPSTimer(3), 3);
  for (unsigned type : hooks_.boxTypes) EXPECT_EQ(type, platform::ui::MB_OK | platform::ui::MB_ICONERROR);
}

// With bKeepNonUse, the running 1000 ms NONUSE-OFF timer is left alone while 3 and 4 are re-armed.
// Without it, 5 is re-armed from the 60-minute setting. With the master switch off, every timer is
// stopped.
TEST_F(TimersTest, ResetLPSTasksKeepsTheIdleTimerOnlyWhenAsked) {
  ASSERT_TRUE(timers_.SetLPSTimer(5, true, 1000));
  timers_.ResetLPSTasks(true);
  EXPECT_EQ(hooks_.timers.at(5), 1000u);
  EXPECT_TRUE(armed(3) && armed(4));

  timers_.ResetLPSTasks(false);
  EXPECT_EQ(minutes(5), 60u);

  timers_.LPSSettings().EnableSaverAutoTasks = 0;
  timers_.ResetLPSTasks(false);
  EXPECT_TRUE(hooks_.timers.empty());

  // K7431A: nothing is touched at all.
  timers_.LPSSettings().EnableSaverAutoTasks = 1;
  // All three are armed first, so the A model's reset can be seen to leave them running.
  timers_.ResetLPSTasks(false);
  hooks_.scannerType = 0;
  timers_.ResetLPSTasks(false);
  EXPECT_TRUE(armed(3) && armed(4) && armed(5));
}

// On an A model, each of the five ids only logs the same line and sends nothing to the instrument.
// The loop counts that line's occurrences, searching again from one past each hit.
TEST_F(TimersTest, AnA_ModelOnlyLogsEveryTimerEvent) {
  hooks_.scannerType = 0;
  for (unsigned id : {1u, 2u, 3u, 4u, 5u}) timers_.OnTimer(id);
  EXPECT_TRUE(scanCtrl_->Calls().empty());
  const std::string text = log();
  std::size_t n = 0;
  const std::string line = "<CScanDlg::OnTimer> invalid time out task, (this is not a B/C model scanner).";
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 5u);
}

// Offline, the keep-alive timer is not armed. On each tick the data port is checked first. A zero
// keep-alive result is logged, and a closed port skips the keep-alive (the count stays at 2) and
// is logged. A failing port query logs the error's description. StopAllTimers empties the hooks'
// timers and clears the stored id.
TEST_F(TimersTest, KeepAliveReachesTheOpenDataPortOnly) {
  hooks_.offline = true;
  EXPECT_FALSE(timers_.StartKeepAliveTimer());
  EXPECT_FALSE(armed(1));
  hooks_.offline = false;
  ASSERT_TRUE(timers_.StartKeepAliveTimer());
  EXPECT_EQ(hooks_.timers.at(1), 300000u);
  EXPECT_EQ(timers_.KeepAliveTimer(), 1);

  timers_.OnTimer(1);
  EXPECT_EQ(calls("SDPKeepAlive"), 1);
  scanCtrl_->keepAliveResult = 0;
  timers_.OnTimer(1);
  EXPECT_TRUE(logged("Falied to enable Data Port Master"));
  scanCtrl_->sdpOpen = 0;
  timers_.OnTimer(1);
  EXPECT_EQ(calls("SDPKeepAlive"), 2);
  EXPECT_TRUE(logged("Couldn't send keep master alive command: The Data Port is not open."));
  scanCtrl_->Fail("SDPIsOpen", 634, 1, "Instrument is busy.");
  timers_.OnTimer(1);
  EXPECT_TRUE(logged("Description: Instrument is busy."));

  timers_.StopAllTimers();
  EXPECT_TRUE(hooks_.timers.empty());
  EXPECT_EQ(timers_.KeepAliveTimer(), -1);
}

// Every skip case still kills timer 2 and clears its stored id, never sets the calibrating flag
// and makes no window calls; only the log line differs. An open run progress dialog, even an idle
// one, is logged like a finished first calibration.
TEST_F(TimersTest, TheFirstRedCalibrationIsSkippedUnlessDueAndPossible) {
  struct Case {
    const char* what;
    bool ready, did;
    RunDlgState runDlg;
    const char* line;
  } cases[] = {
      {"laser not ready", false, false, RunDlgState::none,
       "either the laser is OFF or is not ready to adjust yet."},
      {"done already", true, true, RunDlgState::none, "either did already or the system is in Carousel Run."},
      {"run dialog open", true, false, RunDlgState::idle,
       "either did already or the system is in Carousel Run."},
  };
  for (const auto& c : cases) {
    scanCtrl_->redLaserReadyToAdjust = c.ready;
    scanCtrl_->redLaserDid1stCalibration = c.did;
    hooks_.runDlg = c.runDlg;
    hooks_.actions.clear();
    ASSERT_TRUE(timers_.StartRedLaserCalibTimer(90000));
    EXPECT_EQ(hooks_.timers.at(2), 90000u);
    timers_.OnTimer(2);
    EXPECT_FALSE(armed(2)) << c.what;
    EXPECT_EQ(timers_.RedLaserCalibTimer(), -1);
    EXPECT_FALSE(timers_.IsRedLaserCalibrating()) << c.what;
    EXPECT_TRUE(hooks_.actions.empty()) << c.what;
    EXPECT_TRUE(logged(c.line)) << c.what;
  }
  EXPECT_EQ(calls("CalibrateLaser"), 0);
  EXPECT_TRUE(logged("<CScanDlg::OnTimer> The 1st-time Red laser power calibration task time out (ID = 2)."));
}

// The hook holds CalibrateLaser on the worker until release is set. Meanwhile the test sees the
// flag and the window calls made before the worker reports back: the status text and a state
// update with bForce 0.
TEST_F(TimersTest, TheFirstRedCalibrationRunsOnAWorkerAndReportsOnTheUiThread) {
  scanCtrl_->redLaserDid1stCalibration = 0;
  scanCtrl_->state = kStateReady;
  platform::Event release(true);
  scanCtrl_->Hook("CalibrateLaser", [&] {
    (void)release.wait(std::chrono::seconds(30));
    return platform::com::S_OK;
  });
  timers_.StartRedLaserCalibTimer(60000);
  timers_.OnTimer(2);
  EXPECT_TRUE(timers_.IsRedLaserCalibrating());
  EXPECT_EQ(hooks_.actions, (std::vector<std::string>{"status Calibrating red laser power...", "state 0 7"}));
  // A second tick while it runs starts nothing.
  timers_.StartRedLaserCalibTimer(60000);
  timers_.OnTimer(2);
  release.set();
  // RunPosted runs what the worker posted with PostToUiThread. That clears the flag and reapplies,
  // with bForce 1, the state read before the calibration.
  ASSERT_TRUE(hooks_.RunPosted());
  EXPECT_FALSE(timers_.IsRedLaserCalibrating());
  EXPECT_EQ(hooks_.actions.back(), "state 1 3");
  EXPECT_EQ(scanCtrl_->Calls("CalibrateLaser"), std::vector<std::string>{"CalibrateLaser(1)"});

  // A failed calibration shows its text; the state read before is applied.
  scanCtrl_->Hook("CalibrateLaser", nullptr);
  scanCtrl_->Fail("CalibrateLaser", 4321, 1, "Red laser power is below specification.");
  scanCtrl_->state = kStateWarming;
  hooks_.actions.clear();
  timers_.StartRedLaserCalibTimer(60000);
  timers_.OnTimer(2);
  ASSERT_TRUE(hooks_.RunPosted());
  // The error's description replaces the status text, then the warming state read before the
  // calibration is applied.
  EXPECT_EQ(hooks_.actions, (std::vector<std::string>{
                                "status Calibrating red laser power...", "state 0 7",
                                "status Description: Red laser power is below specification.", "state 1 5"}));
}

// The timers go out of scope while their worker may still run. The destructor waits for it, and
// the result posted afterwards changes nothing because the object's alive flag is gone.
TEST_F(TimersTest, AResultArrivingAfterTheTimersWentIsDropped) {
  scanCtrl_->redLaserDid1stCalibration = 0;
  FakeScanDlgHooks hooks;
  {
    CMainDlgTimers timers(hooks);
    timers.SetScanCtrl(scanCtrl_.get());
    timers.StartRedLaserCalibTimer(1000);
    timers.OnTimer(2);
  }
  hooks.actions.clear();
  ASSERT_TRUE(hooks.RunPosted());
  EXPECT_TRUE(hooks.actions.empty());
}

// Option 1 skips the weekend: on the Saturday nothing is switched, yet the timer is re-armed for
// the next 7:00, 1440 minutes on. On the Monday the lasers are switched on, and because they came
// on, the 60-minute NONUSE-OFF timer starts.
TEST_F(TimersTest, DailyOnSkipsWeekendsWhenAskedButKeepsItsSchedule) {
  timers_.LPSSettings().AutoDailyOnOption = 1;
  scanCtrl_->redLaserOn = scanCtrl_->greenLaserOn = 0;
  setLocalTime(2026, 12, 12, 7, 0);  // Saturday
  timers_.OnTimer(3);
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 0);
  EXPECT_EQ(minutes(3), 1440u);

  setLocalTime(2026, 12, 14, 7, 0);  // Monday
  timers_.OnTimer(3);
  EXPECT_EQ(scanCtrl_->Calls("SetOnOffLaserPowers"), std::vector<std::string>{"SetOnOffLaserPowers(1)"});
  EXPECT_TRUE(logged("Got a LPS DAILY-ON task - lasers will be turned ON now"));
  EXPECT_EQ(minutes(3), 1440u);
  // The lasers came on: a period without use starts.
  EXPECT_EQ(minutes(5), 60u);

  // Every day: Sunday too.
  timers_.LPSSettings().AutoDailyOnOption = 2;
  scanCtrl_->redLaserOn = 0;
  setLocalTime(2026, 12, 13, 7, 0);
  timers_.OnTimer(3);
  // With option 2, a Sunday tick switches on too, making two switch-ons in all.
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 2);
}

// The switch-on reads the lasers' set points from the instrument's FLASH, which waits for
// the instrument's command channel: the timer hands it to the main window's worker and returns,
// and the rest (the period without use, the evening's notice) follows with its result.
TEST_F(TimersTest, DailyOnSwitchesTheLasersOnOnTheWindowsWorker) {
  scanCtrl_->redLaserOn = scanCtrl_->greenLaserOn = 0;
  // holdJobs keeps posted worker jobs in heldJobs until RunHeldJobs, so the tick can be seen to
  // return before any switch-on or NONUSE-OFF arming.
  hooks_.holdJobs = true;
  timers_.OnTimer(3);
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 0);  // not on the timer's thread
  EXPECT_FALSE(armed(5));
  ASSERT_EQ(hooks_.heldJobs.size(), 1u);
  hooks_.RunHeldJobs();
  EXPECT_EQ(scanCtrl_->Calls("SetOnOffLaserPowers"), std::vector<std::string>{"SetOnOffLaserPowers(1)"});
  EXPECT_EQ(minutes(5), 60u);

  // A failed switch-on starts no period without use.
  ASSERT_TRUE(timers_.SetLPSTimer(5, false, 0));
  scanCtrl_->redLaserOn = scanCtrl_->greenLaserOn = 0;
  // holdJobs is still set, so the failing switch-on runs only at RunHeldJobs and then arms no
  // NONUSE-OFF timer.
  scanCtrl_->Fail("SetOnOffLaserPowers", 549, 1);
  timers_.OnTimer(3);
  hooks_.RunHeldJobs();
  EXPECT_FALSE(armed(5));
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 2);
}

// With a Tools task running, DAILY-ON is skipped but stays armed. During a run whose progress
// dialog is busy, NONUSE-OFF is skipped and not re-armed, DAILY-OFF is skipped but stays armed,
// and no laser is switched.
TEST_F(TimersTest, BusyTasksAreSkipped) {
  scanCtrl_->redLaserOn = 0;
  hooks_.taskRunning = true;
  timers_.OnTimer(3);
  EXPECT_TRUE(logged("Got a LPS DAILY-ON time out task - the system is busy, task skipped"));
  EXPECT_TRUE(armed(3));

  // A run goes on: the idle switch-off is skipped and not re-armed.
  hooks_.taskRunning = false;
  hooks_.busy = true;
  hooks_.runDlg = RunDlgState::busy;
  scanCtrl_->redLaserOn = 1;
  ASSERT_TRUE(timers_.SetLPSTimer(5, true, 0));
  timers_.OnTimer(5);
  EXPECT_TRUE(logged("Got a LPS NONUSE-OFF task - the system is busy, task skipped."));
  EXPECT_FALSE(armed(5));
  timers_.OnTimer(4);
  EXPECT_TRUE(logged("Got a LPS DAILY-OFF task - the system is busy, task skipped."));
  EXPECT_TRUE(armed(4));
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 0);
}

// Busy counts as idle only when a run progress dialog exists and its run has ended. Being offline,
// a closed data port or a running task each make it not idle.
TEST_F(TimersTest, IsSystemIdle) {
  struct Case {
    bool offline, portOpen, task, busy;
    RunDlgState runDlg;
    bool idle;
  } cases[] = {
      {false, true, false, false, RunDlgState::none, true},
      {true, true, false, false, RunDlgState::none, false},
      {false, false, false, false, RunDlgState::none, false},
      {false, true, true, false, RunDlgState::none, false},
      {false, true, false, true, RunDlgState::none, false},
      {false, true, false, true, RunDlgState::busy, false},
      {false, true, false, true, RunDlgState::idle, true},
  };
  for (const auto& c : cases) {
    hooks_.offline = c.offline;
    scanCtrl_->sdpOpen = c.portOpen;
    hooks_.taskRunning = c.task;
    hooks_.busy = c.busy;
    hooks_.runDlg = c.runDlg;
    // &c - cases is the row's index, printed when that row fails.
    EXPECT_EQ(timers_.IsSystemIdle(), c.idle) << &c - cases;
  }
}

// A switch-off with both lasers already off switches nothing and shows no notice; otherwise the
// lasers are switched off and the notice runs modally until it returns.
TEST_F(TimersTest, EveningSwitchOffShowsTheNoticeUntilTheUserOrTheMorningClosesIt) {
  // Lasers already off: nothing to switch, no notice.
  scanCtrl_->redLaserOn = scanCtrl_->greenLaserOn = 0;
  timers_.OnTimer(4);
  EXPECT_TRUE(hooks_.notices.empty());
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 0);

  // The user closes it.
  scanCtrl_->redLaserOn = scanCtrl_->greenLaserOn = 1;
  timers_.OnTimer(4);
  EXPECT_EQ(hooks_.notices, std::vector<std::string>{"Lasers have been turned off..."});
  EXPECT_EQ(scanCtrl_->Calls("SetOnOffLaserPowers"), std::vector<std::string>{"SetOnOffLaserPowers(0)"});
  EXPECT_TRUE(logged("<CScanDlg::OnTimer> The laser power auto-off message dialog box closed by user"));
  EXPECT_FALSE(timers_.AutoOffNoticeOpen());

  // Timer ticks arrive inside the notice's loop: another switch-off adds no second
  // notice, the morning's switch-on closes it.
  scanCtrl_->redLaserOn = scanCtrl_->greenLaserOn = 1;
  bool openInside = false;
  // noticeLoop runs inside the notice's modal loop, as timer ticks would. NONUSE-OFF (5) opens no
  // second notice. DAILY-ON (3) clears the notice's Showing flag, closes it and switches the
  // lasers on, so both are on once OnTimer(4) returns.
  hooks_.noticeLoop = [&](FakeNotice& notice) {
    openInside = timers_.AutoOffNoticeOpen();
    scanCtrl_->redLaserOn = 1;  // someone switched the red one on again
    timers_.OnTimer(5);
    timers_.OnTimer(3);
    EXPECT_FALSE(notice.Showing());
    return platform::ui::IDOK;
  };
  timers_.OnTimer(4);
  EXPECT_TRUE(openInside);
  EXPECT_EQ(hooks_.notices.size(), 2u);
  EXPECT_TRUE(logged("<CScanDlg::OnTimer> Try to close the laser power auto-off message dialog box"));
  EXPECT_TRUE(
      logged("<CScanDlg::OnTimer> The laser power auto-off message dialog box closed by auto-on task"));
  EXPECT_FALSE(timers_.AutoOffNoticeOpen());
  EXPECT_EQ(scanCtrl_->redLaserOn, 1);
  EXPECT_EQ(scanCtrl_->greenLaserOn, 1);
}

// A tick of a task that is no longer defined stops its own timer: 3 once the master switch is off,
// and 4 once the daily switch-off is disabled. An unknown id 9, put straight into the hooks'
// timers, is logged and killed. No laser is switched.
TEST_F(TimersTest, UndefinedTasksStopTheirTimers) {
  ASSERT_TRUE(timers_.SetLPSTimer(3, true, 0));
  timers_.LPSSettings().EnableSaverAutoTasks = 0;
  timers_.OnTimer(3);
  EXPECT_TRUE(
      logged("<CScanDlg::OnTimer> invalid LPS time out task, (none auto task has been defined yet)."));
  EXPECT_FALSE(armed(3));

  timers_.LPSSettings().EnableSaverAutoTasks = 1;
  ASSERT_TRUE(timers_.SetLPSTimer(4, true, 0));
  timers_.LPSSettings().EnableDailyOff = 0;
  timers_.OnTimer(4);
  EXPECT_TRUE(logged("Got an invalid LPS DAILY-OFF time out task - the task has not been defined yet)."));
  EXPECT_FALSE(armed(4));

  hooks_.timers[9] = 1;
  timers_.OnTimer(9);
  EXPECT_TRUE(logged("<CScanDlg::OnTimer> Got an invalid LPS timer ID (9)."));
  EXPECT_FALSE(armed(9));
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 0);
}

// The status reads as on only while both lasers are on: the fake's default gives true, and green
// off alone gives false.
TEST_F(TimersTest, LaserPowerSwitching) {
  bool on = false;
  ASSERT_TRUE(timers_.GetLaserPowerStatus(&on));
  EXPECT_TRUE(on);
  scanCtrl_->greenLaserOn = 0;
  ASSERT_TRUE(timers_.GetLaserPowerStatus(&on));
  EXPECT_FALSE(on);

  // Already in the asked state: nothing is sent.
  scanCtrl_->greenLaserOn = 1;
  EXPECT_TRUE(timers_.SetLaserPower(true));
  EXPECT_EQ(calls("SetOnOffLaserPowers"), 0);

  // The server refuses: the switch is not reported as done.
  scanCtrl_->laserPowersResult = 0;
  EXPECT_FALSE(timers_.SetLaserPower(false));
  scanCtrl_->laserPowersResult = 1;
  scanCtrl_->Fail("SetOnOffLaserPowers", 700);
  EXPECT_FALSE(timers_.SetLaserPower(false));

  // Switching off stops the idle timer.
  ASSERT_TRUE(timers_.SetLPSTimer(5, true, 0));
  // A successful switch-off also stops the NONUSE-OFF timer.
  EXPECT_TRUE(timers_.SetLaserPower(false));
  EXPECT_FALSE(armed(5));

  // Without a ready data port nothing can be read or switched.
  scanCtrl_->sdpConfigured = 0;
  EXPECT_TRUE(timers_.IsDataPortNotReady());
  EXPECT_FALSE(timers_.GetLaserPowerStatus(&on));
  EXPECT_FALSE(timers_.SetLaserPower(true));
  scanCtrl_->sdpConfigured = 1;
  scanCtrl_->Fail("LaserPowerStatus", 700);
  EXPECT_FALSE(timers_.GetLaserPowerStatus(&on));
}

}  // namespace
}  // namespace tools_test
