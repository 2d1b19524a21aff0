/*
 * Implements the scanner device. The constructor builds its motors, stages, DSPs, scan object,
 * autoloader and four channels. It keeps the scanner state, and GetShownState and GetStatusMsg
 * derive from it the state and text a client sees, with connection-manager facts taken into
 * account. Each command is one line sent under the comm lock, with its hexadecimal reply parsed;
 * any failure is thrown as an int id. Runtime codes are turned into ids by TranslateRuntimeError,
 * which may query the instrument again. Identity reads from flash and the PMT calibration steps
 * are handed to the flash object and to CPMTCalibration.
 */
#include "devices/Scanner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "Jotwell/Logger.h"
#include "Jotwell/ServiceTexts.h"
#include "devices/DeviceErrors.h"
#include "devices/DeviceUtil.h"
#include "devices/PMTCalibration.h"
#include "link/ErrorIds.h"
#include "link/MessageTable.h"
#include "platform/text.h"

using namespace movrak;

namespace {

// Characters read as the raw status after "setledmode", and the size of Peek's value buffer (one
// more for its terminating zero).
constexpr int kRawReply = 200;
// Characters of raw status read after "poke" and "peek".
constexpr int kStatusChars = 3;
// Runtime code that TranslateSpecial handles by reading and logging the slow stage position.
constexpr int kSlowStageTimeoutCode = 20;
// Highest channel ReadDiagADC accepts; channels run 0 to 15.
constexpr int kMaxDiagChannel = 15;

// Hook that PumpWaitingMessages calls. It is atomic so any thread may set it; null makes pumping
// do nothing.
std::atomic<MessagePumpHook> g_messagePump{nullptr};

// Translations in progress on this thread: a command sent while translating is not
// translated specially again, so a failing follow-up cannot start another follow-up.
thread_local int t_translationDepth = 0;

// Raises the thread's translation depth for as long as TranslateSpecial runs, and lowers it on
// return or throw. A nested TranslateRuntimeError therefore returns the plain code.
struct TranslationScope {
  TranslationScope() { ++t_translationDepth; }
  ~TranslationScope() { --t_translationDepth; }
  TranslationScope(const TranslationScope&) = delete;
  TranslationScope& operator=(const TranslationScope&) = delete;
};

}  // namespace

// ---- free functions ------------------------------------------------------------------------

bool IsTarselBarcode(const char* barcode, const char* format) {
  // A format starting with '7' and a barcode of digits only are required. The barcode must then be
  // 12 digits beginning "25" or 14 digits beginning "16". Example: "250000000001" with format "7"
  // is true; the same digits with "16" in front of 10 more are false. An empty barcode fails both
  // lengths.
  if (!barcode || !format || format[0] != '7') return false;
  const std::size_t length = std::strlen(barcode);
  for (std::size_t i = 0; i < length; ++i)
    if (barcode[i] < '0' || barcode[i] > '9') return false;
  return (length == 12 && std::strncmp(barcode, "25", 2) == 0) ||
         (length == 14 && std::strncmp(barcode, "16", 2) == 0);
}

// Returns the hook it replaces, so a caller can put it back later.
MessagePumpHook SetMessagePumpHook(MessagePumpHook hook) { return g_messagePump.exchange(hook); }

void PumpWaitingMessages() {
  // The hook is loaded once, so a concurrent change cannot clear it between the test and the call.
  if (const MessagePumpHook pump = g_messagePump.load()) pump();
}

// ---- CInstrument -----------------------------------------------------------------------------

CInstrument::CInstrument() : m_Comm(this), m_Flash(this) {}

CInstrument::~CInstrument() = default;

// ---- CScanner: construction and state ---------------------------------------------------------

CScanner::CScanner() {
  // The stages, motors, DSPs and scan object are built before the autoloader, which is handed
  // references to all of them.
  m_pSlowStage = std::make_unique<CStage>(this, kSlowStageMotor, 0x2000001, 101, "Slow Stage", "MinStagePos",
                                          "MaxStagePos");
  m_pVCStage = std::make_unique<CStage>(this, kVCStageMotor, 0x4000001, 102, "Voice Coil Stage", "", "");
  m_pAFMotor = std::make_unique<CMotor>(this, kAFMotor, 0x5000001, 103, "Autofocus Voice Coil");
  m_pCarousel = std::make_unique<CCarousel>(this, kALCarousel, 0x6000001, 105, "Autoloader Carousel",
                                            "ALCarouselNumSlots");
  m_pArm = std::make_unique<CArm>(this, kALArm, 0x6000002, 106, "Autoloader Arm");
  m_pScanDSP = std::make_unique<CScanDSP>(this, kScan, "Scan DSP");
  m_pVCStageDSP = std::make_unique<CDSP>(this, kVCStage, "VC Stage DSP");
  m_pAFDSP = std::make_unique<CDSP>(this, kVCAF, "Autofocus DSP");
  // CScanObj throws 625 without a scanner; here it always gets this object.
  m_pScanObj = std::make_unique<CScanObj>(this);
  m_pAutoloader =
      std::make_unique<CAutoloader>(AutoloaderDevices{m_Comm, m_Flash, *m_pSlowStage, *m_pVCStage,
                                                      *m_pAFMotor, *m_pCarousel, *m_pArm, *m_pScanObj},
                                    *this);
  static const char* const kColours[] = {"Red", "Green", "Purple", "Yellow"};
  static const char* const kKeys[] = {"PMT1", "PMT2", "PMT3", "PMT4"};
  // Channels 0 to 3 get a colour and key each; GetChannel accepts exactly this range.
  for (int i = 0; i < 4; ++i)
    m_Channels[static_cast<std::size_t>(i)].Configure(this, i, kColours[i], kKeys[i]);
  // The first slot is left null; the others are the scan, voice coil stage and autofocus DSPs.
  m_DSPs = {nullptr, m_pScanDSP.get(), m_pVCStageDSP.get(), m_pAFDSP.get()};
}

// The status thread is stopped in the body, before any member it may use is destroyed.
CScanner::~CScanner() { ShutdownStatusThread(); }

// Values outside the listed states are named "Unknown" rather than rejected.
const char* CScanner::GetStateName(int state) {
  switch (state) {
    case kStateError:
      return "Error";
    case kStateOffline:
      return "Offline";
    case kStateInitializing:
      return "Initializing";
    case kStateReady:
      return "Ready";
    case kStateBrowsing:
      return "Browsing Carousel";
    case kStateWarming:
      return "Lasers Warming";
    case kStateLasersOff:
      return "Lasers Off";
    case kStateCalibLasers:
      return "Calibrating Laser Power";
    case kStateCarouselRun:
      return "Carousel Running";
    default:
      return "Unknown";
  }
}

void CScanner::OnConnectionLost(int error) {
  // A loss met while already in error keeps the first error id and text.
  if (m_eState == kStateError) return;  // the first error is the one shown
  LogError("The connection to the scanner is lost (%d): going to error state.", error);
  // The error id and status text are set before the state, so the switch to Error comes with its
  // id already in place.
  SetErrorId(error);
  SetStatusMsgId(kStatusMsgBase + kStateError);
  SetScannerState(kStateError);
}

void CScanner::OnChannelOpened() {
  // The state was left by the last instrument open, or by calls with none open: it stands only
  // for an instrument that kept the set-up this process made. Any other awaits its
  // initialisation, as does one whose last initialisation failed.
  if (m_eState != kStateError && m_Comm.KeptSetUpHere()) return;
  SetErrorId(0);
  SetStatusMsgId(kStatusMsgBase + kStateOffline);
  SetScannerState(kStateOffline);
}

void CScanner::SetScannerState(tagScannerState state) {
  LogDebug(1, "Scanner State is: %s", GetStateName(state));
  m_eState = state;
  // The lasers are told on every call with Warming, even one that repeats the current state.
  if (state == kStateWarming) m_Lasers.OnEnterWarming();
}

tagScannerState CScanner::GetShownState() {
  const tagScannerState state = m_eState;
  // An instrument the manager does not list is lost, whether or not a call met it yet.
  if (state != kStateError && state != kStateOffline && m_Comm.IsInstrumentUnlisted()) return kStateError;
  // A restart the state does not show yet: the status thread initialises the scanner by itself;
  // without it (a client that initialises with InitializeSync), the scanner awaits its user's
  // initialisation, and saying "Initializing" would have that user wait for nothing.
  if ((state == kStateReady || state == kStateWarming) && m_Comm.IsRestartPending())
    return m_bStatusThreadRunning && IsInitAsked() ? kStateInitializing : kStateOffline;
  return state;
}

namespace {
// The texts of the scanner's states other than Initializing, which its steps' texts follow.
bool IsOtherStateText(unsigned id) {
  // Relies on the state values lying in order from Error to CalibLasers, so their texts form one
  // id range.
  return id >= CScanner::kStatusMsgBase + kStateError && id <= CScanner::kStatusMsgBase + kStateCalibLasers &&
         id != CScanner::kStatusMsgBase + kStateInitializing;
}
}  // namespace

std::string CScanner::GetStatusMsg() {
  // Example: stored Ready, a restart pending and no status thread. The shown state is Offline, the
  // Offline text is used, and the stored message id is left as it was.
  const tagScannerState state = GetShownState();
  // While initialising, the step texts stay; a restart shown before the status thread met it
  // has none yet.
  unsigned id = m_nStatusMsgId;
  if (state != m_eState)
    id = kStatusMsgBase + static_cast<unsigned>(state);
  else if (state != kStateInitializing)
    m_nStatusMsgId = id = kStatusMsgBase + static_cast<unsigned>(state);
  else if (IsOtherStateText(id))
    // The state changed to Initializing before any step gave its text (a restart met while
    // ready, an initialisation that cannot begin yet): the text of the state before it
    // ("Scanner ready.") would contradict the state.
    id = kStatusMsgBase + kStateInitializing;
  std::string text;
  // A text id with no message loaded gives a fixed fallback rather than an empty line.
  if (!LoadMessageString(static_cast<int>(id), text)) text = "Unknown status message";
  if (state == kStateError) {
    // Shown lost before anything met the loss: the lost connection's text.
    const int errorId = state != m_eState ? kErrConnectionLost : m_nErrorId.load();
    std::string error;
    // A zero id or one with no message text adds no second line.
    if (errorId != 0 && LoadMessageString(errorId, error)) text += "\r\n" + error;
  } else if (m_bManagerAway) {
    // Commands still reach the instrument, but nothing else does (reboot and laser events,
    // a second application's refusal): the operator should know, on a line of its own below
    // the state. An error's text stands alone: it says what matters more.
    text += "\r\n";
    text += zeva::kConnectionManagerNotRunning;
  }
  return text;
}

CMotor* CScanner::GetMotor(int motorId) {
  // An unknown id returns null, so callers must check before use.
  switch (motorId) {
    case kSlowStageMotor:
      return m_pSlowStage.get();
    case kVCStageMotor:
      return m_pVCStage.get();
    case kAFMotor:
      return m_pAFMotor.get();
    case kALCarousel:
      return m_pCarousel.get();
    case kALArm:
      return m_pArm.get();
    default:
      return nullptr;
  }
}

CChannel* CScanner::GetChannel(int channel) {
  // Any channel outside 0 to 3 gives null.
  return channel >= 0 && channel < 4 ? &m_Channels[static_cast<std::size_t>(channel)] : nullptr;
}

// ---- error translation ------------------------------------------------------------------------

int CScanner::TranslateDSPError(unsigned code) {
  // Zero stays zero, meaning success; for example code 5 becomes kDspErrorBase + 5.
  return code == 0 ? 0 : kDspErrorBase + static_cast<int>(code);
}

int CScanner::TranslateRuntimeError(unsigned code) {
  if (code == 0) return 0;
  const int plain = kRuntimeStatusBase + static_cast<int>(code);
  // While a translation is already running on this thread, the plain code is returned with no
  // further instrument query.
  if (t_translationDepth > 0) return plain;
  TranslationScope scope;
  return TranslateSpecial(code);
}

int CScanner::TranslateSpecial(unsigned code) {
  const int plain = kRuntimeStatusBase + static_cast<int>(code);
  switch (code) {
    case 3:
    // Example: the scan DSP's last result is 7, so kDspErrorBase + 7 is returned. A negative or
    // zero result, or a throw, leaves the plain runtime code.
    case 8: {
      // The scan DSP says what went wrong; without a result of its own the code stands.
      try {
        const int result = m_pScanDSP->GetLastResult();
        if (result < 0) return plain;
        const int id = TranslateDSPError(static_cast<unsigned>(result));
        return id != 0 ? id : plain;
      } catch (int) {
        return plain;
      }
    }
    case kSlowStageTimeoutCode: {
      char position[200] = {};
      int read = 0;
      // Reads one more line from the link, the position, and strips its trailing line ends and
      // zeros before logging.
      m_Comm.ReadString(position, 199, &read);
      // The count is clamped so a negative or overlong read cannot reach past the 199 characters
      // the buffer holds.
      std::string text(position, static_cast<std::size_t>(std::clamp(read, 0, 199)));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
        text.pop_back();
      LogDebug(1, "Slow Stage Timeout.  Position is: %s", text.c_str());
      return plain;
    }
    case 43:
    case 44:
      // Returns the stage or autofocus id from the extended status. For a temperature monitor
      // failure it first logs PIC status 2 or 3; any throw there falls back to the plain code.
      try {
        const int id = GetDSPExtendedStatus();
        if (id == kErrFastStageTempMonitor)
          LogError("Fast stage temperature monitor failure, PIC status = 0x%x.", GetPICStatus(2));
        else if (id == kErrAutofocusTempMonitor)
          LogError("Autofocus stage temperature monitor failure, PIC status = 0x%x.", GetPICStatus(3));
        return id;
      } catch (int) {
        return plain;
      }
    default:
      return plain;
  }
}

// ---- instrument commands -------------------------------------------------------------------------

std::string CScanner::Command(const std::string& line, const char* failure) {
  // The lock covers only the exchange; logging and throwing happen after it is released. The
  // returned text is the reply after its status.
  std::string rest;
  int error = 0;
  {
    CCommLock lock(m_Comm);
    error = Exchange(m_Comm, line, &rest);
  }
  if (error != 0) {
    // The failure text is a format taking the error number with %d.
    if (failure) LogDebug(1, "%s", FormatText(failure, error).c_str());
    throw error;
  }
  return rest;
}

namespace {
// A hexadecimal value that must be there (512 when it is not).
std::uint32_t HexValue(const std::string& rest) {
  const auto v = platform::parseLeadingHex(rest);
  // A reply with no leading hexadecimal value is thrown as kErrUnknown.
  if (!v) throw kErrUnknown;
  return *v;
}
}  // namespace

bool CScanner::IsInstrumentReady() {
  // Polls up to kReadyPolls times, pumping waiting messages before each poll. The instrument is
  // ready when the poll's low byte is zero.
  for (int i = 0; i < kReadyPolls; ++i) {
    PumpWaitingMessages();
    if ((m_Comm.SerialPoll() & 0xFF) == 0) return true;
  }
  return false;
}

void CScanner::Poke(const char* address, const char* value) {
  LogDebug(5, "Poke():  Address: %s   Value: %s", address ? address : "", value ? value : "");
  // Both arguments are checked as single tokens before anything is sent, since they are joined
  // into one space-separated line.
  if (!IsSingleToken(address) || !IsSingleToken(value)) throw kErrBadParameter;
  int error = 0;
  {
    CCommLock lock(m_Comm);
    // Throwing inside the block releases the lock through the CCommLock destructor.
    if (!IsInstrumentReady()) throw kErrNotReady;
    const std::string line = FormatText("%s %s %s\n", "poke", address, value);
    int written = 0;
    error = m_Comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(m_Comm, kStatusChars);
  }
  if (error != 0) throw error;
}

unsigned char CScanner::Peek(const char* address) {
  LogDebug(5, "Peek():  Address: %s", address ? address : "");
  if (!IsSingleToken(address)) throw kErrBadParameter;
  // 0xFF is returned when the reply holds no parsable value.
  unsigned char result = 0xFF;
  int error = 0;
  {
    CCommLock lock(m_Comm);
    if (!IsInstrumentReady()) throw kErrNotReady;
    const std::string line = FormatText("%s %s\n", "peek", address);
    int written = 0;
    error = m_Comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(m_Comm, kStatusChars);
    if (error == 0) {
      char value[kRawReply + 1] = {};
      int read = 0;
      // At most kRawReply characters are read, so the extra byte keeps the buffer zero-terminated.
      error = m_Comm.ReadString(value, kRawReply, &read);
      read = std::clamp(read, 0, kRawReply);
      // The value, without the reply's line end.
      if (error == 0 && read > 0) {
        if (const auto v =
                platform::parseLeadingHex(std::string_view(value, static_cast<std::size_t>(read - 1))))
          result = static_cast<unsigned char>(*v);
      }
    }
  }
  if (error != 0) {
    LogDebug(1, "Peek failed with error %d", error);
    throw error;
  }
  LogDebug(5, "Peek():  Result: 0x%X", static_cast<unsigned>(result));
  return result;
}

void CScanner::SetLEDs(unsigned char green, unsigned char yellow, unsigned char red, unsigned char mode) {
  // The mode is sent but not logged.
  LogDebug(1, "SetLEDs():  green: %d  yellow: %d  red: %d", green, yellow, red);
  int error = 0;
  {
    CCommLock lock(m_Comm);
    const std::string line =
        FormatText("%s 0x%x 0x%x 0x%x 0x%x\n", "setledmode", static_cast<unsigned>(green),
                   static_cast<unsigned>(yellow), static_cast<unsigned>(red), static_cast<unsigned>(mode));
    int written = 0;
    error = m_Comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    if (error == 0) error = ReadRawStatus(m_Comm, kRawReply);
  }
  if (error != 0) throw error;
}

// Only logs; the three values are ignored.
void CScanner::SetADC(long, long, long) { LogDebug(1, "CScanner::SetADC() function is not for C scanner"); }

std::uint32_t CScanner::ReadDiagADC(unsigned char channel) {
  LogDebug(5, "ReadDiagADC():  Channel: %u", static_cast<unsigned>(channel));
  // Example: channel 15 is sent as "readdiagadc 0xF"; channel 16 is refused before the lock is
  // taken.
  if (channel > kMaxDiagChannel) throw kErrInvalidDiagChannel;
  const std::uint32_t value =
      HexValue(Command(FormatText("%s 0x%X\n", "readdiagadc", static_cast<unsigned>(channel)), nullptr));
  LogDebug(5, "ReadDiagADC():  Channel: %u  Value: %u", static_cast<unsigned>(channel), value);
  return value;
}

std::uint16_t CScanner::ReadPSDVal() {
  LogDebug(5, "ReadPSDVal()");
  // Only the low 16 bits of the reply's value are kept.
  const auto value = static_cast<std::uint16_t>(HexValue(Command(FormatText("%s\n", "psdval"), nullptr)));
  LogDebug(5, "ReadPSDVal():  Value: 0x%X", static_cast<unsigned>(value));
  return value;
}

void CScanner::FlushDMALatch() {
  LogDebug(5, "FlushDMALatch()");
  int error = 0;
  {
    CCommLock lock(m_Comm);
    const std::string line = FormatText("%s\n", "flushdmalatch");
    int written = 0;
    error = m_Comm.WriteString(line.data(), static_cast<int>(line.size()), &written);
    int status = 0;
    std::string rest;
    if (error == 0) error = m_Comm.ReadResponse(&status, rest);
    // Whatever the instrument answers short of success means the latch was not flushed;
    // a link failure stays what it is.
    if (error == 0 && status != 0) error = kErrFlushDMA;
  }
  if (error != 0) throw error;
}

int CScanner::GetDSPExtendedStatus() {
  LogDebug(5, "GetDSPExtendedStatus()");
  std::string rest;
  try {
    rest = Command(FormatText("%s\n", "dspextstatus"), nullptr);
  } catch (int e) {
    LogDebug(1, "GetDSPExtendedStatus failed with error: 0x%x", static_cast<unsigned>(e));
    throw;
  }
  // The reply is "dsp,status" in hexadecimal. Example: the voice coil stage DSP with status 5
  // gives kStageStatusBase + 5.
  const auto comma = rest.find(',');
  const auto dsp = platform::parseLeadingHex(rest);
  const auto status =
      comma == std::string::npos ? std::nullopt : platform::parseLeadingHex(rest.substr(comma + 1));
  // A reply missing either value is thrown as kErrUnknown.
  if (!dsp || !status) {
    LogDebug(1, "GetDSPExtendedStatus failed with error: 0x%x", static_cast<unsigned>(kErrUnknown));
    throw kErrUnknown;
  }
  LogDebug(1, "DSP extended status:  DSP: %s  Status: 0x%x", *dsp == kVCStage ? "Fast Stage" : "Autofocus",
           *status);
  if (*dsp == kVCStage) return kStageStatusBase + static_cast<int>(*status);
  if (*dsp == kVCAF) return kAutofocusStatusBase + static_cast<int>(*status);
  // Any other DSP is returned, not thrown, as kErrUnexpectedDSP.
  return kErrUnexpectedDSP;
}

std::uint32_t CScanner::GetPICStatus(int n) {
  LogDebug(5, "GetPICStatus():  %d", n);
  try {
    return HexValue(Command(FormatText("%s %d\n", "getpicstatus", n), nullptr));
  } catch (int e) {
    LogDebug(1, "GetPICStatus failed with error: 0x%x", static_cast<unsigned>(e));
    throw;
  }
}

namespace {

// One version line "L,h,h,h,field,text": false when it is not of that form.
bool ParseVersionLine(std::string_view line, std::string& version, std::string& field) {
  // Example: "R,1,a,3,X,build" gives version "Version R.1.10.3 build" and field "X". An empty
  // field or text, or a number that is not hex, gives false.
  if (line.size() < 2 || line[1] != ',') return false;
  const char letter = line[0];
  line.remove_prefix(2);
  unsigned numbers[3];
  for (unsigned& n : numbers) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return false;
    const auto v = platform::parseLeadingHex(line.substr(0, comma));
    if (!v) return false;
    n = *v;
    line.remove_prefix(comma + 1);
  }
  const auto comma = line.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  field.assign(line.substr(0, comma));
  const std::string text(line.substr(comma + 1));
  if (text.empty()) return false;
  version = FormatText("Version %c.%u.%u.%u %s", letter, numbers[0], numbers[1], numbers[2], text.c_str());
  return true;
}

// The reply's lines, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on '\n' and drops a '\r' before it. A final '\n' adds no empty line, but empty lines
  // between two '\n' are kept; empty text gives no lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void CScanner::GetFWVersion(std::string& bootVersion, std::string& bootField, std::string& runtimeVersion,
                            std::string& runtimeField, std::uint32_t* ramSize) {
  LogDebug(5, "GetFWVersion()");
  const char* failure = "GetFWVersion returned error: %d";
  const std::string rest = Command(FormatText("%s\n", "getversioninfo"), failure);
  LogDebug(5, "Firmware Version String is %s", rest.c_str());
  const auto lines = Lines(rest);
  std::string boot, bootF, runtime, runtimeF;
  // The reply needs three lines: boot, runtime and a hexadecimal RAM size. Lines after the third
  // are ignored.
  const bool ok = lines.size() >= 3 && ParseVersionLine(lines[0], boot, bootF) &&
                  ParseVersionLine(lines[1], runtime, runtimeF) &&
                  platform::parseLeadingHex(lines[2]).has_value();
  if (!ok) {
    LogDebug(1, failure, kErrUnknown);
    throw kErrUnknown;
  }
  // The outputs are written only after every line has parsed, so a failure leaves the caller's
  // strings as they were.
  bootVersion = boot;
  bootField = bootF;
  runtimeVersion = runtime;
  runtimeField = runtimeF;
  if (ramSize) *ramSize = *platform::parseLeadingHex(lines[2]);
}

void CScanner::GetDSPVersion(std::array<std::string, 3>& versions, std::array<std::string, 3>& fields) {
  LogDebug(5, "GetDSPVersion()");
  const char* failure = "GetDSPVersion returned error: %d";
  const std::string rest = Command(FormatText("%s\n", "getdspversioninfo"), failure);
  LogDebug(5, "DSP Version String is %s", rest.c_str());
  const auto lines = Lines(rest);
  std::array<std::string, 3> v, f;
  bool ok = lines.size() >= 3;
  // Stops at the first of the three DSP lines that fails to parse, and none of the outputs are
  // written then.
  for (std::size_t i = 0; ok && i < 3; ++i) ok = ParseVersionLine(lines[i], v[i], f[i]);
  if (!ok) {
    LogDebug(1, failure, kErrUnknown);
    throw kErrUnknown;
  }
  versions = v;
  fields = f;
}

std::uint32_t CScanner::ReadAutoloaderSensor() {
  LogDebug(5, "ReadAutoloaderSensor()");
  const std::uint32_t value =
      HexValue(Command(FormatText("%s\n", "readalsensor"), "Sensor read returned error: %d"));
  LogDebug(5, "Sensor read back value: 0x%X", value);
  return value;
}

bool CScanner::IsDoorClosed() {
  LogDebug(5, "IsDoorClosed()");
  return HexValue(Command(FormatText("%s\n", "doorclosed"), "IsDoorClosed failed with error: %d")) == 1;
}

void CScanner::LockDoor() {
  LogDebug(5, "LockDoor()");
  LogInfo("Locking Door");
  Command(FormatText("%s\n", "lockdoor"), "LockDoor failed with error: %d");
}

void CScanner::UnLockDoor() {
  LogDebug(5, "UnLockDoor()");
  LogInfo("Unlocking Door");
  Command(FormatText("%s\n", "unlockdoor"), "UnLockDoor failed with error: %d");
}

void CScanner::PrepareBarcodeReader() {
  LogDebug(5, "PrepareBarcodeReader()");
  Command(FormatText("%s\n", "preparebcr"), "PrepareBarcodeReader failed with error: %d");
}

std::string CScanner::ReadBarcode() {
  LogDebug(5, "ReadBarcode()");
  // Cleared before the command, so a failing read leaves the check at 0.
  m_nBarcodeCheck = 0;
  const std::string rest = Command(FormatText("%s\n", "readbarcode"), "ReadBarcode failed with error: %d");
  LogDebug(4, "Barcode read: %s", rest.c_str());
  // The split is at the last comma: text before it is the barcode, text after it the format.
  // Without a comma both are empty and the result is not a Tarsel barcode. Example:
  // "250000000001,7" gives a Tarsel barcode.
  const auto comma = rest.rfind(',');
  const std::string format = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  const std::string barcode = comma == std::string::npos ? std::string() : rest.substr(0, comma);
  const bool ours = IsTarselBarcode(barcode.c_str(), format.c_str());
  m_nBarcodeCheck = ours ? 1 : 0;
  LogDebug(4, "Barcode: %s  Format: %s IsTarselBarcode: %d", barcode.c_str(), format.c_str(), ours ? 1 : 0);
  if (!ours)
    LogDebug(1, "Barcode = %s, format = %s [non-Tarsel barcode]", barcode.c_str(),
             format.empty() ? "???" : format.substr(0, 1).c_str());
  return barcode;
}

void CScanner::BarcodeReaderLaserControl(bool on) {
  LogDebug(5, "BarcodeReaderLaserControl()");
  Command(FormatText("%s %d\n", "bcrlasercontrol", on ? 1 : 0),
          "BarcodeReaderLaserControl failed with error: %d");
  LogInfo("Turned Barcode Reader Light %s", on ? "ON" : "OFF");
}

// ---- serial number and model ---------------------------------------------------------------------

std::optional<std::string> CScanner::ReadIdentity(const char* key, bool& busy) {
  // busy is set when the comm lock cannot be taken, and no read is tried then.
  busy = !m_Comm.LockComm();
  if (busy) return std::nullopt;
  std::optional<std::string> value;
  try {
    value = m_Flash.GetString(key);
  } catch (int e) {
    m_Comm.UnlockComm();
    if (e != kErrNoSuchFlashKey) throw;
    return std::nullopt;
  }
  m_Comm.UnlockComm();
  return value;
}

std::string CScanner::GetSerialNumber() {
  bool busy = false;
  // Three outcomes: the flash value, "unavailable" while the comm is busy, or the loaded message
  // text (with a literal fallback) when no serial is stored.
  if (auto serial = ReadIdentity("InstSerialNum", busy)) return *serial;
  if (busy) return "unavailable";
  LogWarning("No serial number set in FLASH for this instrument");
  std::string text;
  return LoadMessageString(107, text) ? text : "Unknown Serial number";
}

std::string CScanner::GetModel() {
  bool busy = false;
  if (auto model = ReadIdentity("Model", busy)) {
    // Each successful read is cached, so a later busy read returns the last model known.
    m_strModel = *model;
    return *model;
  }
  if (busy) return m_strModel;  // the last one known
  LogWarning("No model set in FLASH for this instrument");
  std::string text;
  return LoadMessageString(108, text) ? text : "Unknown scanner model";
}

// ---- PMT calibration -------------------------------------------------------------------------

unsigned CScanner::CalculatePMTVoltage(int channel, double ratio, unsigned referenceVoltage) {
  // Each call builds a fresh bench over the flash, channels, data port and scan object, and
  // CPMTCalibration does the work on it.
  CInstrumentPMTBench bench(m_Flash, m_Channels, m_DataPort, *m_pScanObj);
  return CPMTCalibration(bench).CalculatePMTVoltage(channel, ratio, referenceVoltage);
}

void CScanner::CalibratePMT(int channelMask, unsigned pixelSizeX, double ratioRed, double ratioGreen,
                            unsigned fullVoltRed, unsigned fullVoltGreen, unsigned& newVoltRed,
                            unsigned& newVoltGreen, int& badCalibration, float /*laserCompensationRed*/,
                            float /*laserCompensationGreen*/) {
  CInstrumentPMTBench bench(m_Flash, m_Channels, m_DataPort, *m_pScanObj);
  // The two laser compensation arguments are not passed on.
  CPMTCalibration(bench).Calibrate(channelMask, pixelSizeX, ratioRed, ratioGreen, fullVoltRed, fullVoltGreen,
                                   newVoltRed, newVoltGreen, badCalibration);
}

void CScanner::SetDarkSubtractionValue(double redMean, double greenMean, std::int32_t& redValue,
                                       std::int32_t& greenValue) {
  CInstrumentPMTBench bench(m_Flash, m_Channels, m_DataPort, *m_pScanObj);
  // The bench converts the two dark means into the values returned through redValue and
  // greenValue.
  CPMTCalibration(bench).SetDarkSubtractionValue(redMean, greenMean, redValue, greenValue);
}
