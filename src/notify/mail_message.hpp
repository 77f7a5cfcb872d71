#pragma once

// The German plain-text mail of one event: its headers (Date, From, To,
// Subject RFC 2047-encoded where it is not ASCII, Message-ID, MIME-Version,
// Content-Type text/plain; charset=utf-8, Content-Transfer-Encoding
// quoted-printable) and its body, with CRLF line ends as SMTP carries them.
//
//   Subject: Zündung an – Transporter 3 – 2027-01-04 09:00:00
//
//   Ereignis: Zündung an
//   Gerät: Transporter 3 (IMEI 356307042441013)
//   Zeit: 2027-01-04 09:00:00 (Ortszeit)
//   Details: Zone „Depot“
//   Position: 52.520000, 13.400000
//   Karte: https://tracker.example/karte?imei=...&from=...&to=...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "tracker/record.hpp"

namespace rovelog::notify {

struct MailContent {
  std::string from = {};
  std::vector<std::string> to = {};
  std::string publicURL = {};  // the viewer's address; empty: no map link
  std::string messageID = {};  // without the brackets: the same on every retry
  std::int64_t dateMs = 0;     // the Date header, Unix milliseconds
};

// The whole message of `event` of a device called `name` (empty: none), at
// the record `at` (null: no position).
std::string mailMessage(const MailContent& content, const StoredEvent& event, std::string_view name,
                        const RecordFields* at);

// The subject's text before encoding.
std::string mailSubject(const StoredEvent& event, std::string_view name);

// `text` as a header value: as it is where it is printable ASCII, else as
// RFC 2047 encoded words (UTF-8, base64), each short enough for a line.
std::string encodedHeaderValue(std::string_view text);

// `text` in quoted-printable (RFC 2045), its lines ending in CRLF.
std::string quotedPrintable(std::string_view text);

}  // namespace rovelog::notify
