#pragma once
// A TCP relay in front of the simulated instrument, so that tests can do to the link what a
// network does to it: it listens on a loopback port of its own and forwards each
// connection both ways to the target port. It can drop every connection and refuse new
// ones, hang (keep the connections and take bytes, but deliver none), and move to another
// port, as an instrument that reboots onto a new address does.
//
// One thread serves every connection. Each call that changes the relay has taken effect
// when it returns. Loopback only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class TcpRelay {
 public:
  // Listens at once on a free port of `listenAddress` (a loopback address: an instrument of its
  // own address) outside the range the system hands out to outgoing connections (so that the
  // port stays free while the relay is away), and forwards to `targetPort` on 127.0.0.1.
  // Throws std::runtime_error when it cannot listen.
  explicit TcpRelay(std::uint16_t targetPort, std::uint32_t listenAddress = 0x7F000001);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint32_t address() const;  // where it listens, host order
  std::uint16_t port() const;     // where it listens (or listened last)
  bool listening() const;
  bool hanging() const;

  // Closes every connection and stops listening: connects are refused.
  void drop();
  // Listens again at the same port; false when the port cannot be had.
  bool back();
  // Keeps every connection but forwards nothing: the bytes that arrive either way are taken
  // and thrown away, never delivered. New connections are taken and hang too. A client
  // that gives its connection up is still passed on to the target (which serves one
  // connection at a time and would otherwise never take the next); the target's own close
  // is passed on only at resume().
  void hang();
  // Forwards again (what was held stays lost); connections whose target side closed while
  // hanging are closed now.
  void resume();
  // drop(), then listens on another free port (the new port()); false when none can be had.
  bool moveToNewPort();
  // drop(), then listens on `port`; false when it cannot be had.
  bool moveTo(std::uint16_t port);

  // Connections open now (a connection whose client side closed counts until the target
  // side has closed too).
  int connections() const;
  int accepted() const;
  // Takes every connection that waits to be accepted now, so that accepted() counts each
  // connect that has completed by the time this is called (the relay accepts on its own
  // thread, a little later than the connecting side sees its connect done).
  void takePending();
  // Called on the relay's thread as each connection is accepted, before it is forwarded, so
  // that a test can judge who made it while the connecting side still waits; it must not
  // call the relay.
  void setAcceptWatch(std::function<void()> watch);
  std::size_t bytesHeld() const;
  // Until no connection is left (bounded in real time).
  bool waitForNoConnections(std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;
  // Until at least `n` bytes were held while hanging, in all (bounded in real time).
  bool waitForBytesHeld(std::size_t n,
                        std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
