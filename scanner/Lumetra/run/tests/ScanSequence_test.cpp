// The one-slide scan with a scripted IScanCtrl: slot settings, the PMT memory, the
// instrument's scan parameters, and whole passes through the data processor (calibration
// results in the image, failures, an abort in the line loop and the pass after it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "FakeScanCtrl.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "RecordingWindow.h"
#include "RunTestSupport.h"
#include "TiffPages.h"
#include "platform/files.h"
#include "run/ScanMgr.h"

namespace {

using namespace lumetra::run;
using lumetra_test::FakeScanCtrl;
using lumetra_test::MakeLine;
using lumetra_test::RawPixel;
using lumetra_test::ReadTiff;
using lumetra_test::RecordingWindow;
using lumetra_test::TiffPage;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Each pass streams `lines` + kLeadIn records of equal length. The data processor is expected to
// write all of them (GetLinesWritten equals lines_ + kLeadIn), while GetScanLine is called only
// once per scan line. So FeedOnly(kLeadIn + 2) releases the whole lead-in plus exactly two scan
// lines.
constexpr int kLeadIn = 10;  // lead-in records at 5 µm

// Builds a fresh CRegEdit on each call, so a test reads back what the manager itself wrote to the
// scanner key rather than a value cached in an earlier handle.
CRegEdit ScannerKey() { return CRegEdit(HKEY_LOCAL_MACHINE, zeva::kScannerKey); }

// Drives CScanMgr against a FakeScanCtrl and feeds the fake's data port from a scripted byte
// stream. The stream and its read position are shared between the test thread and the data
// threads, guarded by feedMutex_. A test calls SetUpPass, then optionally FeedOnly or hooks, then
// Scan.
class ScanSequenceTest : public lumetra_test::RunTest {
 protected:
  // mgr_ takes fake_.get(), so fake_ must be declared, and thus initialised, before mgr_; window_
  // likewise precedes both.
  ScanSequenceTest() : fake_(FakeScanCtrl::Create()), mgr_(&window_, fake_.get(), true) {
    // As the progress dialog does: a data failure becomes the manager's data status.
    window_.OnMessage = [this](const RecordingWindow::Message& m) {
      // lParam carries the failure's data status code; storing it is what lets DoScan learn of a
      // data-thread failure reported through the window.
      if (m.message == WM_SCANDATA_PROGRESS && m.wParam == kScanDataFailed)
        mgr_.SetDataStatus(static_cast<int>(m.lParam));
    };
    // Flash entries the fake hands out, keyed with _G and _R suffixes, one set point and one
    // factor each.
    fake_->flash = {{"LaserSetPointMWatt_G", "1000"},
                    {"LaserPDCtToMWatt_G", "1"},
                    {"LaserSetPointMWatt_R", "2000"},
                    {"LaserPDCtToMWatt_R", "1"}};
    // Wakes a DataSource call that is waiting for more data, so a stalled read returns as soon as
    // the data path is aborted instead of after its 30 s limit. The notify is made under
    // feedMutex_ so it cannot fall between the waiter's check of IsAborted and its wait.
    fake_->Hook("SDPSetAbort", [this] {
      std::lock_guard lock(feedMutex_);
      feedChanged_.notify_all();
      return platform::com::S_OK;
    });
  }
  // Closes and removes whatever image the last pass left open, but only when the manager has a
  // data processor.
  ~ScanSequenceTest() override {
    if (CScanDataProc* proc = mgr_.GetDataProc()) proc->CloseAndRemoveScan();
  }

  CScanDataProc& Proc() { return *mgr_.GetDataProc(); }

  // Channels at 5 µm, a region of `lines` x `pixels`, and a fresh image for the pass (its
  // channels split into files of their own and rotated with `splitAndRotate`).
  void SetUpPass(bool red, bool green, unsigned redPercent, unsigned greenPercent, int lines = 8,
                 int pixels = 16, bool splitAndRotate = false) {
    // Resolution type 2 gives 5 µm pixels, BinY 1 and OutScale 0, as the resolution table test
    // shows. Note the argument order here: green before red, then red percent, then green percent.
    mgr_.SetChannelSettings(2, green, red, redPercent, greenPercent);
    // The last two entries are region width and height in µm. At 5 µm per pixel, 16 pixels and 8
    // lines give 80 and 40, so the instrument region matches the image exactly. The first seven
    // entries are only placeholders for the pass.
    mgr_.SetLumetraParams({12000, 3000, 12500, 3500, 14000, 4000, 1, pixels * 5, lines * 5}, true);
    // A new name per pass (pass1.tif, pass2.tif, …) keeps one pass's image from overwriting
    // another's within a test.
    file_ = outDir() + "/pass" + std::to_string(++passes_) + ".tif";
    Proc().CloseAndRemoveScan();
    // The channel count comes from SetChannelSettings above, so that call must come first. The
    // image is `pixels` wide and `lines` high with 5 µm pixels.
    Proc().CreateTiff(file_.c_str(), static_cast<unsigned long>(pixels), static_cast<unsigned long>(lines),
                      mgr_.m_nChannelCount, 5, 5, false, splitAndRotate, false);
    lines_ = lines;
    std::lock_guard lock(feedMutex_);
    stream_.clear();
    // One record for every scan line plus the lead-in. n & 1 alternates with each record, and 1000
    // and 2000 are passed unchanged to MakeLine.
    for (int n = 0; n < lines + kLeadIn; ++n) {
      const auto line = MakeLine(n, n & 1, pixels, 1000, 2000, [n](int j) {
        RawPixel p;
        // Sums are scaled by the pixel's count so the average is (n + j) % 64. For example, record
        // 3, pixel 5 averages 8 in red and (9 + 5) % 64 = 14 in green.
        p.redSum = static_cast<std::uint32_t>((n + j) % 64) * p.count;
        p.greenSum = static_cast<std::uint32_t>((n * 3 + j) % 64) * p.count;
        return p;
      });
      // Records are appended back to back, all the same length; FeedOnly and the header-corruption
      // test divide the stream size by the record count on that basis.
      stream_.insert(stream_.end(), line.begin(), line.end());
    }
    offset_ = 0;
    // By default the whole stream may be read; FeedOnly lowers this limit afterwards.
    deliverable_ = stream_.size();
  }

  // The port hands out the first `records` scan-data records, then holds back (as an
  // instrument that stopped sending) until the data path is aborted.
  void FeedOnly(int records) {
    std::lock_guard lock(feedMutex_);
    // Bytes per record times the records allowed, capped at the stream. With 18 records of B bytes
    // each, FeedOnly(12) releases 12·B bytes.
    deliverable_ = std::min(stream_.size(), stream_.size() / static_cast<std::size_t>(lines_ + kLeadIn) *
                                                static_cast<std::size_t>(records));
  }
  void InstallFeed() {
    // Copies up to `available` bytes from the read position and returns how many. Once the
    // released bytes are used up, it waits (at most 30 s) until the data processor reports itself
    // aborted, then returns 0 bytes. The third argument is ignored.
    fake_->DataSource = [this](unsigned char* buffer, long available, long) -> long {
      std::unique_lock lock(feedMutex_);
      if (offset_ >= deliverable_) {
        feedChanged_.wait_for(lock, std::chrono::seconds(30), [this] { return Proc().IsAborted(); });
        return 0;
      }
      // With 100 bytes still released and `available` 64, this call copies 64 and the next one
      // copies 36.
      const std::size_t n = std::min(deliverable_ - offset_, static_cast<std::size_t>(available));
      std::memcpy(buffer, stream_.data() + offset_, n);
      offset_ += n;
      return static_cast<long>(n);
    };
    // The backlog counts only released bytes not yet read; bytes held back by FeedOnly are
    // invisible to the manager, as with an instrument that stopped sending.
    fake_->PortBacklog = [this] {
      std::lock_guard lock(feedMutex_);
      return static_cast<std::uint32_t>(deliverable_ - offset_);
    };
  }

  // DoScan's failure as text ("" when it returned normally); message ids as "id NNNN".
  std::string Scan() {
    // A RunMessage is caught first so its id is reported as "id N", e.g. "id 9918" in the abort
    // tests. Other exceptions give their text, such as a ComError's description.
    try {
      mgr_.DoScan(file_);
    } catch (const RunMessage& m) {
      return "id " + std::to_string(m.id);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  // Position of the first call whose logged text matches exactly, arguments included, or -1. Tests
  // compare these positions to check call order.
  int IndexOf(const std::string& call) const {
    const auto calls = fake_->Calls();
    const auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
  }

  RecordingWindow window_;
  platform::com::ComPtr<FakeScanCtrl> fake_;
  CScanMgr mgr_;
  // Path of the current pass's image; SavedRows derives the split files' names from it.
  std::string file_;
  // passes_ numbers the image files; lines_ is the current pass's scan lines, without lead-in.
  int passes_ = 0, lines_ = 0;

  std::mutex feedMutex_;
  std::condition_variable feedChanged_;
  std::vector<std::uint8_t> stream_;
  // offset_ is the next byte DataSource hands out; deliverable_ is how far it may go. Both are
  // guarded by feedMutex_.
  std::size_t offset_ = 0, deliverable_ = 0;
};

// ---- slot settings -----------------------------------------------------------------------------

TEST_F(ScanSequenceTest, ResolutionTypeSetsPixelSizesBinningAndScale) {
  struct Row {
    int type, pixelX, pixelY, binY, outScale;
  };
  // Types 0 and 6, outside 1 to 5, come out the same as type 1: 10 µm pixels, BinY 2 and OutScale
  // 1.
  const Row rows[] = {{1, 10, 10, 2, 1}, {2, 5, 5, 1, 0},   {3, 3, 3, 1, 0},  {4, 2, 3, 1, 0},
                      {5, 2, 2, 1, 0},   {0, 10, 10, 2, 1}, {6, 10, 10, 2, 1}};
  for (const Row& r : rows) {
    mgr_.SetChannelSettings(r.type, true, true, 80, 90);
    EXPECT_EQ(mgr_.m_nPixelSizeX, r.pixelX) << "type " << r.type;
    EXPECT_EQ(mgr_.m_nPixelSizeY, r.pixelY) << "type " << r.type;
    EXPECT_EQ(mgr_.m_nBinX, 1) << "type " << r.type;
    EXPECT_EQ(mgr_.m_nBinY, r.binY) << "type " << r.type;
    EXPECT_EQ(mgr_.m_nOutScale, r.outScale) << "type " << r.type;
  }
  // The percents are stored as given, here from the last row: red 80, green 90.
  EXPECT_EQ(mgr_.m_nRedPercent, 80u);
  EXPECT_EQ(mgr_.m_nGreenPercent, 90u);
}

TEST_F(ScanSequenceTest, ChannelTableListsRedFirstThenGreen) {
  struct Row {
    bool red, green;
    std::vector<int> channels;
  };
  // Whatever the order of the flags, the channel table lists red before green, and its length is
  // the channel count.
  const Row rows[] = {
      {true, true, {kRedPMT, kGreenPMT}}, {false, true, {kGreenPMT}}, {true, false, {kRedPMT}}};
  for (const Row& r : rows) {
    mgr_.SetChannelSettings(2, r.green, r.red, 100, 100);
    ASSERT_EQ(mgr_.m_nChannelCount, static_cast<int>(r.channels.size()));
    for (std::size_t i = 0; i < r.channels.size(); ++i) EXPECT_EQ(mgr_.m_Channels[i], r.channels[i]);
    EXPECT_EQ(mgr_.m_bRedEnable, r.red);
    EXPECT_EQ(mgr_.m_bGreenEnable, r.green);
  }
}

TEST_F(ScanSequenceTest, ModelTextGivesTheModelIndexInAnyCase) {
  // The match ignores case and may sit anywhere in the text. "K7431" alone, an empty text or an
  // unknown one give 3. When both A and C appear, the result is 2.
  const std::pair<const char*, int> rows[] = {{"K7431B", 1}, {"k7431b", 1},       {"Model K7431C rev 2", 2},
                                              {"K7431A", 0}, {"XYZ", 3},          {"", 3},
                                              {"K7431", 3},  {"k7431a k7431c", 2}};
  for (const auto& [text, index] : rows) EXPECT_EQ(ScannerModelIndex(text), index) << text;

  fake_->model = "k7431B";
  EXPECT_EQ(mgr_.GetScannerModel(), 1);
  EXPECT_THAT(logText(), Not(HasSubstr("Unrecognized model")));
  // An unrecognised model returns 3 and logs an error naming the text; a recognised one logs
  // nothing of the kind.
  fake_->model = "XYZ";
  EXPECT_EQ(mgr_.GetScannerModel(), 3);
  EXPECT_THAT(logText(), HasSubstr("ERROR: GetScannerModel: Unrecognized model number 'XYZ'"));
}

TEST_F(ScanSequenceTest, RegionIsStoredAsGivenWhenTheCheckIsSkippedAndFailsWithoutARegionDatabase) {
  const std::array<int, 9> region{12000, 3000, 12500, 3500, 14000, 4000, 1, 20000, 10000};
  // With the check skipped, the nine values are stored as they are and the skip is logged.
  mgr_.SetLumetraParams(region, true);
  EXPECT_EQ(mgr_.m_ScanRegion, region);
  EXPECT_THAT(logText(), HasSubstr("<ScanMgr::SetLumetraParams> Skipped CheckScanRegion"));

  // The installation folder holds no RegionDB.sys: the region cannot be checked.
  const std::array<int, 9> other{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Checking needs RegionDB.sys from the installation folder. Without it the call throws, and the
  // earlier region stays in place.
  try {
    mgr_.SetLumetraParams(other, false);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CheckScanRegion failed");
  }
  EXPECT_EQ(mgr_.m_ScanRegion, region);
}

TEST_F(ScanSequenceTest, InstrumentScanParametersAreWrittenInOrder) {
  // Type 1 gives 10 µm pixels, BinY 2 and OutScale 1, which appear in the expected calls below;
  // green on, red off.
  mgr_.SetChannelSettings(1, true, false, 100, 100);
  mgr_.m_nDoublePass = 1;
  // Index 0 and 1 go to the chip origin, 2 and 3 to both the region and the chip-active origins, 4
  // and 5 to the autofocus position, 6 to the package type, and 7 and 8 to the widths and heights.
  mgr_.SetLumetraParams({11, 12, 13, 14, 15, 16, 17, 18, 19}, true);
  fake_->ClearCalls();
  mgr_.SetInstrumentScanParams();
  EXPECT_THAT(fake_->Calls(), ElementsAreArray({"put_ScanGreen(1)",
                                                "put_ScanRed(0)",
                                                "put_ScanRegionOriginX(13)",
                                                "put_ScanRegionOriginY(14)",
                                                "put_ScanRegionWidth(18)",
                                                "put_ScanRegionHeight(19)",
                                                "put_ChipActiveOriginX(13)",
                                                "put_ChipActiveOriginY(14)",
                                                "put_ChipActiveWidth(18)",
                                                "put_ChipActiveHeight(19)",
                                                "put_ChipOriginX(11)",
                                                "put_ChipOriginY(12)",
                                                "put_PixelSizeX(10)",
                                                "put_PixelSizeY(10)",
                                                "put_BinX(1)",
                                                "put_BinY(2)",
                                                "put_OutScale(1)",
                                                "put_ScanDoublePass(1)",
                                                "put_AFPosX(15)",
                                                "put_AFPosY(16)",
                                                "SetPackageType(17)"}));

  // put_BinY fails once. The call before it, put_OutScale, ran in the first sequence only, so a
  // count of one shows that nothing after the failing call was made.
  fake_->Fail("put_BinY", 612, 1, "Invalid bin");
  try {
    mgr_.SetInstrumentScanParams();
    ADD_FAILURE() << "no failure";
  } catch (const platform::com::ComError& e) {
    EXPECT_EQ(e.Description(), "Invalid bin");
  }
  EXPECT_EQ(fake_->CallCount("put_OutScale"), 1);  // nothing after the failing call
}

// ---- run helpers -------------------------------------------------------------------------------

TEST_F(ScanSequenceTest, ScanRetriesAndTimeStamp) {
  // With no registry value, one retry. 0 and 3 are taken as stored, but a negative value falls
  // back to 1.
  EXPECT_EQ(mgr_.GetScanRetries(), 1);
  ScannerKey().WriteInt("ScanRetries", 0L);
  EXPECT_EQ(mgr_.GetScanRetries(), 0);
  ScannerKey().WriteInt("ScanRetries", 3L);
  EXPECT_EQ(mgr_.GetScanRetries(), 3);
  ScannerKey().WriteInt("ScanRetries", -2L);
  EXPECT_EQ(mgr_.GetScanRetries(), 1);

  // TZ is forced to UTC so the local-time stamp is predictable, then restored or unset so later
  // tests see the original zone. The stamp reads month, day, four-digit year, hour, minute and
  // second with no separators.
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> savedTz = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  clock_->setSystemTime(platform::SystemTime(std::chrono::seconds(1709647629)));  // 2024-03-05 14:07:09
  EXPECT_EQ(CScanMgr::GetTimeStamp(), "03052024140709");
  if (savedTz)
    ::setenv("TZ", savedTz->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// ---- PMT memory ---------------------------------------------------------------------------------

TEST_F(ScanSequenceTest, PmtMemoryAtRunStartBelongsToTheInstrumentAndFallsBackToFactoryVoltages) {
  // The instrument's serial is the one the fake reports, written back on every call.
  struct Row {
    const char* name;
    const char* storedSerial;   // null: none stored
    long red, green;            // stored values
    unsigned setRed, setGreen;  // voltages the PMTs get
    bool valuesKept;
    const char* log;
  };
  // A stored value is used only when the stored serial matches or none was stored, and the value
  // passes the range check (10000 and -5 fail). Otherwise the flash factory voltages 640 and 720
  // are set and the stored values are deleted. A stored 0 counts as unknown: that channel gets its
  // factory voltage, but the values stay stored.
  const Row rows[] = {
      {"same instrument", "SN000001", 6500, 7000, 6500, 7000, true, "Red = 6500, Green = 7000."},
      {"other instrument", "SN999", 6500, 7000, 640, 720, false,
       "PMT Calibration for Instrument SN SN999 Invalid for Current Instrument (SN SN000001)."},
      {"first run", nullptr, 6500, 7000, 6500, 7000, true, "Red = 6500, Green = 7000."},
      {"corrupt", "SN000001", 10000, 7000, 640, 720, false,
       "ERROR: Prior PMT Voltage Invalid!  Registry Key Corrupt?  Using Factory Setting."},
      {"negative", "SN000001", 6500, -5, 640, 720, false, "Prior PMT Voltage Invalid!"},
      {"red unknown", "SN000001", 0, 7000, 640, 7000, true, "Red = 0, Green = 7000."},
  };
  fake_->flashVoltage[kRedPMT] = 640;
  fake_->flashVoltage[kGreenPMT] = 720;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CRegEdit reg = ScannerKey();
    reg.DeleteValue("InstSerialNumber");
    if (r.storedSerial) reg.WriteString("InstSerialNumber", r.storedSerial);
    reg.WriteInt("LastPMT1Volt", r.red);
    reg.WriteInt("LastPMT2Volt", r.green);
    mgr_.m_nRedConfirmed = mgr_.m_nGreenConfirmed = 1;
    mgr_.m_bCalibrationDue = false;
    fake_->ClearCalls();

    mgr_.LoadLastGoodPMTVoltages();

    EXPECT_EQ(reg.ReadString("InstSerialNumber", ""), "SN000001");
    EXPECT_EQ(reg.ReadInt("LastPMT1Volt", -1L), r.valuesKept ? r.red : -1L);
    EXPECT_EQ(reg.ReadInt("LastPMT2Volt", -1L), r.valuesKept ? r.green : -1L);
    // Red is set before green, each with the voltage the row expects.
    EXPECT_THAT(fake_->Calls("PMTChangeVoltageEx"),
                ElementsAreArray({"PMTChangeVoltageEx(0," + std::to_string(r.setRed) + ",1)",
                                  "PMTChangeVoltageEx(1," + std::to_string(r.setGreen) + ",1)"}));
    // Last-good is 0 where the factory voltage was used; no stored value in these rows equals 640
    // or 720, so the comparison picks those cases.
    EXPECT_EQ(mgr_.m_nLastGoodRedVoltage, r.setRed == 640 ? 0u : r.setRed);
    EXPECT_EQ(mgr_.m_nLastGoodGreenVoltage, r.setGreen == 720 ? 0u : r.setGreen);
    // Loading always resets both confirmations and marks a calibration due, whatever was stored.
    EXPECT_EQ(mgr_.m_nRedConfirmed + mgr_.m_nGreenConfirmed, 0);
    EXPECT_TRUE(mgr_.m_bCalibrationDue);
    EXPECT_THAT(logText(), HasSubstr(r.log));
  }
  EXPECT_THAT(logText(), HasSubstr("Last known good PMT Voltage registry keys have been deleted."));
}

TEST_F(ScanSequenceTest, StoredVoltagesAreWrittenAndDeleted) {
  mgr_.m_nLastGoodRedVoltage = 6123;
  mgr_.m_nLastGoodGreenVoltage = 7456;
  // Both values are written to the registry and logged as calibrated at 100 percent.
  mgr_.StoreLastGoodPMTVoltages();
  EXPECT_EQ(ScannerKey().ReadInt("LastPMT1Volt", 0L), 6123);
  EXPECT_EQ(ScannerKey().ReadInt("LastPMT2Volt", 0L), 7456);
  EXPECT_THAT(logText(),
              HasSubstr("Store PMT voltages calibrated at 100 percent into registry database: Red = "
                        "6123, Green = 7456."));
  mgr_.DeleteLastGoodPMTVoltages();
  // Reading -1 back shows that the values are gone, not merely set to 0.
  EXPECT_EQ(ScannerKey().ReadInt("LastPMT1Volt", -1L), -1);
  EXPECT_EQ(ScannerKey().ReadInt("LastPMT2Volt", -1L), -1);
  EXPECT_THAT(logText(), HasSubstr("INFO: Last known good PMT Voltage registry keys have been deleted."));
}

// ---- one pass ------------------------------------------------------------------------------------

TEST_F(ScanSequenceTest, PassRecordsEachChannelsPmtSettingAndConfirmsFullSensitivity) {
  struct Row {
    const char* name;
    bool red, green;
    unsigned redPercent, greenPercent;
    const char* calibrate;
    std::vector<std::pair<double, double>> files;  // voltage (V) and sensitivity per file
    int redConfirmed, greenConfirmed;
  };
  // The first CalibratePMT argument is 1 for red, 2 for green and 3 for both. The percents follow
  // as fractions, even for a disabled channel (0.75 for green in "red only"). Then come the
  // last-good voltages. Each image file records the fake's new voltage divided by ten (4321 gives
  // 432.1), with its channel's percent as the sensitivity.
  const Row rows[] = {
      {"green only", false, true, 100, 100, "CalibratePMT(2,1,1,5000,6000,1,1)", {{654.3, 100}}, 0, 1},
      {"both, red reduced",
       true,
       true,
       50,
       100,
       "CalibratePMT(3,0.5,1,5000,6000,1,1)",
       {{432.1, 50}, {654.3, 100}},
       0,
       1},
      {"red only", true, false, 100, 75, "CalibratePMT(1,1,0.75,5000,6000,1,1)", {{432.1, 100}}, 1, 0},
  };
  InstallFeed();
  fake_->newVoltRed = 4321;
  fake_->newVoltGreen = 6543;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUpPass(r.red, r.green, r.redPercent, r.greenPercent);
    mgr_.m_nLastGoodRedVoltage = 5000;
    mgr_.m_nLastGoodGreenVoltage = 6000;
    mgr_.m_nRedConfirmed = mgr_.m_nGreenConfirmed = 0;
    mgr_.m_nScanStarted = 0;
    fake_->ClearCalls();

    ASSERT_EQ(Scan(), "");

    EXPECT_THAT(fake_->Calls("CalibratePMT"), ElementsAreArray({r.calibrate}));
    for (std::size_t i = 0; i < r.files.size(); ++i) {
      const TiffScanRecord* record = Proc().GetTiffByChannel(static_cast<int>(i))->GetStru();
      ASSERT_NE(record, nullptr);
      EXPECT_DOUBLE_EQ(record->pmtVoltage[0], r.files[i].first) << "file " << i;
      EXPECT_DOUBLE_EQ(record->sensitivity[0], r.files[i].second) << "file " << i;
    }
    // Only a channel calibrated at 100 percent is confirmed and takes the new voltage as last
    // good; red at 50 percent keeps 5000.
    EXPECT_EQ(mgr_.m_nRedConfirmed, r.redConfirmed);
    EXPECT_EQ(mgr_.m_nGreenConfirmed, r.greenConfirmed);
    EXPECT_EQ(mgr_.m_nLastGoodRedVoltage, r.redConfirmed ? 4321u : 5000u);
    EXPECT_EQ(mgr_.m_nLastGoodGreenVoltage, r.greenConfirmed ? 6543u : 6000u);
    EXPECT_EQ(mgr_.m_nScanStarted.load(), 1);
    // GetScanLine is asked once per scan line, while the data processor writes the lead-in as
    // well.
    EXPECT_EQ(fake_->CallCount("GetScanLine"), lines_);
    EXPECT_EQ(Proc().GetLinesWritten(), lines_ + kLeadIn);
    EXPECT_TRUE(Proc().IsDoneReading() && Proc().IsDoneWriting());
    // Calibrations, dark offset, then the scan; the lasers are blocked once the data is in.
    const int light = IndexOf("CalibrationLightSource(0)"), laser = IndexOf("CalibrateLaser(0)"),
              init = IndexOf("InitStartScan(1)"), start = IndexOf("StartScan_C()"),
              block = IndexOf("SDPBlockLasers(1)");
    // Light source and laser calibrations come first, then the start of the scan, then its run;
    // the lasers are blocked only after StartScan_C.
    EXPECT_TRUE(light >= 0 && light < laser && laser < init && init < start && start < block)
        << light << " " << laser << " " << init << " " << start << " " << block;
  }
  // Closing and saving the last row's image reports no failure.
  EXPECT_EQ(Proc().CloseAndSaveScan(), 0);
}

TEST_F(ScanSequenceTest, CalibrationFallbacksWarnButConfirmNothing) {
  InstallFeed();
  fake_->newVoltGreen = 6543;
  // Each error id is mapped to its class in the fake, so CalibratePMT's failure is seen as class
  // 27 or 28.
  for (const unsigned errorClass : {27u, 28u}) {
    SCOPED_TRACE(errorClass);
    const int id = 4000 + static_cast<int>(errorClass);
    fake_->errorClasses.insert({id, errorClass});
    const std::string text = "PMT calibration fallback " + std::to_string(errorClass);
    fake_->Fail("CalibratePMT", id, 1, text);
    SetUpPass(false, true, 100, 100);
    mgr_.m_nLastGoodGreenVoltage = 6000;
    mgr_.m_nGreenConfirmed = 0;
    mgr_.m_strScanComment.clear();

    ASSERT_EQ(Scan(), "");

    // The failure's description goes into the scan comment and the pass runs to the end, yet no
    // channel is confirmed and the last-good voltage is kept.
    EXPECT_EQ(mgr_.m_strScanComment, "Description: " + text + "\r\n");
    EXPECT_EQ(mgr_.m_nCalibrationFailed, 1);
    EXPECT_EQ(mgr_.m_nGreenConfirmed, 0);
    EXPECT_EQ(mgr_.m_nLastGoodGreenVoltage, 6000u);
    EXPECT_EQ(Proc().GetLinesWritten(), lines_ + kLeadIn);
  }
}

TEST_F(ScanSequenceTest, FailuresBeforeTheScanStartLeaveItUnstarted) {
  struct Row {
    const char* name;
    std::function<void(FakeScanCtrl&)> script;
    std::string failure;
    bool warned;  // the pass goes on with a warning in the scan comment
  };
  const Row rows[] = {
      {"PMT calibration failed",
       [](FakeScanCtrl& f) { f.Fail("CalibratePMT", 4029, 1, "PMT calibration failed"); },
       "PMT calibration failed", false},
      {"light source", [](FakeScanCtrl& f) { f.Fail("CalibrationLightSource", 601, 1, "No light"); },
       "No light", false},
      {"laser unstable",
       [](FakeScanCtrl& f) {
         // Class 34 is the only row that ends with just a warning: the scan starts and runs, with
         // the text in the scan comment.
         f.errorClasses.insert({4034, 34});
         f.Fail("CalibrateLaser", 4034, 1, "Laser power unstable");
       },
       "", true},
      {"laser failed", [](FakeScanCtrl& f) { f.Fail("CalibrateLaser", 4050, 1, "Laser out of spec"); },
       "Laser out of spec", false},
      {"autofocus", [](FakeScanCtrl& f) { f.Fail("InitStartScan", 4145, 1, "Autofocus failed"); },
       "Autofocus failed", false},
      {"data port closed", [](FakeScanCtrl& f) { f.sdpOpen = 0; },
       "Failed to prepare the scan data processing", false},
  };
  InstallFeed();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUpPass(true, true, 100, 100);
    // Failures are cleared and the data port reopened before each row's script, since earlier rows
    // fail calls or close the port.
    fake_->ClearFailures();
    fake_->sdpOpen = 1;
    r.script(*fake_);
    mgr_.m_nScanStarted = 0;
    mgr_.m_strScanComment.clear();
    fake_->ClearCalls();

    const std::string failure = Scan();

    if (r.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(mgr_.m_nScanStarted.load(), 1);
    } else {
      EXPECT_THAT(failure, HasSubstr(r.failure));
      EXPECT_EQ(mgr_.m_nScanStarted, 0);
      // Failing before the start means neither StartScan_C nor the line loop ran, and
      // m_nScanStarted stays 0.
      EXPECT_EQ(fake_->CallCount("StartScan_C"), 0);
      EXPECT_EQ(fake_->CallCount("GetScanLine"), 0);
    }
    EXPECT_EQ(mgr_.m_strScanComment.empty(), !r.warned);
  }
}

TEST_F(ScanSequenceTest, AbortNowInTheLineLoopRaises9918AndTheNextPassStartsClear) {
  InstallFeed();
  SetUpPass(true, true, 100, 100);
  // Lead-in plus two scan lines arrive; the rest is held back until the abort.
  FeedOnly(kLeadIn + 2);  // the instrument stalls mid-scan
  fake_->Hook("GetScanLine", [this] {
    // On the third line request the abort is asked for, so the line loop raises before a fourth.
    if (fake_->CallCount("GetScanLine") == 3) mgr_.RequestAbort(true, false);
    return platform::com::S_OK;
  });

  EXPECT_EQ(Scan(), "id 9918");
  EXPECT_EQ(fake_->CallCount("GetScanLine"), 3);
  EXPECT_EQ(mgr_.m_nScanStarted.load(), 1);
  EXPECT_GE(IndexOf("SDPBlockLasers(1)"), 0);
  // Nothing of the pass runs on: both data threads have ended.
  EXPECT_TRUE(Proc().IsDoneReading() && Proc().IsDoneWriting());
  // A zero timeout succeeds only if both data threads have already ended.
  EXPECT_TRUE(Proc().WaitUntilDone(std::chrono::milliseconds(0)));

  // The next pass (the run's retry) starts with the data path's abort cleared.
  fake_->Hook("GetScanLine", nullptr);
  // Clears the abort as a retry would. The next pass must clear the data path's abort
  // (SDPSetAbort(0)) before the raw-data stats call, or it would stop at once.
  mgr_.RequestAbort(false, false);
  SetUpPass(true, true, 100, 100);
  fake_->ClearCalls();
  EXPECT_EQ(Scan(), "");
  const int cleared = IndexOf("SDPSetAbort(0)"), stats = IndexOf("SDPGetRawDataStats(1048576,0,5)");
  EXPECT_TRUE(cleared >= 0 && cleared < stats) << cleared << " " << stats;
  EXPECT_FALSE(Proc().IsAborted());
  EXPECT_FALSE(fake_->AbortRequested());
  EXPECT_EQ(fake_->CallCount("GetScanLine"), lines_);
  EXPECT_EQ(Proc().GetLinesWritten(), lines_ + kLeadIn);
  EXPECT_EQ(Proc().CloseAndSaveScan(), 0);
}

// An abort keeps what the data path wrote, in whichever form the image is saved: one
// merged image, or each channel in a file of its own, turned a quarter.
struct ImageForm {
  // Suffix for the test's name.
  const char* name;
  // True: each channel in a file of its own, rotated a quarter turn.
  bool splitAndRotate;
};

class ScanSequenceFormTest : public ScanSequenceTest, public testing::WithParamInterface<ImageForm> {
 protected:
  // The same 8-line, 16-pixel pass as the other tests, in the parameter's image form.
  void SetUpPassInForm() { SetUpPass(true, true, 100, 100, 8, 16, GetParam().splitAndRotate); }
  // The rows of each channel the saved image holds, page by page of its files.
  std::vector<int> SavedRows() const {
    std::vector<int> rows;
    if (!GetParam().splitAndRotate) {
      // The merged image has a page per channel, and a page's length is its rows.
      for (const TiffPage& page : ReadTiff(file_)) rows.push_back(static_cast<int>(page.length));
      return rows;
    }
    // A file of its own for each channel ("<name>_<channel>.tif"), turned: its width is the
    // scan's rows.
    const std::string name = platform::fileNameOf(file_);
    // "pass3.tif" loses its four-character ".tif", giving the pattern "pass3_*.tif" for the split
    // files.
    for (const std::string& split :
         platform::listDirectory(outDir(), name.substr(0, name.size() - 4) + "_*.tif"))
      for (const TiffPage& page : ReadTiff(outDir() + "/" + split))
        rows.push_back(static_cast<int>(page.width));
    return rows;
  }
};

// The abort comes once the data path has written every line, while the instrument has not
// yet sent the scan's line statuses: nothing of the scan is lost, so the pass is whole and
// its image is saved whole.
TEST_P(ScanSequenceFormTest, AbortNowOnceEveryLineIsWrittenLeavesThePassWhole) {
  InstallFeed();
  SetUpPassInForm();
  fake_->Hook("GetScanLine", [this] {
    if (fake_->CallCount("GetScanLine") == 1) {
      // Waits inside the first line request until the data path reports it has written everything,
      // and only then aborts.
      EXPECT_TRUE(window_.WaitFor([](const RecordingWindow::Message& m) {
        return m.message == WM_SCANDATA_PROGRESS && m.wParam == kScanDataDone;
      }));
      mgr_.RequestAbort(true, false);
    }
    return platform::com::S_OK;
  });

  // With every line written, the late abort neither raises nor marks the data status, and both
  // channels save all eight rows.
  EXPECT_EQ(Scan(), "");
  EXPECT_EQ(fake_->CallCount("GetScanLine"), 1);
  EXPECT_EQ(mgr_.GetDataStatus(), kDataStatusOK);
  EXPECT_EQ(Proc().GetLinesWritten(), lines_ + kLeadIn);
  EXPECT_TRUE(Proc().HasEveryLine());
  EXPECT_EQ(Proc().CloseAndSaveScan(), 0) << logText();
  EXPECT_FALSE(Proc().WasImageRemoved());
  EXPECT_EQ(SavedRows(), std::vector<int>(2, lines_));
}

// The abort comes in the line loop while the instrument has stalled, once the lines that
// came are written: they are kept, as the partial image they are.
TEST_P(ScanSequenceFormTest, AbortNowMidScanKeepsThePartialImage) {
  InstallFeed();
  SetUpPassInForm();
  FeedOnly(kLeadIn + 2);
  fake_->Hook("GetScanLine", [this] {
    if (fake_->CallCount("GetScanLine") == 3) {
      EXPECT_TRUE(window_.WaitFor([](const RecordingWindow::Message& m) {
        // lParam 2 means two scan lines written, all the stalled port gave, before the abort.
        return m.message == WM_SCANDATA_PROGRESS && m.wParam == kScanDataProgress && m.lParam == 2;
      }));
      mgr_.RequestAbort(true, false);
    }
    return platform::com::S_OK;
  });

  EXPECT_EQ(Scan(), "id 9918");
  EXPECT_FALSE(Proc().HasEveryLine());
  EXPECT_EQ(Proc().GetLinesWritten(), kLeadIn + 2);
  EXPECT_EQ(Proc().CloseAndSaveScan(), 0) << logText();
  EXPECT_FALSE(Proc().WasImageRemoved());
  // Each channel saves the two scan lines that arrived; the lead-in is not among the saved rows.
  EXPECT_EQ(SavedRows(), std::vector<int>(2, 2));
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanSequenceFormTest,
                         testing::Values(ImageForm{"OneImage", false}, ImageForm{"SplitAndRotated", true}),
                         [](const testing::TestParamInfo<ImageForm>& info) { return info.param.name; });

TEST_F(ScanSequenceTest, LineStatusFailureStopsTheDataPathAndIsRaised) {
  InstallFeed();
  SetUpPass(true, true, 100, 100);
  FeedOnly(kLeadIn + 2);
  // Error 626 on the first line request comes back as the ComError's description. DoScan logs that
  // it stops receiving data and aborts the data path, which ends the stalled read.
  fake_->Fail("GetScanLine", 626, 1, "Lost the scan");

  EXPECT_EQ(Scan(), "Lost the scan");
  EXPECT_TRUE(Proc().IsAborted());
  EXPECT_TRUE(Proc().WaitUntilDone(std::chrono::milliseconds(0)));
  EXPECT_THAT(
      logText(),
      HasSubstr("<CScanMgr::DoScan> Caught an exception during scanning, try to stop receiving data."));
}

TEST_F(ScanSequenceTest, ADataFailureDuringTheLineLoopStopsTheStalledReadAndFailsThePass) {
  InstallFeed();
  SetUpPass(true, true, 100, 100);
  FeedOnly(kLeadIn + 2);  // the port holds back the rest: the read thread waits on it
  // The status window stores a failure the data threads reported.
  fake_->Hook("GetScanLine", [this] {
    // Stands in for the status window storing a failure; the line loop then raises 9952 and stops
    // the read that waits on the stalled port.
    if (fake_->CallCount("GetScanLine") == 3) mgr_.SetDataStatus(kDataStatusWriteFailed);
    return platform::com::S_OK;
  });

  EXPECT_EQ(Scan(), "id 9952");
  EXPECT_EQ(fake_->CallCount("GetScanLine"), 3);
  EXPECT_EQ(mgr_.GetDataStatus(), kDataStatusWriteFailed);
  // Reading did not run on: the data path was stopped and both threads have ended.
  EXPECT_TRUE(Proc().IsAborted());
  EXPECT_TRUE(Proc().WaitUntilDone(std::chrono::milliseconds(0)));
  EXPECT_GE(IndexOf("SDPBlockLasers(1)"), 0);
}

TEST_F(ScanSequenceTest, ADataFailureNoWindowRelayedStillFailsThePass) {
  InstallFeed();
  SetUpPass(true, true, 100, 100);
  {
    // A line in the middle of the scan loses its header; nobody relays the data threads'
    // report, so the scan has to learn of it from the data processor.
    std::lock_guard lock(feedMutex_);
    const std::size_t lineBytes = stream_.size() / static_cast<std::size_t>(lines_ + kLeadIn);
    // Flips the first byte of the record at index kLeadIn + 3, the fourth scan line after the
    // lead-in. The data processor reports an invalid header, and the pass fails with 9952 though
    // the test sets no data status itself.
    stream_[lineBytes * (kLeadIn + 3)] ^= 0xFF;
  }

  EXPECT_EQ(Scan(), "id 9952");
  EXPECT_EQ(mgr_.GetDataStatus(), kDataStatusInvalidHeader);
  EXPECT_TRUE(Proc().WaitUntilDone(std::chrono::milliseconds(0)));
}

}  // namespace
