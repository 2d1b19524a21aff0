// CScanDlgCore: the scanner's model and door, its state on the window, and window messages.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Jotwell/Utilities.h"
#include "config/ScanCfgRules.h"
#include "maindlg/ScanCtrlJobs.h"
#include "maindlg/ScanDlgCore.h"
#include "maindlg/ScanDlgShared.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "run/ComError.h"
#include "run/OutputNaming.h"
#include "run/RunStatus.h"
#include "run/ScanMgr.h"
#include "run/ScannerInfo.h"

namespace lumetra::maindlg {

using platform::com::ComError;
using run::CheckScanCtrl;
using run::FormatComError;
namespace ui = platform::ui;
using detail::UnhandledText;

// ---- model and door -------------------------------------------------------------------------------

int CScanDlgCore::GetScannerType(bool /*bSkipWhenBusy*/) {
  // Read on the worker when the window connected: asking again would wait for the
  // instrument's channel.
  return m_nScannerType;
}

namespace {
// "Instrument is busy.  Another operation has locked access to the instrument.": the
// instrument's command channel stayed held by another thread of the server.
constexpr int kErrInstrumentBusy = 634;
// "The scanner restarted ...": nothing but its initialisation may reach it now (660 under a
// run, 661 outside one).
constexpr int kErrInstrumentRestarted = 660;
constexpr int kErrRestartNotInitialized = 661;
int ErrorIdOf(const ComError& e) { return static_cast<int>(static_cast<std::uint32_t>(e.Error()) & 0xFFFFu); }
bool IsRestart(const ComError& e) {
  return ErrorIdOf(e) == kErrInstrumentRestarted || ErrorIdOf(e) == kErrRestartNotInitialized;
}
}  // namespace

CScanDlgCore::DoorOutcome CScanDlgCore::DoorOnInstrument(IScanCtrl& scanCtrl, bool bUnlock) {
  DoorOutcome outcome;
  try {
    if (bUnlock) {
      CheckScanCtrl(scanCtrl.UnLockDoor());
    } else {
      IScanCtrl::BOOL32 closed = 0;
      CheckScanCtrl(scanCtrl.IsDoorClosed(&closed));
      outcome.closed = closed != 0;
      if (outcome.closed) CheckScanCtrl(scanCtrl.LockDoor());
    }
  } catch (const std::exception& e) {
    outcome.failed = true;
    const auto* com = dynamic_cast<const ComError*>(&e);
    outcome.busy = com && ErrorIdOf(*com) == kErrInstrumentBusy;
    outcome.restarted = com && IsRestart(*com);
    outcome.text = com ? FormatComError(*com) : UnhandledText();
  }
  return outcome;
}

bool CScanDlgCore::ApplyDoorOutcome(const DoorOutcome& outcome, bool bUnlock, bool bInitializing) {
  if (m_bOffline) {
    // The scanner was lost while the call waited: the window stays offline, and a lock
    // asked for before must not keep it busy (Exit refused) for good.
    if (outcome.failed && !outcome.logged) LogErrorNoFormat(outcome.text.c_str());
    m_bBusy = false;
    RefreshControls();
    return !outcome.failed && outcome.closed;
  }
  bool result = true;
  if (!outcome.failed) {
    if (!outcome.closed) {
      ErrorBox("Error: You must close the door first.");
      m_bBusy = false;
      return false;
    }
    m_bBusy = !bUnlock;
  } else if (bInitializing && (outcome.busy || outcome.restarted)) {
    // The initialisation has the instrument (an instrument that came back is being
    // initialised, its door locked by it), or a restarted one waits for it: the window stays
    // busy until the state after it, as during the start-up's initialisation.
    LogWarning(
        outcome.busy
            ? "The scanner is being initialized and holds the instrument: the door is left to it."
            : "The scanner restarted and is to be initialized: the door is left to the initialization.");
    m_bBusy = true;
    RefreshControls();
    return true;
  } else if (outcome.restarted && bUnlock) {
    // A run ended by the instrument's restart: its initialisation follows and handles the
    // door; an error box would only tell the operator of a refusal meant to protect it.
    LogWarning("The scanner restarted and waits for its initialization: the door is left to it.");
    m_bBusy = false;
    RefreshControls();
    return false;
  } else {
    if (!outcome.logged) LogErrorNoFormat(outcome.text.c_str());
    ErrorBox(outcome.text);
    // A failed unlock leaves the door as it was; staying busy would refuse Exit and
    // Scan for good, so the window is given back to the user either way.
    m_bBusy = false;
    if (!bUnlock) return false;
    result = false;
  }
  RefreshControls();
  return result;
}

void CScanDlgCore::CheckDoorClosedLater(bool bUnlock, bool bInitializing) {
  if (m_bOffline || !m_pScanCtrl) {
    RefreshControls();
    return;
  }
  // Busy (Scan and Exit refused) until the door's result is taken up, as while the window
  // waited for it.
  m_bBusy = true;
  RefreshControls();
  Jobs().Post([this, bUnlock, bInitializing](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    DoorOutcome outcome = DoorOnInstrument(scanCtrl, bUnlock);
    // Logged here: a window that closed meanwhile takes up nothing.
    if (outcome.failed && !(bInitializing && outcome.busy) &&
        !(outcome.restarted && (bUnlock || bInitializing))) {
      LogErrorNoFormat(outcome.text.c_str());
      outcome.logged = true;
    }
    return [this, outcome, bUnlock, bInitializing] {
      ApplyDoorOutcome(outcome, bUnlock, bInitializing);
      // The state after an initialisation frees the window here.
      ExitIfAsked();
    };
  });
}

void CScanDlgCore::LockDoorThen(std::function<void(bool locked)> then) {
  if (m_bOffline || !m_pScanCtrl) {
    RefreshControls();
    if (then) then(true);
    return;
  }
  m_bBusy = true;
  RefreshControls();
  HoldInput();
  Jobs().Post([this, then = std::move(then)](IScanCtrl& scanCtrl) mutable -> CScanCtrlJobs::Done {
    DoorOutcome outcome = DoorOnInstrument(scanCtrl, false);
    if (outcome.failed) {
      LogErrorNoFormat(outcome.text.c_str());
      outcome.logged = true;
    }
    return [this, outcome, then = std::move(then)] {
      ReleaseInput();
      const bool locked = ApplyDoorOutcome(outcome, false, false);
      if (then) then(locked);
      ExitIfAsked();
    };
  });
}

void CScanDlgCore::HoldInput() {
  if (m_nInputHolds++ == 0) m_View.HoldInput(true);
}

void CScanDlgCore::ReleaseInput() {
  if (m_nInputHolds == 0) return;
  if (--m_nInputHolds == 0) m_View.HoldInput(false);
}

CScanCtrlJobs& CScanDlgCore::Jobs() {
  if (!m_pJobs) m_pJobs = std::make_unique<CScanCtrlJobs>(m_pScanCtrl, m_pWindow);
  return *m_pJobs;
}

void CScanDlgCore::PostScanCtrlJob(std::function<std::function<void()>(IScanCtrl&)> job) {
  if (m_pScanCtrl && job) Jobs().Post(std::move(job));
}

bool CScanDlgCore::WaitForScanCtrlJobs(std::chrono::milliseconds timeout) {
  return !m_pJobs || m_pJobs->WaitIdle(timeout);
}

void CScanDlgCore::OpenMotorLater() {
  if (!m_pScanCtrl) return;
  Jobs().Post([](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    try {
      CheckScanCtrl(scanCtrl.SetFSMotorCtrlMode(kMotorCtrlOpen));
    } catch (const ComError& e) {
      // After a restart the initialisation opens the motor control itself.
      if (IsRestart(e))
        LogWarning("The scanner restarted and waits for its initialization: %s", FormatComError(e).c_str());
      else
        LogError("%s", FormatComError(e).c_str());
    }
    return {};
  });
}

void CScanDlgCore::AskRedLaserWaitLeft() {
  if (m_bRedLaserWaitAsked || !m_pScanCtrl) return;
  m_bRedLaserWaitAsked = true;
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    IScanCtrl::LONG left = -1;
    try {
      CheckScanCtrl(scanCtrl.GetRedLaserPowerReadyToAdjustWaitTimeLeft(&left));
    } catch (const ComError& e) {
      LogError("%s", FormatComError(e).c_str());
      left = -1;
    }
    return [this, left] {
      m_nRedLaserWaitLeft = left;
      m_bRedLaserWaitAsked = false;
    };
  });
}

void CScanDlgCore::RefreshControls() {
  UpdateControls();
  m_View.CarouselCheckAllowed(CarouselCheckAllowed());
  if (!m_bExLaserCalib) {
    const bool enable = !m_bBusy && m_bRunReady && !m_bOffline;
    m_View.EnableScanButton(enable);
    if (!m_bOffline && PowerSavingApplies()) m_View.SetNonUseLpsTimer(enable);
  }
}

bool CScanDlgCore::PowerSavingApplies() {
  return m_LPSSettings.EnableSaverAutoTasks && GetScannerType(true) != 0;
}

bool CScanDlgCore::InitializationRuns() const {
  // The start-up's own, or one the scanner reports (the one after a run that met a restart
  // among them): cutting it leaves the instrument half initialised.
  return m_bStartingUp || m_nCurState == kStateInitializing;
}

void CScanDlgCore::UpdateControls() { m_View.EnableSlotLists(!m_bTaskRunning); }

void CScanDlgCore::FollowSerialNumberLater() {
  if (!m_pScanCtrl || !m_pScanMgr || m_bOffline) return;
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    std::string serial;
    try {
      CheckScanCtrl(scanCtrl.get_InstrumentSerialNumber(&serial));
    } catch (const ComError& e) {
      LogWarning("The scanner's serial number could not be read again: %s", FormatComError(e).c_str());
      return {};
    }
    return [this, serial] {
      // A run reads the serial number itself at its start: its slots keep the one it read.
      if (m_bRunDialogOpen) return;
      CNamingSerialNumber& naming = m_pScanMgr->NamingSerialNumber();
      const std::string was = naming.Get("");
      if (naming.Take(serial))
        LogInfo("The scanner's serial number is now \"%s\" (was \"%s\").", serial.c_str(), was.c_str());
      // Shown even when this read changed nothing: a run's start may have taken a new one.
      ShowNamingPane();
    };
  });
}

// ---- scanner state ---------------------------------------------------------------------------------

bool CScanDlgCore::LatchedOffline() const {
  // The window stays offline after the scanner's loss: a scanner that is back (initialising,
  // warming, ready) is not the window's, and its texts would contradict the offline window.
  return m_bScannerLost && m_nCurState != kStateError && m_nCurState != kStateOffline;
}

void CScanDlgCore::ShowStateText(int state) {
  if (!m_pScanCtrl) return;
  if (LatchedOffline()) state = kStateOffline;
  std::string text;
  try {
    CheckScanCtrl(m_pScanCtrl->ScannerStateMsg(static_cast<tagScannerState>(state), &text));
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
    return;
  }
  if (!text.empty()) SetStatusText(text);
}

void CScanDlgCore::OnScannerStateMsg(std::uintptr_t bForce, std::intptr_t nNewState) {
  m_bRunReady = false;
  // The poll repeats the ready state: the serial number may change with no change of the state
  // (an instrument that kept its set-up through a restart, a serial that appeared at its address).
  if (nNewState == kStateReady) FollowSerialNumberLater();
  if (nNewState == m_nCurState && bForce == 0) return;
  LogDebug(1,
           "<CScanDlg::OnScannerStateMsg> Trying to update the current scanner's state: new_state = %d, "
           "cur_state = %d, pre_state = %d",
           static_cast<int>(nNewState), m_nCurState, m_nPrevState);
  if (nNewState != m_nCurState) {
    m_nPrevState = m_nCurState;
    m_nCurState = static_cast<int>(nNewState);
  }
  // The instrument's calls go to the window's worker, in this order: the status thread or
  // a re-initialisation may hold the instrument's channel for seconds.
  const auto openMotor = [this] { OpenMotorLater(); };

  switch (m_nCurState) {
    case kStateError:
    case kStateOffline:
      if (m_nCurState == kStateError) openMotor();
      if (!m_bOffline) {
        m_bScannerLost = true;
        LogWarning("The scanner reported state %d: the window stays offline until it is opened again.",
                   m_nCurState);
      }
      m_bOffline = true;
      CheckDoorClosedLater(true);
      m_bBusy = false;
      ShowStatus();
      break;
    case kStateInitializing:
      m_bInitialized = true;
      CheckDoorClosedLater(false, true);
      break;
    case kStateReady: {
      openMotor();
      if (m_bInitialized && m_pScanCtrl) {
        try {
          IScanCtrl::BOOL32 done = 1;
          CheckScanCtrl(m_pScanCtrl->IsRedLaserDid1stCalibration(&done));
          if (!done) {
            IScanCtrl::ULONG onMinutes = 0;
            IScanCtrl::LONG waitLeft = 0;
            CheckScanCtrl(m_pScanCtrl->GetRedLaserLastOnMinutes(&onMinutes));
            CheckScanCtrl(m_pScanCtrl->GetRedLaserPowerReadyToAdjustWaitTimeLeft(&waitLeft));
            if (waitLeft < 0) {
              LogError("<StateReady> System Error: Red laser is off");
            } else {
              long wait = CRegEdit(HKEY_LOCAL_MACHINE, zeva::kScannerKey)
                              .ReadInt("RLaserPower1stCalibWaitTimeMin", 0L);
              if (wait > 0) {
                LogDebug(
                    1,
                    "<StateReady> Got the minimum waiting time for the 1st time red laser power calibration "
                    "from Sys Reg [wait = %ld minutes]",
                    wait);
              } else {
                wait = std::max<long>(waitLeft, 1);
              }
              // Longer than a timer can count is as good as never; keep it in range.
              wait = std::min<long>(wait, 60L * 24 * 30);
              if (m_View.StartTimer(kRedLaserCalibTimer, static_cast<unsigned>(wait) * 60000u))
                m_nRedLaserCalibTimer = kRedLaserCalibTimer;
              LogDebug(1,
                       "<StateReady> The red laser has been turned on for %ld minutes, set ReadyToCalibTimer "
                       "for %d minutes",
                       static_cast<long>(onMinutes), static_cast<int>(wait));
            }
          }
        } catch (const ComError& e) {
          LogError("Failed to get red laser last-on time: %s", FormatComError(e).c_str());
        }
      }
      m_bInitialized = false;
      AskRedLaserWaitLeft();
      if (m_bRedLaserCalibrating || m_View.RedLaserCalibrating()) {
        CheckDoorClosedLater(false);
        break;
      }
      ShowStateText(kStateReady);
      m_bRunReady = true;
      CheckDoorClosedLater(true);
      break;
    }
    case kStateWarming:
    case kStateLasersOff:
      openMotor();
      CheckDoorClosedLater(true);
      break;
    case kStateCalibLasers:
      CheckDoorClosedLater(false);
      break;
    default:  // browsing, carousel run and anything unknown
      break;
  }
}

void CScanDlgCore::OnInitScannerMsg(std::intptr_t nAction) {
  if (nAction != 2) {
    CheckDoorClosedLater(true);
    return;
  }
  CheckDoorClosedLater(false);
  if (!m_pScanCtrl) return;
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    try {
      CheckScanCtrl(scanCtrl.Initialize());
    } catch (const ComError& e) {
      LogError("%s", FormatComError(e).c_str());
      return {};
    }
    return [this] { m_bInitialized = true; };
  });
}

void CScanDlgCore::SetStatusText(const std::string* text, bool bAppend) {
  if (!text) return;
  m_strStatus = bAppend ? m_strStatus + *text : *text;
  ShowStatus();
}

void CScanDlgCore::ShowStatus() {
  if (!m_bScannerLost) {
    m_View.ShowStatusText(m_strStatus);
    return;
  }
  // Every status text keeps the note: "Scanner ready." alone, with Scan off, would leave
  // the operator guessing why once the scanner is back.
  std::string shown = m_strStatus;
  if (!shown.empty() && shown.back() != '\n') shown += "\r\n";
  m_View.ShowStatusText(shown + kScannerLostNote);
}

void CScanDlgCore::ShowNamingPane() {
  if (!m_pCurProfile) return;
  const tagScanCfgStruct& p = *m_pCurProfile;
  std::string naming = "Naming: ";
  naming += " ";
  // Joined and made fit for a file name as the run names the files: an instrument without a
  // serial number gives none.
  std::string part1 = p.AutoNamingPrefix1;
  if (part1 == kTemplateSerialNumber && !m_bOffline && m_pScanCtrl && m_pScanMgr)
    part1 = m_pScanMgr->NamingSerialNumber().NamePart();
  naming += NamingStem(part1, p.AutoNamingPrefix2) + "S<Scan #>";
  m_View.SetStatusPane(kPaneNaming, naming);
}

void CScanDlgCore::UpdateStatusBar(bool bTotalsOnly) {
  if (m_pCurProfile) LoadCarouselCfgInfo();
  if (!bTotalsOnly && m_pCurProfile) {
    const tagScanCfgStruct& p = *m_pCurProfile;
    m_View.SetStatusPane(kPaneCompress, FormatText(" %s [%s]", "Compress: ", p.CompressTiff ? "On" : "Off"));
    m_View.SetStatusPane(kPaneSplitRotate,
                         FormatText(" %s [%s]", "Split/Rotate: ", p.SplitAndRotate ? "On" : "Off"));
    ShowNamingPane();
  }
  const std::int64_t bytes = m_pCarouselCfg ? m_pCarouselCfg->GetTotalImageBytes(0, 0) : 0;
  if (bytes >= 1000LL * 1024 * 1024)
    m_View.SetStatusPane(kPaneFileSize, FormatText(" %s %.1f GB", "Total file size: ", bytes / 1073741824.0));
  else
    m_View.SetStatusPane(kPaneFileSize, FormatText(" %s %.1f MB", "Total file size: ", bytes / 1048576.0));
  const unsigned minutes = m_pCarouselCfg ? m_pCarouselCfg->GetTotalScanTime(0, 0) : 0;
  m_View.SetStatusPane(kPaneRunTime,
                       FormatText(" %s %d hr %d min", "Total run time: ", static_cast<int>(minutes / 60),
                                  static_cast<int>(minutes % 60)));
}

bool CScanDlgCore::IsCommandEnabled(int command) {
  const bool idle = !m_bBusy && !m_bOffline && !m_bTaskRunning;
  switch (command) {
    case ID_APP_EXIT:
      return !m_bBusy && !InitializationRuns();
    case ID_TOOLS_PROFILE_EDITOR:
    case ID_HELP_LOG_FILE_FINDER:
    case ID_APP_ABOUT:
    case ID_TOOLS_QUILLMARK:
    case ID_HELP_TECH_SUPPORT:
      return true;
    case ID_HELP_ONLINE_HELP:
      return platform::fileExists(platform::joinPath(m_strAppDir, "help/Scanner.pdf"));
    case ID_TOOLS_LASER_AUTO_ONOFF:
      return !m_bBusy && GetScannerType(true) != 0;
    case ID_TOOLS_UNLOCK_DOOR:
      // The door is the initialisation's while it runs, however the window's own door calls
      // ended (a restarted instrument refuses the unlock; a running one relocks it).
      return idle && !InitializationRuns();
    case ID_TOOLS_CAROUSEL_CHECK:
    case ID_TOOLS_RESET_CALIB_WARNINGS:
      return idle;
    case ID_TOOLS_EXT_LASER_CALIB:
      if (m_bOffline || m_bBusy || !m_pScanCtrl) return false;
      // Menus are checked on the window's thread each time they open: the answer is the
      // last one the worker read, and a fresh one is asked for the next check.
      AskRedLaserWaitLeft();
      return m_nRedLaserWaitLeft == 0;
    default:
      return true;
  }
}

// ---- window messages ------------------------------------------------------------------------------

std::intptr_t CScanDlgCore::OnMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (message) {
    case run::WM_SCANNER_STATUS_TEXT: {
      const std::string text = run::MessageText(lParam);
      if (text.empty()) return 0;
      if (LatchedOffline())
        ShowStateText(kStateOffline);
      else
        SetStatusText(HeadStatusText(text));
      return 0;
    }
    case run::WM_SCAN_STATUS_LINE: {
      const char* text = reinterpret_cast<const char*>(lParam);
      if (text && *text) SetStatusText(std::string(text));
      return 0;
    }
    case run::WM_SCANNER_STATE:
      OnScannerStateMsg(wParam, lParam);
      return 0;
    case run::WM_SCAN_FILE_INFO: {
      const auto* record = reinterpret_cast<const run::ScanFileRecord*>(lParam);
      if (!record) return 0;
      std::string text = "Scan File: ";
      text += record->fileName ? record->fileName : "";
      text += "\r\nBarCode: ";
      text += record->barcode ? record->barcode : "";
      text += FormatText("\r\nSlot: %d \r\n", record->slot);
      SetStatusText(text);
      return 0;
    }
    case WM_SCAN_PROGRESS: {
      const std::string text = ProgressText(static_cast<long>(wParam), static_cast<long>(lParam));
      if (!text.empty()) SetStatusText(text);
      return 0;
    }
    case run::WM_RUN_ENDED:
      OnInitScannerMsg(lParam);
      return 0;
    case kScanCtrlJobsDone:
      if (m_pJobs) m_pJobs->RunCompletions();
      return 0;
    case kRegionMapMessage:
      if (wParam == kRegionFileChanged) {
        // The monitor only detects; the reload runs here, on the window's thread.
        if (m_RegionMap.ReloadIfChanged() && m_ProfileMap.ReloadSkippedProfiles(&m_RegionMap) > 0) {
          // Profiles that needed the regions back are offered again.
          std::vector<std::string> names;
          for (const auto& entry : m_ProfileMap.Profiles()) names.push_back(entry.first);
          m_View.FillProfileList(names, m_strCurProfile);
        }
      } else {
        LogDebug(1, "OnScanRegionFileModified: detected a LAST_WRITE change");
        m_View.GridRefreshAll();
      }
      return 0;
    default:
      return 0;
  }
}

void CScanDlgCore::OnDeviceChange(unsigned eventType, bool deviceInterface, const std::string& classId) {
  if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return;
  std::string name;
  const int kind = deviceInterface ? ClassifyDeviceInterface(classId, &name) : 5;
  if (kind == 5) return;
  if (eventType == DBT_DEVICEARRIVAL)
    LogDebug(1, "<Device_Arrival> Detected: device = %s", name.c_str());
  else
    LogDebug(1, "<Device_Removed> Detected: device = %s", name.c_str());
}

void CScanDlgCore::OnTimeChange() {
  if (!m_LPSSettings.EnableSaverAutoTasks || GetScannerType(true) == 0) return;
  LogInfo("OnTimeChange(): the Windows system's clock has been updated, reset the LPS auto tasks");
  m_View.ResetLpsTasks(true);
}

}  // namespace lumetra::maindlg
