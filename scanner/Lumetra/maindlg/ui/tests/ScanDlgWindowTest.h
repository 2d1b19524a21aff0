#pragma once
// The main window's tests on a real (virtual) display: the window over the fake instrument,
// with the region file in the host program's folder, run modally with the test's steps in
// its loop. The test executable sets up wx (testsupport/WxTestEnv.h) on its display.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FakeScanCtrl.h"
#include "ProfileFixture.h"
#include "maindlg/ScanCtrlCloser.h"
#include "maindlg/ui/ScanDlg.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "run/RunStatus.h"
#include "testsupport/TestEnv.h"
#include "testsupport/WxTestEnv.h"

namespace maindlg_test {

class ScanDlgWindowTest : public ProfileTest {
 protected:
  void SetUp() override {
    if (!wxtest::requireDisplay()) return;
    appDir_ = tempDir() + "/host";
    EXPECT_TRUE(platform::createDirectories(appDir_));
    testsupport::writeFile(appDir_ + "/ChipRegions.ini", kRegions);
    scan_ = lumetra_test::FakeScanCtrl::Create();
    scan_->model = "K7431C";
    dialog_ = new lumetra::maindlg::CScanDlg(nullptr);
    lumetra::maindlg::CScanDlgCore& core = dialog_->Core();
    core.m_strAppDir = appDir_;
    core.m_InitPortLib = [] { return true; };
    // A run's space check asks the real disk otherwise: a full build disk would refuse the
    // window's runs (the check has tests of its own).
    core.m_FileSystem.freeBytes = [](const std::string&, int*) {
      return std::optional<std::uint64_t>(1ull << 50);
    };
    core.m_CreateScanCtrl = [this] {
      scan_->AddRef();
      return platform::com::ComPtr<IScanCtrl>(scan_.get());
    };
    // Should a scripted step fail to end the window, the test fails instead of hanging.
    watchdog_ = std::make_unique<wxTimer>();
    watchdog_->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      ADD_FAILURE() << "the window was still open after 60 s";
      for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) d->EndModal(wxID_CANCEL);
      dialog_->EndDialog(platform::ui::IDCANCEL);
    });
    watchdog_->StartOnce(60000);
  }
  void TearDown() override {
    if (watchdog_) watchdog_->Stop();
    if (dialog_) dialog_->Destroy();
    if (wxtest::gDisplay) wxtest::settle();
    // The window's disconnect runs on a worker: it ends within the test.
    EXPECT_TRUE(lumetra::maindlg::WaitForBackgroundDisconnects(std::chrono::seconds(30)));
  }
  // Runs the window with `steps` run inside its modal loop once its start-up is over (its
  // calls on the worker taken up); the end code. A window that ends during its start-up runs
  // no step.
  int run(std::function<void()> steps) {
    stepsTimer_ = std::make_unique<wxTimer>();
    stepsTimer_->Bind(wxEVT_TIMER, [this, steps = std::move(steps)](wxTimerEvent&) {
      const lumetra::maindlg::CScanDlgCore& core = dialog_->Core();
      if (core.m_bStartingUp && !core.m_bEnded) return;
      stepsTimer_->Stop();
      if (!core.m_bEnded) steps();
    });
    dialog_->WhenRunning([this] { stepsTimer_->Start(5); });
    const int code = dialog_->DoModal();
    stepsTimer_->Stop();
    return code;
  }
  // Posts a state report as the status-poll thread does, and lets the window handle it and
  // take up the results of the door's calls its worker made.
  void reportState(tagScannerState state) {
    dialog_->MessageTarget()->post(lumetra::run::WM_SCANNER_STATE, 0, state);
    wxtest::settle();
    EXPECT_TRUE(dialog_->Core().WaitForScanCtrlJobs(std::chrono::seconds(30)));
    wxtest::settle();
  }

  std::string appDir_;
  platform::com::ComPtr<lumetra_test::FakeScanCtrl> scan_;
  lumetra::maindlg::CScanDlg* dialog_ = nullptr;
  // Made once the display runs: a timer without wx fails wx's check.
  std::unique_ptr<wxTimer> watchdog_;
  std::unique_ptr<wxTimer> stepsTimer_;
};

}  // namespace maindlg_test
