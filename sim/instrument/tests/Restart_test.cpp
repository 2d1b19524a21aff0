// The simulated instrument restarts as a real one does: a reboot fault, a boot, a power cycle
// (restart()) and a fresh start all come up without what an initialisation set up, by the
// simulator's own doing. The fast stage's motor answers the host's question after a suspected
// restart ("getmotorpos 0x4000001 0x0") with "not initialised" until "initmotor" sets it up.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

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
 protected:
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
};

TEST_F(RestartTest, ARestartLeavesTheFastStageNotInitialisedUntilAnInitialisation) {
  const struct {
    const char* what;
    // Restarts the set-up instrument through `s` (a connection to it), or nothing: a fresh start.
    std::function<void(zevasim::Instrument&, Socket& s)> restart;
  } cases[] = {
      {"a fresh start", nullptr},
      {"a reboot fault",
       [](zevasim::Instrument& sim, Socket& s) {
         sim.injectFault("peek", {Fault::Kind::reboot, 0});
         EXPECT_EQ(answer(s, "peek 0"), "00,00\n");
       }},
      {"a reboot onto a new port",
       [](zevasim::Instrument& sim, Socket& s) {
         sim.injectFault("peek", {Fault::Kind::reboot, 1});
         EXPECT_EQ(answer(s, "peek 0"), "00,00\n");
       }},
      {"a reboot told first",
       [](zevasim::Instrument& sim, Socket& s) {
         sim.injectFault("bcrlasercontrol", {Fault::Kind::rebootToldFirst, 0});
         EXPECT_EQ(answer(s, "bcrlasercontrol 0"), "00\n");
       }},
      {"a boot", [](zevasim::Instrument&, Socket& s) { EXPECT_EQ(answer(s, "boot"), "00\n"); }},
      {"a power cycle", [](zevasim::Instrument& sim, Socket&) { EXPECT_TRUE(sim.restart()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unit u;
    if (c.restart) {
      u.devices.motors->homeAll();  // set up, as an initialisation leaves it (zevasim --homed)
      Socket s = u.connect();
      EXPECT_EQ(answer(s, kQuestion), kSetUp);
      c.restart(u.sim, s);
      ASSERT_TRUE(u.sim.waitForReboots(1));
      EXPECT_TRUE(simclient::receive(s, 1).empty()) << "the connection ended with the restart";
    }
    Socket s = u.connect();
    EXPECT_EQ(answer(s, kQuestion), kNotInitialised);
    EXPECT_EQ(answer(s, kQuestion), kNotInitialised) << "asked again, the same answer";
    if (c.restart) {
      EXPECT_EQ(answer(s, "getmotorpos 0x2000001 0x0"), kSetUp) << "the controller's own axes";
    }
    EXPECT_EQ(answer(s, "initmotor 0x4000001 1"), "00\n");
    EXPECT_EQ(answer(s, kQuestion), kSetUp);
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
