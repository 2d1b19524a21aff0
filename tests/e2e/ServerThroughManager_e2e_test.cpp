// The automation server, created through the COM layer from the built library in this
// process, reaches the simulated instrument program through the connection manager
// program: both processes of their own on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "Movrak/IScanCtrl.h"
#include "Pellux/ScanDataPort.h"
#include "Programs.h"
#include "okSim/okSim.h"
#include "platform/com.h"
#include "platform/dynlib.h"
#include "platform/localpipe.h"
#include "testsupport/TestEnv.h"

namespace e2e_test {
namespace {

using platform::com::ComPtr;

// Each test gets its own `brokla` process (its services file, registry and log under tempDir), a
// logger writing to tempDir/com, okSim in its reset state, a configuration file for the data port
// and the automation library opened and registered, so that CreateInstance in this process builds
// the server that reaches the manager over its pipes.
class ServerThroughManagerTest : public testsupport::ZevaTest {
 protected:
  // Runs once for the whole suite; every test asserts s_PortLib first, so a failed initialisation
  // fails each test instead of letting it go on without the port library.
  static void SetUpTestSuite() { s_PortLib = CScanDataPort::InitPortLib(""); }

  // m_Daemon is built in the initialiser list, so Daemon::Prepare has already written the
  // registry, the services file and ZEVA_SERVICES_FILE and `brokla` is already started before the
  // body sets up the server side.
  ServerThroughManagerTest() : m_Daemon(BROKLA_PROGRAM, tempDir(), tempDir() + "/install") {
    // The logging settings go into the registry before CLogger::Open, and ServerLog later reads
    // the file opened here.
    CRegEdit reg(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo");
    reg.WriteInt("DebugLevel", 6);
    reg.WriteInt("EnableTimestamp", 0);
    CLogger::SetDebugLogging(true);
    CLogger::Open((tempDir() + "/com").c_str());
    // The last test changes an okSim setting (okSim_SetPMTReadsVoltage), so each test resets okSim
    // rather than inheriting it.
    okSim_Reset();
    testsupport::writeFile(tempDir() + "/keth.bit", "simulated configuration version=32\n");
    CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\DataPort\\")
        .WriteString("KethConfigFile", tempDir() + "/keth.bit");
    // ADD_FAILURE records the failure but lets the fixture finish, so the test still runs and
    // fails at its first call into the server.
    if (!m_Library.open(MOVRAK_LIBRARY)) ADD_FAILURE() << m_Library.error();
    // Registration makes kScanCtrlProgId resolvable by CreateInstance in each test.
    if (platform::com::RegisterLibrary(MOVRAK_LIBRARY) != platform::com::S_OK)
      ADD_FAILURE() << "registration failed";
  }
  // Members go after this body in reverse order: m_Library, then m_Daemon, whose Program kills
  // `brokla` if a test left it running.
  ~ServerThroughManagerTest() override { CLogger::Close(); }

  // The description of the last COM error, or an empty string when there is none; it is compared
  // exactly below.
  static std::string Description() {
    const auto info = platform::com::GetErrorInfo();
    return info ? info->description : std::string();
  }
  std::string ServerLog() const { return testsupport::readFile(CLogger::m_File.path()); }

  static inline bool s_PortLib = false;
  Daemon m_Daemon;
  platform::DynamicLibrary m_Library;
};

TEST_F(ServerThroughManagerTest, ConnectsToTheInstrumentProgramTheManagerLists) {
  ASSERT_TRUE(s_PortLib);
  // Ready waits for the startup refresh line, as an instrument's announcement made before it is
  // not heard.
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  Instrument instrument(ZEVASIM_PROGRAM, tempDir(), "127.0.0.2", "ZS000101",
                        {"--slide", "2:250000000001", "--nominal-supplies"});
  // WaitServing reads the port from zevasim's "serving a.b.c.d:port" line.
  const auto port = instrument.WaitServing();
  ASSERT_TRUE(port) << instrument.program().Out() << instrument.program().Err();
  // Until the manager logs the instrument, it does not list it, and Connect would fail for that
  // reason instead.
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();

  ComPtr<IScanCtrl> ctrl;
  ASSERT_EQ(platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()), platform::com::S_OK)
      << Description();
  // One the manager does not list is named as not found, not as "no instruments".
  EXPECT_EQ(ctrl->Connect("127.0.0.9_1234"), platform::com::ItfError(513)) << Description();
  EXPECT_EQ(Description(), "The scanner 127.0.0.9_1234 was not found.  Connection failed.");
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK) << Description() << "\n"
                                                                                      << ServerLog() << "\n"
                                                                                      << m_Daemon.Log();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << Description();
  // The server is released before the programs it is connected to are stopped.
  ctrl.reset();
  EXPECT_EQ(instrument.program().Stop(), 0);
  EXPECT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();
}

TEST_F(ServerThroughManagerTest, AConnectAfterTheManagerRestartedSaysHelloAgain) {
  ASSERT_TRUE(s_PortLib);
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  ComPtr<IScanCtrl> ctrl;
  ASSERT_EQ(platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()), platform::com::S_OK)
      << Description();
  // An instrument the manager does not list: the pipes stay open after the enumeration.
  EXPECT_TRUE(platform::com::Failed(ctrl->Connect("127.0.0.9_1")));
  ASSERT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();

  // Same folder and installDir: the log path is the first manager's, which already holds one
  // startup line, so the wait below is for a second one.
  Daemon restarted(BROKLA_PROGRAM, tempDir(), tempDir() + "/install");
  ASSERT_TRUE(restarted.program().Started());
  ASSERT_TRUE(WaitForText(restarted.LogPath(), "Startup REFRESH done; listening for instruments.", 2))
      << restarted.Log();
  Instrument instrument(ZEVASIM_PROGRAM, tempDir(), "127.0.0.3", "ZS000103",
                        {"--slide", "2:250000000001", "--nominal-supplies"});
  const auto port = instrument.WaitServing();
  ASSERT_TRUE(port) << instrument.program().Out() << instrument.program().Err();
  ASSERT_TRUE(WaitForText(restarted.LogPath(), "New Instrument (IP=127.0.0.3")) << restarted.Log();

  // The same ctrl, whose pipes led to the stopped manager, has to reach the restarted one for this
  // to succeed.
  EXPECT_EQ(ctrl->Connect("127.0.0.3_" + std::to_string(*port)), platform::com::S_OK) << Description() << "\n"
                                                                                      << ServerLog();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << Description();
  ctrl.reset();
  EXPECT_EQ(instrument.program().Stop(), 0);
  EXPECT_EQ(restarted.program().Stop(), 0) << restarted.program().Err();
}

TEST_F(ServerThroughManagerTest, AConnectWhoseEventPipeTheManagerClosesFails) {
  ASSERT_TRUE(s_PortLib);
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  Instrument instrument(ZEVASIM_PROGRAM, tempDir(), "127.0.0.2", "ZS000102",
                        {"--slide", "2:250000000001", "--nominal-supplies"});
  const auto port = instrument.WaitServing();
  ASSERT_TRUE(port) << instrument.program().Out() << instrument.program().Err();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  const std::string target = "127.0.0.2_" + std::to_string(*port);

  // Every event channel is taken by a connection that says nothing.
  std::vector<platform::localpipe::Pipe> silent;
  // 14 connections on "eventmon" that never announce anything; the count matches the 14 "Message
  // pipe established." lines awaited next.
  for (int i = 0; i < 14; ++i) {
    silent.push_back(platform::localpipe::Pipe::connect("eventmon", 5s));
    ASSERT_TRUE(silent.back().isOpen()) << i;
  }
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Message pipe established.", 14)) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl;
  ASSERT_EQ(platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()), platform::com::S_OK)
      << Description();
  // The manager closes this server's event pipe, so the Connect fails with interface error 643.
  EXPECT_EQ(ctrl->Connect(target), platform::com::ItfError(643)) << Description();
  // The manager's close meets either the announcement or the check after the first answer.
  const std::string log = ServerLog();
  // Either message is accepted, because which step meets the close depends on timing.
  EXPECT_TRUE(log.find("The Connection Manager closed the event pipe") != std::string::npos ||
              log.find("Error writing event NEW APP to Connection Manager") != std::string::npos)
      << "the server's log does not say why:\n"
      << log;

  // The manager drops them soon; then the application is served whole.
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "no NEW APP within 5 s.", 14)) << m_Daemon.Log();
  // The same ctrl connects once the manager has dropped all 14 silent connections.
  EXPECT_EQ(ctrl->Connect(target), platform::com::S_OK) << Description() << "\n" << ServerLog();
  EXPECT_TRUE(WaitForText(m_Daemon.LogPath(), "Event Monitor Connection Established")) << m_Daemon.Log();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << Description();
  ctrl.reset();
  EXPECT_EQ(instrument.program().Stop(), 0);
  EXPECT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();
}

// An automation client with worker threads, over the manager and instrument programs: a browse
// begun on one thread, which lives on, is read to its end and stopped on a second, and a third
// thread's command is served, not refused as busy.
TEST_F(ServerThroughManagerTest, ABrowseBegunOnOneThreadAndStoppedOnAnotherLeavesTheScannerToAThird) {
  ASSERT_TRUE(s_PortLib);
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  // --homed is added to the options of the other tests here.
  Instrument instrument(ZEVASIM_PROGRAM, tempDir(), "127.0.0.2", "ZS000104",
                        {"--homed", "--slide", "2:250000000001", "--nominal-supplies"});
  const auto port = instrument.WaitServing();
  ASSERT_TRUE(port) << instrument.program().Out() << instrument.program().Err();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl;
  ASSERT_EQ(platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()), platform::com::S_OK)
      << Description();
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK) << Description();

  // The thread that begins the browse stays alive, blocked, until the test ends.
  struct Starter {
    // Carries the browse's outcome from the starting thread; its wait is bounded by kProgramWait.
    std::promise<std::string> started;
    std::promise<void> leave;
    std::thread thread;
    // If an ASSERT ends the test early, this releases and joins the thread, since a joinable
    // std::thread being destroyed calls std::terminate; after the explicit join at the end,
    // joinable is false, so leave is not set twice.
    ~Starter() {
      if (thread.joinable()) {
        leave.set_value();
        thread.join();
      }
    }
  } starter;
  // "ok", or "error <code>: <description>", so that an expected string compares every result in
  // one go.
  const auto outcome = [](platform::com::HRESULT hr) {
    return platform::com::Succeeded(hr)
               ? std::string("ok")
               : "error " + std::to_string(platform::com::HResultCode(hr)) + ": " + Description();
  };
  // StartBrowseCarousel(1, 3, 0) runs on this thread, which then stays blocked and alive until
  // leave is set.
  starter.thread = std::thread([&] {
    starter.started.set_value(outcome(ctrl->StartBrowseCarousel(1, 3, 0)));
    starter.leave.get_future().wait();
  });
  auto started = starter.started.get_future();
  // A hang fails the test after kProgramWait instead of blocking it.
  ASSERT_EQ(started.wait_for(kProgramWait), std::future_status::ready);
  ASSERT_EQ(started.get(), "ok") << ServerLog();

  auto read = std::async(std::launch::async, [&] {
    std::string seen;
    for (int slot = 1; slot <= 3; ++slot) {
      // -1 shows up in the text if the call leaves chip unset.
      IScanCtrl::BOOL32 chip = -1;
      const std::string result = outcome(ctrl->GetBrowseCarouselInfo(slot, &chip, nullptr, nullptr));
      // Slots 1 to 3 are expected to give "010": only slot 2, the one given to --slide, reports 1.
      seen += result == "ok" ? std::to_string(chip) : result;
    }
    return seen + " stop " + outcome(ctrl->StopBrowseCarousel());
  });
  ASSERT_EQ(read.wait_for(kProgramWait), std::future_status::ready);
  EXPECT_EQ(read.get(), "010 stop ok") << ServerLog();

  // A third thread, after the browse was stopped on the second: its command has to be served, not
  // refused as busy.
  auto third = std::async(std::launch::async, [&] {
    IScanCtrl::BOOL32 closed = -1;
    return outcome(ctrl->IsDoorClosed(&closed));
  });
  ASSERT_EQ(third.wait_for(kProgramWait), std::future_status::ready);
  EXPECT_EQ(third.get(), "ok") << ServerLog();
  // Released and joined before Disconnect, so the browse's thread is gone when the connection
  // ends.
  starter.leave.set_value();
  starter.thread.join();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << Description();
  ctrl.reset();
  EXPECT_EQ(instrument.program().Stop(), 0);
  EXPECT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();
}

// An automation client set the instrument up; the instrument program is then ended and
// started again with the same command (set up at its first start), as its power is cycled.
// It comes back with nothing set up: the client's next Connect shows it awaiting an
// initialisation, and a slide is not loaded until one.
TEST_F(ServerThroughManagerTest, AnInstrumentStartedAgainWithTheSameCommandAwaitsAnInitialisation) {
  ASSERT_TRUE(s_PortLib);
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<std::string> command{"--ready", "--homed", "--slide", "2:250000000001",
                                         "--nominal-supplies"};
  // Held in an optional so the instrument can be destroyed and built again in the same place.
  std::optional<Instrument> instrument(std::in_place, ZEVASIM_PROGRAM, tempDir(), "127.0.0.2", "ZS000105",
                                       command);
  const auto port = instrument->WaitServing();
  ASSERT_TRUE(port) << instrument->program().Out() << instrument->program().Err();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  const std::string target = "127.0.0.2_" + std::to_string(*port);
  ComPtr<IScanCtrl> ctrl;
  ASSERT_EQ(platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()), platform::com::S_OK)
      << Description();
  ASSERT_EQ(ctrl->Connect(target), platform::com::S_OK) << Description();
  okSim_SetPMTReadsVoltage(1);  // the tubes take the voltages the initialisation sets
  ASSERT_EQ(ctrl->InitializeSync(), platform::com::S_OK) << Description() << "\n" << ServerLog();
  ASSERT_EQ(ctrl->Disconnect(), platform::com::S_OK) << Description();

  // SIGKILL as a power loss; reset then destroys the object, whose destructor does not signal
  // again as the process has ended.
  instrument->program().Kill();
  instrument.reset();
  // *port makes the new process serve the same port, so target stays valid.
  instrument.emplace(ZEVASIM_PROGRAM, tempDir(), "127.0.0.2", "ZS000105", command, *port);
  // Comparing with the optional `port` checks the port, not just that it came up serving.
  ASSERT_EQ(instrument->WaitServing(), port) << instrument->program().Out() << instrument->program().Err();

  ASSERT_EQ(ctrl->Connect(target), platform::com::S_OK) << Description() << "\n" << ServerLog();
  // Preset to kStateError, so the expected kStateOffline has to come from get_ScannerState.
  tagScannerState state = kStateError;
  std::string text;
  EXPECT_EQ(ctrl->get_ScannerState(&state), platform::com::S_OK);
  EXPECT_EQ(ctrl->get_StatusMsg(&text), platform::com::S_OK);
  EXPECT_EQ(state, kStateOffline) << text << "\n" << ServerLog();
  // Without an initialisation since the restart, loading slot 2 is refused with interface error
  // 661.
  EXPECT_EQ(ctrl->LoadChip(1, 2), platform::com::ItfError(661)) << Description();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << Description();
  ctrl.reset();
  EXPECT_EQ(instrument->program().Stop(), 0);
  EXPECT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();
}

}  // namespace
}  // namespace e2e_test
