// Placeholder until the web viewer is built.
#include "app/commands.hpp"

namespace rovelog {

void prepareWebTemplate() {}

}  // namespace rovelog
