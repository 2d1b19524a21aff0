#include "maindlg/ScanCtrlJobs.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <utility>

#include "Jotwell/Logger.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace lumetra::maindlg {

namespace {

// The workers still to be collected. A worker left at the process's end is joined by the
// destructor, before the server's library goes.
class Workers {
 public:
  static Workers& Instance() {
    static Workers workers;
    return workers;
  }

  bool Start(platform::Thread::Body body, const char* name) {
    auto worker = std::make_unique<platform::Thread>();
    std::lock_guard lock(m_Mutex);
    if (!worker->start(std::move(body), name)) return false;
    m_Workers.push_back(std::move(worker));
    return true;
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
  Workers() = default;
  ~Workers() { (void)Wait(platform::kInfinite); }

  std::mutex m_Mutex;
  std::list<std::unique_ptr<platform::Thread>> m_Workers;
};

// A job's failure that it did not catch itself is logged; the window learns nothing of it.
CScanCtrlJobs::Done RunJob(const CScanCtrlJobs::Job& job, IScanCtrl& scanCtrl) {
  try {
    return job(scanCtrl);
  } catch (const std::exception& e) {
    LogError("A call of the scanner on the window's worker failed: %s", e.what());
  } catch (...) {
    LogError("A call of the scanner on the window's worker failed with an unknown error.");
  }
  return {};
}

}  // namespace

struct CScanCtrlJobs::State {
  std::mutex mutex;
  std::deque<Job> jobs;
  std::deque<Done> done;
  platform::Window* window = nullptr;
  bool running = false;  // a job is under way
  bool closing = false;
  std::function<void(IScanCtrl&)> last;
  // Only the worker uses it once the worker runs; it drops it there.
  platform::com::ComPtr<IScanCtrl> scanCtrl;
  platform::Event wake{false};
  platform::Event idle{true, true};

  // Under the mutex: a result for the window, and word of it. The post only queues.
  void Deliver(Done d) {
    if (!d || !window) return;
    done.push_back(std::move(d));
    window->post(kScanCtrlJobsDone, 0, 0);
  }

  std::uint32_t Work() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex);
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
          running = true;
        } else if (closing) {
          break;
        } else {
          idle.set();
        }
      }
      if (!job) {
        (void)wake.wait();
        continue;
      }
      Done d = RunJob(job, *scanCtrl);
      std::lock_guard lock(mutex);
      running = false;
      Deliver(std::move(d));
    }
    std::function<void(IScanCtrl&)> final;
    {
      std::lock_guard lock(mutex);
      final = std::move(last);
    }
    if (final) (void)RunJob([&final](IScanCtrl& s) -> Done { return final(s), Done(); }, *scanCtrl);
    scanCtrl.reset();
    idle.set();
    return 0;
  }
};

CScanCtrlJobs::CScanCtrlJobs(platform::com::ComPtr<IScanCtrl> scanCtrl, platform::Window* window)
    : m_pState(std::make_shared<State>()) {
  m_pState->scanCtrl = std::move(scanCtrl);
  m_pState->window = window;
  if (!m_pState->scanCtrl) {
    m_bClosed = true;
    return;
  }
  if (!Workers::Instance().Start([state = m_pState](platform::Event&) { return state->Work(); },
                                 "scanner calls")) {
    // Nothing is skipped for want of a worker: the caller's thread does the work.
    LogError("The scanner's worker could not be started: its calls run on the window's thread.");
    m_bInline = true;
  }
}

CScanCtrlJobs::~CScanCtrlJobs() { Close({}); }

void CScanCtrlJobs::Post(Job job) {
  if (!job) return;
  State& s = *m_pState;
  if (m_bClosed) return;
  if (m_bInline) {
    // No worker: done here, the result taken up at once.
    if (Done d = RunJob(job, *s.scanCtrl)) d();
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.jobs.push_back(std::move(job));
    s.idle.reset();
  }
  s.wake.set();
}

void CScanCtrlJobs::RunCompletions() {
  // A result may close the window's use of the worker (the exit it was waiting for), and with
  // it this object: the state lives on until the loop is done, and a closed one has no results.
  const std::shared_ptr<State> state = m_pState;
  for (;;) {
    Done d;
    {
      std::lock_guard lock(state->mutex);
      if (state->done.empty()) return;
      d = std::move(state->done.front());
      state->done.pop_front();
    }
    d();
  }
}

bool CScanCtrlJobs::WaitIdle(std::chrono::milliseconds timeout) { return m_pState->idle.wait(timeout); }

void CScanCtrlJobs::Close(std::function<void(IScanCtrl&)> last) {
  State& s = *m_pState;
  if (m_bClosed) return;
  m_bClosed = true;
  if (m_bInline) {
    // No worker: the last job and the release happen here.
    if (last) (void)RunJob([&last](IScanCtrl& c) -> Done { return last(c), Done(); }, *s.scanCtrl);
    s.scanCtrl.reset();
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
    s.window = nullptr;
    s.done.clear();
    s.last = std::move(last);
  }
  s.wake.set();
}

bool WaitForScanCtrlWorkers(std::chrono::milliseconds timeout) { return Workers::Instance().Wait(timeout); }

}  // namespace lumetra::maindlg
