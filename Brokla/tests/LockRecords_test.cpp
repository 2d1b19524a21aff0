// The lock file (written, read back, malformed) and the locks a restarted service holds
// for their holders: who is refused, who gets it, and when the hold ends.
#include "LockRecords.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <list>
#include <memory>
#include <ostream>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testsupport/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using Verdict = CLockReservations::Verdict;
using Why = CLockReservations::Dropped::Why;

int SelfPid() { return static_cast<int>(::getpid()); }
std::uint64_t SelfStart() { return platform::process::startTime(SelfPid()).value(); }

// ---------------------------------------------------------------------------------------
// The file

class LockFileTest : public testsupport::ZevaTest {};

TEST_F(LockFileTest, RecordsAreWrittenAndReadBackWhole) {
  const std::vector<LockRecord> records = {
      {"ZS000101", 0x7F000002, 4000, 1234, 987654321, 1},
      // Blanks, '%', '=', control and non-ASCII bytes would break a field unless escaped.
      {"A B%=\t\xE9z", 0x0A000005, 65535, 2147483647, 18446744073709551615ull, 127},
      {"", 0x7F000003, 0, 1, 0, 3},  // no serial number: the address is the key
      {std::string(31, 'S'), 0xFFFFFFFF, 1, 99, 5, 2},
  };
  const std::string path = tempDir() + "/brokla-locks";
  ASSERT_TRUE(WriteLockFile(path, records));
  EXPECT_EQ(ReadLockFile(path), records);
  EXPECT_EQ(ParseLockRecords(FormatLockRecords({})), std::vector<LockRecord>{});
  // Written again: the file holds what holds now, not what it held before.
  ASSERT_TRUE(WriteLockFile(path, {records[2]}));
  EXPECT_EQ(ReadLockFile(path), std::vector<LockRecord>{records[2]});
  // Nothing held: no file is left behind.
  ASSERT_TRUE(WriteLockFile(path, {}));
  EXPECT_FALSE(platform::fileExists(path));
  EXPECT_TRUE(WriteLockFile(path, {}));
  // A missing file is no lock at all.
  EXPECT_TRUE(ReadLockFile(tempDir() + "/none").empty());
  // The runtime folder is where the service keeps it.
  EXPECT_EQ(LockFilePath(), runtimeDir() + "/brokla-locks");
}

struct Malformed {
  const char* what;
  std::string text;
};
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.what; }

class MalformedLockFileTest : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedLockFileTest, IsNotTrusted) {
  std::string problem;
  EXPECT_FALSE(ParseLockRecords(GetParam().text, &problem).has_value());
  EXPECT_FALSE(problem.empty());
}

const std::string kGood = "=ZS1 7F000002 4000 1234 99 1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedLockFileTest,
    testing::Values(
        Malformed{"empty", ""}, Malformed{"another file", "hello\n"},
        Malformed{"no count", "brokla-locks 1\n"}, Malformed{"another version", "brokla-locks 2 0\n"},
        Malformed{"count not a number", "brokla-locks 1 x\n"},
        Malformed{"cut at a line end", "brokla-locks 1 2\n" + kGood},
        Malformed{"cut inside a line", "brokla-locks 1 1\n=ZS1 7F000002 4000 12"},
        Malformed{"header without line end", "brokla-locks 1 0"},
        Malformed{"more records than counted", "brokla-locks 1 1\n" + kGood + kGood},
        Malformed{"a record too many fields", "brokla-locks 1 1\n=ZS1 7F000002 4000 1234 99 1 1\n"},
        Malformed{"a record too few fields", "brokla-locks 1 1\n=ZS1 7F000002 4000 1234 99\n"},
        Malformed{"two blanks", "brokla-locks 1 1\n=ZS1  7F000002 4000 1234 99 1\n"},
        Malformed{"serial without its mark", "brokla-locks 1 1\nZS1 7F000002 4000 1234 99 1\n"},
        Malformed{"serial escape cut", "brokla-locks 1 1\n=ZS%4 7F000002 4000 1234 99 1\n"},
        Malformed{"serial escape not hex", "brokla-locks 1 1\n=ZS%G1 7F000002 4000 1234 99 1\n"},
        Malformed{"serial with NUL", "brokla-locks 1 1\n=ZS%00 7F000002 4000 1234 99 1\n"},
        Malformed{"serial too long",
                  "brokla-locks 1 1\n=" + std::string(32, 'S') + " 7F000002 4000 1234 99 1\n"},
        Malformed{"address short", "brokla-locks 1 1\n=ZS1 7F00002 4000 1234 99 1\n"},
        Malformed{"address not hex", "brokla-locks 1 1\n=ZS1 7F00000Z 4000 1234 99 1\n"},
        Malformed{"port too big", "brokla-locks 1 1\n=ZS1 7F000002 65536 1234 99 1\n"},
        Malformed{"port negative", "brokla-locks 1 1\n=ZS1 7F000002 -1 1234 99 1\n"},
        Malformed{"pid 0", "brokla-locks 1 1\n=ZS1 7F000002 4000 0 99 1\n"},
        Malformed{"pid too big", "brokla-locks 1 1\n=ZS1 7F000002 4000 2147483648 99 1\n"},
        Malformed{"start time not a number", "brokla-locks 1 1\n=ZS1 7F000002 4000 1234 9x 1\n"},
        Malformed{"start time too big", "brokla-locks 1 1\n=ZS1 7F000002 4000 1234 18446744073709551616 1\n"},
        Malformed{"count 0", "brokla-locks 1 1\n=ZS1 7F000002 4000 1234 99 0\n"},
        Malformed{"count 128", "brokla-locks 1 1\n=ZS1 7F000002 4000 1234 99 128\n"},
        Malformed{"too many records", "brokla-locks 1 4097\n"},
        Malformed{"CRLF", "brokla-locks 1 1\r\n" + kGood}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(LockFileTest, AFileThatIsNotALockFileIsIgnoredAndKept) {
  const std::string path = tempDir() + "/brokla-locks";
  testsupport::writeFile(path, "brokla-locks 1 2\n" + kGood);  // cut after its first record
  EXPECT_TRUE(ReadLockFile(path).empty());
  EXPECT_EQ(testsupport::readFile(path), "brokla-locks 1 2\n" + kGood);
}

// ---------------------------------------------------------------------------------------
// Held for their holders

class ReservationTest : public testsupport::ZevaTest {
 protected:
  ReservationTest() : clock_(std::make_shared<platform::ManualClock>()), scoped_(clock_) {}

  CBroklaInstr& list(const std::string& serial, std::uint32_t address = 0x7F000002, int port = 4000) {
    return list_.AddInstr(address, port, 1, serial, 0, 0, platform::SystemTime{});
  }
  // A process of its own that lives until the test ends (or it is killed): the other
  // application, or a holder that dies.
  platform::process::Child& other() {
    others_.push_back(platform::process::Child::spawn({"sleep", "60"}));
    EXPECT_GT(others_.back().pid(), 0);
    return others_.back();
  }
  static std::optional<std::uint64_t> startOf(const platform::process::Child& c) {
    return platform::process::startTime(c.pid());
  }

  std::shared_ptr<platform::ManualClock> clock_;
  platform::ScopedClock scoped_;
  CBroklaList list_;
  CLockReservations held_;
  std::list<platform::process::Child> others_;  // stable: tests keep references
};

TEST_F(ReservationTest, ALivingHoldersLockIsRefusedToOthersAndGrantedToItsHolder) {
  EXPECT_TRUE(held_.Load({{"ZS1", 0x7F000002, 4000, SelfPid(), SelfStart(), 2}}).empty());
  ASSERT_FALSE(held_.Empty());
  CBroklaInstr& instr = list("ZS1");
  CBroklaInstr& unrelated = list("ZS2", 0x7F000003);
  auto& b = other();

  // Both orders: the other process asks before and after the holder looked; each time it
  // is refused with the count the holder had, and the holder is not.
  for (int round = 0; round < 2; ++round) {
    const auto d = held_.Check(instr, b.pid(), startOf(b));
    EXPECT_EQ(d.verdict, Verdict::refused);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.holderPid, SelfPid());
    EXPECT_FALSE(d.dropped);
    EXPECT_EQ(held_.Check(instr, SelfPid(), SelfStart()).verdict, Verdict::holder);
  }
  // A process whose id is unknown is somebody else too.
  EXPECT_EQ(held_.Check(instr, 0, std::nullopt).verdict, Verdict::refused);
  // Another instrument is nobody's.
  EXPECT_EQ(held_.Check(unrelated, b.pid(), startOf(b)).verdict, Verdict::none);
  EXPECT_EQ(held_.Records(), (std::vector<LockRecord>{{"ZS1", 0x7F000002, 4000, SelfPid(), SelfStart(), 2}}));

  // The holder took it: from now on it is a lock like any other, nobody's to hold over.
  EXPECT_TRUE(held_.Release(instr).has_value());
  EXPECT_TRUE(held_.Empty());
  EXPECT_EQ(held_.Check(instr, b.pid(), startOf(b)).verdict, Verdict::none);
  EXPECT_FALSE(held_.Release(instr).has_value());
}

TEST_F(ReservationTest, TheGraceStartsWhenTheInstrumentIsListedAndEndsUnclaimed) {
  ASSERT_TRUE(held_.Load({{"ZS1", 0x7F000002, 4000, SelfPid(), SelfStart(), 1}}).empty());
  auto& b = other();
  // Not listed yet: nothing runs out, however long it takes.
  clock_->advance(10min);
  EXPECT_TRUE(held_.Review(list_).empty());
  EXPECT_FALSE(held_.NextDeadline());

  CBroklaInstr& instr = list("ZS1");
  const auto listedAt = platform::steadyNow();
  EXPECT_TRUE(held_.Review(list_).empty());
  EXPECT_EQ(held_.NextDeadline(), listedAt + CLockReservations::kGrace);
  clock_->advance(CLockReservations::kGrace - 1ms);
  EXPECT_TRUE(held_.Review(list_).empty());
  EXPECT_EQ(held_.Check(instr, b.pid(), startOf(b)).verdict, Verdict::refused);

  clock_->advance(1ms);
  const auto dropped = held_.Review(list_);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].why, Why::expired);
  EXPECT_EQ(dropped[0].record.serialNumber, "ZS1");
  EXPECT_TRUE(held_.Empty());
  EXPECT_EQ(held_.Check(instr, b.pid(), startOf(b)).verdict, Verdict::none);
}

TEST_F(ReservationTest, AGraceFoundOverByTheNextAskerEndsThere) {
  ASSERT_TRUE(held_.Load({{"ZS1", 0x7F000002, 4000, SelfPid(), SelfStart(), 1}}).empty());
  CBroklaInstr& instr = list("ZS1");
  auto& b = other();
  // Listed without a review: the first asker starts the grace.
  EXPECT_EQ(held_.Check(instr, b.pid(), startOf(b)).verdict, Verdict::refused);
  clock_->advance(CLockReservations::kGrace);
  const auto d = held_.Check(instr, b.pid(), startOf(b));
  EXPECT_EQ(d.verdict, Verdict::none);
  ASSERT_TRUE(d.dropped);
  EXPECT_EQ(d.dropped->why, Why::expired);
  EXPECT_TRUE(held_.Empty());
}

TEST_F(ReservationTest, AHolderThatIsGoneHoldsNothing) {
  auto& gone = other();
  const auto goneStart = startOf(gone).value();
  ASSERT_TRUE(gone.signal(SIGKILL));
  ASSERT_TRUE(gone.wait(10s).has_value());
  auto& dying = other();
  const auto dyingStart = startOf(dying).value();

  const auto dropped = held_.Load({
      {"ZS1", 0x7F000002, 4000, gone.pid(), goneStart, 1},       // ended before the start
      {"ZS2", 0x7F000003, 4000, SelfPid(), SelfStart() + 1, 1},  // its id is another process's now
      {"ZS3", 0x7F000004, 4000, dying.pid(), dyingStart, 1},     // lives, for now
      {"ZS3", 0x7F000004, 4000, SelfPid(), SelfStart(), 1},      // a second record of ZS3: not ours
  });
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].record.serialNumber, "ZS1");
  EXPECT_EQ(dropped[1].record.serialNumber, "ZS2");
  for (const auto& d : dropped) EXPECT_EQ(d.why, Why::holderGone);
  ASSERT_EQ(held_.Records().size(), 1u);
  EXPECT_EQ(held_.Records()[0].pid, dying.pid());

  // It dies while its lock is held for it: the next asker finds it gone and goes ahead,
  // long before the grace would have ended.
  CBroklaInstr& instr = list("ZS3", 0x7F000004);
  EXPECT_EQ(held_.Check(instr, SelfPid(), SelfStart()).verdict, Verdict::refused);
  ASSERT_TRUE(dying.signal(SIGKILL));
  ASSERT_TRUE(dying.wait(10s).has_value());
  const auto d = held_.Check(instr, SelfPid(), SelfStart());
  EXPECT_EQ(d.verdict, Verdict::none);
  ASSERT_TRUE(d.dropped);
  EXPECT_EQ(d.dropped->why, Why::holderGone);
  EXPECT_TRUE(held_.Empty());
}

TEST_F(ReservationTest, WithoutASerialNumberTheAddressIsTheKey) {
  ASSERT_TRUE(held_.Load({{"", 0x7F000002, 4000, SelfPid(), SelfStart(), 1}}).empty());
  auto& b = other();
  const struct {
    const char* what;
    std::string serial;
    std::uint32_t address;
    int port;
    Verdict verdict;
  } cases[] = {
      {"same address and port", "", 0x7F000002, 4000, Verdict::refused},
      {"same address, port not known yet", "", 0x7F000002, 0, Verdict::refused},
      {"same address, another port (restarted there)", "", 0x7F000002, 4001, Verdict::refused},
      {"another address", "", 0x7F000009, 4000, Verdict::none},
      {"an instrument with a serial number", "ZS1", 0x7F000002, 4000, Verdict::none},
  };
  for (const auto& c : cases) {
    CBroklaInstr instr(1, c.address, c.port, 1, c.serial);
    EXPECT_EQ(held_.Check(instr, b.pid(), startOf(b)).verdict, c.verdict) << c.what;
  }
}

}  // namespace
