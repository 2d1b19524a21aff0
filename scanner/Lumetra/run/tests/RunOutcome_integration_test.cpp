// What a carousel run says at its end when slides were not scanned, on the real
// automation server over the simulated instrument and board: an output folder that
// refuses new files skips every slide and the run does not pass for completed; a pass
// whose command times out ends the run, keeps its slide's history line and says that no
// image was kept; a slide that the operator's abort leaves without its image is recorded
// as failed, not as scanned.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "CarouselRunFixture.h"
#include "Jotwell/Utilities.h"
#include "ReadOnlyFolder.h"
#include "RecordingWindow.h"
#include "RunTestSupport.h"
#include "TiffPages.h"
#include "okSim/okSim.h"
#include "platform/files.h"
#include "platform/net.h"
#include "run/OutputNaming.h"
#include "run/RunStatus.h"
#include "run/ScanDataProc.h"
#include "run/ScanMgr.h"
#include "testsupport/TestEnv.h"

namespace {

using lumetra_test::CarouselRunTest;
using lumetra_test::ProgressWindow;
using lumetra_test::ReadTiff;
using lumetra_test::ReportEntry;
using lumetra_test::ScanStatusOf;
using lumetra_test::StatusText;
using testing::HasSubstr;
using testing::Not;

// The history record's result (its last field).
std::vector<std::string> Results(const std::vector<std::vector<std::string>>& records) {
  std::vector<std::string> results;
  for (const auto& record : records) results.push_back(record.empty() ? "" : record.back());
  return results;
}

// The instrument meets `kind` as it answers the result of slot 2's scan, once every line of
// that scan has arrived (its image is the second written).
void FaultAtTheSecondScansResult(ProgressWindow& window, zevasim::Instrument& instrument,
                                 zevasim::Fault::Kind kind) {
  auto files = std::make_shared<int>(0);
  window.OnMessage = [&instrument, files, kind](unsigned message, std::uintptr_t, std::intptr_t) {
    if (message == lumetra::run::WM_SCAN_FILE_INFO && ++*files == 2)
      instrument.injectFault("getscanresults", {kind, 0, 1});
  };
}

TEST_F(CarouselRunTest, AnOutputFolderThatRefusesNewFilesScansNothingAndTheRunSaysSo) {
  lumetra_test::ReadOnlyFolder readOnly(outDir());
  if (!readOnly.Refuses()) GTEST_SKIP() << readOnly.Why();
  LoadCarousel({{1, "250000000001"}});
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  const auto config = MakeRunConfig(1, 1, {1});
  ProgressWindow window;
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_TRUE(run.code) << window.Transcript() << log();

  // Nothing was scanned: the run failed, and its end names the slot and the folder's cause.
  EXPECT_EQ(*run.code, 1) << window.Transcript();
  const std::string cause = FolderNotWritableText(outDir(), readOnly.ExpectedError());
  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr(StatusText(9909) + "\r\n" + StatusText(9949) + "\r\n" + cause));
  EXPECT_THAT(status, HasSubstr("Carousel run ended without scanning a slide."));
  EXPECT_THAT(status, HasSubstr("Slide skipped in slot(#): 1."));
  EXPECT_THAT(status, Not(HasSubstr(StatusText(9937))));
  EXPECT_TRUE(window.ScanFiles().empty());
  EXPECT_TRUE(platform::listDirectory(outDir()).empty());
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), std::vector<std::string>{"Skipped"});

  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  EXPECT_THAT(xml, HasSubstr(ReportEntry("ERROR", "Carousel run ended without scanning a slide.")));
  EXPECT_THAT(xml, HasSubstr(ReportEntry("ERROR", "Slide skipped in slot(#): 1.")));
  EXPECT_THAT(xml, Not(HasSubstr(StatusText(9937))));
}

TEST_F(CarouselRunTest, APassWhoseCommandTimesOutEndsTheRunRecordsItsSlideAndKeepsNoImage) {
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}};
  LoadCarousel(slides);
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  // The first scan line's status never comes in time: the scan does not start, and the
  // instrument's time-out ends the run.
  sim.injectFault("getscanline", {zevasim::Fault::Kind::delay, 60000, 1});
  const auto config = MakeRunConfig(1, 2, {1, 2});
  ProgressWindow window;
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_TRUE(run.code) << window.Transcript() << log();

  EXPECT_EQ(*run.code, 1) << window.Transcript();
  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr(StatusText(9909) + "\r\nDescription: Command timed out."))
      << window.Transcript();
  EXPECT_THAT(status, HasSubstr("Slide failed in slot(#): 1."));
  EXPECT_THAT(status, Not(HasSubstr(StatusText(9937))));

  // The image announced for slot 1 was never written: the operator is told, and the
  // folder holds nothing; slot 2 was not reached.
  const auto files = window.ScanFiles();
  ASSERT_EQ(files.size(), 1u) << window.Transcript();
  const std::string noImage = "No image was kept for '" + files[0].fileName + "': the scan did not start.";
  EXPECT_THAT(status, HasSubstr(noImage));
  EXPECT_TRUE(platform::listDirectory(outDir()).empty());
  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  EXPECT_THAT(xml, HasSubstr(ReportEntry("HEADER", "Scanned image: " + files[0].fileName + "\r\n")));
  EXPECT_THAT(xml, HasSubstr(ReportEntry("ERROR", noImage)));

  // Its history line, like that of any other failed slide.
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), std::vector<std::string>{"Failed"});
}

// The operator answers Yes to the abort question while the run saves slot 2's image: the
// scan itself had ended with every line of the slide. Its image is saved whole whatever form
// its files take (one image, or its channels split and rotated), and the slide is scanned,
// in its history line and at the run's end; a two-pass slide whose second image the abort
// leaves unscanned is recorded as failed, not as scanned. Slot 1 stays a success.
TEST_F(CarouselRunTest, AnAbortWhileASlideIsSavedLeavesItScannedOnlyWithAllItsImages) {
  struct Case {
    const char* name;
    std::function<void(CCarouselCfgInfo&)> arrange;
    std::vector<std::string> slot2Files;  // what is left of slot 2's images
    std::string slot2Result;              // its history line's result
  };
  const Case cases[] = {
      {"one image", [](CCarouselCfgInfo&) {}, {"250000000002_SLOT02_S01.tif"}, "Success"},
      {"an image split and rotated",
       [](CCarouselCfgInfo& config) { config.SplitAndRotate = 1; },
       {"250000000002_SLOT02_S01_Green.tif", "250000000002_SLOT02_S01_Red.tif"},
       "Success"},
      {"a two-pass slide keeps its first image but never gets its second",
       [](CCarouselCfgInfo& config) { config.GetAt(2)->DyxRatio = 0.5; },
       {"250000000002_SLOT02_S01_H.tif"},
       "Failed"},
  };
  LoadCarousel({{1, "250000000001"}, {2, "250000000002"}});
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : platform::listDirectory(outDir()))
      ASSERT_TRUE(platform::removeFile(outDir() + "/" + name)) << name;
    ComPtr<IScanCtrl> ctrl = create();
    connect(*ctrl);
    const auto config = MakeRunConfig(1, 2, {1, 2});
    c.arrange(*config);
    ProgressWindow window;
    window.OnMessage = [&window](unsigned message, std::uintptr_t kind, std::intptr_t text) {
      if (message == lumetra::run::WM_SCAN_STATUS_LINE && kind == lumetra::run::kLineProgress &&
          reinterpret_cast<const char*>(text) == StatusText(9913) && window.ScanFiles().size() == 2)
        window.Abort(false);
    };
    const RunResult run = RunCarousel(*ctrl, *config, window);
    ctrl->Disconnect();
    ++runs;
    ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();

    const std::string status = window.StatusText();
    EXPECT_THAT(status, HasSubstr("Trying to abort carousel run ...")) << window.Transcript();
    EXPECT_THAT(status, HasSubstr(StatusText(9947) + " " + StatusText(9918)));
    EXPECT_THAT(status, Not(HasSubstr("No image was kept"))) << window.Transcript();
    EXPECT_THAT(status, Not(HasSubstr("it is partial"))) << window.Transcript();
    if (c.slot2Result == "Failed") {
      EXPECT_THAT(status, HasSubstr("Slide failed in slot(#): 2.")) << window.Transcript();
    } else {
      EXPECT_THAT(status, Not(HasSubstr("Slide failed in slot(#)"))) << window.Transcript();
      std::size_t completed = 0;
      for (const auto& line : window.Lines()) completed += line.text.rfind("Scan completed.", 0) == 0 ? 1 : 0;
      EXPECT_EQ(completed, 2u) << window.Transcript();
    }
    EXPECT_EQ(platform::listDirectory(outDir(), "*SLOT02*"), c.slot2Files);
    // Every file of a whole image holds the whole slide: a turned file's width is its rows.
    for (const std::string& name : c.slot2Files) {
      const auto pages = ReadTiff(outDir() + "/" + name);
      ASSERT_FALSE(pages.empty()) << name;
      EXPECT_EQ(c.slot2Files.size() == 2 ? pages[0].width : pages[0].length,
                static_cast<std::uint32_t>(kLines))
          << name;
    }
    EXPECT_EQ(window.SlidesCompleted(), 2);

    // This run's two history lines, after those of the cases before.
    const auto results = Results(HistoryRecords("ZS000001"));
    ASSERT_EQ(results.size(), 2 * runs);
    EXPECT_EQ(std::vector<std::string>(results.end() - 2, results.end()),
              (std::vector<std::string>{"Success", c.slot2Result}));
  }
}

// The operator aborts the scan of slot 2 after the connection manager stopped: the server
// cannot pass the abort on to the instrument. The run still ends as aborted, but the window
// and the report say that the instrument was not told to stop, not only that the user
// aborted.
TEST_F(CarouselRunTest, AnAbortTheManagerCouldNotPassOnIsSaidInTheWindowAndTheReport) {
  const std::string unsent =
      "The scanner could not be told to stop: the abort did not reach it, and it may still be scanning.";
  LoadCarousel({{1, "250000000001"}, {2, "250000000002"}});
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  const auto config = MakeRunConfig(1, 2, {1, 2});
  ProgressWindow window;
  int scans = 0;
  window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t) {
    if (message != lumetra::run::WM_SCANDATA_PROGRESS || code != lumetra::run::kScanDataStarted ||
        ++scans != 2)
      return;
    manager.stop();
    window.Abort(false);
  };
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();
  EXPECT_THAT(log(), HasSubstr("Error writing event CMD ABORT to Connection Manager")) << log();

  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr(unsent + "\r\nDescription: Unable to abort scan.")) << window.Transcript();
  EXPECT_THAT(status, HasSubstr(StatusText(9947) + " " + StatusText(9918))) << window.Transcript();
  EXPECT_THAT(testsupport::readFile(window.XmlPath()), HasSubstr(unsent));
  // The slide the abort cut short failed; slot 1 stays a success.
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), (std::vector<std::string>{"Success", "Failed"}));
}
// The instrument's connection ends as it answers the result of slot 2's scan, once every line
// of that scan has arrived. The image holds the whole slide and is kept: the window and the
// report name it as kept and say that its scan's end failed, its comment says the failure,
// and the slot fails in the history as at the run's end; slot 3 is not reached.
TEST_F(CarouselRunTest, AnInstrumentLostAtTheEndOfAWholeScanKeepsItsImageAndSaysSo) {
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}};
  LoadCarousel(slides);
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  const auto config = MakeRunConfig(1, 3, {1, 2, 3});
  ProgressWindow window;
  FaultAtTheSecondScansResult(window, sim, zevasim::Fault::Kind::closeMidReply);
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();

  const auto scanned = window.ScanFiles();
  ASSERT_EQ(scanned.size(), 2u) << window.Transcript();
  const std::string image = scanned[1].fileName;
  ExpectExactImage(image, run.darkRed, run.darkGreen);
  const std::string kept = FormatText(
      "The image '%s' holds all of the slide's scan data and was kept, but the end of its scan failed.",
      image.c_str());
  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr(kept)) << window.Transcript();
  EXPECT_THAT(status, Not(HasSubstr("No image was kept"))) << window.Transcript();
  EXPECT_THAT(status, Not(HasSubstr("The slide was not scanned"))) << window.Transcript();
  EXPECT_THAT(status, HasSubstr("Slide failed in slot(#): 2."));
  EXPECT_THAT(status, HasSubstr("Slide not reached in slot(#): 3."));
  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  const auto header = xml.find(ReportEntry("HEADER", "Scanned image: " + image + "\r\n"));
  ASSERT_NE(header, std::string::npos) << xml;
  EXPECT_NE(xml.find(ReportEntry("ERROR", kept), header), std::string::npos) << xml;
  EXPECT_THAT(ScanStatusOf(image), HasSubstr("Scan Error. ")) << ScanStatusOf(image);
  EXPECT_THAT(ScanStatusOf(image), Not(HasSubstr("Scan completed.")));
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), (std::vector<std::string>{"Success", "Failed"}));
}

// The instrument restarts as it answers the result of slot 2's scan, once every line of that
// scan has arrived, its restart announced before that answer is read: as when the connection
// ends there, the image holds the whole slide and is kept. The log says what the window and the
// report say: the scanner restarted as the scan ended, after all of the slide's data had
// arrived; never that the slide was not scanned (the server's own text, which only the run can
// judge).
TEST_F(CarouselRunTest, ARestartAtTheEndOfAWholeScanIsLoggedAsTheReportTellsIt) {
  const std::string afterScan =
      "The scanner restarted as the scan ended, after all of the slide's scan data had arrived.  The scanner "
      "is initialized again when the run ends.";
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}};
  LoadCarousel(slides);
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  // A run the instrument's restart is the run's: it is initialised and marked as the run.
  auto initialised = std::async(std::launch::async, [&] { return ctrl->InitializeSync(); });
  driveUntilReady(initialised);
  ASSERT_EQ(initialised.get(), platform::com::S_OK) << description() << log();
  ASSERT_EQ(ctrl->OnStartExitCarouselRun(1), platform::com::S_OK) << description();
  ASSERT_TRUE(manager.waitForEventClients(1));
  sim.setRebootListener([this](zevasim::Instrument&) {
    manager.sendRebootEvent({kInstrumentId, platform::net::kLoopbackAddress, sim.port(), 1, "ZS000001"});
  });
  const auto config = MakeRunConfig(1, 3, {1, 2, 3});
  ProgressWindow window;
  FaultAtTheSecondScansResult(window, sim, zevasim::Fault::Kind::rebootToldFirst);
  const RunResult run = RunCarousel(*ctrl, *config, window);
  EXPECT_EQ(ctrl->OnStartExitCarouselRun(0), platform::com::S_OK);
  // The run's end lets the initialisation through: it takes the restart up, which the process
  // would otherwise keep for whatever follows in it.
  auto again = std::async(std::launch::async, [&] { return ctrl->InitializeSync(); });
  driveUntilReady(again);
  EXPECT_EQ(again.get(), platform::com::S_OK) << description() << log();
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();

  const auto scanned = window.ScanFiles();
  ASSERT_EQ(scanned.size(), 2u) << window.Transcript();
  const std::string image = scanned[1].fileName;
  ExpectExactImage(image, run.darkRed, run.darkGreen);
  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr("Scan failed.\r\n" + afterScan)) << window.Transcript();
  EXPECT_THAT(status, HasSubstr(FormatText("The image '%s' holds all of the slide's scan data and was kept",
                                           image.c_str())))
      << window.Transcript();
  EXPECT_THAT(status, Not(HasSubstr("The slide was not scanned"))) << window.Transcript();
  // The run's log file (it begins one of its own).
  const std::string said = log();
  EXPECT_THAT(said, HasSubstr("ERROR: " + afterScan)) << said;
  EXPECT_THAT(said, Not(HasSubstr("The slide was not scanned"))) << said;
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), (std::vector<std::string>{"Success", "Failed"}));
}

// The window learns the scanner's state from the run manager's poll. The automation object that
// set one instrument up and let it go opens another, never set up: the window is told that this
// one awaits its initialization (its Scan stays off), not the first one's Ready.
TEST_F(CarouselRunTest, TheWindowIsToldThatAnotherInstrumentOpenedAwaitsItsInitialization) {
  zevasim::Instrument other;
  const zevasim::DeviceFamilies otherDevices = zevasim::addDeviceFamilies(other);
  ASSERT_TRUE(other.start());
  manager.addInstrument({kInstrumentId + 1, platform::net::kLoopbackAddress, other.port(), 1, "ZS000002"});
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  auto initialised = std::async(std::launch::async, [&] { return ctrl->InitializeSync(); });
  driveUntilReady(initialised);
  ASSERT_EQ(initialised.get(), platform::com::S_OK) << description() << log();
  lumetra_test::RecordingWindow mainWindow;
  {
    lumetra::run::CScanMgr scanMgr(&mainWindow, ctrl.get(), true);
    scanMgr.SetMainWindow(&mainWindow);
    scanMgr.PollScannerStatus();
    ASSERT_EQ(ctrl->Disconnect(), platform::com::S_OK);
    ASSERT_EQ(ctrl->Connect("127.0.0.1_" + std::to_string(other.port())), platform::com::S_OK)
        << description();
    scanMgr.PollScannerStatus();
  }
  ctrl->Disconnect();
  const auto states = mainWindow.Of(lumetra::run::WM_SCANNER_STATE);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].second, kStateReady);
  EXPECT_EQ(states[1].second, kStateOffline);
  const auto texts = mainWindow.Of(lumetra::run::WM_SCANNER_STATUS_TEXT);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(reinterpret_cast<const char*>(texts[1].second),
              testing::StartsWith("Scanner Offline (or awaiting initialization)."));
  other.stop();
}

// The instrument restarts while the run's carousel check waits for the map of the carousel (the
// map's reply held, the connection ended by the restart): the operator is told the check's restart,
// not a lost connection, the run's story ends with its verdict, and no slide is scanned.
TEST_F(CarouselRunTest, ARestartDuringTheRunsCarouselCheckIsToldAsOneAndEndsTheRun) {
  const std::string restartText =
      "The scanner restarted while the carousel was being checked.  No slide was scanned; the scanner is "
      "initialized again when the run ends.";
  LoadCarousel({{1, "250000000001"}});
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  auto initialised = std::async(std::launch::async, [&] { return ctrl->InitializeSync(); });
  driveUntilReady(initialised);
  ASSERT_EQ(initialised.get(), platform::com::S_OK) << description() << log();
  // As the window marks its runs: the instrument's restart is the run's.
  ASSERT_EQ(ctrl->OnStartExitCarouselRun(1), platform::com::S_OK) << description();
  sim.injectFault("mapcarousel", {zevasim::Fault::Kind::delay, 600000, 1});
  const int reboots = sim.reboots();
  const std::size_t before = sim.linesReceived();
  auto restarted = std::async(std::launch::async, [&] {
    // The map's request is the run's first line after the status read its start makes.
    for (std::size_t n = before + 1; sim.waitForLines(n); ++n) {
      const auto lines = sim.lines();
      if (!lines.empty() && lines.back().rfind("mapcarousel", 0) == 0) return sim.restart();
    }
    return false;
  });
  const auto config = MakeRunConfig(1, 1, {1});
  ProgressWindow window;
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ASSERT_TRUE(restarted.get());
  ASSERT_TRUE(sim.waitForReboots(reboots + 1));
  EXPECT_EQ(ctrl->OnStartExitCarouselRun(0), platform::com::S_OK);
  ctrl->Disconnect();
  EXPECT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();
  EXPECT_TRUE(window.ScanFiles().empty()) << window.Transcript();
  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr(StatusText(9946) + "\r\n" + restartText)) << window.Transcript();
  EXPECT_THAT(status, Not(HasSubstr("A connection to the scanner has been lost"))) << window.Transcript();
  const auto lines = window.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "Carousel run failed.") << window.Transcript();
}

// The operator answers Yes (abort now) once every line of slot 2's scan has arrived: that
// slide was scanned, whether the abort comes after the scan's end or before it (the
// instrument still busy with the scan's line statuses). Its history line, its image, the
// window and the report say so alike; the run ends aborted, and slot 3 is not reached.
struct AbortAfterEveryLine {
  const char* name;
  bool beforeTheScansEnd;
};

class AbortAfterEveryLineTest : public CarouselRunTest,
                                public testing::WithParamInterface<AbortAfterEveryLine> {};

TEST_P(AbortAfterEveryLineTest, LeavesThatSlideScanned) {
  using lumetra::run::WM_SCANDATA_PROGRESS;
  const bool beforeTheScansEnd = GetParam().beforeTheScansEnd;
  const std::vector<Slide> slides = {{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}};
  LoadCarousel(slides);
  // The scan's end tells of low laser power: a line of the end's steps, after the scan's data.
  devices.flash->set("LaserCompensationRequired_R", "1");
  const std::string lowPower = "Red laser power is low. Software correction is applied.";
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  const auto config = MakeRunConfig(1, 3, {1, 2, 3});
  ProgressWindow window;
  int aborts = 0, ends = 0, starts = 0;
  int linesAtAbort = -1;
  window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t text) {
    if (!beforeTheScansEnd) {
      if (message == lumetra::run::WM_SCAN_STATUS_LINE && reinterpret_cast<const char*>(text) == lowPower &&
          ++ends == 2) {
        window.Abort(false);
        ++aborts;
      }
      return;
    }
    if (message != WM_SCANDATA_PROGRESS) return;
    // Sent before slot 2's scan asks for its first line status: that status is held back
    // (the clock stands still) until the data path has written every line and the
    // operator has answered.
    if (code == lumetra::run::kScanDataStarted && ++starts == 2) {
      m_nClockPace = 0;
      sim.injectFault("getscanline", {zevasim::Fault::Kind::delay, 3000, 1});
    }
    if (code == lumetra::run::kScanDataDone && starts == 2 && aborts == 0) {
      linesAtAbort = devices.scans->linesSent();
      window.Abort(false);
      ++aborts;
      m_nClockPace = 2;
    }
  };
  const RunResult run = RunCarousel(*ctrl, *config, window);
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();
  ASSERT_EQ(aborts, 1) << window.Transcript();
  // The instrument had not yet sent the scan's line statuses when the abort came.
  if (beforeTheScansEnd) {
    EXPECT_EQ(linesAtAbort, 0);
  }

  const auto scanned = window.ScanFiles();
  ASSERT_EQ(scanned.size(), 2u) << window.Transcript();
  const std::string image = scanned[1].fileName;
  ExpectExactImage(image, run.darkRed, run.darkGreen);
  EXPECT_THAT(ScanStatusOf(image), HasSubstr("Scan completed."));
  const std::string status = window.StatusText();
  EXPECT_THAT(status, Not(HasSubstr(StatusText(9911) + " " + StatusText(9912)))) << window.Transcript();
  std::size_t completed = 0;
  for (const auto& line : window.Lines()) completed += line.text.rfind("Scan completed.", 0) == 0 ? 1 : 0;
  EXPECT_EQ(completed, 2u) << window.Transcript();
  EXPECT_THAT(status, HasSubstr(StatusText(9947) + " " + StatusText(9918)));
  EXPECT_THAT(status, Not(HasSubstr("Slide failed in slot(#)"))) << window.Transcript();
  EXPECT_THAT(status, HasSubstr("Slide not reached in slot(#): 3."));
  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  EXPECT_THAT(xml, HasSubstr(ReportEntry("HEADER", "Scanned image: " + image + "\r\n"))) << xml;
  EXPECT_THAT(xml, Not(HasSubstr("Slide failed in slot(#)"))) << xml;
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), (std::vector<std::string>{"Success", "Success"}));
}

// The operator answers Yes (abort now) while slot 2's scan data is still coming: the board has
// sent the first megabyte of a two-megabyte scan, and the rest is late. The image of the lines
// that came is kept, whatever form its files take, and the window and the report say it is
// partial beside its name; the slide fails.
struct AbortMidData {
  const char* name;
  bool splitAndRotate;
};

class AbortMidDataTest : public CarouselRunTest, public testing::WithParamInterface<AbortMidData> {};

TEST_P(AbortMidDataTest, KeepsAPartialImageAndSaysSo) {
  using lumetra::run::WM_SCANDATA_PROGRESS;
  const bool split = GetParam().splitAndRotate;
  // 1000 pixels of 8 bytes a line (and its header), 250 rows and the lead-in: the first read
  // takes a megabyte, and the board has sent only 200 lines by then.
  m_nRegionWidth = 1000 * m_nMicrons;
  m_nRegionHeight = 250 * m_nMicrons;
  constexpr int kLinesSent = 200;
  LoadCarousel({{1, "250000000001"}, {2, "250000000002"}, {3, "250000000003"}});
  ComPtr<IScanCtrl> ctrl = create();
  connect(*ctrl);
  const auto config = MakeRunConfig(1, 3, {1, 2, 3});
  config->SplitAndRotate = split ? 1 : 0;
  ProgressWindow window;
  int starts = 0, aborts = 0;
  // The clock stands still from slot 2's first read, sleeps too: the data path waits for the
  // lines the board has not sent until the operator has answered. It runs again at the abort,
  // or at any other end of slot 2's data.
  const auto runClock = [&] {
    clock_->setAutoAdvance(true);
    m_nClockPace = 2;
  };
  window.OnMessage = [&](unsigned message, std::uintptr_t code, std::intptr_t lines) {
    if (message != WM_SCANDATA_PROGRESS) return;
    if (code == lumetra::run::kScanDataStarted && ++starts == 2) {
      okSim_SetScanLinesDelivered(kLinesSent);
      m_nClockPace = 0;
      clock_->setAutoAdvance(false);
      return;
    }
    if (starts != 2 || aborts != 0) return;
    if (code == lumetra::run::kScanDataProgress) {
      if (lines <= 0) return;
      window.Abort(false);
      ++aborts;
    }
    runClock();
  };
  const RunResult run = RunCarousel(*ctrl, *config, window);
  okSim_SetScanLinesDelivered(-1);
  ctrl->Disconnect();
  ASSERT_EQ(run.code, std::optional<int>(1)) << window.Transcript() << log();
  ASSERT_EQ(aborts, 1) << window.Transcript() << log();

  const auto scanned = window.ScanFiles();
  ASSERT_EQ(scanned.size(), 2u) << window.Transcript();
  const std::string image = scanned[1].fileName;
  // The lines that came, in each of the image's files (a turned file's width is its rows).
  const std::vector<std::string> files =
      split ? std::vector<std::string>{"250000000002_SLOT02_S01_Green.tif", "250000000002_SLOT02_S01_Red.tif"}
            : std::vector<std::string>{"250000000002_SLOT02_S01.tif"};
  ASSERT_EQ(platform::listDirectory(outDir(), "*SLOT02*"), files) << window.Transcript();
  for (const std::string& name : files) {
    const auto pages = ReadTiff(outDir() + "/" + name);
    ASSERT_FALSE(pages.empty()) << name;
    const std::uint32_t rows = split ? pages[0].width : pages[0].length;
    EXPECT_GT(rows, 0u) << name;
    EXPECT_LT(rows, static_cast<std::uint32_t>(m_nRegionHeight / m_nMicrons)) << name;
  }
  const std::string partial =
      "The image '" + image + "' holds only the part of the slide scanned before the abort: it is partial.";
  const std::string status = window.StatusText();
  EXPECT_THAT(status, HasSubstr(partial)) << window.Transcript();
  EXPECT_THAT(status, HasSubstr("Slide failed in slot(#): 2.")) << window.Transcript();
  EXPECT_THAT(status, Not(HasSubstr("Partial scan created"))) << window.Transcript();
  const std::string xml = testsupport::readFile(reportDir() + "/CarouselRunLog.xml");
  const std::size_t named = xml.find("Scanned image: " + image);
  ASSERT_NE(named, std::string::npos) << xml;
  EXPECT_NE(xml.find(partial, named), std::string::npos) << xml;
  EXPECT_EQ(Results(HistoryRecords("ZS000001")), (std::vector<std::string>{"Success", "Failed"}));
  // Slot 1's whole scan says nothing of the kind.
  EXPECT_THAT(xml, Not(HasSubstr("The image '" + scanned[0].fileName + "' holds only")));
}

INSTANTIATE_TEST_SUITE_P(RunOutcome, AbortMidDataTest,
                         testing::Values(AbortMidData{"OneImage", false},
                                         AbortMidData{"SplitAndRotated", true}),
                         [](const testing::TestParamInfo<AbortMidData>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(RunOutcome, AbortAfterEveryLineTest,
                         testing::Values(AbortAfterEveryLine{"AfterTheScansEnd", false},
                                         AbortAfterEveryLine{"BeforeTheScansEnd", true}),
                         [](const testing::TestParamInfo<AbortAfterEveryLine>& info) {
                           return info.param.name;
                         });
}  // namespace
