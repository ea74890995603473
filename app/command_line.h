#pragma once

#include <optional>
#include <ostream>

// The program's own options, answered before any window exists so that neither needs a
// display: "--version" prints the name and version, "--help" a short usage. Gives the exit
// code when argv holds one of them (the first one found wins), nothing otherwise: every other
// argument is left to the window toolkit.
std::optional<int> RunCommandLineOption(int argc, char** argv, std::ostream& out);
