#include "web/html_template.hpp"

#include "base/fatal.hpp"
#include "base/utf8.hpp"

namespace rovelog {

void answerPage(HTTPResponse& res, HTMLTemplate& tmpl, const kainjow::mustache::data& data, base::Logger& log,
                std::string_view what, std::string_view policy) {
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  if (!policy.empty()) res.set("Content-Security-Policy", policy);
  res.set("X-Content-Type-Options", "nosniff");
  auto& parsed = tmpl.get();
  parsed.render(data, [&res](const std::string& piece) { res.body += piece; });
  if (!parsed.is_valid()) log.error(what, {{"err", base::Error(parsed.error_message())}});
}

std::string escapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '\0': base::appendUTF8(out, base::kReplacementChar); ++i; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const base::UTF8Char decoded = base::decodeUTF8(text, i);
    if (decoded.valid)
      out.append(text, i, decoded.len);
    else
      base::appendUTF8(out, base::kReplacementChar);
    i += decoded.len;
  }
  return out;
}

kainjow::mustache::mustache& HTMLTemplate::get() {
  std::call_once(once_, [this] {
    auto parsed = std::make_unique<kainjow::mustache::mustache>(std::string(text_));
    if (!parsed->is_valid())
      base::fatal("Seitenvorlage " + std::string(name_) + " ist fehlerhaft: " + parsed->error_message());
    parsed->set_custom_escape(escapeHTML);
    parsed_ = std::move(parsed);
  });
  return *parsed_;
}

}  // namespace rovelog
