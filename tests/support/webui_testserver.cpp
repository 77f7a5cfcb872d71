// A web viewer alone, on a database of the caller's choice: the HTTP and
// browser tests run it on a free loopback port. Prints "port=<n>" once it
// listens, serves until SIGTERM or SIGINT, then stops the way serve does.
//
//   webui_testserver <database> [listen host] [port] [tile URL]
//
// The map draws without tiles unless a tile URL is given. With the
// environment variable ROVELOG_TESTSERVER_ACCOUNTS=1 the viewer asks for a
// login as soon as the database holds an account, as serve's does;
// ROVELOG_TESTSERVER_OFFLINE_MINUTES=n sets web.offlineMinutes;
// ROVELOG_TESTSERVER_ZONES=<file> gives the maps the zones of that file.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "access/viewer_access.hpp"
#include "events/geofence.hpp"
#include "web/message_list_page.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "web/http_server.hpp"
#include "base/logger.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <database> [listen host] [port] [tile URL]\n", argv[0]);
    return 2;
  }
  rovelog::prepareWebTemplate();
  base::Logger log;
  auto store = rovelog::OpenStore(argv[1]);
  if (!store) {
    log.error("Datenbank konnte nicht geöffnet werden", {{"err", store.error()}});
    return 1;
  }
  rovelog::Config cfg;
  cfg.Web.Listen = argc > 2 ? argv[2] : "127.0.0.1";
  cfg.Web.Port = argc > 3 ? std::stoll(argv[3]) : 0;
  cfg.Web.TileURL = argc > 4 ? argv[4] : "";

  rovelog::WebSettings settings{cfg.Web.TileURL};
  if (const char* minutes = std::getenv("ROVELOG_TESTSERVER_OFFLINE_MINUTES")) settings.offlineMinutes = std::stoll(minutes);
  if (const char* accounts = std::getenv("ROVELOG_TESTSERVER_ACCOUNTS"); accounts && std::string(accounts) == "1")
    settings.access = std::make_shared<rovelog::access::ViewerAccess>(**store, log);

  if (const char* zoneFile = std::getenv("ROVELOG_TESTSERVER_ZONES")) {
    auto zones = rovelog::events::loadZoneFile(zoneFile);
    if (!zones) {
      log.error("Zonen konnten nicht geladen werden", {{"err", zones.error()}});
      return 1;
    }
    auto loaded = std::make_shared<const rovelog::events::Zones>(std::move(*zones));
    settings.zones = [loaded] { return loaded; };
  }

  boost::asio::io_context ioc;
  auto web = rovelog::StartWebUI(ioc, **store, log, cfg.WebAddr(), std::move(settings));
  if (!web) {
    log.error("WebUI konnte nicht gestartet werden", {{"err", web.error()}});
    return 1;
  }
  std::printf("port=%u\n", static_cast<unsigned>((*web)->port()));
  std::fflush(stdout);

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  std::promise<void> stopRequested;
  signals.async_wait([&](const boost::system::error_code&, int) { stopRequested.set_value(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  // The stop is requested from this thread, the way serve's main task does it.
  stopRequested.get_future().wait();
  log.info("beende...");
  (void)(*web)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ioc.stop();
  for (auto& t : threads) t.join();
  (void)(*store)->Close();
  return 0;
}
