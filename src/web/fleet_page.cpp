/*
 * Answers the fleet page and its script. The page handler fills the template's values and passes
 * them with the one shared template to answerPage, while the script goes out as compiled-in text
 * that no template or escaping touches.
 */
#include "web/fleet_page.hpp"

#include "web/html_template.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"

namespace rovelog {

extern const std::string_view kFleetHTML;
extern const std::string_view kFleetScript;

namespace {

namespace mustache = kainjow::mustache;

// Keeps a reference to kFleetHTML and reads the text at the first get(), so the order in which
// globals are initialised does not matter.
HTMLTemplate gTemplate("flotte.html", kFleetHTML);

}  // namespace

void prepareFleetTemplate() { gTemplate.get(); }

void handleFleetPage(HTTPResponse& res, const HTTPRequest& req, base::Logger& log, const WebSettings& settings) {
  mustache::data d;
  d.set("TileURL", settings.tileURL);
  d.set("ListURL", pageURL(0, kDefaultLimit, "", 0));
  d.set("MapURL", mapURL("", "", ""));
  d.set("Viewer", req.viewer.empty() ? mustache::data(false) : mustache::data(req.viewer));

  answerPage(res, gTemplate, d, log, "Flotten-Template", mapPolicy(settings.tileURL));
}

bool serveFleetAsset(HTTPResponse& res, std::string_view file) {
  if (file != "flotte.js") return false;
  res.status = 200;
  res.set("Content-Type", "text/javascript; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "public, max-age=86400");
  res.body.assign(kFleetScript);
  return true;
}

}  // namespace rovelog
