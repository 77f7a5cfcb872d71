// The gencerts command: a new certificate set from the configuration's settings.
#include "app/commands.hpp"
#include "base/fatal.hpp"
#include "config/config.hpp"
#include "pki/cert_set.hpp"

namespace rovelog {
namespace {

constexpr const char* kDefaultConfigPath = "config.json";

}  // namespace

void runGencerts(const Args& args) {
  const std::string path = args.empty() ? kDefaultConfigPath : args.front();
  auto cfg = LoadConfig(path);
  if (!cfg) base::fatal(cfg.error());
  auto files = GenerateCerts(cfg->Certs.Dir, cfg->Hosts(), cfg->Certs.LifetimeYears);
  if (!files) base::fatal(files.error());
  printCertInfo(*files);
}

}  // namespace rovelog
