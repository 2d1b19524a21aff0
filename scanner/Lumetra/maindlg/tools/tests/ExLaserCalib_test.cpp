/*
 * Tests the extended laser calibration against the fixture's fake instrument. It checks which
 * instrument calls OnExLaserCalibrating makes and in what order, and how red and green errors lead
 * to a retry, a logged failure or the end of the work. It checks how the waiting text grows its
 * dots, and how ExLaserCalibCommand asks first, then locks the door, runs the dialog, reapplies
 * the state and unlocks. Log lines are matched by their exact text through the fixture's log
 * helpers.
 */
#include "maindlg/tools/ExLaserCalib.h"

#include <gtest/gtest.h>

#include "Jotwell/ProductKeys.h"
#include "ToolsFixture.h"

namespace tools_test {
namespace {

using lumetra::ExLaserCalibCommand;
using lumetra::ExLaserCalibWaitText;
using lumetra::OnExLaserCalibrating;

class ExLaserCalibTest : public ToolsTest {
 protected:
  // Writes the registry value that decides whether the laser power min/max tests run; 0 leaves
  // them out, as the second half of the first test shows.
  void setTestPower(int value) {
    CRegEdit(HKEY_LOCAL_MACHINE, zeva::kScannerKey).WriteInt("ExLaserCalibTestPowerMinMax", value);
  }
  // The instrument calls made so far, without those starting with CheckErrorCode (rfind at
  // position 0 is a prefix test), so the expected lists name only instrument commands.
  std::vector<std::string> instrumentCalls() const {
    std::vector<std::string> out;
    for (const auto& c : scanCtrl_->Calls())
      if (c.rfind("CheckErrorCode", 0) != 0) out.push_back(c);
    return out;
  }
};

// With the registry as the fixture leaves it, each laser gets its power test just before its
// calibration, green (0) first and red (1) second.
TEST_F(ExLaserCalibTest, PowerTestsRunOnlyWhenTheRegistryAsks) {
  OnExLaserCalibrating(scanCtrl_.get());
  EXPECT_EQ(instrumentCalls(), (std::vector<std::string>{"TestLaserPowerMinMax(0)", "CalibrateLaser(0)",
                                                         "TestLaserPowerMinMax(1)", "CalibrateLaser(1)"}));
  EXPECT_TRUE(logged("Tested Green laser power: minimum = 1.25, maximum = 20.00"));
  EXPECT_TRUE(logged("Tested Red laser power: minimum = 2.50, maximum = 30.00"));
  EXPECT_TRUE(logged("BEGIN FUNCTION EXTENDED_LASER_CALIBRATION"));
  EXPECT_TRUE(logged("END FUNCTION EXTENDED_LASER_CALIBRATION"));

  setTestPower(0);
  scanCtrl_->ClearCalls();
  OnExLaserCalibrating(scanCtrl_.get());
  EXPECT_EQ(instrumentCalls(), (std::vector<std::string>{"CalibrateLaser(0)", "CalibrateLaser(1)"}));
}

// Groups 47 and 35 allow a second red calibration after a first failure. A second failure in group
// 35 logs the red failure but not the overall one. Group 41, or an error in no group, stops after
// one try with the overall failure line.
TEST_F(ExLaserCalibTest, RedCalibrationErrorsDecideBetweenRetryAndStop) {
  constexpr int kError = 4200;
  struct Case {
    const char* what;
    unsigned group;  // the error's group (0: none of the three)
    int failures;    // how many red calibrations fail
    int redCalls;
    bool redFailedLine, calibrationFailedLine;
  } cases[] = {
      {"target missed, then fine", 47, 1, 2, false, false},
      {"out of specification, then fine", 35, 1, 2, false, false},
      {"out of specification twice", 35, 2, 2, true, false},
      {"fails its specification", 41, 1, 1, false, true},
      {"another error", 0, 1, 1, false, true},
  };
  for (const auto& c : cases) {
    auto scanCtrl = lumetra_test::FakeScanCtrl::Create();
    if (c.group) scanCtrl->errorClasses.insert({kError, c.group});
    // The hook fires on every power test and only the second one is red, so the failures scripted
    // there hit only the red calibrations while the green one succeeds.
    scanCtrl->Hook("TestLaserPowerMinMax", [&, s = scanCtrl.get()] {
      // The red power test comes just before the red calibrations: script them now.
      if (s->CallCount("TestLaserPowerMinMax") == 2)
        s->Fail("CalibrateLaser", kError, c.failures, "Red trouble");
      return platform::com::S_OK;
    });
    // The fixture's log keeps growing across the cases, so only the text written by this run is
    // checked.
    const std::string before = log();
    OnExLaserCalibrating(scanCtrl.get());
    const std::string text = log().substr(before.size());
    EXPECT_EQ(scanCtrl->Calls("CalibrateLaser(1)").size(), static_cast<std::size_t>(c.redCalls)) << c.what;
    EXPECT_EQ(
        text.find("<OnExLaserCalibrating> Failed to calibrate the Red laser: Description: Red trouble") !=
            std::string::npos,
        c.redFailedLine)
        << c.what;
    EXPECT_EQ(text.find("Extended Laser Calibration failed: Description: Red trouble") != std::string::npos,
              c.calibrationFailedLine)
        << c.what;
    EXPECT_NE(text.find("END FUNCTION EXTENDED_LASER_CALIBRATION"), std::string::npos) << c.what;
    if (!c.redFailedLine && !c.calibrationFailedLine) {
      // When no failure line is expected, no other text containing Failed may appear either.
      EXPECT_EQ(text.find("Failed"), std::string::npos) << c.what;
    }
  }
}

// A green calibration failure is only logged, and the red calibration still runs once; a failed
// power test ends the work before any calibration.
TEST_F(ExLaserCalibTest, AGreenFailureIsLoggedAndAFailedPowerTestEndsTheWork) {
  scanCtrl_->Fail("CalibrateLaser", 4100, 1, "Green trouble");
  OnExLaserCalibrating(scanCtrl_.get());
  EXPECT_TRUE(
      logged("<OnExLaserCalibrating> Failed to calibrate the Green laser: Description: Green trouble"));
  EXPECT_EQ(scanCtrl_->Calls("CalibrateLaser(1)").size(), 1u);

  scanCtrl_->ClearCalls();
  scanCtrl_->Fail("TestLaserPowerMinMax", 4101, 1, "No power reading");
  OnExLaserCalibrating(scanCtrl_.get());
  EXPECT_TRUE(logged("Extended Laser Calibration failed: Description: No power reading"));
  EXPECT_TRUE(scanCtrl_->Calls("CalibrateLaser").empty());
}

// The dot count is tick % 20, whatever text came before: tick 19 gives 19 dots, tick 20 none
// again, tick 44 four.
TEST_F(ExLaserCalibTest, WaitTextStartsAgainEveryTwentyTicks) {
  std::string text = "Please wait";
  for (unsigned tick = 0; tick < 45; ++tick) {
    text = ExLaserCalibWaitText(tick, text);
    const unsigned dots = tick % 20;
    EXPECT_EQ(text, "Please wait " + std::string(dots, '.')) << tick;
  }
}

TEST_F(ExLaserCalibTest, TheCommandLocksTheDoorAroundTheDialogAndReappliesTheState) {
  FakeScanDlgHooks hooks;
  hooks.scanCtrl = scanCtrl_.get();  // the state after the calibration is read on the window's worker
  hooks.messageAnswer = platform::ui::IDNO;
  bool ran = false;
  // Answering No to the warning returns false, and nothing runs beyond the box.
  EXPECT_FALSE(ExLaserCalibCommand(hooks, scanCtrl_.get(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
  ASSERT_EQ(hooks.actions.size(), 1u);
  EXPECT_EQ(hooks.actions[0],
            "box Warning: This feature is intended for service personel.  It will take over 5 minutes to "
            "complete\n "
            "and cannot be canceled once started.  Do you want to continue?");
  EXPECT_EQ(hooks.boxTypes[0] & platform::ui::MB_TYPEMASK, platform::ui::MB_YESNO);

  hooks.actions.clear();
  hooks.messageAnswer = platform::ui::IDYES;
  scanCtrl_->state = kStateWarming;
  // With Yes, the state read after the dialog is reapplied with bForce 1 before the flag is
  // cleared and the door unlocked. actions[0] is the box line, whatever its text.
  EXPECT_TRUE(ExLaserCalibCommand(hooks, scanCtrl_.get(), [&] { hooks.actions.push_back("dialog"); }));
  EXPECT_EQ(hooks.actions, (std::vector<std::string>{hooks.actions[0], "door lock", "exlaser on", "dialog",
                                                     "state 1 5", "exlaser off", "door unlock"}));

  // The lock is done on the window's worker: the command returns meanwhile, and the
  // calibration starts only once the lock is taken up.
  hooks.actions.clear();
  // deferLock keeps the lock's continuation in lockTakenUp instead of running it, so the command
  // returns right after asking for the lock; calling it with true then runs the rest in the same
  // order.
  hooks.deferLock = true;
  EXPECT_TRUE(ExLaserCalibCommand(hooks, scanCtrl_.get(), [&] { hooks.actions.push_back("dialog"); }));
  EXPECT_EQ(hooks.actions, (std::vector<std::string>{hooks.actions[0], "door lock"}));
  ASSERT_TRUE(hooks.lockTakenUp);
  hooks.lockTakenUp(true);
  EXPECT_EQ(hooks.actions, (std::vector<std::string>{hooks.actions[0], "door lock", "exlaser on", "dialog",
                                                     "state 1 5", "exlaser off", "door unlock"}));
}

}  // namespace
}  // namespace tools_test
