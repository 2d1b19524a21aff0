/*
 * Stands in for the run progress dialog and sets up a simulated scanner for carousel runs.
 * ProgressWindow runs its own thread, which takes queued messages in order and hands each to
 * Handle. Handle records status lines, scanned files, slide counts and data progress, and fills a
 * run report; the test thread reads all of these under the one mutex. A sent message blocks the
 * sender until the window thread has handled it, while a posted one returns at once.
 * CarouselRunTest writes the registry values, folders, FLASH values and simulator hooks the run
 * reads. RunCarousel then starts a CScanMgr through the window and drives the test clock until
 * WM_RUN_ENDED arrives.
 */
#include "CarouselRunFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Jotwell/Utilities.h"
#include "RegionDbBuilder.h"
#include "RunTestSupport.h"
#include "okSim/okSim.h"
#include "platform/files.h"
#include "run/RunStatus.h"
#include "run/ScanDataProc.h"
#include "run/ScanLogFile.h"
#include "run/ScanMgr.h"
#include "zevasim/DeviceFamilies.h"

namespace lumetra_test {

using namespace lumetra::run;

namespace {

// The dialog's own start-up step, run on its thread.
constexpr unsigned kStartRunMessage = platform::WM_USER + 900;

// The report's registry key, read when the run starts; the fixture's constructor writes the XML
// and HTML paths under this same key.
constexpr const char* kLoggingKey = "Software\\Tarsel\\ZevazOdizo\\Scanner\\Logging\\";
constexpr const char* kReportTitle = "TARSEL SCANNER -- CAROUSEL REPORT LOG";

// Report category of a status line's kind; -1: none.
int ReportCategory(int kind) {
  // Kinds 1 and 2 both become headers. Kinds 0 and 6, and any kind not listed, give -1 and never
  // reach the report. For example, kind 0 shows in the status box only.
  switch (kind) {
    case 1:
    case 2:
      return REPORT_HEADER;
    case 3:
      return REPORT_INFO;
    case 4:
      return REPORT_WARNING;
    case 5:
      return REPORT_ERROR;
    case 7:
      return REPORT_ATTENTION1;
    case 8:
      return REPORT_ATTENTION2;
    case 9:
      return REPORT_ATTENTION3;
    default:
      return -1;
  }
}

// Kinds 2, 4, 8 and 9 are reported but not shown here. For example, a warning (kind 4) goes only
// to the report.
bool ShownInStatusBox(int kind) { return kind == 0 || kind == 1 || kind == 3 || kind == 5 || kind == 7; }

}  // namespace

// ---- ProgressWindow ---------------------------------------------------------------------------

ProgressWindow::ProgressWindow() : m_Thread([this] { Loop(); }) {}

// Setting quit under the lock and notifying wakes both the loop and any sender blocked in send.
// Items still queued are dropped, and a sender whose item was never handled gets 0.
ProgressWindow::~ProgressWindow() {
  {
    std::lock_guard lock(m_Mutex);
    m_bQuit = true;
  }
  m_Changed.notify_all();
  m_Thread.join();
}

// Sent rather than posted, so the start runs on the window thread and its 1/0 result comes back to
// the caller; the manager pointer travels in lParam.
bool ProgressWindow::StartRun(CScanMgr& manager) {
  return send(kStartRunMessage, 0, reinterpret_cast<std::intptr_t>(&manager)) != 0;
}

// m_RunEnd is never cleared, so once the end message has come every later call returns its code at
// once.
std::optional<int> ProgressWindow::WaitForRunEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_Mutex);
  m_Changed.wait_for(lock, timeout, [this] { return m_RunEnd.has_value(); });
  return m_RunEnd;
}

void ProgressWindow::Abort(bool afterCurrentScan) {
  // m_pManager is set only by the start message, so a null value means no run was started through
  // this window.
  if (!m_pManager) {
    ADD_FAILURE() << "no run to abort";
    return;
  }
  m_pManager->RequestAbort(true, afterCurrentScan);
  std::lock_guard lock(m_Mutex);
  AppendStatus(std::string("Trying to abort carousel run ") + (afterCurrentScan ? "(pending) " : "") + "...");
}

// False once the window is quitting, so the run learns its message will never be handled.
bool ProgressWindow::post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  auto item = std::make_shared<Item>(Item{message, wParam, lParam, false});
  {
    std::lock_guard lock(m_Mutex);
    if (m_bQuit) return false;
    m_Queue.push_back(item);
  }
  m_Changed.notify_all();
  return true;
}

bool ProgressWindow::postText(unsigned message, std::uintptr_t wParam, std::string text) {
  // The Item owns its copy of the text, so the pointer Loop passes as lParam stays valid after the
  // caller's string is gone.
  auto item = std::make_shared<Item>(Item{message, wParam, 0, false});
  item->text = std::move(text);
  {
    std::lock_guard lock(m_Mutex);
    if (m_bQuit) return false;
    m_Queue.push_back(item);
  }
  m_Changed.notify_all();
  return true;
}

std::intptr_t ProgressWindow::send(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  // On the window's own thread the message is handled directly; queuing it and waiting would block
  // the thread on itself forever.
  if (std::this_thread::get_id() == m_Thread.get_id()) return Handle(message, wParam, lParam, true);
  auto item = std::make_shared<Item>(Item{message, wParam, lParam, true});
  std::unique_lock lock(m_Mutex);
  if (m_bQuit) return 0;
  m_Queue.push_back(item);
  m_Changed.notify_all();
  // As SendMessage: the sender waits until the window has handled it.
  m_Changed.wait(lock, [&] { return item->done || m_bQuit; });
  return item->result;
}

void ProgressWindow::Loop() {
  std::unique_lock lock(m_Mutex);
  for (;;) {
    // Quit is checked before the queue, so items still waiting at shutdown are not handled.
    m_Changed.wait(lock, [this] { return m_bQuit || !m_Queue.empty(); });
    if (m_bQuit) return;
    const std::shared_ptr<Item> item = m_Queue.front();
    m_Queue.pop_front();
    // Unlocked while handling, so handlers can take m_Mutex themselves and other threads can keep
    // queuing.
    lock.unlock();
    // A text item's lParam becomes its own string's characters; the shared_ptr keeps that string
    // alive until the item is done.
    const std::intptr_t lParam =
        item->text ? reinterpret_cast<std::intptr_t>(item->text->c_str()) : item->lParam;
    const std::intptr_t result = Handle(item->message, item->wParam, lParam, item->sent);
    lock.lock();
    item->result = result;
    item->done = true;
    // Wakes the sender waiting on this item; every waiter on m_Changed rechecks its own predicate.
    m_Changed.notify_all();
  }
}

// Callers hold m_Mutex. A CR LF goes before the text unless the box already ends with one, and an
// empty box gets one too. For example, "" then "A" then "B" gives "\r\nA\r\nB".
void ProgressWindow::AppendStatus(const std::string& text) {
  if (m_StatusText.size() < 2 || m_StatusText.compare(m_StatusText.size() - 2, 2, "\r\n") != 0)
    m_StatusText += "\r\n";
  m_StatusText += text;
}

std::intptr_t ProgressWindow::Handle(unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                                     bool /*sent*/) {
  // Handlers run on this thread only; the lock keeps the test's readers consistent.
  if (OnMessage) OnMessage(message, wParam, lParam);
  switch (message) {
    case kStartRunMessage: {
      auto* manager = reinterpret_cast<CScanMgr*>(lParam);
      CRegEdit reg(HKEY_LOCAL_MACHINE, kLoggingKey);
      std::string html = reg.ReadString("HTMLLogPath", "");
      // An empty registry value falls back to a file beside the module.
      if (html.empty()) html = GetModuleDir() + "CarouselRunLog.htm";
      std::string xml = reg.ReadString("XMLFilesPath", "");
      if (xml.empty()) xml = GetModuleDir() + "CarouselRunLog.xml";
      {
        std::lock_guard lock(m_Mutex);
        m_pManager = manager;
        m_XmlPath = xml;
      }
      // Set before the run thread starts, so the run's first messages already reach this window.
      manager->SetStatusWindow(this);
      m_Report.SetXslFile(reg.ReadString("XSLFileName", "logfile").c_str());
      m_Report.SetDtdFile(reg.ReadString("DTDFileName", "logfile").c_str());
      try {
        m_Report.SetHtmlPath(html.c_str());
      } catch (const std::string& text) {
        ADD_FAILURE() << text;
      }
      m_Report.Open(xml.c_str(), kReportTitle);
      {
        std::lock_guard lock(m_Mutex);
        // Read after Open, which decides the actual HTML file.
        m_HtmlPath = m_Report.GetHtmlFile();
      }
      return manager->StartCarouselRunThread() ? 1 : 0;
    }
    case WM_SCANNER_STATUS_TEXT: {
      const std::string text = MessageText(lParam);
      std::lock_guard lock(m_Mutex);
      if (!text.empty()) AppendStatus(text);
      return 0;
    }
    case WM_SCAN_STATUS_LINE: {
      const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      const int kind = static_cast<int>(wParam);
      // Empty text, and kinds above 9, are dropped from the report, the lines and the box alike.
      if (text.empty() || kind > 9) return 0;
      // The report entry comes before the status box.
      if (const int category = ReportCategory(kind); category >= 0) m_Report.AddLog(category, text.c_str());
      std::lock_guard lock(m_Mutex);
      m_Lines.push_back({kind, text});
      if (ShownInStatusBox(kind)) AppendStatus(text);
      return 0;
    }
    case WM_SCAN_FILE_INFO: {
      const auto* record = reinterpret_cast<const ScanFileRecord*>(lParam);
      if (!record) return 0;
      // A null file name or barcode is recorded as an empty string.
      ScanFile file{record->slot, record->fileName ? record->fileName : "",
                    record->barcode ? record->barcode : "", record->lines};
      m_Report.AddLog(REPORT_HEADER, ("Scanned image: " + file.fileName + "\r\n").c_str());
      std::lock_guard lock(m_Mutex);
      m_Files.push_back(std::move(file));
      return 0;
    }
    case WM_SLOT_RECORDED: {
      std::lock_guard lock(m_Mutex);
      // Counts every message of this kind, whatever its wParam and lParam.
      ++m_nCompleted;
      return 0;
    }
    case WM_CAROUSEL_CHECKED: {
      std::lock_guard lock(m_Mutex);
      // Overwrites the default of 48 with the count the run checked.
      m_nTotal = static_cast<int>(wParam);
      return 0;
    }
    case WM_SCANDATA_PROGRESS: {
      CScanMgr* manager = nullptr;
      {
        std::lock_guard lock(m_Mutex);
        m_DataProgress.emplace_back(wParam, lParam);
        // The manager pointer is copied under the lock and used after it is released.
        manager = m_pManager;
      }
      // The one-slide scan polls the data status the failure leaves here.
      if (wParam == kScanDataFailed && manager) manager->SetDataStatus(static_cast<int>(lParam));
      return 0;
    }
    case WM_RUN_ENDED: {
      // As the dialog ends a run: a last try for the report entries a full disk held back,
      // and the operator told of those still missing.
      m_Report.WritePending();
      const std::string incomplete = m_Report.IncompleteText();
      {
        std::lock_guard lock(m_Mutex);
        if (!incomplete.empty()) AppendStatus(incomplete);
        // Set under the lock, then notified, so WaitForRunEnd returns with this code.
        m_RunEnd = static_cast<int>(lParam);
      }
      m_Changed.notify_all();
      return 0;
    }
    default:
      return 0;
  }
}

std::vector<ProgressWindow::Line> ProgressWindow::Lines() const {
  std::lock_guard lock(m_Mutex);
  return m_Lines;
}

std::vector<ProgressWindow::ScanFile> ProgressWindow::ScanFiles() const {
  std::lock_guard lock(m_Mutex);
  return m_Files;
}

std::string ProgressWindow::StatusText() const {
  std::lock_guard lock(m_Mutex);
  return m_StatusText;
}

std::vector<std::pair<std::uintptr_t, std::intptr_t>> ProgressWindow::DataProgress() const {
  std::lock_guard lock(m_Mutex);
  return m_DataProgress;
}

int ProgressWindow::SlidesCompleted() const {
  std::lock_guard lock(m_Mutex);
  return m_nCompleted;
}

int ProgressWindow::TotalSlides() const {
  std::lock_guard lock(m_Mutex);
  return m_nTotal;
}

std::string ProgressWindow::Transcript() const {
  std::lock_guard lock(m_Mutex);
  std::string out;
  // Each line becomes "[kind] text\n". For example, kind 3 "Scan completed." gives "[3] Scan
  // completed.\n".
  for (const Line& line : m_Lines) out += "[" + std::to_string(line.kind) + "] " + line.text + "\n";
  return out;
}

// ---- CarouselRunTest ----------------------------------------------------------------------------

CarouselRunTest::CarouselRunTest() {
  // Every folder lives under the test's temporary directory; each creation must succeed.
  m_Install = tempDir() + "/install";
  m_Out = tempDir() + "/images";
  m_Report = tempDir() + "/report";
  for (const std::string& folder : {m_Install + "/Logs", m_Out, m_Report})
    EXPECT_TRUE(platform::createDirectories(folder));
  CopyReportFiles(m_Install);

  // A region database that takes tiny regions anywhere on every model.
  testsupport::writeFile(m_Install + "/RegionDB.sys",
                         regiondb::version2({{"ANY", 0xF, {0, 0, 75000, 25000, 75000, 25000, 100, 100}}}));

  // BarcodeCount and ScanRetries go under two scanner keys. The logging paths send the report into
  // m_Report, where the window's start message reads them back.
  CRegEdit scanner(HKEY_LOCAL_MACHINE, zeva::kScannerKey);
  scanner.WriteInt("BarcodeCount", 1);
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Scanner").WriteInt("ScanRetries", 0);
  CRegEdit logging(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo\\Scanner\\Logging\\");
  logging.WriteString("XMLFilesPath", m_Report + "/CarouselRunLog.xml");
  logging.WriteString("HTMLLogPath", m_Report + "/CarouselRunLog.htm");
  logging.WriteString("DTDFileName", "logfile");
  logging.WriteString("XSLFileName", "logfile");
  // Set under HKEY_CURRENT_USER rather than the machine key.
  CRegEdit(HKEY_CURRENT_USER, zeva::kScannerKey).WriteInt("AutoDisplayScanReport", 0);

  // Healthy supplies; the instrument's calibration light reaches the board's tubes.
  devices.controller->setNominalSupplies();
  // The lambda passes the instrument's light state on to the board simulator as 1 or 0.
  devices.scans->onCalibrationLight([](bool on) { okSim_SetCalibrationLight(on ? 1 : 0); });
  // A slide of the maker's thickness.
  devices.scans->setAutofocus(620.5, 0, 25);
  // The instrument streams the 18-word status record of every line of the scan after its
  // first line request (the run fetches them one by one), of the rows it was set up for, while
  // the scan is in progress (a restart ends it).
  sim.setHandler("getscanline",
                 [scans = devices.scans](const zevasim::Request&) { return scans->statusRecords(); });

  // Laser references equal to the photodiode counts in the lines' headers and no channel
  // offsets, so that a pixel decodes to the board's value less the dark level.
  okSim_ForcePd(0, 1000);
  // Photodiode counts of 1000 and 2000 equal the G and R set points in FlashValues, each with a
  // factor of 1.
  okSim_ForcePd(1, 2000);
  for (const auto& [key, value] : FlashValues()) devices.flash->set(key, value);
  // Removed after FlashValues is applied, so these keys are absent on the instrument during the
  // run.
  devices.flash->erase("LaserCompensationRequired_R");
  devices.flash->erase("LaserCompensationRequired_G");

  // Tubes that give the nominal calibration signal at the factory voltage: the PMT
  // calibration keeps that voltage. Their read-back follows what they were set to.
  devices.flash->erase("PMTCalibErrorFlag");
  okSim_SetPMTReadsVoltage(1);
  // Gives the same sample values to codes 1, 5, 2 and 6, with and without bit 4.
  for (int green : {0, 4}) {
    okSim_SetSampleValues(1 | green, 600, 4200);
    okSim_SetSampleValues(2 | green, 100, 200);
  }
  // The set word of the factory voltage: 4.095 counts a volt.
  constexpr int kFactoryCounts = kFactoryVoltage * 4095 / 10000;
  // Both tubes get a response of kNominalSignal / 4.0 = 500.0 at the factory counts.
  for (int red : {1, 0}) okSim_SetPmtResponse(red, 30, kNominalSignal / 4.0, kFactoryCounts, 7.833);

  // The board scans the slide on the arm over the region the instrument was given.
  devices.scans->onScanStarted([autoloader = devices.autoloader](const zevasim::ScanFamily::ScanStart& s) {
    // With no slide on the arm, the board is given an empty barcode.
    const auto held = autoloader->heldSlide();
    // The instrument's increments are multiplied by binning and rounded to whole units. A two-pass
    // scan is flagged as 1, any other pass count as 0.
    okSim_SetSlideScan(held ? held->barcode.c_str() : "", s.vcStart, s.stageStart,
                       static_cast<int>(std::lround(s.vcIncrement * s.binX)),
                       static_cast<int>(std::lround(s.stageIncrement * s.binY)), s.pixels, s.rows,
                       s.passes == 2 ? 1 : 0);
  });
  okSim_SetIntegrationCount(40);
}

std::vector<std::pair<std::string, std::string>> CarouselRunTest::FlashValues() {
  return {{"Model", "K7431C"},
          {"LaserSetPointMWatt_G", "1000"},
          {"LaserPDCtToMWatt_G", "1"},
          {"LaserSetPointMWatt_R", "2000"},
          {"LaserPDCtToMWatt_R", "1"},
          {"RedGreenOffsetDeltaH", "0"},
          {"RedGreenOffsetDeltaV", "0"},
          {"LeftRightOffsetDeltaH", "0"},
          {"PMT1", std::to_string(kFactoryVoltage)},
          {"PMT2", std::to_string(kFactoryVoltage)},
          {"PMT1_NominalCalibrationSignal", std::to_string(kNominalSignal)},
          {"PMT2_NominalCalibrationSignal", std::to_string(kNominalSignal)}};
}

CarouselRunTest::~CarouselRunTest() {
  // Removes the hooks the constructor installed, so the simulators keep none of this fixture's
  // lambdas afterwards.
  devices.scans->onCalibrationLight(nullptr);
  devices.scans->onScanStarted(nullptr);
}

void CarouselRunTest::LoadCarousel(const std::vector<Slide>& slides) {
  for (const Slide& slide : slides) devices.autoloader->putSlide(slide.slot, {slide.barcode, "7"});
}

std::unique_ptr<CCarouselCfgInfo> CarouselRunTest::MakeRunConfig(int first, int last,
                                                                 const std::vector<int>& slots) const {
  auto config = std::make_unique<CCarouselCfgInfo>();
  config->FirstSlot = first;
  config->LastSlot = last;
  config->OperatorName = "itest";
  config->AutoNamingPrefix1 = "<Slide ID>";
  config->AutoNamingPrefix2 = "<Slot #>";
  config->ScanNumberToken = "<Scan #>";
  config->UseSlideID = 1;
  config->DyxScanNameUseSuffix = 1;
  for (int slot : slots) {
    auto record = std::make_unique<CSlotScanCfgInfo>();
    record->OutputPath = m_Out;
    record->ScanDescription = "carousel run test";
    record->PMTRed = record->PMTGreen = 100;
    record->UseRed = record->UseGreen = 1;
    // Any value other than 10 selects type 2.
    record->ResolutionType = m_nMicrons == 10 ? 1 : 2;  // 10 or 5 um
    record->RegionName = "Tiny";
    // The chip's origin right of the barcode label (11000 um); the region and the
    // autofocus point within the region database's limits.
    record->OriginX = kChipX;
    record->OriginY = kChipY;
    record->RegionLeft = kRegionLeft;
    record->RegionTop = kRegionTop;
    record->RegionWidth = m_nRegionWidth;
    record->RegionHeight = m_nRegionHeight;
    record->AFX = 500;
    record->AFY = 500;
    record->PKG = 0;
    config->SetAt(slot, std::move(record));
    // SlotUsed is zero-based, so slots are taken as numbered from 1.
    config->SlotUsed[static_cast<std::size_t>(slot - 1)] = 1;
  }
  return config;
}

std::optional<int> CarouselRunTest::DriveRunToEnd(ProgressWindow& window,
                                                  std::chrono::milliseconds realLimit) {
  // Each step waits up to 10 ms of real time, then advances the test clock by pace × 10 ms. At the
  // default pace of 2 that is 20 ms per step. The pace is reloaded every step.
  constexpr auto kStep = std::chrono::milliseconds(10);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (const auto code = window.WaitForRunEnd(kStep)) return code;
    // The real-time limit is checked only after an unsuccessful wait, so the end code always wins.
    if (std::chrono::steady_clock::now() - start > realLimit) return std::nullopt;
    clock_->advance(m_nClockPace.load() * kStep);
  }
}

CarouselRunTest::RunResult CarouselRunTest::RunCarousel(IScanCtrl& ctrl, CCarouselCfgInfo& config,
                                                        ProgressWindow& window,
                                                        lumetra::run::RingGeometry ring) {
  RunResult result;
  CScanMgr manager(nullptr, &ctrl, true, ring);
  manager.SetRunConfig(&config);
  if (!window.StartRun(manager)) {
    ADD_FAILURE() << "the run did not start";
    return result;
  }
  result.code = DriveRunToEnd(window);
  // Waiting for the run thread before reading the data processor makes sure its dark levels are
  // final.
  if (!manager.WaitForCarouselRun(std::chrono::seconds(60))) ADD_FAILURE() << "the run thread did not end";
  const CScanDataProc& proc = *manager.GetDataProc();
  // Dark level is the raw mean less the channel offset, which is 0 here.
  result.darkRed = proc.m_Red.rawMean - proc.m_Red.channelOffset;
  result.darkGreen = proc.m_Green.rawMean - proc.m_Green.channelOffset;
  return result;
}

SlideScan CarouselRunTest::RegionScan(const std::string& barcode) const {
  SlideScan scan;
  scan.slide = barcode;
  // With the defaults: origin 14000 - 2000 = 12000 and 3000 - 1000 = 2000 um; 300 / 5 = 60 pixels
  // by 200 / 5 = 40 rows.
  scan.originX = kChipX - kRegionLeft;
  scan.originY = kChipY - kRegionTop;
  scan.pixelSize = scan.lineResolution = m_nMicrons;
  scan.pixels = m_nRegionWidth / m_nMicrons;
  scan.rows = m_nRegionHeight / m_nMicrons;
  return scan;
}

std::string CarouselRunTest::BarcodeOf(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // Uses the last "_SLOT". For example, "250000000001_SLOT01_S01.tif" gives "250000000001"; a name
  // without it fails the test and is returned whole.
  const auto slot = name.rfind("_SLOT");
  if (slot == std::string::npos) ADD_FAILURE() << path << ": no barcode in the name";
  return slot == std::string::npos ? name : name.substr(0, slot);
}

void CarouselRunTest::ExpectExactImage(const std::string& path, double darkRed, double darkGreen) {
  const SlideScan scan = RegionScan(BarcodeOf(path));
  const SlideImage want(scan, darkRed, darkGreen);
  const auto pages = ReadTiff(path);
  // Page 0 is compared as channel 0 and page 1 as channel 1. FAIL stops at the first differing
  // pixel.
  ASSERT_EQ(pages.size(), 2u) << path;
  for (int channel : {0, 1}) {
    const auto& page = pages[static_cast<std::size_t>(channel)];
    ASSERT_EQ(page.width, static_cast<std::uint32_t>(scan.pixels)) << path;
    ASSERT_EQ(page.length, static_cast<std::uint32_t>(scan.rows)) << path;
    ASSERT_EQ(page.bits, 16) << path;
    for (int row = 0; row < scan.rows; ++row) {
      const auto& values = page.rows[static_cast<std::size_t>(row)];
      for (int p = 0; p < scan.pixels; ++p)
        if (values[static_cast<std::size_t>(p)] != want.Pixel(channel, row, p))
          FAIL() << path << " channel " << channel << " row " << row << " pixel " << p << ": "
                 << values[static_cast<std::size_t>(p)] << " instead of " << want.Pixel(channel, row, p);
    }
  }
}

std::vector<std::vector<std::string>> CarouselRunTest::HistoryRecords(const std::string& serialNumber) {
  // The history log is one per process and keeps the file it opened first.
  if (GetScanLog().IsOpen() && GetScanLog().GetFilePath().rfind(m_Install + "/", 0) != 0) {
    ADD_FAILURE() << "the scan-history log of this process was opened by an earlier test ("
                  << GetScanLog().GetFilePath()
                  << "): run each run test in a process of its own, as ctest does";
    return {};
  }
  std::vector<std::string> files;
  // Takes every file in Logs whose name ends "_<serial>.log"; exactly one must match.
  for (const auto& entry : std::filesystem::directory_iterator(m_Install + "/Logs"))
    if (entry.path().filename().string().ends_with("_" + serialNumber + ".log"))
      files.push_back(entry.path().string());
  if (files.size() != 1) {
    ADD_FAILURE() << files.size() << " scan-history files for " << serialNumber;
    return {};
  }
  // Keeps empty parts, so "a\r\n" splits into {"a", ""}.
  const auto split = [](const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
      parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
  };
  const std::string text = testsupport::readFile(files[0]);
  std::vector<std::vector<std::string>> records;
  const auto lines = split(text, "\r\n");
  // A text ending in CR LF leaves a final empty part, which is why only the parts before the last
  // become records.
  EXPECT_EQ(lines.back(), "") << "the last line is not ended: " << text;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) records.push_back(split(lines[i], "\t"));
  return records;
}

}  // namespace lumetra_test
