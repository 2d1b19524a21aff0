// The method frame of the automation object: every kind of failure becomes an HRESULT
// with error information and one error line in the log.
#include "com/ScanCtrl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "Jotwell/BaseException.h"
#include "Jotwell/Logger.h"
#include "Jotwell/RegEdit.h"
#include "Pellux/DataPortTypes.h"
#include "testsupport/TestEnv.h"

namespace {

using platform::com::ItfError;
using testing::HasSubstr;

// The time and thread-id stamps are set to 0 in the registry before the logger opens in the test's
// temp folder. log() reads back the whole file, so the expected lines can be matched as plain
// substrings.
class ScanCtrlFrameTest : public testsupport::ZevaTest {
 protected:
  ScanCtrlFrameTest() {
    CRegEdit reg(HKEY_LOCAL_MACHINE, "Software\\Tarsel\\ZevazOdizo");
    reg.WriteInt("EnableTimestamp", 0);
    reg.WriteInt("EnableThreadIdStamp", 0);
    CLogger::Open((tempDir() + "/frame").c_str());
  }
  // Each test closes its logger, so the next test opens a new file.
  ~ScanCtrlFrameTest() override { CLogger::Close(); }
  static std::string log() { return testsupport::readFile(CLogger::m_File.path()); }
};

// Thrown ints are ids, and an id with no text becomes "Unknown error: N". A std::bad_alloc maps to
// 549. Other std exceptions and thrown texts keep their own text under 512. Any other type gets
// 512 and "Unknown error occurred."
TEST_F(ScanCtrlFrameTest, EveryFailureBecomesAnHResultWithItsTextAndOneLogLine) {
  const struct {
    const char* what;
    void (*body)();
    int id;
    const char* description;
  } cases[] = {
      {"thrown id", [] { throw 607; }, 607, "Invalid PMT channel specified."},
      {"id without a text", [] { throw 4222; }, 4222, "Unknown error: 4222"},
      {"port status", [] { throw PortStatusBusy; }, 12010,
       "Data Port is busy.  Another operation has locked access to the port."},
      {"allocation failure", [] { throw std::bad_alloc(); }, 549, "Unable to allocate memory."},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, 512, "disk on fire"},
      {"thrown text", [] { throw "a thrown text"; }, 512, "a thrown text"},
      {"thrown string", [] { throw std::string("a thrown string"); }, 512, "a thrown string"},
      {"exception of the family with a table id", [] { throw CGenException(600); }, 600,
       "Bad parameter specified."},
      {"something else", [] { throw 2.5; }, 512, "Unknown error occurred."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CScanCtrl::Frame(c.body), ItfError(static_cast<std::uint32_t>(c.id)));
    // The error information must carry the description and IScanCtrl's IID, so that a COM client
    // can read the reason.
    const auto info = platform::com::GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->iid, IScanCtrl::kIID);
    char line[128];
    // The log writes the id in upper-case hex without leading zeros, for example 607 as 0x25F.
    std::snprintf(line, sizeof line, "\r\n\t\t[Error Code: 0x%X]", static_cast<unsigned>(c.id));
    EXPECT_THAT(log(), HasSubstr(std::string(c.description) + line));
  }
  // ItfError puts the id into the low bits of 0x80040000: 549 is 0x225.
  EXPECT_EQ(static_cast<std::uint32_t>(ItfError(549)), 0x80040225u);
}

// A command refused because the instrument restarted under the run: the caller gets the
// report with its verdict on the slide, but the log keeps to what the server knows. Whether
// the slide was scanned is the run's to say (its scan data may all have arrived first).
TEST_F(ScanCtrlFrameTest, ARestartsRefusalLogsTheRestartButNoVerdictOnTheSlide) {
  // 660 is logged as 0x294. The caller's text and the log line differ for this id.
  EXPECT_EQ(CScanCtrl::Frame([] { throw 660; }), ItfError(660));
  const auto info = platform::com::GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(
      info->description,
      "The scanner restarted during the scan.  The slide was not scanned; the scanner is initialized again "
      "when the run ends.");
  EXPECT_THAT(log(),
              HasSubstr("ERROR: The scanner restarted during the run: nothing of the run reaches it until "
                        "it is initialized again when the run ends.\r\n\t\t[Error Code: 0x294]"));
  // The caller's verdict on the slide must never reach the log.
  EXPECT_THAT(log(), testing::Not(HasSubstr("not scanned")));
}

TEST_F(ScanCtrlFrameTest, SuccessClearsStaleErrorInformation) {
  // Error information is set first, so the check shows that a successful Frame clears it.
  platform::com::SetErrorInfo({"stale", "x", IScanCtrl::kIID});
  EXPECT_EQ(CScanCtrl::Frame([] {}), platform::com::S_OK);
  EXPECT_FALSE(platform::com::GetErrorInfo().has_value());
}

TEST_F(ScanCtrlFrameTest, ClientTextIsNeverALogFormat) {
  // The text with %s and %n is logged unchanged, so it is never handed to a printf-style format.
  // 512 is 0x200.
  EXPECT_EQ(CScanCtrl::Frame([] { throw std::runtime_error("100%s %n done"); }), ItfError(512));
  EXPECT_THAT(log(), HasSubstr("100%s %n done\r\n\t\t[Error Code: 0x200]"));
}

TEST_F(ScanCtrlFrameTest, RefusalsCarryTheMethodsSuffix) {
  // Refuse answers id 109 (0x6D). The suffix goes into the description only, and the log line
  // keeps just the table text.
  EXPECT_EQ(static_cast<std::uint32_t>(
                CScanCtrl::Refuse(" [CScanCtrl::StartScan() function is not for C scanner]")),
            0x8004006Du);
  const auto info = platform::com::GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description,
            "Unsupported scanner model. [CScanCtrl::StartScan() function is not for C scanner]");
  EXPECT_THAT(log(), HasSubstr("Unsupported scanner model.\r\n\t\t[Error Code: 0x6D]"));
}

}  // namespace
