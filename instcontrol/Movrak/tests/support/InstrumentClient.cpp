#include "InstrumentClient.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/net.h"

namespace linkseq {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeader = 16;
constexpr std::uint8_t kFlagBinary = 0x01;
constexpr std::uint8_t kCmdId = 0x4B;

void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getBE32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

std::chrono::milliseconds left(Clock::time_point end) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// Exactly `out.size()` bytes by `end`.
bool receiveAll(platform::net::Socket& s, std::span<std::uint8_t> out, Clock::time_point end) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto r = s.receive(out.subspan(got), left(end));
    if (!r.ok() || r.bytes == 0) return false;
    got += r.bytes;
  }
  return true;
}

}  // namespace

InstrumentAnswer askInstrument(std::uint32_t address, std::uint16_t port, std::string_view line,
                               std::chrono::milliseconds within) {
  const auto start = Clock::now();
  const auto end = start + within;
  InstrumentAnswer a;
  auto done = [&](std::string why) {
    a.why = std::move(why);
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return a;
  };
  auto s = platform::net::Socket::create(platform::net::Socket::Type::stream);
  if (!s.valid()) return done("no socket");
  if (!s.connect({address, port}, left(end))) return done("connect failed");
  std::string payload(line);
  payload += '\n';
  std::vector<std::uint8_t> frame(kHeader + payload.size(), 0);
  putBE32(frame.data(), static_cast<std::uint32_t>(frame.size()));
  frame[8] = kFlagBinary;
  frame[9] = kCmdId;
  frame[11] = 5;  // the instrument's own time-out for the command, in seconds
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeader);
  if (!s.send(frame, left(end)).ok()) return done("send failed");
  std::array<std::uint8_t, kHeader> header{};
  if (!receiveAll(s, header, end)) return done("no reply");
  const std::uint32_t length = getBE32(header.data());
  if (length < kHeader || length > kHeader + 4096) return done("a reply header out of range");
  std::vector<std::uint8_t> body(length - kHeader);
  if (!receiveAll(s, body, end)) return done("the reply did not come whole");
  a.answered = true;
  a.reply.assign(body.begin(), body.end());
  return done("");
}

}  // namespace linkseq
