#pragma once

// The message list page at "/": its query, the data it shows and its
// rendering through the built-in template.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "web/web_routes.hpp"
#include "web/web_view.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"

namespace rovelog {

inline constexpr std::int64_t kDefaultLimit = 25;
inline constexpr std::int64_t kMaxLimit = 200;
inline constexpr std::int64_t kMaxRefresh = 3600;

// Parses the built-in page template; a template that does not parse is a build
// fault and ends the process.
void prepareWebTemplate();

// Everything the page shows.
struct pageData {
  std::vector<viewMessage> Messages;  // newest first
  std::vector<std::string> IMEIs;     // every known device, for the filter
  std::map<std::string, std::string> Names;  // the devices' names, by IMEI
  std::string IMEI;                   // current filter; empty for all devices
  std::int64_t Total = 0;             // messages that match the filter
  std::int64_t Limit = kDefaultLimit;
  std::int64_t Offset = 0;
  std::int64_t From = 0;  // 1-based first row shown; 0 when Total is 0
  std::int64_t To = 0;    // 1-based last row shown; 0 when Total is 0
  std::string PrevURL;    // newer messages; empty when there are none
  std::string NextURL;    // older messages; empty when there are none
  std::int64_t Refresh = 0;
  std::function<std::string(std::int64_t seconds)> RefreshURL;  // this page with another interval
  std::string Now;                                              // local "HH:MM:SS"
  std::string Viewer;  // the logged-in account; empty without a login
  std::string LiveURL;  // the first page follows this stream (see liveURL); empty for none
};

// The decimal integer in `text` (optional sign, digits, 64-bit range), or
// `fallback` for an empty text or anything else.
std::int64_t atoiDefault(std::string_view text, std::int64_t fallback);

// The URL of a page: only the parameters that differ from their defaults, in
// the order imei, limit, offset, refresh, form-encoded; "/" when none does.
std::string pageURL(std::int64_t offset, std::int64_t limit, std::string_view filter, std::int64_t refresh);

// The page's query parameters, read and clamped (the offset only to >= 0).
struct PageQuery {
  std::string IMEI;
  std::int64_t Limit = kDefaultLimit;
  std::int64_t Offset = 0;
  std::int64_t Refresh = 0;
};
PageQuery readPageQuery(std::string_view query);

// An offset at or beyond `total` moves to the start of the last page; a
// negative one becomes 0; with `total` 0 it stays.
std::int64_t adjustOffset(std::int64_t offset, std::int64_t total, std::int64_t limit);

// The reads of one page view.
class PageReads {
 public:
  virtual ~PageReads() = default;
  virtual base::Result<std::int64_t> count(std::string_view imei) = 0;
  virtual base::Result<std::vector<WebMessage>> recent(std::string_view imei, std::int64_t limit,
                                                       std::int64_t offset) = 0;
  virtual base::Result<std::vector<std::string>> imeis() = 0;
  virtual base::Result<std::map<std::string, std::string>> deviceNames() = 0;
  virtual base::Result<std::int64_t> latestRecordID() = 0;
};

// The reads of a Store.
class StorePageReads final : public PageReads {
 public:
  explicit StorePageReads(Store& store) : store_(store) {}
  base::Result<std::int64_t> count(std::string_view imei) override;
  base::Result<std::vector<WebMessage>> recent(std::string_view imei, std::int64_t limit,
                                               std::int64_t offset) override;
  base::Result<std::vector<std::string>> imeis() override;
  base::Result<std::map<std::string, std::string>> deviceNames() override;
  base::Result<std::int64_t> latestRecordID() override;

 private:
  Store& store_;
};

// A read that failed: the text the page answers with, and why.
struct PageFailure {
  std::string message;
  base::Error err;
};

// Gathers the page for `query`; `nowUnixSeconds` is the moment shown as Now.
// With `live` (the viewer has a live stream) the first page follows it: new
// rows come in at the top as records are stored, and the page reloads only
// where the stream cannot be opened.
std::expected<pageData, PageFailure> buildPageData(const PageQuery& query, PageReads& reads,
                                                   std::int64_t nowUnixSeconds, bool live = false);

// Renders the built-in template; the text rendered so far stays in `out`
// also when rendering fails.
base::Status renderPage(const pageData& page, std::string& out);

// GET / and HEAD /; `live` as for buildPageData.
void handleIndex(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log, bool live = false);
void handleIndexWith(HTTPResponse& res, const HTTPRequest& req, PageReads& reads, base::Logger& log,
                     bool live = false);

// GET/HEAD /liste.js: the script with which the first page follows the stream.
void serveListScript(HTTPResponse& res);

}  // namespace rovelog
