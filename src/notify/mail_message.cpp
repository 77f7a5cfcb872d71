/*
 * Builds the German mail of one event as a single string. mailMessage writes the header lines with
 * CRLF, then the body with bare line feeds, and passes only the body through quotedPrintable,
 * which makes the CRLF line ends. mailSubject yields plain UTF-8 that encodedHeaderValue then
 * makes fit for a header. The helpers share no state; the dates depend on the process's local time
 * zone.
 */
#include "notify/mail_message.hpp"

#include <ctime>

#include "base/number_text.hpp"
#include "events/event.hpp"
#include "events/event_text.hpp"
#include "tracker/position_fix.hpp"
#include "trips/time_range.hpp"

namespace rovelog::notify {
namespace {

constexpr std::size_t kMaxEncodedWordBytes = 45;  // 60 base64 digits: with the frame under 76 characters
constexpr std::size_t kMaxQuotedLine = 76;
// The map shows the route this long before and after the event.
constexpr std::int64_t kMapMarginMs = 30 * 60 * 1000;

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 digits, the rest is padding: the single byte "M" (0x4d) makes v 0x4d0000
    // and the text "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

// Where a UTF-8 text may be cut without splitting a character.
std::size_t cutBefore(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
  // Bytes of the form 10xxxxxx continue a character: in "aü" (61 c3 bc) a cut at 2 moves back to
  // 1, before c3.
  return at;
}

std::string localText(std::int64_t ms) {
  return base::localDateTimeText(base::floorDiv(ms, 1000)).value_or(utcMillisText(ms));
}

// An RFC 5322 date in the local time zone: "Mon, 04 Jan 2027 09:00:00 +0100".
std::string rfc5322Date(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(base::floorDiv(ms, 1000));
  std::tm local{};
  localtime_r(&t, &local);
  // The names are English by the standard, whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Minutes east of UTC. The sign is written on its own and both parts come from the absolute
  // value: -12600 s gives -210 and prints as -0330.
  const long offset = local.tm_gmtoff / 60;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  return buffer;
}

std::string queryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += ch;
    } else {
      // Escapes byte by byte: "ü" becomes %C3%BC, "+" becomes %2B.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// An unknown key is its own label, so the result may point into key and must not outlive it.
std::string_view labelOf(std::string_view key) {
  if (const auto type = events::eventTypeOfKey(key)) return events::eventLabel(*type);
  return key;
}

}  // namespace

std::string encodedHeaderValue(std::string_view text) {
  bool plain = true;
  // Control characters count as not plain, so a CR or LF in the text ends up inside the base64 and
  // cannot break the header line.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') plain = false;
  if (plain) return std::string(text);
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    // Each word holds whole characters, since readers decode the words one by one: a text of 100
    // bytes is cut at 45 and 90 unless a character lies across.
    const std::size_t end = cutBefore(text, start + kMaxEncodedWordBytes);
    // The CRLF and space fold the header; readers ignore white space between encoded words, so the
    // parts join without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string quotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t lineLength = 0;
  // Takes a piece whole, so an =XX escape is not split over two lines. One of the 76 characters is
  // kept free for the "=" of a soft break: with 74 on the line an escape would reach 77, over 75,
  // so the break comes first.
  const auto put = [&](std::string_view piece) {
    // A soft line break keeps every line within the bound.
    if (lineLength + piece.size() > kMaxQuotedLine - 1) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    if (c == '\r') continue;
    const bool lineEnd = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    // A space before a line end becomes =20, because trailing white space may be stripped on the
    // way; a tab is escaped everywhere, "=" becomes =3D.
    const bool literal = (c >= 33 && c <= 126 && c != '=') || (c == ' ' && !lineEnd);
    if (literal) {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      const char escaped[3] = {'=', kHex[c >> 4], kHex[c & 0xf]};
      put(std::string_view(escaped, 3));
    }
  }
  return out;
}

std::string mailSubject(const StoredEvent& event, std::string_view name) {
  // The dashes are not ASCII, so encodedHeaderValue takes its base64 path for each subject built
  // here.
  return std::string(labelOf(event.type)) + " – " + std::string(name.empty() ? event.imei : name) + " – " +
         localText(event.ts);
}

std::string mailMessage(const MailContent& content, const StoredEvent& event, std::string_view name,
                        const RecordFields* at) {
  std::string to;
  for (const std::string& address : content.to) to += (to.empty() ? "" : ", ") + address;
  std::string head;
  head += "Date: " + rfc5322Date(content.dateMs) + "\r\n";
  head += "From: " + content.from + "\r\n";
  head += "To: " + to + "\r\n";
  head += "Subject: " + encodedHeaderValue(mailSubject(event, name)) + "\r\n";
  head += "Message-ID: <" + content.messageID + ">\r\n";
  head += "MIME-Version: 1.0\r\n";
  head += "Content-Type: text/plain; charset=utf-8\r\n";
  head += "Content-Transfer-Encoding: quoted-printable\r\n";
  head += "\r\n";

  std::string body;
  body += "Ereignis: " + std::string(labelOf(event.type)) + "\n";
  body += "Gerät: " + (name.empty() ? event.imei : std::string(name) + " (IMEI " + event.imei + ")") + "\n";
  body += "Zeit: " + localText(event.ts) + " (Ortszeit)\n";
  if (const std::string words = events::detailsInWords(event.type, event.details); !words.empty())
    body += "Details: " + words + "\n";
  if (at && positionState(at->Lat, at->Lon) == PositionState::Fix) {
    body += "Position: " + base::fixedDecimals(*at->Lat, 6) + ", " + base::fixedDecimals(*at->Lon, 6) + "\n";
  } else {
    body += "Position: keine\n";
  }
  if (!content.publicURL.empty()) {
    std::string base = content.publicURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // An event at 09:00 UTC gets a map from 08:30 to 09:30 UTC.
    body += "Karte: " + base + "/karte?imei=" + queryValue(event.imei) +
            "&from=" + queryValue(utcMillisText(event.ts - kMapMarginMs)) +
            "&to=" + queryValue(utcMillisText(event.ts + kMapMarginMs)) + "\n";
  }
  // The head stays out of this: the "=" signs of its encoded subject would be escaped.
  return head + quotedPrintable(body);
}

}  // namespace rovelog::notify
