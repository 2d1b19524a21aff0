// A scan through the COM layer over the instrument link: set-up, start, lines, end; the
// start positions and the autofocus homing points.
#include <climits>
#include <cstring>
#include <future>
#include <thread>

#include "ComFixture.h"
#include "platform/net.h"

namespace {

using platform::com::S_OK;
using testing::Contains;
using testing::HasSubstr;
using Axis = zevasim::MotorFamily::Axis;

class ScanCtrlScanTest : public ComTest {
 protected:
  ScanCtrlScanTest() {
    ctrl = create();
    connect(*ctrl);
    // Three pixels and two rows of 5 um, both channels, whose tubes have their voltages.
    ctrl->put_ScanRegionWidth(15);
    ctrl->put_ScanRegionHeight(10);
    ctrl->put_ScanRed(1);
    ctrl->put_ScanGreen(1);
    EXPECT_EQ(ctrl->PMTChangeVoltage(kRedPMT, 6000), S_OK) << description();
    EXPECT_EQ(ctrl->PMTChangeVoltage(kGreenPMT, 6000), S_OK) << description();
    // The board reads back the word last written: the counts of 600 V, as if the tubes had it.
    EXPECT_EQ(ctrl->SDPSetPMTVoltage(1, 39321), S_OK);
    EXPECT_EQ(ctrl->SDPSetPMTVoltage(0, 39321), S_OK);
    EXPECT_EQ(ctrl->SetPackageType(0), S_OK) << description();
    forget();
  }
  ~ScanCtrlScanTest() override {
    if (ctrl) ctrl->Disconnect();
  }
  // The bytes of scan line `line`: for each channel of the mask, its pixels big-endian.
  static std::vector<std::uint8_t> lineBytes(int line, int pixels) {
    std::vector<std::uint8_t> bytes;
    for (int channel : {0, 1})
      for (int pixel = 0; pixel < pixels; ++pixel) {
        const std::uint16_t v = zevasim::ScanFamily::sample(line, pixel, channel);
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      }
    return bytes;
  }
  // Sets the simulated slow-stage axis position directly, without sending a move, so that
  // InitStartScan finds the stage already there.
  void setSlowStage(std::int32_t position) {
    devices.motors->update(zevasim::MotorFamily::kSlowStage, [=](Axis& a) { a.position = position; });
  }

  // The scanning client under test. The destructor disconnects it only when create() gave an
  // object.
  ComPtr<IScanCtrl> ctrl;
};

TEST_F(ScanCtrlScanTest, SetUpStartReadTheLinesAndEnd) {
  // The instrument streams the whole scan after the first line request.
  sim.setHandler("getscanline", [](const zevasim::Request&) {
    // Both lines' bytes ride after the one ok reply, so the first line request serves both of the
    // test's GetScanLine calls.
    zevasim::Reply reply = zevasim::Reply::ok();
    for (int line : {0, 1})
      for (std::uint8_t b : lineBytes(line, 3)) reply.rawAfter.push_back(b);
    return reply;
  });
  // The outputs start at -1 so the checks show that InitStartScan wrote them. With autofocus set
  // to 0, all three come back 0.
  float x = -1, y = -1, slope = -1;
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 0), S_OK) << description();
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  EXPECT_EQ(slope, 0.0f);
  // 15 / 5 gives 0x3 pixels and 10 / 5 gives 0x2 rows, sent with the 5 um steps and bins 1 x 1.
  EXPECT_THAT(lines(), Contains("setscanregion 0x3 0x2 0x0 0x0 5.000000 5.000000 0x1 0x1"));
  EXPECT_THAT(log(), HasSubstr("\r\n\tNum Pixels: 3,  Num Rows:  2"));
  EXPECT_THAT(log(), HasSubstr("End Init StartScan"));

  forget();
  ASSERT_EQ(ctrl->StartScan_C(), S_OK) << description();
  // The three fields are the channel mask (0x3 for red and green), the passes (1) and the output
  // scale (0), as the log line checked next spells out.
  EXPECT_THAT(lines(), Contains("startscan 0x3 0x1 0x0"));
  EXPECT_THAT(log(), HasSubstr("Scan Parameters (more): ChannelMask: 0x3, Num Passes: 1, OutScale: 0"));
  for (int line : {0, 1}) {
    // Six words per line are 3 pixels times 2 channels. Copying their memory out byte for byte
    // shows that the words hold the bytes in the order the instrument sent them.
    std::vector<std::uint16_t> points(6);
    ASSERT_EQ(ctrl->GetScanLine(6, points.data()), S_OK) << description();
    std::vector<std::uint8_t> bytes(12);
    std::memcpy(bytes.data(), points.data(), 12);
    EXPECT_EQ(bytes, lineBytes(line, 3)) << line;
  }

  forget();
  // EndScan runs on its own thread so that this one can keep calling driveUntilReady until the
  // future is ready.
  auto ended = std::async(std::launch::async, [&] { return ctrl->EndScan(); });
  driveUntilReady(ended);
  EXPECT_EQ(ended.get(), S_OK) << description();
  // The end must ask for the results, and afterwards the simulator must no longer be scanning.
  EXPECT_THAT(lines(), Contains("getscanresults"));
  EXPECT_FALSE(devices.scans->scanning());
  EXPECT_THAT(log(), HasSubstr("Ending Scan"));
}

// A scan started on one thread, which lives on, is read and ended on another; a third
// thread's command then finds the channel free.
TEST_F(ScanCtrlScanTest, AScanStartedOnOneThreadEndsOnAnother) {
  float x = 0, y = 0, slope = 0;
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 0), S_OK) << description();
  std::promise<HRESULT> started;
  std::promise<void> end;
  // The starting thread stays alive, blocked on `end`, so the scan's owner still exists while
  // another thread reads and ends it.
  std::thread starter([&] {
    started.set_value(ctrl->StartScan_C());
    end.get_future().wait();
  });
  auto start = started.get_future();
  // A 30 second bound turns a hung start into a failure instead of a blocked test.
  ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(start.get(), S_OK) << description();

  // The line read and the end both run on this second thread, never on the starter.
  auto ended = std::async(std::launch::async, [&] {
    std::vector<std::uint16_t> points(6);
    EXPECT_EQ(ctrl->GetScanLine(6, points.data()), S_OK) << description();
    return ctrl->EndScan();
  });
  driveUntilReady(ended);
  EXPECT_EQ(ended.get(), S_OK) << description();
  EXPECT_FALSE(devices.scans->scanning());

  auto other = std::async(std::launch::async, [&] {
    BOOL32 closed = -1;
    return ctrl->IsDoorClosed(&closed);
  });
  driveUntilReady(other);
  EXPECT_EQ(other.get(), S_OK) << description();
  // The starter is released only after every check. It is joined before the promises it captures
  // by reference go out of scope.
  end.set_value();
  starter.join();
}

// A scan that ends while no connection manager runs ends on the instrument's own result;
// the object's IScanEndState says that its end state went unreported, until an end that
// had one.
TEST_F(ScanCtrlScanTest, AnEndWithoutAConnectionManagerSucceedsAndItsEndStateIsUnreported) {
  // The second interface is queried from the same object, so it reports on this client's own ends.
  const ComPtr<IScanEndState> endState = ctrl.as<IScanEndState>();
  ASSERT_TRUE(endState);
  // The value starts at -1 so that a call which writes nothing cannot pass as 0.
  auto unreported = [&] {
    BOOL32 value = -1;
    EXPECT_EQ(endState->get_EndStateUnreported(&value), S_OK);
    return value;
  };
  auto scanAndEnd = [&] {
    EXPECT_EQ(ctrl->StartScan_C(), S_OK) << description();
    auto ended = std::async(std::launch::async, [&] { return ctrl->EndScan(); });
    driveUntilReady(ended, std::chrono::milliseconds(100));
    return ended.get();
  };
  float x = 0, y = 0, slope = 0;
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 0), S_OK) << description();
  EXPECT_EQ(unreported(), 0);  // before any end
  EXPECT_EQ(scanAndEnd(), S_OK) << description();
  EXPECT_EQ(unreported(), 0);

  // With the manager stopped the end still succeeds, but the flag turns to 1.
  manager.stop();
  EXPECT_EQ(scanAndEnd(), S_OK) << description();
  EXPECT_EQ(unreported(), 1);

  // Once the manager runs again with the instrument's record, the next end clears the flag. The
  // flag follows the latest end only.
  manager.start({{kInstrumentId, platform::net::kLoopbackAddress, sim.port(), 1, "ZS000001"}});
  EXPECT_EQ(scanAndEnd(), S_OK) << description();
  EXPECT_EQ(unreported(), 0);
  // A null out pointer is refused with E_POINTER.
  EXPECT_EQ(endState->get_EndStateUnreported(nullptr), platform::com::E_POINTER);
}

TEST_F(ScanCtrlScanTest, PassesAndOutputScaleFollowTheDoublePassAndThePixelSize) {
  float x = 0, y = 0, slope = 0;
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 0), S_OK) << description();
  // Only pixel size y 5 together with double pass 1 gives two passes and output scale 1. Pixel
  // size 10, or no double pass, gives one pass and scale 0.
  const struct {
    unsigned pixelSizeY;
    LONG doublePass;
    const char* start;
  } cases[] = {
      {5, 1, "startscan 0x3 0x2 0x1"}, {10, 1, "startscan 0x3 0x1 0x0"}, {5, 0, "startscan 0x3 0x1 0x0"}};
  for (const auto& c : cases) {
    ctrl->put_PixelSizeY(c.pixelSizeY);
    ctrl->put_ScanDoublePass(c.doublePass);
    forget();
    ASSERT_EQ(ctrl->StartScan_C(), S_OK) << description();
    EXPECT_THAT(lines(), Contains(c.start));
    // Each case's scan is ended before the next case starts it again. The end's result is not
    // checked here.
    auto ended = std::async(std::launch::async, [&] { return ctrl->EndScan(); });
    driveUntilReady(ended);
    ended.get();
  }
}

TEST_F(ScanCtrlScanTest, TheSlowStageComesBackPastTheRegionsLowerEdgeInStageCounts) {
  // Start row at stage count 0; the region's lower edge lies 2 x 5 um x 2 rows = 20 counts
  // below it. A stage at 15 lies inside the region and first goes to that edge.
  setSlowStage(15);
  float x = 0, y = 0, slope = 0;
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 0), S_OK) << description();
  // 20 is the lower edge worked out above: 2 x 5 um x 2 rows, starting from row 0.
  EXPECT_THAT(log(), HasSubstr("we need to move to the lowerRightY pos [20]"));
  // The glass's left edge (x 0) is the voice-coil stage's upper end, 100000.
  EXPECT_THAT(log(),
              HasSubstr("Now move VC-stage to 200 um to the right of the scan region lowerRightX [99785]"));
  EXPECT_THAT(log(), HasSubstr("Ready to move S-Stage into start position [0]"));
  // Whatever path it took, the stage must end at the start row, count 0.
  EXPECT_EQ(devices.motors->axis(zevasim::MotorFamily::kSlowStage).position, 0);

  // Beyond the lower edge it goes straight to the start row.
  setSlowStage(500);
  forget();
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 0), S_OK) << description();
  // Here only the final position is checked, not whether the stage passed the lower edge.
  EXPECT_EQ(devices.motors->axis(zevasim::MotorFamily::kSlowStage).position, 0);
}

TEST_F(ScanCtrlScanTest, AutofocusHomesAtTheClampedFirstPointAndKeepsTheThickness) {
  // Of the simulator's autofocus settings, the first value, 620.5, is what ChipThickness must
  // report afterwards.
  devices.scans->setAutofocus(620.5, 0, 25);
  ctrl->put_AFPosX(0);
  // The point asked for, (0, 30000), is logged below as the clamped homing coordinate (2500,
  // 23900).
  ctrl->put_AFPosY(30000);
  float x = 0, y = 0, slope = 0;
  // The last argument 1 asks for the autofocus homing.
  ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 1), S_OK) << description();
  EXPECT_FLOAT_EQ(x, 1.25f);
  EXPECT_FLOAT_EQ(y, 2.5f);
  EXPECT_FLOAT_EQ(slope, 0.75f);
  EXPECT_THAT(log(), HasSubstr("Homing autofocus at coordinate (2500,23900)..."));
  EXPECT_THAT(log(), HasSubstr("Autofocus homed successfully."));
  EXPECT_THAT(log(), HasSubstr("End AF Homing"));
  double thickness = 0;
  ASSERT_EQ(ctrl->get_ChipThickness(&thickness), S_OK);
  // The thickness the homing found stays readable on the object after InitStartScan returns.
  EXPECT_DOUBLE_EQ(thickness, 620.5);
}

TEST_F(ScanCtrlScanTest, AnImpossibleOrOffGlassStartIsRefusedBeforeAnythingMoves) {
  // The simulated glass: 75000 x 25000 um from its corner keys; the voice-coil stage at
  // 100000 - x (travel 0-100000), the slow stage at 2 y (travel 0-200000). The instrument
  // scans 1 to 50000 pixels and rows, binned 1 to 64.
  constexpr const char* kOffGlass = "scan region starts outside the glass";
  constexpr const char* kBeyondVC = "scan region needs the voice-coil stage at";
  constexpr const char* kBeyondSlow = "scan region needs the slow stage at";
  constexpr const char* kEmpty = "um is empty: its width and height must be above 0";
  constexpr const char* kNoStep = "leaves no step: a pixel size is above 0 and a bin 1 to its pixel size";
  // The members with defaults let most cases give only the region, keeping 5 um pixels and bins of
  // 1. For the greatest width, 2147483647 / 5 is 429496729 pixels, far above 50000. A pixel size
  // of UINT_MAX divides 15 down to 0 pixels. A bin of 6 on a 5 um pixel leaves no step.
  const struct {
    const char* what;
    const char* reason;  // in the log's error line and the client's description
    LONG chipX, chipY, regionX, regionY, width, height;
    unsigned pixelX = 5, pixelY = 5, binX = 1, binY = 1;
  } cases[] = {
      {"left of the glass (beyond the voice-coil stage's upper end)", kBeyondVC, 0, 0, 100, 0, 15, 10},
      {"right of the glass corner", kOffGlass, 75100, 0, 0, 0, 15, 10},
      {"above the glass (the slow stage below its travel)", kBeyondSlow, 2000, 500, 0, 800, 15, 10},
      {"below the glass corner", kOffGlass, 0, 25100, 0, 0, 15, 10},
      {"its right end beyond the voice-coil stage's lower end", kBeyondVC, 2000, 0, 0, 0, 99000, 10},
      {"its lower end beyond the slow stage's travel", kBeyondSlow, 0, 0, 0, 0, 15, 100005},
      {"the least origin x", kOffGlass, 0, 0, INT_MIN, 0, 15, 10},
      {"the greatest origin x", kBeyondVC, 0, 0, INT_MAX, 0, 15, 10},
      {"the least origin y", kOffGlass, 0, 0, 0, INT_MIN, 15, 10},
      {"the greatest origin y", kBeyondSlow, 0, 0, 0, INT_MAX, 15, 10},
      {"the least chip origin less the greatest region origin", kBeyondVC, INT_MIN, INT_MIN, INT_MAX, INT_MAX,
       15, 10},
      {"the greatest width", "has 429496729 pixels per line; the instrument scans 1 to 50000", 0, 0, 0, 0,
       INT_MAX, 10},
      {"the greatest height", "has 429496729 rows; the instrument scans 1 to 50000", 0, 0, 0, 0, 15, INT_MAX},
      {"the least width", kEmpty, 0, 0, 0, 0, INT_MIN, 10},
      {"the least height", kEmpty, 0, 0, 0, 0, 15, INT_MIN},
      // A step of 0 plans an extent of 0, which fits any travel, while the count wraps.
      {"width -1 with a bin larger than its pixel", kEmpty, 0, 0, 0, 0, -1, 10, 1, 5, 2, 1},
      {"height -1 with a bin larger than its pixel", kEmpty, 0, 0, 0, 0, 15, -1, 5, 1, 1, 2},
      {"width 0 with a bin larger than its pixel", kEmpty, 0, 0, 0, 0, 0, 10, 1, 5, 2, 1},
      {"height 0 with a bin larger than its pixel", kEmpty, 0, 0, 0, 0, 15, 0, 5, 1, 1, 2},
      {"the greatest pixel size x", "has 0 pixels per line", 0, 0, 0, 0, 15, 10, UINT_MAX, 5},
      {"the greatest pixel size y", "has 0 rows", 0, 0, 0, 0, 15, 10, 5, UINT_MAX},
      {"the greatest bin x", kNoStep, 0, 0, 0, 0, 15, 10, 5, 5, UINT_MAX, 1},
      {"the greatest bin y", kNoStep, 0, 0, 0, 0, 15, 10, 5, 5, 1, UINT_MAX},
      {"a bin x larger than its pixel", kNoStep, 0, 0, 0, 0, 15, 10, 5, 5, 6, 1},
      {"a bin y larger than its pixel", kNoStep, 0, 0, 0, 0, 15, 10, 10, 10, 1, 20},
      {"pixel sizes larger than the region", "has 0 pixels per line", 0, 0, 0, 0, 15, 10, 20, 20},
      {"more pixels per line than the instrument takes",
       "has 50001 pixels per line; the instrument scans 1 to 50000", 0, 0, 0, 0, 50001, 10, 1, 5},
      {"more rows than the instrument takes", "has 50001 rows; the instrument scans 1 to 50000", 0, 0, 0, 0,
       15, 50001, 5, 1},
      {"a bin beyond the instrument's", "has bins of 65 x 1; the instrument bins 1 to 64", 0, 0, 0, 0, 1000,
       1000, 100, 100, 65, 1},
  };
  // Every case sets all ten properties, so no case inherits the previous case's region.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctrl->put_ChipOriginX(c.chipX);
    ctrl->put_ChipOriginY(c.chipY);
    ctrl->put_ScanRegionOriginX(c.regionX);
    ctrl->put_ScanRegionOriginY(c.regionY);
    ctrl->put_ScanRegionWidth(c.width);
    ctrl->put_ScanRegionHeight(c.height);
    ctrl->put_PixelSizeX(c.pixelX);
    ctrl->put_PixelSizeY(c.pixelY);
    ctrl->put_BinX(c.binX);
    ctrl->put_BinY(c.binY);
    forget();
    // Recording the log's length first lets the check at the end read only what this case wrote.
    const std::size_t logged = log().size();
    float x = 0, y = 0, slope = 0;
    // With the autofocus homing, whose fiducial search and homing move both stages, asked for.
    EXPECT_EQ(static_cast<std::uint32_t>(ctrl->InitStartScan(&x, &y, &slope, 1)), 0x80040000u | 600u);
    // The reason where the operator reads it, not only in the log.
    const std::string told = description();
    EXPECT_THAT(told, testing::StartsWith("Bad parameter specified.  "));
    EXPECT_THAT(told, HasSubstr(c.reason));
    // rfind(word, 0) == 0 tests for a prefix. No line sent during the refused call may start with
    // a fiducial, motor, autofocus or region command.
    for (const std::string& line : lines())
      for (const char* word : {"findchrome", "movemotor", "homemotor", "enableautofocus", "setscanregion"})
        EXPECT_NE(line.rfind(word, 0), 0u) << line;
    const std::string said = log().substr(logged);
    EXPECT_THAT(said, HasSubstr("Init StartScan: the scan region"));
    EXPECT_THAT(said, HasSubstr(c.reason));
  }
}

TEST_F(ScanCtrlScanTest, RegionsUpToTheInstrumentsLimitsAndEvenBinsStart) {
  // Each case expects pixels = width / pixel size x and rows = height / pixel size y, for example
  // 61000 / 2 = 30500 and 21600 / 2 = 10800. The increments are pixel size / bin: 10 / 2 = 5, and
  // 10 / 10 = 1.
  const struct {
    const char* what;
    LONG chipX, chipY, width, height;
    unsigned pixelX, pixelY, binX, binY;
    int pixels, rows;
    double vcIncrement, stageIncrement;
  } cases[] = {
      {"the glass's far corner", 75000, 25000, 15, 10, 5, 5, 1, 1, 3, 2, 5, 5},
      {"the most pixels per line", 0, 0, 50000, 10, 1, 5, 1, 1, 50000, 2, 1, 5},
      {"the most rows", 0, 0, 15, 50000, 5, 1, 1, 1, 3, 50000, 5, 1},
      {"the maker's scan area at the finest pixel", 2000, 500, 61000, 21600, 2, 2, 1, 1, 30500, 10800, 2, 2},
      {"10 um pixels binned by 2", 0, 0, 100, 100, 10, 10, 2, 2, 10, 10, 5, 5},
      {"bins as large as their pixels", 0, 0, 100, 100, 10, 5, 10, 5, 10, 20, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctrl->put_ChipOriginX(c.chipX);
    ctrl->put_ChipOriginY(c.chipY);
    // With the region origin at 0, the scan must start exactly at the chip origin, which the
    // checks of vcStart and stageStart compare.
    ctrl->put_ScanRegionOriginX(0);
    ctrl->put_ScanRegionOriginY(0);
    ctrl->put_ScanRegionWidth(c.width);
    ctrl->put_ScanRegionHeight(c.height);
    ctrl->put_PixelSizeX(c.pixelX);
    ctrl->put_PixelSizeY(c.pixelY);
    ctrl->put_BinX(c.binX);
    ctrl->put_BinY(c.binY);
    float x = 0, y = 0, slope = 0;
    ASSERT_EQ(ctrl->InitStartScan(&x, &y, &slope, 1), S_OK) << description();
    // The plan is read back from the simulator's scan, not from the command text.
    const auto scan = devices.scans->currentScan();
    EXPECT_EQ(scan.pixels, c.pixels);
    EXPECT_EQ(scan.rows, c.rows);
    EXPECT_EQ(scan.vcStart, c.chipX);
    EXPECT_EQ(scan.stageStart, c.chipY);
    EXPECT_DOUBLE_EQ(scan.vcIncrement, c.vcIncrement);
    EXPECT_DOUBLE_EQ(scan.stageIncrement, c.stageIncrement);
    EXPECT_EQ(scan.binX, static_cast<int>(c.binX));
    EXPECT_EQ(scan.binY, static_cast<int>(c.binY));
  }
}

TEST_F(ScanCtrlScanTest, AutofocusStatisticsOfARegionWithoutPixelsAreRefused) {
  // With 1 um pixels, a region's pixel count is width x height.
  ctrl->put_PixelSizeX(1);
  ctrl->put_PixelSizeY(1);
  // Every case has a width or a height at or below 0.
  const struct { LONG width, height; } cases[] = {{-1, 10}, {10, -1}, {-1, -1}, {INT_MIN, INT_MIN}, {0, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    ctrl->put_ScanRegionWidth(c.width);
    ctrl->put_ScanRegionHeight(c.height);
    forget();
    double percent = -1;
    // The call is refused with id 600's HRESULT, leaves percent at -1, and sends no
    // getautofocusstats.
    EXPECT_EQ(static_cast<std::uint32_t>(ctrl->GetAFStatsEx(&percent)), 0x80040000u | 600u) << description();
    EXPECT_EQ(percent, -1);
    for (const std::string& line : lines()) EXPECT_NE(line.rfind("getautofocusstats", 0), 0u) << line;
  }
  // The widest region there is counts its pixels without wrapping.
  ctrl->put_ScanRegionWidth(INT_MAX);
  ctrl->put_ScanRegionHeight(INT_MAX);
  devices.scans->setAFStats({{1, 0x4000}});
  double percent = -1;
  ASSERT_EQ(ctrl->GetAFStatsEx(&percent), S_OK) << description();
  // The expected value divides by INT_MAX x INT_MAX computed in double. As an int product it would
  // overflow.
  EXPECT_DOUBLE_EQ(percent, 0x4000 / (static_cast<double>(INT_MAX) * INT_MAX) * 100.0);
}

}  // namespace
