#pragma once
// Generated sequences against the instrument link: a seeded generator draws faults of the
// connection manager and of the instrument, and the operations the scanner runs on the
// channel (commands from several threads, status passes, initialisations, reopens,
// firmware downloads), and checks the link's invariants after every step.
//
// The world of a sequence: the simulated instrument behind a TCP relay (which can drop,
// hang and move), a fake connection manager that lists the relay (which can stop, start
// afresh, be slow or silent, answer everything but locks, and let another application take
// the lock), and one CLanComm channel opened on it, with a time-out of 2 s.
//
// Invariants:
//  - arbitration: no command line reaches the instrument while the manager is up and does
//    not count this process's lock (checked when the simulator receives the line); a
//    refused command (605, or a manager error) sends nothing.
//  - bounded: no command or status pass takes longer than its own time-out plus one
//    reconnect, with a margin (kCommandBound).
//  - logged once per loss: each of the link's manager-loss lines appears no more often than
//    once per manager fault step, once per opening of the device, and once more.
//  - recovery: after a heal and an initialisation the manager counts this process's lock
//    (or the initialisation gave 605) and the next command succeeds with its line received;
//    with the world healthy and the lock counted, the first command after an
//    initialisation, a reopen, a reboot event (read by a status pass, or at the same
//    address), or a firmware download the instrument came back from succeeds; and such a
//    download succeeds itself.
//  - nothing leaks: after the device is closed at the end, this process has the same open
//    descriptors and threads as before the sequence.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

class CLanComm;

// The initialisation, as far as the channel is concerned: what a scanner initialisation
// does to the link before its first command. 0, or the error the initialisation ends with
// (605: another application holds the instrument). The link's recovery code plugs in here.
int InitialiseChannel(CLanComm& comm);

namespace linkseq {

using namespace std::chrono_literals;

// The bounds, in one place. The channel's time-out is set to kCommandTimeout after each
// open; a reconnect to a refused port costs two tries 3 s apart.
inline constexpr std::chrono::milliseconds kCommandTimeout = 2000ms;
inline constexpr std::chrono::milliseconds kReconnect = 3000ms;
inline constexpr std::chrono::milliseconds kMargin = 2000ms;
// A command (from the moment it holds the command mutex) and a status pass.
inline constexpr std::chrono::milliseconds kCommandBound = kCommandTimeout + kReconnect + kMargin;

// The lines that tell of a lost manager, each allowed once per loss.
inline constexpr const char* kLossLines[] = {
    "Connecting to the Connection Manager again.",
    "Timed out waiting for rsp from Connection Manager",
    "Error writing message to Connection Manager",
    "Connected to Connection Manager.",
};

// What the leak check counts: this process's open descriptors and threads.
int openDescriptors();
int threads();

enum class Op {
  managerStop,
  managerStart,           // a new manager, knowing no lock, as the last one was
  managerStartSlow,       // ... that answers late (value: ms)
  managerStartHelloOnly,  // ... that answers everything but lock requests
  managerStartSilent,     // ... that answers nothing
  managerSlow,            // value: reply delay in ms
  managerSilent,
  managerHelloOnly,  // answers everything but lock requests
  managerNormal,
  otherTakes,
  otherGivesBack,
  instrumentHang,
  instrumentResume,
  instrumentDrop,
  instrumentBack,
  instrumentReboot,  // flag: onto a new port
  download,          // value: commands from other threads during the restart; flag: new port
  commands,          // value: threads; flag: in the background (joined later)
  statusPass,
  statusCycles,  // value: passes of the status thread, at its own pace (3 s apart)
  initialise,    // value: other threads' commands started just before it (left running)
  reopen,
  closeAndOpen,
  join,
  healAndCheck,
  heal,  // the world only, as replays end
};

struct Step {
  Op op = Op::join;
  int value = 0;
  bool flag = false;

  // One line, as printed and as a replay lists it ("manager slow 1900", "commands 2 in
  // the background" ...).
  std::string text() const;
  static std::optional<Step> parse(std::string_view text);
};

struct Violation {
  std::string invariant;  // arbitration, bounded, logged once, recovery, leaks
  std::string kind;       // the invariant and what broke it, to tell failures apart
  int step = 0;           // 1-based step where it showed (the replay runs up to here)
  std::string detail;
};

struct Settings {
  std::vector<std::uint32_t> seeds;
  int steps = 40;
  std::chrono::seconds budget{25};  // per sequence: no new step is drawn after it
  // Overridden by ZEVA_LINK_SEQ_SEEDS (numbers separated by blanks or commas),
  // ZEVA_LINK_SEQ_STEPS and ZEVA_LINK_SEQ_SECONDS.
  static Settings fromEnvironment(std::vector<std::uint32_t> defaultSeeds);
};

// A step that may be drawn, and how often against the others (when allowed at all).
struct Choice {
  int weight;
  bool allowed;
  Step step;
};
// One of the allowed choices, by weight; `none` when none is allowed.
Step drawOne(const std::vector<Choice>& choices, std::mt19937& rng, Step none);

// The steps of a sequence, one at a time: exactly `steps` when given, else drawn by `draw`
// while `settings` allows, with a heal and check every 6 to 11 steps (`holdHeal`, given how
// many steps it is overdue, may put it off a little).
class StepSource {
 public:
  StepSource(const Settings* settings, const std::vector<Step>* steps, std::mt19937& rng);
  std::optional<Step> next(const std::function<Step()>& draw,
                           const std::function<bool(int overdue)>& holdHeal = nullptr);

 private:
  int healAfter();
  const Settings* settings_;
  const std::vector<Step>* steps_;
  std::mt19937& rng_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t taken_ = 0;
  int healIn_ = 0;
};

struct Outcome {
  std::optional<std::uint32_t> seed;  // none for a replay
  std::vector<Step> steps;
  std::vector<std::string> notes;  // what each step gave
  std::vector<Violation> violations;
  std::chrono::milliseconds elapsed{0};
  std::string log;  // the link's log of the sequence (in the folder given)

  bool failed() const { return !violations.empty(); }
  // The seed, the violations and every step (one line each), and the steps up to the last
  // violation as a replay list.
  std::string report() const;
  // The steps up to the last violation.
  std::vector<std::string> replaySteps() const;
};

// A sequence drawn from `seed`, in a world of its own whose files go to `folder` (the
// test's registry and runtime folders must be set already).
Outcome runSeed(std::uint32_t seed, const Settings& settings, const std::string& folder);
// Exactly these steps (lines as Step::text gives them), then a heal of the world, the
// close and the leak check.
Outcome replay(const std::vector<std::string>& steps, const std::string& folder);
// Shorter step lists that still break `kind`, found by leaving steps out and replaying,
// for at most `budget`; the shortest found.
std::vector<std::string> shrink(std::vector<std::string> steps, const std::string& kind,
                                const std::string& folder, std::chrono::seconds budget);

}  // namespace linkseq
