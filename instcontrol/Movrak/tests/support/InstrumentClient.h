#pragma once
// Another application's use of the instrument, for the tests: one connection of its own to
// the instrument's TCP port, one command line in the instrument's frame, and its reply. The
// instrument serves one connection at a time, so a connection that another process keeps
// leaves this one waiting in the backlog: no answer within the bound.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace linkseq {

// The line the other application sends (ours send "peek 0"), so that the instrument's
// log tells the two apart.
inline constexpr std::string_view kOtherLine = "peek 1";

struct InstrumentAnswer {
  bool answered = false;
  std::string reply;  // the reply's payload, when answered
  std::string why;    // else what went wrong
  std::chrono::milliseconds took{0};
};

// Connects to `address`:`port` (loopback only), sends `line` and waits for its reply, all
// within `within`.
InstrumentAnswer askInstrument(std::uint32_t address, std::uint16_t port, std::string_view line,
                               std::chrono::milliseconds within);

}  // namespace linkseq
