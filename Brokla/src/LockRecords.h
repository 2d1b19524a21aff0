#pragma once
// The locks the service holds, kept in one small file of its runtime folder, so that a
// service started again (a crash, an update, a stop and start) honours the locks of the
// applications that still live: each holder gets a grace period to take its lock back
// before anybody else may have the instrument. A reused process id is another process:
// a holder is its id together with the time its process started.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BroklaList.h"
#include "platform/clock.h"

class CBroklaContext;

// One lock as the file keeps it.
struct LockRecord {
  std::string serialNumber;  // the key; the address stands in for an empty one
  std::uint32_t address = 0;
  int port = 0;
  int pid = 0;                  // the holder's process
  std::uint64_t startTime = 0;  // when that process started (platform::process::startTime)
  int count = 0;                // its lock count, 1 to 127
  friend bool operator==(const LockRecord&, const LockRecord&) = default;
};

// The file's text, and back: nullopt for anything that is not a whole file of valid
// records (truncated, garbled, out of range), with `problem` saying why.
std::string FormatLockRecords(const std::vector<LockRecord>& records);
std::optional<std::vector<LockRecord>> ParseLockRecords(std::string_view text,
                                                        std::string* problem = nullptr);

// "<runtime folder>/brokla-locks"; empty when there is no runtime folder.
std::string LockFilePath();
// The records of the file at `path`: none when it is missing; a file that cannot be read
// or parsed is logged and ignored (never trusted, never removed: whoever looks into
// what went wrong finds it, and the next change of the locks replaces it).
std::vector<LockRecord> ReadLockFile(const std::string& path);
// Replaces the file through a temporary one (no records: removes it); a failure is logged
// and leaves the old file.
bool WriteLockFile(const std::string& path, const std::vector<LockRecord>& records);

// Whether the process that held a lock still lives: that id, started at that time.
bool HolderLives(int pid, std::uint64_t startTime);

// The locks of a service that ran before, held for their holders for a while. Guarded by
// the service's list mutex.
class CLockReservations {
 public:
  // How long a living holder has to take its lock back once its instrument is listed. Its
  // relinker tries every 3 s, and a try is a hello, an enumeration and a lock request, each
  // of which a busy service may answer up to 3.5 s late: one missed try and one slow one
  // come to 3 + 3 * 3.5 = 13.5 s. 20 s covers that with room, and is short enough that an
  // instrument whose holder never comes back is not kept from a lab for long.
  static constexpr std::chrono::seconds kGrace{20};

  struct Dropped {
    LockRecord record;
    enum class Why { holderGone, expired, released } why;
  };

  // Takes the records of the service that ran before: those of living holders are held
  // (their grace starts when their instrument is listed); the others are dropped at once.
  std::vector<Dropped> Load(std::vector<LockRecord> records);

  enum class Verdict {
    none,     // no reservation: the lock request goes as ever
    holder,   // the holder asks: counted 0 for it until it locks (Release() then)
    refused,  // someone else asks while the holder may still come back: "in use"
  };
  struct Decision {
    Verdict verdict = Verdict::none;
    int count = 0;  // refused: the count the asker sees
    int holderPid = 0;
    std::optional<Dropped> dropped;  // a reservation this look ended (holder gone, expired)
  };
  // What a lock request of process `pid` (started at `pidStart`, nullopt: unknown) for
  // the instrument meets. When someone else asks, a holder found gone or a grace found
  // over ends the reservation.
  Decision Check(const CBroklaInstr& instr, int pid, std::optional<std::uint64_t> pidStart);
  // Ends the reservation of an instrument (the holder took it, let go, or it was broken).
  std::optional<LockRecord> Release(const CBroklaInstr& instr);
  // Starts the grace of reservations whose instrument is listed now, and ends those whose
  // grace is over.
  std::vector<Dropped> Review(const CBroklaList& list);
  // The end of the first grace running, if any.
  std::optional<platform::SteadyTime> NextDeadline() const;
  // The reservations as the file keeps them.
  std::vector<LockRecord> Records() const;
  bool Empty() const { return m_Held.empty(); }

 private:
  struct Held {
    LockRecord record;
    std::optional<platform::SteadyTime> deadline;  // set once the instrument is listed
  };
  static bool Matches(const LockRecord& r, const std::string& serial, std::uint32_t address);
  std::vector<Held>::iterator Find(const CBroklaInstr& instr);

  std::vector<Held> m_Held;
};

// Writes what the service holds now (its locks and its reservations) to the lock file.
// Takes the list mutex itself: never called with it held.
void SaveLockRecords(CBroklaContext& context);
// At start: reads the lock file into the reservations, logs what it keeps and drops, and
// writes the file again when it dropped any.
void LoadLockRecords(CBroklaContext& context);
// Logs the reservations that `dropped` ended.
void LogDroppedReservations(const std::vector<CLockReservations::Dropped>& dropped);
