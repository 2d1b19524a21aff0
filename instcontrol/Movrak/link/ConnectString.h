#pragma once
// The connect string that names an instrument: "a.b.c.d_port", as the automation
// interface's Connect takes it and the link matches it against the manager's list.
#include <optional>
#include <string>
#include <string_view>

#include "link/LanTypes.h"

// The numbers of a connect string as written, before any range check.
struct ConnectTarget {
  long octets[4] = {};
  long port = 0;
};

// "a.b.c.d_port", decimal numbers and nothing else; nullopt when it is not of that form.
std::optional<ConnectTarget> parseConnectString(std::string_view s);

// Whether a connect string "a.b.c.d_port" names this instrument (address and port
// compared exactly).
bool ConnectStringNames(const char* connectString, const CLanInstrEntry& entry);
// The connect string that names an instrument: "a.b.c.d_port".
std::string ConnectStringOf(const CLanInstrEntry& entry);

// Whether two records name one instrument, as the connection manager knows instruments: by their
// serial numbers where both have one (two different serials are two instruments), else by their
// address (a serial that appears or vanishes at an address leaves it the same instrument; a
// restart may change its port, never its address).
bool SameInstrument(const std::string& serialA, std::uint32_t addressA, const std::string& serialB,
                    std::uint32_t addressB);
