#pragma once
// An instrument's restart, as one state of that instrument, not of the channel that met it:
// what the instrument had set up (motors found, door, lasers, a scan) is gone, and only an
// initialisation that began after the restart and ran all its steps sets it up again. The
// state lives with the link (one per process), so a channel closed and opened again, or opened
// to another instrument meanwhile, finds each instrument as it left it. Every instrument has
// one: it is kept by the instrument's key (its serial number, or its place when it has none).
//
//   setUp         nothing known of a restart since the last initialisation: everything may
//                 reach the instrument
//   restarted     something learned of a restart, and no initialisation has begun since
//   initialising  an initialisation began after the restart; its own steps may reach the
//                 instrument, and of the commands only they
//
// What may reach the instrument in each (MayReach), by whose step the calling thread runs
// (CRestartStep):
//   sender            setUp  restarted  initialising
//   command           yes    no         no
//   reopen            yes    yes        yes          (the peek after the reconnect, or a Connect's)
//   initialisation    yes    no         its own      (the guard that took the restart up)
//   download          yes    yes        yes          (it restarts the instrument anyway)
//   service           yes    yes        yes          (the service interface's calls: its user's steps)
//
// The inputs, each a sign of a restart, and where each is read (every one reaches the state at
// once, in every process, whoever reads it):
//   the manager's reboot event   the link's one reader of the event pipe (its relinker, as soon
//                                as it waits; a command, the status pass and a download's wait
//                                read what is waiting before they act). When the connection
//                                open now, not seen ended, was made right after the one the
//                                restart last noted ended, the event may be that restart's, come
//                                late, or a new one whose end of the connection is not seen yet
//                                (an instrument that restarts leaves its old connection looking
//                                up): the instrument is asked, as for an ended connection, before
//                                anything else goes or the initialisation under way finishes
//   a connection the instrument  any command, the status pass (its reopen check, and its poll
//   ended                        when that connects afresh); matched to the connection it
//                                ended, so that the end of one made before a noted restart is
//                                no news. Under a run or an initialisation that used it, the
//                                end is the restart; an initialisation that finds it before any
//                                step of its own reached the instrument takes it up (unasked);
//                                otherwise, once an initialisation set the
//                                instrument up here, the channel asks the instrument on its next
//                                connection what a restart resets (its fast stage's motor:
//                                found, or "not initialized") before anything else goes, and an
//                                answer that does not show the set-up kept is the restart
//   a new place                  the relinker found the instrument listed elsewhere
//
// Transitions, each here and nowhere else:
//   any -> restarted                    Restarted(), ConnectionEnded(): an initialisation under
//                                       way is crossed
//   restarted -> initialising           InitialisationBegins() by the initialisation's guard
//   initialising -> setUp               InitialisationFinished() by that guard, when no restart
//                                       crossed it
//   initialising -> restarted           InitialisationEnded() without a finish (failed, refused,
//                                       cut)
//
// Owner: the channel (CLanComm) that holds the instrument calls these; the initialisation's
// guard (CInitialisation) is the only one that begins and finishes an initialisation, and the
// guard, not a thread, is who the initialising state is for.
//
// Invariants (checked by the link's tests and generated sequences):
// - a restart is held, however it showed, until an initialisation that began after it
//   finished all its steps;
// - nothing but the senders the table lets through reaches a restarted instrument;
// - an initialisation crossed by a restart never finishes (its end reports the restart), and
//   nothing another guard or thread does begins, finishes or joins it;
// - a restart of one instrument refuses nothing of another; no process is refused for its life
//   (a download and the service interface's steps pass).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

enum class RestartPhase { setUp, restarted, initialising };

// Whose step wants to reach the instrument.
enum class RestartSender { command, reopen, initialisation, download, service };

// Whose step the calling thread runs, for a scope (the thread's commands carry it): the reopen,
// an initialisation's guard, a download, a call of the service interface. A nested scope is the
// step until it ends.
class CRestartStep {
 public:
  CRestartStep(RestartSender sender, const void* owner = nullptr);
  ~CRestartStep();
  CRestartStep(const CRestartStep&) = delete;
  CRestartStep& operator=(const CRestartStep&) = delete;

  static RestartSender Sender();
  static const void* Owner();

 private:
  RestartSender previousSender_;
  const void* previousOwner_;
};

class InstrumentRestarts {
 public:
  // What an initialisation holds from its beginning to its end.
  struct Ticket {
    std::string key;
    std::uint64_t generation = 0;
    const void* guard = nullptr;
  };

  // Something learned that the instrument restarted (`how`, for the log); `connections` is the
  // number of connections made to it so far, all of which the restart ended. True when this is
  // news: it was set up or initialising (an initialisation under way is crossed).
  bool Restarted(const std::string& key, const char* how, std::uint64_t connections);
  // The manager announced the instrument's reboot while connection number `openConnection` (0:
  // none) is open and not ended: when the restart noted last ended the connection just before
  // it, and no restart is held, it cannot tell by itself which restart it is: it is doubted (the
  // instrument is asked), and false. Else as Restarted.
  bool Announced(const std::string& key, const char* how, std::uint64_t connections,
                 std::uint64_t openConnection);
  // A doubted announcement waits for the instrument's answer.
  bool Doubted(const std::string& key) const;
  // The instrument kept its set-up: a doubted announcement was of the restart noted before.
  void Kept(const std::string& key);
  // The instrument ended connection number `connection`: its restart, unless a restart noted
  // already ended that connection.
  bool ConnectionEnded(const std::string& key, std::uint64_t connection, const char* how);

  // The initialisation of `guard` begins; its steps may reach the instrument.
  Ticket InitialisationBegins(const std::string& key, const void* guard);
  // It ran all its steps: true and set up, or false (and restarted) when a restart crossed it,
  // or an announcement during it is still doubted (nobody could ask the instrument).
  bool InitialisationFinished(const Ticket& ticket);
  // It ended without finishing (or after): a restart it was to take up stays.
  void InitialisationEnded(const Ticket& ticket);

  // True once after each restart: the channel reconnects and peeks the instrument (its reopen),
  // unless an initialisation that began after the restart has finished already.
  bool TakeReopen(const std::string& key);

  // The table: whether a step of `sender` (the initialisation's: of `owner`) may reach it.
  bool MayReach(const std::string& key, RestartSender sender, const void* owner) const;
  // The same for the calling thread's step.
  bool MayReach(const std::string& key) const {
    return MayReach(key, CRestartStep::Sender(), CRestartStep::Owner());
  }
  RestartPhase Phase(const std::string& key) const;
  // Set up, by an initialisation that finished here: a restart would lose what it set up, so an
  // end of the connection that does not show whether the instrument restarted is asked about.
  bool KnownSetUp(const std::string& key) const;
  // Not set up: a restart waits for its initialisation.
  bool Pending(const std::string& key) const { return Phase(key) != RestartPhase::setUp; }

  // Forgets every instrument (tests).
  void Clear();

 private:
  struct Entry {
    RestartPhase phase = RestartPhase::setUp;
    std::uint64_t generation = 0;        // counts restarts: a ticket of an older one was crossed
    std::uint64_t endedConnections = 0;  // connections up to this one went with a restart noted
    bool reopenDue = false;
    const void* initialiser = nullptr;  // the guard that took the restart up
    bool setUpHere = false;             // an initialisation finished here
    bool doubted = false;               // an announcement that may be of the restart noted last
  };
  bool RestartedLocked(const std::string& key, Entry& e, const char* how, std::uint64_t connections);

  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
};
