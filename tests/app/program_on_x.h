#pragma once

// The real program as a user meets it: on an X display of its own (Xvfb), driven with xdotool and
// looked at with xwd; and in a network namespace whose two adapters share one network, with Find
// Cameras clicked. Users define QUILLBEAM_PROGRAM and X11_LEAKS.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/netns/netns.h"
#include "tests/support/contrast.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace onx {

using namespace std::chrono_literals;

inline std::string Find(const std::string& program) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(folder) + program).c_str(), X_OK) == 0)
            return std::string(folder) + program;
    return {};
}

// Starts the program with the test's environment and the extra variables, its standard output
// and error on the descriptor; -1 when it could not start.
inline pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             int output) {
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
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    const int null = open("/dev/null", O_WRONLY);
    const pid_t pid = SpawnWithOutput(argv, extraEnv, null);
    close(null);
    return pid;
}

// Ends the process with SIGTERM (SIGKILL after 3 s); returns its wait status.
inline int Stop(pid_t pid) {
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

inline bool Running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

inline uint32_t BigEndian(const std::vector<unsigned char>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Distinct 32-bit pixel values of an xwd dump, after its header and colour map.
inline size_t Colours(const std::filesystem::path& dump) {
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

inline Screen ReadScreen(const std::filesystem::path& dump) {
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
            screen.pixels.push_back(
                {static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8), static_cast<uint8_t>(pixel)});
        }
    }
    return screen;
}

// Starts Xvfb on display `number` with an 800 x 600 screen; the server's process, or -1 when its
// socket did not come.
inline pid_t StartXvfb(const std::string& xvfb, int number) {
    const std::string name = ":" + std::to_string(number);
    const pid_t server = Spawn({xvfb, name, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {});
    if (server <= 0)
        return -1;
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(socket)) {
        Stop(server);
        return -1;
    }
    return server;
}

// Starts Xvfb on the first free display from `first` plus a number of this process's own, named in
// `name`: a display that another test's server holds is passed over, and so is one whose server
// ended at once because another took the number first. The server's process, or -1.
inline pid_t StartFreeXvfb(const std::string& xvfb, int first, std::string& name) {
    first += static_cast<int>(getpid() % 400);
    for (int display = first; display < first + 40; ++display) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)))
            continue;
        const pid_t server = StartXvfb(xvfb, display);
        if (server <= 0)
            continue;
        std::this_thread::sleep_for(200ms);
        if (!Running(server))
            continue;
        name = ":" + std::to_string(display);
        return server;
    }
    return -1;
}

// Runs a program to its end with its standard output and error in one text; the exit status, or
// -1 when it did not end within 20 s (it is then killed).
inline int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   std::string& output) {
    // Not a TempDir: that is the test's own folder, which the program's home may be.
    char out[] = "/tmp/quill-tool-XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0)
        return -1;
    const pid_t pid = SpawnWithOutput(argv, extraEnv, fd);
    close(fd);
    if (pid == -1) {
        unlink(out);
        return -1;
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::ifstream in(out, std::ios::binary);
    output.assign((std::istreambuf_iterator<char>(in)), {});
    unlink(out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program on its own X display, ended with the object: alone on it, or under a window manager
// as on a user's desktop; started where the test runs, or in a network namespace of a Lab.
class ProgramOnX final {
public:
    ProgramOnX()
        : xvfb_(Find("Xvfb")),
          xwd_(Find("xwd")),
          xdotool_(Find("xdotool")),
          xprop_(Find("xprop")),
          windowManager_(Find("openbox")) {}
    bool HasTools() const { return !xvfb_.empty() && !xwd_.empty(); }
    bool HasInputTools() const { return HasTools() && !xdotool_.empty() && !xprop_.empty(); }
    bool HasWindowManager() const { return !windowManager_.empty(); }
    // xdotool or xprop on the program's display: the exit status, the output in `output`.
    int Xdo(const std::vector<std::string>& args, std::string& output) const { return Tool(xdotool_, args, output); }
    int Xprop(const std::vector<std::string>& args, std::string& output) const { return Tool(xprop_, args, output); }
    const std::filesystem::path& Home() const { return home_.Path(); }
    // Waits up to 10 s for the program to end by itself; its exit code, or -1.
    int WaitForEnd() {
        for (int i = 0; i < 1000; ++i) {
            if (inLab_ && !inLab_->Running()) {
                const int status = inLab_->Stop();
                inLab_ = nullptr;
                return status < 128 ? status : -1;
            }
            int status = 0;
            if (!inLab_ && waitpid(program_, &status, WNOHANG) == program_) {
                program_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // Xvfb and, when asked, the window manager, which is up once it has told the root window so.
    bool StartDisplay(bool windowManager = false) {
        server_ = StartFreeXvfb(xvfb_, 570, name_);
        if (server_ <= 0)
            return false;
        if (!windowManager)
            return true;
        if (windowManager_.empty())
            return false;
        manager_ = Spawn({windowManager_}, {"DISPLAY=" + name_, "HOME=" + home_.Path().string()});
        std::string output;
        for (int i = 0; i < 500; ++i) {
            if (Xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}, output) == 0 &&
                output.find("window id") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The program on the display, in the namespace `ns` of `lab` when one is given (the Lab must
    // outlive this object).
    bool StartProgram(netns::Lab* lab = nullptr, const std::string& ns = {}) {
        // The runtime folder as Qt wants it: the owner's alone.
        std::filesystem::permissions(home_.Path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        const std::vector<std::string> env = {"DISPLAY=" + name_,
                                              "QT_QPA_PLATFORM=xcb",
                                              "HOME=" + home_.Path().string(),
                                              "XDG_DATA_HOME=" + home_.Path().string(),
                                              "XDG_RUNTIME_DIR=" + home_.Path().string(),
                                              std::string("LSAN_OPTIONS=suppressions=") + X11_LEAKS};
        if (lab == nullptr) {
            program_ = Spawn({QUILLBEAM_PROGRAM}, env);
            return program_ > 0;
        }
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(QUILLBEAM_PROGRAM);
        inLab_ = &lab->Start(ns, argv);
        return inLab_->Running();
    }
    bool Start() { return StartDisplay() && StartProgram(); }
    ~ProgramOnX() {
        if (inLab_)
            inLab_->Stop();
        if (program_ > 0)
            Stop(program_);
        if (manager_ > 0)
            Stop(manager_);
        if (server_ > 0)
            Stop(server_);
    }
    bool Running() const {
        if (inLab_)
            return inLab_->Running();
        return program_ > 0 && onx::Running(program_);
    }
    // The program's output so far, when it runs in a namespace.
    std::string Output() {
        std::string output;
        if (inLab_)
            while (const auto line = inLab_->ReadLine(10ms))
                output += *line + "\n";
        return output;
    }
    Screen Shot(const std::filesystem::path& dump) const {
        const pid_t grab = Spawn({xwd_, "-root", "-silent", "-display", name_, "-out", dump.string()}, {});
        int status = 0;
        waitpid(grab, &status, 0);
        return ReadScreen(dump);
    }

private:
    int Tool(const std::string& tool, std::vector<std::string> args, std::string& output) const {
        args.insert(args.begin(), tool);
        return RunTool(args, {"DISPLAY=" + name_}, output);
    }
    TempDir home_;
    const std::string xvfb_;
    const std::string xwd_;
    const std::string xdotool_;
    const std::string xprop_;
    const std::string windowManager_;
    std::string name_;
    pid_t server_ = -1;
    pid_t manager_ = -1;
    pid_t program_ = -1;
    netns::Process* inLab_ = nullptr;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The last line of a program's output that is a number: the window xdotool found.
inline std::string LastNumber(const std::string& output) {
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            found = line;
    return found;
}

// A value of xdotool's --shell output ("WIDTH=562").
inline int ShellValue(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return std::stoi(line.substr(key.size() + 1));
    return -1;
}

// The CapEff or CapPrm line of a process's status, as a number.
inline uint64_t CapabilitySet(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return ~0ull;
}

// The child of `parent` whose name begins with `name` ("quillbeam-netad", as the kernel shortens it).
inline pid_t ChildNamed(pid_t parent, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadText(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && name.rfind(stat.substr(open + 1, close - open - 1), 0) == 0)
            return std::stoi(pid);
    }
    return -1;
}

// The real program in a namespace whose two adapters share one network, on an X display of its own,
// with Find Cameras clicked and both extra addresses seen on the adapters.
class ProgramFindingCameras final {
public:
    // Empty when all went well; else why not.
    std::string Start() {
        xvfb_ = Find("Xvfb");
        xdotool_ = Find("xdotool");
        server_ = StartFreeXvfb(xvfb_, 1000, name_);
        if (server_ <= 0)
            return "Xvfb did not start";

        lan_ = lab_->AddSwitch("lan");
        pc_ = lab_->AddNamespace("pc");
        lab_->Attach(lan_, pc_, "192.168.1.1/24");
        lab_->Attach(lan_, pc_, "192.168.1.2/24");

        // A stored address out of range: the fields show 192.168.1.10, and only a save writes that.
        std::filesystem::create_directories(Settings().parent_path());
        std::ofstream(Settings(), std::ios::binary) << "[misc]\r\nlast_ip=10.0.0.300\r\n";
        std::filesystem::permissions(home_.Path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);

        monitor_ = &lab_->Start(pc_, {"ip", "-o", "-4", "monitor", "address"});
        const std::string dir = home_.Path().string();
        program_ = &lab_->Start(
            pc_, {"env", "DISPLAY=" + name_, "QT_QPA_PLATFORM=xcb", "HOME=" + dir, "XDG_DATA_HOME=" + dir,
                  "XDG_RUNTIME_DIR=" + dir, std::string("LSAN_OPTIONS=suppressions=") + X11_LEAKS, QUILLBEAM_PROGRAM});

        const netns::RunResult search = Xdo({"search", "--sync", "--onlyvisible", "--name", "quillbeam"});
        if (LastNumber(search.output).empty())
            return "no window: " + search.output;
        if (const std::string click = ClickFindCameras(); !click.empty())
            return click;

        bool first = false;
        bool second = false;
        while (!(first && second)) {
            const auto line = monitor_->ReadLine(20s);
            if (!line)
                break;
            first = first || line->find(" inet 1.1.1.4/24 ") != std::string::npos;
            second = second || line->find(" inet 1.1.2.3/24 ") != std::string::npos;
        }
        return first && second ? "" : "Find Cameras added no extra addresses";
    }
    ~ProgramFindingCameras() {
        lab_.reset();
        if (server_ > 0)
            Stop(server_);
    }

    static std::optional<std::string> Unavailable() {
        if (auto why = netns::Unavailable())
            return why;
        if (Find("Xvfb").empty() || Find("xdotool").empty())
            return "Xvfb or xdotool is missing (packages xvfb and xdotool): no X display to click the program on";
        return std::nullopt;
    }
    netns::Process& Program() { return *program_; }
    std::filesystem::path Settings() const { return home_.Path() / "Quelvix" / "Quillbeam.ini"; }
    std::string AddressList() { return lab_->Shell(pc_, "ip -o -4 addr show").output; }
    bool HoldsExtraAddresses() {
        const std::string list = AddressList();
        return list.find(" 1.1.1.4/") != std::string::npos || list.find(" 1.1.2.3/") != std::string::npos;
    }
    // Waits for the kernel to report both extra addresses deleted; false when `limit` passed first.
    bool ExtraAddressesGoneWithin(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        bool first = false;
        bool second = false;
        while (!(first && second)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            const auto line = monitor_->ReadLine(left);
            if (!line)
                return false;
            if (line->rfind("Deleted ", 0) != 0)
                continue;
            first = first || line->find(" inet 1.1.1.4/24 ") != std::string::npos;
            second = second || line->find(" inet 1.1.2.3/24 ") != std::string::npos;
        }
        return !HoldsExtraAddresses();
    }
    void ExpectOwnAddressesOnly() {
        const std::string left = AddressList();
        EXPECT_EQ(left.find(" 1.1.1.4/"), std::string::npos) << left;
        EXPECT_EQ(left.find(" 1.1.2.3/"), std::string::npos) << left;
        EXPECT_NE(left.find(" 192.168.1.1/24"), std::string::npos) << left;
        EXPECT_NE(left.find(" 192.168.1.2/24"), std::string::npos) << left;
    }

    // A camera emulator, the fakecam program at `fakecam`, on the program's network; false when it
    // did not come up.
    bool StartCamera(const std::string& fakecam, const std::string& address, const std::string& mac) {
        const std::string ns = lab_->AddNamespace("cam");
        lab_->Attach(lan_, ns, address + "/24");
        return lab_->Start(ns, {fakecam, "--mac", mac}).WaitForLine("fakecam ready", 10s);
    }
    // Clicks "Find Cameras"; empty when it was clicked, else why not.
    std::string ClickFindCameras() {
        const std::optional<WindowPlace> place = Place();
        if (!place)
            return "no window of the program's size";
        // "Find Cameras": 8 + 0 across and 360 + 16 down in the client area, 113 x 25; the client
        // area is the bottom 412 pixels of the window, under its menu bar.
        const int x = 8 + 113 / 2;
        const int y = place->height - 412 + 360 + 16 + 25 / 2;
        const netns::RunResult click =
            Xdo({"mousemove", "--window", place->id, std::to_string(x), std::to_string(y), "click", "1"});
        return click.status == 0 ? "" : "no click: " + click.output;
    }
    // Dark pixels in the band of the list's first rows, under its header: more once rows stand there.
    // -1 when the window could not be read.
    long ListRowInk() {
        if (xwd_.empty())
            xwd_ = Find("xwd");
        if (!rowsPlace_)
            rowsPlace_ = Place();
        if (!rowsPlace_ || xwd_.empty())
            return -1;
        const std::filesystem::path dump = home_.Path() / "rows.xwd";
        const netns::RunResult grab =
            lab_->Run("", {xwd_, "-id", rowsPlace_->id, "-silent", "-display", name_, "-out", dump.string()}, 20s);
        const Screen screen = ReadScreen(dump);
        if (grab.status != 0 || screen.width == 0)
            return -1;
        // The list stands at (8, 80) of the client area, which is the window's bottom 412 pixels.
        const size_t left = 8 + 4;
        const size_t top = static_cast<size_t>(rowsPlace_->height - 412 + 80 + 26);
        long ink = 0;
        for (size_t y = top; y < top + 40 && y < screen.height; ++y)
            for (size_t x = left; x < left + 120 && x < screen.width; ++x) {
                const contrast::Colour c = screen.At(x, y);
                ink += c.red < 128 && c.green < 128 && c.blue < 128;
            }
        return ink;
    }

private:
    struct WindowPlace {
        std::string id;
        int height = 0;
    };
    std::optional<WindowPlace> Place() {
        const netns::RunResult search = Xdo({"search", "--onlyvisible", "--name", "quillbeam"});
        WindowPlace place;
        place.id = LastNumber(search.output);
        if (place.id.empty())
            return std::nullopt;
        const netns::RunResult geometry = Xdo({"getwindowgeometry", "--shell", place.id});
        place.height = ShellValue(geometry.output, "HEIGHT");
        if (place.height <= 412)
            return std::nullopt;
        return place;
    }
    netns::RunResult Xdo(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"env", "DISPLAY=" + name_, xdotool_});
        return lab_->Run("", arguments, 20s);
    }

    std::string xwd_;
    std::optional<WindowPlace> rowsPlace_;

    std::string xvfb_;
    std::string xdotool_;
    std::string name_;
    pid_t server_ = -1;
    TempDir home_;
    std::unique_ptr<netns::Lab> lab_ = std::make_unique<netns::Lab>();
    std::string lan_;
    std::string pc_;
    netns::Process* program_ = nullptr;
    netns::Process* monitor_ = nullptr;
};

}  // namespace onx
