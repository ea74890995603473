#pragma once

#include <string_view>

// The bytes of the program's icon, an SVG image built into the program.
std::string_view ProgramIcon();
