#include "devices/ScannerInit.h"

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "devices/DeviceErrors.h"
#include "devices/DeviceUtil.h"
#include "devices/Scanner.h"
#include "link/MessageTable.h"
#include "platform/clock.h"

using namespace movrak;

namespace {

constexpr int kRebootEvent = 1;
constexpr unsigned kMsgInitializing = 3002;
constexpr unsigned kMsgReady = 3003;
constexpr unsigned kMsgWarming = 3005;
constexpr unsigned kMsgLasersOff = 3006;
constexpr unsigned kMsgGreenLaserOn = 3008;
constexpr unsigned kMsgRedLaserOn = 3009;
constexpr unsigned kMsgInitVCStage = 3100;
constexpr unsigned kMsgSetPMT = 3102;
constexpr unsigned kMsgInitCarousel = 3106;
constexpr unsigned kMsgSelfTest = 3114;
constexpr unsigned kWarmupCheckEvery = 5;
constexpr unsigned kWarmupLogEvery = 20;

// Clearing the run flag stops an initialisation at its next check.
void AbortCheck(CScanner& scanner) {
  if (!scanner.IsStatusThreadEnabled()) throw kErrInitAborted;
}

// Turns both lasers on and waits until both lase or the wait gives up; only an abort or
// a laser that cannot be switched on fails the step.
void TurnOnLasers(CScanner& scanner) {
  const double lasingLevel =
      CRegEdit(HKEY_LOCAL_MACHINE, zeva::kScannerKey).ReadDouble("LaserLasingPowerLevel", 0.25);

  LogInfo("InitStep: Turn on Green laser");
  scanner.SetStatusMsgId(kMsgGreenLaserOn);
  if (!scanner.GetGreenLaserSetPoint()) throw kErrInitAborted;
  LogInfo("InitStep: Turn on Red laser");
  scanner.SetStatusMsgId(kMsgRedLaserOn);
  if (!scanner.GetRedLaserSetPoint()) throw kErrInitAborted;

  CScanDataPort& port = scanner.GetDataPort();
  bool redLasing = false;
  bool greenLasing = false;
  int polls = 0;
  while (polls < kLasingPolls && !(redLasing && greenLasing)) {
    ++polls;
    platform::sleepFor(kLasingPoll);
    // A stop must not wait out the five minutes.
    AbortCheck(scanner);
    PortCtrlStatus status;
    if (!port.GetCtrlStatus(&status)) {
      LogDebug(1,
               "<DoInitSteps> Failed to get current Keth ctrl status during waiting for laser being lasing");
      break;
    }
    const std::uint32_t word = status.dwStatus1;
    if (!PortCtrlLaser::IsLaserPowerOn(word, true) || !PortCtrlLaser::IsLaserPowerOn(word, false) ||
        !PortCtrlLaser::IsLaserOn(word, false)) {
      LogDebug(1,
               "<DoInitSteps> Detected one fo the laser is turned OFF during waiting for laser being lasing");
      break;
    }
    const double red = scanner.GetLaserPower(true, true);
    const double green = scanner.GetLaserPower(false, true);
    if (!redLasing && red > lasingLevel) {
      redLasing = true;
      LogInfo("Detected Red laser is lasing [current power = %.2f mWatts]", red);
    }
    if (!greenLasing && green > lasingLevel) {
      greenLasing = true;
      LogInfo("Detected Green laser is lasing [current power = %.2f mWatts]", green);
    }
  }
  if (!(redLasing && greenLasing)) {
    if (polls >= kLasingPolls)
      LogDebug(1, "<DoInitSteps> Timed out when waiting for laser being lasing");
    else
      LogDebug(1, "<DoInitSteps> Failed to record (at least one) laser start lasing time");
  }
}

std::string ErrorTextOr(int id, const char* fallbackFormat) {
  std::string text;
  return LoadMessageString(id, text) ? text : FormatText(fallbackFormat, id);
}

}  // namespace

// ---- initialisation ---------------------------------------------------------------------------

void DoInitSteps(CScanner& scanner, bool skipLasers) {
  scanner.LockDoor();

  LogInfo("InitStep: Block lasers");
  scanner.GetScanObj().ControlLasers(0, 0);

  LogInfo("InitStep: Get scanner Model");
  scanner.GetModel();

  LogInfo("InitStep: Initialize Fast-Stage");
  scanner.SetStatusMsgId(kMsgInitVCStage);
  scanner.GetVCStage().Init(true);
  AbortCheck(scanner);

  scanner.GetDataPort().EnableShutdown(0);

  if (skipLasers)
    LogInfo("InitStep: Skip turn on lasers!");
  else
    TurnOnLasers(scanner);

  LogInfo("InitStep: Set Red PMT Voltage");
  scanner.SetStatusMsgId(kMsgSetPMT);
  scanner.GetChannel(kRedPMT)->SetVoltageFromFlash(false);
  LogInfo("InitStep: Set Green PMT Voltage");
  scanner.GetChannel(kGreenPMT)->SetVoltageFromFlash(false);

  LogInfo("InitStep: Check Red PMT Voltage");
  scanner.GetChannel(kRedPMT)->CheckVoltage();
  LogInfo("InitStep: Check Green PMT Voltage");
  scanner.GetChannel(kGreenPMT)->CheckVoltage();

  PortCtrlStatus status;
  if (scanner.GetDataPort().GetCtrlStatus(&status))
    LogDebug(2, "<DoInitSteps> current Keth ctrl status: %s", status.GetStatusString(0).c_str());
  else
    LogDebug(1, "<DoInitSteps> Failed to get current Keth ctrl status");
  AbortCheck(scanner);

  LogInfo("InitStep: Eject Carousel");
  scanner.SetStatusMsgId(kMsgInitCarousel);
  scanner.EjectCarousel();
  AbortCheck(scanner);

  LogInfo("InitStep: Turn off Barcode Reader Laser");
  scanner.BarcodeReaderLaserControl(false);
  AbortCheck(scanner);
}

void CScanner::InitializeSync() {
  // With no channel open there is no instrument to initialise: refused, leaving the state as it
  // is (none is shown until a Connect, whose instrument the state is then).
  if (!m_Comm.IsConnected()) throw kErrConnectionLost;
  // One operation drives the instrument at a time: refused (634) during a run or a download.
  // One that runs already (the status thread's, after a restart) answers this request when it
  // sets the scanner up; this one's steps would only do it again.
  CInitialisation operation(m_Comm, true);
  if (operation.Answered()) return;
  // The run flag doubles as the steps' abort switch; a status thread that runs beside
  // this must keep running afterwards, unless someone stopped it meanwhile.
  unsigned stopsBefore = 0;
  bool wasEnabled = false;
  {
    std::lock_guard lock(m_StatusThreadMutex);
    stopsBefore = m_nStopRequests;
    wasEnabled = m_bStatusThreadEnabled.exchange(true);
  }
  auto restoreRunFlag = [&] {
    std::lock_guard lock(m_StatusThreadMutex);
    m_bStatusThreadEnabled = wasEnabled && m_nStopRequests == stopsBefore;
  };
  // A failed initialisation leaves the scanner in error, never in the state before it.
  auto failed = [&](int error) {
    LogError("Initialization failed.");
    SetStatusMsgId(static_cast<unsigned>(error));
    SetScannerState(kStateError);
    restoreRunFlag();
  };

  // As an initialisation on the status thread: the instrument is tried again, and its lock
  // is held again (or the initialisation fails before its first step).
  if (const int r = m_Comm.ResumeAfterLoss(); r != 0) {
    failed(r);
    throw r;
  }
  SetStatusMsgId(kMsgInitializing);
  SetInitRequested(false);
  LogInfo("Scanner Initialization started.");
  try {
    DoInitSteps(*this, true);
    // A restart that crossed the steps left the instrument as it was before them.
    operation.Finished();
  } catch (int error) {
    if (error != kErrTimedOut) {
      try {
        UnLockDoor();
      } catch (int) {
        // The initialisation's own error is the one to report.
      }
    }
    failed(error);
    throw;
  } catch (...) {
    restoreRunFlag();
    throw;
  }
  LogInfo("Initialization completed.");
  SetStatusMsgId(kMsgReady);
  SetScannerState(kStateReady);
  restoreRunFlag();
}

bool InitializeScanner(CScanner& scanner) {
  // The guard is the initialisation's owner: a refused one ends nothing of another's.
  std::optional<CInitialisation> initialisation;
  try {
    initialisation.emplace(scanner.GetComm());
  } catch (int) {
    return false;
  }
  scanner.SetStatusMsgId(kMsgInitializing);
  scanner.SetInitRequested(false);
  LogInfo("---------------------- Scanner Initialization started ----------------------");
  try {
    DoInitSteps(scanner, false);
    scanner.SetStatusMsgId(kMsgSelfTest);
    CLogger::OnFunctionBegin(CLogger::SELFTEST);
    scanner.SelfTest(false);
    CLogger::OnFunctionEnd(CLogger::SELFTEST);
    // A restart that crossed the steps left the instrument as it was before them.
    initialisation->Finished();
  } catch (int error) {
    if (error != kErrTimedOut) {
      try {
        scanner.UnLockDoor();
      } catch (int) {
        // Ignored: the initialisation's error is what the Error state shows.
      }
    }
    LogError("%s", ErrorTextOr(error, "Missing error message: %d").c_str());
    LogError("Scanner Initialization failed.");
    scanner.SetStatusMsgId(static_cast<unsigned>(error));
    scanner.SetScannerState(kStateError);
    scanner.SetErrorId(error);
    CLogger::OnFunctionEnd(CLogger::SELFTEST);
  }
  LogInfo("---------------------- Scanner Initialization completed ----------------------");
  return true;
}

// ---- the status thread --------------------------------------------------------------------------

namespace {

// One run of the status loop, with the values that live from pass to pass.
class StatusLoop {
 public:
  explicit StatusLoop(CScanner& scanner) : s_(scanner), comm_(scanner.GetComm()) {}

  void Run() {
    current_ = previous_ = saved_ = s_.GetScannerState();
    s_.SetStatusMsgId(CScanner::kStatusMsgBase + static_cast<unsigned>(current_));
    s_.SetErrorId(0);
    warmupFirst_ = false;
    warmupCycle_ = 0;
    bool needLock = true;

    while (s_.IsStatusThreadEnabled()) {
      if (needLock) {
        if (!comm_.LockComm()) {
          platform::sleepFor(kStatusCycle);
          continue;
        }
        needLock = false;
      }
      set_ = current_;
      if (!CheckReboot()) HandleCurrentState();
      NoteConnectionManager();
      if (previous_ == current_) {
        comm_.UnlockComm();
        needLock = true;
        platform::sleepFor(kStatusCycle);
      }
      // A state this pass set may already be replaced when it is read back (a browse
      // started at the first "Scanner ready."): then that state, not the one before it,
      // is the one the new state follows.
      const tagScannerState now = s_.GetScannerState();
      previous_ = (set_ != current_ && now != set_) ? set_ : current_;
      current_ = now;
    }
    // A pass after a state change keeps the mutex; the thread must not end holding it.
    if (!needLock) comm_.UnlockComm();
  }

 private:
  bool Entered() const { return previous_ != current_; }

  void ToState(tagScannerState state) {
    s_.SetScannerState(state);
    set_ = state;
  }
  void ToLasersOff(int error) {
    s_.SetStatusMsgId(kMsgLasersOff);
    ToState(kStateLasersOff);
    s_.SetErrorId(error);
  }
  void ToError(int error) {
    ToState(kStateError);
    s_.SetStatusMsgId(CScanner::kStatusMsgBase + kStateError);
    s_.SetErrorId(error);
  }

  // The reboot check reads the event pipe, which takes the link to a manager that came
  // back; what it found is said once each way.
  void NoteConnectionManager() {
    const bool away = comm_.IsConnectionManagerAway();
    if (s_.SetConnectionManagerAway(away) == away) return;
    if (away)
      LogWarning("<StatusProc> The Connection Manager is not running.");
    else
      LogInfo("<StatusProc> The Connection Manager is running again.");
  }

  // True when the instrument rebooted, or was lost to another application (the pass then
  // handles no state).
  bool CheckReboot() {
    try {
      if (!comm_.ReopenAfterReboot()) return RestartAwaitsInitialisation();
    } catch (int error) {
      LogError("<StatusProc> Error checking for reboot: %s", ErrorTextOr(error, "%d").c_str());
      // Another application has the instrument now: this one cannot go on with it.
      if (error != kErrLockedByOther) return false;
      ToError(error);
      return true;
    }
    LogDebug(3, "<StatusProc> Detected instrument reboot.  Need to re-initialize");
    restartNoted_ = false;
    ToState(kStateInitializing);
    return true;
  }

  // A restart that waits for its initialisation with no reopen left to take (a run met it, its
  // reopen failed, or an initialisation failed after it): nothing but an initialisation may
  // reach the instrument, so the scanner goes to be initialised rather than wait in a state
  // whose checks are refused.
  bool RestartAwaitsInitialisation() {
    if (comm_.CurrentOperation() != LinkOperation::none || !comm_.IsRestartPending()) return false;
    if (current_ == kStateInitializing || current_ == kStateError || current_ == kStateOffline) return false;
    LogInfo("<StatusProc> The scanner restarted and was not initialized since.");
    ToState(kStateInitializing);
    return true;
  }

  void HandleCurrentState() {
    int error = 0;
    try {
      HandleState();
      return;
    } catch (int e) {
      // The instrument restarted (under a run, which refuses every command until it ends, or
      // before an initialisation finished): it is initialised next. Nothing else is wrong here.
      if (IsRestartRefusal(e)) {
        if (!restartNoted_)
          LogInfo("%s",
                  e == kErrInstrumentRestarted
                      ? "<StatusProc> The scanner restarted during the carousel run: it is initialized when "
                        "the run ends."
                      : "<StatusProc> The scanner restarted: it is initialized before it is used again.");
        restartNoted_ = true;
        return;
      }
      error = e;
    } catch (const std::exception& e) {
      LogError("<StatusProc> Unexpected exception: %s", e.what());
      error = kErrUnknown;
    } catch (...) {
      LogError("<StatusProc> Unexpected exception of unknown type");
      error = kErrUnknown;
    }
    std::string statusText;
    LoadMessageString(static_cast<int>(s_.GetStatusMsgId()), statusText);
    LogWarning("<StatusProc> Caught error (0x%x) while processing %s state", static_cast<unsigned>(error),
               statusText.c_str());
    ToError(error);
    LogWarning("<StatusProc> Unsafe to continue, going to error state...");
  }

  void HandleState() {
    switch (current_) {
      case kStateError:
        if (Entered()) s_.SetStatusMsgId(CScanner::kStatusMsgBase + kStateError);
        if (s_.IsInitRequested()) {
          ToState(kStateInitializing);
          s_.SetErrorId(0);
        }
        break;
      case kStateOffline:
        if (Entered()) s_.SetStatusMsgId(CScanner::kStatusMsgBase + kStateOffline);
        ToState(kStateInitializing);
        break;
      case kStateInitializing:
        if (s_.IsInitAsked()) {
          // Not in the middle of a run or a download: the steps wait for its end.
          if (InitializationWaits()) break;
          s_.BeginStatusInit();
          bool started = false;
          struct Done {
            CScanner& s;
            const bool& started;
            // Failed: not started, the Error state, or an exception on its way to it.
            ~Done() {
              s.EndStatusInit(!started || std::uncaught_exceptions() > 0 ||
                              s.GetScannerState() == kStateError);
            }
          } done{s_, started};
          started = InitializeScanner(s_);
          if (!started) break;
          if (s_.GetScannerState() == kStateError) break;
          s_.SetErrorId(0);
          s_.SetStatusMsgId(kMsgWarming);
          ToState(kStateWarming);
          warmupFirst_ = true;
          warmupCycle_ = 0;
        }
        HandleWarming();
        break;
      case kStateWarming:
        HandleWarming();
        break;
      case kStateLasersOff:
        HandleLasersOff();
        break;
      case kStateReady:
        HandleReady();
        break;
      case kStateBrowsing:
        if (Entered()) {
          saved_ = previous_;
          LogDebug(1, "<StatusProc::StateBrowsing> Enter kStateBrowsing, save the previous state [%d]",
                   static_cast<int>(saved_));
        }
        // A browse the instrument's restart ended goes back to no state of before: the set-up
        // those stood for may be gone, and the pass that takes the restart up sets the state.
        if (s_.IsBrowseCarouselDone() && !comm_.IsRestartPending() && !comm_.IsRestartQuestionDue()) {
          ToState(saved_);
          LogDebug(1, "<StatusProc::StateBrowsing> Exit kStateBrowsing, back to previous state [%d]",
                   static_cast<int>(saved_));
        }
        break;
      default:  // calibrating lasers, carousel run: nothing enters them here
        break;
    }
  }

  // True while another operation (a run, a download) holds the instrument: an initialisation
  // must not start in the middle of it. Said once per wait.
  bool InitializationWaits() {
    const LinkOperation holder = comm_.CurrentOperation();
    if (holder == LinkOperation::none || holder == LinkOperation::initialisation) {
      waitNoted_ = false;
      return false;
    }
    if (!waitNoted_)
      LogInfo("<StatusProc> The scanner initialization waits until the %s holding the scanner ends.",
              holder == LinkOperation::run ? "carousel run" : "download");
    waitNoted_ = true;
    return true;
  }

  // False (and the scanner in kStateLasersOff) when a laser power is off.
  bool CheckBothPowersOn(const char* where) {
    bool red = false, green = false;
    s_.CheckLaserPowerOnOffStatus(red, green, true);
    if (red && green) return true;
    if (!red && !green)
      LogDebug(1, "<StatusProc::%s> Detected both laser powers switched OFF.", where);
    else
      LogDebug(1, "<StatusProc::%s> Detected %s laser power switched OFF.", where, red ? "green" : "red");
    ToLasersOff(red ? kErrGreenPowerOff : kErrRedLaserOff);
    return false;
  }

  void HandleWarming() {
    if (!CheckBothPowersOn("StateWarming")) return;
    if (warmupCycle_ > 0 && warmupCycle_ % kWarmupCheckEvery == 0) {
      int error = 0;
      const bool ready =
          s_.CheckLaserWarmingUpStatus(error, warmupFirst_, warmupCycle_ % kWarmupLogEvery == 0) != 0;
      if (ready) {
        try {
          s_.SetLEDs(1, 0, 3, 1);
        } catch (int e) {
          LogError("Failed to set LED state of READY: error = %d", e);
          // The instrument restarted after the check's last word with it, or the connection
          // ended under the command (a restart the next pass asks about): not ready, and the
          // restart, which the next pass meets, has it initialised again.
          if (IsRestartRefusal(e) || e == kErrConnectionLost) return;
        }
        s_.SetStatusMsgId(kMsgReady);
        ToState(kStateReady);
        warmupFirst_ = false;
        LogDebug(1, "<StatusProc::StateWarming> Lasers are ready.");
      } else if (error == kErrGreenPowerOff || error == kErrRedLaserOff) {
        ToState(kStateLasersOff);
        s_.SetStatusMsgId(kMsgLasersOff);
        s_.SetErrorId(error);
      } else if (error != 0) {
        ToError(error);
      }
    }
    ++warmupCycle_;
    if (warmupCycle_ == std::numeric_limits<std::uint32_t>::max()) warmupCycle_ = 1;
  }

  void HandleLasersOff() {
    bool red = false, green = false;
    s_.CheckLaserPowerOnOffStatus(red, green, false);
    if (!red && !green) return;
    if (!red || !green) {
      LogDebug(1, "<StatusProc::StateLasersOff> Detected only %s laser power switched ON.",
               red ? "Red" : "Green");
      return;
    }
    LogDebug(1, "<StatusProc::StateLasersOff> Detected both laser powers switched ON.");
    int error = 0;
    if (s_.CheckLaserWarmingUpStatus(error, false, true)) {
      s_.SetStatusMsgId(kMsgReady);
      ToState(kStateReady);
    } else if (error != 0) {
      ToError(error);
    } else {
      s_.SetStatusMsgId(kMsgWarming);
      ToState(kStateWarming);
      try {
        s_.SetLEDs(1, 1, 3, 1);
      } catch (int e) {
        LogError("Failed to set LED state of WARMUP: error = %d", e);
      }
      warmupCycle_ = 0;
    }
  }

  void HandleReady() {
    if (Entered()) s_.SetStatusMsgId(kMsgReady);
    // A request during a run waits for its end: the scanner stays ready meanwhile.
    if (s_.IsInitRequested() && !InitializationWaits()) {
      ToState(kStateInitializing);
      return;
    }
    // A carousel run watches its lasers itself.
    if (s_.IsCarouselRunStarting()) return;
    CheckBothPowersOn("StateReady");
  }

  CScanner& s_;
  CLanComm& comm_;
  tagScannerState current_ = kStateOffline;
  tagScannerState previous_ = kStateOffline;
  tagScannerState saved_ = kStateOffline;
  tagScannerState set_ = kStateOffline;  // the state as this pass left it
  bool warmupFirst_ = false;
  std::uint32_t warmupCycle_ = 0;
  bool waitNoted_ = false;     // the wait for another operation was said
  bool restartNoted_ = false;  // a restart under a run was said
};

}  // namespace

std::uint32_t StatusProc(CScanner& scanner) {
  CLanComm& comm = scanner.GetComm();
  comm.RegisterEventInterest(kRebootEvent);
  for (;;) {
    StatusLoop(scanner).Run();
    std::lock_guard lock(scanner.m_StatusThreadMutex);
    // Started again while this run was leaving its loop: carry on instead of ending.
    if (scanner.IsStatusThreadEnabled()) continue;
    comm.UnregisterEventInterest(kRebootEvent);
    scanner.SetConnectionManagerAway(false);  // nothing looks any more
    scanner.ClearStatusThreadRunning();
    return 0;
  }
}

void CScanner::StartStatusThread() {
  std::lock_guard lock(m_StatusThreadMutex);
  // A new initialisation tries the instrument again, and holds its lock again or fails, leaving
  // the scanner in error as the thread's failed initialisation does.
  if (const int r = m_Comm.ResumeAfterLoss(); r != 0) {
    LogError("Scanner Initialization failed.");
    SetStatusMsgId(kStatusMsgBase + kStateError);
    SetScannerState(kStateError);
    SetErrorId(r);
    throw r;
  }
  m_bStatusThreadEnabled = true;
  {
    // The steps under way (an instrument that came back is being initialised) do what is
    // asked: asked again, they would start over once the scanner said it is ready, and
    // hold the instrument from its user once more.
    std::lock_guard flags(m_InitFlagsMutex);
    if (m_bStatusThreadRunning && m_bInitializing) {
      m_bInitRequestHeld = true;
      LogInfo("Scanner initialization requested while one is in progress: that one serves the request.");
    } else {
      m_bInitRequested = true;
    }
  }
  if (m_bStatusThreadRunning) return;
  m_bStatusThreadRunning = true;
  if (!m_StatusThread.start([this](platform::Event&) { return StatusProc(*this); }, "StatusProc")) {
    m_bStatusThreadRunning = false;
    m_bStatusThreadEnabled = false;
    LogError("Unable to start the scanner status thread");
    throw kErrUnknown;
  }
}

void CScanner::BeginStatusInit() {
  std::lock_guard flags(m_InitFlagsMutex);
  m_bInitializing = true;
  m_bInitRequestHeld = false;
}

void CScanner::EndStatusInit(bool failed) {
  std::lock_guard flags(m_InitFlagsMutex);
  m_bInitializing = false;
  // Failed steps did not do what was asked: the request stands, as made after them.
  if (std::exchange(m_bInitRequestHeld, false) && failed) m_bInitRequested = true;
}

void CScanner::StopStatusThread() {
  std::lock_guard lock(m_StatusThreadMutex);
  ++m_nStopRequests;
  m_bStatusThreadEnabled = false;
}

void CScanner::ShutdownStatusThread() {
  StopStatusThread();
  (void)m_StatusThread.join();  // never called on the status thread: the join cannot fail
}
