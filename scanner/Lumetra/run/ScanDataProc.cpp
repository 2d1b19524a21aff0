/*
 * Moves one scan's data from the scanner's data port into a ring buffer and, in run mode 1, on
 * into TIFF image files; the other run modes only read raw bytes into the ring. In run mode 1 the
 * read thread fills the ring and signals m_DataEvent, while the write thread cuts fixed-length
 * line records out of it, signals m_RoomEvent, decodes each good record into a line slot and
 * writes finished lines through m_Tiff. The two threads share the ring, the atomic counters, the
 * events and the done flags, and m_DoneEvent is set once both done flags are true. Callers use
 * SetupRunMode (allocates the ring), CreateTiff, DoRecvScanData (starts the threads),
 * WaitUntilDone, and then CloseAndSaveScan or CloseAndRemoveScan. Each failure is posted to the
 * status window, and the first one is also kept in m_nFailure.
 */
#include "run/ScanDataProc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "platform/clock.h"
#include "run/ComError.h"

namespace lumetra::run {

using namespace std::chrono_literals;
using platform::com::ComError;

namespace {

// The four bytes a line record must start with; a record without them is reported as an invalid
// header and the scan is aborted.
constexpr std::uint8_t kMagic[4] = {0xFF, 0x33, 0x11, 0x01};
constexpr std::uint32_t kMax20Bit = 0xFFFFF;
// Windows thread priorities, as the logs have always shown them.
constexpr int kTimeCriticalPriority = 15;
constexpr int kHighestPriority = 2;

// Reads a little-endian 16-bit header field: bytes 0x34, 0x12 give 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Little-endian 32-bit field, with byte 0 as the lowest byte.
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One colour's decoding for one line: value = factor x (sum - dark x count) x gain / count
// + offset, rounded, within 0 and the 20 bits an image sample can hold. Computed as
// sum x (factor x gain / count) + (offset + 0.5 - factor x gain x dark): a line has one
// integration count in practice, so the division is made once per count, not per pixel.
class SampleDecoder {
 public:
  // Folds the constants in once per line. With factor 1, gain 1, dark 100 and offset 10, scale_ is
  // 1 and base_ is 10.5 - 100 = -89.5.
  SampleDecoder(double laserFactor, double dark, double gain, double offset)
      : scale_(laserFactor * gain), base_(offset + 0.5 - laserFactor * gain * dark) {}
  // Only a new count costs a division. With sum 2000, count 10 and the values above, v = 2000 x
  // 0.1 - 89.5 = 110.5, which truncates to 110; the +0.5 inside base_ makes the truncation round
  // to nearest.
  std::uint32_t operator()(std::uint32_t sum, std::uint32_t count) {
    if (count != count_) {
      count_ = count;
      perSum_ = scale_ / count;
    }
    const double v = static_cast<double>(sum) * perSum_ + base_;
    if (!(v >= 1.0)) return 0;  // below zero, or not a number
    // Anything from 1 up to the 20-bit maximum is truncated; anything larger is clamped to it.
    return v >= kMax20Bit ? kMax20Bit : static_cast<std::uint32_t>(v);
  }

 private:
  double scale_, base_;
  // The count perSum_ was computed for. It starts at 0, and the caller never passes a count of 0,
  // so the first call always computes perSum_.
  std::uint32_t count_ = 0;
  double perSum_ = 0;
};

}  // namespace

// An empty label gives the TIFF handler a temporary scan path. The ring geometry is only stored
// here; SetupRunMode allocates it.
CScanDataProc::CScanDataProc(IScanCtrl* scanCtrl, const std::string& label, CScanDataRing::Geometry ring)
    : m_Tiff(label.empty() ? MultiChannelTiffHandler::GetTempScanPath() : label), m_Ring(ring) {
  // A null controller leaves m_pScanCtrl empty, and every method here that talks to the port then
  // skips the call or returns early.
  if (scanCtrl) {
    scanCtrl->AddRef();
    m_pScanCtrl = platform::com::ComPtr<IScanCtrl>(scanCtrl);
  }
}

CScanDataProc::~CScanDataProc() {
  // The threads work in this object's ring and buffers: they must end before it goes.
  if (m_ReadThread.running() || m_WriteThread.running()) {
    // Both thread loops poll m_bAbort. The port abort makes a blocked read give up, and
    // m_DataEvent wakes a write thread waiting for data.
    m_bAbort = true;
    if (m_pScanCtrl) m_pScanCtrl->SDPSetAbort(1);
    m_DataEvent.set();
  }
  // Neither thread destroys the processor: the joins cannot fail.
  (void)m_ReadThread.join();
  (void)m_WriteThread.join();
}

// ---------------------------------------------------------------- messages

void CScanDataProc::Post(unsigned code, std::intptr_t value) {
  // Recorded before posting, so the failure is known even with no status window or while the
  // message is still queued.
  NoteFailure(code, value);
  if (m_pStatusWindow) m_pStatusWindow->post(WM_SCANDATA_PROGRESS, code, value);
}

// The same as Post but through the window's send; callers use it where the report must reach the
// window before the thread goes on.
void CScanDataProc::Send(unsigned code, std::intptr_t value) {
  NoteFailure(code, value);
  if (m_pStatusWindow) m_pStatusWindow->send(WM_SCANDATA_PROGRESS, code, value);
}

// The scan learns of a failure from this object too: a posted report may still be queued
// at the status window (or there may be none) when the scan asks whether its data is whole.
void CScanDataProc::NoteFailure(unsigned code, std::intptr_t value) {
  // Only failure reports are recorded.
  if (code != kScanDataFailed) return;
  // The compare-exchange succeeds only while the stored status is still OK, so the first failure
  // wins and later ones never overwrite it. A failure posted with the OK value is stored as
  // kDataStatusReadFailed, so it still counts as a failure.
  int none = kDataStatusOK;
  m_nFailure.compare_exchange_strong(
      none, value != kDataStatusOK ? static_cast<int>(value) : kDataStatusReadFailed);
}

// Operator text for a status code; unknown codes get a generic line.
std::string CScanDataProc::GetStatusText(int code) {
  switch (code) {
    case kDataStatusOK:
      return "Data processing status OK";
    case kDataStatusInvalidHeader:
      return "Received a line with an invalid header in the middle of the scan";
    case kDataStatusIncomplete:
      return "Expecting more data -- scan is not complete";
    case kDataStatusNoValidLine:
      return "Never received a valid data packet containing a scanline";
    case kDataStatusNoDiskSpace:
      return "Not enough disk space to write the scan file";
    case kDataStatusWriteFailed:
      return "Failed to write to the scan file";
    case kDataStatusOverflow:
      return "Scanner generating data too fast for PC (Scanner buffer overflow). Partial scan created.";
    case kDataStatusReadFailed:
      return "Failed to read scan data off the instrument -- Connection Failure. Partial scan created.";
    default:
      return "Unknown data processing status code";
  }
}

// ---------------------------------------------------------------- set-up

int CScanDataProc::SetupRunMode(unsigned int runMode, unsigned int samplingMode) {
  // Both a false return and an exception from Allocate end set-up with 0 before the port is
  // touched.
  try {
    if (!m_Ring.Allocate()) {
      LogError("<ScanFataProc::SetupRunMode> Failed to allocate DataBuffer");
      return 0;
    }
  } catch (...) {
    LogError("<ScanFataProc::SetupRunMode> Failed to allocate DataBuffer -- exception generated");
    return 0;
  }
  // Cleared so that an abort from an earlier run does not end this one at once.
  m_bAbort = false;
  if (!m_pScanCtrl) return 0;
  IScanCtrl::BOOL32 result = 0;
  // Errors raised by CheckScanCtrl are not caught here and reach the caller. Otherwise the port's
  // answer is the result.
  CheckScanCtrl(m_pScanCtrl->SDPInitRunMode(runMode, samplingMode, &result));
  return result;
}

void CScanDataProc::CreateTiff(const char* file, unsigned long pixelsPerLine, unsigned long lines,
                               int channels, int xMicrons, int yMicrons, bool highDynamicRange,
                               bool splitAndRotate, bool compress) {
  // High dynamic range samples are stored as 32 bits, others as 16.
  const int depth = highDynamicRange ? 32 : 16;
  // A decimated file set is made for high dynamic range, or for pixels finer than 5 microns
  // without split-and-rotate. For example, 3 microns without splitting gives a set; 10 microns
  // does not.
  const bool decimatedSet = highDynamicRange || (xMicrons < 5 && !splitAndRotate);
  m_nChannels = channels;
  m_bDecimatedSet = decimatedSet;
  // High dynamic range always turns split-and-rotate off. These settings are read later by
  // WriteLine and CloseAndSaveScan.
  m_bSplitAndRotate = highDynamicRange ? false : splitAndRotate;
  m_bCompress = compress;
  m_Tiff.CreateTiff(file, pixelsPerLine, lines, depth, channels, xMicrons, yMicrons, decimatedSet);
}

// Lead-in lines are received but never written to the image: 50 / resolution with integer
// division, so 10 gives 5, 25 gives 2, and 0 or less gives 0.
int CScanDataProc::GetLeadInLines() const { return m_nLineResolution > 0 ? 50 / m_nLineResolution : 0; }

// With 1000 lines at resolution 10, 1005 lines must be written, the scan must have started and not
// been closed, and no failure may be recorded.
bool CScanDataProc::HasEveryLine() const {
  // Counted as the write thread counts a whole scan (pairs of records as one line).
  return m_bScanStarted && m_bWriteDone && m_nFailure.load() == kDataStatusOK && m_nLines > 0 &&
         m_nLinesWritten.load() >= m_nLines + GetLeadInLines();
}

// Only setting the abort wakes the write thread. Unlike AbortPort, a port error here propagates to
// the caller.
void CScanDataProc::SetAbort(bool abort) {
  m_bAbort = abort;
  if (abort) m_DataEvent.set();
  if (m_pScanCtrl) CheckScanCtrl(m_pScanCtrl->SDPSetAbort(abort ? 1 : 0));
}

// Used from the worker threads: a port error is only logged, so the failure report that follows
// still goes out. `where` prefixes the log line.
void CScanDataProc::AbortPort(const char* where) {
  m_bAbort = true;
  m_DataEvent.set();
  if (!m_pScanCtrl) return;
  try {
    CheckScanCtrl(m_pScanCtrl->SDPSetAbort(1));
  } catch (const ComError& e) {
    LogError("%s Failed to tell the Scan Data Port to abort: %s", where, FormatComError(e).c_str());
  }
}

// ---------------------------------------------------------------- the scan

void CScanDataProc::DoRecvScanData(platform::Window* statusWindow) {
  LogInfo("DoRecvScanData: Get current thread's priority = %d [ThreadId = %ld]", 0,
          platform::currentThreadId());
  // Stored before StartScan so that the started message and later progress reach this window.
  m_pStatusWindow = statusWindow;
  StartScan();
}

void CScanDataProc::StartScan() {
  // Threads of the previous scan have ended (both done flags were set); let them go. The
  // scan is never started on one of them: the joins cannot fail.
  (void)m_ReadThread.join();
  (void)m_WriteThread.join();

  // Derived per colour for SampleDecoder. With channelOffset 100, rawMean 1200 and offsetLevel
  // 1000, decodeOffset is 100 - 200 = -100.
  for (Colour* c : {&m_Red, &m_Green}) {
    c->decodeOffset = c->channelOffset - (c->rawMean - c->offsetLevel);
    c->decodeOffsetLow = c->channelOffset - (c->rawMean - c->offsetLevelLow);
  }
  m_nReceived = 0;
  m_nProcessed = 0;
  m_nLeftOnPort = 0;
  m_nLinesConsidered = 0;
  m_nLinesWritten = 0;
  m_nRecordsConsidered = 0;
  m_nLinesSkipped = 0;
  // Header powers are 16-bit, so these starting values make the first power seen become both
  // minimum and maximum.
  m_nRedMin = m_nGreenMin = 65535;
  m_nRedMax = m_nGreenMax = 0;
  m_nZeroPowerLines = 0;
  // DDN sums and counts are kept per colour (row 0 red, row 1 green) and per direction (column 0
  // forward, column 1 backward).
  for (auto& row : m_DDNSum) row[0] = row[1] = 0;
  for (auto& row : m_DDNCount) row[0] = row[1] = 0;
  m_bWriteFailed = false;
  m_nFailure = kDataStatusOK;
  m_Ring.Reset();
  // One wait count per record expected, lead-in included; a negative total clamps to an empty
  // list, and DoProcessLines skips records beyond its size.
  m_WaitStats.assign(static_cast<std::size_t>(std::max(0, m_nLines + GetLeadInLines())), 0);
  m_DataEvent.reset();
  m_RoomEvent.reset();
  m_RoomWaited = {};
  m_bScanStarted = true;
  m_bReadDone = false;
  m_ReadDoneEvent.reset();
  // Only run mode 1 has a write thread; in other modes the write side counts as done from the
  // start, so the done event depends on the read thread alone.
  m_bWriteDone = m_nRunMode != 1;
  if (!m_bWriteDone) m_WriteDoneEvent.reset();
  m_DoneEvent.reset();

  // Sent before the threads start, so the started message precedes any progress.
  Send(kScanDataStarted, 0);

  // Run by whichever side finishes; the done event is set once both flags are true.
  const auto ended = [this] {
    if (m_bReadDone && m_bWriteDone) m_DoneEvent.set();
  };
  const bool readStarted = m_ReadThread.start(
      [this, ended](platform::Event&) -> std::uint32_t {
        try {
          DoGetDataJob(false);
        } catch (const std::exception& e) {
          LogError("<CScanDataProc::DoGetDataJob> Unexpected failure: %s", e.what());
        } catch (...) {
          LogError("<CScanDataProc::DoGetDataJob> Unexpected failure");
        }
        // The flag is set before the events. m_DataEvent wakes the write thread so it sees that
        // reading has ended and stops once the ring holds no whole line.
        m_bReadDone = true;
        m_ReadDoneEvent.set();
        m_DataEvent.set();
        ended();
        return 0;
      },
      "ScanDataRead");
  // Standing in for the thread means the done flag and event are set, and the abort stops the
  // write thread.
  if (!readStarted) {
    // Nothing will read: stand for the thread so that every wait on it ends.
    LogError("<CScanDataProc::StartScan> Failed to start the read thread.");
    m_bAbort = true;
    m_bReadDone = true;
    m_ReadDoneEvent.set();
    Post(kScanDataFailed, kDataStatusReadFailed);
  }
  // The real-time class is asked for per thread here: Linux schedules threads, not processes.
  const platform::Scheduling readScheduling =
      m_ReadThread.raiseToRealTime(platform::ThreadPriority::timeCritical);
  LogInfo("<CScanDataProc::StartScan> Starting Read Thread: priority = %d, ThreadId = %ld",
          kTimeCriticalPriority, m_ReadThread.id());
  // Only the structured scan (run mode 1) decodes and writes lines.
  if (m_nRunMode == 1) {
    const bool writeStarted = m_WriteThread.start(
        [this, ended](platform::Event&) -> std::uint32_t {
          try {
            DoProcessLines();
          } catch (const std::exception& e) {
            LogError("<CScanDataProc::DoProcessLines> Unexpected failure: %s", e.what());
          } catch (...) {
            LogError("<CScanDataProc::DoProcessLines> Unexpected failure");
          }
          m_bWriteDone = true;
          m_WriteDoneEvent.set();
          ended();
          return 0;
        },
        "ScanDataWrite");
    // The abort and wake stop the read thread. ended() is called here because the read thread may
    // already have finished while the write side was not yet done.
    if (!writeStarted) {
      LogError("<CScanDataProc::StartScan> Failed to start the write thread.");
      m_bAbort = true;
      m_DataEvent.set();
      m_bWriteDone = true;
      m_WriteDoneEvent.set();
      Post(kScanDataFailed, kDataStatusWriteFailed);
      ended();
    }
    const platform::Scheduling writeScheduling =
        m_WriteThread.raiseToRealTime(platform::ThreadPriority::highest);
    LogInfo("<CScanDataProc::StartScan> Starting Write Thread: priority = %d, ThreadId = %ld",
            kHighestPriority, m_WriteThread.id());
    LogInfo("<CScanDataProc::StartScan> Scheduling obtained: read thread %s, write thread %s",
            readScheduling.describe().c_str(), writeScheduling.describe().c_str());
  } else {
    LogInfo("<CScanDataProc::StartScan> Scheduling obtained: read thread %s",
            readScheduling.describe().c_str());
    // In the other modes this call covers a read thread that never started; a running read thread
    // sets the done event itself, since m_bWriteDone is already true.
    ended();
  }
}

// Both threads have ended, or were stood in for, once the event is set.
bool CScanDataProc::WaitUntilDone(std::chrono::milliseconds timeout) { return m_DoneEvent.wait(timeout); }

// ---------------------------------------------------------------- read thread

void CScanDataProc::DoGetDataJob(bool notify) {
  // The read thread always passes notify = false, so progress in the raw modes is only logged.
  if (m_nRunMode == 1)
    ReadScanData();
  else
    ReadRawData(notify);
}

// Also stores the count in m_nLeftOnPort, for the logs and the extra-bytes phase. On a port error
// the scan is aborted and a read failure posted; callers then return.
bool CScanDataProc::PortByteCount(std::uint32_t& count) {
  try {
    IScanCtrl::ULONG n = 0;
    CheckScanCtrl(m_pScanCtrl->SDPGetAvailableByteCnt(&n));
    count = n;
    m_nLeftOnPort = n;
    return true;
  } catch (const ComError& e) {
    LogError("<ScanDataProc::DoGetDataJob> Failed to ask the Scan Data Port for its byte count: %s",
             FormatComError(e).c_str());
  }
  AbortPort("<ScanDataProc::DoGetDataJob>");
  Post(kScanDataFailed, kDataStatusReadFailed);
  return false;
}

// The count the port reports is clamped to the size handed over, so the ring never advances past
// the room it gave.
bool CScanDataProc::ReadIntoRing(std::uint32_t request, std::uint32_t& got) {
  got = 0;
  const std::span<std::uint8_t> room = m_Ring.WriteSpan();
  // The port clears the whole buffer it is given: hand it only what this read may fill.
  const auto size = static_cast<IScanCtrl::LONG>(std::min<std::size_t>(request, room.size()));
  try {
    IScanCtrl::ULONG n = 0;
    CheckScanCtrl(m_pScanCtrl->SDPGetData(1, room.data(), size, size, &n));
    got = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(size));
    return true;
  } catch (const ComError& e) {
    LogError("<ScanDataProc::DoGetDataJob> After receiving %lld bytes, reading scan data failed: %s",
             static_cast<long long>(m_nReceived.load()), FormatComError(e).c_str());
  }
  AbortPort("<ScanDataProc::DoGetDataJob>");
  Post(kScanDataFailed, kDataStatusReadFailed);
  return false;
}

// For example, two waits of 30 ms: the first gives 0 retries and keeps 30 ms; the second reaches
// 60 ms, gives 1 retry and keeps 10 ms.
int CScanDataProc::WaitForRoom() {
  // A retry is 50 ms of waiting; the wait ends early when the write thread takes a line,
  // and the time waited so far counts towards the next retry.
  const auto start = platform::steadyNow();
  (void)m_RoomEvent.wait(50ms);  // the time waited counts, not why the wait ended
  m_RoomWaited += platform::steadyNow() - start;
  const auto retries = static_cast<int>(m_RoomWaited / 50ms);
  m_RoomWaited -= retries * std::chrono::nanoseconds(50ms);
  return retries;
}

// Stops the scan when the scanner's own buffer holds more than kPortOverflow bytes; the images
// keep what was already written.
void CScanDataProc::Overflow(std::uint32_t onPort) {
  LogError(
      "Buffer Overflow: PC is not keeping up with scanner -- aborting scan (Scanner has %lu bytes in its "
      "buffer)",
      static_cast<unsigned long>(onPort));
  AbortPort("<ScanDataProc::DoGetDataJob>");
  Post(kScanDataFailed, kDataStatusOverflow);
}

void CScanDataProc::ReadScanData() {
  if (!m_pScanCtrl) return;
  const auto logState = [this](const char* text) {
    LogInfo("%s ExpectToGet = %lld, TotalRecved = %lld, TotalProcessed = %lld, LeftOnPort = %lld", text,
            static_cast<long long>(m_nExpectedBytes), static_cast<long long>(m_nReceived.load()),
            static_cast<long long>(m_nProcessed.load()), static_cast<long long>(m_nLeftOnPort.load()));
  };
  // Limits buffer-full warnings to one at retry 0 and one once retry reaches kReadRetries - 1,
  // however many waits happen in between.
  int fullLogged = -1;
  const auto bufferFull = [this, &fullLogged](int retry) {
    const int at = retry == 0 ? 0 : (retry >= kReadRetries - 1 ? kReadRetries - 1 : -1);
    if (at < 0 || at == fullLogged) return;
    fullLogged = at;
    LogWarning(
        "WriteTest Failed -- buffer FULL TotalBytesRecved = %lld, TotalBytesProcessed = %lld, "
        "LeftOnOpalKelly = "
        "%lu;  Retried %d times",
        static_cast<long long>(m_nReceived.load()), static_cast<long long>(m_nProcessed.load()),
        static_cast<unsigned long>(m_nLeftOnPort.load()), retry);
  };

  int retry = 0;
  bool first = true;
  bool overflow = false;
  // retry grows only while waiting for ring room; once it reaches kReadRetries, reading stops even
  // if bytes are still missing.
  while (m_nReceived < m_nExpectedBytes && retry < kReadRetries) {
    if (m_bAbort) {
      Send(kScanDataAborted, m_nLinesWritten);
      logState("<ScanDataProc::DoGetDataJob> Abort: ");
      return;
    }
    std::uint32_t onPort = 0;
    // The first pass goes straight to a read; after that, a full ring means waiting and checking
    // the port for overflow.
    if (!first && !m_Ring.HasRoom()) {
      bufferFull(retry);
      retry += WaitForRoom();
      if (!PortByteCount(onPort)) return;
      if (onPort > kPortOverflow) {
        Overflow(onPort);
        overflow = true;
        break;
      }
      // Back to the top, which checks the abort and the room again.
      continue;
    }
    // Skipped records used ring bytes that are not counted as processed, so near the end more is
    // asked for. For example, 100000 bytes left with 2 skipped lines of 8000 asks for 116000, then
    // is capped at kMaxRequest.
    std::int64_t request = m_nExpectedBytes - m_nReceived;
    if (m_nLinesSkipped > 0 && request <= 0x200000) request += std::int64_t{m_nLinesSkipped} * m_nLineLength;
    request = std::min<std::int64_t>(request, kMaxRequest);

    std::uint32_t got = 0;
    if (!ReadIntoRing(static_cast<std::uint32_t>(request), got)) return;
    if (!PortByteCount(onPort)) return;
    if (first)
      LogInfo(
          "<ScanDataProc::DoGetDataJob> Received first data packet, there is now %lu bytes left to read on "
          "OK "
          "board.",
          static_cast<unsigned long>(onPort));
    first = false;
    if (got > 0) {
      // The ring advances before the event is set, so the woken write thread sees the new bytes.
      m_Ring.Advance(got);
      m_DataEvent.set();
      // The bytes just read are counted before stopping, so the final log matches what the ring
      // received.
      if (onPort > kPortOverflow) {
        m_nReceived += got;
        Overflow(onPort);
        overflow = true;
        break;
      }
    }
    // A zero read caused by an abort is not a port failure; the top of the loop reports the abort.
    if (got < 1 && m_bAbort) continue;  // the port gave up on the abort: reported at the top
    if (got < 1) {
      LogError(
          "<ScanDataProc::DoGetDataJob> After receiving %lld bytes, the Scan Data Port failed to retrieve "
          "any of the "
          "data we expected for current request (expected = %lu). Aborting Scan.",
          static_cast<long long>(m_nReceived.load()), static_cast<unsigned long>(request));
      AbortPort("<ScanDataProc::DoGetDataJob>");
      Post(kScanDataFailed, kDataStatusReadFailed);
      return;
    }
    m_nReceived += got;
    // A short read means the port had little ready; the long pause lets it gather before the next
    // request.
    if (got < request) {
      LogInfo(
          "The Scan Data Port didn't receive the amount data we expected for one-read (expected = %lu, "
          "recved = "
          "%lu).",
          static_cast<unsigned long>(request), static_cast<unsigned long>(got));
      platform::sleepFor(500ms);
    } else if (onPort < std::min<std::int64_t>(kMaxRequest, m_nExpectedBytes - m_nReceived)) {
      // Less than the next read waits on the port: give it time to gather. With more
      // waiting, reading on at once keeps the port's own buffer low.
      platform::sleepFor(10ms);
    }
  }

  // The scanner may send more than the lines expected (lines it repeated or skipped).
  if (!overflow && m_nLeftOnPort > 0 && m_nProcessed < m_nExpectedBytes) {
    // A short pause lets the write thread catch up with what is already in the ring before the
    // extras are read.
    platform::sleepFor(50ms);
    LogInfo("<ScanDataProc::DoGetDataJob> Getting Extra Bytes");
    std::uint32_t onPort = m_nLeftOnPort;
    while (onPort > 0 && m_nProcessed < m_nExpectedBytes && retry < kReadRetries) {
      if (m_bAbort) {
        Send(kScanDataAborted, m_nLinesWritten);
        logState("<ScanDataProc::DoGetDataJob> ABORTED: ");
        return;
      }
      if (!m_Ring.HasRoom()) {
        bufferFull(retry);
        retry += WaitForRoom();
        if (!PortByteCount(onPort)) return;
        if (onPort > kPortOverflow) {
          Overflow(onPort);
          break;
        }
        continue;
      }
      // No more than the image still lacks, what the port holds, or kMaxRequest.
      const auto request = static_cast<std::uint32_t>(
          std::min<std::int64_t>({m_nExpectedBytes - m_nProcessed, std::int64_t{onPort}, kMaxRequest}));
      std::uint32_t got = 0;
      if (!ReadIntoRing(request, got)) return;
      platform::sleepFor(1ms);
      if (!PortByteCount(onPort)) return;
      // A zero read ends the extra phase without a failure report; DoProcessLines judges whether
      // enough lines arrived.
      if (got == 0) break;
      m_Ring.Advance(got);
      m_DataEvent.set();
      m_nReceived += got;
      if (onPort > kPortOverflow) {
        Overflow(onPort);
        break;
      }
    }
  }
  logState("<ScanDataProc::DoGetDataJob> Ending: ");
}

// Raw modes read bytes without decoding. Mode 0 fills the ring's whole capacity; otherwise the
// expected bytes are capped at 0x2000000, and 0x2000000 is also used when none are set. Mode 2
// makes a single read, and other modes read nothing here.
void CScanDataProc::ReadRawData(bool notify) {
  if (!m_pScanCtrl) return;
  const std::int64_t capacity = static_cast<std::int64_t>(m_Ring.GetGeometry().capacity);
  const std::int64_t expected =
      m_nRunMode == 0
          ? capacity
          : std::min<std::int64_t>(m_nExpectedBytes > 0 ? m_nExpectedBytes : 0x2000000, 0x2000000);
  if (notify) Send(kScanDataStarted, 0);
  try {
    if (m_nRunMode == 2) {
      const std::span<std::uint8_t> room = m_Ring.WriteSpan();
      const auto size = static_cast<IScanCtrl::LONG>(std::min<std::int64_t>(expected, std::ssize(room)));
      IScanCtrl::ULONG got = 0;
      // One request with whatever room the ring offers; what it returns is all mode 2 receives.
      CheckScanCtrl(m_pScanCtrl->SDPGetData(2, room.data(), size, 0, &got));
      m_nReceived = std::min<std::int64_t>(got, size);
      if (notify) Send(kScanDataProgress, static_cast<std::intptr_t>(m_nReceived.load()));
    } else if (m_nRunMode == 0) {
      while (m_nReceived < expected && !m_bAbort) {
        const std::span<std::uint8_t> room = m_Ring.WriteSpan();
        // The port refuses an empty buffer: it is handed the room there is.
        const auto size = static_cast<IScanCtrl::LONG>(
            std::min<std::int64_t>({expected - m_nReceived, std::ssize(room), std::int64_t{0x7FFFFFFF}}));
        // A ring with no room ends the loop, since the port refuses an empty buffer.
        if (size <= 0) break;
        IScanCtrl::ULONG got = 0;
        CheckScanCtrl(m_pScanCtrl->SDPGetData(0, room.data(), size, 0, &got));
        const std::int64_t n = std::min<std::int64_t>(got, size);
        // A read that returns nothing also ends the loop, so a quiet port cannot spin it.
        if (n <= 0) break;
        m_Ring.Advance(static_cast<std::size_t>(n));
        m_nReceived += n;
        if (notify) Send(kScanDataProgress, static_cast<std::intptr_t>(m_nReceived.load()));
      }
    }
  } catch (const ComError& e) {
    LogError("<ScanDataProc::DoGetDataJob> Reading raw data failed: %s", FormatComError(e).c_str());
    AbortPort("<ScanDataProc::DoGetDataJob>");
    Post(kScanDataFailed, kDataStatusReadFailed);
    return;
  }
  LogInfo("<ScanDataProc::DoGetDataJob>: (raw data): ExpectToGet = %lld, TotalRecved = %lld",
          static_cast<long long>(expected), static_cast<long long>(m_nReceived.load()));
  if (notify) Send(kScanDataDone, static_cast<std::intptr_t>(m_nReceived.load()));
}

// ---------------------------------------------------------------- write thread

bool CScanDataProc::FileZeroIsGreen() {
  // File 0 is green only when it is open, GetPMTChannel returns 0 and the channel reported is
  // kGreenPMT; a single-channel scan otherwise writes red.
  int channel = 0;
  TiffHandler* file0 = m_Tiff.GetTiffByChannel(0);
  return file0 && file0->IsOpen() && file0->GetPMTChannel(channel) == 0 && channel == kGreenPMT;
}

void CScanDataProc::DoProcessLines() {
  const int leadIn = GetLeadInLines();
  const auto pixels = static_cast<std::size_t>(std::max(m_nPixels, 0));
  std::vector<std::uint8_t> line(m_nLineLength + 1);
  m_GreenLine.assign(pixels, 0);
  m_RedLine.assign(pixels, 0);
  m_bFileZeroGreen = FileZeroIsGreen();
  // Progress every 2% of the lines, at least every line: 1000 lines gives 20, and 30 lines gives 1
  // (0.6 truncates to 0, raised to 1).
  const int progressEvery = std::max(1, static_cast<int>(m_nLines * 0.02));
  // In pairs mode two records make one image line, so line counts are half the record counts.
  const bool pairs = m_bAveragedPair || m_nLineResolution == 10;
  bool sawGoodLine = false;
  int waits = 0;

  // Writes each decoded line not yet written. With lead-in 5 and progress every 20, progress goes
  // out at 25, 45, ... lines written, reported as 20, 40, ...
  const auto writePending = [&] {
    while (m_nLinesWritten < m_nLinesConsidered) {
      WriteLine(m_nLinesWritten);
      const int written = ++m_nLinesWritten;
      if (written > leadIn && (written - leadIn) % progressEvery == 0)
        Post(kScanDataProgress, written - leadIn);
    }
  };

  // Ends after kWriteWaits waits in a row without a whole record, or on an abort.
  while (waits < kWriteWaits && !m_bAbort) {
    if (m_nLineLength > 0 && m_Ring.IsAvailable(m_nLineLength)) {
      const int record = m_nRecordsConsidered;
      // The waits before each record are kept per record index.
      if (record >= 0 && static_cast<std::size_t>(record) < m_WaitStats.size())
        m_WaitStats[static_cast<std::size_t>(record)] = waits;
      waits = 0;
      // Always the expected length: a bad header must not decide how much is skipped.
      m_Ring.Take({line.data(), m_nLineLength});
      // Wakes a read thread waiting in WaitForRoom.
      m_RoomEvent.set();
      const std::uint8_t* h = line.data();
      Header header;
      header.lineNumber = U16(h + 4);
      header.direction = U16(h + 6);
      header.pixels = U32(h + 8);
      header.greenPower = U16(h + 12);
      header.redPower = U16(h + 14);
      m_Header = header;
      const bool magicOK = std::memcmp(h, kMagic, sizeof kMagic) == 0;
      // A record is good only with the leading bytes matching and exactly the configured pixel
      // count.
      const bool lineOK = magicOK && header.pixels == pixels;
      // Bad leading bytes only abort the port here; the record then falls to the last branch,
      // which logs it and posts an invalid header.
      if (!magicOK) {
        LogError("Failed to Read Magic Number at %lld of %lld bytes to process",
                 static_cast<long long>(m_nProcessed.load()), static_cast<long long>(m_nExpectedBytes));
        AbortPort("<CScanDataProc>DoProcessLines::");
      }
      if (record < 4)
        LogInfo(
            "TEMPORARY LOG MESSAGE:  Debug log message to sanity check scanline direction. Scanner has "
            "Processed "
            "%d lines.  LineOK is %d. Line Direction is %d ",
            record, lineOK ? 1 : 0, header.direction);
      // Only good records count towards m_nProcessed, which ends the loop and limits the
      // extra-bytes phase.
      if (lineOK) {
        m_nProcessed += m_nLineLength;
        DecodeLine(line.data(), header, record);
        sawGoodLine = true;
        m_nRecordsConsidered = record + 1;
        // For example, 7 good records in pairs mode make 3 lines considered.
        m_nLinesConsidered = pairs ? m_nRecordsConsidered / 2 : m_nRecordsConsidered;
      } else if (magicOK && !sawGoodLine) {
        const int skipped = ++m_nLinesSkipped;
        LogInfo(
            "<CScanDataProc>DoProcessLines:: Skipping line because the line header didn't contain the proper "
            "number of pixels. Scanner is attempting to process line %d ",
            record);
        LogInfo(
            "<CScanDataProc>DoProcessLines:: The suspect header contains 'LineNumber' as %d, 'Direction' as "
            "%d, "
            "'GreenLaserPower' as %d 'RedLaserPower' as %d and 'pixelsPerLine' as %d",
            header.lineNumber, header.direction, header.greenPower, header.redPower,
            static_cast<int>(header.pixels));
        LogInfo(
            "<CScanDataProc>DoProcessLines:: Scanner is expecting to process %d bytes and received a line "
            "with %d "
            "bytes",
            static_cast<int>(m_nLineLength),
            static_cast<int>(std::min<std::uint64_t>(
                std::uint64_t{header.pixels} * kPixelBytes + kHeaderBytes, 0x7FFFFFFF)));
        // The eleventh skipped record fails the scan as having no valid line.
        if (skipped > 10) {
          AbortPort("<CScanDataProc>DoProcessLines::");
          LogError("Scan Failed -- too many skipped lines -- no scan generated");
          Post(kScanDataFailed, kDataStatusNoValidLine);
        }
      } else {
        LogError("Scan Failed -- Header data invalid on scanline '%d'",
                 std::max(m_nLinesConsidered.load() - leadIn, 0) + 1);
        AbortPort("<CScanDataProc>DoProcessLines::");
        Post(kScanDataFailed, kDataStatusInvalidHeader);
      }
    } else {
      // Reading has ended and no whole line is left: none will come.
      if (m_bReadDone && !m_Ring.IsAvailable(std::max<std::uint32_t>(m_nLineLength, 1))) break;
      const auto start = platform::steadyNow();
      (void)m_DataEvent.wait(10ms);  // the time waited counts, not why the wait ended
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start);
      // Counted in 10 ms units and at least 1 per wait, so an early wake still counts; a 25 ms
      // wait adds 2.
      waits += std::max(1, static_cast<int>(waited / 10ms));
    }
    writePending();
    // Once all expected bytes are processed, any extra records left in the ring are ignored.
    if (m_nProcessed >= m_nExpectedBytes) break;
  }
  // Also writes lines decoded in a pass that ended at a break before the in-loop write.
  writePending();

  if (waits >= kReadRetries)
    LogInfo(
        "<CScanDataProc>DoProcessLines thread timed out. It retried %d times, Considered %d lines (No Red "
        "for %d "
        "lines), Processed %d lines, Skipped (because of invalid header) %d lines. ",
        waits, m_nLinesConsidered.load(), m_nZeroPowerLines, m_nLinesWritten.load(), m_nLinesSkipped.load());

  // Progress and done report only lines past the lead-in.
  const int beyondLeadIn = std::max(m_nLinesWritten.load() - leadIn, 0);
  if (m_bAbort) {
    Post(kScanDataProgress, beyondLeadIn);
    Post(kScanDataDone, beyondLeadIn);
  } else if (m_nLinesConsidered < m_nLines + leadIn) {
    LogError("Scan Failed -- Received and processed '%d' out of '%d' scanlines",
             std::max(m_nLinesConsidered.load() - leadIn, 0), m_nLines);
    Post(kScanDataFailed, kDataStatusIncomplete);
  } else {
    Post(kScanDataProgress, beyondLeadIn);
    Post(kScanDataDone, beyondLeadIn);
  }

  LogInfo(
      "Laser power stability measure (PD counts) for the current scan: RedMin = %d, RedMax = %d, GreenMin = "
      "%d, "
      "GreenMax = %d",
      m_nRedMin, m_nRedMax, m_nGreenMin, m_nGreenMax);
  if (m_nZeroPowerLines > 0)
    LogInfo("Laser power was calculated as zero for %d lines in the image", m_nZeroPowerLines);
  // The line buffers are released between scans and rebuilt at the next start.
  m_GreenLine = {};
  m_RedLine = {};
  LogInfo("<CScanDataProc::DoProcessLines>  done writing");
}

// Decodes one good record into the ring of line slots. Slot k takes green; red goes
// m_nRedLineDelay slots ahead. With 4 slots, delay 1 and record 6 outside pairs mode, row is 6, k
// is 2 and r is 3.
void CScanDataProc::DecodeLine(const std::uint8_t* line, const Header& header, int record) {
  const int n = m_nPixels;
  const int slots = static_cast<int>(m_LineSlots.size());
  if (slots == 0 || n <= 0) return;
  const bool pairs = m_bAveragedPair || m_nLineResolution == 10;
  const int row = pairs ? record / 2 : record;
  const int k = row % slots;
  const int r = (k + m_nRedLineDelay) % slots;
  const bool backward = header.direction != 0;

  // Laser normalisation against the reference powers.
  double greenFactor = 1.0, redFactor = 1.0;
  const bool zeroGreen = header.greenPower == 0, zeroRed = header.redPower == 0;
  if (!zeroGreen) {
    // For example, reference power 1000 and header power 800 give a factor of 1.25.
    greenFactor = static_cast<double>(m_Green.referencePower) / header.greenPower;
    m_nGreenMin = std::min(m_nGreenMin, header.greenPower);
    m_nGreenMax = std::max(m_nGreenMax, header.greenPower);
  }
  if (!zeroRed) {
    redFactor = static_cast<double>(m_Red.referencePower) / header.redPower;
    m_nRedMin = std::min(m_nRedMin, header.redPower);
    m_nRedMax = std::max(m_nRedMax, header.redPower);
  }
  // A zero power leaves that colour's factor at 1; only the first five such lines are logged, but
  // every one is counted.
  if (zeroGreen || zeroRed) {
    if (m_nZeroPowerLines < 5) {
      if (zeroRed)
        LogWarning(
            "<CScanDataProc::DoProcessLines> starting on Scanline %d the red laser power returned is 0",
            record);
      if (zeroGreen)
        LogWarning(
            "<CScanDataProc::DoProcessLines> starting on Scanline %d the green laser power returned is 0",
            record);
    }
    ++m_nZeroPowerLines;
  }

  // Offsets are in the same units as the pixel size, which falls back to 1 when not set.
  const double pixel = m_nPixelSizeX > 0 ? m_nPixelSizeX : 1;
  // Rounded to whole pixels: an offset of 25 with pixel size 10 gives 3. The odd/even shift e is 0
  // at resolution 10.
  const int h = static_cast<int>(m_nRedGreenOffsetH / pixel + 0.5);
  const int e = m_nLineResolution == 10 ? 0 : static_cast<int>(m_nOddEvenOffset / pixel + 0.5);
  const bool sameParity = (r % 2) == (k % 2);
  const int greenShift = backward ? e : 0;
  // Green moves by e only on backward lines. Red moves by h, plus e when it is a forward line
  // whose slots differ in parity, or a backward line whose slots share it. For example, delay 1 on
  // a forward line gives h + e.
  const int redShift = h + (backward ? (sameParity ? e : 0) : (sameParity ? 0 : e));
  // Each slot interleaves colours: green at even indices, red at odd indices.
  std::uint32_t* greenSlot = m_LineSlots[static_cast<std::size_t>(k)].data();
  std::uint32_t* redSlot = m_LineSlots[static_cast<std::size_t>(r)].data();
  const bool average = pairs && backward;

  const Colour& g = m_Green;
  const Colour& rc = m_Red;
  // Each colour has a normal decoder and a low-gain decoder; every pixel's flag bits choose which
  // one is used.
  SampleDecoder greenNormal(greenFactor, g.offsetLevel, 1.0, g.decodeOffset);
  SampleDecoder greenLowGain(greenFactor, g.offsetLevelLow, g.lowGainRatio, g.decodeOffsetLow);
  SampleDecoder redNormal(redFactor, rc.offsetLevel, 1.0, rc.decodeOffset);
  SampleDecoder redLowGain(redFactor, rc.offsetLevelLow, rc.lowGainRatio, rc.decodeOffsetLow);
  double greenSum = 0, redSum = 0;
  int greenCount = 0, redCount = 0;
  for (int j = 0; j < n; ++j) {
    const std::uint8_t* p = line + kHeaderBytes + static_cast<std::size_t>(j) * kPixelBytes;
    // A 10-bit integration count from p[0] and the low 2 bits of p[1]; a zero count is treated as
    // 50, which also keeps the decoder from dividing by zero.
    std::uint32_t count = p[0] | ((p[1] & 0x03u) << 8);
    if (count == 0) count = 50;
    const bool greenLow = (p[1] & 0x40) != 0, redLow = (p[1] & 0x80) != 0;
    // Each colour's 24-bit sum is put together from three bytes in this order and multiplied by 4
    // before decoding.
    const std::uint32_t greenRaw = ((std::uint32_t{p[4]} << 16) | (std::uint32_t{p[7]} << 8) | p[6]) * 4;
    const std::uint32_t redRaw = ((std::uint32_t{p[3]} << 16) | (std::uint32_t{p[2]} << 8) | p[5]) * 4;
    const std::uint32_t gv = greenLow ? greenLowGain(greenRaw, count) : greenNormal(greenRaw, count);
    const std::uint32_t rv = redLow ? redLowGain(redRaw, count) : redNormal(redRaw, count);
    // Backward lines are stored mirrored, so pixel 0 of a backward record lands at index n - 1.
    const int base = backward ? n - 1 - j : j;
    const int gp = base + greenShift;
    // Pixels shifted outside the line are dropped and left out of the DDN mean.
    if (gp >= 0 && gp < n) {
      std::uint32_t& dst = greenSlot[2 * gp];
      // On a backward record in pairs mode, the value already in the slot is averaged with the new
      // one.
      dst = average ? (dst + gv) / 2 : gv;
      greenSum += gv;
      ++greenCount;
    }
    const int rp = base + redShift;
    if (rp >= 0 && rp < n) {
      std::uint32_t& dst = redSlot[2 * rp + 1];
      dst = average ? (dst + rv) / 2 : rv;
      redSum += rv;
      ++redCount;
    }
  }
  // Outside pairs mode, each line adds its mean per colour to its direction's sums, which
  // CloseAndSaveScan compares.
  if (!pairs) {
    const int dir = backward ? 1 : 0;
    m_DDNSum[1][dir] += greenSum / std::max(greenCount, 1);
    ++m_DDNCount[1][dir];
    m_DDNSum[0][dir] += redSum / std::max(redCount, 1);
    ++m_DDNCount[0][dir];
  }
}

// Lead-in lines, and every line after a write failure, are not written, but their slot is still
// cleared.
void CScanDataProc::WriteLine(int row) {
  const int slots = static_cast<int>(m_LineSlots.size());
  if (slots == 0) return;
  std::vector<std::uint32_t>& slot = m_LineSlots[static_cast<std::size_t>(row % slots)];
  if (row >= GetLeadInLines() && !m_bWriteFailed) {
    const std::size_t n = m_GreenLine.size();
    // Separates the interleaved slot into the two colour lines.
    for (std::size_t p = 0; p < n; ++p) {
      m_GreenLine[p] = slot[2 * p];
      m_RedLine[p] = slot[2 * p + 1];
    }
    try {
      // A channel without a file is skipped.
      const auto add = [this](int file, const std::vector<std::uint32_t>& values) {
        if (TiffHandler* f = m_Tiff.GetTiffByChannel(file)) f->AddScanline(values.data());
      };
      // With two channels, red goes to file 0 and green to file 1, and the decimated set repeats
      // them in files 2 and 3; with one channel, file 0's colour goes to file 0 and file 1.
      if (m_nChannels == 2) {
        add(0, m_RedLine);
        add(1, m_GreenLine);
        if (m_bDecimatedSet) {
          add(2, m_RedLine);
          add(3, m_GreenLine);
        }
      } else {
        const auto& values = m_bFileZeroGreen ? m_GreenLine : m_RedLine;
        add(0, values);
        if (m_bDecimatedSet) add(1, values);
      }
    } catch (const std::string& text) {
      LogError("%s", text.c_str());
      m_bWriteFailed = true;
      AbortPort("<CScanDataProc::DoProcessLines>");
      Send(kScanDataFailed, kDataStatusWriteFailed);
    }
  }
  // A slot holds the next line's red ahead of time; whatever a line leaves must not reach
  // the line that uses the slot next.
  std::fill(slot.begin(), slot.end(), 0u);
}

// ---------------------------------------------------------------- closing

int CScanDataProc::CloseAndSaveScan() {
  while (!m_bWriteDone) (void)m_WriteDoneEvent.wait(1000ms);  // the flag decides

  // Only a scan without a line past its lead-in leaves nothing to keep. An abort takes
  // nothing from what was written, whatever form the files take (one merged image, or
  // channels split and rotated): a scan whose every line arrived is whole, one cut short
  // is kept as the partial image it is.
  const int leadIn = GetLeadInLines();
  // With lead-in 5 and 5 lines written, nothing past the lead-in exists, so the files are removed
  // and -1 is returned.
  m_bImageRemoved = !m_bScanStarted || m_nLinesWritten <= leadIn;
  if (m_bImageRemoved) {
    m_Tiff.CloseAndRemoveScan();
    m_bScanStarted = false;
    return -1;
  }

  int noDdnCorrection = 0;
  int ddn[2] = {0, 0};
  // Pairs mode saves with 1 x 2 binning and no DDN correction.
  if (m_bAveragedPair || m_nLineResolution == 10) {
    m_Tiff.SetBinning(1, 2);
    noDdnCorrection = 1;
  } else {
    const char* names[2] = {"Red", "Green"};
    for (int c = 0; c < 2; ++c) {
      // A channel without lines of one direction has no offset to measure.
      const double odd = m_DDNCount[c][1] > 0 ? m_DDNSum[c][1] / m_DDNCount[c][1] : 0.0;
      const double even = m_DDNCount[c][0] > 0 ? m_DDNSum[c][0] / m_DDNCount[c][0] : 0.0;
      ddn[c] =
          m_DDNCount[c][0] > 0 && m_DDNCount[c][1] > 0 ? static_cast<int>(std::floor(odd - even + 0.5)) : 0;
      LogInfo(
          "<CScanDataProc::CloseAndSaveScan> %s Scan image has DDN noise of OddRowAve = %.1f, EvenRowAve = "
          "%.1f",
          names[c], odd, even);
    }
    // A single-channel scan takes the DDN of the colour it wrote.
    if (m_nChannels == 2)
      m_Tiff.SetScanDDNInfo(ddn[0], ddn[1]);
    else
      m_Tiff.SetScanDDNInfo(m_bFileZeroGreen ? ddn[1] : ddn[0], 0);
  }
  // The same DDN choice is passed again to the save.
  const int ddn1 = m_nChannels == 2 ? ddn[0] : (m_bFileZeroGreen ? ddn[1] : ddn[0]);
  const int ddn2 = m_nChannels == 2 ? ddn[1] : 0;
  // Cleared before the save, so HasEveryLine is false once a scan has been closed.
  m_bScanStarted = false;
  const int result =
      m_Tiff.CloseAndSaveScan(m_bCompress ? 1 : 0, noDdnCorrection, ddn1, ddn2, m_bSplitAndRotate);
  // A save that returns nonzero is reported as a write failure, and the result is passed back.
  if (result != 0) Send(kScanDataFailed, kDataStatusWriteFailed);
  return result;
}

// Waits for the write thread so that no line is still being written into files that are about to
// be removed.
void CScanDataProc::CloseAndRemoveScan() {
  while (!m_bWriteDone) (void)m_WriteDoneEvent.wait(1000ms);  // the flag decides
  m_bScanStarted = false;
  m_Tiff.CloseAndRemoveScan();
}

}  // namespace lumetra::run
