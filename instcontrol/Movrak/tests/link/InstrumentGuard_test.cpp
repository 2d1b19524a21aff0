// What guards the instrument itself, whoever uses it: a scan-data read goes through the same
// gate as a command and is never left with a closed socket; a process that makes no calls
// still lets go of an instrument another application holds; a refusal by the gate is no lost
// connection; two listings of one serial send nothing to the other instrument; and one
// operation at a time drives the instrument (a second download, a reboot during a run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "InstrumentClient.h"
#include "LinkFixture.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"
#include "link/LanComm.h"
#include "link/LinkState.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class InstrumentGuardTest : public LinkTest {
 protected:
  static int send(CLanComm& comm, const std::string& line) { return SendCommand(comm, line); }

  static int readScanData(CLanComm& comm, int timeoutSec) {
    std::vector<std::uint8_t> buffer(64);
    int count = static_cast<int>(buffer.size());
    return comm.ReadScanData(buffer.data(), &count, timeoutSec);
  }

  // The manager restarts, forgetting every lock, and another application takes the lock there
  // before this process's relinker asks for it again.
  void restartAndLoseTheLock() {
    manager.stop();
    manager.start({simEntry()});
    ASSERT_TRUE(manager.takeForeignLock(kInstrumentId));
  }

  // The other application's own command, answered within `within`.
  bool otherIsAnswered(std::chrono::milliseconds within) {
    const auto other = linkseq::askInstrument(0x7F000001, sim.port(), linkseq::kOtherLine, within);
    return other.answered;
  }

  TestOwner owner;
};

// The data port behind a let-go or a rest: refused by the gate, with no connection made to the
// instrument, so that the application holding it keeps its one connection.
TEST_F(InstrumentGuardTest, AScanDataReadNeverConnectsWhereTheGateRefuses) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_TRUE(manager.waitForEventClients(1));
  restartAndLoseTheLock();
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrLockedByOther);
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::lostToOther, 10s));
  ASSERT_TRUE(otherIsAnswered(10s));  // we let go of it
  const int connections = sim.connections();
  EXPECT_EQ(readScanData(comm, 1), movrak::kErrLockedByOther);
  EXPECT_EQ(sim.connections(), connections);
  EXPECT_TRUE(otherIsAnswered(5s));

  // Taken back, then the instrument goes away: while the link rests, a read tries no connect.
  ASSERT_TRUE(manager.releaseForeignLock(kInstrumentId));
  ASSERT_EQ(comm.ResumeAfterLoss(), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  sim.stop();
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);
  ASSERT_TRUE(Link().gate.IsResting());
  sim.start();
  const int before = sim.connections();
  EXPECT_EQ(readScanData(comm, 1), movrak::kErrConnectionLost);
  EXPECT_EQ(sim.connections(), before);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A scan-data read waits on the socket (no data comes) while the link lets go of the
// instrument: the let-go wakes it and closes the socket only once it has left, so the read
// ends at once, twice in a row, rather than waiting out its time-out on a closed descriptor.
TEST_F(InstrumentGuardTest, ALetGoWakesAScanDataReadAndClosesNothingUnderIt) {
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
    ASSERT_EQ(send(comm, "peek 0\n"), 0);
    std::promise<void> reading;
    auto read = std::async(std::launch::async, [&] {
      reading.set_value();
      return readScanData(comm, 60);
    });
    reading.get_future().wait();
    restartAndLoseTheLock();
    ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::lostToOther, 10s)) << log();
    // The let-go comes within the relink pace; the read must not outlast it by its 60 s.
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << log();
    EXPECT_NE(read.get(), movrak::kResultCompleted);
    EXPECT_TRUE(otherIsAnswered(5s));
    EXPECT_EQ(comm.CloseDevice(), 0);
    ASSERT_TRUE(manager.releaseForeignLock(kInstrumentId));
  }
}

// A process that holds the instrument and makes no calls: the manager restarts and another
// application takes the lock; without a call of ours, the link notices the manager's end,
// hears who holds the lock now and lets go, so that the holder's own command is answered.
TEST_F(InstrumentGuardTest, AnIdleHolderLetsGoWithoutACallOfItsOwn) {
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    ASSERT_TRUE(manager.waitForEventClients(1));
    ASSERT_EQ(send(comm, "peek 0\n"), 0);
    const int lines = static_cast<int>(sim.linesReceived());
    restartAndLoseTheLock();
    EXPECT_TRUE(otherIsAnswered(15s)) << log();
    EXPECT_EQ(Link().gate.Manager(), ManagerLink::lostToOther);
    EXPECT_EQ(static_cast<int>(sim.linesReceived()), lines + 1);  // the other's only
    EXPECT_EQ(comm.CloseDevice(), 0);
    ASSERT_TRUE(manager.releaseForeignLock(kInstrumentId));
  }
}

// A manager back from a restart that does not list the scanner: the gate's refusal (566) is
// the command's answer; it is not taken for a lost connection, so nothing reconnects past the
// gate, the gate is asked once at most, and no rest starts, even with the instrument gone too.
TEST_F(InstrumentGuardTest, AGateRefusalForAnUnlistedScannerIsNoLostConnection) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_TRUE(manager.waitForEventClients(1));
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  manager.stop();
  manager.start({});
  for (const bool instrumentGone : {false, true}) {
    SCOPED_TRACE(instrumentGone);
    if (instrumentGone) sim.stop();
    const int connections = sim.connections();
    const std::uint64_t admissions = Link().gate.Admissions();
    EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);
    EXPECT_LE(Link().gate.Admissions(), admissions + 1);
    EXPECT_EQ(sim.connections(), connections);
    EXPECT_FALSE(Link().gate.IsResting());
  }
  sim.start();  // started again (at another port): an initialisation takes its restart up
  manager.addInstrument(simEntry());
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A restarted manager lists another instrument under our serial number (it lists any address
// that announces itself), first: the listing at the place held is ours. With several listings
// elsewhere and none there, none is taken: the command is refused and the log names them.
TEST_F(InstrumentGuardTest, OfSeveralListingsOfOurSerialOnlyTheOneAtOurPlaceIsTaken) {
  zevasim::Options options = sim.options();
  options.port = 0;
  zevasim::Instrument impostor(options);
  ASSERT_TRUE(impostor.start());
  zevasim::Instrument another(options);
  ASSERT_TRUE(another.start());
  const auto listingAt = [&](std::uint32_t id, std::uint16_t port) {
    brokla::InstrumentEntry e = simEntry(id);
    e.port = port;
    return e;
  };
  for (const bool oursListed : {true, false}) {
    SCOPED_TRACE(oursListed);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
    manager.stop();
    std::vector<brokla::InstrumentEntry> listed = {listingAt(7, impostor.port())};
    listed.push_back(oursListed ? simEntry(8) : listingAt(8, another.port()));
    manager.start(listed);
    EXPECT_EQ(send(comm, "poke 10 1\n"), oursListed ? 0 : movrak::kErrConnectionLost) << log();
    EXPECT_EQ(impostor.linesReceived(), 0u);
    EXPECT_EQ(another.linesReceived(), 0u);
    EXPECT_EQ(comm.GetInstrument()->First().port, sim.port());
    if (!oursListed) {
      EXPECT_EQ(logCount("none of them at"), 1) << log();
    }
    EXPECT_EQ(comm.CloseDevice(), 0);
    manager.stop();
    manager.start({simEntry()});
  }
}

// A second download while one waits for its reboot is refused at once and touches nothing of
// the first: the status pass leaves the reboot to it, and it says it worked.
TEST_F(InstrumentGuardTest, ASecondDownloadIsRefusedAtOnceAndLeavesTheFirstItsReboot) {
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 1});
  int second = -1;
  int reopened = 0;
  sim.setRebootListener([&](zevasim::Instrument& in) {
    second = std::async(std::launch::async, [&] { return comm.DownloadRuntime(file.c_str()); }).get();
    brokla::InstrumentEntry self = simEntry(kInstrumentId);
    self.port = in.port();
    manager.sendRebootEvent(self);
    // A status pass right at the announcement.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < giveUp && Link().gate.Reach() == InstrumentReach::restarting) {
      try {
        reopened += comm.ReopenAfterReboot() ? 1 : 0;
      } catch (int) {
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0);
  EXPECT_EQ(second, movrak::kErrInstrumentBusy);
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A reboot during a run is the run's: no initialisation starts beside it, its commands and
// data reads are refused with the truth, and once it ends the reboot is the status thread's.
// A run begun before that pass (the operator's next Scan) has the restart for its own too.
// An instrument that a restarted manager lists at a new port restarted too.
TEST_F(InstrumentGuardTest, ARebootDuringARunIsTheRunsAndTheInitialisationFollowsIt) {
  enum class Seen { rebootEvent, newPort };
  for (const Seen seen : {Seen::rebootEvent, Seen::newPort}) {
    SCOPED_TRACE(static_cast<int>(seen));
    startAfresh();
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
    ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
    EXPECT_EQ(comm.BeginOperation(LinkOperation::download, this), movrak::kErrInstrumentBusy);
    ASSERT_EQ(send(comm, "peek 0\n"), 0);

    zevasim::Options options = sim.options();
    options.port = 0;
    zevasim::Instrument moved(options);
    if (seen == Seen::rebootEvent) {
      ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
      ASSERT_TRUE(manager.waitForEvents(1));
    } else {
      ASSERT_TRUE(moved.start());
      sim.stop();
      manager.stop();
      brokla::InstrumentEntry there = simEntry(kInstrumentId + 1);
      there.port = moved.port();
      const int locks = manager.countRequests(brokla::kMsgLock);
      manager.start({there});
      // Nobody calls: the relinker meets the new manager by itself and finds the scanner moved.
      ASSERT_TRUE(manager.waitForRequests(brokla::kMsgLock, locks + 1)) << log();
      ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, 15s)) << log();
    }
    // The status pass: not its reboot to take while the run lasts.
    bool reopened = true;
    for (int pass = 0; pass < 50 && reopened; ++pass) reopened = comm.ReopenAfterReboot();
    EXPECT_FALSE(reopened);
    // The run's next command asks the instrument first (this one does not show its set-up kept):
    // only the question reaches it.
    zevasim::Instrument& now = seen == Seen::rebootEvent ? sim : moved;
    const std::size_t asked = now.linesReceived();
    EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrInstrumentRestarted) << log();
    EXPECT_EQ(now.linesReceived(), asked + 1);
    EXPECT_EQ(now.lines().back(), kQuestion);
    EXPECT_TRUE(comm.IsRestartPending()) << log();
    EXPECT_EQ(readScanData(comm, 1), movrak::kErrInstrumentRestarted);
    EXPECT_EQ(InitialiseChannel(comm), movrak::kErrInstrumentBusy);
    // The run is its owner's: nobody else's end ends it.
    const int otherCaller = 0;
    EXPECT_FALSE(comm.EndOperation(LinkOperation::run, &otherCaller));
    EXPECT_EQ(comm.CurrentOperation(), LinkOperation::run);
    EXPECT_EQ(comm.BeginOperation(LinkOperation::run, nullptr), movrak::kErrBadParameter);

    EXPECT_TRUE(comm.EndOperation(LinkOperation::run, this));
    ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
    const std::size_t reached = (seen == Seen::rebootEvent ? sim : moved).linesReceived();
    EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrInstrumentRestarted);
    EXPECT_EQ((seen == Seen::rebootEvent ? sim : moved).linesReceived(), reached);
    comm.EndOperation(LinkOperation::run, this);

    EXPECT_TRUE(comm.ReopenAfterReboot());
    {
      CInitialisation initialisation(comm);
      EXPECT_EQ(send(comm, "peek 0\n"), 0);
      EXPECT_NO_THROW(initialisation.Finished());
    }
    EXPECT_FALSE(comm.IsRestartPending());
    EXPECT_FALSE(comm.ReopenAfterReboot());  // taken once
    EXPECT_EQ(comm.CloseDevice(), 0);
    if (seen == Seen::newPort) {
      moved.stop();
      sim.start();
      manager.stop();
      manager.start({simEntry()});
    }
  }
}

// A restart refuses a run begun after it until an initialisation that began after the restart
// ran all its steps: one that ended early (refused, failed) or that the restart crossed leaves
// it. One that finished also takes the reopen's place: the status thread starts no second one.
TEST_F(InstrumentGuardTest, ARunIsRefusedForARestartUntilAnInitialisationBegunAfterItFinished) {
  enum class Seen { beforeTheInitialisation, duringIt, afterIt };
  struct Case {
    Seen seen;
    bool finished;  // the initialisation ran all its steps
    bool runReaches;
  };
  for (const Case c :
       {Case{Seen::beforeTheInitialisation, true, true}, Case{Seen::beforeTheInitialisation, false, false},
        Case{Seen::duringIt, true, false}, Case{Seen::afterIt, true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.seen) * 10 + c.finished);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
    const auto rebootSeen = [&] {
      ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
      std::vector<std::uint8_t> data;
      bool read = false;
      for (int pass = 0; pass < 50 && !read; ++pass) read = comm.CheckEvents(data);
      ASSERT_TRUE(read);
    };
    if (c.seen == Seen::beforeTheInitialisation) rebootSeen();
    {
      CInitialisation initialisation(comm);
      if (c.seen == Seen::duringIt) rebootSeen();
      if (c.finished) {
        EXPECT_EQ(FinishedWith(initialisation),
                  c.seen == Seen::duringIt ? movrak::kErrRestartNotInitialized : 0);
      }
    }
    if (c.seen == Seen::afterIt) rebootSeen();
    // Asked at the finish of the initialisation it came during; else asked by the next command.
    const bool held = c.seen == Seen::duringIt;
    EXPECT_EQ(comm.IsRestartPending(), held);

    ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
    const std::size_t reached = sim.linesReceived();
    EXPECT_EQ(send(comm, "peek 0\n"), c.runReaches ? 0 : movrak::kErrInstrumentRestarted) << log();
    EXPECT_EQ(sim.linesReceived(), reached + (c.runReaches || !held ? 1 : 0));
    EXPECT_EQ(comm.IsRestartPending(), !c.runReaches);
    comm.EndOperation(LinkOperation::run, this);
    // Outside a run the refusal names no scan.
    if (!c.runReaches) {
      EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
    }
    EXPECT_EQ(comm.ReopenAfterReboot(), !c.runReaches);
    EXPECT_EQ(comm.CloseDevice(), 0);
    startAfresh();
  }
}

// A restart is its instrument's: after a run met one, a Connect opens the restarted instrument
// and leaves it for its initialisation (its opening peek, and nothing else, reaches it), and
// another instrument, connected before and after, is refused nothing.
TEST_F(InstrumentGuardTest, ARestartRefusesNothingOfAnotherInstrumentAndAConnectOpensIt) {
  zevasim::Options options = sim.options();
  options.port = 0;
  zevasim::Instrument second(options);
  keepsItsSetUp(second);
  ASSERT_TRUE(second.start());
  manager.addInstrument({kInstrumentId + 50, platform::net::kLoopbackAddress, second.port(), 1, "ZS000002"});
  const std::string secondAt = "127.0.0.1_" + std::to_string(second.port());
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(secondAt.c_str()), 0);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);

  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_TRUE(manager.waitForEventClients(1));
  ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
  ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
  std::vector<std::uint8_t> data;
  bool read = false;
  for (int pass = 0; pass < 50 && !read; ++pass) read = comm.CheckEvents(data);
  ASSERT_TRUE(read);
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrInstrumentRestarted);
  EXPECT_TRUE(comm.EndOperation(LinkOperation::run, this));
  EXPECT_EQ(comm.CloseDevice(), 0);

  const int clockSets = owner.clockSets;
  for (int connect = 0; connect < 2; ++connect) {
    SCOPED_TRACE(connect);
    const std::size_t before = sim.linesReceived();
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0) << log();
    EXPECT_EQ(sim.linesReceived(), before + 1);  // its opening peek
    EXPECT_EQ(owner.clockSets, clockSets);       // left for the initialisation
    EXPECT_TRUE(comm.IsRestartPending());
    EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(sim.linesReceived(), before + 1);
    EXPECT_EQ(comm.CloseDevice(), 0);
  }

  const std::size_t before = second.linesReceived();
  ASSERT_EQ(comm.OpenDevice(secondAt.c_str()), 0);
  EXPECT_FALSE(comm.IsRestartPending());
  EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
  ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
  EXPECT_EQ(send(comm, "poke 10 3\n"), 0);
  EXPECT_TRUE(comm.EndOperation(LinkOperation::run, this));
  EXPECT_EQ(second.linesReceived(), before + 4);  // its peek, the question and the two pokes
  EXPECT_EQ(comm.CloseDevice(), 0);

  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(owner.clockSets, clockSets + 2);  // the second instrument's Connect, and after the initialisation
  EXPECT_EQ(send(comm, "poke 10 4\n"), 0);
  EXPECT_EQ(sim.lines().back(), "poke 10 4");
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// The instrument ends the connection while a command waits for its reply. Under an
// initialisation that is its restart: the command is answered as the restart, nothing more of
// it reaches the instrument, and only an initialisation after it lets commands through. Under a
// run it is a sign, and the instrument is asked at once (this one does not show its set-up
// kept: the restart, held, is the command's answer). With
// no operation, on an instrument no initialisation set up here, it is a lost connection, and the
// next command connects afresh (the restart tests ask the instrument once one did).
TEST_F(InstrumentGuardTest, AConnectionEndedUnderACommandOfAnOperationIsTheRestart) {
  struct Case {
    const char* name;
    LinkOperation operation;
    int cut;   // the cut-off command's result
    int next;  // the next one's, and every later one's until an initialisation
  };
  const Case cases[] = {
      {"run", LinkOperation::run, movrak::kErrInstrumentRestarted, movrak::kErrInstrumentRestarted},
      {"initialisation", LinkOperation::initialisation, movrak::kErrRestartNotInitialized,
       movrak::kErrRestartNotInitialized},
      {"none", LinkOperation::none, movrak::kErrConnectionLost, 0}};
  // The cut is the instrument's restart: its fast stage is not initialised until a motor
  // initialisation sets it up again.
  std::atomic<bool> setUp{true};
  sim.setHandler("getmotorpos", [&](const zevasim::Request&) {
    return setUp ? zevasim::Reply::ok("0") : zevasim::Reply::error(kNotInitialised);
  });
  sim.setHandler("initmotor", [&](const zevasim::Request&) {
    setUp = true;
    return zevasim::Reply::ok();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    // The second time, on the channel the first recovery set up again.
    for (int time = 1; time <= 2; ++time) {
      SCOPED_TRACE(time);
      std::optional<CInitialisation> initialisation;
      if (c.operation == LinkOperation::run) {
        ASSERT_EQ(comm.BeginOperation(c.operation, this), 0);
      }
      if (c.operation == LinkOperation::initialisation) initialisation.emplace(comm);
      ASSERT_EQ(send(comm, "peek 0\n"), 0);
      sim.injectFault("peek", {zevasim::Fault::Kind::closeMidReply, 0, 1});
      setUp = false;
      EXPECT_EQ(send(comm, "peek 0\n"), c.cut);
      if (c.operation == LinkOperation::run) {
        EXPECT_EQ(sim.lines().back(), kQuestion);
      }
      const std::size_t lines = sim.linesReceived();
      if (c.operation == LinkOperation::none) {
        EXPECT_EQ(send(comm, "peek 0\n"), 0);
      } else {
        EXPECT_EQ(send(comm, "peek 0\n"), c.next) << log();
        EXPECT_EQ(sim.linesReceived(), lines);
        if (initialisation) {
          EXPECT_EQ(FinishedWith(*initialisation), c.next);
          initialisation.reset();
        } else {
          comm.EndOperation(c.operation, this);
        }
        EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
        EXPECT_EQ(sim.linesReceived(), lines);
        EXPECT_EQ(InitialiseChannel(comm, "initmotor 0x4000001 0\n"), 0);
        EXPECT_EQ(send(comm, "peek 0\n"), 0);
      }
      EXPECT_GT(sim.linesReceived(), lines);
    }
    EXPECT_EQ(comm.CloseDevice(), 0);
  }
}

// A run's own call may be the first to meet the restart, while the status thread that reads
// the reboot waits for that very call: once its connection is gone (its reconnect failed and
// the instrument rests, the restart cut it, the manager has no status of the instrument, or
// the reboot came while its connect waited) the call reads the waiting event itself, and
// neither it nor the run's next command reaches the restarted instrument.
TEST_F(InstrumentGuardTest, ARunsOwnCommandThatMeetsTheRestartCarriesNothingToIt) {
  enum class Met { afterARest, onItsRetry, byTheEndOfScansPoll, whileItsConnectWaits };
  for (const Met met :
       {Met::afterARest, Met::onItsRetry, Met::byTheEndOfScansPoll, Met::whileItsConnectWaits}) {
    SCOPED_TRACE(static_cast<int>(met));
    startAfresh();
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
    ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
    ASSERT_EQ(send(comm, "peek 0\n"), 0);
    // It comes back on its own port, as a real one does: a fresh connect would reach it.
    zevasim::Options options = sim.options();
    options.port = sim.port();
    const brokla::InstrumentEntry entry = simEntry();
    // Where the command is to connect afresh, our connection went before the instrument (a
    // let-go): an end the instrument made would tell the run of the restart at once.
    if (met == Met::afterARest || met == Met::whileItsConnectWaits) DropInstrumentConnection();
    sim.stop();
    if (met == Met::afterARest) {
      EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);
      ASSERT_TRUE(Link().gate.IsResting());
    }
    zevasim::Instrument back(options);
    if (met == Met::whileItsConnectWaits) {
      // The command's retry finds nothing on the event pipe and connects: the instrument
      // announces itself, then serves, while that connect waits to try again.
      const std::uint64_t tries = Link().connectTries;
      auto first = std::async(std::launch::async, [&] { return send(comm, "poke 10 0\n"); });
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (Link().connectTries == tries && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      ASSERT_GT(Link().connectTries, tries);
      ASSERT_TRUE(manager.sendRebootEvent(entry));
      ASSERT_TRUE(back.start());
      EXPECT_EQ(first.get(), movrak::kErrInstrumentRestarted);
    } else {
      ASSERT_TRUE(back.start());
      ASSERT_TRUE(manager.sendRebootEvent(entry));  // written to our event pipe
    }
    if (met == Met::byTheEndOfScansPoll) {
      // The manager has no status of it: the poll would connect afresh.
      manager.setStatus(kInstrumentId, {false, 0, 0});
      EXPECT_EQ(comm.SerialPoll(), 255);
      manager.setStatus(kInstrumentId, {});
    }
    EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrInstrumentRestarted);
    EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrInstrumentRestarted);
    // Nothing of the run's is carried to it: only the question whether it restarted, on one
    // connection (the waiting connect's, or the next command's).
    EXPECT_LE(back.connections(), 1);
    EXPECT_THAT(back.lines(), ElementsAre(kQuestion)) << log();
    EXPECT_TRUE(comm.IsRestartPending());

    // Past the run, nothing reaches the restarted instrument but the status thread's reopen
    // and the initialisation that follows it.
    EXPECT_TRUE(comm.EndOperation(LinkOperation::run, this));
    EXPECT_EQ(send(comm, "poke 10 3\n"), movrak::kErrRestartNotInitialized);
    EXPECT_THAT(back.lines(), ElementsAre(kQuestion));
    EXPECT_TRUE(comm.ReopenAfterReboot());
    EXPECT_THAT(back.lines(), ElementsAre(kQuestion, "peek 0"));
    EXPECT_EQ(send(comm, "poke 10 3\n"), movrak::kErrRestartNotInitialized);
    {
      CInitialisation initialisation(comm);
      EXPECT_TRUE(comm.IsRestartPending());
      EXPECT_EQ(send(comm, "poke 10 3\n"), 0);
      initialisation.Finished();
    }
    EXPECT_FALSE(comm.IsRestartPending());
    EXPECT_THAT(back.lines(), ElementsAre(kQuestion, "peek 0", "poke 10 3"));
    EXPECT_EQ(comm.CloseDevice(), 0);
    back.stop();
    ASSERT_TRUE(sim.start());
    manager.stop();  // listing the instrument where it is now
    manager.start({simEntry()});
  }
}

// The instrument restarts twice while a run holds it, the second time onto a new port, and
// the run's command read the first reboot: the status pass after the run takes the latest
// place, not the one it was told of first.
TEST_F(InstrumentGuardTest, AfterTwoRestartsUnderARunTheLatestPlaceIsReopened) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_TRUE(manager.waitForEventClients(1));
  ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  zevasim::Options options = sim.options();
  options.port = sim.port();
  const brokla::InstrumentEntry first = simEntry();
  sim.stop();
  // The instrument ended the connection under the run: its restart, whatever comes after.
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrInstrumentRestarted);
  {
    zevasim::Instrument back(options);  // back on its port for a moment
    ASSERT_TRUE(back.start());
    ASSERT_TRUE(manager.sendRebootEvent(first));
    EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrInstrumentRestarted);
    back.stop();
  }
  options.port = 0;
  zevasim::Instrument moved(options);  // and again, onto a new port
  ASSERT_TRUE(moved.start());
  brokla::InstrumentEntry second = simEntry();
  second.port = moved.port();
  ASSERT_TRUE(manager.sendRebootEvent(second));

  comm.EndOperation(LinkOperation::run, this);
  EXPECT_TRUE(comm.ReopenAfterReboot());
  CInitialisation initialisation(comm);
  EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
  EXPECT_EQ(moved.lines().back(), "poke 10 2");
  initialisation.Finished();
  EXPECT_EQ(comm.CloseDevice(), 0);
  moved.stop();
  ASSERT_TRUE(sim.start());
  manager.stop();
  manager.start({simEntry()});
}

}  // namespace
