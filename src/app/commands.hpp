#pragma once

#include <string>
#include <vector>

namespace rovelog {

using Args = std::vector<std::string>;

// The commands. Each gets the arguments after its command word, returns on
// success and ends the process itself on failure.
void runInitConfig(const Args& args);
void runServe(const Args& args);
void runGencerts(const Args& args);
void runDump(const Args& args);
void runExport(const Args& args);
// A device's daily summaries or trip log as CSV.
void runReport(const Args& args);
void runPrune(const Args& args);
void runEvents(const Args& args);
void runBackup(const Args& args);
void runCommand(const Args& args);
void runUser(const Args& args);
// The group of the trackers' own certificates: device cert, revoke, list.
void runDevice(const Args& args);

// The dispatcher: picks the command from argv[1]; returns the exit status for
// the cases that do not run a command.
int dispatch(int argc, char** argv);

}  // namespace rovelog
