// brokla: the connection manager daemon. Without options it runs the service in the
// foreground; `brokla --control CODE` hands a control code to the running service.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "BroklaConfig.h"
#include "BroklaService.h"
#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "platform/dynlib.h"
#include "platform/localpipe.h"
#include "platform/service.h"
#include "platform/text.h"
#include "platform/ui.h"

using platform::service::State;

namespace {

// Printed to stdout by --help and appended to stderr after a bad option or a bad --control call;
// the exit codes it lists are the ones SendControl and main return.
const char* const kUsage =
    "Usage: brokla [--control CODE | --version | --help]\n"
    "The connection manager: keeps the list of scanner instruments on the network and\n"
    "arbitrates them among local applications. Without options it runs in the foreground\n"
    "until SIGTERM or SIGINT (SIGHUP reopens the log file); under systemd it is the user\n"
    "service brokla.service.\n"
    "\n"
    "  --control CODE  hand a control code to the running service and wait for it; CODE is\n"
    "                  the name or the number (no other codes are taken):\n"
    "                    stop         1    stop the service\n"
    "                    interrogate  4    only report the service's state\n"
    "                    publish      138  publish the instrument list (\"Instr1\" ...)\n"
    "                    break-lock   148  break the lock of the instrument \"InstrToUnlock\"\n"
    "                    reopen-log   158  reopen the log file (\"LogFile\")\n"
    "                    refresh      168  ask the instruments to identify themselves again\n"
    "                  Exit code 0 when the service took it, 1 when the service is not\n"
    "                  running (or did not answer), 2 for a bad code, 3 when the service\n"
    "                  is busy: every channel of its control socket is in use.\n"
    "  --version       show the version\n"
    "  --help          show this text\n"
    "\n"
    "Settings: the registry key HKEY_LOCAL_MACHINE\\Software\\Tarsel\\ZevazOdizo\\Services\\Brokla\n"
    "(\"LogFile\", \"BCastAddr\" ...) in $ZEVA_REGISTRY_DIR (default ~/.config/zevazodizo/registry);\n"
    "its ports \"vrelevent\", \"vrelcntrl\" (udp) and \"vrelinstr\" (tcp) from $ZEVA_SERVICES_FILE,\n"
    "else the installation's services file (registered by zevazodizo-setup), else /etc/services;\n"
    "its pipes in the runtime folder ($ZEVA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/zevazodizo).\n";

// One control code the command line accepts: its name, its number, and a phrase printed after the
// service took it.
struct NamedCode {
  const char* name;
  std::uint32_t code;
  const char* done;  // what the service did, for the user
};
// The only codes ParseControlCode accepts, searched in order with the first match returned; no two
// entries share a name.
constexpr NamedCode kControlCodes[] = {
    {"stop", platform::service::SERVICE_CONTROL_STOP, "asked the service to stop"},
    {"interrogate", platform::service::SERVICE_CONTROL_INTERROGATE, "asked the service for its state"},
    {"publish", 138,
     "published the instrument list in the registry (\"InstrOnNetwork\", \"Instr1\" ... under "
     "HKEY_LOCAL_MACHINE\\Software\\Tarsel\\ZevazOdizo\\Services\\Brokla)"},
    {"break-lock", 148,
     "broke the lock of the instrument named by \"InstrToUnlock\" (if it is listed and locked; the log says "
     "so)"},
    {"reopen-log", platform::service::kControlReopenLog, "reopened the log file (\"LogFile\")"},
    {"refresh", 168,
     "asked the instruments to identify themselves again; those that do not answer leave the list at the "
     "next "
     "publish"},
};

// A control code by number or by name, in any case; only the codes the service knows.
const NamedCode* ParseControlCode(std::string_view text) {
  // from_chars into an unsigned value: a leading '-' or a value too large for 32 bits fails, so
  // such text is then treated as a name.
  std::uint32_t code = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, code);
  // A number only when the whole text was consumed: "138" is code 138 (publish), but "138x" stops
  // early and "" is excluded, so both are compared as names and match nothing.
  const bool number = !text.empty() && r.ec == std::errc() && r.ptr == end;
  for (const NamedCode& c : kControlCodes) {
    // Names are compared case-folded, so "Break-Lock" finds break-lock; a number is compared only
    // with the codes, never with a name.
    if (number ? c.code == code : platform::equalsFolded(std::string_view(c.name), text)) return &c;
  }
  return nullptr;
}

// Reports the state the service answered with; the return after the switch covers any value
// outside the four named states.
const char* StateName(State s) {
  switch (s) {
    case State::stopped:
      return "stopped";
    case State::startPending:
      return "start pending";
    case State::stopPending:
      return "stop pending";
    case State::running:
      return "running";
  }
  return "unknown";
}

// `--control` when every control channel is taken: the service runs, but did not get the code.
constexpr int kExitControlBusy = 3;

// Returns the process exit code: 2 for an unknown code before anything is sent, otherwise 0, 1 or
// 3 depending on how sendControl ended.
int SendControl(const char* text) {
  const NamedCode* code = ParseControlCode(text);
  if (!code) {
    std::fprintf(stderr,
                 "brokla: bad control code '%s': give one of stop (1), interrogate (4), publish (138), "
                 "break-lock (148), reopen-log (158), refresh (168)\n",
                 text);
    return 2;
  }
  // Starts as none, so a failure that sendControl does not report as busy ends in the not-running
  // message below.
  platform::service::ControlFailure failure = platform::service::ControlFailure::none;
  const auto state = platform::service::sendControl(brokla::kServiceName, code->code,
                                                    platform::service::kControlTimeout, &failure);
  // Used only in the messages; an empty path falls back to the wording "its control socket".
  const std::string socket =
      platform::localpipe::pipePath(platform::service::controlPipeName(brokla::kServiceName));
  // Busy is checked before the general failure, since both leave state empty and only `failure`
  // tells them apart.
  if (!state && failure == platform::service::ControlFailure::busy) {
    // The string built in the conditional lives until the end of this fprintf call, so its c_str()
    // pointer stays valid while it prints.
    std::fprintf(stderr,
                 "brokla: the service is running, but %s is busy: every control channel is in use, so the "
                 "code was not handed over\n"
                 "brokla: try again once other control clients are done (a connection that sends no code "
                 "is dropped after %lld s)\n",
                 socket.empty() ? "its control socket" : ("its control socket " + socket).c_str(),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(platform::service::kControlSilenceLimit)
                         .count()));
    return kExitControlBusy;
  }
  if (!state) {
    std::fprintf(
        stderr,
        "brokla: the service is not running (or did not answer): nobody serves %s\n"
        "brokla: start it ('systemctl --user start brokla', or 'brokla'), with the same runtime folder "
        "(ZEVA_RUNTIME_DIR)\n",
        socket.empty() ? "its control socket" : socket.c_str());
    return 1;
  }
  // Prints the entry's phrase and the state the service reported back.
  std::printf("brokla: %s; the service is %s\n", code->done, StateName(*state));
  return 0;
}

}  // namespace

// Only argv[1] is examined: with --help or --version any further arguments are ignored, while
// --control checks its count.
int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string option = argv[1];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("%s\n", platform::programVersionLine("brokla").c_str());
      return 0;
    }
    if (option == "--control") {
      // Exactly one code: "brokla --control" alone, or with two codes, exits 2 with the usage
      // text.
      if (argc == 3) return SendControl(argv[2]);
      std::fprintf(stderr, "brokla: --control takes one code (a number or a name)\n%s", kUsage);
      return 2;
    }
    std::fprintf(stderr, "brokla: unknown option '%s'\n%s", option.c_str(), kUsage);
    return 2;
  }

  // Before any thread exists, so that the signals reach the service's handler only.
  platform::service::ServiceHost::blockControlSignals();
  // Headless: whatever would have asked the user goes to the log.
  platform::ui::setMessageBoxHook([](const std::string& text, const std::string& caption, unsigned type) {
    // Logged as "caption: text", or as the text alone when the caption is empty; the default
    // answer for the box type is returned so the caller goes on without a user.
    LogWarning("%s%s%s", caption.c_str(), caption.empty() ? "" : ": ", text.c_str());
    return platform::ui::defaultAnswer(type);
  });
  // The logger's registry key is the Brokla key with "Logging" appended, set before the service
  // log is opened.
  CLogger::SetRegKey((std::string(zeva::kBroklaKey) + "Logging").c_str());
  OpenServiceLog();
  int rc = 0;
  {
    CBroklaService service;
    rc = service.ServiceMain();
  }
  CLogger::Close();
  return rc;
}
