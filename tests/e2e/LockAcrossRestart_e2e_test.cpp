// A lock outlives a restart of the connection manager while its holder lives: with the
// manager, the simulated instrument and another application as programs of their own,
// the application that asks at once after the restart is refused as "in use", and the
// holder takes its lock back, whichever of the two asks first; the automation server's
// relinker in this process takes its lock back the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "BroklaProtocol/BroklaAppMessage.h"
#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "Movrak/IScanCtrl.h"
#include "Pellux/ScanDataPort.h"
#include "Programs.h"
#include "okSim/okSim.h"
#include "platform/com.h"
#include "platform/dynlib.h"
#include "platform/localpipe.h"
#include "platform/net.h"
#include "testsupport/TestEnv.h"

namespace e2e_test {
namespace {

using platform::com::ComPtr;
using platform::localpipe::Pipe;

constexpr const char* kAddress = "127.0.0.2";

CBroklaAppMessage Message(int type, const std::vector<std::uint8_t>& data) {
  CBroklaAppMessage m;
  m.SetType(type);
  m.SetData(0, data.data(), static_cast<int>(data.size()));
  m.SetDataLength(static_cast<int>(data.size()));
  return m;
}

std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// This process as an application that holds a lock, speaking to the manager as the link's
// relinker does: hello with its process id, enumeration, one lock request.
class PipeHolder {
 public:
  // Connected and said hello to; false when the manager did not answer.
  bool Hello() {
    m_Pipe = Pipe::connect(brokla::kAppPipe, 5s);
    const auto pid = static_cast<std::uint32_t>(platform::localpipe::currentProcessId());
    return m_Pipe.isOpen() && Request(brokla::kMsgHello, Le32(pid)).has_value();
  }
  // The id the manager lists the instrument at kAddress under.
  std::optional<std::uint32_t> Find() {
    const auto listing = Request(brokla::kMsgEnumerate, {});
    if (!listing) return std::nullopt;
    const auto address = platform::net::parseAddress(kAddress);
    for (int at = 0; at + brokla::kInstrumentEntrySize <= listing->GetDataLength();
         at += brokla::kInstrumentEntrySize)
      if (auto e = brokla::ParseInstrumentEntry(
              listing->GetWire().subspan(static_cast<std::size_t>(2 + at), brokla::kInstrumentEntrySize));
          e && e->address == *address)
        return e->id;
    return std::nullopt;
  }
  // The lock request's counts before and after.
  std::optional<std::pair<int, int>> Lock(std::uint32_t id) {
    std::vector<std::uint8_t> data = Le32(id);
    data.push_back(brokla::kLockOpLock);
    const auto reply = Request(brokla::kMsgLock, data);
    if (!reply || reply->GetDataLength() < 7 || reply->GetDataU32(0) != id || reply->GetDataByte(4) != 0)
      return std::nullopt;
    return std::pair<int, int>{reply->GetDataByte(5), reply->GetDataByte(6)};
  }

 private:
  std::optional<CBroklaAppMessage> Request(int type, const std::vector<std::uint8_t>& data) {
    if (!m_Pipe.write(Message(type, data).GetWire(), 5s)) return std::nullopt;
    std::vector<std::uint8_t> buffer(1024);
    const auto r = m_Pipe.read(buffer, 10s);
    CBroklaAppMessage reply;
    if (!r.ok() || !reply.Assign({buffer.data(), r.size}) || reply.GetType() != type) return std::nullopt;
    return reply;
  }
  Pipe m_Pipe;
};

class LockAcrossRestartTest : public testsupport::ZevaTest {
 protected:
  static void SetUpTestSuite() { s_PortLib = CScanDataPort::InitPortLib(""); }

  LockAcrossRestartTest() : m_Daemon(BROKLA_PROGRAM, tempDir(), tempDir() + "/install") {
    // A manager started again asks the instrument's address who is there, as one on a
    // real network asks the instruments' subnet: it lists the instrument again.
    const auto at = platform::net::parseAddress(kAddress);
    CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\Brokla")
        .WriteInt("BCastAddr", static_cast<int>(*at));
  }

  // The manager and the instrument, listed.
  void StartPrograms() {
    ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
    m_Instrument = std::make_unique<Instrument>(
        ZEVASIM_PROGRAM, tempDir(), kAddress, "ZS000201",
        std::vector<std::string>{"--slide", "2:250000000001", "--nominal-supplies"});
    m_Port = m_Instrument->WaitServing();
    ASSERT_TRUE(m_Port) << m_Instrument->program().Out() << m_Instrument->program().Err();
    ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), std::string("New Instrument (IP=") + kAddress))
        << m_Daemon.Log();
  }

  // Stops the manager that runs and starts it again; it has listed the instrument again.
  void RestartManager() {
    Program& running = m_Restarted ? *m_Restarted : m_Daemon.program();
    ASSERT_EQ(running.Stop(), 0) << running.Err();
    const int identified = CountText(m_Daemon.LogPath(), std::string("Identified Itself (IP=") + kAddress);
    m_Restarted.reset();
    m_Restarted = std::make_unique<Program>("brokla-" + std::to_string(++m_Starts),
                                            std::vector<std::string>{BROKLA_PROGRAM}, tempDir());
    ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Startup REFRESH done; listening for instruments.", m_Starts))
        << m_Daemon.Log();
    ASSERT_TRUE(
        WaitForText(m_Daemon.LogPath(), std::string("Identified Itself (IP=") + kAddress, identified + 1))
        << m_Daemon.Log();
  }

  // Another application asks for the lock: "locked" or "refused".
  std::string OtherAsks() {
    m_Others.push_back(std::make_unique<Program>(
        "lock-holder-" + std::to_string(m_Others.size() + 1),
        std::vector<std::string>{LOCK_HOLDER_PROGRAM, "--address", kAddress}, tempDir()));
    Program& other = *m_Others.back();
    if (!other.WaitForOutput("lock holder: ")) return "no answer: " + other.Err();
    const std::string out = other.Out();
    return out.find("lock holder: locked") != std::string::npos ? "locked" : "refused";
  }

  static inline bool s_PortLib = false;
  Daemon m_Daemon;
  std::unique_ptr<Instrument> m_Instrument;
  std::optional<std::uint16_t> m_Port;
  std::unique_ptr<Program> m_Restarted;
  int m_Starts = 1;
  std::vector<std::unique_ptr<Program>> m_Others;
};

TEST_F(LockAcrossRestartTest, AnotherApplicationIsRefusedWhileTheHolderTakesItsLockBack) {
  ASSERT_NO_FATAL_FAILURE(StartPrograms());
  PipeHolder holder;
  ASSERT_TRUE(holder.Hello());
  auto id = holder.Find();
  ASSERT_TRUE(id) << m_Daemon.Log();
  ASSERT_EQ(holder.Lock(*id), (std::pair<int, int>{0, 1}));

  for (const bool otherFirst : {true, false}) {
    SCOPED_TRACE(otherFirst ? "the other application asks first" : "the holder asks first");
    ASSERT_NO_FATAL_FAILURE(RestartManager());
    if (otherFirst) {
      EXPECT_EQ(OtherAsks(), "refused") << m_Daemon.Log();
    }
    // As the relinker does it: the lock is held again when the count is one more than before.
    ASSERT_TRUE(holder.Hello()) << m_Daemon.Log();
    id = holder.Find();
    ASSERT_TRUE(id) << m_Daemon.Log();
    EXPECT_EQ(holder.Lock(*id), (std::pair<int, int>{0, 1})) << m_Daemon.Log();
    EXPECT_EQ(OtherAsks(), "refused") << m_Daemon.Log();
  }
  for (auto& other : m_Others) EXPECT_EQ(other->Stop(), 0) << other->Err();
  EXPECT_EQ(m_Restarted->Stop(), 0) << m_Restarted->Err();
  EXPECT_EQ(m_Instrument->program().Stop(), 0);
}

TEST_F(LockAcrossRestartTest, TheAutomationServerTakesItsLockBackBeforeAnotherApplicationGetsIt) {
  ASSERT_TRUE(s_PortLib);
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo").WriteInt("DebugLevel", 6);
  CLogger::SetDebugLogging(true);
  CLogger::Open((tempDir() + "/com").c_str());
  okSim_Reset();
  testsupport::writeFile(tempDir() + "/keth.bit", "simulated configuration version=32\n");
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\DataPort\\")
      .WriteString("KethConfigFile", tempDir() + "/keth.bit");
  platform::DynamicLibrary library;
  ASSERT_TRUE(library.open(MOVRAK_LIBRARY)) << library.error();
  ASSERT_EQ(platform::com::RegisterLibrary(MOVRAK_LIBRARY), platform::com::S_OK);

  ASSERT_NO_FATAL_FAILURE(StartPrograms());
  {
    ComPtr<IScanCtrl> ctrl;
    ASSERT_EQ(platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()),
              platform::com::S_OK);
    ASSERT_EQ(ctrl->Connect(std::string(kAddress) + "_" + std::to_string(*m_Port)), platform::com::S_OK)
        << testsupport::readFile(CLogger::m_File.path());
    ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "LOCK Request from Application")) << m_Daemon.Log();

    ASSERT_NO_FATAL_FAILURE(RestartManager());
    // Asked at once: whether before or after the relinker, it does not get the instrument.
    EXPECT_EQ(OtherAsks(), "refused") << m_Daemon.Log();
    EXPECT_TRUE(WaitForText(CLogger::m_File.path(), "Took the lock of the scanner"))
        << testsupport::readFile(CLogger::m_File.path()) << m_Daemon.Log();
    EXPECT_EQ(OtherAsks(), "refused") << m_Daemon.Log();
    EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK);
  }
  CLogger::Close();
  for (auto& other : m_Others) EXPECT_EQ(other->Stop(), 0) << other->Err();
  EXPECT_EQ(m_Restarted->Stop(), 0) << m_Restarted->Err();
  EXPECT_EQ(m_Instrument->program().Stop(), 0);
}

}  // namespace
}  // namespace e2e_test
