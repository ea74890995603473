#include "app/command_line.h"

#include <iostream>
#include <string_view>

#include "platform/version/version.h"

namespace {

constexpr std::string_view kProgramName = "quillbeam";

constexpr std::string_view kUsage =
    "Usage: quillbeam [--version | --help] [Qt options]\n"
    "Finds the network cameras on the local network, upgrades their firmware or hardware\n"
    "image and saves or restores their registers.\n"
    "\n"
    "  --version  print the program's name and version, then exit\n"
    "  --help     print this help, then exit\n"
    "\n"
    "Every other argument goes to Qt, e.g. -platform offscreen or -display :1.\n";

void PrintVersion(std::ostream& out) {
    out << kProgramName << ' ';
    const auto version = BuildVersionInfo().FileVersion;
    if (version) {
        const auto& parts = *version;
        out << parts[0] << '.' << parts[1] << '.' << parts[2] << '.' << parts[3];
    }
    out << '\n';
}

}  // namespace

std::optional<int> RunCommandLineOption(int argc, char** argv, std::ostream& out) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version")
            PrintVersion(out);
        else if (arg == "--help")
            out << kUsage;
        else
            continue;
        out.flush();
        // A version or usage that could not be written (a full disk, a closed pipe) is a failure.
        if (!out) {
            std::cerr << kProgramName << ": cannot write to the standard output\n";
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}
