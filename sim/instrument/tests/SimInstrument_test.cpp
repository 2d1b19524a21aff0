/*
 * Exercises the simulated instrument's TCP side. A client connects over loopback, sends framed
 * text commands and checks each reply frame's header fields and payload, the line log and bounded
 * request log, the rejection of out-of-range frame lengths, injected faults that change one reply
 * and then wear off, delays run on a manual clock, and reboots told to a listener. Each SimTest
 * starts its own instrument in its constructor; tests that need other options build and start a
 * separate Instrument.
 */
#include "zevasim/SimInstrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "SimClient.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "testsupport/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using platform::net::Socket;
using simclient::Bytes;
using simclient::frame;
using simclient::parse;
using simclient::receive;
using simclient::Response;
using zevasim::Fault;

class SimTest : public testsupport::ZevaTest {
 protected:
  // Starting in the constructor means every test body finds the instrument listening, and
  // connect() reads its port only after that.
  SimTest() { EXPECT_TRUE(sim.start()); }

  Socket connect() {
    Socket s = Socket::create(Socket::Type::stream);
    EXPECT_TRUE(s.connect({platform::net::kLoopbackAddress, sim.port()}, 5000ms));
    return s;
  }
  zevasim::Instrument sim;
};

TEST_F(SimTest, AnswersCommandsInFramesAndLogsEveryLine) {
  const std::string logFile = tempDir() + "/lines.log";
  // The options give port 0, so the test connects to whatever logged.port() reports after start().
  zevasim::Instrument logged({platform::net::kLoopbackAddress, 0, "S", 1, logFile, 0ms});
  ASSERT_TRUE(logged.start());
  Socket s = Socket::create(Socket::Type::stream);
  ASSERT_TRUE(s.connect({platform::net::kLoopbackAddress, logged.port()}, 5000ms));

  // Each reply is a 16-byte header plus its payload, e.g. "00,A5\n" arrives as 22 bytes. "poke 10"
  // and "peek 0x10" reach the same cell, so a bare "10" is read as hex. An unknown command answers
  // "17" and a peek without its argument "05".
  const std::vector<std::pair<Bytes, std::string>> exchanges = {
      {frame("poke 10 A5\n"), "00\n"},      {frame("peek 10\n"), "00,A5\n"},
      {frame("peek 0x10\n", 0), "00,A5\n"},  // a text frame with its NUL
      {frame("nosuch 1 2\n"), "17\n"},      {frame("peek\n"), "05\n"},
  };
  for (const auto& [request, expected] : exchanges) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(s.send(request).ok());
    // Asking for exactly header plus expected payload keeps the next exchange's bytes out of this
    // read.
    const auto replies = parse(receive(s, 16 + expected.size()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].length, 16 + expected.size());
    EXPECT_EQ(replies[0].instrId, 7u);
    EXPECT_EQ(replies[0].flags, 0);
    EXPECT_EQ(replies[0].cmdId, 0x4B);
    EXPECT_EQ(replies[0].timeout, 10);
    EXPECT_EQ(replies[0].payload, expected);
  }
  // Lines are kept without their newline; the log file holds one per line in arrival order.
  EXPECT_THAT(logged.lines(),
              testing::ElementsAre("poke 10 A5", "peek 10", "peek 0x10", "nosuch 1 2", "peek"));
  EXPECT_EQ(testsupport::readFile(logFile), "poke 10 A5\npeek 10\npeek 0x10\nnosuch 1 2\npeek\n");
}

TEST_F(SimTest, KeepsTheLastRequestsOnlyAndCountsThemAll) {
  zevasim::Options options;
  // With room for three, five pokes leave only the last three in lines() and requests(), while
  // linesReceived() still counts all five.
  options.requestLogSize = 3;
  zevasim::Instrument small(options);
  ASSERT_TRUE(small.start());
  Socket s = Socket::create(Socket::Type::stream);
  ASSERT_TRUE(s.connect({platform::net::kLoopbackAddress, small.port()}, 5000ms));
  for (int i = 0; i < 5; ++i) {
    // Each poke waits for its 19-byte "00\n" reply before the next is sent, so the order of the
    // log is fixed.
    ASSERT_TRUE(s.send(frame("poke " + std::to_string(i) + " 1\n")).ok());
    ASSERT_EQ(parse(receive(s, 16 + 3)).size(), 1u);
  }
  EXPECT_TRUE(small.waitForLines(5));
  EXPECT_EQ(small.linesReceived(), 5u);
  EXPECT_THAT(small.lines(), testing::ElementsAre("poke 2 1", "poke 3 1", "poke 4 1"));
  ASSERT_EQ(small.requests().size(), 3u);
  EXPECT_EQ(small.requests().front().line, "poke 2 1");
}

TEST_F(SimTest, FramesWithALengthOutOfRangeEndTheConnection) {
  // Zero and 15 are shorter than the 16-byte header, the third is one past the largest accepted
  // frame, the last the largest 32-bit value. The first four bytes are overwritten big-endian with
  // each.
  for (const std::uint32_t length : {0u, 15u, zevasim::Instrument::kMaxCommandFrame + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Socket s = connect();
    Bytes bad = frame("peek 0\n");
    bad[0] = static_cast<std::uint8_t>(length >> 24);
    bad[1] = static_cast<std::uint8_t>(length >> 16);
    bad[2] = static_cast<std::uint8_t>(length >> 8);
    bad[3] = static_cast<std::uint8_t>(length);
    ASSERT_TRUE(s.send(bad).ok());
    // The connection ends without a reply, and the rejection is the last logged line.
    EXPECT_TRUE(receive(s, 1).empty());  // closed, nothing sent
    EXPECT_EQ(sim.lines().back(), "<frame rejected: length " + std::to_string(length) + ">");
  }
  // A rejected frame ends only its own connection; the instrument still accepts the next one.
  Socket s = connect();  // and it serves the next connection
  ASSERT_TRUE(s.send(frame("peek 0\n")).ok());
  EXPECT_EQ(parse(receive(s, 22))[0].payload, "00,00\n");
}

// A leak check counts the process's descriptors once every connection is done: the
// simulator's end of one is closed a moment after the client's.
TEST_F(SimTest, SaysWhenItsEndOfTheConnectionIsClosed) {
  EXPECT_TRUE(sim.waitForNoConnection(0ms));  // none taken yet
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Socket s = connect();
    ASSERT_TRUE(s.send(frame("peek 0\n")).ok());
    ASSERT_EQ(parse(receive(s, 22)).size(), 1u);  // taken and served
    // While the client holds the connection open, a short wait for "no connection" must time out.
    EXPECT_FALSE(sim.waitForNoConnection(20ms));
    s.close();
    EXPECT_TRUE(sim.waitForNoConnection());
  }
}

TEST_F(SimTest, FaultsChangeWhatGoesOutAndWearOff) {
  sim.setHandler("map", [](const zevasim::Request&) {
    zevasim::Reply r;
    // Three frames for one command: the ones before the last carry flag 2, and the bytes are 16 *
    // 3 + 3 + 2 + 2 = 55.
    r.frames = {"00,", "a,", "b\n"};
    return r;
  });
  const struct {
    const char* what;
    std::string command;
    std::optional<Fault> fault;
    std::size_t bytes;  // what arrives
    std::vector<std::string> payloads;
    // The cases run in order on one connection, so the last one shows the earlier faults applied
    // to a single reply only.
    std::vector<std::uint8_t> flags;
  } cases[] = {
      {"status", "peek 0\n", Fault{Fault::Kind::errorStatus, 0x3F}, 19, {"3F\n"}, {0}},
      {"split", "peek 0\n", Fault{Fault::Kind::splitReply, 3}, 22, {"00,00\n"}, {0}},
      {"several frames", "map\n", std::nullopt, 16 * 3 + 7, {"00,", "a,", "b\n"}, {2, 2, 0}},
      {"fault worn off", "peek 0\n", std::nullopt, 22, {"00,00\n"}, {0}},
  };
  Socket s = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) sim.injectFault("peek", *c.fault);
    ASSERT_TRUE(s.send(frame(c.command)).ok());
    const auto replies = parse(receive(s, c.bytes));
    ASSERT_EQ(replies.size(), c.payloads.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].payload, c.payloads[i]);
      EXPECT_EQ(replies[i].flags, c.flags[i]);
    }
  }

  // Stale bytes follow the reply.
  sim.injectFault("peek", {Fault::Kind::staleBytes, 120});
  ASSERT_TRUE(s.send(frame("peek 0\n")).ok());
  // 120 'Z' bytes follow the normal 22-byte reply in the same stream.
  const Bytes stale = receive(s, 22 + 120);
  ASSERT_EQ(stale.size(), 22u + 120u);
  EXPECT_EQ(std::string(stale.begin() + 22, stale.end()), std::string(120, 'Z'));

  // A bogus length: only a header.
  sim.injectFault("peek", {Fault::Kind::bogusLength, 100017});
  ASSERT_TRUE(s.send(frame("peek 0\n")).ok());
  const auto bogus = parse(receive(s, 16));
  ASSERT_EQ(bogus.size(), 1u);
  // The header claims 100017 bytes, yet only the 16-byte header is sent, so the test reads no
  // further.
  EXPECT_EQ(bogus[0].length, 100017u);

  // Closing in the middle of the reply.
  sim.injectFault("*", {Fault::Kind::closeMidReply, 0});
  ASSERT_TRUE(s.send(frame("peek 0\n")).ok());
  const Bytes cut = receive(s, 1000);
  EXPECT_EQ(cut.size(), 16u + 3u);
}

TEST_F(SimTest, DelayRunsOnTheClock) {
  auto clock = std::make_shared<platform::ManualClock>();
  // The scoped clock makes the simulator's delay wait on the manual clock, and waitForWaiters(1)
  // ensures it is already waiting before any advance.
  platform::ScopedClock scoped(clock);
  sim.injectFault("peek", {Fault::Kind::delay, 12000});
  Socket s = connect();
  ASSERT_TRUE(s.send(frame("peek 0\n")).ok());
  ASSERT_TRUE(clock->waitForWaiters(1));
  std::uint8_t b[32];
  EXPECT_EQ(s.receive(b, 0ms).error, platform::net::WSAETIMEDOUT);
  // 11999ms of a 12000ms delay still holds the reply; the next millisecond releases it.
  clock->advance(11999ms);
  EXPECT_FALSE(sim.waitForReplies(1, 20ms));
  clock->advance(1ms);
  EXPECT_TRUE(sim.waitForReplies(1));
  EXPECT_EQ(parse(receive(s, 22))[0].payload, "00,00\n");
}

TEST_F(SimTest, BootRestartsOnANewPortWhenAsked) {
  int announced = 0;
  std::promise<std::uint16_t> back;
  sim.setRebootListener([&](zevasim::Instrument& in) {
    // Only the first reboot sets the promise, since setting a std::promise twice throws.
    if (++announced == 1) back.set_value(in.port());
  });
  // A reboot parameter of 1 brings the instrument back on a different port, which the old port's
  // refused connection confirms.
  sim.injectFault("boot", {Fault::Kind::reboot, 1});
  const std::uint16_t oldPort = sim.port();
  Socket s = connect();
  ASSERT_TRUE(s.send(frame("boot\n")).ok());
  const Bytes reply = receive(s, 1000);  // the reply, then the end of the connection
  EXPECT_EQ(parse(reply)[0].payload, "00\n");
  auto newPort = back.get_future();
  ASSERT_EQ(newPort.wait_for(10s), std::future_status::ready);
  EXPECT_NE(newPort.get(), oldPort);
  EXPECT_EQ(sim.reboots(), 1);

  Socket old = Socket::create(Socket::Type::stream);
  EXPECT_FALSE(old.connect({platform::net::kLoopbackAddress, oldPort}, 5000ms));
  Socket fresh = connect();
  ASSERT_TRUE(fresh.send(frame("peek 0\n")).ok());
  EXPECT_EQ(parse(receive(fresh, 22))[0].payload, "00,00\n");
}

// A reply that reaches the host only after the boot was told: the listener hears of the boot once,
// before the reply goes out, and the connection ends after it.
TEST_F(SimTest, ABootToldFirstIsToldOnceBeforeItsReply) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  std::atomic<int> announced = 0;
  std::promise<void> told;
  sim.setRebootListener([&](zevasim::Instrument&) {
    if (++announced == 1) told.set_value();
  });
  // The listener hears of the reboot first, while the reply waits 500ms on the manual clock;
  // repliesSent() stays 0 until the clock is advanced.
  sim.injectFault("bcrlasercontrol", {Fault::Kind::rebootToldFirst, 500});
  Socket s = connect();
  ASSERT_TRUE(s.send(frame("bcrlasercontrol 0\n")).ok());
  ASSERT_EQ(told.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(clock->waitForWaiters(1));
  EXPECT_EQ(sim.repliesSent(), 0);
  clock->advance(500ms);
  const Bytes reply = receive(s, 1000);  // the reply, then the end of the connection
  ASSERT_FALSE(parse(reply).empty());
  EXPECT_TRUE(sim.waitForReboots(1));  // back once the connection ended

  Socket fresh = connect();
  ASSERT_TRUE(fresh.send(frame("peek 0\n")).ok());
  EXPECT_EQ(parse(receive(fresh, 22))[0].payload, "00,00\n");
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(zevasim::faultKindFromName("reboot-told-first"), Fault::Kind::rebootToldFirst);
}

TEST(SimOptions, OnlyLoopbackIsServed) {
  // An address off loopback makes start() fail; faultKindFromName maps the hyphenated names and
  // returns nullopt for unknown ones.
  zevasim::Instrument outside({0x0A000001, 0, "S", 1, "", 0ms});
  EXPECT_FALSE(outside.start());
  EXPECT_EQ(zevasim::faultKindFromName("bogus-length"), Fault::Kind::bogusLength);
  EXPECT_EQ(zevasim::faultKindFromName("nonsense"), std::nullopt);
}

}  // namespace
