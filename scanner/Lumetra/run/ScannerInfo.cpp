/*
 * Gathers the scanner's identity and the versions of the host program, this library, the
 * instrument control software, its firmware and its DSPs, for three uses: the run manager's texts,
 * the About box, and the headers of the data processor's channel files. Each reader asks the
 * instrument through IScanCtrl and passes every result through CheckScanCtrl, whose ComError the
 * first two readers catch and log. SetTiffHeaderInfo lets that error propagate to its caller. The
 * host and library versions come from module version resources and need no instrument.
 */
#include "run/ScannerInfo.h"

#include "Jotwell/Logger.h"
#include "Jotwell/Utilities.h"
#include "platform/dynlib.h"
#include "run/ComError.h"
#include "run/ScanDataProc.h"

namespace lumetra::run {

using platform::com::ComError;

namespace {

// The host program's version is read from the main program module, and the library's from the
// module this code is linked into.
std::string HostProgramVersion() { return GetVersionString(platform::mainProgramModule()); }
std::string LibraryVersion() { return GetVersionString(GetThisModule()); }

}  // namespace

bool ReadScannerInfo(IScanCtrl* scanCtrl, CScannerInfoTexts& texts) {
  texts.hostVersion = HostProgramVersion();
  texts.libraryVersion = LibraryVersion();
  // Every instrument text is reset first, so a text that a failed or skipped call never reaches
  // still reads "Unknown".
  for (std::string* t : {&texts.model, &texts.serialNumber, &texts.movrakVersion, &texts.firmwareRuntime,
                         &texts.bootRom, &texts.scanDsp, &texts.afDsp, &texts.vcDsp, &texts.ramSize})
    *t = "Unknown";
  if (!scanCtrl) return false;
  try {
    CheckScanCtrl(scanCtrl->get_SoftwareVersion(&texts.movrakVersion));
    IScanCtrl::BOOL32 online = 0;
    CheckScanCtrl(scanCtrl->IsRuntimeOnline(&online));
    // An offline runtime still reports a valid state: only the software version is read, and the
    // other texts stay "Unknown".
    if (!online) return true;
    CheckScanCtrl(scanCtrl->get_InstrumentModel(&texts.model));
    CheckScanCtrl(scanCtrl->get_InstrumentSerialNumber(&texts.serialNumber));
    std::string run, boot;
    IScanCtrl::ULONG ram = 0;
    CheckScanCtrl(scanCtrl->FirmwareVersion(&run, &boot, &ram));
    texts.firmwareRuntime = run;
    texts.bootRom = boot;
    // Shown in hex, e.g. a RAM value of 262144 becomes "0x40000".
    texts.ramSize = FormatText("0x%X", static_cast<unsigned>(ram));
    std::string scan, vc, af;
    CheckScanCtrl(scanCtrl->DSPVersion(&scan, &vc, &af));
    texts.scanDsp = scan;
    texts.afDsp = af;
    texts.vcDsp = vc;
    return true;
  } catch (const ComError& e) {
    // Texts read before the failing call keep their new values.
    LogError("%s", FormatComError(e).c_str());
    return false;
  }
}

int ReadCarouselLastSlot(IScanCtrl& scanCtrl, int maxSlot) {
  IScanCtrl::LONG count = 0;
  try {
    CheckScanCtrl(scanCtrl.FlashGetLong("ALCarouselNumSlots", &count));
  } catch (const ComError& e) {
    LogWarning("The carousel's slot count could not be read (%s): slots up to %d are offered.",
               FormatComError(e).c_str(), maxSlot);
    // 0 means the slot count is unknown, and callers fall back to `maxSlot`.
    return 0;
  }
  // Slot 0 is the home slot: a carousel of `count` slots holds slides in 1 .. count - 1.
  if (count < 2) {
    LogWarning("The carousel reports %d slots: slots up to %d are offered.", static_cast<int>(count),
               maxSlot);
    return 0;
  }
  // A count of 10 with maxSlot 6 gives 6, and a count of 5 gives 4.
  const int last = count - 1 > maxSlot ? maxSlot : static_cast<int>(count - 1);
  LogInfo("The carousel holds slides in slots 1 to %d.", last);
  return last;
}

std::string BuildSoftwareText(bool mainHost, const std::string& movrak, const std::string& runtime,
                              const std::string& scanDsp, const std::string& vcDsp, const std::string& afDsp,
                              const std::string& boot) {
  // The first two lines name the host and the library according to mainHost; the remaining six
  // name the given versions in a fixed order.
  return FormatText(
      "%s: %s\r\n%s: %s\r\nMovrak: %s\r\nRuntime: %s\r\nScan DSP: %s\r\nVC DSP: %s\r\nAF DSP: "
      "%s\r\nBoot ROM: %s\r\n",
      mainHost ? "Scanner" : "VrelTest", HostProgramVersion().c_str(), mainHost ? "Lumetra" : "Pyrvane",
      LibraryVersion().c_str(), movrak.c_str(), runtime.c_str(), scanDsp.c_str(), vcDsp.c_str(),
      afDsp.c_str(), boot.c_str());
}

void SetTiffHeaderInfo(IScanCtrl* scanCtrl, CScanDataProc& dataProc, const TiffHeaderValues& v) {
  // With no instrument, no channel file is touched, not even its binning.
  if (!scanCtrl) {
    LogError("Movrak was not set in ScanMgr.");
    return;
  }
  dataProc.SetBinning(v.binX, v.binY);
  // At most two channels are handled, matching the two entries of `channels`.
  const unsigned count = std::min<unsigned>(v.channelCount, 2);
  for (unsigned i = 0; i < count; ++i) {
    TiffHandler* f = dataProc.GetTiffByChannel(static_cast<int>(i));
    if (!f) continue;
    // Corners run from the origin to origin plus size, e.g. origin (100,200), width 50 and height
    // 20 give (100,200,150,220).
    f->SetScanRegion(static_cast<double>(v.originX), static_cast<double>(v.originY),
                     static_cast<double>(v.originX + v.width), static_cast<double>(v.originY + v.height));
    if (!v.description.empty()) f->SetDescription(v.description.c_str());
    if (!v.operatorName.empty()) f->SetOperator(v.operatorName.c_str());
    std::string serial, model;
    // Not caught here: a failed read throws out of the function, and files handled earlier keep
    // their values.
    CheckScanCtrl(scanCtrl->get_InstrumentSerialNumber(&serial));
    f->SetScannerSerialNumber(serial.c_str());
    f->SetScannerMake("Tarsel Technologies Scanner");
    CheckScanCtrl(scanCtrl->get_InstrumentModel(&model));
    f->SetScannerModel(model.c_str());
  }

  // The versions are read only once and the same text is shared by every channel file.
  std::string movrak, run, boot, scan, vc, af;
  IScanCtrl::ULONG ram = 0;
  CheckScanCtrl(scanCtrl->get_SoftwareVersion(&movrak));
  CheckScanCtrl(scanCtrl->FirmwareVersion(&run, &boot, &ram));
  CheckScanCtrl(scanCtrl->DSPVersion(&scan, &vc, &af));
  const std::string software = BuildSoftwareText(v.mainHost, movrak, run, scan, vc, af, boot);
  for (unsigned i = 0; i < count; ++i)
    if (TiffHandler* f = dataProc.GetTiffByChannel(static_cast<int>(i)))
      f->SetSoftwareVersion(software.c_str());

  for (unsigned i = 0; i < count; ++i) {
    TiffHandler* f = dataProc.GetTiffByChannel(static_cast<int>(i));
    if (!f) continue;
    // An identity matrix, meaning no cross-talk: for two channels (0,0) and (1,1) are 1, while
    // (0,1) and (1,0) are 0.
    for (unsigned a = 0; a < count; ++a)
      for (unsigned b = 0; b < count; ++b)
        f->SetCrossTalk(static_cast<int>(a), static_cast<int>(b), a == b ? 1.0 : 0.0);
    f->SetReScans(1);
    f->SetPMTChannel(v.channels[i]);
    double volts = 0;
    CheckScanCtrl(scanCtrl->get_PMTVoltageSetting(v.channels[i], &volts));
    f->SetPMTVoltage(volts);
  }
}

std::string ReadAboutInfo(IScanCtrl* scanCtrl, bool offline, bool busy, CAboutInfo& info) {
  info.host = HostProgramVersion();
  info.lumetra = LibraryVersion();
  // Without an instrument the other fields keep whatever `info` held before.
  if (!scanCtrl) return {};
  try {
    std::string movrak;
    CheckScanCtrl(scanCtrl->get_SoftwareVersion(&movrak));
    info.movrak = movrak;
  } catch (const ComError& e) {
    LogError("%s", FormatComError(e).c_str());
  }
  // The software version is still read when the scanner is offline or busy; only the hardware
  // details wait.
  if (offline || busy)
    return FormatText(
        "Some system information are not available right now since the scanner is %s.\n\nPlease try "
        "later.",
        offline ? "not connected yet" : "busy");
  try {
    std::string text;
    CheckScanCtrl(scanCtrl->get_InstrumentModel(&text));
    info.model = text;
    CheckScanCtrl(scanCtrl->get_InstrumentSerialNumber(&text));
    info.serialNumber = text;
    std::string run, boot;
    IScanCtrl::ULONG ram = 0;
    CheckScanCtrl(scanCtrl->FirmwareVersion(&run, &boot, &ram));
    info.runtime = run;
    info.bootRom = boot;
    std::string scan, vc, af;
    CheckScanCtrl(scanCtrl->DSPVersion(&scan, &vc, &af));
    info.scanDsp = scan;
    info.vcDsp = vc;
    info.afDsp = af;
  } catch (const ComError& e) {
    // Fields read before the failure are kept, and "" is returned even then.
    LogError("%s", FormatComError(e).c_str());
  }
  return {};
}

}  // namespace lumetra::run
