/*
 * Holds helpers shared by the deliverables: printf-style text that is empty on failure, and
 * folders derived from the installation path recorded under the product key. It also covers the
 * program's own path and version text, per-user flags, dialog field parsing, barcode checks, the
 * run report's locations, a free-space test and opening the support link. The installation path is
 * read from the registry afresh on each lookup. When it is empty, the program's folder or the
 * temporary folder is used. Barcode checks throw BarcodeFormatError, which IsBarcodeFormatValid
 * turns into a boolean.
 */
#include "Jotwell/Utilities.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace {}

// Unlike jotwell::FormatV, a null or rejected format gives an empty string instead of an
// exception.
std::string FormatTextV(const char* fmt, va_list args) {
  if (!fmt) return {};
  return platform::formatV(fmt, args).value_or(std::string());
}

std::string FormatText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = FormatTextV(fmt, args);
  va_end(args);
  return out;
}

// Returns "<install>/Data" after trying to create it, or the temporary folder when no installation
// path is recorded.
std::string InstallDataFolder() {
  std::string install =
      CRegEdit(HKEY_LOCAL_MACHINE, zeva::kProductKey).ReadString(zeva::kInstallPathValue, "");
  if (install.empty()) return platform::tempDirectory();
  if (install.back() != '/') install += '/';
  const std::string folder = install + "Data";
  // A folder that cannot be made shows in the writer's own error, with the path.
  (void)platform::createDirectories(folder);
  return folder;
}

bool FileExists(const char* path) { return path && *path && platform::fileExists(path); }

// Returns the executable path the platform reports, else the first command-line argument, each
// only if it names an existing file. The result is empty when neither does.
std::string GetAppPath() {
  // The kernel's record of the executable plays the quoted program path of a command line.
  std::string path = platform::executablePath();
  if (!path.empty() && FileExists(path)) return path;
  const auto args = platform::commandLineArguments();
  if (!args.empty() && FileExists(args.front())) return args.front();
  return {};
}

// Replaces the extension after the stem and adds the dot when it is missing: "report" with "txt"
// becomes "report.txt". A null or empty ext strips the extension.
void ChangeExtension(std::string& path, const char* ext) {
  const std::string dir = platform::directoryOf(path);
  const std::string stem = platform::stemOf(path);
  std::string e = ext ? ext : "";
  if (!e.empty() && e.front() != '.') e.insert(e.begin(), '.');
  path = dir + stem + e;
}

// Looks up the module that holds the address of this very function.
HINSTANCE GetThisModule() { return platform::moduleOf(reinterpret_cast<const void*>(&GetThisModule)); }

std::string GetVersionString(HINSTANCE module) {
  const auto v = platform::moduleVersion(module);
  return v ? FormatVersionString(*v) : std::string();
}

std::string FormatVersionString(const platform::ModuleVersion& version) {
  const platform::ModuleVersion* v = &version;
  std::string letter;
  if (v->major == 0)
    letter = "PR";
  else if (v->major <= 26)
    letter = std::string(1, static_cast<char>('A' + v->major - 1));
  else
    letter = "ZZ";
  char buf[160];
  std::snprintf(buf, sizeof buf, "Version %s.%d.%d.%d   %s %s", letter.c_str(), v->minor, v->third, v->fourth,
                v->buildDate.c_str(), v->buildTime.c_str());
  return buf;
}

// Reads an unsigned flag from the current user's product key. A null name or a missing value reads
// as 0.
std::uint32_t ReadUserFlag(const char* name) {
  if (!name) return 0;
  return CRegEdit(HKEY_CURRENT_USER, zeva::kProductKey).ReadUInt(name, 0u);
}

bool IsAdvancedEnabled() { return ReadUserFlag("EnableAdvanced") != 0; }
bool IsDebugEnabled() { return ReadUserFlag("EnableDebug") != 0; }

namespace {
// The field's text as the dialog would give it into a 50-character buffer.
std::string FieldText(HWND dialog, int itemId) {
  std::string text = dialog->GetDlgItemText(itemId);
  if (text.size() > 49) text.resize(49);
  return text;
}

// Stores parsed into *value and returns whether it now differs from reference. For example,
// reference 5, old value 5 and field "7": it differed before as false, now as true, so the field
// is redrawn and true is returned.
template <typename T>
bool UpdateFromField(HWND dialog, int itemId, T* value, T reference, T parsed) {
  const bool wasDifferent = *value != reference;
  *value = parsed;
  const bool isDifferent = *value != reference;
  // Only a change of the answer changes how the field looks.
  if (isDifferent != wasDifferent) dialog->RedrawDlgItem(itemId);
  return isDifferent;
}
}  // namespace

// std::atof gives 0 for text that is not a number, so an empty field compares as 0.0.
bool UpdateFromDlgItemDouble(HWND dialog, int itemId, double* value, double reference) {
  if (!dialog || !value) return false;
  return UpdateFromField(dialog, itemId, value, reference, std::atof(FieldText(dialog, itemId).c_str()));
}

bool UpdateFromDlgItemInt(HWND dialog, int itemId, int* value, int reference) {
  if (!dialog || !value) return false;
  return UpdateFromField(dialog, itemId, value, reference, std::atoi(FieldText(dialog, itemId).c_str()));
}

// Accepts codes that start with 1: exactly 14 digits, or 18 characters containing "_A". Codes that
// start with 2 need 10 leading digits and a length of 10, 12, 14 or 16, with "_A" required at 14
// and 16. The second digit n (1 to 7) says how many following digits form the number, zero-padded
// to six: "13123456789012" gives "000123". On failure number is left untouched.
void CheckBarcodeFormat(const char* barcode, std::string& number) {
  const std::string code = barcode ? barcode : "";
  // The message is built before any check, so every fail() throws the same text. snprintf cuts it
  // at 511 characters.
  char text[512];
  std::snprintf(
      text, sizeof text,
      "The barcode '%s' is not a supported format.\n\nFormat: 12 or 14 digits followed by _Ann\n"
      "For 14 digit barcode the first digit must 1 and for 12 digit barcodes the first number must be 2",
      code.c_str());
  const auto fail = [&text]() { throw BarcodeFormatError(text); };
  const auto digits = [&code](std::size_t n) {
    if (code.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(code[i]))) return false;
    return true;
  };
  const bool hasA = code.find("_A") != std::string::npos;
  const std::size_t len = code.size();

  if (code.empty()) fail();
  if (code[0] == '1') {
    if (!digits(14)) fail();
    if (!(len == 14 || (len == 18 && hasA))) fail();
  } else if (code[0] == '2') {
    if (!digits(10)) fail();
    if (!(len == 10 || len == 12 || len == 14 || len == 16)) fail();
    if ((len == 14 || len == 16) && !hasA) fail();
  } else {
    fail();
  }
  if (len > 1) {
    const int n = code[1] - '0';
    if (n < 1 || n > 7) fail();
    // The formats above guarantee n digits after the second character.
    number.clear();
    char buf[16];
    // atoi of the n digits, then %06d: "12345" becomes "012345". With n of 7 the result can have
    // seven digits, which %06d keeps whole.
    std::snprintf(buf, sizeof buf, "%06d", std::atoi(code.substr(2, static_cast<std::size_t>(n)).c_str()));
    number = buf;
  }
}

// Null or empty input is invalid without calling CheckBarcodeFormat. Only BarcodeFormatError is
// turned into false; any other exception passes through.
bool IsBarcodeFormatValid(const char* barcode) {
  if (!barcode || !*barcode) return false;
  try {
    std::string number;
    CheckBarcodeFormat(barcode, number);
    return true;
  } catch (const BarcodeFormatError&) {
    return false;
  }
}

// Falls back to the executable path when the platform gives no path for the main module.
std::string GetModulePath() {
  // The module of the application: the running program.
  const std::string path = platform::modulePath(platform::mainProgramModule());
  return path.empty() ? platform::executablePath() : path;
}

std::string GetModuleDir() {
  // The files the programs keep beside themselves elsewhere (region files, profiles, the
  // report's DTD and style sheet, the data port's configuration file) live in the one
  // installation folder that the first run made and registered; nothing is read from or
  // written to the programs' bin/. Without one (a program run from its build tree) they
  // are beside the program.
  std::string install =
      CRegEdit(HKEY_LOCAL_MACHINE, zeva::kProductKey).ReadString(zeva::kInstallPathValue, "");
  if (install.empty()) return platform::directoryOf(GetModulePath());
  // The trailing '/' lets callers append file names directly, as ReadRunReportPaths does.
  if (install.back() != '/') install += '/';
  return install;
}

// Reads HTMLLogPath and XMLFilesPath from the logging key. An empty value falls back to
// CarouselRunLog.htm or CarouselRunLog.xml in GetModuleDir.
RunReportPaths ReadRunReportPaths() {
  CRegEdit reg(HKEY_LOCAL_MACHINE, zeva::kLoggingKey);
  RunReportPaths paths{reg.ReadString("HTMLLogPath", ""), reg.ReadString("XMLFilesPath", "")};
  if (paths.html.empty()) paths.html = GetModuleDir() + "CarouselRunLog.htm";
  if (paths.xml.empty()) paths.xml = GetModuleDir() + "CarouselRunLog.xml";
  return paths;
}

// The page takes the XML file's stem with ".htm" and sits in the HTML path's folder, or in the XML
// path's folder when the HTML path is empty. An empty XML path gives an empty result.
std::string RunReportPageOf(const std::string& htmlPath, const std::string& xmlPath) {
  if (xmlPath.empty()) return {};
  const std::string& folderOf = htmlPath.empty() ? xmlPath : htmlPath;
  return platform::directoryOf(folderOf) + platform::stemOf(xmlPath) + ".htm";
}

std::string RunReportPagePath() {
  RunReportPaths paths = ReadRunReportPaths();
  const std::string folder = platform::directoryOf(paths.html);
  // When the HTML folder does not exist (an empty folder is tested as "."), the HTML path is
  // dropped so the page falls in the XML file's folder.
  if (!platform::directoryExists(folder.empty() ? "." : folder)) paths.html.clear();
  return RunReportPageOf(paths.html, paths.xml);
}

// Returns false for an empty path or when the free space cannot be read. Free space exactly equal
// to bytes counts as enough.
bool HasFreeDiskSpace(const char* path, std::uint64_t bytes) {
  if (!path || !*path) return false;
  const auto free = platform::freeSpace(path);
  return free && *free >= bytes;
}

namespace {

// The platform's own text is used when it gives one. Otherwise each listed code maps to a fixed
// sentence and any other code to "Unknown error".
std::string TechSupportFailureText(int result, const std::string& link) {
  if (std::string own = platform::ui::shellOpenErrorText(result, link); !own.empty()) return own;
  switch (result) {
    case 0:
      return "The operating system is out of memory or resources";
    case 2:
      return "File not found";
    case 3:
      return "The specified path was not found";
    case 5:
      return "Access denied";
    case 8:
      return "Not enough memory to complete the operation";
    case 11:
      return "The .exe file is invalid (non-Win32\xae .exe or error in .exe image)";
    case 26:
      return "A sharing violation occurred";
    case 27:
      return "Incomplete or invalid file association";
    case 28:
      return "DDE Time out";
    case 29:
      return "DDE transaction failed";
    case 30:
      return "DDE busy";
    case 31:
      return "No association for file extension";
    case 32:
      return "DLL not found";
    default:
      return "Unknown error";
  }
}

// Also when the desktop's handler fails after the call returned; names the address tried.
void TellTechSupportFailure(int result, const std::string& link) {
  platform::ui::messageBox(TechSupportFailureText(result, link) + "\n\nTechnical support address: " + link,
                           "", platform::ui::MB_OK | platform::ui::MB_ICONERROR);
}

}  // namespace

// The per-user link is used first, then the machine-wide one, then kDefaultTechSupportHyperlink. A
// result of 32 or less, whether returned now or passed later to the callback, is shown in an error
// box with the address.
void OpenTechSupportLink() {
  std::string link =
      CRegEdit(HKEY_CURRENT_USER, zeva::kProductKey).ReadString("CurrentTechSupportHyperlink", "");
  if (link.empty())
    link = CRegEdit(HKEY_LOCAL_MACHINE, std::string(zeva::kProductKey) + "\\")
               .ReadString("DefaultTechSupportHyperlink", kDefaultTechSupportHyperlink);
  const int result = platform::ui::shellOpen(link, [link](int outcome) {
    if (outcome <= 32) TellTechSupportFailure(outcome, link);
  });
  if (result <= 32) TellTechSupportFailure(result, link);
}
