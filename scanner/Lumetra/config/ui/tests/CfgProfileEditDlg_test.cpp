/*
 * Drives the profile editor dialog and the save-as name dialog through their real windows. The
 * fixture fills a profile map with the default profile plus "Lab" and "Night", opens editors on
 * it, and feeds them grid choices and button presses as events, the way an operator would. Grid
 * choices go through ChangePropertyValue so that the dialog's rules can refuse them. Tests preset
 * replies to message boxes in answers_ and read the shown texts back from boxes_ and captions_. A
 * small stderr redirect catches toolkit warnings printed while a window opens.
 */
#include "config/ui/CfgProfileEditDlg.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/propgrid/manager.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>

#include "WxFixture.h"
#include "config/ui/WxText.h"

namespace {

using lumetra::FromWx;
using M = lumetra::ProfileEditModel;
namespace ui = platform::ui;

class EditorWindowTest : public wxtest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // When the base fixture skipped the test, the map is left empty and the test body does not
    // run.
    if (IsSkipped()) return;
    map_.LoadDefaultProfile(&regions_);
    add(map_, profile("Lab"));
    add(map_, profile("Night"));
  }
  // Shows the dialog modelessly and settles pending events, so layout and initial values exist
  // before the test reads them.
  CCfgProfileEditDlg* openEditor(const std::string& current = "Lab") {
    auto* dlg = keep(new CCfgProfileEditDlg(&map_, current, nullptr));
    dlg->Show();
    wxtest::settle();
    return dlg;
  }
  // When the dialog has no such property, this records a failure naming the id, but it still
  // returns the null.
  static wxPGProperty* item(CCfgProfileEditDlg* dlg, int id) {
    wxPGProperty* p = dlg->Item(id);
    EXPECT_NE(p, nullptr) << id;
    return p;
  }
  static std::string value(CCfgProfileEditDlg* dlg, int id) {
    return FromWx(item(dlg, id)->GetValueAsString());
  }
  // A choice made on the grid, as the user makes it: checked by the rules, then taken.
  static bool choose(CCfgProfileEditDlg* dlg, int id, const char* text) {
    // The choice's index is passed when the text is one of the property's choices, otherwise the
    // text itself. The result is true only if the grid accepts the change and the shown value then
    // equals text; a refused choice leaves the old value, so it yields false.
    wxPGProperty* p = item(dlg, id);
    const int index = p->GetChoices().Index(text);
    return dlg->Grid()->ChangePropertyValue(
               p, index >= 0 ? wxVariant(static_cast<long>(index)) : wxVariant(text)) &&
           value(dlg, id) == text;
  }
  // Builds the command event a press produces and runs it through the button's own handlers, with
  // no mouse or focus involved.
  static void click(wxButton* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->ProcessWindowEvent(e);
  }
  static void select(CCfgProfileEditDlg* dlg, const char* name) {
    // Setting the selection from code raises no wxEVT_CHOICE, so the event is sent by hand to run
    // the dialog's profile switch.
    dlg->ProfileList()->SetStringSelection(name);
    wxCommandEvent e(wxEVT_CHOICE, dlg->ProfileList()->GetId());
    e.SetEventObject(dlg->ProfileList());
    dlg->ProfileList()->ProcessWindowEvent(e);
  }

  CCarouselCfgProfileMap map_;
};

// What the process writes to its standard error meanwhile, where the toolkit's complaints go.
class StderrCapture {
 public:
  // Flushes first so earlier output lands in the old stream. Keeps a duplicate of the real stderr
  // in saved_ and points descriptor 2 at the truncated file. If the open fails, stderr is not
  // redirected.
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_ >= 0 && file >= 0) ::dup2(file, STDERR_FILENO);
    if (file >= 0) ::close(file);
  }
  ~StderrCapture() { Stop(); }
  // The first call restores stderr and closes the duplicate. Later calls, the destructor's
  // included, only read the file again.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return testsupport::readFile(path_);
  }

 private:
  std::string path_;
  // -1 means there is no saved descriptor to restore.
  int saved_ = -1;
};

// The window opens without a complaint of the toolkit, each time, with its description box
// under the grid as wide as the grid.
TEST_F(EditorWindowTest, OpensQuietlyWithItsDescriptionBox) {
  // Opening each profile in turn checks that a second editor, opened after the first is hidden, is
  // quiet too.
  for (const char* current : {"Lab", "Night"}) {
    SCOPED_TRACE(current);
    StderrCapture errors(tempDir() + "/stderr.txt");
    CCfgProfileEditDlg* dlg = openEditor(current);
    // Capture stops before the checks, so any failure output goes to the real stderr.
    const std::string said = errors.Stop();
    EXPECT_EQ(said.find("Gtk-CRITICAL"), std::string::npos) << said;
    EXPECT_EQ(said.find("Gtk-WARNING"), std::string::npos) << said;
    EXPECT_GT(dlg->Grid()->GetDescBoxHeight(), 0);
    int boxes = 0;
    // Every shown static text among the grid's children counts as a description box and must be
    // wider than half the grid.
    for (wxWindow* child : dlg->Grid()->GetChildren())
      if (dynamic_cast<wxStaticText*>(child) && child->IsShown()) {
        ++boxes;
        EXPECT_GT(child->GetSize().x, dlg->Grid()->GetClientSize().x / 2);
      }
    EXPECT_GT(boxes, 0) << "no description box";
    dlg->Hide();
  }
}

TEST_F(EditorWindowTest, OpensOnTheCurrentProfileWithItsControls) {
  CCfgProfileEditDlg* dlg = openEditor();
  EXPECT_EQ(dlg->GetTitle(), "Profile Editor");
  // Three entries: the default profile plus "Lab" and "Night".
  ASSERT_EQ(dlg->ProfileList()->GetCount(), 3u);
  EXPECT_EQ(dlg->ProfileList()->GetStringSelection(), "Lab");
  EXPECT_EQ(value(dlg, M::kDyeChannel), "R+G");
  EXPECT_EQ(value(dlg, M::kScanRegion), "Full Slide");
  EXPECT_EQ(value(dlg, M::kResolution), "5 um");
  EXPECT_EQ(value(dlg, M::kOutputPath), dataDir());
  EXPECT_EQ(item(dlg, M::kDyxRatio)->GetHelpString().substr(0, 11), "Sensitivity");
  EXPECT_FALSE(item(dlg, M::kCustom1)->IsVisible());
  EXPECT_FALSE(dlg->SaveButton()->IsEnabled());
  EXPECT_FALSE(dlg->RemoveButton()->IsEnabled());  // the main window's profile
  for (int id : {3190, 3200, 3201}) EXPECT_TRUE(dlg->FindWindow(id)->IsEnabled()) << id;

  // Choosing "<Customize>" reveals the custom row and marks the profile modified, which enables
  // Save.
  choose(dlg, M::kPrefix1, "<Customize>");
  EXPECT_TRUE(item(dlg, M::kCustom1)->IsVisible());
  EXPECT_TRUE(dlg->SaveButton()->IsEnabled());
  wxtest::screenshot(dlg, "lumetra-profile-editor.png");
  for (const wxSize screen : {wxSize(1280, 1024), wxSize(1024, 768)}) {
    EXPECT_THAT(wxtest::layoutFaultsOnScreen(dlg, screen), testing::IsEmpty()) << screen.x;
  }
  // Every row shows without scrolling, the last ("Split/rotate image") too.
  wxPropertyGrid* rows = dlg->Grid()->GetGrid();
  // A virtual height no larger than the client height means no vertical scrolling is needed.
  EXPECT_LE(rows->GetVirtualSize().y, rows->GetClientSize().y);

  // A name not in the map gives an empty list, an empty grid page and a disabled control.
  auto* none = keep(new CCfgProfileEditDlg(&map_, "Gone", nullptr));
  EXPECT_EQ(none->ProfileList()->GetCount(), 0u);
  EXPECT_EQ(none->Grid()->GetPage(0)->GetRoot()->GetChildCount(), 0u);
  EXPECT_FALSE(none->FindWindow(3190)->IsEnabled());
}

TEST_F(EditorWindowTest, GridEditsFollowTheRulesAndReachTheProfile) {
  CCfgProfileEditDlg* dlg = openEditor();
  EXPECT_TRUE(choose(dlg, M::kTiffRange, "20 bit"));
  EXPECT_TRUE(item(dlg, M::kDyxRatio)->HasFlag(wxPG_PROP_READONLY));
  EXPECT_TRUE(item(dlg, M::kSplitRotate)->HasFlag(wxPG_PROP_READONLY));
  EXPECT_TRUE(dlg->SaveButton()->IsEnabled());
  // Split/rotate is read-only under a 20 bit range, so the choice is refused with a message box.
  EXPECT_FALSE(choose(dlg, M::kSplitRotate, "Yes"));
  EXPECT_EQ(captions_.back(), "Select Split And Rotate Option");
  EXPECT_EQ(value(dlg, M::kSplitRotate), "No");

  EXPECT_TRUE(choose(dlg, M::kTiffRange, "16 bit"));
  EXPECT_TRUE(choose(dlg, M::kDyxRatio, "0.50"));
  EXPECT_TRUE(item(dlg, M::kTiffRange)->HasFlag(wxPG_PROP_READONLY));
  EXPECT_TRUE(choose(dlg, M::kRedGain, "5%"));
  // With a 5% red gain the ratio list shrinks to "<No Dyx>" alone, and the value falls back to it.
  EXPECT_EQ(value(dlg, M::kDyxRatio), "<No Dyx>");  // no ratio possible any more
  EXPECT_EQ(item(dlg, M::kDyxRatio)->GetChoices().GetCount(), 1u);

  dlg->Grid()->ChangePropertyValue(item(dlg, M::kDescription), wxVariant("edited"));
  click(dlg->SaveButton());
  EXPECT_FALSE(dlg->SaveButton()->IsEnabled());
  const tagScanCfgStruct* lab = map_.Lookup("Lab");
  EXPECT_EQ(lab->Description, "edited");
  // The gain is stored as the number 5, not the text "5%".
  EXPECT_EQ(lab->PMTRed, 5);
  EXPECT_TRUE(dlg->ProfileListChanged());
  EXPECT_TRUE(dlg->CurrentProfileChanged());
  EXPECT_FALSE(dlg->DefaultProfileChanged());
}

TEST_F(EditorWindowTest, SwitchingSavingAsAndRemoving) {
  CCfgProfileEditDlg* dlg = openEditor();
  dlg->Grid()->ChangePropertyValue(item(dlg, M::kDescription), wxVariant("dropped"));
  // "No" answers the save prompt raised by the switch, so the "Lab" edit is dropped.
  answers_ = {ui::IDNO};
  select(dlg, "Night");
  EXPECT_EQ(boxes_.back(), "Loaded profile has been modified. Do you want to save the change?");
  EXPECT_EQ(value(dlg, M::kDescription), "Night settings");
  EXPECT_TRUE(dlg->RemoveButton()->IsEnabled());
  EXPECT_EQ(map_.Lookup("Lab")->Description, "Lab settings");

  // Stands in for the name dialog; it receives the loaded profile's name.
  dlg->AskProfileName = [](const std::string& old) -> std::optional<std::string> {
    EXPECT_EQ(old, "Night");
    return std::string("Copy");
  };
  click(static_cast<wxButton*>(dlg->FindWindow(CCfgProfileEditDlg::kIdSaveAs)));
  ASSERT_NE(map_.Lookup("Copy"), nullptr);
  EXPECT_EQ(dlg->ProfileList()->GetStringSelection(), "Copy");
  EXPECT_EQ(dlg->ProfileList()->GetCount(), 4u);

  dlg->Grid()->ChangePropertyValue(item(dlg, M::kDescription), wxVariant("about to go"));
  // Clearing the boxes makes the last check see only boxes raised after the removal.
  clearBoxes();
  click(dlg->RemoveButton());
  EXPECT_EQ(map_.Lookup("Copy"), nullptr);
  EXPECT_EQ(dlg->ProfileList()->GetStringSelection(), "<Default>");
  EXPECT_EQ(dlg->ProfileList()->GetCount(), 3u);
  EXPECT_FALSE(dlg->RemoveButton()->IsEnabled());
  select(dlg, "Lab");
  EXPECT_TRUE(boxes_.empty());  // nothing offers to save into the removed profile
}

TEST_F(EditorWindowTest, ExportThenImportThroughTheButtons) {
  CCfgProfileEditDlg* dlg = openEditor();
  const std::string file = tempDir() + "/exported.pfl";
  dlg->AskFile = [&](bool exporting) -> std::optional<std::string> {
    EXPECT_TRUE(exporting);
    return file;
  };
  click(static_cast<wxButton*>(dlg->FindWindow(CCfgProfileEditDlg::kIdExport)));
  EXPECT_FALSE(testsupport::readFile(file).empty());

  // The map is changed after the export, so the import can be seen restoring the exported values.
  map_.RemoveKey("Night");
  map_.Lookup("Lab")->PMTGreen = 30;
  auto* again = openEditor();
  again->AskFile = [&](bool exporting) -> std::optional<std::string> {
    EXPECT_FALSE(exporting);
    return file;
  };
  // "Yes" answers the single question the import asks.
  answers_ = {ui::IDYES};
  clearBoxes();
  click(static_cast<wxButton*>(again->FindWindow(CCfgProfileEditDlg::kIdImport)));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(again->ProfileList()->GetCount(), 3u);
  EXPECT_EQ(map_.Lookup("Lab")->PMTGreen, 100);
  EXPECT_EQ(value(again, M::kGreenGain), "100%");
  EXPECT_TRUE(again->CurrentProfileChanged());
}

TEST_F(EditorWindowTest, TheNameDialogRefusesNamesInUse) {
  auto* dlg = keep(new CProfileNameDlg("Lab", &map_, nullptr));
  EXPECT_EQ(dlg->GetTitle(), "Save Profile As");
  EXPECT_EQ(dlg->NameBox()->GetValue(), "NewProfile");
  EXPECT_EQ(dlg->NameBox()->GetId(), CProfileNameDlg::kIdName);
  dlg->NameBox()->SetValue("Night");
  EXPECT_FALSE(dlg->TryOk());
  EXPECT_EQ(boxes_.back(), "A profile with the specified name already exists.");
  // Surrounding spaces are trimmed before the name is checked and kept.
  dlg->NameBox()->SetValue(" Evening ");
  EXPECT_TRUE(dlg->TryOk());
  EXPECT_EQ(dlg->NewName(), "Evening");
}

}  // namespace
