#pragma once

// The viewer's HTML templates: parsed once from the text compiled into the
// program, rendered with the viewer's escape rules.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

namespace rovelog {

// Escapes a value for HTML text and quoted attribute values. The pages are
// declared UTF-8, so bytes that are not (a payload is whatever a client sent)
// and NUL become U+FFFD.
std::string escapeHTML(const std::string& text);

class HTMLTemplate {
 public:
  // `text` must stay valid for the life of the program (it is compiled in).
  HTMLTemplate(std::string_view name, const std::string_view& text) : name_(name), text_(text) {}

  // The parsed template, shared by all threads: rendering only reads it. A
  // template that does not parse ends the program.
  kainjow::mustache::mustache& get();

 private:
  std::string_view name_;
  const std::string_view& text_;
  std::once_flag once_;
  std::unique_ptr<kainjow::mustache::mustache> parsed_;
};

}  // namespace rovelog
