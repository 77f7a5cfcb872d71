// The page as the template renders it: structure, texts, attributes and the
// escaping of every value that comes from a tracker or from the query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/message_list_page.hpp"
#include "web/web_url.hpp"
#include "base/utf8.hpp"
#include "web/web_test_support.hpp"

namespace rovelog {
namespace {

using testing::FakePageReads;

std::string render(FakePageReads& reads, std::string_view query) {
  prepareWebTemplate();
  auto page = buildPageData(readPageQuery(query), reads, 0);
  EXPECT_TRUE(page.has_value());
  std::string html;
  EXPECT_TRUE(renderPage(*page, html).has_value());
  return html;
}

bool contains(const std::string& html, std::string_view piece) { return html.find(piece) != std::string::npos; }

std::size_t countOf(const std::string& html, std::string_view piece) {
  std::size_t n = 0;
  for (auto pos = html.find(piece); pos != std::string::npos; pos = html.find(piece, pos + 1)) ++n;
  return n;
}

TEST(RenderPage, DocumentFrame) {
  auto reads = FakePageReads::withMessages(3);
  const std::string html = render(reads, "");
  for (const char* piece : {
           "<!doctype html>",
           "<html lang=\"de\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Rovelog</title>",
           "color-scheme: light dark",
           "prefers-color-scheme: dark",
           "font: 15px/1.5 system-ui",
           "<h1>Rovelog</h1>",
           "3 Nachricht(en) gespeichert · Stand ",
       })
    EXPECT_TRUE(contains(html, piece)) << piece;
  EXPECT_FALSE(contains(html, "http-equiv=\"refresh\""));
  // Nothing is loaded from elsewhere, and the only script is the change handler.
  EXPECT_FALSE(contains(html, "<script"));
  EXPECT_FALSE(contains(html, "<link"));
  EXPECT_FALSE(contains(html, "<img"));
  EXPECT_FALSE(contains(html, "@import"));
  EXPECT_FALSE(contains(html, "url("));
  EXPECT_EQ(countOf(html, "onchange="), 1u);
  EXPECT_EQ(countOf(html, "onclick"), 0u);
}

TEST(RenderPage, RefreshInstructionAndLinks) {
  struct Case {
    std::string query;
    bool meta;
    std::vector<std::string> current;  // aria-current of aus, 10s, 30s
  };
  const std::vector<Case> cases = {
      {"", false, {"true", "false", "false"}},
      {"refresh=10", true, {"false", "true", "false"}},
      {"refresh=30", true, {"false", "false", "true"}},
      {"refresh=5", true, {"false", "false", "false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reads = FakePageReads::withMessages(3);
    const std::string html = render(reads, c.query);
    const PageQuery q = readPageQuery(c.query);
    EXPECT_EQ(contains(html, "<meta http-equiv=\"refresh\" content=\"" + std::to_string(q.Refresh) + "\">"), c.meta);
    EXPECT_TRUE(contains(html, "<span class=\"muted\">Auto-Aktualisierung:</span>"));
    EXPECT_TRUE(contains(html, "<a class=\"btn\" href=\"/\" aria-current=\"" + c.current[0] + "\">aus</a>"));
    EXPECT_TRUE(contains(html, "<a class=\"btn\" href=\"/?refresh=10\" aria-current=\"" + c.current[1] + "\">10s</a>"));
    EXPECT_TRUE(contains(html, "<a class=\"btn\" href=\"/?refresh=30\" aria-current=\"" + c.current[2] + "\">30s</a>"));
    EXPECT_EQ(contains(html, "<input type=\"hidden\" name=\"refresh\" value=\"" + std::to_string(q.Refresh) + "\">"),
              q.Refresh != 0);
  }
}

// A page that follows the live stream leaves the reload to browsers without
// scripts, and loads the script that follows the stream, with the stream and
// the interval to fall back on.
TEST(RenderPage, LivePageLeavesTheReloadToTheScript) {
  struct Case {
    std::string query;
    bool live;
    std::string meta;  // the reload instruction, "" for none
  };
  const std::vector<Case> cases = {
      {"refresh=10", false, "<meta http-equiv=\"refresh\" content=\"10\">"},
      {"refresh=10", true, "<noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>"},
      {"", true, ""},
      {"offset=1&refresh=30", true, "<meta http-equiv=\"refresh\" content=\"30\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.live ? " live" : ""));
    prepareWebTemplate();
    auto reads = FakePageReads::withMessages(3);
    reads.latestRecord = 7;
    auto page = buildPageData(readPageQuery(c.query), reads, 0, c.live);
    ASSERT_TRUE(page.has_value());
    std::string html;
    ASSERT_TRUE(renderPage(*page, html).has_value());
    const bool follows = !page->LiveURL.empty();
    EXPECT_EQ(countOf(html, "http-equiv=\"refresh\""), c.meta.empty() ? 0u : 1u);
    if (!c.meta.empty()) {
      EXPECT_TRUE(contains(html, c.meta));
    }
    EXPECT_EQ(contains(html, "<script src=\"/liste.js\"></script>\n</body>"), follows);
    EXPECT_EQ(contains(html, "<body data-live=\"/live?lastEventId=7\" data-refresh=\"" +
                                 std::to_string(page->Refresh) + "\">"),
              follows);
    EXPECT_EQ(contains(html, "<body>"), !follows);
  }
}

TEST(RenderPage, FilterForm) {
  auto reads = FakePageReads::withMessages(3, "350000000000002");
  reads.known = {"350000000000001", "350000000000002"};
  const std::string html = render(reads, "imei=350000000000002&limit=10");
  EXPECT_TRUE(contains(html, "<form class=\"group\" method=\"get\" action=\"/\">"));
  EXPECT_TRUE(contains(html, "<label for=\"imei\">Gerät</label>"));
  EXPECT_TRUE(contains(html, "<select id=\"imei\" name=\"imei\" onchange=\"this.form.submit()\">"));
  EXPECT_TRUE(contains(html, "<option value=\"\">alle</option>"));
  EXPECT_TRUE(contains(html, "<option value=\"350000000000001\">350000000000001</option>"));
  EXPECT_TRUE(contains(html, "<option value=\"350000000000002\" selected>350000000000002</option>"));
  EXPECT_TRUE(contains(html, "<input type=\"hidden\" name=\"limit\" value=\"10\">"));
  EXPECT_TRUE(contains(html, "<noscript><button type=\"submit\">Filtern</button></noscript>"));
  EXPECT_FALSE(contains(html, "name=\"offset\""));
  EXPECT_FALSE(contains(html, "name=\"refresh\""));

  // Without a filter "alle" is the chosen one; with an unknown filter none is.
  auto all = FakePageReads::withMessages(1);
  EXPECT_TRUE(contains(render(all, ""), "<option value=\"\" selected>alle</option>"));
  const std::string unknown = render(all, "imei=nobody");
  EXPECT_FALSE(contains(unknown, " selected"));
  EXPECT_TRUE(contains(unknown, "Noch keine Nachrichten empfangen."));

  // No known device, no form.
  auto none = FakePageReads::withMessages(0);
  none.known.clear();
  EXPECT_FALSE(contains(render(none, ""), "<form"));
}

TEST(RenderPage, PagingLinks) {
  auto reads = FakePageReads::withMessages(60);
  const std::string first = render(reads, "");
  EXPECT_TRUE(contains(first, "<span class=\"muted range\">1–25 von 60</span>"));
  EXPECT_TRUE(contains(first, "<a class=\"btn\" href=\"#\" aria-disabled=\"true\">← neuer</a>"));
  EXPECT_TRUE(contains(first, "<a class=\"btn\" href=\"/?offset=25\" aria-disabled=\"false\">älter →</a>"));

  const std::string last = render(reads, "offset=100");
  EXPECT_TRUE(contains(last, "51–60 von 60"));
  EXPECT_TRUE(contains(last, "<a class=\"btn\" href=\"/?offset=25\" aria-disabled=\"false\">← neuer</a>"));
  EXPECT_TRUE(contains(last, "<a class=\"btn\" href=\"#\" aria-disabled=\"true\">älter →</a>"));

  auto empty = FakePageReads::withMessages(0);
  const std::string none = render(empty, "offset=30");
  EXPECT_FALSE(contains(none, "von 0"));
  EXPECT_FALSE(contains(none, "<table"));
  EXPECT_TRUE(contains(none, "<p class=\"empty\">Noch keine Nachrichten empfangen.</p>"));
  EXPECT_TRUE(contains(none, "<a class=\"btn\" href=\"/?offset=5\" aria-disabled=\"false\">← neuer</a>"));
  EXPECT_TRUE(contains(none, "<a class=\"btn\" href=\"#\" aria-disabled=\"true\">älter →</a>"));
}

TEST(RenderPage, TableRows) {
  testing::ScopedTimeZone tz("UTC");
  FakePageReads reads;
  WebMessage decoded;
  decoded.ID = 2;
  decoded.IMEI = "350000000000001";
  decoded.Payload = R"({"ts":1700000000000,"sp":12.5})";
  decoded.Parsed = true;
  decoded.DeviceTS = 1700000000000;
  decoded.Lat = 48.1234567;
  decoded.Lon = 11.5;
  decoded.Speed = 12.5;
  WebMessage raw;
  raw.ID = 1;
  raw.IMEI = "350000000000001";
  raw.Payload = "not json";
  reads.messages = {raw, decoded};
  reads.known = {"350000000000001"};
  const std::string html = render(reads, "");

  EXPECT_TRUE(contains(html,
                       "<tr><th>#</th><th>Empfangen</th><th>Gerätezeit</th><th>IMEI</th><th>Position</th>"
                       "<th>Tempo</th><th>JSON</th></tr>"));
  EXPECT_EQ(countOf(html, "<tr>\n"), 2u);
  // The decoded row: position link, speed, device time, no tag.
  EXPECT_TRUE(contains(html, "<td class=\"num muted\">2023-11-14 22:13:20</td>"));
  EXPECT_TRUE(contains(html,
                       "<a href=\"https://www.openstreetmap.org/?mlat=48.123457&amp;mlon=11.500000#map=16/48.123457/"
                       "11.500000\" target=\"_blank\" rel=\"noopener\">48.123457, 11.500000</a>"));
  EXPECT_TRUE(contains(html, "<td class=\"num\">12 km/h</td>"));
  EXPECT_TRUE(contains(html, "<summary>30 Bytes anzeigen</summary>"));
  EXPECT_TRUE(contains(html, "<pre>\n{\n  &quot;ts&quot;: 1700000000000,\n  &quot;sp&quot;: 12.5\n}</pre>"));
  EXPECT_TRUE(contains(html, "<a class=\"raw\" href=\"/raw/2\" target=\"_blank\" rel=\"noopener\">rohes JSON öffnen ↗</a>"));
  // The undecoded row: en dashes and the tag.
  EXPECT_TRUE(contains(html, "<td class=\"num muted\">–</td>"));
  EXPECT_EQ(countOf(html, "<td class=\"num\">–</td>"), 2u);
  EXPECT_EQ(countOf(html, "<span class=\"tag\">ungeparst</span>"), 1u);
  EXPECT_TRUE(contains(html, "<summary>8 Bytes anzeigen</summary><pre>\nnot json</pre>"));
  // Newest first.
  EXPECT_LT(html.find("/raw/2"), html.find("/raw/1"));
}

TEST(RenderPage, RecordWithoutFixShowsNoMapLink) {
  FakePageReads reads;
  WebMessage noFix;
  noFix.ID = 1;
  noFix.IMEI = "356307042441013";
  noFix.Payload = R"({"ts":1,"latlng":"0.000000,0.000000"})";
  noFix.Parsed = true;
  noFix.DeviceTS = 1;
  noFix.Lat = 0.0;
  noFix.Lon = 0.0;
  reads.messages = {noFix};
  const std::string html = render(reads, "");
  EXPECT_TRUE(contains(html, "<td class=\"num\"><span class=\"muted\">kein GPS-Fix</span></td>")) << html;
  EXPECT_FALSE(contains(html, "openstreetmap"));
}

TEST(RenderPage, FirstRecordsIOTableBelowThePayload) {
  FakePageReads reads;
  WebMessage named;
  named.ID = 1;
  named.IMEI = "356307042441013";
  named.Payload = R"({"ts":1,"66":12850,"9999":"<b>"})";
  named.Parsed = true;
  named.DeviceTS = 1;
  named.IO = {{"66", "12850"}, {"9999", "<b>"}, {"256", "WVW\"<i>"}};
  WebMessage without;
  without.ID = 2;
  without.Payload = "{}";
  reads.messages = {named, without};
  const std::string html = render(reads, "");
  EXPECT_EQ(countOf(html, "<table class=\"io\">"), 1u);
  const auto pre = html.find("</pre><table class=\"io\"><caption>IO-Werte des ersten Datensatzes</caption>");
  ASSERT_NE(pre, std::string::npos) << html;
  EXPECT_LT(pre, html.find("<a class=\"raw\" href=\"/raw/1\""));
  EXPECT_TRUE(contains(html, "<th>Bezeichnung</th><th>Wert</th><th>Schlüssel</th>"));
  EXPECT_TRUE(contains(html,
                       "<tr><td>Fahrgestellnummer (FIN)</td><td class=\"value\">WVW&quot;&lt;i&gt;</td>"
                       "<td class=\"num muted\">256</td></tr>"));
  EXPECT_TRUE(contains(html,
                       "<tr><td>Bordspannung</td><td class=\"value\">12.85 V</td><td class=\"num muted\">66</td></tr>"));
  EXPECT_TRUE(contains(html, "<tr><td>–</td><td class=\"value\">&lt;b&gt;</td><td class=\"num muted\">9999</td></tr>"));
  EXPECT_FALSE(contains(html, "<b>"));
}

TEST(RenderPage, TrackerTextsAreEscapedForTheirContext) {
  FakePageReads reads;
  WebMessage evil;
  evil.ID = 1;
  evil.IMEI = "<script>alert(1)</script>\"'&";
  evil.Topic = "<script>t</script>";
  evil.Payload = "<script>alert(\"p\")</script>";
  reads.messages = {evil};
  reads.known = {evil.IMEI};
  const std::string html = render(reads, "imei=" + formEscape(evil.IMEI));
  EXPECT_FALSE(contains(html, "<script")) << html;
  EXPECT_TRUE(contains(html, "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"));
  EXPECT_TRUE(contains(html, "&lt;script&gt;alert(&quot;p&quot;)&lt;/script&gt;"));
  // In an attribute the quotes cannot end the value.
  EXPECT_TRUE(contains(html, "<option value=\"&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;\" selected>"));
  // In URLs the filter is form-encoded, then escaped for the attribute.
  EXPECT_TRUE(contains(html, "href=\"/?imei=%3Cscript%3Ealert%281%29%3C%2Fscript%3E%22%27%26&amp;refresh=10\""));
}

TEST(RenderPage, BytesThatAreNoUTF8ShowAsReplacementCharacters) {
  FakePageReads reads;
  WebMessage odd;
  odd.ID = 1;
  odd.IMEI = std::string("35\xff\x00", 4);
  odd.Payload = std::string("a\xff\xfe b \x00 \xc3\xa4 \xe2\x82", 13);
  reads.messages = {odd};
  reads.known = {odd.IMEI};
  const std::string html = render(reads, "");
  EXPECT_TRUE(base::isValidUTF8(html));
  EXPECT_TRUE(contains(html, "<pre>\na\xef\xbf\xbd\xef\xbf\xbd b \xef\xbf\xbd \xc3\xa4 \xef\xbf\xbd\xef\xbf\xbd</pre>"));
  EXPECT_TRUE(contains(html, "<td class=\"num\">35\xef\xbf\xbd\xef\xbf\xbd</td>"));
  EXPECT_TRUE(contains(html, "<summary>13 Bytes anzeigen</summary>"));
}

// A device's name beside its IMEI: in the filter's choices (the value stays
// the IMEI) and after the IMEI in its rows, escaped; unnamed devices as before.
TEST(RenderPage, DeviceNamesBesideTheIMEI) {
  auto reads = FakePageReads::withMessages(2);
  WebMessage other = reads.messages.back();
  other.ID = 3;
  other.IMEI = "350000000000002";
  reads.messages.push_back(other);
  reads.known = {"350000000000001", "350000000000002"};
  reads.names = {{"350000000000001", "<b>Transporter</b> \"1\""}};
  const std::string html = render(reads, "imei=350000000000001");
  const std::string escaped = "&lt;b&gt;Transporter&lt;/b&gt; &quot;1&quot;";
  EXPECT_TRUE(contains(html, "<option value=\"350000000000001\" selected>" + escaped + " (350000000000001)</option>"));
  EXPECT_TRUE(contains(html, "<option value=\"350000000000002\">350000000000002</option>"));
  EXPECT_EQ(countOf(html, "<td class=\"num\">350000000000001 <span class=\"muted name\">" + escaped + "</span></td>"),
            2u);
  EXPECT_FALSE(contains(html, "<b>Transporter"));
  const std::string all = render(reads, "");
  EXPECT_TRUE(contains(all, "<td class=\"num\">350000000000002</td>"));
}

}  // namespace
}  // namespace rovelog
