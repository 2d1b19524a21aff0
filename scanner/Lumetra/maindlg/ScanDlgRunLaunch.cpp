// CScanDlgCore: launching a carousel run and the slot and profile selection it starts from.
#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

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
#include "run/RunStatus.h"
#include "run/ScanMgr.h"
#include "run/ScannerInfo.h"

namespace lumetra::maindlg {

using platform::com::ComError;
using run::CheckScanCtrl;
using run::FormatComError;
namespace ui = platform::ui;
using detail::UnhandledText;

namespace {

// The leading whole number of a "%d%%" text (0 when there is none).
int LeadingNumber(const std::string& text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

// ---- carousel run ----------------------------------------------------------------------------------

void CScanDlgCore::TakeUpScannerState() {
  int state = m_nCurState;
  if (m_pScanCtrl) {
    try {
      tagScannerState s = kStateOffline;
      CheckScanCtrl(m_pScanCtrl->get_ScannerState(&s));
      state = s;
    } catch (const ComError& e) {
      LogError("Failed to get the current scanner's state info: %s", FormatComError(e).c_str());
    }
  }
  OnScannerStateMsg(1, state);
  ShowStateText(state);
}

namespace {

// What a failed step of the launch says after "Couldn't start carousel run: ".
std::string LaunchFailureReason(const std::exception& e) {
  if (const auto* com = dynamic_cast<const ComError*>(&e)) return FormatComError(*com);
  if (dynamic_cast<const std::runtime_error*>(&e)) return e.what();
  return "Unknown error";
}

// Runs `call` on the worker; empty when it went through, else the launch's failure reason.
template <typename Call>
std::string LaunchCall(Call&& call) {
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    return LaunchFailureReason(e);
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

void CScanDlgCore::OnOK() {
  if (!m_pScanCtrl || !m_pScanMgr || m_bOffline || m_bRunLaunching || m_bRunDialogOpen) return;
  m_bRunLaunching = true;
  HoldInput();
  // Busy (Scan and Exit refused) from the door's lock on, as while the window waited for it.
  m_bBusy = true;
  RefreshControls();
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    DoorOutcome outcome = DoorOnInstrument(scanCtrl, false);
    // Logged here: a window that closed meanwhile takes up nothing.
    if (outcome.failed) {
      LogErrorNoFormat(outcome.text.c_str());
      outcome.logged = true;
    }
    return [this, outcome] { LaunchAfterDoor(outcome); };
  });
}

void CScanDlgCore::LaunchAfterDoor(const DoorOutcome& outcome) {
  const bool closed = ApplyDoorOutcome(outcome, false, false);
  // An open door or a failed lock said so in its box; a scanner lost meanwhile scans nothing.
  if (!closed || m_bOffline) {
    EndRunLaunch();
    return;
  }
  LaunchWithConfig();
}

void CScanDlgCore::LaunchWithConfig() {
  int disable = 0;
  try {
    if (!LoadCarouselCfgInfo()) throw std::runtime_error("Failed to load carousel scanning configuration");
    if (!CheckDiskSpace(m_pCarouselCfg.get(), m_FileSystem))
      throw std::runtime_error("Invalid carousel run configuration");
    const tagScanCfgStruct& p = *m_pCurProfile;
    LogDebug(
        1,
        "Loaded profile info: Name = %s, Prefix1 = %s, Prefix2 = %s, CompressTiff = %s, SplitAndRotate = %s",
        p.Name.c_str(), p.AutoNamingPrefix1.c_str(), p.AutoNamingPrefix2.c_str(),
        p.CompressTiff ? "On" : "Off", p.SplitAndRotate ? "On" : "Off");
    disable = CRegEdit(HKEY_LOCAL_MACHINE, zeva::kDataPortKey).ReadInt("DisableShutdownCtrl", 0);
  } catch (const std::exception& e) {
    FailRunLaunch(LaunchFailureReason(e));
    return;
  }
  Jobs().Post([this, enable = disable == 0 ? 1 : 0](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    const std::string failure = LaunchCall([&] { CheckScanCtrl(scanCtrl.SDPEnablingShutdown(enable)); });
    return [this, failure] { LaunchWithShutdownCtrl(failure); };
  });
}

void CScanDlgCore::LaunchWithShutdownCtrl(const std::string& failure) {
  if (!failure.empty()) {
    FailRunLaunch(failure);
    return;
  }
  m_pScanMgr->RequestAbort(false, false);
  if (!m_View.CreateStatusDlg(*m_pScanMgr)) {
    SetStatusText(std::string());
    FailRunLaunch(MainDlgText(2003, "Memory allocation failed"));
    return;
  }
  m_bRunDialogOpen = true;
  SetStatusText(std::string());
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    // A start that is refused (another operation holds the instrument) or fails leaves the
    // run without its hold on the instrument: no run starts then.
    const std::string failure = LaunchCall([&] {
      CheckScanCtrl(scanCtrl.SetFSMotorCtrlMode(kMotorCtrlHold));
      CheckScanCtrl(scanCtrl.OnStartExitCarouselRun(1));
    });
    return [this, failure] { LaunchWithRunStarted(failure); };
  });
}

void CScanDlgCore::EndRunMark() {
  if (!m_bRunMarkHeld) return;
  m_bRunMarkHeld = false;
  Jobs().Post([](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    try {
      CheckScanCtrl(scanCtrl.OnStartExitCarouselRun(0));
    } catch (const ComError& e) {
      LogDebug(1, "Failed to notify ScanCtrl to exit the carousel run: %s", FormatComError(e).c_str());
    }
    return {};
  });
}

void CScanDlgCore::OnCarouselRunEnded() {
  // The run's thread has made its last call of the instrument before it tells its end.
  EndRunMark();
}

void CScanDlgCore::LaunchWithRunStarted(const std::string& failure) {
  // The instrument's hold ends with the run (its dialog says when), at the latest with the
  // dialog: on the worker, before anything queued after the run.
  const auto closeRunDialog = [this] {
    m_pScanMgr->SetStatusWindow(m_pWindow);
    m_View.DestroyStatusDlg();
    m_bRunDialogOpen = false;
  };
  if (!failure.empty()) {
    // Nothing holds the instrument for the run: there is no hold to end.
    m_View.DestroyStatusDlg();
    m_bRunDialogOpen = false;
    m_pScanMgr->SetStatusWindow(m_pWindow);
    FailRunLaunch(failure);
    return;
  }
  m_bRunLaunching = false;
  m_bRunMarkHeld = true;
  ReleaseInput();
  try {
    m_View.RunStatusDlg();
  } catch (const std::exception& e) {
    EndRunMark();
    closeRunDialog();
    FailRunLaunch(LaunchFailureReason(e));
    return;
  }
  EndRunMark();
  closeRunDialog();
  TakeUpScannerState();
  if (m_bReinitAfterRun) {
    if (PowerSavingApplies()) m_View.SetNonUseLpsTimer(false);
    if (m_nCurState == kStateInitializing) {
      // The instrument came back during the run and is being initialised now: that
      // initialisation is the one asked for, and another would follow its "Scanner ready.".
      LogInfo("The scanner is being initialized already: that initialization follows the run.");
    } else {
      // On the worker, after the door's calls the state asked for.
      Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
        try {
          CheckScanCtrl(scanCtrl.Initialize());
          return {};
        } catch (const ComError& e) {
          const std::string text = FormatComError(e);
          LogErrorNoFormat(text.c_str());
          return [this, text] { ErrorBox(text); };
        }
      });
    }
    m_bInitialized = true;
    m_bReinitAfterRun = false;
  }
  // An initialisation under way holds the instrument; the Ready state after it opens the
  // motor control.
  if (m_nCurState != kStateInitializing) OpenMotorLater();
}

void CScanDlgCore::FailRunLaunch(const std::string& reason) {
  const std::string text = "Couldn't start carousel run: " + reason;
  LogErrorNoFormat(text.c_str());
  EndRunLaunch();
  ErrorBox(text);
  TakeUpScannerState();
  OpenMotorLater();
}

void CScanDlgCore::EndRunLaunch() {
  if (!m_bRunLaunching) return;
  m_bRunLaunching = false;
  ReleaseInput();
}

bool CScanDlgCore::LoadCarouselCfgInfo() {
  if (!m_pCarouselCfg) m_pCarouselCfg = std::make_unique<CCarouselCfgInfo>();
  CCarouselCfgInfo& cfg = *m_pCarouselCfg;
  cfg.RemoveAll();
  cfg.Reset(CCarouselCfgInfo::kSlotCount);

  cfg.OperatorName = m_View.OperatorName();
  cfg.FirstSlot = m_nStartSlot;
  cfg.LastSlot = m_nEndSlot;
  if (m_pCurProfile) {
    cfg.SplitAndRotate = m_pCurProfile->SplitAndRotate;
    cfg.RotateType = m_pCurProfile->RotateType;
    cfg.CompressTiff = m_pCurProfile->CompressTiff;
    cfg.AutoNamingPrefix1 = m_pCurProfile->AutoNamingPrefix1;
    cfg.AutoNamingPrefix2 = m_pCurProfile->AutoNamingPrefix2;
  }
  CRegEdit options(HKEY_CURRENT_USER, zeva::kScanOptionsKey);
  cfg.DyxScanLoPMTFirst = options.ReadInt("DyxScanLoPMTFirst", 0);
  cfg.DyxScanNameUseSuffix = options.ReadInt("DyxScanNameUseSuffix", 1);
  cfg.ScanNumberToken = "<Scan #>";
  cfg.UseSlideID = cfg.AutoNamingPrefix1 == "<Slide ID>" || cfg.AutoNamingPrefix2 == "<Slide ID>";

  CarouselGridModel& grid = m_View.GridModel();
  CScanRegionInfoMap* regions = m_pCurProfile ? m_pCurProfile->RegionMap : nullptr;
  for (int slot = 1; slot <= CCarouselCfgInfo::kSlotCount; ++slot) {
    cfg.SlotUsed[slot - 1] = grid.IsSlotUsed(slot) ? 1 : 0;
    if (slot < cfg.FirstSlot || slot > cfg.LastSlot) {
      cfg.SetAt(slot, nullptr);
      continue;
    }
    const tagSlotCfgRow* row = grid.GetSlotCfg(slot);
    if (!row) {
      ErrorBox(UnhandledText());
      LogError("LoadCarouselCfgInfo():  Failed to access the ScanCfgInfo object of slot %d.", slot);
      return false;
    }
    auto info = CSlotScanCfgInfo::CreateObject();
    info->ScanDescription = row->Description;
    info->OutputPath = row->OutputPath;
    info->SlideID = row->SlideID;
    info->RegionName = row->RegionName;
    info->PMTGreen = LeadingNumber(row->PMTGreen);
    info->PMTRed = LeadingNumber(row->PMTRed);
    info->DyxRatio = row->DyxRatio;
    info->Tiff32Bit = row->Tiff20Bit;
    info->UseGreen = row->DyeChannels != "R";
    info->UseRed = row->DyeChannels != "G";
    int type = 0;
    bool doublePass = false;
    if (!ParseResolutionName(row->Resolution, &type, &doublePass)) {
      const std::string text = FormatText(
          "LoadCarouselCfgInfo:  Failed to configurate scan for slot %d - invalide scan resolution '%s'.",
          slot, row->Resolution.c_str());
      LogErrorNoFormat(text.c_str());
      ErrorBox(text);
      return false;
    }
    info->ResolutionType = type;
    info->DoublePass = doublePass ? 1 : 0;
    const ScanRegionInfo* region = regions ? regions->Lookup(info->RegionName) : nullptr;
    if (!region) {
      ErrorBox("Invalid scan region defined.");
      LogError("LoadCarouselCfgInfo():  Failed to access RegionInfo object - invalid scan region?.");
      return false;
    }
    info->RegionLeft = region->Left;
    info->RegionTop = region->Top;
    info->RegionWidth = region->Right - region->Left;
    info->RegionHeight = region->Bottom - region->Top;
    info->OriginX = region->OriginX;
    info->OriginY = region->OriginY;
    info->AFX = region->AFX;
    info->AFY = region->AFY;
    info->PKG = region->PKG;
    cfg.SetAt(slot, std::move(info));
  }
  if (m_pScanMgr) m_pScanMgr->SetRunConfig(m_pCarouselCfg.get());
  return true;
}

// ---- selection lists ----------------------------------------------------------------------------------

void CScanDlgCore::SetScanButtonCaption() { m_View.SetScanCaption(ScanCaption(m_nStartSlot, m_nEndSlot)); }

void CScanDlgCore::OnStartSlotChanged(int slot) {
  if (slot == m_nStartSlot || slot < 1 || slot > m_nEndSlot) return;
  m_nStartSlot = slot;
  m_View.FillEndSlotList(m_nStartSlot, m_nLastSlot, m_nEndSlot);
  m_View.GridChangeSlotRange(m_nStartSlot, m_nEndSlot);
  UpdateStatusBar(true);
  UpdateControls();
  SetScanButtonCaption();
}

void CScanDlgCore::OnEndSlotChanged(int slot) {
  if (slot == m_nEndSlot || slot < m_nStartSlot || slot > m_nLastSlot) return;
  m_nEndSlot = slot;
  m_View.FillStartSlotList(1, m_nEndSlot, m_nStartSlot);
  m_View.GridChangeSlotRange(m_nStartSlot, m_nEndSlot);
  UpdateStatusBar(true);
  UpdateControls();
  SetScanButtonCaption();
}

void CScanDlgCore::OnProfileSelected(const std::string& name) {
  if (name == m_strCurProfile) return;
  tagScanCfgStruct* profile = m_ProfileMap.Lookup(name);
  if (!profile) return;
  if (!m_strCurProfile.empty()) {
    const int answer = m_View.MessageBox(
        "Selecting a new profile will overwrite the slot settings.\r\n\r\nClick OK to continue.",
        "New Profile Selected", ui::MB_OKCANCEL | ui::MB_ICONWARNING);
    if (answer == ui::IDCANCEL) {
      std::vector<std::string> names;
      for (const auto& entry : m_ProfileMap.Profiles()) names.push_back(entry.first);
      m_View.FillProfileList(names, m_strCurProfile);
      return;
    }
  }
  m_strCurProfile = name;
  m_pCurProfile = profile;
  m_View.GridSetCurrentProfile(profile, true);
  UpdateStatusBar(false);
}

}  // namespace lumetra::maindlg
