#include "TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/Ports.h"

namespace {

constexpr std::uint32_t kLoopback = INADDR_LOOPBACK;
// A target that does not take a connection within this is taken for one that is not there.
constexpr int kTargetConnectMs = 1000;
// A peer that does not read must not stall every other connection of the relay.
constexpr int kSendTimeoutMs = 2000;

sockaddr_in loopbackAt(std::uint16_t port, std::uint32_t address = kLoopback) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A listening socket on address:port, or -1.
int listenAt(std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // The port is taken again after drop() while connections of the last turn may linger.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = loopbackAt(port, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port of this test's own, listened on (fd), or -1. The port is this process's while it
// lives, so back() finds it free again after a drop.
int listenOnFreePort(std::uint32_t address, std::uint16_t& port, std::uint16_t avoid) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::uint16_t p = testsupport::reservedPort();
    if (p == avoid) continue;
    if (const int fd = listenAt(address, p); fd >= 0) {
      port = p;
      return fd;
    }
  }
  return -1;
}

// A connection to the target, or -1 when it does not take one in time.
int connectTarget(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopbackAt(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, kTargetConnectMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void prepare(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval t{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool sendAll(int fd, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

struct TcpRelay::State {
  std::uint32_t address = kLoopback;  // where it listens
  struct Pair {
    int client = -1;  // the connection the relay accepted
    int target = -1;  // its own connection to the target
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint16_t targetPort = 0;
  std::uint16_t port = 0;
  int listener = -1;
  bool hanging = false;
  bool stopping = false;
  std::vector<Pair> pairs;
  int accepted = 0;
  std::function<void()> acceptWatch;
  std::size_t held = 0;
  std::array<int, 2> wake{-1, -1};
  std::function<void()> command;  // run on the relay's thread
  std::thread thread;

  // Runs `f` on the relay's thread between two waits and returns once it has run.
  void run(std::function<void()> f) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !command; });
    command = std::move(f);
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);
    changed.wait(lock, [&] { return !command; });
  }

  void closeAll() {
    for (Pair& p : pairs) {
      closeFd(p.client);
      closeFd(p.target);
    }
    pairs.clear();
    closeFd(listener);
    changed.notify_all();
  }

  void accept() {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ++accepted;
    if (acceptWatch) acceptWatch();
    prepare(client);
    int target = connectTarget(targetPort);
    if (target < 0) {
      closeFd(client);  // nobody behind the relay: the client sees its connection end
      return;
    }
    prepare(target);
    pairs.push_back({client, target});
  }

  // Moves what waits on one side of a pair; false when that side has closed.
  bool transfer(int from, int to) {
    std::array<std::uint8_t, 65536> buffer;
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    if (hanging || to < 0) {
      held += static_cast<std::size_t>(n);
      changed.notify_all();
      return true;
    }
    return sendAll(to, buffer.data(), static_cast<std::size_t>(n));
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
      // What each entry after the first is: the listener (-1) or a pair's side.
      struct Slot {
        int pair;
        bool client;
      };
      std::vector<Slot> slots;
      {
        std::lock_guard lock(mutex);
        if (listener >= 0) {
          fds.push_back({listener, POLLIN, 0});
          slots.push_back({-1, false});
        }
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          if (pairs[i].client >= 0) {
            fds.push_back({pairs[i].client, POLLIN, 0});
            slots.push_back({static_cast<int>(i), true});
          }
          if (pairs[i].target >= 0) {
            fds.push_back({pairs[i].target, POLLIN, 0});
            slots.push_back({static_cast<int>(i), false});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

      std::lock_guard lock(mutex);
      if (fds[0].revents != 0) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (command) {
        command();
        command = nullptr;
        changed.notify_all();
        if (stopping) return;
        continue;  // the descriptors waited on may be gone: wait again
      }
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const Slot s = slots[k - 1];
        if (s.pair < 0) {
          accept();
          continue;
        }
        Pair& p = pairs[static_cast<std::size_t>(s.pair)];
        if (s.client) {
          if (p.client < 0 || transfer(p.client, p.target)) continue;
          // The client gave up: the target hears of it, and the pair goes once the target
          // has closed its side too.
          closeFd(p.client);
          if (p.target >= 0) (void)::shutdown(p.target, SHUT_WR);
        } else {
          if (p.target < 0 || transfer(p.target, p.client)) continue;
          closeFd(p.target);
          if (!hanging) closeFd(p.client);
        }
      }
      const auto before = pairs.size();
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0 && p.target < 0; });
      if (pairs.size() != before) changed.notify_all();
    }
  }
};

TcpRelay::TcpRelay(std::uint16_t targetPort, std::uint32_t listenAddress)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.targetPort = targetPort;
  s.address = listenAddress;
  s.listener = listenOnFreePort(s.address, s.port, 0);
  if (s.listener < 0 || ::pipe2(s.wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    closeFd(s.listener);
    throw std::runtime_error("the relay cannot listen");
  }
  s.thread = std::thread([&s] { s.serve(); });
}

TcpRelay::~TcpRelay() {
  State& s = *state_;
  s.run([&s] {
    s.stopping = true;
    s.closeAll();
  });
  s.thread.join();
  closeFd(s.wake[0]);
  closeFd(s.wake[1]);
}

std::uint32_t TcpRelay::address() const { return state_->address; }

std::uint16_t TcpRelay::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

bool TcpRelay::listening() const {
  std::lock_guard lock(state_->mutex);
  return state_->listener >= 0;
}

bool TcpRelay::hanging() const {
  std::lock_guard lock(state_->mutex);
  return state_->hanging;
}

void TcpRelay::drop() {
  State& s = *state_;
  s.run([&s] { s.closeAll(); });
}

bool TcpRelay::back() {
  State& s = *state_;
  bool ok = false;
  s.run([&] {
    if (s.listener < 0) s.listener = listenAt(s.address, s.port);
    ok = s.listener >= 0;
  });
  return ok;
}

void TcpRelay::hang() {
  State& s = *state_;
  s.run([&s] { s.hanging = true; });
}

void TcpRelay::resume() {
  State& s = *state_;
  s.run([&s] {
    s.hanging = false;
    for (auto& p : s.pairs)
      if (p.target < 0) closeFd(p.client);
    std::erase_if(s.pairs, [](const State::Pair& p) { return p.client < 0 && p.target < 0; });
    s.changed.notify_all();
  });
}

bool TcpRelay::moveToNewPort() {
  State& s = *state_;
  bool ok = false;
  s.run([&] {
    s.closeAll();
    std::uint16_t port = 0;
    s.listener = listenOnFreePort(s.address, port, s.port);
    if (s.listener >= 0) s.port = port;
    ok = s.listener >= 0;
  });
  return ok;
}

bool TcpRelay::moveTo(std::uint16_t port) {
  State& s = *state_;
  bool ok = false;
  s.run([&] {
    s.closeAll();
    s.listener = listenAt(s.address, port);
    if (s.listener >= 0) s.port = port;
    ok = s.listener >= 0;
  });
  return ok;
}

int TcpRelay::connections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->pairs.size());
}

void TcpRelay::takePending() {
  state_->run([this] {
    while (state_->listener >= 0) {
      pollfd waiting{state_->listener, POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) break;
      const int before = state_->accepted;
      state_->accept();
      if (state_->accepted == before) break;  // nothing was there after all
    }
  });
}

void TcpRelay::setAcceptWatch(std::function<void()> watch) {
  std::lock_guard lock(state_->mutex);
  state_->acceptWatch = std::move(watch);
}

int TcpRelay::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TcpRelay::bytesHeld() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool TcpRelay::waitForNoConnections(std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, realTimeout, [&] { return state_->pairs.empty(); });
}

bool TcpRelay::waitForBytesHeld(std::size_t n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, realTimeout, [&] { return state_->held >= n; });
}
