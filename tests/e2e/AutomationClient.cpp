// e2e_automation_client: another application on this machine that uses the instrument
// through the automation server, for walks and tests across processes. It creates the
// registered server through the COM layer (as the scanner window does), connects to the
// instrument by connect string (or the first one the connection manager lists), then
// every N milliseconds asks the instrument whether its door is closed (or, with
// --load-chip, loads a slide from a slot) and prints each result, or the error id and
// text, with a time stamp. On SIGTERM or SIGINT it disconnects and ends. With --steps it
// works through a list of calls instead (a session an operator's program would make,
// pausing between them for whatever is done to the instrument meanwhile) and then ends.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "Jotwell/Logger.h"
#include "Movrak/IScanCtrl.h"
#include "Movrak/IScanLL.h"
#include "Pellux/ScanDataPort.h"
#include "platform/com.h"

namespace {

// Printed whole for --help and again after an unknown option's message; the parser in main is what
// actually decides which options exist and which take a value.
const char* const kUsage =
    "Usage: e2e_automation_client [--connect STRING] [--every MS] [--port-lib PATH] [--log NAME]\n"
    "                             [--initialize] [--load-chip SLOT] [--steps LIST]\n"
    "       e2e_automation_client --help | --version\n"
    "Creates the registered automation server (Movrak.ScanCtrl), connects to the instrument\n"
    "STRING (address_port; default: the first one listed), then every MS milliseconds (default\n"
    "1000) asks whether the instrument's door is closed, printing \"HH:MM:SS.mmm <what>: ok ...\"\n"
    "or \"HH:MM:SS.mmm <what>: error <id>: <text>\", until SIGTERM or SIGINT; then it\n"
    "disconnects. --port-lib names the data board's library (default: libokFrontPanel.so\n"
    "beside this program); --log keeps the server's log lines under that base name.\n"
    "--initialize calls InitializeSync once after connecting. --load-chip SLOT calls\n"
    "LoadChip(1, SLOT) each round instead of asking about the door, then prints the scanner\n"
    "state and status message. SIGUSR1 has it call InitializeSync before its next round.\n"
    "--steps LIST runs the comma-separated steps of LIST in order, prints each outcome and\n"
    "ends (it connects only at a \"connect\" step): connect, disconnect, init (InitializeSync),\n"
    "load:SLOT (LoadChip, then the state and status), eject (EjectChip), state, door,\n"
    "sleep:MS, wait (until SIGUSR2; SIGTERM or SIGINT end the list there), and\n"
    "download:FILE (the service interface Movrak.ScanLL, connected to the same instrument,\n"
    "downloads the runtime FILE).\n"
    "Example: --steps connect,init,load:2,eject,disconnect,wait,connect,load:2,init,load:2\n";

// Written only by the handlers below and read by the main thread; volatile sig_atomic_t is the
// type a handler may set and the loop may poll. g_Stop ends the polling loop, the steps list and a
// wait step, g_Initialize asks for one InitializeSync before the next round, and g_Go releases a
// wait step.
volatile sig_atomic_t g_Stop = 0;
volatile sig_atomic_t g_Initialize = 0;
volatile sig_atomic_t g_Go = 0;
// Each handler only raises its flag; every call into the server is made from the main thread.
void OnSignal(int) { g_Stop = 1; }
void OnInitialize(int) { g_Initialize = 1; }
void OnGo(int) { g_Go = 1; }

// Local wall-clock time with milliseconds. The milliseconds are the epoch count modulo 1000, so a
// count ending in 12345 prints .345. localtime_r fills a caller's struct instead of shared static
// storage.
std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

// One line for the outcome of `what`; true when it succeeded.
bool Report(const char* what, platform::com::HRESULT hr, const std::string& result = {}) {
  // On failure it prints the description from the error information the failing call left, or the
  // HRESULT's own message text when there is none. The return value lets a step stop before its
  // next call.
  if (platform::com::Succeeded(hr)) {
    std::printf("%s %s: ok%s%s\n", Stamp().c_str(), what, result.empty() ? "" : " ", result.c_str());
  } else {
    const auto info = platform::com::GetErrorInfo();
    std::printf("%s %s: error %u: %s\n", Stamp().c_str(), what, platform::com::HResultCode(hr),
                info ? info->description.c_str() : platform::com::ErrorMessage(hr).c_str());
  }
  std::fflush(stdout);
  return platform::com::Succeeded(hr);
}

// The state prints as its number; either field shows "(failed)" when its getter failed, so the
// kStateError start value is never printed.
void PrintState(IScanCtrl& ctrl) {
  // Read after the outcome was printed: these calls set the error information too.
  tagScannerState state = kStateError;
  std::string status;
  const auto stateHr = ctrl.get_ScannerState(&state);
  const auto statusHr = ctrl.get_StatusMsg(&status);
  std::printf("%s   state %s, status \"%s\"\n", Stamp().c_str(),
              platform::com::Succeeded(stateHr) ? std::to_string(state).c_str() : "(failed)",
              platform::com::Succeeded(statusHr) ? status.c_str() : "(failed)");
  std::fflush(stdout);
}

// Runs the steps of `list` on `ctrl`; 0, or 2 for a step it does not know.
int RunSteps(IScanCtrl& ctrl, const std::string& connect, const std::string& list) {
  // Created at the first download step only and reused by later ones.
  platform::com::ComPtr<IScanLL> ll;
  std::size_t start = 0;
  // Each pass cuts one comma-separated step off the list. For "a,b": step "a" sets start to 2,
  // then step "b" finds no comma and sets start to 4, past the size 3, which ends the loop. A
  // trailing comma yields an empty last step, which is unknown and returns 2.
  while (start <= list.size() && !g_Stop) {
    const auto comma = list.find(',', start);
    const std::string step =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    // The word is everything before the first colon and the argument everything after it. "load",
    // "sleep" or "download" with no argument matches no branch and ends the list with 2.
    const auto colon = step.find(':');
    const std::string word = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : step.substr(colon + 1);
    if (word == "connect") {
      Report(("connect " + (connect.empty() ? std::string("(first)") : connect)).c_str(),
             ctrl.Connect(connect));
    } else if (word == "disconnect") {
      Report("disconnect", ctrl.Disconnect());
    } else if (word == "init") {
      Report("InitializeSync", ctrl.InitializeSync());
      PrintState(ctrl);
    } else if (word == "load" && !arg.empty()) {
      // A slot that is not a number reaches LoadChip as 0.
      Report(("LoadChip slot " + arg).c_str(), ctrl.LoadChip(1, std::atoi(arg.c_str())));
      PrintState(ctrl);
    } else if (word == "eject") {
      Report("EjectChip", ctrl.EjectChip());
      PrintState(ctrl);
    } else if (word == "state") {
      PrintState(ctrl);
    } else if (word == "door") {
      // On failure the "open" text is not printed, since Report prints the result only on success.
      IScanCtrl::BOOL32 closed = 0;
      const auto hr = ctrl.IsDoorClosed(&closed);
      Report("IsDoorClosed", hr, closed ? "closed" : "open");
    } else if (word == "sleep" && !arg.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    } else if (word == "wait") {
      std::printf("%s waiting for SIGUSR2\n", Stamp().c_str());
      std::fflush(stdout);
      while (!g_Go && !g_Stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      g_Go = 0;
      if (!g_Stop) std::printf("%s going on\n", Stamp().c_str());
      std::fflush(stdout);
    } else if (word == "download" && !arg.empty()) {
      // A failed creation clears ll, so the next download step tries to create it again; continue
      // goes on to the next step.
      if (!ll && !Report("create Movrak.ScanLL",
                         platform::com::CreateInstance(kScanLLProgId, IScanLL::kIID, ll.put()))) {
        ll.reset();
        continue;
      }
      // Each service object connects itself, to the instrument the control object uses.
      if (!Report("ScanLL connect", ll->Connect(connect))) continue;
      Report(("DownloadFirmware " + arg).c_str(), ll->DownloadFirmware(arg));
      PrintState(ctrl);
    } else {
      std::fprintf(stderr, "e2e_automation_client: unknown step '%s'\n", step.c_str());
      return 2;
    }
  }
  // Only a service object that was created is disconnected. A step list that never disconnects
  // leaves the control object connected.
  if (ll) Report("ScanLL disconnect", ll->Disconnect());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string connect, portLib, log;
  long every = 1000;
  bool initialize = false;
  int slot = 0;  // 0: ask about the door instead
  std::string steps;
  // An option that takes a value but is last on the line fails its "&& hasValue" test and is
  // reported as unknown (exit 2). --help and --version act where they stand, after the options
  // before them have been parsed.
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("e2e_automation_client (test equipment)");
      return 0;
    }
    if (std::strcmp(argv[i], "--connect") == 0 && hasValue) {
      connect = argv[++i];
    } else if (std::strcmp(argv[i], "--every") == 0 && hasValue) {
      // Text that is not a number parses as 0 and is refused.
      every = std::strtol(argv[++i], nullptr, 10);
      if (every <= 0) {
        std::fprintf(stderr, "e2e_automation_client: --every needs a positive number of milliseconds\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--port-lib") == 0 && hasValue) {
      portLib = argv[++i];
    } else if (std::strcmp(argv[i], "--log") == 0 && hasValue) {
      log = argv[++i];
    } else if (std::strcmp(argv[i], "--initialize") == 0) {
      initialize = true;
    } else if (std::strcmp(argv[i], "--load-chip") == 0 && hasValue) {
      slot = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
      if (slot <= 0) {
        std::fprintf(stderr, "e2e_automation_client: --load-chip needs a slot number from 1\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--steps") == 0 && hasValue) {
      steps = argv[++i];
    } else {
      std::fprintf(stderr, "e2e_automation_client: unknown option '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // sa_flags stays zero and the mask empty; the one struct is reused with each handler in turn.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnInitialize;
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = OnGo;
  sigaction(SIGUSR2, &action, nullptr);

  // A log that cannot be opened is reported but does not stop the client.
  if (!log.empty() && !CLogger::Open(log.c_str()))
    std::fprintf(stderr, "e2e_automation_client: cannot open the log '%s'; going on without it\n",
                 log.c_str());
  // Without --port-lib the empty path is passed as it stands.
  if (!CScanDataPort::InitPortLib(portLib.c_str())) {
    std::fprintf(stderr, "e2e_automation_client: cannot load the data board's library\n");
    return 1;
  }
  int code = 0;
  {
    platform::com::ComPtr<IScanCtrl> ctrl;
    if (!Report("create Movrak.ScanCtrl",
                platform::com::CreateInstance(kScanCtrlProgId, IScanCtrl::kIID, ctrl.put()))) {
      code = 1;
    } else if (!steps.empty()) {
      code = RunSteps(*ctrl, connect, steps);
    } else if (!Report(("connect " + (connect.empty() ? std::string("(first)") : connect)).c_str(),
                       ctrl->Connect(connect))) {
      code = 1;
    } else {
      if (initialize) Report("InitializeSync", ctrl->InitializeSync());
      while (!g_Stop) {
        if (g_Initialize) {
          // The flag is cleared before the call, so a SIGUSR1 that arrives during InitializeSync
          // brings another one the next round.
          g_Initialize = 0;
          Report("InitializeSync", ctrl->InitializeSync());
        }
        // slot is above 0 only when --load-chip was given, because main refuses any value below 1.
        if (slot > 0) {
          Report(("LoadChip slot " + std::to_string(slot)).c_str(), ctrl->LoadChip(1, slot));
          PrintState(*ctrl);
        } else {
          IScanCtrl::BOOL32 closed = 0;
          const auto hr = ctrl->IsDoorClosed(&closed);
          Report("IsDoorClosed", hr, closed ? "closed" : "open");
        }
        // Paced in short steps, so that a signal ends it soon.
        for (long waited = 0; waited < every && !g_Stop; waited += 50)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50L, every - waited)));
      }
      // Reached only after a stop signal in the polling mode.
      Report("disconnect", ctrl->Disconnect());
    }
  }
  if (!log.empty()) CLogger::Close();
  // Exit code 0, or 1 when creation, connecting or the port library failed, or 2 for a bad option
  // or an unknown step.
  return code;
}
