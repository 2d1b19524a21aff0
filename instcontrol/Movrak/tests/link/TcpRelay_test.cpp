// The relay the generated sequences put in front of the simulated instrument: what it does
// to connections is what the sequences take for the network's faults.
#include "TcpRelay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"

namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

class RelayTest : public testing::Test {
 protected:
  RelayTest() {
    (void)target_.setReuseAddress(true);
    if (!target_.bind({net::kLoopbackAddress, 0}) || !target_.listen(8)) ADD_FAILURE() << "no target";
    relay_ = std::make_unique<TcpRelay>(target_.localEndpoint()->port);
  }

  net::Socket connect(std::uint16_t port) {
    net::Socket s = net::Socket::create(net::Socket::Type::stream);
    if (!s.connect({net::kLoopbackAddress, port}, 5s)) return {};
    return s;
  }
  net::Socket connectThrough() { return connect(relay_->port()); }
  net::Socket accept() { return target_.accept(10s); }

  static void send(net::Socket& s, const std::string& text) {
    ASSERT_TRUE(s.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 5s).ok());
  }
  // Exactly `n` bytes, or what came before the end or the time-out.
  static std::string receive(net::Socket& s, std::size_t n) {
    std::string got;
    while (got.size() < n) {
      std::vector<std::uint8_t> buffer(n - got.size());
      const net::IoResult r = s.receive(buffer, 10s);
      if (!r.ok() || r.bytes == 0) break;
      got.append(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
    }
    return got;
  }
  // The end of the stream comes (bounded).
  static bool ends(net::Socket& s) {
    std::uint8_t byte = 0;
    const net::IoResult r = s.receive({&byte, 1}, 10s);
    return !r.ok() ? r.error != net::WSAETIMEDOUT : r.bytes == 0;
  }

  net::Socket target_ = net::Socket::create(net::Socket::Type::stream);
  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(RelayTest, ForwardsBothWaysUntilDroppedAndAgainOnceBackOrMoved) {
  const std::uint16_t port = relay_->port();
  net::Socket client = connectThrough();
  ASSERT_TRUE(client.valid());
  net::Socket served = accept();
  ASSERT_TRUE(served.valid());
  send(client, "peek 0");
  EXPECT_EQ(receive(served, 6), "peek 0");
  send(served, "00,00");
  EXPECT_EQ(receive(client, 5), "00,00");

  // Dropped: both sides see their connection end, and nobody can connect.
  relay_->drop();
  EXPECT_TRUE(ends(client));
  EXPECT_TRUE(ends(served));
  EXPECT_FALSE(relay_->listening());
  EXPECT_FALSE(connectThrough().valid());
  EXPECT_TRUE(relay_->waitForNoConnections());

  ASSERT_TRUE(relay_->back());
  EXPECT_EQ(relay_->port(), port);
  client = connectThrough();
  ASSERT_TRUE(client.valid());
  served = accept();
  send(client, "again");
  EXPECT_EQ(receive(served, 5), "again");

  // Moved: the old port refuses, the new one forwards.
  ASSERT_TRUE(relay_->moveToNewPort());
  EXPECT_NE(relay_->port(), port);
  EXPECT_TRUE(ends(client));
  EXPECT_FALSE(connect(port).valid());
  client = connectThrough();
  ASSERT_TRUE(client.valid());
  served = accept();
  send(client, "moved");
  EXPECT_EQ(receive(served, 5), "moved");
  ASSERT_TRUE(relay_->moveTo(port));
  EXPECT_TRUE(connectThrough().valid());
}

TEST_F(RelayTest, HangingTakesBytesAndConnectionsButDeliversNothing) {
  net::Socket client = connectThrough();
  ASSERT_TRUE(client.valid());
  net::Socket served = accept();
  ASSERT_TRUE(served.valid());
  relay_->hang();
  send(client, "lost");
  send(served, "gone");
  ASSERT_TRUE(relay_->waitForBytesHeld(8));
  // A new connection is taken, and hangs too; giving it up still reaches the target.
  net::Socket second = connectThrough();
  ASSERT_TRUE(second.valid());
  net::Socket servedSecond = accept();
  ASSERT_TRUE(servedSecond.valid());
  send(second, "held");
  ASSERT_TRUE(relay_->waitForBytesHeld(12));
  second.close();
  EXPECT_TRUE(ends(servedSecond));

  // What was held stays lost; what comes now is forwarded.
  relay_->resume();
  send(client, "after");
  EXPECT_EQ(receive(served, 5), "after");
  send(served, "reply");
  EXPECT_EQ(receive(client, 5), "reply");
  EXPECT_EQ(relay_->bytesHeld(), 12u);

  // The client's close reaches the target, and the connection goes once the target closes.
  client.close();
  EXPECT_TRUE(ends(served));
  served.close();
  servedSecond.close();
  EXPECT_TRUE(relay_->waitForNoConnections());
  EXPECT_EQ(relay_->accepted(), 2);
}

}  // namespace
