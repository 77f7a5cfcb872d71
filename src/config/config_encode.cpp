#include "config/config_encode.hpp"

#include <cstdint>
#include <string_view>

#include "base/json_write.hpp"

namespace rovelog {
namespace {

constexpr std::string_view kIndentStep = "  ";

// Writes the members of one object; each call of a `member` helper adds one
// line, and close() puts the commas in place.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{"; }

  void text(std::string_view key, std::string_view v) {
    open(key);
    base::json::appendString(out_, v);
  }
  void integer(std::string_view key, std::int64_t v) {
    open(key);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view key, bool v) {
    open(key);
    out_ += v ? "true" : "false";
  }
  void textList(std::string_view key, const std::vector<std::string>& list) {
    open(key);
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      out_ += i ? ",\n" : "\n";
      indent(depth_ + 2);
      base::json::appendString(out_, list[i]);
    }
    out_ += "\n";
    indent(depth_ + 1);
    out_ += "]";
  }
  // Starts a nested object as the next member; the caller fills and closes it.
  ObjectWriter object(std::string_view key) {
    open(key);
    return ObjectWriter(out_, depth_ + 1);
  }
  void close() {
    out_ += "\n";
    indent(depth_);
    out_ += "}";
  }

 private:
  void open(std::string_view key) {
    out_ += members_++ ? ",\n" : "\n";
    indent(depth_ + 1);
    base::json::appendString(out_, key);
    out_ += ": ";
  }
  void indent(int depth) {
    for (int i = 0; i < depth; ++i) out_ += kIndentStep;
  }

  std::string& out_;
  int depth_;
  int members_ = 0;
};

}  // namespace

std::string encodeConfigJSON(const Config& cfg) {
  std::string out;
  ObjectWriter top(out, 0);
  top.text("domain", cfg.Domain);
  top.textList("extraHosts", cfg.ExtraHosts);
  top.integer("tlsPort", cfg.TLSPort);
  top.integer("plainPort", cfg.PlainPort);
  top.text("database", cfg.Database);
  ObjectWriter certs = top.object("certs");
  certs.text("dir", cfg.Certs.Dir);
  certs.integer("lifetimeYears", cfg.Certs.LifetimeYears);
  certs.boolean("autoGenerate", cfg.Certs.AutoGenerate);
  certs.boolean("requireClientCert", cfg.Certs.RequireClientCert);
  certs.close();
  ObjectWriter dongle = top.object("dongle");
  dongle.boolean("requireAuth", cfg.Dongle.RequireAuth);
  dongle.text("username", cfg.Dongle.Username);
  dongle.text("password", cfg.Dongle.Password);
  dongle.close();
  ObjectWriter web = top.object("web");
  web.boolean("enabled", cfg.Web.Enabled);
  web.integer("port", cfg.Web.Port);
  web.text("listen", cfg.Web.Listen);
  web.close();
  top.close();
  out += "\n";
  return out;
}

}  // namespace rovelog
