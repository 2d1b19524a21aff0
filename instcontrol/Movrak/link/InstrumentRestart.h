#pragma once
// An instrument's restart, as one state of that instrument, not of the channel that met it:
// what the instrument had set up (motors found, door, lasers, a scan) is gone, and only an
// initialisation that began after the restart and ran all its steps sets it up again. The
// state lives with the link (one per process), so a channel closed and opened again finds the
// instrument as it left it. Every instrument has one: it is kept by the instrument's key (its
// serial number, or, without one, its address, as the connection manager knows it: never a
// port, which a restart may change).
//
// The instrument is the judge. Nothing here decides from the signs alone that an instrument
// restarted, or that it did not: a sign only makes the question due (what a restart resets:
// is the fast stage's motor still initialised?), the question goes before anything else
// reaches the instrument, and the instrument's answer decides. A question that cannot be asked
// stays due until the instrument answers it; no sign silences a later one (each is counted,
// and an answer covers only the signs seen before the question went).
//
//   setUp         no restart held: everything may reach the instrument, once no question is due
//   restarted     the instrument answered that it restarted (or an initialisation met it), and
//                 no initialisation has begun since
//   initialising  an initialisation began after the restart; its own steps may reach the
//                 instrument, and of the commands only they
//
// The signs, and who reads each (every one reaches this state at once, in every process):
//   the manager's reboot event    the link's one reader of the event pipe (its relinker, as soon
//                                 as it waits; a command, the status pass and a download's wait
//                                 read what is waiting before they act)
//   a connection the instrument   any command or status pass, idle too; it counts once an
//   ended                         initialisation finished here, or under a run that used the
//                                 connection (before either, a restart would lose nothing this
//                                 process set up). Under an initialisation that used or made
//                                 the connection, the end is no sign but the restart itself: it
//                                 crosses the initialisation (Crossed)
//   a new place                   the relinker found the instrument listed elsewhere
//   a connect that fails where    a command's connect; counts as an ended connection does
//   one worked
//   a channel opened again        the open, once its peek went; counts once an initialisation
//                                 finished here: nothing watched the instrument while no
//                                 channel was open (asked at once, so that the state shown
//                                 after the open is the instrument's answer)
//
// When the question goes (QuestionNow), by whose step the calling thread runs (CRestartStep):
//   command, service               before the step, whenever one is due; a command is refused
//                                  (661, 660 under a run) while it stays due
//   initialisation                 before its first step reached the instrument, for signs
//                                  that came before (a restart answered then is the one it
//                                  takes up); signs during its steps are asked about once
//                                  they have set the fast stage up, before it finishes
//   reopen, download, question     never (the reopen's peek finds the instrument again, a
//                                  download restarts it anyway, the question is the question)
//
// What may reach the instrument in each phase (MayReach):
//   sender            setUp              restarted  initialising
//   command           no question due    no         no
//   reopen            yes                yes        yes
//   initialisation    yes                no         its own (the guard that took it up)
//   download          yes                yes        yes (it restarts the instrument anyway)
//   service           yes                yes        yes (the service interface's calls)
//   question          yes                yes        yes
//
// Transitions, each here and nowhere else:
//   setUp -> restarted          Answered() not kept; Crossed(); Restarted() (a download's boot)
//   initialising -> restarted   Answered() not kept at its finish; Crossed(); a sign during it
//                               the instrument could not be asked about at its finish
//                               (InitialisationFinished false, then InitialisationEnded)
//   restarted -> initialising   InitialisationBegins() by the initialisation's guard
//   initialising -> setUp       InitialisationFinished() by that guard, when nothing crossed it
//   initialising -> restarted   InitialisationEnded() without a finish (failed, refused, cut)
//
// Owner: the channel (CLanComm) that holds the instrument reports the signs, sends the question
// and hands over the answer; the initialisation's guard (CInitialisation) is the only one that
// begins and finishes an initialisation, and the guard, not a thread, is who the initialising
// state is for.
//
// Invariants (checked by the link's tests and generated sequences):
// - whatever the order and lateness of its signs, nothing but the senders the table lets
//   through reaches an instrument that restarted since an initialisation finished;
// - no restart is held against an instrument that answered that it kept its set-up;
// - a restart is held until an initialisation that began after it finished all its steps; one
//   crossed by a restart never finishes, and nothing another guard or thread does begins,
//   finishes or joins it;
// - a restart of one instrument refuses nothing of another; no process is refused for its life
//   (a download and the service interface's steps pass).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

enum class RestartPhase { setUp, restarted, initialising };

// Whose step wants to reach the instrument.
enum class RestartSender { command, reopen, initialisation, download, service, question };

// What told of a restart.
enum class RestartSign { announced, connectionEnded, moved, connectFailed, reopened };

// Whose step the calling thread runs, for a scope (the thread's commands carry it): the reopen,
// an initialisation's guard, a download, a call of the service interface, the question. A
// nested scope is the step until it ends.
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
    std::uint64_t generation = 0;  // the restarts noted when it began (or took one up)
    std::uint64_t signs = 0;       // the signs seen by then: later ones are asked about at its finish
    const void* guard = nullptr;
  };

  // A sign of a restart (`how`, for the log). An ended connection or a failed connect counts
  // only when `watched`: an initialisation finished here, or a run used the connection. An open
  // that no channel of the process watched before (`reopened`) always counts; before anything
  // here set the instrument up, an answer "not initialised" to it alone holds no restart.
  void Sign(const std::string& key, RestartSign sign, const char* how, bool watched = true);
  // The instrument ended a connection the initialisation under way used or made: its restart,
  // which crosses it.
  void Crossed(const std::string& key, const char* how);
  // The instrument restarts for certain (a download booted it): held until an initialisation,
  // with no reopen due (whoever restarted it finds it again itself).
  void Restarted(const std::string& key, const char* how);

  // Whether a step of `sender` (`stepsSent`: the calling initialisation's steps reached the
  // instrument already) asks the question before it goes: the signs it is to cover (0: none).
  std::uint64_t QuestionNow(const std::string& key, RestartSender sender, bool stepsSent) const;
  // The same at an initialisation's finish: the signs since it began (0: none to ask about;
  // those before it are answered by its steps, which all ran after them).
  std::uint64_t QuestionAtFinish(const Ticket& ticket) const;
  // The instrument's answer to the question that went to cover `signs` (its controller status:
  // 0 kept, anything else or nullopt for a reply that is no status: not shown kept). True when
  // it restarted (noted now).
  bool Answered(const std::string& key, std::uint64_t signs, std::optional<unsigned> status);
  // A question is due (commands wait for its answer).
  bool QuestionDue(const std::string& key) const;
  // An initialisation finished here, and the instrument answered every sign since that it kept
  // that set-up (no restart held, no question due).
  bool KeptSetUpHere(const std::string& key) const;

  // The initialisation of `guard` begins (or, having asked the question before its first step,
  // takes up the restart it answered); its steps may reach the instrument.
  Ticket InitialisationBegins(const std::string& key, const void* guard);
  // It ran all its steps (and the question of signs during them, if any, was answered): true
  // and set up, or false when a restart crossed it or a sign during it is still unanswered.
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
  // A restart is held: not set up until an initialisation.
  bool Pending(const std::string& key) const { return Phase(key) != RestartPhase::setUp; }

  // The key of the instrument with `serial` (may be empty) at `address`: "SN: <serial>", or
  // "at <address>" without one. A serial that appears or vanishes at an address keeps the key
  // first made there (the manager keeps its first record of an address too), and the record learns
  // a serial that appears: another serial there, before or after, is another instrument. A serial
  // known before keeps the key it was last known by, wherever it serves later.
  std::string KeyFor(const std::string& serial, const std::string& address);

  // Forgets every instrument (tests).
  void Clear();

 private:
  struct Entry {
    RestartPhase phase = RestartPhase::setUp;
    std::uint64_t generation = 0;  // counts restarts: a ticket of an older one was crossed
    std::uint64_t signs = 0;       // counts signs
    std::uint64_t answered = 0;    // signs up to this one are answered
    bool reopenDue = false;
    const void* initialiser = nullptr;  // the guard that took the restart up
    bool setUpHere = false;             // an initialisation finished here
    std::uint64_t firstLook = 0;        // the sign of a first open before anything here set it up
  };
  bool Due(const Entry& e) const { return e.phase == RestartPhase::setUp && e.signs > e.answered; }
  // Nothing here set it up or saw it restart: what it answers is its state, not news of a restart.
  static bool NeverSetUpHere(const Entry& e) {
    return !e.setUpHere && e.generation == 0 && e.phase == RestartPhase::setUp;
  }
  void RestartedLocked(const std::string& key, Entry& e, const char* how);

  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
  struct Known {
    std::string serial;
    std::string key;
  };
  std::map<std::string, Known> byAddress_;
  std::map<std::string, std::string> bySerial_;  // the key each serial was last known by
};
