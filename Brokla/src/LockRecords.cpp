/*
 * Keeps the service's locks in a small text file so that a restarted service can honour them.
 * FormatLockRecords and ParseLockRecords convert between records and the file's text: a header
 * line with a record count, then one space-separated line per lock. ReadLockFile and WriteLockFile
 * move that text to and from the runtime folder. CLockReservations holds the records a previous
 * run left, each with a grace deadline that starts only once its instrument is seen; Check, Review
 * and Release end them as holders return, die or run out of time. SaveLockRecords gathers locks
 * and reservations under the list mutex, while LoadLockRecords runs at start and rewrites the file
 * when it drops any.
 */
#include "LockRecords.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>

#include "BroklaContext.h"
#include "Jotwell/Logger.h"
#include "platform/files.h"
#include "platform/localpipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The first line of every file starts with this, followed by a space and the record count.
constexpr std::string_view kMagic = "brokla-locks 1";
constexpr const char* kFileName = "brokla-locks";
// Far more than a lab has instruments; what bounds a file that is not ours.
constexpr std::size_t kMaxRecords = 4096;
// 1048576 bytes, passed to readStoredFile as the most it reads.
constexpr std::uint64_t kMaxFileBytes = 1u << 20;

// A serial number is the instrument's bytes: anything but a printable ASCII character other
// than '%' is written as %XX, so that a field never holds a blank or a line end. The '='
// in front keeps an empty one a field.
std::string EncodeSerial(const std::string& serial) {
  // Example: serial "AB 1" becomes "=AB%201", and "%" itself becomes "%25".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "=";
  for (char c : serial) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F && b != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::optional<std::string> DecodeSerial(std::string_view field) {
  // A field without the leading '=' is not a serial, so "" and "AB" are both rejected.
  if (field.empty() || field.front() != '=') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Fewer than two characters after '%' is rejected: in "=A%2" (size 4), i=2 gives i+2=4, which
    // is not below 4.
    if (i + 2 >= field.size()) return std::nullopt;
    const auto b = platform::parseHexDigits(field.substr(i + 1, 2), 2);
    if (!b) return std::nullopt;
    out += static_cast<char>(*b);
    // Skips the two hex digits; the loop's ++i then moves past them.
    i += 2;
  }
  // "%00" could decode to a NUL byte, so any NUL is rejected, as is a serial longer than
  // CBroklaInstr::kSerialMax.
  if (out.size() > static_cast<std::size_t>(CBroklaInstr::kSerialMax) || out.find('\0') != std::string::npos)
    return std::nullopt;
  return out;
}

// Parses the whole of `s` as a decimal in [min, max]. An empty string, a leading '+' or blank,
// trailing text such as "12a", or an out-of-range value gives nullopt.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s, T min, T max) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  // The `<=` yields a final empty field after a trailing space, and two spaces yield an empty
  // field between them. Any stray blank therefore changes the field count, and ParseRecord rejects
  // the line.
  while (at <= line.size()) {
    const auto space = line.find(' ', at);
    fields.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return fields;
}

std::optional<LockRecord> ParseRecord(std::string_view line) {
  const auto f = SplitFields(line);
  // Fields are: serial, address, port, pid, start time and lock count.
  if (f.size() != 6) return std::nullopt;
  LockRecord r;
  const auto serial = DecodeSerial(f[0]);
  // The address must be exactly 8 hex digits, as FormatLockRecords writes it with %08X.
  const auto address = f[1].size() == 8 ? platform::parseHexDigits(f[1], 8) : std::nullopt;
  const auto port = ParseDecimal<int>(f[2], 0, 65535);
  const auto pid = ParseDecimal<int>(f[3], 1, INT_MAX);
  const auto start = ParseDecimal<std::uint64_t>(f[4], 0, UINT64_MAX);
  // A stored lock always has a count of at least 1, since SaveLockRecords writes only instruments
  // with a positive lock count.
  const auto count = ParseDecimal<int>(f[5], 1, CBroklaInstr::kMaxLockCount);
  if (!serial || !address || !port || !pid || !start || !count) return std::nullopt;
  return LockRecord{*serial, *address, *port, *pid, *start, *count};
}

// Text for the log line of LogDroppedReservations.
const char* WhyText(CLockReservations::Dropped::Why why) {
  switch (why) {
    case CLockReservations::Dropped::Why::holderGone:
      return "its holder is gone";
    case CLockReservations::Dropped::Why::expired:
      return "not taken back in time";
    case CLockReservations::Dropped::Why::released:
      return "released";
  }
  return "";
}

}  // namespace

std::string FormatLockRecords(const std::vector<LockRecord>& records) {
  // Two records give the header "brokla-locks 1 2\n".
  std::string text = std::string(kMagic) + " " + std::to_string(records.size()) + "\n";
  for (const LockRecord& r : records) {
    char address[16];
    // Eight zero-padded uppercase hex digits, so 0x0A000001 is written "0A000001"; 16 bytes hold
    // them and the NUL.
    std::snprintf(address, sizeof address, "%08X", r.address);
    text += EncodeSerial(r.serialNumber) + " " + address + " " + std::to_string(r.port) + " " +
            std::to_string(r.pid) + " " + std::to_string(r.startTime) + " " + std::to_string(r.count) + "\n";
  }
  return text;
}

std::optional<std::vector<LockRecord>> ParseLockRecords(std::string_view text, std::string* problem) {
  auto fail = [&](std::string why) -> std::optional<std::vector<LockRecord>> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  // Every line ends with its line end: a file cut anywhere is not taken for a shorter one.
  std::vector<std::string_view> lines;
  // Empty text yields no lines and is rejected by the header check below.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    // A last line without its line end means the file was cut short.
    if (end == std::string_view::npos) return fail("its last line is cut off");
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The header needs at least the magic, a space and one digit. "brokla-locks 10 3" fails because
  // the character after the magic is '0', not a space.
  if (lines.empty() || lines[0].substr(0, kMagic.size()) != kMagic || lines[0].size() < kMagic.size() + 2 ||
      lines[0][kMagic.size()] != ' ')
    return fail("it does not start with \"" + std::string(kMagic) + " <count>\"");
  const auto count = ParseDecimal<std::size_t>(lines[0].substr(kMagic.size() + 1), 0, kMaxRecords);
  if (!count) return fail("its record count is not a number from 0 to " + std::to_string(kMaxRecords));
  // `lines` is non-empty here, so the subtraction cannot wrap.
  if (lines.size() - 1 != *count)
    return fail("it names " + std::to_string(*count) + " records but holds " +
                std::to_string(lines.size() - 1));
  std::vector<LockRecord> records;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto r = ParseRecord(lines[i]);
    if (!r) return fail("line " + std::to_string(i + 1) + " is not a lock record");
    records.push_back(std::move(*r));
  }
  return records;
}

// An empty result makes ReadLockFile return nothing and WriteLockFile fail with a log.
std::string LockFilePath() {
  const std::string folder = platform::localpipe::runtimeDirectory();
  return folder.empty() ? std::string() : platform::joinPath(folder, kFileName);
}

std::vector<LockRecord> ReadLockFile(const std::string& path) {
  // A missing file is the normal case after a clean stop, so it is not logged.
  if (path.empty() || !platform::fileExists(path)) return {};
  const auto text = platform::readStoredFile(path, kMaxFileBytes);
  if (!text) {
    LogError("The lock records cannot be read; no lock is held over: %s",
             platform::storedFileError(path, errno, kMaxFileBytes).c_str());
    return {};
  }
  std::string problem;
  auto records = ParseLockRecords(*text, &problem);
  if (!records) {
    LogError("Ignored the lock records in %s: %s. No lock is held over.", path.c_str(), problem.c_str());
    return {};
  }
  return std::move(*records);
}

bool WriteLockFile(const std::string& path, const std::vector<LockRecord>& records) {
  if (path.empty()) {
    LogError("The lock records cannot be written: there is no runtime folder.");
    return false;
  }
  // No lock, no file: a service that stops with nothing held leaves its folder as it was.
  if (records.empty()) {
    if (!platform::fileExists(path) || platform::removeFile(path)) return true;
    const int error = platform::lastError();
    LogError("The lock records in %s cannot be removed: %s", path.c_str(),
             platform::fileErrorText(error).c_str());
    return false;
  }
  // errno is taken before LogError so that the logging cannot change it.
  if (platform::replaceFileContents(path, FormatLockRecords(records))) return true;
  const int error = errno;
  LogError("The lock records cannot be written to %s: %s", path.c_str(),
           platform::fileErrorText(error).c_str());
  return false;
}

// No process for `pid` gives nullopt and false. A reused pid has another start time, so it also
// gives false.
bool HolderLives(int pid, std::uint64_t startTime) {
  const auto started = platform::process::startTime(pid);
  return started && *started == startTime;
}

// =======================================================================================
// CLockReservations

bool CLockReservations::Matches(const LockRecord& r, const std::string& serial, std::uint32_t address) {
  // A record with a serial matches only that serial, never an instrument whose serial is empty.
  if (!r.serialNumber.empty()) return r.serialNumber == serial;
  // No serial number to go by: the address, as the list knows such an instrument. Never the port:
  // one that restarted onto another port is the same instrument, and a reservation keyed to its
  // old port would never start its grace and keep it from everybody while its holder lives.
  return serial.empty() && r.address == address;
}

// Returns the first match; Load keeps at most one reservation per instrument, so there is no
// second one.
std::vector<CLockReservations::Held>::iterator CLockReservations::Find(const CBroklaInstr& instr) {
  return std::find_if(m_Held.begin(), m_Held.end(), [&](const Held& h) {
    return Matches(h.record, instr.GetSerialNumber(), instr.GetAddress());
  });
}

// Every record is either kept, dropped with holderGone, or skipped silently as a duplicate.
std::vector<CLockReservations::Dropped> CLockReservations::Load(std::vector<LockRecord> records) {
  std::vector<Dropped> dropped;
  for (LockRecord& r : records) {
    // One holder per instrument: a second record of the same one is not ours (the file
    // never holds one), and the first stands.
    const bool duplicate = std::any_of(m_Held.begin(), m_Held.end(), [&](const Held& h) {
      return Matches(h.record, r.serialNumber, r.address);
    });
    if (duplicate) continue;
    if (!HolderLives(r.pid, r.startTime)) {
      dropped.push_back({std::move(r), Dropped::Why::holderGone});
      continue;
    }
    // Held with no deadline: the grace starts only when Review or Check sees the instrument.
    m_Held.push_back({std::move(r), std::nullopt});
  }
  return dropped;
}

CLockReservations::Decision CLockReservations::Check(const CBroklaInstr& instr, int pid,
                                                     std::optional<std::uint64_t> pidStart) {
  Decision d;
  const auto it = Find(instr);
  // No reservation: verdict none and holderPid 0.
  if (it == m_Held.end()) return d;
  const LockRecord& r = it->record;
  d.holderPid = r.pid;
  // An unknown pidStart is never the holder, even when the pid is the same.
  if (pid == r.pid && pidStart && *pidStart == r.startTime) {
    d.verdict = Verdict::holder;
    return d;
  }
  // Someone else: the holder keeps the instrument only while it lives and its grace lasts.
  const auto now = platform::steadyNow();
  // Someone asking for the instrument shows that it is there, so the grace starts now if Review
  // has not started it yet.
  if (!it->deadline) it->deadline = now + kGrace;  // listed, if not seen to be before
  if (!HolderLives(r.pid, r.startTime)) {
    // Verdict stays none, so the asker's request goes ahead as if there were no reservation.
    d.dropped = Dropped{r, Dropped::Why::holderGone};
  } else if (now >= *it->deadline) {
    d.dropped = Dropped{r, Dropped::Why::expired};
  } else {
    d.verdict = Verdict::refused;
    d.count = r.count;
    return d;
  }
  // d.dropped was copied from `r` above, because erasing invalidates `r`.
  m_Held.erase(it);
  return d;
}

std::optional<LockRecord> CLockReservations::Release(const CBroklaInstr& instr) {
  const auto it = Find(instr);
  if (it == m_Held.end()) return std::nullopt;
  LockRecord r = std::move(it->record);
  m_Held.erase(it);
  return r;
}

// Example: an instrument first seen at time t has its reservation dropped by the first Review at
// or after t+20 s.
std::vector<CLockReservations::Dropped> CLockReservations::Review(const CBroklaList& list) {
  std::vector<Dropped> dropped;
  if (m_Held.empty()) return dropped;
  const auto now = platform::steadyNow();
  // One snapshot serves every reservation in this pass.
  const auto listed = list.Snapshot();
  for (auto it = m_Held.begin(); it != m_Held.end();) {
    if (!it->deadline) {
      const bool seen = std::any_of(listed.begin(), listed.end(), [&](const InstrSnapshot& s) {
        return Matches(it->record, s.serialNumber, s.address);
      });
      if (seen) it->deadline = now + kGrace;
    }
    if (it->deadline && now >= *it->deadline) {
      dropped.push_back({std::move(it->record), Dropped::Why::expired});
      // erase returns the next element, so `it` is not advanced again.
      it = m_Held.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// Reservations whose instrument has not been seen have no deadline and are skipped; with none
// running, this is nullopt.
std::optional<platform::SteadyTime> CLockReservations::NextDeadline() const {
  std::optional<platform::SteadyTime> first;
  for (const Held& h : m_Held)
    if (h.deadline && (!first || *h.deadline < *first)) first = h.deadline;
  return first;
}

std::vector<LockRecord> CLockReservations::Records() const {
  std::vector<LockRecord> records;
  for (const Held& h : m_Held) records.push_back(h.record);
  return records;
}

// =======================================================================================
// The file and the service

void SaveLockRecords(CBroklaContext& context) {
  // One writer at a time, each with what holds when it writes: the file never goes back
  // to an older state than one written before it.
  std::lock_guard fileLock(context.m_LockFileMutex);
  // The file must list the locks taken in this run and the reservations still held for earlier
  // holders.
  std::vector<LockRecord> records;
  {
    std::lock_guard lock(context.m_ListLock);
    for (const InstrSnapshot& s : context.m_InstrList.Snapshot()) {
      const CBroklaInstr* r = context.m_InstrList.FindById(s.id);
      // Only instruments locked by a known process are written, since the parser rejects a pid
      // below 1 or a count below 1.
      if (!r || r->GetLockCount() <= 0 || r->GetLockPid() <= 0) continue;
      records.push_back({r->GetSerialNumber(), r->GetAddress(), r->GetPort(), r->GetLockPid(),
                         r->GetLockStartTime(), r->GetLockCount()});
    }
    // Records() returns copies, so moving out of them leaves the reservations intact.
    for (LockRecord& r : context.m_Reservations.Records()) records.push_back(std::move(r));
  }
  (void)WriteLockFile(LockFilePath(), records);
}

// Must run before lock requests are served, so that reservations exist when Check is first called.
void LoadLockRecords(CBroklaContext& context) {
  const std::string path = LockFilePath();
  std::vector<LockRecord> records = ReadLockFile(path);
  // A missing, unreadable or malformed file gives no records and leaves nothing to hold.
  if (records.empty()) return;
  std::vector<LockRecord> held;
  std::vector<CLockReservations::Dropped> dropped;
  {
    std::lock_guard lock(context.m_ListLock);
    dropped = context.m_Reservations.Load(std::move(records));
    // The kept records are copied while the lock is held and logged after it is released.
    held = context.m_Reservations.Records();
  }
  for (const LockRecord& r : held)
    LogInfo(
        "Holding the lock of instrument SN: %s for its holder (pid=%d, lock count %d) until it takes it "
        "back, "
        "for %d s once the instrument is listed.",
        r.serialNumber.c_str(), r.pid, r.count, static_cast<int>(CLockReservations::kGrace.count()));
  LogDroppedReservations(dropped);
  // Rewrites the file without the dropped records. This happens after the block, because
  // SaveLockRecords takes the list lock itself.
  if (!dropped.empty()) SaveLockRecords(context);
}

// One info line per dropped reservation, giving its serial, holder pid and reason.
void LogDroppedReservations(const std::vector<CLockReservations::Dropped>& dropped) {
  for (const auto& d : dropped)
    LogInfo("Dropped the held-over lock of instrument SN: %s (pid=%d): %s.", d.record.serialNumber.c_str(),
            d.record.pid, WhyText(d.why));
}
