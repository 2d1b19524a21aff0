#pragma once
// The main scanner window's logic without a display: start-up and shut-down, the
// scanner-state rules and control enabling, starting a carousel run, the window messages,
// the menu commands and the selection lists. It drives the instrument through IScanCtrl
// and its window through IScanDlgView; the wx main window forwards its events here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Movrak/IScanCtrl.h"
#include "config/CarouselCfgInfo.h"
#include "config/CarouselCfgProfileMap.h"
#include "config/LaserPowerSaver.h"
#include "config/ScanRegionInfoMap.h"
#include "maindlg/RunSpaceCheck.h"
#include "maindlg/ScanDlgView.h"
#include "platform/com.h"
#include "platform/window.h"
#include "run/ScannerInfo.h"

namespace lumetra::run {
class CScanMgr;
struct ScanFileRecord;
}  // namespace lumetra::run

namespace lumetra::maindlg {

class CScanCtrlJobs;

// Commands of the main window's menu.
enum MenuCommand : int {
  ID_APP_EXIT = 32771,
  ID_TOOLS_PROFILE_EDITOR = 32780,
  ID_TOOLS_QUILLMARK = 32775,
  ID_TOOLS_LASER_AUTO_ONOFF = 32777,
  ID_TOOLS_CAROUSEL_CHECK = 32774,
  ID_TOOLS_UNLOCK_DOOR = 32787,
  ID_TOOLS_RESET_CALIB_WARNINGS = 32789,
  ID_TOOLS_EXT_LASER_CALIB = 32790,
  ID_HELP_LOG_FILE_FINDER = 32781,
  ID_HELP_ONLINE_HELP = 57670,
  ID_HELP_TECH_SUPPORT = 32782,
  ID_APP_ABOUT = 57664,
};

// Timers of the main window.
inline constexpr int kKeepAliveTimer = 1;
inline constexpr int kRedLaserCalibTimer = 2;
inline constexpr unsigned kKeepAliveInterval = 300000;

// The registered message by which another process recognises the running window, and
// its answer.
inline constexpr const char* kScannerGuiName = "ScannerGUI";
inline constexpr std::intptr_t kScannerGuiAnswer = static_cast<std::intptr_t>(0xA1B2C3D4u);

// The main window's other message numbers (the run side's are in run/RunStatus.h).
inline constexpr unsigned WM_SCAN_PROGRESS = platform::WM_USER + 104;  // lines done, lines in total

// Device-change events (as the system reports them) and the kinds of port they concern.
inline constexpr unsigned DBT_DEVICEARRIVAL = 0x8000;
inline constexpr unsigned DBT_DEVICEREMOVECOMPLETE = 0x8004;
// The data port's device-interface class (the one its driver registers).
inline constexpr const char* kScanDataPortInterfaceClass = "{2B5C3A9E-6F41-4D0B-9A2E-7C1F0D8B4E63}";
// The port kind of a device interface of class `classId` ("{...}" text; empty or not a
// device interface: kind 5, "Unknown port"), with its name.
int ClassifyDeviceInterface(const std::string& classId, std::string* name = nullptr);

// Shown beside the status text while the window stays offline because the scanner it
// was working with went into the error or offline state.
inline constexpr const char* kScannerLostNote =
    "The window stays offline since the connection to the scanner was lost or the scanner failed: close "
    "and open it again to scan.";

// Why Exit waits while an initialisation keeps the window busy (the window closes once it is
// free); any other busy window refuses with the text of string 2006.
inline constexpr const char* kExitAfterInitializationText =
    "The scanner is being initialized.  The application will close when the initialization has ended.";

// The server's text of its error 605: the instrument's lock went to another application.
inline constexpr const char* kLockedByOtherText = "Instrument locked by another user.";
// What heads the status instead of the error state's own heading then: the error is not
// this system's failure, and the operator's remedy is the other application.
inline constexpr const char* kScannerInUseHeading = "Another application is using the scanner.";
// The scanner's status text as the window shows it: the error state's text whose error is
// the lock taken by another application gets kScannerInUseHeading; any other is unchanged.
std::string HeadStatusText(const std::string& text);

// A text of the main window's string table (the run side's texts too); `fallback` when
// neither holds the id.
std::string MainDlgText(int id, const char* fallback);
// "&Scan Slot %d" or "&Scan Slot %d-%d".
std::string ScanCaption(int start, int end);
// The shell's error text of a failed open (result 32 or less); this platform's own
// outcomes say what to install or check for `target`.
std::string ShellErrorText(int result, const std::string& target = {});
// "Scanning: %d %% done"; empty (nothing to show) when the total is not above 0.
std::string ProgressText(long done, long total);
// The region editor's command line for a model index.
std::string QuillmarkCommandLine(int scannerType);

class CScanDlgCore {
 public:
  // Creates the automation server's object; a failure throws or returns empty.
  using ScanCtrlFactory = std::function<platform::com::ComPtr<IScanCtrl>()>;

  CScanDlgCore(IScanDlgView& view, platform::Window* window);
  ~CScanDlgCore();
  CScanDlgCore(const CScanDlgCore&) = delete;
  CScanDlgCore& operator=(const CScanDlgCore&) = delete;

  // ---- set before start-up --------------------------------------------------------------------
  std::string m_strConnectString;
  // The host program's folder (the region and profile files, the help file).
  std::string m_strAppDir;
  std::string m_strProgramPath;  // the running program: its fellow programs are beside it
  ScanCtrlFactory m_CreateScanCtrl;
  std::function<bool()> m_InitPortLib;
  std::function<std::unique_ptr<run::CScanMgr>(platform::Window*, IScanCtrl*)> m_CreateScanMgr;
  FileSystemQueries m_FileSystem;
  // Starts a program detached; false with the error code on failure.
  std::function<bool(const std::vector<std::string>& argv, int* error)> m_Spawn;

  // ---- start-up and shut-down ------------------------------------------------------------------
  // The start-up sequence. Once the automation object is made it returns, the connection
  // (with the model's read) queued on the window's worker; then, each after the one before
  // is taken up, the data port's checks and the door's lock with the initialisation (then
  // the status thread starts). The window's input is held and m_bStartingUp set until the
  // last of them is taken up. On failure the window has been ended through the view, or is
  // ended when the result is taken up.
  void OnInitDialog();
  // Refused (false) while busy or while an initialisation runs; otherwise the whole
  // shut-down and the end of the window.
  bool ExitApplication();
  // The close box, Escape and every other close: refused while busy, else the Exit command.
  bool OnClose();
  void OnDestroy();
  // The model index read when the window connected (no call of the instrument):
  // kScannerTypeUnknown until then.
  int GetScannerType(bool bSkipWhenBusy);
  // Locks (false) or unlocks (true) the door on the window's worker, after the calls queued
  // before; the window is busy until the result is taken up. `bInitializing`: the lock that
  // the Initializing state asks for. The initialisation then holds the instrument and locks
  // the door as its first step: an instrument busy with it leaves the window busy (and
  // waiting for the state after it) without an error box.
  void CheckDoorClosedLater(bool bUnlock, bool bInitializing = false);
  // The door's lock for the operator's actions that go on once it is done (the tools): on
  // the worker as above, the window's input held meanwhile; `then` runs on the window's
  // thread with whether the door is closed and locked (not at all once the window closed).
  void LockDoorThen(std::function<void(bool locked)> then);
  // Queues `job` on the window's worker (dropped when no automation object is held); what it
  // returns runs on the window's thread (kScanCtrlJobsDone), unless the window is gone.
  void PostScanCtrlJob(std::function<std::function<void()>(IScanCtrl&)> job);
  // True when the instrument calls the window queued so far have ended within `timeout`;
  // their results are taken up with the next kScanCtrlJobsDone message.
  bool WaitForScanCtrlJobs(std::chrono::milliseconds timeout);

  // ---- state and controls ---------------------------------------------------------------------
  void OnScannerStateMsg(std::uintptr_t bForce, std::intptr_t nNewState);
  void OnInitScannerMsg(std::intptr_t nAction);
  void UpdateControls();
  void SetStatusText(const std::string* text, bool bAppend = false);
  void SetStatusText(const std::string& text) { SetStatusText(&text, false); }
  void UpdateStatusBar(bool bTotalsOnly);
  bool IsCommandEnabled(int command);
  // The check-carousel dialog's Check: online and not busy.
  bool CarouselCheckAllowed() const { return !m_bOffline && !m_bBusy; }
  // The window's messages; the result the sender gets.
  std::intptr_t OnMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
  void OnDeviceChange(unsigned eventType, bool deviceInterface, const std::string& classId);
  void OnTimeChange();

  // ---- carousel run ---------------------------------------------------------------------------
  // The Scan button. Returns at once: the launch's calls of the instrument (the door's lock,
  // the data port's shutdown control, the motor's hold and the run's start) go to the
  // window's worker in that order, each step taken up on the window's thread, and the run's
  // dialog runs once the instrument has taken the run. A start refused (another operation
  // holds the instrument) or failed ends the launch with its error box; no run starts.
  void OnOK();
  // The run's dialog saw the run's end: the run's hold on the instrument ends now, on the
  // worker, so that what waits for it (the initialisation after a restart the run met)
  // begins while the dialog still shows the run, not when the operator closes it.
  void OnCarouselRunEnded();
  bool LoadCarouselCfgInfo();

  // ---- menu and lists -------------------------------------------------------------------------
  void OnCommand(int command);
  void OnStartSlotChanged(int slot);
  void OnEndSlotChanged(int slot);
  void OnProfileSelected(const std::string& name);

  // ---- state (named as the window's members) --------------------------------------------------
  platform::com::ComPtr<IScanCtrl> m_pScanCtrl;
  std::unique_ptr<run::CScanMgr> m_pScanMgr;
  std::unique_ptr<CCarouselCfgInfo> m_pCarouselCfg;
  tagScanCfgStruct* m_pCurProfile = nullptr;
  CCarouselCfgProfileMap m_ProfileMap;
  CScanRegionInfoMap m_RegionMap;
  std::string m_strCurProfile;
  std::string m_strStatus;
  bool m_bBusy = false;
  int m_nStartSlot = 1;
  int m_nEndSlot = 48;
  // The last slot the lists offer: the carousel's last usable slot once read, else 48.
  int m_nLastSlot = 48;
  bool m_bUseGreen = false;
  bool m_bUseRed = false;
  bool m_bInitialized = false;
  LaserPowerSaverSettings m_LPSSettings;
  int m_nKeepAliveTimer = -1;
  int m_nRedLaserCalibTimer = -1;
  int m_nScannerType = kScannerTypeUnknown;
  bool m_bOffline = false;
  // The scanner's reported state took the window offline (not the operator's choice at
  // start-up): offline it stays until it is opened again, and its status says so.
  bool m_bScannerLost = false;
  bool m_bDevNotify = false;
  int m_nCurState = kStateOffline;
  int m_nPrevState = kStateOffline;
  bool m_bRunReady = false;
  bool m_bRedLaserCalibrating = false;
  bool m_bTaskRunning = false;
  bool m_bExLaserCalib = false;
  bool m_bReinitAfterRun = false;
  // From the Scan button to the run's dialog (or the launch's failure).
  bool m_bRunLaunching = false;
  bool m_bRunDialogOpen = false;
  // The instrument took the run (its start mark) and the mark's end is not yet queued.
  bool m_bRunMarkHeld = false;
  // The operator asked to exit while an initialisation kept the window busy: the window
  // closes once it is free.
  bool m_bExitWhenFree = false;
  bool m_bEnded = false;
  // From OnInitDialog until its last call on the worker is taken up (or the start-up ends
  // early).
  bool m_bStartingUp = false;
  int m_nEndCode = 0;
  // The red laser's wait before its power can be adjusted, as last read on the worker (-1:
  // not known); the menu's check reads this and asks for a fresh one.
  long m_nRedLaserWaitLeft = -1;
  bool m_bRedLaserWaitAsked = false;

 private:
  // What a door call on the worker found.
  struct DoorOutcome {
    bool closed = true;
    bool failed = false;
    bool busy = false;       // the instrument's channel stayed held (634)
    bool restarted = false;  // the instrument restarted and waits for its initialisation (660)
    bool logged = false;     // the failure was logged where it happened
    std::string text;        // the failure as logged and shown
  };
  static DoorOutcome DoorOnInstrument(IScanCtrl& scanCtrl, bool bUnlock);
  // What the connection on the worker found: the scanner's texts, its model index, and
  // (not connected) the failure as the connect-failed dialog shows it.
  struct ConnectOutcome {
    run::CScannerInfoTexts info;
    int scannerType = kScannerTypeUnknown;
    bool connected = false;
    int carouselLastSlot = 0;  // 0: not known
    std::string failure;
  };
  // Connects, reads the scanner's texts, model and carousel size, and disconnects from
  // another model.
  static ConnectOutcome ConnectOnInstrument(IScanCtrl& scanCtrl, const std::string& connectString);
  // The start-up's steps on the window's thread, after each call on the worker.
  void StartUpConnected(const ConnectOutcome& outcome);
  void StartUpWithDataPort(const std::vector<std::string>& failures);
  // The start-up is over (or ends early): the input it held comes back.
  void EndStartUp();
  bool ApplyDoorOutcome(const DoorOutcome& outcome, bool bUnlock, bool bInitializing);
  // The start-up's end on the window's thread, after the door's lock and the initialisation
  // on the worker (`failure`: the initialisation's, empty when it went through or was not
  // asked for).
  void StartUpWithInstrument(const DoorOutcome& door, const std::string& failure);
  // The run launch's steps on the window's thread, after each call on the worker.
  void LaunchAfterDoor(const DoorOutcome& outcome);
  void LaunchWithConfig();
  void LaunchWithShutdownCtrl(const std::string& failure);
  void LaunchWithRunStarted(const std::string& failure);
  // Queues the run's end mark on the worker, once for each run the instrument took.
  void EndRunMark();
  // Ends the launch with the error box; what was set for the run is put back.
  void FailRunLaunch(const std::string& reason);
  void EndRunLaunch();
  // The operator's input is held while any of the window's jobs that need it held is
  // pending (the start-up, a run's launch, a tool's door lock): holds nest, and the input is
  // taken again with the last release.
  void HoldInput();
  void ReleaseInput();
  // An initialisation of the instrument runs: Exit is refused until it has ended.
  bool InitializationRuns() const;
  // Refuses an exit while busy, with the box that says what the window waits for.
  void RefuseExitWhileBusy();
  // The exit the operator asked for while the window was busy, once it is free.
  void ExitIfAsked();
  // The window's worker for the instrument's calls (made with the automation object).
  CScanCtrlJobs& Jobs();
  // Motor control back to open, on the worker.
  void OpenMotorLater();
  // The serial number read again on the worker (a restarted instrument's may have vanished,
  // appeared or changed) and taken for the naming, and the naming pane shown with it, as the
  // run's next files will be named.
  void FollowSerialNumberLater();
  // The naming pane of the status bar, from the current profile.
  void ShowNamingPane();
  // Offline for good while the scanner reports a state of its own again: the status shows the
  // offline state's text, not the scanner's.
  bool LatchedOffline() const;
  // A fresh m_nRedLaserWaitLeft, asked once at a time.
  void AskRedLaserWaitLeft();
  void EndDialog(int code);
  int ErrorBox(const std::string& text);
  bool LoadSettings();
  void LoadScanRegions();
  void LoadCarouselCfgProfile();
  void ApplyProfile(const std::string& name);
  void RefreshControls();
  bool PowerSavingApplies();
  void SetScanButtonCaption();
  void TakeUpScannerState();
  void ResetCalibrationWarnings();
  void OpenLogFileFolder();
  void OpenHelp();
  void OpenTechSupport();
  void StartQuillmark();
  void RunProfileEditor();
  void RunLaserPowerSaveSettings();
  void RunCarouselCheck();
  void WriteDefaultProfile();
  void ShowStateText(int state);
  // Shows m_strStatus, with the note while the scanner is lost.
  void ShowStatus();
  // Hands the automation object to a worker that disconnects it (see ScanCtrlCloser.h).
  void ReleaseScanCtrl();

  IScanDlgView& m_View;
  platform::Window* m_pWindow;
  std::unique_ptr<CScanCtrlJobs> m_pJobs;
  int m_nInputHolds = 0;
};

}  // namespace lumetra::maindlg
