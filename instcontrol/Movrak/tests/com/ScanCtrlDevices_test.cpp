// Carousel, slide, PMT, door, FLASH and DSP-memory methods through the COM layer.
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "ComFixture.h"
#include "platform/files.h"

namespace {

using platform::com::S_OK;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Axis = zevasim::MotorFamily::Axis;

// A client thread that makes one call and then lives on, blocked, until the test ends: what
// the call began must not need its thread.
class LivingCaller {
 public:
  explicit LivingCaller(std::function<HRESULT()> call)
      : thread_([this, call = std::move(call)] {
          result_.set_value(call());
          end_.get_future().wait();
        }) {}
  ~LivingCaller() {
    end_.set_value();
    thread_.join();
  }
  HRESULT result() {
    auto made = result_.get_future();
    EXPECT_EQ(made.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "call did not finish";
    return made.get();
  }

 private:
  std::promise<HRESULT> result_;
  std::promise<void> end_;
  std::thread thread_;
};

class ScanCtrlDevicesTest : public ComTest {
 protected:
  ScanCtrlDevicesTest() {
    ctrl = create();
    connect(*ctrl);
  }
  ~ScanCtrlDevicesTest() override {
    if (ctrl) ctrl->Disconnect();
  }
  ComPtr<IScanCtrl> ctrl;
};

TEST_F(ScanCtrlDevicesTest, AdvancingWithTheArmAtTheHolderAndAChipInTheSlotIsRefused) {
  devices.motors->update(zevasim::MotorFamily::kArm,
                         [](Axis& a) { a.location = zevasim::MotorFamily::kArmAtHolder; });
  devices.autoloader->putSlide(0, {"250000000001", "7"});
  const int slot = devices.motors->axis(zevasim::MotorFamily::kCarousel).slot;
  EXPECT_EQ(ctrl->AdvanceCarousel(kCounterClockwise, 3), Itf(629));
  EXPECT_EQ(devices.motors->axis(zevasim::MotorFamily::kCarousel).slot, slot);
  EXPECT_THAT(log(), HasSubstr("Advancing Carousel"));
}

// A count beyond the carousel's slots is the client's mistake, told as such before anything of the
// instrument is asked: not the arm's refusal (at the holder with a slide), and the arm is not read.
TEST_F(ScanCtrlDevicesTest, ATurnBeyondTheSlotsIsToldAsABadParameterBeforeTheArmIsAsked) {
  devices.motors->update(zevasim::MotorFamily::kArm,
                         [](Axis& a) { a.location = zevasim::MotorFamily::kArmAtHolder; });
  devices.autoloader->putSlide(0, {"250000000001", "7"});
  forget();
  EXPECT_EQ(ctrl->AdvanceCarousel(kCounterClockwise, 13), Itf(600));  // the simulator's carousel: 12 slots
  EXPECT_EQ(description(), "Bad parameter specified.");
  EXPECT_THAT(log(), HasSubstr("Bad parameter specified.\r\n\t\t[Error Code: 0x258]"));
  EXPECT_THAT(lines(), testing::Each(std::string("getparam ALCarouselNumSlots")));
}

TEST_F(ScanCtrlDevicesTest, AdvancingMoreSlotsThanTheCarouselHasIsRefusedWithNothingMoved) {
  devices.flash->set("ALCarouselNumSlots", "48");
  devices.motors->setCarouselSlots(48);
  // Where the arm's place is unknown a turn first moves it: a refused turn does not.
  devices.motors->update(zevasim::MotorFamily::kArm, [](Axis& a) { a.location = 0; });
  const struct {
    tagCarouselDir dir;
    LONG count;
    const char* move;  // the carousel's line, nullptr when refused
  } cases[] = {
      {kClockwise, -49, nullptr},
      {kClockwise, 49, nullptr},
      {kCounterClockwise, 13000, nullptr},
      {kCounterClockwise, std::numeric_limits<LONG>::max(), nullptr},
      {kClockwise, std::numeric_limits<LONG>::min(), nullptr},
      {kClockwise, 48, "movemotor 0x6000001 0x1 0x0 -48"},
      {kCounterClockwise, -3, "movemotor 0x6000001 0x1 0x0 -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    forget();
    if (!c.move) {
      EXPECT_EQ(ctrl->AdvanceCarousel(c.dir, c.count), Itf(600));
      EXPECT_THAT(lines(), testing::Each(std::string("getparam ALCarouselNumSlots")));
    } else {
      EXPECT_EQ(ctrl->AdvanceCarousel(c.dir, c.count), S_OK) << description();
      EXPECT_THAT(lines(), Contains(c.move));
    }
  }
  EXPECT_EQ(devices.motors->axis(zevasim::MotorFamily::kCarousel).slot, 45);
}

TEST_F(ScanCtrlDevicesTest, AFailingLoadSwitchesTheReaderLightOffBeforeItIsReported) {
  ctrl->LoadChip(1, 2);  // whatever the load answers, the light goes on and off around it
  EXPECT_THAT(lines(), Contains("bcrlasercontrol 1"));
  EXPECT_EQ(lines().back(), "bcrlasercontrol 0");
  EXPECT_FALSE(devices.autoloader->readerLight());
}

TEST_F(ScanCtrlDevicesTest, PMTSettingsFromFlash) {
  devices.flash->set("PMT2", "6500");
  double volts = 0;
  ASSERT_EQ(ctrl->get_PMTVoltageSetting(1, &volts), S_OK) << description();
  EXPECT_DOUBLE_EQ(volts, 650.0);
  ULONG value = 77;
  ASSERT_EQ(ctrl->PMTGetFlashVoltage(kPurplePMT, &value), S_OK);  // only red and green are answered
  EXPECT_EQ(value, 77u);
  ASSERT_EQ(ctrl->PMTGetFlashVoltage(kGreenPMT, &value), S_OK);
  EXPECT_EQ(value, 6500u);
}

TEST_F(ScanCtrlDevicesTest, AnUnstablePMTCalibrationStillHandsOutItsFallbackSettings) {
  // With the instrument's light source marked unusable the calibration ends unstable
  // (645), estimating from the full voltages it was given (at full sensitivity: them).
  devices.flash->set("PMTCalibErrorFlag", "1");
  devices.flash->set("PMT1_NominalCalibrationSignal", "1000");
  devices.flash->set("PMT2_NominalCalibrationSignal", "1000");
  unsigned red = 0, green = 0;
  BOOL32 bad = 0;
  EXPECT_EQ(ctrl->CalibratePMT(3, 1.0, 1.0, 6100, 6200, &red, &green, &bad, 1.0f, 1.0f), Itf(645));
  EXPECT_EQ(red, 6100u);
  EXPECT_EQ(green, 6200u);
  EXPECT_EQ(bad, 1);
}

TEST_F(ScanCtrlDevicesTest, FlashValuesKeepTheirBits) {
  ASSERT_EQ(ctrl->FlashSetUnsigned("SomeKey", 4294967295u), S_OK) << description();
  EXPECT_EQ(devices.flash->get("SomeKey"), std::optional<std::string>("-1"));
  ULONG value = 0;
  ASSERT_EQ(ctrl->FlashGetUnsignedDef("NoSuchKey", 42, &value), S_OK);
  EXPECT_EQ(value, 42u);
}

TEST_F(ScanCtrlDevicesTest, FlashKeysWithANulOrPastTheLimitAreRefusedOnBothInterfaces) {
  using namespace std::string_literals;
  ComPtr<IScanLL> ll = createLL();
  connect(*ll);
  devices.flash->set("PMT1", "7000");
  const std::string longest(255, 'K');
  for (const std::string& key : {"PMT1\0Backup"s, "\0"s, std::string(256, 'K'), std::string(1 << 20, 'K')}) {
    SCOPED_TRACE(key.size());
    std::string text;
    LONG number = 0;
    ULONG unsignedValue = 0;
    const std::function<HRESULT()> calls[] = {
        [&] { return ctrl->FlashSetUnsigned(key, 5); },
        [&] { return ctrl->FlashGetString(key, &text); },
        [&] { return ctrl->FlashGetLong(key, &number); },
        [&] { return ctrl->FlashGetUnsigned(key, &unsignedValue); },
        [&] { return ctrl->FlashGetUnsignedDef(key, 1, &unsignedValue); },
        [&] { return ll->FlashSetString(key, "5"); },
        [&] { return ll->FlashSetLong(key, 5); },
        [&] { return ll->FlashSetUnsigned(key, 5); },
        [&] { return ll->FlashGetString(key, &text); },
        [&] { return ll->FlashGetUnsigned(key, &unsignedValue); },
        [&] { return ll->FlashEraseKey(key); },
    };
    for (const auto& call : calls) EXPECT_EQ(call(), Itf(600));
    EXPECT_THAT(description(), HasSubstr("Bad parameter specified."));
  }
  // A value cut at a NUL would be stored as another value.
  EXPECT_EQ(ll->FlashSetString("PMT1",
                               "5\0"
                               "000"s),
            Itf(600));
  EXPECT_THAT(lines(), testing::IsEmpty());
  EXPECT_EQ(devices.flash->get("PMT1"), std::optional<std::string>("7000"));

  ASSERT_EQ(ctrl->FlashSetUnsigned(longest, 5), S_OK) << description();
  EXPECT_EQ(devices.flash->get(longest), std::optional<std::string>("5"));
  ll->Disconnect();
}

TEST_F(ScanCtrlDevicesTest, DoorLockNeedsAClosedDoor) {
  devices.autoloader->setDoorValue(0);
  EXPECT_EQ(ctrl->LockDoor(), Itf(588));
  EXPECT_EQ(description(), "Door is not closed.  Lock failed.");
  EXPECT_THAT(lines(), Not(Contains("lockdoor")));
  devices.autoloader->setDoorValue(1);
  ASSERT_EQ(ctrl->LockDoor(), S_OK) << description();
  EXPECT_TRUE(devices.autoloader->doorLocked());
}

TEST_F(ScanCtrlDevicesTest, CarouselSeatingIsLogged) {
  devices.autoloader->setAligned(false);
  BOOL32 aligned = 1;
  ASSERT_EQ(ctrl->IsCarouselAligned(&aligned), S_OK) << description();
  EXPECT_EQ(aligned, 0);
  EXPECT_THAT(log(), HasSubstr("Check Carousel Sensor: Carousel not seated properly"));
}

TEST_F(ScanCtrlDevicesTest, DSPMemoryDumpWritesOneDecimalWordPerLine) {
  for (std::uint16_t i = 0; i < 3; ++i)
    devices.dsps->setMemory(1, 1, 0x100u + i, static_cast<std::uint16_t>(65535 - i));
  const std::string file = tempDir() + "/dump.txt";
  testsupport::writeFile(file, "old contents that are longer than the dump\n");
  ASSERT_EQ(ctrl->DSPMemDump(kScan, 0x100, 3, file), S_OK) << description();
  EXPECT_EQ(testsupport::readFile(file), "65535\r\n65534\r\n65533\r\n");
  EXPECT_EQ(ctrl->DSPMemDump(kScan, 0x100, 3, tempDir() + "/no/such/folder/dump.txt"), Itf(551));
  EXPECT_EQ(description(), "Error Opening file.");
}

// The objects are called from any thread: a browse holds the command mutex for itself, not for
// the thread that began it, which here lives on. Read to its end or stopped on another thread,
// it leaves the mutex free for a third.
TEST_F(ScanCtrlDevicesTest, ABrowseStartedOnOneThreadEndsOnAnotherAndFreesTheCommandMutex) {
  devices.autoloader->putSlide(2, {"250000000002", "7"});
  const struct {
    const char* name;
    int slotsRead;  // then stopped
  } cases[] = {{"read to its end, then stopped", 3}, {"stopped while it runs", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LivingCaller starter([&] { return ctrl->StartBrowseCarousel(1, 3, 0); });
    ASSERT_EQ(starter.result(), S_OK) << description();

    auto ended = std::async(std::launch::async, [&] {
      std::vector<BOOL32> present;
      for (int slot = 1; slot <= c.slotsRead; ++slot) {
        BOOL32 chip = -1;
        EXPECT_EQ(ctrl->GetBrowseCarouselInfo(slot, &chip, nullptr, nullptr), S_OK) << description();
        present.push_back(chip);
      }
      EXPECT_EQ(ctrl->StopBrowseCarousel(), S_OK) << description();
      return present;
    });
    driveUntilReady(ended);
    const std::vector<BOOL32> present = ended.get();
    if (c.slotsRead == 3) {
      EXPECT_EQ(present, (std::vector<BOOL32>{0, 1, 0}));
    }

    auto other = std::async(std::launch::async, [&] {
      BOOL32 closed = -1;
      return ctrl->IsDoorClosed(&closed);
    });
    driveUntilReady(other);
    EXPECT_EQ(other.get(), S_OK) << description();
  }
}

// A browse is its object's: another object can neither read nor stop it, and says so (the
// browse goes on, and its own object stops it); the object's disconnect or release ends it.
TEST_F(ScanCtrlDevicesTest, ABrowseIsItsObjectsAndEndsWithItsDisconnectOrRelease) {
  ComPtr<IScanCtrl> second = create();
  connect(*second);
  const auto commandOnAnotherThread = [&](IScanCtrl& by) {
    auto call = std::async(std::launch::async, [&] {
      BOOL32 closed = -1;
      return by.IsDoorClosed(&closed);
    });
    driveUntilReady(call);
    return call.get();
  };
  {
    LivingCaller starter([&] { return ctrl->StartBrowseCarousel(1, 2, 0); });
    ASSERT_EQ(starter.result(), S_OK) << description();
    EXPECT_EQ(second->StopBrowseCarousel(), Itf(634));
    BOOL32 chip = -1;
    EXPECT_EQ(second->GetBrowseCarouselInfo(1, &chip, nullptr, nullptr), Itf(634));
    auto stopped = std::async(std::launch::async, [&] { return ctrl->StopBrowseCarousel(); });
    driveUntilReady(stopped);
    EXPECT_EQ(stopped.get(), S_OK) << description();
    EXPECT_EQ(commandOnAnotherThread(*second), S_OK) << description();
  }

  const struct {
    const char* name;
    std::function<void(ComPtr<IScanCtrl>&)> end;
  } cases[] = {
      {"disconnect", [](ComPtr<IScanCtrl>& browser) { EXPECT_EQ(browser->Disconnect(), S_OK); }},
      {"release", [](ComPtr<IScanCtrl>& browser) { browser.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IScanCtrl> browser = create();
    connect(*browser);
    LivingCaller starter([&] { return browser->StartBrowseCarousel(1, 2, 0); });
    ASSERT_EQ(starter.result(), S_OK) << description();
    auto ended = std::async(std::launch::async, [&] { c.end(browser); });
    driveUntilReady(ended);
    EXPECT_EQ(commandOnAnotherThread(*second), S_OK) << description();
    EXPECT_EQ(second->StopBrowseCarousel(), S_OK);  // nothing left to stop
  }
  second->Disconnect();
}

}  // namespace
