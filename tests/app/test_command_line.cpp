// The real program's own options, with no display of any kind: --version and --help answer and
// exit without a window; any other argument reaches the window toolkit, which then cannot start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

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

// Runs the program with args, its standard output going to stdoutPath (a file of the test's own
// folder when empty), in an environment without DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
Outcome RunProgram(const std::vector<std::string>& args, std::string stdoutPath = {}) {
    TempDir home;
    const std::filesystem::path err = home.Path() / "stderr";
    if (stdoutPath.empty())
        stdoutPath = (home.Path() / "stdout").string();

    std::vector<std::string> argvText{QUILLBEAM_PROGRAM};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!StartsWith(entry, "DISPLAY=") && !StartsWith(entry, "WAYLAND_DISPLAY=") &&
            !StartsWith(entry, "QT_QPA_PLATFORM=") && !StartsWith(entry, "HOME=") &&
            !StartsWith(entry, "XDG_DATA_HOME=") && !StartsWith(entry, "XDG_RUNTIME_DIR="))
            envText.push_back(entry);
    }
    for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR="})
        envText.push_back(name + home.Path().string());
    std::vector<char*> env;
    for (auto& e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Outcome outcome;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return outcome;
    }
    waitpid(pid, &outcome.status, 0);
    if (stdoutPath == (home.Path() / "stdout").string())
        outcome.out = Slurp(stdoutPath);
    outcome.err = Slurp(err);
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

TEST(CommandLine, HelpNamesBothOptions) {
    const Outcome o = RunProgram({"--help"});
    EXPECT_NE(o.out.find("--version"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("--help"), std::string::npos) << o.out;
}

TEST(CommandLine, AVersionThatCannotBeWrittenIsAFailure) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full to write to";
    const Outcome o = RunProgram({"--version"}, "/dev/full");
    EXPECT_TRUE(ExitedWith(o, 1)) << "wait status " << o.status;
    EXPECT_NE(o.err.find("cannot write"), std::string::npos) << o.err;
}

TEST(CommandLine, AnyOtherArgumentGoesToTheToolkitWhichNeedsADisplay) {
    // Not one of ours: the program goes on to make its window, and with no display the toolkit
    // refuses to start, so the program ends without printing anything of its own.
    for (const std::string arg : {"--versions", "-version", "--help=all"}) {
        const Outcome o = RunProgram({arg});
        EXPECT_FALSE(ExitedWith(o, 0)) << arg << ": wait status " << o.status;
        EXPECT_EQ(o.out, "") << arg;
        EXPECT_NE(o.err.find("platform"), std::string::npos) << arg << ": " << o.err;
    }
}

}  // namespace
