/*
 * Keeps the run progress dialog's state as plain strings and numbers, and turns the run's messages
 * into status-box text and report entries for the report sink. From OnNewSlide until the image's
 * outcome is known, report entries are held in m_HeldEntries behind m_strPendingImage. They are
 * released with a "Scanned image" header first when the slide completes, the next image arrives or
 * the run ends. A status line saying no image was kept releases them without the header. Scan and
 * carousel percentages come from Percent and are clamped for the bars by ToBar.
 */
#include "run/ui/RunProgressModel.h"

#include <algorithm>

#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "platform/files.h"
#include "run/Reporter.h"

namespace lumetra {

namespace {

// Percentages can exceed 100: 2100 lines received of 2000 expected gives 105 %. Bar positions are
// clamped to 0..100, while the texts keep the raw value.
int ToBar(int percent) { return std::clamp(percent, 0, 100); }

}  // namespace

// While an image's header is pending, each entry is queued in arrival order; otherwise it goes to
// the sink, or is dropped when no sink is set.
void RunProgressModel::Report(int category, const std::string& text) {
  if (m_strPendingImage)
    m_HeldEntries.emplace_back(category, text);
  else if (m_Report)
    m_Report(category, text);
}

// The pending image is reset and the held list swapped out before anything is reported, so the
// Report calls below reach the sink instead of being queued again.
void RunProgressModel::ReleaseHeldEntries(bool kept) {
  if (!m_strPendingImage) return;
  const std::string image = std::move(*m_strPendingImage);
  m_strPendingImage.reset();
  std::vector<std::pair<int, std::string>> held;
  held.swap(m_HeldEntries);
  if (kept) Report(REPORT_HEADER, "Scanned image: " + image + "\r\n");
  for (const auto& [category, text] : held) Report(category, text);
}

void RunProgressModel::AppendStatus(const std::string& text) {
  // An empty or one-character status also gets the CR LF, so the first line starts with one:
  // appending "Ready" to "" gives "\r\nReady".
  if (m_strStatus.size() < 2 || m_strStatus.compare(m_strStatus.size() - 2, 2, "\r\n") != 0)
    m_strStatus += "\r\n";
  m_strStatus += text;
}

void RunProgressModel::OnStatusText(const std::string& text) {
  if (!text.empty()) AppendStatus(text);
}

std::optional<RunProgressModel::LineTreatment> RunProgressModel::TreatmentOf(int kind) {
  switch (kind) {
    case 0:
      return LineTreatment{std::nullopt, true};
    case 1:
      return LineTreatment{REPORT_HEADER, true};
    case 2:
      return LineTreatment{REPORT_HEADER, false};
    case 3:
      return LineTreatment{REPORT_INFO, true};
    case 4:
      return LineTreatment{REPORT_WARNING, false};
    case 5:
      return LineTreatment{REPORT_ERROR, true};
    case 6:
      return LineTreatment{std::nullopt, false};
    case 7:
      return LineTreatment{REPORT_ATTENTION1, true};
    case 8:
      return LineTreatment{REPORT_ATTENTION2, false};
    case 9:
      return LineTreatment{REPORT_ATTENTION3, false};
    default:
      return std::nullopt;
  }
}

bool RunProgressModel::OnStatusLine(int kind, const std::string& text) {
  const auto treatment = TreatmentOf(kind);
  if (text.empty() || !treatment) return false;
  // The run says the current image was not kept: its header would name a file that is not there.
  if (m_strPendingImage && text.rfind("No image was kept for '" + *m_strPendingImage + "'", 0) == 0)
    ReleaseHeldEntries(false);
  // The release above runs first, so the not-kept line itself reaches the sink instead of being
  // held behind a header that will never come.
  if (treatment->reportCategory) Report(*treatment->reportCategory, text);
  if (treatment->shown) AppendStatus(text);
  return treatment->reportCategory || treatment->shown;
}

// Names of 46 characters or fewer pass unchanged. Up to kMaxPath, the result keeps the path's
// start, "..." and the last separator with the file name, 45 characters in all. Past kMaxPath,
// only the part before the first separator, "..." and the last separator with the file name
// remain, with no length limit.
std::string RunProgressModel::ShortenFileName(const std::string& name, std::string* logLine) {
  if (name.size() <= kShownFileNameLength) return name;
  constexpr const char* kSeparators = "/\\";
  std::string shown;
  if (name.size() <= kMaxPath) {
    // The start of the path, "..." and the file name, in at most 45 characters (the
    // 46-character buffer keeps its terminator).
    constexpr std::size_t kMax = kShownFileNameLength - 1;
    const std::size_t last = name.find_last_of(kSeparators);
    if (last == std::string::npos) {
      shown = name.substr(0, kMax - 3) + "...";
    } else {
      // file keeps its leading separator. A 60-character name ending in "/slide_0001.tif" (15
      // characters) becomes its first 27 characters, then "..." and those 15, giving 45 in all.
      const std::string file = name.substr(last);
      // A file part too long for that keeps its first 39 characters between two "..." marks: 3 +
      // 39 + 3 = 45.
      if (file.size() + 3 > kMax)
        shown = "..." + file.substr(0, kMax - 6) + "...";
      else
        shown = name.substr(0, kMax - 3 - file.size()) + "..." + file;
    }
    if (logLine)
      *logLine =
          FormatText("StatusDlg: scan file name is too long - '%s', compacted to '%s' by PathCompactPathEx",
                     name.c_str(), shown.c_str());
    return shown;
  }
  const std::size_t first = name.find_first_of(kSeparators);
  const std::size_t last = name.find_last_of(kSeparators);
  // The first separator found is reused, so a backslash path stays in backslashes:
  // "C:\data\...\scan.tif" becomes "C:\...\scan.tif". With no separator at all, a slash is used.
  const char separator = first == std::string::npos ? '/' : name[first];
  shown = (first == std::string::npos ? std::string() : name.substr(0, first)) + separator + "..." +
          (last == std::string::npos ? name : name.substr(last));
  if (logLine)
    *logLine = FormatText("StatusDlg: scan file name is exceed MAX_PATH %d - '%s', compacted to '%s'",
                          static_cast<int>(kMaxPath), name.c_str(), shown.c_str());
  return shown;
}

std::optional<int> RunProgressModel::Percent(long long done, long long total) {
  // A total of zero or less gives nullopt instead of dividing. Integer division truncates, so 7 of
  // 48 gives 700 / 48 = 14.
  if (total <= 0) return std::nullopt;
  return static_cast<int>(done * 100 / total);
}

void RunProgressModel::OnNewSlide(const run::ScanFileRecord& record) {
  m_strFullFileName = record.fileName ? record.fileName : "";
  // A pass repeated under the same name keeps the one header; another image means the one
  // before it was kept.
  if (m_strPendingImage != m_strFullFileName) {
    // An empty optional differs from every name, so the first slide always becomes pending.
    // Releasing first reports the previous image's header and entries before the new name replaces
    // it.
    ReleaseHeldEntries(true);
    m_strPendingImage = m_strFullFileName;
  }
  std::string logLine;
  m_strFileName = ShortenFileName(m_strFullFileName, &logLine);
  if (!logLine.empty()) LogDebugNoFormat(2, logLine.c_str());
  m_strBarcode = record.barcode ? record.barcode : "";
  m_strSlot = FormatText("%d", record.slot);
  m_nScanBar = 0;
  m_strScanProgress = "0 %";
  // A line count of zero or less leaves m_nExpectedLines at 0, so Percent has nothing to divide by
  // and the scan shows 0 % until the next slide.
  m_nExpectedLines = record.lines > 0 ? static_cast<unsigned>(record.lines) : 0;
  m_nLinesReceived = 0;
}

void RunProgressModel::UpdateCarouselProgress() {
  const auto percent = Percent(m_nCompletedSlides, m_nTotalSlides);
  if (!percent) return;  // no slide count to divide by: the bar and text stay
  // For example, 12 completed of the default 48 gives "25 % (12 of 48 slides completed)" and a bar
  // at 25.
  m_strCarouselProgress =
      FormatText("%d %% (%d of %d slides completed)", *percent, m_nCompletedSlides, m_nTotalSlides);
  m_nCarouselBar = ToBar(*percent);
}

void RunProgressModel::OnSlideCompleted() {
  ReleaseHeldEntries(true);
  ++m_nCompletedSlides;
  UpdateCarouselProgress();
}

void RunProgressModel::OnTotalSlides(int total) {
  m_nTotalSlides = total;
  // A count of zero or less is stored but redraws nothing; later completions then leave the
  // carousel text and bar as they were.
  if (total > 0) UpdateCarouselProgress();
}

std::optional<int> RunProgressModel::OnScanData(unsigned code, std::intptr_t value, bool scanStarted) {
  switch (code) {
    case 1:
      m_nLinesReceived = 0;
      break;
    case 2:
      if (scanStarted) {
        // For example, 500 of 2000 expected lines gives "25 %". A negative value counts as 0, and
        // without an expected count the text and bar keep their last values.
        m_nLinesReceived = value > 0 ? static_cast<unsigned>(value) : 0;
        if (const auto percent = Percent(m_nLinesReceived, m_nExpectedLines)) {
          m_strScanProgress = FormatText("%d %%", *percent);
          m_nScanBar = ToBar(*percent);
        }
      }
      break;
    case 5:
      return static_cast<int>(value);
    default:
      break;
  }
  return std::nullopt;
}

std::string RunProgressModel::AbortQuestion() {
  return std::string("Do you want to abort the carousel run now?") +
         "\r\n\r\nClick Yes to abort the run now; you may lose scan data." +
         "\r\nClick No to abort the run after the current scan is done." +
         "\r\nClick Cancel to cancel your abort command.";
}

std::string RunProgressModel::AbortLine(bool afterCurrentScan) {
  return std::string("Trying to abort carousel run ") + (afterCurrentScan ? "(pending) " : "") + "...";
}

RunProgressModel::RunEndActions RunProgressModel::OnRunEnded(const RunEndInput& input) {
  // The last image counts as kept, so its header and held entries come before the end texts and
  // the attention block below.
  ReleaseHeldEntries(true);
  RunEndActions actions;
  // Outcome 2 is treated as a failed eject: the given text is shown, or kEjectFailedText when that
  // text is empty, and the caller is told to reinitialize.
  if (input.outcome == 2) {
    AppendStatus(input.ejectFailedText.empty() ? std::string(kEjectFailedText) : input.ejectFailedText);
    LogError("Failed to eject chip.  Reinitializing.");
    actions.reinitialize = true;
  }
  if (!input.reportIncomplete.empty()) {
    // The report the operator opens next lacks entries: say so where the run ends.
    AppendStatus(input.reportIncomplete);
    LogErrorNoFormat(input.reportIncomplete.c_str());
  }
  // The laser timer is rearmed only when saver auto tasks are on and the scanner type is non-zero.
  actions.rearmLaserTimer = input.saverAutoTasks && input.scannerType != 0;
  m_bBusy = false;
  if (input.adcReset) {
    WriteAttentionBlock();
    actions.attentionMessage = AttentionMessage();
  }
  actions.showReport = input.autoDisplayReport != 0;
  return actions;
}

// Where the user finds the log files to send: the folder the log is written to (the
// message's fixed folder belongs to another platform's installation).
std::string RunProgressModel::LogFolder() {
  // Falls back to "Logs/" when no folder comes back from the logger's file path.
  const std::string folder = platform::directoryOf(CLogger::m_FilePathStr);
  return folder.empty() ? std::string("Logs/") : folder;
}

void RunProgressModel::WriteAttentionBlock() {
  const std::pair<int, std::string> entries[] = {
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "****************************************"},
      {REPORT_ATTENTION1, "ATTENTION!"},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "New scanner diagnostic software has detected an intermittent Autofocus error "},
      {REPORT_NORMAL, "from which the scanner may or may not have recovered."},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "Check that all slides have been scanned successfully. If not, simply reboot the "},
      {REPORT_NORMAL, "scanner and rescan the skipped slides."},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL_IB, "Before rescanning or starting the next scan run..."},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "Copy all Scanner#.log files from:"},
      {REPORT_NORMAL, " "},
      {REPORT_HEADER, LogFolder()},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "to an archive folder [e.g., D:\\Support\\AF_errors\\Logs#1]"},
      {REPORT_NORMAL, "and e-mail them with the scanner serial number to:"},
      {REPORT_NORMAL, " "},
      {REPORT_ATTENTION3, kSupportAddress},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "and contact your local Tarsel support center"},
      {REPORT_NORMAL, " "},
      {REPORT_NORMAL, "****************************************"},
  };
  // Entries go through Report, so a pending image header would hold them. OnRunEnded releases
  // before calling this, so from there they reach the sink directly.
  for (const auto& [category, text] : entries) Report(category, text);
}

// The same wording as the report's attention block, laid out with CR LF and tab indents for a
// message box.
std::string RunProgressModel::AttentionMessage() {
  return std::string("New scanner diagnostic software has detected an intermittent Autofocus error ") +
         "\r\n" + "from which the scanner may or may not have recovered." + "\r\n\r\n" +
         "Check that all slides have been scanned successfully. If not, simply reboot the " + "\r\n" +
         "scanner and rescan the skipped slides." +
         "\r\n\r\nBEFORE RESCANNING OR STARTING THE NEXT SCAN RUN..." + "\r\n\r\n\t" +
         "Copy all Scanner#.log files from:" + "\r\n\r\n\t\t" + LogFolder() + "\r\n\r\n\t" +
         "to an archive folder [e.g., D:\\Support\\AF_errors\\Logs#1]" + "\r\n\t" +
         "and e-mail them with the scanner serial number to:" + "\r\n\r\n\t\t" + kSupportAddress +
         "\r\n\r\n\t" + "and contact your local Tarsel support center" +
         "\r\n\r\n[You will see this message on the CAROUSEL REPORT LOG as well]";
}

}  // namespace lumetra
