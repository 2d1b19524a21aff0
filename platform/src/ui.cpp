#include "platform/ui.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

extern char** environ;

namespace platform::ui {

namespace {

struct Hooks {
  std::mutex mutex;
  MessageBoxHook messageBox;
  ShellOpenHook shellOpen;
  DispatchHook dispatch;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// The question that the next message box on this thread asks, and the one whose box the
// hook is showing now.
thread_local Question* tAsking = nullptr;
thread_local Question* tShown = nullptr;

constexpr std::chrono::milliseconds kShellOpenPoll{10};

constexpr int kShellOpenOk = 42;  // any value above 32 means success
constexpr int kFileNotFound = 2;
constexpr int kOutOfResources = 0;
constexpr int kFailed = 1;

// Starts xdg-open; a value above 32 with `pid` set, else why it did not start.
int spawnXdgOpen(const std::string& target, pid_t* pid) {
  std::string program = "xdg-open";
  // xdg-open takes a leading '-' for an option of its own; such a target can only be a
  // file name relative to the working folder.
  std::string arg = !target.empty() && target.front() == '-' ? "./" + target : target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  const int rc = ::posix_spawnp(pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc == 0) return kShellOpenOk;
  // The target was not looked at yet: what is missing is the opener.
  if (rc == ENOENT) return kShellOpenerMissing;
  if (rc == ENOMEM || rc == EAGAIN) return kOutOfResources;
  return kFailed;
}

// xdg-open's exit codes: 1 bad command line, 2 no such file, 3 no tool for it, 4 the
// tool failed.
int outcomeOf(int status) {
  if (!WIFEXITED(status)) return kShellOpenFailed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return kShellOpenOk;
    case 1:
      return kShellOpenBadRequest;
    case 2:
      return kFileNotFound;
    case 3:
      return kShellOpenNoProgram;
    default:
      return kShellOpenFailed;
  }
}

// The exit code of a handler that ended, or its negated signal number.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

void deliver(std::function<void()> report) {
  if (!report) return;
  std::unique_lock lock(hooks().mutex);
  if (hooks().dispatch) {
    // Queued under the lock, so that a program removing its hook (its event loop about to
    // go) waits for a report being queued.
    hooks().dispatch(std::move(report));
    return;
  }
  lock.unlock();
  report();
}

std::function<void()> reportOf(ShellOpenDone done, int result) {
  if (!done) return {};
  return [done = std::move(done), result] { done(result); };
}

// A descriptor that polls readable once `pid` has ended; -1 where the kernel has none.
// (Called through syscall: this C library's header for it lacks C linkage under C++.)
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the handlers started and reports how each ended within the grace time, and an
// error end after it. One thread: it polls the handlers on the clock while an outcome is
// pending; after that it sleeps on the running handlers' process descriptors, so that a
// viewer kept open for hours is reaped (and a late failure told) as soon as it ends
// instead of staying a zombie.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher w;
    return w;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void watch(pid_t pid, ShellOpenDone done, ShellOpenLate late) {
    {
      std::lock_guard lock(mutex_);
      // Without a process descriptor (an old kernel) an ended viewer is reaped at the
      // next wake-up only.
      children_.push_back(Child{pid, UniqueFd(openPidfd(pid)), steadyNow() + kShellOpenGrace, std::move(done),
                                std::move(late), false});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake();
  }

 private:
  // The hooks and the clock are made first, so that they outlive the thread that reports
  // through them and reads the time (statics end in the reverse order of their making).
  Watcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    hooks();
    (void)clock();
  }

  void wake() {
    wake_.notify_all();
    if (wakeFd_) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_.get(), &one, sizeof one);
    }
  }

  // Blocks (with the lock released) until a running handler ends or wake() is called.
  void waitForAnEnd(std::unique_lock<std::mutex>& lock) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
    for (const Child& c : children_)
      if (c.pidfd) fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
    lock.unlock();
    int rc = ::poll(fds.data(), fds.size(), -1);
    while (rc < 0 && errno == EINTR) rc = ::poll(fds.data(), fds.size(), -1);
    std::uint64_t count = 0;
    (void)!::read(wakeFd_.get(), &count, sizeof count);
    lock.lock();
  }

  struct Child {
    pid_t pid;
    UniqueFd pidfd;
    SteadyTime deadline;
    ShellOpenDone done;
    ShellOpenLate late;
    bool decided;
  };

  bool anyUndecided() const {
    return std::any_of(children_.begin(), children_.end(), [](const Child& c) { return !c.decided; });
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !children_.empty(); });
      if (stop_) return;
      std::vector<std::function<void()>> reports;
      // Only a pending outcome reads the clock: a wake-up for a viewer that ended does not,
      // so the clock a test installed is left alone once its outcomes are delivered.
      const SteadyTime now = anyUndecided() ? steadyNow() : SteadyTime{};
      for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t w = ::waitpid(it->pid, &status, WNOHANG);
        while (w < 0 && errno == EINTR) w = ::waitpid(it->pid, &status, WNOHANG);
        if (w != 0) {
          // Ended; reaped elsewhere (w < 0) its outcome is unknown: no report rather than a
          // false one.
          const int outcome = w == it->pid ? outcomeOf(status) : kShellOpenOk;
          if (!it->decided) {
            reports.push_back(reportOf(std::move(it->done), outcome));
          } else if (outcome != kShellOpenOk && it->late) {
            // Told as a success at the grace time; its failure still reaches the caller.
            const int exitCode = exitCodeOf(status);
            reports.push_back([late = std::move(it->late), outcome, exitCode] { late(outcome, exitCode); });
          }
          it = children_.erase(it);
          continue;
        }
        if (!it->decided && now >= it->deadline) {
          it->decided = true;  // still running: the viewer has the document
          reports.push_back(reportOf(std::move(it->done), kShellOpenOk));
        }
        ++it;
      }
      if (!reports.empty()) {
        lock.unlock();
        for (auto& report : reports) {
          try {
            deliver(std::move(report));
          } catch (...) {
            // A report that throws is lost; the watcher goes on for the others.
          }
        }
        lock.lock();
      }
      if (stop_) return;
      if (anyUndecided())
        (void)clock().waitUntil(wake_, lock, steadyNow() + kShellOpenPoll, [this] { return stop_; });
      else if (!children_.empty() && wakeFd_)
        waitForAnEnd(lock);
      else if (!children_.empty())
        wake_.wait(lock, [this] { return stop_ || anyUndecided(); });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Child> children_;
  bool stop_ = false;
  UniqueFd wakeFd_;
  std::thread thread_;
};

std::string kindOfProgram(const std::string& target) {
  const auto endsWith = [&](std::string_view suffix) {
    return target.size() >= suffix.size() &&
           equalsFolded(std::string_view(target).substr(target.size() - suffix.size()), suffix);
  };
  const auto startsWith = [&](const char* prefix) { return target.rfind(prefix, 0) == 0; };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "a file manager";
  if (startsWith("http://") || startsWith("https://") || endsWith(".htm") || endsWith(".html"))
    return "a web browser";
  if (endsWith(".pdf")) return "a PDF viewer";
  return "a program for this kind of file";
}

}  // namespace

MessageBoxHook setMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard lock(hooks().mutex);
  return std::exchange(hooks().messageBox, std::move(hook));
}

ShellOpenHook setShellOpenHook(ShellOpenHook hook) {
  std::lock_guard lock(hooks().mutex);
  return std::exchange(hooks().shellOpen, std::move(hook));
}

DispatchHook setDispatchHook(DispatchHook hook) {
  std::lock_guard lock(hooks().mutex);
  return std::exchange(hooks().dispatch, std::move(hook));
}

int defaultAnswer(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK:
    case MB_OKCANCEL:
      return IDOK;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
      return IDYES;
    case MB_RETRYCANCEL:
      return IDRETRY;
    default:
      return IDOK;
  }
}

int messageBox(const std::string& text, const std::string& caption, unsigned type) {
  // The question this box asks, if any; a box opened while it shows is no question's.
  struct Shown {
    Question* outer = std::exchange(tShown, std::exchange(tAsking, nullptr));
    ~Shown() { tShown = outer; }
  } shown;
  MessageBoxHook hook;
  {
    // Called outside the lock: a hook may show a dialog for as long as the operator needs.
    std::lock_guard lock(hooks().mutex);
    hook = hooks().messageBox;
  }
  if (hook) return hook(text, caption, type);
  std::cerr << (caption.empty() ? text : caption + ": " + text) << std::endl;
  return defaultAnswer(type);
}

int Question::ask(const std::string& text, const std::string& caption, unsigned type) {
  open_ = true;
  withdrawn_ = false;
  tAsking = this;
  struct Closed {
    Question& q;
    ~Closed() {
      q.open_ = false;
      q.close_ = nullptr;
    }
  } closed{*this};
  const int answer = messageBox(text, caption, type);
  return withdrawn_ ? IDCANCEL : answer;
}

bool Question::withdraw() {
  if (!open_) return false;
  withdrawn_ = true;
  // Taken first: closing may run the box's loop, and a second withdrawal finds nothing.
  if (auto close = std::exchange(close_, nullptr)) close();
  return true;
}

BoxCloser::BoxCloser(std::function<void()> close) : question_(tShown) {
  if (question_) question_->close_ = std::move(close);
}

BoxCloser::~BoxCloser() {
  if (question_) question_->close_ = nullptr;
}

bool BoxCloser::wanted() { return tShown != nullptr; }

int shellOpen(const std::string& target, ShellOpenDone done, ShellOpenLate late) {
  ShellOpenHook hook;
  {
    std::lock_guard lock(hooks().mutex);
    hook = hooks().shellOpen;
  }
  if (hook) return hook(target);
  pid_t pid = -1;
  const int started = spawnXdgOpen(target, &pid);
  if (started <= 32) return started;
  Watcher::get().watch(pid, std::move(done), std::move(late));
  return started;
}

std::string shellOpenErrorText(int result, const std::string& target) {
  switch (result) {
    case kShellOpenerMissing:
      return kShellOpenerMissingText;
    case kShellOpenBadRequest:
      return "\"xdg-open\" did not accept the request: check its installation (package xdg-utils).";
    case kShellOpenNoProgram:
      return "No program to open it was found: install " + kindOfProgram(target) +
             " for \"xdg-open\" (package xdg-utils) to start.";
    case kShellOpenFailed:
      return "The program that \"xdg-open\" started for it failed: check that " + kindOfProgram(target) +
             " is installed and works.";
    default:
      return {};
  }
}

}  // namespace platform::ui
