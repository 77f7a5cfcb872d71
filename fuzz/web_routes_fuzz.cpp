// The web viewer's request routing on whatever a browser, a scanner or a
// broken proxy may send: the bytes are parsed as HTTP requests by Beast, the
// way the server reads them, and each parsed request goes through the route
// table against a small database. Bytes that Beast refuses still reach the
// router through their first line, split at blanks, so the router also meets
// methods and targets that no HTTP parser would pass on.
//
// Checked besides "no crash": the answer is one the route table can give,
// a redirect leads to a clean path that is not redirected again, HEAD gets
// the status and header fields of GET, a stored payload comes back byte for
// byte, the fleet's data parses as JSON, and every answer serialises as HTTP.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "web/message_list_page.hpp"
#include "store/store.hpp"
#include "web/web_routes.hpp"
#include "web/web_url.hpp"
#include "base/logger.hpp"

namespace {

namespace http = boost::beast::http;

// Requests of one input that are answered; keep-alive pipelines beyond that add nothing.
constexpr int kMaxRequestsPerInput = 4;

struct StoredMessage {
  std::int64_t id = 0;
  std::string payload;
};

struct Fixture {
  std::string dir;
  std::shared_ptr<rovelog::Store> store;
  std::vector<StoredMessage> messages;
  base::Logger log{[](std::string_view) {}};
};

Fixture* gFixture = nullptr;

void removeFixtureDir() {
  if (gFixture == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(gFixture->dir, ignored);
}

// A database with a handful of messages of the kinds the page must show:
// decodable JSON, text that is no JSON, an empty payload, binary bytes, and
// IMEIs that need escaping in a URL.
void makeFixture() {
  auto* fx = new Fixture;
  std::string pattern = (std::filesystem::temp_directory_path() / "web_routes_fuzz.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fx->dir = pattern;
  auto opened = rovelog::OpenStore(fx->dir + "/web.db");
  if (!opened) std::abort();
  fx->store = *opened;
  struct Seed {
    std::string_view topic, imei;
    std::string payload;
  };
  const std::vector<Seed> seeds = {
      {"350000000000001/data", "350000000000001", R"({"state":{"reported":{"ts":1700000000000,"sp":5}}})"},
      {"350000000000001/data", "350000000000001", "not json <b>&amp;</b>"},
      {"350000000000002/x", "350000000000002", ""},
      {"a b&c=d/data", "a b&c=d", std::string("\x00\xff\x7f{\"", 5)},
      {"/data", "", R"([1,2,{"a":null}])"},
  };
  for (const auto& s : seeds) {
    auto id = fx->store->SaveRaw(s.topic, s.imei, s.payload);
    if (!id) std::abort();
    fx->messages.push_back({*id, s.payload});
  }
  gFixture = fx;
  std::atexit(removeFixtureDir);
}

bool oneOf(unsigned status, std::initializer_list<unsigned> allowed) {
  for (const unsigned s : allowed)
    if (s == status) return true;
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The answer must go out as an HTTP message, header fields and all.
void serialise(const rovelog::HTTPResponse& res) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
  for (const auto& [name, value] : res.headers) {
    check(name.find_first_of("\r\n:") == std::string::npos && !name.empty());
    check(value.find_first_of("\r\n") == std::string::npos);
    out.set(name, value);
  }
  out.body() = res.body;
  out.prepare_payload();
  std::ostringstream text;
  text << out;
  check(!text.str().empty());
}

rovelog::HTTPResponse route(std::string method, std::string_view target) {
  rovelog::HTTPResponse res;
  rovelog::HTTPRequest req = rovelog::parseTarget(std::move(method), target);
  rovelog::routeRequest(res, req, *gFixture->store, gFixture->log);
  return res;
}

void routeAndCheck(std::string_view method, std::string_view target) {
  const rovelog::HTTPRequest asParsed = rovelog::parseTarget(std::string(method), target);
  const rovelog::HTTPResponse res = route(std::string(method), target);
  serialise(res);

  // The login's routes take POST as well, and answer for themselves (this
  // viewer has no accounts: the form renders, a login fails).
  if (asParsed.path == "/login" || asParsed.path == "/logout") {
    check(oneOf(res.status, {200, 303, 401, 403, 405, 415}));
    const bool login = asParsed.path == "/login";
    const bool allowed = method == "POST" || (login && (method == "GET" || method == "HEAD"));
    check((res.status == 405) == !allowed);
    if (res.status == 405) check(res.get("Allow") == (login ? "GET, HEAD, POST" : "POST"));
    if (res.status == 303) check(res.get("Location").starts_with('/'));
    if (method == "GET") {
      const rovelog::HTTPResponse head = route("HEAD", target);
      check(head.status == res.status && head.headers == res.headers);
    }
    return;
  }

  // The database is healthy, so no route may fail with 500.
  check(oneOf(res.status, {200, 301, 400, 404, 405}));
  const bool readable = method == "GET" || method == "HEAD";
  check((res.status == 405) == !readable);
  if (res.status == 405) check(res.get("Allow") == "GET, HEAD");

  if (res.status == 301) {
    const std::string location = res.get("Location");
    check(location.starts_with('/'));
    const rovelog::HTTPRequest next = rovelog::parseTarget(std::string(method), location);
    check(next.path == rovelog::cleanPath(next.path));
    check(next.query == asParsed.query);
    check(route(std::string(method), location).status != 301);
  }

  // HEAD is answered like GET; only the HTTP layer leaves the body out.
  if (method == "GET") {
    const rovelog::HTTPResponse head = route("HEAD", target);
    check(head.status == res.status && head.headers == res.headers);
  }

  // The fleet's data is JSON that a parser reads, whatever the query.
  if (res.status == 200 && asParsed.path == "/flotte.json") {
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(res.body, ec);
    check(!ec && doc.is_object() && doc.as_object().contains("devices"));
    return;
  }

  if (res.status == 200 && res.get("Content-Type").starts_with("application/json")) {
    const auto id = rovelog::parseDecimal(*rovelog::percentDecode(asParsed.path.substr(5), false));
    check(id.has_value());
    bool found = false;
    for (const auto& m : gFixture->messages) {
      if (m.id != *id) continue;
      check(res.body == m.payload);
      found = true;
    }
    check(found);
  }
}

// The first line of bytes Beast would not take, split the way a lenient
// server would: method, blank, target.
void routeRawLine(std::string_view text) {
  const auto lineEnd = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, lineEnd);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view target = line.substr(blank + 1);
  target = target.substr(0, target.find(' '));
  routeAndCheck(line.substr(0, blank), target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rovelog::prepareWebTemplate();
  makeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view whole = rest;
  for (int i = 0; i < kMaxRequestsPerInput && !rest.empty(); ++i) {
    // The server's limits: Beast's defaults, a fresh parser per request.
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_header_done()) {
      if (i == 0) routeRawLine(whole);
      return 0;
    }
    const auto& req = parser.get();
    routeAndCheck(req.method_string(), req.target());
    if (used == 0 || !parser.keep_alive()) return 0;
    rest.remove_prefix(used);
  }
  return 0;
}
