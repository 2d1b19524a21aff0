#include "link/LinkGate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "InstrumentClient.h"
#include "LinkFixture.h"
#include "link/BroklaClient.h"
#include "link/ErrorIds.h"
#include "link/LinkState.h"

namespace {

using namespace std::chrono_literals;

// The instrument's side on its own: the rest after a loss, its ends, and the epochs that keep
// a command begun before an end from starting a rest again.
TEST(LinkGateTest, ARestEndsOnTimeOrAtOnceAndAnOlderCommandNeverStartsOneAgain) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  LinkGate gate;
  const auto soon = [&] { return clock->steadyNow(); };  // no waiting in these checks
  EXPECT_EQ(gate.Admit(soon()), 0);

  std::uint64_t epoch = 0;
  ASSERT_EQ(gate.Admit(soon(), &epoch), 0);
  gate.InstrumentUnreachable(epoch);
  EXPECT_EQ(gate.Admit(soon()), movrak::kErrConnectionLost);
  clock->advance(LinkGate::kDefaultRest - 1ms);
  EXPECT_EQ(gate.Admit(soon()), movrak::kErrConnectionLost);
  clock->advance(1ms);
  EXPECT_EQ(gate.Admit(soon(), &epoch), 0);  // rested: tried again

  // A command that found no instrument, whose finding comes after something ended the rest.
  gate.InstrumentUnreachable(epoch);
  ASSERT_EQ(gate.Admit(soon()), movrak::kErrConnectionLost);
  const std::uint64_t before = gate.Epoch();
  gate.EndRest();  // an initialisation, a reopen, a reboot seen
  gate.InstrumentUnreachable(before);
  EXPECT_EQ(gate.Admit(soon()), 0);

  // A runtime download's restart: commands fail at once and start no rest; its end ends that.
  ASSERT_EQ(gate.Admit(soon(), &epoch), 0);
  gate.BeginRestart();
  gate.InstrumentUnreachable(epoch);
  EXPECT_EQ(gate.Admit(soon(), &epoch), movrak::kErrConnectionLost);
  gate.InstrumentUnreachable(epoch);
  EXPECT_EQ(gate.Reach(), InstrumentReach::restarting);
  gate.EndRest();
  EXPECT_EQ(gate.Admit(soon()), 0);

  gate.SetRest(2s);  // a shorter rest is a rest too
  ASSERT_EQ(gate.Admit(soon(), &epoch), 0);
  gate.InstrumentUnreachable(epoch);
  clock->advance(2s);
  EXPECT_EQ(gate.Admit(soon()), 0);
}

// A command's look while the manager does not list the instrument is answered by a list: the
// relinker's request dropped by the manager that went (it restarted under the relinker's
// pause) is none, and the command waits for the next try, which finds a manager that lists it.
// The relinker's findings are given by hand here (no device is open, so it has nothing to do).
TEST(LinkGateTest, AManagerThatWentUnderALookIsNoListing) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  LinkGate gate;
  gate.Opened();
  gate.ManagerGone();
  gate.TryBegins();
  gate.RelinkReached();
  gate.RelinkUnlisted();
  ASSERT_EQ(gate.Manager(), ManagerLink::unlisted);

  auto look = std::async(std::launch::async, [&] { return gate.StillUnlisted(clock->steadyNow() + 10s); });
  ASSERT_TRUE(clock->waitForWaiters(1));  // asked: the relinker's look is due
  gate.TryBegins();
  gate.RelinkDropped();
  // Time for a look taken as done to end (the clock stands still: the look's own limit does not).
  (void)look.wait_for(300ms);
  gate.TryBegins();
  gate.RelinkReached();  // the new manager, whose list is still to come
  EXPECT_FALSE(look.get());
  EXPECT_EQ(gate.Manager(), ManagerLink::unconfirmed);
  gate.Closed();
}

class RecoveryTest : public LinkTest {
 protected:
  static int send(CLanComm& comm, const std::string& line) { return SendCommand(comm, line); }

  // Takes the open device's instrument away and has a command find it gone, so the link
  // rests. Returns what brings an instrument back at the same address and port.
  zevasim::Options blip(CLanComm& comm) {
    zevasim::Options options = sim.options();
    options.port = sim.port();
    sim.stop();
    EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);
    EXPECT_TRUE(Link().gate.IsResting());
    return options;
  }

  TestOwner owner;
};

// Commands on three threads and a status thread meet a restarted manager together: the loss
// is said once, the lock is taken once from the new manager, every command goes through, and
// once the device is closed no thread of the link is left.
TEST_F(RecoveryTest, ThreadsMeetingARestartedManagerTakeTheLockAgainOnce) {
  const int threadsBefore = linkseq::threads();
  for (int use = 0; use < 2; ++use) {  // the second use meets it again
    SCOPED_TRACE(use);
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(3000);
    ASSERT_TRUE(manager.waitForEventClients(1));
    const int hellos = manager.countRequests(brokla::kMsgHello);
    const int locks = manager.countRequests(brokla::kMsgLock, brokla::kLockOpLock);
    const int peeks = logCount("The Connection Manager went away");
    manager.stop();
    manager.start({simEntry()});
    manager.setStatus(kInstrumentId, {true, 0x11, 1});

    std::atomic<bool> done{false};
    std::thread status([&] {
      while (!done) {
        (void)comm.SerialPoll();
        try {
          (void)comm.ReopenAfterReboot();
        } catch (int e) {
          // A command held the channel: the reopen is left for the next pass.
          if (e != movrak::kErrInstrumentBusy) ADD_FAILURE() << "the status pass failed: " << e;
        }
      }
    });
    std::vector<std::future<int>> commands;
    for (int t = 0; t < 3; ++t)
      commands.push_back(std::async(std::launch::async, [&, t] {
        int failures = 0;
        for (int n = 0; n < 20; ++n) failures += send(comm, "poke 1" + std::to_string(t) + " 1\n") != 0;
        return failures;
      }));
    for (auto& c : commands) EXPECT_EQ(c.get(), 0);
    ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::linked, 10s));
    done = true;
    status.join();

    EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
    EXPECT_EQ(manager.countRequests(brokla::kMsgHello), hellos + 1);
    EXPECT_EQ(manager.countRequests(brokla::kMsgLock, brokla::kLockOpLock), locks + 1);
    EXPECT_EQ(logCount("The Connection Manager went away"), peeks + 1) << log();
    EXPECT_EQ(comm.SerialPoll(), 0x11);
    EXPECT_EQ(comm.CloseDevice(), 0);
    EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
  }
  EXPECT_LE(linkseq::threadsDownTo(threadsBefore), threadsBefore);
  EXPECT_THAT(log(), testing::Not(testing::HasSubstr("Error writing message to Connection Manager")));
}

// The same manager stops answering while it holds the lock: it still holds it, so commands go
// on; a status request waits no longer than the command time-out, the manager's silence is
// said once, and nothing more is written to it while it owes its reply.
TEST_F(RecoveryTest, ASilentManagerHoldsNoStatusPollPastItsTimeOut) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.setStatus(kInstrumentId, {true, 0x11, 1});
  EXPECT_EQ(comm.SerialPoll(), 0x11);
  manager.setAnswering(false);
  const int statusRequests = manager.countRequests(brokla::kMsgStatus);
  for (int poll = 0; poll < 3; ++poll) {
    SCOPED_TRACE(poll);
    const auto start = clock->steadyNow();
    EXPECT_EQ(runOnClock(
                  *clock, [&] { return comm.SerialPoll(); }, 100ms),
              255);
    EXPECT_LE(clock->steadyNow() - start,
              std::chrono::milliseconds(comm.GetTimeout()) + 1s);  // steps of 100 ms
    EXPECT_EQ(send(comm, "poke 10 " + std::to_string(poll) + "\n"), 0);
  }
  EXPECT_EQ(manager.countRequests(brokla::kMsgStatus), statusRequests + 1);
  EXPECT_EQ(logCount("Timed out waiting for rsp from Connection Manager"), 1) << log();
  EXPECT_EQ(Link().gate.Manager(), ManagerLink::silent);
  EXPECT_EQ(manager.lockCount(kInstrumentId), 1);
  EXPECT_EQ(sim.memory(0x10), 2);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A manager whose replies fall now after the status wait, now within it, is one trouble: said
// late once, and again only once it has kept up for a while and is late anew.
TEST_F(RecoveryTest, AManagerLateOnAndOffIsSaidLateOnceUntilItHasKeptUp) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.setStatus(kInstrumentId, {true, 0x11, 1});
  const auto late = [&] {
    manager.setAnswering(false);
    auto polled = std::async(std::launch::async, [&] { return comm.SerialPoll(); });
    driveUntilReady(*clock, polled, 100ms);
    EXPECT_EQ(polled.get(), 255);
    manager.setAnswering(true);
  };
  const auto saidLate = [&] { return logCount("Timed out waiting for rsp from Connection Manager"); };
  const int before = saidLate();
  for (int flip = 0; flip < 3; ++flip) {
    SCOPED_TRACE(flip);
    late();
    EXPECT_EQ(comm.SerialPoll(), 0x11);  // the owed reply, then this one's in time
    EXPECT_EQ(Link().gate.Manager(), ManagerLink::linked);
  }
  EXPECT_EQ(saidLate(), before + 1) << log();

  clock->advance(LinkGate::kKeptUp);
  EXPECT_EQ(comm.SerialPoll(), 0x11);
  late();
  EXPECT_EQ(saidLate(), before + 2) << log();
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// An instrument that could not be reached rests, and what ends the rest lets the next command
// reach it: a reopen on the open device, an initialisation, or its reboot event read by the
// command itself when no status thread runs (a restart: the command is refused, and the
// initialisation after it reaches the instrument).
TEST_F(RecoveryTest, AfterABlipTheInstrumentIsReachedAgainWithoutARestart) {
  enum class End { reopen, initialisation, rebootEvent };
  for (const End end : {End::reopen, End::initialisation, End::rebootEvent}) {
    SCOPED_TRACE(static_cast<int>(end));
    CLanComm comm(&owner);
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    const zevasim::Options options = blip(comm);
    const int attempts = logCount("Can't connect to");
    EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);  // at once
    EXPECT_EQ(logCount("Can't connect to"), attempts);

    zevasim::Instrument back(options);  // back at the same address
    ASSERT_TRUE(back.start());
    switch (end) {
      case End::reopen:
        EXPECT_EQ(comm.OpenDevice(connectString().c_str()), 0);
        break;
      case End::initialisation:
        EXPECT_EQ(comm.ResumeAfterLoss(), 0);
        break;
      case End::rebootEvent:  // waiting on the event pipe once it is sent
        ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
        EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
        // Only the question whether it restarted reached it.
        EXPECT_THAT(back.lines(), ::testing::ElementsAre("getmotorpos 0x4000001 0x0"));
        EXPECT_EQ(InitialiseChannel(comm), 0);
        break;
    }
    EXPECT_EQ(send(comm, "peek 0\n"), 0);
    EXPECT_GE(back.linesReceived(), 1u);
    EXPECT_EQ(comm.CloseDevice(), 0);
    back.stop();
    sim.start();  // the fixture's instrument again (any port) for the next case
    manager.removeInstrument(kInstrumentId);
    manager.addInstrument(simEntry());
  }
}

// Another thread's command while a runtime download restarts the instrument fails at once,
// and neither fails the download nor makes the instrument rest: the download ends well and
// the next command reaches the instrument at its new port.
TEST_F(RecoveryTest, ACommandDuringADownloadsRestartLeavesTheDownloadWhole) {
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 1});  // comes back on a new port
  std::future<int> during;
  sim.setRebootListener([&](zevasim::Instrument& in) {
    during = std::async(std::launch::async, [&] { return send(comm, "peek 0\n"); });
    (void)during.wait_for(10s);
    brokla::InstrumentEntry self = simEntry(kInstrumentId);
    self.port = in.port();
    manager.sendRebootEvent(self);
  });
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0);
  ASSERT_TRUE(during.valid());
  // The boot restarted the instrument: the command is refused for it, not taken for a loss.
  EXPECT_EQ(during.get(), movrak::kErrRestartNotInitialized);
  EXPECT_FALSE(Link().gate.IsResting());
  EXPECT_TRUE(owner.lost.empty());  // a restart is no lost instrument
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.GetInstrument()->First().port, sim.port());
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A manager back from a restart that does not list the instrument yet: a command meets it gone
// (566 at once); the relinker pauses before it asks again, but the next caller (an
// initialisation, a command) has it ask again, so that the listing that came meanwhile is met
// within their own time-out.
TEST_F(RecoveryTest, AnInstrumentListedWhileTheRelinkerPausesIsMetWithinTheTimeOut) {
  // Listed by the manager that did not list it, or by one started again during the relinker's
  // pause: the relinker's pipe to the one that went is no look at the new one's list.
  for (const bool restarted : {false, true})
    for (const bool initialise : {true, false}) {
      SCOPED_TRACE(std::string(initialise ? "initialisation" : "command") +
                   (restarted ? ", listed by a manager started again" : ""));
      CLanComm comm(&owner);
      ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
      // Less than twice the relinker's pause: a command admitted only once that pause ended would
      // have too little of its time-out left to go out.
      comm.SetTimeout(4000);
      ASSERT_TRUE(manager.waitForEventClients(1));
      const int enumerations = manager.countRequests(brokla::kMsgEnumerate);
      manager.stop();
      manager.start({});
      // The new manager's answer to the relinker does not list the instrument: a command meets it
      // gone.
      ASSERT_TRUE(manager.waitForRequests(brokla::kMsgEnumerate, enumerations + 1));
      ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::unlisted, 10s));
      EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrConnectionLost);
      if (restarted) {
        manager.stop();
        manager.start({simEntry()});
      } else {
        manager.addInstrument(simEntry());
      }
      if (initialise)
        EXPECT_EQ(comm.ResumeAfterLoss(), 0);
      else
        EXPECT_EQ(send(comm, "peek 0\n"), 0);
      EXPECT_EQ(manager.lockHolder(kInstrumentId), FakeConnectionManager::Holder::thisProcess);
      EXPECT_EQ(comm.CloseDevice(), 0);
    }
}

// A manager that no longer knows the instrument holds no lock of it: the close closes the
// device all the same, and nothing of it is left.
TEST_F(RecoveryTest, ACloseThatTheManagerNoLongerKnowsClosesTheDevice) {
  const int threadsBefore = linkseq::threads();
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.removeInstrument(kInstrumentId);
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_FALSE(comm.IsConnected());
  EXPECT_EQ(Link().gate.Manager(), ManagerLink::closed);
  EXPECT_LE(linkseq::threadsDownTo(threadsBefore), threadsBefore);
}

// A reboot announced before a download (nobody read it) is not the download's: it waits for
// the instrument's restart after its boot, and its peek reaches the instrument.
TEST_F(RecoveryTest, ADownloadWaitsForItsOwnRebootNotAnEarlierOne) {
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  ASSERT_TRUE(manager.sendRebootEvent(simEntry()));  // an earlier reboot, unread
  sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 1});
  sim.setRebootListener([&](zevasim::Instrument& in) {
    brokla::InstrumentEntry self = simEntry(kInstrumentId);
    self.port = in.port();
    manager.sendRebootEvent(self);
  });
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0);
  EXPECT_EQ(comm.GetInstrument()->First().port, sim.port());
  EXPECT_EQ(sim.lines().back(), "peek 0");
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// An instrument back at once after a blip is reached by a client that keeps polling, once the
// rest is over: a command the rest refuses tries no connect, and starts no rest anew.
TEST_F(RecoveryTest, APollingClientReachesTheInstrumentBackOnceTheRestIsOver) {
  constexpr auto kRest = 1500ms;
  Link().gate.SetRest(kRest);
  struct RestoreRest {
    ~RestoreRest() { Link().gate.SetRest(LinkGate::kDefaultRest); }
  } restore;
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  const zevasim::Options options = blip(comm);
  ASSERT_TRUE(Link().gate.IsResting());
  const int attempts = logCount("Can't connect to");
  zevasim::Instrument back(options);  // back at the same address at once
  ASSERT_TRUE(back.start());

  // Polled every 100 ms, as a status display would.
  const auto giveUp = std::chrono::steady_clock::now() + kRest + 5s;
  int r = -1;
  while ((r = send(comm, "peek 0\n")) != 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r, 0) << "still resting after " << (kRest + 5s).count() << " ms of polls";
  EXPECT_EQ(logCount("Can't connect to"), attempts);  // the refused polls tried no connect
  EXPECT_EQ(comm.CloseDevice(), 0);
  back.stop();
}

// An abort that nobody passes on to the instrument (no manager serves the event pipe) is not
// reported posted: the instrument goes on scanning, and the caller must know.
TEST_F(RecoveryTest, AnAbortWithoutAManagerIsNotReportedPosted) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  const std::size_t events = manager.events().size();
  EXPECT_EQ(comm.AbortCommand(), 0);
  EXPECT_TRUE(manager.waitForEvents(events + 1));
  manager.stop();
  EXPECT_NE(comm.AbortCommand(), 0);
  EXPECT_THAT(log(), testing::HasSubstr("Error writing event CMD ABORT to Connection Manager"));
  manager.start({simEntry()});
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A manager that took the relinker's connection and dropped it before the hello is there (it
// restarts again, or turns this process away): while another application holds the instrument
// at it, no command goes through. Once it tells who holds the instrument, this process lets go
// of the instrument's one connection, so that the holder can use it; an initialisation takes
// the instrument back when it is free.
TEST_F(RecoveryTest, AManagerThatDropsTheHelloIsThereAndTheLockHolderCanUseTheInstrument) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_TRUE(manager.waitForEventClients(1));
  ASSERT_EQ(send(comm, "poke 10 1\n"), 0);
  const std::size_t lines = sim.linesReceived();
  manager.stop();
  manager.setDroppingHellos(true);
  manager.start({simEntry()});
  ASSERT_TRUE(manager.takeForeignLock(kInstrumentId));

  EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(sim.linesReceived(), lines);
  EXPECT_EQ(Link().gate.Manager(), ManagerLink::unconfirmed);

  manager.setDroppingHellos(false);
  EXPECT_EQ(send(comm, "poke 10 3\n"), movrak::kErrLockedByOther);
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::lostToOther, 10s));
  const auto other = linkseq::askInstrument(0x7F000001, sim.port(), linkseq::kOtherLine, 3s);
  EXPECT_TRUE(other.answered) << other.why;
  EXPECT_EQ(sim.linesReceived(), lines + 1);  // the holder's own
  EXPECT_EQ(sim.memory(0x10), 1);

  ASSERT_TRUE(manager.releaseForeignLock(kInstrumentId));
  EXPECT_EQ(comm.ResumeAfterLoss(), 0);
  EXPECT_EQ(send(comm, "poke 10 4\n"), 0);
  EXPECT_EQ(sim.memory(0x10), 4);
  EXPECT_EQ(comm.CloseDevice(), 0);

  // Lost again, and closed so: there is no lock of this process's to give back.
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  manager.stop();
  manager.start({simEntry()});
  ASSERT_TRUE(manager.takeForeignLock(kInstrumentId));
  EXPECT_EQ(send(comm, "poke 10 5\n"), movrak::kErrLockedByOther);
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_FALSE(comm.IsConnected());
  EXPECT_EQ(manager.lockHolder(kInstrumentId), FakeConnectionManager::Holder::otherApplication);
  EXPECT_THAT(log(), testing::Not(testing::HasSubstr("tried to unlock somebody else's instrument")));
}

// While the lock is lost to another application, each initialisation asks the manager afresh
// which number it gives the instrument: a try the other's lock refused leaves the manager's pipe
// open, and the number may change before the next try.
TEST_F(RecoveryTest, ALockAskedForAgainAfterARefusalTakesTheInstrumentsNumberOfNow) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  manager.stop();
  manager.start({simEntry()});
  ASSERT_TRUE(manager.takeForeignLock(kInstrumentId));
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrLockedByOther);
  ASSERT_TRUE(Link().gate.WaitForState(ManagerLink::lostToOther, 10s));
  EXPECT_EQ(comm.ResumeAfterLoss(), movrak::kErrLockedByOther);

  ASSERT_TRUE(manager.releaseForeignLock(kInstrumentId));
  manager.removeInstrument(kInstrumentId);
  manager.addInstrument(simEntry(kInstrumentId + 1));
  EXPECT_EQ(comm.ResumeAfterLoss(), 0);
  EXPECT_EQ(manager.lockHolder(kInstrumentId + 1), FakeConnectionManager::Holder::thisProcess);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// The instrument rebooted onto another port while the manager was away: the manager that
// comes back lists it there under its serial number (and a number of its own), and a command,
// an initialisation or a reopen finds it there, takes the lock again and reaches it.
TEST_F(RecoveryTest, AnInstrumentThatMovedWhileTheManagerWasAwayIsReachedAtItsNewPlace) {
  enum class First { command, initialisation, reopen };
  std::uint32_t id = kInstrumentId;
  // The new manager may list it first without a port (heard of before it was handed one):
  // that is no place to move to.
  for (const bool portLater : {false, true})
    for (const First first : {First::command, First::initialisation, First::reopen}) {
      SCOPED_TRACE(::testing::Message()
                   << "first " << static_cast<int>(first) << ", port later " << portLater);
      // Each case is an instrument of its own: none was set up here before.
      startAfresh();
      CLanComm comm(&owner);
      ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
      comm.SetTimeout(portLater ? 6000 : 3000);  // long enough for the relinker's next look
      ASSERT_TRUE(manager.waitForEventClients(1));
      const std::string openedAs = connectString();
      manager.stop();
      zevasim::Options options = sim.options();
      options.port = 0;
      zevasim::Instrument moved(options);
      ASSERT_TRUE(moved.start());  // listening before the old one stops: another port
      sim.stop();
      brokla::InstrumentEntry there = simEntry(++id);
      there.port = moved.port();
      brokla::InstrumentEntry portless = there;
      portless.port = 0;
      const int unlisted = logCount("does not list the scanner");
      manager.start({portLater ? portless : there});

      // The first use after the move, and a command.
      auto used = std::async(std::launch::async, [&] {
        int r = 0;
        switch (first) {
          case First::command:
            break;
          case First::initialisation:
            r = comm.ResumeAfterLoss();
            break;
          case First::reopen:
            r = comm.OpenDevice(nullptr);
            break;
        }
        return std::pair{r, send(comm, "peek 0\n")};
      });
      if (portLater) {  // its port comes once the relinker has seen the list without it
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (logCount("does not list the scanner") == unlisted && std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(10ms);
        EXPECT_GT(logCount("does not list the scanner"), unlisted);
        manager.removeInstrument(id);
        manager.addInstrument(there);
      }
      const auto [firstUse, command] = used.get();
      EXPECT_EQ(firstUse, 0);
      // It restarted to move (asked, it does not show its set-up kept): nothing but the question
      // and an initialisation reaches it, and that one does.
      EXPECT_EQ(command, movrak::kErrRestartNotInitialized);
      EXPECT_THAT(moved.lines(), ::testing::ElementsAre("getmotorpos 0x4000001 0x0"));
      EXPECT_EQ(InitialiseChannel(comm), 0);
      EXPECT_EQ(send(comm, "peek 0\n"), 0);
      EXPECT_GE(moved.linesReceived(), 1u);
      EXPECT_EQ(comm.GetInstrument()->First().port, moved.port());
      EXPECT_EQ(manager.lockHolder(id), FakeConnectionManager::Holder::thisProcess);
      EXPECT_EQ(logCount("_0 now."), 0);
      for (int n = 0; n < 2 && comm.IsConnected(); ++n) EXPECT_EQ(comm.CloseDevice(), 0);  // a reopen nests
      EXPECT_FALSE(comm.IsConnected());
      moved.stop();
      sim.start();
      manager.stop();
      manager.start({simEntry()});
    }
}

// An instrument that restarted onto another port while the manager ran, which announced it: the
// first command after it reads the announcement before it reconnects, so it neither looks for the
// instrument at its old place (and rests as if it were gone) nor reaches it uninitialised.
TEST_F(RecoveryTest, AnAnnouncedMoveIsReadBeforeTheCommandReconnects) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);  // connected, with no operation: nothing notes the end
  ASSERT_TRUE(manager.waitForEventClients(1));
  zevasim::Options options = sim.options();
  options.port = 0;
  zevasim::Instrument moved(options);
  ASSERT_TRUE(moved.start());
  sim.stop();  // ends our connection
  brokla::InstrumentEntry there = simEntry();
  there.port = moved.port();
  manager.removeInstrument(kInstrumentId);
  manager.addInstrument(there);
  ASSERT_TRUE(manager.sendRebootEvent(there));
  const int attempts = logCount("Can't connect to");

  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(logCount("Can't connect to"), attempts);
  EXPECT_FALSE(Link().gate.IsResting());
  EXPECT_THAT(moved.lines(), ::testing::ElementsAre("getmotorpos 0x4000001 0x0"));
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_GE(moved.linesReceived(), 1u);
  EXPECT_EQ(comm.GetInstrument()->First().port, moved.port());
  EXPECT_EQ(comm.CloseDevice(), 0);
  moved.stop();
}

// A download owns the restart it began: a status pass that lands just after the reboot leaves
// the reboot to it, and the download that worked says so.
TEST_F(RecoveryTest, ADownloadOwnsItsRestartWhateverTheStatusThreadDoes) {
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  ASSERT_TRUE(manager.waitForEventClients(1));
  sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 1});
  std::promise<void> announced;
  sim.setRebootListener([&](zevasim::Instrument& in) {
    brokla::InstrumentEntry self = simEntry(kInstrumentId);
    self.port = in.port();
    manager.sendRebootEvent(self);
    announced.set_value();
  });
  std::atomic<bool> downloaded{false};
  // Status passes one after the other from the announcement on, until the download ends.
  auto statusPasses = std::async(std::launch::async, [&] {
    if (announced.get_future().wait_for(10s) != std::future_status::ready) return -1;
    int reopened = 0;
    while (!downloaded) {
      try {
        reopened += comm.ReopenAfterReboot() ? 1 : 0;
      } catch (int e) {
        // The download's boot command held the channel: left for the next pass.
        if (e != movrak::kErrInstrumentBusy) return e;
      }
    }
    return reopened;
  });
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0);
  downloaded = true;
  EXPECT_EQ(statusPasses.get(), 0);  // not their reboot to take
  EXPECT_EQ(comm.GetInstrument()->First().port, sim.port());
  // Its boot restarted the instrument: held until an initialisation.
  EXPECT_EQ(send(comm, "peek 0\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "peek 0\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A manager that stops answering for longer than its own reply time-out, while three command
// threads and a status thread go on, then answers again: the outage is said once, each way.
TEST_F(RecoveryTest, ASilentManagersOutageIsSaidOnce) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  comm.SetTimeout(2000);
  ASSERT_TRUE(manager.waitForEventClients(1));
  manager.setStatus(kInstrumentId, {true, 0x11, 1});
  const int timedOut = logCount("Timed out waiting for rsp from Connection Manager");
  const int connecting = logCount("Connecting to the Connection Manager again.");
  manager.setAnswering(false);

  std::atomic<bool> done{false};
  std::atomic<bool> stopTicking{false};
  std::thread ticker([&] {  // time runs 25 times faster than real time
    while (!stopTicking) {
      clock->advance(50ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t)
    users.emplace_back([&, t] {
      while (!done) {
        try {
          (void)send(comm, "poke 1" + std::to_string(t) + " 1\n");
        } catch (int) {  // the command mutex, held longer than its wait by another thread
        }
        platform::sleepFor(300ms);
      }
    });
  users.emplace_back([&] {
    while (!done) {
      (void)comm.SerialPoll();
      try {
        (void)comm.ReopenAfterReboot();
      } catch (int) {
      }
      platform::sleepFor(500ms);
    }
  });
  const auto silentUntil = clock->steadyNow() + 100s;
  while (clock->steadyNow() < silentUntil) std::this_thread::sleep_for(10ms);
  manager.setAnswering(true);
  EXPECT_TRUE(Link().gate.WaitForState(ManagerLink::linked, 20s)) << log();
  done = true;
  for (auto& u : users) u.join();
  stopTicking = true;
  ticker.join();
  EXPECT_EQ(logCount("Timed out waiting for rsp from Connection Manager"), timedOut + 1) << log();
  EXPECT_LE(logCount("Connecting to the Connection Manager again."), connecting + 1) << log();
  EXPECT_EQ(comm.CloseDevice(), 0);
}

}  // namespace
