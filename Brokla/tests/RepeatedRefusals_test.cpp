// Lock refusals that repeat are said once and counted; whatever else the asker does, or an
// answer that changes, says the count at once, and nothing the asker was told goes unsaid.
#include "RepeatedRefusals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The two applications used in the sequences; Name maps kA to "A" and any other owner to "B".
constexpr LockOwner kA = 1;
constexpr LockOwner kB = 2;

// One thing an application does: 'E' an enumeration (variant: which list), 'R' a lock
// request refused (variant: which answer), 'G' one granted, 'O' another request, 'X' its
// end; 'Z' the service's end.
struct Step {
  // Holds one of the letters 'E', 'R', 'G', 'O', 'X' or 'Z'.
  char kind;
  // With these defaults, a bare {'E'} is an enumeration of list 1 by A.
  LockOwner asker = kA;
  int variant = 1;
};

// One parameterized case: the steps to feed in and the exact log lines expected.
struct Case {
  const char* what;
  std::vector<Step> steps;
  // Expected log lines; the timestamp in a count line is written as "T".
  std::vector<std::string> lines;  // what the log says, the count line's time as "T"
};
// googletest calls this to print the parameter, so a failure is labelled with the case's text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

std::string Name(LockOwner asker) { return asker == kA ? "A" : "B"; }
// The two lines an enumeration logs; a different variant gives a different "list N", which counts
// as another list.
std::vector<std::string> Listing(LockOwner asker, int variant) {
  return {"enumeration " + Name(asker), "list " + std::to_string(variant)};
}
// Builds the expected count line. A is pid 100 on channel 0 and B is pid 200 on channel 1,
// matching the Asker the test builds. For example, Counted(kA, 2, kEach) ends with "2 more times
// since T, each after the same enumeration.".
std::string Counted(LockOwner asker, int times, const std::string& rest = "") {
  return "Refused the same LOCK Request from Application (pid=" + std::string(asker == kA ? "100" : "200") +
         ", msg channel " + std::string(asker == kA ? "0" : "1") + ") for instrument id=1 (SN: A1) " +
         std::to_string(times) + " more times since T" + rest + ".";
}
const std::string kEach = ", each after the same enumeration";

class RepeatedRefusalsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RepeatedRefusalsTest, SaysTheFirstInFullAndCountsTheRepeats) {
  std::vector<std::string> said;
  // The sink masks the "yy-mm-dd hh:mm:ss" style time after "since" as "T", so expected lines do
  // not depend on the clock; the regex is static, so it is built once.
  CRepeatedRefusals refusals([&](const std::string& line) {
    static const std::regex kTime("since \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    said.push_back(std::regex_replace(line, kTime, "since T"));
  });
  for (const Step& s : GetParam().steps) {
    const CRepeatedRefusals::Asker who{s.asker == kA ? 100 : 200, s.asker == kA ? 0 : 1};
    CRepeatedRefusals::Answer answer;
    answer.id = 1;
    answer.operation = 1;
    answer.found = true;
    // A refusal leaves before equal to after, and the variant tells answers apart; 'G' raises
    // after by one.
    answer.before = answer.after = s.variant;
    answer.holder = 7;
    const std::string lock = "LOCK " + Name(s.asker);
    switch (s.kind) {
      case 'E':
        refusals.Enumeration(s.asker, Listing(s.asker, s.variant));
        break;
      case 'R':
        // The flag is true for a refusal and false in the 'G' branch; the last argument is the
        // full text a first refusal logs.
        refusals.Lock(s.asker, who, answer, true, "instrument id=1 (SN: A1)",
                      {lock, "refused " + Name(s.asker) + " " + std::to_string(s.variant)});
        break;
      case 'G':
        answer.after = answer.before + 1;
        refusals.Lock(s.asker, who, answer, false, "instrument id=1 (SN: A1)", {lock, "granted"});
        break;
      case 'O':
        refusals.Other(s.asker);
        break;
      case 'X':
        refusals.Ended(s.asker);
        break;
      case 'Z':
        refusals.EndAll();
        break;
    }
  }
  // Compares the whole log in order, so a line that is missing, extra or out of order fails the
  // case.
  EXPECT_THAT(said, testing::ElementsAreArray(GetParam().lines));
}

// In the first case, the first refusal is logged in full and the next two are counted as 2, and
// the grant writes that count before its own lines.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RepeatedRefusalsTest,
    ::testing::Values(
        Case{
            "a refusal after the same list, again and again, is counted until the lock is granted",
            {{'E'}, {'R'}, {'E'}, {'R'}, {'E'}, {'R'}, {'G'}},
            {"enumeration A", "list 1", "LOCK A", "refused A 1", Counted(kA, 2, kEach), "LOCK A", "granted"}},
        Case{"refusals without a list between them are counted alike, and said at the asker's end",
             {{'R'}, {'R'}, {'R'}, {'X'}},
             {"LOCK A", "refused A 1", Counted(kA, 2)}},
        Case{"the count says how many came after a list",
             {{'E'}, {'R'}, {'R'}, {'E'}, {'R'}, {'X'}},
             {"enumeration A", "list 1", "LOCK A", "refused A 1",
              Counted(kA, 2, ", 1 of them after the same enumeration")}},
        Case{"another list ends the count at once",
             {{'E'}, {'R'}, {'E'}, {'R'}, {'E', kA, 2}},
             {"enumeration A", "list 1", "LOCK A", "refused A 1", Counted(kA, 1, kEach), "enumeration A",
              "list 2"}},
        Case{"a list that no refusal followed is said after the count when the asker does something else",
             {{'E'}, {'R'}, {'E'}, {'R'}, {'E'}, {'O'}},
             {"enumeration A", "list 1", "LOCK A", "refused A 1", Counted(kA, 1, kEach), "enumeration A",
              "list 1"}},
        Case{"another answer is said in full, after the list that came before it",
             {{'E'}, {'R'}, {'E'}, {'R', kA, 2}, {'R', kA, 2}, {'X'}},
             {"enumeration A", "list 1", "LOCK A", "refused A 1", "enumeration A", "list 1", "LOCK A",
              "refused A 2", Counted(kA, 1)}},
        Case{"two applications taking turns are counted each",
             {{'E', kA},
              {'R', kA},
              {'E', kB},
              {'R', kB},
              {'E', kA},
              {'R', kA},
              {'E', kB},
              {'R', kB},
              {'X', kA},
              {'Z'}},
             {"enumeration A", "list 1", "LOCK A", "refused A 1", "enumeration B", "list 1", "LOCK B",
              "refused B 1", Counted(kA, 1, kEach), Counted(kB, 1, kEach)}},
        Case{"nothing repeated, nothing counted",
             {{'E'}, {'R'}, {'O'}, {'E'}, {'G'}, {'X'}},
             {"enumeration A", "list 1", "LOCK A", "refused A 1", "enumeration A", "list 1", "LOCK A",
              "granted"}}));

}  // namespace
