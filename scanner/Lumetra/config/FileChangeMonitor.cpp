#include "config/FileChangeMonitor.h"

#include <chrono>

#include "Jotwell/Logger.h"
#include "config/ScanRegionInfoMap.h"
#include "platform/files.h"

CFileChangeMonitor::~CFileChangeMonitor() { Stop(); }

bool CFileChangeMonitor::Start(CScanRegionInfoMap* owner, const char* path, std::uint32_t filter,
                               std::optional<platform::profile::FileStamp> known) {
  if (!path || !*path || !owner || Running) return false;
  Stop();  // collects a thread that ended on its own
  Owner = owner;
  WatchPath = path;
  NotifyFilter = filter;
  LastSeen = known;
  std::string folder = platform::directoryOf(WatchPath);
  if (folder.empty()) folder = ".";
  if (!ChangeHandle.open(folder)) {
    LogError("Cannot watch the folder '%s' for changes of the region file: %s", folder.c_str(),
             platform::systemErrorText(platform::lastError()).c_str());
    return false;
  }
  StopRequested = false;
  Running = true;
  if (!Thread.start([this](platform::Event&) { return Run(); }, "region-monitor")) {
    Running = false;
    ChangeHandle.close();
    return false;
  }
  return true;
}

bool CFileChangeMonitor::Stop() {
  if (!Thread.joinable()) return true;
  StopRequested = true;
  ChangeHandle.wake();
  (void)Thread.join();  // never on its own thread: the join cannot fail
  ChangeHandle.close();
  return !Running;
}

std::uint32_t CFileChangeMonitor::Run() {
  using Wake = platform::profile::FolderWatch::Wake;
  LogDebug(1, "ChipRegion file monitoring started...");
  // A file rewritten in place is emptied and written in pieces before it is closed: a reload
  // in between would read it missing or corrupt. So while the folder's changes are only
  // writes to an open file, the report waits for the close, or for the writes to stop a
  // while (a writer that keeps the file open), at most so long that a writer without end
  // still gets its changes reported.
  constexpr std::chrono::milliseconds kQuiet{2000};
  constexpr std::chrono::seconds kLongestWrite{10};
  std::optional<std::chrono::steady_clock::time_point> writingSince;
  while (!StopRequested) {
    const bool held = writingSince && std::chrono::steady_clock::now() - *writingSince < kLongestWrite;
    // Checked before each wait, so a change between the first load and this start counts.
    // Only a new stamp of the file itself is reported: other files of the folder and
    // rewrites that leave the file as it was are not.
    const auto stamp = platform::profile::fileStamp(WatchPath);
    if (!held && stamp && stamp != LastSeen) {
      LastSeen = stamp;
      writingSince.reset();
      Owner->OnFileChangeDetected();
    }
    const auto wake = writingSince ? ChangeHandle.wait(kQuiet) : ChangeHandle.wait();
    if (wake == Wake::failed) {
      LogError("ChipRegion file monitoring failed: %s",
               platform::systemErrorText(platform::lastError()).c_str());
      break;
    }
    if (wake == Wake::writing) {
      if (!writingSince) writingSince = std::chrono::steady_clock::now();
    } else if (wake != Wake::woken) {
      writingSince.reset();  // closed, renamed or quiet: the file is whole again
    }
  }
  Running = false;
  LogDebug(1, "ChipRegion file monitoring stopped");
  return 0;
}
