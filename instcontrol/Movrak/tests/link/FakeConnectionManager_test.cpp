// The fake connection manager's faults and its lock rule, as the generated sequences use
// them: a test that takes a fault of the fake for one of the link would be wrong.
#include "FakeConnectionManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "BroklaProtocol/BroklaAppMessage.h"
#include "platform/clock.h"
#include "platform/localpipe.h"
#include "testsupport/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using Holder = FakeConnectionManager::Holder;
using platform::localpipe::Pipe;

constexpr std::uint32_t kId = 7;

// One application on the manager's request pipe.
class Client {
 public:
  Client() : pipe_(Pipe::connect(brokla::kAppPipe, 2s)) {}
  bool open() const { return pipe_.isOpen(); }
  bool ask(int type, int lockOperation = -1) {
    CBroklaAppMessage m;
    m.SetType(type);
    m.SetDataU32(0, kId);
    m.SetDataLength(4);
    if (lockOperation >= 0) {
      m.SetDataByte(4, static_cast<std::uint8_t>(lockOperation));
      m.SetDataLength(5);
    }
    return pipe_.write(m.GetWire(), 2s);
  }
  // The next answer, or nullopt when none came within `timeout`.
  std::optional<CBroklaAppMessage> answerMessage(std::chrono::milliseconds timeout = 10s) {
    std::vector<std::uint8_t> buffer(1024);
    const auto r = pipe_.read(buffer, timeout);
    CBroklaAppMessage m;
    if (!r.ok() || !m.Assign({buffer.data(), r.size})) return std::nullopt;
    return m;
  }
  // Its type.
  std::optional<int> answer(std::chrono::milliseconds timeout = 10s) {
    const auto m = answerMessage(timeout);
    return m ? std::optional(m->GetType()) : std::nullopt;
  }
  std::optional<std::size_t> waiting() { return pipe_.peek(); }
  void close() { pipe_.close(); }

 private:
  Pipe pipe_;
};

class FakeManagerTest : public testsupport::ZevaTest {
 protected:
  FakeManagerTest() { manager.addInstrument({kId, 0x7F000001, 4000, 1, "ZS000001"}); }
  FakeConnectionManager manager;
};

TEST_F(FakeManagerTest, ASlowManagerAnswersLateInOrderAndServesClosesMeanwhile) {
  manager.setReplyDelay(1500ms);
  Client a;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(a.ask(brokla::kMsgHello));
  ASSERT_TRUE(a.ask(brokla::kMsgEnumerate));
  ASSERT_TRUE(a.ask(brokla::kMsgLock, brokla::kLockOpLock));
  ASSERT_TRUE(manager.waitForRequests(brokla::kMsgLock, 1));
  // Another application comes, asks, and leaves without its answer: the manager sees it go
  // while the first one's answers still wait.
  {
    Client b;
    ASSERT_TRUE(b.ask(brokla::kMsgHello));
    ASSERT_TRUE(manager.waitForClients(2));
  }
  ASSERT_TRUE(manager.waitForClients(1));
  EXPECT_EQ(a.waiting(), 0u);
  // The lock was taken when asked for; the answers come in the order asked.
  EXPECT_EQ(manager.lockHolder(kId), Holder::thisProcess);
  EXPECT_EQ(a.answer(), brokla::kMsgHello);
  EXPECT_EQ(a.answer(), brokla::kMsgEnumerate);
  EXPECT_EQ(a.answer(), brokla::kMsgLock);
  EXPECT_EQ(manager.countAnswered(brokla::kMsgHello), 1);  // not the one that left
}

TEST_F(FakeManagerTest, AManagerThatAnswersAllButLocks) {
  manager.setAnsweringLocks(false);
  Client c;
  const struct {
    int type;
    int lockOperation;
    bool answered;
  } cases[] = {
      {brokla::kMsgHello, -1, true},
      {brokla::kMsgEnumerate, -1, true},
      {brokla::kMsgLock, brokla::kLockOpLock, false},
      {brokla::kMsgLock, brokla::kLockOpQuery, false},
      {brokla::kMsgStatus, -1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    const int asked = manager.countRequests(k.type);
    ASSERT_TRUE(c.ask(k.type, k.lockOperation));
    ASSERT_TRUE(manager.waitForRequests(k.type, asked + 1));
    EXPECT_EQ(manager.countAnswered(k.type), k.answered ? asked + 1 : 0);
    if (k.answered) {
      EXPECT_EQ(c.answer(), k.type);
    }
  }
  EXPECT_EQ(manager.lockHolder(kId), Holder::nobody);  // an unanswered lock is not taken
}

// A manager that confirms locks late: the lock is taken when asked for, its answer goes late,
// and what was asked after it is answered after it. One without the instrument's status says
// so (status 1), though it lists it and locks it.
TEST_F(FakeManagerTest, ALateLockAnswerAndAManagerWithoutTheInstrumentsStatus) {
  manager.setLockReplyDelay(1500ms);
  manager.setKnowingStatus(false);
  Client c;
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.ask(brokla::kMsgLock, brokla::kLockOpLock));
  ASSERT_TRUE(c.ask(brokla::kMsgStatus));
  ASSERT_TRUE(manager.waitForRequests(brokla::kMsgStatus, 1));
  EXPECT_EQ(manager.lockHolder(kId), Holder::thisProcess);
  EXPECT_EQ(c.answer(), brokla::kMsgLock);
  const auto status = c.answerMessage();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->GetType(), brokla::kMsgStatus);
  EXPECT_EQ(status->GetDataByte(4), 1);
  // Knowing it again, and answering locks at once.
  manager.setLockReplyDelay(0ms);
  manager.setKnowingStatus(true);
  ASSERT_TRUE(c.ask(brokla::kMsgStatus));
  const auto known = c.answerMessage();
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->GetDataByte(4), 0);
}

TEST_F(FakeManagerTest, AnotherApplicationTakesTheLockOnlyWhenNobodyHoldsIt) {
  EXPECT_TRUE(manager.isUp());
  EXPECT_EQ(manager.lockHolder(kId), Holder::nobody);
  EXPECT_TRUE(manager.takeForeignLock(kId));
  EXPECT_EQ(manager.lockHolder(kId), Holder::otherApplication);
  EXPECT_FALSE(manager.takeForeignLock(kId));

  Client c;
  ASSERT_TRUE(c.ask(brokla::kMsgLock, brokla::kLockOpLock));
  EXPECT_EQ(c.answer(), brokla::kMsgLock);
  EXPECT_EQ(manager.lockHolder(kId), Holder::otherApplication);  // refused
  EXPECT_TRUE(manager.releaseForeignLock(kId));
  EXPECT_FALSE(manager.releaseForeignLock(kId));

  ASSERT_TRUE(c.ask(brokla::kMsgLock, brokla::kLockOpLock));
  EXPECT_EQ(c.answer(), brokla::kMsgLock);
  EXPECT_EQ(manager.lockHolder(kId), Holder::thisProcess);
  EXPECT_FALSE(manager.takeForeignLock(kId));
  EXPECT_FALSE(manager.releaseForeignLock(kId));

  // A stopped manager holds nothing; the one that starts knows no lock.
  manager.stop();
  EXPECT_FALSE(manager.isUp());
  EXPECT_EQ(manager.lockHolder(kId), Holder::nobody);
  manager.start({{kId, 0x7F000001, 4000, 1, "ZS000001"}});
  EXPECT_EQ(manager.lockHolder(kId), Holder::nobody);
  EXPECT_TRUE(manager.takeForeignLock(kId));

  // Nobody locks an instrument the manager does not list.
  manager.stop();
  manager.start({});
  EXPECT_FALSE(manager.takeForeignLock(kId));
  EXPECT_EQ(manager.lockHolder(kId), Holder::nobody);
}

// A manager started again as the real one is: each lock of a living holder is held for that
// holder through the grace period (by serial number: the new run numbers instruments
// afresh), others are refused meanwhile, and the holder's own request takes it back.
TEST_F(FakeManagerTest, ARestartedManagerHoldsTheLocksOfLivingHoldersForTheGracePeriod) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  constexpr std::uint32_t kRenumbered = kId + 1;  // kId's instrument, numbered by the next run
  const brokla::InstrumentEntry first{kId, 0x7F000001, 4000, 1, "ZS000001"};
  const brokla::InstrumentEntry renumbered{kRenumbered, 0x7F000001, 4000, 1, "ZS000001"};
  const brokla::InstrumentEntry another{kId, 0x7F000001, 4001, 1, "ZS000002"};
  // A lock request on an application's own pipe (kept open: an application that leaves gives
  // its locks up); the count after it, or -1.
  auto lockOn = [](Pipe& pipe, std::uint32_t id) {
    CBroklaAppMessage m;
    m.SetType(brokla::kMsgLock);
    m.SetDataU32(0, id);
    m.SetDataByte(4, static_cast<std::uint8_t>(brokla::kLockOpLock));
    m.SetDataLength(5);
    if (!pipe.write(m.GetWire(), 2s)) return -1;
    std::vector<std::uint8_t> buffer(1024);
    const auto r = pipe.read(buffer, 10s);
    CBroklaAppMessage reply;
    if (!r.ok() || !reply.Assign({buffer.data(), r.size})) return -1;
    return static_cast<int>(reply.GetDataByte(6));
  };

  struct Case {
    const char* what;
    FakeConnectionManager::Restart restart;
    std::chrono::seconds after;  // fake time between the start and the other application's ask
    bool kept;
  };
  const Case cases[] = {
      {"keeping, asked at once", FakeConnectionManager::Restart::keepingLocks, 0s, true},
      {"keeping, asked late in the grace", FakeConnectionManager::Restart::keepingLocks, 19s, true},
      {"keeping, asked after the grace", FakeConnectionManager::Restart::keepingLocks, 21s, false},
      {"forgetting", FakeConnectionManager::Restart::forgettingLocks, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This process's lock, held at the manager that stops now.
    manager.start({first});
    Pipe before = Pipe::connect(brokla::kAppPipe, 2s);
    ASSERT_EQ(lockOn(before, kId), 1);
    manager.stop();
    manager.start({renumbered, another}, c.restart);
    clock->advance(c.after);
    EXPECT_EQ(manager.lockReserved(kRenumbered), c.kept);
    EXPECT_EQ(manager.lockHolder(kRenumbered), c.kept ? Holder::thisProcess : Holder::nobody);
    EXPECT_EQ(manager.takeForeignLock(kRenumbered), !c.kept);
    // Another instrument's lock is nobody's.
    EXPECT_EQ(manager.lockHolder(kId), Holder::nobody);
    if (c.kept) {
      // The holder asks again: it takes it back, counted afresh, and holds it for good.
      Pipe after = Pipe::connect(brokla::kAppPipe, 2s);
      EXPECT_EQ(lockOn(after, kRenumbered), 1);
      clock->advance(30s);
      EXPECT_FALSE(manager.lockReserved(kRenumbered));
      EXPECT_FALSE(manager.takeForeignLock(kRenumbered));
    }
  }

  // Another application's lock lives through a keeping restart as well: ours is refused.
  manager.start({first});
  ASSERT_TRUE(manager.takeForeignLock(kId));
  manager.stop();
  manager.start({renumbered}, FakeConnectionManager::Restart::keepingLocks);
  EXPECT_EQ(manager.lockHolder(kRenumbered), Holder::otherApplication);
  Pipe ours = Pipe::connect(brokla::kAppPipe, 2s);
  EXPECT_EQ(lockOn(ours, kRenumbered), 1);  // its count, unchanged
  EXPECT_EQ(manager.lockHolder(kRenumbered), Holder::otherApplication);
}

}  // namespace
