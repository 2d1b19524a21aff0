/*
 * Gives each test process ports that no other test process on the machine gets while it lives.
 * Ports come from 16-port blocks between 20000 and the start of the ephemeral range. A process
 * claims a block by holding an exclusive flock on that block's file in a shared per-user folder,
 * after checking that each of its ports binds for TCP and UDP, then hands the ports out in order.
 * One Blocks instance, guarded by its mutex, keeps its locks until the process exits.
 */
#include "testsupport/Ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

constexpr unsigned kBlockSize = 16;
constexpr unsigned kLowest = 20000;

unsigned ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // The file's first number is the range's low bound; a value that leaves no full block above
  // kLowest, or lies above 65536, falls back to 32768.
  if (range >> low && low > kLowest + kBlockSize && low <= 65536) return low;
  return 32768;
}

// Whether nothing holds the port, for TCP or UDP, on any address.
bool unused(unsigned port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // A socket that cannot be made counts as a taken port.
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

std::string lockFolder() {
  // Not TMPDIR: every test process of the machine must meet the same locks.
  const std::string folder = "/tmp/zeva-test-ports-" + std::to_string(::getuid());
  (void)::mkdir(folder.c_str(), 0700);
  return folder;
}

class Blocks {
 public:
  // The first of `count` consecutive ports of one block of this process's.
  std::uint16_t take(unsigned count) {
    std::lock_guard lock(mutex_);
    // used_ starts at kBlockSize, so the first call reserves. With 5 used, take(12) needs 17 > 16,
    // so a new block is taken; the old block's last 11 ports go unused while its lock stays held.
    if (used_ + count > kBlockSize) reserve();
    const unsigned port = base_ + used_;
    used_ += count;
    return static_cast<std::uint16_t>(port);
  }

 private:
  void reserve() {
    static std::mt19937 pick{std::random_device{}()};
    const std::string folder = lockFolder();
    // With 32768 as the low bound, (32768 - 20000) / 16 = 798 blocks; a random start spreads
    // processes over them, and the loop visits each block once, wrapping around.
    const unsigned blocks = (ephemeralLow() - kLowest) / kBlockSize;
    const unsigned first = std::uniform_int_distribution<unsigned>(0, blocks - 1)(pick);
    for (unsigned i = 0; i < blocks; ++i) {
      const unsigned base = kLowest + ((first + i) % blocks) * kBlockSize;
      const std::string file = folder + "/" + std::to_string(base);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      // Held until this process ends, when the system lets the lock go by itself.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // A locked block with a port some other program holds is skipped; closing its file below
        // also drops the lock.
        bool free = true;
        for (unsigned p = base; free && p < base + kBlockSize; ++p) free = unused(p);
        if (free) {
          held_.push_back(fd);
          base_ = base;
          used_ = 0;
          return;
        }
      }
      ::close(fd);
    }
    throw std::runtime_error("no block of free test ports below " + std::to_string(ephemeralLow()) +
                             " (locks in " + folder + ")");
  }

  std::mutex mutex_;
  unsigned base_ = 0;
  unsigned used_ = kBlockSize;
  std::vector<int> held_;
};

Blocks& blocks() {
  static Blocks* b = new Blocks;  // outlives every static destructor that may still ask
  return *b;
}

}  // namespace

std::uint16_t reservedPort() { return blocks().take(1); }

ServicePorts reserveServicePorts() {
  ServicePorts ports;
  // Twelve consecutive ports in one block: event, control, then instrBase and the nine after it.
  const std::uint16_t first = blocks().take(12);
  ports.event = first;
  ports.control = static_cast<std::uint16_t>(first + 1);
  ports.instrBase = static_cast<std::uint16_t>(first + 2);
  return ports;
}

// One line per service in the services-file form "name port/protocol".
std::string ServicePorts::servicesText() const {
  return "vrelevent " + std::to_string(event) + "/udp\nvrelcntrl " + std::to_string(control) +
         "/udp\nvrelinstr " + std::to_string(instrBase) + "/tcp\n";
}

}  // namespace testsupport
