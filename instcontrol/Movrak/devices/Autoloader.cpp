// The browse is one unblocked command whose streamed reply is read slot by slot as the
// caller asks.
#include "devices/Autoloader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "Jotwell/Logger.h"
#include "devices/DeviceErrors.h"
#include "devices/DeviceUtil.h"
#include "devices/Flash.h"
#include "devices/Motor.h"
#include "devices/ScanObj.h"
#include "link/LanComm.h"
#include "platform/clock.h"
#include "platform/text.h"

using namespace movrak;

namespace {

// A slow-stage position at or below this value is taken as clear of the arm, whatever the eject
// position is.
constexpr long kAlwaysSafeSlowStagePos = 100000;
// The largest distance, in stage position units, between the slow stage and the EjectStagePos key
// that still counts as being at the eject position.
constexpr long kEjectPosTolerance = 20;
// The link timeout set for the browse's reply: 180000 ms, which is three minutes.
constexpr int kBrowseTimeoutMs = 180000;
// The link timeout while a browse abort runs, in ms.
constexpr int kAbortTimeoutMs = 10000;
// The wait after a successful abort, before the rest of the reply is drained.
constexpr auto kAbortSettle = std::chrono::milliseconds(1000);
constexpr int kBarcodeField = 50;  // characters kept of a browsed barcode
constexpr int kBarcodeOut = 49;    // characters handed out (the caller's buffer holds 50)
// The values GetLocation returns for the arm at the carousel and at the holder.
constexpr int kArmAtCarousel = 1;
constexpr int kArmAtHolder = 2;

constexpr unsigned kMsgInitVCStage = 3100;
constexpr unsigned kMsgAutofocusNominal = 3101;
constexpr unsigned kMsgInitArm = 3103;
constexpr unsigned kMsgInitStage = 3104;
constexpr unsigned kMsgStageToLoad = 3105;
constexpr unsigned kMsgInitCarousel = 3106;
constexpr unsigned kMsgEjectingChip = 3107;
constexpr unsigned kMsgChipFromLaserPath = 3109;
constexpr unsigned kMsgRetractingArm = 3110;
constexpr unsigned kMsgLoadingChip = 3111;
constexpr unsigned kMsgRotatingCarousel = 3112;
constexpr unsigned kMsgReadingBarcode = 3113;
constexpr unsigned kMsgBrowsing = 3004;

constexpr const char* kBrowseStarting = "-------------------BrowseCarousel Starting------------------";
constexpr const char* kBrowseComplete = "-------------------BrowseCarousel Complete------------------";

// Both errors mean the axis must be homed first. The sequences below home the axis and retry on
// either one.
bool IsNotHomed(int e) { return e == kErrMotorNotHomed || e == kErrMotorNotInitialised; }

// Reads and drops what is left of an unblocked command's reply, until the command has
// ended and the link is free for the next one (or the link fails).
void DrainUnblockedReply(CLanComm& comm) {
  // Reads one character at a time. It stops on a link error or on a read that returns nothing.
  for (;;) {
    char c = 0;
    int read = 0;
    if (comm.ReadStringUnblocked(&c, 1, &read) != 0 || read == 0) break;
  }
}

// Runs a sequence between its banners: any failure logs the closing banner before it
// is thrown on.
template <typename Body>
auto Sequence(const std::string& starting, const std::string& complete, Body body) {
  // Only int exceptions get the closing banner here. Any other exception passes through without
  // it.
  LogInfo("%s", starting.c_str());
  try {
    // A body that returns void is run as it is; any other body's result is returned after the
    // closing banner.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      LogInfo("%s", complete.c_str());
    } else {
      auto result = body();
      LogInfo("%s", complete.c_str());
      return result;
    }
  } catch (int) {
    LogInfo("%s", complete.c_str());
    throw;
  }
}

// Runs `step`; a failure logs `error` and is thrown on.
template <typename Step>
auto Logged(const std::string& error, Step step) {
  // Logs only int failures and throws them on unchanged. The step's return value, if any, is
  // passed back.
  try {
    return step();
  } catch (int) {
    LogError("%s", error.c_str());
    throw;
  }
}

}  // namespace

// ---- sensors and the slow-stage rule ------------------------------------------------------

void CAutoloader::ReadAutoLoaderSensors(bool* armAtCarousel, bool* armAtHolder, bool* chipInSlot,
                                        bool* aligned, bool* present, bool* atHome, bool* doorClosed) {
  // Only the sensors whose output pointer is given are read and logged. The arm location is read
  // once, even when both arm outputs are wanted.
  LogInfo("Reading AutoLoader Sensors...");
  if (armAtCarousel || armAtHolder) {
    const int location = m_Dev.arm.GetLocation();
    if (armAtCarousel) *armAtCarousel = location == kArmAtCarousel;
    if (armAtHolder) *armAtHolder = location == kArmAtHolder;
    LogInfo("%s", location == kArmAtCarousel ? "--Arm at Carousel"
                  : location == kArmAtHolder ? "--Arm at Holder"
                                             : "--Arm at UNKNOWN position!");
  }
  if (chipInSlot) {
    *chipInSlot = m_Dev.carousel.IsChipPresent();
    LogInfo("-%sChip in Current Slot", *chipInSlot ? "" : "-No ");
  }
  if (aligned) {
    *aligned = m_Dev.carousel.IsCarouselAligned();
    LogInfo("--Carousel %s", *aligned ? "Properly Seated" : "Not Seated Properly");
  }
  if (present) {
    *present = m_Dev.carousel.IsPresent();
    LogInfo("--Carousel is %s", *present ? "Present" : "Not Present");
  }
  // A failed home-sensor read counts as not at home.
  if (atHome) {
    try {
      *atHome = m_Dev.carousel.IsHome();
    } catch (int) {
      *atHome = false;
    }
    LogInfo("--Carousel is %s", *atHome ? "at Home Slot" : "Not at Home Slot");
  }
  if (doorClosed) {
    *doorClosed = m_Host.IsDoorClosed();
    LogInfo("--Door is %s", *doorClosed ? "Closed" : "Open");
  }
  LogInfo("Done Reading AutoLoader Sensors");
}

bool CAutoloader::IsArmMoveSafe() {
  // A failure reading the position is thrown to the caller; CheckArmMoveSafe turns it into
  // kErrArmMoveUnsafe.
  const long position = m_Dev.slowStage.GetPos();
  // Below the bound the stage is out of the arm's way wherever the eject position is,
  // so the key is only read when it matters.
  if (position <= kAlwaysSafeSlowStagePos) return true;
  std::int32_t eject = 0;
  try {
    eject = static_cast<std::int32_t>(m_Dev.flash.GetLong("EjectStagePos"));
  } catch (int e) {
    LogError("Unable to read the FLASH key EjectStagePos [error code: %d].", e);
    return false;
  }
  // For example, with the stage at 150000: an eject position of 150015 is within 20 and safe,
  // while 150030 is not.
  return std::llabs(static_cast<long long>(position) - eject) <= kEjectPosTolerance;
}

// Throws kErrArmMoveUnsafe when the position cannot be read or the stage is not within tolerance.
// The sequence text is added to the log line.
void CAutoloader::CheckArmMoveSafe(const char* sequence) {
  LogInfo("First Check the Slow Stage Position...");
  bool safe = false;
  try {
    safe = IsArmMoveSafe();
  } catch (int e) {
    // A not-homed stage gets its own message, because its position is then unknown.
    if (IsNotHomed(e))
      LogError(
          "Slow stage not homed.  Cannot determine if it's safe to home it since we don't know it's current "
          "position and the arm is in the carousel position.  %s",
          sequence);
    else
      LogError(
          "Unable to read slow stage position. Unsafe to move arm without knowing slow stage position. %s",
          sequence);
    throw kErrArmMoveUnsafe;
  }
  if (!safe) {
    LogError(
        "Slow stage position is close to but not at the eject position.  Cannot determine if slow stage will "
        "interfere with the arm movement. %s",
        sequence);
    throw kErrArmMoveUnsafe;
  }
}

// Only a timeout leads to recovery, and only when the carousel is aligned. Every other error is
// logged and thrown unchanged.
void CAutoloader::MoveArmToHolderWithRecovery(const char* failure) {
  try {
    m_Dev.arm.MoveToHolder();
    return;
  } catch (int e) {
    int error = e;
    if (e == kErrMotorTimedOut) {
      bool aligned = false;
      try {
        // A failed alignment read counts as not aligned, so no recovery move is tried.
        aligned = m_Dev.carousel.IsCarouselAligned();
      } catch (int) {
        aligned = false;
      }
      LogInfo("Check Carousel Alignment: %s", aligned ? "properly seated" : "not seated properly");
      if (aligned) {
        LogInfo("----------------RecoverArmToCarousel Starting-----------------");
        LogInfo("Moving Arm to the Carousel Position.");
        try {
          m_Dev.arm.MoveToCarousel();
          // The arm is back at the carousel, and the error still reports the timeout. If that move
          // also fails, the next error says the arm was not recovered.
          error = kErrArmToHolderTimedOut;
        } catch (int back) {
          error = kErrArmToHolderTimedOutUnrecovered;
          LogError("Unable to move arm back to carousel position [error code: %d].", back);
        }
        LogInfo("----------------RecoverArmToCarousel Complete-----------------");
      }
    }
    LogError("%s", failure);
    throw error;
  }
}

// A negative count means the count has not been read yet. The carousel is asked once, and later
// calls use the stored number.
int CAutoloader::GetCarouselSlotCount() {
  if (m_nSlotCount < 0) m_nSlotCount = m_Dev.carousel.GetNumSlots();
  return m_nSlotCount;
}

// ---- sequences ------------------------------------------------------------------------------

bool CAutoloader::RecoverArmToHolder() {
  // Reports failure by returning false instead of throwing. A sensor read that throws still passes
  // through.
  static const char* const kComplete = "----------------RecoverArmToHolder Complete-----------------";
  LogInfo("----------------RecoverArmToHolder Starting-----------------");
  bool atCarousel = false, atHolder = false, chip = false, aligned = false, present = false, home = false,
       door = false;
  ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, &home, &door);
  // A chip in the slot, or a carousel out of alignment, means the arm is not moved.
  if (chip || !aligned) return false;

  bool safe = false;
  try {
    safe = IsArmMoveSafe();
  } catch (int) {
    LogError("Unable to read slow stage position. Unsafe to move arm without knowing slow stage position.");
    LogInfo("%s", kComplete);
    return false;
  }
  if (!safe) {
    LogError(
        "Slow stage position is close to but not at the eject position.  Cannot determine if slow stage will "
        "interfere with the arm movement. Unsafe to move the arm.");
    LogInfo("%s", kComplete);
    return false;
  }
  LogInfo("Put Autofocus Motor in open loop mode.");
  try {
    // The autofocus motor is put into open-loop mode before the arm moves, as in EjectChip.
    m_Dev.afMotor.SetOpenLoopMode();
  } catch (int) {
    LogError("Unable to put autofocus motor in open loop mode.");
    LogInfo("%s", kComplete);
    return false;
  }
  LogInfo("Moving Arm to the Holder Position.");
  try {
    m_Dev.arm.MoveToHolder();
  } catch (int) {
    LogError("Unable to move arm to holder position.");
    LogInfo("%s", kComplete);
    return false;
  }
  LogInfo("%s", kComplete);
  return true;
}

void CAutoloader::LoadCarousel() {
  Sequence("--------------------LoadCarousel Starting-------------------",
           "--------------------LoadCarousel Complete-------------------", [this] {
             bool atCarousel = false, atHolder = false, chip = false, present = false;
             ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, nullptr, &present, nullptr, nullptr);
             // The arm is at neither position. Only a successful recovery lets the sequence go on.
             if (!atCarousel && !atHolder) {
               if (!RecoverArmToHolder()) {
                 LogInfo("Unknown Arm Position. Is it in the Middle? LoadCarousel Terminating.");
                 throw kErrArmPositionUnknown;
               }
               // Only the arm location is read again. The chip and presence values from the first
               // read still apply.
               ReadAutoLoaderSensors(&atCarousel, &atHolder, nullptr, nullptr, nullptr, nullptr, nullptr);
             }
             // With the carousel missing, a chip sensor that is tripped means a tilted carousel
             // rather than a missing one.
             if (!present) {
               LogInfo("Carousel Not Present Sensor Tripped.  LoadCarousel Terminating.");
               if (chip) {
                 LogInfo("Chip Present Sensor Tripped so Carousel Must be Askew");
                 throw kErrCarouselAskew;
               }
               LogInfo("Chip Present Sensor Not Tripped so Carousel is Just Missing");
               throw kErrCarouselNotPresent;
             }
             LogInfo("Initializing and Homing the Carousel...");
             m_Host.SetStatusMsgId(kMsgInitCarousel);
             // The chip check below runs after homing, so it tests the home slot.
             m_Dev.carousel.Init(true);
             if (m_Dev.carousel.IsChipPresent()) {
               LogInfo("Chip Found in the Home Slot!  LoadCarousel Terminating.");
               throw kErrChipInHomeSlot;
             }
             // An arm left at the carousel is retracted only after the stage passes
             // CheckArmMoveSafe.
             if (atCarousel) {
               LogInfo("Arm is in Carousel Position, Arm must be Retracted.");
               CheckArmMoveSafe("LoadCarousel Terminating.");
               LogInfo("Moving Arm to the Holder Position.");
               m_Host.SetStatusMsgId(kMsgRetractingArm);
               m_Dev.arm.MoveToHolder();
             }
           });
}

void CAutoloader::EjectChip() {
  Sequence(
      "---------------------EjectChip Starting---------------------",
      "----------------------EjectChip Complete--------------------", [this] {
        LogDebug(1, "CScanner:EjectChip()");
        bool atCarousel = false, atHolder = false, chip = false, aligned = false, present = false;
        ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, nullptr, nullptr);
        // Recovery is followed by a full sensor re-read, because the arm moved.
        if (!atCarousel && !atHolder) {
          if (!RecoverArmToHolder()) {
            LogInfo("Unknown Arm Position. Is it in the Middle? EjectChip Terminating.");
            throw kErrArmPositionUnknown;
          }
          ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, nullptr, nullptr);
        }

        // A missing carousel without a chip does not stop the sequence: the chip goes to the tray
        // instead.
        if (!present) {
          LogInfo("Carousel Not Present Sensor Tripped.");
          if (chip) {
            LogError("Chip Present Sensor Tripped so Carousel Must be Askew.");
            throw kErrCarouselAskew;
          }
          LogInfo(
              "EjectChip Continuing... if a chip is in the holder, it will be ejected into the sheet metal "
              "tray.");
        }

        // The carousel is homed when the arm is not at a slot, or when the current slot holds a
        // chip. Afterwards the home slot must be empty.
        if (!aligned || chip) {
          if (!aligned)
            LogInfo("Arm not lined up with a carousel slot. Homing carousel...");
          else
            LogInfo("A Chip is in the current slot. Arm is at the %s position. Homing carousel...",
                    atHolder ? "holder" : "carousel");
          m_Host.SetStatusMsgId(kMsgInitCarousel);
          Logged("Unable to home carousel. EjectChip Terminating.", [this] { m_Dev.carousel.Init(true); });
          ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, nullptr, nullptr);
          if (chip) {
            LogError("Chip in home slot! EjectChip Terminating.");
            throw kErrChipInHomeSlot;
          }
        }

        m_Host.SetStatusMsgId(kMsgAutofocusNominal);
        LogInfo("Put Autofocus Motor in open loop mode.");
        m_Dev.afMotor.SetOpenLoopMode();

        if (atCarousel) {
          LogInfo("Slot is Empty. Arm is in Carousel Position, Need to Retract the Arm.");
          CheckArmMoveSafe("EjectChip Terminating.");
          LogInfo("Moving Arm to the Holder Position.");
          Logged("Unable to move arm to holder position.", [this] { m_Dev.arm.MoveToHolder(); });
        }

        LogInfo("At an Empty Slot with the Arm in the Holder Position, Move slow stage to eject position...");
        m_Dev.scan.ControlLasers(0, 0);
        m_Host.SetStatusMsgId(kMsgStageToLoad);
        // The eject position is read before the move; a failed read of the key throws.
        const auto eject = static_cast<std::int32_t>(m_Dev.flash.GetLong("EjectStagePos"));
        try {
          m_Dev.slowStage.MoveAbs(eject);
        } catch (int e) {
          // Only a not-homed slow stage is recovered: the fast stage is parked at its leftmost
          // position, the slow stage is homed, and the move is tried again.
          if (!IsNotHomed(e)) {
            LogError("Unable to move the slow stage to the eject position. EjectChip Terminating.");
            throw;
          }
          LogInfo("Slow stage not homed yet. Prepare to Home Slow Stage.");
          LogInfo("Must Park Fast Stage to the Far Left. Determine Leftmost Position");
          static const char* const kNoLeftmost =
              "Unable to get fast stage leftmost position. EjectChip Terminating.";
          long leftmost = 0;
          try {
            leftmost = m_Dev.vcStage.GetMinPos();
          } catch (int minError) {
            // A not-homed fast stage is homed before its leftmost position is read a second time.
            if (!IsNotHomed(minError)) {
              LogError("%s", kNoLeftmost);
              throw;
            }
            LogInfo("Fast stage not homed  yet, homing...");
            m_Host.SetStatusMsgId(kMsgInitVCStage);
            Logged("Unable to home fast stage. EjectChip Terminating.", [this] { m_Dev.vcStage.Init(true); });
            leftmost = Logged(kNoLeftmost, [this] { return m_Dev.vcStage.GetMinPos(); });
          }
          LogInfo("Leftmost position is %d", static_cast<int>(leftmost));
          m_Host.SetStatusMsgId(kMsgChipFromLaserPath);
          LogInfo("Parking fast stage at leftmost position (%d)", static_cast<int>(leftmost));
          Logged("Unable to park the fast stage. EjectChip Terminating.",
                 [this, leftmost] { m_Dev.vcStage.MoveAbs(leftmost); });
          m_Host.SetStatusMsgId(kMsgInitStage);
          LogInfo("Homing Slow Stage Now...");
          Logged("Unable to home the slow stage. EjectChip Terminating.",
                 [this] { m_Dev.slowStage.Init(true); });
          LogInfo("Moving Slow Stage to Eject Position Now...");
          m_Host.SetStatusMsgId(kMsgStageToLoad);
          Logged("Unable to move the slow stage to the eject position. EjectChip Terminating.",
                 [this, eject] { m_Dev.slowStage.MoveAbs(eject); });
        }

        static const char* const kNoArmMove =
            "Error trying to move arm to carousel position. EjectChip Terminating.";
        LogInfo("Moving arm to carousel position, possibly ejecting a chip...");
        m_Host.SetStatusMsgId(kMsgEjectingChip);
        try {
          // Moving the arm to the carousel with the stage at the eject position pushes any chip
          // out of the holder. A not-homed arm is initialised and the move is tried once more.
          m_Dev.arm.MoveToCarousel();
        } catch (int e) {
          if (!IsNotHomed(e)) {
            LogError("%s", kNoArmMove);
            throw;
          }
          LogInfo("Arm not initialized yet, initializing...");
          m_Host.SetStatusMsgId(kMsgInitArm);
          Logged("Unable to initialize the arm. EjectChip Terminating", [this] { m_Dev.arm.Init(true); });
          m_Host.SetStatusMsgId(kMsgEjectingChip);
          LogInfo("Now move arm to carousel position, possibly ejecting a chip...");
          Logged(kNoArmMove, [this] { m_Dev.arm.MoveToCarousel(); });
        }

        bool home = false;
        // After the move: a chip in the slot means it went into the carousel, and that is an error
        // if the slot is the home slot. No carousel means the chip went to the tray.
        ReadAutoLoaderSensors(nullptr, nullptr, &chip, nullptr, &present, &home, nullptr);
        if (chip) {
          LogInfo("A chip was ejected into the carousel");
          if (home) {
            LogError("A chip was ejected into the home slot.");
            throw kErrChipEjectedToHome;
          }
        } else if (!present) {
          LogInfo("A chip was ejected into the sheet metal tray.");
        } else {
          LogInfo("No chip was ejected into the carousel.");
        }
      });
}

void CAutoloader::EjectCarousel() {
  // The chip holder is cleared first, then the carousel is homed. An arm left at the carousel is
  // retracted only if the home slot is empty and the stage is safe.
  Sequence("-------------------EjectCarousel Starting-------------------",
           "--------------------EjectCarousel Complete------------------", [this] {
             LogDebug(1, "CScanner:EjectCarousel()");
             LogInfo("First, call EjectChip to clear the chip holder...");
             EjectChip();
             m_Host.SetStatusMsgId(kMsgInitCarousel);
             LogInfo("Now initialize and home the carousel.");
             Logged("Unable to home the carousel", [this] { m_Dev.carousel.Init(true); });
             bool atCarousel = false, atHolder = false, chip = false, aligned = false, present = false,
                  home = false, door = false;
             ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, &home, &door);
             if (atCarousel) {
               LogInfo("Arm is in Carousel Position, Arm must be Retracted.");
               if (chip) {
                 LogError("Chip Found in the Home Slot!  Cannot retract the arm. EjectCarousel Terminating.");
                 throw kErrChipInHomeSlot;
               }
               CheckArmMoveSafe("EjectCarousel Terminating.");
               LogInfo("Moving Arm to the Holder Position.");
               m_Host.SetStatusMsgId(kMsgRetractingArm);
               Logged("Unable to retract the arm. EjectCarousel Terminating.",
                      [this] { m_Dev.arm.MoveToHolder(); });
             }
           });
}

std::string CAutoloader::LoadChip(int numTriesToReadBarcode, int slot) {
  // A slot outside the carousel is refused before anything moves: a negative one would
  // otherwise wrap round to a real slot and load the wrong slide.
  if (slot < 0 || slot >= GetCarouselSlotCount()) {
    LogError("LoadChip: Non-existent slot (%d) requested; the carousel has slots 0 to %d", slot,
             GetCarouselSlotCount() - 1);
    throw kErrBadParameter;
  }
  // The count was cached by the check above, so this call reads no sensor.
  const int count = GetCarouselSlotCount();
  return Sequence(
      FormatText("----------------------LoadChip Starting <slot %d>---------------------", slot),
      FormatText("-------------------LoadChip Complete <slot %d>------------------------", slot),
      [this, numTriesToReadBarcode, slot, count] {
        LogDebug(1, "CScanner:LoadChip()");
        bool chip = false, present = false;
        ReadAutoLoaderSensors(nullptr, nullptr, &chip, nullptr, &present, nullptr, nullptr);
        // Neither a carousel nor a chip: the carousel is ejected, then the call fails.
        if (!present && !chip) {
          LogInfo("Carousel Not Present. Call EjectCarousel and Terminate...");
          EjectCarousel();
          throw kErrCarouselNotPresent;
        }

        LogInfo("Calling EjectChip to Clear Chip Holder...");
        EjectChip();

        static const char* const kNoPosition =
            "Unable to read current slot position. LoadChip Terminating...";
        LogInfo("Reading Current Slot Position...");
        long position = 0;
        // A not-homed carousel is homed, its home slot must be empty, and the position is read
        // again.
        try {
          position = m_Dev.carousel.GetPos();
        } catch (int e) {
          if (!IsNotHomed(e)) {
            LogError("%s", kNoPosition);
            throw;
          }
          LogDebug(1, "Carousel not initialized yet, initialize and home now...");
          m_Host.SetStatusMsgId(kMsgInitCarousel);
          Logged("Unable to initialize the carousel. LoadChip Terminating...", [this] {
            m_Dev.carousel.Init(true);
            bool inHome = false;
            ReadAutoLoaderSensors(nullptr, nullptr, &inHome, nullptr, nullptr, nullptr, nullptr);
            if (inHome) {
              LogError("Chip in home slot! LoadChip Terminating...");
              throw kErrChipInHomeSlot;
            }
          });
          LogInfo("Now Read Current Slot Position...");
          position = Logged(kNoPosition, [this] { return m_Dev.carousel.GetPos(); });
        }
        LogInfo("Current Slot Position is %d", static_cast<int>(position));

        // Counter-clockwise: slot 0 means the next slot; a slot behind the current one
        // is reached by going round.
        long rotate = 0;
        // For example, with 10 slots at position 7, slot 3 gives 10 - (7 - 3) = 6 steps, and slot
        // 9 gives 2. A slot equal to the position gives 0, so nothing moves.
        if (slot == 0)
          rotate = 1;
        else if (slot < position)
          rotate = count - (position - slot);
        else
          rotate = slot - position;
        if (rotate > 0) {
          m_Host.SetStatusMsgId(kMsgRotatingCarousel);
          LogInfo("Moving Carousel CCW by %d Slots", static_cast<int>(rotate));
          Logged(FormatText("Unable to rotate carousel ccw %d slot(s). LoadChip Terminating...",
                            static_cast<int>(rotate)),
                 [this, rotate] { m_Dev.carousel.MoveRelPhys(rotate); });
        }

        bool atCarousel = false, atHolder = false, aligned = false, home = false, door = false;
        ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, &home, &door);
        // The position is read again after the move. Home, or a position past the last slot, means
        // there is nothing left to load: the carousel is rehomed and ejected.
        position = m_Dev.carousel.GetPos();
        if (position == 0 || position >= count) {
          LogInfo("%s", position == 0 ? "Current Position is Home, Just re-home the carousel..."
                                      : "Current Position is the Last Slot, Just re-home the carousel...");
          m_Host.SetStatusMsgId(kMsgInitCarousel);
          m_Dev.carousel.Init(true);
          LogInfo("Calling EjectCarousel...");
          EjectCarousel();
          if (m_Dev.carousel.IsChipPresent()) {
            LogInfo("Chip in Home Slot. LoadChip Terminating.");
            throw kErrChipInHomeSlot;
          }
          LogInfo("No More Chips to Load.  LoadChip Terminating.");
          throw kErrNoChipToLoad;
        }
        // An empty target slot fails without moving the arm.
        if (!chip) {
          LogInfo("No Chip in this Slot to Load.  LoadChip Terminating.");
          throw kErrNoChipToLoad;
        }

        static const char* const kNoHolder = "Unable to move arm to holder position. LoadChip Terminating.";
        // With no tries asked for, the chip is loaded and an empty barcode is returned.
        if (numTriesToReadBarcode <= 0) {
          LogInfo("No Barcode Reading Desired. Moving Arm to Holder Now...");
          m_Host.SetStatusMsgId(kMsgLoadingChip);
          MoveArmToHolderWithRecovery(kNoHolder);
          return std::string();
        }

        // A read that finds no barcode, or none it recognises, is one more failed try.
        auto readBarcode = [this](std::string& barcode) {
          try {
            barcode = m_Host.ReadBarcode();
          } catch (int e) {
            if (e != kErrNoBarcode && e != kErrBarcodeUnrecognisable) throw;
            barcode.clear();
          }
          return !barcode.empty();
        };
        LogInfo("Attempt to Read Barcode");
        m_Host.PrepareBarcodeReader();
        m_Host.SetStatusMsgId(kMsgReadingBarcode);
        std::string barcode;
        // Each try reads at the holder first, then at the carousel. The first read that succeeds
        // ends the loop, and an empty string after every try means no barcode.
        for (int attempt = 1; attempt <= numTriesToReadBarcode; ++attempt) {
          LogInfo("Moving Arm to Holder.");
          MoveArmToHolderWithRecovery("Unable to move arm to holder position. LoadChip Terminating");
          bool read = readBarcode(barcode);
          if (!read) {
            m_Host.PrepareBarcodeReader();
            LogInfo("Moving Arm to Carousel.");
            Logged("Unable to move arm to carousel position. LoadChip Terminating.",
                   [this] { m_Dev.arm.MoveToCarousel(); });
            read = readBarcode(barcode);
          }
          if (read) {
            LogInfo("Read barcode %s in %u attempt(s)", barcode.c_str(), static_cast<unsigned>(attempt));
            break;
          }
        }

        m_Host.SetStatusMsgId(kMsgLoadingChip);
        // A try that ended at the carousel leaves the arm there, so the arm is moved back to load
        // the chip.
        if (m_Dev.arm.GetLocation() != kArmAtHolder) {
          LogInfo("Moving Arm Back to Holder Position.");
          MoveArmToHolderWithRecovery(kNoHolder);
        }
        if (barcode.empty()) LogInfo("No Barcode Read");
        return barcode;
      });
}

// ---- carousel browse ------------------------------------------------------------------------

void CAutoloader::StartBrowseCarousel(int firstSlot, int lastSlot, bool scanBarcodes, const void* owner) {
  // Both banners are logged even when the browse is refused. Every failure thrown later is
  // preceded by the closing banner.
  LogInfo("%s", kBrowseStarting);
  LogInfo("Starting BrowseCarousel: slot %d through slot %d, %s scan barcodes.", firstSlot, lastSlot,
          scanBarcodes ? "Do" : "Do not");
  LogDebug(1, "CScanner::StartBrowseCarousel()");
  // The browse mutex is held for the whole start. A concurrent browse call, or a browse already
  // active, is refused as busy instead of waiting.
  std::unique_lock browse(m_BrowseMutex, std::try_to_lock);
  if (!browse.owns_lock() || m_bBrowseActive) {
    LogInfo("%s", kBrowseComplete);
    throw kErrInstrumentBusy;
  }

  try {
    // The chip holder is cleared before mapping. A failure there ends the start with its own
    // error.
    EjectChip();
    bool atCarousel = false, atHolder = false, chip = false, aligned = false, present = false, home = false,
         door = false;
    ReadAutoLoaderSensors(&atCarousel, &atHolder, &chip, &aligned, &present, &home, &door);
    if (!atCarousel && !atHolder) {
      LogInfo("Unknown Arm Position. Is it in the Middle? BrowseCarousel Terminating.");
      throw kErrArmPositionUnknown;
    }
    if (!present) {
      LogInfo("Carousel Not Present Sensor Tripped.");
      LogInfo("Carousel Not Present. Call EjectCarousel and Terminate...");
      EjectCarousel();
      throw kErrCarouselNotPresent;
    }

    // Slots 1 (the first after the home slot) to count - 1.
    const int count = GetCarouselSlotCount();
    if (count < 1) {
      LogError("StartBrowseCarousel: the carousel has no slots (%d)", count);
      throw kErrBadParameter;
    }
    // Out-of-range slots are corrected, not refused. For example, with 10 slots, a range of 0 to
    // 20 becomes 1 to 9, and 12 to 15 becomes 9 to 9.
    if (firstSlot < 1) {
      LogError("StartBrowseCarousel: first slot must be >= 1");
      firstSlot = 1;
    }
    if (lastSlot < firstSlot) {
      LogError("StartBrowseCarousel: last slot must be >= first slot");
      lastSlot = firstSlot;
    }
    if (lastSlot > count - 1) {
      LogError("StartBrowseCarousel: Non-existent slot (%d) requested", lastSlot);
      lastSlot = count - 1;
    }
    firstSlot = std::min(firstSlot, lastSlot);

    // The command mutex is the browse's from here, not this thread's.
    const platform::MutexHolder::Acting asBrowse(m_BrowseHolder);
    // From here the command mutex belongs to the browse. A refused lock means another command
    // holds the link.
    if (!m_Dev.comm.LockComm()) throw kErrInstrumentBusy;
    m_bBrowseHoldsMutex = true;
    m_nBrowseFirst = firstSlot;
    m_nBrowseLast = lastSlot;
    m_nBrowseSlot = firstSlot;
    m_bBrowseBarcodes = scanBarcodes;
    m_bBrowseCodeRead = false;
    // For example, slots 3 to 7 give five entries in each results vector. Barcode fields are kept
    // only when barcodes are scanned.
    const auto slots = static_cast<std::size_t>(lastSlot - firstSlot + 1);
    m_BrowsePresence.assign(slots, 0);
    m_BrowseBarcodes.assign(scanBarcodes ? slots : 0, std::array<char, kBarcodeField + 1>{});
    m_BrowseInfo.assign(slots, {'\0', 0});

    // The slot numbers go out in hex; slots 1 to 12 with barcodes give "mapcarousel 1 1,c".
    const std::string line = FormatText("%s %x %x,%x\n", "mapcarousel", scanBarcodes ? 1u : 0u,
                                        static_cast<unsigned>(firstSlot), static_cast<unsigned>(lastSlot));
    // The previous timeout is kept for EndBrowse, or for the send failure below, to restore.
    m_nBrowseSavedTimeout = m_Dev.comm.SetTimeout(kBrowseTimeoutMs);
    if (const int error = m_Dev.comm.SendUnblockedCommand(line.data(), static_cast<int>(line.size()));
        error != 0) {
      LogError("StartBrowseCarousel: sending mapcarousel failed with error: %d", error);
      FreeBrowseResults();
      m_Dev.comm.SetTimeout(m_nBrowseSavedTimeout);
      // The mutex taken above is given back, or every later command would be refused.
      m_bBrowseHoldsMutex = false;
      m_Dev.comm.UnlockComm();
      throw error;
    }
  } catch (int) {
    LogInfo("%s", kBrowseComplete);
    throw;
  }

  // Owner, results and active state are set only after the command was sent, so a failed start
  // leaves no browse behind.
  m_pBrowseOwner = owner;
  m_bBrowseResults = true;
  m_bBrowseActive = true;
  m_Host.SetStatusMsgId(kMsgBrowsing);
  // The state to go back to when no status thread does it (a finished browse that was
  // not stopped yet still shows browsing: keep what it saved).
  if (m_Host.GetScannerState() != kStateBrowsing) m_eBrowseSavedState = m_Host.GetScannerState();
  // The state is set after the saved state is taken, so that EndBrowse can restore it.
  m_Host.SetScannerState(kStateBrowsing);
}

int CAutoloader::ReadBrowseChars(char* buffer, int count) {
  // Returns 0 only when all count characters arrived, -1 for a short read, and otherwise the
  // link's error.
  int read = 0;
  const int error = m_Dev.comm.ReadStringUnblocked(buffer, count, &read);
  if (error != 0) return error;
  return read == count ? 0 : -1;
}

// The reply starts with a three-character response code, read once. Each slot then has a presence
// character, a symbology character and a three-character error code, followed by the barcode text
// up to a line end when barcodes are scanned.
void CAutoloader::ReadBrowseSlot(int slot) {
  // A short reply ends the browse with 603 and the line naming what was missing; a link
  // failure ends it with the link's error.
  auto fail = [this, slot](int result, const char* text) {
    // A short read becomes kErrTimedOut, logged with the slot; a link error is thrown as it is.
    // Either way the browse is ended first.
    if (result == -1) {
      LogError(text, slot);
      result = kErrTimedOut;
    } else {
      LogError("GetBrowseCarouselInfo: reading the reply for slot %d failed with error: %d", slot, result);
    }
    EndBrowse();
    throw result;
  };

  if (!m_bBrowseCodeRead) {
    char code[3];
    if (const int r = ReadBrowseChars(code, 3); r != 0)
      fail(r, "GetBrowseCarouselInfo: not enough data when reading response code");
    m_bBrowseCodeRead = true;
    // Only the first two characters are parsed as hex status. Text that is not hex becomes
    // kErrUnknown, and any nonzero status goes through TranslateStatus.
    const auto status = platform::parseLeadingHex(std::string_view(code, 2));
    if (!status || *status != 0) {
      const int error = status ? m_Dev.comm.TranslateStatus(*status) : kErrUnknown;
      LogError("GetBrowseCarouselInfo: mapcarousel returned error: %d", error);
      // The command mutex goes back only when the refused command has really ended:
      // another command sent before that would be refused as overlapping.
      DrainUnblockedReply(m_Dev.comm);
      EndBrowse();
      throw error;
    }
  }

  // The results are indexed from the first browsed slot; for example, slot 5 of a 3-to-7 browse is
  // index 2.
  const auto index = static_cast<std::size_t>(slot - m_nBrowseFirst);
  char presence = 0, symbology = 0;
  char error[3];
  if (const int r = ReadBrowseChars(&presence, 1); r != 0)
    fail(r, "GetBrowseCarouselInfo: not enough data reading presence flag for slot %d");
  if (const int r = ReadBrowseChars(&symbology, 1); r != 0)
    fail(r, "GetBrowseCarouselInfo: not enough data reading symbology for slot %d");
  if (const int r = ReadBrowseChars(error, 3); r != 0)
    fail(r, "GetBrowseCarouselInfo: not enough data reading error code for slot %d");
  m_BrowsePresence[index] = presence == '1' ? 1 : 0;
  // The slot's own error code is kept from its first two hex characters, or 0 when they are not
  // hex.
  m_BrowseInfo[index] = {symbology,
                         static_cast<int>(platform::parseLeadingHex(std::string_view(error, 2)).value_or(0))};

  if (m_bBrowseBarcodes) {
    // The text ends at a line end; what goes beyond the field is read and dropped.
    auto& field = m_BrowseBarcodes[index];
    int kept = 0;
    for (;;) {
      char c = 0;
      if (const int r = ReadBrowseChars(&c, 1); r != 0)
        fail(r, "GetBrowseCarouselInfo: not enough data reading barcode for slot %d");
      if (c == '\n' || c == '\0') break;
      if (c == '\r') continue;
      // At most 50 characters are kept, and a 51-character field leaves room for the terminator. A
      // 60-character barcode keeps its first 50.
      if (kept < kBarcodeField) field[static_cast<std::size_t>(kept++)] = c;
    }
    field[static_cast<std::size_t>(kept)] = '\0';
    LogDebug(1, "BrowseCarousel: Slot %d: %s Type %c Barcode %s", slot,
             m_BrowsePresence[index] ? "PRESENT" : "EMPTY", symbology ? symbology : ' ', field.data());
  } else {
    LogDebug(1, "BrowseCarousel: Slot %d: %s", slot, m_BrowsePresence[index] ? "PRESENT" : "EMPTY");
  }
  // Slots are read in order, so the next read is always the following slot.
  m_nBrowseSlot = slot + 1;
}

void CAutoloader::GetBrowseCarouselInfo(int slot, int* present, char* symbology, char* barcode,
                                        const void* owner) {
  // The same mutex as the start, so slot reads cannot run during a start or a stop.
  std::lock_guard browse(m_BrowseMutex);
  // Results stay after the browse has ended on its own, so slots already read can be asked for
  // again until a stop frees them.
  if (!m_bBrowseResults) throw kErrNoBrowse;
  if (owner != m_pBrowseOwner) {
    LogError("GetBrowseCarouselInfo: the browse is another caller's");
    throw kErrInstrumentBusy;
  }
  const platform::MutexHolder::Acting asBrowse(m_BrowseHolder);
  if (slot < m_nBrowseFirst) {
    LogError("GetBrowseCarouselInfo: slot %d was not browsed (slots %d to %d)", slot, m_nBrowseFirst,
             m_nBrowseLast);
    throw kErrBadParameter;
  }
  // A slot past the range is answered with the last slot's data instead of failing.
  if (slot > m_nBrowseLast) {
    LogError("GetBrowseCarouselInfo: slot # > lastSlot, returning last slot info");
    slot = m_nBrowseLast;
  }
  // The reply is read lazily, only up to the slot asked for. Asking for slot 9 while slot 5 is
  // next reads slots 5 to 9.
  while (m_nBrowseSlot <= slot) {
    if (!m_bBrowseActive) {
      // The browse ended early (a failure was thrown then): this slot never came.
      LogError("GetBrowseCarouselInfo: not enough data reading presence flag for slot %d", m_nBrowseSlot);
      throw kErrTimedOut;
    }
    ReadBrowseSlot(m_nBrowseSlot);
    // After the last slot the reply's end is drained and the browse ends, which gives back the
    // command mutex.
    if (m_nBrowseSlot > m_nBrowseLast) {
      // The last slot read; the reply's end is what remains (see the refused map above).
      DrainUnblockedReply(m_Dev.comm);
      EndBrowse();
    }
  }

  const auto index = static_cast<std::size_t>(slot - m_nBrowseFirst);
  if (present) *present = m_BrowsePresence[index];
  // The symbology is reported only when barcodes were scanned; otherwise it is NUL.
  if (symbology) *symbology = m_bBrowseBarcodes ? m_BrowseInfo[index].first : '\0';
  if (barcode) {
    if (m_bBrowseBarcodes) {
      const char* text = m_BrowseBarcodes[index].data();
      // Copies at most 49 characters plus the terminator, so the caller's 50-character buffer is
      // never overrun.
      const std::size_t n = std::min<std::size_t>(std::strlen(text), kBarcodeOut);
      std::memcpy(barcode, text, n);
      barcode[n] = '\0';
    } else {
      barcode[0] = '\0';
    }
  }
}

void CAutoloader::EndBrowse() {
  // The exchange makes the ending run only once, however many paths reach it.
  if (!m_bBrowseActive.exchange(false)) return;
  m_Dev.comm.SetTimeout(m_nBrowseSavedTimeout);
  // The mutex is unlocked only if the browse still holds it, and it is unlocked as the browse, not
  // as the calling thread.
  if (m_bBrowseHoldsMutex.exchange(false)) {
    const platform::MutexHolder::Acting asBrowse(m_BrowseHolder);
    (void)m_Dev.comm.UnlockComm();  // the browse's own lock: the unlock cannot fail
  }
  LogInfo("%s", kBrowseComplete);
  // The status thread takes the scanner back out of browsing; without one, nothing would.
  if (!m_Host.IsStatusThreadRunning() && m_Host.GetScannerState() == kStateBrowsing)
    m_Host.SetScannerState(m_eBrowseSavedState);
}

// Clears the results without touching the link. Callers end the browse separately.
void CAutoloader::FreeBrowseResults() {
  m_bBrowseResults = false;
  m_BrowsePresence.clear();
  m_BrowseBarcodes.clear();
  m_BrowseInfo.clear();
}

void CAutoloader::StopBrowseCarousel(const void* owner) {
  std::lock_guard browse(m_BrowseMutex);
  // Another owner is refused only while results exist. With no browse, a stop just clears the
  // state.
  if (m_bBrowseResults && owner != m_pBrowseOwner) {
    LogError("StopBrowseCarousel: the browse is another caller's: it goes on");
    throw kErrInstrumentBusy;
  }
  StopBrowse();
}

bool CAutoloader::EndBrowseOf(const void* owner) {
  std::lock_guard browse(m_BrowseMutex);
  // A null owner ends any owner's browse. A browse that was ended is reported as true even when
  // its abort failed, which is logged instead of thrown.
  if (!m_bBrowseResults || (owner && owner != m_pBrowseOwner)) return false;
  try {
    StopBrowse();
  } catch (int e) {
    LogError("BrowseCarousel: the browse was ended without its abort (error %d)", e);
  }
  return true;
}

void CAutoloader::StopBrowse() {
  // Only a browse that still holds the command mutex has a command running to abort;
  // after its last slot it gave both up, and an abort now would hit another command.
  const bool running = m_bBrowseActive && m_bBrowseHoldsMutex;
  if (running) {
    LogDebug(1, "Sending ABORT Message to Instrument");
    m_Dev.comm.SetTimeout(kAbortTimeoutMs);
  }
  LogInfo("BrowseCarousel Terminating.");
  // The results are freed before the abort, so a failed abort still leaves no results to read.
  FreeBrowseResults();
  if (!running) {
    m_bBrowseActive = false;
    return;
  }
  const platform::MutexHolder::Acting asBrowse(m_BrowseHolder);
  // A successful abort is followed by a pause and a drain, so that the link is free before the
  // mutex goes back. The browse ends whether or not the abort worked.
  const bool aborted = m_Dev.comm.AbortCommand() == 0;
  if (aborted) {
    platform::sleepFor(kAbortSettle);
    DrainUnblockedReply(m_Dev.comm);
  }
  EndBrowse();
  if (!aborted) throw kErrAbortScan;
}

int CAutoloader::IsBrowseCarouselDone() {
  // While a browse is active the answer is always 0. After it ends, a serial poll result of 1
  // still counts as not done.
  if (m_bBrowseActive) return 0;
  return m_Dev.comm.SerialPoll() == 1 ? 0 : 1;
}
