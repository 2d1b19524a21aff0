// Generated sequences of connection-manager and instrument faults against the link, with
// its invariants checked after every step (see LinkSequence.h), and the replays of the
// sequences that broke them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "LinkSequence.h"
#include "testsupport/TestEnv.h"

namespace {

// The seeds CI runs. Between them they meet every kind of fault the generator can make.
const std::vector<std::uint32_t> kSeeds = {1, 2, 3, 4, 5, 6};

const linkseq::Settings& settings() {
  static const linkseq::Settings s = linkseq::Settings::fromEnvironment(kSeeds);
  return s;
}

class LinkSequenceTest : public testsupport::ZevaTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(LinkSequenceTest, KeepsTheLinksInvariants) {
  const linkseq::Outcome o = linkseq::runSeed(GetParam(), settings(), tempDir());
  std::printf("link sequence %u: %zu steps in %.1f s, %zu invariant(s) broken\n", GetParam(), o.steps.size(),
              static_cast<double>(o.elapsed.count()) / 1000.0, o.violations.size());
  // ZEVA_LINK_SEQ_VERBOSE=1: every sequence's steps, also of those that kept the invariants.
  if (const char* verbose = std::getenv("ZEVA_LINK_SEQ_VERBOSE"); verbose && *verbose == '1' && !o.failed())
    std::printf("%s", o.report().c_str());
  if (!o.failed()) return;
  // ZEVA_LINK_SEQ_LOGS=<folder>: the link's log of a failed sequence is kept there.
  if (const char* logs = std::getenv("ZEVA_LINK_SEQ_LOGS"); logs && *logs)
    testsupport::writeFile(std::string(logs) + "/link-sequence-" + std::to_string(GetParam()) + ".log",
                           testsupport::readFile(o.log));
  std::string shorter;
  // ZEVA_LINK_SEQ_SHRINK=<seconds>: also look for a shorter replay of the first violation.
  if (const char* shrink = std::getenv("ZEVA_LINK_SEQ_SHRINK"); shrink && std::atoi(shrink) > 0) {
    const auto& first = o.violations.front();
    std::vector<std::string> upTo;
    for (int i = 0; i < first.step; ++i) upTo.push_back(o.steps[static_cast<std::size_t>(i)].text());
    const auto list = linkseq::shrink(upTo, first.kind, tempDir(), std::chrono::seconds(std::atoi(shrink)));
    shorter = "Shortest replay found for \"" + first.kind + "\":\n  {";
    for (std::size_t i = 0; i < list.size(); ++i) shorter += (i ? ", \"" : "\"") + list[i] + "\"";
    shorter += "}\n";
  }
  ADD_FAILURE() << o.report() << shorter;
}

INSTANTIATE_TEST_SUITE_P(Seeds, LinkSequenceTest, testing::ValuesIn(settings().seeds),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// Sequences that broke an invariant, shortened, replayed step by step.
struct Replay {
  const char* name;
  std::vector<std::string> steps;
};

void PrintTo(const Replay& r, std::ostream* os) { *os << r.name; }

const Replay kReplays[] = {
    {"SlowManagerAfterRestart",
     {"manager stop", "manager start", "manager slow 1900", "other application takes the lock",
      "commands 1"}},
    {"ReopenAfterBlip", {"instrument drops", "commands 1", "instrument back", "reopen", "commands 1"}},
    {"RebootEventAfterBlip",
     {"instrument drops", "commands 1", "instrument back", "instrument reboots", "commands 1"}},
    {"CommandDuringDownload", {"download with 1 commands", "commands 1"}},
    {"InitialiseDuringFailingReconnect",
     {"instrument drops", "initialise while 1 commands run", "instrument back", "commands 1"}},
    {"HealAfterRestart", {"manager stop", "manager start", "heal and check"}},
    {"HelloButNoLock",
     {"manager stop", "manager start", "manager answers all but locks", "status thread runs 4 cycles",
      "status thread runs 3 cycles"}},
    {"SilentWhileLinked", {"manager silent", "status pass"}},
    {"OutageStatusPasses", {"manager stop", "status pass", "status pass", "status pass", "status pass"}},
};

class LinkReplayTest : public testsupport::ZevaTest, public testing::WithParamInterface<Replay> {};

TEST_P(LinkReplayTest, KeepsTheLinksInvariants) {
  const linkseq::Outcome o = linkseq::replay(GetParam().steps, tempDir());
  EXPECT_FALSE(o.failed()) << o.report();
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkReplayTest, testing::ValuesIn(kReplays),
                         [](const testing::TestParamInfo<Replay>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
