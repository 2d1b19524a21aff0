/*
 * Loads the regions of an INI-style region file into a map of records keyed by name, checking each
 * one with CheckScanRegion against the limits for the given scanner type. LoadScanRegions reads
 * one snapshot of the file and walks its RegionN sections. It stores the regions that pass
 * unchanged, names the ones left out in a single message box, and points DefaultRegion at the
 * record whose section the default section names. FilePath, LastWriteTime and ScannerType are kept
 * so that ReloadIfChanged can compare stamps and load again on the notify window's thread. The
 * file monitor only posts a change message to that window.
 */
#include "config/ScanRegionInfoMap.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "config/ConfigUi.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

// INI getInt is given INT_MIN as its default, so a key whose stored value is INT_MIN reads the
// same as a missing key.
constexpr int kMissing = INT_MIN;      // the reader's default: the key is missing
constexpr std::size_t kMaxText = 255;  // texts are read into 256-byte buffers

// A missing key yields "", which callers treat as a failure. Longer values are cut to their first
// 255 characters, so a 300-character name is stored and compared by its first 255.
std::string readText(const platform::profile::Document& doc, const std::string& section, const char* key) {
  std::string s = doc.getString(section, key, "");
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

// A missing value raises its error text.
int readNumber(const platform::profile::Document& doc, const std::string& section, const char* key,
               const char* error) {
  const int v = doc.getInt(section, key, kMissing);
  // The error text becomes e.what() in LoadScanRegions' log line, for example "Failed to read
  // RegionLeft for region 'A'".
  if (v == kMissing) throw std::runtime_error(error);
  return v;
}

// Clamps a 64-bit sum into int32 range. For example, x 2000000000 plus w 500000000 gives
// 2500000000, which is clamped to INT32_MAX instead of wrapping.
std::int32_t sat(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

CScanRegionInfoMap::~CScanRegionInfoMap() {
  m_Monitor.Stop();
  RemoveAll();
}

// The name must match exactly, case included ("full slide" does not find "Full Slide"). The
// pointer is not owned and stays valid only until the next RemoveAll or successful reload.
ScanRegionInfo* CScanRegionInfoMap::Lookup(const std::string& name) const {
  const auto it = m_Regions.find(name);
  return it == m_Regions.end() ? nullptr : it->second.get();
}

void CScanRegionInfoMap::RemoveAll() {
  // Cleared before the records go, so DefaultRegion never points into freed storage.
  DefaultRegion = nullptr;
  m_Regions.clear();
}

// A non-empty path replaces FilePath, while a null or empty path reuses the stored one. The result
// is -1 only when neither exists.
int CScanRegionInfoMap::LoadScanRegions(const char* path, int scannerType) {
  if (path && *path) {
    if (FilePath != path) FilePath = path;
  } else if (FilePath.empty()) {
    return -1;
  }
  // The stamp is taken before any check can fail, so even a failed load records the current save
  // and IsFileModified will not report it again.
  if (const auto stamp = platform::profile::fileStamp(FilePath)) LastWriteTime = stamp;

  ScannerType = scannerType;
  // Rejected before the file is read; the map keeps whatever it held.
  if (scannerType == kScannerTypeUnknown) {
    const char* text = "LoadScanRegions: Failed to load scan regions - Unrecognized scanner model number";
    LogErrorNoFormat(text);
    lumetra::ShowErrorMessage(text);
    return -1;
  }

  // One snapshot of the file: a region file replaced meanwhile is read wholly old or new.
  const auto doc = platform::profile::read(FilePath);
  if (!doc) {
    const std::string text = "Failed to access chip region file '" + FilePath +
                             "': " + platform::systemErrorText(platform::lastError());
    LogErrorNoFormat(text.c_str());
    lumetra::ShowErrorMessage(text);
    // Returns 0 with the previous regions still loaded, because RemoveAll has not run yet.
    return 0;
  }

  const int count = doc->getInt("ScanRegions", "NumRegions", kMissing);
  // A missing, zero or negative count, or one the reader cannot parse, returns -1 and leaves the
  // old map in place.
  if (count < 1) {
    const std::string text = "LoadScanRegions: Missing or corrupt " + FilePath + " file.";
    LogErrorNoFormat(text.c_str());
    lumetra::ShowErrorMessage(text);
    return -1;
  }
  // Old records are dropped only once the new file has a usable count.
  if (!m_Regions.empty()) RemoveAll();

  // Compared exactly with "Region" plus the number, so "region1" marks no region as default.
  const std::string defaultSection = readText(*doc, "TarselDefault", "Region");
  std::string invalidList;
  int invalidCount = 0;
  std::vector<std::string> leftOut;  // regions outside the database's limits, with why
  // Regions that fail to read are counted without a name. Only regions rejected by the limit check
  // get into invalidList, so the closing INFO line names just those.
  const auto countInvalid = [&](const std::string& name) {
    ++invalidCount;
    if (!name.empty()) invalidList += (invalidList.empty() ? "'" : ", '") + name + "'";
  };

  // Sections beyond the last one in the file are all missing alike: one line says so, and
  // a huge NumRegions cannot make the loop walk billions of them.
  int highest = 0;
  for (const std::string& s : doc->sectionNames())
    highest = std::max(highest, platform::profile::sectionNumber(s, "Region"));
  // Bounded by the highest numbered Region section present. With NumRegions 11 and Region9 as the
  // last section, Region1 to Region9 are read here and 10 to 11 are reported afterwards.
  for (int n = 1; n <= std::min(count, highest); ++n) {
    const std::string section = "Region" + std::to_string(n);
    const std::string name = readText(*doc, section, "Name");
    if (name.empty()) {
      LogError("LoadScanRegions: Failed to read region Name for section '%s'", section.c_str());
      countInvalid({});
      continue;
    }
    // The first section with a name wins. Later duplicates are logged and skipped but not counted
    // as invalid.
    if (m_Regions.count(name)) {
      LogError("LoadScanRegions: Repeated region name found '%s', skipped loading", name.c_str());
      continue;
    }
    auto info = std::make_unique<ScanRegionInfo>();
    info->Name = name;
    info->IsDefault = section == defaultSection ? 1 : 0;
    // Declared outside the try because CheckScanRegion may correct w and h in place, and the
    // warning needs them.
    int w = 0, h = 0;
    try {
      info->Type = readText(*doc, section, "Type");
      if (info->Type.empty()) throw std::runtime_error("Failed to read ChipType");
      const int x = readNumber(*doc, section, "X", "Failed to read RegionLeft");
      const int y = readNumber(*doc, section, "Y", "Failed to read RegionTop");
      w = readNumber(*doc, section, "W", "Failed to read RegionWidth");
      h = readNumber(*doc, section, "H", "Failed to read RegionHeight");
      // Origin and AF values come from the section named by Type, not from the region's own
      // section. A Type naming an absent section therefore fails here.
      info->OriginX = readNumber(*doc, info->Type, "X", "Failed to read OriginX");
      info->OriginY = readNumber(*doc, info->Type, "Y", "Failed to read OriginY");
      info->AFX = readNumber(*doc, info->Type, "AFX", "Failed to read AFPosX");
      info->AFY = readNumber(*doc, info->Type, "AFY", "Failed to read AFPosY");
      // PKG is optional and defaults to 0.
      info->PKG = doc->getInt(info->Type, "PKG", 0);
      info->Left = x;
      info->Top = y;
      // Right and Bottom come from the file's X, Y, W and H, saturated. The check below is given
      // the slide origin as the area's corner, together with W and H.
      info->Right = sat(std::int64_t{x} + w);
      info->Bottom = sat(std::int64_t{y} + h);
    } catch (const std::runtime_error& e) {
      LogError("LoadScanRegions: %s for region '%s'", e.what(), name.c_str());
      countInvalid({});
      continue;
    } catch (...) {
      LogError("LoadScanRegions: Failed to load region '%s' - unknown error", name.c_str());
      countInvalid({});
      continue;
    }

    // Copies taken before the check, which may overwrite these values, so the warning shows what
    // was read.
    const int checkedX = info->OriginX, checkedY = info->OriginY, checkedW = w, checkedH = h;
    ScanRegionLimits limits;
    const int check =
        CheckScanRegion(scannerType, &info->OriginX, &info->OriginY, &w, &h, &info->AFX, &info->AFY, &limits);
    // Only result 0 stores the record. A result of 1 means values were corrected, and such a
    // region is left out with its corrections discarded.
    if (check == 0) {
      // Taken before the move, because info is empty afterwards.
      ScanRegionInfo* stored = info.get();
      m_Regions.emplace(name, std::move(info));
      if (stored->IsDefault) DefaultRegion = stored;
    } else if (check == 1) {
      // A region the operator edited by hand and cannot select must be said with what is wrong
      // with it: the corrections above do not name it.
      const std::string why = FormatText(
          "its scan area (X %d, Y %d, width %d, height %d) lies outside what RegionDB.sys allows "
          "this scanner (X %d to %d, Y %d to %d, width %d to %d, height %d to %d)",
          checkedX, checkedY, checkedW, checkedH, limits.MinX, limits.MaxX, limits.MinY, limits.MaxY,
          limits.MinWidth, limits.MaxWidth, limits.MinHeight, limits.MaxHeight);
      LogWarning(
          "Region '%s' was found to be invalid and will not be included in the scan region "
          "selection list: %s.",
          name.c_str(), why.c_str());
      leftOut.push_back("Region '" + name + "': " + why + ".");
      countInvalid(name);
    } else {
      const char* text =
          "LoadScanRegions: Failed to validate scan regions - Missing or corrupt RegionDB.sys file";
      LogErrorNoFormat(text);
      lumetra::ShowErrorMessage(text);
      // An unusable database ends the whole load. It returns the number stored so far, and the
      // collected leftOut list is never shown.
      return GetCount();
    }
  }

  // The missing sections are logged in one line. With highest 9 and count 11 this gives 'Region10'
  // to 'Region11'; with count 10 it gives just 'Region10'. All of them are added to invalidCount.
  if (count > highest) {
    LogError("LoadScanRegions: Failed to read region Name for section '%s'",
             ("Region" + std::to_string(highest + 1) +
              (count > highest + 1 ? "' to 'Region" + std::to_string(count) : ""))
                 .c_str());
    invalidCount += count - highest;
  }
  if (!leftOut.empty()) {
    // The word is singular for one entry and plural otherwise.
    std::string text = "The following scan " + std::string(leftOut.size() == 1 ? "region" : "regions") +
                       " of " + FilePath + " will not be included in the scan region selection list:";
    for (const std::string& line : leftOut) text += "\n\n" + line;
    lumetra::ShowErrorMessage(text);
  }
  // Reached with an empty map only after every section failed; the load then returns 0.
  if (m_Regions.empty()) {
    const char* text = "LoadScanRegions: No any valid scan region found from ChipRegions.ini file";
    LogErrorNoFormat(text);
    lumetra::ShowErrorMessage(text);
  }
  if (invalidCount > 0)
    LogInfo("The following scan %s invalid: %s", invalidCount == 1 ? "region was" : "regions were",
            invalidList.c_str());
  return GetCount();
}

bool CScanRegionInfoMap::IsFileModified() const {
  const auto stamp = platform::profile::fileStamp(FilePath);
  // A stamp that cannot be read counts as unchanged. Any difference from the stored stamp counts
  // as a change, older or newer.
  if (!stamp || stamp == LastWriteTime) return false;
  LogDebug(1, "Detected the %s file might have been modified", FilePath.c_str());
  return true;
}

bool CScanRegionInfoMap::ReloadIfChanged() {
  if (!IsFileModified()) return false;
  // The reload's result is not checked: kRegionMapReloaded is sent even when the reload failed.
  LoadScanRegions(FilePath.c_str(), ScannerType);
  if (NotifyWnd) NotifyWnd->send(kRegionMapMessage, kRegionMapReloaded, 0);
  return true;
}

bool CScanRegionInfoMap::StartMonitor(platform::Window* window) {
  NotifyWnd = window;
  // The stamp of the last load lets the monitor report a save made before it started.
  return m_Monitor.Start(this, FilePath.c_str(), CFileChangeMonitor::kNotifyLastWrite, LastWriteTime);
}

bool CScanRegionInfoMap::StopMonitor() {
  LogDebug(1, "Try to stop ChipRegion file monitoring...");
  return m_Monitor.Stop();
}

void CScanRegionInfoMap::OnFileChangeDetected() const {
  if (NotifyWnd) NotifyWnd->post(kRegionMapMessage, kRegionFileChanged, 0);
}
