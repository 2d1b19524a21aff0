// A carousel run of several slides across processes on loopback: the connection manager
// and the simulated instrument are programs of their own; the automation server (from
// the built library), the board and the run manager are in this process. Every pixel of
// every image, the run report and the scan history are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "CarouselE2eFixture.h"
#include "CarouselRunFixture.h"
#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Programs.h"
#include "RunTestSupport.h"
#include "okSim/okSim.h"
#include "platform/files.h"
#include "platform/localpipe.h"
#include "run/RunStatus.h"
#include "run/ScanDataProc.h"
#include "testsupport/TestEnv.h"

namespace e2e_test {
namespace {

using lumetra_test::ProgressWindow;
using testing::HasSubstr;
using testing::Not;

// A region of a slide's real size (25 x 10 mm at 5 um: 5000 pixels by 2000 lines a
// channel) from the instrument program through the board, the data path and the merge:
// the image is the slide, every pixel of it.
TEST_F(CarouselRunE2eTest, ARegionOfRealSizeIsTheSlideEveryPixel) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  m_nRegionWidth = 25000;
  m_nRegionHeight = 10000;
  const int rows = m_nRegionHeight / kMicrons;
  const std::vector<Slide> slides = {{3, "250000000003"}};
  // As the instrument, the board holds back what the port cannot take (80 MB in all).
  okSim_SetScanBuffer(16L * 1024 * 1024);
  const auto port = StartInstrument(slides, 0, rows);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();

  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK)
      << description() << log();
  const auto config = MakeRunConfig(3, 3, {3});
  ProgressWindow window;
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(0)) << window.Transcript() << log();
  const auto files = window.ScanFiles();
  ASSERT_EQ(files.size(), 1u) << window.Transcript();
  EXPECT_EQ(files[0].lines, rows);
  ExpectExactImage(files[0].fileName, run.darkRed, run.darkGreen);
  okSim_SetScanBuffer(0);
}

TEST_F(CarouselRunE2eTest, ThreeBarcodedSlidesGiveExactImagesTheReportAndTheHistory) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {4, "250000000004"}};
  const auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();

  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK)
      << description() << log();
  const auto config = MakeRunConfig(1, 4, {1, 2, 4});
  ProgressWindow window;  // outlives the run manager, whose threads talk to it
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(0)) << window.Transcript() << log();

  for (const auto& line : window.Lines()) EXPECT_LE(line.kind, 3) << line.text << "\n" << window.Transcript();
  EXPECT_EQ(window.TotalSlides(), 3);
  EXPECT_EQ(window.SlidesCompleted(), 3);
  const auto files = window.ScanFiles();
  ASSERT_EQ(files.size(), slides.size()) << window.Transcript();
  for (std::size_t i = 0; i < slides.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s_SLOT%02d_S01.tif", slides[i].barcode.c_str(), slides[i].slot);
    EXPECT_EQ(files[i].fileName, outDir() + name);
    EXPECT_EQ(files[i].barcode, slides[i].barcode);
    EXPECT_EQ(files[i].slot, slides[i].slot);
    EXPECT_EQ(files[i].lines, kLines);
    ExpectExactImage(files[i].fileName, run.darkRed, run.darkGreen);
  }

  // The report tells each slide's story in order, nothing alarming; its page was made.
  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  std::size_t at = xml.find("Total number of slide(s) detected: 3.");
  EXPECT_NE(at, std::string::npos) << xml;
  for (const auto& file : files)
    for (const std::string& entry : {"Slot " + std::to_string(file.slot) + " ----------------",
                                     "Scanned image: " + file.fileName, std::string("Scan completed.")}) {
      at = at == std::string::npos ? at : xml.find(entry, at);
      EXPECT_NE(at, std::string::npos) << entry << "\n" << xml;
    }
  for (const char* category : {"WARNING", "ERROR", "ATTENTION1", "ATTENTION2", "ATTENTION3"})
    EXPECT_THAT(xml, testing::Not(HasSubstr("category=\"" + std::string(category) + "\""))) << xml;
  EXPECT_EQ(window.HtmlPath(), reportDir() + "/CarouselRunLog.htm");
  EXPECT_THAT(testsupport::readFile(window.HtmlPath()), HasSubstr("TARSEL SCANNER -- CAROUSEL REPORT LOG"));

  // The scan history: one line per slide, each with its barcode and success.
  const auto history = HistoryRecords(kSerial);
  ASSERT_EQ(history.size(), slides.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    EXPECT_THAT(history[i], testing::Contains(slides[i].barcode));
    EXPECT_THAT(history[i], testing::Contains("Success"));
  }

  EXPECT_EQ(m_Instrument->program().Stop(), 0);
  EXPECT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();
}

TEST_F(CarouselRunE2eTest, AnInstrumentGoneMidScanEndsTheRunWithoutAPartImageAndTheNextRunWorks) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}};
  auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  {
    ComPtr<IScanCtrl> ctrl = create();
    ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK)
        << description() << log();
    const auto config = MakeRunConfig(1, 2, {1, 2});
    ProgressWindow window;
    // The instrument's process dies as the first slide's data starts to flow.
    bool killed = false;
    window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t) {
      if (message != lumetra::run::WM_SCANDATA_PROGRESS || killed || code != lumetra::run::kScanDataStarted)
        return;
      killed = true;
      m_Instrument->program().Kill();
    };
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ctrl->Disconnect();
    ASSERT_TRUE(killed) << window.Transcript();
    ASSERT_TRUE(run.code) << window.Transcript() << log();
    // The operator is told why: the server's text for a lost connection, as an error.
    std::string errors;
    for (const auto& line : window.Lines())
      if (line.kind == 5) errors += line.text + "\n";
    EXPECT_THAT(errors,
                HasSubstr("A connection to the scanner has been lost or has not been established yet."))
        << window.Transcript();
    // The board here goes on sending when the instrument is gone, so which step meets the
    // dead link first depends on whether the first scan's data were all in by then. Either
    // way it is the first slide's: that slide fails and the second is not reached (not
    // failed to load). When the scan's end met it, the run ends at once (code 1); a scan
    // that failed before it started leaves the run to its end, where the carousel cannot be
    // ejected (code 2). Either way the end code goes with its text.
    EXPECT_THAT(errors, HasSubstr("Slide failed in slot(#): 1.\nSlide not reached in slot(#): 2.\n"))
        << window.Transcript();
    EXPECT_THAT(errors, testing::Not(HasSubstr("Failed to load the chip."))) << window.Transcript();
    if (*run.code == 1) {
      EXPECT_THAT(errors, testing::Not(HasSubstr("Failed to eject the chip."))) << window.Transcript();
    } else {
      EXPECT_EQ(*run.code, 2) << window.Transcript();
      EXPECT_THAT(errors, HasSubstr("Failed to eject the chip.")) << window.Transcript();
    }
    // No image, or a whole one: never a part.
    for (const auto& entry : std::filesystem::directory_iterator(outDir())) {
      SCOPED_TRACE(entry.path().string());
      ExpectExactImage(entry.path().string(), run.darkRed, run.darkGreen);
    }
    std::filesystem::remove_all(outDir());
    std::filesystem::create_directories(outDir());
  }

  // The instrument back (a new process, where it was), the next run works.
  port = StartInstrument(slides, *port);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Instrument (127.0.0.2)")) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK)
      << description() << log();
  // Restarted, it is initialised first, as the window does when it connects.
  ASSERT_EQ(ctrl->InitializeSync(), platform::com::S_OK) << description() << log();
  const auto config = MakeRunConfig(1, 2, {1, 2});
  ProgressWindow window;
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ExpectWholeImages(run, window, slides.size());
}

// An automation client turns the carousel of the instrument program by a count: one beyond the
// slots its FLASH gives (12 here) is refused with 600 and never reaches the instrument, which
// turns by the counts it has.
TEST_F(CarouselRunE2eTest, ACarouselTurnBeyondTheInstrumentsSlotsNeverReachesIt) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const auto port = StartInstrument({{1, "250000000001"}});
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK)
      << description() << log();
  const LONG counts[] = {13, -13, 13000, std::numeric_limits<LONG>::max()};
  for (const LONG count : counts) {
    SCOPED_TRACE(count);
    EXPECT_EQ(ctrl->AdvanceCarousel(kCounterClockwise, count), Itf(600)) << description();
  }
  EXPECT_EQ(ctrl->AdvanceCarousel(kCounterClockwise, 12), platform::com::S_OK) << description() << log();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK);
  const std::string commands = testsupport::readFile(m_InstrumentLog);
  EXPECT_EQ(CountText(m_InstrumentLog, "movemotor 0x6000001"), 1) << commands;
  EXPECT_THAT(commands, HasSubstr("movemotor 0x6000001 0x1 0x0 12\n")) << commands;
}

// An automation client process sets one instrument program up, lets it go and connects to
// another one, powered on and never set up: it is shown awaiting its initialization (not the
// first one's Ready), and an initialisation sets it up.
TEST_F(CarouselRunE2eTest, AClientMovedToAnotherInstrumentIsShownItAwaitsItsInitialization) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const auto port = StartInstrument({{1, "250000000001"}});
  ASSERT_TRUE(port);
  Instrument other(ZEVASIM_PROGRAM, tempDir(), "127.0.0.3", "ZS000102", {"--ready", "--nominal-supplies"});
  const auto otherPort = other.WaitServing();
  ASSERT_TRUE(otherPort) << other.program().Out() << other.program().Err();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.3")) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect("127.0.0.2_" + std::to_string(*port)), platform::com::S_OK)
      << description() << log();
  ASSERT_EQ(ctrl->InitializeSync(), platform::com::S_OK) << description() << log();
  ASSERT_EQ(ctrl->Disconnect(), platform::com::S_OK);

  ASSERT_EQ(ctrl->Connect("127.0.0.3_" + std::to_string(*otherPort)), platform::com::S_OK)
      << description() << log();
  tagScannerState state = kStateError;
  std::string text;
  EXPECT_EQ(ctrl->get_ScannerState(&state), platform::com::S_OK);
  EXPECT_EQ(ctrl->get_StatusMsg(&text), platform::com::S_OK);
  EXPECT_EQ(state, kStateOffline);
  EXPECT_THAT(text, testing::StartsWith("Scanner Offline (or awaiting initialization)."));
  ASSERT_EQ(ctrl->InitializeSync(), platform::com::S_OK) << description() << log();
  EXPECT_EQ(ctrl->get_ScannerState(&state), platform::com::S_OK);
  EXPECT_EQ(state, kStateReady);
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK);
  EXPECT_EQ(other.program().Stop(), 0);
}

// ---- Faults across processes ----------------------------------------------------------------

// The fault runs: an instrument started with faults of its own, the connection manager
// killed and started again, another application holding the instrument's lock.
class CarouselFaultE2eTest : public CarouselRunE2eTest {
 protected:
  static constexpr const char* kLostText =
      "A connection to the scanner has been lost or has not been established yet.";
  // A slot's report line for a scan that ended while no connection manager ran.
  static constexpr const char* kUncheckedEndText =
      "The scanner's state at the end of the scan could not be checked because the Connection Manager "
      "was not running.";

  static std::string ConnectString(std::uint16_t port) { return "127.0.0.2_" + std::to_string(port); }

  static std::string LinesOfKind(const ProgressWindow& window, int kind) {
    std::string text;
    for (const auto& line : window.Lines())
      if (line.kind == kind) text += line.text + "\n";
    return text;
  }

  // What a cut-short run leaves in the output folder: whole images or nothing.
  void ExpectNoPartImage(const RunResult& run) {
    for (const auto& entry : std::filesystem::directory_iterator(outDir())) {
      SCOPED_TRACE(entry.path().string());
      ExpectExactImage(entry.path().string(), run.darkRed, run.darkGreen);
    }
  }

  // A new automation object connected to a new instrument holding `slides`, Ready and its
  // run marked, as the window has them before a run. Time moves only as the test drives it.
  void ReadyForARun(const std::vector<Slide>& slides, std::uint16_t* port, ComPtr<IScanCtrl>* ctrl) {
    ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
    const auto started = StartInstrument(slides);
    ASSERT_TRUE(started);
    *port = *started;
    ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
    *ctrl = create();
    ASSERT_EQ((*ctrl)->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
    clock_->setAutoAdvance(false);
    auto initialised = std::async(std::launch::async, [&] { return (*ctrl)->InitializeSync(); });
    driveUntilReady(initialised);
    ASSERT_EQ(initialised.get(), platform::com::S_OK) << description() << log();
    ASSERT_EQ((*ctrl)->OnStartExitCarouselRun(1), platform::com::S_OK);
  }

  // A whole run of `slides` on a new automation object connected to `port`: every image
  // exact. The output folder is emptied first. An instrument that restarted since it was last
  // initialised is initialised first (nothing else may use it).
  void ExpectWholeRun(std::uint16_t port, const std::vector<Slide>& slides, bool initialiseFirst = false) {
    std::filesystem::remove_all(outDir());
    std::filesystem::create_directories(outDir());
    ComPtr<IScanCtrl> ctrl = create();
    ASSERT_EQ(ctrl->Connect(ConnectString(port)), platform::com::S_OK) << description() << log();
    if (initialiseFirst) {
      ASSERT_EQ(ctrl->InitializeSync(), platform::com::S_OK) << description() << log();
    }
    std::vector<int> slots;
    for (const Slide& slide : slides) slots.push_back(slide.slot);
    const auto config = MakeRunConfig(slots.front(), slots.back(), slots);
    ProgressWindow window;
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ctrl->Disconnect();
    ExpectWholeImages(run, window, slides.size());
  }
};

// Runs `action` once, on a thread of its own, when the data of the run's `nth` scan start
// to flow; the window goes on handling the run's messages meanwhile. Made before the
// window it watches, so that the window (and its calls into this) ends first.
class AtScanData {
 public:
  AtScanData(int nth, std::function<void()> action) : m_nNth(nth), m_Action(std::move(action)) {}
  void Watch(ProgressWindow& window) {
    window.OnMessage = [this](unsigned message, std::uintptr_t code, std::intptr_t) {
      if (message != lumetra::run::WM_SCANDATA_PROGRESS || code != lumetra::run::kScanDataStarted) return;
      if (++m_nSeen == m_nNth) m_Thread = std::thread(m_Action);
    };
  }
  ~AtScanData() { Join(); }
  AtScanData(const AtScanData&) = delete;
  AtScanData& operator=(const AtScanData&) = delete;
  // Until the action is done; false when it never started.
  bool Join() {
    if (!m_Thread.joinable()) return false;
    m_Thread.join();
    return true;
  }

 private:
  int m_nNth;
  std::function<void()> m_Action;
  int m_nSeen = 0;  // on the window's thread only
  std::thread m_Thread;
};

// Something takes the run report's place as the first slide's data flows: a FIFO nobody
// reads, or a folder. The window writes the report: it neither waits on the FIFO nor meets
// an exception, every line still reaches it, the run ends whole, and its end says the
// report is incomplete and why.
TEST_F(CarouselFaultE2eTest, ThingsInTheReportsPlaceNeitherFreezeNorBreakTheRun) {
  struct Case {
    const char* name;
    bool fifo;
    int error;
  };
  const Case cases[] = {{"a FIFO", true, ENODEV}, {"a folder", false, EISDIR}};
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}};
  const auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  const std::string xml = reportDir() + "/CarouselRunLog.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(outDir());
    std::filesystem::create_directories(outDir());
    ComPtr<IScanCtrl> ctrl = create();
    ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
    const auto config = MakeRunConfig(1, 2, {1, 2});
    ProgressWindow window;
    bool made = false;
    window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t) {
      if (made || message != lumetra::run::WM_SCANDATA_PROGRESS || code != lumetra::run::kScanDataStarted)
        return;
      std::filesystem::remove(xml);
      made = c.fifo ? ::mkfifo(xml.c_str(), 0600) == 0 : std::filesystem::create_directory(xml);
    };
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ctrl->Disconnect();
    ASSERT_TRUE(made) << window.Transcript();
    ExpectWholeImages(run, window, slides.size());
    EXPECT_THAT(LinesOfKind(window, 1), HasSubstr(lumetra_test::StatusText(9937))) << window.Transcript();
    EXPECT_THAT(window.StatusText(), HasSubstr("The run report '" + xml + "' is incomplete: "))
        << window.StatusText();
    EXPECT_THAT(window.StatusText(),
                HasSubstr(" entries could not be written (" + platform::fileErrorText(c.error) + ")."));
    EXPECT_THAT(LinesOfKind(window, 2), HasSubstr("Slot 2 ----------------")) << window.Transcript();
    std::filesystem::remove_all(xml);
  }
}

TEST_F(CarouselFaultE2eTest, AnInstrumentRebootedOntoANewPortEndsTheRunKeepsTheScannedSlideAndIsFoundThere) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}};
  // The second scan's start reboots the controller, which comes back on another port.
  const auto port =
      StartInstrument(slides, 0, kLines, {"--fault", "startscan:delay:0:1", "--fault", "startscan:reboot:1"});
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  {
    ComPtr<IScanCtrl> ctrl = create();
    ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
    const auto config = MakeRunConfig(1, 2, {1, 2});
    ProgressWindow window;
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ctrl->Disconnect();
    ASSERT_TRUE(m_Instrument->program().WaitForOutput("zevasim: rebooted, serving"))
        << m_Instrument->program().Out();
    // The scan's next command finds the connection ended. When the manager's reboot event has
    // come by then, the link reads it first and refuses the command for the restart (this run
    // was begun without the window's mark, so outside a run); else the link goes on to where
    // the instrument was, which refuses it, and the scan fails as for a lost connection. The
    // carousel's eject then reaches the instrument at its new port (code 1), or fails (code 2).
    // Either way the end code goes with its text.
    ASSERT_TRUE(run.code) << window.Transcript() << log();
    EXPECT_THAT(LinesOfKind(window, 5),
                testing::AnyOf(HasSubstr(kLostText), HasSubstr("The scanner restarted and has not been "
                                                               "initialized since.")))
        << window.Transcript();
    if (*run.code == 1) {
      EXPECT_THAT(LinesOfKind(window, 5), testing::Not(HasSubstr("Failed to eject the chip.")))
          << window.Transcript();
    } else {
      EXPECT_EQ(*run.code, 2) << window.Transcript();
      EXPECT_THAT(LinesOfKind(window, 5), HasSubstr("Failed to eject the chip.")) << window.Transcript();
    }
    // The first slide's image stays whole; the second is whole or not there.
    const auto files = window.ScanFiles();
    ASSERT_EQ(files.size(), 2u) << window.Transcript();
    ExpectExactImage(files[0].fileName, run.darkRed, run.darkGreen);
    ExpectNoPartImage(run);
    const auto history = HistoryRecords(kSerial);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_THAT(history[0], testing::Contains("Success"));
    EXPECT_THAT(history[1], testing::Contains("Failed"));
  }

  // The connection manager took the new port from the instrument and passed the boot on.
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Soft-booted Instrument (IP=127.0.0.2)")) << m_Daemon.Log();
  std::smatch m;
  const std::string out = m_Instrument->program().Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("rebooted, serving [0-9.]+:([0-9]+)"))) << out;
  const auto moved = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  ASSERT_NE(moved, *port);
  // The next run finds it there, through the connection manager, once it is initialised: it
  // restarted to get there.
  ExpectWholeRun(moved, slides, true);
}

TEST_F(CarouselFaultE2eTest, AConnectionManagerKilledAndRestartedMidRunLetsTheRunFinishAndTheNextOneConnect) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}};
  const auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  // The restarted manager's identify broadcast reaches the instrument (on a real network
  // it goes to the instruments' subnet), so that it learns of it again.
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\Brokla")
      .WriteInt("BCastAddr", static_cast<int>(0x7F000002));
  std::optional<Program> restarted;
  {
    ComPtr<IScanCtrl> ctrl = create();
    ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
    const auto config = MakeRunConfig(1, 2, {1, 2});
    // As the first slide's data flows, the manager dies and is started again.
    AtScanData fault(1, [&] {
      m_Daemon.program().Kill();
      restarted.emplace("brokla-restarted", std::vector<std::string>{BROKLA_PROGRAM}, tempDir());
    });
    ProgressWindow window;
    fault.Watch(window);
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ASSERT_TRUE(fault.Join()) << window.Transcript();
    ctrl->Disconnect();
    // The run holds the instrument already: it needs the manager no more until it lets go.
    ExpectWholeImages(run, window, slides.size());
    // The end of a scan asks the manager for the instrument's status: it waits for the
    // link to reach the new one, or finds none, and neither is an error of the scan (none
    // found is a warning in the report).
    for (const auto& line : window.Lines()) {
      if (line.text == kUncheckedEndText) continue;
      EXPECT_LE(line.kind, 3) << line.text << "\n" << window.Transcript();
    }
    const std::string xml = testsupport::readFile(window.XmlPath());
    EXPECT_THAT(xml, testing::Not(HasSubstr("Error ending scan"))) << xml;
  }
  ASSERT_TRUE(restarted && restarted->Started());
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Processing the startup REFRESH request", 2))
      << m_Daemon.Log() << restarted->Err();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument has Identified Itself (IP=127.0.0.2"))
      << m_Daemon.Log();
  ExpectWholeRun(*port, slides);
  EXPECT_EQ(restarted->Stop(), 0) << restarted->Err();
}

// The connection manager stopped mid-run and not started again: the run holds the
// instrument and goes on; no image is called an error for it, but the report entry of
// each slide whose scan ended without it says that the scan's end could not be checked.
TEST_F(CarouselFaultE2eTest, AConnectionManagerStoppedMidRunLetsTheRunCompleteWithoutErrors) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}};
  const auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
  AtScanData fault(1, [&] { EXPECT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err(); });
  ProgressWindow window;
  fault.Watch(window);
  const RunResult run = RunCarousel(*ctrl, *MakeRunConfig(1, 3, {1, 2, 3}), window);
  ASSERT_TRUE(fault.Join()) << window.Transcript();
  ExpectWholeImages(run, window, slides.size());
  // The slots whose entry says it: its warning comes after the slot's header and before
  // its "Scan completed.".
  static const std::regex kHeader("Slot ([0-9]+) -+\r\n");
  std::vector<int> unchecked;
  int slot = 0;
  bool pending = false;
  for (const auto& line : window.Lines()) {
    std::smatch m;
    if (std::regex_match(line.text, m, kHeader)) {
      EXPECT_FALSE(pending) << "slot " << slot << "\n" << window.Transcript();
      slot = std::stoi(m[1].str());
    }
    if (line.text == kUncheckedEndText) {
      EXPECT_EQ(line.kind, lumetra::run::kLineWarning) << window.Transcript();
      unchecked.push_back(slot);
      pending = true;
      continue;
    }
    if (line.text.rfind("Scan completed.", 0) == 0) pending = false;
    EXPECT_LE(line.kind, 3) << line.text << "\n" << window.Transcript();
  }
  EXPECT_FALSE(pending) << window.Transcript();
  // Every scan that ended after the stop (the last one surely did) says it, once: the last
  // slots of the run.
  ASSERT_FALSE(unchecked.empty()) << window.Transcript() << log();
  for (std::size_t i = 0; i < unchecked.size(); ++i)
    EXPECT_EQ(unchecked[i], 4 - static_cast<int>(unchecked.size() - i)) << window.Transcript();
  EXPECT_EQ(
      testsupport::occurrences(log(), "the Connection Manager could not report the instrument's status"),
      static_cast<int>(unchecked.size()))
      << log();
  const std::string xml = testsupport::readFile(window.XmlPath());
  EXPECT_EQ(testsupport::occurrences(xml, lumetra_test::ReportEntry("WARNING", kUncheckedEndText)),
            static_cast<int>(unchecked.size()))
      << xml;
  EXPECT_THAT(xml, testing::Not(HasSubstr("Error ending scan"))) << xml;
  for (const auto& record : HistoryRecords(kSerial)) EXPECT_THAT(record, testing::Contains("Success"));
  // Nothing was wrong with the instrument.
  tagScannerState state = kStateError;
  EXPECT_EQ(ctrl->get_ScannerState(&state), platform::com::S_OK);
  EXPECT_NE(state, kStateError);
  ctrl->Disconnect();
}

// The connection manager stopped (SIGTERM, as an upgrade or a restart of its unit does)
// and started again between two scans of one session: the new manager knows nothing of
// the session's lock. The session says hello to it and takes its instrument's lock again.
class ManagerRestartE2eTest : public CarouselFaultE2eTest {
 protected:
  // The first scan of the session, on a connected `ctrl`; then the manager is stopped
  // and started again, and the instrument has identified itself to the new one. With
  // `forgetLocks`, the new manager finds no record of the locks held (its runtime folder's
  // records were lost), as a manager that knew no locks across a restart would.
  void ScanThenRestartTheManager(IScanCtrl& ctrl, bool forgetLocks = false) {
    ProgressWindow window;
    const RunResult run = RunCarousel(ctrl, *MakeRunConfig(2, 2, {2}), window);
    ExpectWholeImages(run, window, 1);
    ASSERT_EQ(m_Daemon.program().Stop(), 0) << m_Daemon.program().Err();
    if (forgetLocks) std::filesystem::remove(platform::localpipe::runtimeDirectory() + "/brokla-locks");
    m_Restarted.emplace("brokla-restarted", std::vector<std::string>{BROKLA_PROGRAM}, tempDir());
    ASSERT_TRUE(m_Restarted->Started());
    ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Processing the startup REFRESH request", 2))
        << m_Daemon.Log() << m_Restarted->Err();
    ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument has Identified Itself (IP=127.0.0.2"))
        << m_Daemon.Log();
  }

  std::optional<std::uint16_t> Prepare() {
    if (!m_Daemon.Ready()) {
      ADD_FAILURE() << m_Daemon.Log() << m_Daemon.program().Err();
      return std::nullopt;
    }
    const auto port = StartInstrument(m_Slides);
    if (!port || !WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) {
      ADD_FAILURE() << m_Daemon.Log();
      return std::nullopt;
    }
    // The restarted manager's identify broadcast reaches the instrument (on a real network
    // it goes to the instruments' subnet), so that it learns of it again.
    CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Services\\Brokla")
        .WriteInt("BCastAddr", static_cast<int>(0x7F000002));
    return port;
  }

  const std::vector<Slide> m_Slides = {{2, "250000000002"}, {3, "250000000003"}};
  const std::vector<std::string> m_HolderArgs{LOCK_HOLDER_PROGRAM, "--address", "127.0.0.2"};
  std::optional<Program> m_Restarted;
};

TEST_F(ManagerRestartE2eTest, TheNextScanCompletesWithoutAnErrorAndTheLockIsTakenAgain) {
  const auto port = Prepare();
  ASSERT_TRUE(port);
  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
  ScanThenRestartTheManager(*ctrl);
  {
    ProgressWindow window;
    const RunResult run = RunCarousel(*ctrl, *MakeRunConfig(3, 3, {3}), window);
    ExpectWholeImages(run, window, 1);
    // A scan that completed tells of no error, in the window or in its report.
    for (const auto& line : window.Lines())
      EXPECT_LE(line.kind, 3) << line.text << "\n" << window.Transcript();
    const std::string xml = testsupport::readFile(window.XmlPath());
    for (const char* category : {"WARNING", "ERROR", "ATTENTION1", "ATTENTION2", "ATTENTION3"})
      EXPECT_THAT(xml, testing::Not(HasSubstr("category=\"" + std::string(category) + "\""))) << xml;
  }
  const std::string server = log();
  EXPECT_LE(CountText(CLogger::m_File.path(), "The Connection Manager went away"), 1) << server;
  EXPECT_THAT(server, testing::Not(HasSubstr("Error writing message to Connection Manager"))) << server;
  EXPECT_THAT(server, testing::Not(HasSubstr("Error flushing scan data in EndScan"))) << server;

  // The session holds the instrument at the new manager: another application cannot take it.
  std::optional<Program> holder;
  holder.emplace("lock-holder", m_HolderArgs, tempDir());
  EXPECT_TRUE(holder->WaitForOutput("lock holder: refused")) << holder->Out() << holder->Err();
  EXPECT_EQ(holder->Stop(), 0);
  // Let go by the session, it is free for others.
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << description();
  holder.emplace("lock-holder-after", m_HolderArgs, tempDir());
  EXPECT_TRUE(holder->WaitForOutput("lock holder: locked")) << holder->Out() << holder->Err();
  EXPECT_EQ(holder->Stop(), 0);
  EXPECT_EQ(m_Restarted->Stop(), 0) << m_Restarted->Err();
}

TEST_F(ManagerRestartE2eTest, AnInstrumentTakenByAnotherApplicationMeanwhileIsLostWithAClearText) {
  const auto port = Prepare();
  ASSERT_TRUE(port);
  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
  ScanThenRestartTheManager(*ctrl, true);
  // A new manager that lost the lock records gives the instrument to the first application
  // that asks for it.
  std::optional<Program> holder;
  holder.emplace("lock-holder", m_HolderArgs, tempDir());
  ASSERT_TRUE(holder->WaitForOutput("lock holder: locked")) << holder->Out() << holder->Err();
  {
    ProgressWindow window;
    const RunResult run = RunCarousel(*ctrl, *MakeRunConfig(3, 3, {3}), window);
    ASSERT_TRUE(run.code) << window.Transcript() << log();
    EXPECT_NE(*run.code, 0) << window.Transcript();
    EXPECT_THAT(LinesOfKind(window, 5), HasSubstr("Instrument locked by another user."))
        << window.Transcript();
    ExpectNoPartImage(run);
  }
  EXPECT_THAT(log(), HasSubstr("was locked by another application while the Connection Manager restarted"))
      << log();
  EXPECT_EQ(ctrl->Disconnect(), platform::com::S_OK) << description();
  EXPECT_EQ(holder->Stop(), 0);
  EXPECT_EQ(m_Restarted->Stop(), 0) << m_Restarted->Err();
}

TEST_F(CarouselFaultE2eTest, AnApplicationKilledHoldingTheInstrumentsLockLeavesItToTheRun) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}};
  const auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  const std::vector<std::string> holderArgs{LOCK_HOLDER_PROGRAM, "--address", "127.0.0.2"};

  // Another application holds the instrument: this one cannot have it.
  std::optional<Program> holder;
  holder.emplace("lock-holder", holderArgs, tempDir());
  ASSERT_TRUE(holder->WaitForOutput("lock holder: locked")) << holder->Out() << holder->Err();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Event Monitor Connection Established")) << m_Daemon.Log();
  ComPtr<IScanCtrl> ctrl = create();
  EXPECT_NE(ctrl->Connect(ConnectString(*port)), platform::com::S_OK);
  EXPECT_EQ(description(), "Unable to lock instrument specified by connection manager.  Scanner: " +
                               ConnectString(*port) + ".  Another application is using the scanner.")
      << log();

  // It dies holding the lock: the manager frees it once both of its pipes have closed.
  holder->Kill();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "Unlocking instrument id=")) << m_Daemon.Log();
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "exiting...Removed app from app list")) << m_Daemon.Log();
  ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
  {
    const auto config = MakeRunConfig(1, 2, {1, 2});
    // During the run another application asks for the lock, is refused and dies: what
    // the manager clears after it must not be the run's lock.
    std::optional<Program> late;
    AtScanData fault(1, [&] {
      late.emplace("lock-holder-late", holderArgs, tempDir());
      EXPECT_TRUE(late->WaitForOutput("lock holder: refused")) << late->Out() << late->Err();
      late->Kill();
      std::smatch m;
      const std::string out = late->Out();
      ASSERT_TRUE(std::regex_search(out, m, std::regex("pid ([0-9]+)"))) << out;
      EXPECT_TRUE(
          WaitForText(m_Daemon.LogPath(), "App " + m[1].str() + " exiting...Removed app from app list"))
          << m_Daemon.Log();
    });
    ProgressWindow window;
    fault.Watch(window);
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ASSERT_TRUE(fault.Join()) << window.Transcript();
    ctrl->Disconnect();
    ExpectWholeImages(run, window, slides.size());
  }
  EXPECT_EQ(CountText(m_Daemon.LogPath(), "Unlocking instrument id="), 1) << m_Daemon.Log();

  // Let go by the run, the instrument is free for the next one, and for others.
  ExpectWholeRun(*port, slides);
  holder.emplace("lock-holder-after", holderArgs, tempDir());
  EXPECT_TRUE(holder->WaitForOutput("lock holder: locked")) << holder->Out() << holder->Err();
  EXPECT_EQ(holder->Stop(), 0);
}

// ---- The run's end when the instrument goes mid-scan ---------------------------------------

// What becomes of the slides of a run, from its closing lines and its history.
struct SlotOutcomes {
  // The outcome lines' slots ("Slide skipped in slot(#): 1, 2." ...).
  std::map<std::string, std::vector<int>> listed;
  std::vector<std::string> closing;  // the verdict and the lines after it
};

// The closing lines of a run: its verdict (the last line that starts with "Carousel run "
// after the last slot began) and all after it, each an outcome line.
SlotOutcomes ClosingOf(const std::vector<ProgressWindow::Line>& lines) {
  SlotOutcomes out;
  std::size_t lastSlot = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.rfind("Slot ", 0) == 0 && lines[i].text.find(" ----") != std::string::npos)
      lastSlot = i;
  std::size_t verdict = lines.size();
  for (std::size_t i = lastSlot; i < lines.size(); ++i)
    if (lines[i].text.rfind("Carousel run ", 0) == 0) verdict = i;
  for (std::size_t i = verdict; i < lines.size(); ++i) {
    out.closing.push_back(lines[i].text);
    static const std::regex kOutcome("Slide (skipped|failed|not reached) in slot\\(#\\): ([0-9, ]+)\\.");
    std::smatch m;
    if (i == verdict || !std::regex_match(lines[i].text, m, kOutcome)) continue;
    std::vector<int>& slots = out.listed[m[1].str()];
    std::istringstream list(m[2].str());
    for (std::string slot; std::getline(list, slot, ',');) slots.push_back(std::stoi(slot));
  }
  return out;
}

struct InstrumentGone {
  const char* name;
  std::vector<lumetra_test::CarouselRunTest::Slide> slides;
  bool stopped;  // SIGSTOP: it hangs with its connections open; else SIGKILL
};

void PrintTo(const InstrumentGone& c, std::ostream* os) { *os << c.name; }

class InstrumentGoneE2eTest : public CarouselFaultE2eTest,
                              public testing::WithParamInterface<InstrumentGone> {};

// However the instrument goes while a slide is scanned, the run ends within its time-outs
// and its end accounts for every slide: the report's closing lines give the verdict and
// name each slot that was not scanned, and the history has the line of every slide the
// run took up, with the same outcome.
TEST_P(InstrumentGoneE2eTest, TheRunsEndStillAccountsForEverySlideInTheReportAndTheHistory) {
  const InstrumentGone& c = GetParam();
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const auto port = StartInstrument(c.slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  std::vector<int> slots;
  for (const Slide& slide : c.slides) slots.push_back(slide.slot);

  ComPtr<IScanCtrl> ctrl = create();
  ASSERT_EQ(ctrl->Connect(ConnectString(*port)), platform::com::S_OK) << description() << log();
  const auto config = MakeRunConfig(slots.front(), slots.back(), slots);
  AtScanData fault(1, [&] {
    if (c.stopped) {
      ASSERT_TRUE(m_Instrument->program().Pause());
      // Nothing answers any more: only the time-outs are left to wait out.
      m_nClockPace.store(10);
    } else {
      m_Instrument->program().Kill();
    }
  });
  ProgressWindow window;
  fault.Watch(window);
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ASSERT_TRUE(fault.Join()) << window.Transcript();
  if (c.stopped) {
    EXPECT_TRUE(m_Instrument->program().Resume());
  } else {
    // An instrument gone for good is not called ready: the scanner is in the error state,
    // and its status says why.
    tagScannerState state = kStateReady;
    EXPECT_EQ(ctrl->get_ScannerState(&state), platform::com::S_OK);
    EXPECT_EQ(state, kStateError) << log();
    std::string status;
    EXPECT_EQ(ctrl->get_StatusMsg(&status), platform::com::S_OK);
    EXPECT_THAT(status, HasSubstr(std::string("Fatal System Error.\r\n") + kLostText));
    // The commands after it fail at once: none waits out a reconnect of its own (a regression
    // would wait on the test clock, which is driven here for a bounded while).
    const std::string refused = "Can't connect to 127.0.0.2";
    auto attempts = [&] { return testsupport::occurrences(log(), refused); };
    const int before = attempts();
    auto unlock = std::async(std::launch::async, [&] { return ctrl->UnLockDoor(); });
    for (int i = 0; i < 500 && unlock.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++i)
      clock_->advance(std::chrono::milliseconds(100));
    EXPECT_NE(unlock.get(), platform::com::S_OK);
    EXPECT_EQ(attempts(), before) << log();
  }
  m_Instrument->program().Kill();
  ctrl->Disconnect();

  // The run ended (within the fixture's bounded wait), and not as completed.
  ASSERT_TRUE(run.code) << window.Transcript() << log();
  EXPECT_THAT(*run.code, testing::AnyOf(1, 2)) << window.Transcript();

  // The closing lines: a verdict, then the slots that were not scanned.
  const SlotOutcomes end = ClosingOf(window.Lines());
  ASSERT_FALSE(end.closing.empty()) << "no verdict after the last slot\n" << window.Transcript();
  EXPECT_THAT(end.closing[0],
              testing::AnyOf(testing::StrEq("Carousel run failed."),
                             testing::StrEq("Carousel run ended without ejecting the carousel.")))
      << window.Transcript();
  for (std::size_t i = 1; i < end.closing.size(); ++i)
    EXPECT_THAT(end.closing[i], testing::StartsWith("Slide ")) << window.Transcript();
  // The report holds them too, in the same order.
  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  std::size_t at = 0;
  for (const std::string& line : end.closing) {
    at = xml.find(lumetra_test::ReportEntry("ERROR", line), at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << xml;
  }

  // Every slot in one outcome only; those not listed were scanned.
  std::map<int, std::string> outcome;
  for (const auto& [what, listed] : end.listed)
    for (const int slot : listed) {
      EXPECT_TRUE(std::find(slots.begin(), slots.end(), slot) != slots.end()) << slot;
      EXPECT_TRUE(outcome.emplace(slot, what).second) << "slot " << slot << " twice\n" << window.Transcript();
    }
  // A slide whose pass began was reached.
  for (const auto& file : window.ScanFiles()) {
    const auto it = outcome.find(file.slot);
    EXPECT_TRUE(it == outcome.end() || it->second != "not reached") << window.Transcript();
  }

  // The history: one line for each slide the run took up, in slot order, with the same outcome.
  std::vector<std::string> want;
  for (const Slide& slide : c.slides) {
    const std::string what = outcome.count(slide.slot) ? outcome[slide.slot] : "scanned";
    if (what == "scanned") want.push_back("Success " + slide.barcode);
    if (what == "failed") want.push_back("Failed");
    if (what == "skipped") want.push_back("Skipped");
  }
  std::vector<std::string> got;
  for (const auto& record : HistoryRecords(kSerial)) {
    ASSERT_EQ(record.size(), 11u);
    got.push_back(record.back() == "Success" ? "Success " + record[1] : record.back());
  }
  EXPECT_EQ(got, want) << window.Transcript();
  ExpectNoPartImage(run);
}

const InstrumentGone kInstrumentGoneCases[] = {
    {"Killed", {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}}, false},
    {"Stopped", {{1, "250000000001"}}, true},
};

INSTANTIATE_TEST_SUITE_P(, InstrumentGoneE2eTest, testing::ValuesIn(kInstrumentGoneCases),
                         [](const testing::TestParamInfo<InstrumentGone>& info) { return info.param.name; });

// An instrument program killed and started again takes the port the manager hands out
// before it serves: it is served only once the new process says so (its output file
// still holds what the killed one said).
TEST_F(CarouselFaultE2eTest, AnInstrumentStartedAgainOnTheAssignedPortServesTheNextRun) {
  ASSERT_TRUE(m_Daemon.Ready()) << m_Daemon.Log() << m_Daemon.program().Err();
  const std::vector<Slide> slides = {{1, "250000000001"}};
  const auto port = StartInstrument(slides);
  ASSERT_TRUE(port);
  ASSERT_TRUE(WaitForText(m_Daemon.LogPath(), "New Instrument (IP=127.0.0.2")) << m_Daemon.Log();
  m_Instrument->program().Kill();
  ASSERT_EQ(StartInstrument(slides), port);
  ExpectWholeRun(*port, slides, true);
}

// The instrument restarts (its process killed and started again on its port) while the
// second slide is scanned, with the status thread watching it as in the scanner window:
// the reboot is the run's. The slide fails with that truth, the run ends at once, and no
// initialisation touches the instrument until the run has ended; then the status thread
// initialises it.
TEST_F(CarouselFaultE2eTest, AnInstrumentRestartedMidRunFailsItsSlideEndsTheRunAndIsInitialisedAfterIt) {
  const std::string restartedText =
      "The scanner restarted during the scan.  The slide was not scanned; the scanner is initialized again "
      "when the run ends.";
  const std::string statusInit =
      "---------------------- Scanner Initialization started ----------------------";
  const std::string& serverLog = CLogger::m_File.path();
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}};
  // The status thread's passes and the run's waits share the clock (a pass every 3 s of it,
  // as the run's waits expect); the status thread watches the instrument once the run is
  // marked (its own initialisation waits).
  std::uint16_t portValue = 0;
  ComPtr<IScanCtrl> ctrl;
  ASSERT_NO_FATAL_FAILURE(ReadyForARun(slides, &portValue, &ctrl));
  const std::optional<std::uint16_t> port = portValue;
  tagScannerState state = kStateError;
  ASSERT_EQ(ctrl->get_ScannerState(&state), platform::com::S_OK);
  ASSERT_EQ(state, kStateReady) << log();
  ASSERT_EQ(ctrl->Initialize(), platform::com::S_OK) << description();

  ProgressWindow window;
  bool restarted = false, noticed = false;
  int scans = 0;
  window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t) {
    if (message != lumetra::run::WM_SCANDATA_PROGRESS || code != lumetra::run::kScanDataStarted ||
        ++scans != 2)
      return;
    m_Instrument->program().Kill();
    restarted = StartInstrument(slides, *port).has_value();
    // The run waits for this window meanwhile: its next command comes after the link has
    // heard the instrument come back (the manager's announcement), and asks it first.
    noticed = restarted && WaitForText(serverLog, "it is asked whether it kept its set-up");
  };
  const RunResult run = RunCarousel(*ctrl, *MakeRunConfig(1, 3, {1, 2, 3}), window);
  ASSERT_TRUE(restarted) << window.Transcript();
  ASSERT_TRUE(noticed) << log() << m_Daemon.Log();
  // Nothing of an initialisation while the run lasted.
  EXPECT_EQ(CountText(serverLog, statusInit), 0) << log();
  EXPECT_EQ(CountText(serverLog, "Instrument rebooted."), 0) << log();
  EXPECT_EQ(CountText(serverLog, "Instrument is busy."), 0) << log();

  // The run ended at once, its second slide failed with the truth, the third not reached.
  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();
  // Its data comes from the board: when all of it arrived before the run's next command asked the
  // instrument, the restart met the scan's end, and the whole image is kept.
  const std::string endedText =
      "The scanner restarted as the scan ended, after all of the slide's scan data had arrived.";
  const std::string failures = LinesOfKind(window, 5);
  EXPECT_THAT(failures, testing::AnyOf(HasSubstr(restartedText), HasSubstr(endedText)))
      << window.Transcript();
  SlotOutcomes end = ClosingOf(window.Lines());
  ASSERT_FALSE(end.closing.empty()) << window.Transcript();
  EXPECT_EQ(end.closing[0], "Carousel run failed.") << window.Transcript();
  EXPECT_EQ(end.listed["failed"], std::vector<int>{2}) << window.Transcript();
  EXPECT_EQ(end.listed["not reached"], std::vector<int>{3}) << window.Transcript();
  EXPECT_THAT(testsupport::readFile(reportDir() + "/CarouselRunLog.xml"),
              HasSubstr(failures.find(endedText) != std::string::npos ? endedText : restartedText));
  const auto history = HistoryRecords(kSerial);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_THAT(history[0], testing::Contains("Success"));
  EXPECT_THAT(history[1], testing::Contains("Failed"));
  const auto files = window.ScanFiles();
  ASSERT_FALSE(files.empty()) << window.Transcript();
  ExpectExactImage(files[0].fileName, run.darkRed, run.darkGreen);
  ExpectNoPartImage(run);

  // The run's end lets the reboot through: the status thread initialises the instrument.
  ASSERT_EQ(ctrl->OnStartExitCarouselRun(0), platform::com::S_OK);
  auto initialising = std::async(std::launch::async, [&] { return WaitForText(serverLog, statusInit); });
  driveUntilReady(initialising, std::chrono::milliseconds(200));
  ASSERT_TRUE(initialising.get()) << log();
  const std::string after = log();
  const auto rebooted = after.find("Instrument rebooted.");
  ASSERT_NE(rebooted, std::string::npos) << after;
  EXPECT_LT(rebooted, after.find(statusInit)) << after;

  auto disconnected = std::async(std::launch::async, [&] { return ctrl->Disconnect(); });
  driveUntilReady(disconnected);
  EXPECT_EQ(disconnected.get(), platform::com::S_OK) << description();
}

// The instrument restarts (its process killed and started again on its port) while the
// second slide is scanned, with nothing watching it: the restart is not announced, and the
// scan's end meets the lost connection before any command finds the instrument restarted.
// What the scan's end met is the second slide's: it fails, the run ends at once, and the
// third slide is not reached, neither loaded nor in the history.
TEST_F(CarouselFaultE2eTest, AnUnannouncedRestartMetAtASlidesEndFailsThatSlideAndReachesNoOther) {
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}};
  // No status thread watches the instrument.
  std::uint16_t portValue = 0;
  ComPtr<IScanCtrl> ctrl;
  ASSERT_NO_FATAL_FAILURE(ReadyForARun(slides, &portValue, &ctrl));
  const std::optional<std::uint16_t> port = portValue;

  ProgressWindow window;
  bool restarted = false;
  int scans = 0;
  window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t) {
    if (message != lumetra::run::WM_SCANDATA_PROGRESS || code != lumetra::run::kScanDataStarted ||
        ++scans != 2)
      return;
    // The run waits for this window meanwhile: the scan's data (from the board) and its end
    // come after the instrument is back.
    m_Instrument->program().Kill();
    restarted = StartInstrument(slides, *port).has_value();
  };
  const RunResult run = RunCarousel(*ctrl, *MakeRunConfig(1, 3, {1, 2, 3}), window);
  EXPECT_EQ(ctrl->OnStartExitCarouselRun(0), platform::com::S_OK);
  auto disconnected = std::async(std::launch::async, [&] { return ctrl->Disconnect(); });
  driveUntilReady(disconnected);
  EXPECT_EQ(disconnected.get(), platform::com::S_OK) << description();
  ASSERT_TRUE(restarted) << window.Transcript();

  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();
  const SlotOutcomes end = ClosingOf(window.Lines());
  ASSERT_FALSE(end.closing.empty()) << window.Transcript();
  EXPECT_EQ(end.closing[0], "Carousel run failed.") << window.Transcript();
  const std::map<std::string, std::vector<int>> listed = {{"failed", {2}}, {"not reached", {3}}};
  EXPECT_EQ(end.listed, listed) << window.Transcript();
  // The second slide's failure says what its end met: the lost connection, or the restart
  // (after every line of the scan had arrived, when they all came from the board first).
  const std::string failures = LinesOfKind(window, 5);
  EXPECT_THAT(
      failures,
      testing::AnyOf(HasSubstr(std::string("Scan failed.\r\nDescription: ") + kLostText),
                     HasSubstr("Scan failed.\r\nDescription: The scanner restarted during the scan."),
                     HasSubstr("Scan failed.\r\nThe scanner restarted as the scan ended, after all of the "
                               "slide's scan data had arrived.")))
      << window.Transcript();
  // Its image is kept only when whole, and the window then says that it was kept.
  const auto files = window.ScanFiles();
  ASSERT_EQ(files.size(), 2u) << window.Transcript();
  if (platform::fileExists(files[1].fileName)) {
    ExpectExactImage(files[1].fileName, run.darkRed, run.darkGreen);
    EXPECT_THAT(failures, HasSubstr("The image '" + files[1].fileName +
                                    "' holds all of the slide's scan data and was kept, but the end of its "
                                    "scan failed."))
        << window.Transcript();
    EXPECT_THAT(failures, Not(HasSubstr("The slide was not scanned"))) << window.Transcript();
    // Nor does the log, the server's lines included: only the run can tell whether the slide's
    // data all arrived before the restart.
    EXPECT_THAT(log(), Not(HasSubstr("The slide was not scanned"))) << log();
  } else {
    EXPECT_THAT(failures, HasSubstr("No image was kept for '" + files[1].fileName + "'"))
        << window.Transcript();
  }
  // Only the first slide is called scanned, and the third was never taken up.
  int completed = 0;
  for (const auto& line : window.Lines()) {
    completed += line.text.rfind("Scan completed.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(line.text.find("Slot 3 --"), std::string::npos) << window.Transcript();
  }
  EXPECT_EQ(completed, 1) << window.Transcript();
  std::vector<std::string> history;
  for (const auto& record : HistoryRecords(kSerial)) {
    ASSERT_EQ(record.size(), 11u);
    history.push_back(record[1] + " " + record.back());
  }
  EXPECT_EQ(history, (std::vector<std::string>{"250000000001 Success", "250000000002 Failed"}))
      << window.Transcript();
  ExpectNoPartImage(run);
}
}  // namespace
}  // namespace e2e_test
