#pragma once

// The scanner's entries as the sequences' drivers call them, on the process's one scanner: the
// in-process driver and the programs' driver differ only in how a call is bounded and in the
// instruments behind the scanner.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "LinkWorld.h"
#include "devices/Scanner.h"
#include "link/InstrumentRestart.h"
#include "link/LanComm.h"
#include "testsupport/TestEnv.h"

namespace linkseq {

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

  void disconnect() override {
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
  int runStart(int user) override {
    return call("a run start", [&] {
      int granted = 0;
      const int e = thrown([&] { granted = scanner_.OnStartExitCarouselRun(true, &users_[user]); });
      return e != 0 ? e : granted == 1 ? 0 : kNotReady;
    });
  }
  int runExit(int user) override {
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

  const char (&users_)[2];
  bool& otherHolds_;
  std::string logPath_;
  std::string firmware_;
};

}  // namespace linkseq
