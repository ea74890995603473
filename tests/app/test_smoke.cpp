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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/contrast.h"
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

// The pixels of a 24-bit true-colour xwd dump; empty when the dump is not one.
struct Screen {
    size_t width = 0;
    size_t height = 0;
    std::vector<contrast::Colour> pixels;
    contrast::Colour At(size_t x, size_t y) const { return pixels[y * width + x]; }
};

Screen ReadScreen(const std::filesystem::path& dump) {
    std::ifstream in(dump, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    Screen screen;
    if (bytes.size() < 100)
        return screen;
    const size_t width = BigEndian(bytes, 4 * 4);
    const size_t height = BigEndian(bytes, 5 * 4);
    const bool lsbFirst = BigEndian(bytes, 7 * 4) == 0;
    const size_t pixelBytes = BigEndian(bytes, 11 * 4) / 8;
    const size_t line = BigEndian(bytes, 12 * 4);
    const size_t start = BigEndian(bytes, 0) + size_t{BigEndian(bytes, 19 * 4)} * 12;
    if (BigEndian(bytes, 3 * 4) != 24 || (pixelBytes != 3 && pixelBytes != 4) || line < width * pixelBytes ||
        start + line * height > bytes.size())
        return screen;
    screen.width = width;
    screen.height = height;
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            const size_t at = start + y * line + x * pixelBytes;
            uint32_t pixel = 0;
            for (size_t i = 0; i < pixelBytes; ++i) {
                const uint32_t byte = bytes[at + (lsbFirst ? pixelBytes - 1 - i : i)];
                pixel = pixel << 8 | byte;
            }
            screen.pixels.push_back({static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8),
                                     static_cast<uint8_t>(pixel)});
        }
    }
    return screen;
}

// The program on its own X display, ended with the object.
class ProgramOnX final {
public:
    ProgramOnX() : xvfb_(Find("Xvfb")), xwd_(Find("xwd")) {}
    bool HasTools() const { return !xvfb_.empty() && !xwd_.empty(); }
    bool Start() {
        const int display = 570 + static_cast<int>(getpid() % 400);
        name_ = ":";
        name_ += std::to_string(display);
        server_ = Spawn({xvfb_, name_, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {});
        std::string socket = "/tmp/.X11-unix/X";
        socket += std::to_string(display);
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(10ms);
        program_ = Spawn({QUILLBEAM_PROGRAM}, {"DISPLAY=" + name_, "QT_QPA_PLATFORM=xcb", "HOME=" + home_.Path().string(),
                                               "XDG_DATA_HOME=" + home_.Path().string(),
                                               "XDG_RUNTIME_DIR=" + home_.Path().string()});
        return server_ > 0 && program_ > 0 && std::filesystem::exists(socket);
    }
    ~ProgramOnX() {
        if (program_ > 0)
            Stop(program_);
        if (server_ > 0)
            Stop(server_);
    }
    bool Running() const { return program_ > 0 && ::Running(program_); }
    Screen Shot(const std::filesystem::path& dump) const {
        const pid_t grab = Spawn({xwd_, "-root", "-silent", "-display", name_, "-out", dump.string()}, {});
        int status = 0;
        waitpid(grab, &status, 0);
        return ReadScreen(dump);
    }

private:
    TempDir home_;
    const std::string xvfb_;
    const std::string xwd_;
    std::string name_;
    pid_t server_ = -1;
    pid_t program_ = -1;
};

TEST(Smoke, TheMenuBarCanBeReadOnTheScreen) {
    ProgramOnX x;
    if (!x.HasTools())
        GTEST_SKIP() << "Xvfb or xwd is missing (packages xvfb and x11-apps): no X display to start the program on";
    ASSERT_TRUE(x.Start()) << "Xvfb or the program did not start";
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-menubar.xwd";
    // The window, alone on a display without a window manager, stands at the top left corner;
    // it is up once its dark window colour shows along its right and bottom edges.
    const contrast::Colour windowColour{51, 61, 96};
    Screen screen;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(x.Running()) << "the program ended on its own";
        screen = x.Shot(shot);
        if (screen.width >= 600 && screen.height >= 500 && screen.At(561, 300) == windowColour)
            break;
    }
    ASSERT_EQ(screen.At(561, 300), windowColour) << "the window did not come up where expected: " << shot;

    // The band of the menu bar with "Options" and "Help": its commonest colour is the bar's
    // background, and its text must stand out from it.
    std::map<uint32_t, int> counts;
    const auto key = [](contrast::Colour c) { return uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue; };
    for (size_t y = 0; y < 16; ++y)
        for (size_t x = 0; x < 100; ++x)
            ++counts[key(screen.At(x, y))];
    uint32_t background = counts.begin()->first;
    for (const auto& [colour, count] : counts)
        if (count > counts[background])
            background = colour;
    const contrast::Colour back{static_cast<uint8_t>(background >> 16), static_cast<uint8_t>(background >> 8),
                                static_cast<uint8_t>(background)};
    double best = 1;
    for (const auto& [colour, count] : counts) {
        const contrast::Colour c{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                                 static_cast<uint8_t>(colour)};
        best = std::max(best, contrast::Ratio(back, c));
    }
    EXPECT_GE(best, contrast::kReadable) << "menu bar text on its background, screenshot " << shot;
    EXPECT_NE(back, windowColour) << "the menu bar took the window's colour";
    std::printf("screenshot: %s\n", shot.c_str());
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
