// What the run progress dialog shows and reports for the run's messages.
#include "run/ui/RunProgressModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Jotwell/Logger.h"
#include "run/Reporter.h"

namespace {

using lumetra::RunProgressModel;
using lumetra::run::ScanFileRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Entry = std::pair<int, std::string>;

// Fixture whose model reports through a callback that appends each category and text pair to
// report_, so a test can compare exactly what would go into the run report, in order.
class RunProgressModelTest : public ::testing::Test {
 protected:
  // report_ is declared before model_, so it already exists when the model is built with a
  // callback that writes into it.
  RunProgressModelTest() : model_([this](int c, const std::string& t) { report_.emplace_back(c, t); }) {}
  std::vector<Entry> report_;
  RunProgressModel model_;
};

TEST_F(RunProgressModelTest, EachLineKindIsReportedAndShownByItsKind) {
  struct Case {
    int kind;
    std::string text;
    int category;  // -1: not reported
    bool shown;
  };
  // Each row gives a line kind, its expected report category (-1 when it is not reported) and
  // whether it shows in the status box. Kind 0 is shown only, kind 2 is reported only, and kinds
  // 6, 10 and -1 do neither. An empty text with kind 5 does neither, even though kind 5 otherwise
  // does both.
  const Case cases[] = {
      {0, "progress", -1, true},
      {1, "success", REPORT_HEADER, true},
      {2, "info", REPORT_HEADER, false},
      {3, "retry", REPORT_INFO, true},
      {4, "warning", REPORT_WARNING, false},
      {5, "error", REPORT_ERROR, true},
      {6, "six", -1, false},
      {7, "serious", REPORT_ATTENTION1, true},
      {8, "mismatch", REPORT_ATTENTION2, false},
      {9, "nine", REPORT_ATTENTION3, false},
      {10, "ten", -1, false},
      {-1, "negative", -1, false},
      {5, "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh model for each case keeps the status text of earlier cases out of the comparison;
    // report_ is shared, so it is cleared instead.
    RunProgressModel model([this](int cat, const std::string& t) { report_.emplace_back(cat, t); });
    report_.clear();
    const bool changed = model.OnStatusLine(c.kind, c.text);
    // OnStatusLine reports a change when the line was reported or shown. For example, kind 2
    // "info" returns true without touching the status text, and kind 6 returns false.
    EXPECT_EQ(changed, c.category >= 0 || c.shown);
    if (c.category >= 0)
      EXPECT_THAT(report_, ElementsAre(Entry{c.category, c.text}));
    else
      EXPECT_TRUE(report_.empty());
    // A shown line is added after a CR LF, so a single line becomes "\r\n" plus the text.
    EXPECT_EQ(model.StatusText(), c.shown ? "\r\n" + c.text : "");
  }
}

// Traced: "" stays "", then "\r\nfirst", then "\r\nfirst\r\nsecond\r\n", then "third" is appended
// with no second line end because the text already ends with CR LF.
TEST_F(RunProgressModelTest, StatusLinesAreSeparatedByOneLineEnd) {
  model_.OnStatusText("");
  EXPECT_EQ(model_.StatusText(), "");
  model_.AppendStatus("first");  // an empty box gets a line end first
  model_.OnStatusText("second\r\n");
  model_.AppendStatus("third");  // the text already ends with CR LF
  EXPECT_EQ(model_.StatusText(), "\r\nfirst\r\nsecond\r\nthird");
}

// A name of 46 characters is kept as it is and nothing is logged. The 50-character name is
// compacted to at most 45 characters, keeping the first folder and the file name around "...", and
// the change is logged.
TEST_F(RunProgressModelTest, LongFileNamesAreShortenedForDisplay) {
  const std::string exact = "/data/" + std::string(36, 'a') + ".tif";  // 46 characters
  ASSERT_EQ(exact.size(), 46u);
  std::string log;
  EXPECT_EQ(RunProgressModel::ShortenFileName(exact, &log), exact);
  EXPECT_EQ(log, "");

  const std::string longer = "/data/scans/" + std::string(23, 'b') + "/slide_0001.tif";  // 47
  ASSERT_EQ(longer.size(), 50u);
  const std::string shown = RunProgressModel::ShortenFileName(longer, &log);
  EXPECT_LE(shown.size(), 45u);
  EXPECT_THAT(shown, HasSubstr("..."));
  EXPECT_TRUE(shown.ends_with("/slide_0001.tif")) << shown;
  EXPECT_TRUE(shown.starts_with("/data/")) << shown;
  EXPECT_EQ(log, "StatusDlg: scan file name is too long - '" + longer + "', compacted to '" + shown +
                     "' by PathCompactPathEx");

  // A bare file name of 47 characters is cut to exactly 45.
  const std::string name47 = std::string(43, 'c') + ".tif";  // no folder
  EXPECT_EQ(RunProgressModel::ShortenFileName(name47).size(), 45u);
  const std::string longFile = "/d/" + std::string(60, 'e') + ".tif";
  EXPECT_LE(RunProgressModel::ShortenFileName(longFile).size(), 45u);

  // Past 260 characters the result is the root or first component, then "...", then the file name,
  // and a separate log text is used. A relative path keeps its first folder the same way.
  const std::string huge = "/mnt/" + std::string(250, 'x') + "/deep/scan.tif";  // over 260
  EXPECT_EQ(RunProgressModel::ShortenFileName(huge, &log), "/.../scan.tif");
  EXPECT_EQ(
      log, "StatusDlg: scan file name is exceed MAX_PATH 260 - '" + huge + "', compacted to '/.../scan.tif'");
  const std::string hugeRelative = "scans/" + std::string(260, 'y') + "/x.tif";
  EXPECT_EQ(RunProgressModel::ShortenFileName(hugeRelative), "scans/.../x.tif");
}

// Progress is lines received over the record's lines: 50 of 200 gives "25 %". The third argument
// says whether a scan is running, and when it is false the message is ignored.
TEST_F(RunProgressModelTest, ANewSlideIsReportedAndResetsTheScanProgress) {
  ScanFileRecord record;
  record.slot = 7;
  record.fileName = "/out/Slide7.tif";
  record.barcode = "BC7";
  record.lines = 200;
  model_.OnScanData(1, 0, true);
  model_.OnNewSlide(record);
  EXPECT_EQ(model_.FileName(), "/out/Slide7.tif");
  EXPECT_EQ(model_.Barcode(), "BC7");
  EXPECT_EQ(model_.SlotNumber(), "7");
  EXPECT_EQ(model_.ScanProgressText(), "0 %");
  EXPECT_EQ(model_.ExpectedLines(), 200u);

  model_.OnScanData(2, 50, true);
  EXPECT_EQ(model_.ScanProgressText(), "25 %");
  EXPECT_EQ(model_.ScanBar(), 25);
  model_.OnScanData(2, 150, false);  // no scan running: a late message changes nothing
  EXPECT_EQ(model_.ScanBar(), 25);
  // 230 of 200 gives "115 %" in the text, while the bar is held at 100.
  model_.OnScanData(2, 230, true);  // more lines than expected: the bar stops at its end
  EXPECT_EQ(model_.ScanProgressText(), "115 %");
  EXPECT_EQ(model_.ScanBar(), 100);
  // Kind 5 hands its value back for the run manager; kind 3 returns nothing.
  EXPECT_EQ(model_.OnScanData(5, 4, true), 4);  // a data failure goes to the run manager
  EXPECT_EQ(model_.OnScanData(3, 0, true), std::nullopt);

  // With zero expected lines the lines are still counted, but the text and bar stay at 0; a null
  // file name shows as empty.
  record.lines = 0;  // nothing to divide by: no percentage
  record.fileName = nullptr;
  record.barcode = nullptr;
  model_.OnNewSlide(record);
  EXPECT_EQ(model_.FileName(), "");
  model_.OnScanData(2, 10, true);
  EXPECT_EQ(model_.LinesReceived(), 10u);
  EXPECT_EQ(model_.ScanProgressText(), "0 %");
  EXPECT_EQ(model_.ScanBar(), 0);
}

// "Scanned image" names a file the run kept: it waits for the image's outcome, with the
// entries reported meanwhile behind it, and goes when the run says no image was kept.
TEST_F(RunProgressModelTest, TheScannedImageHeaderIsReportedOnlyForAKeptImage) {
  const auto header = [](const std::string& path) {
    return Entry{REPORT_HEADER, "Scanned image: " + path + "\r\n"};
  };
  // Builds a record with only a file name, so each case controls just the slide's path.
  const auto slide = [&](const char* path) {
    ScanFileRecord record;
    record.fileName = path;
    model_.OnNewSlide(record);
  };
  const auto line = [&](int kind, const std::string& text) { model_.OnStatusLine(kind, text); };
  const std::string notKeptA = "No image was kept for '/out/A.tif': the scan was aborted.";
  const std::string notKeptB = "No image was kept for '/out/B.tif': the scan did not start.";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<Entry> reported;
  };
  // The header waits until the slide ends. Entries reported meanwhile queue behind it, and a "No
  // image was kept" line naming the current file drops it. A new slide under another name releases
  // the previous header, the same name again adds none, and the run's end releases what is held.
  const Case cases[] = {
      {"kept: the header leads the slide's entries at its end",
       [&] {
         slide("/out/A.tif");
         line(3, "retry");
         line(1, "Scan completed.");
         model_.OnSlideCompleted();
       },
       {header("/out/A.tif"), {REPORT_INFO, "retry"}, {REPORT_HEADER, "Scan completed."}}},
      {"not kept: no header, the entries and the reason stay",
       [&] {
         slide("/out/A.tif");
         line(4, "warning");
         line(5, notKeptA);
         model_.OnSlideCompleted();
       },
       {{REPORT_WARNING, "warning"}, {REPORT_ERROR, notKeptA}}},
      {"another image's line keeps the header",
       [&] {
         slide("/out/A.tif");
         line(5, notKeptB);
         model_.OnSlideCompleted();
       },
       {header("/out/A.tif"), {REPORT_ERROR, notKeptB}}},
      {"two passes: the second image tells the first was kept; the second was not",
       [&] {
         slide("/out/A.tif");
         slide("/out/B.tif");
         line(5, notKeptB);
         model_.OnSlideCompleted();
       },
       {header("/out/A.tif"), {REPORT_ERROR, notKeptB}}},
      {"a pass repeated under its name has one header",
       [&] {
         slide("/out/A.tif");
         line(3, "***Scan retry***");
         slide("/out/A.tif");
         model_.OnSlideCompleted();
       },
       {header("/out/A.tif"), {REPORT_INFO, "***Scan retry***"}}},
      {"the run's end reports what waits",
       [&] {
         slide("/out/A.tif");
         line(5, "Scan failed.");
         model_.ReleaseHeldEntries();
       },
       {header("/out/A.tif"), {REPORT_ERROR, "Scan failed."}}},
      {"the run's end after a lost image: nothing is held any more",
       [&] {
         slide("/out/A.tif");
         line(5, notKeptA);
         (void)model_.OnRunEnded({});
       },
       {{REPORT_ERROR, notKeptA}}},
  };
  // Cases share model_, so each one ends by releasing held entries and checking that none remain
  // to leak into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_.clear();
    c.run();
    EXPECT_EQ(report_, c.reported);
    report_.clear();
    model_.ReleaseHeldEntries();  // nothing left behind for the next case
    EXPECT_TRUE(report_.empty());
  }
}

// Before OnTotalSlides the total is 48: 1 of 48 gives 100/48, truncated to 2 %. With 4 slides, 1
// gives 25 % and 2 gives 50 %.
TEST_F(RunProgressModelTest, CarouselProgressCountsSlidesAndSkipsAZeroTotal) {
  model_.OnSlideCompleted();
  EXPECT_EQ(model_.CarouselProgressText(), "2 % (1 of 48 slides completed)");  // before the real total
  model_.OnTotalSlides(4);
  EXPECT_EQ(model_.CarouselProgressText(), "25 % (1 of 4 slides completed)");
  EXPECT_EQ(model_.CarouselBar(), 25);
  model_.OnSlideCompleted();
  EXPECT_EQ(model_.CarouselProgressText(), "50 % (2 of 4 slides completed)");

  // A zero total is skipped: the completed count still rises to 3, but the text and bar keep their
  // last values.
  model_.OnTotalSlides(0);  // no slide found: the bar and text stay
  model_.OnSlideCompleted();
  EXPECT_EQ(model_.CompletedSlides(), 3);
  EXPECT_EQ(model_.CarouselProgressText(), "50 % (2 of 4 slides completed)");
  EXPECT_EQ(model_.CarouselBar(), 50);
}

TEST_F(RunProgressModelTest, AbortTexts) {
  // The "(pending)" form is the line the dialog adds when the abort is to wait for the current
  // scan.
  EXPECT_EQ(RunProgressModel::AbortLine(true), "Trying to abort carousel run (pending) ...");
  EXPECT_EQ(RunProgressModel::AbortLine(false), "Trying to abort carousel run ...");
  EXPECT_EQ(
      RunProgressModel::AbortQuestion(),
      "Do you want to abort the carousel run now?\r\n\r\nClick Yes to abort the run now; you may lose scan "
      "data.\r\nClick No to abort the run after the current scan is done.\r\nClick Cancel to cancel your "
      "abort command.");
}

TEST_F(RunProgressModelTest, RunEndDecisions) {
  struct Case {
    RunProgressModel::RunEndInput input;
    bool reinit, rearm, show, attention;
  };
  using In = RunProgressModel::RunEndInput;
  // Positional inputs, outcome first. Outcome 2 asks to reinitialise and adds kEjectFailedText to
  // the status. A third field of true with a fourth of 1 rearms the laser timer, while a fourth of
  // 0 does not. A fifth of true with a sixth of 0 hides the report but still writes the 25-entry
  // attention block.
  const Case cases[] = {
      {In{0, "", false, 1, false, 1, ""}, false, false, true, false},
      {In{2, "", false, 1, false, 1, ""}, true, false, true, false},
      {In{1, "", true, 1, false, 1, ""}, false, true, true, false},
      {In{1, "", true, 0, false, 1, ""}, false, false, true, false},  // K7431A keeps its timer
      {In{0, "", false, 1, true, 0, ""}, false, false, false, true},  // no report shown, attention still
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.outcome);
    RunProgressModel model([this](int cat, const std::string& t) { report_.emplace_back(cat, t); });
    report_.clear();
    // The model is set busy first, so the check below proves that OnRunEnded clears it.
    model.SetBusy(true);
    const auto actions = model.OnRunEnded(c.input);
    EXPECT_FALSE(model.IsBusy());
    EXPECT_EQ(actions.reinitialize, c.reinit);
    EXPECT_EQ(actions.rearmLaserTimer, c.rearm);
    EXPECT_EQ(actions.showReport, c.show);
    EXPECT_EQ(!actions.attentionMessage.empty(), c.attention);
    EXPECT_EQ(model.StatusText(), c.reinit ? std::string("\r\n") + RunProgressModel::kEjectFailedText : "");
    EXPECT_EQ(report_.size(), c.attention ? 25u : 0u);
  }
  // A model built with no reporter still ends a run; the outcome-2 text given in the input
  // replaces kEjectFailedText in the status.
  RunProgressModel model;
  model.OnRunEnded(In{2, "Resource text", false, 1, false, 1, ""});
  EXPECT_EQ(model.StatusText(), "\r\nResource text");
  // A report that lacks entries is said so where the run ends.
  RunProgressModel incomplete;
  // The last input field, the report's incomplete notice, is appended to the status as its own
  // line.
  incomplete.OnRunEnded(
      In{0, "", false, 1, false, 1, "The run report 'r.xml' is incomplete: 2 entries could not be written."});
  EXPECT_EQ(incomplete.StatusText(),
            "\r\nThe run report 'r.xml' is incomplete: 2 entries could not be written.");
}

// CLogger::m_FilePathStr is static and shared, so it is saved here and put back before the test
// ends.
TEST_F(RunProgressModelTest, AttentionBlockAndMessage) {
  // The texts name the folder the log is really written to.
  const std::string savedLogPath = CLogger::m_FilePathStr;
  CLogger::m_FilePathStr = "/opt/zevazodizo/Logs/scanner-host";
  model_.WriteAttentionBlock();
  ASSERT_EQ(report_.size(), 25u);
  EXPECT_EQ(report_[3], (Entry{REPORT_ATTENTION1, "ATTENTION!"}));
  EXPECT_EQ(report_[11], (Entry{REPORT_NORMAL_IB, "Before rescanning or starting the next scan run..."}));
  // Only the folder part of the log path is written, with its trailing slash:
  // "/opt/zevazodizo/Logs/scanner-host" gives "/opt/zevazodizo/Logs/".
  EXPECT_EQ(report_[15], (Entry{REPORT_HEADER, "/opt/zevazodizo/Logs/"}));
  EXPECT_EQ(report_[20], (Entry{REPORT_ATTENTION3, RunProgressModel::kSupportAddress}));
  EXPECT_EQ(report_[24], (Entry{REPORT_NORMAL, "****************************************"}));
  // The message is built while the test path is set, so it names that folder; the later checks
  // read this copy after the path has been restored.
  const std::string message = RunProgressModel::AttentionMessage();
  EXPECT_TRUE(
      message.starts_with("New scanner diagnostic software has detected an intermittent Autofocus error "
                          "\r\nfrom which"));
  EXPECT_THAT(message,
              HasSubstr("\r\n\r\nBEFORE RESCANNING OR STARTING THE NEXT SCAN RUN...\r\n\r\n\tCopy all"));
  EXPECT_THAT(message,
              HasSubstr(std::string("\r\n\r\n\t\t") + RunProgressModel::kSupportAddress + "\r\n\r\n\t"));
  EXPECT_THAT(message, HasSubstr("from:\r\n\r\n\t\t/opt/zevazodizo/Logs/\r\n"));
  CLogger::m_FilePathStr = savedLogPath;
  EXPECT_TRUE(
      message.ends_with("center\r\n\r\n[You will see this message on the CAROUSEL REPORT LOG as well]"));
}

}  // namespace
