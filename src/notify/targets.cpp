/*
 * Turns the configured settings into targets and checks the finished list. partsOf splits an
 * address without its credentials and query, and the labels and hosts are built from those parts.
 * A key adds a shortened digest of the full address, so addresses with the same label still get
 * separate queues without the key showing what was cut off. checkTargets then relies on these keys
 * to find duplicates.
 */
#include "notify/targets.hpp"

#include <algorithm>
#include <set>

#include "base/file_io.hpp"
#include "base/quote.hpp"
#include "events/event.hpp"
#include "notify/signature.hpp"

namespace rovelog::notify {
namespace {

// A CA file is a few certificates; anything much larger is no CA file.
constexpr std::size_t kMaxCAFileBytes = 16 * 1024 * 1024;
// The digest's digits in a key: enough to tell a handful of addresses apart.
constexpr std::size_t kKeyDigestDigits = 12;

struct URLParts {
  std::string_view hostPort;
  std::string_view path;
};

URLParts partsOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The last @ ends the credentials, so a password that itself contains an @ is cut off whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view path;
  if (authorityEnd != std::string_view::npos && rest[authorityEnd] == '/') {
    path = rest.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
  }
  return {authority, path};
}

}  // namespace

// An empty event list takes nothing.
bool Target::takes(std::string_view eventKey) const {
  return std::any_of(events.begin(), events.end(),
                     [eventKey](const std::string& e) { return e == "*" || e == eventKey; });
}

std::string urlLabel(std::string_view url) {
  const URLParts parts = partsOf(url);
  std::string label(parts.hostPort);
  label += parts.path.empty() ? "/" : parts.path;
  return label;
}

std::string urlHost(std::string_view url) {
  std::string_view host = partsOf(url).hostPort;
  // An IPv6 address has colons of its own, so the brackets delimit it: "[::1]:25" gives "::1".
  // Otherwise the last colon starts the port, and without one the whole text is the host.
  if (host.starts_with('[')) return std::string(host.substr(1, host.find(']') - 1));
  return std::string(host.substr(0, host.rfind(':')));
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

Target webhookTarget(WebhookSettings settings, std::vector<std::string> events, bool positions) {
  Target t;
  t.kind = Target::Kind::Webhook;
  t.label = urlLabel(settings.url);
  // The digest covers the query and credentials too, but not the secret or the CA file: changing
  // those keeps the key, and with it the rows already waiting. Label and key must be set before
  // `settings` is moved from below.
  t.key = "webhook " + t.label + " " + sha256Hex(settings.url).substr(0, kKeyDigestDigits);
  t.events = std::move(events);
  t.positions = positions;
  t.webhook = std::move(settings);
  return t;
}

Target mailTarget(MailSettings settings, std::vector<std::string> events) {
  Target t;
  t.kind = Target::Kind::Mail;
  t.label = std::string(partsOf(settings.smtp).hostPort);
  std::string address = settings.smtp;
  // The line break keeps neighbouring recipients apart in the digest. Their order counts, so
  // reordering the list gives a new key; user, password and sender don't enter it.
  for (const std::string& to : settings.to) address += "\n" + to;
  t.key = "email " + t.label + " " + sha256Hex(address).substr(0, kKeyDigestDigits);
  t.events = std::move(events);
  t.mail = std::move(settings);
  return t;
}

// Stops at the first fault, in list order. `where` needs an entry for each target, since at()
// throws on a missing one.
base::Status checkTargets(const std::vector<Target>& targets, const std::vector<std::string>& where) {
  std::set<std::string, std::less<>> keys;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    const std::string& at = where.at(i);
    for (const std::string& key : t.events)
      if (key != "*" && !events::eventTypeOfKey(key))
        return base::fail(at + ".events: unbekanntes Ereignis " + base::quoted(key));
    if (!t.webhook.ca.empty()) {
      auto pem = base::readFile(t.webhook.ca, kMaxCAFileBytes);
      if (!pem) return base::fail(at + ".ca kann nicht gelesen werden: " + pem.error().message);
      if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return base::fail(at + ".ca enthält kein PEM-Zertifikat: " + base::quoted(t.webhook.ca));
    }
    // insert reports false for a key already present, so the later of two equal targets is the one
    // named.
    if (!keys.insert(t.key).second) return base::fail(at + ": dasselbe Ziel ist schon eingetragen");
  }
  return {};
}

}  // namespace rovelog::notify
