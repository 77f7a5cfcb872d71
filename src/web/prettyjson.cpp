#include "web/prettyjson.hpp"

#include <vector>

#include "base/json.hpp"

namespace rovelog {
namespace {

using base::json::Value;

constexpr std::size_t kIndentWidth = 2;
// Indentation grows with depth times lines: a few kilobytes of nested brackets
// would otherwise indent to gigabytes. Ordinary JSON stays far below this.
constexpr std::size_t kMaxGrowthFactor = 64;
constexpr std::size_t kMaxGrowthSlack = 1 << 20;

// One open container on the way down: where its next child is, where it ends.
struct Frame {
  bool object;
  Value::Members::iterator member;
  Value::Members::iterator memberEnd;
  Value::Elements::iterator element;
  Value::Elements::iterator elementEnd;
  bool first = true;

  bool done() const { return object ? member == memberEnd : element == elementEnd; }
};

class Indenter {
 public:
  Indenter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  // Walks the value with an explicit stack instead of recursion. False when
  // the output would outgrow the limit.
  bool write(const Value& root) {
    writeValue(root);
    while (!stack_.empty()) {
      if (out_.size() > limit_) return false;
      Frame& frame = stack_.back();
      if (frame.done()) {
        const bool object = frame.object;
        stack_.pop_back();
        newline();
        out_.push_back(object ? '}' : ']');
        continue;
      }
      if (!frame.first) out_.push_back(',');
      frame.first = false;
      newline();
      if (frame.object) {
        const base::json::Member m = *frame.member++;
        out_.append(m.key().raw());
        out_.append(": ");
        writeValue(m.value());  // may push and so invalidate `frame`
      } else {
        writeValue(*frame.element++);
      }
    }
    return true;
  }

 private:
  void writeValue(const Value& v) {
    if (v.isObject() && !v.members().empty()) {
      out_.push_back('{');
      const auto members = v.members();
      stack_.push_back(Frame{true, members.begin(), members.end(), {}, {}});
      return;
    }
    if (v.isArray() && !v.elements().empty()) {
      out_.push_back('[');
      const auto elements = v.elements();
      stack_.push_back(Frame{false, {}, {}, elements.begin(), elements.end()});
      return;
    }
    if (v.isObject()) {
      out_.append("{}");
    } else if (v.isArray()) {
      out_.append("[]");
    } else {
      out_.append(v.raw());
    }
  }

  void newline() {
    out_.push_back('\n');
    out_.append(stack_.size() * kIndentWidth, ' ');
  }

  std::string& out_;
  std::size_t limit_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string prettyJSON(std::string_view payload) {
  const auto document = base::json::Document::parse(payload);
  if (!document) return std::string(payload);
  const Value root = document->root();
  std::string out;
  out.reserve(payload.size() + payload.size() / 2);
  if (!Indenter(out, payload.size() * kMaxGrowthFactor + kMaxGrowthSlack).write(root)) return std::string(payload);
  const std::size_t valueEnd = root.offset() + root.raw().size();
  out.append(payload.substr(valueEnd));
  return out;
}

}  // namespace rovelog
