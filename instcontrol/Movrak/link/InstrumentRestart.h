#pragma once
// An instrument's restart, as one state of that instrument (by its serial number), not of the
// channel that met it: what the instrument had set up (motors found, door, lasers, a scan) is
// gone, and only an initialisation that began after the restart and ran all its steps sets it
// up again. The state lives with the link (one per process), so a channel closed and opened
// again, or opened to another instrument meanwhile, finds each instrument as it left it.
//
//   setUp         nothing known of a restart since the last initialisation: everything may
//                 reach the instrument
//   restarted     something learned of a restart (the manager's reboot event, a connection
//                 the instrument ended during an initialisation or a run, a new place found by
//                 the relinker), and no initialisation has begun since
//   initialising  an initialisation began after the restart; its own steps may reach the
//                 instrument, and only they
//
// What may reach the instrument in each (MayReach):
//   sender            setUp  restarted  initialising
//   command           yes    no         no
//   reopen            yes    yes        yes          (the peek after the reconnect, or a Connect's)
//   initialisation    yes    no         yes          (the one that began after the restart)
//
// Transitions, each here and nowhere else:
//   any -> restarted                    Restarted(): also an initialisation under way is crossed
//   restarted -> initialising           InitialisationBegins()
//   initialising -> setUp               InitialisationFinished(), when no restart crossed it
//   initialising -> restarted           InitialisationEnded() without a finish (failed, refused, cut)
//
// Owner: the channel (CLanComm) that holds the instrument calls these; the initialisation's
// guard (CInitialisation) is the only one that begins and finishes an initialisation.
//
// Invariants (checked by the link's tests and generated sequences):
// - a restart is held until an initialisation that began after it finished all its steps;
// - nothing but the reopen and that initialisation reaches a restarted instrument;
// - an initialisation crossed by a restart never finishes (its end reports the restart);
// - a restart of one instrument refuses nothing of another.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

enum class RestartPhase { setUp, restarted, initialising };

// Who wants to reach the instrument.
enum class RestartSender { command, reopen, initialisation };

class InstrumentRestarts {
 public:
  // What an initialisation holds from its beginning to its end.
  struct Ticket {
    std::string serial;
    std::uint64_t generation = 0;
  };

  // Something learned that the instrument restarted (`how`, for the log); `connections` is the
  // number of connections made to it so far, all of which the restart ended. True when this is
  // news: it was set up or initialising (an initialisation under way is crossed).
  bool Restarted(const std::string& serial, const char* how, std::uint64_t connections);
  // The instrument ended connection number `connection` while an initialisation or a run held
  // it: its restart, unless a restart noted already ended that connection.
  bool ConnectionEnded(const std::string& serial, std::uint64_t connection, const char* how);

  // An initialisation begins on the calling thread; its steps may reach the instrument.
  Ticket InitialisationBegins(const std::string& serial);
  // It ran all its steps: true and set up, or false (and restarted) when a restart crossed it.
  bool InitialisationFinished(const Ticket& ticket);
  // It ended without finishing (or after): a restart it was to take up stays.
  void InitialisationEnded(const Ticket& ticket);

  // The reopen (a peek on the connection made afresh) runs on the calling thread until
  // ReopenEnds; it may reach the restarted instrument.
  void ReopenBegins(const std::string& serial);
  void ReopenEnds(const std::string& serial);
  // True once after each restart: the channel reconnects and peeks the instrument (its reopen),
  // unless an initialisation that began after the restart has finished already.
  bool TakeReopen(const std::string& serial);

  // The table: whether the calling thread may reach the instrument.
  bool MayReach(const std::string& serial) const;
  RestartPhase Phase(const std::string& serial) const;
  // Not set up: a restart waits for its initialisation.
  bool Pending(const std::string& serial) const { return Phase(serial) != RestartPhase::setUp; }

  // Forgets every instrument (tests).
  void Clear();

 private:
  struct Entry {
    RestartPhase phase = RestartPhase::setUp;
    std::uint64_t generation = 0;        // counts restarts: a ticket of an older one was crossed
    std::uint64_t endedConnections = 0;  // connections up to this one went with a restart noted
    bool reopenDue = false;
    std::thread::id initialiser;
    std::thread::id reopener;
  };
  RestartSender SenderOf(const Entry& e) const;
  bool RestartedLocked(const std::string& serial, Entry& e, const char* how, std::uint64_t connections);

  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
};
