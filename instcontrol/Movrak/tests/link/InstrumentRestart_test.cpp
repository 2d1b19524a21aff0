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

  // The channel open, its events registered with the manager.
  void open(CLanComm& comm) {
    ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
    comm.SetTimeout(2000);
    ASSERT_TRUE(manager.waitForEventClients(1));
  }

  // A restart announced and held, and nothing more reaching the instrument.
  void restartHeld(CLanComm& comm) {
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    ASSERT_TRUE(eventually([] { return held(); })) << log();
    const std::size_t lines = sim.linesReceived();
    ASSERT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized);
    ASSERT_EQ(sim.linesReceived(), lines);
  }

  TestOwner owner;
};

// Nobody reads events here (no status thread, no call): the link's own reader takes the reboot,
// also when it comes after a command reached the instrument that came back. Every later command
// is refused until an initialisation.
TEST_F(InstrumentRestartTest, AnAnnouncedRebootIsHeldAtOnceWithoutAStatusThread) {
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
    EXPECT_TRUE(eventually([] { return held(); })) << log();
    EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(instrument.linesReceived(), lines);
    EXPECT_EQ(InitialiseChannel(comm), 0);
    EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
    EXPECT_EQ(instrument.lines().back(), "poke 10 2");
    EXPECT_EQ(comm.CloseDevice(), 0);
    Link().restarts.Clear();
  }
}

// An announcement that comes after its restart was learned otherwise (the connection it ended),
// while the connection made right after that still looks up, may be that restart's, come late,
// or a new restart that left the connection looking up (an instrument that restarts does, and
// the manager may tell before its reply to the last command is read). The instrument tells:
// asked before anything else goes, or before the initialisation under way finishes. Its set-up
// kept: no news. Not initialised, or no answer at the finish: the restart, held.
TEST_F(InstrumentRestartTest, AnAnnouncementThatMayBeOfTheRestartTakenUpIsAskedAbout) {
  enum class Answer { kept, notInitialised, none };
  enum class When { afterItsInitialisation, duringItsInitialisation };
  const std::pair<When, Answer> cases[] = {{When::afterItsInitialisation, Answer::kept},
                                           {When::afterItsInitialisation, Answer::notInitialised},
                                           {When::duringItsInitialisation, Answer::kept},
                                           {When::duringItsInitialisation, Answer::notInitialised},
                                           {When::duringItsInitialisation, Answer::none}};
  for (const auto& [when, answer] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "when " << static_cast<int>(when) << ", answer " << static_cast<int>(answer));
    Link().restarts.Clear();
    sim.clearFaults();
    sim.setHandler("getmotorpos", [answer = answer](const zevasim::Request&) {
      return answer == Answer::notInitialised ? zevasim::Reply::error(0x1B) : zevasim::Reply::ok("0");
    });
    if (answer == Answer::none) sim.injectFault("getmotorpos", {zevasim::Fault::Kind::delay, 2500, 1});
    CLanComm comm(&owner);
    open(comm);
    // A restart learned by the connection it ended under a run, and the instrument reopened.
    ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
    ASSERT_EQ(send(comm, "peek 0\n"), 0);
    sim.injectFault("peek", {zevasim::Fault::Kind::closeMidReply, 0, 1});
    ASSERT_EQ(send(comm, "peek 0\n"), movrak::kErrInstrumentRestarted);
    ASSERT_TRUE(comm.EndOperation(LinkOperation::run, this));
    ASSERT_TRUE(comm.ReopenAfterReboot());
    const bool restarted = answer != Answer::kept;
    std::vector<std::uint8_t> data;
    if (when == When::afterItsInitialisation) {
      ASSERT_EQ(InitialiseChannel(comm), 0);
      ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
      EXPECT_TRUE(eventually([&] { return comm.CheckEvents(data); })) << log();
      EXPECT_FALSE(comm.IsRestartPending()) << log();
      const std::size_t lines = sim.linesReceived();
      EXPECT_EQ(send(comm, "poke 10 1\n"), restarted ? movrak::kErrRestartNotInitialized : 0) << log();
      EXPECT_EQ(sim.lines().at(lines), "getmotorpos 0x4000001 0x0");
      EXPECT_EQ(sim.linesReceived(), lines + (restarted ? 1 : 2));
    } else {
      CInitialisation initialisation(comm);
      ASSERT_EQ(comm.ResumeAfterLoss(), 0);
      ASSERT_EQ(send(comm, "poke 10 1\n"), 0);
      ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
      EXPECT_TRUE(eventually([&] { return comm.CheckEvents(data); })) << log();
      const std::size_t lines = sim.linesReceived();
      EXPECT_EQ(FinishedWith(initialisation), restarted ? movrak::kErrRestartNotInitialized : 0) << log();
      EXPECT_EQ(sim.lines().at(lines), "getmotorpos 0x4000001 0x0");
    }
    EXPECT_EQ(held(), restarted) << log();
    EXPECT_EQ(send(comm, "poke 10 2\n"), restarted ? movrak::kErrRestartNotInitialized : 0);
    if (!restarted) {
      // Settled: a restart now ends the connection the initialisation set up, and its
      // announcement is news.
      sim.injectFault("poke", {zevasim::Fault::Kind::closeMidReply, 0, 1});
      (void)send(comm, "poke 10 3\n");
      ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
      EXPECT_TRUE(eventually([] { return held(); })) << log();
      EXPECT_EQ(send(comm, "poke 10 4\n"), movrak::kErrRestartNotInitialized);
    }
    EXPECT_EQ(comm.CloseDevice(), 0);
  }
}

// Every instrument has its restart, whatever identifies it: one that reports no serial number
// is held by its place.
TEST_F(InstrumentRestartTest, AnInstrumentWithoutASerialNumberHasARestartToo) {
  brokla::InstrumentEntry nameless = simEntry();
  nameless.serialNumber.clear();
  manager.stop();
  manager.start({nameless});
  CLanComm comm(&owner);
  open(comm);
  ASSERT_EQ(comm.BeginOperation(LinkOperation::run, this), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  ASSERT_TRUE(manager.sendRebootEvent(nameless));
  EXPECT_TRUE(eventually([&] { return Link().restarts.Pending("at " + connectString()); })) << log();
  const std::size_t lines = sim.linesReceived();
  EXPECT_TRUE(eventually([&] { return comm.IsRestartPending(); })) << log();
  EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrInstrumentRestarted);
  EXPECT_EQ(sim.linesReceived(), lines);
  ASSERT_TRUE(comm.EndOperation(LinkOperation::run, this));
  EXPECT_TRUE(comm.ReopenAfterReboot());
  EXPECT_EQ(send(comm, "poke 10 1\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "poke 10 2\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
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
  enum class Found { byTheNextCommand, underACommand, byTheStatusPass, byAStatusPoll };
  for (const Answer answer : {Answer::kept, Answer::notInitialised, Answer::cannotTell})
    for (const Found found :
         {Found::byTheNextCommand, Found::underACommand, Found::byTheStatusPass, Found::byAStatusPoll}) {
      SCOPED_TRACE(::testing::Message()
                   << "answer " << static_cast<int>(answer) << ", found " << static_cast<int>(found));
      Link().restarts.Clear();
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
        sim.injectFault("poke", {zevasim::Fault::Kind::reboot, 0, 1});
        EXPECT_EQ(send(comm, "poke 10 1\n"), 0);
        ASSERT_TRUE(sim.waitForReboots(reboots + 1));
      }
      const bool restarted = answer != Answer::kept;
      std::size_t lines = sim.linesReceived();
      if (found == Found::byAStatusPoll) {
        manager.setStatus(kInstrumentId, {false, 0, 0});
        EXPECT_EQ(comm.SerialPoll(), 255);
        manager.setStatus(kInstrumentId, {true, 0, 0});
        EXPECT_EQ(sim.linesReceived(), lines);
      }
      if (found == Found::byTheStatusPass) {
        EXPECT_EQ(comm.ReopenAfterReboot(), restarted) << log();
        EXPECT_EQ(sim.lines().at(lines), "getmotorpos 0x4000001 0x0");
        lines = sim.linesReceived();
      }
      EXPECT_EQ(comm.IsRestartPending(), restarted && found == Found::byTheStatusPass) << log();
      EXPECT_EQ(send(comm, "poke 10 2\n"), restarted ? movrak::kErrRestartNotInitialized : 0) << log();
      if (found != Found::byTheStatusPass) {
        // The question went first, on the new connection, and only it when the answer was a restart.
        EXPECT_EQ(sim.lines().at(lines), "getmotorpos 0x4000001 0x0");
        EXPECT_EQ(sim.linesReceived(), lines + (restarted ? 1 : 2));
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

// An end of the connection that an initialisation finds at its first step came before all its
// steps: they set the instrument up again whatever it would answer, so it is not asked, and the
// initialisation is not crossed by it.
TEST_F(InstrumentRestartTest, AnEndAnInitialisationFindsAtItsFirstStepIsItsToTakeUp) {
  sim.setHandler("getmotorpos", [](const zevasim::Request&) { return zevasim::Reply::error(0x1B); });
  CLanComm comm(&owner);
  open(comm);
  ASSERT_EQ(InitialiseChannel(comm), 0);
  ASSERT_EQ(send(comm, "peek 0\n"), 0);
  // Twice: the initialisation that took the first restart up set the instrument up as any does.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int reboots = sim.reboots();
    // Started again at once after its reply, unannounced: the connection ends with nothing on it.
    sim.injectFault("poke", {zevasim::Fault::Kind::reboot, 0, 1});
    EXPECT_EQ(send(comm, "poke 10 1\n"), 0);
    ASSERT_TRUE(sim.waitForReboots(reboots + 1));
    const std::size_t lines = sim.linesReceived();
    EXPECT_EQ(InitialiseChannel(comm, "poke 10 2\n"), 0) << log();
    EXPECT_FALSE(comm.IsRestartPending());
    EXPECT_EQ(send(comm, "poke 10 3\n"), 0) << log();
    const std::vector<std::string> all = sim.lines();
    EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end()),
                ::testing::ElementsAre("poke 10 2", "poke 10 3"));
  }
  EXPECT_EQ(comm.CloseDevice(), 0);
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

  // Crossed by another restart: whoever resumes, its finish does not set the instrument up.
  {
    CInitialisation initialisation(comm);
    ASSERT_EQ(comm.ResumeAfterLoss(), 0);
    ASSERT_TRUE(manager.sendRebootEvent(simEntry()));
    ASSERT_TRUE(eventually([] {
      return Link().restarts.Phase("SN: " + std::string(kSerial)) == RestartPhase::restarted;
    })) << log();
    EXPECT_EQ(onAnotherThread([&] { return comm.ResumeAfterLoss(); }), 0);
    EXPECT_EQ(send(comm, "poke 10 4\n"), movrak::kErrRestartNotInitialized);
    EXPECT_EQ(FinishedWith(initialisation), movrak::kErrRestartNotInitialized);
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
    Link().restarts.Clear();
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
  EXPECT_EQ(comm.DownloadRuntime(file.c_str()), 0) << log();
  EXPECT_EQ(sim.lines().back(), "peek 0");
  EXPECT_TRUE(comm.IsRestartPending());
  EXPECT_EQ(send(comm, "poke 10 2\n"), movrak::kErrRestartNotInitialized);
  EXPECT_EQ(InitialiseChannel(comm), 0);
  EXPECT_EQ(send(comm, "poke 10 3\n"), 0);
  EXPECT_EQ(comm.CloseDevice(), 0);
}

}  // namespace
