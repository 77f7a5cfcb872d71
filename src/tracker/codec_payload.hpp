#pragma once

// The parts of a Codec-JSON payload around its records, shared by the
// decoder (codec.cpp) and recordNodes: the white space around the payload,
// the `state`/`reported` wrapping, the walk to the record nodes.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace rovelog {

// An error of the decoder's own (domain kCodecErrorDomain).
base::Error codecError(std::string_view message, int code);

// Length of the Unicode white space (the White_Space property) at the start
// of `s`.
std::size_t leadingSpace(std::string_view s);
// Length of `s` without the Unicode white space at its end.
std::size_t withoutTrailingSpace(std::string_view s);
// `s` without the Unicode white space around it.
std::string_view trimUnicodeSpace(std::string_view s);

// The value of the last member named `name`, a plain ASCII name.
std::optional<base::json::Value> lastMember(const base::json::Value& object, std::string_view name);

// Removes the white space around the payload and scans what is left; fails
// with "leerer Payload" when nothing is left.
base::Result<base::json::Document> scanPayload(std::string_view payload);

// The value of `reported` in a `state` member that holds an object with it:
// then the records are there and not in the object that has the `state`.
std::optional<base::json::Value> reportedOf(const std::optional<base::json::Value>& state);

inline bool isObjectOrNull(const base::json::Value& v) {
  return v.kind() == base::json::Kind::Object || v.kind() == base::json::Kind::Null;
}

// Walks a scanned payload to its record nodes. An array's elements go to
// `onElement`, after `onArray` has learnt how many there are; the walk fails
// before any of them is handed over when one is neither object nor null. An
// object (or null) goes to `onObject`, which returns reportedOf its `state`
// to go on with, or nothing when the object is itself the record node.
template <class OnArray, class OnElement, class OnObject>
base::Status visitRecordNodes(const base::json::Document& document, OnArray&& onArray, OnElement&& onElement,
                              OnObject&& onObject) {
  // Each turn decodes one value as a whole payload would be: a `reported`
  // value is already well-formed and never empty, so no new scan is needed.
  base::json::Value current = document.root();
  for (;;) {
    if (current.isArray()) {
      std::size_t count = 0;
      for (const base::json::Value element : current.elements()) {
        if (!isObjectOrNull(element)) return base::fail(base::json::wrongKind(element, "Objekt"));
        ++count;
      }
      onArray(count);
      for (const base::json::Value element : current.elements()) onElement(element);
      return {};
    }
    if (!isObjectOrNull(current)) return base::fail(base::json::wrongKind(current, "Objekt"));
    const std::optional<base::json::Value> reported = onObject(current);
    if (!reported) return {};
    current = *reported;
  }
}

}  // namespace rovelog
