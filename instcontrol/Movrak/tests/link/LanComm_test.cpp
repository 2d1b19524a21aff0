#include "link/LanComm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "InstrumentClient.h"
#include "Jotwell/RegEdit.h"
#include "LinkFixture.h"
#include "link/ErrorIds.h"
#include "link/LanLink.h"
#include "link/LinkState.h"
#include "platform/localpipe.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

class CommandChannelTest : public LinkTest {
 protected:
  static int send(CLanComm& comm, const std::string& line) {
    int written = 0;
    return comm.WriteString(line.c_str(), static_cast<int>(line.size()), &written);
  }
  // The simulator answers "q" with exactly this payload.
  void answerQ(const std::string& payload) {
    sim.setHandler("q", [payload](const zevasim::Request&) {
      zevasim::Reply r;
      r.frames = {payload};
      return r;
    });
  }
  std::string runtimeFile() { return testsupport::readFile(tempDir() + "/runtime.bin"); }

  TestOwner owner;
};

TEST_F(CommandChannelTest, LockCountsAcrossOpenCommandsAndClose) {
  CLanComm comm(&owner);
  EXPECT_EQ(comm.GetTimeout(), 5000);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  EXPECT_TRUE(comm.IsConnected());
  EXPECT_EQ(comm.GetTimeout(), 10000);
  EXPECT_EQ(comm.GetConnectString(), connectString());
  EXPECT_EQ(owner.clockSets, 1);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
  EXPECT_THAT(sim.lines(), testing::ElementsAre("peek 0", kQuestion));
  EXPECT_THAT(log(), HasSubstr("Opened connection to scanner on "));
  EXPECT_THAT(log(), HasSubstr("Sent Peek, Response=00,00"));

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(comm, "poke 10 " + std::to_string(i) + "\n"), 0);
    EXPECT_EQ(FindLockRecord(comm.GetInstrument())->lockCount, 1);
  }
  // Every command took and gave back a nested lock in the process; only the open's
  // lock reached the manager.
  EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpLock), 1);
  EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpUnlock), 0);
  EXPECT_EQ(sim.memory(0x10), 2);

  // Opening again only nests the lock; the close gives back every level.
  ASSERT_EQ(comm.OpenDevice(nullptr), 0);
  EXPECT_EQ(FindLockRecord(comm.GetInstrument())->lockCount, 2);
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_FALSE(comm.IsConnected());
  EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
  EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpUnlock), 1);
  EXPECT_TRUE(Link().records.empty());
  EXPECT_FALSE(IsInstrumentOpen());
  EXPECT_THAT(log(), HasSubstr("Closed connection to scanner on "));
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

TEST_F(CommandChannelTest, WithoutConnectStringTheFirstLockableScannerIsTaken) {
  // Listed first but gone by the time it is locked; then one of another type.
  manager.setVanished(kInstrumentId);
  manager.addInstrument({8, 0x0A000005, 3001, 2, "NOT-A-SCANNER"});
  manager.addInstrument(simEntry(9));
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(""), 0);
  EXPECT_EQ(comm.GetInstrument()->First().id, 9u);
  EXPECT_EQ(manager.lockCount(9), 1);
  EXPECT_EQ(Link().records.size(), 1u);  // the vanished one left no record behind
}

struct FailedOpen {
  const char* what;
  void (*arrange)(FakeConnectionManager&, zevasim::Instrument&);
  bool named;           // by connect string, else the first available instrument
  const char* connect;  // overrides the simulator's connect string
  int expected;
  int foreignLocks = 0;
};

const FailedOpen kFailedOpens[] = {
    {"held by another application", [](auto& m, auto&) { m.setForeignLock(7, 1); }, true, nullptr,
     movrak::kErrLockFailed, 1},
    {"held by another application, first available", [](auto& m, auto&) { m.setForeignLock(7, 1); }, false,
     nullptr, movrak::kErrLockFailed, 1},
    // The connect string names an instrument the manager does not list: not found, not
    // a refused lock, and not "no instruments" while the manager lists one.
    {"not listed", [](auto&, auto&) {}, true, "127.0.0.1_1", movrak::kErrScannerNotFound},
    {"no instruments, named", [](auto& m, auto&) { m.removeInstrument(7); }, true, nullptr,
     movrak::kErrNoInstruments},
    {"vanished", [](auto& m, auto&) { m.setVanished(7); }, true, nullptr, movrak::kErrConnectionLost},
    {"no instruments", [](auto& m, auto&) { m.removeInstrument(7); }, false, nullptr,
     movrak::kErrNoInstruments},
    {"peek fails twice",
     [](auto&, auto& s) {
       s.injectFault("peek", {zevasim::Fault::Kind::closeMidReply, 0, 2});
     },
     true, nullptr, movrak::kErrConnectionLost},
};

void PrintTo(const FailedOpen& c, std::ostream* os) { *os << c.what; }

class FailedOpenTest : public CommandChannelTest, public testing::WithParamInterface<FailedOpen> {};

TEST_P(FailedOpenTest, SaysWhyAndLeavesNothingLocked) {
  const FailedOpen& c = GetParam();
  c.arrange(manager, sim);
  CLanComm comm(&owner);
  const std::string connect = !c.named ? "" : c.connect ? c.connect : connectString();
  EXPECT_EQ(comm.OpenDevice(connect.c_str()), c.expected);
  EXPECT_FALSE(comm.IsConnected());
  EXPECT_FALSE(IsInstrumentOpen());
  EXPECT_EQ(manager.lockCount(kInstrumentId), c.foreignLocks);  // none of ours
  EXPECT_TRUE(Link().records.empty());                          // no record left for a table that is gone
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedOpenTest, testing::ValuesIn(kFailedOpens),
                         [](const testing::TestParamInfo<FailedOpen>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST_F(CommandChannelTest, RepliesSplitIntoStatusAndValues) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  const struct {
    const char* payload;
    int status;
    const char* rest;
  } cases[] = {
      {"00,1A,2\n", 0, "1A,2"},
      {"0\n", 0, ""},
      {"3F\n", 4096 + 0x3F, ""},
      {"3f,12\n", 4096 + 0x3F, "12"},
      {"14,pos 12\r", 4096 + 0x14, "pos 12"},
      {"0,two\n\n", 0, "two\n"},  // one terminator goes, no more
      {" 5 ,a\n", 4096 + 5, "a"},
      {"zz\n", 512, ""},
      {"0x5,a\n", 512, "a"},
      {"1FFFFFFFF\n", 512, ""},
      {",x\n", 512, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.payload)));
    answerQ(c.payload);
    ASSERT_EQ(send(comm, "q\n"), 0);
    int status = -1;
    std::string rest = "stale";
    ASSERT_EQ(comm.ReadResponse(&status, rest), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(rest, c.rest);
  }
  EXPECT_THAT(owner.translated, testing::ElementsAre(0x3Fu, 0x3Fu, 0x14u, 5u));

  answerQ("00,1A,2\n");
  ASSERT_EQ(send(comm, "q\n"), 0);
  int status = -1;
  char small[3];
  ASSERT_EQ(comm.ReadResponseString(&status, small, sizeof small), 0);
  EXPECT_STREQ(small, "1A");
  EXPECT_EQ(comm.ReadResponseString(&status, small, 0), movrak::kErrBadParameter);
  std::string text;
  EXPECT_EQ(comm.ReadResponse(nullptr, text), movrak::kErrBadParameter);

  // A counted reply: status, separator, then the values.
  answerQ("4,12,34\n");
  ASSERT_EQ(send(comm, "q\n"), 0);
  char values[16];
  ASSERT_EQ(comm.ReadResponseCount(&status, values, 4), 0);
  EXPECT_EQ(status, 4096 + 4);
  EXPECT_STREQ(values, "12,");
  answerQ("00,12,34\n");
  ASSERT_EQ(send(comm, "q\n"), 0);
  ASSERT_EQ(comm.ReadResponseCount(&status, values, sizeof values), 0);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(values, "12,34");
}

TEST_F(CommandChannelTest, UnreadRestOfAReplyIsFlushedByTheNextCommand) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  answerQ("00,abcdefgh\n");
  ASSERT_EQ(send(comm, "q\n"), 0);
  char buffer[8];
  int read = 0;
  ASSERT_EQ(comm.ReadString(buffer, 7, &read), 0);
  EXPECT_EQ(std::string(buffer, 7), "00,abcd");
  ASSERT_EQ(send(comm, "q\n"), 0);
  EXPECT_THAT(log(), HasSubstr("WriteString: flushing 5 unread bytes"));
  ASSERT_EQ(comm.ReadString(buffer, 7, &read), 0);
  EXPECT_EQ(std::string(buffer, 7), "00,abcd");  // the new reply from its start
}

// The command mutex is the process's: every channel shares the one connection, so a thread
// holding it keeps out the commands of this channel and of any other alike.
TEST_F(CommandChannelTest, CommandMutexTimesOutWith634WhileAnotherThreadHoldsIt) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  CLanComm comm(&owner);
  TestOwner otherOwner;
  CLanComm other(&otherOwner);
  for (CLanComm* waiting : {&comm, &other}) {
    SCOPED_TRACE(waiting == &comm ? "the same channel" : "another channel");
    std::promise<void> held, release;
    std::thread holder([&] {
      ASSERT_TRUE(comm.LockComm());
      ASSERT_TRUE(comm.LockComm());  // recursive for its owner, no wait
      held.set_value();
      release.get_future().wait();
      comm.UnlockComm();
      comm.UnlockComm();
    });
    held.get_future().wait();

    auto waiter = std::async(std::launch::async, [&] {
      try {
        CCommLock lock(*waiting);
      } catch (int e) {
        return e;
      }
      return 0;
    });
    EXPECT_TRUE(clock->waitForWaiters(1));  // not ASSERT: the holder is to be joined
    clock->advance(4999ms);
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), movrak::kErrInstrumentBusy);
    EXPECT_THAT(log(), HasSubstr("CommMutex timeout."));

    release.set_value();
    holder.join();
    EXPECT_TRUE(waiting->LockComm());
    EXPECT_TRUE(waiting->UnlockComm());
    EXPECT_FALSE(waiting->UnlockComm());  // not held any more
  }
}

// Two channels of one process command at once, each under its own channel's command mutex as
// the devices take it: they share the instrument's one connection, and every reply read is the
// one to the line its own thread sent.
TEST_F(CommandChannelTest, TwoChannelsCommandingAtOnceEachReadTheirOwnReplies) {
  sim.setHandler("q", [](const zevasim::Request& r) {
    return zevasim::Reply::ok(r.args.empty() ? std::string() : r.args[0]);
  });
  CLanComm first(&owner);
  ASSERT_EQ(first.OpenDevice(connectString().c_str()), 0) << log();
  TestOwner otherOwner;
  CLanComm second(&otherOwner);
  ASSERT_EQ(second.OpenDevice(connectString().c_str()), 0) << log();
  constexpr int kCommands = 40;
  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  const auto commands = [&](CLanComm& comm, char tag) {
    std::vector<std::string> wrong;
    start.wait();
    for (int i = 0; i < kCommands; ++i) {
      const std::string sent = tag + std::to_string(i);
      const std::string line = "q " + sent + "\n";
      try {
        CCommLock lock(comm);
        int written = 0;
        int status = -1;
        std::string text;
        if (const int r = comm.WriteString(line.c_str(), static_cast<int>(line.size()), &written); r != 0)
          wrong.push_back(sent + ": error " + std::to_string(r));
        else if (comm.ReadResponse(&status, text) != 0 || status != 0 || text != sent)
          wrong.push_back("sent " + sent + ", read " + text);
      } catch (int e) {
        wrong.push_back(sent + ": error " + std::to_string(e));
      }
    }
    return wrong;
  };
  auto a = std::async(std::launch::async, commands, std::ref(first), 'a');
  auto b = std::async(std::launch::async, commands, std::ref(second), 'b');
  go.set_value();
  EXPECT_THAT(a.get(), testing::IsEmpty()) << log();
  EXPECT_THAT(b.get(), testing::IsEmpty()) << log();
  EXPECT_EQ(second.CloseDevice(), 0);
  EXPECT_EQ(first.CloseDevice(), 0);
}

TEST_F(CommandChannelTest, SerialPollAndAbortGoThroughTheManager) {
  CLanComm comm(&owner);
  EXPECT_EQ(comm.SerialPoll(), 255);
  EXPECT_EQ(comm.AbortCommand(), movrak::kErrConnectionLost);
  bool online = false;
  EXPECT_EQ(comm.IsRuntimeOnline(&online), movrak::kErrConnectionLost);

  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.setStatus(kInstrumentId, {true, 0x42, 1});
  EXPECT_EQ(comm.SerialPoll(), 0x42);
  EXPECT_EQ(comm.IsRuntimeOnline(&online), 0);
  EXPECT_TRUE(online);

  EXPECT_EQ(comm.AbortCommand(), 0);
  ASSERT_TRUE(manager.waitForEvents(2));  // NEW APP, then CMD ABORT
  EXPECT_EQ(manager.events()[1].type, brokla::kEventCmdAbort);

  manager.setStatus(kInstrumentId, {false, 0, 0});
  EXPECT_EQ(comm.SerialPoll(), 255);
}

TEST_F(CommandChannelTest, RuntimeDownloadWaitsForThisInstrumentsReboot) {
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 1});  // comes back on a new port
  sim.setRebootListener([&](zevasim::Instrument& in) {
    brokla::InstrumentEntry other = simEntry();
    other.serialNumber = "SOMEONE-ELSE";
    other.port = 1;
    manager.sendRebootEvent(other);
    brokla::InstrumentEntry self = simEntry(kInstrumentId);
    self.port = in.port();
    manager.sendRebootEvent(self);
  });
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  const std::uint16_t oldPort = sim.port();

  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0);
  EXPECT_NE(sim.port(), oldPort);
  EXPECT_EQ(comm.GetInstrument()->First().port, sim.port());
  EXPECT_THAT(sim.lines(), testing::ElementsAre("peek 0", kQuestion, "boot", "peek 0"));
  EXPECT_EQ(CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\Dalmor")
                .ReadString("RuntimeFile", ""),
            file);
  EXPECT_TRUE(comm.GetInstrument()->First().interest[brokla::kEventReboot].empty());
  EXPECT_THAT(log(), HasSubstr("Downloading 68K Runtime: " + file));
  EXPECT_THAT(log(), HasSubstr("SOMEONE-ELSE"));
  // Its boot restarted the instrument: nothing of it is taken for set up until an initialisation.
  EXPECT_TRUE(comm.IsRestartPending());
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(sim.lines().size(), 4u);
  EXPECT_EQ(InitialiseChannel(comm), 0) << log();
  EXPECT_EQ(send(comm, "peek 0\n"), 0);

  EXPECT_EQ(comm.DownloadRuntime((tempDir() + "/missing.bin").c_str()), movrak::kErrCannotReadFirmware);
  EXPECT_EQ(comm.DownloadRuntime(tempDir().c_str()), movrak::kErrCannotReadFirmware);
  EXPECT_EQ(sim.lines().size(), 5u);  // no "boot" for a file that cannot be read
}

TEST_F(CommandChannelTest, RuntimeDownloadGivesUpWhenNoRebootIsAnnounced) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  clock->setAutoAdvance(true);  // the 100 ms polls cost no real time
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(250000, 'R'));
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  const auto before = clock->steadyNow();
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), movrak::kErrNotReady);
  // 12 s plus 2 s per whole 100000 bytes: 160 polls of 100 ms.
  EXPECT_EQ(clock->steadyNow() - before, 16000ms);
}

TEST_F(CommandChannelTest, ReopenAfterRebootOnlyForItsOwnInstrument) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  EXPECT_FALSE(comm.ReopenAfterReboot());  // nothing happened

  sim.injectFault("poke", {zevasim::Fault::Kind::reboot, 1});
  ASSERT_EQ(send(comm, "poke 1 1\n"), 0);
  ASSERT_TRUE(sim.waitForReboots(1));

  brokla::InstrumentEntry other = simEntry(99);
  other.serialNumber = "SOMEONE-ELSE";
  ASSERT_TRUE(manager.sendRebootEvent(other));
  EXPECT_FALSE(comm.ReopenAfterReboot());
  EXPECT_EQ(sim.lines().size(), 3u);  // no peek for another instrument's reboot
  EXPECT_EQ(comm.GetInstrument()->First().id, kInstrumentId);

  ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
  EXPECT_TRUE(comm.ReopenAfterReboot());
  EXPECT_EQ(comm.GetInstrument()->First().port, sim.port());
  EXPECT_EQ(sim.lines().back(), "peek 0");
  EXPECT_THAT(log(), HasSubstr("Instrument rebooted.  Opened connection to scanner on "));

  // A laser power event is noted, not taken for a reboot.
  ASSERT_TRUE(manager.sendEvent(brokla::kEventLaserPowerChange, {}));
  EXPECT_FALSE(comm.ReopenAfterReboot());
  EXPECT_TRUE(comm.IsLaserPowerChanged());
}

// The connection manager stops under an open channel (an upgrade or a restart of its
// unit) and comes back knowing nothing of the channel's lock.
class ManagerRestartChannelTest : public CommandChannelTest {
 protected:
  ManagerRestartChannelTest() : scoped_(clock_) {}
  // A command holds the channel's command mutex, as the devices' commands do: the relinker
  // lets go of an instrument lost to another application only between commands.
  static int send(CLanComm& comm, const std::string& line) {
    CCommLock lock(comm);
    return CommandChannelTest::send(comm, line);
  }
  // Moves the clock on until the relinker reached `state` (bounded in real time): it watches
  // the pipes by itself, and may wait its retry on the test's clock.
  bool DriveUntil(ManagerLink state) {
    for (int step = 0; step < 400; ++step) {
      if (Link().gate.WaitForState(state, 20ms)) return true;
      clock_->advance(1000ms);
    }
    return false;
  }
  bool DriveUntilLinked() { return DriveUntil(ManagerLink::linked); }
  // Drives the relinker until it has let go of the instrument another application took. The
  // let-go waits for the channel in slices of the test's clock: a status pass that met it would
  // find the channel busy, and a close that met it would hold the channel and wait for the
  // relinker, whose slice nobody then drives. Let go means the other application's command is
  // answered (the instrument serves one connection at a time); the let-go dropped ours while
  // it held the channel, so taking the channel once waits until it has given it back.
  bool DriveUntilLetGo(CLanComm& comm) {
    if (!DriveUntil(ManagerLink::lostToOther)) return false;
    const auto other = linkseq::askInstrument(0x7F000001, sim.port(), linkseq::kOtherLine, 10s);
    if (!other.answered) {
      ADD_FAILURE() << "the other application's command was not answered: " << other.why;
      return false;
    }
    CCommLock given(comm);
    return true;
  }
  // One status cycle of the channel's status thread, 3 s after the last.
  bool StatusCycle(CLanComm& comm) {
    clock_->advance(3000ms);
    return comm.ReopenAfterReboot();
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped_;
};

TEST_F(ManagerRestartChannelTest, TheLockIsTakenAgainFromTheManagerThatComesBackAndTheLossIsSaidOnce) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.stop();
  // Away for several status cycles: the channel's commands go on under the lock it holds.
  for (int cycle = 0; cycle < 4; ++cycle) {
    EXPECT_FALSE(StatusCycle(comm));
    EXPECT_EQ(send(comm, "poke 10 " + std::to_string(cycle) + "\n"), 0);
  }
  // Expected at every restart of the manager, and handled: said as the restart's other lines are.
  EXPECT_EQ(logCount("INFO: The Connection Manager went away (its pipe closed): it stopped or restarted."), 1)
      << log();
  EXPECT_EQ(logCount("ERROR: "), logCount("ERROR: The Connection Manager cannot be reached")) << log();
  EXPECT_EQ(logCount("The Connection Manager cannot be reached"), 1) << log();
  EXPECT_THAT(log(), testing::Not(HasSubstr("Error writing message to Connection Manager"))) << log();

  // Back, but the instrument has not announced itself to it yet: the pipes of that hello
  // serve the next tries.
  const int enumerations = manager.countRequests(brokla::kMsgEnumerate);
  manager.start({});
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(clock_->waitForWaiters(1));  // the relinker waits for its next try
    EXPECT_FALSE(StatusCycle(comm));
    ASSERT_TRUE(manager.waitForRequests(brokla::kMsgEnumerate, enumerations + cycle + 1));
  }
  EXPECT_EQ(manager.countRequests(brokla::kMsgHello), 2);
  EXPECT_EQ(logCount("does not list the scanner " + connectString()), 1) << log();
  // It numbers the instrument afresh; the next cycle takes the lock there.
  const std::uint32_t newId = kInstrumentId + 5;
  manager.addInstrument(simEntry(newId));
  ASSERT_TRUE(clock_->waitForWaiters(1));
  EXPECT_FALSE(StatusCycle(comm));
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, 10s));
  EXPECT_EQ(manager.lockCount(newId), 1);
  EXPECT_EQ(manager.countRequests(brokla::kMsgHello), 2);
  EXPECT_EQ(comm.GetInstrument()->First().id, newId);
  EXPECT_THAT(log(), HasSubstr("Took the lock of the scanner " + connectString() + " again"));
  ASSERT_TRUE(manager.waitForEventClients(1));  // announced on the new event pipe

  // Status and commands work as before; the lock was taken once.
  manager.setStatus(newId, {true, 0x42, 1});
  EXPECT_EQ(comm.SerialPoll(), 0x42);
  EXPECT_EQ(send(comm, "poke 10 9\n"), 0);
  EXPECT_FALSE(StatusCycle(comm));
  EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpLock), 2);  // the open's, and this one
  EXPECT_EQ(logCount("The Connection Manager went away"), 1) << log();
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_EQ(manager.lockCount(newId), 0);
}

TEST_F(ManagerRestartChannelTest, ARestartNoticedByARequestOrACommandIsLinkedAgainThere) {
  // What meets the restarted manager first.
  enum class First { serialPoll, command, close };
  const struct {
    First first;
    const char* name;
  } cases[] = {{First::serialPoll, "serial poll"}, {First::command, "command"}, {First::close, "close"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    manager.stop();
    manager.start({simEntry()});
    manager.setStatus(kInstrumentId, {true, 0x21, 1});
    switch (c.first) {
      case First::serialPoll:
        EXPECT_EQ(comm.SerialPoll(), 0x21);
        EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
        break;
      case First::command:
        EXPECT_EQ(send(comm, "poke 10 1\n"), 0);
        EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
        break;
      case First::close:  // the new manager never had the lock: nothing to let go
        break;
    }
    EXPECT_EQ(comm.CloseDevice(), 0);
    // The close itself meets the restart and wakes the relinker, which may take the lock at
    // the new manager before the close stops it; the manager gives it up once it has seen the
    // pipes close, as it does for every application that leaves.
    if (c.first == First::close) {
      EXPECT_TRUE(manager.waitForClients(0));
    }
    EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
    EXPECT_FALSE(comm.IsConnected());
  }
  EXPECT_THAT(log(), testing::Not(HasSubstr("Error writing message to Connection Manager"))) << log();
}

TEST_F(ManagerRestartChannelTest, AnInstrumentTakenByAnotherApplicationMeanwhileIsLost) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.stop();
  manager.start({simEntry()}, FakeConnectionManager::Restart::forgettingLocks, {kInstrumentId});
  // The relinker finds it by itself and lets go of it; the next command is refused as the
  // instrument of another user, and nothing reaches it.
  ASSERT_TRUE(DriveUntilLetGo(comm)) << log();
  const std::size_t sent = sim.lines().size();
  EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(sim.lines().size(), sent);
  EXPECT_THAT(log(), HasSubstr("The scanner " + connectString() +
                               " was locked by another application while the Connection Manager restarted"));
  // The status thread hears of it once.
  EXPECT_THROW(
      {
        try {
          StatusCycle(comm);
        } catch (int e) {
          EXPECT_EQ(e, movrak::kErrLockedByOther);
          throw;
        }
      },
      int);
  EXPECT_NO_THROW(EXPECT_FALSE(StatusCycle(comm)));
  EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);  // the other application's
}

// A manager that came back without listing the instrument restarts again while the relinker
// pauses before it asks again, and gives the lock to another application: the relinker's
// pause is spent, so it finds the new manager when the pause ends, not after another pause,
// and lets go of the instrument the other application waits for.
TEST_F(ManagerRestartChannelTest, AManagerGoneDuringTheRelinkersPauseIsLookedForAgainAtItsEnd) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.stop();
  const int enumerations = manager.countRequests(brokla::kMsgEnumerate);
  manager.start({});
  ASSERT_TRUE(DriveUntil(ManagerLink::unconfirmed)) << log();
  ASSERT_TRUE(manager.waitForRequests(brokla::kMsgEnumerate, enumerations + 1));
  ASSERT_TRUE(clock_->waitForWaiters(1));  // the relinker's pause before it asks again
  manager.stop();
  manager.start({simEntry()}, FakeConnectionManager::Restart::forgettingLocks, {kInstrumentId});
  clock_->advance(LinkGate::kRelinkRetry);
  EXPECT_TRUE(Link().gate.WaitForState(ManagerLink::lostToOther, 10s)) << log();
  ASSERT_TRUE(DriveUntilLetGo(comm)) << log();
  EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// An instrument switched off while the manager restarts, or replaced by another serial at its
// address: the new manager does not list it, and it is gone for this process until it is listed
// again. Each call answers at once (566, the status 255), not after its whole time-out; the
// question whether it restarted is not asked while it is gone; nothing of ours reaches the
// instrument at the address, which another application can use meanwhile. Listed again, its
// restart is held until an initialisation.
TEST_F(ManagerRestartChannelTest, AnInstrumentTheRestartedManagerDoesNotListIsGoneUntilListedAgain) {
  // Switched off, the instrument forgets its set-up; an initialisation makes it again.
  std::atomic<bool> setUp{true};
  sim.setHandler("getmotorpos", [&](const zevasim::Request&) {
    return setUp ? zevasim::Reply::ok("0") : zevasim::Reply::error(kNotInitialised);
  });
  for (const bool anotherSerial : {false, true}) {
    SCOPED_TRACE(anotherSerial ? "another serial at its address" : "switched off");
    startAfresh();
    setUp = true;
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    ASSERT_EQ(InitialiseChannel(comm), 0);
    comm.SetTimeout(10000);
    ASSERT_EQ(send(comm, "peek 0\n"), 0);
    ASSERT_TRUE(manager.waitForEventClients(1));
    manager.stop();
    std::vector<brokla::InstrumentEntry> listed;
    if (anotherSerial) {
      brokla::InstrumentEntry other = simEntry(kInstrumentId + 1);
      other.serialNumber = "ZS000002";
      listed.push_back(other);
    } else {
      sim.stop();
      setUp = false;
    }
    manager.start(listed);
    ASSERT_TRUE(DriveUntil(ManagerLink::unlisted)) << log();
    EXPECT_TRUE(comm.IsInstrumentUnlisted());

    const int asked = logCount("Asking the instrument whether it restarted.");
    if (!anotherSerial) sim.start();  // back on before the manager lists it
    const int connections = sim.connections();
    const std::size_t lines = sim.linesReceived();
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"command", [&] { return send(comm, "peek 0\n"); }},
        {"initialisation", [&] { return InitialiseChannel(comm); }},
        {"status poll", [&] { return static_cast<int>(comm.SerialPoll()); }},
        {"command again", [&] { return send(comm, "poke 10 1\n"); }},
    };
    for (const auto& [what, call] : calls) {
      SCOPED_TRACE(what);
      const auto start = clock_->steadyNow();
      const int r = runOnClock(*clock_, call, 100ms);
      EXPECT_EQ(r, std::string_view(what) == "status poll" ? 255 : movrak::kErrConnectionLost);
      // One look of the relinker at most (steps of 100 ms), far from the command's time-out.
      EXPECT_LE(clock_->steadyNow() - start, LinkGate::kLookAgain + 100ms);
      EXPECT_NO_THROW(EXPECT_FALSE(StatusCycle(comm)));
    }
    EXPECT_EQ(logCount("Asking the instrument whether it restarted."), asked) << log();
    EXPECT_FALSE(Link().gate.IsResting());
    // Nothing of ours holds or makes a connection to the instrument at the address: another
    // application uses it.
    const auto other = linkseq::askInstrument(0x7F000001, sim.port(), linkseq::kOtherLine, 10s);
    EXPECT_TRUE(other.answered) << other.why;
    EXPECT_EQ(sim.connections(), connections + 1);
    EXPECT_EQ(sim.linesReceived(), lines + 1);

    // Our instrument listed again, as it is after being switched off: its restart is held until
    // an initialisation.
    if (anotherSerial) {
      sim.stop();
      setUp = false;
      sim.start();
      manager.removeInstrument(kInstrumentId + 1);
    }
    manager.addInstrument(simEntry());
    ASSERT_TRUE(DriveUntilLinked()) << log();
    EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(logCount("Asking the instrument whether it restarted."), asked + 1) << log();
    EXPECT_EQ(InitialiseChannel(comm), 0);
    setUp = true;
    EXPECT_EQ(send(comm, "peek 0\n"), 0);
    EXPECT_EQ(comm.CloseDevice(), 0);
  }
}

// Callers ask which scanner the channel is connected to (error texts name it) while the
// relinker takes the place and number that the manager that came back lists: the place is
// read as whole under the link's lock, as the relinker writes it.
TEST_F(ManagerRestartChannelTest, TheConnectedInstrumentIsReadWhileTheRelinkerTakesItsPlace) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.stop();
  ASSERT_TRUE(DriveUntil(ManagerLink::away)) << log();  // the relinker watches the pipes by itself
  const std::string expected = connectString();
  std::atomic<bool> done{false};
  auto reader = std::async(std::launch::async, [&] {
    int wrong = 0;
    while (!done) {
      if (comm.GetConnectedInstrument() != expected) ++wrong;
      std::this_thread::yield();
    }
    return wrong;
  });
  struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done = true; }
  } stop{done};
  const std::uint32_t newId = kInstrumentId + 5;
  manager.start({simEntry(newId)});
  ASSERT_TRUE(DriveUntilLinked()) << log();
  done = true;
  EXPECT_EQ(reader.get(), 0);
  EXPECT_EQ(comm.GetInstrument()->First().id, newId);
  EXPECT_EQ(comm.GetConnectedInstrument(), expected);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// The instrument lost to another application stays lost when that one lets go: only an
// initialisation (or a reopen) takes its lock again, and then holds it at the manager
// between commands, so that a third application cannot take it between two of them. While
// the other one holds it, the initialisation is refused and nothing reaches the instrument.
TEST_F(ManagerRestartChannelTest, ALostLockIsHeldAgainOnlyByAnInitialisation) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  // The relinker watches the pipes on its own: it may meet the manager's end before the new
  // one listens, and then waits its retry on the test's clock. The other application holds
  // the lock from the new manager's first moment; the relinker is let find it before a call,
  // and a call that meets such a wait drives it.
  const auto restart = [&](std::vector<std::uint32_t> lockedByOther) {
    manager.stop();
    manager.start({simEntry()}, FakeConnectionManager::Restart::forgettingLocks, lockedByOther);
    if (!lockedByOther.empty()) {
      ASSERT_TRUE(DriveUntil(ManagerLink::lostToOther)) << log();
    }
  };
  const auto driven = [&](auto call) {
    auto done = std::async(std::launch::async, call);
    driveUntilReady(*clock_, done, 100ms);
    return done.get();
  };
  const auto sendDriven = [&](const char* line) { return driven([&] { return send(comm, line); }); };
  const auto resume = [&] { return driven([&] { return comm.ResumeAfterLoss(); }); };

  restart({kInstrumentId});
  std::size_t sent = sim.lines().size();
  EXPECT_EQ(sendDriven("poke 10 1\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(resume(), movrak::kErrLockedByOther);
  EXPECT_EQ(sim.lines().size(), sent);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    manager.setForeignLock(kInstrumentId, 0);  // the other application lets go
    sent = sim.lines().size();
    EXPECT_EQ(sendDriven("poke 10 2\n"), movrak::kErrLockedByOther);
    EXPECT_EQ(sim.lines().size(), sent);
    EXPECT_EQ(resume(), 0);
    EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
    EXPECT_EQ(sendDriven("poke 10 3\n"), 0);
    EXPECT_EQ(sim.lines().back(), "poke 10 3");
    EXPECT_EQ(manager.lockCount(kInstrumentId), 1);  // still held between commands

    // Lost again to the next restart.
    restart({kInstrumentId});
    sent = sim.lines().size();
    EXPECT_EQ(sendDriven("poke 10 4\n"), movrak::kErrLockedByOther);
    EXPECT_EQ(sim.lines().size(), sent);
  }
  // The manager that gave it away restarts too: the initialisation asks the new one.
  restart({});
  EXPECT_EQ(sendDriven("poke 10 5\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(resume(), 0);
  EXPECT_EQ(sendDriven("poke 10 6\n"), 0);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
  manager.setForeignLock(kInstrumentId, 1);
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);  // the other application's
}

// A lock lost to another application is the process's, lost for every channel: none answers
// its lock from a record of its own, whether it resumes, reopens or commands, until the manager
// grants it again; then each channel takes a lock of its own, whichever resumes first, and gives
// back that one.
TEST_F(ManagerRestartChannelTest, ALockLostToAnotherApplicationIsLostForEveryChannel) {
  CLanComm first(&owner);
  ASSERT_EQ(first.OpenDevice(connectString().c_str()), 0);
  TestOwner otherOwner;
  CLanComm second(&otherOwner);
  ASSERT_EQ(second.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.stop();
  manager.start({simEntry()}, FakeConnectionManager::Restart::forgettingLocks, {kInstrumentId});
  ASSERT_TRUE(DriveUntilLetGo(first)) << log();
  const auto driven = [&](auto call) {
    auto done = std::async(std::launch::async, call);
    driveUntilReady(*clock_, done, 100ms);
    return done.get();
  };
  const std::size_t sent = sim.lines().size();
  for (CLanComm* comm : {&second, &first}) {
    SCOPED_TRACE(comm == &first ? "the first channel" : "the second channel");
    EXPECT_EQ(driven([&] { return comm->ResumeAfterLoss(); }), movrak::kErrLockedByOther) << log();
    EXPECT_EQ(driven([&] { return send(*comm, "poke 10 5\n"); }), movrak::kErrLockedByOther);
    EXPECT_NE(driven([&] { return comm->OpenDevice(connectString().c_str()); }), 0);
    EXPECT_EQ(driven([&] { return send(*comm, "poke 10 6\n"); }), movrak::kErrLockedByOther);
  }
  EXPECT_EQ(sim.lines().size(), sent);
  EXPECT_EQ(manager.lockHolder(kInstrumentId), FakeConnectionManager::Holder::otherApplication);

  // The other application lets go: the second channel's resume takes the lock again, and the
  // first channel's command asks the manager for its own.
  manager.setForeignLock(kInstrumentId, 0);
  EXPECT_EQ(driven([&] { return second.ResumeAfterLoss(); }), 0) << log();
  EXPECT_EQ(driven([&] { return send(first, "poke 10 7\n"); }), 0) << log();
  EXPECT_EQ(sim.lines().back(), "poke 10 7");
  EXPECT_EQ(manager.lockCount(kInstrumentId), 2);

  // Lost again, and given back again: this time the first channel (whose record the link looked
  // at) takes the lock again first, and the second channel resumes after it, the link linked. Its
  // record was lost with the first's: its command asks the manager for its own lock rather than
  // count one the manager no longer has.
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.stop();
  manager.start({simEntry()}, FakeConnectionManager::Restart::forgettingLocks, {kInstrumentId});
  ASSERT_TRUE(DriveUntilLetGo(first)) << log();
  manager.setForeignLock(kInstrumentId, 0);
  EXPECT_EQ(driven([&] { return first.ResumeAfterLoss(); }), 0) << log();
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
  EXPECT_EQ(driven([&] { return second.ResumeAfterLoss(); }), 0) << log();
  EXPECT_EQ(driven([&] { return send(second, "poke 10 8\n"); }), 0) << log();
  EXPECT_EQ(sim.lines().back(), "poke 10 8");
  EXPECT_EQ(manager.lockCount(kInstrumentId), 2);
  EXPECT_EQ(first.CloseDevice(), 0);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
  EXPECT_EQ(second.CloseDevice(), 0);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
}

// A manager that comes back but never answers (hung, still starting, or not the manager
// at all) has not confirmed the lock: no command reaches the instrument, each is refused
// within its own time-out, and the lock is taken again once the manager answers. Twice: the
// second restart after the link reached the first new manager again.
TEST_F(ManagerRestartChannelTest, AManagerThatComesBackSilentLetsNoCommandThrough) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(manager.waitForEventClients(1));
    manager.setAnswering(false);
    manager.stop();
    const int hellos = manager.countRequests(brokla::kMsgHello);
    manager.start({simEntry()});

    for (int command = 0; command < 3; ++command) {
      SCOPED_TRACE(command);
      const std::size_t sent = sim.linesReceived();
      const auto start = clock_->steadyNow();
      EXPECT_EQ(runOnClock(
                    *clock_, [&] { return send(comm, "poke 10 " + std::to_string(command) + "\n"); }, 100ms),
                movrak::kErrLockedByOther);
      EXPECT_LE(clock_->steadyNow() - start,
                std::chrono::milliseconds(comm.GetTimeout()) + 1s);  // steps of 100 ms
      EXPECT_EQ(sim.linesReceived(), sent);
    }
    // Said hello to again only once its reply time-out (30 s) passed.
    EXPECT_GE(manager.countRequests(brokla::kMsgHello), hellos + 1);
    EXPECT_LE(manager.countRequests(brokla::kMsgHello), hellos + 2);
    EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
    // Said once for each loss, not for each try.
    EXPECT_EQ(logCount("Connecting to the Connection Manager again."), round + 1) << log();
    EXPECT_EQ(logCount("has not confirmed this application's lock"), round + 1) << log();

    // Answering again: the next hello after the one it did not answer in time links it.
    manager.setAnswering(true);
    ASSERT_TRUE(DriveUntilLinked());
    EXPECT_EQ(send(comm, "poke 10 3\n"), 0);
    EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
    // The open's, and one for each new manager.
    EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpLock), round + 2);
    EXPECT_EQ(logCount("Took the lock of the scanner " + connectString() + " again"), round + 1) << log();
  }
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
}

// The instrument holds its reply to `word` ("move" unless told) until the test lets it go: a
// command on the wire for as long as a test needs. Let go at the latest when it ends, so that
// the simulator can stop.
class HeldReply {
 public:
  explicit HeldReply(zevasim::Instrument& sim, const std::string& word = "move",
                     zevasim::Reply reply = zevasim::Reply::ok())
      : state_(std::make_shared<State>()) {
    // The handler keeps the state: the simulator keeps the handler after this goes.
    sim.setHandler(word, [state = state_, reply](const zevasim::Request&) {
      std::unique_lock lock(state->m);
      ++state->received;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return reply;
    });
  }
  ~HeldReply() { release(); }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  // Until the instrument has the command (bounded in real time).
  bool waitReceived() {
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->received > 0; });
  }
  void release() {
    std::lock_guard lock(state_->m);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable changed;
    int received = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// A status pass whose manager has no status of the instrument tries the instrument's connection
// again, but not under another thread's command waiting for its reply: that command owns the
// connection, and it reaches the instrument once, over the connection it went out on.
TEST_F(CommandChannelTest, AStatusPassNeverReplacesTheConnectionOfACommandOnTheWire) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.setStatus(kInstrumentId, {false, 0, 0});
  const int connections = sim.connections();
  const std::size_t lines = sim.linesReceived();
  {
    HeldReply held(sim);
    auto command = std::async(std::launch::async, [&] { return SendCommand(comm, "move 1\n"); });
    ASSERT_TRUE(held.waitReceived());
    EXPECT_EQ(comm.SerialPoll(), 255);  // at once, from what it has
    held.release();
    EXPECT_EQ(command.get(), 0);
  }
  EXPECT_EQ(sim.linesReceived(), lines + 1) << log();
  EXPECT_EQ(sim.connections(), connections) << log();
  EXPECT_TRUE(owner.lost.empty());
  // With no command in flight, the status pass tries the connection again itself.
  EXPECT_EQ(comm.SerialPoll(), 255);
  EXPECT_TRUE(sim.waitForConnections(connections + 1));
  EXPECT_EQ(SendCommand(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// The reopen after a reboot is made by whoever holds the channel: while another thread's
// command waits for its reply, the reopen neither peeks nor reconnects under it (634 at once),
// and the reboot is left for the next call, which reopens once the command ended.
TEST_F(CommandChannelTest, AReopenAfterARebootNeverGoesUnderACommandOnTheWire) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  const int connections = sim.connections();
  const std::size_t lines = sim.linesReceived();
  {
    HeldReply held(sim);
    auto command = std::async(std::launch::async, [&] { return SendCommand(comm, "move 1\n"); });
    ASSERT_TRUE(held.waitReceived());
    // Announced while the command is on the wire (one announced before it would have kept it
    // from the instrument).
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    auto reopen = std::async(std::launch::async, [&] {
      try {
        return comm.ReopenAfterReboot() ? 1 : 0;
      } catch (int e) {
        return e;
      }
    });
    // At once, from what it has (bounded in real time: a peek would wait for its reply).
    ASSERT_EQ(reopen.wait_for(5s), std::future_status::ready) << log();
    EXPECT_EQ(reopen.get(), movrak::kErrInstrumentBusy);
    held.release();
    EXPECT_EQ(command.get(), 0);
  }
  EXPECT_EQ(sim.linesReceived(), lines + 1) << log();
  EXPECT_EQ(sim.connections(), connections) << log();
  EXPECT_TRUE(owner.lost.empty());
  // The reboot waited: the holder of the channel reopens now.
  EXPECT_TRUE(comm.ReopenAfterReboot());
  EXPECT_EQ(sim.lines().back(), "peek 0");
  EXPECT_FALSE(comm.ReopenAfterReboot());
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// Real time, except for one thread that a test watches: its timed waits have no limit (only
// their condition ends them), and the test sees it wait. A thread that waits for a lock is seen
// there for sure, however busy the machine.
class WatchingClock final : public platform::Clock {
 public:
  platform::SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  platform::SystemTime systemNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::SteadyTime deadline, const std::function<bool()>& pred) override {
    if (!watched()) {
      if (deadline == platform::SteadyTime::max()) {
        cv.wait(lock, pred);
        return true;
      }
      return cv.wait_until(lock, deadline, pred);
    }
    mark(waited_);
    cv.wait(lock, pred);
    return true;
  }

  // The calling thread is watched until it calls passed().
  void watchThisThread() {
    std::lock_guard lock(m_);
    watched_ = std::this_thread::get_id();
  }
  // The watched thread went on (its wait, if any, ended): it is watched no more.
  void passed() {
    std::lock_guard lock(m_);
    watched_ = std::thread::id();
    passed_ = true;
    changed_.notify_all();
  }
  // Until the watched thread waits or went on (bounded in real time); true when it waits.
  bool waitsRatherThanPassed() {
    std::unique_lock lock(m_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return waited_ || passed_; }));
    return waited_ && !passed_;
  }
  void reset() {
    std::lock_guard lock(m_);
    watched_ = std::thread::id();
    waited_ = passed_ = false;
  }

 private:
  bool watched() {
    std::lock_guard lock(m_);
    return watched_ == std::this_thread::get_id();
  }
  void mark(bool& flag) {
    std::lock_guard lock(m_);
    flag = true;
    changed_.notify_all();
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::thread::id watched_;
  bool waited_ = false;
  bool passed_ = false;
};

// The peek by which a runtime download sees the instrument back from its restart is a command
// like any other: while it waits for its reply, another thread's command waits for the channel
// and then goes out over the same connection, and a status pass neither reconnects nor waits.
// Each line reaches the instrument once, and each caller reads its own reply.
TEST_F(CommandChannelTest, ADownloadsPeekOfTheRestartedInstrumentHoldsTheChannelAsAnyCommand) {
  auto clock = std::make_shared<WatchingClock>();
  platform::ScopedClock scoped(clock);
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  answerQ("00,q-reply\n");
  sim.setRebootListener([&](zevasim::Instrument& in) {
    brokla::InstrumentEntry self = simEntry(kInstrumentId);
    self.port = in.port();
    manager.sendRebootEvent(self);
  });
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.setStatus(kInstrumentId, {false, 0, 0});  // a status pass would connect afresh if it could

  enum class Beside { command, statusPass };
  for (const Beside beside : {Beside::command, Beside::statusPass}) {
    SCOPED_TRACE(beside == Beside::command ? "another thread's command" : "a status pass");
    clock->reset();
    sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 1});  // comes back on a new port
    const std::size_t before = sim.linesReceived();
    const int connections = sim.connections();
    const int peeked = logCount("Sent Peek, Response=00,5A");
    HeldReply held(sim, "peek", zevasim::Reply::ok("5A"));
    auto download = std::async(std::launch::async, [&] { return comm.DownloadRuntime(file.c_str()); });
    ASSERT_TRUE(held.waitReceived());  // the peek after the restart, waiting for its reply
    std::future<std::pair<int, std::string>> command;
    if (beside == Beside::command) {
      command = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
        clock->watchThisThread();
        // A call of the service interface, which reaches the instrument the download restarted.
        CRestartStep service(RestartSender::service);
        try {
          CCommLock lock(comm);
          clock->passed();
          int written = 0;
          if (const int r = comm.WriteString("q\n", 2, &written); r != 0) return {r, ""};
          int status = 0;
          std::string text;
          const int r = comm.ReadResponse(&status, text);
          return {r != 0 ? r : status, text};
        } catch (int e) {
          clock->passed();
          return {e, ""};
        }
      });
      EXPECT_TRUE(clock->waitsRatherThanPassed()) << "another thread's command went out beside the peek";
    } else {
      EXPECT_EQ(comm.SerialPoll(), 255);  // at once, from what it has
    }
    held.release();
    EXPECT_EQ(download.get(), 0) << log();
    EXPECT_EQ(logCount("Sent Peek, Response=00,5A"), peeked + 1);
    std::vector<std::string> sent;
    if (command.valid()) {
      EXPECT_EQ(command.get(), (std::pair<int, std::string>{0, "q-reply"}));
      sent = {"boot", "peek 0", "q"};
    } else {
      sent = {"boot", "peek 0"};
    }
    const auto lines = sim.lines();
    ASSERT_EQ(sim.linesReceived(), before + sent.size()) << log();
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(sent.size()), lines.end()), sent);
    EXPECT_EQ(sim.connections(), connections + 1)
        << log();  // the one to the instrument back from its restart
    EXPECT_TRUE(owner.lost.empty());
  }
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A command the gate held while a restarted manager confirmed the lock goes out only with
// enough of its time-out left for its reply: held nearly to its end, it is not sent at all and
// times out; admitted in time, it is given its whole time-out once sent, however long the gate
// held it. Either way the caller is never told "timed out" of a command the instrument carries out.
TEST_F(ManagerRestartChannelTest, ACommandGoesOutOnlyWithItsTimeOutAheadOfIt) {
  const struct {
    const char* name;
    int timeoutMs;
    std::chrono::milliseconds held;  // at the gate
    long replyMs;                    // how long the instrument takes to answer
    bool sent;
  } cases[] = {
      {"held nearly to its time-out", 4000, 3800ms, 600, false},
      {"admitted with more than half of it left", 6000, 2900ms, 4000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(c.timeoutMs);
    ASSERT_TRUE(manager.waitForEventClients(1));
    const int lockRequests = manager.countRequests(brokla::kMsgLock);
    const std::uint64_t admissions = Link().gate.Admissions();
    const std::size_t lines = sim.linesReceived();
    // The open's reply counted: it may reach the link before the simulator counts it.
    ASSERT_TRUE(sim.waitForReplies(static_cast<int>(lines)));
    const int replies = sim.repliesSent();
    const int notSent = logCount("was not sent");
    sim.injectFault("poke", {zevasim::Fault::Kind::delay, c.replyMs});
    // The new manager takes the relinker's lock request, and answers it once the test says so.
    manager.setAnsweringLocks(false);
    manager.stop();
    manager.start({simEntry()});
    auto command = std::async(std::launch::async, [&] { return send(comm, "poke 10 1\n"); });
    ASSERT_TRUE(manager.waitForRequests(brokla::kMsgLock, lockRequests + 1));
    ASSERT_TRUE(Link().gate.WaitForAdmissions(admissions + 1, 10000ms));
    clock_->advance(c.held);
    manager.setAnsweringLocks(true);
    // The relinker takes the lock's reply in real time, and the command then decides whether
    // it goes out: the clock stands still meanwhile, however long either is kept from running.
    ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, 10s)) << log();
    const auto start = std::chrono::steady_clock::now();
    while (command.wait_for(5ms) != std::future_status::ready && sim.linesReceived() == lines)
      ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << "the command did not end";
    // The clock moves on while the instrument works on the command, and stands still once its
    // work is done (until the reply is on its way).
    while (command.wait_for(5ms) != std::future_status::ready && sim.repliesSent() == replies) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << "the command did not end";
      if (clock_->waitForSettledWaiters(1, 5ms)) clock_->advance(100ms);
    }
    if (c.sent) {
      EXPECT_EQ(command.get(), 0) << log();
      EXPECT_EQ(sim.linesReceived(), lines + 1);
    } else {
      EXPECT_EQ(command.get(), movrak::kErrTimedOut);
      EXPECT_EQ(sim.linesReceived(), lines) << log();
      EXPECT_EQ(logCount("was not sent"), notSent + 1) << log();
    }
    // An instrument still working on a command it got (when the link sent one it should not
    // have) finishes it before the next case.
    while (sim.repliesSent() < static_cast<int>(sim.linesReceived())) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << "the instrument did not answer";
      clock_->advance(100ms);
      (void)sim.waitForReplies(static_cast<int>(sim.linesReceived()), 5ms);
    }
    sim.clearFaults();
    EXPECT_EQ(comm.CloseDevice(), 0);
  }
}

TEST_F(CommandChannelTest, LaserPowerRequestsAreNotForThisModel) {
  CLanComm comm(&owner);
  for (auto call :
       {&CLanComm::LaserPowerStatus, &CLanComm::LaserPowerRequest, &CLanComm::RemoveAllLaserPowerRequests}) {
    try {
      (comm.*call)();
      ADD_FAILURE() << "no error";
    } catch (int e) {
      EXPECT_EQ(e, movrak::kErrUnsupportedModel);
    }
  }
  EXPECT_THROW(CLanComm(nullptr), int);
}

class NoManagerChannelTest : public testsupport::ZevaTest {};

TEST_F(NoManagerChannelTest, OpenWithoutAManagerGives643) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  clock->setAutoAdvance(true);
  TestOwner owner;
  CLanComm comm(&owner);
  EXPECT_EQ(comm.OpenDevice(nullptr), movrak::kErrConnectionManager);
  EXPECT_FALSE(comm.IsConnected());
}

}  // namespace
