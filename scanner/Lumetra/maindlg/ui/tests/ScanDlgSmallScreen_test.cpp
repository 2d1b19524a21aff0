// The main window on a small screen (1024x768) under a window manager that puts its title
// bar and frame around it, as an operator's desktop does: the window lies within the work
// area of its display and its status line is in view, whether placed for the first time,
// or restored from a stored placement. The screen is a virtual display of this test's own,
// with openbox as its window manager (without one the windows have no frame, and the checks
// still hold).
#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/display.h>
#include <wx/statusbr.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "ScanDlgWindowTest.h"
#include "platform/process.h"
#include "run/RunStatus.h"
#include "testsupport/TestEnv.h"
#include "testsupport/VirtualDisplay.h"
#include "testsupport/WxTestEnv.h"

namespace {

using namespace lumetra::maindlg;
namespace ui = platform::ui;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kWindowManager = "/usr/bin/openbox";
constexpr const char* kScreen = "1024x768x24";

// wx opens the display of DISPLAY once per process: the display and its window manager run
// before it.
testsupport::TempDir gFolder;
std::string gDisplayProblem;  // why the window has no display of its own
bool gFramed = false;         // a window manager frames the windows

class SmallScreenEnvironment : public wxtest::WxEnvironment {
 public:
  SmallScreenEnvironment()
      : WxEnvironment("Lumetra_maindlg_smallscreen_gui_tests", gFolder.file("placement.ini")) {}
  void SetUp() override {
    if (!std::filesystem::exists(kXvfb)) {
      gDisplayProblem = "no Xvfb";
      return;
    }
    display_.emplace(gFolder.path(), std::chrono::seconds(30), kScreen);
    if (!display_->running()) {
      gDisplayProblem = display_->error();
      return;
    }
    wxSetEnv("DISPLAY", display_->name());
    StartWindowManager();
    WxEnvironment::SetUp();
  }
  void TearDown() override {
    WxEnvironment::TearDown();
    if (manager_.pid() > 0) {
      (void)manager_.signal(15);
      (void)manager_.wait(std::chrono::seconds(10));
    }
    display_.reset();
  }

 private:
  // Runs openbox on the display and waits (bounded) until it manages it: it runs its
  // start-up command once it does.
  void StartWindowManager() {
    if (!std::filesystem::exists(kWindowManager)) return;
    const std::string ready = gFolder.file("wm-ready");
    manager_ =
        platform::process::Child::spawn({kWindowManager, "--sm-disable", "--startup", "touch " + ready},
                                        {gFolder.path(), gFolder.file("wm.out"), gFolder.file("wm.err")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manager_.pid() > 0 && !std::filesystem::exists(ready) &&
           std::chrono::steady_clock::now() < deadline)
      if (manager_.wait(std::chrono::milliseconds(20))) break;  // it ended: no frames
    gFramed = std::filesystem::exists(ready);
  }

  std::optional<testsupport::VirtualDisplay> display_;
  platform::process::Child manager_;
};
::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SmallScreenEnvironment);

class ScanDlgSmallScreenTest : public maindlg_test::ScanDlgWindowTest {
 protected:
  void SetUp() override {
    if (!gDisplayProblem.empty()) GTEST_SKIP() << gDisplayProblem;
    ScanDlgWindowTest::SetUp();
  }
  // What does not lie within the work area of the window's display: empty when all does.
  std::string outsideWorkArea() {
    wxtest::settle();
    const wxRect area = wxDisplay(dialog_).GetClientArea();
    std::string faults;
    const auto check = [&](const char* what, const wxRect& r) {
      if (!area.Contains(r))
        faults += std::string(what) + " at " + std::to_string(r.x) + "," + std::to_string(r.y) + " size " +
                  std::to_string(r.width) + "x" + std::to_string(r.height) + "; ";
    };
    check("the window", dialog_->GetScreenRect());
    if (wxStatusBar* bar = dialog_->GetStatusBar())
      check("the status line", bar->GetScreenRect());
    else
      faults += "no status line; ";
    if (!faults.empty())
      faults += "the work area is " + std::to_string(area.width) + "x" + std::to_string(area.height);
    return faults;
  }
};

TEST_F(ScanDlgSmallScreenTest, TheScreenIsSmall) {
  const wxRect screen = wxDisplay(0u).GetGeometry();
  EXPECT_EQ(screen.width, 1024);
  EXPECT_EQ(screen.height, 768);
  if (!gFramed) std::cout << "(no window manager: the windows have no frame)\n";
}

// Placed for the first time, and restored from placements stored on other screens: a larger
// one, and this screen's whole size (which a title bar added to it pushes off the bottom).
struct Placement {
  const char* name;
  std::optional<wxRect> stored;
};
const Placement kPlacements[] = {
    {"FirstPlacement", std::nullopt},
    {"StoredOnALargerScreen", wxRect(300, 200, 1600, 1200)},
    {"StoredAtThisScreensWholeSize", wxRect(0, 0, 1024, 768)},
};

class ScanDlgPlacementTest : public ScanDlgSmallScreenTest, public testing::WithParamInterface<Placement> {};

TEST_P(ScanDlgPlacementTest, TheWindowLiesWithinTheWorkAreaWithItsStatusLineInView) {
  const wxString key = wxString("Persistent_Options/Window/") + CScanDlg::kPlacementName;
  wxConfigBase* config = wxConfigBase::Get();
  config->DeleteGroup(key);  // what an earlier test's window stored
  if (const auto& stored = GetParam().stored)
    for (const auto& [name, value] :
         {std::pair{"x", stored->x}, {"y", stored->y}, {"w", stored->width}, {"h", stored->height}})
      config->Write(key + "/" + name, value);
  const int code = run([&] {
    reportState(kStateReady);
    EXPECT_EQ(outsideWorkArea(), "");
    wxtest::screenshot(dialog_, std::string("maindlg-small-") + GetParam().name + ".png");
    dialog_->Close();
  });
  EXPECT_EQ(code, ui::IDCANCEL);
}
INSTANTIATE_TEST_SUITE_P(, ScanDlgPlacementTest, testing::ValuesIn(kPlacements),
                         [](const testing::TestParamInfo<Placement>& info) { return info.param.name; });

}  // namespace
