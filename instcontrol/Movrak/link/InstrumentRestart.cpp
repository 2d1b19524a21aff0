#include "link/InstrumentRestart.h"

#include <algorithm>
#include <utility>

#include "Jotwell/Logger.h"

namespace {

// Whose step the thread runs: a command unless a scope says otherwise.
thread_local RestartSender t_sender = RestartSender::command;
thread_local const void* t_owner = nullptr;

}  // namespace

CRestartStep::CRestartStep(RestartSender sender, const void* owner)
    : previousSender_(t_sender), previousOwner_(t_owner) {
  t_sender = sender;
  t_owner = owner;
}

CRestartStep::~CRestartStep() {
  t_sender = previousSender_;
  t_owner = previousOwner_;
}

RestartSender CRestartStep::Sender() { return t_sender; }

const void* CRestartStep::Owner() { return t_owner; }

bool InstrumentRestarts::Restarted(const std::string& key, const char* how, std::uint64_t connections) {
  std::lock_guard lock(m_);
  return RestartedLocked(key, entries_[key], how, connections);
}

bool InstrumentRestarts::Announced(const std::string& key, const char* how, std::uint64_t connections,
                                   std::uint64_t openConnection) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  // The connection open now followed straight on the last one a noted restart ended, and does not
  // look ended: the announcement is of that restart, come late, or of a new one that left the
  // connection looking up. Only the instrument can tell. (After a connection ended otherwise, a
  // restart may have come unseen before this one was made: that is news. So is any announcement
  // while a restart is held: it is held anyway.)
  if (e.generation > 0 && e.phase != RestartPhase::restarted && openConnection != 0 &&
      openConnection == e.endedConnections + 1) {
    if (!e.doubted)
      LogInfo(
          "The reboot of the scanner (%s) announced now may be the restart noted before: the scanner "
          "is asked whether it kept its set-up.",
          key.c_str());
    e.doubted = true;
    return false;
  }
  return RestartedLocked(key, e, how, connections);
}

bool InstrumentRestarts::Doubted(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it != entries_.end() && it->second.doubted;
}

void InstrumentRestarts::Kept(const std::string& key) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.doubted) return;
  it->second.doubted = false;
  LogInfo("The reboot of the scanner (%s) announced was the restart noted before: no news.", key.c_str());
}

bool InstrumentRestarts::ConnectionEnded(const std::string& key, std::uint64_t connection, const char* how) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  if (connection <= e.endedConnections) return false;
  return RestartedLocked(key, e, how, connection);
}

bool InstrumentRestarts::RestartedLocked(const std::string& key, Entry& e, const char* how,
                                         std::uint64_t connections) {
  ++e.generation;
  e.endedConnections = std::max(e.endedConnections, connections);
  e.reopenDue = true;
  e.doubted = false;
  const RestartPhase was = std::exchange(e.phase, RestartPhase::restarted);
  e.initialiser = nullptr;
  if (was == RestartPhase::restarted) return false;
  if (was == RestartPhase::initialising)
    LogError("The scanner (%s) restarted during its initialization (%s): the initialization fails.",
             key.c_str(), how);
  else
    LogError(
        "The scanner (%s) restarted (%s): nothing but its initialization reaches it until one has "
        "finished.",
        key.c_str(), how);
  return true;
}

InstrumentRestarts::Ticket InstrumentRestarts::InitialisationBegins(const std::string& key,
                                                                    const void* guard) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  if (e.phase == RestartPhase::restarted) {
    e.phase = RestartPhase::initialising;
    e.initialiser = guard;
    LogInfo("The initialization takes up the restart of the scanner (%s): its steps reach it.", key.c_str());
  }
  return {key, e.generation, guard};
}

bool InstrumentRestarts::InitialisationFinished(const Ticket& ticket) {
  std::lock_guard lock(m_);
  Entry& e = entries_[ticket.key];
  if (e.generation != ticket.generation) return false;  // crossed: restarted stays
  // An announcement nobody could ask the instrument about: taken for the restart, the safe side.
  if (e.doubted) {
    RestartedLocked(ticket.key, e,
                    "its reboot was announced, and it did not answer whether it kept its set-up", 0);
    return false;
  }
  // Only the guard that took the restart up sets the instrument up again.
  if (e.phase == RestartPhase::initialising && e.initialiser != ticket.guard) return false;
  if (e.phase == RestartPhase::initialising)
    LogInfo("The scanner (%s) is initialized again after its restart.", ticket.key.c_str());
  e.phase = RestartPhase::setUp;
  e.initialiser = nullptr;
  e.setUpHere = true;
  // Set up since the restart: the reopen that was due would only start another initialisation.
  e.reopenDue = false;
  return true;
}

void InstrumentRestarts::InitialisationEnded(const Ticket& ticket) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(ticket.key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.phase == RestartPhase::initialising && e.generation == ticket.generation &&
      e.initialiser == ticket.guard) {
    e.phase = RestartPhase::restarted;
    e.initialiser = nullptr;
    LogWarning("The initialization did not finish: the scanner (%s) still waits for one after its restart.",
               ticket.key.c_str());
  }
}

bool InstrumentRestarts::TakeReopen(const std::string& key) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it != entries_.end() && std::exchange(it->second.reopenDue, false);
}

bool InstrumentRestarts::MayReach(const std::string& key, RestartSender sender, const void* owner) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  const Entry& e = it->second;
  switch (sender) {
    case RestartSender::reopen:
    case RestartSender::download:
    case RestartSender::service:
      return true;
    case RestartSender::initialisation:
      return e.phase == RestartPhase::setUp ||
             (e.phase == RestartPhase::initialising && e.initialiser == owner);
    case RestartSender::command:
      return e.phase == RestartPhase::setUp;
  }
  return false;
}

RestartPhase InstrumentRestarts::Phase(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? RestartPhase::setUp : it->second.phase;
}

bool InstrumentRestarts::KnownSetUp(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it != entries_.end() && it->second.phase == RestartPhase::setUp && it->second.setUpHere;
}

void InstrumentRestarts::Clear() {
  std::lock_guard lock(m_);
  entries_.clear();
}
