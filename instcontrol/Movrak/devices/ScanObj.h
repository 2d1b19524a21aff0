#pragma once
// The scanner's scan commands: package type, fiducials and datum, scan region,
// autofocus, depth scan, lasers, dark subtraction, PMT calibration light, scan start,
// scan lines and data, results, end, flush and abort. Failures are thrown as int ids.
#include <atomic>
#include <cstdint>
#include <string>

class IDeviceContext;

class CScanObj {
 public:
  static constexpr int kFindTimeoutMs = 100000;
  static constexpr int kAutofocusTimeoutMs = 60000;
  static constexpr int kStartTimeoutMs = 90000;
  static constexpr int kAbortTimeoutMs = 10000;
  static constexpr int kFlushBlock = 2048;
  static constexpr int kFlushReadTimeoutSec = 1;
  static constexpr int kMaxAFRows = 20;

  // What "setscanregion" takes. The widest region the stages sweep is 100 mm on either
  // axis; at the finest pixel (2 um) that is 50000 pixels per line and 50000 rows. A step
  // (micrometres) lies above 0 and within that travel; a bin is 1 to 64.
  static constexpr long kMaxScanExtent = 100000;
  static constexpr long kFinestPixelSize = 2;
  static constexpr long kMaxScanPixels = kMaxScanExtent / kFinestPixelSize;
  static constexpr long kMaxScanRows = kMaxScanExtent / kFinestPixelSize;
  static constexpr long kMaxScanBin = 64;

  // Why the instrument cannot scan a region of these counts, steps and bins, as the end of
  // a sentence about the region ("has 0 rows; the instrument scans 1 to 50000"); empty
  // when it can.
  static std::string ScanRegionFault(long long pixels, long long rows, double vcIncrement,
                                     double stageIncrement, long long binX, long long binY);

  // Throws 625 without a scanner.
  explicit CScanObj(IDeviceContext* scanner);
  virtual ~CScanObj();
  CScanObj(const CScanObj&) = delete;
  CScanObj& operator=(const CScanObj&) = delete;

  void SetPackageType(int packageType);
  void FindFiducials(double* v1, double* v2, double* v3);
  void FindDatum(int x, int y, int packageType);
  void SetScanRegion(int pixels, int rows, int vcStart, int stageStart, double vcIncrement,
                     double stageIncrement, int binX, int binY);
  // Returns the glass thickness (the encoder position too, when asked for).
  double EnableAutoFocus(int x, int y, bool wantEncoder = false, int* encoderPos = nullptr);
  void StartScan(unsigned mask, unsigned rescans, unsigned outShift);
  // Refuses (600) a region the instrument cannot scan before anything is sent.
  void SquareStart(int pixels, int rows, int stageStart, double stageIncrement, int packageType, int binX,
                   int binY, unsigned rescans, unsigned outShift, unsigned mask, int vcStart,
                   double vcIncrement);
  void GetScanLine();
  int GetResults();
  // The percentage of pixels the autofocus held; 600 for a total pixel count below 1.
  double GetAFStats(long totalPixels);
  void InitLasers();
  void UpdateLaserVoltage(unsigned red, unsigned green, long* redPower, long* greenPower);
  void EnableDepthScan(unsigned start, unsigned increment, unsigned lines);
  void SetEOMDigitalPot(int channel, unsigned value);
  void SetDarkSubtractionValue(unsigned red, unsigned green);
  void CalibrationLightSource(bool on);

  void ControlLasers(int a, int b);
  void ReadLaserPower(long* red, long* green);
  // Scan bytes of the running scan; returns the bytes received.
  int GetData(std::uint8_t* buffer, int count);
  void Abort();
  void End();
  void FlushData();
  // True when the last FlushData found no connection manager to report the instrument's
  // state at the scan's end (busy, more data), so that the scan ended on its own result
  // alone; false after any other end, and before the first.
  bool IsEndStateUnreported() const { return m_bEndStateUnreported; }

  void CalibrateLasers();
  [[noreturn]] void MeasureDarkOffset();
  [[noreturn]] void CheckLaserStatus();

 private:
  // Lock, one line, raw status (200 characters), release; throws a non-zero result.
  void SimpleCommand(const char* name, const char* line);

  IDeviceContext* m_pScanner;
  // Written by the thread ending a scan, read by the client that ended it.
  std::atomic<bool> m_bEndStateUnreported{false};
  // An abort reached the instrument since the last scan start: its end is no success, however
  // the instrument answers the result (the abort may come from another thread).
  std::atomic<bool> m_bAborted{false};
};
