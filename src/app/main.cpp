#include "app/commands.hpp"

int main(int argc, char** argv) {
  rovelog::prepareWebTemplate();
  return rovelog::dispatch(argc, argv);
}
