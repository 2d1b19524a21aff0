/*
 * Prepares a test fixture around a simulator and keeps a read mark into its line log. The
 * constructor creates an install folder, writes its path into the registry and marks the fast
 * stage initialised and homed. holdReplies and releaseReplies gate a handler's answer on a
 * condition variable. forget moves the mark so that lines and lastLine report only later traffic,
 * and the log helpers scan log() line by line.
 */
#include "DeviceFixture.h"

#include <sstream>

#include "Jotwell/RegEdit.h"
#include "platform/files.h"

DeviceTest::DeviceTest() : install(tempDir() + "/install"), devices(zevasim::addDeviceFamilies(sim)) {
  // Set up as an initialisation left it, as far as the link's question whether it restarted
  // looks: the fast stage initialised and homed.
  devices.motors->update(zevasim::MotorFamily::kVCStage, [](zevasim::MotorFamily::Axis& a) {
    a.initialised = true;
    a.homed = true;
  });
  // EXPECT rather than ASSERT: a failure is reported, but the constructor goes on to write the
  // registry value.
  EXPECT_TRUE(platform::createDirectories(install));
  CRegEdit(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo").WriteString("Path", install);
}

// Wakes any handler still blocked in holdReplies, so no simulator thread is left waiting on
// holdChanged_ after the fixture is gone.
DeviceTest::~DeviceTest() { releaseReplies(); }

void DeviceTest::holdReplies(const std::string& word, zevasim::Reply reply) {
  {
    std::lock_guard lock(holdMutex_);
    // Cleared before the handler is installed; otherwise a release from an earlier hold would let
    // the new handler answer at once.
    released_ = false;
  }
  sim.setHandler(word, [this, reply](const zevasim::Request&) {
    std::unique_lock lock(holdMutex_);
    // Blocks the simulator thread serving this request until releaseReplies runs; every waiting
    // handler then returns its captured reply.
    holdChanged_.wait(lock, [this] { return released_; });
    return reply;
  });
}

void DeviceTest::releaseReplies() {
  {
    std::lock_guard lock(holdMutex_);
    released_ = true;
  }
  holdChanged_.notify_all();
}

void DeviceTest::connect() {
  ASSERT_EQ(scanner.GetComm().OpenDevice(connectString().c_str()), 0);
  // Sets the mark past the lines the connection produced, so lines() starts with what the test
  // itself caused.
  forget();
}

void DeviceTest::forget() { mark_ = sim.lines().size(); }

std::vector<std::string> DeviceTest::lines() const {
  const auto all = sim.lines();
  // The mark is clamped to the log's size: with a mark of 5 and only 3 lines, the range is begin+3
  // to end, which is empty.
  return {all.begin() + static_cast<long>(std::min(mark_, all.size())), all.end()};
}

std::string DeviceTest::lastLine() const {
  const auto all = sim.lines();
  // An empty string when nothing was logged after the mark.
  return all.size() > mark_ ? all.back() : std::string();
}

int DeviceTest::lastTimeoutSec() const {
  const auto requests = sim.requests();
  // -1 when the simulator has recorded no request.
  return requests.empty() ? -1 : requests.back().timeoutSec;
}

std::string DeviceTest::lastPayload() const {
  const auto requests = sim.requests();
  return requests.empty() ? std::string()
                          : std::string(requests.back().payload.begin(), requests.back().payload.end());
}

// Only int exceptions are caught and returned; when f returns normally the result is 0.
int DeviceTest::thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (int e) {
    return e;
  }
  return 0;
}

// Counts lines that contain text anywhere; logLine below returns the first such line, or an empty
// string.
int DeviceTest::logCount(const std::string& text) const {
  std::istringstream in(log());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

std::string DeviceTest::logLine(const std::string& text) const {
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return line;
  return {};
}
