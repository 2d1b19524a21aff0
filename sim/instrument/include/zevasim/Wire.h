#pragma once
// The instrument's frame header on the wire: 16 bytes, big-endian words (length of the
// whole frame, instrument id, flags, command id, time-out in seconds, reserved). Shared by
// the simulated instrument and the test clients that talk to it as another application.

#include <cstddef>
#include <cstdint>

namespace zevasim::wire {

constexpr std::size_t kHeaderSize = 16;
constexpr std::uint8_t kCmdId = 0x4B;
constexpr std::uint8_t kFlagBinary = 0x01;
constexpr std::uint8_t kFlagMore = 0x02;

inline void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t getBE32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

}  // namespace zevasim::wire
