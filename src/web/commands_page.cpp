/*
 * Shows the stored commands and takes a form that sends a new one. Both handlers render through
 * renderPage: a GET passes no text to confirm, and a POST whose command still needs a confirmation
 * passes that text and sends nothing yet. A POST that carries the confirmation, or needs none,
 * goes on to settings.sendCommand and a redirect. The form's token is not kept here: it is
 * computed from the session's token when the page is built and again when the form comes back.
 */
#include "web/commands_page.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "store/store.hpp"
#include "tracker/command_text.hpp"
#include "tracker/imei.hpp"
#include "web/html_template.hpp"
#include "web/login_routes.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

extern const std::string_view kCommandsHTML;

namespace {

namespace mustache = kainjow::mustache;

HTMLTemplate gTemplate("befehle.html", kCommandsHTML);

constexpr std::string_view kAdminRole = "admin";

// Mustache skips a section whose value is false, so an empty text hides its part of the page.
mustache::data textOrFalse(const std::string& text) {
  if (text.empty()) return mustache::data(false);
  return mustache::data(text);
}

// Tests whether a time is present, not its value: 0 would still be formatted as a time.
std::string timeOrDash(const std::optional<std::int64_t>& ms) { return ms ? formatDeviceTime(*ms) : "–"; }

// Whether the viewer of `req` may send commands: an admin logged in with a
// session (a form needs its token), on a viewer that knows how to send.
bool maySend(const HTTPRequest& req, const WebSettings& settings) {
  // handleCommandPost calls sendCommand on the strength of this check, so the first condition has
  // to stay. Without a session token every form token would be the same hash of the label alone.
  return settings.sendCommand && !req.viewer.empty() && req.viewerRole == kAdminRole && !req.sessionToken.empty();
}

std::string devicePageURL(std::string_view imei) {
  if (imei.empty()) return std::string(kCommandsPath);
  return std::string(kCommandsPath) + "?imei=" + formEscape(imei);
}

// `confirmText` chooses the form: empty for the entry form, otherwise the command to be confirmed.
// `imei` may be empty or malformed; the list is read either way.
void renderPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                const WebSettings& settings, const std::string& imei, const std::string& confirmText) {
  auto commands = store.Commands(imei, kCommandPageRows);
  if (!commands) {
    httpError(res, log, "Befehle nicht lesbar", commands.error());
    return;
  }
  const auto choices = readDeviceChoices(res, store, log);
  if (!choices) return;
  const auto& names = choices->names;

  mustache::data d;
  d.set("Viewer", textOrFalse(req.viewer));
  d.set("MapURL", mapURL(imei, "", ""));
  d.set("ListURL", pageURL(0, kDefaultLimit, imei, 0));
  d.set("IMEI", imei);
  d.set("AllDevices", mustache::data(imei.empty()));
  mustache::data devices(mustache::data::type::list);
  bool listed = false;
  for (const std::string& known : choices->imeis) {
    mustache::data option;
    option.set("Value", known);
    option.set("Label", deviceLabel(known, names));
    option.set("Selected", mustache::data(known == imei));
    listed = listed || known == imei;
    devices.push_back(option);
  }
  // Keeps a device that is not among the choices selected, so that the selection agrees with the
  // rows shown.
  if (!imei.empty() && !listed) {
    mustache::data option;
    option.set("Value", imei);
    option.set("Label", imei);
    option.set("Selected", mustache::data(true));
    devices.push_back(option);
  }
  d.set("Devices", devices);

  // For a viewer who may send, just one of Form, Confirm and ChooseDevice is true: a valid IMEI
  // gives Form or Confirm by `confirmText`, anything else ChooseDevice. For others all three are
  // false and the token is empty.
  const bool send = maySend(req, settings) && isIMEI(imei);
  d.set("Form", mustache::data(send && confirmText.empty()));
  d.set("Confirm", mustache::data(send && !confirmText.empty()));
  d.set("ConfirmText", confirmText);
  d.set("Token", send ? commandFormToken(req.sessionToken) : std::string());
  d.set("MaxBytes", std::to_string(kMaxCommandTextBytes));
  d.set("ChooseDevice", mustache::data(maySend(req, settings) && !isIMEI(imei)));

  d.set("HasRows", mustache::data(!commands->empty()));
  mustache::data rows(mustache::data::type::list);
  for (const StoredCommand& c : *commands) {
    mustache::data row;
    row.set("ID", std::to_string(c.id));
    row.set("Created", formatDeviceTime(c.createdMs));
    row.set("IMEI", c.imei);
    const auto named = names.find(c.imei);
    row.set("Name", named == names.end() ? mustache::data(false) : mustache::data(named->second));
    row.set("Text", c.text);
    row.set("Who", c.who);
    row.set("State", c.state);
    row.set("Published", timeOrDash(c.publishedMs));
    row.set("Delivered", timeOrDash(c.deliveredMs));
    // Only a missing answer becomes false; an empty one is passed on as empty text.
    row.set("Answer", c.answer ? mustache::data(*c.answer) : mustache::data(false));
    rows.push_back(row);
  }
  d.set("Commands", rows);
  answerPage(res, gTemplate, d, log, "Befehls-Template");
}

}  // namespace

void prepareCommandsTemplate() { gTemplate.get(); }

// One session gives the same token each time, 64 hex digits for SHA-256's 32 bytes. A failed
// digest gives an empty text, which handleCommandPost refuses whatever the form sends.
std::string commandFormToken(std::string_view sessionToken) {
  // A hash of the session's secret under a label of its own: it differs from
  // the hash the database keeps of the token, so neither reveals the other.
  const std::string input = "rovelog-befehle:" + std::string(sessionToken);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

void handleCommandsPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                        const WebSettings& settings) {
  const QueryValues values(req.query);
  renderPage(res, req, store, log, settings, values.get("imei"), {});
}

void handleCommandPost(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                       const WebSettings& settings) {
  if (!sameOrigin(req)) {
    plainTextError(res, 403, "Anfrage von einer fremden Seite abgelehnt");
    return;
  }
  if (!maySend(req, settings)) {
    plainTextError(res, 403, "Befehle senden darf nur ein angemeldeter Benutzer mit der Rolle admin");
    return;
  }
  const QueryValues form(req.body);
  const std::string token = form.get("token");
  // The sizes have to agree before the contents are compared, because CRYPTO_memcmp reads
  // expected.size() bytes from both texts.
  const std::string expected = commandFormToken(req.sessionToken);
  // Compared in constant time, so that the answer's timing tells nothing of it.
  if (token.empty() || token.size() != expected.size() ||
      CRYPTO_memcmp(token.data(), expected.data(), expected.size()) != 0) {
    plainTextError(res, 403, "Formular abgelaufen, bitte die Seite neu laden");
    return;
  }
  const std::string imei = form.get("imei");
  const std::string text = form.get("text");
  if (!isIMEI(imei)) {
    plainTextError(res, 400, "keine gültige IMEI");
    return;
  }
  if (auto fault = commandTextFault(text)) {
    plainTextError(res, 400, "kein gültiger Befehl: " + *fault);
    return;
  }
  // The confirming POST passes through all the checks above again, since its text and token come
  // from the form anew. Only the exact value "1" counts as confirmed.
  if (commandNeedsConfirmation(text) && form.get("confirm") != "1") {
    renderPage(res, req, store, log, settings, imei, text);
    return;
  }
  auto sent = settings.sendCommand(imei, text, req.viewer);
  if (!sent) {
    plainTextError(res, 400, sent.error().message);
    return;
  }
  // A 303 makes the browser fetch the page with GET, so reloading it does not send the command a
  // second time.
  res.status = 303;
  res.set("Location", devicePageURL(imei));
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "See Other\n";
}

}  // namespace rovelog
