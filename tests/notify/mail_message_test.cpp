// The mail of an event: the encodings of its subject and body as RFC 2047
// and RFC 2045 define them, its headers, and its German text. (The
// end-to-end test reads whole mails with Python's email package.)
#include <gtest/gtest.h>

#include <string>

#include "notify/mail_message.hpp"
#include "support/scoped_time_zone.hpp"

namespace {

using namespace rovelog::notify;

// Pins the text of event mails down to the byte. The first two tests check the body and header
// encoders alone against literal results. The last one builds whole mails and uses those same
// encoders to form its expected text, so a fault in an encoder shows up only in the first two.
// Local times in the expected text depend on the time zone the last test sets.
TEST(MailMessage, QuotedPrintable) {
  // A line holds at most 76 characters including the "=" of a soft break, so 80 letters split into
  // 75 and 5. After 74 letters the six characters of the escaped "ü" no longer fit, and the break
  // comes before them.
  const std::pair<std::string, std::string> cases[] = {
      {"Zündung an", "Z=C3=BCndung an"},
      {"a=b", "a=3Db"},
      {"Ende \nweiter", "Ende=20\r\nweiter"},  // a space at a line's end is written out
      {"tab\tx", "tab=09x"},
      {"eins\nzwei\n", "eins\r\nzwei\r\n"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // An escape is never split by a soft break.
      {std::string(74, 'x') + "ü", std::string(74, 'x') + "=\r\n=C3=BC"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(quotedPrintable(text), encoded) << text;
}

TEST(MailMessage, HeaderValuesAreEncodedWordsWhereNotASCII) {
  EXPECT_EQ(encodedHeaderValue("Crash - 356307042441013"), "Crash - 356307042441013");
  EXPECT_EQ(encodedHeaderValue("Zündung an"), "=?UTF-8?B?WsO8bmR1bmcgYW4=?=");
  // Long texts take several words, each cut between characters, none longer than a line.
  const std::string text = "Zündung an – Transporter „Süd“ mit einem sehr langen Namen – 2027-01-04 09:00:00";
  const std::string encoded = encodedHeaderValue(text);
  std::size_t words = 0;
  // Walks the folded value word by word. The separator is CR, LF and a space, hence the step of 3;
  // the last word has no separator and runs to the end.
  for (std::size_t start = 0; start != std::string::npos;) {
    const std::size_t end = encoded.find("\r\n ", start);
    const std::string word = encoded.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    // RFC 2047 limits an encoded word to 75 characters, its markers included.
    EXPECT_LE(word.size(), 75u) << word;
    ++words;
    start = end == std::string::npos ? end : end + 3;
  }
  // Without a second word the loop would never have checked a fold.
  EXPECT_GT(words, 1u);
}

TEST(MailMessage, AnEventInGermanWithItsHeaders) {
  // Fixes local time at one hour ahead of UTC in winter, so 08:00 UTC reads 09:00 in subject and
  // body on any machine. It has to be set before the first mail function runs.
  const rovelog::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  rovelog::StoredEvent event;
  event.id = 17;
  event.imei = "356307042441013";
  event.recordID = 5;
  event.ts = 1'799'049'600'000;  // 2027-01-04T08:00:00Z
  event.type = "geofence_enter";
  event.details = R"({"zone":"Depot"})";
  rovelog::RecordFields at;
  at.Lat = 52.52;
  at.Lon = 13.405;
  // The mail's date is one second after the event, so the Date header (09:00:01) cannot be
  // confused with the event time (09:00:00). The address ends in a slash, and the expected link
  // still has just one before its path.
  const MailContent content{.from = "rovelog@tracker.example",
                            .to = {"a@example.com", "b@example.com"},
                            .publicURL = "https://tracker.example/",
                            .messageID = "rovelog.event-17@tracker.example",
                            .dateMs = 1'799'049'601'000};
  EXPECT_EQ(mailSubject(event, "Transporter 3"), "Zone betreten – Transporter 3 – 2027-01-04 09:00:00");
  // With an empty device name the IMEI takes its place.
  EXPECT_EQ(mailSubject(event, ""), "Zone betreten – 356307042441013 – 2027-01-04 09:00:00");
  const std::string message = mailMessage(content, event, "Transporter 3", &at);
  const std::size_t split = message.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The blank line separates headers from body. Adding 2 keeps the line end of the last header,
  // while the body starts 4 further on.
  EXPECT_EQ(message.substr(0, split + 2),
            "Date: Mon, 04 Jan 2027 09:00:01 +0100\r\n"
            "From: rovelog@tracker.example\r\n"
            "To: a@example.com, b@example.com\r\n"
            "Subject: " + encodedHeaderValue("Zone betreten – Transporter 3 – 2027-01-04 09:00:00") + "\r\n"
            "Message-ID: <rovelog.event-17@tracker.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n");
  // The link spans 30 minutes either side of the event and is in UTC: 08:00 gives 07:30 to 08:30,
  // although the time line above it is local.
  EXPECT_EQ(message.substr(split + 4),
            quotedPrintable("Ereignis: Zone betreten\n"
                            "Gerät: Transporter 3 (IMEI 356307042441013)\n"
                            "Zeit: 2027-01-04 09:00:00 (Ortszeit)\n"
                            "Details: Zone „Depot“\n"
                            "Position: 52.520000, 13.405000\n"
                            "Karte: https://tracker.example/karte?imei=356307042441013"
                            "&from=2027-01-04T07:30:00.000Z&to=2027-01-04T08:30:00.000Z\n"));

  // Offline: no position, no link without the viewer's address.
  event.type = "offline";
  event.details = "{}";
  const MailContent bare{.from = "r@x.example", .to = {"a@example.com"}, .publicURL = "", .messageID = "m@x",
                         .dateMs = 0};
  // The null position must yield the "keine" text, and the empty publicURL must drop the map line
  // altogether.
  const std::string offline = mailMessage(bare, event, "", nullptr);
  EXPECT_NE(offline.find(quotedPrintable("Gerät: 356307042441013\n")), std::string::npos) << offline;
  EXPECT_NE(offline.find("Position: keine\r\n"), std::string::npos) << offline;
  EXPECT_EQ(offline.find("Karte:"), std::string::npos) << offline;
}

}  // namespace
