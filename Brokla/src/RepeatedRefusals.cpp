#include "RepeatedRefusals.h"

#include <cstdarg>
#include <optional>

#include "platform/clock.h"
#include "platform/text.h"

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::optional<std::string> text = platform::formatV(fmt, args);
  va_end(args);
  return text.value_or(fmt);
}

}  // namespace

void CRepeatedRefusals::Write(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) m_Write(line);
}

void CRepeatedRefusals::Flush(State& s) const {
  if (s.refusing && s.repeats > 0) {
    std::string after;
    if (s.quietListings == s.repeats)
      after = ", each after the same enumeration";
    else if (s.quietListings > 0)
      after = ", " + std::to_string(s.quietListings) + " of them after the same enumeration";
    m_Write(
        Format("Refused the same LOCK Request from Application (pid=%d, msg channel %d) for %s %d more "
               "times since %s%s.",
               s.who.pid, s.who.channel, s.instrument.c_str(), s.repeats, s.since.c_str(), after.c_str()));
  }
  // The enumeration that came after the last refusal counted, as it was.
  if (s.listingHeld) Write(s.listing);
  s.refusing = false;
  s.repeats = 0;
  s.quietListings = 0;
  s.listingHeld = false;
}

void CRepeatedRefusals::Enumeration(LockOwner asker, std::vector<std::string> lines) {
  State& s = m_Askers[asker];
  // The same list again between refusals: kept back until the lock request says whether
  // it is one more of them.
  if (s.refusing && !s.listingHeld && lines == s.listing) {
    s.listingHeld = true;
    return;
  }
  Flush(s);
  Write(lines);
  s.listing = std::move(lines);
}

void CRepeatedRefusals::Lock(LockOwner asker, const Asker& who, const Answer& answer, bool refused,
                             const std::string& instrument, const std::vector<std::string>& lines) {
  State& s = m_Askers[asker];
  if (refused && s.refusing && s.answer == answer) {
    ++s.repeats;
    if (s.listingHeld) ++s.quietListings;
    s.listingHeld = false;
    return;
  }
  Flush(s);
  Write(lines);
  if (!refused) return;
  s.refusing = true;
  s.answer = answer;
  s.who = who;
  s.instrument = instrument;
  // As the log stamps its lines, so that the refusal said in full is found by it.
  s.since = platform::formatLocalTime("%m-%d-%y %H:%M:%S");
}

void CRepeatedRefusals::Other(LockOwner asker) {
  if (const auto it = m_Askers.find(asker); it != m_Askers.end()) Flush(it->second);
}

void CRepeatedRefusals::Ended(LockOwner asker) {
  if (const auto it = m_Askers.find(asker); it != m_Askers.end()) {
    Flush(it->second);
    m_Askers.erase(it);
  }
}

void CRepeatedRefusals::EndAll() {
  for (auto& [asker, s] : m_Askers) Flush(s);
  m_Askers.clear();
}
