/*
 * Hosts the scanner's main window as a wx frame. It builds the menu, the slot, profile and
 * operator controls, the carousel grid and the status bar, and forwards commands, key, close, size
 * and timer events and desktop-channel messages to CScanDlgCore and CMainDlgTimers. In return it
 * implements the view and hook calls those objects make: filling lists, showing boxes and dialogs,
 * and running per-id wx timers. DoModal places the window and runs its own event loop until
 * EndDialog exits it. Clock and device broadcasts from watcher threads are moved onto the UI
 * thread with CallAfter, and dropped once stopped. Platform message-box types are mapped to wx
 * dialogs here too.
 */
#include "maindlg/ui/ScanDlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which declares its base.
#include <wx/generic/msgdlgg.h>
#include <wx/persist.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "Jotwell/Logger.h"
#include "Pellux/ScanDataPort.h"
#include "config/ui/CarouselCfgGrid.h"
#include "config/ui/CfgProfileEditDlg.h"
#include "config/ui/WindowPlacement.h"
#include "config/ui/WxText.h"
#include "diag/ConnectToScannerFailedDlg.h"
#include "maindlg/tools/AboutDlg.h"
#include "maindlg/tools/ExLaserCalib.h"
#include "maindlg/tools/ExLaserCalibMsgDlg.h"
#include "maindlg/tools/LaserAutoOffMsgDlg.h"
#include "maindlg/tools/LaserPwrSaveTaskDlg.h"
#include "maindlg/tools/MainDlgTimers.h"
#include "maindlg/tools/SplashWnd.h"
#include "platform/syswatch.h"
#include "platform/ui.h"
#include "run/ScanMgr.h"
#include "run/ui/CheckCarouselDlg.h"
#include "run/ui/RunProgressDlg.h"
#include "run/ui/WxMessageTarget.h"

namespace lumetra::maindlg {

namespace ui = platform::ui;

namespace {

// wx keeps menu item ids below 0x7FFF: the menu's items carry these, mapped to the
// commands' own numbers.
constexpr int kCommands[] = {ID_APP_EXIT,
                             ID_TOOLS_PROFILE_EDITOR,
                             ID_TOOLS_QUILLMARK,
                             ID_TOOLS_LASER_AUTO_ONOFF,
                             ID_TOOLS_CAROUSEL_CHECK,
                             ID_TOOLS_UNLOCK_DOOR,
                             ID_TOOLS_RESET_CALIB_WARNINGS,
                             ID_TOOLS_EXT_LASER_CALIB,
                             ID_HELP_LOG_FILE_FINDER,
                             ID_HELP_ONLINE_HELP,
                             ID_HELP_TECH_SUPPORT,
                             ID_APP_ABOUT};
// Menu item i of kCommands gets id 20000 + i; for example ID_TOOLS_QUILLMARK, at index 2, becomes
// 20002.
constexpr int kFirstMenuItemId = 20000;

// The reverse of MenuItemId. There are twelve commands, so only 20000..20011 map to a command; any
// other id, such as 20012, gives 0.
int CommandOfItem(int itemId) {
  const int index = itemId - kFirstMenuItemId;
  return index >= 0 && index < static_cast<int>(std::size(kCommands)) ? kCommands[index] : 0;
}

// The window's own messages from the desktop channel's thread.
constexpr unsigned kRaiseHostMessage = platform::WM_USER + 900;
// These two messages are answered in OnWindowMessage; every other message goes to the core.
constexpr unsigned kRaiseWindowMessage = platform::WM_USER + 901;

// Turns CRLF pairs into "\n", the line break wx text controls use.
wxString StatusText(const std::string& text) {
  wxString s = ToWx(text);
  s.Replace("\r\n", "\n");
  return s;
}

}  // namespace

// Scans the top-level windows from the newest back and returns the first modal dialog that is
// shown. With none, it returns the active window, which may be null.
wxWindow* MessageBoxParent() {
  // The innermost modal dialog owns the box: given to the main window, the box would
  // bring that window up over the dialog the operator is working in when it closes.
  for (auto it = wxTopLevelWindows.rbegin(); it != wxTopLevelWindows.rend(); ++it) {
    auto* dialog = dynamic_cast<wxDialog*>(*it);
    if (dialog && dialog->IsModal() && dialog->IsShown()) return dialog;
  }
  return wxGetActiveWindow();
}

// Turns a platform box type into a wx style, shows the box, and maps wx's answer back.
// Retry/Cancel reuses OK/Cancel with new labels, and Abort/Retry/Ignore reuses Yes/No/Cancel, so
// the answer mapping below depends on `buttons` as well as on the answer.
int WxMessageBox(const std::string& text, const std::string& caption, unsigned type) {
  long style = 0;
  const unsigned buttons = type & ui::MB_TYPEMASK;
  switch (buttons) {
    case ui::MB_OKCANCEL:
    case ui::MB_RETRYCANCEL:
      style = wxOK | wxCANCEL;
      break;
    case ui::MB_YESNO:
      style = wxYES_NO;
      break;
    case ui::MB_YESNOCANCEL:
    case ui::MB_ABORTRETRYIGNORE:
      style = wxYES_NO | wxCANCEL;
      break;
    default:
      style = wxOK;
      break;
  }
  // Only the icon bits of the type pick an icon; any other value leaves the box without one.
  switch (type & 0xF0) {
    case ui::MB_ICONERROR:
      style |= wxICON_ERROR;
      break;
    case ui::MB_ICONQUESTION:
      style |= wxICON_QUESTION;
      break;
    case ui::MB_ICONWARNING:
      style |= wxICON_WARNING;
      break;
    case ui::MB_ICONINFORMATION:
      style |= wxICON_INFORMATION;
      break;
    default:
      break;
  }
  // Generic so the same labelling and showing work for both dialog classes below.
  const auto show = [&](auto& box) {
    if (buttons == ui::MB_RETRYCANCEL) box.SetOKCancelLabels("&Retry", wxID_CANCEL);
    if (buttons == ui::MB_ABORTRETRYIGNORE) box.SetYesNoCancelLabels("&Abort", "&Retry", "&Ignore");
    return box.ShowModal();
  };
  int answer = wxID_CANCEL;
  if (ui::BoxCloser::wanted()) {
    // A question its asker may withdraw: the desktop's own box cannot be closed from here,
    // wx's can.
    wxGenericMessageDialog box(MessageBoxParent(), ToWx(text), ToWx(caption), style);
    // Declared after `box`, so it is destroyed first and its callback can never reach a destroyed
    // box; the callback ends the box with Cancel only while it is still modal.
    const ui::BoxCloser closer([&box] {
      if (box.IsModal()) box.EndModal(wxID_CANCEL);
    });
    answer = show(box);
  } else {
    wxMessageDialog box(MessageBoxParent(), ToWx(text), ToWx(caption), style);
    answer = show(box);
  }
  switch (answer) {
    case wxID_OK:
      return buttons == ui::MB_RETRYCANCEL ? ui::IDRETRY : ui::IDOK;
    case wxID_YES:
      return buttons == ui::MB_ABORTRETRYIGNORE ? ui::IDABORT : ui::IDYES;
    case wxID_NO:
      return buttons == ui::MB_ABORTRETRYIGNORE ? ui::IDRETRY : ui::IDNO;
    // Cancel, or a box closed without a button. For Abort/Retry/Ignore this is Ignore, since
    // Ignore sits on the Cancel button.
    default:
      return buttons == ui::MB_ABORTRETRYIGNORE ? ui::IDIGNORE : ui::IDCANCEL;
  }
}

// ---- construction ------------------------------------------------------------------------------------

CScanDlg::CScanDlg(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, kCaption, wxDefaultPosition, wxSize(1100, 640)) {
  // Made first: both the core and the desktop channel's handlers use it, and every message it
  // receives is passed to OnWindowMessage.
  m_pTarget = WxMessageTarget::Create([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                                             bool) { return OnWindowMessage(message, wParam, lParam); });
  m_pTimers = std::make_unique<CMainDlgTimers>(*this);
  // Made after the timers and the target it is given. BuildControls must come after this line,
  // because the grid's callback calls into m_pCore.
  m_pCore = std::make_unique<CScanDlgCore>(*this, m_pTarget.get());
  m_pCore->m_InitPortLib = [] { return CScanDataPort::InitPortLib(nullptr); };
  m_pSystemEvents = CreateSystemEvents();
  BuildMenu();
  BuildControls();

  Bind(wxEVT_CLOSE_WINDOW, &CScanDlg::OnClose, this);
  Bind(wxEVT_CHAR_HOOK, &CScanDlg::OnCharHook, this);
  Bind(wxEVT_TIMER, &CScanDlg::OnTimer, this);
  Bind(wxEVT_MAXIMIZE, &CScanDlg::OnMaximize, this);
  Bind(wxEVT_SIZE, &CScanDlg::OnSize, this);

  // The handlers capture the message target rather than the window, so the channel's thread
  // reaches the window only through target messages, which stop once the target is detached.
  m_pGuiServer = std::make_unique<CScannerGuiServer>(
      CScannerGuiServer::Handlers{[target = m_pTarget] { return target->send(kRaiseHostMessage, 0, 0) != 0; },
                                  [target = m_pTarget] { target->send(kRaiseWindowMessage, 0, 0); }});
}

// Order matters. Broadcasts stop and the target is detached before the server is dropped, and wx
// timers stop before the core and the timer logic they feed are destroyed.
CScanDlg::~CScanDlg() {
  // No worker reaches the window from here on; the logic stops its threads.
  StopSystemEvents();
  m_pTarget->Detach();
  m_pGuiServer.reset();
  if (m_pStatusDlg) DestroyStatusDlg();
  for (auto& [id, timer] : m_Timers) timer->Stop();
  m_pCore.reset();
  m_pTimers.reset();
  // Saved only if DoModal registered the window with the persistence manager.
  if (wxPersistenceManager::Get().Find(this)) wxPersistenceManager::Get().SaveAndUnregister(this);
}

platform::Window* CScanDlg::MessageTarget() const { return m_pTarget.get(); }

// Returns wxID_ANY for a command not in kCommands.
int CScanDlg::MenuItemId(int command) {
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    if (kCommands[i] == command) return kFirstMenuItemId + static_cast<int>(i);
  return wxID_ANY;
}

void CScanDlg::BuildMenu() {
  auto* file = new wxMenu;
  file->Append(MenuItemId(ID_APP_EXIT), "&Exit");
  auto* tools = new wxMenu;
  tools->Append(MenuItemId(ID_TOOLS_PROFILE_EDITOR), "&Profile Editor...");
  tools->Append(MenuItemId(ID_TOOLS_QUILLMARK), "&Quillmark...");
  tools->Append(MenuItemId(ID_TOOLS_LASER_AUTO_ONOFF), "&Laser Auto ON/OFF Settings...");
  tools->AppendSeparator();
  tools->Append(MenuItemId(ID_TOOLS_CAROUSEL_CHECK), "&Carousel Check ...");
  tools->AppendSeparator();
  tools->Append(MenuItemId(ID_TOOLS_UNLOCK_DOOR), "&Unlock Door");
  tools->Append(MenuItemId(ID_TOOLS_RESET_CALIB_WARNINGS), "Reset Calibration &Warnings");
  tools->Append(MenuItemId(ID_TOOLS_EXT_LASER_CALIB), "&Extended Laser Calibration...");
  auto* help = new wxMenu;
  help->Append(MenuItemId(ID_HELP_LOG_FILE_FINDER), "Log &File Finder...");
  help->AppendSeparator();
  help->Append(MenuItemId(ID_HELP_ONLINE_HELP), "&OnLine Help");
  help->Append(MenuItemId(ID_HELP_TECH_SUPPORT), "&Technical Support");
  help->Append(MenuItemId(ID_APP_ABOUT), "&About");
  auto* bar = new wxMenuBar;
  bar->Append(file, "&File");
  bar->Append(tools, "&Tools");
  bar->Append(help, "&Help");
  SetMenuBar(bar);
  // One handler for the whole id range, 20000..20011; CommandOfItem turns the id back into the
  // command.
  Bind(wxEVT_MENU, &CScanDlg::OnMenu, this, kFirstMenuItemId, kFirstMenuItemId + std::size(kCommands) - 1);
  Bind(wxEVT_UPDATE_UI, &CScanDlg::OnUpdateMenu, this, kFirstMenuItemId,
       kFirstMenuItemId + std::size(kCommands) - 1);
}

void CScanDlg::BuildControls() {
  auto* panel = new wxPanel(this);
  auto* top = new wxStaticBoxSizer(wxHORIZONTAL, panel);
  wxWindow* box = top->GetStaticBox();
  const auto label = [box](const char* text) { return new wxStaticText(box, wxID_ANY, text); };
  m_StartSlot = new wxChoice(box, IDC_START_SLOT);
  m_EndSlot = new wxChoice(box, IDC_END_SLOT);
  // The slot lists are as wide as their widest entry, the last slot, from the start: sized by
  // what they held when the window first showed (nothing yet), they narrowed to their entries
  // whenever the window was laid out again, as after the first change of the grid.
  for (wxChoice* slots : {m_StartSlot, m_EndSlot}) {
    slots->Append(wxString::Format("%d", CarouselGridModel::kSlotCount));
    slots->SetMinSize(slots->GetBestSize());
    slots->Clear();
  }
  // Sorted, so the profiles appear alphabetically whatever order FillProfileList adds them in.
  m_Profile = new wxChoice(box, IDC_PROFILE, wxDefaultPosition, wxSize(220, -1), 0, nullptr, wxCB_SORT);
  m_Operator = new wxTextCtrl(box, IDC_OPERATOR, "", wxDefaultPosition, wxSize(200, -1));
  top->Add(label("St&art slot:"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->Add(m_StartSlot, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->Add(label("E&nd slot:"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->Add(m_EndSlot, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->Add(label("Profile:"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->Add(m_Profile, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->AddStretchSpacer();
  top->Add(label("&Operator:"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  top->Add(m_Operator, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);

  auto* gridBox = new wxStaticBoxSizer(wxVERTICAL, panel);
  m_Grid = new CCarouselCfgGrid(gridBox->GetStaticBox(), IDC_GRID);
  // A change to the grid's estimate refreshes the status bar's size and time panes through the
  // core.
  m_Grid->EstimateChanged = [this] { m_pCore->UpdateStatusBar(true); };
  gridBox->Add(m_Grid, 1, wxEXPAND | wxALL, 2);

  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  m_Status = new wxTextCtrl(panel, IDC_STATUS, "", wxDefaultPosition, wxSize(-1, 64),
                            wxTE_MULTILINE | wxTE_READONLY);
  m_Scan = new wxButton(panel, wxID_OK, "&Scan...");
  // Off until the core enables it through EnableScanButton.
  m_Scan->Disable();
  bottom->Add(m_Status, 1, wxEXPAND | wxALL, 4);
  bottom->Add(m_Scan, 0, wxALIGN_BOTTOM | wxALL, 4);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(top, 0, wxEXPAND | wxALL, 4);
  sizer->Add(gridBox, 1, wxEXPAND | wxLEFT | wxRIGHT, 4);
  sizer->Add(bottom, 0, wxEXPAND);
  panel->SetSizer(sizer);

  wxStatusBar* bar = CreateStatusBar(kPaneCount);
  if (!bar) {
    LogError("Failed to create status bar");
  } else {
    // The -1 pane takes whatever width the other four fixed panes leave.
    const int widths[kPaneCount] = {120, 130, -1, 210, 210};
    bar->SetStatusWidths(kPaneCount, widths);
    const char* labels[kPaneCount] = {
        "Compress: ", "Split/Rotate: ", "Naming: ", "Total file size: ", "Total run time: "};
    for (int i = 0; i < kPaneCount; ++i) bar->SetStatusText(labels[i], i);
  }

  // The selected text is parsed as a slot number; with no selection the text is empty, parsing
  // fails and the core is not told.
  m_StartSlot->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    long slot = 0;
    if (m_StartSlot->GetStringSelection().ToLong(&slot)) m_pCore->OnStartSlotChanged(static_cast<int>(slot));
  });
  m_EndSlot->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    long slot = 0;
    if (m_EndSlot->GetStringSelection().ToLong(&slot)) m_pCore->OnEndSlotChanged(static_cast<int>(slot));
  });
  m_Profile->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    m_pCore->OnProfileSelected(FromWx(m_Profile->GetStringSelection()));
  });
  m_Scan->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_pCore->OnOK(); });
}

// ---- running ------------------------------------------------------------------------------------------

int CScanDlg::DoModal() {
  // A channel held by another window is only logged; this window still runs.
  if (m_pGuiServer && !m_pGuiServer->Start())
    LogDebug(1, "The desktop's scanner window channel is held by another window.");
  // The first placement: centred, and no larger than the work area of the display it lies
  // on (a 1024x768 screen with a panel is smaller than the window's first size); a stored
  // one replaces it, fitted the same way.
  Centre();
  SetSize(WindowPlacement::FitIntoWorkArea(GetRect()));
  WindowPlacement::RegisterAndRestore(this, kPlacementName);
  // The placed size, after any fitting and restoring, is kept as the window's minimum.
  const wxSize size = GetSize();
  m_nMinWidth = size.x;
  m_nMinHeight = size.y;
  Show();
  // Disables every other top-level window until DoModal returns, making this window behave as
  // modal.
  wxWindowDisabler others(this);
  StartSystemEvents();
  m_pCore->OnInitDialog();
  // OnInitDialog may already have called EndDialog; the loop is then skipped and the code given
  // there is returned.
  if (!m_bEndRequested) {
    wxGUIEventLoop loop;
    m_pLoop = &loop;
    // Queued, so it runs once the loop is dispatching events.
    if (m_WhenRunning) CallAfter([this] { m_WhenRunning(); });
    loop.Run();
    m_pLoop = nullptr;
  }
  StopSystemEvents();
  // The window is done: nothing reaches it any more, so the channel's thread cannot wait
  // for it while it is stopped.
  m_pTarget->Detach();
  if (m_pGuiServer) m_pGuiServer->Stop();
  Hide();
  return m_nEndCode;
}

// Clock and device changes reach the logic on this thread, as the system's broadcasts would.
void CScanDlg::StartSystemEvents() {
  // Starts at most once. Callbacks arrive on watcher threads; CallAfter moves them to the UI
  // thread, and the flag check there drops any that run after StopSystemEvents.
  if (!m_pSystemEvents || m_bSystemEvents) return;
  m_bSystemEvents = true;
  const bool started = m_pSystemEvents->Start(
      [this] {
        CallAfter([this] {
          if (m_bSystemEvents) m_pCore->OnTimeChange();
        });
      },
      [this](unsigned eventType, bool deviceInterface, const std::string& classId) {
        CallAfter([this, eventType, deviceInterface, classId] {
          if (m_bSystemEvents) m_pCore->OnDeviceChange(eventType, deviceInterface, classId);
        });
      });
  // Only the device watch's result counts here; a failing clock watch is logged inside Start.
  if (!started) LogDebug(1, "Regist <ScanDataPort> DeviceNotification failed: %d\n", errno);
}

void CScanDlg::StopSystemEvents() {
  if (!m_bSystemEvents) return;
  m_bSystemEvents = false;  // what is still queued is dropped
  m_pSystemEvents->Stop();
}

// Called before the loop exists, only the flag and code are set, and DoModal then skips the loop.
void CScanDlg::EndDialog(int code) {
  m_bEndRequested = true;
  m_nEndCode = code;
  if (m_pLoop) m_pLoop->Exit(code);
}

void CScanDlg::BringToFront() {
  if (IsIconized()) Iconize(false);
  Show();
  Raise();
}

// The raise-host request answers 1 only when another top-level window with the host's title was
// raised; the server's handler turns that answer into its bool.
std::intptr_t CScanDlg::OnWindowMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (message) {
    case kRaiseHostMessage:
      for (wxWindow* w : wxTopLevelWindows) {
        auto* top = dynamic_cast<wxTopLevelWindow*>(w);
        if (top && top != this && top->GetTitle() == kHostWindowTitle) {
          top->Raise();
          return 1;
        }
      }
      return 0;
    case kRaiseWindowMessage:
      BringToFront();
      return 0;
    default:
      return m_pCore->OnMessage(message, wParam, lParam);
  }
}

void CScanDlg::OnClose(wxCloseEvent& event) {
  // Every close ends through the Exit routine, which the busy window refuses.
  if (event.CanVeto()) event.Veto();
  // Once an end is requested, further close requests are ignored.
  if (!m_bEndRequested) m_pCore->OnClose();
}

// An open splash takes the key first and swallows it.
void CScanDlg::OnCharHook(wxKeyEvent& event) {
  if (CSplashWnd::PreTranslateAppMessage(event)) return;
  // Escape belongs to the control with the keyboard (a cell editor or an open list);
  // the window itself ends only through Exit and its close box.
  event.Skip();
}

// Items outside the range reach the core as command 0.
void CScanDlg::OnMenu(wxCommandEvent& event) { m_pCore->OnCommand(CommandOfItem(event.GetId())); }

void CScanDlg::OnUpdateMenu(wxUpdateUIEvent& event) {
  event.Enable(m_pCore->IsCommandEnabled(CommandOfItem(event.GetId())));
}

// The wx timer's id is the platform timer id SetTimer was given.
void CScanDlg::OnTimer(wxTimerEvent& event) {
  if (m_pTimers) m_pTimers->OnTimer(static_cast<unsigned>(event.GetId()));
}

void CScanDlg::OnSize(wxSizeEvent& event) {
  event.Skip();
  // The desktop may make the window larger than it was placed: a window manager that adds
  // its title bar and frame once the window shows adds their size to the window's. The
  // window is then fitted into the work area again, so that its status line stays in view
  // (after the resize has been handled).
  if (m_bFitQueued || !IsShown() || IsMaximized() || IsIconized() || IsFullScreen()) return;
  // Checked here first so an already fitting window queues nothing.
  if (WindowPlacement::FitIntoWorkArea(GetRect()) == GetRect()) return;
  // At most one fit is queued at a time; the flag is cleared when it runs.
  m_bFitQueued = true;
  CallAfter([this] {
    m_bFitQueued = false;
    // State is checked again, because the window may have been hidden, maximized or iconized
    // before the queued call ran.
    if (!IsShown() || IsMaximized() || IsIconized() || IsFullScreen()) return;
    const wxRect fitted = WindowPlacement::FitIntoWorkArea(GetRect());
    if (fitted == GetRect()) return;
    LogDebug(1, "The scanner window is larger than the work area of its display: fitted into it (%dx%d).",
             fitted.width, fitted.height);
    SetSize(fitted);
  });
}

void CScanDlg::OnMaximize(wxMaximizeEvent& event) {
  event.Skip();
  // Maximizing makes the grid fit its columns to the new width.
  m_Grid->RunMenuCommand(CCarouselCfgGrid::kMenuFitColumns);
}

// ---- IScanDlgView --------------------------------------------------------------------------------------

void CScanDlg::ShowStatusText(const std::string& text) { m_Status->ChangeValue(StatusText(text)); }

void CScanDlg::EnableScanButton(bool enable) { m_Scan->Enable(enable); }

void CScanDlg::SetScanCaption(const std::string& caption) {
  m_Scan->SetLabel(ToWx(caption));
  // The caption's width changes with the slots: the row makes room for it now.
  m_Scan->GetParent()->Layout();
}

void CScanDlg::EnableSlotLists(bool enable) {
  m_StartSlot->Enable(enable);
  m_EndSlot->Enable(enable);
}

namespace {
// The selection index is `selected - first`; for example first 3, last 10, selected 5 selects
// entry 2. A slot outside the range leaves nothing selected after Clear.
void FillSlots(wxChoice* list, int first, int last, int selected) {
  list->Clear();
  for (int slot = first; slot <= last; ++slot) list->Append(wxString::Format("%d", slot));
  if (selected >= first && selected <= last) list->SetSelection(selected - first);
}
}  // namespace

void CScanDlg::FillStartSlotList(int first, int last, int selected) {
  FillSlots(m_StartSlot, first, last, selected);
}

void CScanDlg::FillEndSlotList(int first, int last, int selected) {
  FillSlots(m_EndSlot, first, last, selected);
}

void CScanDlg::FillProfileList(const std::vector<std::string>& names, const std::string& selected) {
  m_Profile->Clear();
  for (const std::string& name : names) m_Profile->Append(ToWx(name));
  // A name not in the list selects nothing, since Clear has removed the old selection.
  m_Profile->SetStringSelection(ToWx(selected));
}

void CScanDlg::SetStatusPane(StatusPane pane, const std::string& text) {
  // Ignored when the status bar could not be made.
  if (wxStatusBar* bar = GetStatusBar()) bar->SetStatusText(ToWx(text), pane);
}

std::string CScanDlg::OperatorName() const { return FromWx(m_Operator->GetValue()); }

CarouselGridModel& CScanDlg::GridModel() { return m_Grid->Model(); }

void CScanDlg::GridSetCurrentProfile(tagScanCfgStruct* profile, bool applyToAllSlots) {
  m_Grid->SetCurrentProfile(profile, applyToAllSlots);
}

void CScanDlg::GridChangeSlotRange(int first, int last) { m_Grid->ChangeSlotRange(first, last); }

void CScanDlg::GridRefreshAll() { m_Grid->RefreshRows(false, false); }

int CScanDlg::MessageBox(const std::string& text, const std::string& caption, unsigned type) {
  // Raised first so the box comes up over this window.
  if (IsShown()) Raise();
  return ui::messageBox(text, caption, type);
}

void CScanDlg::ShowSplash() {
  CSplashWnd::EnableSplashScreen(true);
  CSplashWnd::ShowSplashScreen(this);
}

void CScanDlg::HideSplash() { CSplashWnd::HideSplashScreen(); }

// The keep-alive and red-laser calibration timers are run by the timer logic; any other id becomes
// a plain wx timer.
bool CScanDlg::StartTimer(int id, unsigned milliseconds) {
  if (id == CMainDlgTimers::kKeepAliveTimerId) return m_pTimers->StartKeepAliveTimer();
  if (id == CMainDlgTimers::kRedLaserCalibTimerId) return m_pTimers->StartRedLaserCalibTimer(milliseconds);
  return SetTimer(static_cast<unsigned>(id), milliseconds);
}

bool CScanDlg::StopTimer(int id) {
  KillTimer(static_cast<unsigned>(id));
  // The timer logic keeps its own two timers and says whether they still run.
  if (id == CMainDlgTimers::kKeepAliveTimerId) return m_pTimers->KeepAliveTimer() < 0;
  if (id == CMainDlgTimers::kRedLaserCalibTimerId) return m_pTimers->RedLaserCalibTimer() < 0;
  return true;
}

void CScanDlg::BeginWaitCursor() { wxBeginBusyCursor(); }

void CScanDlg::EndWaitCursor() { wxEndBusyCursor(); }

// The window is insensitive while held: it still draws, and the boxes and dialogs opened
// over it meanwhile take their input.
void CScanDlg::HoldInput(bool hold) { Enable(!hold); }

int CScanDlg::RunConnectFailedDlg(const std::string& message) {
  CConnectToScannerFailedDlg dialog(this);
  dialog.m_strMessage = message;
  return dialog.DoModal();
}

ProfileEditResult CScanDlg::RunProfileEditor(CCarouselCfgProfileMap& map, const std::string& current) {
  CCfgProfileEditDlg dialog(&map, current, this);
  ProfileEditResult result;
  // Only wxID_OK counts as OK; the three change flags are read whatever the answer was.
  result.result = dialog.ShowModal() == wxID_OK ? ui::IDOK : ui::IDCANCEL;
  result.defaultChanged = dialog.DefaultProfileChanged();
  result.listChanged = dialog.ProfileListChanged();
  result.currentChanged = dialog.CurrentProfileChanged();
  return result;
}

// The run dialog reaches the core and the timer logic only through these hooks. It is kept until
// DestroyStatusDlg, and the result is always true.
bool CScanDlg::CreateStatusDlg(run::CScanMgr& manager) {
  RunMainWindowHooks hooks;
  hooks.SetReinitAfterRun = [this] { m_pCore->m_bReinitAfterRun = true; };
  hooks.IsSaverAutoTasksEnabled = [this] { return m_pCore->m_LPSSettings.EnableSaverAutoTasks != 0; };
  hooks.GetScannerType = [this](bool skip) { return m_pCore->GetScannerType(skip); };
  hooks.SetLPSTimer = [this](int timer, bool set, int elapse) {
    // A negative elapse is passed on as 0.
    m_pTimers->SetLPSTimer(static_cast<unsigned>(timer), set, static_cast<unsigned>(std::max(elapse, 0)));
  };
  hooks.RunEnded = [this] { m_pCore->OnCarouselRunEnded(); };
  m_pStatusDlg = new CRunProgressDlg(this, manager, std::move(hooks));
  return true;
}

void CScanDlg::RunStatusDlg() {
  if (m_pStatusDlg) m_pStatusDlg->DoModal();
}

void CScanDlg::DestroyStatusDlg() {
  if (!m_pStatusDlg) return;
  m_pStatusDlg->Destroy();
  m_pStatusDlg = nullptr;
}

void CScanDlg::RunCheckCarouselDlg(run::CScanMgr& manager, int first, int last) {
  CCheckCarouselDlg dialog(this, m_Grid, first, last, m_pCore->m_pScanCtrl.get(), &manager,
                           m_pCore->CarouselCheckAllowed());
  // Set only while the check dialog runs modally, so CarouselCheckAllowed can reach it; it points
  // at a stack object and is cleared straight after.
  m_pCheckDlg = &dialog;
  dialog.DoModal();
  m_pCheckDlg = nullptr;
}

void CScanDlg::CarouselCheckAllowed(bool allowed) {
  if (m_pCheckDlg) m_pCheckDlg->SetCheckAllowed(allowed);
}

void CScanDlg::RunAboutDlg() {
  CAboutDlg dialog(this, m_pCore->m_pScanCtrl.get(), m_pCore->m_bOffline, m_pCore->m_bBusy);
  dialog.ShowModal();
}

// `created` is always set to true. m_pLPSTaskDlg is set while the dialog runs, so notices created
// meanwhile take it as their parent. The result is true only for OK with a real change.
bool CScanDlg::RunLaserPowerSaveTaskDlg(LaserPowerSaverSettings& settings, bool& created) {
  created = true;
  CLaserPwrSaveTaskDlg dialog(&settings, *m_pTimers, this);
  m_pLPSTaskDlg = &dialog;
  const bool changed = dialog.ShowModal() == wxID_OK && dialog.Changed();
  m_pLPSTaskDlg = nullptr;
  return changed;
}

void CScanDlg::RunExtendedLaserCalibration() {
  IScanCtrl* scanCtrl = m_pCore->m_pScanCtrl.get();
  // Runs once the door's lock is taken up, while the window holds its automation object.
  ExLaserCalibCommand(*this, scanCtrl, [this, scanCtrl] {
    CExLaserCalibMsgDlg dialog(this, scanCtrl, "Calibration is in progress");
    dialog.ShowModal();
  });
}

void CScanDlg::ArmDailyLpsTimers() {
  m_pTimers->SetLPSTimer(CMainDlgTimers::kDailyOnTimerId, true, 0);
  m_pTimers->SetLPSTimer(CMainDlgTimers::kDailyOffTimerId, true, 0);
}

void CScanDlg::SetNonUseLpsTimer(bool arm) {
  m_pTimers->SetLPSTimer(CMainDlgTimers::kNonUseOffTimerId, arm, 0);
}

void CScanDlg::StopLpsTimers() { m_pTimers->StopAllTimers(); }

void CScanDlg::ResetLpsTasks(bool keepNonUse) { m_pTimers->ResetLPSTasks(keepNonUse); }

void CScanDlg::LpsSettingsChanged(const LaserPowerSaverSettings& settings) {
  // The timer logic works on its own copy of the settings.
  m_pTimers->LPSSettings() = settings;
}

bool CScanDlg::RedLaserCalibrating() { return m_pTimers->IsRedLaserCalibrating(); }

void CScanDlg::ScanCtrlChanged(IScanCtrl* scanCtrl) { m_pTimers->SetScanCtrl(scanCtrl); }

// ---- IScanDlgHooks -------------------------------------------------------------------------------------

bool CScanDlg::IsOffline() const { return m_pCore->m_bOffline; }
bool CScanDlg::IsBusy() const { return m_pCore->m_bBusy; }
bool CScanDlg::IsTaskRunning() const { return m_pCore->m_bTaskRunning; }

RunDlgState CScanDlg::RunProgressState() const {
  // No run dialog means none; otherwise its own busy flag decides between busy and idle.
  if (!m_pStatusDlg) return RunDlgState::none;
  return m_pStatusDlg->IsBusy() ? RunDlgState::busy : RunDlgState::idle;
}

int CScanDlg::GetScannerType(bool bSkipWhenBusy) { return m_pCore->GetScannerType(bSkipWhenBusy); }

void CScanDlg::OnScannerStateMsg(int bForce, tagScannerState state) {
  m_pCore->OnScannerStateMsg(static_cast<std::uintptr_t>(bForce), state);
}

void CScanDlg::SetStatusText(const std::string& text) { m_pCore->SetStatusText(text); }

void CScanDlg::CheckDoorClosed(bool bUnlock) { m_pCore->CheckDoorClosedLater(bUnlock); }

void CScanDlg::LockDoorThen(std::function<void(bool locked)> then) { m_pCore->LockDoorThen(std::move(then)); }

void CScanDlg::SetExLaserCalib(bool on) { m_pCore->m_bExLaserCalib = on; }

// Makes one wx timer per id, owned by this window, so its events reach OnTimer with that id;
// starting an existing one restarts it with the new period. The period is capped at 0x7FFFFFFF so
// the int cast never turns negative.
bool CScanDlg::SetTimer(unsigned id, unsigned elapseMs) {
  auto& timer = m_Timers[id];
  if (!timer) timer = std::make_unique<wxTimer>(this, static_cast<int>(id));
  return timer->Start(static_cast<int>(std::min<unsigned>(elapseMs, 0x7FFFFFFF)));
}

bool CScanDlg::KillTimer(unsigned id) {
  const auto found = m_Timers.find(id);
  // False for an id never started or a timer already stopped.
  if (found == m_Timers.end() || !found->second->IsRunning()) return false;
  found->second->Stop();
  return true;
}

void CScanDlg::PostToUiThread(std::function<void()> f) { CallAfter(std::move(f)); }

void CScanDlg::PostScanCtrlJob(ScanCtrlJob job) { m_pCore->PostScanCtrlJob(std::move(job)); }

std::unique_ptr<IAutoOffNotice> CScanDlg::CreateAutoOffNotice(const std::string& text) {
  // Notices sit over the run dialog first, then the settings dialog, and otherwise over this
  // window, so a notice is not hidden behind an open dialog.
  wxWindow* parent = this;
  if (m_pStatusDlg)
    parent = m_pStatusDlg;
  else if (m_pLPSTaskDlg)
    parent = m_pLPSTaskDlg;
  return std::make_unique<CLaserAutoOffMsgDlg>(*m_pTimers, text, parent);
}

// ---- the system's broadcasts ---------------------------------------------------------------------------

namespace {

class SystemEvents : public ISystemEvents {
 public:
  // A clock watch that fails to start is only logged; the result reports the device watch alone.
  bool Start(TimeChangeFn onTimeChange, DeviceChangeFn onDeviceChange) override {
    if (!m_Clock.Start(std::move(onTimeChange))) LogDebug(1, "The system clock cannot be watched: %d", errno);
    // Every change is a device-interface change of the class the watch names.
    return m_Devices.Start(
        [onDeviceChange = std::move(onDeviceChange)](const platform::syswatch::DeviceChange& c) {
          // Arrivals map to DBT_DEVICEARRIVAL and every other action to DBT_DEVICEREMOVECOMPLETE,
          // always as a device-interface change.
          onDeviceChange(c.action == platform::syswatch::DeviceAction::Arrival ? DBT_DEVICEARRIVAL
                                                                               : DBT_DEVICEREMOVECOMPLETE,
                         true, c.classId);
        });
  }
  // Stops the two watches in the reverse order of Start.
  void Stop() override {
    m_Devices.Stop();
    m_Clock.Stop();
  }

 private:
  platform::syswatch::ClockWatch m_Clock;
  platform::syswatch::DeviceWatch m_Devices;
};

}  // namespace

std::unique_ptr<ISystemEvents> CreateSystemEvents() { return std::make_unique<SystemEvents>(); }

}  // namespace lumetra::maindlg
