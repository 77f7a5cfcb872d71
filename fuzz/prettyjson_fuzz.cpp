// The indenter: text that is no JSON comes back unchanged; JSON comes back as
// JSON with the same values in the same order, and indenting it again changes
// nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/prettyjson.hpp"
#include "base/json.hpp"

namespace {

// Every value as kind and, for scalars and keys, its exact bytes, in order.
std::vector<std::string> flatten(const base::json::Value& root) {
  std::vector<std::string> out;
  std::vector<base::json::Value> pending{root};
  while (!pending.empty()) {
    const base::json::Value v = pending.back();
    pending.pop_back();
    out.push_back(std::to_string(static_cast<int>(v.kind())));
    if (v.isArray()) {
      std::vector<base::json::Value> children(v.elements().begin(), v.elements().end());
      out.push_back(std::to_string(children.size()));
      pending.insert(pending.end(), children.rbegin(), children.rend());
    } else if (v.isObject()) {
      std::vector<base::json::Value> children;
      for (const auto m : v.members()) {
        out.emplace_back(m.key().raw());
        children.push_back(m.value());
      }
      out.push_back(std::to_string(children.size()));
      pending.insert(pending.end(), children.rbegin(), children.rend());
    } else {
      out.emplace_back(v.raw());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = rovelog::prettyJSON(in);
  const auto before = base::json::Document::parse(in);
  if (!before) {
    if (out != in) std::abort();
    return 0;
  }
  const auto after = base::json::Document::parse(out);
  if (!after) std::abort();
  if (flatten(before->root()) != flatten(after->root())) std::abort();
  if (rovelog::prettyJSON(out) != out) std::abort();
  return 0;
}
