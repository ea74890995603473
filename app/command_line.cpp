#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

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
    "Qt options:\n";

// How an option of Qt takes its value.
enum class Value : uint8_t { kNone, kNext, kJoined, kNextOrJoined };

// The options QGuiApplication and QApplication document for Linux, each also with two dashes as
// Qt reads them; `value` names what follows the option, as the next argument or after "=".
struct QtOption {
    std::string_view name;
    Value takes;
    std::string_view value;
};

constexpr QtOption kQtOptions[] = {
    {"-platform", Value::kNext, "NAME[:OPTIONS]"},
    {"-platformpluginpath", Value::kNext, "PATH"},
    {"-platformtheme", Value::kNext, "THEME"},
    {"-plugin", Value::kNext, "PLUGIN"},
    {"-display", Value::kNext, "DISPLAY"},
    {"-geometry", Value::kNext, "GEOMETRY"},
    {"-qwindowgeometry", Value::kNext, "GEOMETRY"},
    {"-qwindowicon", Value::kNext, "ICON"},
    {"-qwindowtitle", Value::kNext, "TITLE"},
    {"-session", Value::kNext, "SESSION"},
    {"-style", Value::kNextOrJoined, "STYLE"},
    {"-stylesheet", Value::kNextOrJoined, "FILE"},
    {"-qmljsdebugger", Value::kJoined, "PORT"},
    {"-reverse", Value::kNone, ""},
    {"-widgetcount", Value::kNone, ""},
};

void PrintUsage(std::ostream& out) {
    out << kUsage;
    for (const QtOption& option : kQtOptions) {
        out << "  " << option.name;
        if (option.takes == Value::kJoined)
            out << '=' << option.value;
        else if (option.takes != Value::kNone)
            out << ' ' << option.value;
        out << '\n';
    }
}

void PrintVersion(std::ostream& out) {
    out << kProgramName << ' ';
    const auto version = BuildVersionInfo().FileVersion;
    if (version) {
        const auto& parts = *version;
        out << parts[0] << '.' << parts[1] << '.' << parts[2] << '.' << parts[3];
    }
    out << '\n';
}

// The Qt option an argument is, with one leading dash whether it came with one or two.
const QtOption* QtOptionOf(std::string_view arg, bool& joinedValue) {
    if (arg.size() > 2 && arg.substr(0, 2) == "--")
        arg.remove_prefix(1);
    for (const QtOption& option : kQtOptions) {
        if (arg == option.name && option.takes != Value::kJoined) {
            joinedValue = false;
            return &option;
        }
        const bool joins = option.takes == Value::kJoined || option.takes == Value::kNextOrJoined;
        if (joins && arg.size() > option.name.size() && arg.substr(0, option.name.size()) == option.name &&
            arg[option.name.size()] == '=') {
            joinedValue = true;
            return &option;
        }
    }
    return nullptr;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The platform names of a list as Qt reads it: "NAME[:OPTIONS]" entries separated by ";", empty
// ones skipped, names in lower case.
std::vector<std::string> PlatformNames(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        std::string_view entry = list.substr(0, end);
        list.remove_prefix(end == list.size() ? end : end + 1);
        // An entry that begins with ":" has its options for a name, as Qt splits it.
        while (!entry.empty() && entry.front() == ':')
            entry.remove_prefix(1);
        std::string name(entry.substr(0, entry.find(':')));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

// Why Qt will find no display to open, where that is plain before Qt is started: every platform it
// would try is X11 (the default unless a Wayland display is there) and no X display is named. Qt
// tries the platforms of a list in turn, so any other one in it is left for Qt to start or refuse.
std::optional<std::string> MissingDisplay(const std::string& platformArg, const std::string& displayArg) {
    const std::string list = platformArg.empty() ? Env("QT_QPA_PLATFORM") : platformArg;
    std::vector<std::string> names = PlatformNames(list);
    if (list.empty() && Env("WAYLAND_DISPLAY").empty())
        names.push_back("xcb");
    if (names.empty() || !displayArg.empty() || !Env("DISPLAY").empty())
        return std::nullopt;
    for (const std::string& name : names)
        if (name != "xcb")
            return std::nullopt;
    return std::string("DISPLAY is not set");
}

int Refuse(std::ostream& err, const std::string& why) {
    err << kProgramName << ": " << why << '\n';
    PrintUsage(err);
    err.flush();
    return 2;
}

}  // namespace

std::string CannotOpenTheDisplay(const std::string& reason) {
    return std::string(kProgramName) + ": cannot open the display: " + reason;
}

std::optional<int> RunCommandLineOption(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::string_view own;
    std::string platform;
    std::string display;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version" || arg == "--help") {
            if (own.empty())
                own = arg;
            continue;
        }
        bool joined = false;
        const QtOption* option = QtOptionOf(arg, joined);
        if (option == nullptr)
            return Refuse(err, "unknown option: " + std::string(arg));
        if (option->takes == Value::kNone || joined)
            continue;
        if (i + 1 >= argc || argv[i + 1] == nullptr)
            return Refuse(err, "option " + std::string(arg) + " needs a value");
        const std::string value = argv[++i];
        if (option->name == "-platform")
            platform = value;
        else if (option->name == "-display")
            display = value;
    }
    if (!own.empty()) {
        if (own == "--version")
            PrintVersion(out);
        else
            PrintUsage(out);
        out.flush();
        // A version or usage that could not be written (a full disk, a closed pipe) is a failure.
        if (!out) {
            err << kProgramName << ": cannot write to the standard output\n";
            return 1;
        }
        return 0;
    }
    if (const auto missing = MissingDisplay(platform, display)) {
        err << CannotOpenTheDisplay(*missing) << '\n';
        err.flush();
        return 1;
    }
    return std::nullopt;
}
