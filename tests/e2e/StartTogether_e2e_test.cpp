// The connection manager and a simulated instrument that asks for its port, started
// together again and again as the demo starts them, with the manager's identify broadcast
// reaching the instrument. Whichever of them is first to listen, the instrument comes up on
// the port the manager hands out, and the manager lists it with that port.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "BroklaProtocol/BroklaAppMessage.h"
#include "Programs.h"
#include "platform/localpipe.h"
#include "platform/net.h"
#include "testsupport/TestEnv.h"

namespace e2e_test {
namespace {

using platform::localpipe::Pipe;

constexpr std::uint32_t kInstrumentAddress = 0x7F000002;

std::optional<CBroklaAppMessage> Request(Pipe& pipe, int type, const std::vector<std::uint8_t>& data) {
  CBroklaAppMessage m;
  m.SetType(type);
  m.SetData(0, data.data(), static_cast<int>(data.size()));
  m.SetDataLength(static_cast<int>(data.size()));
  if (!pipe.write(m.GetWire(), 5s)) return std::nullopt;
  std::vector<std::uint8_t> buffer(1024);
  const auto r = pipe.read(buffer, 10s);
  CBroklaAppMessage reply;
  if (!r.ok() || !reply.Assign({buffer.data(), r.size}) || reply.GetType() != type) return std::nullopt;
  return reply;
}

// The ports the manager lists the instrument at `address` with, as an application asks.
std::vector<std::uint16_t> ListedPorts(std::uint32_t address) {
  Pipe pipe = Pipe::connect(brokla::kAppPipe, 5s);
  const auto pid = static_cast<std::uint32_t>(platform::localpipe::currentProcessId());
  const std::vector<std::uint8_t> hello{static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                        static_cast<std::uint8_t>(pid >> 16),
                                        static_cast<std::uint8_t>(pid >> 24)};
  std::vector<std::uint16_t> ports;
  if (!pipe.isOpen() || !Request(pipe, brokla::kMsgHello, hello)) return ports;
  const auto listing = Request(pipe, brokla::kMsgEnumerate, {});
  if (!listing) return ports;
  for (int at = 0; at + brokla::kInstrumentEntrySize <= listing->GetDataLength();
       at += brokla::kInstrumentEntrySize)
    if (const auto e = brokla::ParseInstrumentEntry(
            listing->GetWire().subspan(static_cast<std::size_t>(2 + at), brokla::kInstrumentEntrySize));
        e && e->address == address)
      ports.push_back(e->port);
  return ports;
}

class StartTogetherTest : public testsupport::ZevaTest {};

TEST_F(StartTogetherTest, TheInstrumentComesUpOnTheListedPortWhicheverStartsFirst) {
  // As in the demo: the identify broadcast goes to the instrument's address.
  const std::string log = Daemon::Prepare(tempDir(), tempDir() + "/install", kInstrumentAddress);
  constexpr int kStarts = 36;
  for (int start = 0; start < kStarts; ++start) {
    // Half the starts the instrument first (its announcement goes out before the manager
    // listens), half the manager first with the instrument right behind it.
    const bool instrumentFirst = start % 2 == 0;
    SCOPED_TRACE("start " + std::to_string(start + 1) +
                 (instrumentFirst ? ", instrument first" : ", manager first"));
    std::optional<Instrument> instrument;
    std::optional<Program> manager;
    const auto startInstrument = [&] {
      instrument.emplace(ZEVASIM_PROGRAM, tempDir(), "127.0.0.2", "ZS000201", std::vector<std::string>{});
    };
    if (instrumentFirst) startInstrument();
    manager.emplace("brokla", std::vector<std::string>{BROKLA_PROGRAM}, tempDir());
    if (!instrumentFirst) startInstrument();

    const auto serving = instrument->WaitServing();
    ASSERT_TRUE(serving) << instrument->program().Out() << instrument->program().Err()
                         << testsupport::readFile(log);
    std::smatch m;
    const std::string out = instrument->program().Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("port ([0-9]+) assigned"))) << out;
    EXPECT_EQ(std::stoi(m[1].str()), *serving) << out;
    EXPECT_EQ(ListedPorts(kInstrumentAddress), std::vector<std::uint16_t>{*serving})
        << testsupport::readFile(log);

    ASSERT_EQ(instrument->program().Stop(), 0) << instrument->program().Err();
    ASSERT_EQ(manager->Stop(), 0) << manager->Err();
  }
}

}  // namespace
}  // namespace e2e_test
