#include "MainDlgTestSupport.h"

#include <algorithm>

#include "maindlg/ScanCtrlCloser.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "run/RunStatus.h"
#include "run/ScanMgr.h"
#include "testsupport/TestEnv.h"

namespace maindlg_test {

int RecordingView::MessageBox(const std::string& text, const std::string& caption, unsigned type) {
  return platform::ui::messageBox(text, caption, type);
}

MainDlgTest::MainDlgTest() {
  appDir_ = tempDir() + "/host";
  EXPECT_TRUE(platform::createDirectories(appDir_));
  testsupport::writeFile(appDir_ + "/ChipRegions.ini", kRegions);
  scan_ = lumetra_test::FakeScanCtrl::Create();
  scan_->model = "K7431C";
}

MainDlgTest::~MainDlgTest() { closeCore(); }

void MainDlgTest::closeCore() {
  core_.reset();
  // The window's disconnect runs on a worker: it ends within the test.
  EXPECT_TRUE(lumetra::maindlg::WaitForBackgroundDisconnects(std::chrono::seconds(30)));
}

lumetra::maindlg::CScanDlgCore& MainDlgTest::core() {
  if (!core_) {
    core_ = std::make_unique<lumetra::maindlg::CScanDlgCore>(view_, &window_);
    core_->m_strAppDir = appDir_;
    core_->m_CreateScanCtrl = [this] {
      platform::com::ComPtr<IScanCtrl> p(scan_.get());
      scan_->AddRef();
      return p;
    };
    core_->m_InitPortLib = [] { return true; };
  }
  return *core_;
}

void MainDlgTest::startUp() {
  core().OnInitDialog();
  settle();
}

void MainDlgTest::startReady() {
  startUp();
  ASSERT_EQ(view_.endCode, 0) << (boxes_.empty() ? "" : boxes_.back());
  core().OnScannerStateMsg(0, kStateInitializing);
  core().OnScannerStateMsg(0, kStateReady);
  settle();
}

void MainDlgTest::settle() {
  // A result taken up may queue the next call (a run's launch goes step by step): until a
  // round leaves no call queued and no result to take up.
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(core().WaitForScanCtrlJobs(std::chrono::seconds(30)));
    // Every result of the calls ended so far has been posted (before the worker went idle).
    const int posted = window_.jobsDone;
    core().OnMessage(lumetra::maindlg::kScanCtrlJobsDone, 0, 0);
    if (core().WaitForScanCtrlJobs(std::chrono::milliseconds(0)) && window_.jobsDone == posted) return;
  }
  FAIL() << "the window's calls kept queuing further calls";
}

bool MainDlgTest::boxShown(const std::string& text) const {
  return std::find(boxes_.begin(), boxes_.end(), text) != boxes_.end();
}

}  // namespace maindlg_test
