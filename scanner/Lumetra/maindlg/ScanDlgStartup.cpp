// CScanDlgCore: start-up (connection, settings, regions, profiles) and shut-down.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "Jotwell/Logger.h"
#include "Jotwell/ProductKeys.h"
#include "Jotwell/RegEdit.h"
#include "Jotwell/Utilities.h"
#include "config/ScanCfgRules.h"
#include "maindlg/ScanCtrlCloser.h"
#include "maindlg/ScanCtrlJobs.h"
#include "maindlg/ScanDlgCore.h"
#include "maindlg/ScanDlgShared.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "run/ComError.h"
#include "run/RunStatus.h"
#include "run/ScanMgr.h"
#include "run/ScannerInfo.h"

namespace lumetra::maindlg {

using platform::com::ComError;
using run::CheckScanCtrl;
using run::FormatComError;
namespace ui = platform::ui;

namespace {

std::string BusyText() { return MainDlgText(2006, "Cannot exit application....application is busy."); }

// Begins a traced operation of the log (unless `begun`: one handed on from before) and ends
// it on every way out, unless it is handed on.
class TracedFunction {
 public:
  explicit TracedFunction(CLogger::EFunction f, bool begun = false) : m_Function(f) {
    if (!begun) CLogger::OnFunctionBegin(f);
  }
  ~TracedFunction() {
    if (m_bEnds) CLogger::OnFunctionEnd(m_Function);
  }
  TracedFunction(const TracedFunction&) = delete;
  TracedFunction& operator=(const TracedFunction&) = delete;
  // What ends the operation is later (a result taken up from the worker).
  void HandOn() { m_bEnds = false; }

 private:
  CLogger::EFunction m_Function;
  bool m_bEnds = true;
};

}  // namespace

// ---- start-up ---------------------------------------------------------------------------------------

void CScanDlgCore::OnInitDialog() {
  TracedFunction traced(CLogger::SESSION_INITIALIZATION);
  m_bBusy = true;
  m_bOffline = false;

  m_View.ShowSplash();
  SetScanButtonCaption();
  LoadLaserPowerSaverSettings(&m_LPSSettings);
  m_View.LpsSettingsChanged(m_LPSSettings);

  if (m_InitPortLib && !m_InitPortLib()) {
    const char* text = "Scanner Init:  Failed to load Scan Data Port device library.";
    LogErrorNoFormat(text);
    ErrorBox(text);
  }
  // The window watches the system's device changes itself (from before this start-up to
  // its end) and only hands them here to be logged, so the registration is a flag.
  m_bDevNotify = true;

  m_pScanCtrl.reset();
  std::string why;
  try {
    if (m_CreateScanCtrl) m_pScanCtrl = m_CreateScanCtrl();
  } catch (const std::exception& e) {
    LogError("Scanner Init:  %s", e.what());
    why = e.what();
  }
  if (!m_pScanCtrl) {
    m_View.HideSplash();
    std::string text = MainDlgText(9922, "Error:  Missing Movrak.DLL.");
    if (!why.empty()) text += "\r\n\r\n(" + why + ")";
    ErrorBox(text);
    LogError("Scanner Init:  Failed to create instance of scanner interface.");
    m_bBusy = false;
    EndDialog(ui::IDCANCEL);
    return;
  }

  try {
    if (m_CreateScanMgr) m_pScanMgr = m_CreateScanMgr(m_pWindow, m_pScanCtrl.get());
  } catch (const std::exception&) {
    m_pScanMgr.reset();
  }
  if (!m_pScanMgr) {
    m_View.HideSplash();
    ErrorBox("Out of Memory");
    LogError("Scanner Init:  Failed to create instance of ScanMgr object.");
    m_bBusy = false;
    EndDialog(ui::IDCANCEL);
    return;
  }
  m_pScanMgr->SetMainWindow(m_pWindow);
  m_View.ScanCtrlChanged(m_pScanCtrl.get());

  // The connection, the data port's checks, and the door's lock with the initialisation go
  // to the window's worker in that order, each step taken up here: the window's thread never
  // waits for the instrument's command channel. The operator's input is held until the
  // start-up's last step has been taken up.
  m_bStartingUp = true;
  HoldInput();
  traced.HandOn();
  Jobs().Post([this, connectString = m_strConnectString](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    ConnectOutcome outcome = ConnectOnInstrument(scanCtrl, connectString);
    return [this, outcome] { StartUpConnected(outcome); };
  });
}

void CScanDlgCore::EndStartUp() {
  if (!m_bStartingUp) return;
  m_bStartingUp = false;
  ReleaseInput();
}

void CScanDlgCore::StartUpConnected(const ConnectOutcome& outcome) {
  TracedFunction traced(CLogger::SESSION_INITIALIZATION, true);
  m_pScanMgr->SetScannerInfo(outcome.info);
  m_nScannerType = outcome.scannerType;
  m_View.HideSplash();
  if (!outcome.connected) {
    if (m_View.RunConnectFailedDlg(outcome.failure + "\n\nContinue in offline mode?") != ui::IDYES) {
      EndStartUp();
      EndDialog(ui::IDCANCEL);
      return;
    }
    m_bBusy = false;
    m_bOffline = true;
    m_nScannerType = 2;
  }

  // The lists offer the carousel's slots when its size is known, else the 48 a range may hold.
  m_nLastSlot = outcome.carouselLastSlot > 0 ? outcome.carouselLastSlot : CCarouselCfgInfo::kSlotCount;
  m_pScanMgr->SetCarouselLastSlot(outcome.carouselLastSlot);
  m_nStartSlot = 1;
  m_nEndSlot = m_nLastSlot;
  m_View.FillStartSlotList(1, m_nLastSlot, 1);
  m_View.FillEndSlotList(1, m_nLastSlot, m_nLastSlot);
  m_View.GridChangeSlotRange(m_nStartSlot, m_nEndSlot);
  SetScanButtonCaption();
  if (!LoadSettings()) {
    EndStartUp();
    return;
  }

  if (m_bOffline) {
    EndStartUp();
    // The state text says why Scan stays off; no poll thread will ever show one.
    ShowStateText(kStateOffline);
    CheckDoorClosedLater(true);
    return;
  }

  // The data port's clock phase and keep-alive. Their own failures are shown; an
  // instrument error while asking is reported the same way and start-up goes on.
  traced.HandOn();
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    std::vector<std::string> failures;
    const auto fail = [&failures](const std::string& text) {
      LogError("InitCalib: %s.", text.c_str());
      failures.push_back(text);
    };
    try {
      IScanCtrl::BOOL32 open = 0, configured = 0;
      CheckScanCtrl(scanCtrl.SDPIsOpen(&open));
      if (open) CheckScanCtrl(scanCtrl.SDPIsConfigured(&configured));
      if (open && configured) {
        IScanCtrl::BOOL32 phaseOk = 0, result = 0;
        CheckScanCtrl(scanCtrl.SDPIsDCMPhaseOK(&phaseOk));
        if (!phaseOk) CheckScanCtrl(scanCtrl.SDPAutoAdjustDCMPhases(&phaseOk));
        if (!phaseOk) {
          fail("Falied to auto adjust DCM phases");
        } else {
          CheckScanCtrl(scanCtrl.SDPKeepAlive(&result));
          if (!result) fail("Falied to enable Data Port Master");
        }
      }
    } catch (const ComError& e) {
      fail(FormatComError(e));
    } catch (...) {
      fail(detail::UnhandledText());
    }
    return [this, failures] { StartUpWithDataPort(failures); };
  });
}

void CScanDlgCore::StartUpWithDataPort(const std::vector<std::string>& failures) {
  TracedFunction traced(CLogger::SESSION_INITIALIZATION, true);
  for (const std::string& text : failures) ErrorBox(text);

  if (m_View.StartTimer(kKeepAliveTimer, kKeepAliveInterval)) m_nKeepAliveTimer = kKeepAliveTimer;

  CRegEdit scannerKey(HKEY_LOCAL_MACHINE, zeva::kScannerKey);
  if (scannerKey.ReadInt("BarcodeCount", -1) < 0) scannerKey.WriteInt("BarcodeCount", 1);

  // The door's lock and then the initialisation. An open door or a failed lock leaves the
  // initialisation out.
  traced.HandOn();
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    DoorOutcome door = DoorOnInstrument(scanCtrl, false);
    if (door.failed) {
      LogErrorNoFormat(door.text.c_str());
      door.logged = true;
    }
    std::string failure;
    if (!door.failed && door.closed) {
      try {
        CheckScanCtrl(scanCtrl.Initialize());
      } catch (const ComError& e) {
        failure = "Failed to initialize the scanner: " + FormatComError(e);
      } catch (...) {
        failure = "Failed to initialize the scanner: " + detail::UnhandledText();
      }
    }
    return [this, door, failure] { StartUpWithInstrument(door, failure); };
  });
}

void CScanDlgCore::StartUpWithInstrument(const DoorOutcome& door, const std::string& failure) {
  TracedFunction traced(CLogger::SESSION_INITIALIZATION, true);
  EndStartUp();
  if (!ApplyDoorOutcome(door, false, false)) {
    m_bBusy = false;
    ExitApplication();
    return;
  }
  if (!failure.empty()) {
    ErrorBox(failure);
    LogErrorNoFormat(failure.c_str());
    m_bBusy = false;
    EndDialog(ui::IDCANCEL);
    return;
  }
  m_bInitialized = true;
  if (m_LPSSettings.EnableSaverAutoTasks && m_nScannerType != 0) m_View.ArmDailyLpsTimers();
  m_pScanMgr->StartStatusThread();
  // Busy until the first scanner-state message.
}

CScanDlgCore::ConnectOutcome CScanDlgCore::ConnectOnInstrument(IScanCtrl& scanCtrl,
                                                               const std::string& connectString) {
  ConnectOutcome outcome;
  try {
    run::ReadScannerInfo(&scanCtrl, outcome.info);
    const run::CScannerInfoTexts& info = outcome.info;
    LogInfo(
        "Halvorn software version info:\r\n\tScanner Executable: %s\r\n\tLumetra DLL: %s\r\n\tMovrak DLL: %s",
        info.hostVersion.c_str(), info.libraryVersion.c_str(), info.movrakVersion.c_str());
    if (connectString.empty())
      LogDebug(3, "No connect string specified.");
    else
      LogDebug(3, "Connect string is: %s", connectString.c_str());
    CheckScanCtrl(scanCtrl.Connect(connectString));
    run::ReadScannerInfo(&scanCtrl, outcome.info);
    LogInfo(
        "Halvorn firmware version info:\r\n\tRuntime: %s\r\n\tBootROM: %s\r\n\tScanDSP: %s\r\n\tAFDSP: "
        "%s\r\n\tVCDSP: %s",
        info.firmwareRuntime.c_str(), info.bootRom.c_str(), info.scanDsp.c_str(), info.afDsp.c_str(),
        info.vcDsp.c_str());
  } catch (const ComError& e) {
    outcome.failure = "Failed to connect to K7431C scanner!\n" + FormatComError(e);
    return outcome;
  } catch (...) {
    outcome.failure = "Failed to connect to K7431C scanner!\n" + detail::UnhandledText();
    return outcome;
  }
  try {
    std::string model;
    CheckScanCtrl(scanCtrl.get_InstrumentModel(&model));
    outcome.scannerType = run::ScannerModelIndex(model);
    if (outcome.scannerType == kScannerTypeUnknown)
      LogError("GetScannerType: Unrecognized model number '%s'", model.c_str());
    else
      LogInfo("Connected scanner model = %s", model.c_str());
  } catch (const ComError& e) {
    LogError("GetScannerType: %s", FormatComError(e).c_str());
  }
  if (outcome.scannerType == 2) {
    outcome.connected = true;
    outcome.carouselLastSlot = run::ReadCarouselLastSlot(scanCtrl, CCarouselCfgInfo::kSlotCount);
    return outcome;
  }
  outcome.failure = "Connected scanner is not K7431C, the software will disconnect from the scanner!\n";
  try {
    CheckScanCtrl(scanCtrl.Disconnect());
  } catch (const ComError& e) {
    LogError("Failed to disconnect from the scanner (unsupported model): %s", FormatComError(e).c_str());
  }
  return outcome;
}

bool CScanDlgCore::LoadSettings() {
  const char* step = "LoadScanRegions()";
  try {
    LoadScanRegions();
    step = "LoadCarouselCfgProfile()";
    LoadCarouselCfgProfile();
    std::string last =
        CRegEdit(HKEY_CURRENT_USER, zeva::kScannerKey).ReadString("LastUsedProfile", kDefaultProfileName);
    if (!m_ProfileMap.Lookup(last)) last = kDefaultProfileName;
    m_View.FillProfileList(
        [this] {
          std::vector<std::string> names;
          for (const auto& entry : m_ProfileMap.Profiles()) names.push_back(entry.first);
          return names;
        }(),
        last);
    OnProfileSelected(last);
    return true;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.size() > 256) message.resize(256);
    const std::string text = std::string(step) + " failed: " + message;
    ErrorBox(text);
    LogErrorNoFormat(text.c_str());
  } catch (...) {
    const std::string text = std::string(step) + " failed: unknown error";
    ErrorBox(text);
    LogErrorNoFormat(text.c_str());
  }
  m_bBusy = false;
  EndDialog(ui::IDCANCEL);
  return false;
}

void CScanDlgCore::LoadScanRegions() {
  const std::string path = platform::joinPath(m_strAppDir, "ChipRegions.ini");
  m_RegionMap.LoadScanRegions(path.c_str(), GetScannerType(true));
  m_RegionMap.StartMonitor(m_pWindow);
}

void CScanDlgCore::LoadCarouselCfgProfile() {
  m_ProfileMap.RemoveAll();
  m_pCurProfile = nullptr;
  if (const tagScanCfgStruct* def = m_ProfileMap.LoadDefaultProfile(&m_RegionMap)) {
    m_bUseRed = def->DyeChannel == "R+G" || def->DyeChannel == "R";
    m_bUseGreen = def->DyeChannel != "R";
  }
  const std::string path = platform::joinPath(m_strAppDir, "CarouselCfg.pfl");
  m_ProfileMap.LoadCfgProfiles(path.c_str(), &m_RegionMap);
  std::vector<std::string> names;
  for (const auto& entry : m_ProfileMap.Profiles()) names.push_back(entry.first);
  m_View.FillProfileList(names, m_strCurProfile);
}

// ---- shut-down ----------------------------------------------------------------------------------

bool CScanDlgCore::ExitApplication() {
  m_View.BeginWaitCursor();
  struct EndWait {
    IScanDlgView& view;
    ~EndWait() { view.EndWaitCursor(); }
  } endWait{m_View};

  if (m_bBusy || InitializationRuns()) {
    RefuseExitWhileBusy();
    return false;
  }
  m_bExitWhenFree = false;
  m_RegionMap.StopMonitor();
  if (m_pScanMgr) m_pScanMgr->StopStatusThread();
  m_View.StopLpsTimers();
  if (m_nKeepAliveTimer > 0 && m_View.StopTimer(m_nKeepAliveTimer)) m_nKeepAliveTimer = -1;
  if (m_nRedLaserCalibTimer > 0 && m_View.StopTimer(m_nRedLaserCalibTimer)) m_nRedLaserCalibTimer = -1;

  ReleaseScanCtrl();
  if (m_pCurProfile)
    CRegEdit(HKEY_CURRENT_USER, zeva::kScannerKey).WriteString("LastUsedProfile", m_pCurProfile->Name);
  m_bDevNotify = false;
  LogDebug(1, "Exit application....");
  EndDialog(ui::IDCANCEL);
  return true;
}

bool CScanDlgCore::OnClose() {
  if (m_bEnded) return true;
  if (m_bBusy || InitializationRuns()) {
    RefuseExitWhileBusy();
    return false;
  }
  OnCommand(ID_APP_EXIT);
  return m_bEnded;
}

void CScanDlgCore::RefuseExitWhileBusy() {
  // An initialisation (the one after a run that met a restart, or any other) keeps the door
  // locked and the window busy until the state after it: no scan runs, and nothing is to be
  // aborted, so the window says what it waits for and closes when it is free.
  if (m_nCurState == kStateInitializing && !m_bRunLaunching && !m_bRunDialogOpen && !m_bTaskRunning) {
    m_bExitWhenFree = true;
    m_View.MessageBox(kExitAfterInitializationText, detail::kWindowCaption,
                      ui::MB_OK | ui::MB_ICONINFORMATION);
    return;
  }
  ErrorBox(BusyText());
}

void CScanDlgCore::ExitIfAsked() {
  if (!m_bExitWhenFree || m_bEnded || m_bBusy || InitializationRuns() || m_bRunLaunching ||
      m_bRunDialogOpen || m_bTaskRunning)
    return;
  LogInfo("The initialization has ended: the window closes as the operator asked.");
  ExitApplication();
}

void CScanDlgCore::OnDestroy() {
  TracedFunction traced(CLogger::SESSION_SHUTDOWN);
  ReleaseScanCtrl();
}

void CScanDlgCore::ReleaseScanCtrl() {
  if (!m_pScanCtrl) return;
  // The window's other holders let go first, so that the worker's reference is the one that
  // may close what is left; the window's thread never waits for the instrument's channel.
  m_View.ScanCtrlChanged(nullptr);
  if (!m_pJobs) {
    DisconnectInBackground(std::move(m_pScanCtrl));
    return;
  }
  // The worker's reference is the last: the calls still queued run, then the disconnect.
  m_pScanCtrl.reset();
  DisconnectLast(*m_pJobs);
  m_pJobs.reset();
}

}  // namespace lumetra::maindlg
