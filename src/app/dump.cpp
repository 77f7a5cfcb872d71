// Placeholder until this command is built; it says so and fails.
#include "app/commands.hpp"
#include "app/fatal.hpp"

namespace rovelog {

void runDump(const Args&) { fatal("der Befehl 'dump' ist in diesem Stand noch nicht gebaut"); }

}  // namespace rovelog
