// CONNECT: the login, the session and the CONNACK.
#include <algorithm>
#include <chrono>
#include <vector>

#include "mqtt/net/client_ending.hpp"
#include "mqtt/net/packet_handlers.hpp"
#include "mqtt/protocol/keepalive.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

std::string_view versionText(ProtocolVersion version) {
  switch (version) {
    case ProtocolVersion::V31:
      return "3.1";
    case ProtocolVersion::V311:
      return "3.1.1";
    case ProtocolVersion::V5:
      return "5";
  }
  return "?";
}

// `veto`: the reason a veto hook gave; such a refusal counts as one for the
// client's certificate.
void refuseConnect(ClientContext& client, ReasonCode reason, const std::string& clientID,
                   const std::optional<std::string>& username, const std::string* veto = nullptr) {
  // The user name of a refused login is not logged: a password typed into
  // the user name field would otherwise end up in the log in the clear.
  std::vector<base::Field> fields{
      {"client", clientID}, {"listener", client.info->listener}, {"remote", client.info->remote}};
  fields.emplace_back("mitBenutzername", username.has_value());
  fields.emplace_back("grund", static_cast<int>(reason));
  if (veto) {
    if (const auto& certificate = client.info->certificate) {
      fields.emplace_back("zertifikat", certificate->commonName);
      fields.emplace_back("seriennummer", certificate->serial);
    }
    fields.emplace_back("ursache", *veto);
  }
  client.core.log().log(base::Level::Warn, "Anmeldung abgelehnt", fields);
  if (veto) {
    countRefusal(client, &ListenerStats::refusedCertificate);
  } else if (reason == ReasonCode::NotAuthorized || reason == ReasonCode::BadUserNameOrPassword) {
    countRefusal(client, &ListenerStats::refusedLogin);
  } else if (reason != ReasonCode::ServerUnavailable) {
    countRefusal(client, &ListenerStats::refusedProtocol);
  }
  Connack refusal;
  refusal.reason = reason;
  client.out.reply(refusal);
  client.out.closeAfter({}, false);
  client.ending = true;
}

}  // namespace

asio::awaitable<bool> handleConnect(ClientContext& client, Connect& connect) {
  if (client.connected || client.connecting) {
    // A second CONNECT is a protocol violation [MQTT-3.1.0-2].
    protocolError(client, ReasonCode::ProtocolError, "zweites CONNECT");
    co_return false;
  }
  client.connecting = true;
  client.version = connect.version;
  const std::uint32_t maximumPacketSize = client.core.options().maximumPacketSize;
  client.reader.connected(client.version, maximumPacketSize ? maximumPacketSize : kMaxRemainingLength);
  const bool v5 = client.version == ProtocolVersion::V5;

  if (v5 && connect.properties.authenticationMethod) {
    // Enhanced authentication is not offered [MQTT-4.12.0-1].
    refuseConnect(client, ReasonCode::BadAuthenticationMethod, connect.clientID, connect.username);
    co_return false;
  }
  if (client.core.closing()) {
    refuseConnect(client, ReasonCode::ServerUnavailable, connect.clientID, connect.username);
    co_return false;
  }

  bool assigned = false;
  if (connect.clientID.empty()) {
    // MQTT 3.1 needs an identifier; 3.1.1 assigns one only for a clean
    // session [MQTT-3.1.3-7] [MQTT-3.1.3-8]; MQTT 5 always assigns and says
    // which [MQTT-3.2.2-16].
    if (client.version == ProtocolVersion::V31 || (client.version == ProtocolVersion::V311 && !connect.cleanStart)) {
      refuseConnect(client, ReasonCode::ClientIdentifierNotValid, connect.clientID, connect.username);
      co_return false;
    }
    connect.clientID = client.core.assignClientID();
    assigned = true;
  }

  // What the login hook sees; shared, unchanged, once the client is in.
  client.info->id = connect.clientID;
  client.info->version = client.version;
  client.info->username = connect.username;

  const ClientInfo* info = client.info.get();
  const bool accepted = co_await client.core.authenticate(info, connect);
  if (!accepted) {
    // 3.1/3.1.1 "not authorized" (5); MQTT 5 "bad user name or password".
    refuseConnect(client, v5 ? ReasonCode::BadUserNameOrPassword : ReasonCode::NotAuthorized, connect.clientID,
                  connect.username);
    co_return false;
  }
  if (client.stopped || client.ending || client.core.closing()) co_return false;
  if (const auto veto = client.core.connectVeto(*info)) {
    // 3.1/3.1.1 "not authorized" (5), MQTT 5 0x87.
    refuseConnect(client, ReasonCode::NotAuthorized, connect.clientID, connect.username, &*veto);
    co_return false;
  }

  if (connect.will) client.will = std::make_unique<Will>(std::move(*connect.will));
  if (v5) client.clientMaximumPacketSize = connect.properties.maximumPacketSize.value_or(0);
  if (v5) client.clientTopicAliasMaximum = connect.properties.topicAliasMaximum.value_or(0);

  std::uint32_t expiry = 0;
  if (v5) {
    expiry = std::min(connect.properties.sessionExpiryInterval.value_or(0), client.core.options().maxSessionExpiry);
  } else if (!connect.cleanStart) {
    expiry = Session::kNeverExpires;
  }
  std::size_t sendQuota = client.core.options().maxInflightMessages;
  if (v5 && connect.properties.receiveMaximum) sendQuota = *connect.properties.receiveMaximum;

  auto opened = client.core.openSession(client.info->id, connect.cleanStart, client.out.link(), client.info);
  client.session = opened.session;
  client.session->setExpiryInterval(expiry);
  if (auto delayed = client.core.takeDelayedWill(client.info->id)) {
    // The client is back before its will was due: resuming the session
    // cancels the will, a clean start has ended the session and sends it
    // now [MQTT-3.1.3-9].
    if (!opened.present) client.core.publishWill(*delayed->client, std::move(delayed->will));
  }
  if (opened.previous) {
    client.core.log().info(
        "Sitzung übernommen",
        {{"client", client.info->id}, {"listener", client.info->listener}, {"remote", client.info->remote}});
    // The connection that held the identifier is closed [MQTT-3.1.4-3].
    opened.previous->requestClose(ReasonCode::SessionTakenOver);
  }

  const std::uint16_t keepAlive = connect.keepAlive;
  client.clocks.idleLimitMs = keepAlive == 0 ? 0 : std::chrono::milliseconds(keepAliveLimit(keepAlive)).count();
  client.clocks.lastActivityMs = steadyMillis();
  client.connected = true;

  Connack ack;
  ack.sessionPresent = opened.present;  // never after a clean start [MQTT-3.2.2-2]
  if (v5) {
    const auto& o = client.core.options();
    ack.properties.receiveMaximum = o.receiveMaximum;
    ack.properties.topicAliasMaximum = o.topicAliasMaximum;
    if (o.maximumQoS < 2) ack.properties.maximumQoS = o.maximumQoS;
    ack.properties.retainAvailable = o.retainAvailable ? 1 : 0;
    ack.properties.wildcardSubscriptionAvailable = o.wildcardSubscriptionAvailable ? 1 : 0;
    ack.properties.sharedSubscriptionAvailable = o.sharedSubscriptionAvailable ? 1 : 0;
    ack.properties.subscriptionIdentifierAvailable = o.subscriptionIdentifiersAvailable ? 1 : 0;
    if (o.maximumPacketSize) ack.properties.maximumPacketSize = o.maximumPacketSize;
    if (assigned) ack.properties.assignedClientIdentifier = client.info->id;
    if (connect.properties.sessionExpiryInterval && *connect.properties.sessionExpiryInterval != expiry)
      ack.properties.sessionExpiryInterval = expiry;
  }
  client.out.reply(ack);
  client.session->ready(client.self(), sendQuota);

  base::countOne(client.listenerStats.accepted);
  auto& stats = client.core.stats();
  auto now = ++stats.clientsConnected;
  ++stats.clientsTotal;
  auto max = stats.clientsMaximum.load();
  while (now > max && !stats.clientsMaximum.compare_exchange_weak(max, now)) {
  }
  client.core.log().info("Client verbunden", {{"client", client.info->id},
                                              {"listener", client.info->listener},
                                              {"remote", client.info->remote},
                                              {"protokoll", versionText(client.version)},
                                              {"sitzungVorhanden", opened.present}});
  co_return true;
}

}  // namespace mqtt
