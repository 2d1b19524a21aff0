/*
 * Simulates an instrument's TCP command link on a loopback address. A single serving thread takes
 * one connection at a time, reads framed requests, splits each text line into a word and
 * arguments, and answers through the handler registered for that word; command families register
 * those handlers. Faults queued per word (or "*") change what goes back: an error status, a delay,
 * a cut, split or bogus-length frame, stale bytes, or a reboot. A reboot or restart() closes the
 * connection, calls each family's onRestart, waits the reboot time and then reports to the reboot
 * listener. Shared state lives in State behind one mutex, and changes are announced on `changed`
 * so tests can wait on the counters.
 */
#include "zevasim/SimInstrument.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"
#include "zevasim/Wire.h"

namespace zevasim {

namespace net = platform::net;

namespace {

using wire::getBE32;
using wire::kCmdId;
using wire::kFlagMore;
using wire::kHeaderSize;
using wire::putBE32;

// Builds one reply frame: the length, the request's instrument id, the more-flag, the command id,
// the request's timeout echoed big-endian, and then the payload; header bytes from 12 on stay zero
// from the vector's value-initialisation. The length is the whole frame size unless lengthField
// overrides it, e.g. payload "00\n" gives kHeaderSize + 3.
std::vector<std::uint8_t> frameOf(const std::string& payload, const Request& request, bool more,
                                  std::optional<std::uint32_t> lengthField = std::nullopt) {
  std::vector<std::uint8_t> f(kHeaderSize + payload.size());
  putBE32(f.data(), lengthField.value_or(static_cast<std::uint32_t>(f.size())));
  putBE32(f.data() + 4, request.instrId);
  f[8] = more ? kFlagMore : 0;
  f[9] = kCmdId;
  f[10] = static_cast<std::uint8_t>(request.timeoutSec >> 8);
  f[11] = static_cast<std::uint8_t>(request.timeoutSec);
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderSize);
  return f;
}

// Reads exactly buffer.size() bytes; false at the end of the stream or on failure.
bool readExact(net::Socket& s, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const auto r = s.receive(buffer.subspan(got), net::kNoLimit);
    // A zero-byte receive means the peer closed; without this check the loop would go on asking
    // for bytes that never come.
    if (!r.ok() || r.bytes == 0) return false;
    got += r.bytes;
  }
  return true;
}

// Only the low byte is formatted, as two upper-case digits: 10 gives "0A" and 0x1FF gives "FF".
std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

// "peek", "poke" and "boot": what the link itself sends.
class CoreCommands final : public CommandFamily {
 public:
  // peek answers the stored byte, and an address never written reads 0. poke refuses values above
  // 0xFF. boot answers ok and marks the reply so the serving thread ends the connection after
  // sending it. The lambdas capture the Instrument by reference.
  void registerCommands(Instrument& in) override {
    in.setHandler("peek", [&in](const Request& r) {
      if (r.args.size() != 1) return Reply::error(0x05);  // bad parameters
      const auto address = platform::parseHexNumber(r.args[0]);
      if (!address) return Reply::error(0x05);
      return Reply::ok(hex2(in.memory(*address)));
    });
    in.setHandler("poke", [&in](const Request& r) {
      if (r.args.size() != 2) return Reply::error(0x05);
      const auto address = platform::parseHexNumber(r.args[0]);
      const auto value = platform::parseHexNumber(r.args[1]);
      if (!address || !value || *value > 0xFF) return Reply::error(0x05);
      in.setMemory(*address, static_cast<std::uint8_t>(*value));
      return Reply::ok();
    });
    in.setHandler("boot", [](const Request&) {
      Reply r = Reply::ok();
      r.reboot = true;
      return r;
    });
  }
};

}  // namespace

// Explicit frames go out one payload per frame. Otherwise there is a single payload made of the
// status as two hex digits, then ",rest" when present, then a newline: status 0 with rest "1A"
// gives "00,1A\n".
std::vector<std::string> Reply::payloads() const {
  if (!frames.empty()) return frames;
  std::string p = hex2(static_cast<unsigned>(status));
  if (rest) p += "," + *rest;
  p += "\n";
  return {p};
}

// Unknown names give nullopt rather than a default kind.
std::optional<Fault::Kind> faultKindFromName(const std::string& name) {
  static const std::map<std::string, Fault::Kind> kinds = {
      {"error", Fault::Kind::errorStatus},
      {"delay", Fault::Kind::delay},
      {"close", Fault::Kind::closeMidReply},
      {"stale", Fault::Kind::staleBytes},
      {"bogus-length", Fault::Kind::bogusLength},
      {"split", Fault::Kind::splitReply},
      {"reboot", Fault::Kind::reboot},
      {"reboot-told-first", Fault::Kind::rebootToldFirst},
      {"reboot-reset", Fault::Kind::rebootReset}};
  const auto it = kinds.find(name);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Shared between the serving thread and the public methods; the maps, flags and counters are
// touched under `mutex`, and waiters are woken through `changed`.
struct Instrument::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  net::Socket listener;
  net::Socket* connection = nullptr;  // the one being served, for stop()
  bool serving = false;               // a connection taken and not closed yet
  std::thread thread;
  bool stopping = false;
  std::uint16_t port = 0;
  // restart(): asked for, and how many the serving thread has taken down. The wake (an
  // eventfd) gets the serving thread out of its wait for a connection without touching the
  // listener, which keeps its port through the restart.
  bool restartAsked = false;
  // restart() waits until this passes the value it aimed for, so an earlier restart does not
  // satisfy a later call.
  int restartsDown = 0;
  platform::UniqueFd wake;

  std::map<std::string, Handler> handlers;
  std::vector<std::shared_ptr<CommandFamily>> families;
  // One queue per command word, or per "*" for any word, consumed from the front.
  std::map<std::string, std::deque<Fault>> faults;
  RebootListener rebootListener;
  // Sparse byte memory for peek and poke; absent addresses read as 0.
  std::map<std::uint32_t, std::uint8_t> memory;

  std::deque<std::string> lines;  // the last requestLogSize
  std::deque<Request> requests;
  // Counts every line ever received and is never trimmed, so waitForLines works past the log size.
  std::size_t linesReceived = 0;
  int connections = 0;
  int replies = 0;
  int reboots = 0;

  // Notes a received line (and its request), keeping the last `limit` (caller holds mutex).
  void keep(std::string line, const Request* request, std::size_t limit) {
    ++linesReceived;
    lines.push_back(std::move(line));
    // A rejected frame passes no request, so `lines` and `requests` can differ in length and need
    // not align index to index.
    if (request) requests.push_back(*request);
    while (lines.size() > limit) lines.pop_front();
    while (requests.size() > limit) requests.pop_front();
  }

  // Waits `d` on platform::clock(), ending early when the simulator stops (or, when
  // `restartEndsIt`, restarts).
  void pause(std::chrono::milliseconds d, bool restartEndsIt = false) {
    // A zero or negative wait returns at once without taking the lock.
    if (d <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lock(mutex);
    // The caller looks at `stopping` itself.
    (void)platform::clock().waitUntil(changed, lock, platform::steadyNow() + d,
                                      [&] { return stopping || (restartEndsIt && restartAsked); });
  }

  // Until a connection waits at the listener or the wake is poked. The caller looks at what
  // woke it (the wake's count is taken here).
  void waitForConnectionOrWake() {
    // Blocks with no timeout and retries on EINTR. Readiness of the listener is left for the
    // caller's zero-wait accept to consume.
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Reading drains the eventfd counter so the next poll blocks again.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake.get(), &count, sizeof count);
    }
  }
  // Adds 1 to the eventfd counter, which makes it readable for the poll above.
  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  template <typename Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

// The core commands are registered here, so peek, poke and boot exist before start; a later
// setHandler for the same word replaces them.
Instrument::Instrument(Options options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  addFamily(std::make_shared<CoreCommands>());
}

Instrument::~Instrument() { stop(); }

namespace {
// Backlog of 4. `bound` receives the port actually bound, so a requested port 0 yields one the
// system picked.
bool openListener(net::Socket& listener, std::uint32_t address, std::uint16_t port, std::uint16_t& bound) {
  listener = net::Socket::create(net::Socket::Type::stream);
  if (!listener) return false;
  // A reboot on the same port must not wait for old connections; without it the bind
  // below fails and says so.
  (void)listener.setReuseAddress(true);
  if (!listener.bind({address, port}) || !listener.listen(4)) return false;
  bound = listener.localEndpoint()->port;
  return true;
}
}  // namespace

bool Instrument::start() {
  // Non-loopback addresses are refused before anything is opened.
  if (!net::isLoopback(options_.address)) {
    std::fprintf(stderr, "zevasim: %s is not a loopback address; the simulator serves loopback only\n",
                 net::formatAddress(options_.address).c_str());
    return false;
  }
  State& s = *state_;
  // Non-blocking, so draining the counter in waitForConnectionOrWake cannot hang when nothing is
  // queued.
  s.wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake) {
    std::fprintf(stderr, "zevasim: cannot make the serving thread's wake: %s\n", std::strerror(errno));
    return false;
  }
  std::uint16_t bound = 0;
  if (!openListener(s.listener, options_.address, options_.port, bound)) {
    std::fprintf(stderr, "zevasim: cannot listen on %s:%u: %s\n",
                 net::formatAddress(options_.address).c_str(), static_cast<unsigned>(options_.port),
                 net::errorText(net::lastError()).c_str());
    return false;
  }
  {
    std::lock_guard lock(s.mutex);
    // port() reports the bound port, which tests need when options_.port is 0.
    s.port = bound;
    s.stopping = false;
  }

  s.thread = std::thread([this] {
    State& st = *state_;
    // The reboot told to its listener, and (`back`) counted: false when the simulator stops.
    const auto tellReboot = [this, &st](bool tell, bool back) {
      RebootListener listener;
      {
        std::lock_guard lock(st.mutex);
        if (st.stopping) return false;
        if (back) ++st.reboots;
        if (tell) listener = st.rebootListener;
      }
      st.changed.notify_all();
      if (listener) listener(*this);
      return true;
    };
    for (;;) {
      st.waitForConnectionOrWake();
      // A wake from restart() can arrive with no connection pending; with a zero wait the accept
      // then returns an invalid socket instead of blocking.
      net::Socket connection = st.listener.accept(std::chrono::milliseconds(0));
      bool restart = false;  // restart() asked for one: it goes down at once
      {
        std::lock_guard lock(st.mutex);
        if (st.stopping) return;
        restart = st.restartAsked;
        // Neither a restart nor a connection (for example a wake already consumed): go back to
        // waiting.
        if (!restart && !connection) continue;
        if (!restart) {
          (void)connection.setNoDelay(true);  // without it replies only go a little later
          // Points at this loop's local socket so stop() and restart() can shut it down from their
          // own threads; it is cleared under the lock before the socket goes out of scope.
          st.connection = &connection;
          st.serving = true;
          ++st.connections;
        }
      }

      bool reboot = restart;
      bool newPort = false;
      bool told = false;  // the reboot was told before its reply
      bool reset = false;
      if (!restart) st.changed.notify_all();
      // Serves requests until the connection ends or a reply asks for a reboot; a restart skips
      // serving altogether.
      for (bool open = !restart; open && !reboot;) {
        // Header, payload, and the uncounted NUL of a text frame.
        Request request;
        if (!readExact(connection, request.rawHeader)) break;
        const std::uint8_t* h = request.rawHeader.data();
        const std::uint32_t length = getBE32(h);
        request.instrId = getBE32(h + 4);
        request.flags = h[8];
        request.cmdId = h[9];
        request.timeoutSec = static_cast<std::uint16_t>((h[10] << 8) | h[11]);
        request.reserved = getBE32(h + 12);
        // The length counts the header. Outside the range from kHeaderSize to kMaxCommandFrame the
        // stream can no longer be framed, so the frame is logged and the connection dropped.
        if (length < kHeaderSize || length > kMaxCommandFrame) {
          std::lock_guard lock(st.mutex);
          st.keep("<frame rejected: length " + std::to_string(length) + ">", nullptr,
                  options_.requestLogSize);
          st.changed.notify_all();
          break;
        }
        request.payload.resize(length - kHeaderSize);
        if (!readExact(connection, request.payload)) break;
        if (request.flags == 0) {
          std::uint8_t nul = 0;
          if (!readExact(connection, {&nul, 1})) break;
        }
        // A trailing "\n" and then "\r" are stripped: "peek 10\r\n" becomes the line "peek 10",
        // with word "peek" and args {"10"}.
        request.line.assign(request.payload.begin(), request.payload.end());
        if (!request.line.empty() && request.line.back() == '\n') request.line.pop_back();
        if (!request.line.empty() && request.line.back() == '\r') request.line.pop_back();
        std::istringstream words(request.line);
        words >> request.word;
        for (std::string a; words >> a;) request.args.push_back(a);

        Handler handler;
        std::optional<Fault> fault;
        {
          std::lock_guard lock(st.mutex);
          st.keep(request.line, &request, options_.requestLogSize);
          // The log file is opened and appended once per line, under the lock.
          if (!options_.logPath.empty())
            std::ofstream(options_.logPath, std::ios::app) << request.line << "\n";
          // A fault for the exact word wins over "*", and only one fault applies per request.
          for (const std::string& key : {request.word, std::string("*")}) {
            auto it = st.faults.find(key);
            if (it == st.faults.end() || it->second.empty()) continue;
            fault = it->second.front();
            // A fault with times > 0 counts down and leaves the queue at zero; with times 0 or
            // less it stays and fires on every matching request. Times 2 fires twice, then is
            // gone.
            if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
            break;
          }
          if (auto it = st.handlers.find(request.word); it != st.handlers.end()) handler = it->second;
        }
        st.changed.notify_all();

        // The handler runs before any fault is applied, so a poke still stores its byte even when
        // its reply is replaced.
        Reply reply = handler ? handler(request) : Reply::error(kStatusUnknownCommand);
        using Kind = Fault::Kind;
        if (fault && fault->kind == Kind::errorStatus) reply = Reply::error(static_cast<int>(fault->value));
        // The delay may be cut short by restart(), not only by stop().
        if (fault && fault->kind == Kind::delay) st.pause(std::chrono::milliseconds(fault->value), true);
        if (fault && fault->kind == Kind::reboot) {
          reply.reboot = true;
          // A reboot fault with value 1 also moves the listener to a new port after the connection
          // closes.
          newPort = fault->value == 1;
        }
        if (fault && fault->kind == Kind::rebootReset) reply.reboot = reset = true;
        if (fault && fault->kind == Kind::rebootToldFirst) {
          reply.reboot = true;
          told = true;
          // The listener hears of the reboot before the reply is sent; the reboot itself is
          // counted only when the instrument comes back.
          tellReboot(true, false);  // counted once back
          st.pause(std::chrono::milliseconds(fault->value));
        }

        auto sendAll = [&](const std::vector<std::uint8_t>& bytes) {
          if (!connection.send(bytes).ok()) open = false;
        };
        // Sends an empty frame whose length field is the fault's value, in place of the whole
        // reply.
        if (fault && fault->kind == Kind::bogusLength) {
          sendAll(frameOf("", request, false, static_cast<std::uint32_t>(fault->value)));
        } else {
          const auto payloads = reply.payloads();
          for (std::size_t i = 0; i < payloads.size() && open; ++i) {
            const auto frame = frameOf(payloads[i], request, i + 1 < payloads.size());
            if (fault && fault->kind == Kind::closeMidReply) {
              // Sends the header plus half the payload: a 3-byte payload leaves kHeaderSize + 1
              // bytes sent, and then the connection is closed.
              const std::size_t cut = kHeaderSize + payloads[i].size() / 2;
              sendAll({frame.begin(), frame.begin() + static_cast<long>(cut)});
              open = false;
              break;
            }
            // Sends the frame in chunks of `value` bytes; value 5 on a 20-byte frame gives four
            // sends.
            if (fault && fault->kind == Kind::splitReply && fault->value > 0) {
              // Separate segments (no delay on this socket), so the reader sees them apart.
              for (std::size_t at = 0; at < frame.size() && open;
                   at += static_cast<std::size_t>(fault->value)) {
                const auto end = std::min(frame.size(), at + static_cast<std::size_t>(fault->value));
                sendAll({frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(end)});
              }
            } else {
              sendAll(frame);
            }
          }
          // rawAfter bytes go out unframed, after all the frames.
          if (open && !reply.rawAfter.empty()) sendAll(reply.rawAfter);
          if (open && fault && fault->kind == Kind::staleBytes)
            sendAll(std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(fault->value, 0L)), 'Z'));
        }
        {
          std::lock_guard lock(st.mutex);
          // Counted even when a send failed, so repliesSent counts answered requests, not
          // delivered ones.
          ++st.replies;
        }
        st.changed.notify_all();
        reboot = reply.reboot;
      }

      {
        std::lock_guard lock(st.mutex);
        st.connection = nullptr;
        if (st.stopping) return;
        // A restart asked for while serving turns this close into a restart-down, whatever the
        // reply said.
        if (st.restartAsked) restart = reboot = true;
      }
      // (A connection taken as a restart was asked for ends unserved.)
      if (reset) (void)connection.setResetOnClose();
      connection.close();
      {
        std::lock_guard lock(st.mutex);
        st.serving = false;
      }
      st.changed.notify_all();
      // An ordinary close goes straight back to waiting for the next connection.
      if (!reboot) continue;

      // Down: what the controller's restart loses is gone before anything is served again. A
      // restart (a power cycle) also ends the connections waiting to be taken.
      std::vector<std::shared_ptr<CommandFamily>> families;
      {
        std::lock_guard lock(st.mutex);
        families = st.families;
      }
      // onRestart runs on a copy of the list, outside the lock, so families may call Instrument
      // methods such as setMemory that take the mutex.
      for (const auto& family : families) family->onRestart();
      if (restart) {
        // Connections already queued at the listener are accepted and dropped at once, as a power
        // cycle would lose them.
        while (st.listener.accept(std::chrono::milliseconds(0))) {
        }
        {
          std::lock_guard lock(st.mutex);
          // Raising restartsDown releases restart()'s wait, before the reboot pause has passed.
          st.restartAsked = false;
          ++st.restartsDown;
        }
        st.changed.notify_all();
      }

      // Away for the reboot time, then back (on a new port when asked).
      if (newPort) {
        net::Socket fresh;
        std::uint16_t bound2 = 0;
        // If the new listener cannot be opened, the old one and its port stay in use.
        if (openListener(fresh, options_.address, 0, bound2)) {
          std::lock_guard lock(st.mutex);
          if (st.stopping) return;
          st.listener = std::move(fresh);
          st.port = bound2;
        }
      }
      // Only stop() ends this pause early; a restart asked for now is taken on the next pass of
      // the loop.
      st.pause(options_.rebootTime);
      // Counts the reboot, and tells the listener only if a rebootToldFirst fault did not tell it
      // already.
      if (!tellReboot(!told, true)) return;
    }
  });
  return true;
}

// A second call, or a call before start, finds no joinable thread and returns. Shutting the
// sockets down under the lock gets the serving thread out of its blocking calls before the join.
void Instrument::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.thread.joinable()) return;
    s.stopping = true;
    // Only wakes the threads: a socket that has nothing to shut down has nobody waiting.
    (void)s.listener.shutdown();
    if (s.connection) (void)s.connection->shutdown();
  }
  s.changed.notify_all();  // ends a delay or a reboot pause
  s.thread.join();
  s.listener.close();
  s.wake.reset();
}

// Asks for a restart and waits up to realTimeout for the serving thread to take it down. Returns
// false when not running, when stopping, or on timeout.
bool Instrument::restart(std::chrono::milliseconds realTimeout) {
  State& s = *state_;
  int down = 0;
  {
    std::lock_guard lock(s.mutex);
    if (!s.thread.joinable() || s.stopping) return false;
    s.restartAsked = true;
    down = s.restartsDown + 1;
    // The connection being served ends now (its reads and sends fail); a thread waiting for
    // one is woken.
    if (s.connection) (void)s.connection->shutdown();
    s.poke();
  }
  s.changed.notify_all();  // ends a delay
  (void)s.waitFor(realTimeout, [&] { return s.restartsDown >= down || s.stopping; });
  std::lock_guard lock(s.mutex);
  return s.restartsDown >= down;
}

std::uint16_t Instrument::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

void Instrument::setHandler(const std::string& word, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[word] = std::move(handler);
}

// registerCommands runs before the lock is taken because it calls setHandler, which takes the same
// non-recursive mutex.
void Instrument::addFamily(std::shared_ptr<CommandFamily> family) {
  family->registerCommands(*this);
  std::lock_guard lock(state_->mutex);
  state_->families.push_back(std::move(family));
}

void Instrument::injectFault(const std::string& word, Fault fault) {
  std::lock_guard lock(state_->mutex);
  // Appended, so several faults for one word act in the order injected.
  state_->faults[word].push_back(fault);
}

void Instrument::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void Instrument::setRebootListener(RebootListener listener) {
  std::lock_guard lock(state_->mutex);
  state_->rebootListener = std::move(listener);
}

std::uint8_t Instrument::memory(std::uint32_t address) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->memory.find(address);
  return it == state_->memory.end() ? 0 : it->second;
}

void Instrument::setMemory(std::uint32_t address, std::uint8_t value) {
  std::lock_guard lock(state_->mutex);
  state_->memory[address] = value;
}

std::vector<std::string> Instrument::lines() const {
  std::lock_guard lock(state_->mutex);
  // Copies, so callers can read them while the serving thread keeps logging.
  return {state_->lines.begin(), state_->lines.end()};
}

std::vector<Request> Instrument::requests() const {
  std::lock_guard lock(state_->mutex);
  return {state_->requests.begin(), state_->requests.end()};
}

std::size_t Instrument::linesReceived() const {
  std::lock_guard lock(state_->mutex);
  return state_->linesReceived;
}

int Instrument::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int Instrument::repliesSent() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies;
}

int Instrument::reboots() const {
  std::lock_guard lock(state_->mutex);
  return state_->reboots;
}

// Counts from the start, not from this call; the wait is on real time.
bool Instrument::waitForLines(std::size_t n, std::chrono::milliseconds t) const {
  return state_->waitFor(t, [&] { return state_->linesReceived >= n; });
}
bool Instrument::waitForConnections(int n, std::chrono::milliseconds t) const {
  return state_->waitFor(t, [&] { return state_->connections >= n; });
}
bool Instrument::waitForNoConnection(std::chrono::milliseconds t) const {
  // Also true before any connection has been taken.
  return state_->waitFor(t, [&] { return !state_->serving; });
}
bool Instrument::waitForReplies(int n, std::chrono::milliseconds t) const {
  return state_->waitFor(t, [&] { return state_->replies >= n; });
}
bool Instrument::waitForReboots(int n, std::chrono::milliseconds t) const {
  return state_->waitFor(t, [&] { return state_->reboots >= n; });
}

}  // namespace zevasim
