/*
 * CScanObj runs the scanning side of the instrument through the owner's link. Each command writes
 * a text line under the link lock, reads a status, and throws a nonzero status as an int.
 * SquareStart chains the setup: package type, fiducial search, scan region, autofocus at a fixed
 * spot, lasers, then StartScan, which also asks for the first scan line. The caller then pulls
 * data with GetData and finishes with End, which flushes leftover data, checks the instrument's
 * poll byte and reads the scan result. Abort sets m_bAborted for End to report, and StartScan
 * clears it. FlushData sets m_bEndStateUnreported when the connection manager could not give a
 * status.
 */
#include "devices/ScanObj.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Jotwell/Logger.h"
#include "Pellux/ScanDataPort.h"
#include "devices/DeviceContext.h"
#include "devices/DeviceErrors.h"
#include "devices/DeviceUtil.h"
#include "link/LanComm.h"
#include "platform/clock.h"
#include "platform/text.h"

using namespace movrak;

namespace {

constexpr int kRawReply = 200;
constexpr int kStatusChars = 3;
// Each autofocus statistics record is 10 characters: four hex digits of row, a comma, then five
// hex digits of error count.
constexpr int kAFRecord = 10;
// Size of the buffer that takes FindDatum's counted reply, which is read and then discarded.
constexpr int kCountedReply = 200;
// Fixed glass coordinates that SquareStart passes to EnableAutoFocus; kSafeAFY below is the
// matching y coordinate.
constexpr int kSafeAFX = 36000;
constexpr int kSafeAFY = 28300;

// Values of the link's serial poll byte that FlushData turns into outcomes.
enum : std::uint8_t { kPollReady = 0, kPollBusy = 1, kPollMoreData = 16, kPollUnknown = 255 };

// Up to `n` comma-separated numbers at the start of `text`; returns how many converted.
int ParseDoubles(const std::string& text, double* out, int n) {
  const char* p = text.c_str();
  int converted = 0;
  for (; converted < n; ++converted) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) break;
    out[converted] = v;
    p = end;
    if (*p != ',') {
      ++converted;
      break;
    }
    ++p;
  }
  return std::min(converted, n);
}

// The text after the status and its separator of a raw reply.
std::string AfterStatus(const std::string& reply) {
  // A reply with no comma gives an empty string, so ParseDoubles converts nothing from it.
  const auto comma = reply.find(',');
  return comma == std::string::npos ? std::string() : reply.substr(comma + 1);
}

}  // namespace

// Because of this check, every other method can use m_pScanner without testing it.
CScanObj::CScanObj(IDeviceContext* scanner) : m_pScanner(scanner) {
  if (!m_pScanner) throw kErrScanNotConfigured;
}

CScanObj::~CScanObj() = default;

// name is only logged. line must end in a newline like the other commands, and it is written
// whole, up to its terminating zero.
void CScanObj::SimpleCommand(const char* name, const char* line) {
  LogDebug(5, "%s", name);
  CLanComm& comm = m_pScanner->GetComm();
  int error = 0;
  {
    CCommLock lock(comm);
    int written = 0;
    error = comm.WriteString(line, static_cast<int>(std::char_traits<char>::length(line)), &written);
    if (error == 0) error = ReadRawStatus(comm, kRawReply);
  }
  if (error != 0) throw error;
}

void CScanObj::SetPackageType(int packageType) {
  SimpleCommand("CScanObj::SetPackageType()",
                FormatText("%s 0x%x\n", "setpackagetype", static_cast<unsigned>(packageType)).c_str());
}

// findchrome with no arguments returns the status and then three comma-separated numbers. Outputs
// whose value did not convert, and null outputs, are left untouched, so a short reply is only
// logged.
void CScanObj::FindFiducials(double* v1, double* v2, double* v3) {
  LogDebug(5, "CScanObj::FindFiducials()");
  CLanComm& comm = m_pScanner->GetComm();
  std::string reply;
  int error = 0;
  {
    CCommLock lock(comm);
    CTimeoutScope timeout(comm, kFindTimeoutMs);
    const std::string line = FormatText("%s\n", "findchrome");
    int written = 0;
    error = comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(comm, kRawReply, &reply);
  }
  if (error != 0) throw error;
  double values[3] = {0, 0, 0};
  const int converted = ParseDoubles(AfterStatus(reply), values, 3);
  if (converted != 3)
    LogError("Error converting FindFiducials return values, only converted %d values", converted);
  double* out[3] = {v1, v2, v3};
  for (int i = 0; i < converted; ++i)  // what did not convert is left as it was
    if (out[i]) *out[i] = values[i];
}

void CScanObj::FindDatum(int x, int y, int packageType) {
  LogDebug(5, "CScanObj::FindDatum()");
  CLanComm& comm = m_pScanner->GetComm();
  int error = 0;
  {
    CCommLock lock(comm);
    // The lock is taken before SetPackageType, so the package type and the search go out as one
    // sequence that no other link user can split.
    SetPackageType(packageType);
    CTimeoutScope timeout(comm, kFindTimeoutMs);
    const std::string line = FormatText("%s %d,%d\n", "findchrome", x, y);
    int written = 0;
    error = comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) {
      char values[kCountedReply];
      int status = 0;
      // The counted reply's own status becomes the error when the read itself succeeded; the
      // returned values are not used.
      error = comm.ReadResponseCount(&status, values, sizeof values);
      if (error == 0) error = status;
    }
  }
  if (error != 0) throw error;
}

// The counts and starts go out as hex, but the two step sizes are printed with %f in decimal.
void CScanObj::SetScanRegion(int pixels, int rows, int vcStart, int stageStart, double vcIncrement,
                             double stageIncrement, int binX, int binY) {
  SimpleCommand("CScanObj::SetScanRegion()",
                FormatText("%s 0x%x 0x%x 0x%x 0x%x %f %f 0x%x 0x%x\n", "setscanregion",
                           static_cast<unsigned>(pixels), static_cast<unsigned>(rows),
                           static_cast<unsigned>(vcStart), static_cast<unsigned>(stageStart), vcIncrement,
                           stageIncrement, static_cast<unsigned>(binX), static_cast<unsigned>(binY))
                    .c_str());
}

// The reply is thickness, then homing status in hex, then encoder position in hex, separated by
// commas. converted counts the fields parsed in order, and parsing stops at the first missing
// comma. The thickness is returned even when the later fields are missing. encoderPos is written
// only when wantEncoder is set and all three fields parsed.
double CScanObj::EnableAutoFocus(int x, int y, bool wantEncoder, int* encoderPos) {
  LogDebug(5, "CScanObj::EnableAutoFocus()");
  CLanComm& comm = m_pScanner->GetComm();
  std::string rest;
  int error = 0;
  {
    CCommLock lock(comm);
    CTimeoutScope timeout(comm, kAutofocusTimeoutMs);
    error = Exchange(
        comm,
        FormatText("%s 0x%x 0x%x\n", "enableautofocus", static_cast<unsigned>(x), static_cast<unsigned>(y)),
        &rest);
  }
  if (error != 0) throw error;

  double thickness = 0;
  long homing = 0, encoder = 0;
  int converted = 0;
  {
    const char* p = rest.c_str();
    char* end = nullptr;
    thickness = std::strtod(p, &end);
    if (end != p && *end == ',') {
      ++converted;
      p = end + 1;
      homing = static_cast<long>(std::strtoul(p, &end, 16));
      if (end != p && *end == ',') {
        ++converted;
        p = end + 1;
        // The encoder position is read as a 32-bit pattern and sign-extended, so "FFFFFFF6" gives
        // -10.
        encoder = static_cast<long>(static_cast<std::int32_t>(std::strtoul(p, &end, 16)));
        if (end != p) ++converted;
      }
    } else if (end != p) {
      ++converted;
    }
  }
  if (converted != 3)
    LogDebug(1, "Unable to Interpret Response to EnableAutofocus Command.Values may be Garbage.");
  LogDebug(1, "Got the Response to EnableAutofocus Command with the AF Homing status code [%d]",
           static_cast<int>(homing));
  if (wantEncoder && converted == 3) {
    LogDebug(1, "AF Encoder Pos after Homing is %d microns from its rest position",
             static_cast<int>(encoder));
    LogDebug(1, "Glass Thickness is %f microns", thickness);
    if (encoderPos) *encoderPos = static_cast<int>(encoder);
  } else {
    LogDebug(1, "AF Encoder Position is not available");
  }
  return thickness;
}

void CScanObj::StartScan(unsigned mask, unsigned rescans, unsigned outShift) {
  LogDebug(5, "CScanObj::StartScan()");
  // A fresh scan forgets an earlier abort, so End reports only an abort of this scan.
  m_bAborted = false;
  m_pScanner->SetLEDs(2, 0, 3, 0);  // the scanning pattern
  CLanComm& comm = m_pScanner->GetComm();
  int error = 0;
  {
    CCommLock lock(comm);
    CTimeoutScope timeout(comm, kStartTimeoutMs);
    const std::string line = FormatText("%s 0x%x 0x%x 0x%x\n", "startscan", mask, rescans, outShift);
    int written = 0;
    error = comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(comm, kRawReply);
  }
  if (error != 0) throw error;
  // The first scan line is requested only after the instrument accepts the start; a start failure
  // throws before this.
  GetScanLine();
}

// Returns an empty string when the region is acceptable, otherwise the text that follows "the scan
// region" in SquareStart's log. For example, binX 0 and binY 1 give "has bins of 0 x 1; the
// instrument bins 1 to ...". The parameters are long long so int arguments pass through unchanged.
std::string CScanObj::ScanRegionFault(long long pixels, long long rows, double vcIncrement,
                                      double stageIncrement, long long binX, long long binY) {
  if (pixels < 1 || pixels > kMaxScanPixels)
    return FormatText("has %lld pixels per line; the instrument scans 1 to %ld", pixels, kMaxScanPixels);
  if (rows < 1 || rows > kMaxScanRows)
    return FormatText("has %lld rows; the instrument scans 1 to %ld", rows, kMaxScanRows);
  // Written so that a NaN fails too.
  const auto stepFits = [](double step) { return step > 0 && step <= static_cast<double>(kMaxScanExtent); };
  if (!stepFits(vcIncrement) || !stepFits(stageIncrement))
    return FormatText("has steps of %g x %g um; the instrument steps more than 0 and at most %ld um",
                      vcIncrement, stageIncrement, kMaxScanExtent);
  if (binX < 1 || binX > kMaxScanBin || binY < 1 || binY > kMaxScanBin)
    return FormatText("has bins of %lld x %lld; the instrument bins 1 to %ld", binX, binY, kMaxScanBin);
  return {};
}

void CScanObj::SquareStart(int pixels, int rows, int stageStart, double stageIncrement, int packageType,
                           int binX, int binY, unsigned rescans, unsigned outShift, unsigned mask,
                           int vcStart, double vcIncrement) {
  LogDebug(5, "CScanObj::SquareStart()");
  // The fiducial search moves the stages: a region the instrument would refuse goes no
  // further than here.
  const std::string fault = ScanRegionFault(pixels, rows, vcIncrement, stageIncrement, binX, binY);
  if (!fault.empty()) {
    LogError("CScanObj::SquareStart: the scan region %s", fault.c_str());
    throw kErrBadParameter;
  }
  // The lock spans the whole chain so that no other link user's command lands between these steps;
  // each step locks the link again itself.
  CCommLock lock(m_pScanner->GetComm());
  m_pScanner->SetLEDs(2, 0, 3, 0);
  SetPackageType(packageType);
  FindFiducials(nullptr, nullptr, nullptr);
  SetScanRegion(pixels, rows, vcStart, stageStart, vcIncrement, stageIncrement, binX, binY);
  // The thickness from this call is discarded, and the encoder position is not asked for.
  EnableAutoFocus(kSafeAFX, kSafeAFY, false);
  // Any nonzero pair opens both shutters, and (0, 0) closes them again once the scan has started.
  ControlLasers(2, 2);
  StartScan(mask, rescans, outShift);
  ControlLasers(0, 0);
}

void CScanObj::GetScanLine() {
  LogDebug(5, "Sending the 68K the GetScanLine command");
  CLanComm& comm = m_pScanner->GetComm();
  int error = 0;
  {
    CCommLock lock(comm);
    const std::string line = FormatText("%s\n", "getscanline");
    int written = 0;
    error = comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(comm, kRawReply);
  }
  if (error != 0) {
    LogDebug(1, "GetScanLine error: 0x%X", static_cast<unsigned>(error));
    throw error;
  }
}

// Returns only 0, because any nonzero status from getscanresults is thrown.
int CScanObj::GetResults() {
  LogDebug(5, "CScanObj::GetResults()");
  CLanComm& comm = m_pScanner->GetComm();
  int status = 0;
  {
    CCommLock lock(comm);
    status = Exchange(comm, FormatText("%s\n", "getscanresults"));
  }
  LogDebug(5, "GetResults response is %d", status);
  if (status != 0) throw status;
  return status;
}

// Reads the status, then 10-character records until a read fails, a read comes back short, or a
// record does not parse. A read failure is thrown after the lock is released, while a short or
// malformed record just ends the list. The error counts are summed for the percentage, and the
// worst rows are logged.
double CScanObj::GetAFStats(long totalPixels) {
  LogDebug(5, "CScanObj::GetAFStats()");
  // The hold percentage is a share of the pixels: without any there is none to give.
  if (totalPixels < 1) throw kErrBadParameter;
  CLanComm& comm = m_pScanner->GetComm();
  std::vector<std::pair<int, int>> rows;  // row, error count
  long sum = 0;
  int error = 0;
  {
    CCommLock lock(comm);
    const std::string line = FormatText("%s\n", "getautofocusstats");
    int written = 0;
    error = comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(comm, kStatusChars);
    // A partial autofocus home still lets the statistics be read.
    if (error == kErrAutofocusPartialHome) error = 0;
    while (error == 0) {
      char record[kAFRecord + 1] = {};
      int read = 0;
      error = comm.ReadString(record, kAFRecord, &read);
      if (error != 0 || read < kAFRecord) break;
      const auto row = platform::parseLeadingHex(std::string_view(record, 4));
      const auto count =
          record[4] == ',' ? platform::parseLeadingHex(std::string_view(record + 5, 5)) : std::nullopt;
      // For example, "00A3,00012" is row 0xA3 = 163 with a count of 0x12 = 18. A field above
      // 0xFFFF is treated like a malformed record.
      if (!row || !count || *row > 0xFFFF || *count > 0xFFFF) break;  // not a record: the end
      rows.emplace_back(static_cast<int>(*row), static_cast<int>(*count));
      sum += static_cast<long>(*count);
    }
  }
  if (error != 0) throw error;
  LogInfo("%d errors on %d rows received from GetAutoFocusStats", static_cast<int>(sum),
          static_cast<int>(rows.size()));
  // Sorting by count, largest first, with stable_sort keeps equal counts in the order they
  // arrived, so only the top kMaxAFRows rows are logged.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (rows.size() > static_cast<std::size_t>(kMaxAFRows)) rows.resize(kMaxAFRows);
  for (const auto& [row, count] : rows)
    LogDebug(4, "largest AF errors -  row: %d   error count: %d", row, count);
  // For example, 50 errors over 10000 pixels gives 0.5 percent.
  const double percent = static_cast<double>(sum) / static_cast<double>(totalPixels) * 100.0;
  LogDebug(1, "Percent Auto Focus Hold (%lld total pixels) = %f percent.",
           static_cast<long long>(totalPixels), percent);
  return percent;
}

void CScanObj::InitLasers() { SimpleCommand("CScanObj::InitLasers()", "initlasers\n"); }

// The reply carries red and green power as hex, separated by a comma. A missing comma or an
// unparsable value turns a successful exchange into kErrUnknown. The outputs are written only on
// success, and null outputs are skipped.
void CScanObj::UpdateLaserVoltage(unsigned red, unsigned green, long* redPower, long* greenPower) {
  LogDebug(5, "CScanObj::UpdateLaserVoltage()");
  if (!m_pScanner) throw kErrMotorNotConfigured;
  LogInfo("Update Laser Voltage");
  CLanComm& comm = m_pScanner->GetComm();
  std::string rest;
  int error = 0;
  {
    CCommLock lock(comm);
    error = Exchange(comm, FormatText("%s 0x%x 0x%x\n", "updatelaservoltage", red, green), &rest);
  }
  const auto comma = rest.find(',');
  const auto r = ParseHex32(rest);
  const auto g =
      comma == std::string::npos ? std::nullopt : ParseHex32(std::string_view(rest).substr(comma + 1));
  if (error == 0 && (!r || !g)) error = kErrUnknown;
  if (error != 0) {
    LogDebug(1, "UpdateLaserVoltage returned error: %d", error);
    throw error;
  }
  const auto red32 = r.value_or(0), green32 = g.value_or(0);
  if (redPower) *redPower = red32;
  if (greenPower) *greenPower = green32;
  LogDebug(1, "Power red is %ld - Power green is %ld", static_cast<long>(red32), static_cast<long>(green32));
}

void CScanObj::EnableDepthScan(unsigned start, unsigned increment, unsigned lines) {
  SimpleCommand("CScanObj::EnableDepthScan()",
                FormatText("%s 0x%x 0x%x 0x%x\n", "enabledepthscan", start, increment, lines).c_str());
}

void CScanObj::SetEOMDigitalPot(int channel, unsigned value) {
  SimpleCommand("CScanObj::SetEOMDigitalPot()",
                FormatText("%s %d,0x%x\n", "seteomdigpot", channel, value).c_str());
}

void CScanObj::SetDarkSubtractionValue(unsigned red, unsigned green) {
  LogDebug(5, "CScanObj::SetDarkSubtractionValue()");
  if (!m_pScanner) throw kErrMotorNotConfigured;
  LogInfo("Setting Dark Subtraction Value (Red=%d, Green=%d)", static_cast<int>(red),
          static_cast<int>(green));
  CLanComm& comm = m_pScanner->GetComm();
  int error = 0;
  {
    CCommLock lock(comm);
    // The two values go out as hex separated by a comma, and any reply text after the status is
    // ignored.
    error = Exchange(comm, FormatText("%s 0x%x,0x%x\n", "setdarksubtractionvalue", red, green));
  }
  if (error != 0) {
    LogDebug(1, "CScanObj::SetDarkSubtractionValue Returned Error: %d", error);
    throw error;
  }
}

void CScanObj::CalibrationLightSource(bool on) {
  // on is sent as 1 or 0.
  SimpleCommand("CScanObj::CalibrationLightSource()",
                FormatText("%s %d\n", "calibratepmt", on ? 1 : 0).c_str());
}

// Only whether a or b is nonzero matters: any nonzero value opens both shutters, and both zero
// closes them. The true and false arguments select the two shutters. If the first call fails, the
// second is not attempted.
void CScanObj::ControlLasers(int a, int b) {
  const bool unblock = a != 0 || b != 0;
  LogDebug(1, "<CScanObj::ControlLasers> Send command to %s both lasers", unblock ? "unblock" : "block");
  CScanDataPort& port = m_pScanner->GetDataPort();
  if (!port.SetShutterOpenClose(unblock, true) || !port.SetShutterOpenClose(unblock, false))
    throw kErrDataPortUnknown;
}

// Reads through the data port, not the command link, so no link lock is taken. Null outputs are
// skipped.
void CScanObj::ReadLaserPower(long* red, long* green) {
  CScanDataPort& port = m_pScanner->GetDataPort();
  const long r = port.GetLaserPower(true);
  const long g = port.GetLaserPower(false);
  LogDebug(1, "Power red is %ld - Power green is %ld", r, g);
  if (red) *red = r;
  if (green) *green = g;
}

// The link's time-out is in milliseconds and ReadScanData takes seconds, so 30000 becomes 30.
// kResultCompleted counts as success. The return value is the number of bytes actually read, which
// may be fewer than count; a short read is only logged.
int CScanObj::GetData(std::uint8_t* buffer, int count) {
  if (!buffer || count < 0) throw kErrBadParameter;
  CLanComm& comm = m_pScanner->GetComm();
  int received = count;
  const int r = comm.ReadScanData(buffer, &received, comm.GetTimeout() / 1000);
  if (r == kErrTimedOut) {
    LogDebug(1, "Got timeout error getting scan data");
    throw r;
  }
  if (r != 0 && r != kResultCompleted) throw r;
  if (received < count) LogDebug(1, "GetData: Got back %d of %d bytes", received, count);
  return received;
}

// The link keeps the abort time-out after this returns. m_bAborted is set only when the abort
// command succeeds, so a failed abort is never reported by End.
void CScanObj::Abort() {
  CLanComm& comm = m_pScanner->GetComm();
  comm.SetTimeout(kAbortTimeoutMs);
  LogInfo("Aborting last command...");
  if (comm.AbortCommand() != 0) throw kErrAbortScan;
  m_bAborted = true;
}

// Drains the data channel in kFlushBlock pieces until a read times out; a time-out that still
// returned bytes counts as the last, short block. Any other read error is thrown. After a one
// second pause, the poll byte decides the outcome. m_bEndStateUnreported is reset at the start, so
// it reflects only this flush.
void CScanObj::FlushData() {
  CLanComm& comm = m_pScanner->GetComm();
  m_bEndStateUnreported = false;
  LogDebug(5, "SerialPoll at start of CScanObj::FlushData() is %d", comm.SerialPoll());
  int reads = 0;
  for (;;) {
    std::uint8_t block[kFlushBlock];
    int received = kFlushBlock;
    const int r = comm.ReadScanData(block, &received, kFlushReadTimeoutSec);
    if (r == kErrTimedOut) {
      if (received > 0) {  // the last, short block
        ++reads;
        LogDebug(1, "Reading extra data at end of scan: %lu bytes read",
                 static_cast<unsigned long>(received));
      }
      break;
    }
    if (r != 0 && r != kResultCompleted) {
      LogError("Error (0x%x) trying to flush scan data.", static_cast<unsigned>(r));
      throw r;
    }
    ++reads;
    LogDebug(1, "Reading extra data at end of scan: %lu bytes read", static_cast<unsigned long>(received));
  }
  LogDebug(1, "FlushData: Read extra data %d times at end of scan", reads);
  platform::sleepFor(std::chrono::milliseconds(1000));
  const std::uint8_t poll = comm.SerialPoll();
  LogDebug(1, "Serial Poll after flushing: 0x%x", static_cast<unsigned>(poll));
  // The instrument restarted under the run: no end state of this scan is there to be had.
  if (poll == kPollUnknown && comm.IsRestartPending()) throw kErrInstrumentRestarted;
  if (poll == kPollUnknown && comm.IsManagerRelinkPending()) {
    // No connection manager could tell (restarted, or stopped): that says nothing of the
    // instrument, whose own result of the scan comes next.
    LogWarning("End of scan: the Connection Manager could not report the instrument's status.");
    m_bEndStateUnreported = true;
    return;
  }
  // Only kPollReady ends the flush normally; busy, more data and every other byte each map to
  // their own end-of-scan error.
  switch (poll) {
    case kPollReady:
      return;
    case kPollBusy:
      throw kErrEndScanBusy;
    case kPollMoreData:
      throw kErrEndScanMoreData;
    default:
      throw kErrEndScanNotReady;
  }
}

// Saves the time-out, then runs FlushData and GetResults under one lock, catching each failure so
// that both always run. first keeps the flush's error unless GetResults fails while the flush
// succeeded, or GetResults reports a restart. For example, flush error X with a restart from
// GetResults throws the restart, while flush error X with good results throws X. The time-out is
// restored before anything is thrown.
void CScanObj::End() {
  CLanComm& comm = m_pScanner->GetComm();
  const int previousTimeout = comm.GetTimeout();
  int first = 0;
  {
    CCommLock lock(comm);
    LogDebug(5, "CScanObj::End()");
    try {
      FlushData();
    } catch (int e) {
      LogError("Error flushing scan data in EndScan: %d", e);
      first = e;
    }
    int results = 0;
    try {
      GetResults();
    } catch (int e) {
      LogError("GetResults returned error: 0x%X", static_cast<unsigned>(e));
      results = e;
      // A restart found by the result read is the truer cause of a flush that lost the
      // connection: the instrument went because it restarted.
      if (first == 0 || e == kErrInstrumentRestarted) first = e;
    }
    // The result the scan ended with: the instrument's, else an abort's, else the flush's.
    const int ended = results != 0 ? results : first;
    // An abort is reported only when the results read succeeded; an error from GetResults is
    // reported instead.
    if (results == 0 && m_bAborted)
      LogInfo("End Scan, scan result returned ABORTED");
    else if (ended == 0)
      LogInfo("End Scan, scan result returned SUCCESS");
    else
      LogInfo("End Scan, scan result returned: 0x%X", static_cast<unsigned>(ended));
  }
  comm.SetTimeout(previousTimeout);
  if (first != 0) throw first;
}

// Unlike the two below, this only logs and does not throw.
void CScanObj::CalibrateLasers() { LogDebug(1, "CScanObj::CalibrateLasers() function is not for C scanner"); }

// Always throws kErrUnsupportedModel after logging.
void CScanObj::MeasureDarkOffset() {
  LogDebug(1, "CScanObj::MeasureDarkOffset() function is not for C scanner");
  throw kErrUnsupportedModel;
}

// Always throws kErrUnsupportedModel, just as MeasureDarkOffset does.
void CScanObj::CheckLaserStatus() {
  LogDebug(1, "CScanObj::CheckLaserStatus() function is not for C scanner");
  throw kErrUnsupportedModel;
}
