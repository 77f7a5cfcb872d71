#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

namespace {

struct Captured {
  std::vector<std::string> lines;
  std::mutex m;
  base::Logger::Sink sink() {
    return [this](std::string_view l) {
      std::lock_guard g(m);
      lines.emplace_back(l);
    };
  }
};

// Everything after the time field, which changes from run to run.
std::string tail(const std::string& line) {
  const auto pos = line.find(" level=");
  return line.substr(pos + 1);
}

TEST(LogValue, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"Broker läuft", "\"Broker läuft\""},
      {"läuft", "läuft"},
      {"beende...", "beende..."},
      {"back\\slash", "back\\slash"},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0x", "\"nbsp\\u00a0x\""},
      {"[a b]", "\"[a b]\""},
      {":8883", ":8883"},
      {"C:\\pfad\\x", "C:\\pfad\\x"},
      {"a\\ b", "\"a\\\\ b\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"ok\xef\xbf\xbd", "\"ok\xef\xbf\xbd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"zw\xe2\x80\x8bj", "\"zw\\u200bj\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"日本語", "日本語"},
      {"😀", "😀"},
      {"\xf0\x9f", "\"\\xf0\\x9f\""},
      {"{\"a\":1}", "\"{\\\"a\\\":1}\""},
  };
  for (const Case& c : cases) {
    std::string out;
    base::appendLogValue(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(Logger, LineLayoutAndFieldKinds) {
  Captured cap;
  base::Logger log(cap.sink());
  log.info("MQTT über TLS aktiv", {{"addr", ":8883"}, {"clientCertPflicht", true}});
  log.error("Storage-Hook", {{"err", base::Error("disk I/O error")}});
  log.info("Datensaetze gespeichert", {{"imei", "3520"}, {"topic", "3520/data"}, {"anzahl", 3}});
  log.info("keine Zertifikate gefunden - erzeuge neue",
           {{"dir", "certs"}, {"hosts", std::vector<std::string>{"localhost", "127.0.0.1"}}});
  log.warn("w", {{"hosts", std::vector<std::string>{"one"}}, {"big", std::uint64_t{18446744073709551615u}}});
  ASSERT_EQ(cap.lines.size(), 5u);
  EXPECT_EQ(tail(cap.lines[0]), "level=INFO msg=\"MQTT über TLS aktiv\" addr=:8883 clientCertPflicht=true\n");
  EXPECT_EQ(tail(cap.lines[1]), "level=ERROR msg=Storage-Hook err=\"disk I/O error\"\n");
  EXPECT_EQ(tail(cap.lines[2]), "level=INFO msg=\"Datensaetze gespeichert\" imei=3520 topic=3520/data anzahl=3\n");
  EXPECT_EQ(tail(cap.lines[3]),
            "level=INFO msg=\"keine Zertifikate gefunden - erzeuge neue\" dir=certs hosts=\"[localhost 127.0.0.1]\"\n");
  EXPECT_EQ(tail(cap.lines[4]), "level=WARN msg=w hosts=[one] big=18446744073709551615\n");
  const std::regex time_re(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=)");
  for (const auto& l : cap.lines) EXPECT_TRUE(std::regex_search(l, time_re)) << l;
}

TEST(Logger, NumbersWithFraction) {
  struct Case {
    double in;
    std::string out;
  };
  const Case cases[] = {
      {0.5, "0.5"},   {-2.25, "-2.25"}, {100000.0, "100000"}, {1e6, "1e+06"},   {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e+21"},
  };
  for (const Case& c : cases) {
    Captured cap;
    base::Logger log(cap.sink());
    log.info("m", {{"v", c.in}});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(tail(cap.lines[0]), "level=INFO msg=m v=" + c.out + "\n");
  }
}

TEST(Logger, DebugIsDroppedAtInfo) {
  Captured cap;
  base::Logger log(cap.sink());
  log.debug("Payload nicht als Codec-JSON parsebar", {{"topic", "x"}});
  EXPECT_TRUE(cap.lines.empty());
}

TEST(Logger, TimestampZoneForms) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(base::logTimestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(base::logTimestamp(-1), "1969-12-31T23:59:59.999Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(base::logTimestamp(1781136000123), "2026-06-11T02:00:00.123+02:00");
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(base::logTimestamp(1765929600000), "2025-12-16T19:00:00.000-05:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Logger, ConcurrentLinesNeverMix) {
  Captured cap;
  base::Logger log(cap.sink());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) log.info("zeile", {{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), 2000u);
  const std::regex line_re(R"(^time=\S+ level=INFO msg=zeile thread=\d i=\d+\n$)");
  for (const auto& l : cap.lines) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
}

}  // namespace

namespace {

std::vector<std::string> tails(Captured& cap) {
  std::lock_guard g(cap.m);
  std::vector<std::string> out;
  for (const auto& l : cap.lines) out.push_back(tail(l));
  return out;
}

// Lines logged under a hold come out only when the released lines are
// written, in order, every level alike, each with its logger; lines of other
// threads are not held; nothing held is ever dropped.
TEST(LogHold, HoldsThisThreadsLinesUntilTheyAreWritten) {
  Captured first, second;
  base::Logger a(first.sink()), b(second.sink());
  base::HeldLines lines;
  {
    base::LogHold hold;
    a.info("eins", {{"n", 1}});
    b.error("zwei");
    std::thread([&a] { a.info("anderer Thread"); }).join();
    a.warn("drei");
    EXPECT_EQ(tails(first), (std::vector<std::string>{"level=INFO msg=\"anderer Thread\"\n"}));
    lines = hold.release();
    a.info("nach der Freigabe");
  }
  EXPECT_EQ(tails(first).size(), 2u) << "released lines wait for their writer";
  EXPECT_TRUE(tails(second).empty());
  lines.write();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(tails(first), (std::vector<std::string>{"level=INFO msg=\"anderer Thread\"\n",
                                                    "level=INFO msg=\"nach der Freigabe\"\n",
                                                    "level=INFO msg=eins n=1\n", "level=WARN msg=drei\n"}));
  EXPECT_EQ(tails(second), (std::vector<std::string>{"level=ERROR msg=zwei\n"}));

  // A hold that ends unreleased, and released lines dropped unwritten, still
  // write what they hold; an inner hold takes over and hands back to the outer.
  {
    base::LogHold outer;
    a.info("aussen");
    {
      base::LogHold inner;
      a.info("innen");
      base::HeldLines dropped = inner.release();
    }
    EXPECT_EQ(tails(first).back(), "level=INFO msg=innen\n");
    a.info("wieder aussen");
  }
  const auto all = tails(first);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[5], "level=INFO msg=aussen\n");
  EXPECT_EQ(all[6], "level=INFO msg=\"wieder aussen\"\n");
}

}  // namespace
