// The main window on a real (virtual) display, over the fake instrument.
#include "maindlg/ui/ScanDlg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <future>
#include <thread>

#include "FakeScanCtrl.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "ProfileFixture.h"
#include "ScanDlgWindowTest.h"
#include "config/ConfigUi.h"
#include "config/ui/CarouselCfgGrid.h"
#include "maindlg/SingleInstance.h"
#include "run/RunStatus.h"
#include "run/ui/CheckCarouselDlg.h"
#include "run/ui/RunProgressDlg.h"
#include "testsupport/TestEnv.h"
#include "testsupport/WxTestEnv.h"

namespace {

using namespace lumetra::maindlg;
using wxtest::gDisplay;
namespace ui = platform::ui;

testsupport::TempDir gConfigDir;
::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(
    new wxtest::WxEnvironment("Lumetra_maindlg_gui_tests", gConfigDir.file("placement.ini")));

using maindlg_test::ScanDlgWindowTest;

TEST_F(ScanDlgWindowTest, StartsUpShowsTheStateAndClosesThroughExit) {
  bool closeRefused = false;
  const int code = run([&] {
    EXPECT_EQ(dialog_->GetTitle(), "Tarsel Halvorn");
    EXPECT_EQ(dialog_->StartSlotList()->GetCount(), 48u);
    EXPECT_EQ(dialog_->EndSlotList()->GetStringSelection(), "48");
    EXPECT_EQ(dialog_->ProfileList()->GetStringSelection(), "<Default>");
    EXPECT_EQ(dialog_->ScanButton()->GetLabel(), "&Scan Slot 1-48");
    EXPECT_FALSE(dialog_->ScanButton()->IsEnabled());  // busy until the first state report
    EXPECT_EQ(dialog_->Grid()->GetNumberRows(), 48);

    dialog_->Close();  // the close box while busy: refused, the window stays
    wxtest::settle();
    closeRefused =
        dialog_->IsRunningModal() && !boxes_.empty() &&
        boxes_.back() ==
            "The application is busy.  Cannot exit until it is no longer busy or  scan is aborted.";

    reportState(kStateInitializing);
    reportState(kStateReady);
    EXPECT_TRUE(dialog_->ScanButton()->IsEnabled());
    EXPECT_EQ(dialog_->StatusTextCtrl()->GetValue(), "Scanner ready.");
    wxtest::screenshot(dialog_, "maindlg-ready.png");
    // It opens within the display, whichever of the two sizes the tests run on.
    EXPECT_TRUE(wxGetClientDisplayRect().Contains(dialog_->GetScreenRect()));
    for (const wxSize screen : {wxSize(1280, 1024), wxSize(1024, 768)})
      EXPECT_THAT(wxtest::layoutFaultsOnScreen(dialog_, screen), testing::IsEmpty()) << screen.x;

    wxCommandEvent pick(wxEVT_CHOICE, CScanDlg::IDC_START_SLOT);
    dialog_->StartSlotList()->SetStringSelection("12");
    dialog_->StartSlotList()->GetEventHandler()->ProcessEvent(pick);
    EXPECT_EQ(dialog_->ScanButton()->GetLabel(), "&Scan Slot 12-48");
    EXPECT_EQ(dialog_->EndSlotList()->GetCount(), 37u);
    EXPECT_EQ(dialog_->Grid()->GetNumberRows(), 37);

    dialog_->Close();  // idle now: the Exit routine ends the window
  });
  EXPECT_TRUE(closeRefused);
  EXPECT_EQ(code, ui::IDCANCEL);
  ASSERT_TRUE(lumetra::maindlg::WaitForBackgroundDisconnects(std::chrono::seconds(30)));
  EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
  EXPECT_EQ(CRegEdit(HKEY_CURRENT_USER, zeva::kScannerKey).ReadString("LastUsedProfile", ""), "<Default>");
}

// The boxes above the grid keep the size they were shown with through the grid's edits, on
// either screen size: the first edit lays the window out again, as its estimates change.
TEST_F(ScanDlgWindowTest, TheBoxesAboveTheGridKeepTheirSizeThroughGridEdits) {
  run([&] {
    reportState(kStateInitializing);
    reportState(kStateReady);
    CCarouselCfgGrid* grid = dialog_->Grid();
    const std::vector<wxWindow*> boxes{dialog_->StartSlotList(), dialog_->EndSlotList(),
                                       dialog_->ProfileList()};
    const wxSize full = dialog_->GetSize();
    int row = 0;
    for (const wxSize screen : {wxSize(1280, 1024), wxSize(1024, 768)}) {
      SCOPED_TRACE(screen.x);
      dialog_->SetSize(wxSize(std::min(full.x, screen.x), std::min(full.y, screen.y)));
      wxtest::settle();
      std::vector<wxSize> shown;
      for (wxWindow* box : boxes) shown.push_back(box->GetSize());
      for (const char* choice : {"G", "R", "R+G"}) {
        SCOPED_TRACE(choice);
        grid->ClearSelection();
        grid->SetGridCursor(row++, lumetra::CarouselGridModel::kColChannels);
        grid->EnableCellEditControl();
        wxtest::settle();
        grid->ApplyChoice(choice);
        grid->DisableCellEditControl();
        wxtest::settle();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
          EXPECT_EQ(boxes[i]->GetSize().x, shown[i].x) << "box " << i;
          EXPECT_EQ(boxes[i]->GetSize().y, shown[i].y) << "box " << i;
        }
      }
      EXPECT_THAT(wxtest::layoutFaults(dialog_), testing::IsEmpty());
    }
    dialog_->SetSize(full);
    dialog_->EndDialog(ui::IDCANCEL);
  });
}

// A placement saved on a larger screen (2000x1600, beyond this display's right and bottom
// edges) comes back inside the display: the Scan button and the status bar can be reached.
// A state report whose door call waits for the instrument's command channel (held by the
// status thread) leaves the window's loop running: the window shows the state at once, stays
// busy meanwhile, and is free (Scan on) once the worker's unlock is done.
TEST_F(ScanDlgWindowTest, AStateReportNeverHoldsTheWindowWhileTheChannelIsHeld) {
  auto held = std::make_shared<platform::Event>();
  const int code = run([&] {
    reportState(kStateInitializing);
    scan_->Hook("UnLockDoor", [held] {
      EXPECT_TRUE(held->wait(std::chrono::seconds(60)));
      return platform::com::S_OK;
    });
    dialog_->MessageTarget()->post(lumetra::run::WM_SCANNER_STATE, 0, kStateReady);
    // The loop keeps running: an event queued after the report is handled while the
    // channel is held.
    bool handled = false;
    dialog_->CallAfter([&] { handled = true; });
    EXPECT_TRUE(wxtest::runUntil([&] { return handled; }));
    EXPECT_FALSE(held->isSet());
    EXPECT_EQ(dialog_->StatusTextCtrl()->GetValue(), "Scanner ready.");
    EXPECT_FALSE(dialog_->ScanButton()->IsEnabled());
    held->set();
    EXPECT_TRUE(wxtest::runUntil([&] { return dialog_->ScanButton()->IsEnabled(); }));
    EXPECT_EQ(scan_->CallCount("UnLockDoor"), 1);
    scan_->Hook("UnLockDoor", {});
    dialog_->Close();
  });
  held->set();
  EXPECT_EQ(code, ui::IDCANCEL);
}

TEST_F(ScanDlgWindowTest, APlacementSavedOnALargerScreenOpensInsideThisOne) {
  const wxString key = wxString("Persistent_Options/Window/") + CScanDlg::kPlacementName + "/";
  wxConfigBase* config = wxConfigBase::Get();
  for (const auto& [name, value] : {std::pair{"x", 1500}, {"y", 1100}, {"w", 2000}, {"h", 1600}})
    config->Write(key + name, value);
  const int code = run([&] {
    reportState(kStateReady);
    const wxRect area = wxDisplay(0u).GetClientArea();
    EXPECT_TRUE(area.Contains(dialog_->GetScreenRect()));
    EXPECT_TRUE(area.Contains(dialog_->ScanButton()->GetScreenRect()));
    ASSERT_NE(dialog_->GetStatusBar(), nullptr);
    EXPECT_TRUE(area.Contains(dialog_->GetStatusBar()->GetScreenRect()));
    wxtest::screenshot(dialog_, "maindlg-restored.png");
    dialog_->Close();
  });
  EXPECT_EQ(code, ui::IDCANCEL);
}

// The desktop makes the shown window larger than it was placed, as a window manager does
// that adds its title bar and frame only once the window shows (this display has none that
// would keep the window on the screen): the window is fitted into the work area again, its
// status line in view.
TEST_F(ScanDlgWindowTest, AWindowTheDesktopMadeLargerIsFittedIntoTheWorkAreaAgain) {
  const int code = run([&] {
    reportState(kStateReady);
    const wxRect area = wxDisplay(dialog_).GetClientArea();
    dialog_->SetSize(wxRect(area.x, area.y, area.width, area.height + 30));
    ASSERT_NE(dialog_->GetStatusBar(), nullptr);
    // The frame takes its fitted size at once; the status line is laid out only when the
    // display has answered the resize, so both are waited for.
    EXPECT_TRUE(wxtest::runUntil(
        [&] {
          return area.Contains(dialog_->GetScreenRect()) &&
                 area.Contains(dialog_->GetStatusBar()->GetScreenRect());
        },
        std::chrono::seconds(5)))
        << dialog_->GetScreenRect().height << " " << dialog_->GetStatusBar()->GetScreenRect().GetBottom();
    dialog_->Close();
  });
  EXPECT_EQ(code, ui::IDCANCEL);
}

// Escape is for the control that has the keyboard (a cell editor closes, typing lost in
// that cell only); the window ends through Exit or its close box, never by a stray key.
TEST_F(ScanDlgWindowTest, EscapeClosesTheCellEditorOnlyAndMenuItemsFollowTheState) {
  bool stayedAfterEscape = false;
  bool editorClosed = false;
  const int code = run([&] {
    reportState(kStateInitializing);
    reportState(kStateReady);
    wxMenuBar* bar = dialog_->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    dialog_->UpdateWindowUI();
    EXPECT_TRUE(bar->IsEnabled(CScanDlg::MenuItemId(ID_TOOLS_CAROUSEL_CHECK)));

    // Typing a Slide ID: Escape reaches the editor (the window lets it through) and
    // closes it; the window and the connection stay. No events run between opening the
    // editor and Escape: a grid editor closes itself when it loses the keyboard, and
    // another test's window on the same display may take the keyboard at any time.
    CCarouselCfgGrid* grid = dialog_->Grid();
    grid->SetGridCursor(0, lumetra::CarouselGridModel::kColSlideID);
    grid->EnableCellEditControl();
    ASSERT_TRUE(grid->IsCellEditControlShown());
    wxGridCellEditor* cellEditor = grid->GetCellEditor(0, lumetra::CarouselGridModel::kColSlideID);
    wxWindow* editor = cellEditor->GetWindow();
    cellEditor->DecRef();
    ASSERT_NE(editor, nullptr);
    wxKeyEvent hook(wxEVT_CHAR_HOOK);
    hook.m_keyCode = WXK_ESCAPE;
    hook.SetEventObject(editor);
    const bool consumed = dialog_->GetEventHandler()->ProcessEvent(hook);
    EXPECT_FALSE(consumed);  // left to the control with the keyboard
    if (!consumed) {
      wxKeyEvent down(wxEVT_KEY_DOWN);
      down.m_keyCode = WXK_ESCAPE;
      down.SetEventObject(editor);
      editor->GetEventHandler()->ProcessEvent(down);
    }
    editorClosed = wxtest::runUntil([&] { return !grid->IsCellEditControlShown(); });  // closed after the key
    stayedAfterEscape = dialog_->IsRunningModal() && scan_->CallCount("Disconnect") == 0;

    // Escape with nothing open does nothing either.
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    dialog_->GetEventHandler()->ProcessEvent(escape);
    wxtest::settle();
    stayedAfterEscape = stayedAfterEscape && dialog_->IsRunningModal() && scan_->CallCount("Disconnect") == 0;

    reportState(kStateError);  // the instrument failed: offline from here on
    dialog_->UpdateWindowUI();
    EXPECT_FALSE(bar->IsEnabled(CScanDlg::MenuItemId(ID_TOOLS_CAROUSEL_CHECK)));
    EXPECT_FALSE(bar->IsEnabled(CScanDlg::MenuItemId(ID_TOOLS_UNLOCK_DOOR)));
    EXPECT_TRUE(bar->IsEnabled(CScanDlg::MenuItemId(ID_APP_EXIT)));
    EXPECT_FALSE(dialog_->ScanButton()->IsEnabled());

    // File > Exit ends the window.
    wxCommandEvent exit(wxEVT_MENU, CScanDlg::MenuItemId(ID_APP_EXIT));
    dialog_->GetEventHandler()->ProcessEvent(exit);
  });
  EXPECT_TRUE(editorClosed);
  EXPECT_TRUE(stayedAfterEscape);
  EXPECT_EQ(code, ui::IDCANCEL);
  ASSERT_TRUE(lumetra::maindlg::WaitForBackgroundDisconnects(std::chrono::seconds(30)));
  EXPECT_EQ(scan_->CallCount("Disconnect"), 1);
}

// A Carousel Check dialog opened while the scanner initialises offers Check once the scanner
// is ready, and greys it again while another initialisation runs: it follows the window's
// state while it is open, not only the state it was opened in.
TEST_F(ScanDlgWindowTest, AnOpenCarouselCheckFollowsTheScannerState) {
  bool opened = false;
  const int code = run([&] {
    reportState(kStateInitializing);
    EXPECT_TRUE(dialog_->Core().m_bBusy);
    dialog_->CallAfter([&] {
      // Runs inside the check dialog's own loop.
      lumetra::CCheckCarouselDlg* check = nullptr;
      for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<lumetra::CCheckCarouselDlg*>(w); d && d->IsModal()) check = d;
      opened = check != nullptr;
      if (!check) return;
      EXPECT_FALSE(check->m_CheckButton->IsEnabled());
      const std::pair<tagScannerState, bool> steps[] = {
          {kStateReady, true}, {kStateInitializing, false}, {kStateReady, true}};
      for (const auto& [state, offered] : steps) {
        SCOPED_TRACE(state);
        reportState(state);
        EXPECT_EQ(check->m_CheckButton->IsEnabled(), offered);
      }
      check->EndModal(wxID_CANCEL);
    });
    wxCommandEvent command(wxEVT_MENU, CScanDlg::MenuItemId(ID_TOOLS_CAROUSEL_CHECK));
    dialog_->GetEventHandler()->ProcessEvent(command);
    dialog_->EndDialog(ui::IDCANCEL);
  });
  EXPECT_TRUE(opened);
  EXPECT_EQ(code, ui::IDCANCEL);
}

// A message box raised from a dialog over the window (the run's progress dialog saying
// the report cannot be shown) belongs to that dialog, so the dialog stays in front.
TEST_F(ScanDlgWindowTest, AMessageBoxBelongsToTheDialogInFrontNotToTheWindow) {
  wxWindow* fromDialog = nullptr;
  wxDialog* progress = nullptr;
  const int code = run([&] {
    progress = new wxDialog(dialog_, wxID_ANY, "Carousel Run");
    progress->CallAfter([&] {
      fromDialog = MessageBoxParent();
      progress->EndModal(wxID_OK);
    });
    progress->ShowModal();
    dialog_->EndDialog(ui::IDCANCEL);
  });
  EXPECT_EQ(code, ui::IDCANCEL);
  EXPECT_EQ(fromDialog, progress);
  if (progress) progress->Destroy();
}

// The window's message boxes: a question withdrawn while its box is open (the run ended
// while the operator was asked whether to abort it) closes that box on the display and
// answers Cancel; a plain box is not affected.
TEST_F(ScanDlgWindowTest, AWithdrawnQuestionClosesItsBoxOnTheDisplay) {
  ui::Question question;
  bool boxShown = false;
  int answer = 0;
  const int code = run([&] {
    dialog_->CallAfter([&] {
      // Runs inside the box's own loop.
      for (wxWindow* w : wxTopLevelWindows) {
        if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal() && d->IsShown())
          boxShown = d->GetTitle() == "Carousel Run Abort";
      }
      question.withdraw();
    });
    auto previous = ui::setMessageBoxHook(WxMessageBox);  // the boxes of the operator's process
    answer = question.ask("Do you want to abort the carousel run now?", "Carousel Run Abort",
                          ui::MB_YESNOCANCEL | ui::MB_ICONQUESTION);
    ui::setMessageBoxHook(std::move(previous));
    wxtest::settle();
    for (wxWindow* w : wxTopLevelWindows) {
      if (auto* d = dynamic_cast<wxDialog*>(w)) {
        EXPECT_FALSE(d->IsShown()) << d->GetTitle();
      }
    }
    dialog_->EndDialog(ui::IDCANCEL);
  });
  EXPECT_EQ(code, ui::IDCANCEL);
  EXPECT_TRUE(boxShown);
  EXPECT_EQ(answer, ui::IDCANCEL);
}

TEST_F(ScanDlgWindowTest, AnotherCallerFindsTheRunningWindow) {
  RunningInstance found = RunningInstance::none;
  bool told = false;
  const int code = run([&] {
    // The caller waits for the window's answer, so it asks from a thread of its own while
    // this thread keeps handling the window's events.
    auto asked = std::async(std::launch::async, [&] { return FindRunningInstance([&] { told = true; }); });
    while (asked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) wxTheApp->Yield(true);
    found = asked.get();
    dialog_->EndDialog(ui::IDCANCEL);
  });
  EXPECT_EQ(code, ui::IDCANCEL);
  EXPECT_EQ(found, RunningInstance::windowRaised);  // no host window titled for the scanner here
  EXPECT_TRUE(told);
  EXPECT_EQ(FindRunningInstance([] {}), RunningInstance::none);  // gone with the window
}

TEST_F(ScanDlgWindowTest, RefusedConnectionAnsweredNoEndsTheWindow) {
  scan_->Fail("Connect", 643, 1, "Failed to communicate with Connection Manager.");
  bool ran = false;
  // The connection-failed dialog is answered No by closing it.
  wxTimer answer;
  answer.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) {
        if (wxWindow* button = d->FindWindow(wxID_NO)) {
          wxCommandEvent no(wxEVT_BUTTON, wxID_NO);
          no.SetEventObject(button);
          button->GetEventHandler()->ProcessEvent(no);
        }
      }
  });
  answer.Start(100);
  const int code = run([&] { ran = true; });
  answer.Stop();
  EXPECT_EQ(code, ui::IDCANCEL);
  EXPECT_FALSE(ran);  // ended during its start-up
  EXPECT_EQ(scan_->CallCount("Initialize"), 0);
}

// Offline after the connection failed: the window says so (the reason Scan is off) and
// fits its screen.
TEST_F(ScanDlgWindowTest, OfflineWindowSaysItIsOfflineAndFits) {
  scan_->Fail("Connect", 643, 1, "Failed to communicate with Connection Manager.");
  wxTimer answer;
  answer.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal())
        if (wxWindow* button = d->FindWindow(wxID_YES)) {
          wxCommandEvent yes(wxEVT_BUTTON, wxID_YES);
          yes.SetEventObject(button);
          button->GetEventHandler()->ProcessEvent(yes);
        }
  });
  answer.Start(100);
  const int code = run([&] {
    answer.Stop();
    wxtest::settle();
    EXPECT_EQ(dialog_->StatusTextCtrl()->GetValue(), "Scanner Offline (or awaiting initialization).");
    EXPECT_FALSE(dialog_->ScanButton()->IsEnabled());
    wxtest::screenshot(dialog_, "maindlg-offline.png");
    for (const wxSize screen : {wxSize(1280, 1024), wxSize(1024, 768)})
      EXPECT_THAT(wxtest::layoutFaultsOnScreen(dialog_, screen), testing::IsEmpty()) << screen.x;
    dialog_->EndDialog(ui::IDCANCEL);
  });
  answer.Stop();
  EXPECT_EQ(code, ui::IDCANCEL);
}

// A scanner lost mid-session: the window goes offline and stays so once a scanner is back
// and ready, and its status box says offline, with the note that says why, all of it in view.
TEST_F(ScanDlgWindowTest, AfterALostScannerTheReadyWindowSaysItStaysOffline) {
  const std::string note = kScannerLostNote;
  const auto status = [&] { return std::string(dialog_->StatusTextCtrl()->GetValue().utf8_str()); };
  // Empty when the whole status text is in the box's view, else where its end is.
  const auto statusHidden = [&]() -> std::string {
    wxTextCtrl* box = dialog_->StatusTextCtrl();
    if (box->GetNumberOfLines() < 2) return "one line only";  // no note below the text
    const auto top = [&](long position) { return box->PositionToCoords(position).y; };
    const auto lineHeight = [&] { return top(box->XYToPosition(0, 1)) - top(0); };
    // GTK places what it has not laid out yet on the line before.
    if (!wxtest::runUntil([&] {
          return lineHeight() > 0 &&
                 top(box->GetLastPosition()) >= lineHeight() * (box->GetNumberOfLines() - 1);
        }))
      return "the text was not laid out";
    const int end = top(box->GetLastPosition()) + lineHeight(), view = box->GetScrollThumb(wxVERTICAL);
    if (end <= view) return {};
    return "the text ends at " + std::to_string(end) + ", the box shows 0 to " + std::to_string(view);
  };
  // The scanner the window's own status poll reads says what the test reports, so that none of
  // the poll's repeats takes the window back to an earlier state.
  const auto report = [&](tagScannerState state, const std::string& text) {
    scan_->Locked([&] {
      scan_->state = state;
      scan_->statusMsg = text;
    });
    reportState(state);
  };
  const int code = run([&] {
    report(kStateInitializing, "Initializing Scanner...");
    report(kStateReady, "Scanner ready.");
    ASSERT_TRUE(dialog_->ScanButton()->IsEnabled());
    // The loss as the status thread reports it: the state, then the server's text.
    const std::string lost =
        "Fatal System Error.\r\nA connection to the scanner has been lost or has not been established yet.  "
        "Please connect to a scanner first.";
    report(kStateError, lost);
    dialog_->MessageTarget()->postText(lumetra::run::WM_SCANNER_STATUS_TEXT, 0, lost);
    wxtest::settle();
    EXPECT_EQ(
        status(),
        "Fatal System Error.\nA connection to the scanner has been lost or has not been established yet.  "
        "Please connect to a scanner first.\n" +
            note);
    EXPECT_THAT(statusHidden(), testing::IsEmpty());
    wxtest::screenshot(dialog_, "maindlg-lost.png");

    report(kStateInitializing, "Initializing Scanner...");
    report(kStateReady, "Scanner ready.");
    EXPECT_EQ(status(), "Scanner Offline (or awaiting initialization).\n" + note);
    EXPECT_FALSE(dialog_->ScanButton()->IsEnabled());
    EXPECT_THAT(statusHidden(), testing::IsEmpty());
    wxtest::screenshot(dialog_, "maindlg-ready-offline.png");
    dialog_->EndDialog(ui::IDCANCEL);
  });
  EXPECT_EQ(code, ui::IDCANCEL);
}

// During a run the progress dialog is in front of the window, and the window behind it
// still fits its screen. Once the run has ended, its hold on the instrument ends while the
// dialog still shows the run (what waits for the hold does not wait for the Close).
TEST_F(ScanDlgWindowTest, DuringARunTheWindowFitsBehindTheProgressDialog) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool sawProgress = false, looked = false;
  std::vector<std::string> marksBeforeClose;
  // Runs inside the progress dialog's own loop, while the run waits in the hook.
  const std::function<void()> whileRunning = [&] {
    lumetra::CRunProgressDlg* progress = nullptr;
    const bool running = wxtest::runUntil([&] {
      for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<lumetra::CRunProgressDlg*>(w); d && d->IsModal()) progress = d;
      return progress && scan_->CallCount("StartBrowseCarousel") == 1;
    });
    if (running) {
      sawProgress = true;
      wxtest::screenshot(dialog_, "maindlg-run.png");
      for (const wxSize screen : {wxSize(1280, 1024), wxSize(1024, 768)})
        EXPECT_THAT(wxtest::layoutFaultsOnScreen(dialog_, screen), testing::IsEmpty()) << screen.x;
    }
    release.set_value();
    if (progress && wxtest::runUntil([&] { return !progress->IsBusy(); })) {
      EXPECT_TRUE(scan_->WaitForCalls("OnStartExitCarouselRun", 2, std::chrono::seconds(30)));
      marksBeforeClose = scan_->Calls("OnStartExitCarouselRun");
      progress->EndModal(wxID_OK);
    }
    looked = true;
  };
  scan_->Hook("StartBrowseCarousel", [this, released, &whileRunning] {
    dialog_->CallAfter(whileRunning);  // from the run's thread, to the loop that runs now
    released.wait_for(std::chrono::seconds(30));
    return platform::com::E_FAIL;  // the run then ends at once
  });
  const int code = run([&] {
    reportState(kStateInitializing);
    reportState(kStateReady);
    ASSERT_TRUE(dialog_->ScanButton()->IsEnabled());
    // The Scan button returns at once; the progress dialog runs once the instrument has taken
    // the run, until it is closed.
    dialog_->Core().OnOK();
    EXPECT_TRUE(wxtest::runUntil([&] { return looked; }, std::chrono::seconds(30)))
        << "boxes: " << testing::PrintToString(boxes_);
    dialog_->EndDialog(ui::IDCANCEL);
  });
  scan_->Hook("StartBrowseCarousel", {});
  EXPECT_TRUE(sawProgress);
  EXPECT_EQ(code, ui::IDCANCEL);
  EXPECT_THAT(marksBeforeClose,
              testing::ElementsAre("OnStartExitCarouselRun(1)", "OnStartExitCarouselRun(0)"));
  EXPECT_EQ(scan_->CallCount("OnStartExitCarouselRun"), 2);
}

// Stands for the system's broadcasts: the test fires them from a thread of its own.
class FakeSystemEvents : public ISystemEvents {
 public:
  bool Start(TimeChangeFn onTimeChange, DeviceChangeFn onDeviceChange) override {
    ++starts;
    timeChange = std::move(onTimeChange);
    deviceChange = std::move(onDeviceChange);
    return true;
  }
  void Stop() override { ++stops; }
  TimeChangeFn timeChange;
  DeviceChangeFn deviceChange;
  int starts = 0, stops = 0;
};

TEST_F(ScanDlgWindowTest, ClockAndDeviceChangesReachTheWindowOnItsThread) {
  const std::string kTimeChanged =
      "INFO: OnTimeChange(): the Windows system's clock has been updated, reset the LPS auto tasks";
  CRegEdit(HKEY_LOCAL_MACHINE, lumetra::kLaserPowerSaverKey).WriteInt("EnableSaverAutoTasks", 1);
  auto owned = std::make_unique<FakeSystemEvents>();
  FakeSystemEvents* events = owned.get();
  dialog_->SetSystemEvents(std::move(owned));
  const int code = run([&] {
    EXPECT_EQ(events->starts, 1);
    reportState(kStateInitializing);
    reportState(kStateReady);
    std::thread system([&] {
      events->deviceChange(DBT_DEVICEARRIVAL, true, "{36fc9e60-c465-11cf-8056-444553540000}");
      events->deviceChange(DBT_DEVICEREMOVECOMPLETE, true, kScanDataPortInterfaceClass);
      events->deviceChange(DBT_DEVICEARRIVAL, true, "{00000000-0000-0000-0000-000000000001}");
      events->timeChange();
    });
    system.join();
    wxtest::settle();
    EXPECT_TRUE(logged("DEBUG(1): <Device_Arrival> Detected: device = ScanerHub"));
    EXPECT_TRUE(logged("DEBUG(1): <Device_Removed> Detected: device = ScannerDataPort"));
    EXPECT_EQ(loggedCount("DEBUG(1): <Device_Arrival> Detected: device = ScanerHub"), 1u);
    EXPECT_EQ(loggedCount(kTimeChanged), 1u);
    dialog_->EndDialog(ui::IDCANCEL);
  });
  EXPECT_EQ(code, ui::IDCANCEL);
  EXPECT_EQ(events->stops, 1);
  // Reported after the window ended: nothing reaches the ended window.
  events->timeChange();
  wxtest::settle();
  EXPECT_EQ(loggedCount(kTimeChanged), 1u);
}

}  // namespace
