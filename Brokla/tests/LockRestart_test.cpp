// A lock outlives a restart of the daemon while its holder lives: the daemon started again
// keeps it for that process (by its id and start) and refuses everybody else, in either
// order of asking; a holder that is gone, or a lock file that is not one, holds nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/DaemonFixture.h"

namespace brokla_test {
namespace {

class LockRestartTest : public DaemonTest {
 protected:
  std::string lockFile() const { return runtimeDir() + "/brokla-locks"; }

  // A daemon with the instrument at 127.0.0.2 (SN-A) announced; its id.
  std::uint32_t startListing() {
    startDaemon();
    if (!sim_) sim_ = instrument(2, "SN-A");
    EXPECT_TRUE(announce(*sim_));
    return 1;  // the first instrument a daemon lists
  }
  void restart() {
    ASSERT_EQ(stopDaemon(), 0);
    ASSERT_NO_FATAL_FAILURE(startListing());
  }
  static LockReply lock(TestApp& app, std::uint32_t id, int operation) {
    const auto r = app.lock(id, operation);
    EXPECT_TRUE(r) << "no reply to lock request " << operation;
    return r.value_or(LockReply{});
  }

  std::unique_ptr<zevasim::UdpSide> sim_;
};

TEST_F(LockRestartTest, TheHolderTakesItsLockBackWhoeverAsksFirst) {
  for (const bool holderFirst : {true, false}) {
    SCOPED_TRACE(holderFirst ? "the holder asks first" : "the other asks first");
    const std::uint32_t id = startListing();
    auto holder = connectedApp();
    ASSERT_EQ(lock(*holder, id, 1), (LockReply{0, 0, 1}));
    ASSERT_EQ(lock(*holder, id, 1), (LockReply{0, 1, 2}));
    const std::string record = "=SN-A 7F000002 ";
    EXPECT_THAT(testsupport::readFile(lockFile()), testing::HasSubstr(record));
    EXPECT_THAT(testsupport::readFile(lockFile()),
                testing::HasSubstr(" " + std::to_string(holder->pid()) + " "));

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(log_.waitFor("Holding the lock of instrument SN: SN-A for its holder (pid=" +
                             std::to_string(holder->pid()) + ", lock count 2)"));
    auto other = connectedApp();
    ASSERT_TRUE(holder->connect());  // as its relinker does: hello, then the same lock request
    if (!holderFirst) {
      EXPECT_EQ(lock(*other, id, 1), (LockReply{0, 2, 2}));  // in use
    }
    // Counted from 0 for its holder: its new count is one more than the one it had.
    EXPECT_EQ(lock(*holder, id, 2), (LockReply{0, 0, 0}));
    EXPECT_EQ(lock(*holder, id, 1), (LockReply{0, 0, 1}));
    EXPECT_TRUE(log_.waitFor("its holder (pid=" + std::to_string(holder->pid()) + ") took its lock back."));
    // Now an ordinary lock: refused to the other, and let go as any other.
    EXPECT_EQ(lock(*other, id, 1), (LockReply{0, 1, 1}));
    EXPECT_EQ(lock(*holder, id, 0), (LockReply{0, 1, 0}));
    EXPECT_EQ(lock(*other, id, 1), (LockReply{0, 0, 1}));
    EXPECT_EQ(lock(*other, id, 0), (LockReply{0, 1, 0}));
    // Nothing is held any more: the file says so, and the next start holds nothing.
    EXPECT_FALSE(platform::fileExists(lockFile()));
    ASSERT_EQ(stopDaemon(), 0);
  }
}

TEST_F(LockRestartTest, ALockIsHeldOverForALivingHolderOnlyAndAgainOverASecondRestart) {
  const std::uint32_t id = startListing();
  auto holder = connectedApp();
  ASSERT_EQ(lock(*holder, id, 1), (LockReply{0, 0, 1}));
  ASSERT_NO_FATAL_FAILURE(restart());
  // Not taken back yet when the daemon restarts again: still held for it.
  ASSERT_NO_FATAL_FAILURE(restart());
  auto other = connectedApp();
  EXPECT_EQ(lock(*other, id, 1), (LockReply{0, 1, 1}));

  // The holder ends while the daemon is away: nothing is held for it at the next start.
  ASSERT_EQ(stopDaemon(), 0);
  const std::string pid = std::to_string(holder->pid());
  holder.reset();
  other.reset();
  ASSERT_NO_FATAL_FAILURE(startListing());
  EXPECT_TRUE(log_.waitFor("Dropped the held-over lock of instrument SN: SN-A (pid=" + pid +
                           "): its holder is gone."));
  auto next = connectedApp();
  EXPECT_EQ(lock(*next, id, 1), (LockReply{0, 0, 1}));
}

// An application that waits for the instrument asks for the list and the lock every second:
// its refusals are said once and counted, so that the log's few small files keep what came
// before (the lock held over), and an answer that changes is said at once.
TEST_F(LockRestartTest, AnApplicationRefusedAgainAndAgainLeavesTheLogsHistoryInPlace) {
  setDword("MaxSize", 5000, "Logging");  // the smallest files the log takes, and only two
  setDword("MaxFiles", 2, "Logging");
  const std::uint32_t id = startListing();
  auto holder = connectedApp();
  ASSERT_EQ(lock(*holder, id, 1), (LockReply{0, 0, 1}));
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string holderPid = std::to_string(holder->pid());
  const std::string holding =
      "Holding the lock of instrument SN: SN-A for its holder (pid=" + holderPid + ", lock count 1)";
  ASSERT_TRUE(log_.waitFor(holding));

  auto poller = connectedApp();
  const std::string pollerPid = std::to_string(poller->pid());
  const std::string request = "INFO: LOCK Request from Application";
  const int requests = log_.count(request);
  const int enumerations = log_.count("Instrument Enumeration Requested");
  const int entries = log_.count("Instrument #1: ID=1 ");
  constexpr int kPolls = 100;
  for (int poll = 0; poll < kPolls; ++poll) {
    ASSERT_EQ(poller->enumerate().size(), 1u);
    ASSERT_EQ(lock(*poller, id, 1), (LockReply{0, 1, 1}));  // held for its holder: in use
  }
  // The first refusal in full (why is in it), the others counted.
  EXPECT_EQ(log_.count(request), requests + 1);
  EXPECT_EQ(log_.count("Instrument Enumeration Requested"), enumerations + 1);
  EXPECT_EQ(log_.count("Instrument #1: ID=1 "), entries + 1);
  EXPECT_EQ(log_.count("is held for its holder (pid=" + holderPid +
                       ") since the service restarted: refused to pid=" + pollerPid + "."),
            1);
  EXPECT_EQ(log_.count(holding), 1);

  // The holder takes its lock back: in use still, but now by an ordinary lock. The count of
  // the repeats and the new answer are said at once.
  // (Counted from here: the log's files turn over meanwhile, and with them what came before.)
  const int beforeChange = log_.count(request);
  ASSERT_TRUE(holder->connect());
  ASSERT_EQ(lock(*holder, id, 1), (LockReply{0, 0, 1}));
  EXPECT_EQ(lock(*poller, id, 1), (LockReply{0, 1, 1}));
  const std::string counted =
      "Refused the same LOCK Request from Application (pid=" + pollerPid + ", msg channel ";
  EXPECT_EQ(log_.count(counted), 1);
  EXPECT_EQ(
      log_.count(") for instrument id=1 (SN: SN-A) " + std::to_string(kPolls - 1) + " more times since "), 1);
  EXPECT_EQ(log_.count(", each after the same enumeration."), 1);
  EXPECT_EQ(log_.count("Instrument id=1 (SN: SN-A) is locked by pid=" + holderPid +
                       " (lock count 1): refused to pid=" + pollerPid + "."),
            1);
  EXPECT_EQ(log_.count(request), beforeChange + 2);

  // Let go: the next request gets it, and says so.
  ASSERT_EQ(lock(*holder, id, 0), (LockReply{0, 1, 0}));
  const int beforeGrant = log_.count(request);
  EXPECT_EQ(lock(*poller, id, 1), (LockReply{0, 0, 1}));
  EXPECT_EQ(log_.count(request), beforeGrant + 1);
}

TEST_F(LockRestartTest, ALockBrokenByTheAdministratorIsNotHeldOver) {
  const std::uint32_t id = startListing();
  auto holder = connectedApp();
  ASSERT_EQ(lock(*holder, id, 1), (LockReply{0, 0, 1}));
  ASSERT_NO_FATAL_FAILURE(restart());
  setString("InstrToUnlock", "SN-A");
  EXPECT_EQ(control(148), 0);
  EXPECT_TRUE(log_.waitFor(
      "Instrument id=1 (SN: SN-A): the lock held for pid=" + std::to_string(holder->pid()) + " ended."));
  EXPECT_FALSE(platform::fileExists(lockFile()));
  auto other = connectedApp();
  EXPECT_EQ(lock(*other, id, 1), (LockReply{0, 0, 1}));
}

TEST_F(LockRestartTest, ALockFileThatIsNotOneIsLoggedAndIgnored) {
  // The record of a living holder, in a file cut short: not trusted.
  auto holder = app();
  const auto start = platform::process::startTime(holder->pid());
  ASSERT_TRUE(start);
  const std::string cut = "brokla-locks 1 2\n=SN-A 7F000002 4000 " + std::to_string(holder->pid()) + " " +
                          std::to_string(*start) + " 1\n";
  testsupport::writeFile(lockFile(), cut);
  const std::uint32_t id = startListing();
  EXPECT_TRUE(
      log_.waitFor("Ignored the lock records in " + lockFile() + ": it names 2 records but holds 1."));
  auto a = connectedApp();
  EXPECT_EQ(lock(*a, id, 1), (LockReply{0, 0, 1}));
}

}  // namespace
}  // namespace brokla_test
