/*
 * Simulates the scanner: region setup, scan start, line-by-line image data, autofocus and laser
 * queries, and the calibration light. Commands that drive the stages first ask the shared
 * MotorFamily whether the VC and slow stages can move. A scan runs setscanregion, then startscan,
 * then getscanline once per row, and getscanresults ends it. Scan data is computed from line,
 * pixel and channel, so every byte follows from its position. Observers for the calibration light
 * and scan start are copied under mutex_ and called after the lock is released.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "FamilyUtil.h"
#include "zevasim/DeviceFamilies.h"

namespace zevasim {

using namespace detail;

ScanFamily::ScanFamily(std::shared_ptr<MotorFamily> motors) : motors_(std::move(motors)) {}

// The VC stage is checked before the slow stage, so its refusal wins when both fail.
int ScanFamily::stagesRefusal() const {
  for (const std::uint32_t stage : {MotorFamily::kVCStage, MotorFamily::kSlowStage})
    if (const int status = motors_->readyToMove(stage)) return status;
  return 0;
}

std::uint16_t ScanFamily::sample(int line, int pixel, int channel) {
  return static_cast<std::uint16_t>((line * 257 + pixel * 3 + channel * 1000) & 0xFFFF);
}

void ScanFamily::setFiducials(std::string reply) {
  std::lock_guard lock(mutex_);
  fiducials_ = std::move(reply);
}

void ScanFamily::setAutofocus(double thickness, unsigned homingStatus, unsigned encoderPos) {
  std::lock_guard lock(mutex_);
  thickness_ = thickness;
  homing_ = homingStatus;
  encoder_ = encoderPos;
}

void ScanFamily::setAFStats(std::vector<AFRecord> records, int status) {
  std::lock_guard lock(mutex_);
  afStats_ = std::move(records);
  afStatus_ = status;
}

void ScanFamily::setLaserPowers(unsigned red, unsigned green) {
  std::lock_guard lock(mutex_);
  redPower_ = red;
  greenPower_ = green;
}

void ScanFamily::setExtraScanBytes(std::size_t n) {
  std::lock_guard lock(mutex_);
  extra_ = n;
}

int ScanFamily::packageType() const {
  std::lock_guard lock(mutex_);
  return packageType_;
}

int ScanFamily::linesSent() const {
  std::lock_guard lock(mutex_);
  return line_;
}

bool ScanFamily::scanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

bool ScanFamily::calibrationLight() const {
  std::lock_guard lock(mutex_);
  return light_;
}

void ScanFamily::onCalibrationLight(std::function<void(bool)> observer) {
  std::lock_guard lock(mutex_);
  lightObserver_ = std::move(observer);
}

Reply ScanFamily::switchCalibrationLight(const Request& r) {
  const auto on = r.args.size() == 1 ? word32(r.args[0]) : std::nullopt;
  if (!on || *on > 1) return bad();
  std::function<void(bool)> observer;
  {
    std::lock_guard lock(mutex_);
    light_ = *on == 1;
    observer = lightObserver_;
  }
  // The observer is called outside the lock, so it may call back into this family's getters.
  if (observer) observer(*on == 1);
  return Reply::ok();
}

void ScanFamily::onScanStarted(std::function<void(const ScanStart&)> observer) {
  std::lock_guard lock(mutex_);
  scanObserver_ = std::move(observer);
}

std::string ScanFamily::region() const {
  std::lock_guard lock(mutex_);
  return region_;
}

ScanFamily::ScanStart ScanFamily::currentScan() const {
  std::lock_guard lock(mutex_);
  return scan_;
}

// Observers hear about the light only if it was on. Registered observers and the preset autofocus,
// fiducial and laser values are kept.
void ScanFamily::onRestart() {
  std::function<void(bool)> observer;
  bool wasLit = false;
  {
    std::lock_guard lock(mutex_);
    scanning_ = false;
    packageType_ = 0;
    pixels_ = rows_ = 0;
    mask_ = 0;
    region_.clear();
    scan_ = {};
    wasLit = light_;
    light_ = false;
    observer = lightObserver_;
  }
  if (wasLit && observer) observer(false);
}

Reply ScanFamily::statusRecords(std::optional<long> lines) const {
  std::lock_guard lock(mutex_);
  // Records are only available during a scan. Without a count, there is one record per row of the
  // current region.
  if (!scanning_) return bad();
  return StatusRecordsReply(lines.value_or(scan_.rows));
}

void ScanFamily::registerCommands(Instrument& in) {
  // Commands that only need their argument count right.
  for (const auto& [word, count] : std::initializer_list<std::pair<const char*, std::size_t>>{
           {"initlasers", 0}, {"enabledepthscan", 3}, {"seteomdigpot", 1}, {"setdarksubtractionvalue", 1}})
    in.setHandler(word,
                  [count = count](const Request& r) { return r.args.size() == count ? Reply::ok() : bad(); });
  in.setHandler("calibratepmt", [this](const Request& r) { return switchCalibrationLight(r); });

  in.setHandler("setpackagetype", [this](const Request& r) {
    const auto type = r.args.size() == 1 ? word32(r.args[0]) : std::nullopt;
    if (!type) return bad();
    std::lock_guard lock(mutex_);
    packageType_ = static_cast<int>(*type);
    return Reply::ok();
  });
  in.setHandler("findchrome", [this](const Request& r) {
    if (r.args.size() > 1) return bad();
    if (const int refusal = stagesRefusal()) return Reply::error(refusal);
    std::lock_guard lock(mutex_);
    return Reply::ok(fiducials_);
  });
  in.setHandler("setscanregion", [this](const Request& r) {
    if (r.args.size() != 8) return bad();
    const auto pixels = word32(r.args[0]);
    const auto rows = word32(r.args[1]);
    const auto vcStart = word32(r.args[2]), stageStart = word32(r.args[3]);
    const auto binX = word32(r.args[6]), binY = word32(r.args[7]);
    const auto increment = [](const std::string& text) -> std::optional<double> {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // Increments are decimal numbers from 0 to 100000 with no trailing text, and the negated
      // comparison also rejects NaN.
      if (end == text.c_str() || *end != '\0' || !(v >= 0 && v <= 100000)) return std::nullopt;
      return v;
    };
    const auto vcIncrement = increment(r.args[4]), stageIncrement = increment(r.args[5]);
    // The widest region the stages sweep, 100 mm, at the finest pixel of 2 um: 50000
    // pixels per line and 50000 rows.
    constexpr std::uint32_t kMaxPixels = 50000, kMaxRows = 50000;
    // Nothing is stored unless every check passes; pixels or rows of 0 are allowed.
    if (!pixels || !rows || *pixels > kMaxPixels || *rows > kMaxRows || !vcStart || !stageStart ||
        !vcIncrement || !stageIncrement || !binX || !binY || *binX > 64 || *binY > 64)
      return bad();
    // scan_.passes is reset to 1 here, and startscan sets it again.
    std::lock_guard lock(mutex_);
    pixels_ = static_cast<int>(*pixels);
    rows_ = static_cast<int>(*rows);
    region_ = restOfLine(r.line, 1);
    // The starts travel as 32-bit words: negative ones as their two's complement.
    scan_ = {pixels_,
             rows_,
             static_cast<std::int32_t>(*vcStart),
             static_cast<std::int32_t>(*stageStart),
             *vcIncrement,
             *stageIncrement,
             static_cast<int>(*binX),
             static_cast<int>(*binY),
             1};
    return Reply::ok();
  });
  in.setHandler("enableautofocus", [this](const Request& r) {
    if (r.args.size() != 2) return bad();
    if (const int refusal = stagesRefusal()) return Reply::error(refusal);
    std::lock_guard lock(mutex_);
    char values[96];
    // Formats the thickness with six decimals and the homing status and encoder position as
    // lowercase hex, for example 1.500000,1,3e8.
    std::snprintf(values, sizeof values, "%f,%x,%x", thickness_, homing_, encoder_);
    return Reply::ok(std::string(values));
  });
  in.setHandler("startscan", [this](const Request& r) {
    const auto mask = r.args.size() == 3 ? word32(r.args[0]) : std::nullopt;
    const auto passes = r.args.size() == 3 ? word32(r.args[1]) : std::nullopt;
    if (!mask || !passes) return bad();
    if (const int refusal = stagesRefusal()) return Reply::error(refusal);
    std::function<void(const ScanStart&)> observer;
    ScanStart started;
    {
      std::lock_guard lock(mutex_);
      mask_ = *mask;
      line_ = 0;
      scanning_ = true;
      // Any pass count other than 2 runs a single pass.
      scan_.passes = *passes == 2 ? 2 : 1;
      started = scan_;
      observer = scanObserver_;
    }
    if (observer) observer(started);
    return Reply::ok();
  });
  in.setHandler("getscanline", [this](const Request&) {
    std::lock_guard lock(mutex_);
    // Asking past the last row, or asking outside a scan, answers bad without advancing.
    if (!scanning_ || line_ >= rows_) return bad();
    Reply reply = Reply::ok();
    for (int channel = 0; channel < 4; ++channel) {
      // Only channels 0 to 3 whose mask bit is set are sent, each as pixels_ big-endian samples.
      // Mask 0b0101 with 10 pixels gives 40 bytes, followed by extra_ filler bytes of 0xEE.
      if (!(mask_ & (1u << channel))) continue;
      for (int pixel = 0; pixel < pixels_; ++pixel) {
        const std::uint16_t v = sample(line_, pixel, channel);
        reply.rawAfter.push_back(static_cast<std::uint8_t>(v >> 8));
        reply.rawAfter.push_back(static_cast<std::uint8_t>(v & 0xFF));
      }
    }
    reply.rawAfter.insert(reply.rawAfter.end(), extra_, 0xEE);
    ++line_;
    return reply;
  });
  in.setHandler("getscanresults", [this](const Request&) {
    std::lock_guard lock(mutex_);
    // Ends the scan but keeps line_, so linesSent still reports how many lines went out.
    scanning_ = false;
    return Reply::ok();
  });
  in.setHandler("getautofocusstats", [this](const Request&) {
    std::lock_guard lock(mutex_);
    char status[8];
    // The status goes out as two hex digits and a comma, then one row,errors line per record, all
    // in a single frame.
    std::snprintf(status, sizeof status, "%02X,", static_cast<unsigned>(afStatus_) & 0xFF);
    std::string payload = status;
    for (const AFRecord& rec : afStats_) {
      char record[16];
      std::snprintf(record, sizeof record, "%04X,%04X\n", rec.row, rec.errors);
      payload += record;
    }
    Reply reply;
    reply.frames = {payload};
    return reply;
  });
  in.setHandler("updatelaservoltage", [this](const Request& r) {
    // The two arguments must parse but are not stored, and the reply is the preset red and green
    // powers.
    if (r.args.size() != 2 || !word32(r.args[0]) || !word32(r.args[1])) return bad();
    std::lock_guard lock(mutex_);
    return Reply::ok(hex(redPower_) + "," + hex(greenPower_));
  });
}

Reply StatusRecordsReply(long lines) {
  constexpr std::size_t kRecordBytes = 36;  // 18 words
  Reply reply = Reply::ok();
  reply.rawAfter.assign(static_cast<std::size_t>(std::max(lines, 0L)) * kRecordBytes, 0);
  for (long line = 0; line < lines; ++line) {
    reply.rawAfter[static_cast<std::size_t>(line) * kRecordBytes] = static_cast<std::uint8_t>(line >> 8);
    reply.rawAfter[static_cast<std::size_t>(line) * kRecordBytes + 1] = static_cast<std::uint8_t>(line);
  }
  return reply;
}

}  // namespace zevasim
