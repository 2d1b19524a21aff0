#pragma once
// Lock refusals that repeat. An application that waits for an instrument another one holds
// asks for the list and the lock again and again (every second, say); were each refusal
// logged in full (the request, the enumeration, the instrument's entry), the log's few
// files would lose their history (who held what since when) within minutes. So an asker's
// first refusal is logged in full, its repeats (the same instrument and the same answer,
// each after the same list if any) are counted, and one line says how many as soon as
// anything else happens: another answer, another request of that asker, its end or the
// service's. Used by the app monitor's thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BroklaList.h"

class CRepeatedRefusals {
 public:
  // Writes one line of the log.
  using Writer = std::function<void(const std::string& line)>;
  explicit CRepeatedRefusals(Writer write) : m_Write(std::move(write)) {}

  // A lock request's answer, in everything that makes two refusals the same.
  struct Answer {
    std::uint32_t id = 0;
    int operation = 0;
    bool found = false;
    int before = 0;
    int after = 0;
    LockOwner holder = 0;  // the connection that holds the lock (0: none)
    int heldOverFor = 0;   // the holder (pid) of a lock held over from the service before, else 0
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Asker {
    int pid = 0;
    int channel = -1;
  };

  // An enumeration of `asker`: the lines that log it.
  void Enumeration(LockOwner asker, std::vector<std::string> lines);
  // A lock request of `asker` and the lines that log it; `refused`: it was not granted.
  // `instrument` names the instrument in the count line ("instrument id=1 (SN: A1)").
  void Lock(LockOwner asker, const Asker& who, const Answer& answer, bool refused,
            const std::string& instrument, const std::vector<std::string>& lines);
  // Any other request of `asker`: what was counted is said first.
  void Other(LockOwner asker);
  // The connection of `asker` ended.
  void Ended(LockOwner asker);
  // The service ends: every count is said.
  void EndAll();

 private:
  struct State {
    std::vector<std::string> listing;  // the lines of the asker's last enumeration logged
    bool refusing = false;             // its last lock request was refused, and said in full
    Answer answer;
    Asker who;
    std::string instrument;
    std::string since;
    int repeats = 0;           // refusals counted since
    int quietListings = 0;     // of them, those after an enumeration counted with them
    bool listingHeld = false;  // an enumeration not logged yet: no refusal followed it so far
  };
  void Write(const std::vector<std::string>& lines) const;
  // Says what was counted (and an enumeration held back), and ends the repeats.
  void Flush(State& s) const;

  Writer m_Write;
  std::map<LockOwner, State> m_Askers;
};
