#include "LinkFixture.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "devices/Motor.h"
#include "link/BroklaClient.h"
#include "link/LanComm.h"
#include "link/LinkState.h"
#include "platform/net.h"
#include "testsupport/Ports.h"

namespace {
zevasim::Options simOptions() {
  zevasim::Options o;
  o.serialNumber = "ZS000001";
  // Tests stop the instrument and start it again at its port, and expect a connect meanwhile to
  // be refused: a port of the ephemeral range may be taken by then (by another test's server, or
  // by the connect itself, which then reaches its own socket).
  o.port = testsupport::reservedPort();
  return o;
}
}  // namespace

std::string OpenLinkLog(const std::string& base, bool stamped) {
  CRegEdit reg(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo");
  reg.WriteInt("DebugLevel", 6);
  reg.WriteInt("MaxSize", 50000000);
  reg.WriteInt("EnableTimestamp", stamped ? 1 : 0);
  reg.WriteInt("EnableThreadIdStamp", stamped ? 1 : 0);
  CLogger::SetDebugLogging(true);
  CLogger::Open(base.c_str());
  return CLogger::m_File.path();
}

int InitialiseChannel(CLanComm& comm, const std::string& step) {
  // As the scanner's initialisation: it holds the instrument while it lasts, and once it got
  // through (its step, if any, answered) it takes up a restart that came before it.
  try {
    CInitialisation operation(comm);
    if (const int r = comm.ResumeAfterLoss(); r != 0) return r;
    if (!step.empty()) {
      // As a motor's initialisation: given the time a motor takes.
      if (const int r = SendCommand(comm, step, CMotor::kInitTimeoutMs); r != 0) return r;
    }
    operation.Finished();
    return 0;
  } catch (int e) {
    return e;
  }
}

SecondRequest RequestInitialisationAgain(CLanComm& comm) {
  SecondRequest r;
  try {
    CInitialisation initialisation(comm, true);
    if (!initialisation.Answered()) {
      if (const int e = comm.ResumeAfterLoss(); e != 0) throw e;
      initialisation.Finished();
      r.how = "began after the first";
    } else {
      r.answered = true;
      r.how = "answered by the first";
    }
  } catch (int e) {
    r.result = e;
    r.how = std::to_string(e);
  }
  return r;
}

int SecondRequestsWaiting(const std::string& log) {
  return testsupport::occurrences(
      testsupport::readFile(log),
      "Scanner initialization requested while one is in progress: waiting for it.");
}

bool AwaitSecondRequestWaiting(const std::string& log, int before, const std::function<bool()>& firstRunning,
                               std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (SecondRequestsWaiting(log) <= before) {
    if (!firstRunning() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int FinishedWith(CInitialisation& initialisation) {
  try {
    initialisation.Finished();
    return 0;
  } catch (int e) {
    return e;
  }
}

int SendCommand(CLanComm& comm, const std::string& line, int timeoutMs) {
  CCommLock lock(comm);
  const int previous = timeoutMs > 0 ? comm.SetTimeout(timeoutMs) : 0;
  int written = 0;
  int r = comm.WriteString(line.c_str(), static_cast<int>(line.size()), &written);
  if (r == 0) {
    int status = 0;
    std::string rest;
    r = comm.ReadResponse(&status, rest) != 0 ? -1 : status;
  }
  if (timeoutMs > 0) comm.SetTimeout(previous);
  return r;
}

LinkTest::LinkTest() : sim(simOptions()) {
  (void)OpenLinkLog(tempDir() + "/link", false);
  // The fast stage, as the link asks about it whether the instrument kept its set-up: set up
  // from the start until the instrument restarts, and again once "initmotor" went after that. A
  // reboot event the manager sends is taken for a restart of it too, unless a test says otherwise.
  sim.setHandler("getmotorpos", [this](const zevasim::Request&) {
    return restarts() == setUpSince_ ? zevasim::Reply::ok("0") : zevasim::Reply::error(kNotInitialised);
  });
  sim.setHandler("initmotor", [this](const zevasim::Request&) {
    setUpSince_ = restarts();
    return zevasim::Reply::ok();
  });
  if (!sim.start()) ADD_FAILURE() << "simulator did not start";
  manager.addInstrument(simEntry());
}

void ResetLink() {
  DisconnectConnectionManager();
  for (auto& r : Link().records) {
    if (!r->monitor) continue;
    if (r->unblockedBusy) (void)Link().socket.shutdown();
    (void)r->monitor->join();
  }
  Link().records.clear();
  Link().socket.close();
  Link().restarts.Clear();
}

LinkTest::~LinkTest() {
  // The link is process-wide: leave nothing behind for the next test in this process.
  ResetLink();
  sim.stop();
  CLogger::Close();
}

void LinkTest::startAfresh() {
  Link().restarts.Clear();
  setUpInstrument();
}

int LinkTest::restarts() const { return sim.reboots() + manager.rebootEventsSent(); }

brokla::InstrumentEntry LinkTest::simEntry(std::uint32_t id) const {
  return {id, platform::net::kLoopbackAddress, sim.port(), 1, kSerial};
}

std::string LinkTest::connectString() const { return "127.0.0.1_" + std::to_string(sim.port()); }

std::string LinkTest::log() const { return testsupport::readFile(CLogger::m_File.path()); }

int LinkTest::logCount(const std::string& text) const {
  const std::string all = log();
  int n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

namespace linkseq {

namespace {

int countEntries(const char* folder) {
  DIR* d = ::opendir(folder);
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

std::vector<std::string> descriptorList() {
  // Less the listing's own, and the test ports' block locks: a block is taken when the last one is
  // used up and held until the process ends, whoever asked for its first port.
  std::vector<std::string> list;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return list;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string_view what(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (what.starts_with("/tmp/zeva-test-ports-")) continue;
    list.push_back(std::string(e->d_name) + " -> " + std::string(what));
  }
  ::closedir(d);
  std::sort(list.begin(), list.end());
  return list;
}

std::string descriptorsChanged(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
  std::vector<std::string> opened, closed;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(opened));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(closed));
  std::string text;
  const auto list = [&text](const char* what, const std::vector<std::string>& fds) {
    if (fds.empty()) return;
    text += text.empty() ? what : std::string("; ") + what;
    for (std::size_t i = 0; i < fds.size(); ++i) text += (i == 0 ? " " : ", ") + fds[i];
  };
  list("opened since:", opened);
  list("closed since:", closed);
  return text;
}
int threads() { return countEntries("/proc/self/task"); }

int threadsDownTo(int atMost, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  int n = threads();
  while (n > atMost && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threads();
  }
  return n;
}

long currentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

bool asleep(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the name, which is in parentheses and may hold anything.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace linkseq
