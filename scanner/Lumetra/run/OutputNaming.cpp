/*
 * Builds the path of a slide's next output image and checks the folder it goes in. SetStringParams
 * stores a slot's naming texts and turns a serial-number first template into the instrument's
 * serial number, made fit for a file name. GetBatchFileName then turns each template into a name
 * part and checks or creates the output folder. It counts scan numbers from S01 until no earlier
 * TIFF blocks the base, then proves the file can be created. Barcode naming that fails is retried
 * once with slot numbering. CNamingSerialNumber guards its value with a mutex, so any thread may
 * offer or read it.
 */
#include "run/OutputNaming.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "config/ScanCfgRules.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/files.h"
#include "run/ComError.h"

using lumetra::run::FormatComError;

namespace {

bool IsRefusedChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The unsigned cast lets UTF-8 bytes (0x80 and up) pass. '\0' is kept out of strchr, which would
  // match the list's own terminator.
  return u < 0x20 || u == 0x7F || (c != '\0' && std::strchr(kFileNameRefusedChars, c) != nullptr);
}

// A naming part followed by its "_" (not doubled; nothing for an empty part).
std::string Joined(const std::string& part) {
  // Example: "AB" gives "AB_", "AB_" stays "AB_", and "" stays "", so NamingStem("", "X") is "X_".
  if (part.empty()) return part;
  return part.back() == '_' ? part : part + "_";
}

void RemoveTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

// A COM failure is logged and gives "UNKNOWN". Take stores that like any serial, so Known() turns
// true and later slots do not ask the instrument again.
std::string ReadSerialNumber(INamingHost& host) {
  try {
    return host.ReadInstrumentSerialNumber();
  } catch (const platform::com::ComError& e) {
    LogError("SetStringParams: Failed to get scanner's serial number - %s", FormatComError(e).c_str());
    return "UNKNOWN";
  }
}

}  // namespace

bool CNamingSerialNumber::Take(const std::string& read) {
  // The comparison with the constant needs no lock. A value equal to the kept one returns false,
  // so callers act only on a real change.
  if (read == kSerialNumberUnavailable) return false;
  std::lock_guard lock(m_Lock);
  if (m_strSerial == read) return false;
  m_strSerial = read;
  return true;
}

bool CNamingSerialNumber::Known() const {
  std::lock_guard lock(m_Lock);
  return m_strSerial.has_value();
}

std::string CNamingSerialNumber::NamePart() const {
  // The serial number is the instrument's text: it must stay one name of the folder.
  return MakeFileNamePart(Get("UNKNOWN"));
}

std::string CNamingSerialNumber::Get(const std::string& fallback) const {
  std::lock_guard lock(m_Lock);
  return m_strSerial.value_or(fallback);
}

std::string NamingStem(const std::string& part1, const std::string& part2) {
  return Joined(part1) + Joined(part2);
}

// "." and ".." would name the folder itself or its parent rather than a file in it.
bool IsUsableFileName(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const char c : text)
    if (IsRefusedChar(c)) return false;
  return true;
}

// The length is kept: each refused byte becomes one '_', so "A\tB" gives "A_B".
std::string MakeFileNamePart(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (IsRefusedChar(c)) c = '_';
  return out;
}

// A null or empty path is false without touching the file system.
bool IsExistingFile(const char* path) { return path && *path && platform::fileExists(path); }

bool IsExistingTiffFile(const std::string& basePath) {
  return IsExistingFile((basePath + ".tif").c_str()) || IsExistingFile((basePath + ".tiff").c_str());
}

bool IsCreatableFile(const char* path) {
  if (!path || !*path) return false;
  // An existing file is not opened or changed; it already proves the name.
  if (IsExistingFile(path)) return true;
  platform::File file;
  // The exclusive create fails if something appeared meanwhile, and it tests the name and the
  // permissions together.
  if (!file.openExclusive(path, platform::OpenMode::create)) return false;
  file.close();
  // The name stays usable (the image's creation empties the file); only a stray file is left.
  if (!platform::removeFile(path))
    LogWarning("The trial file '%s' could not be removed: %s", path,
               platform::systemErrorText(platform::lastError()).c_str());
  return true;
}

int TryWriteInFolder(const std::string& folder) {
  if (folder.empty()) return ENOENT;  // never the temporary folder in its place
  // The error is cleared first so that a stale value is not returned. When uniqueTempFile fails
  // without setting one, EIO is returned.
  platform::setLastError(0);
  const std::string trial = platform::uniqueTempFile(folder, ".zeva-write-trial-");
  if (trial.empty()) {
    const int error = platform::lastError();
    return error != 0 ? error : EIO;
  }
  // Writing works; a trial file left behind is only told.
  if (!platform::removeFile(trial))
    LogWarning("The trial file '%s' could not be removed: %s", trial.c_str(),
               platform::systemErrorText(platform::lastError()).c_str());
  return 0;
}

std::string FolderNotWritableText(const std::string& folder, int error) {
  std::string reason = platform::systemErrorText(error);
  // Without a system text for the code, the reason reads like "error 13".
  if (reason.empty()) reason = FormatText("error %d", error);
  return FormatText(
      "Output Path '%s' is not writable: %s. Choose another output folder, or give this user write access to "
      "it.",
      folder.c_str(), reason.c_str());
}

void COutputNaming::SetStringParams(const std::string& outputFolder, const std::string& scanDescription,
                                    const std::string& operatorName, const std::string& template1,
                                    const std::string& template2, const std::string& scanNumberToken,
                                    const std::string& initialComment, bool slideIdNaming) {
  m_strOutputFolder = outputFolder;
  m_strScanDescription = scanDescription;
  m_strOperatorName = operatorName;
  m_strNamingTemplate1 = template1;
  m_strNamingTemplate2 = template2;
  m_strScanNumberToken = scanNumberToken;
  m_strScanComment = initialComment;
  m_bAutoNaming = slideIdNaming;
  // Only the first template is checked. The stored template becomes the literal name part, so
  // GetBatchFileName never sees the token.
  if (template1 == kTemplateSerialNumber) {
    CNamingSerialNumber& serial = m_Host.NamingSerialNumber();
    if (!serial.Known()) serial.Take(ReadSerialNumber(m_Host));
    m_strNamingTemplate1 = serial.NamePart();
  }
}

std::string COutputNaming::BasePath(const std::string& part1, const std::string& part2, int number) const {
  // Example: folder "/data", parts "ABC" and "SLOT03", number 7 give "/data/ABC_SLOT03_S07".
  // "%.2d" pads to two digits but does not cut, so 100 gives "S100".
  return m_strOutputFolder + "/" + NamingStem(part1, part2) + FormatText("S%.2d", number);
}

bool COutputNaming::IsFreeBasePath(const std::string& base) const {
  // A number is free only when no .tif or .tiff exists for the plain base or any colour or pass
  // suffix. Earlier one-pass, colour and two-pass scans all block it.
  for (const char* suffix : {"", "_Red", "_Green", "_H", "_L"})
    if (IsExistingTiffFile(base + suffix)) return false;
  return true;
}

std::string COutputNaming::GetBatchFileName(bool hasBarcode, const std::string& barcode, int slot,
                                            std::string* text) {
  const std::string slotText = FormatText("SLOT%.2d", slot);
  const std::string dateTime = platform::formatLocalTime("%Y%m%d%H%M");
  bool usesBarcode = false;
  // A slide-ID template with no barcode, or an empty one, falls back to the slot text. usesBarcode
  // records only that the barcode really entered the name.
  const auto part = [&](const std::string& tmpl, bool second) -> std::string {
    if (tmpl == kTemplateSlideId) {
      if (!hasBarcode || barcode.empty()) return slotText;
      usesBarcode = true;
      return barcode;
    }
    if (tmpl == kTemplateSlot) return slotText;
    // The date-time token is replaced only in the second template; in the first it stays literal
    // text.
    if (second && tmpl == kTemplateScanDateTime) return dateTime;
    return tmpl;
  };
  const std::string part1 = part(m_strNamingTemplate1, false);
  const std::string part2 = part(m_strNamingTemplate2, true);

  if (!CheckOutputFolder(m_strOutputFolder, true)) return {};
  // Trailing slashes are dropped so that BasePath adds exactly one. For the root "/" the folder
  // becomes empty and the base is "/name".
  RemoveTrailingSlashes(m_strOutputFolder);

  const bool twoPass = m_Host.IsSlotTwoPass();
  std::string failed;
  if (usesBarcode && !IsUsableFileName(barcode)) {
    // A barcode holding a separator or ".." would name a file outside the output folder:
    // never touch that path.
    failed = BasePath(part1, part2, 1) + (twoPass ? "" : ".tif");
    LogInfo("GetBatchFileName: Got an invaled file name '%s'.", failed.c_str());
  } else {
    int number = 1;
    std::string base;
    for (; number <= kMaxScanNumber; ++number) {
      base = BasePath(part1, part2, number);
      if (IsFreeBasePath(base)) break;
    }
    // After the loop runs out, number is kMaxScanNumber + 1 and base still holds the S999 path.
    if (number > kMaxScanNumber) {
      LogInfo("GetBatchFileName: Auto naming exceed the max number '%d'.", kMaxScanNumber);
      failed = base;
    } else {
      bool creatable;
      std::string path = base;
      // A one-pass slot is tested and returned with ".tif". A two-pass slot is tested through its
      // "_H"/"_L" or ".tif" files but returned without an extension.
      if (!twoPass) {
        path += ".tif";
        creatable = IsCreatableFile(path.c_str());
      } else if (m_Host.UseTwoPassSuffixes()) {
        creatable = IsCreatableFile((base + "_H.tif").c_str()) && IsCreatableFile((base + "_L.tif").c_str());
      } else {
        creatable = IsCreatableFile((base + ".tif").c_str());
      }
      if (creatable) return path;
      LogInfo("GetBatchFileName: Got an invaled file name '%s'.", path.c_str());
      failed = path;
    }
  }

  // Without a barcode there is no fallback. The recursive call passes false, so it goes at most
  // one level deep.
  if (!hasBarcode) return {};
  LogInfo(
      "GetBatchFileName: Failed to generate the file name by the barcode numbering , try to using the slot "
      "numbering");
  const std::string name = GetBatchFileName(false, barcode, slot, text);
  if (name.empty()) return {};
  const std::string message =
      FormatText("Invalid filename '%s', replaced by '%s' (defaulting to slot numbering).\r\n",
                 failed.c_str(), name.c_str());
  if (text) *text = message;
  m_Host.SendStatusLine(message, 3);
  return name;
}

bool COutputNaming::CheckOutputFolder(const std::string& folder, bool create) {
  if (folder.empty()) {
    LogError("The output folder has not been defined yet!");
    return false;
  }
  const char* given = folder.c_str();
  std::string work = folder;
  bool root = false;
  // Example: "//srv/share/" becomes "//srv/share". "///" does not match here and ends as the root
  // "/".
  if (work.size() > 2 && work.compare(0, 2, "//") == 0 && work[2] != '/') {
    LogDebug(1, "<CheckOutputFolder> Specified output folder '%s' is an explicit shared folder pathe", given);
    RemoveTrailingSlashes(work);
  } else if (work.front() != '/') {
    LogError("Invalid drive name specified in the output folder path '%s'", given);
    return false;
  } else {
    RemoveTrailingSlashes(work);
    root = work.empty();
    if (root) work = "/";
  }

  std::error_code error;
  // The error_code overload reports failures instead of throwing.
  const auto status = std::filesystem::status(work, error);
  if (!error && std::filesystem::exists(status)) {
    // Every drive kind is accepted; the kind is only logged.
    switch (platform::driveKind(work)) {
      case platform::DriveKind::local:
        break;
      case platform::DriveKind::noRoot:
        LogWarning(
            "Specified output folder path '%s' has no root directory (e.g. no volume is mounted) on the "
            "drive",
            given);
        break;
      case platform::DriveKind::removable:
        LogDebug(1, "<CheckOutputFolder> Specified output folder '%s' is a %s drive", given, "removable");
        break;
      case platform::DriveKind::remote:
        LogDebug(1, "<CheckOutputFolder> Specified output folder '%s' is a %s drive", given, "remote");
        break;
      case platform::DriveKind::cdrom:
        LogDebug(1, "<CheckOutputFolder> Specified output folder '%s' is a %s drive", given, "CD-ROM");
        break;
      case platform::DriveKind::ramDisk:
        LogDebug(1, "<CheckOutputFolder> Specified output folder '%s' is a %s drive", given, "RAM disk");
        break;
    }
    return true;
  }

  // A status that gave no error but no folder counts as ENOENT.
  const int code = error ? error.value() : ENOENT;
  LogDebug(1, "<CheckOutputFolder> Folder '%s' stat error: errCode = %d", given, code);
  // Only a missing folder may be created. Any other failure, such as denied access, ends the
  // check.
  if (code != ENOENT) {
    LogError("Failed to access specified output folder '%s'", given);
    return false;
  }
  if (root) {
    LogError("Specified output folder (a root directory) '%s' does not exist!", given);
    return false;
  }
  if (!create) {
    LogError("Specified output folder '%s' does not exist!", given);
    return false;
  }
  LogWarning("Specified output folder '%s' does not exist!  Try to create it for the scan...", given);
  // createDirectories also makes any missing parent folders.
  if (platform::createDirectories(work)) return true;
  LogError("Failed to create folder '%s': system error code = %d", given, platform::lastError());
  return false;
}
