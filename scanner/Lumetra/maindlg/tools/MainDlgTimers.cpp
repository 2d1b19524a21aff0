/*
 * Drives the main window's timers on power-saving scanner models: a Data Port keep-alive, a
 * one-shot first-time red laser calibration, and three laser power saving (LPS) timers, DAILY-ON,
 * DAILY-OFF and NONUSE-OFF. Each running timer's id is stored in a member that holds -1 when
 * stopped, so StopAllTimers and SetLPSTimer know what to kill. OnTimer dispatches ticks; an LPS
 * tick re-arms or stops its own timer through SetLPSTimer, then turns the lasers off directly or
 * on through a posted ScanCtrl job. The red calibration runs on m_RedLaserCalibThread and posts
 * its result back to the UI thread. Callbacks check the m_Alive weak token so they do nothing once
 * the object is destroyed.
 */
#include "maindlg/tools/MainDlgTimers.h"

#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "config/ConfigUi.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "run/ComError.h"

using lumetra::RunDlgState;
using lumetra::run::CheckScanCtrl;
using lumetra::run::FormatComError;
using platform::com::ComError;

namespace {

// E.g. a MaxNonUsePeriod of 30 minutes becomes 1,800,000 ms.
constexpr unsigned kMsPerMinute = 60000;

}  // namespace

CMainDlgTimers::CMainDlgTimers(lumetra::IScanDlgHooks& hooks) : m_Hooks(hooks) {}

// m_Alive is reset first, so any closure already posted finds its weak token expired and skips
// this object; the join then waits for the worker.
CMainDlgTimers::~CMainDlgTimers() {
  // A result still on its way finds nobody to report to.
  m_Alive.reset();
  (void)m_RedLaserCalibThread.join();  // never on its own thread: the join cannot fail
}

void CMainDlgTimers::SetScanCtrl(IScanCtrl* scanCtrl) {
  if (scanCtrl) scanCtrl->AddRef();
  m_pScanCtrl = platform::com::ComPtr<IScanCtrl>(scanCtrl);
}

// Null means the id is not an LPS timer; SetLPSTimer and OnLPSTimer branch on that.
const char* CMainDlgTimers::LPSTimerName(unsigned nTimerId) {
  switch (nTimerId) {
    case kDailyOnTimerId:
      return "DAILY-ON";
    case kDailyOffTimerId:
      return "DAILY-OFF";
    case kNonUseOffTimerId:
      return "NONUSE-OFF";
    default:
      return nullptr;
  }
}

// Minutes from now until the target minute-of-day, wrapping to tomorrow: target 480, now 1200
// gives 720; target 1320, now 1321 gives 1439; equal values give 1440, a full day rather than 0.
int CMainDlgTimers::MinutesUntil(int target, int nowMinutes) {
  int minutes = target - nowMinutes + 1440;
  if (minutes != 1440) minutes %= 1440;
  return minutes;
}

// Maps the LPS ids, counted from kDailyOnTimerId, to slots of m_nLPSTimer; any other id gives
// null.
int* CMainDlgTimers::StoredId(unsigned nTimerId) {
  if (nTimerId < kDailyOnTimerId || nTimerId > kNonUseOffTimerId) return nullptr;
  return &m_nLPSTimer[nTimerId - kDailyOnTimerId];
}

int CMainDlgTimers::LPSTimer(unsigned nTimerId) const {
  if (nTimerId < kDailyOnTimerId || nTimerId > kNonUseOffTimerId) return -1;
  return m_nLPSTimer[nTimerId - kDailyOnTimerId];
}

// Only scanner types 1 and 2 count; OnTimer and ResetLPSTasks do nothing for other types.
bool CMainDlgTimers::IsPowerSavingModel() {
  const int type = m_Hooks.GetScannerType(true);
  return type == 1 || type == 2;
}

bool CMainDlgTimers::StartKeepAliveTimer() {
  // Offline there is no data port master to keep alive.
  if (m_Hooks.IsOffline()) return false;
  // On failure the id stays -1, so StopAllTimers will not try to kill it.
  if (!m_Hooks.SetTimer(kKeepAliveTimerId, kKeepAlivePeriodMs)) {
    LogError("Failed to set the keep-alive timer of the Data Port.");
    m_nKeepAliveTimer = -1;
    return false;
  }
  m_nKeepAliveTimer = kKeepAliveTimerId;
  return true;
}

bool CMainDlgTimers::StartRedLaserCalibTimer(unsigned elapseMs) {
  if (!m_Hooks.SetTimer(kRedLaserCalibTimerId, elapseMs)) {
    LogError("Failed to set the 1st-time Red laser power calibration timer.");
    m_nRedLaserCalibTimer = -1;
    return false;
  }
  m_nRedLaserCalibTimer = kRedLaserCalibTimerId;
  return true;
}

// Kills only ids that were set (positive), marks each as stopped, then waits for any calibration
// worker.
void CMainDlgTimers::StopAllTimers() {
  for (int* id :
       {&m_nKeepAliveTimer, &m_nRedLaserCalibTimer, &m_nLPSTimer[0], &m_nLPSTimer[1], &m_nLPSTimer[2]}) {
    if (*id > 0) m_Hooks.KillTimer(static_cast<unsigned>(*id));
    *id = -1;
  }
  (void)m_RedLaserCalibThread.join();  // never on its own thread: the join cannot fail
}

// Always stops a running instance of the timer first, so bSet false only stops it. False comes
// from a bad id, a failed kill or set (both shown to the user), or auto tasks being off or the
// model not saving power. A task disabled by its own option or a scanner that is not ready yields
// true with the timer left off.
bool CMainDlgTimers::SetLPSTimer(unsigned nTimerId, bool bSet, unsigned nElapseMs) {
  const char* name = LPSTimerName(nTimerId);
  const auto fail = [this](const std::string& text) {
    LogError("SetLPSTimer(): %s", text.c_str());
    m_Hooks.MessageBox(text, lumetra::kMessageCaption, platform::ui::MB_OK | platform::ui::MB_ICONERROR);
    return false;
  };
  if (!name) return fail(FormatText("Found an invalid LPS timer ID (%d).", static_cast<int>(nTimerId)));
  int* stored = StoredId(nTimerId);
  // The slot holds either -1 or the timer's own id, so a value at least kDailyOnTimerId means
  // running.
  if (*stored >= static_cast<int>(kDailyOnTimerId)) {
    const int id = *stored;
    if (!m_Hooks.KillTimer(static_cast<unsigned>(id)))
      return fail(FormatText("Failed to stop the %s laser power saving timer.", name));
    *stored = -1;
    LogInfo("SetLPSTimer(): the %s laser power saving timer has been stopped [TimerID = %d]", name, id);
  }
  if (!bSet) return true;
  // This false comes after any old timer has already been stopped.
  if (!m_LPSSettings.EnableSaverAutoTasks || !IsPowerSavingModel()) return false;

  int minutes = 0;
  unsigned elapse = nElapseMs;
  // An elapse of 0 means computing it from the settings; a caller-given elapse leaves `minutes` at
  // 0, which is what the log then shows.
  if (nElapseMs == 0) {
    if (nTimerId == kNonUseOffTimerId) {
      minutes = m_LPSSettings.MaxNonUsePeriod;
    } else {
      const std::tm now = platform::localTime();
      const int target =
          nTimerId == kDailyOnTimerId ? m_LPSSettings.DailyTurnOnAt : m_LPSSettings.DailyTurnOffAt;
      minutes = MinutesUntil(target, now.tm_hour * 60 + now.tm_min);
    }
    elapse = static_cast<unsigned>(minutes) * kMsPerMinute;
  }

  switch (nTimerId) {
    case kDailyOnTimerId:
      if (!m_LPSSettings.AutoDailyOnOption) return true;
      break;
    case kDailyOffTimerId:
      if (!m_LPSSettings.EnableDailyOff) return true;
      break;
    default: {
      if (!m_LPSSettings.EnableMaxNonUsePeriod || !m_LPSSettings.MaxNonUsePeriod) return true;
      // A null interface or a failed read counts as kStateError, so NONUSE-OFF is only armed on a
      // kStateReady scanner.
      tagScannerState state = kStateError;
      try {
        if (!m_pScanCtrl) throw ComError(platform::com::E_POINTER, "No scanner interface.");
        CheckScanCtrl(m_pScanCtrl->get_ScannerState(&state));
      } catch (const ComError& e) {
        LogError("%s", FormatComError(e).c_str());
        state = kStateError;
      }
      if (state != kStateReady) {
        LogInfo("SetLPSTimer (NONUSE-OFF timer): the scanner is not ready yet, skip to set the timer.");
        return true;
      }
    }
  }

  if (!m_Hooks.SetTimer(nTimerId, elapse)) {
    const std::string text = FormatText("Failed to set the %s laser power saving timer.", name);
    LogError("<SetLPSTimer>: %s", text.c_str());
    m_Hooks.MessageBox(text, lumetra::kMessageCaption, platform::ui::MB_OK | platform::ui::MB_ICONERROR);
    return false;
  }
  *stored = static_cast<int>(nTimerId);
  LogInfo(
      "<SetLPSTimer>: the %s laser power saving timer has been set (time-out = %d minutes) [TimerID = %d].",
      name, minutes, *stored);
  return true;
}

// Stops the LPS timers, keeping NONUSE-OFF when bKeepNonUse is set, then re-arms only those whose
// options are on.
void CMainDlgTimers::ResetLPSTasks(bool bKeepNonUse) {
  if (!IsPowerSavingModel()) return;
  if (!bKeepNonUse) SetLPSTimer(kNonUseOffTimerId, false, 0);
  SetLPSTimer(kDailyOnTimerId, false, 0);
  SetLPSTimer(kDailyOffTimerId, false, 0);
  if (!m_LPSSettings.EnableSaverAutoTasks) return;
  if (m_LPSSettings.AutoDailyOnOption) SetLPSTimer(kDailyOnTimerId, true, 0);
  if (m_LPSSettings.EnableDailyOff) SetLPSTimer(kDailyOffTimerId, true, 0);
  if (!bKeepNonUse && m_LPSSettings.EnableMaxNonUsePeriod) SetLPSTimer(kNonUseOffTimerId, true, 0);
}

// No interface, a closed or unconfigured port, or a query error all count as not ready.
bool CMainDlgTimers::IsDataPortNotReady() {
  if (!m_pScanCtrl) return true;
  try {
    IScanCtrl::BOOL32 open = 0, configured = 0;
    CheckScanCtrl(m_pScanCtrl->SDPIsOpen(&open));
    if (!open) return true;
    CheckScanCtrl(m_pScanCtrl->SDPIsConfigured(&configured));
    return !configured;
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
    return true;
  }
}

// True means the status was read; *pbOn is then set only when both red (1) and green (0) are on,
// and it is left unchanged on false.
bool CMainDlgTimers::GetLaserPowerStatus(bool* pbOn) {
  if (!pbOn || IsDataPortNotReady()) return false;
  try {
    IScanCtrl::BOOL32 red = 0, green = 0;
    CheckScanCtrl(m_pScanCtrl->LaserPowerStatus(1, &red));
    CheckScanCtrl(m_pScanCtrl->LaserPowerStatus(0, &green));
    *pbOn = red && green;
    return true;
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
    return false;
  }
}

bool CMainDlgTimers::SetLaserPower(bool bOn) {
  bool on = false;
  if (!GetLaserPowerStatus(&on)) return false;
  // Already in the requested state: returns true without touching the NONUSE-OFF timer.
  if (on == bOn) return true;
  try {
    IScanCtrl::BOOL32 done = 0;
    CheckScanCtrl(m_pScanCtrl->SetOnOffLaserPowers(bOn ? 1 : 0, &done));
    if (!done) {
      LogError("Failed to turn the lasers %s.", bOn ? "on" : "off");
      return false;
    }
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
    return false;
  }
  // A period without use starts when the lasers come on.
  SetLPSTimer(kNonUseOffTimerId, bOn, 0);
  return true;
}

// Idle needs online, a ready Data Port and no running task, plus either not busy or a run progress
// state of idle.
bool CMainDlgTimers::IsSystemIdle() {
  if (m_Hooks.IsOffline() || IsDataPortNotReady() || m_Hooks.IsTaskRunning()) return false;
  if (!m_Hooks.IsBusy()) return true;
  return m_Hooks.RunProgressState() == RunDlgState::idle;
}

void CMainDlgTimers::OnTimer(unsigned nIDEvent) {
  // Every tick, keep-alive included, is ignored on other models.
  if (!IsPowerSavingModel()) {
    LogDebug(1, "<CScanDlg::OnTimer> invalid time out task, (this is not a B/C model scanner).");
    return;
  }
  switch (nIDEvent) {
    case kKeepAliveTimerId:
      OnKeepAliveTimer();
      break;
    case kRedLaserCalibTimerId:
      OnRedLaserCalibTimer(nIDEvent);
      break;
    default:
      OnLPSTimer(nIDEvent);
      break;
  }
}

// Errors are only logged; the keep-alive timer stays set and tries again on the next tick.
void CMainDlgTimers::OnKeepAliveTimer() {
  if (!m_pScanCtrl) return;
  try {
    IScanCtrl::BOOL32 open = 0;
    CheckScanCtrl(m_pScanCtrl->SDPIsOpen(&open));
    if (!open) {
      LogDebug(1, "Couldn't send keep master alive command: The Data Port is not open.");
      return;
    }
    IScanCtrl::BOOL32 done = 0;
    CheckScanCtrl(m_pScanCtrl->SDPKeepAlive(&done));
    if (!done) LogError("Falied to enable Data Port Master");
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
  }
}

void CMainDlgTimers::OnRedLaserCalibTimer(unsigned nIDEvent) {
  LogDebug(1, "<CScanDlg::OnTimer> The 1st-time Red laser power calibration task time out (ID = %d).",
           static_cast<int>(nIDEvent));
  // Killed first so the one-shot fires once even when the calibration is skipped; the id is
  // cleared only if the kill succeeded.
  if (m_Hooks.KillTimer(kRedLaserCalibTimerId)) m_nRedLaserCalibTimer = -1;
  if (!m_pScanCtrl) return;
  try {
    IScanCtrl::BOOL32 ready = 0;
    CheckScanCtrl(m_pScanCtrl->IsRedLaserReadyToAdjust(&ready));
    if (!ready) {
      LogInfo(
          "<CScanDlg::OnTimer> Skip the scheduled 1st-time Red laser power calibration task - either the "
          "laser is "
          "OFF or is not ready to adjust yet.");
      return;
    }
    IScanCtrl::BOOL32 did = 0;
    CheckScanCtrl(m_pScanCtrl->IsRedLaserDid1stCalibration(&did));
    // Skipped when already calibrated, when a calibration is in progress, or when the run progress
    // state is not none.
    if (did || m_bRedLaserCalibrating || m_Hooks.RunProgressState() != RunDlgState::none) {
      LogInfo(
          "<CScanDlg::OnTimer> Skip the scheduled 1st-time Red laser power calibration task - either did "
          "already "
          "or the system is in Carousel Run.");
      return;
    }
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
    return;
  }
  // Set before the worker starts; OnRedLaserCalibDone clears it, including when the start fails.
  m_bRedLaserCalibrating = true;
  m_Hooks.SetStatusText("Calibrating red laser power...");
  m_Hooks.OnScannerStateMsg(0, kStateCalibLasers);
  StartRedLaserCalibThread();
}

void CMainDlgTimers::StartRedLaserCalibThread() {
  // The interface and the weak token are copied into the worker.
  platform::com::ComPtr<IScanCtrl> scanCtrl = m_pScanCtrl;
  std::weak_ptr<bool> alive = m_Alive;
  // Only the instrument is called on the worker; the rest happens on the user-interface
  // thread.
  auto body = [this, scanCtrl, alive](platform::Event&) -> std::uint32_t {
    // The state is read before CalibrateLaser; if that read throws, `state` stays empty and the
    // calibration is not attempted.
    std::optional<tagScannerState> state;
    std::string errorText;
    try {
      tagScannerState s = kStateError;
      CheckScanCtrl(scanCtrl->get_ScannerState(&s));
      state = s;
      IScanCtrl::BOOL32 done = 0;
      CheckScanCtrl(scanCtrl->CalibrateLaser(1, &done));
    } catch (const ComError& e) {
      errorText = FormatComError(e);
      LogError("%s", errorText.c_str());
    }
    m_Hooks.PostToUiThread([this, alive, state, errorText] {
      // Expires after the destructor resets m_Alive, so a late result is dropped.
      if (alive.lock()) OnRedLaserCalibDone(state, errorText);
    });
    return 0;
  };
  // With no interface or a failed start, completion runs at once without a state.
  if (!scanCtrl || !m_RedLaserCalibThread.start(std::move(body), "red laser calibration")) {
    LogError("Failed to start the 1st-time Red laser power calibration.");
    OnRedLaserCalibDone(std::nullopt, {});
  }
}

void CMainDlgTimers::OnRedLaserCalibDone(std::optional<tagScannerState> state, const std::string& errorText) {
  // The worker has posted its result and only returns now: collect it, so that the next
  // calibration can start. The message comes on the window's thread: the join cannot fail.
  (void)m_RedLaserCalibThread.join();
  m_bRedLaserCalibrating = false;
  if (!errorText.empty()) m_Hooks.SetStatusText(errorText);
  lumetra::IScanDlgHooks& hooks = m_Hooks;
  const auto apply = [&hooks](std::optional<tagScannerState> s) {
    if (s)
      hooks.OnScannerStateMsg(1, *s);
    else
      hooks.CheckDoorClosed(true);  // state unknown: do not leave the door locked
  };
  // A state read before the calibration, or having no interface at all, is applied right away;
  // otherwise the state is read again through a posted job.
  if (state || !m_pScanCtrl) {
    apply(state);
    return;
  }
  // Not read before the calibration: it is read on the main window's worker, as the
  // instrument's channel may be held, and applied once taken up.
  m_Hooks.PostScanCtrlJob([apply](IScanCtrl& scanCtrl) -> std::function<void()> {
    std::optional<tagScannerState> read;
    try {
      tagScannerState s = kStateError;
      CheckScanCtrl(scanCtrl.get_ScannerState(&s));
      read = s;
    } catch (const ComError& e) {
      LogError("%s", FormatComError(e).c_str());
    }
    // Runs apply with the read result; an empty result releases the door through CheckDoorClosed.
    return [apply, read] { apply(read); };
  });
}

void CMainDlgTimers::OnLPSTimer(unsigned nIDEvent) {
  const int id = static_cast<int>(nIDEvent);
  LogDebug(1, "<CScanDlg::OnTimer> LPS time out (ID = %d).", id);
  const char* name = LPSTimerName(nIDEvent);
  // With auto tasks off, a known LPS timer is stopped through SetLPSTimer and an unknown id is
  // killed directly.
  if (!m_LPSSettings.EnableSaverAutoTasks) {
    LogInfo("<CScanDlg::OnTimer> invalid LPS time out task, (none auto task has been defined yet).");
    if (name)
      SetLPSTimer(nIDEvent, false, 0);
    else
      m_Hooks.KillTimer(nIDEvent);
    return;
  }
  const std::tm now = platform::localTime();
  bool skip = false, rearm = false, on = false;
  switch (nIDEvent) {
    case kDailyOnTimerId:
      if (!m_LPSSettings.AutoDailyOnOption) {
        LogInfo(
            "<CScanDlg::OnTimer> Got an invalid LPS DAILY-ON time out task - the task has not been defined "
            "yet).");
        skip = true;
        break;
      }
      rearm = true;
      on = true;
      // With option 1, Sunday (0) and Saturday (6) are skipped, but the timer is still re-armed
      // for the next day.
      if (m_LPSSettings.AutoDailyOnOption == 1 && (now.tm_wday == 0 || now.tm_wday == 6)) {
        skip = true;
      } else if (m_Hooks.IsTaskRunning() ||
                 (m_Hooks.IsBusy() && m_Hooks.RunProgressState() == RunDlgState::busy)) {
        LogInfo("Got a LPS %s time out task - the system is busy, task skipped", name);
        skip = true;
      }
      break;
    case kDailyOffTimerId:
      if (!m_LPSSettings.EnableDailyOff) {
        LogInfo(
            "<CScanDlg::OnTimer> Got an invalid LPS DAILY-OFF time out task - the task has not been defined "
            "yet).");
        skip = true;
        break;
      }
      rearm = true;
      if (!IsSystemIdle()) {
        LogInfo("Got a LPS DAILY-OFF task - the system is busy, task skipped.");
        skip = true;
      }
      break;
    case kNonUseOffTimerId:
      if (!m_LPSSettings.EnableMaxNonUsePeriod || !m_LPSSettings.MaxNonUsePeriod) {
        LogInfo(
            "<CScanDlg::OnTimer> Got an invalid LPS NONUSE-OFF time out task - the task has not been defined "
            "yet).");
        skip = true;
      } else if (!IsSystemIdle()) {
        LogInfo("Got a LPS NONUSE-OFF task - the system is busy, task skipped.");
        skip = true;
      }
      break;
    default:
      LogInfo("<CScanDlg::OnTimer> Got an invalid LPS timer ID (%d).", id);
      // Not one of ours: stop it, or it fires for ever.
      m_Hooks.KillTimer(nIDEvent);
      return;
  }
  // Daily timers get a fresh delay from MinutesUntil: DAILY-OFF set for 1320 firing at 1321
  // re-arms for 1439 minutes. NONUSE-OFF and disabled daily timers are stopped.
  SetLPSTimer(nIDEvent, rearm, 0);
  if (skip) return;

  LogInfo("Got a LPS %s task - lasers will be turned %s now", name, on ? "ON" : "OFF");
  bool lasersOn = false;
  if (!GetLaserPowerStatus(&lasersOn)) {
    LogWarning("The LPS %s task skipped - couldn't get the current laser power status", name);
    return;
  }
  // An OFF task with the lasers already off has nothing to do.
  if (!on && !lasersOn) return;
  if (on) {
    SwitchLasersOn(lasersOn);
    return;
  }
  // SetLaserPower(false) also stops the NONUSE-OFF timer.
  if (!SetLaserPower(false)) return;
  {
    // Only one notice at a time; while one exists, further off-ticks do not create another.
    if (m_pLaserAutoOffDlg) return;
    LogDebug(1, "<CScanDlg::OnTimer> Will display a laser power auto-off message dialog box");
    m_pLaserAutoOffDlg = m_Hooks.CreateAutoOffNotice("Lasers have been turned off...");
    if (m_pLaserAutoOffDlg && !m_pLaserAutoOffDlg->Showing()) {
      // Timer ticks keep arriving in the notice's modal loop: the morning's DAILY-ON
      // closes it through CloseNotice.
      const int result = m_pLaserAutoOffDlg->RunNotice();
      LogInfo("<CScanDlg::OnTimer> The laser power auto-off message dialog box closed by %s",
              result == platform::ui::IDOK ? "user" : "auto-on task");
    }
    m_pLaserAutoOffDlg.reset();
  }
}

void CMainDlgTimers::SwitchLasersOn(bool bAlreadyOn) {
  // Already on: only the notice is closed. No interface: nothing is done.
  if (bAlreadyOn || !m_pScanCtrl) {
    if (bAlreadyOn) AfterLasersOn();
    return;
  }
  std::weak_ptr<bool> alive = m_Alive;
  m_Hooks.PostScanCtrlJob([this, alive](IScanCtrl& scanCtrl) -> std::function<void()> {
    try {
      IScanCtrl::BOOL32 done = 0;
      CheckScanCtrl(scanCtrl.SetOnOffLaserPowers(1, &done));
      if (!done) {
        LogError("Failed to turn the lasers %s.", "on");
        // An empty function means no follow-up runs on the UI thread.
        return {};
      }
    } catch (const ComError& e) {
      LogError("%s", FormatComError(e).c_str());
      return {};
    }
    return [this, alive] {
      // Dropped if the object was destroyed before the job finished.
      if (!alive.lock()) return;
      // A period without use starts when the lasers come on.
      SetLPSTimer(kNonUseOffTimerId, true, 0);
      AfterLasersOn();
    };
  });
}

void CMainDlgTimers::AfterLasersOn() {
  if (!m_pLaserAutoOffDlg || !m_pLaserAutoOffDlg->Showing()) return;
  // Closed with IDCANCEL, which the RunNotice log in OnLPSTimer reports as the auto-on task.
  m_pLaserAutoOffDlg->ClearShowing();
  m_pLaserAutoOffDlg->CloseNotice(platform::ui::IDCANCEL);
  LogInfo("<CScanDlg::OnTimer> Try to close the laser power auto-off message dialog box");
}
