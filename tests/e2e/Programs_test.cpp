// The waits for another process's output. They run beside the system under test, whose
// time may be a test clock that every sleep moves on (auto-advance): a wait that moved it
// would let the run's own time-outs pass in milliseconds of real time.
#include "Programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "testsupport/TestEnv.h"

namespace e2e_test {
namespace {

class ProgramsTest : public testsupport::ZevaTest {};

TEST_F(ProgramsTest, AWaitForAnotherProcessLeavesTheTestClockWhereItIs) {
  auto clock = std::make_shared<platform::ManualClock>();
  clock->setAutoAdvance(true);
  const platform::ScopedClock installed(clock);

  const std::string file = tempDir() + "/other.log";
  testsupport::writeFile(file, "something else\n");
  // A program that says nothing until it is killed (when its object goes).
  Program quiet("quiet", {"/bin/sleep", "60"}, tempDir());
  ASSERT_TRUE(quiet.Started());

  struct Case {
    const char* name;
    std::function<bool()> wait;
  };
  const Case cases[] = {
      {"a file", [&] { return WaitForText(file, "never written", 1, 100ms); }},
      {"a program's output", [&] { return quiet.WaitForOutput("never said", 1, 100ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::SteadyTime before = clock->steadyNow();
    EXPECT_FALSE(c.wait());
    const auto moved = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steadyNow() - before);
    EXPECT_EQ(moved.count(), 0) << "ms by which the wait moved the test clock";
  }
}

}  // namespace
}  // namespace e2e_test
