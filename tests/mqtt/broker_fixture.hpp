#pragma once

// Test support for the broker: an in-process broker on a free loopback port,
// a synchronous Paho MQTT client (3.1, 3.1.1 and 5) and a raw client that
// speaks packets through our codec, for what a well-behaved client never does
// (vanishing without DISCONNECT, withholding acknowledgements, bad packets).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <MQTTClient.h>

#include "base/logger.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt::test {

using namespace std::chrono_literals;

// Upper bound for waiting on something that should happen promptly; only a
// broken broker ever waits this long.
inline constexpr auto kPatience = 10s;
// How long to wait to be reasonably sure something does NOT happen.
inline constexpr auto kQuiet = 500ms;

// Collects the broker's log lines.
class LogCapture {
 public:
  LogCapture();
  base::Logger& logger() { return logger_; }
  bool contains(std::string_view text) const;
  // Waits until a line containing `text` was logged.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = kPatience) const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

// A broker serving on 127.0.0.1 with a plain listener "tcp" on a free port.
class TestBroker {
 public:
  // `hooks` default to the allow-all authenticator.
  explicit TestBroker(std::vector<std::shared_ptr<Hook>> hooks = {}, BrokerOptions options = fastOptions(),
                      std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~TestBroker();

  static BrokerOptions fastOptions();

  Broker& broker() { return *broker_; }
  LogCapture& log() { return log_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  LogCapture log_;
  std::unique_ptr<Broker> broker_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
};

// What a client received.
struct Received {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
  bool dup = false;
};

struct PahoOptions {
  int version = MQTTVERSION_3_1_1;  // MQTTVERSION_3_1, MQTTVERSION_3_1_1, MQTTVERSION_5
  bool cleanSession = true;
  int keepAlive = 60;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> willTopic;
  std::string willPayload;
  int willQos = 0;
  bool willRetained = false;
  std::uint32_t sessionExpiry = 0;  // MQTT 5
  // TLS: CA file, client certificate and key (empty: none).
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

PahoOptions versionOptions(int version);
PahoOptions loginOptions(std::string username, std::string password);
PahoOptions tlsOptions(int version, std::string caFile, std::string certFile = {}, std::string keyFile = {});

// A synchronous Paho client. Its calls block; receive() polls for messages.
class PahoClient {
 public:
  PahoClient(std::string uri, std::string clientID, int version = MQTTVERSION_3_1_1);
  ~PahoClient();
  PahoClient(const PahoClient&) = delete;
  PahoClient& operator=(const PahoClient&) = delete;

  // Returns the CONNACK return code (3.1/3.1.1) or reason code (5); negative
  // values are Paho's own errors.
  int connect(const PahoOptions& options = {});
  bool sessionPresent() const { return sessionPresent_; }
  std::string assignedClientID() const { return assignedID_; }

  // Returns the granted QoS or the failure code of the SUBACK (0x80, 0x87, ...).
  int subscribe(const std::string& filter, int qos);
  int unsubscribe(const std::string& filter);
  // Publishes and waits for the handshake of its QoS; returns 0 on success.
  int publish(const std::string& topic, std::string_view payload, int qos, bool retained = false);
  std::optional<Received> receive(std::chrono::milliseconds timeout = kPatience);
  // Collects what arrives until `count` messages or the timeout.
  std::vector<Received> receiveN(std::size_t count, std::chrono::milliseconds timeout = kPatience);
  bool connected();
  void disconnect();

 private:
  MQTTClient client_ = nullptr;
  int version_;
  bool sessionPresent_ = false;
  std::string assignedID_;
};

// A client that writes and reads packets with our codec, over a plain socket.
class RawClient {
 public:
  RawClient(std::uint16_t port, ProtocolVersion version = ProtocolVersion::V311);

  void send(const Packet& packet);
  void sendBytes(std::string_view bytes);
  // The next packet from the broker, or nullopt on timeout or close.
  std::optional<Packet> next(std::chrono::milliseconds timeout = kPatience);
  // Reads until the broker closes the connection; true when it did in time.
  bool waitClosed(std::chrono::milliseconds timeout = kPatience);
  bool closed() const { return closed_; }
  // Vanishes without DISCONNECT.
  void drop();

  // CONNECT and wait for the CONNACK.
  std::optional<Connack> connect(Connect connect);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  ProtocolVersion version_;
  FrameReader reader_;
  std::string pending_;
  bool closed_ = false;
};

Connect connectPacket(std::string clientID, ProtocolVersion version = ProtocolVersion::V311, bool clean = true,
                      std::uint16_t keepAlive = 60);
Publish publishPacket(std::string topic, std::string payload, QoS qos = QoS::AtMostOnce,
                      std::uint16_t packetID = 0, bool retain = false);
Subscribe subscribePacket(std::uint16_t packetID, std::string filter, QoS qos);

// A throwaway certificate set made with the openssl command line.
struct CertSet {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string otherCaCert;  // a CA that signed nothing of the above
  std::string otherClientCert, otherClientKey;  // signed by the other CA
};
// Created once per test program; empty dir when openssl failed.
const CertSet& certSet();
// A server context that requires client certificates of the set's CA.
std::shared_ptr<boost::asio::ssl::context> serverTLSContext(const CertSet& certs);

}  // namespace mqtt::test
