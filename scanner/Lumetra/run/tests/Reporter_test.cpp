#include "run/Reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Jotwell/Utilities.h"
#include "RunFixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "run/XmlGuard.h"
#include "testsupport/FileSizeLimit.h"

namespace {

const std::string kTitle = "TARSEL SCANNER -- CAROUSEL REPORT LOG";
const std::string kDate = "Tue Mar  5 14:07:09 2024";
const std::string kTail = "\t\t</message_logger>\r\n\t</Corvane>\r\n</project>\r\n";

std::string Head(const std::string& dtd = "logfile.dtd") {
  std::string dir = GetModuleDir();
  dir.erase(0, 1);  // the folder's own leading '/' follows "file:///"
  return "<?xml version=\"1.0\" standalone=\"no\"?>\r\n<!DOCTYPE project SYSTEM \"file:///" + dir + dtd +
         "\">\r\n<project>\r\n\t<Corvane>\r\n\t\t<title>" + kTitle + "</title>\r\n\t\t<date>" + kDate +
         "</date>\r\n\t\t<message_logger>\r\n";
}

std::string Entry(const std::string& category, const std::string& escaped) {
  return "\t\t\t<log category=\"" + category + "\"> " + escaped + " </log>\r\n";
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Parses the file with validation against the installation's DTD; the number of errors.
int ValidationErrors(const std::string& path) {
  XmlGuard guard({GetModuleDir() + "logfile.dtd"});
  return guard.Parse(testsupport::readFile(path), true);
}

class ReporterTest : public RunTest {
 protected:
  // The installation folder holds the report's DTD and style sheet, as the first run
  // leaves them there; the build keeps them beside the programs.
  ReporterTest() {
    const std::string programs = platform::directoryOf(platform::executablePath());
    for (const char* name : {"logfile.dtd", "logfile.xsl"})
      (void)platform::copyFileNoOverwrite(programs + name, install() + "/" + name);
  }

  std::string xml() const { return tempDir() + "/CarouselRunLog.xml"; }
  std::string html() const { return tempDir() + "/CarouselRunLog.htm"; }
};

TEST_F(ReporterTest, ManyEntriesGiveTheExactFileAndPageEachTime) {
  CReporter report("logfile", "logfile", "");
  report.Open(xml().c_str(), kTitle.c_str());
  EXPECT_EQ(testsupport::readFile(xml()), Head() + kTail);
  EXPECT_NE(testsupport::readFile(html()).find("<h1>" + kTitle + "</h1>"), std::string::npos);

  struct Case {
    int category;
    const char* text;
    const char* word;
    const char* escaped;
  } cases[] = {
      {REPORT_HEADER, "Slot 5 ----------------\r\n", "HEADER", "Slot 5 ----------------\r\n"},
      {REPORT_INFO, "a < b && c > d", "INFO", "a &lt; b &amp;&amp; c &gt; d"},
      {REPORT_WARNING, "already &amp; escaped", "WARNING", "already &amp;amp; escaped"},
      {REPORT_ERROR, "quote \" and 'apostrophe' ]]> stay", "ERROR", "quote \" and 'apostrophe' ]]&gt; stay"},
      {REPORT_ATTENTION1, "tab\there", "ATTENTION1", "tab\there"},
      {REPORT_ATTENTION2, "bell\x07 esc\x1b del\x7f", "ATTENTION2", "bell? esc? del?"},
      {REPORT_ATTENTION3, "5 \xC2\xB5m \xE2\x82\xAC", "ATTENTION3", "5 \xC2\xB5m \xE2\x82\xAC"},
      {REPORT_NORMAL, "cut \xC3 bad \xFF\xC0\xAF", "NORMAL", "cut ? bad ???"},
      {REPORT_NORMAL_B, "surrogate \xED\xA0\x80 nonchar \xEF\xBF\xBF", "NORMAL_B",
       "surrogate ??? nonchar ???"},
      {REPORT_NORMAL_I, "Scanned image: /data/US1_SLOT05_S01.tif", "NORMAL_I",
       "Scanned image: /data/US1_SLOT05_S01.tif"},
      {REPORT_NORMAL_IB, "", "NORMAL_IB", ""},
      {11, "eleven", "ERROR", "eleven"},
      {-1, "minus one %s %n", "ERROR", "minus one %s %n"},
      {REPORT_INFO, nullptr, "INFO", ""},
  };
  std::string expected = Head();
  std::size_t n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      report.AddLog(c.category, c.text);
      expected += Entry(c.word, c.escaped);
      ++n;
      // Whole after every entry, and the page shows every entry so far.
      ASSERT_EQ(testsupport::readFile(xml()), expected + kTail) << n;
      ASSERT_EQ(Count(testsupport::readFile(html()), "<div class=\"" + std::string(c.word) + "\">"),
                Count(expected, "category=\"" + std::string(c.word) + "\""))
          << n;
    }
  }
  EXPECT_EQ(ValidationErrors(xml()), 0);
  EXPECT_FALSE(logged("ERROR: Error Tranforming: ")) << log();

  const std::string page = testsupport::readFile(html());
  EXPECT_NE(page.find("<div class=\"INFO\"> a &lt; b &amp;&amp; c &gt; d </div>"), std::string::npos) << page;
  EXPECT_NE(page.find("<div class=\"date\">" + kDate + "</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"ERROR\"> minus one %s %n </div>"), std::string::npos);

  // The process log gets the texts as they came, by the category's level.
  EXPECT_TRUE(logged("INFO: a < b && c > d"));
  EXPECT_TRUE(logged("WARNING: already &amp; escaped"));
  EXPECT_TRUE(logged("ERROR: eleven"));
  EXPECT_TRUE(logged("ERROR: minus one %s %n"));
  EXPECT_TRUE(logged("INFO: Scanned image: /data/US1_SLOT05_S01.tif"));
  EXPECT_EQ(loggedCount("ERROR: quote \" and 'apostrophe' ]]> stay"), 3u);
}

TEST_F(ReporterTest, LostOrCutFileIsRebuiltFromItsHead) {
  CReporter report("logfile", "logfile", "");
  report.Open(xml().c_str(), kTitle.c_str());
  report.AddLog(REPORT_INFO, "one");
  report.AddLog(REPORT_INFO, "two");
  const std::string twoEntries = Head() + Entry("INFO", "one") + Entry("INFO", "two");

  struct Case {
    const char* what;
    std::string before;  // the file before the next entry ("\x01" = missing)
    std::string after;   // what it holds once "three" is added
  } cases[] = {
      {"missing", "\x01", Head() + Entry("INFO", "three") + kTail},
      {"empty", "", Head() + Entry("INFO", "three") + kTail},
      {"tail cut", twoEntries + kTail.substr(0, 10), twoEntries + Entry("INFO", "three") + kTail},
      {"entry cut", twoEntries + "\t\t\t<log category=\"IN", twoEntries + Entry("INFO", "three") + kTail},
      {"head cut", Head().substr(0, 30), Head() + Entry("INFO", "three") + kTail},
      {"another file", "not a report\r\n", Head() + Entry("INFO", "three") + kTail},
  };
  for (const auto& c : cases) {
    if (c.before == "\x01")
      std::filesystem::remove(xml());
    else
      testsupport::writeFile(xml(), c.before);
    report.AddLog(REPORT_INFO, "three");
    EXPECT_EQ(testsupport::readFile(xml()), c.after) << c.what;
    EXPECT_EQ(ValidationErrors(xml()), 0) << c.what;
  }
}

// The head of a report as another program might leave it: `system` is its DTD, `subset`
// its internal declarations.
std::string ForeignHead(const std::string& system, const std::string& subset) {
  return "<?xml version=\"1.0\" standalone=\"no\"?>\r\n<!DOCTYPE project SYSTEM \"" + system + "\"" +
         (subset.empty() ? "" : " [" + subset + "]") + ">\r\n<project>\r\n\t<Corvane>\r\n\t\t<title>" +
         kTitle + "</title>\r\n\t\t<date>" + kDate + "</date>\r\n\t\t<message_logger>\r\n";
}

// The installation's DTD as the report's head names it.
std::string InstalledDtdUrl() { return "file://" + GetModuleDir() + "logfile.dtd"; }

// A style sheet that shows every entry, with `top` among its top-level elements, `body`
// on the page and `subset` as its internal declarations.
std::string ProbeXsl(const std::string& top, const std::string& body, const std::string& subset = "") {
  return "<?xml version=\"1.0\"?>\n" +
         (subset.empty() ? std::string() : "<!DOCTYPE xsl:stylesheet [" + subset + "]>\n") +
         "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n" + top +
         "<xsl:template match=\"/project/Corvane\"><html><body>" + body +
         "<xsl:for-each select=\"message_logger/log\"><div><xsl:value-of select=\".\"/></div></xsl:for-each>"
         "</body></html></xsl:template>\n</xsl:stylesheet>\n";
}

// `levels` elements nested one in another around `inner`, each named by its depth in a
// document whose outermost of them sits `top` levels down: "<d5><d6>...</d6></d5>".
std::string Nested(int top, int levels, const std::string& inner) {
  std::string text;
  for (int depth = top; depth < top + levels; ++depth) text += "<d" + std::to_string(depth) + ">";
  text += inner;
  for (int depth = top + levels - 1; depth >= top; --depth) text += "</d" + std::to_string(depth) + ">";
  return text;
}

// Whether `log` tells that `what` was refused, as named or as a file URL (the transformer
// names what a style sheet includes by its URL).
bool LoggedRefusal(const std::string& log, const std::string& what) {
  for (const char* scheme : {"", "file:", "file://"}) {
    if (log.find("WARNING: Run report: '" + std::string(scheme) + what +
                 "' was not loaded: a report loads nothing but the installation's own DTD and style "
                 "sheet.\r\n") != std::string::npos)
      return true;
  }
  return false;
}

// A report file replaced between entries is read back and kept, whatever it declares; its
// page loads nothing beyond the installation's DTD and style sheet. A local file, a DTD
// elsewhere or entities that multiply themselves never reach the page: the transform is
// refused, the last page stays and the log says what was refused.
TEST_F(ReporterTest, AReplacedReportLoadsNothingFromOutsideTheInstallation) {
  const std::string secret = tempDir() + "/secret.txt";
  testsupport::writeFile(secret, "SECRET-OF-THE-LAB");
  const std::string outsideDtd = tempDir() + "/outside.dtd";
  testsupport::writeFile(outsideDtd, "<!ENTITY leak \"LEAKED-FROM-A-DTD\">\n");
  // Four levels of ten: ten thousand copies from a few hundred bytes.
  std::string laughs = "<!ENTITY l0 \"LAUGH\">";
  for (int level = 1; level <= 4; ++level) {
    laughs += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&l" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }

  struct Case {
    const char* what;
    std::string head;     // the replaced file up to its entries
    std::string entry;    // an entry that uses what the head declares
    std::string outside;  // what must not reach the page
    std::string refused;  // what the log names as refused ("" none)
  } cases[] = {
      {"an external entity naming a local file",
       ForeignHead(InstalledDtdUrl(), "<!ENTITY secret SYSTEM \"file://" + secret + "\">"),
       Entry("INFO", "&secret;"), "SECRET-OF-THE-LAB", "file://" + secret},
      {"the same by a plain path",
       ForeignHead(InstalledDtdUrl(), "<!ENTITY secret SYSTEM \"" + secret + "\">"),
       Entry("INFO", "&secret;"), "SECRET-OF-THE-LAB", secret},
      {"a parameter entity naming a DTD elsewhere",
       ForeignHead(InstalledDtdUrl(), "<!ENTITY % outside SYSTEM \"file://" + outsideDtd + "\"> %outside;"),
       Entry("INFO", "&leak;"), "LEAKED-FROM-A-DTD", "file://" + outsideDtd},
      {"a DTD elsewhere", ForeignHead("file://" + outsideDtd, ""), Entry("INFO", "&leak;"),
       "LEAKED-FROM-A-DTD", "file://" + outsideDtd},
      {"a DTD elsewhere by a path through the installation folder",
       ForeignHead("file://" + install() + "/../outside.dtd", ""), Entry("INFO", "&leak;"),
       "LEAKED-FROM-A-DTD", "file://" + install() + "/../outside.dtd"},
      {"entities that multiply themselves", ForeignHead(InstalledDtdUrl(), laughs), Entry("INFO", "&l4;"),
       "LAUGHLAUGH", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CReporter report("logfile", "logfile", "");
    report.Open(xml().c_str(), kTitle.c_str());
    report.AddLog(REPORT_INFO, "before");
    const std::size_t logged = log().size();
    testsupport::writeFile(xml(), c.head + c.entry + kTail);
    report.AddLog(REPORT_INFO, "after");
    // The report itself goes on as it always did.
    EXPECT_EQ(testsupport::readFile(xml()), c.head + c.entry + Entry("INFO", "after") + kTail);
    const std::string page = testsupport::readFile(html());
    EXPECT_EQ(page.find(c.outside), std::string::npos);
    EXPECT_NE(page.find("before"), std::string::npos) << "the last page is kept";
    const std::string news = log().substr(logged);
    EXPECT_NE(news.find("ERROR: Error Tranforming: "), std::string::npos) << news;
    if (!c.refused.empty()) {
      EXPECT_TRUE(LoggedRefusal(news, c.refused)) << news;
    }
  }
}

// The style sheet is read the same way: a document, a style sheet or an entity it names
// outside the installation is refused and named in the log.
TEST_F(ReporterTest, AStyleSheetLoadsNothingFromOutsideTheInstallation) {
  const std::string outsideXml = tempDir() + "/outside.xml";
  testsupport::writeFile(outsideXml, "<x>OUTSIDE-DOCUMENT</x>");
  const std::string outsideXsl = tempDir() + "/outside.xsl";
  testsupport::writeFile(outsideXsl,
                         "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                         "<xsl:template name=\"extra\">OUTSIDE-STYLE</xsl:template></xsl:stylesheet>");
  const std::string secret = tempDir() + "/secret.txt";
  testsupport::writeFile(secret, "SECRET-OF-THE-LAB");

  struct Case {
    const char* what;
    std::string xsl;
    std::string outside;  // what must not reach the page
    std::string refused;  // what the log names as refused
    bool pageWritten;     // whether the page still shows the entries
  } cases[] = {
      {"document() of a file",
       ProbeXsl("", "<xsl:value-of select=\"document('file://" + outsideXml + "')/x\"/>"), "OUTSIDE-DOCUMENT",
       "file://" + outsideXml, true},
      {"document() of a relative name",
       ProbeXsl("", "<xsl:value-of select=\"document('../outside.xml')/x\"/>"), "OUTSIDE-DOCUMENT",
       "../outside.xml", true},
      {"an included style sheet",
       ProbeXsl("<xsl:include href=\"file://" + outsideXsl + "\"/>", "<xsl:call-template name=\"extra\"/>"),
       "OUTSIDE-STYLE", outsideXsl, false},
      {"an imported style sheet",
       ProbeXsl("<xsl:import href=\"file://" + outsideXsl + "\"/>", "<xsl:call-template name=\"extra\"/>"),
       "OUTSIDE-STYLE", outsideXsl, false},
      {"an external entity", ProbeXsl("", "&secret;", "<!ENTITY secret SYSTEM \"file://" + secret + "\">"),
       "SECRET-OF-THE-LAB", "file://" + secret, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(html());
    testsupport::writeFile(install() + "/probe.xsl", c.xsl);
    const std::size_t logged = log().size();
    CReporter report("probe", "logfile", "");
    report.Open(xml().c_str(), kTitle.c_str());
    report.AddLog(REPORT_INFO, "an entry");
    const std::string page = testsupport::readFile(html());
    EXPECT_EQ(page.find(c.outside), std::string::npos);
    EXPECT_EQ(page.find("an entry") != std::string::npos, c.pageWritten) << page;
    const std::string news = log().substr(logged);
    EXPECT_TRUE(LoggedRefusal(news, c.refused)) << news;
  }
}

// Neither the report nor its style sheet declares anything of its own: one that declares
// entities (general or parameter, used many times, once or not at all) or attribute
// defaults in its own DTD part is refused before anything is expanded, with the file and
// the problem named. The report keeps its text and gets its new entry; the last page
// stays. The predefined entities and character references are read as always.
TEST_F(ReporterTest, DeclarationsOfTheirOwnAreRefusedInTheReportAndItsStyleSheet) {
  // 4 KiB used 900 times: fewer expansions than the parser's own limit allows, yet a page
  // thousands of times the size of its report.
  const std::string big = "BIG-" + std::string(4092, 'x');
  std::string manyBigs;
  for (int i = 0; i < 900; ++i) manyBigs += "&big;";
  std::string manyLogs;
  for (int i = 0; i < 900; ++i) manyLogs += "\t\t\t<log> x </log>\r\n";
  const std::string entities = "' declares entities of its own (";
  const std::string attributes = "' declares attribute defaults of its own (";

  struct Report {
    const char* what;
    std::string subset;   // the report's own declarations ("" the report as written)
    std::string entries;  // what it holds between its head and its tail
    std::string problem;  // the error after the file's name ("" none: the page is made)
    std::string shown;    // what the page then shows
  } reports[] = {
      {"a large entity used many times", "<!ENTITY big \"" + big + "\">", Entry("INFO", manyBigs),
       entities + "\"big\"", ""},
      {"an entity used once", "<!ENTITY note \"NOTE-OF-ITS-OWN\">", Entry("INFO", "&note;"),
       entities + "\"note\"", ""},
      {"an entity never used", "<!ENTITY note \"NOTE-OF-ITS-OWN\">", Entry("INFO", "plain"),
       entities + "\"note\"", ""},
      {"a parameter entity", "<!ENTITY % inner \"<!ENTITY note 'NOTE-OF-ITS-OWN'>\"> %inner;",
       Entry("INFO", "&note;"), entities + "\"%inner\"", ""},
      {"a large attribute default on many entries", "<!ATTLIST log category CDATA \"" + big + "\">", manyLogs,
       attributes + "\"category\"", ""},
      {"the predefined entities and character references", "",
       Entry("WARNING", "&amp; &lt; &gt; &quot; &apos; &#65;&#x42;&#x263A;"), "",
       "<div class=\"WARNING\"> &amp; &lt; &gt; \" ' AB&#9786; </div>"},
  };
  for (const auto& c : reports) {
    SCOPED_TRACE(c.what);
    CReporter report("logfile", "logfile", "");
    report.Open(xml().c_str(), kTitle.c_str());
    report.AddLog(REPORT_INFO, "before");
    const std::string lastPage = testsupport::readFile(html());
    const std::string head = c.subset.empty() ? Head() : ForeignHead(InstalledDtdUrl(), c.subset);
    const std::string replaced = head + c.entries + kTail;
    testsupport::writeFile(xml(), replaced);
    const std::size_t logged = log().size();
    report.AddLog(REPORT_INFO, "after");
    EXPECT_EQ(testsupport::readFile(xml()), head + c.entries + Entry("INFO", "after") + kTail);
    const std::string news = log().substr(logged);
    const std::string page = testsupport::readFile(html());
    if (c.problem.empty()) {
      EXPECT_EQ(news.find("Error Tranforming"), std::string::npos) << news;
      EXPECT_NE(page.find(c.shown), std::string::npos) << page;
      EXPECT_NE(page.find("<div class=\"INFO\"> after </div>"), std::string::npos) << page;
    } else {
      EXPECT_NE(news.find("ERROR: Error Tranforming: '" + xml() + c.problem), std::string::npos) << news;
      EXPECT_TRUE(page == lastPage) << "the last page is kept; " << page.size() << " bytes now";
    }
    // Every parse of the guard refuses it alike, validating or not.
    for (const bool validate : {false, true}) {
      XmlGuard guard({GetModuleDir() + "logfile.dtd"});
      std::string first;
      const int errors = guard.Parse(replaced, validate, &first);
      if (c.problem.empty()) {
        EXPECT_EQ(errors, 0) << validate << ": " << first;
      } else {
        EXPECT_GT(errors, 0) << validate;
        EXPECT_EQ(first.rfind("The document" + c.problem.substr(1), 0), 0u) << validate << ": " << first;
      }
    }
  }

  struct Sheet {
    const char* what;
    std::string subset;   // the style sheet's own declarations
    std::string body;     // what it puts on the page
    std::string problem;  // the error after the style sheet's name
  } sheets[] = {
      {"a large entity used many times", "<!ENTITY big \"" + big + "\">", manyBigs, entities + "\"big\""},
      {"an entity used once", "<!ENTITY note \"NOTE-OF-ITS-OWN\">", "&note;", entities + "\"note\""},
      {"a parameter entity", "<!ENTITY % inner \"<!ENTITY note 'NOTE-OF-ITS-OWN'>\"> %inner;", "&note;",
       entities + "\"%inner\""},
      {"an attribute default", "<!ATTLIST p title CDATA \"" + big + "\">", "<p/>", attributes + "\"title\""},
  };
  for (const auto& c : sheets) {
    SCOPED_TRACE(std::string("style sheet: ") + c.what);
    std::filesystem::remove(html());
    testsupport::writeFile(install() + "/probe.xsl", ProbeXsl("", c.body, c.subset));
    const std::size_t logged = log().size();
    CReporter report("probe", "logfile", "");
    report.Open(xml().c_str(), kTitle.c_str());
    report.AddLog(REPORT_INFO, "an entry");
    const std::string news = log().substr(logged);
    EXPECT_NE(news.find("ERROR: Error Tranforming: '" + GetModuleDir() + "probe.xsl" + c.problem),
              std::string::npos)
        << news;
    EXPECT_FALSE(std::filesystem::exists(html()));
    EXPECT_EQ(testsupport::readFile(xml()), Head() + Entry("INFO", "an entry") + kTail);
  }
}

// Neither the report nor its style sheet nests its elements more than a few levels: one
// that nests them to the guard's limit or deeper is refused, with the file and the problem
// named, as the parse reaches the limit (the element named is the one at the limit: nothing
// deeper was read), in every parse of the guard. The report keeps its text and gets its new
// entry; the last page stays. One level less is read as always.
TEST_F(ReporterTest, ElementsNestedDeeperThanEitherNeedsAreRefused) {
  const int limit = static_cast<int>(XmlGuard::kDepthLimit);
  // The levels around the nested part: project, Corvane, message_logger and log in the
  // report; stylesheet, template, html and body in the probe style sheet.
  constexpr int kAround = 4;
  const std::string problem = "' nests its elements " + std::to_string(limit) + " levels deep (at \"d" +
                              std::to_string(limit) + "\", line ";
  struct Case {
    int depth;  // of the whole document
    bool refused;
  } cases[] = {{limit - 1, false}, {limit, true}, {limit + 1, true}, {50000, true}, {200000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string nested = Nested(kAround + 1, c.depth - kAround, "deep");

    CReporter report("logfile", "logfile", "");
    report.Open(xml().c_str(), kTitle.c_str());
    report.AddLog(REPORT_INFO, "before");
    const std::string lastPage = testsupport::readFile(html());
    const std::string entries = "\t\t\t<log category=\"INFO\">" + nested + "</log>\r\n";
    const std::string replaced = Head() + entries + kTail;
    testsupport::writeFile(xml(), replaced);
    std::size_t logged = log().size();
    report.AddLog(REPORT_INFO, "after");
    EXPECT_TRUE(testsupport::readFile(xml()) == Head() + entries + Entry("INFO", "after") + kTail);
    std::string news = log().substr(logged);
    std::string page = testsupport::readFile(html());
    if (c.refused) {
      EXPECT_NE(news.find("ERROR: Error Tranforming: '" + xml() + problem), std::string::npos) << news;
      EXPECT_TRUE(page == lastPage) << "the last page is kept; " << page.size() << " bytes now";
    } else {
      EXPECT_EQ(news.find("Error Tranforming"), std::string::npos) << news;
      EXPECT_NE(page.find("<div class=\"INFO\">deep</div>"), std::string::npos) << page;
      EXPECT_NE(page.find("<div class=\"INFO\"> after </div>"), std::string::npos) << page;
    }
    for (const bool validate : {false, true}) {
      XmlGuard guard({GetModuleDir() + "logfile.dtd"});
      std::string first;
      const int errors = guard.Parse(replaced, validate, &first);
      if (c.refused) {
        EXPECT_GT(errors, 0) << validate;
        EXPECT_EQ(first.rfind("The document" + problem.substr(1), 0), 0u) << validate << ": " << first;
      } else {
        // Validation still finds the elements the DTD does not know.
        EXPECT_EQ(errors > 0, validate) << first;
        EXPECT_EQ(first.find("nests its elements"), std::string::npos) << first;
      }
    }

    std::filesystem::remove(html());
    testsupport::writeFile(install() + "/probe.xsl", ProbeXsl("", nested));
    logged = log().size();
    CReporter probed("probe", "logfile", "");
    probed.Open(xml().c_str(), kTitle.c_str());
    probed.AddLog(REPORT_INFO, "an entry");
    news = log().substr(logged);
    EXPECT_EQ(testsupport::readFile(xml()), Head() + Entry("INFO", "an entry") + kTail);
    if (c.refused) {
      EXPECT_NE(news.find("ERROR: Error Tranforming: '" + GetModuleDir() + "probe.xsl" + problem),
                std::string::npos)
          << news;
      EXPECT_FALSE(std::filesystem::exists(html()));
    } else {
      EXPECT_EQ(news.find("Error Tranforming"), std::string::npos) << news;
      page = testsupport::readFile(html());
      EXPECT_NE(page.find("deep"), std::string::npos) << page;
      EXPECT_NE(page.find("an entry"), std::string::npos) << page;
    }
  }

  // Only nesting counts: many entries side by side, empty ones among them, are read as always.
  std::string siblings;
  for (int i = 0; i < 2 * limit; ++i)
    siblings += i % 2 ? Entry("INFO", "side by side") : "\t\t\t<log category=\"INFO\"/>\r\n";
  for (const bool validate : {false, true}) {
    XmlGuard guard({GetModuleDir() + "logfile.dtd"});
    std::string first;
    EXPECT_EQ(guard.Parse(Head() + siblings + kTail, validate, &first), 0) << validate << ": " << first;
  }
}

// Reading the report never blocks: a FIFO that the report, its DTD or its style sheet
// names (or that sits in the place of the installation's own DTD or style sheet) holds
// nobody, and nothing is read from it.
TEST_F(ReporterTest, AFifoNamedByTheReportOrItsStyleSheetHoldsNobody) {
  const std::string fifo = tempDir() + "/fifo";
  struct Case {
    const char* what;
    std::string fifo;        // made a FIFO for the case
    const char* dtd;         // the report's DTD name
    const char* xsl;         // its style sheet name
    std::string probeXsl;    // the text of probe.xsl, when used
    std::string replacedBy;  // the report file between two entries ("" kept)
  } cases[] = {
      {"an external entity of the report", fifo, "logfile", "logfile", "",
       ForeignHead(InstalledDtdUrl(), "<!ENTITY wait SYSTEM \"file://" + fifo + "\">") +
           Entry("INFO", "&wait;") + kTail},
      {"the report's DTD", fifo, "logfile", "logfile", "", ForeignHead("file://" + fifo, "") + kTail},
      {"document() of the style sheet", fifo, "logfile", "probe",
       ProbeXsl("", "<xsl:value-of select=\"document('file://" + fifo + "')/x\"/>"), ""},
      {"the installation's DTD", install() + "/fifo.dtd", "fifo", "logfile", "", ""},
      {"the installation's style sheet", install() + "/fifo.xsl", "logfile", "fifo", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::makeFifo(c.fifo);
    if (!c.probeXsl.empty()) testsupport::writeFile(install() + "/probe.xsl", c.probeXsl);
    EXPECT_TRUE(testsupport::endsWithoutAWriter(
        [&] {
          CReporter report(c.xsl, c.dtd, "");
          report.Open(xml().c_str(), kTitle.c_str());
          if (!c.replacedBy.empty()) testsupport::writeFile(xml(), c.replacedBy);
          report.AddLog(REPORT_INFO, "after");
        },
        c.fifo));
    std::filesystem::remove(c.fifo);
  }
}

TEST_F(ReporterTest, PathAndNameRules) {
  struct Case {
    const char* given;
    std::string xml;
  } paths[] = {
      {"Run.txt", "Run_log.xml"},
      {"Run", "Run_log.xml"},
      {"Run.XML", "Run.XML"},
      {"Run.xml.bak", "Run.xml_log.xml"},
  };
  for (const auto& p : paths) {
    CReporter report("logfile", "logfile", "");
    report.Open((tempDir() + "/" + p.given).c_str(), kTitle.c_str());
    EXPECT_EQ(report.GetXmlPath(), tempDir() + "/" + p.xml) << p.given;
    EXPECT_EQ(testsupport::readFile(tempDir() + "/" + p.xml), Head() + kTail) << p.given;
  }

  struct Name {
    const char* given;
    const char* dtd;
    const char* xsl;
  } names[] = {
      {"logfile", "logfile.dtd", "logfile.xsl"},
      {"x.dtd.bak", "x.dtd.bak", "x.dtd.bak.xsl"},
      {"x.xsl.old", "x.xsl.old.dtd", "x.xsl.old"},
      {"", ".dtd", ".xsl"},
      {nullptr, ".dtd", ".xsl"},
  };
  for (const auto& n : names) {
    CReporter report(n.given, n.given, nullptr);
    EXPECT_EQ(report.GetDtdFile(), n.dtd);
    EXPECT_EQ(report.GetXslFile(), n.xsl);
    EXPECT_EQ(report.GetXslPath(), GetModuleDir() + n.xsl);
    EXPECT_EQ(report.GetHtmlPath(), "");
  }
  // The DTD name goes into the head as given.
  CReporter other("logfile", "x.dtd.bak", "");
  other.Open(xml().c_str(), kTitle.c_str());
  EXPECT_EQ(testsupport::readFile(xml()), Head("x.dtd.bak") + kTail);

  // No path: no file, but the process log still gets the line.
  CReporter none("logfile", "logfile", "");
  none.Open("", kTitle.c_str());
  none.AddLog(REPORT_WARNING, "only logged");
  EXPECT_TRUE(logged("WARNING: only logged"));
  EXPECT_EQ(none.GetHtmlFile(), "");
}

TEST_F(ReporterTest, PageIsWrittenWhereTheHtmlPathSaysUnderTheXmlName) {
  const std::string pages = tempDir() + "/pages";
  std::filesystem::create_directory(pages);
  CReporter report("logfile", "logfile", "");
  report.SetHtmlPath((pages + "/CarouselRunLog.htm").c_str());
  report.Open((tempDir() + "/MyRun.xml").c_str(), kTitle.c_str());
  report.AddLog(REPORT_INFO, "entry");
  EXPECT_EQ(report.GetHtmlFile(), pages + "/MyRun.htm");
  EXPECT_NE(testsupport::readFile(pages + "/MyRun.htm").find("<div class=\"INFO\"> entry </div>"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pages + "/CarouselRunLog.htm"));

  // Showing the report opens the page that was written; a failure is explained.
  std::vector<std::string> opened;
  int answer = 42;
  auto previous = platform::ui::setShellOpenHook([&](const std::string& target) {
    opened.push_back(target);
    return answer;
  });
  EXPECT_TRUE(ShowReportFile(report.GetHtmlFile()));
  EXPECT_TRUE(boxes_.empty());
  struct Failure {
    int result;
    const char* reason;
  } failures[] = {
      {2, "The specified file was not found."},
      {31, "There is no application associated with the given file name extension."},
      {0, "The operating system is out of memory or resources."},
      {1, "Unrecognized error."},
  };
  for (const auto& f : failures) {
    answer = f.result;
    EXPECT_FALSE(ShowReportFile(report.GetHtmlFile()));
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_.back(), std::string("Failed to display the report file: ") + f.reason);
    EXPECT_EQ(captions_.back(), "Tarsel Halvorn");
  }
  platform::ui::setShellOpenHook(previous);
  ASSERT_EQ(opened.size(), 5u);
  for (const auto& o : opened) EXPECT_EQ(o, pages + "/MyRun.htm");
}

// A page that exists but nothing on this computer to open it with: the operator is told
// what is missing, not that the file is.
TEST_F(ReporterTest, NoProgramToOpenTheReportIsToldAsSuch) {
  const std::string page = tempDir() + "/CarouselRunLog.htm";
  testsupport::writeFile(page, "<html></html>");
  const std::string emptyBin = tempDir() + "/bin";
  std::filesystem::create_directory(emptyBin);
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", emptyBin.c_str(), 1);
  const bool shown = ShowReportFile(page);
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_FALSE(shown);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_.back(), std::string("Failed to display the report file: ") +
                               "No program to open it was found: \"xdg-open\" is not installed "
                               "(package xdg-utils).");
}

// Reports the platform posts to the window's thread; the test plays that thread and runs
// them when it takes them.
class PostedReports {
 public:
  PostedReports()
      : previous_(platform::ui::setDispatchHook([this](std::function<void()> report) {
          std::lock_guard<std::mutex> hold(lock_);
          queue_.push_back(std::move(report));
          posted_.notify_all();
        })) {}
  ~PostedReports() { platform::ui::setDispatchHook(std::move(previous_)); }
  PostedReports(const PostedReports&) = delete;
  PostedReports& operator=(const PostedReports&) = delete;

  // Runs the next report posted; false when none came within 30 s.
  bool RunNext() {
    std::function<void()> report;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!posted_.wait_for(hold, std::chrono::seconds(30), [this] { return !queue_.empty(); })) return false;
      report = std::move(queue_.front());
      queue_.pop_front();
    }
    report();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  platform::ui::DispatchHook previous_;
};

// A stand-in xdg-open first on PATH that ends when the test writes its exit code into a
// FIFO (held open by the test, so that the stand-in never waits for a writer and ends when
// the test lets go of it).
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& dir) : gate_(dir + "/gate") {
    const std::string bin = dir + "/bin";
    std::filesystem::create_directory(bin);
    testsupport::writeFile(bin + "/xdg-open", "#!/bin/sh\nread code < \"" + gate_ + "\"\nexit \"$code\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
    testsupport::makeFifo(gate_);
    gateFd_ = ::open(gate_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FakeOpener() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    if (gateFd_ >= 0) ::close(gateFd_);
  }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  bool Ready() const { return gateFd_ >= 0; }
  // Lets the next opener started end with `code`.
  void End(int code) {
    const std::string line = std::to_string(code) + "\n";
    ASSERT_EQ(::write(gateFd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

 private:
  std::string gate_;
  std::string savedPath_;
  int gateFd_ = -1;
};

// The opener's own failures (exit codes 1 to 3) are told in the box whenever they come: at
// once, or when the opener ends after the grace time, posted to the window's thread then.
// Every end with an error after the grace time is logged; a failure of the program it
// started (4 and up) is only logged.
TEST_F(ReporterTest, AFailureOfTheOpenerIsToldWheneverItComes) {
  const std::string page = tempDir() + "/CarouselRunLog.htm";
  testsupport::writeFile(page, "<html></html>");
  PostedReports window;
  FakeOpener opener(tempDir());
  ASSERT_TRUE(opener.Ready());
  const std::string box = "Failed to display the report file: ";
  const std::string lateLine =
      "WARNING: The program showing the report file '" + page + "' ended with exit code ";

  {
    SCOPED_TRACE("at once");
    // The real clock: an opener ending at once is told within the grace time.
    platform::ScopedClock realTime(nullptr);
    opener.End(3);
    EXPECT_TRUE(ShowReportFile(page));
    // A machine slow enough to pass the grace time first tells it as a late end.
    for (int report = 0; report < 2 && boxes_.empty(); ++report) ASSERT_TRUE(window.RunNext());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_.back(), box +
                                 "No program to open it was found: install a web browser for \"xdg-open\" "
                                 "(package xdg-utils) to start.");
    EXPECT_EQ(captions_.back(), "Tarsel Halvorn");
  }

  struct Case {
    int code;
    std::string reason;  // the box's reason ("" no box)
  } late[] = {
      {3,
       "No program to open it was found: install a web browser for \"xdg-open\" (package xdg-utils) to "
       "start."},
      {1, "\"xdg-open\" did not accept the request: check its installation (package xdg-utils)."},
      {2, "The specified file was not found."},
      {4, ""},
      {70, ""},
  };
  for (const auto& c : late) {
    SCOPED_TRACE(c.code);
    boxes_.clear();
    const std::string line = lateLine + std::to_string(c.code) + ".";
    const std::size_t before = loggedCount(line);
    EXPECT_TRUE(ShowReportFile(page));
    // Past the grace time the opener is still running: it has the page, nothing is told.
    ASSERT_TRUE(clock_->waitForWaiters(1));
    clock_->advance(platform::ui::kShellOpenGrace);
    ASSERT_TRUE(window.RunNext());
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(loggedCount(line), before);

    opener.End(c.code);
    ASSERT_TRUE(window.RunNext()) << "the late end was not reported";
    EXPECT_EQ(loggedCount(line), before + 1) << log();
    if (c.reason.empty()) {
      EXPECT_TRUE(boxes_.empty());
    } else {
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_.back(), box + c.reason);
    }
  }
}

TEST_F(ReporterTest, MissingFolderOfThePageIsRefusedWithoutMovingTheProcess) {
  const auto cwd = std::filesystem::current_path();
  CReporter report("logfile", "logfile", "");
  report.SetHtmlPath((tempDir() + "/x.htm").c_str());
  const std::string missing = tempDir() + "/no/such";
  try {
    report.SetHtmlPath((missing + "/x.htm").c_str());
    FAIL() << "no throw";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "CheckPath:: The path specified by '" + missing + "/' does not exist.");
  }
  EXPECT_EQ(report.GetHtmlPath(), tempDir() + "/x.htm");
  EXPECT_NO_THROW(CReporter::CheckPath(tempDir().c_str()));
  EXPECT_THROW(CReporter::CheckPath((tempDir() + "/RunLog.xml").c_str()),
               std::string);  // a file, not a folder
  testsupport::writeFile(tempDir() + "/RunLog.xml", "");
  EXPECT_THROW(CReporter::CheckPath((tempDir() + "/RunLog.xml").c_str()), std::string);
  EXPECT_THROW(CReporter::CheckPath(""), std::string);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

TEST_F(ReporterTest, FailedTransformIsLoggedAndKeepsTheLastPage) {
  CReporter report("logfile", "logfile", "");
  report.Open(xml().c_str(), kTitle.c_str());
  report.AddLog(REPORT_INFO, "before");
  const std::string page = testsupport::readFile(html());
  ASSERT_NE(page.find("before"), std::string::npos);

  report.SetXslFile("nosuch");
  report.AddLog(REPORT_INFO, "after");
  EXPECT_NE(log().find("ERROR: Error Tranforming: "), std::string::npos) << log();
  EXPECT_EQ(testsupport::readFile(html()), page);
  // The report itself went on.
  EXPECT_EQ(testsupport::readFile(xml()), Head() + Entry("INFO", "before") + Entry("INFO", "after") + kTail);
}

// Entries that meet a full disk are kept, in order, and go into the file with the first
// entry that finds room; while any is missing, the report says it is incomplete and why.
TEST_F(ReporterTest, EntriesOfAFullDiskAreWrittenOnceThereIsRoom) {
  CReporter report("logfile", "logfile", "");
  report.Open(xml().c_str(), kTitle.c_str());
  report.AddLog(REPORT_INFO, "before");
  const std::string whole = Head() + Entry("INFO", "before") + kTail;
  ASSERT_EQ(testsupport::readFile(xml()), whole);
  EXPECT_EQ(report.IncompleteText(), "");
  {
    // No file may grow past the report as it is: every rewrite of it fails.
    testsupport::FileSizeLimit full(whole.size());
    ASSERT_TRUE(full.IsSet());
    report.AddLog(REPORT_HEADER, "Total number of slide(s) detected: 2.");
    report.AddLog(REPORT_WARNING, "full 2");
    EXPECT_FALSE(report.WritePending());
  }
  EXPECT_EQ(testsupport::readFile(xml()), whole);
  EXPECT_EQ(report.GetPendingCount(), 2u);
  EXPECT_EQ(report.IncompleteText(), "The run report '" + xml() +
                                         "' is incomplete: 2 entries could not be written (" +
                                         platform::systemErrorText(EFBIG) + ").");

  report.AddLog(REPORT_INFO, "room again");
  EXPECT_EQ(testsupport::readFile(xml()),
            Head() + Entry("INFO", "before") + Entry("HEADER", "Total number of slide(s) detected: 2.") +
                Entry("WARNING", "full 2") + Entry("INFO", "room again") + kTail);
  EXPECT_EQ(report.GetPendingCount(), 0u);
  EXPECT_EQ(report.IncompleteText(), "");
  EXPECT_NE(testsupport::readFile(html()).find("room again"), std::string::npos);
}

// Something in the report's place that is no file of its own (a folder, a FIFO nobody
// reads) neither holds nor throws into the window thread that writes the report: the
// entries wait, the report says it is incomplete and why, and once the file can be
// written again they all go into it, in order; the same fault later is met the same way.
TEST_F(ReporterTest, AFolderOrAFifoInTheReportsPlaceNeitherBlocksNorThrows) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;  // puts the thing at the path
    int error;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& path) { return platform::createDirectory(path); }, EISDIR},
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CReporter report("logfile", "logfile", "");
    report.Open(xml().c_str(), kTitle.c_str());
    report.AddLog(REPORT_INFO, "before");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      std::filesystem::remove(xml());
      ASSERT_TRUE(c.make(xml()));
      report.AddLog(REPORT_ERROR, "while in its place");
      report.AddLog(REPORT_HEADER, "and again");
      EXPECT_FALSE(report.WritePending());
      EXPECT_EQ(report.GetPendingCount(), 2u);
      EXPECT_EQ(report.IncompleteText(), "The run report '" + xml() +
                                             "' is incomplete: 2 entries could not be written (" +
                                             platform::fileErrorText(c.error) + ").");
      std::filesystem::remove(xml());
      report.AddLog(REPORT_INFO, "a file again");
      // The file that was taken away is gone with its entries; what waited starts it anew.
      const std::string expected = Head() + Entry("ERROR", "while in its place") +
                                   Entry("HEADER", "and again") + Entry("INFO", "a file again");
      EXPECT_EQ(report.GetPendingCount(), 0u);
      EXPECT_EQ(report.IncompleteText(), "");
      EXPECT_EQ(testsupport::readFile(xml()), expected + kTail);
      EXPECT_NE(testsupport::readFile(html()).find("a file again"), std::string::npos);
    }
    // A new report meets the thing at once: it is left in place, and nothing is lost.
    std::filesystem::remove(xml());
    ASSERT_TRUE(c.make(xml()));
    CReporter next("logfile", "logfile", "");
    next.Open(xml().c_str(), kTitle.c_str());
    next.AddLog(REPORT_INFO, "first");
    EXPECT_EQ(next.GetPendingCount(), 1u);
    EXPECT_FALSE(std::filesystem::is_regular_file(xml()));
    std::filesystem::remove(xml());
    EXPECT_TRUE(next.WritePending());
    EXPECT_EQ(testsupport::readFile(xml()), Head() + Entry("INFO", "first") + kTail);
    std::filesystem::remove(xml());
  }
}

}  // namespace
