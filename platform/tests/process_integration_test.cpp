#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/localpipe.h"
#include "platform/process.h"
#include "platform/service.h"
#include "testsupport/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using platform::process::Child;

class ProcessTest : public testsupport::ZevaTest {
 protected:
  // Bounded: a file the started program should write.
  bool waitForFile(const std::string& path) {
    // The deadline is read from std::chrono::steady_clock, not the platform clock, so the ten
    // seconds are real time. A file that exists but is still empty counts as not yet written.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (!testsupport::readFile(path).empty()) return true;
      platform::sleepFor(10ms);
    }
    return false;
  }
};

TEST_F(ProcessTest, DetachedProgramStartsInItsFolderWithItsArgumentsAndNothingInherited) {
  const std::string out = tempDir() + "/out.txt";
  // The arguments reach the program untouched: no shell splits or expands them.
  const std::string script =
      "printf '%s|%s|%s|' \"$PWD\" \"$1\" \"$2\" > out.tmp; ls /proc/self/fd | wc -l >> out.tmp; "
      "mv out.tmp out.txt";
  int error = -1;
  const auto pid = platform::process::spawnDetached(
      {"/bin/sh", "-c", script, "sh", "10.0.0.5_3001", "a b;$(x)"}, tempDir(), &error);
  ASSERT_TRUE(pid.has_value()) << error;
  EXPECT_EQ(error, 0);
  EXPECT_GT(*pid, 0);
  ASSERT_TRUE(waitForFile(out));
  const std::string text = testsupport::readFile(out);
  EXPECT_THAT(text, testing::StartsWith(tempDir() + "|10.0.0.5_3001|a b;$(x)|"));
  // 0, 1, 2 and the one ls opens to read the folder: nothing of ours leaked in.
  EXPECT_THAT(text, testing::EndsWith("|4\n"));
}

TEST_F(ProcessTest, DetachedStartFailuresSayWhy) {
  int error = 0;
  // A missing program and a missing start folder both give ENOENT; an empty argument list gives
  // EINVAL. In each case no pid is returned.
  EXPECT_FALSE(platform::process::spawnDetached({tempDir() + "/missing"}, {}, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(platform::process::spawnDetached({"/bin/true"}, tempDir() + "/no/such/folder", &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(platform::process::spawnDetached({}, {}, &error));
  EXPECT_EQ(error, EINVAL);
}

TEST_F(ProcessTest, ChildIsWaitedForAndSignalled) {
  // The second argument gives the start folder and the files that receive stdout and stderr; wait
  // returns the program's own exit code, here 3.
  Child ok = Child::spawn({"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"},
                          {tempDir(), tempDir() + "/stdout", tempDir() + "/stderr"});
  ASSERT_GT(ok.pid(), 0);
  EXPECT_EQ(ok.wait(10s), 3);
  EXPECT_EQ(testsupport::readFile(tempDir() + "/stdout"), "hello\n");
  EXPECT_EQ(testsupport::readFile(tempDir() + "/stderr"), "oops\n");

  Child sleeper = Child::spawn({"sleep", "30"});
  ASSERT_GT(sleeper.pid(), 0);
  EXPECT_TRUE(sleeper.running());
  // A zero timeout only looks: an empty result means the child is still running.
  EXPECT_FALSE(sleeper.wait(0ms).has_value());
  // It is listed while it runs, under its program's name. The spawn returns while the
  // child may still be in its exec (still named as this program): looked for, bounded,
  // until it is the new program.
  std::vector<platform::process::ProcessInfo> list;
  auto it = list.end();
  for (const auto end = std::chrono::steady_clock::now() + 10s;;) {
    list = platform::process::listProcesses();
    it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == sleeper.pid(); });
    if ((it != list.end() && it->name == "sleep") || std::chrono::steady_clock::now() >= end) break;
  }
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->name, "sleep");
  EXPECT_THAT(it->arguments, testing::ElementsAre("sleep", "30"));
  EXPECT_EQ(it->owner, platform::process::currentUser());
  // The match ignores case and the ".exe" suffix, so "SLEEP.exe" finds the running sleep.
  EXPECT_TRUE(platform::process::isProgramRunning("SLEEP.exe"));
  ASSERT_TRUE(sleeper.signal(SIGTERM));
  // A child ended by a signal reports 128 plus the signal number, so SIGTERM (15) reads as 143.
  EXPECT_EQ(sleeper.wait(10s), 128 + SIGTERM);
  EXPECT_FALSE(sleeper.running());

  Child missing = Child::spawn({tempDir() + "/missing"});
  EXPECT_EQ(missing.pid(), -1);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST_F(ProcessTest, StartTimeNamesALivingProcessAndNoneOnceItEnded) {
  using platform::process::startTime;
  const auto self = startTime(static_cast<int>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(startTime(static_cast<int>(::getpid())), self);  // the same process, the same start
  // Zero, a negative pid and one far above any pid the kernel hands out all give no start time.
  for (int pid : {0, -1, 0x3FFFFFFF}) EXPECT_FALSE(startTime(pid).has_value()) << pid;

  // A program whose name holds spaces and parentheses, as the name in /proc/<pid>/stat
  // then does: the fields after it are still found.
  const std::string program = tempDir() + "/a) b (c";
  // The kernel names a process after the file it executed, so running sleep through this link
  // makes its comm "a) b (c". That name holds the spaces and parentheses that /proc/<pid>/stat
  // parsing must get past.
  ASSERT_EQ(::symlink("/bin/sleep", program.c_str()), 0);
  Child child = Child::spawn({program, "30"});
  ASSERT_GT(child.pid(), 0);
  const std::string comm = "/proc/" + std::to_string(child.pid()) + "/comm";
  // Polled because spawn may return before the child's exec has renamed it.
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       testsupport::readFile(comm) != "a) b (c\n" && std::chrono::steady_clock::now() < end;)
    platform::sleepFor(1ms);
  ASSERT_EQ(testsupport::readFile(comm), "a) b (c\n");
  const auto started = startTime(child.pid());
  ASSERT_TRUE(started.has_value());
  // Started after this process, and before now (clock ticks since boot).
  const double uptime = std::stod(testsupport::readFile("/proc/uptime"));
  EXPECT_GE(*started, *self);
  // The first field of /proc/uptime is seconds since boot; times the clock ticks per second it
  // gives now in ticks, e.g. 1234.56 s at 100 ticks is 123456, and the +1 covers the rounding
  // down.
  EXPECT_LE(*started, static_cast<std::uint64_t>(uptime * static_cast<double>(::sysconf(_SC_CLK_TCK))) + 1);

  // Ended but not yet reaped, it is no living process, though /proc still shows it.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // After SIGKILL the child is a zombie until reaped. startTime stops naming it while /proc still
  // lists it, and only wait reaps it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (startTime(child.pid()) && std::chrono::steady_clock::now() < end) platform::sleepFor(1ms);
  EXPECT_FALSE(startTime(child.pid()).has_value());
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child.pid())));
  EXPECT_EQ(child.wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(startTime(child.pid()).has_value());
}

TEST_F(ProcessTest, ServiceRunsWhileItsControlSocketAnswers) {
  EXPECT_FALSE(platform::process::isServiceRunning("Nosuchsvc"));
  {
    // While the host lives its control socket answers, so the service counts as running; leaving
    // the scope ends it and the check turns false.
    platform::service::ServiceHost host("Nosuchsvc");
    ASSERT_TRUE(host.start([](std::uint32_t) {}));
    EXPECT_TRUE(platform::process::isServiceRunning("Nosuchsvc"));
  }
  EXPECT_FALSE(platform::process::isServiceRunning("Nosuchsvc"));
}

TEST_F(ProcessTest, AServiceRunsForThisUserOnlyInThisUsersProcesses) {
  using platform::process::ProcessInfo;
  const unsigned me = platform::process::currentUser();
  // Any owner other than this user; no such account needs to exist.
  const unsigned other = me + 1;
  const auto process = [](const char* executable, const char* name, std::optional<unsigned> owner) {
    ProcessInfo p;
    p.pid = 100;
    p.executable = executable;
    p.name = name;
    p.arguments = {executable};
    p.owner = owner;
    return p;
  };
  const struct {
    const char* what;
    std::vector<ProcessInfo> processes;
    bool anyUser, thisUser;
  } cases[] = {
      {"another user's", {process("/opt/z/bin/brokla", "brokla", other)}, true, false},
      {"this user's", {process("/opt/z/bin/brokla", "brokla", me)}, true, true},
      {"owner unknown", {process("", "brokla", std::nullopt)}, true, false},
      {"another user's and this user's",
       {process("/usr/bin/brokla", "brokla", other), process("/opt/z/bin/brokla", "brokla", me)},
       true,
       true},
      {"this user's other program", {process("/usr/bin/bash", "bash", me)}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a user, any owner matches, even an unknown one. With a user, only processes known to
    // be owned by that user count. The name "Brokla" matches "brokla" despite the case.
    EXPECT_EQ(platform::process::runsProgram(c.processes, "Brokla"), c.anyUser);
    EXPECT_EQ(platform::process::runsProgram(c.processes, "Brokla", me), c.thisUser);
  }

  // The same with a real process of another user: only root can start one.
  if (me != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "starting a process as another user needs root and setpriv";
  // setpriv drops to uid and gid 65534, and bash's exec -a makes sleep's first argument
  // "Nosuchsvc". The process is then listed under that name but belongs to another user.
  Child foreign = Child::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/bin/bash", "-c", "exec -a Nosuchsvc sleep 30"});
  ASSERT_GT(foreign.pid(), 0);
  // Bounded: until the exec chain has reached the named program.
  bool listed = false;
  // Scans the process list repeatedly, without pausing, until the process has taken its new first
  // argument.
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !listed && std::chrono::steady_clock::now() < end;)
    for (const auto& p : platform::process::listProcesses())
      listed = listed || (p.pid == foreign.pid() && !p.arguments.empty() && p.arguments[0] == "Nosuchsvc");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(platform::process::isProgramRunning("Nosuchsvc"));
  EXPECT_FALSE(platform::process::isServiceRunning("Nosuchsvc"));
}

TEST_F(ProcessTest, UnitStateIsWhatTheServiceManagerPrints) {
  using platform::process::ServiceManager;
  using platform::process::UnitState;
  // A stand-in for systemctl: records its arguments and prints the state named by the unit.
  const std::string fake = tempDir() + "/systemctl";
  // The script appends its arguments to a calls file. The empty for loop leaves u holding the last
  // argument, the unit, whose answer mimics systemctl's output and exit code.
  testsupport::writeFile(fake,
                         "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                         "for u; do :; done\n"
                         "case \"$u\" in\n"
                         "  on.service) echo active ;;\n"
                         "  reload.service) echo reloading ;;\n"
                         "  off.service) echo inactive; exit 3 ;;\n"
                         "  broken.service) echo failed; exit 3 ;;\n"
                         "  hang.service) exec sleep 30 ;;\n"
                         "  *) echo 'Failed to connect to bus' >&2; exit 1 ;;\n"
                         "esac\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  // "reloading" counts as active and "failed" as inactive. A bus error, and a hang cut short by
  // the 2 s timeout, both give unknown. "--version" and an empty name are also unknown.
  struct Case {
    const char* unit;
    UnitState state;
  } cases[] = {{"on.service", UnitState::active},     {"reload.service", UnitState::active},
               {"off.service", UnitState::inactive},  {"broken.service", UnitState::inactive},
               {"nobus.service", UnitState::unknown}, {"hang.service", UnitState::unknown},
               {"--version", UnitState::unknown},     {"", UnitState::unknown}};
  for (const auto& c : cases)
    EXPECT_EQ(platform::process::serviceUnitState(c.unit, ServiceManager::system, 2s, fake), c.state)
        << c.unit;
  EXPECT_EQ(platform::process::serviceUnitState("on.service", ServiceManager::user, 2s, fake),
            UnitState::active);
  // A service-manager program that does not exist also gives unknown.
  EXPECT_EQ(
      platform::process::serviceUnitState("on.service", ServiceManager::system, 2s, tempDir() + "/none"),
      UnitState::unknown);
  // Option-like names never reach the program.
  const std::string calls = testsupport::readFile(tempDir() + "/calls");
  EXPECT_THAT(calls, testing::Not(testing::HasSubstr("--version")));
  // The user manager is asked with --user placed before is-active.
  EXPECT_THAT(calls, testing::HasSubstr("--user is-active on.service\n"));
}

}  // namespace
