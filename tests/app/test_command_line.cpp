// The real program's command line, with no display of any kind: --version and --help answer and
// exit without a window; Qt's own options pass on, and when no platform of Qt's list can start the
// program says so in one line; any other argument is refused. What a caller relies on: the exit codes and the output.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/program_on_x.h"
#include "tests/support/test_home.h"

namespace {

struct Outcome {
    int status = -1;  // wait status
    std::string out;
    std::string err;
};

std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Starts the program with args, its standard output going to stdoutPath and its standard error to
// "stderr" in home, in an environment without DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM whose
// user folders are those of home, plus extraEnv ("NAME=value"). Gives its process id, or -1.
pid_t Spawn(const TestHome& home, const std::vector<std::string>& args, const std::string& stdoutPath,
            const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv{QUILLBEAM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> set = onx::ProgramEnvironment(home);
    set.insert(set.end(), extraEnv.begin(), extraEnv.end());
    const pid_t pid = onx::SpawnWithFiles(argv, onx::Environment(set, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}),
                                          stdoutPath, home.Home() / "stderr");
    if (pid < 0)
        ADD_FAILURE() << "cannot start " << argv[0];
    return pid;
}

// Runs the program as Spawn does, with its standard output going to stdoutPath (a file of the
// test's own folder when empty), to its end.
Outcome RunProgram(const std::vector<std::string>& args, std::string stdoutPath = {},
                   const std::vector<std::string>& extraEnv = {}) {
    TestHome home;
    const std::string ownStdout = (home.Home() / "stdout").string();
    if (stdoutPath.empty())
        stdoutPath = ownStdout;
    Outcome outcome;
    const pid_t pid = Spawn(home, args, stdoutPath, extraEnv);
    if (pid < 0)
        return outcome;
    waitpid(pid, &outcome.status, 0);
    if (stdoutPath == ownStdout)
        outcome.out = Slurp(stdoutPath);
    outcome.err = Slurp(home.Home() / "stderr");
    return outcome;
}

bool ExitedWith(const Outcome& o, int code) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == code; }

const std::string kVersionLine = std::string("quillbeam ") + QB_PROJECT_VERSION + "\n";
const std::string kUsageStart = "Usage: quillbeam ";

struct OptionCase {
    std::string name;
    std::vector<std::string> args;
    std::string expectStart;  // the standard output begins with it
    bool wholeOutput;         // and is nothing more
};

// Names the case in the test list instead of its bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OwnOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OwnOption, AnswersAndExitsWithoutADisplay) {
    const OptionCase& c = GetParam();
    const Outcome o = RunProgram(c.args);
    EXPECT_TRUE(ExitedWith(o, 0)) << "wait status " << o.status << ", stderr: " << o.err;
    if (c.wholeOutput)
        EXPECT_EQ(o.out, c.expectStart);
    else
        EXPECT_TRUE(StartsWith(o.out, c.expectStart)) << o.out;
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, OwnOption,
    ::testing::Values(OptionCase{"Version", {"--version"}, kVersionLine, true},
                      OptionCase{"Help", {"--help"}, kUsageStart, false},
                      // After an option of the toolkit, which is then never started.
                      OptionCase{"VersionAfterAToolkitOption", {"-platform", "xcb", "--version"}, kVersionLine, true},
                      // The first of the two wins.
                      OptionCase{"HelpBeforeVersion", {"--help", "--version"}, kUsageStart, false},
                      OptionCase{"VersionBeforeHelp", {"--version", "--help"}, kVersionLine, true}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(CommandLine, AVersionThatCannotBeWrittenIsAFailure) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full to write to";
    const Outcome o = RunProgram({"--version"}, "/dev/full");
    EXPECT_TRUE(ExitedWith(o, 1)) << "wait status " << o.status;
    EXPECT_NE(o.err.find("cannot write"), std::string::npos) << o.err;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An X display number with no server behind it on this machine.
std::string FreeDisplay() {
    for (int n = 1999; n > 1000; --n) {
        // Literal + temporary string draws a false -Wrestrict from g++ 12: the number is named first.
        const std::string digits = std::to_string(n);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + digits))
            return ":" + digits;
    }
    return ":1999";
}

// The one line that says why there is no window, exit code 1, and none of Qt's abort.
void ExpectCannotOpenTheDisplay(const Outcome& o, const std::string& why) {
    EXPECT_TRUE(ExitedWith(o, 1)) << why << ": wait status " << o.status << ", stderr: " << o.err;
    EXPECT_EQ(o.out, "") << why;
    const auto lines = Lines(o.err);
    ASSERT_EQ(lines.size(), 1u) << why << ": " << o.err;
    EXPECT_TRUE(StartsWith(lines[0], "quillbeam: cannot open the display: ")) << why << ": " << o.err;
}

struct NoDisplayCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

void PrintTo(const NoDisplayCase& c, std::ostream* os) { *os << c.name; }

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, OneLineSaysSoAndTheExitCodeIsOne) {
    const NoDisplayCase& c = GetParam();
    ExpectCannotOpenTheDisplay(RunProgram(c.args, {}, c.env), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, NoDisplay,
    ::testing::Values(NoDisplayCase{"NoArguments", {}, {}}, NoDisplayCase{"AQtOption", {"-style", "Fusion"}, {}},
                      NoDisplayCase{"AJoinedQtOption", {"-style=Fusion", "-reverse"}, {}},
                      // The title is Qt's, however it reads.
                      NoDisplayCase{"AValueThatLooksLikeAnOption", {"-qwindowtitle", "--version"}, {}},
                      NoDisplayCase{"AnUnknownPlatform", {"-platform", "nosuch"}, {}},
                      NoDisplayCase{"AnUnknownPlatformFromTheEnvironment", {}, {"QT_QPA_PLATFORM=nosuch"}},
                      NoDisplayCase{"ADisplayWithNoServer", {"-platform", "xcb", "-display", FreeDisplay()}, {}},
                      // Qt tries each platform of a list; none of these can start.
                      NoDisplayCase{"AListOfX11Only", {}, {"QT_QPA_PLATFORM=xcb;XCB:nomitshm;"}},
                      NoDisplayCase{"AListWithAnUnknownPlatform", {"-platform", "xcb;nosuch"}, {}},
                      NoDisplayCase{"ADisplayFromTheEnvironmentWithNoServer", {}, {"DISPLAY=" + FreeDisplay()}}),
    [](const ::testing::TestParamInfo<NoDisplayCase>& info) { return info.param.name; });

// Whether the process handles SIGTERM yet: from then on the signal closes the window the normal way.
bool CatchesTerminate(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (StartsWith(line, "SigCgt:"))
            return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    return false;
}

// The process's wait status once it has ended; killed when it has not ended within the limit.
int Ended(pid_t pid, std::chrono::seconds limit) {
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "still running after " << limit.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::string SettingsFileIn(const std::filesystem::path& home) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.path().filename() == "Quillbeam.ini")
            return Slurp(entry.path());
    return "<none>";
}

class PlatformList : public ::testing::TestWithParam<NoDisplayCase> {};

// A list that names a platform which needs no display: Qt falls back to it and the window is made.
TEST_P(PlatformList, QtFallsBackToAPlatformThatNeedsNoDisplay) {
    const NoDisplayCase& c = GetParam();
    TestHome home;
    const pid_t pid = Spawn(home, c.args, (home.Home() / "stdout").string(), c.env);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = -1;
    bool endedAlone = false;
    while (!CatchesTerminate(pid) && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            endedAlone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!endedAlone) {
        kill(pid, SIGTERM);
        status = Ended(pid, std::chrono::seconds(30));
    }
    const std::string err = Slurp(home.Home() / "stderr");
    EXPECT_FALSE(endedAlone) << "ended by itself: " << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ", stderr: " << err;
    EXPECT_EQ(err.find("cannot open the display"), std::string::npos) << err;
    // The window was made and closed the normal way: its end saved the address it showed.
    EXPECT_EQ(SettingsFileIn(home.Home()), "[misc]\r\nlast_ip=192.168.1.10\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(CommandLine, PlatformList,
                         ::testing::Values(NoDisplayCase{"FromTheEnvironment", {}, {"QT_QPA_PLATFORM=xcb;offscreen"}},
                                           NoDisplayCase{"FromTheArgument", {"-platform", "xcb;offscreen"}, {}},
                                           // The argument's list is the one Qt reads.
                                           NoDisplayCase{"FromTheArgumentOverTheEnvironment",
                                                         {"-platform", "XCB:nomitshm;;Offscreen"},
                                                         {"QT_QPA_PLATFORM=xcb"}}),
                         [](const ::testing::TestParamInfo<NoDisplayCase>& info) { return info.param.name; });

TEST(CommandLine, UnknownArgumentsAreRefusedWithTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--versions"},
        {"-version"},
        {"--help=all"},
        {"cameras.txt"},
        {"-platform", "offscreen", "--bogus"},
        {"-qmljsdebugger", "port:1"},  // Qt takes this one only with "="
    };
    for (const auto& args : cases) {
        const std::string refused = args.back() == "port:1" ? args.front() : args.back();
        SCOPED_TRACE(refused);
        const Outcome o = RunProgram(args);
        EXPECT_TRUE(ExitedWith(o, 2)) << "wait status " << o.status << ", stderr: " << o.err;
        EXPECT_EQ(o.out, "");
        const auto lines = Lines(o.err);
        ASSERT_GE(lines.size(), 2u) << o.err;
        EXPECT_EQ(lines[0], "quillbeam: unknown option: " + refused);
        EXPECT_TRUE(StartsWith(lines[1], kUsageStart)) << o.err;
    }
}

TEST(CommandLine, AQtOptionWithoutItsValueIsRefused) {
    for (const std::string option : {"-platform", "--display", "-style"}) {
        const Outcome o = RunProgram({option});
        EXPECT_TRUE(ExitedWith(o, 2)) << option << ": wait status " << o.status;
        EXPECT_TRUE(StartsWith(o.err, "quillbeam: option " + option + " needs a value\n" + kUsageStart)) << o.err;
    }
}

// Every option the usage names is one the program takes: its own answer without a display, Qt's go
// on to Qt, which then finds no display to open.
TEST(CommandLine, EveryOptionTheUsageNamesIsTaken) {
    const Outcome help = RunProgram({"--help"});
    ASSERT_TRUE(ExitedWith(help, 0));
    std::size_t named = 0;
    for (const std::string& line : Lines(help.out)) {
        if (!StartsWith(line, "  -"))
            continue;
        std::istringstream words(line);
        std::string option;
        std::string value;
        words >> option >> value;
        std::vector<std::string> args{option};
        if (!value.empty() && std::isupper(static_cast<unsigned char>(value[0])))
            args.push_back("x");
        ++named;
        SCOPED_TRACE(line);
        const Outcome o = RunProgram(args);
        if (StartsWith(option, "--"))
            EXPECT_TRUE(ExitedWith(o, 0)) << o.err;
        else
            ExpectCannotOpenTheDisplay(o, line);
    }
    EXPECT_GE(named, 4u) << help.out;
}

}  // namespace
