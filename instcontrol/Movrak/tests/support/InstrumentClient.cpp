/*
 * Sends one text line to an instrument over a stream socket and reads back one framed reply, all
 * within a single deadline. The frame puts the total length big-endian at its start, then a flag,
 * a command id and a time-out byte before the line with its newline. The reply header's length is
 * range-checked before the body is read. Every exit goes through done, which records the reason
 * and the elapsed time.
 */
#include "InstrumentClient.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/net.h"
#include "zevasim/Wire.h"

namespace linkseq {

namespace {

using Clock = std::chrono::steady_clock;
using zevasim::wire::getBE32;
using zevasim::wire::kHeaderSize;
using zevasim::wire::putBE32;

// The remaining time, clamped so that a passed deadline gives zero rather than a negative wait.
std::chrono::milliseconds left(Clock::time_point end) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// Exactly `out.size()` bytes by `end`.
bool receiveAll(platform::net::Socket& s, std::span<std::uint8_t> out, Clock::time_point end) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto r = s.receive(out.subspan(got), left(end));
    // An error or a zero-byte receive (the peer closed) ends the read, so a short stream cannot
    // loop forever.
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
  // answered stays false on every early exit; only a whole reply returns with an empty why.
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
  std::vector<std::uint8_t> frame(kHeaderSize + payload.size(), 0);
  // The length counts the header too: the line "ID?" gives a 4-byte payload and a length of
  // kHeaderSize + 4.
  putBE32(frame.data(), static_cast<std::uint32_t>(frame.size()));
  frame[8] = zevasim::wire::kFlagBinary;
  frame[9] = zevasim::wire::kCmdId;
  frame[11] = 5;  // the instrument's own time-out for the command, in seconds
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  if (!s.send(frame, left(end)).ok()) return done("send failed");
  std::array<std::uint8_t, kHeaderSize> header{};
  if (!receiveAll(s, header, end)) return done("no reply");
  const std::uint32_t length = getBE32(header.data());
  // A length below the header size would underflow the body size; above that, the body is limited
  // to 4096 bytes.
  if (length < kHeaderSize || length > kHeaderSize + 4096) return done("a reply header out of range");
  std::vector<std::uint8_t> body(length - kHeaderSize);
  if (!receiveAll(s, body, end)) return done("the reply did not come whole");
  a.answered = true;
  a.reply.assign(body.begin(), body.end());
  return done("");
}

}  // namespace linkseq
