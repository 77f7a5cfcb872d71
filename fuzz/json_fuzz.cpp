// Differential check of the JSON scanner against Boost.JSON: on valid UTF-8
// both must accept and reject the same texts. Accepted texts must also give
// spans inside the input and decoded strings of valid UTF-8.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace {

bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  return false;
}

// Boost.JSON's verdict, or none where it refuses what RFC 8259 allows: escapes
// of unpaired surrogates (inputs with any surrogate escape are left out, as
// its errors then do not tell the cases apart) and exponents beyond its range.
std::optional<bool> boostAccepts(std::string_view text) {
  if (hasSurrogateEscape(text)) return std::nullopt;
  boost::json::parse_options opts;
  opts.max_depth = base::json::kMaxDepth;
  boost::system::error_code ec;
  boost::json::monotonic_resource mr;
  (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, &mr, opts);
  if (ec == boost::json::error::exponent_overflow || ec == boost::json::error::illegal_leading_surrogate ||
      ec == boost::json::error::illegal_trailing_surrogate)
    return std::nullopt;
  return !ec;
}

void checkValues(std::string_view text, const base::json::Value& root) {
  std::vector<base::json::Value> pending{root};
  while (!pending.empty()) {
    const base::json::Value v = pending.back();
    pending.pop_back();
    const std::string_view raw = v.raw();
    if (raw.data() < text.data() || raw.data() + raw.size() > text.data() + text.size()) std::abort();
    if (v.isString() && !base::isValidUTF8(v.string())) std::abort();
    for (const auto e : v.elements()) pending.push_back(e);
    for (const auto m : v.members()) {
      if (!m.key().isString()) std::abort();
      pending.push_back(m.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = base::json::Document::parse(text);
  if (doc.has_value() != base::json::isValid(text)) std::abort();
  if (doc) checkValues(text, doc->root());
  if (!base::isValidUTF8(text)) return 0;
  const auto boost = boostAccepts(text);
  if (boost && doc.has_value() != *boost) std::abort();
  return 0;
}
