// The registry of live connections: housekeeping cuts a connection past its
// close deadline and closes one silent beyond its limit (MQTT 5 with a
// reason, older versions without a word); close() asks every connection to
// go, cuts those that stay past the grace, and returns only once all are gone.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core_parts.hpp"
#include "mqtt/core/connection_registry.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using test::RecordingConnection;

// Each row sets one connection's clocks, runs housekeeping at nowMs and lists the outcome. No row
// is both cut and closed for keep alive, since a connection gets one treatment or the other.
struct OverdueCase {
  const char* name;
  ProtocolVersion version;
  std::int64_t closeDeadlineMs;  // 0: not asked to close
  std::int64_t idleLimitMs;      // 0: never idle
  std::int64_t lastActivityMs;
  std::int64_t nowMs;
  bool cut;
  bool closedForKeepAlive;
  // Closing a V5 connection for silence sets its limit to 0, which means never idle, so later
  // rounds pass it by. In every other row the limit stays as it was.
  std::int64_t idleLimitAfterMs;
};

// Silence is nowMs minus lastActivityMs: 2500 - 1000 = 1500 reaches the limit and counts as
// overdue, while 2000 - 1000 = 1000 does not. A deadline also counts when just reached: 5000 at
// 5000 cuts, 5001 does not. In the last row both are overdue, and the deadline wins: the
// connection is cut, gets no reason and keeps its limit.
const OverdueCase kOverdueCases[] = {
    {"active", ProtocolVersion::V5, 0, 1500, 1000, 2000, false, false, 1500},
    {"silent at its limit, MQTT 5", ProtocolVersion::V5, 0, 1500, 1000, 2500, false, true, 0},
    {"silent beyond its limit, MQTT 5", ProtocolVersion::V5, 0, 1500, 1000, 9000, false, true, 0},
    {"silent beyond its limit, MQTT 3.1.1", ProtocolVersion::V311, 0, 1500, 1000, 9000, true, false, 1500},
    {"no limit, silent for long", ProtocolVersion::V311, 0, 0, 1000, 900000, false, false, 0},
    {"close deadline reached", ProtocolVersion::V5, 5000, 0, 4900, 5000, true, false, 0},
    {"close deadline ahead", ProtocolVersion::V5, 5001, 0, 4900, 5000, false, false, 0},
    {"close deadline passed while silent", ProtocolVersion::V5, 5000, 1000, 1000, 6000, true, false, 1000},
};

TEST(ConnectionRegistry, ClosesWhatIsOverdue) {
  for (const auto& c : kOverdueCases) {
    SCOPED_TRACE(c.name);
    ConnectionRegistry registry;
    // With no registry the connection only records and does not remove itself, so it is still
    // registered when the second round runs.
    auto connection = std::make_shared<RecordingConnection>(nullptr, c.version);
    connection->clocks().closeDeadlineMs = c.closeDeadlineMs;
    connection->clocks().idleLimitMs = c.idleLimitMs;
    connection->clocks().lastActivityMs = c.lastActivityMs;
    registry.add(connection);

    registry.closeOverdue(c.nowMs);

    EXPECT_EQ(connection->aborts(), c.cut ? 1 : 0);
    const auto reasons = connection->closeReasons();
    // The empty vector has to name its element type, as there is no element to deduce it from.
    EXPECT_EQ(reasons, c.closedForKeepAlive ? std::vector{ReasonCode::KeepAliveTimeout} : std::vector<ReasonCode>{});
    EXPECT_EQ(connection->clocks().idleLimitMs.load(), c.idleLimitAfterMs);
    // A V5 connection told of its timeout is not told again on the next round.
    registry.closeOverdue(c.nowMs + 1);
    // A second KeepAliveTimeout would raise the size from 1 to 2.
    EXPECT_EQ(connection->closeReasons().size(), reasons.size());
  }
}

// These connections call remove() from inside requestClose() or abort(), so the registry has to
// cope with entries leaving while it is still closing the others.
TEST(ConnectionRegistry, CloseAllAsksThenCutsAndWaitsForEveryConnection) {
  struct Case {
    const char* name;
    std::vector<bool> leaveWhenAsked;  // one entry per connection
    bool waitsOutTheGrace;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"all leave when asked", {true, true, true}, false},
      {"one stays until cut", {true, false, true}, true},
  };
  constexpr auto kGrace = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRegistry registry;
    std::vector<std::shared_ptr<RecordingConnection>> connections;
    for (bool leaves : c.leaveWhenAsked) {
      // The test keeps its own reference, so the records can still be read after the connection
      // has left the registry.
      connections.push_back(std::make_shared<RecordingConnection>(&registry, ProtocolVersion::V5, leaves));
      registry.add(connections.back());
    }
    // The steady clock keeps changes of the wall clock out of the measured time.
    const auto start = std::chrono::steady_clock::now();
    registry.closeAll(kGrace);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(registry.count(), 0u);
    // This checks both directions: a connection that stays gets the full 200 ms before the cut,
    // and when all have left, or none was there, the call returns without waiting the grace out.
    EXPECT_EQ(took >= kGrace, c.waitsOutTheGrace);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // The connection that stays is asked as well, once, before it is cut.
      EXPECT_EQ(connections[i]->closeReasons(), std::vector{ReasonCode::ServerShuttingDown}) << i;
      EXPECT_EQ(connections[i]->aborts(), c.leaveWhenAsked[i] ? 0 : 1) << i;
    }
  }
}

TEST(ConnectionRegistry, CloseAllWaitsForAConnectionThatEndsLater) {
  // Cut, a connection may still take a while to end (its task runs on a
  // network thread); close() must not return before it has.
  ConnectionRegistry registry;
  struct Lingering : test::RecordingConnection {
    using RecordingConnection::RecordingConnection;
    // The override only raises the flag and removes nothing, so the registry stays occupied until
    // networkThread calls remove().
    void abort() override { cut = true; }
    std::atomic<bool> cut{false};
  };
  auto connection = std::make_shared<Lingering>(nullptr, ProtocolVersion::V311);
  registry.add(connection);
  std::atomic<bool> ended{false};
  std::thread networkThread([&] {
    while (!connection->cut) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);
    // The flag is set before remove(), because the removal is what lets closeAll() return. In the
    // other order the test could read ended while it is still false.
    ended = true;
    registry.remove(connection.get());
  });
  // The cut comes after about 10 ms and the end at least 150 ms after that, so returning right
  // after the cut would leave ended false.
  registry.closeAll(10ms);
  EXPECT_TRUE(ended);
  // closeAll() may return while remove() is still finishing on the thread, which uses locals of
  // this test, so the join has to come before they are destroyed.
  networkThread.join();
}

TEST(ConnectionRegistry, CloseWhereClosesTheMatchingConnectionsOnly) {
  ConnectionRegistry registry;
  std::vector<std::shared_ptr<RecordingConnection>> connections;
  // Serial 0A appears twice to show that every match is closed, not just the first. The empty
  // string stands for a client without a certificate.
  for (const char* serial : {"0A", "0B", "0A", ""}) {
    auto connection = std::make_shared<RecordingConnection>(nullptr, ProtocolVersion::V5);
    if (*serial) connection->info().certificate = std::make_shared<const PeerCertificate>(PeerCertificate{"cn", serial});
    registry.add(connection);
    connections.push_back(std::move(connection));
  }
  // Each connection tests the order against its own info(). The predicate checks the certificate
  // pointer first because the fourth client has none to read a serial from.
  registry.closeWhere(std::make_shared<const CloseOrder>(CloseOrder{
      [](const ClientInfo& client) { return client.certificate && client.certificate->serial == "0A"; },
      ReasonCode::AdministrativeAction, "weg"}));
  const std::vector<ReasonCode> closed{ReasonCode::AdministrativeAction};
  EXPECT_EQ(connections[0]->closeReasons(), closed);
  EXPECT_TRUE(connections[1]->closeReasons().empty());
  EXPECT_EQ(connections[2]->closeReasons(), closed);
  EXPECT_TRUE(connections[3]->closeReasons().empty());
}

}  // namespace
}  // namespace mqtt
