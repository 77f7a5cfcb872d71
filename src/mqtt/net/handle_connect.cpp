// CONNECT: the login, the session and the CONNACK.
#include "mqtt/net/protocol_connection.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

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

}  // namespace

asio::awaitable<bool> ProtocolConnection::handleConnect(Connect& connect) {
  if (connected_ || connecting_) {
    // A second CONNECT is a protocol violation [MQTT-3.1.0-2].
    protocolError(ReasonCode::ProtocolError, "zweites CONNECT");
    co_return false;
  }
  connecting_ = true;
  version_ = connect.version;
  const std::uint32_t maximumPacketSize = core_.options().maximumPacketSize;
  reader_.connected(version_, maximumPacketSize ? maximumPacketSize : kMaxRemainingLength);
  const bool v5 = version_ == ProtocolVersion::V5;

  if (v5 && connect.properties.authenticationMethod) {
    // Enhanced authentication is not offered [MQTT-4.12.0-1].
    refuseConnect(ReasonCode::BadAuthenticationMethod, connect.clientId, connect.username);
    co_return false;
  }
  if (core_.closing()) {
    refuseConnect(ReasonCode::ServerUnavailable, connect.clientId, connect.username);
    co_return false;
  }

  bool assigned = false;
  if (connect.clientId.empty()) {
    // MQTT 3.1 needs an identifier; 3.1.1 assigns one only for a clean
    // session [MQTT-3.1.3-7] [MQTT-3.1.3-8]; MQTT 5 always assigns and says
    // which [MQTT-3.2.2-16].
    if (version_ == ProtocolVersion::V31 || (version_ == ProtocolVersion::V311 && !connect.cleanStart)) {
      refuseConnect(ReasonCode::ClientIdentifierNotValid, connect.clientId, connect.username);
      co_return false;
    }
    connect.clientId = core_.assignClientId();
    assigned = true;
  }

  // What the login hook sees; shared, unchanged, once the client is in.
  info_->id = connect.clientId;
  info_->version = version_;
  info_->username = connect.username;

  const ClientInfo* client = info_.get();
  const bool accepted = co_await core_.authenticate(client, connect);
  if (!accepted) {
    // 3.1/3.1.1 "not authorized" (5); MQTT 5 "bad user name or password".
    refuseConnect(v5 ? ReasonCode::BadUserNameOrPassword : ReasonCode::NotAuthorized, connect.clientId,
                  connect.username);
    co_return false;
  }
  if (stopped_ || ending_ || core_.closing()) co_return false;

  if (connect.will) will_ = std::make_unique<Will>(std::move(*connect.will));
  if (v5) clientMaximumPacketSize_ = connect.properties.maximumPacketSize.value_or(0);
  if (v5) clientTopicAliasMaximum_ = connect.properties.topicAliasMaximum.value_or(0);

  std::uint32_t expiry = 0;
  if (v5) {
    expiry = std::min(connect.properties.sessionExpiryInterval.value_or(0), core_.options().maxSessionExpiry);
  } else if (!connect.cleanStart) {
    expiry = Session::kNeverExpires;
  }
  std::size_t sendQuota = core_.options().maxInflightMessages;
  if (v5 && connect.properties.receiveMaximum) sendQuota = *connect.properties.receiveMaximum;

  auto opened = core_.openSession(info_->id, connect.cleanStart, asPeer(), info_);
  session_ = opened.session;
  session_->setExpiryInterval(expiry);
  if (auto delayed = core_.takeDelayedWill(info_->id)) {
    // The client is back before its will was due: resuming the session
    // cancels the will, a clean start has ended the session and sends it
    // now [MQTT-3.1.3-9].
    if (!opened.present) core_.publishWill(*delayed->client, std::move(delayed->will));
  }
  if (opened.previous) {
    core_.log().info("Sitzung übernommen",
                     {{"client", info_->id}, {"listener", info_->listener}, {"remote", info_->remote}});
    // The connection that held the identifier is closed [MQTT-3.1.4-3].
    opened.previous->requestClose(ReasonCode::SessionTakenOver);
  }

  const std::uint16_t keepAlive = connect.keepAlive;
  idleLimitMs = keepAlive == 0 ? 0 : std::chrono::milliseconds(keepAliveLimit(keepAlive)).count();
  lastActivityMs = steadyMillis();
  connected_ = true;

  Connack ack;
  ack.sessionPresent = opened.present;  // never after a clean start [MQTT-3.2.2-2]
  if (v5) {
    const auto& o = core_.options();
    ack.properties.receiveMaximum = o.receiveMaximum;
    ack.properties.topicAliasMaximum = o.topicAliasMaximum;
    if (o.maximumQoS < 2) ack.properties.maximumQoS = o.maximumQoS;
    ack.properties.retainAvailable = o.retainAvailable ? 1 : 0;
    ack.properties.wildcardSubscriptionAvailable = o.wildcardSubscriptionAvailable ? 1 : 0;
    ack.properties.sharedSubscriptionAvailable = o.sharedSubscriptionAvailable ? 1 : 0;
    ack.properties.subscriptionIdentifierAvailable = o.subscriptionIdentifiersAvailable ? 1 : 0;
    if (o.maximumPacketSize) ack.properties.maximumPacketSize = o.maximumPacketSize;
    if (assigned) ack.properties.assignedClientIdentifier = info_->id;
    if (connect.properties.sessionExpiryInterval && *connect.properties.sessionExpiryInterval != expiry)
      ack.properties.sessionExpiryInterval = expiry;
  }
  reply(ack);
  session_->ready(this, sendQuota);

  base::countOne(listenerStats_.accepted);
  auto& stats = core_.stats();
  auto now = ++stats.clientsConnected;
  ++stats.clientsTotal;
  auto max = stats.clientsMaximum.load();
  while (now > max && !stats.clientsMaximum.compare_exchange_weak(max, now)) {
  }
  core_.log().info("Client verbunden", {{"client", info_->id},
                                        {"listener", info_->listener},
                                        {"remote", info_->remote},
                                        {"protokoll", versionText(version_)},
                                        {"sitzungVorhanden", opened.present}});
  co_return true;
}

void ProtocolConnection::refuseConnect(ReasonCode reason, const std::string& clientId,
                                       const std::optional<std::string>& username) {
  // The user name of a refused login is not logged: a password typed into
  // the user name field would otherwise end up in the log in the clear.
  std::vector<base::Field> fields{{"client", clientId}, {"listener", info_->listener}, {"remote", info_->remote}};
  fields.emplace_back("mitBenutzername", username.has_value());
  fields.emplace_back("grund", static_cast<int>(reason));
  core_.log().log(base::Level::Warn, "Anmeldung abgelehnt", fields);
  if (reason == ReasonCode::NotAuthorized || reason == ReasonCode::BadUserNameOrPassword) {
    countRefusal(&ListenerStats::refusedLogin);
  } else if (reason != ReasonCode::ServerUnavailable) {
    countRefusal(&ListenerStats::refusedProtocol);
  }
  Connack refusal;
  refusal.reason = reason;
  reply(refusal);
  queueOwn(CloseAfterFlush{});
  ending_ = true;
}

}  // namespace mqtt
