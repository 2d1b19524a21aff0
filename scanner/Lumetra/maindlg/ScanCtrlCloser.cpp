#include "maindlg/ScanCtrlCloser.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "Jotwell/Logger.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "run/ComError.h"

namespace lumetra::maindlg {

namespace {

using platform::com::ComError;

// The workers still to be collected. A worker left at the process's end is joined by the
// destructor, before the server's library goes.
class Closers {
 public:
  static Closers& Instance() {
    static Closers closers;
    return closers;
  }

  void Start(platform::com::ComPtr<IScanCtrl> scanCtrl) {
    auto worker = std::make_unique<platform::Thread>();
    // The body owns the reference: it is dropped on the worker, where the last release may
    // wait as the disconnect does.
    auto body = [held = std::make_shared<platform::com::ComPtr<IScanCtrl>>(std::move(scanCtrl))](
                    platform::Event&) -> std::uint32_t {
      try {
        run::CheckScanCtrl((*held)->Disconnect());
        LogDebug(1, "Disconnected from the scanner after the window closed.");
      } catch (const ComError& e) {
        LogError("Failed to disconnect from the scanner after the window closed: %s",
                 run::FormatComError(e).c_str());
      }
      held->reset();
      return 0;
    };
    {
      std::lock_guard lock(m_Mutex);
      if (worker->start(body, "scanner disconnect")) {
        m_Workers.push_back(std::move(worker));
        return;
      }
    }
    // The disconnect is not skipped for want of a worker: the caller's thread does it.
    LogError("The scanner's disconnect could not be started on a worker: it runs on the window's thread.");
    platform::Event unused;
    body(unused);
  }

  bool Wait(std::chrono::milliseconds timeout) {
    const bool forever = timeout == platform::kInfinite;
    const platform::SteadyTime deadline =
        platform::steadyNow() + (forever ? std::chrono::milliseconds(0) : timeout);
    std::lock_guard lock(m_Mutex);
    for (auto it = m_Workers.begin(); it != m_Workers.end();) {
      const auto left = forever ? platform::kInfinite
                                : std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - platform::steadyNow()),
                                           std::chrono::milliseconds(0));
      if (!(*it)->join(left)) return false;
      it = m_Workers.erase(it);
    }
    return true;
  }

 private:
  Closers() = default;
  ~Closers() { (void)Wait(platform::kInfinite); }

  std::mutex m_Mutex;
  std::list<std::unique_ptr<platform::Thread>> m_Workers;
};

}  // namespace

void DisconnectInBackground(platform::com::ComPtr<IScanCtrl> scanCtrl) {
  if (scanCtrl) Closers::Instance().Start(std::move(scanCtrl));
}

bool WaitForBackgroundDisconnects(std::chrono::milliseconds timeout) {
  return Closers::Instance().Wait(timeout);
}

}  // namespace lumetra::maindlg
