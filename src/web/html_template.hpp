#pragma once

// The viewer's HTML templates: parsed once from the text compiled into the
// program, rendered with the viewer's escape rules.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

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

// Answers 200 with the page `tmpl` renders from `data`: HTML, nosniff and,
// where one is given, the Content-Security-Policy. A failed render is
// logged at ERROR as `what`.
void answerPage(HTTPResponse& res, HTMLTemplate& tmpl, const kainjow::mustache::data& data, base::Logger& log,
                std::string_view what, std::string_view policy = {});

}  // namespace rovelog
