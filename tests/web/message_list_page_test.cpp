/*
 * Covers the message list from the query string to the finished page data. The first tests take
 * the steps one at a time: building a page URL, parsing numbers, reading the query with its limits
 * and moving an offset back into the list. The later ones run them together through
 * `buildPageData`, with `FakePageReads` in place of the store. The fake records which reads were
 * made and in what order, and can be told to fail each of them, so the tests see what a page asked
 * for as well as what it shows.
 */
#include "web/message_list_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <limits>
#include <string>
#include <vector>

#include "web/web_url.hpp"
#include "web/web_test_support.hpp"

namespace rovelog {
namespace {

using testing::FakePageReads;
using testing::ScopedTimeZone;

// The first four fields are the arguments of `pageURL` in their order; the last is the expected
// result.
struct URLCase {
  std::int64_t offset, limit;
  std::string filter;
  std::int64_t refresh;
  std::string url;
};

// The defaults are offset 0, limit 25, no filter and no refresh. Negative offsets and refresh
// times count as absent. Names appear in alphabetical order, so the same page has the same URL.
// The filter is encoded byte by byte, which turns the two UTF-8 bytes of "ä" into `%C3%A4`.
TEST(PageURL, OnlyParametersThatDifferFromTheirDefaultsInNameOrder) {
  const std::vector<URLCase> cases = {
      {0, 25, "", 0, "/"},
      {25, 25, "", 0, "/?offset=25"},
      {0, 50, "", 10, "/?limit=50&refresh=10"},
      {40, 20, "F", 30, "/?imei=F&limit=20&offset=40&refresh=30"},
      {-5, 25, "", -1, "/"},
      {0, 1, "", 0, "/?limit=1"},
      {0, 25, "350000000000001", 0, "/?imei=350000000000001"},
      {0, 25, "a b&c=d", 0, "/?imei=a+b%26c%3Dd"},
      {0, 25, "Gerät/1?#+", 0, "/?imei=Ger%C3%A4t%2F1%3F%23%2B"},
      {0, 25, "-_.~", 0, "/?imei=-_.~"},
      {0, 25, "<script>", 0, "/?imei=%3Cscript%3E"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pageURL(c.offset, c.limit, c.filter, c.refresh), c.url)
        << c.offset << " " << c.limit << " " << c.filter << " " << c.refresh;
}

// The whole text must be a number with at most one sign; spaces, underscores, exponents and hex
// prefixes lead to the fallback. Both ends of the 64-bit range are accepted, and one step beyond
// them gives the fallback, not the nearest limit. None of the valid cases equals 25, so a fallback
// cannot pass for a parsed value.
TEST(AtoiDefault, DecimalIntegersOrTheFallback) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 25},
      {"abc", 25},
      {"10", 10},
      {"+10", 10},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {" 5", 25},
      {"5 ", 25},
      {"1e3", 25},
      {"0x10", 25},
      {"1_000", 25},
      {"--5", 25},
      {"+-5", 25},
      {"-", 25},
      {"+", 25},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 25},
      {"-9223372036854775809", 25},
      {"99999999999999999999", 25},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(atoiDefault(text, 25), want) << '"' << text << '"';
}

// A raw query string and the four values expected from it.
struct QueryCase {
  std::string query;
  std::string imei;
  std::int64_t limit, offset, refresh;
};

// A number out of range is clamped: limit to 1..200, refresh to 0..3600, offset to at least 0.
// Text that is no number gives the default, so `limit=0` becomes 1 but `limit=abc` becomes 25. Of
// a repeated parameter the first counts. A pair with a semicolon or a broken escape is dropped by
// itself, and the `limit=3` after it still applies.
TEST(ReadPageQuery, DefaultsFallbacksAndClamping) {
  const std::vector<QueryCase> cases = {
      {"", "", 25, 0, 0},
      {"limit=0", "", 1, 0, 0},
      {"limit=-5", "", 1, 0, 0},
      {"limit=500", "", 200, 0, 0},
      {"limit=abc", "", 25, 0, 0},
      {"limit=", "", 25, 0, 0},
      {"limit=200", "", 200, 0, 0},
      {"offset=-10", "", 25, 0, 0},
      {"offset=30", "", 25, 30, 0},
      {"refresh=5", "", 25, 0, 5},
      {"refresh=7200", "", 25, 0, 3600},
      {"refresh=-1", "", 25, 0, 0},
      {"limit=5&limit=7", "", 5, 0, 0},
      {"imei=a+b%26c", "a b&c", 25, 0, 0},
      {"imei=%3Cscript%3E", "<script>", 25, 0, 0},
      {"imei=x;y&limit=3", "", 3, 0, 0},
      {"imei=%zz&limit=3", "", 3, 0, 0},
      {"other=1&imei=350", "350", 25, 0, 0},
  };
  for (const auto& c : cases) {
    const PageQuery q = readPageQuery(c.query);
    EXPECT_EQ(q.IMEI, c.imei) << c.query;
    EXPECT_EQ(q.Limit, c.limit) << c.query;
    EXPECT_EQ(q.Offset, c.offset) << c.query;
    EXPECT_EQ(q.Refresh, c.refresh) << c.query;
  }
}

// An offset at or past the total goes to the start of the last page: for 60 messages and a limit
// of 25 that is 50, and for exactly 50 it is 25, as a page at 50 would be empty. Offsets inside
// the list stay even when they are not a multiple of the limit, such as 59. With a total of 0 the
// offset is left alone.
TEST(AdjustOffset, MovesBeyondTheEndToTheLastPage) {
  struct Case {
    std::int64_t offset, total, limit, want;
  };
  const std::vector<Case> cases = {
      {100, 60, 25, 50}, {50, 50, 25, 25}, {60, 60, 25, 50}, {59, 60, 25, 59}, {10, 60, 25, 10},
      {-10, 60, 25, 0},  {30, 0, 25, 30},  {0, 0, 25, 0},    {5, 5, 1, 4},     {1000, 1, 200, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adjustOffset(c.offset, c.total, c.limit), c.want) << c.offset << " " << c.total << " " << c.limit;
}

// Builds a page at time 0 without a live stream. EXPECT does not end the test, so a failed build
// is reported and an empty page returned, as dereferencing the missing value would be undefined.
pageData build(FakePageReads& reads, std::string_view query) {
  auto page = buildPageData(readPageQuery(query), reads, 0);
  EXPECT_TRUE(page.has_value());
  return page ? *page : pageData{};
}

TEST(BuildPageData, PagingAcrossTheMessageList) {
  struct Case {
    std::string name;
    int stored;
    std::string query;
    std::int64_t offset, from, to;
    std::string prev, next;
    std::int64_t firstID;
  };
  // The fake's messages run from the highest id down, so the first id on a page is the number
  // stored minus the offset: 60 - 50 = 10. The previous link stops at 0, as for offset 10, where
  // it becomes plain "/". An empty store keeps its offset and shows the range 0 to 0.
  const std::vector<Case> cases = {
      {"no query", 60, "", 0, 1, 25, "", "/?offset=25", 60},
      {"offset beyond the end", 60, "limit=25&offset=100", 50, 51, 60, "/?offset=25", "", 10},
      {"offset at the end", 50, "offset=50", 25, 26, 50, "/", "", 25},
      {"offset inside", 40, "offset=10", 10, 11, 35, "/", "/?offset=35", 30},
      {"empty store keeps the offset", 0, "offset=30", 30, 0, 0, "/?offset=5", "", 0},
      {"exactly one page", 25, "", 0, 1, 25, "", "", 25},
      {"limit 1", 3, "limit=1&offset=1", 1, 2, 2, "/?limit=1", "/?limit=1&offset=2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reads = FakePageReads::withMessages(c.stored);
    const pageData page = build(reads, c.query);
    EXPECT_EQ(page.Total, c.stored);
    EXPECT_EQ(page.Offset, c.offset);
    // The read must use the corrected offset, not the one asked for; otherwise the rows would not
    // match the range shown.
    EXPECT_EQ(reads.lastOffset, c.offset);
    EXPECT_EQ(page.From, c.from);
    EXPECT_EQ(page.To, c.to);
    EXPECT_EQ(page.PrevURL, c.prev);
    EXPECT_EQ(page.NextURL, c.next);
    // A first id of 0 marks the case without rows.
    if (c.firstID > 0) {
      ASSERT_FALSE(page.Messages.empty());
      EXPECT_EQ(page.Messages.front().ID, c.firstID);
    } else {
      EXPECT_TRUE(page.Messages.empty());
    }
  }
}

TEST(BuildPageData, RefreshIsCarriedByEveryLinkButTheRefreshLinks) {
  auto reads = FakePageReads::withMessages(100);
  const pageData page = build(reads, "refresh=5&offset=30&limit=20");
  EXPECT_EQ(page.Refresh, 5);
  EXPECT_EQ(page.PrevURL, "/?limit=20&offset=10&refresh=5");
  EXPECT_EQ(page.NextURL, "/?limit=20&offset=50&refresh=5");
  // `RefreshURL` is a callable that may be empty; calling an empty one would throw, so it is
  // checked first. Its links keep the offset and limit but replace the refresh time, and 0 removes
  // the parameter.
  ASSERT_TRUE(page.RefreshURL);
  EXPECT_EQ(page.RefreshURL(0), "/?limit=20&offset=30");
  EXPECT_EQ(page.RefreshURL(10), "/?limit=20&offset=30&refresh=10");
  EXPECT_EQ(page.RefreshURL(30), "/?limit=20&offset=30&refresh=30");
}

TEST(BuildPageData, FilterReachesEveryReadAndEveryLink) {
  auto reads = FakePageReads::withMessages(30, "a b&c");
  // Five messages of another device, which a count without the filter would include: 35 instead of
  // 30.
  for (int i = 0; i < 5; ++i) {
    WebMessage other;
    other.ID = 100 + i;
    other.IMEI = "other";
    reads.messages.push_back(other);
  }
  const pageData page = build(reads, "imei=a+b%26c");
  EXPECT_EQ(page.IMEI, "a b&c");
  EXPECT_EQ(page.Total, 30);
  EXPECT_EQ(page.NextURL, "/?imei=a+b%26c&offset=25");
  EXPECT_EQ(page.RefreshURL(10), "/?imei=a+b%26c&refresh=10");
  // The count comes first because the offset is corrected against it before the messages are read.
  EXPECT_EQ((std::vector<std::string>{"count", "recent", "imeis"}), reads.calls);
}

TEST(BuildPageData, EachFailedReadHasItsOwnMessage) {
  struct Case {
    bool count, recent, imeis;
    std::string message;
    std::vector<std::string> calls;
  };
  // The list of calls shows that building stops at the first failure: when the count fails,
  // neither messages nor IMEIs are read.
  const std::vector<Case> cases = {
      {true, false, false, "Anzahl konnte nicht ermittelt werden", {"count"}},
      {false, true, false, "Nachrichten konnten nicht gelesen werden", {"count", "recent"}},
      {false, false, true, "IMEI-Liste konnte nicht gelesen werden", {"count", "recent", "imeis"}},
  };
  for (const auto& c : cases) {
    auto reads = FakePageReads::withMessages(3);
    reads.failCount = c.count;
    reads.failRecent = c.recent;
    reads.failIMEIs = c.imeis;
    const auto page = buildPageData(readPageQuery(""), reads, 0);
    ASSERT_FALSE(page.has_value()) << c.message;
    EXPECT_EQ(page.error().message, c.message);
    // The cause of the failure is kept beside the text for the user.
    EXPECT_FALSE(page.error().err.message.empty());
    EXPECT_EQ(reads.calls, c.calls);
  }
}

TEST(BuildPageData, NamesGoToTheirDevicesRowsAndTheirFailureHasItsOwnMessage) {
  auto reads = FakePageReads::withMessages(2);
  // The fake's messages belong to the first device. The second has no row here, yet its name must
  // still be in the page's map of names.
  reads.names = {{"350000000000001", "Bagger"}, {"490154203237518", "Kran"}};
  const auto page = buildPageData(readPageQuery(""), reads, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Names, reads.names);
  for (const viewMessage& m : page->Messages) EXPECT_EQ(m.DeviceName, "Bagger") << m.ID;

  reads.failNames = true;
  const auto failed = buildPageData(readPageQuery(""), reads, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Gerätenamen konnten nicht gelesen werden");
}

// With a live stream only the first page follows it, from the newest record
// at the time, for the filtered device; its read failing fails the page.
TEST(BuildPageData, TheFirstPageFollowsTheLiveStream) {
  struct Case {
    std::string query;
    bool live;
    std::string url;
  };
  // The filter is the one parameter carried into the stream's URL; limit and refresh are not.
  // Whether a page is the first is decided after the offset is corrected: with 60 messages, 100
  // becomes 50 and gets no stream.
  const std::vector<Case> cases = {
      {"", true, "/live?lastEventId=41"},
      {"refresh=10&limit=10", true, "/live?lastEventId=41"},
      {"imei=350000000000001", true, "/live?imei=350000000000001&lastEventId=41"},
      {"imei=a+b%26c", true, "/live?imei=a+b%26c&lastEventId=41"},
      {"offset=25", true, ""},
      {"offset=100", true, ""},  // moved to the last page, which is not the first
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.live ? " live" : ""));
    auto reads = FakePageReads::withMessages(60);
    // Differs from the ids of the 60 messages on purpose of the check: the stream starts from the
    // newest record, not from the newest message.
    reads.latestRecord = 41;
    const auto page = buildPageData(readPageQuery(c.query), reads, 0, c.live);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->LiveURL, c.url);
    // The newest record is looked up once for a page that follows the stream and not at all for
    // the others.
    EXPECT_EQ(std::count(reads.calls.begin(), reads.calls.end(), "latest"), c.url.empty() ? 0 : 1);
  }
  auto reads = FakePageReads::withMessages(3);
  reads.failLatest = true;
  const auto failed = buildPageData(readPageQuery(""), reads, 0, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Datensätze konnten nicht gelesen werden");
  // The read is still set to fail, but a page starting at offset 1 does not ask for it and is
  // built.
  EXPECT_TRUE(buildPageData(readPageQuery("offset=1"), reads, 0, true).has_value());
}

// The time is passed in as seconds since the epoch, so the expected text does not depend on when
// the test runs. In November Berlin is one hour ahead of UTC, which turns 22:13:20 into 23:13:20.
TEST(BuildPageData, NowIsTheLocalClock) {
  ScopedTimeZone tz("Europe/Berlin");
  auto reads = FakePageReads::withMessages(0);
  const auto page = buildPageData(readPageQuery(""), reads, 1700000000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Now, "23:13:20");
}

}  // namespace
}  // namespace rovelog
