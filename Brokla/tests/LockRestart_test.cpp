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
