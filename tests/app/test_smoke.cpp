// The real program on a virtual X display: it starts, shows its window, and a screenshot of the
// screen is taken while it runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string Find(const std::string& program) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(folder) + program).c_str(), X_OK) == 0)
            return std::string(folder) + program;
    return {};
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        envText.emplace_back(*e);
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> env;
    for (auto& e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, null, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(null);
    return pid;
}

// Ends the process with SIGTERM (SIGKILL after 3 s); returns its wait status.
int Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

bool Running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

uint32_t BigEndian(const std::vector<unsigned char>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Distinct 32-bit pixel values of an xwd dump, after its header and colour map.
size_t Colours(const std::filesystem::path& dump) {
    std::ifstream in(dump, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    constexpr size_t kHeaderWords = 25;
    constexpr size_t kColourEntry = 12;
    if (bytes.size() < kHeaderWords * 4)
        return 0;
    const size_t header = BigEndian(bytes, 0) + size_t{BigEndian(bytes, 19 * 4)} * kColourEntry;
    std::set<uint32_t> colours;
    for (size_t i = header; i + 4 <= bytes.size() && colours.size() < 64; i += 4)
        colours.insert(BigEndian(bytes, i));
    return colours.size();
}

TEST(Smoke, TheProgramShowsItsWindowOnAnXDisplay) {
    const std::string xvfb = Find("Xvfb");
    const std::string xwd = Find("xwd");
    if (xvfb.empty() || xwd.empty())
        GTEST_SKIP() << "Xvfb or xwd is missing (packages xvfb and x11-apps): no X display to start the program on";

    TempDir home;
    const int display = 70 + static_cast<int>(getpid() % 500);
    std::string name = ":";
    name += std::to_string(display);
    const pid_t server = Spawn({xvfb, name, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {});
    ASSERT_GT(server, 0);
    std::string socket = "/tmp/.X11-unix/X";
    socket += std::to_string(display);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << "Xvfb did not start on " << name;

    const pid_t program = Spawn({QUILLBEAM_PROGRAM},
                                {"DISPLAY=" + name, "QT_QPA_PLATFORM=xcb", "HOME=" + home.Path().string(),
                                 "XDG_DATA_HOME=" + home.Path().string(),
                                 "XDG_RUNTIME_DIR=" + home.Path().string()});
    ASSERT_GT(program, 0);

    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-smoke.xwd";
    size_t colours = 0;
    for (int i = 0; i < 50 && colours < 8; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(Running(program)) << "the program ended on its own";
        const pid_t grab = Spawn({xwd, "-root", "-silent", "-display", name, "-out", shot.string()}, {});
        int status = 0;
        waitpid(grab, &status, 0);
        colours = Colours(shot);
    }
    EXPECT_GE(colours, 8u) << "the screen stayed blank: " << shot;
    std::printf("screenshot: %s\n", shot.c_str());
    EXPECT_TRUE(Running(program));
    Stop(program);
    Stop(server);
}

}  // namespace
