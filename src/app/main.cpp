#include "app/commands.hpp"
#include "web/web_page.hpp"

int main(int argc, char** argv) {
  rovelog::prepareWebTemplate();
  return rovelog::dispatch(argc, argv);
}
