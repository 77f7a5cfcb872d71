#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

namespace fs = std::filesystem;
using rovelog::Config;

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "rovelog-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The configuration that loads: defaults plus a password.
Config validConfig() {
  Config c;
  c.Dongle.Password = "geheim";
  return c;
}

TEST(ConfigValidate, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"defaults with a password", [](Config&) {}, ""},
      {"no listener", [](Config& c) { c.TLSPort = 0, c.PlainPort = 0; },
       "weder tlsPort noch plainPort gesetzt - kein Listener möglich"},
      {"no listener beats empty certs.dir", [](Config& c) { c.TLSPort = 0, c.PlainPort = 0, c.Certs.Dir = ""; },
       "weder tlsPort noch plainPort gesetzt - kein Listener möglich"},
      {"plain listener only", [](Config& c) { c.TLSPort = 0, c.PlainPort = 1883; }, ""},
      {"empty certs.dir", [](Config& c) { c.Certs.Dir = ""; }, "certs.dir ist leer"},
      {"certs.dir before database", [](Config& c) { c.Certs.Dir = "", c.Database = ""; }, "certs.dir ist leer"},
      {"blank certs.dir counts as present", [](Config& c) { c.Certs.Dir = " "; }, ""},
      {"empty database", [](Config& c) { c.Database = ""; }, "database ist leer"},
      {"empty password", [](Config& c) { c.Dongle.Password = ""; },
       "dongle.requireAuth ist true, aber username/password fehlen"},
      {"empty username", [](Config& c) { c.Dongle.Username = ""; },
       "dongle.requireAuth ist true, aber username/password fehlen"},
      {"no login needed", [](Config& c) { c.Dongle.RequireAuth = false, c.Dongle.Username = "", c.Dongle.Password = ""; },
       ""},
      {"web.port 0", [](Config& c) { c.Web.Port = 0; }, "web.enabled ist true, aber web.port ist ungültig"},
      {"web.port -1", [](Config& c) { c.Web.Port = -1; }, "web.enabled ist true, aber web.port ist ungültig"},
      {"web.port 70000", [](Config& c) { c.Web.Port = 70000; }, "web.enabled ist true, aber web.port ist ungültig"},
      {"web.port 65535", [](Config& c) { c.Web.Port = 65535; }, ""},
      {"web.port 1", [](Config& c) { c.Web.Port = 1; }, ""},
      {"web off skips its checks", [](Config& c) { c.Web.Enabled = false, c.Web.Port = 70000; }, ""},
      {"web off allows the MQTT port", [](Config& c) { c.Web.Enabled = false, c.Web.Port = 8883; }, ""},
      {"web.port on tlsPort", [](Config& c) { c.Web.Port = 8883; }, "web.port kollidiert mit dem MQTT-Port"},
      {"web.port on plainPort", [](Config& c) { c.PlainPort = 1883, c.Web.Port = 1883; },
       "web.port kollidiert mit dem MQTT-Port"},
      {"invalid port beats the collision", [](Config& c) { c.Web.Port = 0, c.PlainPort = 0, c.TLSPort = 0; },
       "weder tlsPort noch plainPort gesetzt - kein Listener möglich"},
      {"tlsPort equal to plainPort passes", [](Config& c) { c.PlainPort = 8883; }, ""},
      {"no tiles", [](Config& c) { c.Web.TileURL = ""; }, ""},
      {"own tile server", [](Config& c) { c.Web.TileURL = "http://127.0.0.1:9000/t/{z}/{x}/{y}.png?k=1&s=a"; }, ""},
      {"tiles without placeholders", [](Config& c) { c.Web.TileURL = "https://tiles.example/{z}/{x}.png"; },
       "web.tileURL muss leer sein oder eine http(s)-Adresse mit {z}, {x} und {y}"},
      {"tiles from a script URL", [](Config& c) { c.Web.TileURL = "javascript:alert(1)//{z}{x}{y}"; },
       "web.tileURL muss leer sein oder eine http(s)-Adresse mit {z}, {x} und {y}"},
      {"tiles that would end a policy", [](Config& c) { c.Web.TileURL = "https://a.example/{z}/{x}/{y}; script-src *"; },
       "web.tileURL muss leer sein oder eine http(s)-Adresse mit {z}, {x} und {y}"},
      {"tiles without a host", [](Config& c) { c.Web.TileURL = "https:///{z}/{x}/{y}"; },
       "web.tileURL muss leer sein oder eine http(s)-Adresse mit {z}, {x} und {y}"},
      {"ports are not checked", [](Config& c) { c.TLSPort = -5, c.PlainPort = 99999; }, ""},
      {"no hosts at all", [](Config& c) { c.Domain = "", c.ExtraHosts.clear(); }, ""},
      {"any lifetime", [](Config& c) { c.Certs.LifetimeYears = -100; }, ""},
  };
  for (const Case& c : cases) {
    Config cfg = validConfig();
    c.change(cfg);
    const base::Status st = rovelog::validate(cfg);
    if (c.want.empty())
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
    else
      EXPECT_EQ(st ? std::string("<valid>") : st.error().message, c.want) << c.name;
  }
}

TEST(ConfigDerived, HostsAndAddresses) {
  Config c;
  EXPECT_EQ(c.Hosts(), std::vector<std::string>{"tracker.example"});
  EXPECT_EQ(c.TLSAddr(), ":8883");
  EXPECT_EQ(c.PlainAddr(), "");
  EXPECT_EQ(c.WebAddr(), ":8080");

  c.Domain = "";
  c.ExtraHosts = {"a", "a", ""};
  EXPECT_EQ(c.Hosts(), (std::vector<std::string>{"a", "a", ""}));
  c.Domain = " d ";
  EXPECT_EQ(c.Hosts(), (std::vector<std::string>{" d ", "a", "a", ""}));

  c.TLSPort = 0;
  c.PlainPort = 1883;
  c.Web.Listen = "127.0.0.1";
  EXPECT_EQ(c.TLSAddr(), "");
  EXPECT_EQ(c.PlainAddr(), ":1883");
  EXPECT_EQ(c.WebAddr(), "127.0.0.1:8080");
  c.TLSPort = -1;
  c.Web.Port = 0;
  EXPECT_EQ(c.TLSAddr(), ":-1");
  EXPECT_EQ(c.WebAddr(), "127.0.0.1:0");
}

// Decoding over defaults, with what each case expects to differ from them.
TEST(ConfigDecode, OverDefaults) {
  struct Case {
    const char* json;
    std::function<void(Config&)> want;
  };
  const Case cases[] = {
      {"{}", [](Config&) {}},
      {" \n{ }\n ", [](Config&) {}},
      {R"({"dongle":{"password":"x"}})", [](Config& c) { c.Dongle.Password = "x"; }},
      {R"({"web":{"port":9090}})", [](Config& c) { c.Web.Port = 9090; }},
      {R"({"web":{}, "certs":{}, "dongle":{}})", [](Config&) {}},
      {R"({"web":null,"certs":null,"dongle":null,"domain":null,"tlsPort":null,"database":null})", [](Config&) {}},
      {R"({"certs":{"dir":null,"lifetimeYears":null,"autoGenerate":null}})", [](Config&) {}},
      {R"({"extraHosts":["a","b"]})", [](Config& c) { c.ExtraHosts = {"a", "b"}; }},
      {R"({"extraHosts":["a",null,""]})", [](Config& c) { c.ExtraHosts = {"a", "", ""}; }},
      {R"({"extraHosts":["a"],"extraHosts":["b"]})", [](Config& c) { c.ExtraHosts = {"b"}; }},
      {R"({"extraHosts":["a"],"extraHosts":null})", [](Config&) {}},
      {R"({"extraHosts":[]})", [](Config&) {}},
      {R"({"tlsPort":0,"plainPort":1883})", [](Config& c) { c.TLSPort = 0, c.PlainPort = 1883; }},
      {R"({"tlsPort":-0})", [](Config& c) { c.TLSPort = 0; }},
      {R"({"tlsPort":-9223372036854775808})", [](Config& c) { c.TLSPort = INT64_MIN; }},
      {R"({"plainPort":9223372036854775807})", [](Config& c) { c.PlainPort = INT64_MAX; }},
      {R"({"certs":{"autoGenerate":false,"requireClientCert":false,"lifetimeYears":1}})",
       [](Config& c) { c.Certs.AutoGenerate = false, c.Certs.RequireClientCert = false, c.Certs.LifetimeYears = 1; }},
      // Unknown keys are ignored, whatever they hold.
      {R"({"unbekannt":{"tief":[1,2,{"x":null}]},"web":{"farbe":"blau"},"Web ":1})", [](Config&) {}},
      // Letter case does not matter ...
      {R"({"DOMAIN":"a.example","TlsPort":1,"WEB":{"PORT":2,"Enabled":false}})",
       [](Config& c) { c.Domain = "a.example", c.TLSPort = 1, c.Web.Port = 2, c.Web.Enabled = false; }},
      {R"({"dongle":{"UserName":"u","PASSWORD":"p","requireauth":false}})",
       [](Config& c) { c.Dongle.Username = "u", c.Dongle.Password = "p", c.Dongle.RequireAuth = false; }},
      // ... but the exact spelling wins, wherever it stands.
      {R"({"domain":"exact","Domain":"folded"})", [](Config& c) { c.Domain = "exact"; }},
      {R"({"Domain":"folded","domain":"exact"})", [](Config& c) { c.Domain = "exact"; }},
      {R"({"DOMAIN":"one","Domain":"two"})", [](Config& c) { c.Domain = "two"; }},
      {R"({"WEB":{"port":1},"web":{"listen":"l"}})", [](Config& c) { c.Web.Listen = "l"; }},
      // Repeated records merge.
      {R"({"web":{"port":1},"web":{"listen":"l"}})", [](Config& c) { c.Web.Port = 1, c.Web.Listen = "l"; }},
      {R"({"web":{"tileURL":""}})", [](Config& c) { c.Web.TileURL = ""; }},
      // The letters whose case partner is an ASCII letter fold like it (KELVIN SIGN, LONG S).
      {"{\"domain\":\"x\",\"extraHo\xc5\xbfts\":[\"s\"],\"dongle\":{\"\xe2\x84\xaa\":1}}",
       [](Config& c) { c.Domain = "x", c.ExtraHosts = {"s"}; }},
      // Escapes in keys and values are resolved.
      {R"({"\u0064omain":"a\tb\u00e4\ud83d\ude00"})", [](Config& c) { c.Domain = "a\tbä😀"; }},
      // Invalid UTF-8 inside a text becomes U+FFFD.
      {"{\"domain\":\"a\xff" "b\"}", [](Config& c) { c.Domain = "a\xef\xbf\xbd" "b"; }},
      {R"({"domain":"a\ud800b"})", [](Config& c) { c.Domain = "a\xef\xbf\xbd" "b"; }},
  };
  for (const Case& c : cases) {
    Config got;
    const base::Status st = rovelog::decodeConfigJSON(c.json, got);
    ASSERT_TRUE(st.has_value()) << c.json << ": " << st.error().message;
    Config want;
    c.want(want);
    EXPECT_EQ(rovelog::encodeConfigJSON(got), rovelog::encodeConfigJSON(want)) << c.json;
  }
}

TEST(ConfigDecode, Rejected) {
  struct Case {
    std::string json;
    std::string message;  // empty: any message of the JSON scanner
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"{\"domain\":\"x\"", ""},
      {"{\"domain\" \"x\"}", ""},
      {"{\"domain\":\"x\",}", ""},
      {"{} {}", ""},
      {"{}x", ""},
      {"{'domain':'x'}", ""},
      {"{\"tlsPort\":08883}", ""},
      {"{\"tlsPort\":+1}", ""},
      {"{\"domain\":\"a\nb\"}", ""},
      {"\xef\xbb\xbf{}", ""},  // byte order mark
      {"{\"a\":1}\xff", ""},
      {"\xff", ""},
      {std::string("{\"domain\":\"a\0b\"}", 16), ""},
      {std::string(100000, '['), ""},
      {std::string("{\"x\":") + std::string(20000, '[') + std::string(20000, ']') + "}", ""},
      {"[]", "oberste Ebene: Objekt erwartet, aber Liste gefunden"},
      {"null", "oberste Ebene: Objekt erwartet, aber null gefunden"},
      {"\"{}\"", "oberste Ebene: Objekt erwartet, aber Text gefunden"},
      {"8883", "oberste Ebene: Objekt erwartet, aber Zahl gefunden"},
      {R"({"tlsPort":"8883"})", "tlsPort: ganze Zahl erwartet, aber Text gefunden"},
      {R"({"tlsPort":true})", "tlsPort: ganze Zahl erwartet, aber Wahrheitswert gefunden"},
      {R"({"tlsPort":8883.0})",
       "tlsPort: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"},
      {R"({"web":{"port":8e3}})", "web.port: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"},
      {R"({"plainPort":9223372036854775808})", "plainPort: Zahl außerhalb des 64-Bit-Bereichs"},
      {R"({"certs":{"lifetimeYears":-9223372036854775809}})",
       "certs.lifetimeYears: Zahl außerhalb des 64-Bit-Bereichs"},
      {"{\"tlsPort\":" + std::string(5000, '9') + "}", "tlsPort: Zahl außerhalb des 64-Bit-Bereichs"},
      {R"({"domain":1})", "domain: Text erwartet, aber Zahl gefunden"},
      {R"({"domain":["a"]})", "domain: Text erwartet, aber Liste gefunden"},
      {R"({"extraHosts":"a"})", "extraHosts: Liste von Texten erwartet, aber Text gefunden"},
      {R"({"extraHosts":["a",1]})", "extraHosts[1]: Text erwartet, aber Zahl gefunden"},
      {R"({"extraHosts":{}})", "extraHosts: Liste von Texten erwartet, aber Objekt gefunden"},
      {R"({"web":[]})", "web: Objekt erwartet, aber Liste gefunden"},
      {R"({"certs":"certs"})", "certs: Objekt erwartet, aber Text gefunden"},
      {R"({"dongle":{"requireAuth":"true"}})", "dongle.requireAuth: Wahrheitswert erwartet, aber Text gefunden"},
      {R"({"web":{"enabled":1}})", "web.enabled: Wahrheitswert erwartet, aber Zahl gefunden"},
      // A member that the exact spelling beats is still checked.
      {R"({"tlsPort":1,"TLSPORT":"x"})", "tlsPort: ganze Zahl erwartet, aber Text gefunden"},
      {R"({"Web":{"Port":"x"},"web":{}})", "web.port: ganze Zahl erwartet, aber Text gefunden"},
  };
  for (const Case& c : cases) {
    Config got;
    const base::Status st = rovelog::decodeConfigJSON(c.json, got);
    const std::string shown = c.json.substr(0, 80);
    ASSERT_FALSE(st.has_value()) << shown;
    if (c.message.empty())
      EXPECT_EQ(st.error().domain, "json") << shown << ": " << st.error().message;
    else
      EXPECT_EQ(st.error().message, c.message) << shown;
  }
}

TEST(ConfigEncode, ExampleFileText) {
  EXPECT_EQ(rovelog::encodeConfigJSON(Config{}),
            "{\n"
            "  \"domain\": \"tracker.example\",\n"
            "  \"extraHosts\": [],\n"
            "  \"tlsPort\": 8883,\n"
            "  \"plainPort\": 0,\n"
            "  \"database\": \"rovelog.db\",\n"
            "  \"certs\": {\n"
            "    \"dir\": \"certs\",\n"
            "    \"lifetimeYears\": 5,\n"
            "    \"autoGenerate\": true,\n"
            "    \"requireClientCert\": true\n"
            "  },\n"
            "  \"dongle\": {\n"
            "    \"requireAuth\": true,\n"
            "    \"username\": \"fmc003\",\n"
            "    \"password\": \"\"\n"
            "  },\n"
            "  \"web\": {\n"
            "    \"enabled\": true,\n"
            "    \"port\": 8080,\n"
            "    \"listen\": \"\"\n"
            "  }\n"
            "}\n");
}

TEST(ConfigEncode, ReadsBackAsWritten) {
  Config c;
  c.Domain = "q\"uote\\back";
  c.ExtraHosts = {"127.0.0.1", "", "ä\n\x01"};
  c.TLSPort = INT64_MIN;
  c.PlainPort = INT64_MAX;
  c.Certs.AutoGenerate = false;
  c.Dongle.Password = "p w";
  c.Web.Listen = "::1";
  const std::string text = rovelog::encodeConfigJSON(c);
  EXPECT_NE(text.find("  \"extraHosts\": [\n    \"127.0.0.1\",\n    \"\",\n    \"ä\\n\\u0001\"\n  ],\n"),
            std::string::npos)
      << text;
  Config back;
  back.Domain = "";
  ASSERT_TRUE(rovelog::decodeConfigJSON(text, back).has_value());
  EXPECT_EQ(rovelog::encodeConfigJSON(back), text);
  EXPECT_EQ(back.ExtraHosts, c.ExtraHosts);
}

TEST(LoadConfig, FromFile) {
  ScratchDir dir;
  const auto loaded = rovelog::LoadConfig(dir.file("c.json", R"({"dongle":{"password":"x"}})"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->TLSAddr(), ":8883");
  EXPECT_EQ(loaded->PlainAddr(), "");
  EXPECT_EQ(loaded->Database, "rovelog.db");
  EXPECT_EQ(loaded->Certs.Dir, "certs");
  EXPECT_EQ(loaded->WebAddr(), ":8080");
  EXPECT_TRUE(loaded->Web.Enabled);
  EXPECT_EQ(loaded->Hosts(), std::vector<std::string>{"tracker.example"});
}

TEST(LoadConfig, Failures) {
  ScratchDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string quotePath = dir.path("a\"b\\c\td.json");
  const Case cases[] = {
      {dir.file("empty-object.json", "{}"), "dongle.requireAuth ist true, aber username/password fehlen"},
      {dir.file("example.json", rovelog::encodeConfigJSON(Config{})),
       "dongle.requireAuth ist true, aber username/password fehlen"},
      {dir.file("no-listener.json", R"({"tlsPort":0,"plainPort":0,"certs":{"dir":""}})"),
       "weder tlsPort noch plainPort gesetzt - kein Listener möglich"},
      {dir.path("missing.json"),
       "Config \"" + dir.path("missing.json") + "\" nicht gefunden - erst 'rovelog init-config' ausführen"},
      {quotePath, "Config \"" + dir.path("a\\\"b\\\\c\\td.json") +
                      "\" nicht gefunden - erst 'rovelog init-config' ausführen"},
      {"", "Config \"\" nicht gefunden - erst 'rovelog init-config' ausführen"},
      {dir.file("string-port.json", R"({"tlsPort":"8883","dongle":{"password":"x"}})"),
       "Config \"" + dir.path("string-port.json") +
           "\" ist kein gültiges JSON: tlsPort: ganze Zahl erwartet, aber Text gefunden"},
      {dir.file("web-off.json", R"({"web":{"enabled":false,"port":70000},"dongle":{"password":"x"}})"), ""},
      {dir.file("web-bad.json", R"({"web":{"port":70000},"dongle":{"password":"x"}})"),
       "web.enabled ist true, aber web.port ist ungültig"},
      {dir.path("."), "read " + dir.path(".") + ": Is a directory"},
      {dir.file("file", "") + "/below.json", "open " + dir.path("file") + "/below.json: Not a directory"},
  };
  for (const Case& c : cases) {
    const auto loaded = rovelog::LoadConfig(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.path << ": " << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().message, c.message);
  }
}

TEST(LoadConfig, DecoderErrorStaysReachable) {
  ScratchDir dir;
  const std::string path = dir.file("bad.json", "{\"domain\": }");
  const auto loaded = rovelog::LoadConfig(path);
  ASSERT_FALSE(loaded.has_value());
  const base::Error& err = loaded.error();
  ASSERT_NE(err.cause, nullptr);
  EXPECT_EQ(err.cause->domain, "json");
  EXPECT_EQ(err.message, "Config \"" + path + "\" ist kein gültiges JSON: " + err.cause->message);
  EXPECT_EQ(err.message.find('\n'), std::string::npos);

  const auto missing = rovelog::LoadConfig(dir.path("nothing.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is("errno", ENOENT));
}

TEST(LoadConfig, EndlessFileIsRefused) {
  const auto loaded = rovelog::LoadConfig("/dev/zero");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "read /dev/zero: File too large");
}

// Root reads every file, so as root the check runs in a child that gives up
// root first and reports the outcome through a pipe.
TEST(LoadConfig, UnreadableFile) {
  ScratchDir dir;
  const std::string path = dir.file("secret.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  fs::permissions(fs::path(path).parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string want = "open " + path + ": Permission denied";
  if (::geteuid() != 0) {
    const auto loaded = rovelog::LoadConfig(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, want);
    return;
  }
  constexpr uid_t kNobody = 65534;
  constexpr std::string_view kNoDrop = "kann root nicht abgeben";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      report = kNoDrop;
    } else {
      const auto loaded = rovelog::LoadConfig(path);
      report = loaded ? "geladen" : loaded.error().message;
    }
    [[maybe_unused]] const ssize_t n = ::write(fds[1], report.data(), report.size());
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (report == kNoDrop) GTEST_SKIP() << "running as root without the right to drop privileges";
  EXPECT_EQ(report, want);
}

}  // namespace
