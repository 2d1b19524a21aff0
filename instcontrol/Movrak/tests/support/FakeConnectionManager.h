#pragma once
// A stand-in for the connection manager, serving the application and event pipes over
// real local sockets in the test's runtime folder: it lists scripted instruments, keeps
// lock counts per instrument and owner, answers status requests, records every request
// and event, and can send events or scripted (malformed) replies. It can also be slow
// (every answer goes out a fixed time late, in order), silent, answer everything but
// lock requests, answer lock requests late, know no status of the instrument, or drop each
// new client before answering its hello; another application on the machine can
// take and give back a lock. Started again, it forgets every lock, or (as a manager that keeps its
// runtime folder does) holds each lock of a living holder for that holder for a grace period.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BroklaProtocol/BroklaAppMessage.h"

class FakeConnectionManager {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Seen {
    int type = 0;
    Bytes data;
    bool answered = false;
  };
  struct Status {
    bool answered = true;
    std::uint8_t comm = 0;
    std::uint8_t laser = 0;
  };
  // Who holds an instrument's lock here. Every client of the pipes is this test process
  // (its link); the other application is only a count the manager keeps.
  enum class Holder { nobody, thisProcess, otherApplication };

  FakeConnectionManager();  // listens at once; serves on a thread of its own
  ~FakeConnectionManager();
  FakeConnectionManager(const FakeConnectionManager&) = delete;
  FakeConnectionManager& operator=(const FakeConnectionManager&) = delete;

  // How a manager started again treats the locks its last run counted. Every holder lives
  // (this test process, and the other application): `keepingLocks` holds each lock, by the
  // instrument's serial number, for its holder for kLockGrace, refusing the others as a held
  // lock is refused and granting the holder's own request (counted afresh, as a fresh manager
  // would: 0 before, 1 after); `forgettingLocks` is a manager that lost its runtime folder.
  enum class Restart { forgettingLocks, keepingLocks };
  static constexpr std::chrono::seconds kLockGrace{20};

  // The manager's process ends (every application's pipes close, nobody serves them) and
  // a new one starts: it knows no application, and lists `instruments`; another application
  // holds those `lockedByOther` from the new manager's first moment.
  void stop();
  void start(const std::vector<brokla::InstrumentEntry>& instruments,
             Restart restart = Restart::forgettingLocks,
             const std::vector<std::uint32_t>& lockedByOther = {});

  void addInstrument(const brokla::InstrumentEntry& entry);
  // The instrument is gone: lock requests for it are answered "unknown" (status 1).
  void removeInstrument(std::uint32_t id);
  // Still listed, but gone by the time it is locked: lock requests answer "unknown".
  void setVanished(std::uint32_t id);
  void setStatus(std::uint32_t id, Status status);
  // Another application holds the instrument with this count (whoever held it before).
  void setForeignLock(std::uint32_t id, int count);
  // Another application asks for the lock, under the manager's rule: it gets it only when
  // the manager lists the instrument and nobody holds it (true). Giving it back frees it when that
  // application holds it (true).
  bool takeForeignLock(std::uint32_t id);
  bool releaseForeignLock(std::uint32_t id);
  int lockCount(std::uint32_t id) const;
  // Nobody while the manager is stopped: a manager that is not running holds no lock.
  Holder lockHolder(std::uint32_t id) const;
  // This process's lock, held by a restarted manager for it, not asked for again yet.
  bool lockReserved(std::uint32_t id) const;
  // Until that lock is asked for (or free), bounded in real time; true when it is no longer
  // held for us unasked.
  bool waitForReservedClaimed(std::uint32_t id, std::chrono::milliseconds realTimeout) const;
  bool isUp() const;

  // The next request of `type` gets `reply` (raw bytes) instead of the proper answer; an
  // empty reply means no answer at all.
  void scriptReply(int type, Bytes reply);
  // Off: requests are taken (and recorded) but not answered, as by a manager that hangs or is
  // still starting; on again, those its clients still wait for are answered (as they stand
  // then), as a manager that resumes works through them. Kept across stop() and start(); a
  // stop loses what was held.
  void setAnswering(bool on);
  // Off: lock requests (lock, query, unlock) are taken and recorded but not answered until
  // it is on again; every other request is. Kept across stop() and start().
  void setAnsweringLocks(bool on);
  // On: a client that says hello is dropped before it is answered (its pipe closed), as by
  // a manager that restarts again at once or turns clients away. Kept across stop() and start().
  void setDroppingHellos(bool on);
  // Every answer goes out `delay` after its request came, in the order the requests came,
  // while closes and other clients' requests are served meanwhile (0: at once). Answers
  // still waiting when the manager stops are lost with it. Kept across stop() and start().
  void setReplyDelay(std::chrono::milliseconds delay);
  // Lock requests (lock, query, unlock) are answered `delay` after they came (their answer
  // as it stood then), other requests as setReplyDelay says; answers still go out in the order
  // their requests came (0: as every other request). Kept across stop() and start().
  void setLockReplyDelay(std::chrono::milliseconds delay);
  // Off: status requests are answered "no status of the instrument", as by a manager that
  // lists the instrument but has not reached it itself. Kept across stop() and start().
  void setKnowingStatus(bool on);

  // Sends an event to every application that announced itself on the event pipe.
  bool sendEvent(int type, const Bytes& data);
  bool sendRawEvent(const Bytes& bytes);
  bool sendRebootEvent(const brokla::InstrumentEntry& entry);
  // How many reboot events were sent, of any instrument.
  int rebootEventsSent() const;
  // Applications announced on the event pipe.
  bool waitForEventClients(int n) const;

  std::vector<Seen> requests() const;  // application pipe, in order
  std::vector<Seen> events() const;    // event pipe, in order
  int countRequests(int type, int lockOperation = -1) const;
  // The same for requests that got an answer.
  int countAnswered(int type, int lockOperation = -1) const;
  bool waitForEvents(std::size_t n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;
  // Until `n` requests of `type` came (bounded in real time).
  bool waitForRequests(int type, int n) const;
  // Until `n` requests of `type` got their answer (bounded in real time).
  bool waitForAnswered(int type, int n, std::chrono::milliseconds realTimeout) const;
  int connectedClients() const;
  // Until the manager serves exactly `n` clients, having seen the others' ends close
  // (bounded in real time); while it is stopped it serves none.
  bool waitForClients(int n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;
  int eventClientCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
