// The carousel grid's drop lists in the running main window, worked as an operator works
// them: clicks and keys are real input events, made by xdotool through the X server's test
// extension, so that they take the toolkit's own way through the window (an open list is a
// popup with its own grab, and the keyboard goes to it, not to the cell's control). The
// window runs on a virtual display of this test's own: giving the window the display's
// keyboard focus disturbs no other window test.
#include <gtest/gtest.h>
#include <wx/odcombo.h>
#include <wx/utils.h>
#include <wx/vlbox.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ScanDlgWindowTest.h"
#include "config/CarouselGridModel.h"
#include "config/ui/CarouselCfgGrid.h"
#include "config/ui/WxText.h"
#include "platform/process.h"
#include "testsupport/TestEnv.h"
#include "testsupport/VirtualDisplay.h"
#include "testsupport/WxTestEnv.h"

namespace {

using M = lumetra::CarouselGridModel;
using lumetra::FromWx;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";

// wx opens the display of DISPLAY once per process: the virtual display runs before it.
testsupport::TempDir gFolder;
std::string gDisplayProblem;  // why the window has no display of its own

class OwnDisplayEnvironment : public wxtest::WxEnvironment {
 public:
  OwnDisplayEnvironment()
      : WxEnvironment("Lumetra_maindlg_xinput_gui_tests", gFolder.file("placement.ini")) {}
  void SetUp() override {
    if (!std::filesystem::exists(kXvfb) || !std::filesystem::exists(kXdotool)) return;
    display_.emplace(gFolder.path());
    if (!display_->running()) {
      gDisplayProblem = display_->error();
      return;
    }
    wxSetEnv("DISPLAY", display_->name());
    WxEnvironment::SetUp();
  }
  void TearDown() override {
    WxEnvironment::TearDown();
    display_.reset();
  }

 private:
  std::optional<testsupport::VirtualDisplay> display_;
};
::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new OwnDisplayEnvironment);

// Counts the key releases the window's controls were told of: a key is through once its
// release arrived, after everything its press set off.
class KeyReleases : public wxEventFilter {
 public:
  KeyReleases() { wxEvtHandler::AddFilter(this); }
  ~KeyReleases() override { wxEvtHandler::RemoveFilter(this); }
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == wxEVT_KEY_UP) ++count;
    return Event_Skip;
  }
  int count = 0;
};

class CarouselGridXInputTest : public maindlg_test::ScanDlgWindowTest {
 protected:
  void SetUp() override {
    for (const char* tool : {kXvfb, kXdotool})
      if (!std::filesystem::exists(tool))
        GTEST_SKIP() << tool << " is not installed: the window cannot be worked";
    ASSERT_EQ(gDisplayProblem, "") << "no virtual display of the test's own";
    ScanDlgWindowTest::SetUp();
  }

  // Runs xdotool with `args` while the window goes on handling its events; what it printed,
  // or nullopt (a failure of the test) when it failed or did not end within the limit.
  std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    for (const std::string& a : args) line += " " + a;
    const std::string stem = tempDir() + "/xdotool" + std::to_string(++runs_);
    auto tool = platform::process::Child::spawn(argv, {tempDir(), stem + ".out", stem + ".err"});
    if (tool.pid() <= 0) {
      ADD_FAILURE() << "cannot start xdotool: errno " << tool.error();
      return std::nullopt;
    }
    if (!wxtest::runUntil([&] { return !tool.running(); })) {
      ADD_FAILURE() << "xdotool" << line << " did not end";
      return std::nullopt;
    }
    if (tool.exitCode() != 0) {
      ADD_FAILURE() << "xdotool" << line << " failed: " << testsupport::readFile(stem + ".err");
      return std::nullopt;
    }
    return testsupport::readFile(stem + ".out");
  }
  // The window gets the display's keyboard, as the window an operator works in has it.
  void focusWindow() {
    const std::optional<std::string> found =
        xdotool({"search", "--sync", "--onlyvisible", "--name", std::string("^") + dialog_->kCaption + "$"});
    ASSERT_TRUE(found && !found->empty()) << "the window is not on the display";
    const std::string window = found->substr(0, found->find('\n'));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}).has_value());
  }
  // Moves the pointer to `at` (screen coordinates) and clicks there, `clicks` times.
  bool clickAt(wxPoint at, int clicks = 1) {
    std::vector<std::string> args;
    // A move waits until the pointer moved: to where it is, it would wait for nothing.
    if (at != pointer_) args = {"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y)};
    args.emplace_back("click");
    if (clicks > 1) args.insert(args.end(), {"--repeat", std::to_string(clicks), "--delay", "60"});
    args.emplace_back("1");
    if (!xdotool(args)) return false;
    pointer_ = at;
    return true;
  }
  wxPoint cellOnScreen(int row, int col) const {
    CCarouselCfgGrid* grid = dialog_->Grid();
    const wxRect cell = grid->CellToRect(row, col);
    return grid->GetGridWindow()->ClientToScreen(grid->CalcScrolledPosition(cell.GetPosition()) +
                                                 wxPoint(cell.width / 2, cell.height / 2));
  }
  // Keeps a picture of the display, in ZEVA_SCREENSHOT_DIR or else the working folder; its
  // path goes to the test's output.
  void keepScreenshot(const std::string& name) {
    const char* dir = std::getenv("ZEVA_SCREENSHOT_DIR");
    const std::string path = (dir ? std::string(dir) : std::filesystem::current_path().string()) + "/" + name;
    wxtest::settle();  // what the window has queued is drawn first
    const std::string problem = testsupport::saveScreen(path);
    std::cout << (problem.empty() ? "screenshot: " + path : "no screenshot " + name + ": " + problem)
              << std::endl;
  }

  int runs_ = 0;
  wxPoint pointer_{-1, -1};
};

// One step of the operator in the open list: a key (xdotool's name of it), a click on an
// entry, or a click on another cell of the grid.
struct Step {
  enum class Kind { key, clickEntry, clickElsewhere } kind;
  const char* what;
};
Step key(const char* name) { return {Step::Kind::key, name}; }
Step clickEntry(const char* entry) { return {Step::Kind::clickEntry, entry}; }
Step clickElsewhere() { return {Step::Kind::clickElsewhere, "another cell"}; }

// The list opens by a double-click on the current cell; Enter takes the entry the keys
// moved to, as a click on an entry does; Escape, or leaving the cell, keeps the cell as it
// was, and typing only moves through the entries.
TEST_F(CarouselGridXInputTest, AnOpenDropListTakesTheEntryEnterOrAClickChose) {
  // A drop-list column: where its value is kept in the slot's record, and the profile's value.
  struct Column {
    int col;
    std::string tagSlotCfgRow::*field;
    const char* profileValue;
  };
  const Column resolution{M::kColResolution, &tagSlotCfgRow::Resolution, "5 um"};
  const Column red{M::kColPMTRed, &tagSlotCfgRow::PMTRed, "100%"};
  const Column green{M::kColPMTGreen, &tagSlotCfgRow::PMTGreen, "100%"};
  struct Case {
    const char* what;
    Column column;
    std::vector<Step> steps;
    const char* after;
  };
  const Case cases[] = {
      {"Resolution: Down, Enter", resolution, {key("Down"), key("Return")}, "10 um"},
      {"R PMT: Down, Down, Enter", red, {key("Down"), key("Down"), key("Return")}, "80%"},
      {"G PMT: typed 2, Enter of the keypad", green, {key("2"), key("KP_Enter")}, "20%"},
      {"Resolution: Down, Escape", resolution, {key("Down"), key("Escape")}, "5 um"},
      {"R PMT: Down, then a click on another cell", red, {key("Down"), clickElsewhere()}, "100%"},
      {"R PMT: a click on 50%", red, {clickEntry("50%")}, "50%"},
  };
  // The steps, whose failed checks return from them; the window ends after them either way.
  const auto steps = [&] {
    reportState(kStateInitializing);
    reportState(kStateReady);
    CCarouselCfgGrid* grid = dialog_->Grid();
    ASSERT_NO_FATAL_FAILURE(focusWindow());
    KeyReleases released;

    int row = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int col = c.column.col;
      const std::string shot = "lumetra-carousel-grid-xinput-" + std::to_string(row + 1) + ".png";
      ASSERT_EQ(FromWx(grid->GetCellValue(row, col)), c.column.profileValue);
      // The cell is the current one, as after the operator moved there.
      grid->SetGridCursor(row, col);
      grid->MakeCellVisible(row, col);
      wxtest::settle();

      // The double-click: its first click starts the cell's editor, its second lands on
      // the drop list there and opens it. The second goes once the editor is on the display,
      // as it is under the operator's hand.
      const wxPoint cell = cellOnScreen(row, col);
      ASSERT_TRUE(clickAt(cell));
      ASSERT_TRUE(wxtest::runUntil([&] { return grid->IsCellEditControlShown(); })) << "no editor";
      wxGridCellEditor* editor = grid->GetCellEditor(row, col);
      auto* list = dynamic_cast<wxOwnerDrawnComboBox*>(editor->GetControl());
      editor->DecRef();
      ASSERT_NE(list, nullptr);
      wxtest::settle();
      ASSERT_TRUE(xdotool({"click", "1"}).has_value());
      ASSERT_TRUE(wxtest::runUntil([&] { return list->IsPopupShown(); })) << "the list did not open";
      auto* popup = dynamic_cast<wxVListBoxComboPopup*>(list->GetPopupControl());
      ASSERT_NE(popup, nullptr);

      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.what);
        if (&step == &c.steps.back()) keepScreenshot(shot);  // the list as the last step meets it
        switch (step.kind) {
          case Step::Kind::key: {
            const int before = released.count;
            ASSERT_TRUE(xdotool({"key", step.what}).has_value());
            // The last key ends the edit, which is waited for below; its release may reach
            // no window of ours while the keyboard passes from the closing list to the grid.
            if (&step == &c.steps.back()) break;
            ASSERT_TRUE(wxtest::runUntil([&] { return released.count > before; }))
                << "the key did not arrive";
            break;
          }
          case Step::Kind::clickEntry: {
            const int entry = list->FindString(step.what);
            ASSERT_NE(entry, wxNOT_FOUND);
            const wxRect item = popup->GetItemRect(static_cast<std::size_t>(entry));
            ASSERT_TRUE(clickAt(popup->GetControl()->ClientToScreen(
                item.GetPosition() + wxPoint(item.width / 2, item.height / 2))));
            break;
          }
          case Step::Kind::clickElsewhere:
            ASSERT_TRUE(clickAt(cellOnScreen(row, M::kColSlideID)));
            break;
        }
      }
      EXPECT_TRUE(wxtest::runUntil([&] { return !grid->IsCellEditControlShown() && !list->IsPopupShown(); }))
          << "the edit did not end";
      wxtest::settle();
      EXPECT_EQ(FromWx(grid->GetCellValue(row, col)), c.after);
      ASSERT_NE(grid->GetSlotCfg(row + 1), nullptr);
      EXPECT_EQ(grid->GetSlotCfg(row + 1)->*c.column.field, c.after);
      ++row;
    }
    keepScreenshot("lumetra-carousel-grid-xinput.png");
  };
  const int code = run([&] {
    steps();
    dialog_->EndDialog(platform::ui::IDCANCEL);
  });
  EXPECT_EQ(code, platform::ui::IDCANCEL);
}

// An operator's session in one window: keyboard edits one after another in the same column
// of consecutive rows, in other columns and back in the first, with clicks between them.
// An edit opens its editor by a double-click (or F2 over a selected block), and its list by
// the keyboard or the mouse; the open list's arrows move the mark, Enter takes it (for every
// selected cell) and Escape cancels. The edit ends in its own cell, which is checked before
// the next edit starts.
TEST_F(CarouselGridXInputTest, EveryKeyboardEditOfASessionTakesItsEntry) {
  using Field = std::string tagSlotCfgRow::*;
  struct Edit {
    const char* what;
    int row, col;
    std::vector<const char*> keys;
    const char* after;
    Field field;             // nullptr: TIFF, kept as a flag
    bool openByKeys = true;  // Alt+Down opens the list, else a click on the cell's control
    bool clickAway = true;   // a click on another cell first, else the cell is the current one
    int selectTo = -1;       // a shift-click selects rows row..selectTo, and F2 opens the editor
  };
  const Field resolution = &tagSlotCfgRow::Resolution, red = &tagSlotCfgRow::PMTRed;
  const Edit edits[] = {
      {"slot 1 Resolution", 0, M::kColResolution, {"Down", "Return"}, "10 um", resolution},
      {"slot 2 Resolution", 1, M::kColResolution, {"Down", "Return"}, "10 um", resolution},
      {"slot 3 TIFF", 2, M::kColTiff, {"Down", "Return"}, "20 bit", nullptr},
      {"slot 3 R PMT", 2, M::kColPMTRed, {"Down", "Down", "Return"}, "80%", red},
      {"slot 4 Resolution", 3, M::kColResolution, {"Down", "Return"}, "10 um", resolution},
      {"slot 4 R PMT, cancelled", 3, M::kColPMTRed, {"Down", "Escape"}, "100%", red},
      {"slot 5 R PMT, list opened by the mouse",
       4,
       M::kColPMTRed,
       {"Down", "Down", "Down", "KP_Enter"},
       "70%",
       red,
       false},
      {"slot 5 R PMT again, the current cell", 4, M::kColPMTRed, {"Up", "Return"}, "80%", red, true, false},
      {"slot 5 Channels", 4, M::kColChannels, {"Up", "Return"}, "G", &tagSlotCfgRow::DyeChannels},
      {"slot 1 Resolution again", 0, M::kColResolution, {"Up", "Return"}, "5 um", resolution},
      {"slot 2 Resolution, list opened by the mouse",
       1,
       M::kColResolution,
       {"Down", "Return"},
       "2 um double pass",
       resolution,
       false},
      {"slots 6 to 8 G PMT",
       5,
       M::kColPMTGreen,
       {"Down", "Return"},
       "90%",
       &tagSlotCfgRow::PMTGreen,
       true,
       true,
       7},
      {"slot 3 TIFF back", 2, M::kColTiff, {"Up", "Return"}, "16 bit", nullptr},
  };
  const auto steps = [&] {
    reportState(kStateInitializing);
    reportState(kStateReady);
    CCarouselCfgGrid* grid = dialog_->Grid();
    ASSERT_NO_FATAL_FAILURE(focusWindow());
    // The boxes above the grid keep their size through the edits.
    const std::vector<wxWindow*> boxes{dialog_->StartSlotList(), dialog_->EndSlotList(),
                                       dialog_->ProfileList()};
    std::vector<wxSize> sizes;
    for (wxWindow* box : boxes) sizes.push_back(box->GetSize());
    KeyReleases released;
    // A key that ends the edit is through once the edit ended: its release may reach no
    // window of ours while the keyboard passes from the closing list back to the grid.
    const auto press = [&](const char* name, bool endsTheEdit = false) {
      const int before = released.count;
      ASSERT_TRUE(xdotool({"key", name}).has_value());
      if (endsTheEdit) return;
      ASSERT_TRUE(wxtest::runUntil([&] { return released.count > before; })) << name << " did not arrive";
    };

    int n = 0;
    for (const Edit& e : edits) {
      SCOPED_TRACE(e.what);
      const std::string shot = "lumetra-carousel-grid-session-" + std::to_string(++n) + ".png";
      const int last = e.selectTo < 0 ? e.row : e.selectTo;
      std::vector<std::string> column;  // the other rows' cells stay as they are
      for (int row = 0; row < grid->GetNumberRows(); ++row)
        column.push_back(FromWx(grid->GetCellValue(row, e.col)));
      if (e.clickAway) {
        ASSERT_TRUE(clickAt(cellOnScreen(9, M::kColSlideID)));
        ASSERT_TRUE(wxtest::runUntil([&] { return grid->GetGridCursorRow() == 9; }));
      }
      const wxPoint cell = cellOnScreen(e.row, e.col);
      if (e.selectTo < 0) {
        ASSERT_TRUE(clickAt(cell, 2));
      } else {
        ASSERT_TRUE(clickAt(cell));
        const wxPoint end = cellOnScreen(e.selectTo, e.col);
        ASSERT_TRUE(xdotool({"keydown", "shift"}).has_value());
        ASSERT_TRUE(clickAt(end));
        ASSERT_TRUE(xdotool({"keyup", "shift"}).has_value());
        ASSERT_TRUE(wxtest::runUntil([&] { return grid->IsInSelection(last, e.col); }));
        press("F2");
      }
      ASSERT_TRUE(wxtest::runUntil([&] { return grid->IsCellEditControlShown(); })) << "no editor";
      wxGridCellEditor* editor = grid->GetCellEditor(grid->GetGridCursorRow(), grid->GetGridCursorCol());
      auto* list = dynamic_cast<wxOwnerDrawnComboBox*>(editor->GetControl());
      editor->DecRef();
      ASSERT_NE(list, nullptr);
      wxtest::settle();
      if (e.openByKeys) {
        press("alt+Down");
      } else {  // the pointer is still over the cell, now its editor's
        ASSERT_TRUE(xdotool({"click", "1"}).has_value());
      }
      ASSERT_TRUE(wxtest::runUntil([&] { return list->IsPopupShown(); })) << "the list did not open";
      for (const char* const& k : e.keys) {
        const bool last = &k == &e.keys.back();
        if (last) keepScreenshot(shot);  // the mark the last key meets
        press(k, last);
      }
      EXPECT_TRUE(wxtest::runUntil([&] { return !grid->IsCellEditControlShown() && !list->IsPopupShown(); }))
          << "the edit did not end";
      wxtest::settle();
      // The edit ended where it was: the grid's cursor did not move on.
      EXPECT_EQ(grid->GetGridCursorCol(), e.col);
      EXPECT_TRUE(grid->GetGridCursorRow() == e.row || grid->GetGridCursorRow() == last)
          << "the cursor moved to row " << grid->GetGridCursorRow();
      for (int row = 0; row < grid->GetNumberRows(); ++row) {
        const bool edited = row >= e.row && row <= last;
        EXPECT_EQ(FromWx(grid->GetCellValue(row, e.col)), edited ? e.after : column[row]) << "row " << row;
        if (edited && e.field) {
          EXPECT_EQ(grid->GetSlotCfg(row + 1)->*e.field, e.after) << "row " << row;
        }
      }
    }
    EXPECT_EQ(grid->GetSlotCfg(3)->Tiff20Bit, 0);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i]->GetSize(), sizes[i]) << FromWx(boxes[i]->GetName());
    }
    keepScreenshot("lumetra-carousel-grid-session.png");
  };
  const int code = run([&] {
    steps();
    dialog_->EndDialog(platform::ui::IDCANCEL);
  });
  EXPECT_EQ(code, platform::ui::IDCANCEL);
}

}  // namespace
