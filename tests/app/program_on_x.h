#pragma once

// The real program as a user meets it: on an X display of its own (Xvfb), driven with xdotool and
// looked at with xwd; and in a network namespace whose two adapters share one network, with Find
// Cameras clicked. The environment the program runs in, which the command-line tests share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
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
#include "tests/support/test_home.h"

namespace onx {

std::string Find(const std::string& program);

// The test's own environment with each variable of `set` ("NAME=value") in place of the one of that
// name, and without the variables named in `unset` ("DISPLAY").
std::vector<std::string> Environment(const std::vector<std::string>& set, const std::vector<std::string>& unset = {});
// What the program is given beside the test's environment: the user's folders of `home`, and the
// leaks of the X platform's libraries left out of the leak check.
std::vector<std::string> ProgramEnvironment(const TestHome& home);
// The same on the X display `display`.
std::vector<std::string> DisplayEnvironment(const std::string& display, const TestHome& home);

// Starts the program with the test's environment and the extra variables, its standard output
// and error on the descriptor; -1 when it could not start.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int output);
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);
// Starts the program with exactly the environment `env`, its input from /dev/null and its standard
// output and error into the two files; -1 when it could not start.
pid_t SpawnWithFiles(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& out, const std::filesystem::path& err);

// Ends the process with SIGTERM (SIGKILL after 3 s); returns its wait status.
int Stop(pid_t pid);
bool Running(pid_t pid);

uint32_t BigEndian(const std::vector<unsigned char>& bytes, size_t at);

// Distinct 32-bit pixel values of an xwd dump, after its header and colour map.
size_t Colours(const std::filesystem::path& dump);

// The pixels of a 24-bit true-colour xwd dump; empty when the dump is not one.
struct Screen {
    size_t width = 0;
    size_t height = 0;
    std::vector<contrast::Colour> pixels;
    contrast::Colour At(size_t x, size_t y) const { return pixels[y * width + x]; }
};

Screen ReadScreen(const std::filesystem::path& dump);

// Starts Xvfb on display `number` with an 800 x 600 screen; the server's process, once it takes
// clients, or -1 when the display was taken or the server did not come.
pid_t StartXvfb(const std::string& xvfb, int number);

// Starts Xvfb on the first free display from `first` plus a number of this process's own, named in
// `name`: a display that another test's server holds is passed over. The server's process, or -1.
pid_t StartFreeXvfb(const std::string& xvfb, int first, std::string& name);

// Runs a program to its end with its standard output and error in one text; the exit status, or
// -1 when it did not end within 20 s (it is then killed).
int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string& output);

// The program on its own X display, ended with the object: alone on it, or under a window manager
// as on a user's desktop; started where the test runs, or in a network namespace of a Lab.
class ProgramOnX final {
public:
    ProgramOnX();
    ~ProgramOnX();
    ProgramOnX(const ProgramOnX&) = delete;
    ProgramOnX& operator=(const ProgramOnX&) = delete;

    bool HasTools() const { return !xvfb_.empty() && !xwd_.empty(); }
    bool HasInputTools() const { return HasTools() && !xdotool_.empty() && !xprop_.empty(); }
    bool HasWindowManager() const { return !windowManager_.empty(); }
    // xdotool or xprop on the program's display: the exit status, the output in `output`.
    int Xdo(const std::vector<std::string>& args, std::string& output) const { return Tool(xdotool_, args, output); }
    int Xprop(const std::vector<std::string>& args, std::string& output) const { return Tool(xprop_, args, output); }
    // The program's user folders; its home takes the test's files too.
    const TestHome& User() const { return home_; }
    const std::filesystem::path& Home() const { return home_.Home(); }
    // Waits up to 10 s for the program to end by itself; its exit code, or -1.
    int WaitForEnd();
    // Xvfb and, when asked, the window manager, which is up once it has told the root window so.
    bool StartDisplay(bool windowManager = false);
    // The program on the display, in the namespace `ns` of `lab` when one is given (the Lab must
    // outlive this object).
    bool StartProgram(netns::Lab* lab = nullptr, const std::string& ns = {});
    bool Start() { return StartDisplay() && StartProgram(); }
    bool Running() const;
    // The program's output so far, when it runs in a namespace.
    std::string Output();
    Screen Shot(const std::filesystem::path& dump) const;
    // The window `window` alone (an xdotool window id); empty when it could not be read.
    Screen ShotOf(const std::string& window, const std::filesystem::path& dump) const;
    // The visible windows of the program: its main window, and the menus and boxes it has open.
    std::vector<std::string> Windows() const;

private:
    int Tool(const std::string& tool, std::vector<std::string> args, std::string& output) const;
    TestHome home_;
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

std::string ReadText(const std::filesystem::path& path);

// The last line of a program's output that is a number: the window xdotool found.
std::string LastNumber(const std::string& output);

// A value of xdotool's --shell output ("WIDTH=562").
int ShellValue(const std::string& output, const std::string& key);

// The child of `parent` whose name begins with `name` ("quillbeam-netad", as the kernel shortens it).
pid_t ChildNamed(pid_t parent, const std::string& name);

// Whether the process has ended: gone, or a zombie that nobody has reaped yet.
bool HasEnded(pid_t pid);

// The real program in a namespace whose two adapters share one network, on an X display of its own,
// with Find Cameras clicked and both extra addresses seen on the adapters.
class ProgramFindingCameras final {
public:
    ProgramFindingCameras();
    ~ProgramFindingCameras();
    ProgramFindingCameras(const ProgramFindingCameras&) = delete;
    ProgramFindingCameras& operator=(const ProgramFindingCameras&) = delete;

    // Empty when all went well; else why not.
    std::string Start();

    static std::optional<std::string> Unavailable();
    netns::Process& Program() { return *program_; }
    std::filesystem::path Settings() const { return home_.Data() / "Quelvix" / "Quillbeam.ini"; }
    std::string AddressList();
    bool HoldsExtraAddresses();
    // Waits for the kernel to report both extra addresses deleted; false when `limit` passed first.
    bool ExtraAddressesGoneWithin(std::chrono::milliseconds limit);
    void ExpectOwnAddressesOnly();

    // A camera emulator, the fakecam program at `fakecam`, on the program's network; false when it
    // did not come up.
    bool StartCamera(const std::string& fakecam, const std::string& address, const std::string& mac);
    // Clicks "Find Cameras"; empty when it was clicked, else why not.
    std::string ClickFindCameras();
    // Waits until the window takes the user's input again, as it does once a search has ended: the
    // Help menu, clicked, opens, and Escape closes it. Empty when it did within `limit`, else why not.
    std::string WaitUntilTheWindowTakesInput(std::chrono::milliseconds limit);
    // Dark pixels in the band of the list's first rows, under its header: more once rows stand there.
    // -1 when the window could not be read.
    long ListRowInk();

private:
    struct WindowPlace {
        std::string id;
        int height = 0;
    };
    std::optional<WindowPlace> Place();
    netns::RunResult Xdo(std::vector<std::string> arguments);
    // The program's visible windows: the main one, and a menu while one is open.
    size_t VisibleWindows();

    std::string xwd_;
    std::optional<WindowPlace> rowsPlace_;

    std::string xvfb_;
    std::string xdotool_;
    std::string name_;
    pid_t server_ = -1;
    TestHome home_;
    std::unique_ptr<netns::Lab> lab_;
    std::string lan_;
    std::string pc_;
    netns::Process* program_ = nullptr;
    netns::Process* monitor_ = nullptr;
};

}  // namespace onx
