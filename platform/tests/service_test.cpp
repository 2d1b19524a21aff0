/*
 * Tests how a ServiceHost runs a control handler for codes that arrive over its per-name socket,
 * through sendControl, or directly through control(), and answers each one with the state it last
 * reported. Further tests check that a second host with the same name is refused, and that
 * connections which stay silent are dropped after 5 s of ManualClock time and reported through the
 * second start() callback. They also check that SIGHUP, SIGTERM and SIGINT become control codes,
 * and that READY=1 and STOPPING=1 datagrams go to the socket named by NOTIFY_SOCKET. Codes gathers
 * what handler threads saw, for the test thread to wait on and read.
 */
#include "platform/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/localpipe.h"
#include "testsupport/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using platform::service::ServiceHost;
using platform::service::State;

// The codes a handler saw; waits are bounded in real time.
class Codes {
 public:
  // Notifies under the lock so a waitFor blocked on a smaller count rechecks it at once.
  void add(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
    changed_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate also covers codes added before the wait began; false means fewer than n
    // arrived within 10 s of real time.
    return changed_.wait_for(lock, 10s, [&] { return codes_.size() >= n; });
  }
  std::vector<std::uint32_t> all() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can inspect it while handler threads keep adding.
    return codes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> codes_;
};

class ServiceTest : public testsupport::ZevaTest {};

TEST_F(ServiceTest, ControlSocketRunsTheHandlerAndAnswersWithTheReportedState) {
  ServiceHost host("TestSvc");
  Codes codes;
  ASSERT_TRUE(host.start([&](std::uint32_t code) {
    codes.add(code);
    if (code == platform::service::SERVICE_CONTROL_STOP) host.reportStatus(State::stopPending);
  }));
  // Until the first reportStatus, the host reports startPending.
  EXPECT_EQ(host.status(), State::startPending);
  host.reportStatus(State::running);

  EXPECT_EQ(platform::service::sendControl("TestSvc", 138), State::running);
  // The answer is stopPending, not running, so the reply reflects the state the handler reported
  // while handling this code.
  EXPECT_EQ(platform::service::sendControl("testsvc", 1), State::stopPending);  // names ignore case
  // control() goes straight to the handler without a socket, yet still counts: 2 socket codes plus
  // this one give controlsHandled() == 3.
  host.control(168);  // what a test does without a socket
  EXPECT_THAT(codes.all(), testing::ElementsAre(138u, 1u, 168u));
  EXPECT_EQ(host.controlsHandled(), 3);

  // One instance per service name; nobody answers once it has stopped.
  ServiceHost second("TestSvc");
  EXPECT_FALSE(second.start([](std::uint32_t) {}));
  EXPECT_EQ(second.error(), EADDRINUSE);
  using platform::service::ControlFailure;
  // Starting from busy proves that a successful sendControl writes none.
  ControlFailure failure = ControlFailure::busy;
  EXPECT_EQ(platform::service::sendControl("TestSvc", 4, 1000ms, &failure), State::stopPending);
  EXPECT_EQ(failure, ControlFailure::none);
  EXPECT_FALSE(platform::service::sendControl("OtherSvc", 4, 1000ms, &failure).has_value());
  EXPECT_EQ(failure, ControlFailure::notRunning);
  host.stop();
  // Once stopped, the name fails the same way as a name that never started.
  EXPECT_FALSE(platform::service::sendControl("TestSvc", 4, 1000ms, &failure).has_value());
  EXPECT_EQ(failure, ControlFailure::notRunning);
}

TEST_F(ServiceTest, ControlConnectionsThatStaySilentAreDroppedAndSaidSo) {
  // Only advance() moves this clock, so the 5 s silence limit is reached only when the loop below
  // pushes it.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  ServiceHost host("QuietSvc");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> said;
  ASSERT_TRUE(host.start([](std::uint32_t) {},
                         [&](const std::string& text) {
                           std::lock_guard lock(mutex);
                           said.push_back(text);
                           changed.notify_all();
                         }));
  host.reportStatus(State::running);

  // Every channel held: one connection that never sends, and three that sent their code,
  // got the answer and stay.
  using platform::localpipe::Pipe;
  std::vector<Pipe> held;
  held.push_back(Pipe::connect("quietsvc.control", 0ms));
  ASSERT_TRUE(held.back().isOpen());
  for (int i = 0; i < 3; ++i) {
    held.push_back(Pipe::connect("quietsvc.control", 0ms));
    const std::uint8_t code[4] = {4, 0, 0, 0};
    ASSERT_TRUE(held.back().write(code, 1000ms));
    std::uint8_t reply[4] = {};
    ASSERT_TRUE(held.back().read(reply, 1000ms).ok()) << i;
  }
  // Turned away, and told why: a running service that is busy, not one that is not running.
  platform::service::ControlFailure failure{};
  // The refused attempt never reaches the handler, so the count stays at 3.
  EXPECT_FALSE(platform::service::sendControl("QuietSvc", 4, 1000ms, &failure).has_value());
  EXPECT_EQ(failure, platform::service::ControlFailure::busy);
  EXPECT_EQ(host.controlsHandled(), 3);

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_lock lock(mutex);
    // Each pass gives the host 5 ms of real time, then moves fake time by 1 s; it stops once all
    // four held connections have been reported, including the three that already got their answer.
    if (changed.wait_for(lock, 5ms, [&] { return said.size() >= 4; })) break;
    lock.unlock();
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "still held";
    clock->advance(1s);
  }
  // peek() false means the host closed its end.
  for (auto& pipe : held) EXPECT_FALSE(pipe.peek()) << "still open";
  {
    std::lock_guard lock(mutex);
    for (const std::string& text : said)
      EXPECT_THAT(text, testing::AllOf(testing::HasSubstr("quietsvc.control"),
                                       testing::HasSubstr("no control code within 5 s.")));
  }
  // With the channels freed, a new request is answered again.
  EXPECT_EQ(platform::service::sendControl("QuietSvc", 4, 1000ms), State::running);
  host.stop();
}

TEST_F(ServiceTest, SignalsBecomeStopAndReopenCodes) {
  // Blocking these signals first keeps the kills below from taking their default action on the
  // test process, so the host can turn them into codes.
  ServiceHost::blockControlSignals();
  Codes codes;
  {
    ServiceHost host("SigSvc");
    ASSERT_TRUE(host.start([&](std::uint32_t code) { codes.add(code); }));
    ::kill(::getpid(), SIGHUP);
    // Each code is awaited before the next kill, so the order 158, 1, 1 below is fixed.
    ASSERT_TRUE(codes.waitFor(1));
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(codes.waitFor(2));
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(codes.waitFor(3));
  }
  EXPECT_THAT(codes.all(), testing::ElementsAre(158u, 1u, 1u));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Unblocks the signals so later tests in this process see their usual handling again.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TEST_F(ServiceTest, SupervisorHearsReadyOnceAndStopping) {
  const std::string path = tempDir() + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The 5 s receive timeout makes next() return an empty string instead of hanging when nothing
  // was sent.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  auto next = [&] {
    char buffer[64] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  ServiceHost host("NotifySvc");
  host.reportStatus(State::running);
  // Reporting running twice sends READY=1 once, so the next datagram after it is STOPPING=1.
  host.reportStatus(State::running);
  host.reportStatus(State::stopPending);
  EXPECT_EQ(next(), "READY=1");
  EXPECT_EQ(next(), "STOPPING=1");
  ::unsetenv("NOTIFY_SOCKET");
  // Without NOTIFY_SOCKET there is nowhere to send, and notifySupervisor returns false.
  EXPECT_FALSE(platform::service::notifySupervisor("READY=1"));
  ::close(fd);
}

}  // namespace
