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

void InstrumentRestarts::Sign(const std::string& key, RestartSign sign, const char* how, bool watched) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  // An end of the connection before anything here set the instrument up, or relied on what it
  // set up, would lose nothing: the instrument is not asked (a client that never initialises
  // keeps reaching it).
  const bool quiet = sign == RestartSign::connectionEnded || sign == RestartSign::connectFailed;
  if (quiet && !watched && !e.setUpHere && e.phase == RestartPhase::setUp) return;
  const bool wasDue = e.signs > e.answered;
  const bool firstLook = sign == RestartSign::reopened && NeverSetUpHere(e) && !wasDue;
  ++e.signs;
  // A restart held is held anyway: nothing to ask until an initialisation takes it up.
  if (e.phase == RestartPhase::restarted) {
    e.answered = e.signs;
    return;
  }
  if (firstLook) {
    e.firstLook = e.signs;
    LogInfo("The scanner (%s) is asked whether it is initialized (%s).", key.c_str(), how);
  } else if (e.phase == RestartPhase::initialising || wasDue)
    LogDebug(1, "Another sign that the scanner (%s) restarted (%s): it is asked about.", key.c_str(), how);
  else
    LogWarning("The scanner (%s) may have restarted (%s): it is asked whether it kept its set-up.",
               key.c_str(), how);
}

void InstrumentRestarts::Crossed(const std::string& key, const char* how) {
  std::lock_guard lock(m_);
  RestartedLocked(key, entries_[key], how);
}

void InstrumentRestarts::Restarted(const std::string& key, const char* how) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  RestartedLocked(key, e, how);
  e.reopenDue = false;
}

void InstrumentRestarts::RestartedLocked(const std::string& key, Entry& e, const char* how) {
  ++e.generation;
  e.reopenDue = true;
  e.answered = e.signs;  // a restart held answers every question
  const RestartPhase was = std::exchange(e.phase, RestartPhase::restarted);
  e.initialiser = nullptr;
  if (was == RestartPhase::restarted) return;
  if (was == RestartPhase::initialising)
    LogError("The scanner (%s) restarted during its initialization (%s): the initialization fails.",
             key.c_str(), how);
  else
    LogError(
        "The scanner (%s) restarted (%s): nothing but its initialization reaches it until one has "
        "finished.",
        key.c_str(), how);
}

std::uint64_t InstrumentRestarts::QuestionNow(const std::string& key, RestartSender sender,
                                              bool stepsSent) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || !Due(it->second)) return 0;
  switch (sender) {
    case RestartSender::command:
    case RestartSender::service:
      return it->second.signs;
    case RestartSender::initialisation:
      // Signs that came before its first step: a restart answered now is the one it takes up.
      // Those during its steps are asked about at its finish, once the steps set the fast stage up.
      return stepsSent ? 0 : it->second.signs;
    case RestartSender::reopen:
    case RestartSender::download:
    case RestartSender::question:
      return 0;
  }
  return 0;
}

std::uint64_t InstrumentRestarts::QuestionAtFinish(const Ticket& ticket) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(ticket.key);
  if (it == entries_.end()) return 0;
  const Entry& e = it->second;
  if (e.generation != ticket.generation || e.phase == RestartPhase::restarted) return 0;
  // Signs before it began: all its steps ran after them, and set up whatever they reset.
  return e.signs > std::max(e.answered, ticket.signs) ? e.signs : 0;
}

bool InstrumentRestarts::Answered(const std::string& key, std::uint64_t signs,
                                  std::optional<unsigned> status) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  if (status && *status == 0) {
    // Only the signs seen before the question went: a later one is asked about again.
    e.answered = std::max(e.answered, std::min(signs, e.signs));
    LogInfo("The scanner (%s) kept its set-up: it did not restart.", key.c_str());
    return false;
  }
  if (e.phase == RestartPhase::restarted) return false;
  // The first look of a process that never set the instrument up, and nothing else, found it
  // not set up: none of this process's set-up is lost, and what it reads before its
  // initialisation (the FLASH, the versions) a powered-on instrument serves. It waits for that
  // initialisation; the runtime itself refuses what needs one.
  if (e.firstLook == e.signs && signs == e.signs && NeverSetUpHere(e)) {
    e.answered = e.signs;
    LogInfo("The scanner (%s) is not initialized: it waits for its initialization.", key.c_str());
    return false;
  }
  RestartedLocked(key, e,
                  status ? "asked, it answered that its motors are not initialized"
                         : "asked, it did not show that it kept its set-up");
  return true;
}

bool InstrumentRestarts::QuestionDue(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it != entries_.end() && Due(it->second);
}

bool InstrumentRestarts::KeptSetUpHere(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it != entries_.end() && it->second.setUpHere && it->second.phase == RestartPhase::setUp &&
         !Due(it->second);
}

InstrumentRestarts::Ticket InstrumentRestarts::InitialisationBegins(const std::string& key,
                                                                    const void* guard) {
  std::lock_guard lock(m_);
  Entry& e = entries_[key];
  if (e.phase == RestartPhase::restarted) {
    e.phase = RestartPhase::initialising;
    e.initialiser = guard;
    e.answered = e.signs;
    LogInfo("The initialization takes up the restart of the scanner (%s): its steps reach it.", key.c_str());
  }
  return {key, e.generation, e.signs, guard};
}

bool InstrumentRestarts::InitialisationFinished(const Ticket& ticket) {
  std::lock_guard lock(m_);
  Entry& e = entries_[ticket.key];
  if (e.generation != ticket.generation) return false;  // crossed: restarted stays
  // A sign during its steps nobody could ask the instrument about: its set-up is not known.
  if (e.signs > std::max(e.answered, ticket.signs)) {
    LogWarning(
        "The scanner (%s) could not be asked whether it restarted during its initialization: the "
        "initialization does not set it up.",
        ticket.key.c_str());
    return false;
  }
  // Only the guard that took the restart up sets the instrument up again.
  if (e.phase == RestartPhase::initialising && e.initialiser != ticket.guard) return false;
  if (e.phase == RestartPhase::initialising)
    LogInfo("The scanner (%s) is initialized again after its restart.", ticket.key.c_str());
  e.phase = RestartPhase::setUp;
  e.initialiser = nullptr;
  e.setUpHere = true;
  e.answered = e.signs;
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
    e.answered = e.signs;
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
    case RestartSender::question:
      return true;
    case RestartSender::initialisation:
      return e.phase == RestartPhase::setUp ||
             (e.phase == RestartPhase::initialising && e.initialiser == owner);
    case RestartSender::command:
      return e.phase == RestartPhase::setUp && !Due(e);
  }
  return false;
}

RestartPhase InstrumentRestarts::Phase(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? RestartPhase::setUp : it->second.phase;
}

std::string InstrumentRestarts::KeyFor(const std::string& serial, const std::string& address) {
  std::lock_guard lock(m_);
  std::string key;
  const auto at = address.empty() ? byAddress_.end() : byAddress_.find(address);
  if (at != byAddress_.end() &&
      (serial.empty() || at->second.serial.empty() || at->second.serial == serial)) {
    // A serial that appears is learned: another one there later is another instrument.
    if (at->second.serial.empty()) at->second.serial = serial;
    key = at->second.key;
  } else {
    // A serial known before is that instrument again, wherever it serves now.
    const auto known = serial.empty() ? bySerial_.end() : bySerial_.find(serial);
    key = known != bySerial_.end() ? known->second : serial.empty() ? "at " + address : "SN: " + serial;
    if (!address.empty()) byAddress_[address] = {serial, key};
  }
  if (!serial.empty()) bySerial_[serial] = key;
  return key;
}

void InstrumentRestarts::Clear() {
  std::lock_guard lock(m_);
  entries_.clear();
  byAddress_.clear();
  bySerial_.clear();
}
