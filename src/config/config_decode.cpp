#include "config/config_decode.hpp"

#include <array>
#include <bitset>
#include <span>
#include <string>

#include "base/json.hpp"

namespace rovelog {
namespace {

namespace json = base::json;

constexpr std::string_view kDecodeErrorDomain = "config";
enum class DecodeError : int { wrongKind = 1, outOfRange };

// Folding as for key names: ASCII letters case-insensitively, and the two
// non-ASCII letters whose case partner is an ASCII letter: KELVIN SIGN (k) and
// LATIN SMALL LETTER LONG S (s). Member names are ASCII, so nothing else can
// match one of them.
std::string foldKey(std::string_view key) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  static constexpr std::string_view kLongS = "\xC5\xBF";
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::string_view rest = key.substr(i);
    if (rest.starts_with(kKelvin)) {
      out.push_back('k');
      i += kKelvin.size();
    } else if (rest.starts_with(kLongS)) {
      out.push_back('s');
      i += kLongS.size();
    } else {
      const char c = key[i++];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

std::string_view germanKindName(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Boolean: return "Wahrheitswert";
    case json::Kind::Number: return "Zahl";
    case json::Kind::String: return "Text";
    case json::Kind::Array: return "Liste";
    case json::Kind::Object: return "Objekt";
  }
  return "Wert";
}

base::Error decodeError(std::string_view path, std::string_view what, DecodeError code) {
  std::string msg(path);
  msg += ": ";
  msg += what;
  return base::Error(std::move(msg), std::string(kDecodeErrorDomain), static_cast<int>(code));
}

base::Error wrongKind(std::string_view path, std::string_view expected, const json::Value& v) {
  std::string what(expected);
  what += " erwartet, aber ";
  what += germanKindName(v.kind());
  what += " gefunden";
  return decodeError(path, what, DecodeError::wrongKind);
}

base::Status decodeText(const json::Value& v, std::string_view path, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return base::fail(wrongKind(path, "Text", v));
  out = v.string();
  return {};
}

base::Status decodeInt(const json::Value& v, std::string_view path, std::int64_t& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return base::fail(wrongKind(path, "ganze Zahl", v));
  if (!v.isInteger()) {
    return base::fail(decodeError(path, "ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden",
                                  DecodeError::wrongKind));
  }
  const auto n = v.int64();
  if (!n) return base::fail(decodeError(path, "Zahl außerhalb des 64-Bit-Bereichs", DecodeError::outOfRange));
  out = *n;
  return {};
}

// A number with or without fraction; it must be finite.
base::Status decodeNumber(const json::Value& v, std::string_view path, double& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return base::fail(wrongKind(path, "Zahl", v));
  const auto n = v.number();
  if (!n) return base::fail(decodeError(path, "Zahl außerhalb des darstellbaren Bereichs", DecodeError::outOfRange));
  out = *n;
  return {};
}

base::Status decodeBool(const json::Value& v, std::string_view path, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return base::fail(wrongKind(path, "Wahrheitswert", v));
  out = v.boolean();
  return {};
}

// A list replaces the old one as a whole; null empties it; a null entry is an
// empty text.
base::Status decodeTextList(const json::Value& v, std::string_view path, std::vector<std::string>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return base::fail(wrongKind(path, "Liste von Texten", v));
  std::vector<std::string> list;
  for (const json::Value& e : v.elements()) {
    std::string entry;
    if (auto st = decodeText(e, std::string(path) + "[" + std::to_string(list.size()) + "]", entry); !st) return st;
    list.push_back(std::move(entry));
  }
  out = std::move(list);
  return {};
}

// One member of a record: its key and how a JSON value is decoded into it.
template <class Target>
struct MemberRule {
  std::string_view key;
  base::Status (*decode)(Target& target, const json::Value& v, std::string_view path);
};
using FieldRule = MemberRule<Config>;

template <class Target>
base::Status decodeRecord(const json::Value& v, std::string_view path, Target& target,
                          std::span<const MemberRule<Target>> rules);
base::Status decodeRecord(const json::Value& v, std::string_view path, Config& cfg, std::span<const FieldRule> rules) {
  return decodeRecord<Config>(v, path, cfg, rules);
}

constexpr FieldRule kCertsRules[] = {
    {"dir", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Certs.Dir); }},
    {"lifetimeYears",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Certs.LifetimeYears); }},
    {"autoGenerate",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Certs.AutoGenerate); }},
    {"requireClientCert",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Certs.RequireClientCert); }},
};

constexpr FieldRule kDongleRules[] = {
    {"requireAuth",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Dongle.RequireAuth); }},
    {"username", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Dongle.Username); }},
    {"password", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Dongle.Password); }},
    {"sharedCertificate",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Dongle.SharedCertificate); }},
};

constexpr FieldRule kWebRules[] = {
    {"enabled", [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Web.Enabled); }},
    {"port", [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Web.Port); }},
    {"listen", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Web.Listen); }},
    {"tileURL", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Web.TileURL); }},
    {"publicURL",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Web.PublicURL); }},
    {"tls", [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Web.TLS); }},
    {"certFile", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Web.CertFile); }},
    {"keyFile", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Web.KeyFile); }},
    {"offlineMinutes",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Web.OfflineMinutes); }},
    {"liveViewers",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Web.LiveViewers); }},
};

constexpr FieldRule kRetentionRules[] = {
    {"days", [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Retention.Days); }},
};

constexpr FieldRule kEventsRules[] = {
    {"overspeedKmh",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeNumber(v, p, c.Events.OverspeedKmh); }},
    {"overspeedSeconds",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Events.OverspeedSeconds); }},
    {"lowVoltage",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeNumber(v, p, c.Events.LowVoltage); }},
    {"offlineMinutes",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Events.OfflineMinutes); }},
    {"geofences",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Events.Geofences); }},
};

using WebhookRule = MemberRule<Config::NotifySettings::Webhook>;
constexpr WebhookRule kWebhookRules[] = {
    {"url", [](Config::NotifySettings::Webhook& w, const json::Value& v, std::string_view p) { return decodeText(v, p, w.URL); }},
    {"secret",
     [](Config::NotifySettings::Webhook& w, const json::Value& v, std::string_view p) { return decodeText(v, p, w.Secret); }},
    {"events",
     [](Config::NotifySettings::Webhook& w, const json::Value& v, std::string_view p) { return decodeTextList(v, p, w.Events); }},
    {"positions",
     [](Config::NotifySettings::Webhook& w, const json::Value& v, std::string_view p) { return decodeBool(v, p, w.Positions); }},
    {"ca", [](Config::NotifySettings::Webhook& w, const json::Value& v, std::string_view p) { return decodeText(v, p, w.CA); }},
};

// A list of webhook objects replaces the old list as a whole; null empties it.
base::Status decodeWebhooks(const json::Value& v, std::string_view path, std::vector<Config::NotifySettings::Webhook>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return base::fail(wrongKind(path, "Liste von Objekten", v));
  std::vector<Config::NotifySettings::Webhook> list;
  for (const json::Value& e : v.elements()) {
    const std::string at = std::string(path) + "[" + std::to_string(list.size()) + "]";
    if (!e.isObject()) return base::fail(wrongKind(at, "Objekt", e));
    Config::NotifySettings::Webhook hook;
    if (auto st = decodeRecord<Config::NotifySettings::Webhook>(e, at, hook, kWebhookRules); !st) return st;
    list.push_back(std::move(hook));
  }
  out = std::move(list);
  return {};
}

using MailRule = MemberRule<Config::NotifySettings::Mail>;
constexpr MailRule kMailRules[] = {
    {"smtp", [](Config::NotifySettings::Mail& m, const json::Value& v, std::string_view p) { return decodeText(v, p, m.SMTP); }},
    {"user", [](Config::NotifySettings::Mail& m, const json::Value& v, std::string_view p) { return decodeText(v, p, m.User); }},
    {"password",
     [](Config::NotifySettings::Mail& m, const json::Value& v, std::string_view p) { return decodeText(v, p, m.Password); }},
    {"from", [](Config::NotifySettings::Mail& m, const json::Value& v, std::string_view p) { return decodeText(v, p, m.From); }},
    {"to", [](Config::NotifySettings::Mail& m, const json::Value& v, std::string_view p) { return decodeTextList(v, p, m.To); }},
    {"events",
     [](Config::NotifySettings::Mail& m, const json::Value& v, std::string_view p) { return decodeTextList(v, p, m.Events); }},
};

constexpr FieldRule kNotifyRules[] = {
    {"webhooks",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeWebhooks(v, p, c.Notify.Webhooks); }},
    {"email",
     [](Config& c, const json::Value& v, std::string_view p) {
       return decodeRecord<Config::NotifySettings::Mail>(v, p, c.Notify.Email, kMailRules);
     }},
    {"mqtt", [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Notify.MQTT); }},
    {"owntracks",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Notify.OwnTracks); }},
    {"retryHours",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Notify.RetryHours); }},
};

constexpr FieldRule kStoreRules[] = {
    {"groupCommit",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeBool(v, p, c.Store.GroupCommit); }},
};

constexpr FieldRule kCommandsRules[] = {
    {"topic", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Commands.Topic); }},
    {"expireHours",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.Commands.ExpireHours); }},
};

constexpr FieldRule kConfigRules[] = {
    {"domain", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Domain); }},
    {"extraHosts", [](Config& c, const json::Value& v, std::string_view p) { return decodeTextList(v, p, c.ExtraHosts); }},
    {"tlsPort", [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.TLSPort); }},
    {"plainPort", [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.PlainPort); }},
    {"database", [](Config& c, const json::Value& v, std::string_view p) { return decodeText(v, p, c.Database); }},
    {"databasePool",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeInt(v, p, c.DatabasePool); }},
    {"certs", [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kCertsRules); }},
    {"dongle", [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kDongleRules); }},
    {"web", [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kWebRules); }},
    {"retention",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kRetentionRules); }},
    {"events", [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kEventsRules); }},
    {"notify", [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kNotifyRules); }},
    {"store", [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kStoreRules); }},
    {"commands",
     [](Config& c, const json::Value& v, std::string_view p) { return decodeRecord(v, p, c, kCommandsRules); }},
};

constexpr std::size_t kMaxRules = 16;

std::string memberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out(parent);
  out.push_back('.');
  out += key;
  return out;
}

// Members are applied in document order, so of two keys for the same member the
// later one wins; but a key spelt exactly like the member beats every key that
// matches it only regardless of case. Such beaten members are still decoded
// (into a scratch record) so that a wrong kind is reported wherever it stands.
template <class Target>
base::Status decodeRecord(const json::Value& v, std::string_view path, Target& target,
                          std::span<const MemberRule<Target>> rules) {
  if (v.isNull()) return {};
  if (!v.isObject()) return base::fail(wrongKind(path, "Objekt", v));

  std::string scratchKey;
  std::bitset<kMaxRules> exactSeen;
  for (const json::Member& m : v.members()) {
    const std::string_view key = m.key().stringView(scratchKey);
    for (std::size_t i = 0; i < rules.size(); ++i)
      if (rules[i].key == key) exactSeen.set(i);
  }

  Target scratch;
  for (const json::Member& m : v.members()) {
    const std::string_view key = m.key().stringView(scratchKey);
    const MemberRule<Target>* rule = nullptr;
    bool exact = false;
    for (const MemberRule<Target>& r : rules) {
      if (r.key == key) {
        rule = &r;
        exact = true;
        break;
      }
    }
    if (!rule) {
      const std::string folded = foldKey(key);
      for (const MemberRule<Target>& r : rules)
        if (foldKey(r.key) == folded) rule = &r;
    }
    if (!rule) continue;  // unknown keys are ignored
    const std::size_t index = static_cast<std::size_t>(rule - rules.data());
    Target& into = exact || !exactSeen.test(index) ? target : scratch;
    if (auto st = rule->decode(into, m.value(), memberPath(path, rule->key)); !st) return st;
  }
  return {};
}

static_assert(std::size(kConfigRules) <= kMaxRules);

}  // namespace

base::Status decodeConfigJSON(std::string_view text, Config& cfg) {
  auto doc = json::Document::parse(text);
  if (!doc) return base::fail(doc.error());
  // The file itself must be an object; null is no stand-in for it.
  const json::Value root = doc->root();
  if (!root.isObject()) return base::fail(wrongKind("oberste Ebene", "Objekt", root));
  return decodeRecord(root, "", cfg, kConfigRules);
}

}  // namespace rovelog
