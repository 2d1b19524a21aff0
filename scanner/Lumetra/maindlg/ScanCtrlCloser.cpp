#include "maindlg/ScanCtrlCloser.h"

#include <utility>

#include "Jotwell/Logger.h"
#include "maindlg/ScanCtrlJobs.h"
#include "run/ComError.h"

namespace lumetra::maindlg {

void DisconnectLast(CScanCtrlJobs& jobs) {
  jobs.Close([](IScanCtrl& scanCtrl) {
    try {
      run::CheckScanCtrl(scanCtrl.Disconnect());
      LogDebug(1, "Disconnected from the scanner after the window closed.");
    } catch (const platform::com::ComError& e) {
      LogError("Failed to disconnect from the scanner after the window closed: %s",
               run::FormatComError(e).c_str());
    }
  });
}

void DisconnectInBackground(platform::com::ComPtr<IScanCtrl> scanCtrl) {
  if (!scanCtrl) return;
  // The worker owns the reference: it is dropped there, where the last release may wait as
  // the disconnect does.
  CScanCtrlJobs jobs(std::move(scanCtrl), nullptr);
  DisconnectLast(jobs);
}

bool WaitForBackgroundDisconnects(std::chrono::milliseconds timeout) {
  return WaitForScanCtrlWorkers(timeout);
}

}  // namespace lumetra::maindlg
