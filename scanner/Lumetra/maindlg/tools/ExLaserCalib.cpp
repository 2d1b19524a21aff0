/*
 * Runs the extended laser calibration and the menu command that starts it. OnExLaserCalibrating
 * does the instrument work: optional power tests, then green, then red calibration, where a red
 * failure is sorted through CheckErrorCode groups into stopping or one retry. ExLaserCalibCommand
 * asks the user, has the door locked through the hooks, and then runs the wait dialog. It then
 * posts a job that reads the scanner state, and the closure that job returns applies the state and
 * unlocks the door. ExLaserCalibWaitText builds the wait dialog's dotted text.
 */
#include "maindlg/tools/ExLaserCalib.h"

#include <optional>

#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "platform/ui.h"
#include "run/ComError.h"

namespace lumetra {

using platform::com::ComError;
using run::CheckScanCtrl;
using run::FormatComError;

namespace {

// The red calibration's failure decides: stop, or try once more.
bool InGroup(IScanCtrl* scanCtrl, int errorId, unsigned group) {
  // A failing query throws ComError out of InGroup, so inside the red retry logic it reaches the
  // outer catch of OnExLaserCalibrating.
  IScanCtrl::BOOL32 match = 0;
  CheckScanCtrl(scanCtrl->CheckErrorCode(errorId, group, &match));
  return match != 0;
}

void TestPower(IScanCtrl* scanCtrl, bool red) {
  double minimum = 0, maximum = 0;
  // Laser selector: 1 is red, 0 is green, the same convention used by Calibrate.
  CheckScanCtrl(scanCtrl->TestLaserPowerMinMax(red ? 1 : 0, &minimum, &maximum));
  LogInfo("Tested %s laser power: minimum = %.2f, maximum = %.2f", red ? "Red" : "Green", minimum, maximum);
}

void Calibrate(IScanCtrl* scanCtrl, bool red) {
  IScanCtrl::BOOL32 done = 0;
  // A failure reaches the caller only as the ComError thrown by CheckScanCtrl; `done` is not
  // examined.
  CheckScanCtrl(scanCtrl->CalibrateLaser(red ? 1 : 0, &done));
}

}  // namespace

void OnExLaserCalibrating(IScanCtrl* scanCtrl) {
  // A null interface returns before OnFunctionBegin, so no begin/end pair is logged.
  if (!scanCtrl) return;
  CLogger::OnFunctionBegin(CLogger::EXTENDED_LASER_CALIBRATION);
  try {
    CRegEdit reg(HKEY_LOCAL_MACHINE, zeva::kScannerKey);
    // A missing value defaults to 1, so the power tests run unless the registry holds 0.
    const bool testPower = reg.ReadInt("ExLaserCalibTestPowerMinMax", 1) != 0;

    if (testPower) TestPower(scanCtrl, false);
    try {
      // A green failure is only logged, so the red steps still run.
      Calibrate(scanCtrl, false);
    } catch (const ComError& e) {
      LogError("<OnExLaserCalibrating> Failed to calibrate the Green laser: %s", FormatComError(e).c_str());
    }

    if (testPower) TestPower(scanCtrl, true);
    try {
      Calibrate(scanCtrl, true);
    } catch (const ComError& e) {
      // Only the low 16 bits are checked against the groups, e.g. an error of 0x80041234 gives
      // errorId 0x1234 (4660).
      const int errorId = static_cast<int>(static_cast<std::uint32_t>(e.Error()) & 0xFFFF);
      // Checked first, so an error that is also in a retry group still stops; the rethrow lands in
      // the outer catch below.
      if (InGroup(scanCtrl, errorId, kRedLaserPowerFailsSpecGroup)) throw;
      if (!InGroup(scanCtrl, errorId, kRedLaserPowerOutOfSpecGroup) &&
          !InGroup(scanCtrl, errorId, kCalibMissedTargetGroup))
        throw;
      // Single retry; a second failure is logged and the function still ends normally.
      try {
        Calibrate(scanCtrl, true);
      } catch (const ComError& again) {
        LogError("<OnExLaserCalibrating> Failed to calibrate the Red laser: %s",
                 FormatComError(again).c_str());
      }
    }
  } catch (const ComError& e) {
    // Power-test errors, group-query errors and rethrown red failures end here, so OnFunctionEnd
    // is still reached for any ComError.
    LogError("Extended Laser Calibration failed: %s", FormatComError(e).c_str());
  }
  CLogger::OnFunctionEnd(CLogger::EXTENDED_LASER_CALIBRATION);
}

std::string ExLaserCalibWaitText(unsigned ticks, const std::string& current) {
  // E.g. ticks 0, 20, 40 give "Please wait "; tick 3 after "Please wait .." gives "Please wait
  // ...".
  return ticks % 20 == 0 ? std::string("Please wait ") : current + ".";
}

bool ExLaserCalibCommand(IScanDlgHooks& hooks, IScanCtrl* scanCtrl, std::function<void()> runWaitDialog) {
  const int answer = hooks.MessageBox(
      "This feature is intended for service personel.  It will take over 5 minutes to complete\n and cannot "
      "be "
      "canceled once started.  Do you want to continue?",
      "Warning", platform::ui::MB_YESNO | platform::ui::MB_ICONWARNING);
  // Any answer other than Yes returns false and no lock is requested.
  if (answer != platform::ui::IDYES) return false;
  // The calibration goes on whatever the lock found (its box has told the operator).
  hooks.LockDoorThen([&hooks, scanCtrl, runWaitDialog = std::move(runWaitDialog)](bool /*locked*/) {
    hooks.SetExLaserCalib(true);
    if (runWaitDialog) runWaitDialog();
    // Shared by every exit of the callback so the calibration flag is cleared and the door is
    // released even without an interface or state.
    const auto done = [&hooks] {
      hooks.SetExLaserCalib(false);
      hooks.CheckDoorClosed(true);
    };
    if (!scanCtrl) {
      done();
      return;
    }
    // The state after the calibration is read on the main window's worker (the status
    // thread may hold the instrument's channel); it is applied here, then the door unlocked.
    hooks.PostScanCtrlJob([&hooks, done](IScanCtrl& instrument) -> std::function<void()> {
      std::optional<tagScannerState> state;
      try {
        // If the read throws, `state` stays empty and the closure only runs `done`.
        tagScannerState s = kStateError;
        CheckScanCtrl(instrument.get_ScannerState(&s));
        state = s;
      } catch (const ComError& e) {
        LogError("%s", FormatComError(e).c_str());
      }
      return [&hooks, state, done] {
        if (state) hooks.OnScannerStateMsg(1, *state);
        done();
      };
    });
  });
  // True means only that the lock was requested; the calibration itself happens later in the
  // callback.
  return true;
}

}  // namespace lumetra
