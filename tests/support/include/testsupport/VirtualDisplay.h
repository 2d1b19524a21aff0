#pragma once
// Displays for tests that work windows through the X server: a virtual display of a test's
// own, and a picture of what a display shows. Header-only: only the tests that use them
// link platform_process.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/process.h"
#include "testsupport/TestEnv.h"

namespace testsupport {

// An X server (Xvfb) on a display number the server picks itself, so that a test that moves
// the display's keyboard focus or pointer (as an operator's keys and clicks do) disturbs no
// window test running beside it on the shared display. The server listens on its local
// socket only and goes with the object.
class VirtualDisplay {
 public:
  // Starts the server, its output kept in `folder`, and waits (bounded) until it runs.
  // `screen`: the screen's size and depth, as Xvfb takes it.
  explicit VirtualDisplay(const std::string& folder,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          const std::string& screen = "1280x1024x24") {
    const std::string number = folder + "/display", errors = folder + "/xvfb.err";
    // The server writes its display number to -displayfd once it accepts clients.
    server_ = platform::process::Child::spawn(
        {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        {folder, number, errors});
    if (server_.pid() <= 0) {
      error_ = "cannot start Xvfb: errno " + std::to_string(server_.error());
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string text = readFile(number);
      if (const auto end = text.find('\n'); end != std::string::npos) {
        name_ = ":" + text.substr(0, end);
        return;
      }
      // Waiting on the server's end: one that fails to start says why at once.
      if (const std::optional<int> code = server_.wait(std::chrono::milliseconds(20))) {
        error_ = "Xvfb ended with exit code " + std::to_string(*code) + ": " + readFile(errors);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "Xvfb gave no display number within the time-out: " + readFile(errors);
        return;
      }
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool running() const { return !name_.empty(); }
  // ":N", for DISPLAY; empty when the server does not run.
  const std::string& name() const { return name_; }
  // Why the server does not run.
  const std::string& error() const { return error_; }

 private:
  platform::process::Child server_;
  std::string name_;
  std::string error_;
};

// Saves the whole screen of the display in DISPLAY, open drop lists and menus included, as a
// PNG at `path`, with ImageMagick's import, which asks the X server for the pixels (a wx
// screen device context keeps showing what it read first). "" when saved, else why not.
inline std::string saveScreen(const std::string& path,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const std::string errors = path + ".err";
  auto tool =
      platform::process::Child::spawn({"import", "-silent", "-window", "root", path}, {{}, {}, errors});
  if (tool.pid() <= 0) return "cannot start import: errno " + std::to_string(tool.error());
  const std::optional<int> code = tool.wait(limit);
  if (!code || *code != 0)
    return "import failed: " + (code ? readFile(errors) : std::string("no end within the time-out"));
  std::remove(errors.c_str());
  return {};
}

}  // namespace testsupport
