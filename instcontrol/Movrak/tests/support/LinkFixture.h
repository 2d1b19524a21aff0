#pragma once
// A simulated instrument, a fake connection manager that lists it, and a log with every
// debug line, per test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "FakeConnectionManager.h"
#include "link/LanComm.h"
#include "platform/clock.h"
#include "testsupport/TestEnv.h"
#include "zevasim/SimInstrument.h"

// The owner the channel reports to: controller statuses become 4096 + code.
class TestOwner : public ILanCommOwner {
 public:
  int TranslateRuntimeError(unsigned code) override {
    translated.push_back(code);
    return 4096 + static_cast<int>(code);
  }
  void Set68KCurrentDateTime() override { ++clockSets; }
  void OnConnectionLost(int error) override { lost.push_back(error); }
  std::vector<unsigned> translated;
  std::atomic<int> clockSets{0};
  std::vector<int> lost;  // commands that found the connection lost for good
};

// One command line under the command mutex, as the devices send it (with `timeoutMs` > 0, the
// channel's time-out for it): its controller status (0 for success), -1 when its reply cannot
// be read, or the link's error.
int SendCommand(CLanComm& comm, const std::string& line, int timeoutMs = 0);

// The initialisation, as far as the channel is concerned: what a scanner initialisation
// does to the link, holding the initialisation operation, with no steps of its own but
// `step` (a command line sent as its own, as the scanner's first motor initialisation is;
// a failure of it, its error or status, fails the initialisation); once it got through, it
// takes up a restart that came before it. 0, or the error the initialisation ends with (605:
// another application holds the instrument; 634: another operation holds it; 661: a restart
// crossed it). The link's recovery code plugs in here.
int InitialiseChannel(CLanComm& comm, const std::string& step = "");
// An initialisation's end: 0 when it set the instrument up, else the error it ends with.
int FinishedWith(CInitialisation& initialisation);
// A second initialisation request during one under way (another user's InitializeSync): it
// waits for that one, and is answered by it, or begins after it. Its result, and which it was.
struct SecondRequest {
  int result = 0;
  bool answered = false;  // by the first, which set the instrument up
  std::string how;        // "answered by the first", "began after the first", or the error
};
SecondRequest RequestInitialisationAgain(CLanComm& comm);
// How many times the link's log (at `log`) said that an initialisation request waits for the one
// under way.
int SecondRequestsWaiting(const std::string& log);
// Until it said so more than `before` times, for as long as `firstRunning` holds and at most
// `bound`: the second request's thread may start late, and once the first ended it would begin
// its own instead of waiting for it. Whether it did say so.
bool AwaitSecondRequestWaiting(const std::string& log, int before, const std::function<bool()>& firstRunning,
                               std::chrono::milliseconds bound);

// The log of everything the link says, debug lines included, at `base` (the logger adds its
// number and extension); with time and thread stamps when `stamped`. Its path.
std::string OpenLinkLog(const std::string& base, bool stamped);

// The link is process-wide: its manager pipes closed, every record's monitor joined and the
// records gone, so that nothing of one test is left for the next in the same process.
void ResetLink();

namespace linkseq {
// What the leak check counts: this process's open descriptors, each "number -> what it is", and
// threads; and what differs between two lists of descriptors: a leak names what was left open.
std::vector<std::string> descriptorList();
std::string descriptorsChanged(const std::vector<std::string>& before, const std::vector<std::string>& after);
int threads();
// The thread count once it is down to `atMost`, or the last count read after `within`: a
// thread just joined can stay listed a moment (its joiner is woken before the kernel takes it
// out of the listing), more so on a busy machine.
int threadsDownTo(int atMost, std::chrono::milliseconds within = std::chrono::seconds(2));
// The calling thread's id in the kernel.
long currentTid();
// Whether thread `tid` of this process is blocked (sleeping in the kernel) rather than running
// or waiting to run.
bool asleep(long tid);
}  // namespace linkseq

class LinkTest : public testsupport::ZevaTest {
 protected:
  static constexpr std::uint32_t kInstrumentId = 7;
  static constexpr const char* kSerial = "ZS000001";

  LinkTest();
  ~LinkTest() override;

  // What the manager lists for the simulator (its current port).
  brokla::InstrumentEntry simEntry(std::uint32_t id = kInstrumentId) const;
  // "127.0.0.1_<port>"
  std::string connectString() const;
  // Everything logged so far.
  std::string log() const;
  // How often `text` was logged so far.
  int logCount(const std::string& text) const;

  // Moves a manual clock on in `step`s until `f` is ready (bounded in real time).
  template <typename T>
  static void driveUntilReady(platform::ManualClock& clock, std::future<T>& f,
                              std::chrono::milliseconds step = std::chrono::seconds(1)) {
    const auto start = std::chrono::steady_clock::now();
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
          << "worker did not finish";
      clock.advance(step);
    }
  }

  // Runs `work` on a thread of its own and moves a manual clock on in `step`s while that
  // thread waits on it, until `work` returns (bounded in real time); what it returned. The
  // clock moves only once the thread has seen the time it shows and is blocked again, and no
  // waiter of the clock is due: a thread starved of real time then holds the time still
  // instead of finding more of it passed than its own waits took.
  template <typename F>
  static std::invoke_result_t<F&> runOnClock(platform::ManualClock& clock, F work,
                                             std::chrono::milliseconds step = std::chrono::seconds(1)) {
    std::promise<std::pair<std::thread::id, long>> started;
    auto worker = started.get_future();
    auto done = std::async(std::launch::async, [&] {
      started.set_value({std::this_thread::get_id(), linkseq::currentTid()});
      return work();
    });
    const auto [id, tid] = worker.get();
    const auto start = std::chrono::steady_clock::now();
    // At most one step per slice of real time, as driveUntilReady: other threads (the relinker
    // finding a manager, say) work in real time, and get as much of it per step as they did.
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        ADD_FAILURE() << "the worker did not finish (or never waited on the clock)";
        driveUntilReady(clock, done, step);
        break;
      }
      if (clock.waitForSeen(id, clock.steadyNow(), std::chrono::milliseconds(5)) && linkseq::asleep(tid) &&
          clock.waitForSettledWaiters(0, std::chrono::milliseconds(0)))
        clock.advance(step);
    }
    return done.get();
  }

  // The test's instrument set up again, as an initialisation elsewhere leaves it: it answers the
  // link's question as one that kept its set-up, until it restarts again.
  void setUpInstrument() { setUpSince_ = restarts(); }
  // A case begins as a test does: the link forgets every restart, and the instrument is set up.
  void startAfresh();
  // Another instrument of the test, set up for good: it answers the link's question so.
  static void keepsItsSetUp(zevasim::Instrument& other) {
    other.setHandler("getmotorpos", [](const zevasim::Request&) { return zevasim::Reply::ok("0"); });
  }

  // The controller's status for a motor that is not initialised.
  static constexpr int kNotInitialised = 0x1B;
  // The link's question whether the instrument kept what an initialisation set up (the fast
  // stage's position): an open asks it after its peek, and so does a command after a sign.
  static constexpr const char* kQuestion = "getmotorpos 0x4000001 0x0";

  zevasim::Instrument sim;
  FakeConnectionManager manager;

 private:
  int restarts() const;
  std::atomic<int> setUpSince_{0};  // restarts() when the instrument's set-up was last made
};
