/*
 * Converts laser power between milliwatts and photodiode or set-point counts, switches the red and
 * green lasers, follows their warm-up, and runs calibration and min/max tests through the scan
 * data port. Numbers come from instrument FLASH through LaserFlashValue, and three conversion
 * factors are loaded lazily into atomic members by EnsureLaserPowerFactors before any conversion.
 * LaserWarmingUpStatus is polled through CheckLaserWarmingUpStatus, and it shares process-wide
 * atomics with ResetLaserWarmUpValues and OnEnterWarming. When red power needs adjusting it calls
 * CheckLaserPowerSpec, which calibrates through CalibrateLaser. On a miss it sets the compensation
 * flag in FLASH and tries once more at the derated target cached by GetLaserCalibrationTargets.
 * Failures travel as thrown int error ids, which callers either map to a returned id or rethrow.
 */
#include "devices/Lasers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Pellux/ScanDataPort.h"
#include "devices/DeviceErrors.h"
#include "devices/DeviceUtil.h"
#include "devices/Flash.h"
#include "link/MessageTable.h"
#include "platform/clock.h"

using namespace movrak;

namespace {

constexpr double kDefaultSetPointMWatt = 13.0;
constexpr double kDefaultPDGain = 16;
constexpr double kDefaultMotorSpeed = 150;
// Share of the FLASH set point kept as the calibration target once a laser's compensation flag is
// set in FLASH.
constexpr double kDeratedShare = 0.8;
// Passed as the wait time to both the red and the green calibration commands.
constexpr unsigned short kCalibWaitSec = 120;
constexpr unsigned kDefaultRedRangePct = 10;
constexpr unsigned kDefaultGreenStableSec = 30;
constexpr double kDefaultErraticWatchLevel = 1.0;
// SamplePower takes this many readings kSampleGap apart, so each stability measurement blocks for
// about 5 seconds.
constexpr int kStabilitySamples = 10;
constexpr auto kSampleGap = std::chrono::milliseconds(500);
constexpr auto kGainSettle = std::chrono::milliseconds(1000);
// Distance by which TestRedPDGains moves the red photodiode gain above and below its set point.
constexpr int kGainStep = 10;

// The warm-up values of the process: the registry levels (0 = not read yet), the time the
// green READY bit was first seen (seconds, 0 = not seen), the last red power and the
// erratic-drop watch level. The status thread and automation calls both use them.
std::atomic<unsigned> g_redWarmUpRangePct{0};
std::atomic<unsigned> g_greenReadyStableSec{0};
std::atomic<std::int64_t> g_greenFirstReadySec{0};
std::atomic<double> g_lastRedPower{0};
std::atomic<double> g_erraticWatchLevel{kDefaultErraticWatchLevel};

const char* LaserName(bool red) { return red ? "Red" : "Green"; }

// Falls back to text holding the bare id when the message table has no entry, so a log line always
// names the error somehow.
std::string ErrorText(int id) {
  std::string text;
  return LoadMessageString(id, text) ? text : FormatText("Unknown error: %d", id);
}

// A FLASH text as a number: nullopt unless it is a whole finite number.
std::optional<double> ParseNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // strtod skips leading whitespace and accepts forms such as "1e3"; infinities and NaN are
  // refused here.
  if (end == begin || !std::isfinite(v)) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  // Only trailing whitespace may follow the number: "13.0\r\n" parses as 13, while "13 mW" gives
  // nullopt.
  if (*end != '\0') return std::nullopt;
  return v;
}

// A count of 16 bits from a product: truncated, never wrapped (a negative or undefined
// product gives 0, one beyond the range 65535).
std::uint16_t ToCount16(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return 65535;
  // Truncates toward zero, e.g. 13.0 × 174.5 = 2268.5 gives 2268.
  return static_cast<std::uint16_t>(v);
}

std::int64_t NowSeconds() {
  // Whole seconds since the epoch; only differences of these values are used, so the green stable
  // time has one-second resolution.
  return std::chrono::duration_cast<std::chrono::seconds>(platform::systemNow().time_since_epoch()).count();
}

// A registry level of this process: read once; a value that reads as 0 (or is missing)
// becomes the default, which is written back.
unsigned ReadWarmUpLevel(const char* name, unsigned def) {
  // Opens the scanner key on every call; LaserWarmingUpStatus calls this only while a cached level
  // is still 0.
  CRegEdit reg(HKEY_LOCAL_MACHINE, zeva::kScannerKey);
  unsigned v = reg.ReadUInt(name, 0u);
  if (v == 0) {
    v = def;
    reg.WriteInt(name, v);
  }
  return v;
}

struct PowerSamples {
  // minimum starts at 30.0 and maximum at 0, and each reading in SamplePower narrows them; a
  // reading above 30 mW leaves minimum at 30.
  double average = 0, minimum = 30.0, maximum = 0;
};

}  // namespace

// ---- factors and conversions ---------------------------------------------------------------

double CLasers::LaserFlashValue(const char* key, double def) {
  // A missing key (kErrNoSuchFlashKey) or a text ParseNumber refuses gives def with a log line;
  // any other int thrown by GetString propagates to the caller.
  std::string text;
  try {
    text = m_Flash.GetString(key);
  } catch (int e) {
    if (e != kErrNoSuchFlashKey) throw;
    LogInfo("No FLASH value for %s, using default value of %f", key, def);
    return def;
  }
  const auto v = ParseNumber(text);
  if (!v) {
    LogWarning("Invalid FLASH value for %s (%s), using default value of %f", key, text.c_str(), def);
    return def;
  }
  return *v;
}

void CLasers::LoadLaserPowerFactors() {
  struct Factor {
    const char* key;
    double fallback;
    std::atomic<double>* target;
  };
  // Each entry names its FLASH key, the fallback used when FLASH has no usable value, and the
  // atomic member it fills.
  const Factor factors[] = {{"LaserMWattToSetPointCt_G", 174.5, &m_dGreenSetPointPerMWatt},
                            {"LaserPDCtToMWatt_G", 2228.6, &m_dGreenPDPerMWatt},
                            {"LaserPDCtToMWatt_R", 2920.0, &m_dRedPDPerMWatt}};
  for (const Factor& f : factors) {
    double v = LaserFlashValue(f.key, f.fallback);
    // Powers are divided by these: a factor that is not positive would make every
    // conversion meaningless.
    if (!(v > 0)) {
      LogWarning("Invalid FLASH value for %s (%f), using default value of %f", f.key, v, f.fallback);
      v = f.fallback;
    }
    *f.target = v;
  }
}

void CLasers::EnsureLaserPowerFactors() {
  // Any factor not yet above 0 reloads all three; once all are positive, later calls read no
  // FLASH.
  if (!(m_dGreenSetPointPerMWatt > 0) || !(m_dGreenPDPerMWatt > 0) || !(m_dRedPDPerMWatt > 0))
    LoadLaserPowerFactors();
}

double CLasers::LaserPDFactor(bool bRed) {
  EnsureLaserPowerFactors();
  return bRed ? m_dRedPDPerMWatt : m_dGreenPDPerMWatt;
}

// The raw count is cut to 16 bits first; in milliwatts it is count / factor, e.g. 2920 red counts
// with the fallback factor 2920 give 1.0 mW.
double CLasers::GetLaserPower(bool bRed, bool bInMilliwatts) {
  const auto count = static_cast<std::uint16_t>(m_DataPort.GetLaserPower(bRed));
  return bInMilliwatts ? PDToLaserPower(bRed, count) : count;
}

std::uint16_t CLasers::LaserPowerToPD(bool bRed, double milliwatts) {
  // Inverse of PDToLaserPower, clamped to 0..65535: 13 mW on red with factor 2920 gives 37960
  // counts.
  return ToCount16(milliwatts * LaserPDFactor(bRed));
}

// LaserPDFactor loads the factors first, and LoadLaserPowerFactors replaces any value not above 0
// by a positive fallback, so the divisor is positive.
double CLasers::PDToLaserPower(bool bRed, std::uint16_t count) { return count / LaserPDFactor(bRed); }

// ---- set points and switching ---------------------------------------------------------------------

int CLasers::GetGreenLaserSetPoint() {
  // Turns the green laser on: the set point in mW becomes both a set-point count and the matching
  // photodiode count, e.g. 13 mW gives 2268 and 28971 with the fallback factors. Returns 1 when
  // the port accepted the command.
  EnsureLaserPowerFactors();
  const double setPoint = LaserFlashValue("LaserSetPointMWatt_G", kDefaultSetPointMWatt);
  return m_DataPort.TurnOnGreenLaser(ToCount16(setPoint * m_dGreenSetPointPerMWatt),
                                     ToCount16(setPoint * m_dGreenPDPerMWatt), 0)
             ? 1
             : 0;
}

int CLasers::GetRedLaserSetPoint() {
  // The red gain from FLASH is sent as a count without scaling, next to the photodiode count of
  // the red set point; returns 1 when the port accepted the command.
  EnsureLaserPowerFactors();
  const double gain = LaserFlashValue("LaserPDGainSetPoint_R", kDefaultPDGain);
  const double setPoint = LaserFlashValue("LaserSetPointMWatt_R", kDefaultSetPointMWatt);
  return m_DataPort.TurnOnRedLaser(ToCount16(gain), ToCount16(setPoint * m_dRedPDPerMWatt), 0) ? 1 : 0;
}

int CLasers::ChangeLaserSetPoint(bool bRed, double level, bool bInMilliwatts) {
  if (bRed) {
    LogError("Try to set RED laser's setpoint: Not supported yet!");
    return 0;
  }
  // In milliwatts the level is scaled by the green set-point factor (10 mW becomes 1745 with the
  // fallback); otherwise it is sent as a count, clamped to 16 bits.
  if (bInMilliwatts) EnsureLaserPowerFactors();
  const double factor = bInMilliwatts ? m_dGreenSetPointPerMWatt.load() : 1.0;
  return m_DataPort.ChangeLaserSetPt(ToCount16(level * factor), false) ? 1 : 0;
}

int CLasers::SetOnOffLaserPowers(bool bPowerOn) {
  // Returns 1 when at least one laser accepted its command, and only then moves the scanner to
  // warming or lasers-off. The status message id is the base plus the state's value, so the two
  // enumerations must stay in step.
  bool any = false;
  if (bPowerOn) {
    const int green = GetGreenLaserSetPoint();
    // Both set points are sent even when green fails, so red can still be switched on alone.
    const int red = GetRedLaserSetPoint();
    any = green != 0 || red != 0;
  } else {
    const bool red = m_DataPort.SendLaserPowerOnOffCmd(false, true);
    const bool green = m_DataPort.SendLaserPowerOnOffCmd(false, false);
    any = red || green;
  }
  if (!any) return 0;
  const tagScannerState state = bPowerOn ? kStateWarming : kStateLasersOff;
  m_Host.SetScannerState(state);
  m_Host.SetStatusMsgId(m_nStatusMsgBase + static_cast<unsigned>(state));
  return 1;
}

int CLasers::GetPortCtrlStatus(bool bRed) {
  // Port problems are thrown rather than returned, so 0 means the port answered and that laser's
  // power bit is clear.
  if (!m_DataPort.IsPortOpen()) throw kErrDataPortNotConnected;
  PortCtrlStatus status;
  if (!m_DataPort.GetCtrlStatus(&status)) throw kErrDataPortUnknown;
  return status.IsLaserPwrOn(bRed) ? 1 : 0;
}

void CLasers::CheckLaserPowerOnOffStatus(bool& redPowerOn, bool& greenPowerOn, bool bLogStatus) {
  if (!m_DataPort.IsPortOpen()) throw kErrDataPortNotConnected;
  PortCtrlStatus status;
  if (!m_DataPort.GetCtrlStatus(&status)) throw kErrDataPortUnknown;
  redPowerOn = status.IsLaserPwrOn(true);
  greenPowerOn = status.IsLaserPwrOn(false);
  // The full control status is logged only when a laser is off and the caller asks for it.
  if ((!redPowerOn || !greenPowerOn) && bLogStatus)
    LogDebug(1, "<CheckLaserPowerOnOffStatus> current Keth ctrl status: %s",
             status.GetStatusString(0).c_str());
}

// ---- warm-up ------------------------------------------------------------------------------------------

void CLasers::ResetLaserWarmUpValues() {
  // Clearing these makes the next LaserWarmingUpStatus reread the registry levels and start the
  // green READY wait anew.
  g_redWarmUpRangePct = 0;
  g_greenReadyStableSec = 0;
  g_greenFirstReadySec = 0;
  g_lastRedPower = 0;
  g_erraticWatchLevel = kDefaultErraticWatchLevel;
}

void CLasers::OnEnterWarming() {
  // Unlike ReadWarmUpLevel, this rereads the registry on every entry; a 0, missing or non-finite
  // value is replaced by the default and written back. Clearing g_lastRedPower keeps the first
  // reading of the new warm-up from counting as an erratic drop.
  CRegEdit reg(HKEY_LOCAL_MACHINE, zeva::kScannerKey);
  double level = reg.ReadDouble("RLaserWarmingUpErraticWatchLevel", 0.0);
  if (level == 0 || !std::isfinite(level)) {
    level = kDefaultErraticWatchLevel;
    reg.WriteDouble("RLaserWarmingUpErraticWatchLevel", level);
  }
  g_erraticWatchLevel = level;
  LogDebug(1, "<InitTrunOnRedLaser> Current Red Laser WarmingUp Erratic Watch Level = %.2f", level);
  g_lastRedPower = 0;
}

namespace {

PowerSamples SamplePower(CLasers& lasers, bool red) {
  // Sleeps before each reading, so the first sample comes 500 ms after the call; errors from
  // GetLaserPower propagate to the caller.
  PowerSamples s;
  double sum = 0;
  for (int i = 0; i < kStabilitySamples; ++i) {
    platform::sleepFor(kSampleGap);
    const double p = lasers.GetLaserPower(red, true);
    sum += p;
    s.minimum = std::min(s.minimum, p);
    s.maximum = std::max(s.maximum, p);
  }
  s.average = sum / kStabilitySamples;
  return s;
}

}  // namespace

void CLasers::TestRedPDGains() {
  // Measures the red power at gain+10, then at gain−10 (at least 1), then back at gain: gain 16
  // gives 26, 6 and 16, and gain 5 gives 15, 1 and 5.
  int gain = static_cast<int>(kDefaultPDGain);
  // moved stays false until the first SetHeNePhotodiode, so a failure while reading FLASH or
  // sampling leaves the gain untouched.
  bool moved = false;  // the photodiode is away from its gain
  try {
    // Clamped so that gain + kGainStep still fits the 16-bit value SetHeNePhotodiode takes.
    gain = std::clamp(static_cast<int>(LaserFlashValue("LaserPDGainSetPoint_R", kDefaultPDGain)), 0,
                      65535 - kGainStep);
    const PowerSamples s = SamplePower(*this, true);
    LogInfo(
        "Detected Red laser is ready. Stablilty measuring: Average power = %.2f mWatts [PD = %d], Range = "
        "%.2f "
        "~ %.2f mWatts",
        s.average, static_cast<int>(LaserPowerToPD(true, s.average)), s.minimum, s.maximum);

    // Marks the gain as moved before sending it, waits kGainSettle after a successful set, then
    // returns the raw red count read at that gain.
    const auto setGain = [&](int value, const char* failure) {
      moved = true;
      if (!m_DataPort.SetHeNePhotodiode(static_cast<unsigned short>(value))) {
        LogError(failure, value);
        throw kErrDataPortCommand;
      }
      platform::sleepFor(kGainSettle);
      return static_cast<std::uint16_t>(m_DataPort.GetLaserPower(true));
    };
    std::uint16_t pd =
        setGain(gain + kGainStep, "<LaserWarmingUpStatus> Failed to set Red photodiode value to %d");
    LogDebug(1,
             "<LaserWarmingUpStatus> Tested Red laser power at PDGain+10:  Power = %.2f mWatts [PD = %d], at "
             "PDGain = %d ",
             PDToLaserPower(true, pd), static_cast<int>(pd), gain + kGainStep);
    const int lower = gain <= kGainStep ? 1 : gain - kGainStep;
    pd = setGain(lower, "<LaserWarmingUpStatus> Failed to set Red photodiode value to %d");
    LogDebug(1,
             "<LaserWarmingUpStatus> Tested Red laser power at PDGain-10: Power = %.2f mWatts [PD = %d], at "
             "PDGain = %d",
             PDToLaserPower(true, pd), static_cast<int>(pd), lower);
    pd = setGain(gain, "<LaserWarmingUpStatus> Failed to set Red photodiode value back to %d");
    // Cleared only once the original gain is back, so the catch block restores it only while a
    // test gain may still be set.
    moved = false;
    LogDebug(1,
             "<LaserWarmingUpStatus> Set Red photodiode back to original PDGain: Power = %.2f mWatts [PD = "
             "%d], at "
             "PDGain = %d",
             PDToLaserPower(true, pd), static_cast<int>(pd), gain);
  } catch (int e) {
    // The red power is read through this photodiode: never leave it at a test gain.
    if (moved && !m_DataPort.SetHeNePhotodiode(static_cast<unsigned short>(gain)))
      LogError("<LaserWarmingUpStatus> Failed to set Red photodiode value back to %d", gain);
    // Int errors other than restart refusals are logged and swallowed, so a failed gain test does
    // not stop a ready red laser from counting as ready.
    LogDebug(
        1,
        "<LaserWarmingUpStatus> Failed to test Red laser power level at different PDGain level: error = %d",
        e);
    // A restarted instrument is no ready laser: the check ends with the restart, which the
    // scanner's state follows.
    if (IsRestartRefusal(e)) throw;
  }
}

void CLasers::CheckGreenLaserFaults(const PortCtrlStatus& status) {
  // Each fault keeps its last seen state in a member flag; exchange makes the warning appear once
  // when the bit rises and the reset message once when it falls, not on every poll.
  struct Fault {
    std::atomic<bool>& memory;
    std::uint32_t bit;
    int id;
    const char* reset;
    bool resetIsInfo;
  };
  Fault faults[] = {
      {m_bGreenHSOverTemp, PortCtrlStatus::kLaserHSOverTemp_G, kErrGreenHSOverTemp,
       "<LaserWarmingUpStatus> Green laser heat sink OverTemperature flag got reset", true},
      {m_bGreenOverTemp, PortCtrlStatus::kLaserOverTemp_G, kErrGreenOverTemp,
       "<LaserWarmingUpStatus> Green laser OverTemperature flag got reset", false},
      {m_bGreenOverCurrent, PortCtrlStatus::kLaserOverCurrent_G, kErrGreenOverCurrent,
       "<LaserWarmingUpStatus> Green laser OverCurrent flag got reset", false},
  };
  for (Fault& f : faults) {
    const bool set = (status.dwStatus1 & f.bit) != 0;
    if (set && !f.memory.exchange(true)) {
      LogWarning("<LaserWarmingUpStatus> %s", ErrorText(f.id).c_str());
    } else if (!set && f.memory.exchange(false)) {
      if (f.resetIsInfo)
        LogInfo("%s", f.reset);
      else
        LogWarning("%s", f.reset);
    }
  }
}

void CLasers::LaserWarmingUpStatus(bool& redReady, bool& greenReady, bool reserved, bool bLogLevels) {
  // One poll of the warm-up: switches on whatever is off, then judges green by how long READY has
  // stayed set and red by its distance from the calibration target. Every failure leaves as a
  // thrown int id.
  LogDebug(5, "Check Laser WarmingUp Status");
  if (!m_DataPort.IsPortOpen()) throw kErrDataPortNotConnected;
  PortCtrlStatus status;
  // Rereads into the same status, so the checks that follow see the state after any switching.
  const auto readStatus = [&] {
    if (!m_DataPort.GetCtrlStatus(&status)) throw kErrDataPortUnknown;
  };
  readStatus();

  const auto greenOn = [&] {
    if (!m_DataPort.SetLaserOnOff(true, false)) {
      LogError("<LaserWarmingUpStatus> Failed to turn on Green laser");
      throw kErrGreenLaserOff;
    }
  };
  // With green power off, the laser switch must follow the power command; with power on but the
  // laser off, only the laser switch is sent.
  if (!status.IsLaserPwrOn(false)) {
    LogWarning("<LaserWarmingUpStatus> Green laser power is off, trying to turn the power on and wait...");
    if (!m_DataPort.SendLaserPowerOnOffCmd(true, false)) {
      LogError("<LaserWarmingUpStatus> Failed to turn on Green laser power");
      throw kErrGreenPowerOff;
    }
    greenOn();
    readStatus();
  } else if (!status.IsLaserOnGreen()) {
    LogWarning("<LaserWarmingUpStatus> Green laser is off, trying to turn it on and wait...");
    greenOn();
    readStatus();
  }
  if (!status.IsLaserPwrOn(true)) {
    LogWarning("<LaserWarmingUpStatus> Red laser power is off, trying to turn the power on and wait...");
    if (!m_DataPort.SendLaserPowerOnOffCmd(true, true)) {
      LogError("<LaserWarmingUpStatus> Failed to turn on Red laser power");
      throw kErrRedLaserOff;
    }
    readStatus();
  }

  redReady = greenReady = false;
  bool compensation = false;
  // reserved is passed as bReload: true rereads the target and compensation flag from FLASH, false
  // may use the cached target.
  const double redTarget = GetLaserCalibrationTargets(true, compensation, reserved);

  // Read once per process, or again after ResetLaserWarmUpValues; if either level is 0, both are
  // reread.
  if (g_redWarmUpRangePct == 0 || g_greenReadyStableSec == 0) {
    g_redWarmUpRangePct = ReadWarmUpLevel("RLaserWarmingUpTargetLevel", kDefaultRedRangePct);
    g_greenReadyStableSec = ReadWarmUpLevel("GLaserWarmingUpTargetLevel", kDefaultGreenStableSec);
    LogDebug(1, "<LaserWarmingUpStatus> Get red laser warming up target delta range = %d percent",
             static_cast<int>(g_redWarmUpRangePct.load()));
    LogDebug(1, "<LaserWarmingUpStatus> Get green laser warming up target READY stable time = %d",
             static_cast<int>(g_greenReadyStableSec.load()));
  }

  // Green: ready once its READY bit has stayed set for the stable time.
  const std::int64_t now = NowSeconds();
  const std::int64_t firstSeen = g_greenFirstReadySec;
  const std::int64_t elapsed = firstSeen != 0 ? now - firstSeen : 0;
  if (!status.IsLaserReadyGreen()) {
    // A bit that drops, even within its first second, starts the wait again.
    if (firstSeen != 0) g_greenFirstReadySec = 0;
    if (elapsed > 0)
      LogDebug(
          1,
          "<LaserWarmingUpStatus> Green laser READY flag got reset after %ld seconds - need a re-start the "
          "stability waiting",
          static_cast<long>(elapsed));
  } else if (firstSeen == 0) {
    g_greenFirstReadySec = now;
    LogDebug(1, "<LaserWarmingUpStatus> Green laser got its first READY flag set - start stability waiting");
  } else {
    // With the default 30 s, a bit first seen at t = 1000 makes green ready at polls from t = 1030
    // on.
    greenReady = elapsed >= static_cast<std::int64_t>(g_greenReadyStableSec.load());
  }

  // Green power is read on every poll for the logs, whether or not green is ready.
  const auto greenPD = static_cast<std::uint16_t>(m_DataPort.GetLaserPower(false));
  const double greenPower = PDToLaserPower(false, greenPD);
  LogDebug(2, "<LaserWarmingUpStatus> Current Green laser power level = %2.f mWatts [PD = %d]", greenPower,
           static_cast<int>(greenPD));
  if (bLogLevels || greenReady)
    LogInfo("Current Green laser power level = %2.f mWatts [PD = %d]", greenPower, static_cast<int>(greenPD));
  // While green stays ready, each poll spends about 5 more seconds sampling its stability.
  if (greenReady) {
    const PowerSamples s = SamplePower(*this, false);
    LogInfo(
        "Detected Green laser is ready. Stablilty measuring: Average power = %.2f mWatts [PD = %d], Range = "
        "%.2f ~ %.2f mWatts",
        s.average, static_cast<int>(LaserPowerToPD(false, s.average)), s.minimum, s.maximum);
  }

  // Red: ready within its warm-up range of the target, or once calibrated to it.
  double redPower = GetLaserPower(true, true);
  const double offset = CheckLaserPowerInRange(redPower, redTarget, g_redWarmUpRangePct);
  LogDebug(2, "<LaserWarmingUpStatus> Current red laser power level = %.2f, offset to target range = %.2f",
           redPower, offset);
  if (bLogLevels)
    LogInfo("Current Red laser power level = %.2f, offset to target range = %.2f", redPower, offset);
  const double lastPower = g_lastRedPower;
  // With a last reading of 12.5 mW, a current one of 11.3 mW and watch level 1.0, the drop of 1.2
  // is logged; readiness is not affected.
  if (lastPower > 0 && lastPower - redPower >= g_erraticWatchLevel)
    LogDebug(1,
             "<LaserWarmingUpStatus> Detected an erratic drop on Red laser power level [current check = "
             "%.2f, last "
             "check = %.2f]",
             redPower, lastPower);
  g_lastRedPower = redPower;

  // Only an offset of exactly 0 marks red ready without calibration.
  if (offset == 0) {
    redReady = true;
    LogDebug(1, "<LaserWarmingUpStatus> Red laser is ready");
  } else if (m_DataPort.IsRedLaserReadyToAdjust()) {
    // A full spec check, with calibration and possibly a derated retry, decides readiness; the
    // first-calibration flag is set whether it succeeds, fails or throws.
    try {
      redReady = CheckLaserPowerSpec(true) != 0;
    } catch (int) {
      m_bRedLaserDid1stCalibration = true;
      throw;
    }
    m_bRedLaserDid1stCalibration = true;
    if (redReady) redPower = GetLaserPower(true, true);
  }
  // Runs on every poll where red is ready, adding its settle waits and sampling to that poll.
  if (redReady) TestRedPDGains();

  // Uses the status from the start of this poll, or from after any switching; it is skipped
  // whenever an earlier step threw.
  CheckGreenLaserFaults(status);
}

int CLasers::CheckLaserWarmingUpStatus(int& errorId, bool reserved, bool bLogLevels) {
  // Returns 1 only when both lasers are ready. Power-off, out-of-spec and instability errors come
  // back through errorId with a return of 0; any other int id is rethrown.
  bool redReady = false, greenReady = false;
  try {
    LaserWarmingUpStatus(redReady, greenReady, reserved, bLogLevels);
  } catch (int e) {
    if (e == kErrGreenPowerOff || e == kErrRedLaserOff) {
      LogWarning("<CheckLaserWarmingUpStatus> Detected that %s laser's power is off",
                 e == kErrRedLaserOff ? "Red" : "Green");
    } else if (e >= kErrRedSpecFailed && e <= kErrRedAboveSpec) {
      LogError(
          "<CheckLaserWarmingUpStatus> Detected that red laser couldn't reach the minimum power level to "
          "scan.");
    } else if (e >= kErrGreenSpecFailed && e <= kErrGreenAboveSpec) {
      LogError(
          "<CheckLaserWarmingUpStatus> Detected that green laser couldn't reach the minimum power level to "
          "scan");
    } else if (e == kErrGreenUnstable) {
      LogError("<CheckLaserWarmingUpStatus> Detected that green laser power is unstable.");
    } else if (e == kErrRedUnstable) {
      LogError("<CheckLaserWarmingUpStatus> Detected that red laser power is unstable.");
    } else {
      if (e == kErrGreenLaserOff) LogWarning("<CheckLaserWarmingUpStatus> Detected that Green laser is off");
      throw;
    }
    errorId = e;
    return 0;
  }
  errorId = 0;
  if (redReady && greenReady) return 1;
  if (greenReady)
    LogInfo("Green laser is ready, Red laser is still warming.");
  else if (redReady)
    LogInfo("Red laser is ready, Green laser is still warming.");
  return 0;
}

// ---- calibration ---------------------------------------------------------------------------------------

double CLasers::GetLaserCalibrationTargets(bool bRed, bool& compensationRequired, bool bReload) {
  // Index 0 is green and 1 is red in both cache arrays. A cached target above 0.1 is returned
  // unless bReload; otherwise FLASH is read outside the lock and stored under it, and when two
  // reloads overlap, the last one wins.
  const std::size_t i = bRed ? 1 : 0;
  {
    std::lock_guard lock(m_LaserTargetsLock);
    if (!bReload && m_dLaserTarget[i] > 0.1) {
      compensationRequired = m_bLaserCompensation[i];
      return m_dLaserTarget[i];
    }
  }
  // The store is read without the cache's lock: its commands wait for the command mutex.
  const char* key = bRed ? "LaserSetPointMWatt_R" : "LaserSetPointMWatt_G";
  // Unlike LaserFlashValue, any FLASH error here falls back to the default, not only a missing
  // key, and a value not above 0 is refused.
  double target = kDefaultSetPointMWatt;
  try {
    const std::string text = m_Flash.GetString(key);
    const auto v = ParseNumber(text);
    if (v && *v > 0)
      target = *v;
    else
      LogWarning("Invalid FLASH value for %s (%s), using default value of %f", key, text.c_str(), target);
  } catch (int e) {
    if (e == kErrNoSuchFlashKey)
      LogInfo("No FLASH value for %s, using default value of %f", key, target);
    else
      LogWarning("Failed to get FLASH value for %s: %s, using default value of %f", key, ErrorText(e).c_str(),
                 target);
  }
  const std::string flag =
      m_Flash.GetStringDef(bRed ? "LaserCompensationRequired_R" : "LaserCompensationRequired_G", "0");
  // Base 0 accepts decimal, 0x hex or leading-0 octal; text that is not a number reads as 0,
  // meaning not required.
  const bool required = std::strtoul(flag.c_str(), nullptr, 0) != 0;
  if (required) {
    LogWarning(
        "The %s Laser Calibration Warning flag has been set on this Instrument.  The target power will be "
        "derated.",
        LaserName(bRed));
    // A 13 mW set point becomes a 10.4 mW target.
    target *= kDeratedShare;
  }
  std::lock_guard lock(m_LaserTargetsLock);
  m_dLaserTarget[i] = target;
  m_bLaserCompensation[i] = required;
  compensationRequired = required;
  return target;
}

LaserStatus CLasers::CalibrateLaser(bool bRed, double desiredPower, double deltaPercent, int minStableTimeSec,
                                    int retries) {
  LogInfo("----- Starting Laser Power Calibration: laser = %s, desired power = %.2f mW -----",
          LaserName(bRed), desiredPower);
  // Errors while reading power for the log are caught here, so they never replace the calibration
  // result.
  const auto logPower = [&] {
    try {
      LogInfo("<CalibrateLaser> Current %s laser power = %.2f mW", LaserName(bRed),
              GetLaserPower(bRed, true));
    } catch (int e) {
      LogError("<CalibrateLaser> Failed to get the current laser power level: %s", ErrorText(e).c_str());
    }
  };
  logPower();

  // Target and tolerance go to the port as photodiode counts: 13 mW on red with factor 2920 gives
  // 37960 counts, and 10 % gives a delta of 3796.
  EnsureLaserPowerFactors();
  if (!(desiredPower > 0))
    desiredPower =
        LaserFlashValue(bRed ? "LaserSetPointMWatt_R" : "LaserSetPointMWatt_G", kDefaultSetPointMWatt);
  const double factor = bRed ? m_dRedPDPerMWatt.load() : m_dGreenPDPerMWatt.load();
  const std::uint16_t target = ToCount16(desiredPower * factor);
  const std::uint16_t delta = ToCount16(target * deltaPercent / 100.0);
  LogDebug(1, "<CalibrateLaser> laser = %s, target level = %.2f mW, delta = %.2f", bRed ? "red" : "green",
           desiredPower, deltaPercent);
  // Negative times or retries become 0; larger values are capped at the 16-bit range the port
  // takes.
  const auto stable = static_cast<unsigned short>(std::clamp(minStableTimeSec, 0, 65535));
  const auto tries = static_cast<unsigned short>(std::clamp(retries, 0, 65535));

  LaserStatus result;
  if (bRed) {
    // Red calibration also takes the photodiode gain, the factor itself and the motor speed limit
    // from FLASH.
    const std::uint16_t gain = ToCount16(LaserFlashValue("LaserPDGainSetPoint_R", kDefaultPDGain));
    const std::uint16_t speed = ToCount16(LaserFlashValue("RedLaserMotorSpeedMax", kDefaultMotorSpeed));
    CLogger::OnFunctionBegin(CLogger::RED_LASER_CALIBRATION);
    result = m_DataPort.CalibrateRedLaser(gain, target, delta, factor, speed, kCalibWaitSec, stable, tries);
    CLogger::OnFunctionEnd(CLogger::RED_LASER_CALIBRATION);
  } else {
    // Green calibration starts from the set-point count of the desired power, next to its
    // photodiode target.
    const std::uint16_t setPoint = ToCount16(desiredPower * m_dGreenSetPointPerMWatt);
    CLogger::OnFunctionBegin(CLogger::GREEN_LASER_CALIBRATION);
    result = m_DataPort.CalibrateGreenLaser(setPoint, target, delta, kCalibWaitSec, stable, tries);
    CLogger::OnFunctionEnd(CLogger::GREEN_LASER_CALIBRATION);
  }

  if (result == LaserStatusDone)
    LogInfo("<CalibrateLaser> Calibrating done");
  else
    LogInfo("<CalibrateLaser> Calibrating failed [calibErrCode = %d]", static_cast<int>(result));
  logPower();
  LogInfo("--------------------Laser Power Calibration Complete-------------------");
  return result;
}

int CLasers::LaserStatusError(bool bRed, int result) {
  // Turns a failed calibration status into an error id. Statuses not listed, timeouts included,
  // map to kErrUnknown, so callers sort out timeouts first.
  switch (result) {
    case LaserStatusPowerOnFailed:
      return bRed ? kErrRedLaserOff : kErrGreenPowerOff;
    case LaserStatusLaserOnFailed:
      return kErrGreenLaserOff;
    case LaserStatusCtrlStatusFailed:
    case LaserStatusSetPointFailed:
      return kErrDataPortCommand;
    case LaserStatusUnstable:
      return bRed ? kErrRedUnstable : kErrGreenUnstable;
    default:
      return kErrUnknown;
  }
}

int CLasers::CalibrateToSpec(bool bRed, bool& compensationRequired) {
  // Reloads the target so a compensation flag just written is seen and the target derated, then
  // calibrates within 10 % for 20 s with 2 retries. Timeouts and too-high readings return 0; other
  // failures throw.
  const double target = GetLaserCalibrationTargets(bRed, compensationRequired, true);
  const int result = CalibrateLaser(bRed, target, 10.0, 20, 2);
  if (result == LaserStatusDone) return 1;
  if (result == LaserStatusTimeout || result == LaserStatusPDTimeout || result == LaserStatusPDTooHigh)
    return 0;
  throw LaserStatusError(bRed, result);
}

int CLasers::CheckLaserPowerSpec(bool bRed) {
  bool compensation = false;
  const double target = GetLaserCalibrationTargets(bRed, compensation, true);
  const int result = CalibrateLaser(bRed, target, 10.0, 20, 2);
  if (result == LaserStatusDone) return 1;
  const bool outOfSpec =
      result == LaserStatusTimeout || result == LaserStatusPDTimeout || result == LaserStatusPDTooHigh;
  if (!outOfSpec) throw LaserStatusError(bRed, result);

  // If the laser was not yet compensated, a miss sets the flag in FLASH and burns it, and
  // CalibrateToSpec then reloads the derated target; if it already was, the miss is final at once.
  if (!compensation) {
    LogWarning(
        "%s laser power is %s specification, setting Laser Calibration Warning Flag in Instrument FLASH",
        LaserName(bRed),
        result == LaserStatusPDTooHigh   ? "above"
        : result == LaserStatusPDTimeout ? "below"
                                         : "out of");
    m_Flash.SetUnsigned(bRed ? "LaserCompensationRequired_R" : "LaserCompensationRequired_G", 1);
    m_Flash.Burn();
    // One more calibration, at the derated target; whatever the flag then reads back,
    // a second miss is final.
    bool derated = false;
    if (CalibrateToSpec(bRed, derated) != 0) return 1;
  }
  LogError("<CalibrateLaser> %s laser power calibrating failed in the compensation mode", LaserName(bRed));
  const int error = bRed ? kErrRedSpecFailed : kErrGreenSpecFailed;
  // Scanner state and error id are set before the throw, so the host shows the failure even when
  // CheckLaserWarmingUpStatus turns the id into a return value.
  m_Host.SetScannerState(kStateError);
  m_Host.SetErrorId(error);
  throw error;
}

// ---- min/max test -------------------------------------------------------------------------------------

void CLasers::TestLaserPowerMinMax(bool bRed, double& minMilliwatts, double& maxMilliwatts) {
  LogInfo("-------------- %s Laser Power Min/Max Test Starting-------------", LaserName(bRed));
  // held keeps the caught id so the closing log line is written before it is rethrown; non-int
  // exceptions become kErrUnknown.
  int held = 0;
  try {
    if (!m_DataPort.IsPortOpen()) {
      LogDebug(1, "<CScanner::TestLaserPowerMinMax> Port is not open!");
      throw kErrDataPortNotConnected;
    }
    const double before = GetLaserPower(bRed, true);
    int minPD = 0, maxPD = 0;
    LaserStatus result;
    if (bRed) {
      const std::uint16_t speed = ToCount16(LaserFlashValue("RedLaserMotorSpeedMax", kDefaultMotorSpeed));
      result = m_DataPort.TestLaserPowerPDMinMaxRed(minPD, maxPD, speed);
    } else {
      EnsureLaserPowerFactors();
      const double perSetPoint = m_dGreenSetPointPerMWatt;
      // Green photodiode counts per set-point count, about 12.77 with the fallback factors; the
      // zero check keeps the division defined.
      const double ratio = perSetPoint != 0 ? m_dGreenPDPerMWatt / perSetPoint : 0.0;
      result = m_DataPort.TestLaserPowerPDMinMaxGreen(minPD, maxPD, ratio);
    }
    if (result != LaserStatusDone) {
      LogDebug(1, "<CScanner::TestLaserPowerMinMax> Failed the test: LaserStatus error = %d",
               static_cast<int>(result));
      // Every status between these two in LaserStatus's order counts as a port command failure.
      if (result >= LaserStatusCtrlStatusFailed && result <= LaserStatusSetPointFailed)
        throw kErrDataPortCommand;
      if (result == LaserStatusOff) throw kErrGreenLaserOff;
      throw kErrUnknown;
    }
    const double factor = LaserPDFactor(bRed);
    // Converts the count limits the port returns to milliwatts with the same factor GetLaserPower
    // uses.
    minMilliwatts = minPD / factor;
    maxMilliwatts = maxPD / factor;
    const double after = GetLaserPower(bRed, true);
    LogDebug(
        1,
        "<CScanner::TestLaserPowerMinMax> %s laser: mWattsMin = %.2f, mWattsMax = %.2f [powerBefore = %.2f, "
        "powerAfter = %.2f",
        LaserName(bRed), minMilliwatts, maxMilliwatts, before, after);
  } catch (int e) {
    held = e;
  } catch (...) {
    LogError("TestLaserPowerMinMax - caught an exception");
    held = kErrUnknown;
  }
  LogInfo("-------------- %s Laser Power Min/Max Test Complete-------------", LaserName(bRed));
  if (held != 0) throw held;
}
