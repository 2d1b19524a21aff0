// The process log: settings, opening and closing, and the line format.
#include "Jotwell/Logger.h"

#include <cstdio>
#include <string>

#include "Jotwell/BaseException.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Jotwell/Utilities.h"
#include "LoggerInternal.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace jotwell {

// Returns the printf-style expansion of fmt. platform::formatV gives no value when the format is
// rejected, and that becomes CInvalidParamException, which the logging entry points below catch
// and report as an exception line.
std::string FormatV(const char* fmt, va_list args) {
  auto out = platform::formatV(fmt, args);
  // A format the C library rejects is an invalid parameter, as the runtime would say.
  if (!out) throw CInvalidParamException("Invalid parameter detected in logging function");
  return std::move(*out);
}

// Variadic wrapper over FormatV. The catch is there only so that va_end runs before the exception
// leaves, matching va_start on every path.
std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s;
  try {
    s = FormatV(fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return s;
}

// Builds a rotation file's name from the prefix and its slot number: prefix "Logs/Scan" and number
// 2 give "Logs/Scan2.log". The prefix is used as given, with no separator added.
std::string LogFileName(const std::string& prefix, unsigned number) {
  return prefix + std::to_string(number) + ".log";
}

}  // namespace jotwell

using jotwell::Format;

// Largest size, in bytes, that the process log reaches before LogNoFormat rotates it. Open reloads
// it from the MaxSize setting and never leaves it below kMinMaxSize.
long CLogger::m_lMaxSize = jotwell::kDefaultMaxSize;
// Number of rotation slots, numbered 0 to m_uMaxFiles - 1. Open keeps it between 1 and
// kMaxMaxFiles because OpenNextFile takes slot numbers modulo it.
unsigned long CLogger::m_uMaxFiles = 5;
int CLogger::m_nDebugLevel = 1;
bool CLogger::m_bDebugOn = true;
bool CLogger::m_bEnableTimestamp = true;
bool CLogger::m_bEnableThreadIdStamp = true;
// Age, in seconds, past which PruneArchives removes an archived .log file.
const std::int64_t CLogger::m_KeepArchivesFor = 31536000;
bool CLogger::m_bOpen = false;
// True between the BEGIN and END lines of CAROUSEL_RUN. While it is set, LogNoFormat does not
// rotate, so one run stays in one file.
bool CLogger::m_bInCarouselRun = false;
// Set by OnRunReportWritten. ArchiveCurrFile copies the run report page next to the archived log
// only when this is true.
bool CLogger::m_bRunReportWritten = false;
// The process log shared by every thread, guarded by m_CritSection through CLogger lock objects.
CFile CLogger::m_File;
CCritSection CLogger::m_CritSection;
// Prefix of the rotation file names; LogFileName adds the number and ".log". OpenFirstFile may
// lengthen it by one letter when the first slot is held elsewhere.
std::string CLogger::m_FilePathStr;
std::string CLogger::m_ArchiveFilePath;
// Program name used in archive file names. An Open given an explicit prefix keeps it once set,
// while an Open that derives its prefix replaces it.
std::string CLogger::m_strBaseFileName;
const char* const CLogger::m_ArchiveFolderName = "Archive";
// Indexed by the EFunction value in OnFunctionBegin and OnFunctionEnd, so the entries must follow
// the enum's order and number exactly kFunctionCount.
const char* const CLogger::m_FunctionNames[CLogger::kFunctionCount] = {"SESSION_INITIALIZATION",
                                                                       "CAROUSEL_RUN",
                                                                       "CAROUSEL_CHECK",
                                                                       "SLOT",
                                                                       "SLIDE_LOADING",
                                                                       "GAIN_OFFSET",
                                                                       "PMT_CALIBRATION",
                                                                       "GREEN_LASER_CALIBRATION",
                                                                       "AUTOFOCUS_HOMING",
                                                                       "SCANNING",
                                                                       "RED_LASER_CALIBRATION",
                                                                       "SESSION_SHUTDOWN",
                                                                       "SELFTEST",
                                                                       "EXTENDED_LASER_CALIBRATION"};
// printf formats that OnFunctionBegin and OnFunctionEnd fill with the function's name.
const char* const CLogger::m_FunctionBeginEvtLbl = "BEGIN FUNCTION %s";
const char* const CLogger::m_FunctionEndEvtLbl = "END FUNCTION %s";
// Settings key set by SetRegKey. When it is empty, SettingsKey falls back to the product key.
std::string CLogger::m_RegKeyStr;

// Each method takes the shared lock for its scope by constructing a CLogger. Methods that hold one
// call others that take another (Open reaches Log through LogOpenMessage), so the section must let
// the owning thread enter again.
CLogger::CLogger() {
  Lock();
  m_bLocked = true;
}

CLogger::~CLogger() { Release(); }

// m_bLocked makes Release idempotent, so an early Release followed by the destructor unlocks only
// once.
void CLogger::Release() {
  if (m_bLocked) {
    m_bLocked = false;
    Unlock();
  }
}

void CLogger::Lock() { m_CritSection.Lock(); }
void CLogger::Unlock() { m_CritSection.Unlock(); }

std::string CLogger::SettingsKey() {
  return m_RegKeyStr.empty() ? std::string(zeva::kProductKey) : m_RegKeyStr;
}

// Closes and archives any file already open, then reloads the settings and chooses the prefix. It
// opens the first usable slot, retrying once under the temporary folder, and writes the open line.
// Any exception makes it return false.
bool CLogger::Open(const char* baseName) {
  CLogger lock;
  try {
    InstallSETranslator();
    if (m_bOpen) {
      ArchiveCurrFile();
      m_File.close();
      m_bOpen = false;
      m_FilePathStr.clear();
    }
    // Defaults are restored before the registry is read, so a value from an earlier Open does not
    // survive a read that throws.
    m_lMaxSize = jotwell::kDefaultMaxSize;
    m_nDebugLevel = 1;

    CRegEdit reg(HKEY_LOCAL_MACHINE, SettingsKey());
    // Compared as a signed number: a negative size would make every line rotate.
    const long maxSize = static_cast<std::int32_t>(reg.ReadUInt("MaxSize", 64000u));
    // For example, a stored 0xFFFFFFFF reads as -1 and is raised to kMinMaxSize.
    m_lMaxSize = maxSize < jotwell::kMinMaxSize ? jotwell::kMinMaxSize : maxSize;
    // At least one file (the rotation arithmetic divides by it); at most a number that a
    // failing folder can be tried through without hanging the process.
    const unsigned long maxFiles = reg.ReadUInt("MaxFiles", 5u);
    m_uMaxFiles = maxFiles == 0 ? 1 : (maxFiles > jotwell::kMaxMaxFiles ? jotwell::kMaxMaxFiles : maxFiles);
    m_nDebugLevel = reg.ReadInt("DebugLevel", 1);
    m_bEnableTimestamp = reg.ReadUInt("EnableTimestamp", 1u) != 0;
    m_bEnableThreadIdStamp = reg.ReadUInt("EnableThreadIdStamp", 1u) != 0;

    LogGetBaseName(baseName);
    // When the chosen prefix and all its A to Z variants fail, the temporary folder is tried once
    // with the program's name.
    if (!OpenFirstFile()) {
      SetPathToTempDir();
      if (!OpenFirstFile()) return false;
    }
    (void)m_File.seekToEnd();  // the open placed it there already
    // Set before LogOpenMessage because Log drops every line while m_bOpen is false.
    m_bOpen = true;
    LogOpenMessage();
    // OpenFirstFile leaves a note when the first slot held something other than a busy file. It is
    // written once, after the open line, naming the file actually used, then cleared so a later
    // Open does not repeat it.
    if (std::string& note = jotwell::UnusableFirstFileNote(); !note.empty()) {
      LogNoFormat(LOG_WARNING, m_File, 0, (note + " This log is " + m_File.path() + ".").c_str());
      note.clear();
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The close line is written before archiving so the archived copy ends with it. The file is closed
// and m_bOpen cleared even when either step throws.
void CLogger::Close() {
  CLogger lock;
  try {
    if (m_bOpen) {
      LogCloseMessage();
      ArchiveCurrFile();
    }
  } catch (...) {
  }
  m_File.close();
  m_bOpen = false;
}

// A null key is stored as empty, which sends SettingsKey back to the product key.
void CLogger::SetRegKey(const char* key) {
  CLogger lock;
  m_RegKeyStr = key ? key : "";
}

// Unlocked: this only sets a flag that DebugLineOff and LogNoFormat read.
void CLogger::SetDebugLogging(bool on) { m_bDebugOn = on; }

// Returns the stem of the running program, else of the fallback path, else "Log". A program at
// /opt/scan/Reader gives "Reader".
std::string CLogger::ProgramBaseName(const std::string& fallback) {
  std::string base = platform::stemOf(GetAppPath());
  if (base.empty()) base = platform::stemOf(fallback);
  return base.empty() ? std::string("Log") : base;
}

// An explicit name is used as the prefix as it stands. Otherwise the prefix comes from the File
// value under m_RegKeyStr, then from the installation's Logs folder plus the program's stem, then
// from the temporary folder.
void CLogger::LogGetBaseName(const char* baseName) {
  if (baseName && *baseName) {
    m_FilePathStr = baseName;
    // The archive's name is the program's, whoever opened the log: a prefix given by a
    // client that loads the libraries names its log files, not its archives.
    if (m_strBaseFileName.empty()) m_strBaseFileName = ProgramBaseName(m_FilePathStr);
    return;
  }
  // Derived afresh each time, so a prefix given to an earlier Open does not stick.
  m_FilePathStr.clear();
  const std::string base = platform::stemOf(GetAppPath());
  if (!m_RegKeyStr.empty()) m_FilePathStr = CRegEdit(HKEY_LOCAL_MACHINE, m_RegKeyStr).ReadString("File", "");
  if (m_FilePathStr.empty()) {
    const std::string path =
        CRegEdit(HKEY_LOCAL_MACHINE, zeva::kProductKey).ReadString(zeva::kInstallPathValue, "");
    if (!path.empty()) m_FilePathStr = path + (path.back() == '/' ? "" : "/") + "Logs/" + base;
  }
  if (m_FilePathStr.empty()) SetPathToTempDir();
  m_strBaseFileName = base;
}

// The prefix is the temporary folder (or the program's own folder when there is none) with a
// trailing '/', plus the program's stem; LogFileName then adds the slot number.
void CLogger::SetPathToTempDir() {
  const std::string app = GetAppPath();
  std::string dir = platform::tempDirectory();
  if (dir.empty()) dir = platform::directoryOf(app);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  m_FilePathStr = dir + platform::stemOf(app);
}

void CLogger::LogOpenMessage() {
  Log(LOG_PLAIN, 0, "\r\nLog file opened from %s on %s.\r\n", platform::computerName().c_str(),
      platform::formatLocalTime("%A, %d-%b-%Y at %H:%M").c_str());
}

void CLogger::LogCloseMessage() {
  Log(LOG_PLAIN, 0, "Log file closed from %s on %s.\r\n", platform::computerName().c_str(),
      platform::formatLocalTime("%A, %d-%b-%Y at %H:%M").c_str());
}

// Rotates the process log once it has grown past m_lMaxSize: 64001 bytes against 64000 rotates,
// exactly 64000 does not. It then writes one line: optional timestamp, optional "[tid=N]" stamp,
// tag prefix and text. LOG_PLAIN lines get neither prefix nor line end, so callers such as
// LogOpenMessage supply their own "\r\n". Other files passed in are never rotated.
void CLogger::LogNoFormat(LogTag tag, CFile& file, int level, const char* text) {
  if (!text) return;
  CLogger lock;
  try {
    const bool processLog = &file == &m_File;
    if (processLog && m_File.isOpen() && !m_bInCarouselRun) {
      const auto size = m_File.size();
      if (size && *size > static_cast<std::uint64_t>(m_lMaxSize)) OpenNext();
    }
    // A rotation that found no file leaves the log closed: the line is dropped.
    if (processLog && !m_File.isOpen()) return;

    std::string prefix;
    switch (tag) {
      case LOG_PLAIN:
        break;
      case LOG_INFO:
        prefix = "INFO: ";
        break;
      case LOG_STATUS:
        prefix = "STATUS: ";
        break;
      case LOG_WARNING:
        prefix = "WARNING: ";
        break;
      case LOG_ERROR:
        prefix = "ERROR: ";
        break;
      case LOG_DEBUG:
        // The filter runs again here, so a debug line that reaches LogNoFormat directly is dropped
        // the same way.
        if (!m_bDebugOn || level > m_nDebugLevel) return;
        prefix = Format("DEBUG(%d): ", level);
        break;
      default:
        break;
    }

    std::string line;
    if (m_bEnableTimestamp) line = platform::formatLocalTime("[%m-%d-%y %H:%M:%S]");
    if (m_bEnableThreadIdStamp) line += Format("[tid=%ld]", platform::currentThreadId());
    line += prefix;
    line += text;
    if (tag != LOG_PLAIN) line += "\r\n";

    // Unbuffered: the line is with the kernel when write returns, so a crash loses nothing.
    (void)file.write(line);  // the log is where its own failure would be told
    // An error line sets the archive flag, so ArchiveCurrFile copies this file once it is full and
    // is rotated or closed.
    if (tag == LOG_ERROR) OnError();
  } catch (...) {
  }
}

// Shared body of the LogVa overloads. A format failure becomes an ERROR line, in the process log
// or in the caller's file according to errorsToProcessLog, and InstallSETranslator is called
// again.
void CLogger::FormatAndWrite(LogTag tag, CFile& file, int level, const char* fmt, va_list args,
                             bool errorsToProcessLog) {
  try {
    const std::string text = jotwell::FormatV(fmt, args);
    LogNoFormat(tag, file, level, text.c_str());
  } catch (...) {
    const std::string msg = std::string("Exception during Logging on string '") + fmt + "'";
    LogNoFormat(LOG_ERROR, errorsToProcessLog ? m_File : file, level, msg.c_str());
    InstallSETranslator();
  }
}

// Formats into the process log. The line is dropped when the log is not open, or when it is a
// debug line above the level in force.
void CLogger::Log(LogTag tag, int level, const char* fmt, ...) {
  if (!fmt) return;
  CLogger lock;
  if (!m_bOpen || DebugLineOff(tag, level)) return;
  va_list args;
  va_start(args, fmt);
  try {
    const std::string text = jotwell::FormatV(fmt, args);
    LogNoFormat(tag, m_File, level, text.c_str());
  } catch (...) {
    const std::string msg = std::string("Unrecognized Exception during Logging on string '") + fmt + "'";
    LogNoFormat(LOG_ERROR, m_File, level, msg.c_str());
    InstallSETranslator();
  }
  va_end(args);
}

// Writes to the given file whether or not the process log is open; debug filtering happens inside
// LogNoFormat. A format failure is reported in the process log, not in file.
void CLogger::Log(LogTag tag, CFile& file, int level, const char* fmt, ...) {
  if (!fmt) return;
  CLogger lock;
  va_list args;
  va_start(args, fmt);
  try {
    const std::string text = jotwell::FormatV(fmt, args);
    LogNoFormat(tag, file, level, text.c_str());
  } catch (...) {
    const std::string msg = std::string("Unrecognized Exception during Logging on string '") + fmt + "'";
    LogNoFormat(LOG_ERROR, m_File, level, msg.c_str());
    InstallSETranslator();
  }
  va_end(args);
}

// A debug line above the level in force is dropped before it costs a format or a look
// at the file (the instrument link logs several per command).
bool CLogger::DebugLineOff(LogTag tag, int level) {
  // For example, LOG_DEBUG at level 3 with m_nDebugLevel 1 returns true; any other tag returns
  // false.
  return tag == LOG_DEBUG && (!m_bDebugOn || level > m_nDebugLevel);
}

void CLogger::LogVa(LogTag tag, int level, const char* fmt, va_list args) {
  if (!fmt) return;
  CLogger lock;
  if (!m_bOpen || DebugLineOff(tag, level)) return;
  // Passing true reports a format failure in the process log itself.
  FormatAndWrite(tag, m_File, level, fmt, args, true);
}

void CLogger::LogVa(LogTag tag, CFile& file, int level, const char* fmt, va_list args) {
  if (!fmt) return;
  CLogger lock;
  if (DebugLineOff(tag, level)) return;
  // There is no m_bOpen check: the caller's file is written even before Open. Passing false keeps
  // a format failure in that file.
  FormatAndWrite(tag, file, level, fmt, args, false);
}

// The text is written as it stands, with no printf expansion, so a '%' in it is kept as is.
void CLogger::LogNoVa(LogTag tag, int level, const char* text) {
  CLogger lock;
  if (!m_bOpen || DebugLineOff(tag, level)) return;
  LogNoFormat(tag, m_File, level, text);
}

void CLogger::LogNoVa(LogTag tag, CFile& file, int level, const char* text) {
  CLogger lock;
  if (DebugLineOff(tag, level)) return;
  LogNoFormat(tag, file, level, text);
}

// The free functions every deliverable calls.
#define JOTWELL_DEFINE_LOG(name, tag)                  \
  void name(const char* fmt, ...) {                    \
    if (!fmt) return;                                  \
    va_list args;                                      \
    va_start(args, fmt);                               \
    CLogger::LogVa(tag, 0, fmt, args);                 \
    va_end(args);                                      \
  }                                                    \
  void name(CFile& file, const char* fmt, ...) {       \
    if (!fmt) return;                                  \
    va_list args;                                      \
    va_start(args, fmt);                               \
    CLogger::LogVa(tag, file, 0, fmt, args);           \
    va_end(args);                                      \
  }                                                    \
  void name##NoFormat(const char* text) {              \
    if (!text) return;                                 \
    CLogger::LogNoVa(tag, 0, text);                    \
  }                                                    \
  void name##NoFormat(CFile& file, const char* text) { \
    if (!text) return;                                 \
    CLogger::LogNoVa(tag, file, 0, text);              \
  }

// Each line expands to four functions: formatted and unformatted writes, each to the process log
// or to a given CFile. All use level 0, so DebugLineOff never drops them.
JOTWELL_DEFINE_LOG(Log, CLogger::LOG_PLAIN)
JOTWELL_DEFINE_LOG(LogInfo, CLogger::LOG_INFO)
JOTWELL_DEFINE_LOG(LogStatus, CLogger::LOG_STATUS)
JOTWELL_DEFINE_LOG(LogWarning, CLogger::LOG_WARNING)
JOTWELL_DEFINE_LOG(LogError, CLogger::LOG_ERROR)
#undef JOTWELL_DEFINE_LOG

void LogDebug(int level, const char* fmt, ...) {
  // Unlike the macro functions, the level is the caller's, and LogVa drops lines above
  // m_nDebugLevel before formatting.
  if (!fmt) return;
  va_list args;
  va_start(args, fmt);
  CLogger::LogVa(CLogger::LOG_DEBUG, level, fmt, args);
  va_end(args);
}

void LogDebug(CFile& file, int level, const char* fmt, ...) {
  if (!fmt) return;
  va_list args;
  va_start(args, fmt);
  CLogger::LogVa(CLogger::LOG_DEBUG, file, level, fmt, args);
  va_end(args);
}

// The text is written as it stands. It is dropped when debug logging is off, when the level
// exceeds the level in force, or when the process log is not open.
void LogDebugNoFormat(int level, const char* text) {
  if (!text) return;
  CLogger::LogNoVa(CLogger::LOG_DEBUG, level, text);
}

void LogDebugNoFormat(CFile& file, int level, const char* text) {
  if (!text) return;
  CLogger::LogNoVa(CLogger::LOG_DEBUG, file, level, text);
}
