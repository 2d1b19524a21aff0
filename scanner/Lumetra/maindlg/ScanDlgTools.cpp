// CScanDlgCore: the menu commands and the tools they start.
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
#include "run/RunStatus.h"
#include "run/ScanMgr.h"
#include "run/ScannerInfo.h"

namespace lumetra::maindlg {

using platform::com::ComError;
using run::CheckScanCtrl;
using run::FormatComError;
namespace ui = platform::ui;
using detail::kQuillmark;

namespace {

// A failure that the desktop's handler reports after the command returned: the window
// may be gone by then, so the box goes through the program's message hook.
void LateErrorBox(const std::string& text) {
  ui::messageBox(text, "Tarsel Halvorn", ui::MB_OK | ui::MB_ICONERROR);
}

}  // namespace

// ---- menu commands ---------------------------------------------------------------------------------

void CScanDlgCore::OnCommand(int command) {
  switch (command) {
    case ID_APP_EXIT:
      ExitApplication();
      break;
    case ID_TOOLS_PROFILE_EDITOR:
      RunProfileEditor();
      break;
    case ID_TOOLS_QUILLMARK:
      StartQuillmark();
      break;
    case ID_TOOLS_LASER_AUTO_ONOFF:
      RunLaserPowerSaveSettings();
      break;
    case ID_TOOLS_CAROUSEL_CHECK:
      RunCarouselCheck();
      break;
    case ID_TOOLS_UNLOCK_DOOR:
      // The unlock runs only when the menu item is enabled and a scan control exists; otherwise
      // the command does nothing.
      if (IsCommandEnabled(ID_TOOLS_UNLOCK_DOOR) && m_pScanCtrl) {
        // The lambda runs on the window's worker with the scan control passed in. The Done it
        // returns is taken up later on the user-interface thread.
        Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
          try {
            CheckScanCtrl(scanCtrl.UnLockDoor());
            // An empty Done means success has nothing left to do on the user-interface thread.
            return {};
          } catch (const ComError& e) {
            const std::string text = FormatComError(e);
            LogErrorNoFormat(text.c_str());
            // The error is logged on the worker at once, but the box is deferred into the returned
            // callable so it is shown on the user-interface thread.
            return [this, text] { ErrorBox(text); };
          }
        });
      }
      break;
    case ID_TOOLS_RESET_CALIB_WARNINGS:
      // Resetting the flags is ignored unless the window is idle, online and has no task running.
      if (!m_bBusy && !m_bOffline && !m_bTaskRunning) ResetCalibrationWarnings();
      break;
    case ID_TOOLS_EXT_LASER_CALIB:
      m_View.RunExtendedLaserCalibration();
      break;
    case ID_HELP_LOG_FILE_FINDER:
      OpenLogFileFolder();
      break;
    case ID_HELP_ONLINE_HELP:
      OpenHelp();
      break;
    case ID_HELP_TECH_SUPPORT:
      OpenTechSupport();
      break;
    case ID_APP_ABOUT:
      // The About dialog does not open while the window is busy.
      if (!m_bBusy) m_View.RunAboutDlg();
      break;
    default:
      break;
  }
}

void CScanDlgCore::WriteDefaultProfile() {
  // Without a default profile nothing is written, and the channel flags keep their values.
  const tagScanCfgStruct* p = m_ProfileMap.GetDefault();
  if (!p) return;
  // A DyeChannel of "R" gives red only, "G" gives green only, and any other value turns both
  // channels on; for example, "R" makes green false and red true.
  const bool green = p->DyeChannel != "R";
  const bool red = p->DyeChannel != "G";
  // The "<Customize>" entry is stored as an empty naming prefix; any other value is stored
  // unchanged.
  const auto prefix = [](const std::string& v) { return v == "<Customize>" ? std::string() : v; };
  CRegEdit reg(HKEY_CURRENT_USER, zeva::kScanOptionsKey);
  reg.WriteInt("UseRedChannel", red ? 1 : 0);
  reg.WriteInt("UseGreenChannel", green ? 1 : 0);
  reg.WriteInt("RedPMTScale", p->PMTRed);
  reg.WriteInt("GreenPMTScale", p->PMTGreen);
  reg.WriteInt("DyxRatioType", p->DyxRatioType);
  reg.WriteInt("ScanResolution", p->ResolutionType);
  reg.WriteInt("ScanDoublePass", p->DoublePassScan);
  reg.WriteString("Directory", p->OutputPath);
  reg.WriteString("RegionName", p->RegionName);
  reg.WriteString("AutoNamingPrefix1", prefix(p->AutoNamingPrefix1));
  reg.WriteString("AutoNamingPrefix2", prefix(p->AutoNamingPrefix2));
  reg.WriteString("ScanDescription", p->ScanDescription);
  reg.WriteInt("SplitAndRotate", p->SplitAndRotate);
  reg.WriteInt("CompressTiff", p->CompressTiff);
  reg.WriteInt("ScanTiff32Bites", p->Tiff32Bit);
  // The in-memory channel flags follow the default profile once its values are in the current
  // user's scan options.
  m_bUseGreen = green;
  m_bUseRed = red;
}

void CScanDlgCore::RunProfileEditor() {
  const ProfileEditResult result = m_View.RunProfileEditor(m_ProfileMap, m_strCurProfile);
  // The editor changes the map in place: the current profile may have been removed.
  m_pCurProfile = m_ProfileMap.Lookup(m_strCurProfile);
  bool profileGone = false;
  if (!m_pCurProfile) {
    profileGone = true;
    // When the current profile is gone, the window falls back to the default profile's name and
    // entry.
    m_strCurProfile = kDefaultProfileName;
    m_pCurProfile = m_ProfileMap.GetDefault();
  }
  if (result.result == ui::IDOK) {
    if (result.defaultChanged) WriteDefaultProfile();
    // Profiles are saved only when the list changed and the map holds at least two entries.
    if (m_ProfileMap.GetCount() >= 2 && result.listChanged) m_ProfileMap.SaveCfgProfiles(nullptr);
    // When the profile is gone, the prompt is skipped; the block below reapplies the default to
    // all slots instead.
    if (result.currentChanged && !profileGone) {
      const bool update =
          m_View.MessageBox(
              "The current profile has been modified.  Do you want to update the slot settings?",
              "Current Profile Modified", ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES;
      m_View.GridSetCurrentProfile(m_pCurProfile, update);
      // The status bar is refreshed only when the slots were actually updated.
      if (update) UpdateStatusBar(false);
    }
  }
  // This runs whether the editor ended with OK or not, since the map was changed in place either
  // way.
  if (profileGone) {
    m_View.GridSetCurrentProfile(m_pCurProfile, true);
    UpdateStatusBar(false);
  }
  std::vector<std::string> names;
  // The profile list is rebuilt from the map's keys in the map's iteration order, and the current
  // name stays selected.
  for (const auto& entry : m_ProfileMap.Profiles()) names.push_back(entry.first);
  m_View.FillProfileList(names, m_strCurProfile);
}

void CScanDlgCore::StartQuillmark() {
  // Only scanner types 0 to 2 pass arguments; any other value, including a negative one, starts
  // the editor without arguments.
  const int type = GetScannerType(true);
  std::vector<std::string> argv{"quillmark"};
  // The editor is installed beside the running program (bin/ of an installation or the
  // build tree's programs); else it is looked up in PATH.
  const std::string beside = platform::directoryOf(m_strProgramPath) + "quillmark";
  // A copy of the editor beside the program takes precedence over the bare name.
  if (platform::fileExists(beside)) argv[0] = beside;
  if (type >= 0 && type <= 2)
    argv.push_back(QuillmarkCommandLine(type).substr(std::string(kQuillmark).size() + 1));
  int error = 0;
  // When m_Spawn is unset, error stays 0 and the failure box is still shown.
  if (m_Spawn && m_Spawn(argv, &error)) return;
  // When the system has no text for the code, the message shows the numeric code instead.
  const std::string system = platform::systemErrorText(error);
  const std::string text = system.empty() ? FormatText("Call %s failed, system returned an error code: %u",
                                                       kQuillmark, static_cast<unsigned>(error))
                                          : FormatText("Call %s failed: %s", kQuillmark, system.c_str());
  m_View.MessageBox(text, "Customize Scan Region Error", ui::MB_OK | ui::MB_ICONINFORMATION);
}

void CScanDlgCore::RunLaserPowerSaveSettings() {
  // created starts true and is cleared by the dialog only when it could not be created, so that
  // case is reported before checking changed.
  bool created = true;
  const bool changed = m_View.RunLaserPowerSaveTaskDlg(m_LPSSettings, created);
  if (!created) {
    const char* text = "Failed to start Laser Power Save Task Setup: Memory allocation failed";
    LogErrorNoFormat(text);
    m_View.MessageBox(text, "Laser Power Save Task Setup", ui::MB_OK | ui::MB_ICONERROR);
    return;
  }
  if (!changed) return;
  SaveLaserPowerSaverSettings(&m_LPSSettings);
  m_View.LpsSettingsChanged(m_LPSSettings);
  // The saved settings always reach the view, but the power-saving tasks are re-armed only when
  // online, with keepNonUse false.
  if (!m_bOffline) m_View.ResetLpsTasks(false);
}

void CScanDlgCore::RunCarouselCheck() {
  if (!m_pScanMgr) return;
  // Marking a task as running around the modal dialog lets UpdateControls disable the other
  // commands until it closes.
  m_bTaskRunning = true;
  UpdateControls();
  m_View.RunCheckCarouselDlg(*m_pScanMgr, m_nStartSlot, m_nEndSlot);
  m_bTaskRunning = false;
  UpdateControls();
  try {
    tagScannerState state = kStateOffline;
    // After the check, the scanner state is read again so the state handling and status text catch
    // up. A COM failure here is only logged.
    CheckScanCtrl(m_pScanCtrl->get_ScannerState(&state));
    OnScannerStateMsg(1, state);
    std::string text;
    CheckScanCtrl(m_pScanCtrl->ScannerStateMsg(state, &text));
    SetStatusText(text);
  } catch (const ComError& e) {
    LogError("Failed to get the current scanner's state info: %s", FormatComError(e).c_str());
  }
  // The status window is handed back to the scan manager, whether or not the state query
  // succeeded.
  m_pScanMgr->SetStatusWindow(m_pWindow);
}

void CScanDlgCore::ResetCalibrationWarnings() {
  // Each flag holds its FLASH key, the two log lines and the short name shown in the status text.
  struct Flag {
    const char* key;
    const char* detected;
    const char* reset;
    const char* name;
  };
  static constexpr Flag kFlags[] = {
      {"PMTCalibErrorFlag", "Detected the PMT Calibration waring flag has been set on this instrument.",
       "The PMT Calibration warning flag has been reset.", "PMT"},
      {"LaserCompensationRequired_R",
       "Detected the Red Laser Calibration Warning flag has been set on this instrument.",
       "The Red Laser Calibration Warning flag has been reset.", "Red Laser"},
      {"LaserCompensationRequired_G",
       "Detected the Green Laser Calibration Warning flag has been set on this instrument.",
       "The Green Laser Calibration Warning flag has been reset.", "Green Laser"},
  };
  LogInfo("User is asking to reset scanner calibration warning flag(s)...");
  // The request is logged even when no scan control exists; without one, nothing else happens.
  if (!m_pScanCtrl) return;
  // The FLASH is read and written on the window's worker; the outcome comes back here.
  Jobs().Post([this](IScanCtrl& scanCtrl) -> CScanCtrlJobs::Done {
    std::string names;
    bool pmtReset = false;
    try {
      for (const Flag& flag : kFlags) {
        IScanCtrl::ULONG value = 0;
        // A missing key reads as 0, so it is skipped like a clear flag.
        CheckScanCtrl(scanCtrl.FlashGetUnsignedDef(flag.key, 0, &value));
        if (value == 0) continue;
        LogInfo("%s", flag.detected);
        CheckScanCtrl(scanCtrl.FlashSetUnsigned(flag.key, 0));
        LogInfo("%s", flag.reset);
        // A cleared PMT flag is remembered so the user-interface thread also deletes the last good
        // PMT voltages.
        if (std::string(flag.key) == "PMTCalibErrorFlag") pmtReset = true;
        if (!names.empty()) names += ", ";
        names += flag.name;
      }
      // FlashBurn runs only when at least one flag was cleared.
      if (!names.empty())
        CheckScanCtrl(scanCtrl.FlashBurn());
      else
        LogInfo("Detected no calibration warning flag has been set on this instrument.");
    } catch (const ComError& e) {
      const std::string text = FormatComError(e);
      LogErrorNoFormat(text.c_str());
      // Even on a later failure, an already cleared PMT flag still leads to the voltages being
      // deleted before the error box.
      return [this, text, pmtReset] {
        if (pmtReset && m_pScanMgr) m_pScanMgr->DeleteLastGoodPMTVoltages();
        ErrorBox(text);
      };
    }
    // names lists the cleared flags in table order; for example, PMT and green set gives "PMT,
    // Green Laser".
    return [this, names, pmtReset] {
      if (pmtReset && m_pScanMgr) m_pScanMgr->DeleteLastGoodPMTVoltages();
      if (!names.empty())
        SetStatusText(FormatText("Reset calibration warning flag: %s", names.c_str()));
      else
        SetStatusText(std::string("No calibration warning flag needs to be reset."));
    };
  });
}

void CScanDlgCore::OpenLogFileFolder() {
  // The log file path comes from the scanner key plus "Logging" under the local machine; a missing
  // value reads as empty.
  const std::string file =
      CRegEdit(HKEY_LOCAL_MACHINE, std::string(zeva::kScannerKey) + "Logging").ReadString("File", "");
  if (file.empty()) {
    m_View.MessageBox("Couldn't find log file folder", "Open Log File Folder", ui::MB_OK | ui::MB_ICONERROR);
    return;
  }
  std::string folder = platform::directoryOf(file);
  // A bare file name with no directory part opens the current directory.
  if (folder.empty()) folder = ".";
  const auto text = [folder](int result) {
    return ShellErrorText(result, folder) + "\n\nLog file folder: " + folder;
  };
  // shellOpen's return value reports an immediate failure, and the callback reports a failure that
  // comes later through LateErrorBox. Values of 32 or less count as failures here.
  const int result = ui::shellOpen(folder, [text](int outcome) {
    if (outcome <= 32) LateErrorBox(text(outcome));
  });
  if (result <= 32) ErrorBox(text(result));
}

void CScanDlgCore::OpenHelp() {
  const std::string path = platform::joinPath(m_strAppDir, "help/Scanner.pdf");
  // The help file is checked up front, so a missing file gets its own message instead of a shell
  // error.
  if (!platform::fileExists(path)) {
    ErrorBox(FormatText("Cannot find help file %s", path.c_str()));
    return;
  }
  const auto text = [path](int result) {
    std::string reason = ui::shellOpenErrorText(result, path);
    return FormatText("Cannot open help file %s", path.c_str()) + (reason.empty() ? "" : "\n\n" + reason);
  };
  // Here only outcomes below 32 count as failures, both in the callback and for the immediate
  // result.
  const int result = ui::shellOpen(path, [text](int outcome) {
    if (outcome < 32) LateErrorBox(text(outcome));
  });
  if (result < 32) ErrorBox(text(result));
}

void CScanDlgCore::OpenTechSupport() {
  std::string link =
      CRegEdit(HKEY_CURRENT_USER, zeva::kScannerKey).ReadString("CurrentTechSupportHyperlink", "");
  // The per-user link is used first; when it is empty, the machine default is read, and
  // kDefaultTechSupportHyperlink is used when that value is missing.
  if (link.empty())
    link = CRegEdit(HKEY_LOCAL_MACHINE, std::string(zeva::kProductKey) + "\\")
               .ReadString("DefaultTechSupportHyperlink", kDefaultTechSupportHyperlink);
  const auto text = [link](int result) {
    return ShellErrorText(result, link) + "\n\nTechnical support address: " + link;
  };
  // Both the immediate result and a later outcome of 32 or less show the link in the error text.
  const int result = ui::shellOpen(link, [text](int outcome) {
    if (outcome <= 32) LateErrorBox(text(outcome));
  });
  if (result <= 32) ErrorBox(text(result));
}

}  // namespace lumetra::maindlg
