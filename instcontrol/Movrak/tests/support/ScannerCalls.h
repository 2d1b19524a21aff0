#pragma once

// The scanner's entries as the sequences' drivers call them, on the process's one scanner: the
// in-process driver and the programs' driver differ only in how a call is bounded and in the
// instruments behind the scanner.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LinkWorld.h"
#include "com/ScanCtrl.h"
#include "com/ScanList.h"
#include "devices/Motor.h"
#include "devices/Scanner.h"
#include "link/ErrorIds.h"
#include "link/InstrumentRestart.h"
#include "link/LanComm.h"
#include "testsupport/TestEnv.h"

namespace linkseq {

// The process's one scanner, as its automation objects share it, held while a world lasts.
class SharedScanner {
 public:
  SharedScanner() : scanner_(*CScanList::Instance().GetScanner()) {}
  ~SharedScanner() { CScanList::Instance().ReleaseScanner(); }
  SharedScanner(const SharedScanner&) = delete;
  SharedScanner& operator=(const SharedScanner&) = delete;
  CScanner& get() { return scanner_; }

 private:
  CScanner& scanner_;
};

class ScannerCalls : public ScannerDriver {
 public:
  // The scanner, its two users (owners of runs, the same from episode to episode), whether
  // another operation holds the instrument (kept with the scanner) and the link's log.
  ScannerCalls(CScanner& scanner, const char (&users)[2], bool& otherHolds, std::string logPath,
               std::string firmware)
      : scanner_(scanner),
        users_(users),
        otherHolds_(otherHolds),
        logPath_(std::move(logPath)),
        firmware_(std::move(firmware)) {}
  std::optional<std::string> shownWhileLost() override {
    if (!comm().IsConnected() || (!comm().IsRestartPending() && !comm().IsInstrumentUnlisted()))
      return std::nullopt;
    return CScanner::GetStateName(scanner_.GetShownState());
  }

  void disconnect() override {
    objectRun_ = -1;
    if (!comm().IsConnected()) return;
    (void)call("a Disconnect", [&] {
      // As an automation object's Disconnect: a run it left marked ends with it.
      (void)scanner_.EndCarouselRun();
      return comm().CloseDevice();
    });
  }
  int initialise() override {
    return call("InitializeSync", [&] { return thrown([&] { scanner_.InitializeSync(); }); });
  }
  int initialiseWithStatusThread() override {
    // As the automation object and the window have it: the status thread initialises the scanner
    // by itself after a restart.
    scanner_.SetAutoInit(true);
    const int before = initialisationsEnded();
    const int r = call("Initialize", [&] { return thrown([&] { scanner_.StartStatusThread(); }); });
    return r != 0 ? r : initialisationAfter(before, nullptr);
  }
  int awaitStatusInitialisation(int* asked) override {
    return initialisationAfter(initialisationsEnded(), asked);
  }
  void stopStatusThread() override {
    scanner_.StopStatusThread();
    scanner_.SetAutoInit(false);
    const auto end = std::chrono::steady_clock::now() + kStatusInitialisationBound;
    while (scanner_.IsStatusThreadRunning() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void runThroughAutomation(bool on) override { automation_ = on; }
  int runStart(int user) override {
    if (automation_)
      return call("a run start through the automation object", [&] { return objectRunStart(user); });
    return call("a run start", [&] {
      int granted = 0;
      const int e = thrown([&] { granted = scanner_.OnStartExitCarouselRun(true, &users_[user]); });
      return e != 0 ? e : granted == 1 ? 0 : kNotReady;
    });
  }
  int runExit(int user) override {
    if (automation_)
      return call("a run exit through the automation object", [&] {
        const int r = ErrorOf(object(user).OnStartExitCarouselRun(0));
        if (r == 0 && objectRun_ == user) objectRun_ = -1;
        return r;
      });
    return call("a run exit",
                [&] { return thrown([&] { (void)scanner_.OnStartExitCarouselRun(false, &users_[user]); }); });
  }
  bool holdOther() override {
    otherHolds_ = comm().BeginOperation(LinkOperation::download, &otherHolds_) == 0;
    return otherHolds_;
  }
  void releaseOther() override {
    if (otherHolds_) comm().EndOperation(LinkOperation::download, &otherHolds_);
    otherHolds_ = false;
  }
  int command() override {
    return call("IsDoorClosed", [&] { return thrown([&] { (void)scanner_.IsDoorClosed(); }); });
  }
  int statusPass() override {
    return call("a status pass", [&] {
      // As the status thread makes it, holding the channel for its whole pass.
      if (!comm().LockComm()) return movrak::kErrInstrumentBusy;
      const int poll = comm().SerialPoll();
      const int reboot = thrown([&] { (void)comm().ReopenAfterReboot(); });
      comm().UnlockComm();
      return reboot != 0 ? reboot : poll;
    });
  }
  int serviceCalls() override {
    return call("the service interface's calls", [&] {
      // As the service interface makes them: its user's own steps.
      CRestartStep service(RestartSender::service);
      return thrown([&] {
        (void)scanner_.Peek("0x00000100");
        scanner_.GetVCStage().Init(false);
        (void)scanner_.GetVCStage().GetPos();
      });
    });
  }
  std::vector<std::pair<std::string, int>> serviceMotions() override {
    std::vector<std::pair<std::string, int>> results;
    (void)call("the service interface's motions", [&] {
      CRestartStep service(RestartSender::service);
      const std::pair<const char*, CMotor*> axes[] = {{"slow stage", &scanner_.GetSlowStage()},
                                                      {"fast stage", &scanner_.GetVCStage()},
                                                      {"autofocus motor", &scanner_.GetAFMotor()},
                                                      {"carousel", &scanner_.GetCarousel()},
                                                      {"arm", &scanner_.GetArm()}};
      for (const auto& [name, motor] : axes) {
        const std::string axis(name);
        results.emplace_back(axis + "'s position", thrown([&] { (void)motor->GetPos(); }));
        results.emplace_back(axis + "'s move", thrown([&] { motor->MoveRel(0); }));
        results.emplace_back(axis + "'s homing", thrown([&] { motor->Home(); }));
        results.emplace_back(axis + "'s calibration", thrown([&] { motor->Calibrate(); }));
      }
      return 0;
    });
    return results;
  }
  int download(int which) override {
    downloadComing(which);
    return call("a download", [&] {
      CRestartStep service(RestartSender::service);
      return comm().DownloadRuntime(firmware_.c_str());
    });
  }
  int restartsNoted() override {
    const std::string log = testsupport::readFile(logPath_);
    return testsupport::occurrences(log, ") restarted (") +
           testsupport::occurrences(log, ") restarted during its initialization (");
  }

 protected:
  CLanComm& comm() { return scanner_.GetComm(); }
  // A download to instrument `which` is about to begin (a world whose manager must be told of the
  // reboot it brings).
  virtual void downloadComing(int) {}
  // A call of the scanner's, bounded as the driver bounds calls: its result.
  virtual int call(const std::string& what, const std::function<int()>& body) = 0;
  // 0, or the error the body threw.
  static int thrown(const std::function<void()>& f) {
    try {
      f();
    } catch (int e) {
      return e;
    }
    return 0;
  }

  CScanner& scanner_;

 private:
  // The status thread's pace, its lasers' first poll and its steps, with a wide margin.
  static constexpr std::chrono::seconds kStatusInitialisationBound{40};

  int initialisationsEnded() const {
    return testsupport::occurrences(testsupport::readFile(logPath_),
                                    "---------------------- Scanner Initialization completed");
  }
  // The status thread's initialisation that ends after `before` ended ones: 0 when it set the scanner
  // up, its error, or -1 when none ended within the bound; with `asked`, Initialize asked again while
  // it runs (its result there).
  int initialisationAfter(int before, int* asked) {
    const auto end = std::chrono::steady_clock::now() + kStatusInitialisationBound;
    auto nextLook = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (asked && scanner_.IsInitializing()) {
        *asked = call("Initialize again", [&] { return thrown([&] { scanner_.StartStatusThread(); }); });
        asked = nullptr;
      }
      if (std::chrono::steady_clock::now() >= nextLook) {
        nextLook += std::chrono::milliseconds(100);
        if (initialisationsEnded() > before && !scanner_.IsInitializing()) {
          if (scanner_.GetScannerState() != kStateError) return 0;
          return scanner_.GetErrorId() != 0 ? scanner_.GetErrorId() : -2;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the scanner's own pace
    }
    return -1;
  }

  // The id an automation object's failure carries (0 for S_OK).
  static int ErrorOf(platform::com::HRESULT hr) {
    return hr == platform::com::S_OK ? 0 : static_cast<int>(platform::com::HResultCode(hr));
  }
  // User `user`'s own automation object on the process's scanner, made at its first call (it
  // leaves the scanner's initialisation by its status thread as the episode set it).
  IScanCtrl& object(int user) {
    auto& o = objects_[static_cast<std::size_t>(user)];
    if (!o) {
      const bool autoInit = scanner_.IsAutoInit();
      const platform::com::HRESULT hr = CScanCtrl::Create(IScanCtrl::kIID, o.put());
      scanner_.SetAutoInit(autoInit);
      if (hr != platform::com::S_OK) throw ErrorOf(hr);
    }
    return *o.get();
  }
  // The object's start answers S_OK both when granted and when refused outside the Ready state:
  // the scanner's run mark tells the two apart, and it is the object's that the driver saw
  // granted last (a mark of the other user's run is none of this one's).
  int objectRunStart(int user) {
    try {
      if (const int r = ErrorOf(object(user).OnStartExitCarouselRun(1)); r != 0) return r;
    } catch (int e) {
      return e;
    }
    if (!scanner_.IsCarouselRunStarting() || (objectRun_ >= 0 && objectRun_ != user)) return kNotReady;
    objectRun_ = user;
    return 0;
  }

  const char (&users_)[2];
  bool automation_ = false;
  std::array<platform::com::ComPtr<IScanCtrl>, 2> objects_;
  int objectRun_ = -1;  // the user whose object's run the driver saw granted
  bool& otherHolds_;
  std::string logPath_;
  std::string firmware_;
};

}  // namespace linkseq
