// Placeholder until configuration loading is built.
#include "app/config.hpp"
#include "app/fatal.hpp"

namespace rovelog {

base::Result<Config> LoadConfig(const std::string&) { return base::fail("Konfiguration noch nicht gebaut"); }
base::Status validate(const Config&) { return {}; }
void runInitConfig(const std::vector<std::string>&) { fatal("der Befehl 'init-config' ist in diesem Stand noch nicht gebaut"); }
std::vector<std::string> Config::Hosts() const { return {}; }
std::string Config::TLSAddr() const { return {}; }
std::string Config::PlainAddr() const { return {}; }
std::string Config::WebAddr() const { return {}; }

}  // namespace rovelog
