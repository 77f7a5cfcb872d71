#pragma once

// The receivers of deliveries as `serve` configures them (notify.webhooks,
// notify.email): what each takes, the key its outbox rows carry, and the
// label its metrics and log lines show. A key and a label never hold a
// secret, a password or a URL's credentials.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rovelog::notify {

struct WebhookSettings {
  std::string url = {};
  std::string secret = {};
  std::string ca = {};  // a CA file instead of the system's store; empty: the system's
};

struct MailSettings {
  std::string smtp = {};  // smtp://host:port (STARTTLS) or smtps://host:port
  std::string user = {};
  std::string password = {};
  std::string from = {};
  std::vector<std::string> to = {};
  std::string publicURL = {};  // the viewer's address for the map link; empty: no link
};

struct Target {
  enum class Kind { Webhook, Mail };
  Kind kind = Kind::Webhook;
  // The outbox rows' target: the kind, the label and a digest of the whole
  // address (and, for mail, of the recipients), so that another address is
  // another queue.
  std::string key = {};
  std::string label = {};            // host and path, or the SMTP host and port
  std::vector<std::string> events = {};  // event keys, or "*"
  bool positions = false;            // every stored record too (webhooks only)
  WebhookSettings webhook = {};
  MailSettings mail = {};

  // Whether the target takes events of type `key`.
  bool takes(std::string_view eventKey) const;
  std::string_view kindName() const { return kind == Kind::Webhook ? "webhook" : "email"; }
};

// Host (with port) and path of an http(s) or smtp(s) URL, without its
// credentials, query or fragment: "hooks.example.com/rovelog".
std::string urlLabel(std::string_view url);
// The host of a URL without brackets or port.
std::string urlHost(std::string_view url);
// Whether `host` names the loopback interface (localhost, 127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

// The targets of one webhook and of the mail settings, key and label set.
Target webhookTarget(WebhookSettings settings, std::vector<std::string> events, bool positions);
Target mailTarget(MailSettings settings, std::vector<std::string> events);

// What `serve` checks at the start, with a German line for the first fault:
// every event key is one of the event types (or "*"), every CA file reads
// and holds a certificate, no two targets share a key. `where[i]` names
// target i's setting ("notify.webhooks[0]", "notify.email").
base::Status checkTargets(const std::vector<Target>& targets, const std::vector<std::string>& where);

}  // namespace rovelog::notify
