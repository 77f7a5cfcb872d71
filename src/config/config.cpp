#include "config/config.hpp"
#include "config/command_topic.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "config/config_decode.hpp"
#include "base/file_io.hpp"
#include "base/quote.hpp"

namespace rovelog {
namespace {

// Far beyond any real configuration; keeps a path such as /dev/zero from
// filling the memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

constexpr std::int64_t kMaxRetryHours = 720;  // a month
constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;
constexpr std::int64_t kMaxRetentionDays = 100000;
constexpr std::int64_t kMaxDatabasePool = 1000;
// Far beyond any vehicle or supply, and below what the rules' sums of
// milliseconds could overflow.
constexpr double kMaxOverspeedKmh = 1000;
constexpr std::int64_t kMaxOverspeedSeconds = 86400;
constexpr double kMaxLowVoltage = 100;
constexpr std::int64_t kMaxLiveViewers = 10000;

std::string listenAddr(std::int64_t port) {
  if (port == 0) return {};
  return fmt::format(":{}", port);
}

}  // namespace

std::vector<std::string> Config::Hosts() const {
  std::vector<std::string> hosts;
  hosts.reserve(ExtraHosts.size() + 1);
  if (!Domain.empty()) hosts.push_back(Domain);
  hosts.insert(hosts.end(), ExtraHosts.begin(), ExtraHosts.end());
  return hosts;
}

std::string Config::TLSAddr() const { return listenAddr(TLSPort); }

std::string Config::PlainAddr() const { return listenAddr(PlainPort); }

std::string Config::WebAddr() const { return fmt::format("{}:{}", Web.Listen, Web.Port); }

namespace {

// A tile URL goes into the map page's script settings and its content security
// policy: http(s), a host, the three placeholders, and nothing that could end
// a policy directive or an attribute.
bool tileURLUsable(std::string_view url) {
  if (url.empty()) return true;
  const std::size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || scheme >= url.size() || url[scheme] == '/') return false;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f ||
        std::string_view(";,'\"<>\\`").find(c) != std::string_view::npos)
      return false;
  return url.find("{z}") != std::string_view::npos && url.find("{x}") != std::string_view::npos &&
         url.find("{y}") != std::string_view::npos;
}

// Whether `url` is one of `schemes` ("https://", ...) followed by a host and
// holds no space or control character; the rest is the client library's to read.
bool urlWithHost(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) == 0x7f) return false;
  for (const std::string_view scheme : schemes) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.starts_with('[')) return rest.size() > 2 && rest.find(']') != std::string_view::npos && rest[1] != ']';
    return !rest.empty() && rest.front() != ':';
  }
  return false;
}

// An address of a mail header: something@something, no space, no control
// character, nothing that could end or split the header.
bool mailAddressUsable(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= address.size()) return false;
  for (const char c : address)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) == 0x7f ||
        std::string_view("<>,;\"\\").find(c) != std::string_view::npos)
      return false;
  return true;
}

base::Status validateNotify(const Config::NotifySettings& notify) {
  for (std::size_t i = 0; i < notify.Webhooks.size(); ++i) {
    const auto& hook = notify.Webhooks[i];
    const std::string at = fmt::format("notify.webhooks[{}]", i);
    if (!urlWithHost(hook.URL, {"http://", "https://"}))
      return base::fail(at + ".url muss eine http- oder https-Adresse mit Host sein");
    for (const std::string& key : hook.Events)
      if (key.empty()) return base::fail(at + ".events enthält einen leeren Eintrag");
  }
  const auto& mail = notify.Email;
  if (!mail.SMTP.empty() || !mail.To.empty() || !mail.From.empty()) {
    if (!urlWithHost(mail.SMTP, {"smtp://", "smtps://"}))
      return base::fail("notify.email.smtp muss smtp://host:587 oder smtps://host:465 sein (mit Host)");
    if (!mailAddressUsable(mail.From)) return base::fail("notify.email.from muss eine E-Mail-Adresse sein");
    if (mail.To.empty()) return base::fail("notify.email.to braucht mindestens eine Adresse");
    for (const std::string& to : mail.To)
      if (!mailAddressUsable(to)) return base::fail("notify.email.to: keine E-Mail-Adresse: " + base::quoted(to));
    for (const std::string& key : mail.Events)
      if (key.empty()) return base::fail("notify.email.events enthält einen leeren Eintrag");
  }
  if (notify.RetryHours < 1 || notify.RetryHours > kMaxRetryHours)
    return base::fail("notify.retryHours muss zwischen 1 und 720 liegen");
  return {};
}

}  // namespace

base::Status validate(const Config& cfg) {
  if (cfg.TLSPort == 0 && cfg.PlainPort == 0)
    return base::fail("weder tlsPort noch plainPort gesetzt - kein Listener möglich");
  if (cfg.Certs.Dir.empty()) return base::fail("certs.dir ist leer");
  if (cfg.Database.empty()) return base::fail("database ist leer");
  if (cfg.Dongle.RequireAuth && (cfg.Dongle.Username.empty() || cfg.Dongle.Password.empty()))
    return base::fail("dongle.requireAuth ist true, aber username/password fehlen");
  if (cfg.Web.Enabled && (cfg.Web.Port < kMinPort || cfg.Web.Port > kMaxPort))
    return base::fail("web.enabled ist true, aber web.port ist ungültig");
  if (cfg.Web.Enabled && (cfg.Web.Port == cfg.TLSPort || cfg.Web.Port == cfg.PlainPort))
    return base::fail("web.port kollidiert mit dem MQTT-Port");
  if (!tileURLUsable(cfg.Web.TileURL))
    return base::fail("web.tileURL muss leer sein oder eine http(s)-Adresse mit {z}, {x} und {y}");
  if (cfg.Web.CertFile.empty() != cfg.Web.KeyFile.empty())
    return base::fail("web.certFile und web.keyFile gehören zusammen: beide setzen oder keines");
  if (!cfg.Web.TLS && !cfg.Web.CertFile.empty())
    return base::fail("web.certFile ist gesetzt, aber web.tls nicht - für HTTPS web.tls auf true setzen");
  if (cfg.Web.OfflineMinutes < 1 || cfg.Web.OfflineMinutes > kMaxOfflineMinutes)
    return base::fail("web.offlineMinutes muss zwischen 1 und 10080 liegen");
  if (cfg.Retention.Days < 0 || cfg.Retention.Days > kMaxRetentionDays)
    return base::fail("retention.days muss zwischen 0 und 100000 liegen");
  if (cfg.DatabasePool < 0 || cfg.DatabasePool > kMaxDatabasePool)
    return base::fail("databasePool muss zwischen 0 und 1000 liegen");
  // Written so that NaN fails too.
  if (!(cfg.Events.OverspeedKmh >= 0 && cfg.Events.OverspeedKmh <= kMaxOverspeedKmh))
    return base::fail("events.overspeedKmh muss zwischen 0 und 1000 liegen");
  if (cfg.Events.OverspeedSeconds < 0 || cfg.Events.OverspeedSeconds > kMaxOverspeedSeconds)
    return base::fail("events.overspeedSeconds muss zwischen 0 und 86400 liegen");
  if (!(cfg.Events.LowVoltage >= 0 && cfg.Events.LowVoltage <= kMaxLowVoltage))
    return base::fail("events.lowVoltage muss zwischen 0 und 100 liegen");
  if (cfg.Events.OfflineMinutes < 0 || cfg.Events.OfflineMinutes > kMaxOfflineMinutes)
    return base::fail("events.offlineMinutes muss zwischen 0 und 10080 liegen");
  if (cfg.Web.LiveViewers < 1 || cfg.Web.LiveViewers > kMaxLiveViewers)
    return base::fail("web.liveViewers muss zwischen 1 und 10000 liegen");
  if (!cfg.Web.PublicURL.empty() && !urlWithHost(cfg.Web.PublicURL, {"http://", "https://"}))
    return base::fail("web.publicURL muss leer sein oder eine http- oder https-Adresse mit Host");
  if (auto notify = validateNotify(cfg.Notify); !notify) return notify;
  if (!commandTopicUsable(cfg.Commands.Topic))
    return base::fail("commands.topic muss {imei} als eine ganze Ebene enthalten, ohne + und #");
  if (cfg.Commands.ExpireHours < 1 || cfg.Commands.ExpireHours > kMaxCommandExpireHours)
    return base::fail("commands.expireHours muss zwischen 1 und 8760 liegen");
  return {};
}

base::Result<Config> LoadConfig(const std::string& path) {
  Config cfg;
  const auto text = base::readFile(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().is("errno", ENOENT)) {
      return base::fail(base::Error::wrap(
          "Config " + base::quoted(path) + " nicht gefunden - erst 'rovelog init-config' ausführen", text.error()));
    }
    return base::fail(text.error());
  }
  if (auto decoded = decodeConfigJSON(*text, cfg); !decoded) {
    return base::fail(base::Error::wrap(
        "Config " + base::quoted(path) + " ist kein gültiges JSON: " + decoded.error().message, decoded.error()));
  }
  if (auto valid = validate(cfg); !valid) return base::fail(valid.error());
  return cfg;
}

}  // namespace rovelog
