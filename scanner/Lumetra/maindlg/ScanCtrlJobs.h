#pragma once
// The window's calls of the instrument, away from the window's thread.
//
// Every command of the server takes the instrument's command channel, which the status
// thread and a run hold for whole passes and commands (a call may wait seconds for it). The
// window hands such calls to its worker, in order, and takes up their results when the
// worker posts them back (kScanCtrlJobsDone), so that its own thread never waits for the
// channel. The worker's last job is the disconnect; the library's entry waits for the
// workers (with its events still flowing) before it returns to the host.
#include <chrono>
#include <functional>
#include <memory>

#include "Movrak/IScanCtrl.h"
#include "platform/com.h"
#include "platform/window.h"

namespace lumetra::maindlg {

// Posted to the window when a job's result waits to be taken up (RunCompletions).
inline constexpr unsigned kScanCtrlJobsDone = platform::WM_USER + 400;

class CScanCtrlJobs {
 public:
  // What the window does with a job's result, on the window's thread (may be empty).
  using Done = std::function<void()>;
  // A job on the worker: calls the instrument, logs its own failures, and returns what the
  // window does with the result.
  using Job = std::function<Done(IScanCtrl&)>;

  // `window`: where kScanCtrlJobsDone goes; null: results are dropped.
  CScanCtrlJobs(platform::com::ComPtr<IScanCtrl> scanCtrl, platform::Window* window);
  // Close() without a last job, if not closed yet.
  ~CScanCtrlJobs();
  CScanCtrlJobs(const CScanCtrlJobs&) = delete;
  CScanCtrlJobs& operator=(const CScanCtrlJobs&) = delete;

  // Queues `job` after those queued before; never waits. Dropped once closed.
  void Post(Job job);
  // Takes up the results posted so far, in order (on the window's thread).
  void RunCompletions();
  // True when no job is queued or running within `timeout` (their results may still wait).
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Ends the window's use: no result reaches the window any more, the queued jobs still run,
  // then `last`, then the worker drops its reference (where the last release may wait as a
  // command does). Never waits.
  void Close(std::function<void(IScanCtrl&)> last);

 private:
  struct State;
  std::shared_ptr<State> m_pState;
  bool m_bClosed = false;
  bool m_bInline = false;  // no worker: the caller's thread does the work
};

// True when no worker of any window is left: each has ended (and is collected) within
// `timeout`.
bool WaitForScanCtrlWorkers(std::chrono::milliseconds timeout);

}  // namespace lumetra::maindlg
