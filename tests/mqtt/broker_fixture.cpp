#include "broker_fixture.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace mqtt::test {

namespace asio = boost::asio;

// ---- LogCapture ---------------------------------------------------------------

LogCapture::LogCapture()
    : logger_([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }) {}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(text)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return contains(text);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// ---- TestBroker ---------------------------------------------------------------

BrokerOptions TestBroker::fastOptions() {
  BrokerOptions options;
  options.housekeepingInterval = 100ms;
  options.ioThreads = 2;
  options.hookThreads = 4;
  return options;
}

TestBroker::TestBroker(std::vector<std::shared_ptr<Hook>> hooks, BrokerOptions options,
                       std::shared_ptr<asio::ssl::context> tls)
    : broker_(std::make_unique<Broker>(log_.logger(), std::move(options))) {
  if (hooks.empty()) hooks.push_back(std::make_shared<AllowAllHook>());
  for (auto& hook : hooks) {
    if (auto status = broker_->addHook(hook); !status) throw std::runtime_error(status.error().message);
  }
  if (auto status = broker_->addListener("tcp", "127.0.0.1:0"); !status)
    throw std::runtime_error(status.error().message);
  port_ = broker_->boundPort("tcp");
  if (tls) {
    if (auto status = broker_->addListener("tls", "127.0.0.1:0", tls); !status)
      throw std::runtime_error(status.error().message);
    tlsPort_ = broker_->boundPort("tls");
  }
  if (auto status = broker_->serve(); !status) throw std::runtime_error(status.error().message);
}

TestBroker::~TestBroker() { broker_->close(); }

PahoOptions versionOptions(int version) {
  PahoOptions options;
  options.version = version;
  return options;
}

PahoOptions loginOptions(std::string username, std::string password) {
  PahoOptions options;
  options.username = std::move(username);
  options.password = std::move(password);
  return options;
}

PahoOptions tlsOptions(int version, std::string caFile, std::string certFile, std::string keyFile) {
  PahoOptions options;
  options.version = version;
  options.caFile = std::move(caFile);
  options.certFile = std::move(certFile);
  options.keyFile = std::move(keyFile);
  return options;
}

// ---- PahoClient ---------------------------------------------------------------

PahoClient::PahoClient(std::string uri, std::string clientID, int version) : version_(version) {
  MQTTClient_createOptions create = MQTTClient_createOptions_initializer;
  create.MQTTVersion = version == MQTTVERSION_5 ? MQTTVERSION_5 : MQTTVERSION_DEFAULT;
  int rc = MQTTClient_createWithOptions(&client_, uri.c_str(), clientID.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                        nullptr, &create);
  if (rc != MQTTCLIENT_SUCCESS) throw std::runtime_error("MQTTClient_create: " + std::to_string(rc));
}

PahoClient::~PahoClient() {
  if (MQTTClient_isConnected(client_)) disconnect();
  MQTTClient_destroy(&client_);
}

int PahoClient::connect(const PahoOptions& options) {
  const bool v5 = version_ == MQTTVERSION_5;
  MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
  if (v5) {
    MQTTClient_connectOptions opts5 = MQTTClient_connectOptions_initializer5;
    opts = opts5;
    opts.cleanstart = options.cleanSession ? 1 : 0;
  } else {
    opts.MQTTVersion = options.version;
    opts.cleansession = options.cleanSession ? 1 : 0;
  }
  opts.keepAliveInterval = options.keepAlive;
  opts.connectTimeout = 10;
  if (options.username) opts.username = options.username->c_str();
  if (options.password) opts.password = options.password->c_str();

  MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
  if (options.willTopic) {
    will.topicName = options.willTopic->c_str();
    will.payload.data = options.willPayload.data();
    will.payload.len = static_cast<int>(options.willPayload.size());
    will.message = nullptr;
    will.qos = options.willQos;
    will.retained = options.willRetained ? 1 : 0;
    opts.will = &will;
  }
  MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
  if (!options.caFile.empty()) {
    ssl.trustStore = options.caFile.c_str();
    if (!options.certFile.empty()) ssl.keyStore = options.certFile.c_str();
    if (!options.keyFile.empty()) ssl.privateKey = options.keyFile.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    opts.ssl = &ssl;
  }

  if (!v5) {
    int rc = MQTTClient_connect(client_, &opts);
    sessionPresent_ = rc == MQTTCLIENT_SUCCESS && opts.returned.sessionPresent;
    return rc;
  }
  MQTTProperties props = MQTTProperties_initializer;
  if (options.sessionExpiry) {
    MQTTProperty property;
    property.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
    property.value.integer4 = options.sessionExpiry;
    MQTTProperties_add(&props, &property);
  }
  MQTTResponse response = MQTTClient_connect5(client_, &opts, &props, nullptr);
  int rc = response.reasonCode;
  sessionPresent_ = rc == 0 && opts.returned.sessionPresent;
  if (response.properties) {
    if (MQTTProperty* assigned =
            MQTTProperties_getProperty(response.properties, MQTTPROPERTY_CODE_ASSIGNED_CLIENT_IDENTIFER)) {
      assignedID_.assign(assigned->value.data.data, static_cast<std::size_t>(assigned->value.data.len));
    }
  }
  MQTTResponse_free(response);
  MQTTProperties_free(&props);
  return rc;
}

int PahoClient::subscribe(const std::string& filter, int qos) {
  if (version_ != MQTTVERSION_5) {
    // subscribeMany hands back the granted QoS (or 0x80) in place.
    char* topics[] = {const_cast<char*>(filter.c_str())};
    int granted[] = {qos};
    int rc = MQTTClient_subscribeMany(client_, 1, topics, granted);
    return rc == MQTTCLIENT_SUCCESS ? granted[0] : rc;
  }
  MQTTSubscribe_options options = MQTTSubscribe_options_initializer;
  MQTTResponse response = MQTTClient_subscribe5(client_, filter.c_str(), qos, &options, nullptr);
  int rc = response.reasonCode;
  MQTTResponse_free(response);
  return rc;
}

int PahoClient::unsubscribe(const std::string& filter) {
  if (version_ != MQTTVERSION_5) return MQTTClient_unsubscribe(client_, filter.c_str());
  MQTTResponse response = MQTTClient_unsubscribe5(client_, filter.c_str(), nullptr);
  int rc = response.reasonCode;
  MQTTResponse_free(response);
  return rc;
}

int PahoClient::publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  MQTTClient_message message = MQTTClient_message_initializer;
  std::string copy(payload);
  message.payload = copy.data();
  message.payloadlen = static_cast<int>(copy.size());
  message.qos = qos;
  message.retained = retained ? 1 : 0;
  MQTTClient_deliveryToken token = 0;
  int rc = 0;
  if (version_ == MQTTVERSION_5) {
    MQTTResponse response = MQTTClient_publishMessage5(client_, topic.c_str(), &message, &token);
    rc = response.reasonCode;
    MQTTResponse_free(response);
    if (rc < 0 || rc >= 0x80) return rc;
    rc = 0;
  } else {
    rc = MQTTClient_publishMessage(client_, topic.c_str(), &message, &token);
    if (rc != MQTTCLIENT_SUCCESS) return rc;
  }
  if (qos == 0) return 0;
  return MQTTClient_waitForCompletion(client_, token,
                                      static_cast<unsigned long>(std::chrono::milliseconds(kPatience).count()));
}

std::optional<Received> PahoClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char* topic = nullptr;
    int topicLength = 0;
    MQTTClient_message* message = nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    int rc = MQTTClient_receive(client_, &topic, &topicLength, &message,
                                static_cast<unsigned long>(std::min<std::int64_t>(left.count(), 200)));
    if (message) {
      Received received;
      received.topic = topicLength > 0 ? std::string(topic, static_cast<std::size_t>(topicLength)) : std::string(topic);
      received.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
      received.qos = message->qos;
      received.retained = message->retained != 0;
      received.dup = message->dup != 0;
      MQTTClient_freeMessage(&message);
      MQTTClient_free(topic);
      return received;
    }
    if (topic) MQTTClient_free(topic);
    if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED) {
      if (!MQTTClient_isConnected(client_)) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
}

std::vector<Received> PahoClient::receiveN(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<Received> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto received = receive(left);
    if (!received) break;
    out.push_back(std::move(*received));
  }
  return out;
}

bool PahoClient::connected() {
  MQTTClient_yield();
  return MQTTClient_isConnected(client_) != 0;
}

void PahoClient::disconnect() {
  if (version_ == MQTTVERSION_5) {
    MQTTClient_disconnect5(client_, 1000, MQTTREASONCODE_NORMAL_DISCONNECTION, nullptr);
  } else {
    MQTTClient_disconnect(client_, 1000);
  }
}

// ---- RawClient ----------------------------------------------------------------

RawClient::RawClient(std::uint16_t port, ProtocolVersion version) : socket_(io_), version_(version) {
  socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  reader_.connected(version);
}

void RawClient::send(const Packet& packet) {
  std::string bytes;
  if (!encode(packet, version_, bytes)) throw std::runtime_error("encode failed");
  sendBytes(bytes);
}

void RawClient::sendBytes(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

std::optional<Packet> RawClient::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string_view input(pending_);
    auto frame = reader_.read(input);
    if (!frame) return std::nullopt;
    const std::size_t consumed = pending_.size() - input.size();
    if (*frame) {
      auto packet = decode(**frame, version_);
      pending_.erase(0, consumed);
      if (!packet) return std::nullopt;
      return std::move(*packet);
    }
    pending_.erase(0, consumed);
    if (closed_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) {
      closed_ = true;
      return std::nullopt;
    }
    pending_.append(buffer, n);
  }
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    next(left);
  }
  return closed_;
}

void RawClient::drop() {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  closed_ = true;
}

std::optional<Connack> RawClient::connect(Connect connect) {
  version_ = connect.version;
  reader_.connected(version_);
  send(connect);
  auto packet = next();
  if (!packet) return std::nullopt;
  if (auto* ack = std::get_if<Connack>(&*packet)) return *ack;
  return std::nullopt;
}

Connect connectPacket(std::string clientID, ProtocolVersion version, bool clean, std::uint16_t keepAlive) {
  Connect connect;
  connect.version = version;
  connect.clientID = std::move(clientID);
  connect.cleanStart = clean;
  connect.keepAlive = keepAlive;
  return connect;
}

Publish publishPacket(std::string topic, std::string payload, QoS qos, std::uint16_t packetID, bool retain) {
  Publish publish;
  publish.topic = std::move(topic);
  publish.payload = Payload(std::move(payload));
  publish.qos = qos;
  publish.packetID = packetID;
  publish.retain = retain;
  return publish;
}

Subscribe subscribePacket(std::uint16_t packetID, std::string filter, QoS qos) {
  Subscribe subscribe;
  subscribe.packetID = packetID;
  SubscribeEntry entry;
  entry.filter = std::move(filter);
  entry.options.qos = qos;
  subscribe.entries.push_back(std::move(entry));
  return subscribe;
}

// ---- certificates ---------------------------------------------------------------

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool makeCa(const std::string& dir, const std::string& name) {
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
             name + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -keyout " +
             dir + "/" + name + ".key -out " + dir + "/" + name + ".crt");
}

bool makeLeaf(const std::string& dir, const std::string& ca, const std::string& name, const std::string& ext) {
  writeFile(dir + "/" + name + ".ext", ext);
  return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " +
             dir + "/" + name + ".key -out " + dir + "/" + name + ".csr") &&
         run("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca + ".crt -CAkey " +
             dir + "/" + ca + ".key -CAcreateserial -extfile " + dir + "/" + name + ".ext -out " + dir + "/" + name +
             ".crt");
}

CertSet createCertSet() {
  CertSet set;
  char pattern[] = "/tmp/rovelog-broker-certs-XXXXXX";
  if (!::mkdtemp(pattern)) return set;
  std::string dir = pattern;
  const std::string serverExt = "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
  const std::string clientExt = "extendedKeyUsage=clientAuth\n";
  if (!makeCa(dir, "ca") || !makeCa(dir, "otherca") || !makeLeaf(dir, "ca", "server", serverExt) ||
      !makeLeaf(dir, "ca", "client", clientExt) || !makeLeaf(dir, "otherca", "otherclient", clientExt)) {
    return set;
  }
  set.dir = dir;
  set.caCert = dir + "/ca.crt";
  set.caKey = dir + "/ca.key";
  set.serverCert = dir + "/server.crt";
  set.serverKey = dir + "/server.key";
  set.clientCert = dir + "/client.crt";
  set.clientKey = dir + "/client.key";
  set.otherCaCert = dir + "/otherca.crt";
  set.otherClientCert = dir + "/otherclient.crt";
  set.otherClientKey = dir + "/otherclient.key";
  return set;
}

struct CertSetHolder {
  CertSet set = createCertSet();
  ~CertSetHolder() {
    if (!set.dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(set.dir, ignored);
    }
  }
};

}  // namespace

const CertSet& certSet() {
  static CertSetHolder holder;
  return holder.set;
}

std::shared_ptr<asio::ssl::context> serverTLSContext(const CertSet& certs) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  context->use_certificate_chain_file(certs.serverCert);
  context->use_private_key_file(certs.serverKey, asio::ssl::context::pem);
  context->load_verify_file(certs.caCert);
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  return context;
}

}  // namespace mqtt::test
