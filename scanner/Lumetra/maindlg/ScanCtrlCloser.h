#pragma once
// The end of the window's connection to the scanner, away from the window's thread.
//
// Disconnecting waits for the command in progress on the instrument's channel, and the last
// release of the automation object closes whatever is still open: after an instrument
// restarted, the server's own re-initialisation may hold that channel for many seconds.
// The window hands both to its worker (ScanCtrlJobs.h), after the calls still queued there,
// and closes at once; the library's entry waits for the workers (with its events still
// flowing) before it returns to the host.
#include <chrono>

#include "Movrak/IScanCtrl.h"
#include "platform/com.h"

namespace lumetra::maindlg {

class CScanCtrlJobs;

// Ends `jobs`: the calls queued there run, then the disconnect, then the reference is
// dropped, all on its worker; a failure is logged (the window that asked is gone by then).
void DisconnectLast(CScanCtrlJobs& jobs);
// Disconnects `scanCtrl` and drops the reference on a worker of its own, as above. Null:
// nothing to do.
void DisconnectInBackground(platform::com::ComPtr<IScanCtrl> scanCtrl);
// True when no worker is left: each has ended (and is collected) within `timeout`.
bool WaitForBackgroundDisconnects(std::chrono::milliseconds timeout);

}  // namespace lumetra::maindlg
