// Placeholder until this command is built; it says so and fails.
#include "app/commands.hpp"
#include "app/fatal.hpp"

namespace rovelog {

void runGencerts(const Args&) { fatal("der Befehl 'gencerts' ist in diesem Stand noch nicht gebaut"); }

}  // namespace rovelog
