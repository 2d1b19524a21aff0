#include "maindlg/ScanDlgCore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Jotwell/Utilities.h"
#include "MainDlgTestSupport.h"
#include "ReadOnlyFolder.h"
#include "maindlg/ScanCtrlCloser.h"
#include "maindlg/tools/ExLaserCalib.h"
#include "maindlg/tools/MainDlgTimers.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "run/OutputNaming.h"
#include "run/RunStatus.h"
#include "run/ScanMgr.h"
#include "testsupport/TestEnv.h"

namespace maindlg_test {
namespace {

using namespace lumetra::maindlg;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ui = platform::ui;

CRegEdit scannerKey(HKEY root = HKEY_LOCAL_MACHINE) { return CRegEdit(root, zeva::kScannerKey); }

// Generous bounds of real time: what they bound either happens at once or never.
constexpr std::chrono::seconds kCloseLimit{20};
constexpr std::chrono::seconds kWorkerLimit{30};

// ---- start-up --------------------------------------------------------------------------------------

TEST_F(MainDlgTest, StartUpOnlineConnectsLocksInitializesAndPolls) {
  core().m_strConnectString = "127.0.0.1_4001";
  startUp();
  EXPECT_EQ(view_.endCode, 0);
  EXPECT_FALSE(core().m_bOffline);
  EXPECT_TRUE(core().m_bBusy);  // until the first state message
  EXPECT_TRUE(core().m_bInitialized);
  EXPECT_EQ(core().m_nScannerType, 2);
  EXPECT_THAT(scan_->Calls("Connect"), ElementsAre("Connect(127.0.0.1_4001)"));
  const auto calls = scan_->Calls();
  const auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("Connect(127.0.0.1_4001)"), at("LockDoor()"));
  EXPECT_LT(at("LockDoor()"), at("Initialize()"));
  EXPECT_EQ(scan_->CallCount("SDPKeepAlive"), 1);
  EXPECT_EQ(view_.timers[kKeepAliveTimer], 300000u);
  EXPECT_EQ(core().m_pScanMgr->GetPollState(), 2);
  EXPECT_THAT(view_.profiles, Contains("<Default>"));
  EXPECT_EQ(core().m_strCurProfile, "<Default>");
  EXPECT_EQ(view_.caption, "&Scan Slot 1-48");
  EXPECT_EQ(view_.startList, (std::vector<int>{1, 48, 1}));
  EXPECT_TRUE(logged("INFO: Connected scanner model = K7431C"));
}

TEST_F(MainDlgTest, BarcodeCountBelowZeroBecomesOneOtherValuesStay) {
  struct Case {
    std::optional<int> stored;
    int expected;
  };
  for (const Case c : {Case{std::nullopt, 1}, Case{0, 0}, Case{-5, 1}, Case{3, 3}}) {
    if (c.stored)
      scannerKey().WriteInt("BarcodeCount", *c.stored);
    else
      scannerKey().DeleteValue("BarcodeCount");
    closeCore();
    startUp();
    EXPECT_EQ(scannerKey().ReadInt("BarcodeCount", -100), c.expected) << (c.stored ? *c.stored : -1);
  }
}

TEST_F(MainDlgTest, AnotherModelDisconnectsAndOffersOfflineModeNoEnds) {
  scan_->model = "K7431B";
  startUp();
  EXPECT_TRUE(logged("INFO: Connected scanner model = K7431B"));
  EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
  ASSERT_EQ(view_.connectFailed.size(), 1u);
  EXPECT_EQ(
      view_.connectFailed[0],
      "Connected scanner is not K7431C, the software will disconnect from the scanner!\n\n\nContinue in "
      "offline mode?");
  EXPECT_EQ(view_.endCode, ui::IDCANCEL);
  EXPECT_EQ(scan_->CallCount("Initialize"), 0);
}

TEST_F(MainDlgTest, OfflineModeLoadsListsWithoutTouchingTheInstrument) {
  scan_->Fail("Connect", 643, 1, "Failed to communicate with Connection Manager.");
  view_.connectAnswer = ui::IDYES;
  startUp();
  ASSERT_EQ(view_.connectFailed.size(), 1u);
  EXPECT_THAT(view_.connectFailed[0], HasSubstr("Failed to connect to K7431C scanner!\n"));
  EXPECT_THAT(view_.connectFailed[0], HasSubstr("Failed to communicate with Connection Manager."));
  EXPECT_EQ(view_.endCode, 0);
  EXPECT_TRUE(core().m_bOffline);
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_EQ(core().GetScannerType(false), 2);
  EXPECT_EQ(view_.timers.count(kKeepAliveTimer), 0u);
  EXPECT_EQ(scan_->CallCount("IsDoorClosed") + scan_->CallCount("LockDoor") + scan_->CallCount("UnLockDoor"),
            0);
  EXPECT_EQ(core().m_RegionMap.GetCount(), 3);
  EXPECT_THAT(view_.profiles, Contains("<Default>"));
  EXPECT_FALSE(view_.scanEnabled);
  EXPECT_EQ(view_.status, "Scanner Offline (or awaiting initialization).");  // why Scan is off
  // The Tools items that need the instrument are off; the rest stay.
  EXPECT_FALSE(core().IsCommandEnabled(ID_TOOLS_CAROUSEL_CHECK));
  EXPECT_FALSE(core().IsCommandEnabled(ID_TOOLS_UNLOCK_DOOR));
  EXPECT_TRUE(core().IsCommandEnabled(ID_APP_EXIT));
  EXPECT_TRUE(core().IsCommandEnabled(ID_TOOLS_PROFILE_EDITOR));
}

TEST_F(MainDlgTest, OpenDoorAtStartUpExitsThroughExitSavingTheProfile) {
  scan_->doorClosed = 0;
  startUp();
  EXPECT_TRUE(boxShown("Error: You must close the door first."));
  EXPECT_EQ(view_.endCode, ui::IDCANCEL);
  EXPECT_EQ(scan_->CallCount("Initialize"), 0);
  ASSERT_TRUE(WaitForBackgroundDisconnects(kWorkerLimit));
  EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
  EXPECT_EQ(scannerKey(HKEY_CURRENT_USER).ReadString("LastUsedProfile", ""), "<Default>");
  EXPECT_TRUE(view_.timers.empty());
}

TEST_F(MainDlgTest, LastUsedProfileThatIsGoneSelectsDefault) {
  testsupport::writeFile(appDir_ + "/CarouselCfg.pfl",
                         "[Profiles]\nCount=1\n[Profile1]\nName=Lab\nRegionName=Full Slide\nDyeChannel=R+G\n"
                         "ResolutionType=2\nPMTRed=100\nPMTGreen=100\n");
  scannerKey(HKEY_CURRENT_USER).WriteString("LastUsedProfile", "Removed");
  startUp();
  EXPECT_EQ(core().m_strCurProfile, "<Default>");
  EXPECT_EQ(view_.profileSelected, "<Default>");
  EXPECT_TRUE(boxes().empty()) << boxes().front();  // the first selection asks nothing
}

TEST_F(MainDlgTest, FailedInitializeEndsTheWindowWithItsText) {
  scan_->Fail("Initialize", 588, 1, "The instrument is not ready.");
  startUp();
  EXPECT_EQ(view_.endCode, ui::IDCANCEL);
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes().back(), "Failed to initialize the scanner: Description: The instrument is not ready.");
  EXPECT_FALSE(core().m_bBusy);
}

TEST_F(MainDlgTest, MissingServerEndsStartUpWithItsMessage) {
  core().m_CreateScanCtrl = [] { return platform::com::ComPtr<IScanCtrl>(); };
  startUp();
  EXPECT_EQ(view_.endCode, ui::IDCANCEL);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_THAT(boxes()[0], HasSubstr("Cannot access scanner interface."));
  EXPECT_TRUE(logged("ERROR: Scanner Init:  Failed to create instance of scanner interface."));
}

TEST_F(MainDlgTest, AnUnregisteredServerIsMetWithTheCommandThatRegistersIt) {
  // What creating an unregistered class gives.
  core().m_CreateScanCtrl = []() -> platform::com::ComPtr<IScanCtrl> {
    platform::com::ComPtr<platform::com::IUnknown> unknown;
    platform::com::Check(
        platform::com::CreateInstance("Movrak.ScanCtrl", platform::com::IUnknown::kIID, unknown.put()));
    return unknown.as<IScanCtrl>();
  };
  startUp();
  EXPECT_EQ(view_.endCode, ui::IDCANCEL);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_THAT(boxes()[0], HasSubstr("zevazodizo-setup"));
  EXPECT_THAT(boxes()[0], HasSubstr("movrak-register"));
  EXPECT_THAT(boxes()[0], testing::Not(HasSubstr("regsvr32")));
  EXPECT_THAT(boxes()[0], testing::Not(HasSubstr(".DLL")));
}

// ---- shut-down -------------------------------------------------------------------------------------

TEST_F(MainDlgTest, CloseWhileBusyIsRefusedAndTheWindowStays) {
  startUp();  // busy until the first state message
  ASSERT_TRUE(core().m_bBusy);
  EXPECT_FALSE(core().OnClose());
  EXPECT_FALSE(core().ExitApplication());
  EXPECT_EQ(view_.endCode, 0);
  ASSERT_EQ(boxes().size(), 2u) << testing::PrintToString(boxes());
  EXPECT_EQ(boxes()[0],
            "The application is busy.  Cannot exit until it is no longer busy or  scan is aborted.");
  EXPECT_EQ(scan_->CallCount("Disconnect"), 0);
}

TEST_F(MainDlgTest, CloseWhenIdleRunsTheWholeExit) {
  startReady();
  ASSERT_FALSE(core().m_bBusy);
  EXPECT_TRUE(core().OnClose());
  EXPECT_EQ(view_.endCode, ui::IDCANCEL);
  ASSERT_TRUE(WaitForBackgroundDisconnects(kWorkerLimit));
  EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
  EXPECT_EQ(core().m_pScanMgr->GetPollState(), 0);
  EXPECT_TRUE(view_.timers.empty());
  EXPECT_EQ(core().m_nKeepAliveTimer, -1);
  EXPECT_FALSE(core().m_pScanCtrl);
  core().OnDestroy();  // nothing held any more: no second disconnect
  ASSERT_TRUE(WaitForBackgroundDisconnects(kWorkerLimit));
  EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
  EXPECT_TRUE(logged("DEBUG(1): Exit application...."));
}

// After an instrument restarted, the server's re-initialisation may hold the instrument's
// command channel for long, and a disconnect waits for it. The window closes at once all the
// same (every way out: Exit, the end of the window, its destruction), and the disconnect is
// still done, on a worker, once the channel is free; its failure is logged, as no window is
// left to show it.
TEST_F(MainDlgTest, ClosingNeverWaitsForTheInstrumentsCommandChannel) {
  struct Case {
    const char* name;
    std::function<void(CScanDlgCore&)> close;
    bool fails;
  };
  const Case cases[] = {
      {"close box", [](CScanDlgCore& c) { EXPECT_TRUE(c.OnClose()); }, false},
      {"destruction", [](CScanDlgCore&) {}, false},
      {"end of the window", [](CScanDlgCore& c) { c.OnDestroy(); }, true},  // last: the log keeps its line,
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeCore();
    view_.endCode = 0;
    startReady();
    ASSERT_FALSE(core().m_bBusy);
    scan_->ClearCalls();
    // The channel is held by another thread of the server until the test lets it go.
    auto held = std::make_shared<platform::Event>();
    scan_->Hook("Disconnect", [held, fails = c.fails] {
      EXPECT_TRUE(held->wait(std::chrono::seconds(60)));
      return fails ? platform::com::E_FAIL : platform::com::S_OK;
    });
    std::unique_ptr<CScanDlgCore> closing = std::move(core_);
    auto closed = std::async(std::launch::async, [&] {
      c.close(*closing);
      closing.reset();
    });
    // Before the worker took the disconnect, the close stayed in it as long as the channel
    // was held: here, until the test gave up waiting.
    const bool returned = closed.wait_for(kCloseLimit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the close waited for the held channel";
    EXPECT_TRUE(scan_->WaitForCalls("Disconnect", 1));  // asked for meanwhile, on the worker
    EXPECT_FALSE(held->isSet());
    held->set();
    closed.wait();
    ASSERT_TRUE(WaitForBackgroundDisconnects(kWorkerLimit));
    EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
    EXPECT_EQ(log().find("ERROR: Failed to disconnect from the scanner after the window closed: ") !=
                  std::string::npos,
              c.fails);
    scan_->Hook("Disconnect", {});
  }
}

// What the main window's tools need of the window, over the window's logic, as the wx window
// wires it; the tools' questions are answered Yes, and what a worker posts to the window's
// thread runs when the test takes it up (RunPosted).
class CoreHooks : public lumetra::IScanDlgHooks {
 public:
  CScanDlgCore* core = nullptr;

  bool IsOffline() const override { return core->m_bOffline; }
  bool IsBusy() const override { return core->m_bBusy; }
  bool IsTaskRunning() const override { return core->m_bTaskRunning; }
  lumetra::RunDlgState RunProgressState() const override { return lumetra::RunDlgState::none; }
  int GetScannerType(bool skip) override { return core->GetScannerType(skip); }
  void OnScannerStateMsg(int bForce, tagScannerState state) override {
    core->OnScannerStateMsg(static_cast<std::uintptr_t>(bForce), state);
  }
  void SetStatusText(const std::string& text) override { core->SetStatusText(text); }
  void CheckDoorClosed(bool unlock) override { core->CheckDoorClosedLater(unlock); }
  void LockDoorThen(std::function<void(bool)> then) override { core->LockDoorThen(std::move(then)); }
  void SetExLaserCalib(bool on) override { core->m_bExLaserCalib = on; }
  int MessageBox(const std::string&, const std::string&, unsigned) override { return ui::IDYES; }
  bool SetTimer(unsigned, unsigned) override { return true; }
  bool KillTimer(unsigned) override { return true; }
  void PostToUiThread(std::function<void()> f) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(f));
    cv_.notify_all();
  }
  void PostScanCtrlJob(ScanCtrlJob job) override { core->PostScanCtrlJob(std::move(job)); }
  std::unique_ptr<lumetra::IAutoOffNotice> CreateAutoOffNotice(const std::string&) override { return {}; }

  // Runs the first of what was posted to the window's thread, once it was posted (bounded).
  bool RunPosted(std::chrono::milliseconds timeout) {
    std::function<void()> f;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [this] { return !posted_.empty(); })) return false;
      f = std::move(posted_.front());
      posted_.pop_front();
    }
    f();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

// The status thread and a run hold the instrument's command channel for whole passes and
// commands, and a call of the server waits for it. The window's messages, menu commands and
// menu checks return at once all the same: their calls go to the window's worker, and are
// done (and their results taken up) once the channel is free.
TEST_F(MainDlgTest, TheWindowsThreadNeverWaitsForTheInstrumentsCommandChannel) {
  using lumetra::run::WM_RUN_ENDED;
  using lumetra::run::WM_SCANNER_STATE;
  struct Case {
    const char* name;
    const char* held;  // the call that waits for the channel
    std::function<void(CScanDlgCore&)> act;
    std::function<void(CScanDlgCore&)> check;        // once the channel was free
    bool fails = false;                              // the held call fails once free
    std::function<void(CScanDlgCore&)> during = {};  // while the channel is held
    bool startsUp = false;                           // `act` starts a window not started yet
  };
  // The start-up, with the first `steps` of its results taken up as the worker's messages
  // bring them (the connection, the data port's checks), and while it waits for the held
  // call: busy, not ended, not initialised yet, the operator's input held. A take-up may find
  // the next step's result too (and queue the step after it): the steps are counted by the
  // worker's messages, never by waiting for a worker that may be held.
  const auto startUp = [&](int steps) {
    return [&, steps](CScanDlgCore& c) {
      const int before = window_.jobsDone;
      c.OnInitDialog();
      for (int taken = 0; taken < steps;) {
        ASSERT_TRUE(window_.waitForJobsDone(before + taken + 1, kWorkerLimit));
        // Every result that came in so far is taken up.
        taken = window_.jobsDone - before;
        c.OnMessage(kScanCtrlJobsDone, 0, 0);
      }
    };
  };
  const auto startingUp = [&](const char* held) {
    return [&, held](CScanDlgCore& c) {
      EXPECT_TRUE(scan_->WaitForCalls(held, 1));  // asked for meanwhile, on the worker
      EXPECT_TRUE(c.m_bBusy);
      EXPECT_FALSE(c.m_bInitialized);
      EXPECT_EQ(view_.endCode, 0);
      EXPECT_TRUE(view_.inputHeld);
    };
  };
  // The start-up went on after the door's lock and the initialisation, in their order.
  const auto startedUp = [&](CScanDlgCore& c) {
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    EXPECT_EQ(view_.endCode, 0);
    EXPECT_TRUE(c.m_bInitialized);
    EXPECT_FALSE(view_.inputHeld);
    std::vector<std::string> calls;
    for (const std::string& call : scan_->Calls())
      if (call == "IsDoorClosed()" || call == "LockDoor()" || call == "Initialize()") calls.push_back(call);
    EXPECT_THAT(calls, ElementsAre("IsDoorClosed()", "LockDoor()", "Initialize()"));
  };
  // A tool's door lock: what goes on after it waits for it.
  std::vector<bool> toolLocked;
  const auto toolLock = [&](CScanDlgCore& c) {
    toolLocked.clear();
    c.LockDoorThen([&](bool locked) { toolLocked.push_back(locked); });
  };
  // The Scan button over two slots, and the first `steps` of its results taken up as the
  // worker's messages bring them (each step's call is queued as the one before is taken up;
  // one take-up may find two results, and once the run's dialog is open the start's call is
  // queued).
  const auto launch = [&](int steps) {
    return [&, steps](CScanDlgCore& c) {
      c.OnEndSlotChanged(2);
      view_.grid.SetSlotEnabled(1, true, nullptr);
      view_.grid.SetSlotEnabled(2, true, nullptr);
      view_.runs = 0;
      c.OnOK();
      for (int step = 0; step < steps && !c.m_bRunDialogOpen; ++step) {
        ASSERT_TRUE(c.WaitForScanCtrlJobs(kWorkerLimit));
        c.OnMessage(kScanCtrlJobsDone, 0, 0);
      }
    };
  };
  // While the launch waits for the held call: busy, Scan off, the operator's input held.
  const auto launching = [&](const char* held) {
    return [&, held](CScanDlgCore& c) {
      EXPECT_TRUE(scan_->WaitForCalls(held, 1));  // asked for meanwhile, on the worker
      EXPECT_EQ(view_.runs, 0);
      EXPECT_TRUE(c.m_bBusy);
      EXPECT_FALSE(view_.scanEnabled);
      EXPECT_TRUE(view_.inputHeld);
    };
  };
  // The run ran, after the launch's calls in their order, and the window is free again.
  const auto launched = [&](CScanDlgCore& c) {
    EXPECT_EQ(view_.runs, 1);
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    std::vector<std::string> calls;
    for (const std::string& call : scan_->Calls())
      if (call == "IsDoorClosed()" || call == "LockDoor()" || call.rfind("SDPEnablingShutdown", 0) == 0 ||
          call == "SetFSMotorCtrlMode(1)" || call.rfind("OnStartExitCarouselRun", 0) == 0)
        calls.push_back(call);
    EXPECT_THAT(calls,
                ElementsAre("IsDoorClosed()", "LockDoor()", "SDPEnablingShutdown(1)", "SetFSMotorCtrlMode(1)",
                            "OnStartExitCarouselRun(1)", "OnStartExitCarouselRun(0)"));
    EXPECT_EQ(scan_->Calls("SetFSMotorCtrlMode").back(), "SetFSMotorCtrlMode(0)");
    EXPECT_FALSE(c.m_bBusy);
    EXPECT_FALSE(view_.inputHeld);
    EXPECT_TRUE(view_.scanEnabled);
  };
  // The tools' side of the window (the extended laser calibration, the timers) over the
  // window's logic, as the wx window wires it; the state read before the first red laser
  // calibration fails, so that it is read again after it.
  CoreHooks hooks;
  std::unique_ptr<CMainDlgTimers> timers;
  const auto stopStatusPoll = [](CScanDlgCore& c) { c.m_pScanMgr->StopStatusThread(); };
  // Once the state after a calibration was read: applied (Ready unlocks the door).
  const auto stateApplied = [&](CScanDlgCore& c) {
    EXPECT_GE(scan_->CallCount("UnLockDoor"), 1);
    EXPECT_FALSE(c.m_bBusy);
    EXPECT_FALSE(c.m_bExLaserCalib);
    EXPECT_TRUE(view_.scanEnabled);
  };
  const Case cases[] = {
      // First: a window that starts up finds the view as a new window's.
      {"start-up: the connection", "Connect", startUp(0), startedUp, false, startingUp("Connect"), true},
      {"start-up: the scanner's texts and model", "get_InstrumentModel", startUp(0), startedUp, false,
       startingUp("get_InstrumentModel"), true},
      {"start-up: the data port's checks", "SDPIsOpen", startUp(1), startedUp, false, startingUp("SDPIsOpen"),
       true},
      {"start-up: the door's lock", "IsDoorClosed", startUp(2), startedUp, false, startingUp("IsDoorClosed"),
       true},
      {"start-up: the initialisation", "Initialize", startUp(2), startedUp, false, startingUp("Initialize"),
       true},
      {"the run launch: the door's lock", "IsDoorClosed", launch(0), launched, false,
       launching("IsDoorClosed")},
      {"the run launch: the data port's shutdown control", "SDPEnablingShutdown", launch(1), launched, false,
       launching("SDPEnablingShutdown")},
      {"the run launch: the motor's hold", "SetFSMotorCtrlMode", launch(2), launched, false,
       launching("SetFSMotorCtrlMode")},
      {"the run launch: the run's start", "OnStartExitCarouselRun", launch(2), launched, false,
       launching("OnStartExitCarouselRun")},
      {"warming: motor control and door", "SetFSMotorCtrlMode",
       [](CScanDlgCore& c) { c.OnMessage(WM_SCANNER_STATE, 0, kStateWarming); },
       [&](CScanDlgCore& c) {
         EXPECT_THAT(scan_->Calls(), ElementsAre("SetFSMotorCtrlMode(0)", "UnLockDoor()"));
         EXPECT_FALSE(c.m_bBusy);
       }},
      {"initializing: the door's lock", "IsDoorClosed",
       [](CScanDlgCore& c) { c.OnMessage(WM_SCANNER_STATE, 0, kStateInitializing); },
       [&](CScanDlgCore& c) {
         EXPECT_THAT(scan_->Calls(), ElementsAre("IsDoorClosed()", "LockDoor()"));
         EXPECT_TRUE(c.m_bBusy);
       }},
      {"the run's end", "UnLockDoor", [](CScanDlgCore& c) { c.OnMessage(WM_RUN_ENDED, 0, 0); },
       [&](CScanDlgCore& c) {
         EXPECT_THAT(scan_->Calls(), ElementsAre("UnLockDoor()"));
         EXPECT_FALSE(c.m_bBusy);
         EXPECT_TRUE(view_.scanEnabled);
       }},
      {"the menu's Unlock Door, failing", "UnLockDoor",
       [](CScanDlgCore& c) { c.OnCommand(ID_TOOLS_UNLOCK_DOOR); },
       [&](CScanDlgCore&) {
         EXPECT_THAT(scan_->Calls(), ElementsAre("UnLockDoor()"));
         ASSERT_EQ(boxes().size(), 1u);  // the failure is still shown
         EXPECT_THAT(boxes()[0], ::testing::StartsWith("Description: "));
       },
       true},
      {"the menu's Reset Calibration Warnings", "FlashGetUnsignedDef",
       [&](CScanDlgCore& c) {
         scan_->flash["PMTCalibErrorFlag"] = "1";
         c.OnCommand(ID_TOOLS_RESET_CALIB_WARNINGS);
       },
       [&](CScanDlgCore&) {
         EXPECT_EQ(scan_->CallCount("FlashBurn"), 1);
         EXPECT_EQ(view_.status, "Reset calibration warning flag: PMT");
       }},
      {"the menu's check of Extended Laser Calibration", "GetRedLaserPowerReadyToAdjustWaitTimeLeft",
       [&](CScanDlgCore& c) {
         scan_->Locked([&] { scan_->redLaserWaitLeft = 5; });
         (void)c.IsCommandEnabled(ID_TOOLS_EXT_LASER_CALIB);
       },
       [&](CScanDlgCore& c) {
         EXPECT_FALSE(c.IsCommandEnabled(ID_TOOLS_EXT_LASER_CALIB));  // the worker's answer
         scan_->Locked([&] { scan_->redLaserWaitLeft = 0; });
         // The check above asked for a read, which may have been answered before the change:
         // once it is taken up, the next check asks for one that follows the change.
         settle();
         (void)c.IsCommandEnabled(ID_TOOLS_EXT_LASER_CALIB);
         settle();
         EXPECT_TRUE(c.IsCommandEnabled(ID_TOOLS_EXT_LASER_CALIB));
       }},
      {"a tool's door lock", "IsDoorClosed", toolLock,
       [&](CScanDlgCore& c) {
         EXPECT_THAT(toolLocked, ElementsAre(true));
         EXPECT_THAT(scan_->Calls(), ElementsAre("IsDoorClosed()", "LockDoor()"));
         EXPECT_TRUE(c.m_bBusy);  // until the tool's unlock
         EXPECT_FALSE(view_.inputHeld);
       },
       false,
       [&](CScanDlgCore& c) {
         EXPECT_TRUE(scan_->WaitForCalls("IsDoorClosed", 1));
         EXPECT_TRUE(toolLocked.empty());
         EXPECT_TRUE(c.m_bBusy);
         EXPECT_FALSE(view_.scanEnabled);
         EXPECT_TRUE(view_.inputHeld);
       }},
      {"the extended laser calibration: the state after it", "get_ScannerState",
       [&](CScanDlgCore& c) {
         stopStatusPoll(c);
         hooks.core = &c;
         EXPECT_TRUE(lumetra::ExLaserCalibCommand(hooks, scan_.get(), [] {}));
         // The door's lock taken up: the wait dialog ran, the state is asked for.
         ASSERT_TRUE(c.WaitForScanCtrlJobs(kWorkerLimit));
         c.OnMessage(kScanCtrlJobsDone, 0, 0);
       },
       stateApplied, false,
       [&](CScanDlgCore& c) {
         EXPECT_TRUE(scan_->WaitForCalls("get_ScannerState", 1));
         EXPECT_TRUE(c.m_bBusy);
         EXPECT_TRUE(c.m_bExLaserCalib);
         EXPECT_EQ(scan_->CallCount("UnLockDoor"), 0);
       }},
      {"the first red laser calibration's end, the state unread before it", "get_ScannerState",
       [&](CScanDlgCore& c) {
         stopStatusPoll(c);
         hooks.core = &c;
         timers = std::make_unique<CMainDlgTimers>(hooks);
         timers->SetScanCtrl(scan_.get());
         scan_->Fail("get_ScannerState", 600);
         timers->StartRedLaserCalibThread();
         EXPECT_TRUE(hooks.RunPosted(kWorkerLimit));  // the calibration's end on the window's thread
       },
       [&](CScanDlgCore& c) {
         EXPECT_EQ(scan_->CallCount("get_ScannerState"), 2);
         stateApplied(c);
         timers.reset();
       },
       false,
       [&](CScanDlgCore&) {
         EXPECT_TRUE(scan_->WaitForCalls("get_ScannerState", 2));
         EXPECT_FALSE(timers->IsRedLaserCalibrating());
       }},
      {"the status bar's serial number", "get_InstrumentSerialNumber",
       [](CScanDlgCore& c) {
         c.m_pCurProfile->AutoNamingPrefix1 = "<Instrument Serial #>";
         c.m_pCurProfile->AutoNamingPrefix2 = "";
         c.UpdateStatusBar(false);
       },
       [&](CScanDlgCore&) {
         EXPECT_EQ(view_.panes[kPaneNaming], "Naming:  SN000001_S<Scan #>");  // read when connected
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeCore();
    if (!c.startsUp) startReady();
    ASSERT_FALSE(core().m_bBusy);
    scan_->ClearCalls();
    clearBoxes();
    // The channel is held by another thread of the server until the test lets it go.
    auto held = std::make_shared<platform::Event>();
    scan_->Hook(c.held, [held, fails = c.fails] {
      EXPECT_TRUE(held->wait(std::chrono::seconds(60)));
      return fails ? platform::com::E_FAIL : platform::com::S_OK;
    });
    auto acted = std::async(std::launch::async, [&] { c.act(core()); });
    const bool returned = acted.wait_for(kCloseLimit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the window's thread waited for the held channel";
    if (returned && c.during) c.during(core());
    held->set();
    acted.wait();
    settle();
    c.check(core());
    scan_->Hook(c.held, {});
  }
}

// Jobs that hold the operator's input may overlap (a tool's door lock asked for while another
// one, or a run's launch, still waits for the instrument): the input comes back only once the
// last of them has been taken up, not with the first.
TEST_F(MainDlgTest, OverlappingJobsHoldTheInputUntilTheLastHasEnded) {
  struct Case {
    const char* name;
    std::function<void(CScanDlgCore&)> first;  // holds the input; its door call goes through
  };
  std::vector<bool> toolLocked;
  const Case cases[] = {
      {"a tool's door lock",
       [&](CScanDlgCore& c) { c.LockDoorThen([&](bool l) { toolLocked.push_back(l); }); }},
      {"a run's launch that meets an open door",
       [&](CScanDlgCore& c) {
         scan_->Locked([&] { scan_->doorClosed = 0; });
         c.OnOK();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeCore();
    startReady();
    scan_->ClearCalls();
    toolLocked.clear();
    // The second door call waits for the channel until the test lets it go.
    auto held = std::make_shared<platform::Event>();
    auto doorCalls = std::make_shared<std::atomic<int>>(0);
    scan_->Hook("IsDoorClosed", [held, doorCalls] {
      if (++*doorCalls == 2) {
        EXPECT_TRUE(held->wait(std::chrono::seconds(60)));
      }
      return platform::com::S_OK;
    });
    c.first(core());
    EXPECT_TRUE(view_.inputHeld);
    core().LockDoorThen([&](bool l) { toolLocked.push_back(l); });
    // The first job has ended (its result is posted before the worker takes the next one):
    // taking it up leaves the second one's hold.
    ASSERT_TRUE(scan_->WaitForCalls("IsDoorClosed", 2));
    core().OnMessage(kScanCtrlJobsDone, 0, 0);
    EXPECT_FALSE(core().m_bRunLaunching);
    EXPECT_TRUE(view_.inputHeld) << "the input came back while a job that holds it was pending";
    held->set();
    settle();
    EXPECT_FALSE(view_.inputHeld);
    EXPECT_EQ(toolLocked.size(), c.name == cases[0].name ? 2u : 1u);
    scan_->Hook("IsDoorClosed", {});
    scan_->Locked([&] { scan_->doorClosed = 1; });
  }
}

// A lock that waited for the channel while the scanner was lost (its Error state taken up
// meanwhile) leaves the offline window free to exit once it is done.
TEST_F(MainDlgTest, ALockDoneAfterTheScannerWasLostLeavesTheWindowFree) {
  startReady();
  scan_->ClearCalls();
  auto held = std::make_shared<platform::Event>();
  scan_->Hook("LockDoor", [held] {
    EXPECT_TRUE(held->wait(std::chrono::seconds(60)));
    return platform::com::S_OK;
  });
  core().OnScannerStateMsg(0, kStateCalibLasers);
  EXPECT_TRUE(core().m_bBusy);
  core().OnScannerStateMsg(0, kStateError);
  held->set();
  settle();
  EXPECT_EQ(scan_->CallCount("LockDoor"), 1);
  EXPECT_TRUE(core().m_bOffline);
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_TRUE(core().IsCommandEnabled(ID_APP_EXIT));
  scan_->Hook("LockDoor", {});
}

TEST_F(MainDlgTest, FailedUnlockLeavesTheWindowFreeToExitAndScan) {
  startReady();
  scan_->Fail("UnLockDoor", 634, 1,
              "Instrument is busy.  Another operation has locked access to the instrument.");
  core().CheckDoorClosedLater(true);
  settle();
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_TRUE(
      boxShown("Description: Instrument is busy.  Another operation has locked access to the instrument."));
  EXPECT_TRUE(core().IsCommandEnabled(ID_APP_EXIT));
  EXPECT_TRUE(core().ExitApplication());
}

TEST_F(MainDlgTest, AnUnlockRefusedBecauseTheScannerRestartedIsLeftToItsInitialisation) {
  // After a run that the instrument's restart ended, nothing but the initialisation reaches
  // it: the window's unlock is refused with 660, and that is no error for the operator.
  startReady();
  scan_->ClearCalls();
  scan_->Fail("UnLockDoor", 660, 1,
              "The scanner restarted during the scan.  The slide was not scanned and must be scanned again.");
  clearBoxes();
  core().OnScannerStateMsg(1, kStateReady);
  settle();
  EXPECT_EQ(scan_->CallCount("UnLockDoor"), 1);
  EXPECT_FALSE(
      boxShown("Description: The scanner restarted during the scan.  The slide was not scanned and must "
               "be scanned again."));
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_TRUE(core().IsCommandEnabled(ID_APP_EXIT));

  // The same refusal of a door lock the operator asked for is shown.
  scan_->Fail("IsDoorClosed", 660, 1, "The scanner restarted during the scan.");
  std::vector<bool> locked;
  core().LockDoorThen([&](bool l) { locked.push_back(l); });
  settle();
  EXPECT_THAT(locked, ElementsAre(false));
  EXPECT_TRUE(boxShown("Description: The scanner restarted during the scan."));
  EXPECT_FALSE(core().m_bBusy);
}

// ---- scanner state ---------------------------------------------------------------------------------

TEST_F(MainDlgTest, StateMessagesDriveDoorBusyAndScanButton) {
  startUp();
  scan_->ClearCalls();
  core().OnScannerStateMsg(0, kStateInitializing);
  settle();
  EXPECT_EQ(scan_->Calls("LockDoor"), std::vector<std::string>{"LockDoor()"});
  EXPECT_TRUE(core().m_bBusy);
  EXPECT_FALSE(view_.scanEnabled);

  core().OnScannerStateMsg(0, kStateReady);  // after initialising: unlock, free, scan allowed
  settle();
  EXPECT_EQ(scan_->CallCount("UnLockDoor"), 1);
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_TRUE(view_.scanEnabled);
  EXPECT_EQ(view_.status, "Scanner ready.");
  EXPECT_EQ(core().m_nPrevState, kStateInitializing);

  core().OnScannerStateMsg(0, kStateReady);  // the same again only clears the run-ready flag
  EXPECT_EQ(scan_->CallCount("UnLockDoor"), 1);
  EXPECT_TRUE(view_.scanEnabled);
  core().CheckDoorClosedLater(true);
  settle();
  EXPECT_FALSE(view_.scanEnabled);
  core().OnScannerStateMsg(1, kStateReady);  // forced: taken up again
  settle();
  EXPECT_TRUE(view_.scanEnabled);

  core().OnScannerStateMsg(0, kStateCalibLasers);
  settle();
  EXPECT_TRUE(core().m_bBusy);
  EXPECT_FALSE(view_.scanEnabled);

  core().OnScannerStateMsg(0, kStateError);
  settle();
  EXPECT_TRUE(core().m_bOffline);
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_THAT(scan_->Calls("SetFSMotorCtrlMode"), Contains("SetFSMotorCtrlMode(0)"));
  for (int id : {ID_TOOLS_CAROUSEL_CHECK, ID_TOOLS_UNLOCK_DOOR, ID_TOOLS_RESET_CALIB_WARNINGS,
                 ID_TOOLS_EXT_LASER_CALIB})
    EXPECT_FALSE(core().IsCommandEnabled(id)) << id;
}

// While the scanner initialises, the door is the initialisation's, whatever became of the
// window's own door calls: Unlock Door is greyed and its command sends nothing; once the
// scanner is ready it is offered again.
TEST_F(MainDlgTest, UnlockDoorIsOffWhileTheScannerInitializes) {
  const std::string restarted =
      "The scanner restarted and has not been initialized since.  Nothing but an initialization may use it "
      "until one has finished.";
  struct Case {
    const char* name;
    std::function<void()> before;  // scripts the door before the Initializing state
    std::function<void()> during;  // what reaches the window while it lasts
  };
  const Case cases[] = {
      {"the door locked for it", [] {}, [] {}},
      {"the door found open", [&] { scan_->Locked([&] { scan_->doorClosed = 0; }); }, [] {}},
      {"the lock refused as restarted", [&] { scan_->Fail("IsDoorClosed", 661, 1, restarted); }, [] {}},
      {"the lock timed out", [&] { scan_->Fail("IsDoorClosed", 603, 1, "Command timed out."); }, [] {}},
      {"a run's end unlocking meanwhile", [] {},
       [&] {
         core().OnMessage(lumetra::run::WM_RUN_ENDED, 0, 0);
         settle();
       }},
      {"a run's end unlocking meanwhile, refused as restarted",
       [&] { scan_->Fail("UnLockDoor", 661, 2, restarted); },
       [&] {
         core().OnMessage(lumetra::run::WM_RUN_ENDED, 0, 0);
         settle();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeCore();
    scan_->ClearFailures();
    scan_->Locked([&] { scan_->doorClosed = 1; });
    startReady();
    ASSERT_TRUE(core().IsCommandEnabled(ID_TOOLS_UNLOCK_DOOR));
    clearBoxes();
    c.before();
    scan_->Locked([&] { scan_->state = kStateInitializing; });
    core().OnScannerStateMsg(0, kStateInitializing);
    settle();
    c.during();

    EXPECT_FALSE(core().IsCommandEnabled(ID_TOOLS_UNLOCK_DOOR));
    scan_->ClearCalls();
    core().OnCommand(ID_TOOLS_UNLOCK_DOOR);
    settle();
    EXPECT_EQ(scan_->CallCount("UnLockDoor"), 0);

    scan_->ClearFailures();
    scan_->Locked([&] {
      scan_->doorClosed = 1;
      scan_->state = kStateReady;
    });
    core().OnScannerStateMsg(0, kStateReady);
    settle();
    EXPECT_TRUE(core().IsCommandEnabled(ID_TOOLS_UNLOCK_DOOR));
  }
}

// A scanner lost mid-session leaves the window offline until it is opened again, also once
// a scanner is back and ready; from the loss on, every status text carries the note that
// says so and what to do (the operator's own offline mode at start-up has none), and the
// status itself says offline, not the texts of the scanner that is back.
TEST_F(MainDlgTest, ALostScannerKeepsTheWindowOfflineAndItsStatusSaysSo) {
  const std::string note =
      "The window stays offline since the connection to the scanner was lost or the scanner failed: close "
      "and open it again to scan.";
  const std::string lost =
      "Fatal System Error.\r\nA connection to the scanner has been lost or has not been established yet.  "
      "Please connect to a scanner first.";
  const auto send = [&](unsigned msg, std::intptr_t l) { core().OnMessage(msg, 0, l); };
  const auto statusText = [&](const std::string& text) {
    send(lumetra::run::WM_SCANNER_STATUS_TEXT, reinterpret_cast<std::intptr_t>(text.c_str()));
  };
  startReady();
  ASSERT_EQ(view_.status, "Scanner ready.");

  // As the status thread reports a loss: the state, then the server's text.
  send(lumetra::run::WM_SCANNER_STATE, kStateError);
  statusText(lost);
  EXPECT_EQ(view_.status, lost + "\r\n" + note);
  // Another scanner comes up and is initialised: the window stays offline, and its status says
  // offline above the note, not the texts of a scanner that is not the window's.
  const std::string offline = "Scanner Offline (or awaiting initialization).";
  const struct {
    tagScannerState state;
    const char* text;
  } back[] = {{kStateInitializing, "Initializing Scanner..."},
              {kStateWarming, "Lasers are warming up..."},
              {kStateReady, "Scanner ready."}};
  for (const auto& b : back) {
    SCOPED_TRACE(b.text);
    send(lumetra::run::WM_SCANNER_STATE, b.state);
    EXPECT_THAT(view_.status, testing::Not(HasSubstr(b.text)));
    statusText(b.text);
    EXPECT_EQ(view_.status, offline + "\r\n" + note);
    EXPECT_EQ(core().m_strStatus, offline);  // the note is not part of the text
  }
  EXPECT_FALSE(view_.scanEnabled);
  for (int id : {ID_TOOLS_CAROUSEL_CHECK, ID_TOOLS_UNLOCK_DOOR, ID_TOOLS_RESET_CALIB_WARNINGS,
                 ID_TOOLS_EXT_LASER_CALIB})
    EXPECT_FALSE(core().IsCommandEnabled(id)) << id;
  EXPECT_TRUE(
      logged("WARNING: The scanner reported state 0: the window stays offline until it is opened again."));

  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"", note},  // nothing else to show: the note alone
      {"Scanning: 5 % done", "Scanning: 5 % done\r\n" + note},
      {"Slot: 3 \r\n", "Slot: 3 \r\n" + note},  // a text that ends its own line gets no empty one
  };
  for (const Case& c : cases) {
    core().SetStatusText(c.text);
    EXPECT_EQ(view_.status, c.shown) << c.text;
  }
  const std::string first = "Scanner", more = " ready.";
  core().SetStatusText(&first, false);
  core().SetStatusText(&more, true);  // appends to the text, not to the note
  EXPECT_EQ(view_.status, "Scanner ready.\r\n" + note);
}

// A scanner another application took: the status says so where it said "Fatal System
// Error.", above the server's error line; every other status text stays as the server wrote it.
TEST_F(MainDlgTest, AScannerTakenByAnotherApplicationIsHeadedSo) {
  const std::string note = kScannerLostNote;
  startReady();
  core().OnMessage(lumetra::run::WM_SCANNER_STATE, 0, kStateError);
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"Fatal System Error.\r\nInstrument locked by another user.",
       "Another application is using the scanner.\r\nInstrument locked by another user.\r\n" + note},
      {"Fatal System Error.\r\nInstrument locked by another user.\r\n",
       "Another application is using the scanner.\r\nInstrument locked by another user.\r\n" + note},
      {"Fatal System Error.\r\nCommand timed out.", "Fatal System Error.\r\nCommand timed out.\r\n" + note},
      {"Fatal System Error.", "Fatal System Error.\r\n" + note},
      {"Fatal System Error.\r\nInstrument locked by another user. (2)",
       "Fatal System Error.\r\nInstrument locked by another user. (2)\r\n" + note},
  };
  for (const Case& c : cases) {
    core().OnMessage(lumetra::run::WM_SCANNER_STATUS_TEXT, 0,
                     reinterpret_cast<std::intptr_t>(c.text.c_str()));
    EXPECT_EQ(view_.status, c.shown) << c.text;
  }
}

TEST_F(MainDlgTest, FirstReadyAfterInitialisingSchedulesTheRedLaserCalibration) {
  struct Case {
    int registryMinutes;
    unsigned expectedMs;
  };
  for (const Case c : {Case{0, 60000u}, Case{5, 300000u}}) {
    closeCore();
    view_.timers.clear();
    scan_->redLaserDid1stCalibration = 0;
    scannerKey().WriteInt("RLaserPower1stCalibWaitTimeMin", c.registryMinutes);
    startReady();
    EXPECT_EQ(view_.timers[kRedLaserCalibTimer], c.expectedMs) << c.registryMinutes;
    EXPECT_FALSE(core().m_bInitialized);
  }
}

TEST_F(MainDlgTest, StatusMessagesTable) {
  startReady();
  const auto send = [&](unsigned msg, std::uintptr_t w, std::intptr_t l) { core().OnMessage(msg, w, l); };
  view_.status = core().m_strStatus = "before";

  send(lumetra::run::WM_SCANNER_STATUS_TEXT, 0, reinterpret_cast<std::intptr_t>(""));
  EXPECT_EQ(view_.status, "before");  // an empty text changes nothing
  send(lumetra::run::WM_SCANNER_STATUS_TEXT, 0, reinterpret_cast<std::intptr_t>("Polling"));
  EXPECT_EQ(view_.status, "Polling");
  send(lumetra::run::WM_SCAN_STATUS_LINE, 0, reinterpret_cast<std::intptr_t>("100% of the time"));
  EXPECT_EQ(view_.status, "100% of the time");

  send(WM_SCAN_PROGRESS, 50, 200);
  EXPECT_EQ(view_.status, "Scanning: 25 % done");
  send(WM_SCAN_PROGRESS, 5, 0);  // no total: no percentage, nothing shown
  EXPECT_EQ(view_.status, "Scanning: 25 % done");

  lumetra::run::ScanFileRecord record;
  record.slot = 7;
  record.fileName = "/data/S1.tif";
  record.barcode = "2512345";
  send(lumetra::run::WM_SCAN_FILE_INFO, 0, reinterpret_cast<std::intptr_t>(&record));
  EXPECT_EQ(view_.status, "Scan File: /data/S1.tif\r\nBarCode: 2512345\r\nSlot: 7 \r\n");

  send(kRegionMapMessage, kRegionMapReloaded, 0);
  EXPECT_EQ(view_.gridRefreshes, 1);
  EXPECT_TRUE(logged("DEBUG(1): OnScanRegionFileModified: detected a LAST_WRITE change"));
}

TEST_F(MainDlgTest, RunEndMessageInitialisesOrUnlocks) {
  startReady();
  scan_->ClearCalls();
  core().OnMessage(lumetra::run::WM_RUN_ENDED, 0, 2);
  settle();
  EXPECT_THAT(scan_->Calls(), ElementsAre("IsDoorClosed()", "LockDoor()", "Initialize()"));
  EXPECT_TRUE(core().m_bInitialized);
  scan_->ClearCalls();
  core().OnMessage(lumetra::run::WM_RUN_ENDED, 0, 0);
  settle();
  EXPECT_THAT(scan_->Calls(), ElementsAre("UnLockDoor()"));
}

TEST(DeviceChange, ClassesAreTestedInOrderAndUnknownsStayQuiet) {
  struct Case {
    std::string id;
    int kind;
    std::string name;
  };
  const Case cases[] = {
      {kScanDataPortInterfaceClass, 1, "ScannerDataPort"},
      {"{4D36E972-E325-11CE-BFC1-08002BE10318}", 2, "ScannerCmdPort"},
      {"{4d36e978-e325-11ce-bfc1-08002be10318}", 3, "ScannerSerialPort"},
      {"{36fc9e60-c465-11cf-8056-444553540000}", 0, "ScanerHub"},
      {"{50906cb8-ba12-11d1-bf5d-0000f805f530}", 4, "TISerialAdapter"},
      {"{00000000-0000-0000-0000-000000000000}", 5, "Unknown port"},
      {"not a class", 5, "Unknown port"},
      {"", 5, "Unknown port"},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(ClassifyDeviceInterface(c.id, &name), c.kind) << c.id;
    EXPECT_EQ(name, c.name) << c.id;
  }
}

TEST_F(MainDlgTest, UsbHubArrivalIsLoggedUnknownPortsAreNot) {
  core().OnDeviceChange(DBT_DEVICEARRIVAL, true, "{36fc9e60-c465-11cf-8056-444553540000}");
  core().OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, true, kScanDataPortInterfaceClass);
  core().OnDeviceChange(DBT_DEVICEARRIVAL, false, kScanDataPortInterfaceClass);
  EXPECT_TRUE(logged("DEBUG(1): <Device_Arrival> Detected: device = ScanerHub"));
  EXPECT_TRUE(logged("DEBUG(1): <Device_Removed> Detected: device = ScannerDataPort"));
  EXPECT_EQ(loggedCount("DEBUG(1): <Device_Arrival> Detected: device = ScannerDataPort"), 0u);
}

// ---- the Scan button ----------------------------------------------------------------------------------

class ScanStartTest : public MainDlgTest {
 protected:
  void SetUp() override {
    startReady();
    ASSERT_TRUE(view_.scanEnabled);
    core().OnEndSlotChanged(2);
    view_.grid.SetSlotEnabled(1, true, nullptr);
    view_.grid.SetSlotEnabled(2, true, nullptr);
    clearBoxes();
    scan_->ClearCalls();
  }
};

TEST_F(ScanStartTest, RunsTheProgressDialogBetweenStartAndExitMarks) {
  CRegEdit(HKEY_LOCAL_MACHINE, zeva::kDataPortKey).WriteInt("DisableShutdownCtrl", 1);
  std::vector<std::string> atRun;
  view_.duringRun = [&] { atRun = scan_->Calls(); };
  core().OnOK();
  settle();
  EXPECT_EQ(view_.runs, 1);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
  EXPECT_THAT(atRun, Contains("SDPEnablingShutdown(0)"));
  EXPECT_THAT(atRun, Contains("SetFSMotorCtrlMode(1)"));
  EXPECT_THAT(scan_->Calls("OnStartExitCarouselRun"),
              ElementsAre("OnStartExitCarouselRun(1)", "OnStartExitCarouselRun(0)"));
  EXPECT_EQ(scan_->Calls().back(), "SetFSMotorCtrlMode(0)");
  ASSERT_NE(core().m_pScanMgr->GetRunConfig(), nullptr);
  const CCarouselCfgInfo& cfg = *core().m_pScanMgr->GetRunConfig();
  EXPECT_EQ(cfg.FirstSlot, 1);
  EXPECT_EQ(cfg.LastSlot, 2);
  EXPECT_EQ(cfg.OperatorName, "Operator");
  ASSERT_NE(cfg.GetAt(2), nullptr);
  EXPECT_EQ(cfg.GetAt(3), nullptr);
  EXPECT_EQ(cfg.GetAt(2)->RegionWidth, 61000);
  EXPECT_EQ(cfg.GetAt(2)->ResolutionType, core().m_pCurProfile->ResolutionType);
}

// A start refused because another operation holds the instrument (an initialisation, a
// download), or failed, leaves the run without its hold on the instrument: no run starts,
// the operator is told why, and what was set for the run is put back (the motor's control,
// the door through the state taken up again). The window ends no hold it never had.
TEST_F(ScanStartTest, AStartRefusedOrFailedStartsNoRunAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string box;
  };
  const Case cases[] = {
      {"another operation holds the instrument",
       [&] { scan_->Locked([&] { scan_->otherOperationHolds = true; }); },
       "Couldn't start carousel run: Description: Instrument is busy.  Another operation has locked access "
       "to the instrument."},
      {"the start fails",
       [&] { scan_->Fail("OnStartExitCarouselRun", 549, 1, "Unable to allocate memory."); },
       "Couldn't start carousel run: Description: Unable to allocate memory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearBoxes();
    scan_->ClearCalls();
    view_.runs = 0;
    c.script();
    core().OnOK();
    settle();
    EXPECT_EQ(view_.runs, 0);
    EXPECT_THAT(boxes(), ElementsAre(c.box));
    EXPECT_TRUE(logged("ERROR: " + c.box));
    EXPECT_THAT(scan_->Calls("OnStartExitCarouselRun"), ElementsAre("OnStartExitCarouselRun(1)"));
    EXPECT_EQ(scan_->Calls("SetFSMotorCtrlMode").back(), "SetFSMotorCtrlMode(0)");
    EXPECT_FALSE(core().m_bRunDialogOpen);
    EXPECT_FALSE(core().m_bBusy);  // the state taken up again unlocked the door
    EXPECT_TRUE(view_.scanEnabled);
    EXPECT_FALSE(view_.inputHeld);
    scan_->Locked([&] { scan_->otherOperationHolds = false; });
  }
  // Free again, the next start runs.
  scan_->ClearCalls();
  core().OnOK();
  settle();
  EXPECT_EQ(view_.runs, 1);
  EXPECT_THAT(scan_->Calls("OnStartExitCarouselRun"),
              ElementsAre("OnStartExitCarouselRun(1)", "OnStartExitCarouselRun(0)"));
}

// The run's hold on the instrument ends when the run does, while its dialog still shows it:
// what waits for the hold's end (the initialisation after a restart the run met) does not
// wait for the operator's Close. The hold ends once, whatever tells its end again.
TEST_F(ScanStartTest, TheRunsHoldOnTheInstrumentEndsWithTheRunNotWithItsDialog) {
  std::vector<std::string> beforeTheEnd, atTheEnd;
  view_.duringRun = [&] {
    beforeTheEnd = scan_->Calls("OnStartExitCarouselRun");
    core().OnCarouselRunEnded();  // as the run's dialog does when the run tells its end
    ASSERT_TRUE(core().WaitForScanCtrlJobs(kWorkerLimit));
    atTheEnd = scan_->Calls("OnStartExitCarouselRun");
    core().OnCarouselRunEnded();
  };
  core().OnOK();
  settle();
  EXPECT_EQ(view_.runs, 1);
  EXPECT_THAT(beforeTheEnd, ElementsAre("OnStartExitCarouselRun(1)"));
  EXPECT_THAT(atTheEnd, ElementsAre("OnStartExitCarouselRun(1)", "OnStartExitCarouselRun(0)"));
  EXPECT_THAT(scan_->Calls("OnStartExitCarouselRun"),
              ElementsAre("OnStartExitCarouselRun(1)", "OnStartExitCarouselRun(0)"));
  EXPECT_EQ(scan_->Calls().back(), "SetFSMotorCtrlMode(0)");
}

TEST_F(ScanStartTest, ReinitialisesAfterARunWhenTheDialogAsks) {
  view_.duringRun = [&] { core().m_bReinitAfterRun = true; };
  core().OnOK();
  settle();
  EXPECT_EQ(scan_->CallCount("Initialize"), 1);
  EXPECT_FALSE(core().m_bReinitAfterRun);
  EXPECT_TRUE(core().m_bInitialized);
}

// The instrument came back during the run, and the server is initialising it when the
// progress dialog closes: the initialisation holds the instrument, so the door lock meets
// "Instrument is busy". The window waits for the initialisation's end, busy and without a
// box, and asks for no second one (which would follow its "Scanner ready.").
TEST_F(ScanStartTest, AnInitialisationUnderWayAfterTheRunIsWaitedForAndNotRepeated) {
  view_.duringRun = [&] {
    core().m_bReinitAfterRun = true;  // the last slide failed to eject
    scan_->Locked([&] { scan_->state = kStateInitializing; });
    scan_->Fail("IsDoorClosed", 634, 1,
                "Instrument is busy.  Another operation has locked access to the instrument.");
  };
  core().OnOK();
  settle();
  EXPECT_TRUE(boxes().empty()) << boxes().front();
  EXPECT_EQ(scan_->CallCount("Initialize"), 0);
  EXPECT_THAT(scan_->Calls("SetFSMotorCtrlMode"),
              ::testing::Not(Contains("SetFSMotorCtrlMode(0)")));  // left to Ready
  EXPECT_FALSE(core().m_bReinitAfterRun);
  EXPECT_TRUE(core().m_bBusy);
  EXPECT_FALSE(view_.scanEnabled);
  EXPECT_FALSE(core().IsCommandEnabled(ID_APP_EXIT));  // Exit waits for the initialisation's end

  scan_->Locked([&] { scan_->state = kStateReady; });
  core().OnScannerStateMsg(0, kStateReady);  // its end: the door unlocked, the window free
  settle();
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_TRUE(view_.scanEnabled);
  EXPECT_EQ(scan_->CallCount("Initialize"), 0);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// An initialisation keeps the window busy (its door locked) until the state after it, also
// when its door is refused because the instrument restarted. Exit is greyed, says that it
// waits for the initialisation, and the window closes once it has ended;
// while a scan runs, Exit is refused as before and the window stays.
TEST_F(MainDlgTest, ExitAskedDuringAnInitialisationClosesTheWindowWhenItEnds) {
  const std::string busyText =
      "The application is busy.  Cannot exit until it is no longer busy or  scan is aborted.";
  struct Case {
    const char* name;
    std::function<void()> begin;  // leaves the window busy with an initialisation
  };
  const Case cases[] = {
      {"the status reports an initialisation",
       [&] {
         core().OnScannerStateMsg(0, kStateInitializing);
         settle();
       }},
      {"the initialisation after a run that met a restart",
       [&] {
         core().OnEndSlotChanged(2);
         view_.grid.SetSlotEnabled(1, true, nullptr);
         view_.grid.SetSlotEnabled(2, true, nullptr);
         view_.duringRun = [&] {
           EXPECT_FALSE(core().OnClose());  // a scan runs: refused, and the window stays after it
           EXPECT_THAT(boxes(), ElementsAre(busyText));
           clearBoxes();
           core().m_bReinitAfterRun = true;
           scan_->Locked([&] { scan_->state = kStateInitializing; });
           scan_->Fail("IsDoorClosed", 634, 1,
                       "Instrument is busy.  Another operation has locked access to the instrument.");
         };
         core().OnOK();
         settle();
         view_.duringRun = {};
       }},
      // The status thread initialises the instrument after a run that met its restart: the
      // window's door lock meets the restart that initialisation is to end.
      {"the initialisation after a restart, the door refused as restarted",
       [&] {
         scan_->Fail("IsDoorClosed", 660, 1,
                     "The scanner restarted during the scan.  The slide was not scanned; the scanner is "
                     "initialized again when the run ends.");
         core().OnScannerStateMsg(0, kStateInitializing);
         settle();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeCore();
    view_.endCode = 0;
    scan_->Locked([&] { scan_->state = kStateReady; });
    startReady();
    clearBoxes();
    c.begin();
    ASSERT_EQ(view_.endCode, 0);
    // Exit is greyed as during the start-up's initialisation, and refused when asked for all
    // the same: the initialisation is never cut short.
    EXPECT_FALSE(core().IsCommandEnabled(ID_APP_EXIT));
    core().OnCommand(ID_APP_EXIT);
    EXPECT_EQ(view_.endCode, 0);
    EXPECT_FALSE(core().OnClose());
    EXPECT_THAT(boxes(), ElementsAre(std::string(kExitAfterInitializationText),
                                     std::string(kExitAfterInitializationText)));
    EXPECT_EQ(view_.endCode, 0);
    scan_->ClearCalls();
    scan_->Locked([&] { scan_->state = kStateReady; });
    core().OnScannerStateMsg(0, kStateReady);  // its end: the door unlocked, the window free
    settle();
    EXPECT_EQ(view_.endCode, ui::IDCANCEL);
    EXPECT_FALSE(core().m_pScanCtrl);
    ASSERT_TRUE(WaitForBackgroundDisconnects(kWorkerLimit));
    EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
    EXPECT_EQ(boxes().size(), 2u);
  }
}

TEST_F(ScanStartTest, AFullDiskStopsTheRunWithOneBox) {
  core().m_FileSystem.freeBytes = [](const std::string&, int*) { return std::optional<std::uint64_t>(1000); };
  core().OnOK();
  settle();
  EXPECT_EQ(view_.runs, 0);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_THAT(boxes()[0], HasSubstr("Couldn't start carousel run: Not enough free space on drive '"));
  EXPECT_EQ(scan_->CallCount("OnStartExitCarouselRun"), 0);
  // The state is taken up again: Ready unlocks the door and frees the window.
  EXPECT_FALSE(core().m_bBusy);
  EXPECT_EQ(scan_->Calls().back(), "SetFSMotorCtrlMode(0)");
}

// A folder the run could not write its images to stops the run before it starts, with
// the cause named, rather than skipping every slide with a naming failure.
TEST_F(ScanStartTest, AnOutputFolderThatRefusesNewFilesStopsTheRunAndSaysWhy) {
  const std::string folder = tempDir() + "/locked";
  ASSERT_TRUE(platform::createDirectories(folder));
  lumetra_test::ReadOnlyFolder readOnly(folder);
  if (!readOnly.Refuses()) GTEST_SKIP() << readOnly.Why();
  view_.grid.GetSlotCfg(2)->OutputPath = folder;
  core().OnOK();
  settle();
  EXPECT_EQ(view_.runs, 0);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0],
            "Couldn't start carousel run: " + FolderNotWritableText(folder, readOnly.ExpectedError()));
  EXPECT_EQ(scan_->CallCount("OnStartExitCarouselRun"), 0);
  EXPECT_FALSE(core().m_bBusy);
}

TEST_F(ScanStartTest, AnUnknownResolutionNamesTheSlot) {
  view_.grid.GetSlotCfg(2)->Resolution = "7 um";
  core().OnOK();
  settle();
  EXPECT_EQ(view_.runs, 0);
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[0],
            "LoadCarouselCfgInfo:  Failed to configurate scan for slot 2 - invalide scan resolution '7 um'.");
  EXPECT_EQ(boxes()[1], "Couldn't start carousel run: Failed to load carousel scanning configuration");
}

// ---- menu commands and lists ---------------------------------------------------------------------------

TEST(QuillmarkCommand, ModelArgumentByIndex) {
  EXPECT_EQ(QuillmarkCommandLine(0), "Quillmark K7431A");
  EXPECT_EQ(QuillmarkCommandLine(2), "Quillmark K7431C");
  EXPECT_EQ(QuillmarkCommandLine(3), "Quillmark");
}

TEST_F(MainDlgTest, QuillmarkStartsWithTheModelOrBareAndReportsFailures) {
  std::vector<std::vector<std::string>> started;
  core().m_Spawn = [&](const std::vector<std::string>& argv, int* error) {
    started.push_back(argv);
    *error = 2;  // ENOENT
    return started.size() == 1;
  };
  core().m_nScannerType = 3;
  core().m_bBusy = false;
  scan_->model = "unknown";
  core().OnCommand(ID_TOOLS_QUILLMARK);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].size(), 1u);  // no model: the bare command
  core().m_nScannerType = 1;
  core().OnCommand(ID_TOOLS_QUILLMARK);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].back(), "K7431B");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0], "Call Quillmark failed: No such file or directory");
  EXPECT_EQ(captions_[0], "Customize Scan Region Error");
}

TEST_F(MainDlgTest, QuillmarkIsTheOneBesideTheRunningProgramNotInTheInstallationFolder) {
  // An installation: the programs in <prefix>/bin, the user's installation folder (where
  // the window's region files are) elsewhere.
  const std::string bin = tempDir() + "/prefix/bin";
  ASSERT_TRUE(platform::createDirectories(bin));
  testsupport::writeFile(bin + "/quillmark", "");
  testsupport::writeFile(tempDir() + "/quillmark", "");  // not this one
  core().m_strAppDir = tempDir() + "/";
  core().m_strProgramPath = bin + "/scanner-host";
  std::vector<std::string> started;
  core().m_Spawn = [&](const std::vector<std::string>& argv, int*) {
    started = argv;
    return true;
  };
  core().m_nScannerType = 3;
  core().m_bBusy = false;
  scan_->model = "unknown";
  core().OnCommand(ID_TOOLS_QUILLMARK);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0], bin + "/quillmark");
  // Without one beside the program, PATH decides.
  std::filesystem::remove(bin + "/quillmark");
  core().OnCommand(ID_TOOLS_QUILLMARK);
  EXPECT_EQ(started[0], "quillmark");
}

// The log folder, the help file and the support address: a failure names what was
// opened, and this computer's handler's failures say what to install.
TEST_F(MainDlgTest, OpeningFoldersHelpAndSupportNamesWhatFailedAndWhatToInstall) {
  startReady();
  const std::string logs = tempDir() + "/logs", help = tempDir() + "/help/Scanner.pdf";
  const std::string link = "https://support.example.invalid/zeva";
  ASSERT_TRUE(platform::createDirectories(logs));
  ASSERT_TRUE(platform::createDirectories(tempDir() + "/help"));
  testsupport::writeFile(help, "%PDF");
  core().m_strAppDir = tempDir() + "/";
  CRegEdit(HKEY_LOCAL_MACHINE, std::string(zeva::kScannerKey) + "Logging")
      .WriteString("File", logs + "/host.log");
  CRegEdit(HKEY_CURRENT_USER, zeva::kScannerKey).WriteString("CurrentTechSupportHyperlink", link);
  int answer = 42;
  std::vector<std::string> opened;
  auto previous = ui::setShellOpenHook([&](const std::string& target) {
    opened.push_back(target);
    return answer;
  });
  struct Case {
    int command;
    int result;
    std::string box;
  };
  const Case cases[] = {
      {ID_HELP_LOG_FILE_FINDER, ui::kShellOpenNoProgram,
       "No program to open it was found: install a file manager for \"xdg-open\" (package xdg-utils) to "
       "start.\n\nLog file folder: " +
           logs + "/"},
      {ID_HELP_LOG_FILE_FINDER, 2, "File not found\n\nLog file folder: " + logs + "/"},
      {ID_HELP_ONLINE_HELP, ui::kShellOpenFailed,
       "Cannot open help file " + help +
           "\n\nThe program that \"xdg-open\" started for it failed: check that a PDF viewer is installed "
           "and "
           "works."},
      {ID_HELP_ONLINE_HELP, 2, "Cannot open help file " + help},
      {ID_HELP_TECH_SUPPORT, ui::kShellOpenerMissing,
       std::string(ui::kShellOpenerMissingText) + "\n\nTechnical support address: " + link},
      {ID_HELP_TECH_SUPPORT, ui::kShellOpenNoProgram,
       "No program to open it was found: install a web browser for \"xdg-open\" (package xdg-utils) to "
       "start.\n\nTechnical support address: " +
           link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    const std::size_t before = boxes().size();
    answer = c.result;
    core().OnCommand(c.command);
    ASSERT_EQ(boxes().size(), before + 1);
    EXPECT_EQ(boxes().back(), c.box);
  }
  // Opened: no box.
  answer = 42;
  const std::size_t before = boxes().size();
  for (const int command : {ID_HELP_LOG_FILE_FINDER, ID_HELP_ONLINE_HELP, ID_HELP_TECH_SUPPORT})
    core().OnCommand(command);
  EXPECT_EQ(boxes().size(), before);
  EXPECT_THAT(std::vector<std::string>(opened.end() - 3, opened.end()), ElementsAre(logs + "/", help, link));
  ui::setShellOpenHook(std::move(previous));
}

TEST_F(MainDlgTest, ResetCalibrationWarningsResetsOnlyTheFlagsSet) {
  startReady();
  scan_->flash["LaserCompensationRequired_G"] = "1";
  core().OnCommand(ID_TOOLS_RESET_CALIB_WARNINGS);
  settle();
  EXPECT_THAT(scan_->Calls("FlashSetUnsigned"),
              ElementsAre("FlashSetUnsigned(LaserCompensationRequired_G,0)"));
  EXPECT_EQ(scan_->CallCount("FlashBurn"), 1);
  EXPECT_EQ(view_.status, "Reset calibration warning flag: Green Laser");

  scan_->flash["LaserCompensationRequired_G"] = "0";
  core().OnCommand(ID_TOOLS_RESET_CALIB_WARNINGS);
  settle();
  EXPECT_EQ(scan_->CallCount("FlashBurn"), 1);
  EXPECT_EQ(view_.status, "No calibration warning flag needs to be reset.");
  EXPECT_TRUE(logged("INFO: Detected no calibration warning flag has been set on this instrument."));
}

TEST_F(MainDlgTest, SlotListsKeepTheStartAtOrBelowTheEnd) {
  startReady();
  core().OnStartSlotChanged(12);
  EXPECT_EQ(view_.endList, (std::vector<int>{12, 48, 48}));  // the end list offers 12..48 only
  EXPECT_EQ(view_.caption, "&Scan Slot 12-48");
  EXPECT_EQ(view_.grid.FirstSlot(), 12);
  core().OnEndSlotChanged(10);  // not offered: ignored
  EXPECT_EQ(core().m_nEndSlot, 48);
  core().OnEndSlotChanged(12);
  EXPECT_EQ(view_.startList, (std::vector<int>{1, 12, 12}));
  EXPECT_EQ(view_.caption, "&Scan Slot 12");
  EXPECT_EQ(view_.grid.LastSlot(), 12);
}

// The slot lists, the grid and the run manager's range end at the carousel's last usable slot
// (its slot count less the home slot 0) once the instrument tells it; 48 stay where it does not.
TEST_F(MainDlgTest, TheSlotRangeEndsAtTheCarouselsLastSlot) {
  const struct {
    const char* slots;  // "ALCarouselNumSlots"; null: the key is missing
    int last;
  } cases[] = {{"12", 11}, {"49", 48}, {nullptr, 48}, {"1", 48}, {"0", 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots ? c.slots : "missing");
    closeCore();
    scan_->flash.erase("ALCarouselNumSlots");
    if (c.slots) scan_->flash["ALCarouselNumSlots"] = c.slots;
    startReady();
    EXPECT_EQ(view_.startList, (std::vector<int>{1, c.last, 1}));
    EXPECT_EQ(view_.endList, (std::vector<int>{1, c.last, c.last}));
    EXPECT_EQ(view_.caption, "&Scan Slot 1-" + std::to_string(c.last));
    EXPECT_EQ(core().m_nEndSlot, c.last);
    EXPECT_EQ(view_.grid.LastSlot(), c.last);
    EXPECT_EQ(core().m_pScanMgr->GetCarouselLastSlot(), c.last);
    core().OnEndSlotChanged(c.last + 1);  // beyond the carousel: not offered, ignored
    EXPECT_EQ(core().m_nEndSlot, c.last);
    core().OnStartSlotChanged(2);
    EXPECT_EQ(view_.endList, (std::vector<int>{2, c.last, c.last}));
    ASSERT_TRUE(core().LoadCarouselCfgInfo());
    EXPECT_EQ(core().m_pCarouselCfg->LastSlot, c.last);
  }
}

TEST_F(MainDlgTest, CancellingTheProfileQuestionKeepsThePreviousProfile) {
  testsupport::writeFile(appDir_ + "/CarouselCfg.pfl",
                         "[Profiles]\nCount=1\n[Profile1]\nName=Lab\nRegionName=Array B\nDyeChannel=R\n"
                         "ResolutionType=2\nPMTRed=100\nPMTGreen=100\n");
  startReady();
  ASSERT_NE(core().m_ProfileMap.Lookup("Lab"), nullptr);
  answers_ = {ui::IDCANCEL};
  core().OnProfileSelected("Lab");
  EXPECT_EQ(core().m_strCurProfile, "<Default>");
  EXPECT_EQ(view_.profileSelected, "<Default>");
  EXPECT_EQ(view_.grid.CurrentProfile(), core().m_ProfileMap.GetDefault());
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes().back(),
            "Selecting a new profile will overwrite the slot settings.\r\n\r\nClick OK to continue.");

  core().OnProfileSelected("Lab");  // OK this time
  EXPECT_EQ(core().m_strCurProfile, "Lab");
  EXPECT_EQ(view_.grid.GetSlotCfg(1)->RegionName, "Array B");
}

TEST_F(MainDlgTest, ProfileEditorRemovingTheCurrentProfileFallsBackToDefault) {
  testsupport::writeFile(appDir_ + "/CarouselCfg.pfl",
                         "[Profiles]\nCount=1\n[Profile1]\nName=Lab\nRegionName=Array B\nDyeChannel=R\n"
                         "ResolutionType=2\nPMTRed=100\nPMTGreen=100\n");
  startReady();
  core().OnProfileSelected("Lab");
  view_.editProfiles = [](CCarouselCfgProfileMap& map, const std::string&) {
    map.RemoveKey("Lab");
    return ProfileEditResult{ui::IDOK, false, true, true};
  };
  core().OnCommand(ID_TOOLS_PROFILE_EDITOR);
  EXPECT_EQ(core().m_strCurProfile, "<Default>");
  EXPECT_EQ(core().m_pCurProfile, core().m_ProfileMap.GetDefault());
  EXPECT_EQ(view_.grid.CurrentProfile(), core().m_ProfileMap.GetDefault());
  EXPECT_EQ(view_.profileSelected, "<Default>");
}

TEST_F(MainDlgTest, StatusBarPanesShowTheProfileAndTotals) {
  startReady();
  core().m_pCurProfile->CompressTiff = 1;
  core().m_pCurProfile->AutoNamingPrefix1 = "<Instrument Serial #>";
  core().m_pCurProfile->AutoNamingPrefix2 = "";
  core().UpdateStatusBar(false);
  EXPECT_EQ(view_.panes[kPaneCompress], " Compress:  [On]");
  EXPECT_EQ(view_.panes[kPaneSplitRotate], " Split/Rotate:  [Off]");
  EXPECT_EQ(view_.panes[kPaneNaming], "Naming:  SN000001_S<Scan #>");
  const CCarouselCfgInfo& cfg = *core().m_pCarouselCfg;
  const double bytes = static_cast<double>(cfg.GetTotalImageBytes(0, 0));
  ASSERT_GE(bytes, 1000.0 * 1024 * 1024);
  EXPECT_EQ(view_.panes[kPaneFileSize], FormatText(" Total file size:  %.1f GB", bytes / 1073741824.0));
  const unsigned minutes = cfg.GetTotalScanTime(0, 0);
  EXPECT_EQ(view_.panes[kPaneRunTime],
            FormatText(" Total run time:  %u hr %u min", minutes / 60, minutes % 60));
  core().OnEndSlotChanged(1);
  for (int slot = 1; slot <= 48; ++slot) view_.grid.SetSlotEnabled(slot, false, nullptr);
  core().UpdateStatusBar(true);
  EXPECT_EQ(view_.panes[kPaneFileSize], " Total file size:  0.0 MB");
  EXPECT_EQ(view_.panes[kPaneRunTime], " Total run time:  0 hr 0 min");
}

// The naming pane shows what the run names the files, the slot and scan numbers left as
// their templates: the same parts, made fit for a file name and joined the same way. A serial
// number that vanished or appeared since the window connected (the instrument restarted with
// other settings) is the one shown once the scanner is ready again, as the run's start reads it.
TEST_F(MainDlgTest, TheNamingPaneShowsWhatTheRunNamesTheFiles) {
  struct Case {
    const char* serial;
    const char* prefix1;
    const char* prefix2;
    const char* shown;
    const char* serialAtStart = nullptr;  // when the window connected, if another
  };
  const Case cases[] = {
      {"SN000001", "<Instrument Serial #>", "<Slot #>", "SN000001_<Slot #>_S<Scan #>"},
      {"", "<Instrument Serial #>", "<Slot #>", "<Slot #>_S<Scan #>"},  // an instrument without one
      {"", "<Instrument Serial #>", "", "S<Scan #>"},
      {"SN/7", "<Instrument Serial #>", "Lab_", "SN_7_Lab_S<Scan #>"},
      {"SN000001", "Run_", "<Slot #>", "Run_<Slot #>_S<Scan #>"},
      {"", "<Instrument Serial #>", "<Slot #>", "<Slot #>_S<Scan #>", "SN000001"},           // vanished
      {"SN000002", "<Instrument Serial #>", "<Slot #>", "SN000002_<Slot #>_S<Scan #>", ""},  // appeared
  };
  const std::string folder = tempDir() + "/named";
  const auto filled = [](std::string name) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<Slot #>", "SLOT01"},
                                   std::pair<std::string, std::string>{"<Scan #>", "01"}})
      if (const auto at = name.find(from); at != std::string::npos) name.replace(at, from.size(), to);
    return name;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serial) + " " + c.prefix1 + " " + c.prefix2);
    closeCore();
    scan_->Locked([&] { scan_->serialNumber = c.serialAtStart ? c.serialAtStart : c.serial; });
    startReady();
    core().m_pCurProfile->AutoNamingPrefix1 = c.prefix1;
    core().m_pCurProfile->AutoNamingPrefix2 = c.prefix2;
    core().UpdateStatusBar(false);
    if (c.serialAtStart) {
      scan_->Locked([&] { scan_->serialNumber = c.serial; });
      core().OnScannerStateMsg(0, kStateInitializing);
      core().OnScannerStateMsg(0, kStateReady);
      settle();
    }
    EXPECT_EQ(view_.panes[kPaneNaming], std::string("Naming:  ") + c.shown);

    // Slot 1's first image, named as the run names it (its start reads the scanner's texts).
    core().m_pScanMgr->RefreshScannerInfo();
    COutputNaming naming(*core().m_pScanMgr);
    naming.SetStringParams(folder, "", "", c.prefix1, c.prefix2, "<Scan #>", "", false);
    EXPECT_EQ(naming.GetBatchFileName(false, "", 1, nullptr), folder + "/" + filled(c.shown) + ".tif");
  }
}

// The serial number may change with no initialisation and no change of the state (an instrument
// that kept its set-up through a restart, another one at the address): the ready state the status
// poll repeats follows it. A read that found the channel held by another command ("unavailable")
// is no serial number: the preview and the run's names keep the one read before.
TEST_F(MainDlgTest, TheNamingPaneFollowsTheSerialNumberTheRunNamesTheFilesWith) {
  struct Case {
    const char* name;
    const char* serialAtStart;
    const char* serialLater;
    bool initialised;  // the scanner ready again after an initialisation, else ready all along
    bool runFirst;     // a run's start read it before the window did
    const char* stem;  // of the preview and of slot 1's first image
  };
  const Case cases[] = {
      {"another serial number", "ZS000001", "ZS000009", false, false, "ZS000009_"},
      {"one appeared", "", "ZS000007", false, false, "ZS000007_"},
      {"another one a run read first", "ZS000001", "ZS000009", false, true, "ZS000009_"},
      {"the channel held elsewhere", "ZS000001", "unavailable", false, false, "ZS000001_"},
      {"the channel held elsewhere, initialised", "ZS000001", "unavailable", true, false, "ZS000001_"},
      {"the channel held elsewhere at a run's start", "ZS000001", "unavailable", false, true, "ZS000001_"},
  };
  const std::string folder = tempDir() + "/followed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeCore();
    scan_->Locked([&] { scan_->serialNumber = c.serialAtStart; });
    startReady();
    core().m_pCurProfile->AutoNamingPrefix1 = "<Instrument Serial #>";
    core().m_pCurProfile->AutoNamingPrefix2 = "<Slot #>";
    core().UpdateStatusBar(false);
    scan_->Locked([&] { scan_->serialNumber = c.serialLater; });
    if (c.runFirst) core().m_pScanMgr->RefreshScannerInfo();
    if (c.initialised) core().OnScannerStateMsg(0, kStateInitializing);
    core().OnScannerStateMsg(0, kStateReady);
    settle();
    const std::string preview = view_.panes[kPaneNaming];
    EXPECT_EQ(preview, std::string("Naming:  ") + c.stem + "<Slot #>_S<Scan #>");

    // Slot 1's first image, named as the next run names it after its start read the scanner's
    // texts.
    core().m_pScanMgr->RefreshScannerInfo();
    COutputNaming naming(*core().m_pScanMgr);
    naming.SetStringParams(folder, "", "", "<Instrument Serial #>", "<Slot #>", "<Scan #>", "", false);
    const std::string name = naming.GetBatchFileName(false, "", 1, nullptr);
    EXPECT_EQ(name, folder + "/" + c.stem + "SLOT01_S01.tif");
    EXPECT_THAT(name + preview, Not(HasSubstr("unavailable")));
  }
}

TEST(ScanDlgTexts, ShellErrorsAndCaptions) {
  EXPECT_EQ(ShellErrorText(0), "The operating system is out of memory or resources");
  EXPECT_EQ(ShellErrorText(31), "No association for file extension");
  EXPECT_EQ(ShellErrorText(platform::ui::kShellOpenerMissing),
            "No program to open it was found: \"xdg-open\" is not installed (package xdg-utils).");
  EXPECT_EQ(ShellErrorText(1), "Unknown error");
  EXPECT_EQ(ScanCaption(3, 3), "&Scan Slot 3");
  EXPECT_EQ(ProgressText(1, 3), "Scanning: 33 % done");
  EXPECT_EQ(ProgressText(1, -1), "");
}

}  // namespace
}  // namespace maindlg_test
