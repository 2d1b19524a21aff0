/*
 * Simulates the motor controller's five axes (slow stage, VC stage, autofocus, carousel and arm),
 * each an Axis record in axes_ keyed by firmware id. Each host command goes through a wrapper that
 * checks the argument count, resolves the first argument to an axis and runs the command body with
 * mutex_ held. Motions must pass motionRefusal, which needs the axis initialised and, for moves,
 * homed; ScanFamily asks the same question through readyToMove. Arm moves update the arm's
 * location and notify an optional listener, which also gets the carousel slot. Tests preset or
 * inspect axes with setAxis and axis, and homeAll marks every axis ready at once.
 */
#include "FamilyUtil.h"
#include "zevasim/DeviceFamilies.h"

namespace zevasim {

using namespace detail;

namespace {
// What the controller answers a motion of the axis when the axis is not set up for it (a move
// also needs it homed), else 0: the one rule for every motion and scan that drives a motor.
int motionRefusal(const MotorFamily::Axis& a, bool needsHome) {
  // Initialisation is checked before homing, so an axis that is neither reports not-initialised.
  if (!a.initialised) return kStatusNotInitialised;
  if (needsHome && !a.homed) return kStatusNotHomed;
  return 0;
}
}  // namespace

// Only the two stages get travel limits here. The autofocus, carousel and arm axes keep the Axis
// defaults, and the carousel counts 1000 device steps per slot for physical-unit commands.
MotorFamily::MotorFamily() {
  Axis slow;
  slow.timeoutStatus = kStatusStageTimeout;
  slow.minPos = 0;
  slow.maxPos = 200000;
  Axis vc;
  vc.timeoutStatus = kStatusFastStageTimeout;
  vc.minPos = 0;
  vc.maxPos = 100000;
  Axis af;
  af.timeoutStatus = kStatusAutofocusTimeout;
  Axis carousel;
  carousel.physScale = 1000;  // device steps per slot
  Axis arm;
  axes_ = {{kSlowStage, slow}, {kVCStage, vc}, {kAutofocus, af}, {kCarousel, carousel}, {kArm, arm}};
}

// Starts from a default Axis and copies only its power-on settings. Position, slot, arm location,
// limits and the stuck and sample presets therefore keep their values through a restart.
void MotorFamily::onRestart() {
  std::lock_guard lock(mutex_);
  const Axis powerOn;
  for (auto& [id, a] : axes_) {
    a.initialised = a.homed = false;
    a.enabled = powerOn.enabled;
    a.driverOn = powerOn.driverOn;
    a.calibrated = powerOn.calibrated;
    a.speed = powerOn.speed;
    a.ctrlMode = powerOn.ctrlMode;
    a.params = powerOn.params;
    a.registers = powerOn.registers;
  }
}

int MotorFamily::readyToMove(std::uint32_t firmwareId) const {
  std::lock_guard lock(mutex_);
  return motionRefusal(axes_.at(firmwareId), true);
}

// Positions and carousel slots are left as they were.
void MotorFamily::homeAll() {
  std::lock_guard lock(mutex_);
  for (auto& [id, axis] : axes_) axis.initialised = axis.homed = true;
  // Retracted at the holder, where an initialisation leaves the arm: placed, not moved, so no
  // slide goes with it.
  axes_.at(kArm).location = kArmAtHolder;
}

MotorFamily::Axis MotorFamily::axis(std::uint32_t firmwareId) const {
  std::lock_guard lock(mutex_);
  return axes_.at(firmwareId);
}

void MotorFamily::setAxis(std::uint32_t firmwareId, const Axis& axis) {
  std::lock_guard lock(mutex_);
  axes_.at(firmwareId) = axis;
}

int MotorFamily::carouselSlots() const {
  std::lock_guard lock(mutex_);
  return carouselSlots_;
}

void MotorFamily::setCarouselSlots(int n) {
  std::lock_guard lock(mutex_);
  carouselSlots_ = n;
}

void MotorFamily::setArmListener(ArmListener listener) {
  std::lock_guard lock(mutex_);
  armListener_ = std::move(listener);
}

// Called from command bodies, so it runs while mutex_ is held. The listener gets the old location,
// the new one and the current carousel slot.
void MotorFamily::armMoved(Axis& arm, int to) {
  const int from = arm.location;
  arm.location = to;
  if (armListener_) armListener_(from, to, axes_.at(kCarousel).slot);
}

void MotorFamily::registerCommands(Instrument& in) {
  // Every motor command names its axis first; `minArgs` counts that one too.
  auto on = [this, &in](const char* word, std::size_t minArgs, auto body) {
    in.setHandler(word, [this, minArgs, body](const Request& r) -> Reply {
      if (r.args.size() < minArgs) return bad();
      const auto id = word32(r.args[0]);
      std::lock_guard lock(mutex_);
      const auto it = id ? axes_.find(*id) : axes_.end();
      if (it == axes_.end()) return bad();
      return body(it->first, it->second, r);
    });
  };
  // Builds a body that sets one bool member of the axis, used by the enable and driver commands.
  auto flag = [](bool Axis::*member, bool value) {
    return [member, value](std::uint32_t, Axis& a, const Request&) {
      a.*member = value;
      return Reply::ok();
    };
  };

  // initmotor needs no refusal check. A nonzero second argument also homes the axis: it zeroes the
  // position and carousel slot and moves the arm to the carousel with a listener call.
  on("initmotor", 2, [this](std::uint32_t id, Axis& a, const Request& r) {
    const auto home = number(r.args[1]);
    if (!home) return bad();
    a.initialised = true;
    if (*home) {
      a.homed = true;
      a.position = 0;
      if (id == kCarousel) a.slot = 0;
      if (id == kArm) armMoved(a, kArmAtCarousel);
    }
    return Reply::ok();
  });
  on("homemotor", 1, [this](std::uint32_t id, Axis& a, const Request&) {
    if (const int refusal = motionRefusal(a, false)) return Reply::error(refusal);
    a.homed = true;
    a.position = 0;
    if (id == kCarousel) a.slot = 0;
    if (id == kArm) armMoved(a, kArmAtCarousel);
    return Reply::ok();
  });
  on("getmotorpos", 2, [](std::uint32_t id, Axis& a, const Request& r) {
    const auto phys = number(r.args[1]);
    if (!phys || *phys < 0 || *phys > 1) return bad();
    if (!a.initialised) return Reply::error(kStatusNotInitialised);
    if (id == kCarousel) return Reply::ok(hex(static_cast<std::uint32_t>(a.slot)));
    // Physical units use integer division by physScale, so position 2500 at scale 1000 reads 2.
    // The carousel always answers its slot instead.
    const std::int32_t pos = *phys ? a.position / a.physScale : a.position;
    return Reply::ok(hex(static_cast<std::uint32_t>(pos)));
  });
  on("movemotor", 4, [this](std::uint32_t id, Axis& a, const Request& r) {
    const auto phys = number(r.args[1]);
    const auto relative = number(r.args[2]);
    const auto value = number(r.args[3]);
    if (!phys || !relative || !value || *phys < 0 || *phys > 1 || *relative < 0 || *relative > 1)
      return bad();
    if (const int refusal = motionRefusal(a, true)) return Reply::error(refusal);
    Reply reply = Reply::ok();
    // The slot wraps both ways: with 8 slots, slot 6 plus 3 gives 1 and slot 1 minus 3 gives 6. A
    // slot count of 0 or less counts as one slot.
    if (*phys && id == kCarousel) {  // turns by slots
      const int n = carouselSlots_ > 0 ? carouselSlots_ : 1;
      a.slot = static_cast<int>(((a.slot + *value) % n + n) % n);
      a.position = a.slot * a.physScale;
      return reply;
    }
    if (*phys && id == kArm) {
      if (*value != 1 && *value != -1) return bad();
      const bool toHolder = *value == 1;
      // A stuck arm ends between places, at location 0, and the reply carries the arm's timeout
      // status.
      if (a.stuckShortfall || (toHolder && a.stuckTowardsHolder) || (!toHolder && a.stuckTowardsCarousel)) {
        armMoved(a, 0);
        return Reply::error(a.timeoutStatus);
      }
      armMoved(a, toHolder ? kArmAtHolder : kArmAtCarousel);
      return reply;
    }
    // Other axes, and the carousel and arm when driven in device steps, move by steps. A target
    // outside the limits is refused and the axis does not move.
    const std::int64_t amount = *phys ? *value * a.physScale : *value;
    const std::int64_t target = *relative ? a.position + amount : amount;
    if (target < a.minPos || target > a.maxPos) return bad();
    if (a.stuckShortfall) {
      // A stuck axis stops short by the shortfall in its direction of travel. Going from 1000
      // towards 5000 with a shortfall of 300, it ends at 4700, which the reply reports beside the
      // timeout status.
      const std::int64_t shortfall = target >= a.position ? *a.stuckShortfall : -*a.stuckShortfall;
      a.position = static_cast<std::int32_t>(target - shortfall);
      reply.status = a.timeoutStatus;
      reply.rest = hex(static_cast<std::uint32_t>(a.position));
      return reply;
    }
    a.position = static_cast<std::int32_t>(target);
    return reply;
  });
  on("motorgetspeed", 1, [](std::uint32_t, Axis& a, const Request&) {
    return Reply::ok(hex(static_cast<std::uint32_t>(a.speed)));
  });
  on("mtrgetmaxpos", 1, [](std::uint32_t, Axis& a, const Request&) {
    return Reply::ok(hex(static_cast<std::uint32_t>(a.maxPos)));
  });
  on("mtrgetminpos", 1, [](std::uint32_t, Axis& a, const Request&) {
    return Reply::ok(hex(static_cast<std::uint32_t>(a.minPos)));
  });
  on("motorsetspeed", 2, [](std::uint32_t, Axis& a, const Request& r) {
    const auto v = word32(r.args[1]);
    if (!v) return bad();
    a.speed = static_cast<std::int32_t>(*v);
    return Reply::ok();
  });
  on("mtrpoke", 3, [](std::uint32_t, Axis& a, const Request& r) {
    const auto address = word32(r.args[1]);
    const auto value = word32(r.args[2]);
    if (!address || !value) return bad();
    a.registers[*address] = *value;
    return Reply::ok();
  });
  on("mtrpeek", 2, [](std::uint32_t, Axis& a, const Request& r) {
    const auto address = word32(r.args[1]);
    if (!address) return bad();
    return Reply::ok("0x" + hex(a.registers[*address]));
  });
  on("tunemotor", 4, [](std::uint32_t, Axis& a, const Request& r) {
    const auto count = word32(r.args[1]);
    // Arguments 2 and 3 only need to parse. The reply is count little-endian 16-bit samples,
    // cycling through tuneSamples or counting up from 100 when none are set.
    if (!count || *count > 20000 || !word32(r.args[2]) || !word32(r.args[3])) return bad();
    if (const int refusal = motionRefusal(a, false)) return Reply::error(refusal);
    std::string bytes;
    for (std::uint32_t i = 0; i < *count; ++i)
      putLE16(bytes, a.tuneSamples.empty() ? static_cast<std::uint16_t>(100 + i)
                                           : a.tuneSamples[i % a.tuneSamples.size()]);
    return rawReply(bytes);
  });
  on("mtrenable", 1, flag(&Axis::enabled, true));
  on("mtrdisable", 1, flag(&Axis::enabled, false));
  on("mtrdriveron", 1, flag(&Axis::driverOn, true));
  on("mtrdriveroff", 1, flag(&Axis::driverOn, false));
  // Calibrating runs the motor.
  on("motorcalibrate", 1, [](std::uint32_t, Axis& a, const Request&) {
    if (const int refusal = motionRefusal(a, false)) return Reply::error(refusal);
    a.calibrated = true;
    return Reply::ok();
  });
  on("mtrstep", 5, [](std::uint32_t id, Axis& a, const Request& r) {
    // Only the slow stage steps. Each step yields four 16-bit words (8 bytes), by default i, 2i,
    // 3i and -i truncated to 16 bits, so step 2 gives 2, 4, 6 and 0xFFFE.
    if (id != kSlowStage) return Reply::error(kStatusNotSupported);
    const auto steps = word32(r.args[1]);
    if (!steps || *steps > 10000 || !word32(r.args[2]) || !word32(r.args[3]) || !word32(r.args[4]))
      return bad();
    if (const int refusal = motionRefusal(a, false)) return Reply::error(refusal);
    std::string bytes;
    for (std::uint32_t i = 0; i < *steps; ++i) {
      const std::array<std::uint16_t, 4> step =
          a.steps.empty()
              ? std::array<std::uint16_t, 4>{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(2 * i),
                                             static_cast<std::uint16_t>(3 * i),
                                             static_cast<std::uint16_t>(-static_cast<int>(i))}
              : a.steps[i % a.steps.size()];
      for (std::uint16_t v : step) putLE16(bytes, v);
    }
    return rawReply(bytes);
  });
  // Takes the eight values after the axis id and ignores any further arguments. Nothing is stored
  // unless all eight parse.
  on("mtrsetparams", 9, [](std::uint32_t, Axis& a, const Request& r) {
    std::vector<std::uint32_t> values;
    for (std::size_t i = 1; i < 9; ++i) {
      const auto v = word32(r.args[i]);
      if (!v) return bad();
      values.push_back(*v);
    }
    a.params = values;
    return Reply::ok();
  });
  on("mtrsetctrlmode", 2, [](std::uint32_t, Axis& a, const Request& r) {
    const auto mode = word32(r.args[1]);
    if (!mode) return bad();
    a.ctrlMode = static_cast<std::int32_t>(*mode);
    return Reply::ok();
  });
}

}  // namespace zevasim
