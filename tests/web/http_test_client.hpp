#pragma once

// A hand-written HTTP/1.1 client for the server tests: every byte on the
// wire is the test's, every read blocks.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace rovelog::testing {

struct Reply {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 client connection with blocking reads.
class Client {
 public:
  // `receiveBuffer` > 0 makes the socket's receive buffer that small.
  explicit Client(std::uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receiveBuffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  Reply read(bool head = false) {
    const std::size_t end = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n");
    const std::string header = buffer_.substr(0, end);
    buffer_.erase(0, end);
    Reply reply;
    std::size_t pos = header.find("\r\n");
    reply.statusLine = header.substr(0, pos);
    while (pos + 2 < header.size()) {
      const std::size_t next = header.find("\r\n", pos + 2);
      const std::string line = header.substr(pos + 2, next - pos - 2);
      pos = next;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (head) return reply;
    const std::size_t length = std::stoul(reply.headers.at("content-length"));
    readAtLeast(length);
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // A chunked body after read(true): the chunks joined, and how many there were.
  std::pair<std::string, int> readChunked() {
    std::string body;
    for (int chunks = 0;; ++chunks) {
      const std::string chunk = readChunk();
      if (chunk.empty()) return {body, chunks};
      body += chunk;
    }
  }

  // One chunk of a chunked body after read(true); empty for the last one.
  std::string readChunk() {
    const std::size_t line = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n");
    const std::size_t size = std::stoul(buffer_.substr(0, line - 2), nullptr, 16);
    buffer_.erase(0, line);
    readAtLeast(size + 2);
    std::string chunk = buffer_.substr(0, size);
    buffer_.erase(0, size + 2);
    return chunk;
  }

  // The chunks joined, up to and with the one that completes `text`.
  std::string readChunksUntil(std::string_view text) {
    std::string body;
    while (body.find(text) == std::string::npos) {
      std::string chunk = readChunk();
      if (chunk.empty()) break;
      body += chunk;
    }
    return body;
  }

  void close() { socket_.close(); }

  // Reads and drops whatever comes until the server closes the connection;
  // whether it did (rather than some other error).
  bool readToEnd() {
    buffer_.clear();
    boost::system::error_code ec;
    char bytes[4096];
    while (!ec) socket_.read_some(boost::asio::buffer(bytes), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // True when the server has closed the connection and nothing is left unread.
  bool closedByServer() {
    if (!buffer_.empty()) return false;
    char byte;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  void readAtLeast(std::size_t bytes) {
    if (buffer_.size() < bytes)
      boost::asio::read(socket_, boost::asio::dynamic_buffer(buffer_),
                        boost::asio::transfer_exactly(bytes - buffer_.size()));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

}  // namespace rovelog::testing
