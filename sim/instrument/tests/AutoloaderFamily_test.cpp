// The simulated autoloader: the carousel map streamed over several frames, the arm that
// carries slides between slot, holder and tray, and the fault switches of the sensors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimClient.h"
#include "testsupport/TestEnv.h"
#include "zevasim/DeviceFamilies.h"
#include "zevasim/SimInstrument.h"

namespace {

using namespace std::chrono_literals;
using platform::net::Socket;
using simclient::Response;
using Motors = zevasim::MotorFamily;

// Each test gets a started simulated instrument with every device family, a stream socket
// connected to its port, and the carousel and arm axes marked initialised and homed. Without those
// two axes set up, motion commands would answer "not initialised".
class AutoloaderFamilyTest : public testsupport::ZevaTest {
 protected:
  // devices is built from sim in the initialiser list, which works because sim is declared before
  // devices and is therefore constructed first.
  AutoloaderFamilyTest() : devices(zevasim::addDeviceFamilies(sim)) {
    EXPECT_TRUE(sim.start());
    socket = Socket::create(Socket::Type::stream);
    // The connect waits up to 5000 ms. A failure only marks the test as failed, and the later
    // exchanges then collect nothing.
    EXPECT_TRUE(socket.connect({platform::net::kLoopbackAddress, sim.port()}, 5000ms));
    for (auto id : {Motors::kCarousel, Motors::kArm})
      devices.motors->update(id, [](Motors::Axis& a) { a.initialised = a.homed = true; });
  }

  // The replies to one command, up to the one that is not flagged "more follow".
  std::vector<Response> exchange(const std::string& line) {
    EXPECT_TRUE(socket.send(simclient::frame(line + "\n")).ok());
    std::vector<Response> replies;
    simclient::Bytes pending;
    // Reading stops once the last parsed reply lacks flag 0x02 ("more follow"). An empty receive
    // also ends the loop, so a closed connection returns whatever replies were already collected.
    while (replies.empty() || (replies.back().flags & 0x02)) {
      const auto got = simclient::receive(socket, 16);
      if (got.empty()) break;
      pending.insert(pending.end(), got.begin(), got.end());
      // Whole frames only; the rest waits for more bytes.
      while (pending.size() >= 16) {
        // The first four header bytes are a big-endian length that covers the whole frame, header
        // included. For example, 00 00 00 13 gives 19 bytes: a 16-byte header and the 3-byte
        // payload "00\n".
        const std::size_t length = (static_cast<std::size_t>(pending[0]) << 24) | (pending[1] << 16) |
                                   (pending[2] << 8) | pending[3];
        // An incomplete frame stays in pending until a later receive supplies the rest.
        if (pending.size() < length) break;
        const auto one = simclient::parse({pending.begin(), pending.begin() + static_cast<long>(length)});
        replies.push_back(one.at(0));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
      }
    }
    return replies;
  }
  // Returns the last reply's payload, or an empty string when nothing arrived. For a single-frame
  // command this is the whole answer.
  std::string answer(const std::string& line) {
    const auto replies = exchange(line);
    return replies.empty() ? std::string() : replies.back().payload;
  }
  // Concatenates the payloads, so a test can check streamed text no matter how it was split into
  // frames.
  static std::string joined(const std::vector<Response>& replies) {
    std::string all;
    for (const auto& r : replies) all += r.payload;
    return all;
  }

  zevasim::Instrument sim;
  zevasim::DeviceFamilies devices;
  Socket socket;
};

TEST_F(AutoloaderFamilyTest, MapStreamsTheCodeThenOneFramePerSlot) {
  devices.autoloader->putSlide(2, {"250000000001", "7"});
  devices.autoloader->putSlide(3, {"", "7"});  // a slide without a readable label

  // With 1, each slot frame carries its barcode. The frames are: status "00,", empty slot 1, slot
  // 2 with a barcode, slot 3 with an unreadable label ("1030,"), and empty slot 4. Every frame but
  // the last is flagged 0x02.
  const auto withBarcodes = exchange("mapcarousel 1 1,4");
  ASSERT_EQ(withBarcodes.size(), 5u);
  EXPECT_EQ(withBarcodes[0].payload, "00,");
  EXPECT_EQ(withBarcodes[1].payload, "0000,\n");
  EXPECT_EQ(withBarcodes[2].payload, "1700,250000000001\n");
  EXPECT_EQ(withBarcodes[3].payload, "1030,\n");
  EXPECT_EQ(withBarcodes[4].payload, "0000,\n");
  for (std::size_t i = 0; i + 1 < withBarcodes.size(); ++i) EXPECT_EQ(withBarcodes[i].flags, 0x02);
  EXPECT_EQ(withBarcodes.back().flags, 0);

  // With 0, the barcodes and newlines are left out, so an occupied slot gives "1000,". The range
  // is hexadecimal, so a,b means slots 10 and 11, both empty.
  EXPECT_EQ(joined(exchange("mapcarousel 0 2,3")), "00,1000,1000,");
  EXPECT_EQ(joined(exchange("mapcarousel 0 a,b")), "00,0000,0000,");  // hexadecimal slots
}

TEST_F(AutoloaderFamilyTest, MapFramesCanCutRecordsAndTheReplyCanEndShort) {
  devices.autoloader->putSlide(1, {"16000000000001", "7"});
  devices.autoloader->setMapFrameSize(4);
  // The joined text is 29 bytes: 3 + 5 + 14 + 1 + 5 + 1. With 4-byte frames that gives (29 + 3) /
  // 4 = 8 frames.
  const auto cut = exchange("mapcarousel 1 1,2");
  EXPECT_EQ(joined(cut), "00,1700,16000000000001\n0000,\n");
  EXPECT_EQ(cut.size(), (joined(cut).size() + 3) / 4);

  // The map length cuts the joined reply to its first 7 bytes, which is "00,1700".
  devices.autoloader->setMapLength(7);
  EXPECT_EQ(joined(exchange("mapcarousel 1 1,2")), "00,1700");
}

TEST_F(AutoloaderFamilyTest, MapRefusesMalformedRanges) {
  for (const std::string line : {"mapcarousel 1", "mapcarousel 2 1,2", "mapcarousel 1 3,2",
                                 "mapcarousel 1 1,c", "mapcarousel 1 1;2"}) {
    SCOPED_TRACE(line);
    // Status 05 refuses each of these forms: a missing range, a first argument other than 0 or 1,
    // a reversed range, a wrong separator, and 1,c.
    EXPECT_EQ(answer(line), "05\n");
  }
}

TEST_F(AutoloaderFamilyTest, TheArmCarriesSlidesBetweenSlotHolderAndTray) {
  devices.autoloader->putSlide(0, {"250000000007", "7"});
  // Arm position 1 takes the slide from carousel slot 0 to the holder. Afterwards slot 0 is empty
  // and the slide is on the arm.
  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 1"), "00\n");  // to the holder
  EXPECT_FALSE(devices.autoloader->slide(0));
  ASSERT_TRUE(devices.autoloader->heldSlide());
  EXPECT_EQ(answer("chipincarousel"), "00,0\n");
  EXPECT_EQ(answer("readbarcode"), "00,250000000007,7\n");  // the slide on the arm

  EXPECT_EQ(answer("movemotor 0x6000001 0x1 0x1 3"), "00\n");
  EXPECT_EQ(answer("getmotorpos 0x6000001 0x0"), "00,3\n");     // the carousel counts slots
  // The return trip drops the slide into whichever slot the carousel now faces, here 3, not the
  // slot it came from.
  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 -1"), "00\n");  // back: into slot 3
  EXPECT_TRUE(devices.autoloader->slide(3));
  EXPECT_FALSE(devices.autoloader->heldSlide());

  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 1"), "00\n");
  // Once the carousel is removed while the arm holds a slide, the return trip puts the slide into
  // the tray instead.
  devices.autoloader->setCarouselPresent(false);
  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 -1"), "00\n");
  EXPECT_EQ(devices.autoloader->slidesInTray(), 1);
  EXPECT_FALSE(devices.autoloader->heldSlide());
}

TEST_F(AutoloaderFamilyTest, AnArmStuckOneWayTimesOutInTheMiddleAndStillMovesTheOther) {
  devices.motors->update(Motors::kArm, [](Motors::Axis& a) { a.stuckTowardsHolder = true; });
  // A move against the stuck direction answers 21 and leaves armlocation at 0. A move the other
  // way still succeeds and reaches location 1.
  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 1"), "21\n");
  EXPECT_EQ(answer("armlocation"), "00,0\n");
  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 -1"), "00\n");
  EXPECT_EQ(answer("armlocation"), "00,1\n");

  devices.motors->update(Motors::kArm, [](Motors::Axis& a) { a.stuckTowardsCarousel = true; });
  EXPECT_EQ(answer("movemotor 0x6000002 0x1 0x0 -1"), "21\n");
  // Homing succeeds even with the arm stuck towards the carousel, and it leaves the arm at
  // location 1.
  EXPECT_EQ(answer("initmotor 0x6000002 1"), "00\n");  // homing brings it to the carousel
  EXPECT_EQ(answer("armlocation"), "00,1\n");
}

TEST_F(AutoloaderFamilyTest, AnAskewCarouselTripsTheChipSensorButIsNotSeenAsPresent) {
  devices.autoloader->setAskew(true);
  EXPECT_EQ(answer("carouselpresent"), "00,0\n");
  EXPECT_EQ(answer("chipincarousel"), "00,1\n");
  EXPECT_EQ(answer("fingerinslot"), "00,0\n");
  EXPECT_EQ(answer("carouselathome"), "00,0\n");
  devices.autoloader->setAskew(false);
  EXPECT_EQ(answer("carouselpresent"), "00,1\n");
  EXPECT_EQ(answer("chipincarousel"), "00,0\n");
}

// Not the autoloader, but the same families: the 16-bit words that DSPs and motors move as
// raw bytes go as the instrument holds them in memory, low byte first, both ways.
TEST_F(AutoloaderFamilyTest, RawWordsOfDspsAndMotorsGoLowByteFirst) {
  devices.dsps->setMemory(1, 1, 0x10, 0x1234);
  devices.dsps->setMemory(1, 1, 0x11, 0x80FF);
  // Word 0x1234 goes out as 34 12 and word 0x80FF as FF 80. The reply is "00," plus 4 bytes, 7 in
  // all. The explicit lengths matter because later replies contain a zero byte.
  EXPECT_EQ(answer("dspmemdump 1 0010 0002"), std::string("00,\x34\x12\xFF\x80", 7));

  // Tuning and the step test move their motors: set up, as an initialisation leaves them.
  devices.motors->update(Motors::kAutofocus, [](Motors::Axis& a) {
    a.initialised = a.homed = true;
    a.tuneSamples = {0x1234, 0x00FF};
  });
  EXPECT_EQ(answer("tunemotor 0x5000001 0x2 0x5 0x0"), std::string("00,\x34\x12\xFF\x00", 7));

  devices.motors->update(Motors::kSlowStage, [](Motors::Axis& a) {
    a.initialised = a.homed = true;
    a.steps = {{0x0102, 0x0304, 0x8001, 0xFFFE}};
  });
  // Four step words give 8 raw bytes, each low byte first, after the 3-byte status prefix: 11 in
  // all.
  EXPECT_EQ(answer("mtrstep 0x2000001 0x1 0x32 0xa 0x14"),
            std::string("00,\x02\x01\x04\x03\x01\x80\xFE\xFF", 11));

  // The raw parameter bytes follow the newline of the command line. 02 01 and FE FF must arrive as
  // the words 0x0102 and 0xFFFE.
  ASSERT_TRUE(socket.send(simclient::frame(std::string("sdsp 12 02\n\x02\x01\xFE\xFF", 15))).ok());
  // The reply is read as one 16-byte header plus the 3-byte "00\n".
  ASSERT_EQ(simclient::parse(simclient::receive(socket, 16 + 3)).at(0).payload, "00\n");
  ASSERT_EQ(devices.dsps->commands().size(), 1u);
  EXPECT_THAT(devices.dsps->commands()[0].params, testing::ElementsAre(0x0102, 0xFFFE));
}

}  // namespace
