// The simulated instrument restarts as a real one does: a reboot fault, a boot, a power cycle
// (restart()) and a fresh start all come up without what an initialisation set up, by the
// simulator's own doing. The fast stage's motor answers the host's question after a suspected
// restart ("getmotorpos 0x4000001 0x0") with "not initialised" until "initmotor" sets it up,
// and so does every other motor, to every motion and scan that drives it; the scan, the door's
// lock and the lights are gone too, while the FLASH, the slides and where the mechanics stand
// (the arm retracted at the holder, where an initialisation leaves it) are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "SimClient.h"
#include "testsupport/TestEnv.h"
#include "zevasim/DeviceFamilies.h"
#include "zevasim/SimInstrument.h"

namespace {

using namespace std::chrono_literals;
using platform::net::Socket;
using zevasim::Fault;
using Motors = zevasim::MotorFamily;

const std::string kQuestion = "getmotorpos 0x4000001 0x0";
const std::string kNotInitialised = "1B\n";
const std::string kSetUp = "00,0\n";

// An instrument with its device families.
struct Unit {
  Unit() : devices(zevasim::addDeviceFamilies(sim)) { EXPECT_TRUE(sim.start()); }
  Socket connect() {
    Socket s = Socket::create(Socket::Type::stream);
    EXPECT_TRUE(s.connect({platform::net::kLoopbackAddress, sim.port()}, 5000ms));
    return s;
  }
  zevasim::Instrument sim;
  zevasim::DeviceFamilies devices;
};

class RestartTest : public testsupport::ZevaTest {
 public:
  // The payload of the one reply to `line`.
  static std::string answer(Socket& s, const std::string& line) {
    if (!s.send(simclient::frame(line + "\n")).ok()) return "<not sent>";
    const auto replies = simclient::parse(simclient::receive(s, 16));
    if (replies.empty()) return "<no reply>";
    const std::string& payload = replies[0].payload;
    if (payload.size() + 16 >= replies[0].length) return payload;
    const auto rest = simclient::receive(s, replies[0].length - 16 - payload.size());
    return payload + std::string(rest.begin(), rest.end());
  }
  // Exactly `n` bytes (fewer when the connection ends or nothing comes for a while): what
  // follows them stays for the next read.
  static simclient::Bytes exact(Socket& s, std::size_t n) {
    simclient::Bytes got(n);
    std::size_t at = 0;
    while (at < n) {
      const auto r = s.receive(std::span(got).subspan(at), 5000ms);
      if (!r.ok() || r.bytes == 0) break;
      at += r.bytes;
    }
    got.resize(at);
    return got;
  }
  // The payloads of every reply to `line`, up to the one not flagged "more follow".
  static std::string answerAll(Socket& s, const std::string& line) {
    if (!s.send(simclient::frame(line + "\n")).ok()) return "<not sent>";
    std::string all;
    for (bool more = true; more;) {
      const auto header = exact(s, 16);
      if (header.size() != 16) return all + "<cut>";
      const auto reply = simclient::parse(header).at(0);
      const auto payload = exact(s, reply.length - 16);
      all.append(payload.begin(), payload.end());
      more = (reply.flags & 0x02) != 0;
    }
    return all;
  }
  // The status of a "getscanline" reply, its `samples` bytes of scan data read after it.
  static std::string scanLine(Socket& s, std::size_t samples) {
    if (!s.send(simclient::frame("getscanline\n")).ok()) return "<not sent>";
    const auto header = exact(s, 16);
    if (header.size() != 16) return "<no reply>";
    const auto payload = exact(s, simclient::parse(header).at(0).length - 16);
    const auto data = exact(s, samples);
    if (data.size() != samples) return "<short data>";
    return std::string(payload.begin(), payload.end());
  }
};

// Every way the instrument restarts, through `s` (a connection to it).
struct RestartKind {
  const char* what;
  std::function<void(zevasim::Instrument&, Socket& s)> restart;
};
// A reboot fault of `kind` (`value` its parameter) met by the next peek.
std::function<void(zevasim::Instrument&, Socket&)> rebootAtPeek(Fault::Kind kind, int value) {
  return [kind, value](zevasim::Instrument& sim, Socket& s) {
    sim.injectFault("peek", {kind, value});
    EXPECT_EQ(RestartTest::answer(s, "peek 0"), "00,00\n");
  };
}
const RestartKind kRestartKinds[] = {
    {"a reboot fault", rebootAtPeek(Fault::Kind::reboot, 0)},
    {"a reboot onto a new port", rebootAtPeek(Fault::Kind::reboot, 1)},
    {"a reboot told first", rebootAtPeek(Fault::Kind::rebootToldFirst, 0)},
    {"a reboot with its connection reset", rebootAtPeek(Fault::Kind::rebootReset, 0)},
    {"a boot", [](zevasim::Instrument&, Socket& s) { EXPECT_EQ(RestartTest::answer(s, "boot"), "00\n"); }},
    {"a power cycle", [](zevasim::Instrument& sim, Socket&) { EXPECT_TRUE(sim.restart()); }},
};

TEST_F(RestartTest, ARestartLeavesTheFastStageNotInitialisedUntilAnInitialisation) {
  // A fresh start (no restart), then every kind of restart of a set-up instrument.
  std::vector<RestartKind> cases{{"a fresh start", nullptr}};
  cases.insert(cases.end(), std::begin(kRestartKinds), std::end(kRestartKinds));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unit u;
    if (c.restart) {
      u.devices.motors->homeAll();  // set up, as an initialisation leaves it (zevasim --homed)
      Socket s = u.connect();
      EXPECT_EQ(answer(s, kQuestion), kSetUp);
      EXPECT_EQ(answer(s, "armlocation"), "00,2\n") << "retracted at the holder";
      c.restart(u.sim, s);
      ASSERT_TRUE(u.sim.waitForReboots(1));
      EXPECT_TRUE(simclient::receive(s, 1).empty()) << "the connection ended with the restart";
    }
    Socket s = u.connect();
    EXPECT_EQ(answer(s, kQuestion), kNotInitialised);
    EXPECT_EQ(answer(s, kQuestion), kNotInitialised) << "asked again, the same answer";
    EXPECT_EQ(answer(s, "getmotorpos 0x2000001 0x0"), kNotInitialised) << "the slow stage too";
    EXPECT_EQ(answer(s, "initmotor 0x4000001 1"), "00\n");
    EXPECT_EQ(answer(s, kQuestion), kSetUp);
    EXPECT_EQ(answer(s, "startscan 0x1 0x1 0x0"), kNotInitialised) << "a scan sweeps the slow stage too";
  }
}

// Every axis with a move of it that the controller takes once the axis is set up.
struct AxisMove {
  std::uint32_t id;
  const char* name;
  const char* move;
};
const AxisMove kAxes[] = {
    {Motors::kSlowStage, "0x2000001", "movemotor 0x2000001 0x0 0x0 6000"},
    {Motors::kVCStage, "0x4000001", "movemotor 0x4000001 0x0 0x0 100"},
    {Motors::kAutofocus, "0x5000001", "movemotor 0x5000001 0x0 0x1 10"},
    {Motors::kCarousel, "0x6000001", "movemotor 0x6000001 0x1 0x1 1"},  // one slot on
    {Motors::kArm, "0x6000002", "movemotor 0x6000002 0x1 0x0 -1"},      // to the carousel
};

// The other motions of an axis, and the commands that drive axes from elsewhere (a scan sweeps
// both stages, the fiducial and autofocus searches take them to their points), each with the
// axes it needs set up. Reads and settings of an axis (speed, limits, registers, servo
// parameters, driver) move nothing and are taken as ever.
struct Motion {
  const char* line;
  std::vector<std::uint32_t> needs;
};
const Motion kMotions[] = {
    {"tunemotor 0x4000001 0x2 0x10 0x20", {Motors::kVCStage}},
    {"tunemotor 0x5000001 0x2 0x10 0x20", {Motors::kAutofocus}},
    {"mtrstep 0x2000001 0x1 0x0 0x1 0x1", {Motors::kSlowStage}},
    {"motorcalibrate 0x5000001", {Motors::kAutofocus}},
    {"motorcalibrate 0x6000002", {Motors::kArm}},
    {"startscan 0xF 0x1 0x0", {Motors::kSlowStage, Motors::kVCStage}},
    {"findchrome 100,200", {Motors::kSlowStage, Motors::kVCStage}},
    // The autofocus homing is how the autofocus motor is set up: the host never initialises it.
    {"enableautofocus 0x10 0x10", {Motors::kSlowStage, Motors::kVCStage}},
};
const char* const kNoMotions[] = {"motorsetspeed 0x5000001 -1", "motorgetspeed 0x2000001",
                                  "mtrgetminpos 0x4000001",     "mtrpoke 0x4000001 0x10 0x1",
                                  "mtrpeek 0x4000001 0x10",     "mtrsetctrlmode 0x4000001 0x1",
                                  "mtrdriveron 0x5000001",      "mtrsetparams 0x2000001 1 2 3 4 5 6 7 8"};

// After each kind of restart, what an initialisation and the host set up is gone (every motor
// refuses to move, the scan serves nothing, the door is unlocked, the lights are off) and what
// the instrument holds is kept (FLASH, slides and barcodes, where the mechanics stand, the DSPs'
// boot memory); "initmotor" makes the moves work again.
TEST_F(RestartTest, ARestartForgetsWhatTheHostSetUpAndKeepsWhatTheInstrumentHolds) {
  for (const auto& c : kRestartKinds) {
    SCOPED_TRACE(c.what);
    Unit u;
    std::atomic<int> lightSwitches{0};
    std::atomic<bool> lightOn{false};
    u.devices.scans->onCalibrationLight([&](bool on) {
      lightOn = on;
      ++lightSwitches;
    });
    u.devices.motors->homeAll();
    u.devices.autoloader->putSlide(2, {"250000000002", "7"});
    u.devices.autoloader->putSlide(5, {"250000000005", "7"});
    u.devices.dsps->setMemory(1, 1, 0x41, 0x1234);  // what the DSP holds from its boot
    {
      // Set up as an initialisation and a run leave it: the slide of slot 2 on the arm at the
      // holder, the slow stage moved, the door locked, the lights on and a scan in progress.
      Socket s = u.connect();
      for (const char* line :
           {"setparam EjectStagePos 1234", "movemotor 0x6000002 0x1 0x0 -1", "movemotor 0x6000001 0x1 0x1 2",
            "movemotor 0x6000002 0x1 0x0 1", "movemotor 0x2000001 0x0 0x0 5000", "motorsetspeed 0x5000001 -1",
            "lockdoor", "preparebcr", "bcrlasercontrol 1", "calibratepmt 1", "setledmode 1 2 3 4",
            "sethostdatetimeinfo 20240102 101500", "dmw 1 0040 BEEF", "setpackagetype 3",
            "setscanregion 4 3 0 0 1.0 1.0 1 1", "startscan 0x1 0x1 0x0"}) {
        SCOPED_TRACE(line);
        ASSERT_EQ(answer(s, line), "00\n");
      }
      ASSERT_EQ(scanLine(s, 4 * 2), "00\n") << "the scan serves its lines";
      ASSERT_EQ(u.devices.scans->statusRecords().status, 0);
      ASSERT_TRUE(u.devices.autoloader->heldSlide());
      ASSERT_TRUE(lightOn);

      c.restart(u.sim, s);
      ASSERT_TRUE(u.sim.waitForReboots(1));
    }

    // Forgotten: no motor is initialised, none moves or homes, the carousel is not mapped.
    Socket s = u.connect();
    for (const AxisMove& axis : kAxes) {
      SCOPED_TRACE(axis.name);
      const Motors::Axis a = u.devices.motors->axis(axis.id);
      EXPECT_FALSE(a.initialised);
      EXPECT_FALSE(a.homed);
      EXPECT_EQ(a.speed, Motors::Axis{}.speed) << "the host's settings are gone";
      EXPECT_EQ(answer(s, std::string("getmotorpos ") + axis.name + " 0x0"), kNotInitialised);
      EXPECT_EQ(answer(s, axis.move), kNotInitialised);
      EXPECT_EQ(answer(s, std::string("homemotor ") + axis.name), kNotInitialised);
    }
    EXPECT_EQ(answer(s, "mapcarousel 0 1,5"), kNotInitialised);
    for (const Motion& m : kMotions) EXPECT_EQ(answer(s, m.line), kNotInitialised) << m.line;
    for (const char* line : kNoMotions) EXPECT_EQ(answer(s, line).substr(0, 2), "00") << line;
    // The scan ended: no line, no status record.
    EXPECT_EQ(scanLine(s, 0), "05\n");
    EXPECT_FALSE(u.devices.scans->scanning());
    EXPECT_EQ(u.devices.scans->statusRecords().status, zevasim::kStatusBadParameters);
    EXPECT_EQ(u.devices.scans->packageType(), 0);
    // Unlocked, and every light off (the calibration light's observer heard it go).
    EXPECT_FALSE(u.devices.autoloader->doorLocked());
    EXPECT_FALSE(u.devices.autoloader->readerLight());
    EXPECT_FALSE(u.devices.autoloader->readerPrepared());
    EXPECT_FALSE(u.devices.scans->calibrationLight());
    EXPECT_FALSE(lightOn);
    EXPECT_EQ(lightSwitches, 2);
    EXPECT_EQ(u.devices.controller->leds(), (std::array<unsigned, 4>{0, 0, 0, 0}));
    EXPECT_FALSE(u.devices.controller->hostDateTime());
    EXPECT_EQ(answer(s, "dmr 1 0040"), "00,0\n") << "the host's write to DSP memory";

    // Kept: the FLASH, the slides and their barcodes, where the mechanics stand, the door.
    EXPECT_EQ(answer(s, "getparam EjectStagePos"), "00,1234\n");
    EXPECT_EQ(answer(s, "dmr 1 0041"), "00,1234\n") << "the DSP's boot memory";
    ASSERT_TRUE(u.devices.autoloader->heldSlide());
    EXPECT_EQ(u.devices.autoloader->heldSlide()->barcode, "250000000002");
    ASSERT_TRUE(u.devices.autoloader->slide(5));
    EXPECT_FALSE(u.devices.autoloader->slide(2));
    EXPECT_EQ(answer(s, "readbarcode"), "00,250000000002,7\n") << "reading moves nothing";
    EXPECT_EQ(answer(s, "armlocation"), "00,2\n");
    EXPECT_EQ(u.devices.motors->axis(Motors::kCarousel).slot, 2);
    EXPECT_EQ(u.devices.motors->axis(Motors::kSlowStage).position, 5000);
    EXPECT_EQ(answer(s, "doorclosed"), "00,1\n");

    // An initialisation sets every motor up again, one after the other: each moves, and each
    // other motion is taken once every axis it needs is set up (the slow stage alone starts no
    // scan); the carousel is mapped.
    std::vector<std::uint32_t> setUp;
    for (const AxisMove& axis : kAxes) {
      SCOPED_TRACE(axis.name);
      EXPECT_EQ(answer(s, std::string("initmotor ") + axis.name + " 1"), "00\n");
      EXPECT_EQ(answer(s, axis.move), "00\n");
      setUp.push_back(axis.id);
      for (const Motion& m : kMotions) {
        const bool ready = std::all_of(m.needs.begin(), m.needs.end(), [&](std::uint32_t id) {
          return std::find(setUp.begin(), setUp.end(), id) != setUp.end();
        });
        EXPECT_EQ(answer(s, m.line).substr(0, 2), ready ? "00" : "1B") << m.line;
      }
    }
    EXPECT_EQ(answerAll(s, "mapcarousel 0 5,5"), "00,1000,");
  }
}

// A power cycle ends the connection being served and those waiting to be taken, cuts a
// delayed reply short, and comes back at its port after the reboot time, told as a reboot.
TEST_F(RestartTest, APowerCycleEndsEveryConnectionAndIsToldAsAReboot) {
  std::promise<std::uint16_t> back;
  int told = 0;
  Unit u;  // stopped before what its listener uses goes
  zevasim::Instrument& sim = u.sim;
  sim.setRebootListener([&](zevasim::Instrument& in) {
    if (++told == 1) back.set_value(in.port());
  });
  u.devices.motors->homeAll();
  const std::uint16_t port = sim.port();
  Socket served = u.connect();
  ASSERT_EQ(answer(served, kQuestion), kSetUp);
  Socket waiting = u.connect();  // the instrument serves one connection at a time
  sim.injectFault("peek", {Fault::Kind::delay, 600000});
  ASSERT_TRUE(served.send(simclient::frame("peek 0\n")).ok());
  ASSERT_TRUE(sim.waitForLines(2));

  ASSERT_TRUE(sim.restart());
  EXPECT_TRUE(simclient::receive(served, 1).empty()) << "no reply, the connection ended";
  EXPECT_TRUE(simclient::receive(waiting, 1).empty()) << "the waiting connection ended too";
  auto backAt = back.get_future();
  ASSERT_EQ(backAt.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(backAt.get(), port);
  EXPECT_EQ(sim.reboots(), 1);
  EXPECT_EQ(sim.connections(), 1) << "the waiting connection was never served";

  Socket fresh = u.connect();
  EXPECT_EQ(answer(fresh, kQuestion), kNotInitialised);
  fresh.close();
  ASSERT_TRUE(sim.waitForNoConnection());
  // Idle, it restarts all the same.
  ASSERT_TRUE(sim.restart());
  EXPECT_TRUE(sim.waitForReboots(2));
  sim.stop();
  EXPECT_FALSE(sim.restart()) << "a stopped instrument has nothing to restart";
}

}  // namespace
