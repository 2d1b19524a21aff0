#include "link/InstrumentRestart.h"

#include <algorithm>

#include "Jotwell/Logger.h"

bool InstrumentRestarts::Restarted(const std::string& serial, const char* how, std::uint64_t connections) {
  if (serial.empty()) return false;
  std::lock_guard lock(m_);
  return RestartedLocked(serial, entries_[serial], how, connections);
}

bool InstrumentRestarts::ConnectionEnded(const std::string& serial, std::uint64_t connection,
                                         const char* how) {
  if (serial.empty()) return false;
  std::lock_guard lock(m_);
  Entry& e = entries_[serial];
  if (connection <= e.endedConnections) return false;
  return RestartedLocked(serial, e, how, connection);
}

bool InstrumentRestarts::RestartedLocked(const std::string& serial, Entry& e, const char* how,
                                         std::uint64_t connections) {
  ++e.generation;
  e.endedConnections = std::max(e.endedConnections, connections);
  e.reopenDue = true;
  const RestartPhase was = std::exchange(e.phase, RestartPhase::restarted);
  if (was == RestartPhase::restarted) return false;
  if (was == RestartPhase::initialising)
    LogError("The scanner (SN: %s) restarted during its initialization (%s): the initialization fails.",
             serial.c_str(), how);
  else
    LogError(
        "The scanner (SN: %s) restarted (%s): nothing but its initialization reaches it until one has "
        "finished.",
        serial.c_str(), how);
  return true;
}

InstrumentRestarts::Ticket InstrumentRestarts::InitialisationBegins(const std::string& serial) {
  if (serial.empty()) return {};
  std::lock_guard lock(m_);
  Entry& e = entries_[serial];
  e.initialiser = std::this_thread::get_id();
  if (e.phase == RestartPhase::restarted) {
    e.phase = RestartPhase::initialising;
    LogInfo("The initialization takes up the restart of the scanner (SN: %s): its steps reach it.",
            serial.c_str());
  }
  return {serial, e.generation};
}

bool InstrumentRestarts::InitialisationFinished(const Ticket& ticket) {
  if (ticket.serial.empty()) return true;
  std::lock_guard lock(m_);
  Entry& e = entries_[ticket.serial];
  e.initialiser = std::thread::id();
  if (e.generation != ticket.generation) return false;  // crossed: restarted stays
  if (e.phase == RestartPhase::initialising)
    LogInfo("The scanner (SN: %s) is initialized again after its restart.", ticket.serial.c_str());
  e.phase = RestartPhase::setUp;
  // Set up since the restart: the reopen that was due would only start another initialisation.
  e.reopenDue = false;
  return true;
}

void InstrumentRestarts::InitialisationEnded(const Ticket& ticket) {
  if (ticket.serial.empty()) return;
  std::lock_guard lock(m_);
  const auto it = entries_.find(ticket.serial);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.initialiser = std::thread::id();  // one initialisation at a time: this one
  if (e.phase == RestartPhase::initialising && e.generation == ticket.generation) {
    e.phase = RestartPhase::restarted;
    LogWarning(
        "The initialization did not finish: the scanner (SN: %s) still waits for one after its restart.",
        ticket.serial.c_str());
  }
}

void InstrumentRestarts::ReopenBegins(const std::string& serial) {
  if (serial.empty()) return;
  std::lock_guard lock(m_);
  entries_[serial].reopener = std::this_thread::get_id();
}

void InstrumentRestarts::ReopenEnds(const std::string& serial) {
  if (serial.empty()) return;
  std::lock_guard lock(m_);
  if (const auto it = entries_.find(serial); it != entries_.end()) it->second.reopener = std::thread::id();
}

bool InstrumentRestarts::TakeReopen(const std::string& serial) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(serial);
  return it != entries_.end() && std::exchange(it->second.reopenDue, false);
}

RestartSender InstrumentRestarts::SenderOf(const Entry& e) const {
  const std::thread::id self = std::this_thread::get_id();
  if (e.reopener == self) return RestartSender::reopen;
  if (e.initialiser == self) return RestartSender::initialisation;
  return RestartSender::command;
}

bool InstrumentRestarts::MayReach(const std::string& serial) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(serial);
  if (it == entries_.end()) return true;
  const Entry& e = it->second;
  switch (SenderOf(e)) {
    case RestartSender::reopen:
      return true;
    case RestartSender::initialisation:
      return e.phase != RestartPhase::restarted;
    case RestartSender::command:
      return e.phase == RestartPhase::setUp;
  }
  return false;
}

RestartPhase InstrumentRestarts::Phase(const std::string& serial) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(serial);
  return it == entries_.end() ? RestartPhase::setUp : it->second.phase;
}

void InstrumentRestarts::Clear() {
  std::lock_guard lock(m_);
  entries_.clear();
}
