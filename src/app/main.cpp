#include "app/commands.hpp"
#include "store/sqlite/sqlite.hpp"
#include "web/message_list_page.hpp"

int main(int argc, char** argv) {
  rovelog::sqlite::configureLibrary();
  rovelog::prepareWebTemplate();
  return rovelog::dispatch(argc, argv);
}
