// The main window tools' windows on a real (virtual) display.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/config.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/propgrid/manager.h>
#include <wx/timer.h>

#include <future>

#include "FakeLaserControl.h"
#include "Jotwell/Utilities.h"
#include "ToolsFixture.h"
#include "maindlg/tools/AboutDlg.h"
#include "maindlg/tools/ExLaserCalibMsgDlg.h"
#include "maindlg/tools/LaserAutoOffMsgDlg.h"
#include "maindlg/tools/LaserPwrSaveTaskDlg.h"
#include "maindlg/tools/MainDlgTimers.h"
#include "maindlg/tools/SplashWnd.h"
#include "platform/dynlib.h"
#include "testsupport/WxTestEnv.h"

namespace wxtest {
// Temporary directory that holds the placement file given to the environment below; being inline,
// the program has a single instance of it.
inline testsupport::TempDir gConfigDir;
// Registers the wx environment with gtest before any test runs; gtest owns the environment, which
// is given its name and the placement.ini path inside gConfigDir.
inline ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(
    new WxEnvironment("Lumetra_maindlg_tools_gui_tests", gConfigDir.file("placement.ini")));
}  // namespace wxtest

namespace tools_test {
namespace {

using Item = lumetra::LaserPwrSaveTaskModel::Item;

// Gives each test a shown top-level frame to parent the tools' windows. SetUp returns before
// making the frame when requireDisplay() reports false, and TearDown checks gDisplay, so a frame
// that was never made is never destroyed.
class ToolsWindowTest : public ToolsTest {
 protected:
  void SetUp() override {
    if (!wxtest::requireDisplay()) return;
    frame_ = new wxFrame(nullptr, wxID_ANY, "Scanner");
    frame_->Show();
  }
  void TearDown() override {
    if (!wxtest::gDisplay) return;
    frame_->Destroy();
    wxtest::settle();
  }
  // Sends the button's command event straight to its handler, synchronously, so a test can press a
  // button without a mouse; the handler has run when this returns.
  void click(wxWindow* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
  }
  // Reads the fake automation object's reference count without changing it: one AddRef, then the
  // count that Release returns (as COM's does, the count left), which equals the count before the
  // call.
  std::uint32_t references() {
    scanCtrl_->AddRef();
    return scanCtrl_->Release();
  }

  wxFrame* frame_ = nullptr;
};

// Offline and busy each give exactly one recorded message box and "Unknown" for every device
// field, while the software version still comes from the fake. Connected, there is no box, every
// field is read, and the object is held only while the box lives.
TEST_F(ToolsWindowTest, AboutBoxShowsWhatCanBeReadNow) {
  struct Case {
    bool offline, busy;
    const char* box;
  } cases[] = {
      {true, false,
       "About Halvorn System: Some system information are not available right now since the scanner is not "
       "connected yet.\n\nPlease try later."},
      {false, true,
       "About Halvorn System: Some system information are not available right now since the scanner is "
       "busy.\n\nPlease try later."},
  };
  // Cleared per case so the comparison below sees only the box this dialog raised.
  for (const auto& c : cases) {
    boxes_.clear();
    CAboutDlg about(frame_, scanCtrl_.get(), c.offline, c.busy);
    EXPECT_EQ(boxes_, std::vector<std::string>{c.box});
    EXPECT_EQ(about.Text(CAboutDlg::kIdMovrak), scanCtrl_->softwareVersion);
    for (int id : {CAboutDlg::kIdModel, CAboutDlg::kIdSerialNumber, CAboutDlg::kIdRuntime,
                   CAboutDlg::kIdBootRom, CAboutDlg::kIdScanDsp, CAboutDlg::kIdVcDsp, CAboutDlg::kIdAfDsp})
      EXPECT_EQ(about.Text(id), "Unknown") << id;
  }

  boxes_.clear();
  // Taken before the connected dialog exists, so the check after OK can expect exactly this count
  // again.
  const std::uint32_t before = references();
  CAboutDlg about(frame_, scanCtrl_.get(), false, false);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(references(), before + 1);  // held while the box lives
  EXPECT_EQ(about.Text(CAboutDlg::kIdModel), "K7431B");
  EXPECT_EQ(about.Text(CAboutDlg::kIdSerialNumber), "SN000001");
  EXPECT_EQ(about.Text(CAboutDlg::kIdRuntime), "RT 1.0");
  EXPECT_EQ(about.Text(CAboutDlg::kIdBootRom), "BOOT 1.0");
  EXPECT_EQ(about.Text(CAboutDlg::kIdScanDsp), "SCAN 1.0");
  EXPECT_EQ(about.Text(CAboutDlg::kIdVcDsp), "VC 1.0");
  EXPECT_EQ(about.Text(CAboutDlg::kIdAfDsp), "AF 1.0");
  EXPECT_EQ(about.Text(CAboutDlg::kIdHost), GetVersionString(platform::mainProgramModule()));
  wxtest::screenshot(&about, "about.png");
  // Pressing OK ends the dialog; the count is then expected back at `before`, so the reference is
  // let go at OK, not at the end of the scope.
  click(about.FindWindow(wxID_OK));
  EXPECT_EQ(references(), before);
}

TEST_F(ToolsWindowTest, SplashGoesAtTheFirstPressAndSwallowsIt) {
  // Disabled, a show request creates nothing.
  CSplashWnd::EnableSplashScreen(false);
  CSplashWnd::ShowSplashScreen(frame_);
  EXPECT_EQ(CSplashWnd::Current(), nullptr);

  CSplashWnd::EnableSplashScreen(true);
  CSplashWnd::ShowSplashScreen(frame_);
  CSplashWnd* splash = CSplashWnd::Current();
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(splash->GetTimeout(), CSplashWnd::kTimeoutMs);
  EXPECT_TRUE(splash->IsShown());
  // A second show while one is up keeps the same window rather than making another.
  CSplashWnd::ShowSplashScreen(frame_);
  EXPECT_EQ(CSplashWnd::Current(), splash);
  wxtest::screenshot(splash, "splash.png");

  // Counts the presses that reach the frame's own handler; the splash is expected to take the
  // first one.
  int keys = 0;
  frame_->Bind(wxEVT_KEY_DOWN, [&](wxKeyEvent&) { ++keys; });
  wxKeyEvent key(wxEVT_KEY_DOWN);
  key.SetEventObject(frame_);
  // ProcessEvent returning true means something handled the press; the frame's handler did not
  // run, and the splash is already gone.
  EXPECT_TRUE(frame_->GetEventHandler()->ProcessEvent(key));
  EXPECT_EQ(keys, 0);
  EXPECT_EQ(CSplashWnd::Current(), nullptr);
  wxtest::settle();
  // Gone: presses reach the window again.
  wxKeyEvent again(wxEVT_KEY_DOWN);
  again.SetEventObject(frame_);
  frame_->GetEventHandler()->ProcessEvent(again);
  EXPECT_EQ(keys, 1);
  // With no splash up, this returns false, so CScanDlg::OnCharHook lets keys through.
  EXPECT_FALSE(CSplashWnd::PreTranslateAppMessage(again));

  // A new one can be shown; hiding it leaves none.
  CSplashWnd::ShowSplashScreen(frame_);
  ASSERT_NE(CSplashWnd::Current(), nullptr);
  CSplashWnd::HideSplashScreen();
  EXPECT_EQ(CSplashWnd::Current(), nullptr);
  // The enabled flag is static and would carry into later tests, so it is switched off again.
  CSplashWnd::EnableSplashScreen(false);
  wxtest::settle();
}

TEST_F(ToolsWindowTest, CalibrationWaitDialogClosesOnlyWhenTheWorkerEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each CalibrateLaser call blocks until the test releases it, bounded at 30 seconds so a failing
  // test cannot hang forever.
  scanCtrl_->Hook("CalibrateLaser", [released] {
    released.wait_for(std::chrono::seconds(30));
    return platform::com::S_OK;
  });
  CExLaserCalibMsgDlg dialog(frame_, scanCtrl_.get(), "Calibration is in progress");
  // Built without a close box, so the window manager offers no way to close it.
  EXPECT_FALSE(dialog.HasFlag(wxCLOSE_BOX));
  wxtest::Watchdog watchdog;
  bool stillOpen = false;
  std::string waitText;
  // Runs inside ShowModal's loop. It waits for the first call, tries the close box and Escape,
  // lets queued events run, records whether the dialog is still modal, ticks 22 times, and only
  // then releases the worker.
  wxTheApp->CallAfter([&] {
    ASSERT_TRUE(scanCtrl_->WaitForCalls("CalibrateLaser", 1));
    dialog.Close();  // the close box, as the window manager sends it
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    dialog.GetEventHandler()->ProcessEvent(escape);
    wxtest::settle();
    stillOpen = dialog.IsModal();
    // Twenty-two extra ticks drive the waiting text past tick 20, where it starts again.
    for (int i = 0; i < 22; ++i) dialog.Tick();
    waitText = dialog.WaitText();
    wxtest::screenshot(&dialog, "exlasercalib.png");
    release.set_value();
  });
  // ShowModal returns wxID_OK only after the released worker has ended.
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_TRUE(stillOpen);
  // The dialog's own second plus 22 ticks: the text started again at tick 20.
  EXPECT_EQ(waitText.rfind("Please wait ", 0), 0u);
  // At most three characters follow the prefix after the restart.
  EXPECT_LT(waitText.size(), std::string("Please wait ").size() + 4);
  // The fake records two CalibrateLaser calls over the whole run.
  EXPECT_EQ(scanCtrl_->Calls("CalibrateLaser").size(), 2u);
  EXPECT_TRUE(logged("END FUNCTION EXTENDED_LASER_CALIBRATION"));
}

// The lasers start off. The notice shows only while RunNotice runs, ignores close and Escape, and
// its OK switches the lasers on once.
TEST_F(ToolsWindowTest, LaserOffNoticeIgnoresEscapeAndTheCloseBox) {
  FakeLaserControl control;
  control.on = false;
  CLaserAutoOffMsgDlg notice(control, "Lasers have been turned off...", frame_);
  EXPECT_FALSE(notice.Showing());
  wxtest::Watchdog watchdog;
  bool stillOpen = false, showing = false;
  wxTheApp->CallAfter([&] {
    notice.Close();
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    notice.GetEventHandler()->ProcessEvent(escape);
    wxtest::settle();
    stillOpen = notice.IsModal();
    showing = notice.Showing();
    wxtest::screenshot(&notice, "laserautooff.png");
    // OK is the one way out; the expectations after RunNotice check it switched the lasers on.
    click(notice.FindWindow(wxID_OK));
  });
  EXPECT_EQ(notice.RunNotice(), platform::ui::IDOK);
  EXPECT_TRUE(stillOpen);
  EXPECT_TRUE(showing);
  EXPECT_FALSE(notice.Showing());
  // `switched` records each switch request; a single true means one switch-on and nothing else.
  EXPECT_EQ(control.switched, std::vector<bool>{true});
  EXPECT_TRUE(logged("User is asking to turn on laser powers"));
}

// The main window's side, as the main-window engineer wires it: real notices, timer ticks
// arriving while the notice's modal loop runs.
class NoticeHooks : public FakeScanDlgHooks {
 public:
  // Creates real notices whose laser control is the timers. `timers` must be set before the first
  // notice is made, since it is dereferenced there.
  NoticeHooks(wxWindow* parent) : parent_(parent) {}
  CMainDlgTimers* timers = nullptr;
  std::unique_ptr<lumetra::IAutoOffNotice> CreateAutoOffNotice(const std::string& text) override {
    notices.push_back(text);
    return std::make_unique<CLaserAutoOffMsgDlg>(*timers, text, parent_);
  }

 private:
  // Parent of each notice; it is not owned here.
  wxWindow* parent_;
};

// The daily-off tick opens a real notice and blocks in its modal loop. A call queued into that
// loop sees the notice open, then fires the daily-on tick, which closes it and lets the off tick
// return.
TEST_F(ToolsWindowTest, TheMorningSwitchOnClosesTheEveningNotice) {
  NoticeHooks hooks(frame_);
  CMainDlgTimers timers(hooks);
  hooks.timers = &timers;
  hooks.scanCtrl = scanCtrl_.get();
  timers.SetScanCtrl(scanCtrl_.get());
  // Auto tasks on, so both daily ticks act.
  timers.LPSSettings().EnableSaverAutoTasks = 1;
  timers.LPSSettings().AutoDailyOnOption = 2;
  wxtest::Watchdog watchdog;
  bool noticeOpen = false;
  wxTheApp->CallAfter([&] {
    noticeOpen = timers.AutoOffNoticeOpen();
    timers.OnTimer(CMainDlgTimers::kDailyOnTimerId);
  });
  // Blocks in the notice's modal loop until the daily-on tick queued above closes it.
  timers.OnTimer(CMainDlgTimers::kDailyOffTimerId);
  EXPECT_TRUE(noticeOpen);
  EXPECT_FALSE(timers.AutoOffNoticeOpen());
  // Lasers off at the evening tick, then on at the morning tick, in that order.
  EXPECT_EQ(scanCtrl_->Calls("SetOnOffLaserPowers"),
            (std::vector<std::string>{"SetOnOffLaserPowers(0)", "SetOnOffLaserPowers(1)"}));
  EXPECT_TRUE(
      logged("<CScanDlg::OnTimer> The laser power auto-off message dialog box closed by auto-on task"));
}

TEST_F(ToolsWindowTest, SettingsDialogEditsTheRecordOnlyOnOkAfterAChange) {
  FakeLaserControl control;
  // A default record has auto tasks off, so every schedule item except EnableAuto starts
  // read-only.
  LaserPowerSaverSettings record;  // master switch off
  {
    CLaserPwrSaveTaskDlg dialog(&record, control, frame_);
    wxPropertyGridManager* grid = dialog.Grid();
    EXPECT_EQ(dialog.LaserButton()->GetLabel(), "&Turn Lasers Off Now");
    EXPECT_TRUE(dialog.LaserButton()->IsEnabled());
    EXPECT_FALSE(dialog.ResetButton()->IsEnabled());
    for (Item item : {Item::DailyOn, Item::DailyOnAt, Item::DailyOff, Item::NonUseOff, Item::IdleHours})
      EXPECT_TRUE(dialog.Item(item)->HasFlag(wxPG_PROP_READONLY)) << static_cast<int>(item);
    EXPECT_FALSE(dialog.Item(Item::EnableAuto)->HasFlag(wxPG_PROP_READONLY));

    // The master switch on: the schedule opens up.
    grid->ChangePropertyValue(dialog.Item(Item::EnableAuto), wxVariant(1L));
    EXPECT_TRUE(dialog.ResetButton()->IsEnabled());
    EXPECT_FALSE(dialog.Item(Item::DailyOnAt)->HasFlag(wxPG_PROP_READONLY));
    // "Turn OFF when idle" off: its slider is read-only and folded away.
    grid->ChangePropertyValue(dialog.Item(Item::NonUseOff), wxVariant(0L));
    EXPECT_TRUE(dialog.Item(Item::IdleHours)->HasFlag(wxPG_PROP_READONLY));
    EXPECT_FALSE(dialog.Item(Item::NonUseOff)->IsExpanded());
    wxtest::screenshot(&dialog, "laserpwrsavetask.png");

    // Equal on and off times are refused.
    grid->ChangePropertyValue(dialog.Item(Item::DailyOffAt), wxVariant(14L));  // 07:00, as the on time
    // Refused before anything is written: one box recorded and the record's master switch still 0.
    EXPECT_FALSE(dialog.OnOK());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(record.EnableSaverAutoTasks, 0);

    grid->ChangePropertyValue(dialog.Item(Item::DailyOffAt), wxVariant(40L));  // 20:00
    // Accepted: the dialog's values are written into the record and reported as a change.
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_TRUE(dialog.Changed());
  }
  EXPECT_EQ(record.EnableSaverAutoTasks, 1);
  EXPECT_EQ(record.EnableMaxNonUsePeriod, 0);
  // The record holds minutes after midnight: 20:00 is 20×60 = 1200, and 07:00 is 420.
  EXPECT_EQ(record.DailyTurnOffAt, 1200);
  EXPECT_EQ(record.DailyTurnOnAt, 420);

  {
    CLaserPwrSaveTaskDlg dialog(&record, control, frame_);
    // OK with nothing edited is accepted but reports no change.
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_FALSE(dialog.Changed());
  }
  {
    CLaserPwrSaveTaskDlg dialog(&record, control, frame_);
    // Reset restores the defaults, which switch the idle turn-off on (60) and set the daily off
    // time to 1020 (17:00).
    dialog.OnReset();
    EXPECT_FALSE(dialog.Item(Item::IdleHours)->HasFlag(wxPG_PROP_READONLY));
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_TRUE(dialog.Changed());
  }
  EXPECT_EQ(record.EnableMaxNonUsePeriod, 1);
  EXPECT_EQ(record.DailyTurnOffAt, 1020);
  EXPECT_EQ(record.MaxNonUsePeriod, 60);

  // The laser button switches and renames itself; without a data port it is off.
  {
    CLaserPwrSaveTaskDlg dialog(&record, control, frame_);
    // A press with the lasers on asks the control to switch them off (false) and relabels the
    // button for the opposite action.
    click(dialog.LaserButton());
    EXPECT_EQ(control.switched, std::vector<bool>{false});
    EXPECT_EQ(dialog.LaserButton()->GetLabel(), "&Turn Lasers on Now");
  }
  // With the data port not ready, the button is disabled from the start.
  control.portNotReady = true;
  CLaserPwrSaveTaskDlg dialog(&record, control, frame_);
  EXPECT_FALSE(dialog.LaserButton()->IsEnabled());
}

// Saved at 2000x1600 beyond the right and bottom of a larger screen: the dialog opens
// inside this display, OK and Cancel within reach.
TEST_F(ToolsWindowTest, SettingsDialogSavedOnALargerScreenOpensInsideThisOne) {
  // Placement keys under which the dialog's position and size are stored; the values written put
  // it beyond the right and bottom of the screen.
  const wxString key = "Persistent_Options/Window/LaserPowerSaver/";
  wxConfigBase* config = wxConfigBase::Get();
  for (const auto& [name, value] : {std::pair{"x", 1500}, {"y", 1100}, {"w", 2000}, {"h", 1600}})
    config->Write(key + name, value);
  FakeLaserControl control;
  LaserPowerSaverSettings record;
  CLaserPwrSaveTaskDlg dialog(&record, control, frame_);
  dialog.Show();
  wxtest::settle();
  // Client area of the first display; the dialog and both buttons must lie wholly inside it.
  const wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_TRUE(area.Contains(dialog.GetScreenRect()));
  for (const int id : {wxID_OK, wxID_CANCEL}) {
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    EXPECT_TRUE(area.Contains(button->GetScreenRect())) << id;
  }
  wxtest::screenshot(&dialog, "laserpwrsavetask-restored.png");
}

}  // namespace
}  // namespace tools_test
