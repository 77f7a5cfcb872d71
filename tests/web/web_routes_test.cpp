// The route table on a real database, without the network in between.
#include "web/web_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/message_list_page.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

class WebRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    auto opened = OpenStore(dir_.file("web.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = *opened;
  }

  HTTPResponse get(std::string_view target, std::string method = "GET") {
    HTTPResponse res;
    HTTPRequest req = parseTarget(std::move(method), target);
    routeRequest(res, req, *store_, log_);
    return res;
  }

  std::int64_t save(std::string_view payload, std::string_view imei = "350000000000001") {
    auto id = store_->SaveRaw(std::string(imei) + "/data", imei, payload);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(WebRoutes, PlainTextAnswers) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/", 405, "Method Not Allowed\n"},
      {"PUT", "/raw/1", 405, "Method Not Allowed\n"},
      {"DELETE", "/nowhere", 405, "Method Not Allowed\n"},
      {"OPTIONS", "/", 405, "Method Not Allowed\n"},
      {"get", "/", 405, "Method Not Allowed\n"},
      {"GET", "/raw/abc", 400, "ungueltige ID\n"},
      {"GET", "/raw/12345678901234567890", 400, "ungueltige ID\n"},
      {"GET", "/raw/1.5", 400, "ungueltige ID\n"},
      {"GET", "/raw/%20", 400, "ungueltige ID\n"},
      {"GET", "/raw/-1", 404, "Nachricht nicht gefunden\n"},
      {"GET", "/raw/999", 404, "Nachricht nicht gefunden\n"},
      {"GET", "/raw/", 404, "404 page not found\n"},
      {"GET", "/raw", 404, "404 page not found\n"},
      {"GET", "/raw/1/x", 404, "404 page not found\n"},
      {"GET", "/raw/1/", 404, "404 page not found\n"},
      {"GET", "/favicon.ico", 404, "404 page not found\n"},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"HEAD", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HTTPResponse res = get(c.target, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.get("Allow"), c.status == 405 ? "GET, HEAD" : "");
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(WebRoutes, RedirectsToTheCleanPathKeepingTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//", "/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../../", "/"},
      {"//?limit=5", "/?limit=5"},
      {"/raw//1", "/raw/1"},
      {"/raw/./1", "/raw/1"},
      {"/raw/x/../1?a=b&c", "/raw/1?a=b&c"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/raw/1/.", "/raw/1"},
  };
  for (const auto& [target, location] : cases) {
    const HTTPResponse res = get(target);
    EXPECT_EQ(res.status, 301u) << target;
    EXPECT_EQ(res.get("Location"), location) << target;
  }
}

TEST_F(WebRoutes, RawPayloadByteForByte) {
  const std::string binary("kein JSON \x00\xff\xfe<script>", 22);
  const std::vector<std::string> payloads = {R"({"a":1})", binary, ""};
  for (const auto& payload : payloads) {
    const std::int64_t id = save(payload);
    for (const std::string& target : {"/raw/" + std::to_string(id), "/raw/+" + std::to_string(id),
                                      "/raw/%3" + std::to_string(id).substr(0, 1) + std::to_string(id).substr(1)}) {
      const HTTPResponse res = get(target);
      EXPECT_EQ(res.status, 200u) << target;
      EXPECT_EQ(res.get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body, payload) << target;
    }
  }
}

TEST_F(WebRoutes, PageWithAnyQuery) {
  save("{}");
  for (const char* target : {"/", "/?", "/?limit=abc&x=1", "/?imei=%zz", "/?imei=<script>"}) {
    const HTTPResponse res = get(target);
    EXPECT_EQ(res.status, 200u) << target;
    EXPECT_EQ(res.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("<title>Rovelog</title>"), std::string::npos);
  }
}

TEST_F(WebRoutes, FailedReadAnswers500AndLogs) {
  ASSERT_TRUE(store_->Close().has_value());
  HTTPResponse raw = get("/raw/1");
  EXPECT_EQ(raw.status, 404u);
  EXPECT_EQ(raw.body, "Nachricht nicht gefunden\n");
  EXPECT_TRUE(lines_.empty());

  const HTTPResponse page = get("/");
  EXPECT_EQ(page.status, 500u);
  EXPECT_EQ(page.body, "Anzahl konnte nicht ermittelt werden\n");
  EXPECT_EQ(page.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.get("X-Content-Type-Options"), "nosniff");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" level=ERROR msg=\"Anzahl konnte nicht ermittelt werden\" err="), std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace rovelog
