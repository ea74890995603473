#pragma once

#include <optional>
#include <ostream>
#include <string>

// The command line, answered before any window exists so that none of it needs a display.
// "--version" prints the name and version, "--help" a short usage (the first one found wins);
// Qt's own options pass on to Qt; any other argument is refused with the usage (exit code 2).
// When no platform of Qt's list can open a display, the program ends with one line saying so
// (exit code 1). Gives the exit code when the program ends here, nothing when the window is to be
// made.
std::optional<int> RunCommandLineOption(int argc, char** argv, std::ostream& out, std::ostream& err);

// The line that tells why the window cannot be shown.
std::string CannotOpenTheDisplay(const std::string& reason);
