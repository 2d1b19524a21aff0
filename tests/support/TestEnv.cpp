/*
 * Isolates each test's file and environment state, and gives tests file and FIFO helpers. TempDir
 * makes a unique folder under ZEVA_TEST_TMP or /tmp and removes it whole. ZevaTest points four
 * environment variables at its own TempDirs and puts the earlier values back when it goes. The
 * FIFO helpers run the given function on its own thread; if it is still blocked after 10 s, they
 * open the other end of the FIFO to release it.
 */
#include "testsupport/TestEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("ZEVA_TEST_TMP");
  // An empty ZEVA_TEST_TMP counts as unset; mkdtemp replaces the Xs in place and creates the
  // folder with mode 0700.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zeva-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored so that the destructor never throws.
  fs::remove_all(path_, ec);
}

struct ZevaTest::Saved {
  std::map<std::string, std::optional<std::string>> vars;
};

// The four TempDir members are built before this body runs, so their paths already exist. Each
// variable's previous value, or its absence, is kept so that the destructor can restore it.
ZevaTest::ZevaTest() : saved_(std::make_unique<Saved>()) {
  const std::pair<const char*, std::string> vars[] = {{"ZEVA_REGISTRY_DIR", registry_.path()},
                                                      {"ZEVA_RUNTIME_DIR", runtime_.path()},
                                                      {"ZEVA_DATA_DIR", data_.path()},
                                                      {"TMPDIR", temp_.path()}};
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved_->vars[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name, value.c_str(), 1);
  }
}

// This body runs before the TempDir members are destroyed, so the variables point back to their
// old values before the folders are removed.
ZevaTest::~ZevaTest() {
  for (const auto& [name, value] : saved_->vars) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as "".
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  if (what.empty()) return n;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

void makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
}

bool endsWithoutAWriter(const std::function<void()>& reader, const std::string& fifo) {
  auto done = std::async(std::launch::async, reader);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    // get() rethrows whatever the reader threw.
    done.get();
    return true;
  }
  // The reader waits for a writer in open(): give it one that writes nothing.
  for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
    // A nonblocking open for writing fails while nobody has the FIFO open for reading, so it is
    // retried every 10 ms for up to 10 s more. Once it succeeds, closing without writing gives the
    // reader end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The std::async future waits for its task in its destructor, so this returns only after the
  // reader has ended.
  return false;
}

bool endsWithoutAReader(const std::function<void()>& writer, const std::string& fifo) {
  auto done = std::async(std::launch::async, writer);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // The writer waits for a reader in open() or in a full pipe: be one until it ends, so
  // that it never writes into a pipe nobody reads.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
    char drain[4096];
    // read returns 0 or -1 once the pipe is empty, which ends each drain round until the next 10
    // ms check.
    while (fd >= 0 && ::read(fd, drain, sizeof drain) > 0) {
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace testsupport
