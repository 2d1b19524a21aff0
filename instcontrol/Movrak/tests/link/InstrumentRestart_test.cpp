// An instrument's restart is held however it shows and whoever learns of it first: a reboot the
// manager announces reaches the restart state in a process without a status thread, an
// announcement that may be of a restart already taken up is asked about, and an instrument
// without a serial number has a restart too. An initialisation is its guard's, not its
// thread's: nobody else begins, finishes or joins it, and a second request waits for it and is
// answered by it. No process is locked out by a restart: a download and the service
// interface's calls reach the instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "LinkFixture.h"
#include "link/ErrorIds.h"
#include "link/LanComm.h"
#include "link/LinkState.h"
#include "testsupport/TestEnv.h"

namespace {

using namespace std::chrono_literals;

class InstrumentRestartTest : public LinkTest {
 protected:
  static int send(CLanComm& comm, const std::string& line) { return SendCommand(comm, line); }

  // Until `done`, bounded in real time.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Whether the table holds a restart of the instrument with serial `serial`, read without a
  // call of the channel's (which would read the events itself).
  static bool held(const std::string& serial = kSerial) { return Link().restarts.Pending("SN: " + serial); }
  // Whether a sign of a restart reached the table: the question is due, or a restart held.
  static bool signed_(const std::string& key = "SN: " + std::string(kSerial)) {
    return Link().restarts.QuestionDue(key) || Link().restarts.Pending(key);
  }

  // The simulator answers the question as a real instrument: "not initialised" until
  // "initmotor" sets it up, which `setUp` records.
  void answerTheQuestion(std::atomic<bool>& setUp) {
    sim.setHandler("initmotor", [&](const zevasim::Request&) {
      setUp = true;
      return zevasim::Reply::ok();
    });
    sim.setHandler("getmotorpos", [&](const zevasim::Request&) {
      return setUp ? zevasim::Reply::ok("0") : zevasim::Reply::error(0x1B);
    });
  }

  // The channel open, its events registered with the manager.
  void open(CLanComm& comm) {
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
  }

  // A restart announced, the instrument asked (this one does not know the question: no answer
  // that shows its set-up kept) and the restart held: nothing but the question reached it.
  void restartHeld(CLanComm& comm) {
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    ASSERT_TRUE(eventually([] { return signed_(); })) << log();
    const std::size_t lines = sim.linesReceived();
    ASSERT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized);
    ASSERT_EQ(sim.linesReceived(), lines + 1);
    ASSERT_EQ(sim.lines().back(), kQuestion);
    ASSERT_TRUE(held());
  }

  // A second instrument, with a serial number of its own, started and listed by the manager.
  brokla::InstrumentEntry listSecond(zevasim::Instrument& second) {
    EXPECT_TRUE(second.start());
    brokla::InstrumentEntry b = simEntry(kInstrumentId + 1);
    b.port = second.port();
    b.serialNumber = "ZS000002";
    manager.addInstrument(b);
    return b;
  }

  TestOwner owner;
};

// Nobody reads events here (no status thread, no call): the link's own reader takes the reboot,
// also when it comes after a command reached the instrument that came back. The next command
// asks first; the answer holds the restart, and every later command is refused until an
// initialisation.
TEST_F(InstrumentRestartTest, AnAnnouncedRebootIsAskedAboutWithoutAStatusThread) {
  enum class When { whileIdle, afterACommandReachedItAgain };
  for (const When when : {When::whileIdle, When::afterACommandReachedItAgain}) {
    SCOPED_TRACE(static_cast<int>(when));
    CLanComm comm(&owner);
    open(comm);
    ASSERT_EQ(send(comm, "peek 0\n"), 0);
    const brokla::InstrumentEntry entry = simEntry();
    std::optional<zevasim::Instrument> back;
    if (when == When::afterACommandReachedItAgain) {
      // Killed and started again on its port; the reboot is announced only after a command
      // connected to it afresh.
      zevasim::Options options = sim.options();
      options.port = entry.port;
      sim.stop();
      back.emplace(options);
      ASSERT_TRUE(back->start());
      (void)send(comm, "peek 0\n");
    }
    zevasim::Instrument& instrument = back ? *back : sim;
    const std::size_t lines = instrument.linesReceived();
    ASSERT_TRUE(manager.sendRebootEvent(entry));
    EXPECT_TRUE(eventually([] { return signed_(); })) << log();
    EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(instrument.linesReceived(), lines + 1);
    EXPECT_EQ(instrument.lines().back(), kQuestion);
    EXPECT_TRUE(held());
    EXPECT_EQ(InitialiseChannel(comm), 0);
    EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
    EXPECT_EQ(instrument.lines().back(), "poke 10 2");
    EXPECT_EQ(comm.CloseDevice(), 0);
    startAfresh();
  }
}

// The instrument is the judge, whatever the order and lateness of the signs: an announcement
// that comes after its restart was learned otherwise (and held, and initialised) is asked about
// and answered kept; a restart after it, unannounced, is still found; an announcement during an
// initialisation is asked about at its finish. This instrument answers as a real one: its fast
// stage is initialised by "initmotor" and forgotten by its own restart.
TEST_F(InstrumentRestartTest, EverySignIsAnsweredByTheInstrumentWhateverItsOrderAndLateness) {
  std::atomic<bool> setUp{false};
  answerTheQuestion(setUp);
  sim.setRebootListener([&](zevasim::Instrument&) { setUp = false; });
  const auto initialise = [&](CLanComm& comm) { return InitialiseChannel(comm, "initmotor 0x4000001\n"); };
  // Restarted at once after the reply to `line`, unannounced: the connection ends with nothing on it.
  const auto restartAfter = [&](CLanComm& comm, const std::string& line) {
    const int reboots = sim.reboots();
    sim.injectFault(line.substr(0, line.find(' ')), {zevasim::Fault::Kind::reboot, 0, 1});
    EXPECT_EQ(send(comm, line), 0);
    ASSERT_TRUE(sim.waitForReboots(reboots + 1));
  };
  for (const bool underARun : {false, true}) {
    SCOPED_TRACE(underARun ? "under a run" : "idle");
    startAfresh();
    const int refusal = underARun ? movrak::kErrInstrumentRestarted : movrak::kErrRestartNotInitialized;
    CLanComm comm(&owner);
    open(comm);
    ASSERT_EQ(initialise(comm), 0);
    // Restart 1, found by its ended connection, held and initialised.
    restartAfter(comm, "poke 10 1\n");
    EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrRestartNotInitialized) << log();
    ASSERT_EQ(initialise(comm), 0) << log();
    if (underARun) {
      ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
    }
    // Its announcement, late: asked about, kept, no news.
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    ASSERT_TRUE(eventually([] { return signed_(); })) << log();
    std::size_t lines = sim.linesReceived();
    EXPECT_EQ(send(comm, "poke 10 3\n"), 0) << log();
    EXPECT_EQ(sim.lines().at(lines), kQuestion);
    EXPECT_FALSE(held());
    // Restart 2, unannounced: found, asked about, held.
    restartAfter(comm, "poke 10 4\n");
    lines = sim.linesReceived();
    EXPECT_EQ(send(comm, "poke 10 5\n"), refusal) << log();
    EXPECT_EQ(sim.linesReceived(), lines + 1);
    EXPECT_EQ(sim.lines().back(), kQuestion);
    EXPECT_TRUE(held());
    if (underARun) {
      ASSERT_TRUE(comm.EndOperation(LinkOperation::run, this));
    }
    // An announcement during the initialisation is asked about at its finish, once its steps set
    // the fast stage up: kept. A restart that ends the connection its steps used crosses it.
    for (const bool crossed : {false, true}) {
      SCOPED_TRACE(crossed ? "crossed" : "announced during it");
      CInitialisation initialisation(comm);
      ASSERT_EQ(comm.ResumeAfterLoss(), 0);
      ASSERT_EQ(send(comm, "initmotor 0x4000001\n"), 0) << log();
      ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
      std::vector<std::uint8_t> data;
      ASSERT_TRUE(eventually([&] { return comm.CheckEvents(data); })) << log();
      if (crossed) restartAfter(comm, "poke 10 6\n");
      if (crossed) (void)send(comm, "poke 10 7\n");
      EXPECT_EQ(FinishedWith(initialisation), crossed ? movrak::kErrRestartNotInitialized : 0) << log();
      EXPECT_EQ(held(), crossed);
    }
    EXPECT_EQ(send(comm, "poke 10 8\n"), movrak::kErrRestartNotInitialized);
    ASSERT_EQ(initialise(comm), 0) << log();
    EXPECT_EQ(send(comm, "poke 10 9\n"), 0) << log();
    EXPECT_EQ(comm.CloseDevice(), 0);
  }
}

// A question that cannot reach the instrument stays due: every command is refused (nothing but the question
// is tried) until the instrument is back and answers.
TEST_F(InstrumentRestartTest, AQuestionThatCannotBeAskedStaysDue) {
  sim.setHandler("getmotorpos", [](const zevasim::Request&) { return zevasim::Reply::ok("0"); });
  CLanComm comm(&owner);
  open(comm);
  ASSERT_EQ(InitialiseChannel(comm), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  // Gone, unannounced, longer than one reconnect.
  const brokla::InstrumentEntry entry = simEntry();
  zevasim::Options options = sim.options();
  options.port = entry.port;
  sim.stop();
  EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized) << log();
  EXPECT_TRUE(Link().restarts.QuestionDue("SN: " + std::string(kSerial))) << log();
  EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrRestartNotInitialized) << log();
  EXPECT_TRUE(Link().restarts.QuestionDue("SN: " + std::string(kSerial)));
  // Back, restarted, and announced.
  zevasim::Instrument back(options);
  back.setHandler("getmotorpos", [](const zevasim::Request&) { return zevasim::Reply::error(0x1B); });
  ASSERT_TRUE(back.start());
  ASSERT_TRUE(manager.sendRebootEvent(entry));
  std::vector<std::uint8_t> data;
  ASSERT_TRUE(eventually([&] { return comm.CheckEvents(data); })) << log();
  EXPECT_EQ(send(comm, "poke 10 3\n"), movrak::kErrRestartNotInitialized) << log();
  EXPECT_THAT(back.lines(), ::testing::ElementsAre(kQuestion));
  EXPECT_TRUE(held());
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// Every instrument has its restart, whatever identifies it: one that reports no serial number
// is known by its address, as the manager knows it. Its restart is held where it comes back at
// a new port; another nameless instrument's reboot event is not taken for it (nor moves the
// channel onto that one).
TEST_F(InstrumentRestartTest, AnInstrumentWithoutASerialNumberHasARestartToo) {
  brokla::InstrumentEntry nameless = simEntry();
  nameless.serialNumber.clear();
  brokla::InstrumentEntry other = nameless;  // at an address of its own, as the manager keys it
  other.id = kInstrumentId + 1;
  other.address = 0x7F000009;
  manager.stop();
  manager.start({nameless, other});
  const std::string key = "at 127.0.0.1";
  CLanComm comm(&owner);
  open(comm);
  const std::string place = comm.GetConnectedInstrument();
  // The other one rebooted: nothing of this one's changes.
  ASSERT_TRUE(manager.sendRebootEvent(other));
  std::vector<std::uint8_t> data;
  ASSERT_TRUE(eventually([&] { return comm.CheckEvents(data); })) << log();
  const std::size_t lines = sim.linesReceived();
  EXPECT_EQ(send(comm, "poke 10 1\n"), 0) << log();
  EXPECT_EQ(sim.linesReceived(), lines + 1);
  EXPECT_EQ(comm.GetConnectedInstrument(), place);
  EXPECT_FALSE(signed_(key));
  // This one restarts under a run, and comes back at a new port.
  ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  zevasim::Options options = sim.options();
  options.port = 0;
  sim.stop();
  zevasim::Instrument back(options);
  ASSERT_TRUE(back.start());
  nameless.port = back.port();
  ASSERT_TRUE(manager.sendRebootEvent(nameless));
  EXPECT_TRUE(eventually([&] { return signed_(key); })) << log();
  EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrInstrumentRestarted) << log();
  EXPECT_THAT(back.lines(), ::testing::ElementsAre(kQuestion));
  EXPECT_TRUE(Link().restarts.Pending(key));
  ASSERT_TRUE(comm.EndOperation(LinkOperation::run, this));
  EXPECT_TRUE(comm.ReopenAfterReboot());
  EXPECT_EQ(send(comm, "poke 10 3\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "poke 10 4\n"), 0);
  EXPECT_EQ(back.lines().back(), "poke 10 4");
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// One instrument per process: the link is the process's, so a second channel may open only the
// instrument the first one holds. Another one is refused before its lock is asked for.
TEST_F(InstrumentRestartTest, ASecondChannelOpensOnlyTheInstrumentTheProcessHolds) {
  zevasim::Instrument second;
  const brokla::InstrumentEntry b = listSecond(second);
  const std::string atSecond = "127.0.0.1_" + std::to_string(b.port);
  CLanComm first(&owner);
  open(first);
  TestOwner otherOwner;
  CLanComm other(&otherOwner);
  EXPECT_EQ(other.OpenDevice(atSecond.c_str()), movrak::kErrScannerInUse);
  EXPECT_EQ(other.OpenDevice(""), 0) << log();
  EXPECT_EQ(other.GetConnectedInstrument(), first.GetConnectedInstrument());
  EXPECT_EQ(send(other, "poke 10 1\n"), 0);
  EXPECT_EQ(sim.lines().back(), "poke 10 1");
  EXPECT_EQ(second.linesReceived(), 0U);
  EXPECT_EQ(manager.lockHolder(b.id), FakeConnectionManager::Holder::nobody);
  EXPECT_EQ(other.CloseDevice(), 0);
  EXPECT_EQ(first.CloseDevice(), 0);
  // Once the process holds none, another one opens.
  EXPECT_EQ(other.OpenDevice(atSecond.c_str()), 0) << log();
  EXPECT_EQ(other.CloseDevice(), 0);
}

// Each channel of the process holds a lock of its own: closing one, in either order, gives back
// that one only, so that another application cannot take the instrument from the channel still
// open, and the process's claim on it stays until its last channel closed (another instrument is
// refused meanwhile, and a second channel still drives the first instrument).
TEST_F(InstrumentRestartTest, EachChannelGivesBackOnlyItsOwnLock) {
  zevasim::Instrument second;
  const brokla::InstrumentEntry b = listSecond(second);
  const std::string atSecond = "127.0.0.1_" + std::to_string(b.port);
  for (const bool firstClosesFirst : {true, false})
    for (const bool namedSecond : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << (firstClosesFirst ? "the first closes first" : "the second closes first")
                   << (namedSecond ? ", the second named it" : ", the second asked for any"));
      const std::size_t secondLines = second.linesReceived();
      CLanComm first(&owner);
      open(first);
      TestOwner otherOwner;
      CLanComm other(&otherOwner);
      ASSERT_EQ(other.OpenDevice(namedSecond ? connectString().c_str() : ""), 0) << log();
      CLanComm& closed = firstClosesFirst ? first : other;
      CLanComm& left = firstClosesFirst ? other : first;
      EXPECT_EQ(closed.CloseDevice(), 0);
      EXPECT_EQ(manager.lockHolder(kInstrumentId), FakeConnectionManager::Holder::thisProcess);
      EXPECT_FALSE(manager.takeForeignLock(kInstrumentId));
      EXPECT_EQ(send(left, "poke 10 1\n"), 0) << log();
      EXPECT_EQ(sim.lines().back(), "poke 10 1");
      // The process still drives the first instrument: another one is refused to any channel.
      TestOwner thirdOwner;
      CLanComm third(&thirdOwner);
      EXPECT_EQ(third.OpenDevice(atSecond.c_str()), movrak::kErrScannerInUse);
      EXPECT_EQ(manager.lockHolder(b.id), FakeConnectionManager::Holder::nobody);
      EXPECT_EQ(second.linesReceived(), secondLines);
      EXPECT_EQ(left.CloseDevice(), 0);
      EXPECT_EQ(manager.lockHolder(kInstrumentId), FakeConnectionManager::Holder::nobody);
      EXPECT_EQ(manager.lockCount(kInstrumentId), 0);
      // Once the process holds none, another instrument opens.
      EXPECT_EQ(third.OpenDevice(atSecond.c_str()), 0) << log();
      EXPECT_EQ(third.CloseDevice(), 0);
    }
}

// A sign during an initialisation of a set-up instrument is asked about at its finish; one that
// fails at a step never finishes, and the sign stays unanswered for the next command, which asks
// first (the instrument here kept its set-up: the command follows the question).
TEST_F(InstrumentRestartTest, ASignDuringAFailedInitialisationIsAskedAboutByTheNextCommand) {
  std::atomic<bool> setUp{false};
  answerTheQuestion(setUp);
  // The step that fails: the manager announces a reboot while the instrument works on it.
  sim.setHandler("failingstep", [&](const zevasim::Request&) {
    (void)manager.sendRebootEvent(simEntry());
    (void)eventually([] { return Link().restarts.QuestionDue("SN: " + std::string(kSerial)); });
    return zevasim::Reply::error(0x21);
  });
  CLanComm comm(&owner);
  open(comm);
  ASSERT_EQ(InitialiseChannel(comm, "initmotor 0x4000001\n"), 0) << log();
  EXPECT_EQ(InitialiseChannel(comm, "failingstep\n"), 4096 + 0x21) << log();
  EXPECT_TRUE(comm.IsRestartQuestionDue());
  const std::size_t lines = sim.linesReceived();
  EXPECT_EQ(send(comm, "poke 10 5\n"), 0) << log();
  const std::vector<std::string> all = sim.lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end()),
            (std::vector<std::string>{kQuestion, "poke 10 5"}));
  EXPECT_FALSE(comm.IsRestartPending());
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// The process's claim follows its instrument: once the instrument moved (its reboot onto a new
// port, announced), a second channel naming it where it is now opens it; its old place is refused.
TEST_F(InstrumentRestartTest, ASecondChannelNamesTheInstrumentWhereItIsNow) {
  CLanComm first(&owner);
  open(first);
  const std::string oldPlace = connectString();
  zevasim::Options options = sim.options();
  options.port = 0;
  sim.stop();
  zevasim::Instrument moved(options);
  ASSERT_TRUE(moved.start());
  brokla::InstrumentEntry there = simEntry();
  there.port = moved.port();
  manager.removeInstrument(kInstrumentId);
  manager.addInstrument(there);
  ASSERT_TRUE(manager.sendRebootEvent(there));
  const std::string newPlace = "127.0.0.1_" + std::to_string(moved.port());
  ASSERT_TRUE(eventually([&] { return first.GetConnectedInstrument() == newPlace; })) << log();
  TestOwner otherOwner;
  CLanComm other(&otherOwner);
  EXPECT_EQ(other.OpenDevice(oldPlace.c_str()), movrak::kErrScannerInUse);
  EXPECT_EQ(other.OpenDevice(newPlace.c_str()), 0) << log();
  EXPECT_EQ(other.GetConnectedInstrument(), newPlace);
  EXPECT_EQ(other.CloseDevice(), 0);
  EXPECT_EQ(first.CloseDevice(), 0);
  moved.stop();
  ASSERT_TRUE(sim.start());
}

// Nothing watched the instrument while no channel was open: a channel opened again to an
// instrument this process set up asks it at once whether it kept its set-up, whether or not
// its restart was announced, and its answer decides before any command reaches it.
TEST_F(InstrumentRestartTest, AChannelOpenedAgainAsksWhetherTheInstrumentRestarted) {
  std::atomic<bool> setUp{false};
  answerTheQuestion(setUp);
  enum class Meanwhile { nothing, anUnannouncedRestart, anAnnouncedRestart };
  for (const Meanwhile meanwhile :
       {Meanwhile::nothing, Meanwhile::anUnannouncedRestart, Meanwhile::anAnnouncedRestart}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    startAfresh();
    {
      CLanComm comm(&owner);
      open(comm);
      ASSERT_EQ(InitialiseChannel(comm, "initmotor 0x4000001\n"), 0) << log();
      ASSERT_EQ(comm.CloseDevice(), 0);
    }
    if (meanwhile != Meanwhile::nothing) {
      setUp = false;
      // Announced to nobody: no channel is open to read it.
      if (meanwhile == Meanwhile::anAnnouncedRestart) (void)manager.sendRebootEvent(simEntry());
    }
    const bool restarted = meanwhile != Meanwhile::nothing;
    CLanComm comm(&owner);
    const std::size_t lines = sim.linesReceived();
    open(comm);
    EXPECT_EQ(comm.IsRestartPending(), restarted) << log();
    EXPECT_EQ(send(comm, "poke 10 1\n"), restarted ? movrak::kErrRestartNotInitialized : 0) << log();
    const std::vector<std::string> all = sim.lines();
    std::vector<std::string> expected{"peek 0", kQuestion};
    if (!restarted) expected.push_back("poke 10 1");
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end()), expected);
    if (restarted) {
      EXPECT_EQ(InitialiseChannel(comm, "initmotor 0x4000001\n"), 0);
      EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
    }
    EXPECT_EQ(comm.CloseDevice(), 0);
  }
}

// An instrument is known as the manager knows it: a serial number that vanishes or appears at
// its address leaves it the same instrument, for its reboot event (which moves the channel to
// its new port and holds its restart) as for the relinker's listing after a manager restart.
// Another serial at that address is another instrument.
TEST_F(InstrumentRestartTest, ASerialThatAppearsOrVanishesAtItsAddressIsTheSameInstrument) {
  enum class Serial { vanishes, appears, changes };
  for (const Serial serial : {Serial::vanishes, Serial::appears, Serial::changes}) {
    SCOPED_TRACE(static_cast<int>(serial));
    startAfresh();
    manager.removeInstrument(kInstrumentId);
    brokla::InstrumentEntry before = simEntry();
    before.serialNumber = serial == Serial::appears ? "" : kSerial;
    manager.addInstrument(before);
    CLanComm comm(&owner);
    open(comm);
    ASSERT_EQ(InitialiseChannel(comm), 0);
    // It restarts at a new port and is announced with its serial changed.
    zevasim::Options options = sim.options();
    options.port = 0;
    sim.stop();
    zevasim::Instrument back(options);
    ASSERT_TRUE(back.start());
    brokla::InstrumentEntry after = before;
    after.port = back.port();
    after.serialNumber = serial == Serial::vanishes ? "" : serial == Serial::appears ? kSerial : "ZS000099";
    ASSERT_TRUE(manager.sendRebootEvent(after));
    const bool same = serial != Serial::changes;
    const std::string place = "127.0.0.1_" + std::to_string(back.port());
    if (same) {
      EXPECT_TRUE(eventually([&] { return comm.GetConnectedInstrument() == place; })) << log();
      EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized) << log();
      EXPECT_THAT(back.lines(), ::testing::ElementsAre(kQuestion));
      EXPECT_TRUE(comm.IsRestartPending());
    } else {
      EXPECT_TRUE(eventually([&] {
        return logCount("Ignoring the reboot event of another instrument (SN: ZS000099)") > 0;
      })) << log();
      EXPECT_NE(comm.GetConnectedInstrument(), place);
    }
    EXPECT_EQ(comm.CloseDevice(), 0);
    // As the manager lists it after its own restart, the instrument is found again by its address.
    if (same) {
      CLanComm again(&owner);
      manager.removeInstrument(kInstrumentId);
      manager.addInstrument(after);
      ASSERT_EQ(again.OpenDevice(place.c_str()), 0) << log();
      again.SetTimeout(2000);
      ASSERT_TRUE(manager.waitForEventClients(1));
      manager.stop();
      brokla::InstrumentEntry listed = after;
      listed.serialNumber = before.serialNumber;
      manager.start({listed}, FakeConnectionManager::Restart::keepingLocks);
      EXPECT_EQ(again.ResumeAfterLoss(), 0) << log();
      EXPECT_EQ(manager.lockHolder(kInstrumentId), FakeConnectionManager::Holder::thisProcess) << log();
      EXPECT_EQ(again.CloseDevice(), 0);
    }
    sim.stop();
    options.port = before.port;
    // The fixture's instrument serves again at its own port for the next case.
    back.stop();
    ASSERT_TRUE(sim.start());
  }
}

// The record at an address learns a serial number that appears there: the instrument first
// known without one keeps its key, and another serial at that address afterwards is another
// instrument, whose own state (set up by another process here) is asked, not the restart the
// first one left held; the first one back there is itself again.
TEST_F(InstrumentRestartTest, AnotherSerialAtAnAddressAfterOneAppearedIsAnotherInstrument) {
  std::atomic<bool> setUp{true};
  answerTheQuestion(setUp);
  const std::string key = "at 127.0.0.1";
  const auto listAs = [&](const std::string& serial) {
    brokla::InstrumentEntry entry = simEntry();
    entry.serialNumber = serial;
    manager.removeInstrument(kInstrumentId);
    manager.addInstrument(entry);
    return entry;
  };
  listAs("");
  {
    CLanComm nameless(&owner);
    open(nameless);
    ASSERT_EQ(nameless.CloseDevice(), 0);
  }
  // Its serial appears: the same instrument, set up here, then restarted and held.
  const brokla::InstrumentEntry appeared = listAs(kSerial);
  {
    CLanComm comm(&owner);
    open(comm);
    ASSERT_EQ(InitialiseChannel(comm, "initmotor 0x4000001\n"), 0) << log();
    setUp = false;
    ASSERT_TRUE(manager.sendRebootEvent(appeared));
    ASSERT_TRUE(eventually([&] { return signed_(key); })) << log();
    ASSERT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized) << log();
    ASSERT_TRUE(Link().restarts.Pending(key));
    ASSERT_EQ(comm.CloseDevice(), 0);
  }
  // Another instrument, set up by another process, serves at the address now.
  listAs("ZS000099");
  setUp = true;
  CLanComm comm(&owner);
  const std::size_t lines = sim.linesReceived();
  open(comm);
  EXPECT_EQ(send(comm, "poke 10 2\n"), 0) << log();
  const std::vector<std::string> all = sim.lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end()),
            (std::vector<std::string>{"peek 0", kQuestion, "poke 10 2"}));
  EXPECT_TRUE(Link().restarts.Pending(key)) << "the first one's restart stays its own";
  EXPECT_EQ(comm.CloseDevice(), 0);
  // The first one back at the address is still the one whose restart is held.
  listAs(kSerial);
  CLanComm back(&owner);
  open(back);
  EXPECT_EQ(send(back, "poke 10 3\n"), movrak::kErrRestartNotInitialized) << log();
  EXPECT_EQ(sim.lines().back(), "peek 0") << "nothing reached it";
  EXPECT_EQ(back.CloseDevice(), 0);
}

// A connection the instrument ended while no run or initialisation held it, once an
// initialisation set the instrument up here: before anything else reaches it, the instrument is
// asked whether it kept what was set up (its fast stage's motor). Kept: a plain reconnect. Not
// initialised, or an answer that does not show it: its restart, held until an initialisation.
// The end is found by the next command, under a command that went out, by an idle scanner's
// status pass, or by a status poll that connects afresh (the manager has no status of the
// instrument); the manager announces nothing.
TEST_F(InstrumentRestartTest, AConnectionTheInstrumentEndedWhileIdleIsAskedAbout) {
  enum class Answer { kept, notInitialised, cannotTell };
  // byItsSend: the end is not seen before the command (a scan-data read has the stream) and its
  // send finds the connection reset.
  enum class Found { byTheNextCommand, underACommand, byTheStatusPass, byAStatusPoll, byItsSend };
  for (const Answer answer : {Answer::kept, Answer::notInitialised, Answer::cannotTell})
    for (const Found found : {Found::byTheNextCommand, Found::underACommand, Found::byTheStatusPass,
                              Found::byAStatusPoll, Found::byItsSend}) {
      SCOPED_TRACE(::testing::Message()
                   << "answer " << static_cast<int>(answer) << ", found " << static_cast<int>(found));
      startAfresh();
      sim.setHandler("getmotorpos", [answer](const zevasim::Request&) {
        switch (answer) {
          case Answer::kept:
            return zevasim::Reply::ok("0");
          case Answer::notInitialised:
            return zevasim::Reply::error(0x1B);
          case Answer::cannotTell:
            break;
        }
        return zevasim::Reply::error(zevasim::kStatusUnknownCommand);
      });
      CLanComm comm(&owner);
      open(comm);
      ASSERT_EQ(InitialiseChannel(comm), 0);
      ASSERT_EQ(send(comm, "peek 0\n"), 0);
      const int reboots = sim.reboots();
      if (found == Found::underACommand) {
        sim.injectFault("poke", {zevasim::Fault::Kind::closeMidReply, 0, 1});
        EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrConnectionLost);
      } else {
        // Started again at once after its reply: the connection ends with nothing on it.
        sim.injectFault("poke", {found == Found::byItsSend ? zevasim::Fault::Kind::rebootReset
                                                           : zevasim::Fault::Kind::reboot,
                                 0, 1});
        EXPECT_EQ(send(comm, "poke 10 1\n"), 0);
        ASSERT_TRUE(sim.waitForReboots(reboots + 1));
      }
      const bool restarted = answer != Answer::kept;
      std::size_t lines = sim.linesReceived();
      // Another thread has the stream, as a scan-data read would, as the command looks for an end
      // of its connection; the command's send finds the connection reset.
      std::future<void> reading;
      if (found == Found::byItsSend) {
        std::promise<void> held;
        const int sends = logCount("WriteString(): poke 10 2");
        reading = std::async(std::launch::async, [this, &held, sends] {
          std::lock_guard stream(Link().readMutex);
          held.set_value();
          (void)eventually([this, sends] { return logCount("WriteString(): poke 10 2") > sends; });
        });
        held.get_future().wait();
      }
      if (found == Found::byAStatusPoll) {
        manager.setStatus(kInstrumentId, {false, 0, 0});
        EXPECT_EQ(comm.SerialPoll(), 255);
        manager.setStatus(kInstrumentId, {true, 0, 0});
        EXPECT_EQ(sim.linesReceived(), lines);
      }
      if (found == Found::byTheStatusPass) {
        EXPECT_EQ(comm.ReopenAfterReboot(), restarted) << log();
        EXPECT_EQ(sim.lines().at(lines), kQuestion);
        lines = sim.linesReceived();
      }
      EXPECT_EQ(comm.IsRestartPending(), restarted && found == Found::byTheStatusPass) << log();
      EXPECT_EQ(send(comm, "poke 10 2\n"), restarted ? movrak::kErrRestartNotInitialized : 0) << log();
      if (reading.valid()) reading.get();
      if (found != Found::byTheStatusPass) {
        // The question went first, on the new connection, and only it when the answer was a restart;
        // else the command itself went after it, once (never the question's frame again).
        std::vector<std::string> expected{kQuestion};
        if (!restarted) expected.push_back("poke 10 2");
        const std::vector<std::string> all = sim.lines();
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<long>(std::min(lines, all.size())), all.end()),
            expected);
      } else {
        EXPECT_EQ(sim.linesReceived(), lines + (restarted ? 0 : 1));
      }
      EXPECT_EQ(comm.IsRestartPending(), restarted);
      if (restarted) {
        EXPECT_EQ(InitialiseChannel(comm), 0);
        EXPECT_EQ(send(comm, "poke 10 3\n"), 0);
      }
      EXPECT_EQ(comm.CloseDevice(), 0);
    }
}

// An end of the connection found before an initialisation's first step (by that step, or by an
// idle command) is asked about before the step goes: the restart answered is the one the
// initialisation takes up. One that fails at a step leaves the restart held.
TEST_F(InstrumentRestartTest, AnEndFoundBeforeAnInitialisationIsAskedAboutFirst) {
  sim.setHandler("getmotorpos", [](const zevasim::Request&) { return zevasim::Reply::error(0x1B); });
  for (const bool byACommand : {false, true})
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (byACommand ? "found by a command" : "found by its first step")
                                        << (fails ? ", fails at a step" : ", finishes"));
      startAfresh();
      CLanComm comm(&owner);
      open(comm);
      ASSERT_EQ(InitialiseChannel(comm), 0);
      const int reboots = sim.reboots();
      // Started again at once after its reply, unannounced: the connection ends with nothing on it.
      sim.injectFault("poke", {zevasim::Fault::Kind::reboot, 0, 1});
      EXPECT_EQ(send(comm, "poke 10 1\n"), 0);
      ASSERT_TRUE(sim.waitForReboots(reboots + 1));
      const std::size_t lines = sim.linesReceived();
      if (byACommand) {
        EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrRestartNotInitialized) << log();
      }
      if (fails) sim.injectFault("poke", {zevasim::Fault::Kind::errorStatus, 0x21, 1});
      EXPECT_EQ(InitialiseChannel(comm, "poke 10 3\n"), fails ? 4096 + 0x21 : 0) << log();
      EXPECT_EQ(comm.IsRestartPending(), fails);
      EXPECT_EQ(send(comm, "poke 10 4\n"), fails ? movrak::kErrRestartNotInitialized : 0) << log();
      const std::vector<std::string> all = sim.lines();
      std::vector<std::string> expected{kQuestion, "poke 10 3"};
      if (!fails) expected.push_back("poke 10 4");
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end()), expected);
      EXPECT_EQ(comm.CloseDevice(), 0);
    }
}

// The initialisation that takes a restart up is its guard's: another thread's resume neither
// begins it again nor joins it (that thread's commands stay refused while it runs), a thread
// that starts after a guard ended has nothing of it, and a restart that crossed it stays
// crossed whoever resumes.
TEST_F(InstrumentRestartTest, AnInitialisationIsItsGuardsNotItsThreads) {
  CLanComm comm(&owner);
  open(comm);
  restartHeld(comm);

  const auto onAnotherThread = [&](auto work) { return std::async(std::launch::async, work).get(); };
  {
    CInitialisation initialisation(comm);
    ASSERT_EQ(comm.ResumeAfterLoss(), 0);
    const std::size_t lines = sim.linesReceived();
    // Another thread asks to resume during it (a second Initialize), then sends.
    EXPECT_EQ(onAnotherThread([&] { return comm.ResumeAfterLoss(); }), 0);
    EXPECT_EQ(onAnotherThread([&] { return send(comm, "poke 10 1\n"); }), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(sim.linesReceived(), lines);
    // The guard's own steps still reach it.
    EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
    // Ends without its finish (its steps failed): the restart stays.
  }
  EXPECT_TRUE(held());
  EXPECT_EQ(onAnotherThread([&] { return send(comm, "poke 10 3\n"); }), movrak::kErrRestartNotInitialized);

  // Crossed by another restart (announced during it, and answered at its finish): whoever
  // resumes, its finish does not set the instrument up.
  {
    CInitialisation initialisation(comm);
    ASSERT_EQ(comm.ResumeAfterLoss(), 0);
    ASSERT_EQ(send(comm, "poke 10 4\n"), 0);
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(eventually([&] { return comm.CheckEvents(data); })) << log();
    EXPECT_EQ(onAnotherThread([&] { return comm.ResumeAfterLoss(); }), 0);
    EXPECT_EQ(FinishedWith(initialisation), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(sim.lines().back(), kQuestion);
  }
  EXPECT_TRUE(held());
  EXPECT_EQ(send(comm, "poke 10 5\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "poke 10 6\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

// A second initialisation request (from another thread) during one waits for it: answered by it
// when it set the instrument up, with no step of its own; begun after it when it did not.
TEST_F(InstrumentRestartTest, ASecondInitialisationRequestWaitsAndIsAnsweredByTheFirst) {
  for (const bool firstFinishes : {true, false}) {
    SCOPED_TRACE(firstFinishes);
    CLanComm comm(&owner);
    open(comm);
    restartHeld(comm);
    std::promise<void> firstEnds;
    std::future<int> second;
    {
      CInitialisation first(comm);
      ASSERT_EQ(comm.ResumeAfterLoss(), 0);
      second = std::async(std::launch::async, [&]() -> int {
        try {
          CInitialisation another(comm, true);
          if (another.Answered()) return 1;
          // Its own steps, once the first one let go.
          const int r = send(comm, "poke 10 7\n");
          another.Finished();
          return r == 0 ? 2 : -r;
        } catch (int e) {
          return -e;
        }
      });
      ASSERT_TRUE(eventually([&] { return logCount("requested while one is in progress") > 0; })) << log();
      EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
      EXPECT_EQ(send(comm, "poke 10 8\n"), 0);
      if (firstFinishes) first.Finished();
    }
    EXPECT_EQ(second.get(), firstFinishes ? 1 : 2) << log();
    EXPECT_FALSE(held());
    EXPECT_EQ(send(comm, "poke 10 9\n"), 0);
    EXPECT_EQ(comm.CloseDevice(), 0);
    startAfresh();
  }
}

// A restart locks nobody out: the service interface's calls are its user's own steps, and a
// download restarts the instrument anyway. Neither sets the instrument up: the restart waits on
// for an initialisation.
TEST_F(InstrumentRestartTest, NeitherADownloadNorTheServiceInterfaceIsRefusedForARestart) {
  const std::string file = tempDir() + "/runtime.bin";
  testsupport::writeFile(file, std::string(1000, 'R'));
  sim.injectFault("boot", {zevasim::Fault::Kind::reboot, 0});
  sim.setRebootListener([&](zevasim::Instrument&) { manager.sendRebootEvent(simEntry()); });
  CLanComm comm(&owner);
  open(comm);
  restartHeld(comm);
  {
    CRestartStep service(RestartSender::service);
    EXPECT_EQ(send(comm, "poke 10 1\n"), 0);
  }
  EXPECT_EQ(sim.lines().back(), "poke 10 1");
  // An unblocked command (a browse's) passes the table as every command does.
  EXPECT_EQ(comm.SendUnblockedCommand("mapcarousel 0 1,3\n", 18), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(sim.lines().back(), "poke 10 1");
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0) << log();
  EXPECT_EQ(sim.lines().back(), "peek 0");
  EXPECT_TRUE(comm.IsRestartPending());
  EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "poke 10 3\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

}  // namespace
