/*
 * Test support that starts processes with posix_spawn, finds X tools in fixed folders, reads xwd
 * screen dumps and drives windows through xdotool and xprop. ProgramOnX owns an Xvfb server, an
 * optional window manager and the program. StartDisplay must run first, because it sets the
 * display name that StartProgram, the shots and every tool call use. The destructor stops what was
 * started, the program first. ProgramFindingCameras builds a Lab whose namespace pc holds two
 * addresses on one switch, runs the program there, clicks Find Cameras, and follows an `ip monitor
 * address` process to see the extra addresses come and go.
 */
#include "tests/app/program_on_x.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/x_display.h"

// The process's own environment list, which Environment copies and filters.
extern char** environ;

namespace onx {

using namespace std::chrono_literals;

namespace {

// The text before the first '='. A variable without one is returned whole, because find gives npos
// and substr then takes the rest.
std::string NameOf(const std::string& variable) { return variable.substr(0, variable.find('=')); }

// A null-terminated argv-style array that points into the strings' own buffers. It is valid only
// while `words` lives unchanged, which is why SpawnWith keeps its vectors by value until the spawn
// is done.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// args[0] must be a path, because posix_spawn does not search PATH. The file actions are destroyed
// here whether or not the spawn worked, so callers only initialise them and hand them over.
// Returns -1 on failure.
pid_t SpawnWith(std::vector<std::string> argv, std::vector<std::string> env, posix_spawn_file_actions_t& actions) {
    const std::vector<char*> args = Pointers(argv);
    const std::vector<char*> variables = Pointers(env);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), variables.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

// Returns the first executable found, trying the three folders in this order, or empty text when
// none has it; the rest of this file treats empty text as a missing tool.
std::string Find(const std::string& program) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(folder) + program).c_str(), X_OK) == 0)
            return std::string(folder) + program;
    return {};
}

// The variables of `set` go after the kept ones, in their given order. Example: set {"DISPLAY=:5"}
// with the test's DISPLAY=:0 drops the old DISPLAY from the copy and appends DISPLAY=:5.
std::vector<std::string> Environment(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
    std::set<std::string> replaced(unset.begin(), unset.end());
    for (const auto& variable : set)
        replaced.insert(NameOf(variable));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (replaced.count(NameOf(*e)) == 0)
            env.emplace_back(*e);
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

std::vector<std::string> ProgramEnvironment(const TestHome& home) {
    std::vector<std::string> env = home.Variables();
    // Points the leak sanitizer at the suppressions file named by X11_LEAKS.
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + X11_LEAKS);
    return env;
}

std::vector<std::string> DisplayEnvironment(const std::string& display, const TestHome& home) {
    // Callers pass this as extra variables, so each entry replaces the test's own variable of that
    // name.
    std::vector<std::string> env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"};
    for (auto& variable : ProgramEnvironment(home))
        env.push_back(std::move(variable));
    return env;
}

// Standard output and error are duplicated onto `output` in the child only. The caller's
// descriptor stays open, and the caller must close it.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    return SpawnWith(argv, Environment(extraEnv), actions);
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    // O_CLOEXEC keeps this descriptor out of the child. The copies made as the child's stdout and
    // stderr still reach it, because dup2 does not carry that flag over.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = SpawnWithOutput(argv, extraEnv, null);
    close(null);
    return pid;
}

// `env` is used exactly as given and is not merged with the test's environment. Both output files
// are created or truncated, with mode 0600.
pid_t SpawnWithFiles(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& out, const std::filesystem::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return SpawnWith(argv, env, actions);
}

// Polls 300 times at 10 ms, about 3 s, then sends SIGKILL and blocks. When pid is not this
// process's child, waitpid keeps failing and the returned status stays 0.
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

// waitpid with WNOHANG returns 0 only while the child still runs. A child that has ended is reaped
// by this very call, so any later wait on it fails.
bool Running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Reads the four bytes at `at`, most significant first. `at + 3` must lie inside `bytes`: Colours
// checks this in its loop, and both readers check the header length first.
uint32_t BigEndian(const std::vector<unsigned char>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// An xwd dump begins with 25 big-endian 32-bit header words. Word 0 is the header's size and word
// 19 the number of 12-byte colour entries. Example: header size 100 and 256 colours put the pixels
// at 100 + 3072 = 3172. Every 4 bytes from there count as one value, and counting stops at 64
// distinct values.
size_t Colours(const std::filesystem::path& dump) {
    std::ifstream in(dump, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    constexpr size_t kHeaderWords = 25;
    constexpr size_t kColourEntry = 12;
    if (bytes.size() < kHeaderWords * 4)
        return 0;
    // If this offset lies past the end of the file, the loop below never runs and the result is 0.
    const size_t header = BigEndian(bytes, 0) + size_t{BigEndian(bytes, 19 * 4)} * kColourEntry;
    std::set<uint32_t> colours;
    for (size_t i = header; i + 4 <= bytes.size() && colours.size() < 64; i += 4)
        colours.insert(BigEndian(bytes, i));
    return colours.size();
}

Screen ReadScreen(const std::filesystem::path& dump) {
    std::ifstream in(dump, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    Screen screen;
    if (bytes.size() < 100)
        return screen;
    // Header words used: 3 is the depth, 4 the width, 5 the height, 7 the byte order (0 means
    // least significant byte first), 11 the bits per pixel and 12 the bytes per line.
    const size_t width = BigEndian(bytes, 4 * 4);
    const size_t height = BigEndian(bytes, 5 * 4);
    const bool lsbFirst = BigEndian(bytes, 7 * 4) == 0;
    const size_t pixelBytes = BigEndian(bytes, 11 * 4) / 8;
    const size_t line = BigEndian(bytes, 12 * 4);
    const size_t start = BigEndian(bytes, 0) + size_t{BigEndian(bytes, 19 * 4)} * 12;
    // A dump is rejected unless it has depth 24, 3- or 4-byte pixels, lines wide enough for their
    // pixels, and every line inside the file. Example: width 800 with 32 bits per pixel needs line
    // ≥ 3200.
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
                // With least significant byte first, the bytes are taken from last to first. A
                // 4-byte pixel stored as B G R X becomes X R G B, so shifting by 16 gives red.
                const uint32_t byte = bytes[at + (lsbFirst ? pixelBytes - 1 - i : i)];
                pixel = pixel << 8 | byte;
            }
            screen.pixels.push_back(
                {static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8), static_cast<uint8_t>(pixel)});
        }
    }
    return screen;
}

// The Xvfb screen as width x height x depth. A depth of 24 is the only one ReadScreen accepts.
constexpr char kScreenGeometry[] = "800x600x24";

pid_t StartXvfb(const std::string& xvfb, int number) { return xdisplay::StartXvfb(xvfb, number, kScreenGeometry); }

pid_t StartFreeXvfb(const std::string& xvfb, int first, std::string& name) {
    return xdisplay::StartFreeXvfb(xvfb, first, kScreenGeometry, name);
}

// The tool writes into a temporary file that is read only once the tool has ended, so nothing has
// to read its output while it runs. It is polled 2000 times at 10 ms. The file is read even after
// a kill, so `output` keeps whatever was written. A tool ended by a signal also gives -1.
int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string& output) {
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

// ProgramOnX

ProgramOnX::ProgramOnX()
    : xvfb_(Find("Xvfb")),
      xwd_(Find("xwd")),
      xdotool_(Find("xdotool")),
      xprop_(Find("xprop")),
      windowManager_(Find("openbox")) {}

// Stops in the reverse of the starting order: the program, then the window manager, then the X
// server.
ProgramOnX::~ProgramOnX() {
    if (inLab_)
        inLab_->Stop();
    if (program_ > 0)
        onx::Stop(program_);
    if (manager_ > 0)
        onx::Stop(manager_);
    if (server_ > 0)
        onx::Stop(server_);
}

// Polls 1000 times at 10 ms. Each branch clears its handle after the end, so neither Running nor
// the destructor touches that process again. A status of 128 or more from the Lab's Stop counts as
// no exit code.
int ProgramOnX::WaitForEnd() {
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

bool ProgramOnX::StartDisplay(bool windowManager) {
    // Display numbers are tried from 570 upward. name_ receives the name of the display that
    // started.
    server_ = StartFreeXvfb(xvfb_, 570, name_);
    if (server_ <= 0)
        return false;
    if (!windowManager)
        return true;
    if (windowManager_.empty())
        return false;
    // A loaded machine may take seconds to start it. One that ended is started again, a few times,
    // with what it said on the test's output, so that a failure tells why.
    const std::filesystem::path log = home_.Home() / "window-manager.log";
    // Each attempt truncates the log, so an ended manager's message comes from that attempt alone.
    // The manager counts as up once xprop prints a "window id" for _NET_SUPPORTING_WM_CHECK on the
    // root window.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> env = home_.Variables();
        env.push_back("DISPLAY=" + name_);
        manager_ = SpawnWithOutput({windowManager_}, env, out);
        if (out >= 0)
            close(out);
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::string output;
        while (std::chrono::steady_clock::now() < until && manager_ > 0 && onx::Running(manager_)) {
            if (Xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}, output) == 0 &&
                output.find("window id") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        if (manager_ > 0 && onx::Running(manager_))
            return false;  // still starting after the bound: Stop ends it with the object
        // onx::Running has already reaped the ended manager. Clearing manager_ keeps the
        // destructor from signalling that pid.
        manager_ = -1;  // reaped
        std::ifstream file(log);
        const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::cerr << windowManager_ << " on " << name_ << " ended at its start: " << said << "\n";
    }
    return false;
}

// Without a lab, the display variables are merged into the test's environment. With one, they go
// to env on the command line. The Process belongs to the Lab, and only a pointer to it is kept.
bool ProgramOnX::StartProgram(netns::Lab* lab, const std::string& ns) {
    const std::vector<std::string> env = DisplayEnvironment(name_, home_);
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

// For a direct child, a false result has already reaped it, through onx::Running.
bool ProgramOnX::Running() const {
    if (inLab_)
        return inLab_->Running();
    return program_ > 0 && onx::Running(program_);
}

// Collects lines until none arrives within 10 ms. A program that was not started in a lab gives
// empty text.
std::string ProgramOnX::Output() {
    std::string output;
    if (inLab_)
        while (const auto line = inLab_->ReadLine(10ms))
            output += *line + "\n";
    return output;
}

// Grabs the whole root window of this display. The wait lets xwd finish before the dump is read,
// but its exit status is not checked.
Screen ProgramOnX::Shot(const std::filesystem::path& dump) const {
    const pid_t grab = Spawn({xwd_, "-root", "-silent", "-display", name_, "-out", dump.string()}, {});
    int status = 0;
    waitpid(grab, &status, 0);
    return ReadScreen(dump);
}

// Unlike Shot, a failed xwd gives an empty Screen and the file is not read at all.
Screen ProgramOnX::ShotOf(const std::string& window, const std::filesystem::path& dump) const {
    const pid_t grab = Spawn({xwd_, "-id", window, "-silent", "-display", name_, "-out", dump.string()}, {});
    int status = 0;
    waitpid(grab, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return ReadScreen(dump);
}

// The anchored pattern matches the class name exactly. Only lines made wholly of digits are window
// ids; any other output is skipped.
std::vector<std::string> ProgramOnX::Windows() const {
    std::string output;
    std::vector<std::string> windows;
    if (Xdo({"search", "--onlyvisible", "--classname", "^quillbeam$"}, output) != 0)
        return windows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            windows.push_back(line);
    return windows;
}

// The tool's own path becomes argv[0], and only DISPLAY is set over the test's environment.
int ProgramOnX::Tool(const std::string& tool, std::vector<std::string> args, std::string& output) const {
    args.insert(args.begin(), tool);
    return RunTool(args, {"DISPLAY=" + name_}, output);
}

// Processes

std::string ReadText(const std::filesystem::path& path) {
    // A missing or unreadable file gives empty text.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Later matches replace earlier ones. Example: "Defaulting to search window name\n12582919\n"
// gives "12582919".
std::string LastNumber(const std::string& output) {
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            found = line;
    return found;
}

// Example: the key HEIGHT with the line "HEIGHT=438" gives 438. A missing key gives -1, and a
// value that is not a number makes stoi throw.
int ShellValue(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return std::stoi(line.substr(key.size() + 1));
    return -1;
}

// Each /proc/PID/stat reads "pid (comm) state ppid ...". The name is taken between the first '('
// and the last ')', since it may itself hold spaces or parentheses. A match needs `name` to begin
// with the name the kernel reports, not the other way round. A process that vanishes mid-scan
// gives empty text and is skipped.
pid_t ChildNamed(pid_t parent, const std::string& name) {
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

// Reads the state letter two characters past the last ')': Z is a zombie, X is dead. A stat that
// could not be read has no ')' and so counts as ended.
bool HasEnded(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0 || stat.compare(close + 2, 1, "X") == 0;
}

// ProgramFindingCameras

ProgramFindingCameras::ProgramFindingCameras() : lab_(std::make_unique<netns::Lab>()) {}

ProgramFindingCameras::~ProgramFindingCameras() {
    // The Lab is destroyed before the X server is stopped.
    lab_.reset();
    if (server_ > 0)
        onx::Stop(server_);
}

// The order matters here. The settings file is written before the program starts, and the address
// monitor runs before the program, so every address change it makes reaches the stream. The window
// search uses --sync, which waits for the window to appear.
std::string ProgramFindingCameras::Start() {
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
    // Uses CRLF line ends.
    std::ofstream(Settings(), std::ios::binary) << "[misc]\r\nlast_ip=10.0.0.300\r\n";

    monitor_ = &lab_->Start(pc_, {"ip", "-o", "-4", "monitor", "address"});
    std::vector<std::string> argv = {"env"};
    for (auto& variable : DisplayEnvironment(name_, home_))
        argv.push_back(std::move(variable));
    argv.push_back(QUILLBEAM_PROGRAM);
    program_ = &lab_->Start(pc_, argv);

    const netns::RunResult search = Xdo({"search", "--sync", "--onlyvisible", "--name", "quillbeam"});
    if (LastNumber(search.output).empty())
        return "no window: " + search.output;
    if (const std::string click = ClickFindCameras(); !click.empty())
        return click;

    bool first = false;
    bool second = false;
    // Each ReadLine waits up to 20 s for the next line. A silence that long ends the loop with
    // whatever has been seen so far.
    while (!(first && second)) {
        const auto line = monitor_->ReadLine(20s);
        if (!line)
            break;
        first = first || line->find(" inet 1.1.1.4/24 ") != std::string::npos;
        second = second || line->find(" inet 1.1.2.3/24 ") != std::string::npos;
    }
    return first && second ? "" : "Find Cameras added no extra addresses";
}

// nullopt when everything Start needs is present; otherwise the reason why not, with the Lab's own
// reason checked first.
std::optional<std::string> ProgramFindingCameras::Unavailable() {
    if (auto why = netns::Unavailable())
        return why;
    if (Find("Xvfb").empty() || Find("xdotool").empty())
        return "Xvfb or xdotool is missing (packages xvfb and xdotool): no X display to click the program on";
    return std::nullopt;
}

// Lists namespace pc's IPv4 addresses, one per line, from ip's one-line form.
std::string ProgramFindingCameras::AddressList() { return lab_->Shell(pc_, "ip -o -4 addr show").output; }

bool ProgramFindingCameras::HoldsExtraAddresses() {
    const std::string list = AddressList();
    return list.find(" 1.1.1.4/") != std::string::npos || list.find(" 1.1.2.3/") != std::string::npos;
}

// Each read waits only for the time left before the deadline. Lines that do not start with
// "Deleted " are skipped. Once both deletions have been seen, the current address list must also
// be free of them.
bool ProgramFindingCameras::ExtraAddressesGoneWithin(std::chrono::milliseconds limit) {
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

// These are non-fatal checks, and each one prints the address list when it fails.
void ProgramFindingCameras::ExpectOwnAddressesOnly() {
    const std::string left = AddressList();
    EXPECT_EQ(left.find(" 1.1.1.4/"), std::string::npos) << left;
    EXPECT_EQ(left.find(" 1.1.2.3/"), std::string::npos) << left;
    EXPECT_NE(left.find(" 192.168.1.1/24"), std::string::npos) << left;
    EXPECT_NE(left.find(" 192.168.1.2/24"), std::string::npos) << left;
}

// Each call adds a new namespace on the same switch. The emulator's Process belongs to the Lab.
// Returns true once the emulator prints "fakecam ready" within 10 s.
bool ProgramFindingCameras::StartCamera(const std::string& fakecam, const std::string& address,
                                        const std::string& mac) {
    const std::string ns = lab_->AddNamespace("cam");
    lab_->Attach(lan_, ns, address + "/24");
    return lab_->Start(ns, {fakecam, "--mac", mac}).WaitForLine("fakecam ready", 10s);
}

std::string ProgramFindingCameras::ClickFindCameras() {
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

// Counts the output lines made wholly of digits; each such line adds 1 through the bool-to-integer
// conversion.
size_t ProgramFindingCameras::VisibleWindows() {
    const netns::RunResult search = Xdo({"search", "--onlyvisible", "--classname", "^quillbeam$"});
    size_t windows = 0;
    std::istringstream lines(search.output);
    for (std::string line; std::getline(lines, line);)
        windows += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    return windows;
}

std::string ProgramFindingCameras::WaitUntilTheWindowTakesInput(std::chrono::milliseconds limit) {
    const std::optional<WindowPlace> place = Place();
    if (!place)
        return "no window of the program's size";
    // Counted before the click, so a menu that opens shows as one more window. The same deadline
    // covers both the opening and the closing after Escape.
    const size_t before = VisibleWindows();
    // "Help" stands beside "Options" on the menu bar; its menu opens only once the window reads
    // the click, which it does not while a search holds it.
    const netns::RunResult click = Xdo({"mousemove", "--window", place->id, "78", "8", "click", "1"});
    if (click.status != 0)
        return "no click: " + click.output;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool opened = false;
    while (!opened && std::chrono::steady_clock::now() < until) {
        opened = VisibleWindows() > before;
        if (!opened)
            std::this_thread::sleep_for(20ms);
    }
    if (!opened)
        return "the Help menu did not open";
    Xdo({"key", "Escape"});
    while (VisibleWindows() > before) {
        if (std::chrono::steady_clock::now() >= until)
            return "Escape left the Help menu open";
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

// The xwd path and the window's place are found once and kept, so every later reading grabs the
// same window. Ink is counted in a 120 × 40 band from x = 12, cut to the dump's size; a pixel
// counts when red, green and blue are all below 128.
long ProgramFindingCameras::ListRowInk() {
    if (xwd_.empty())
        xwd_ = Find("xwd");
    if (!rowsPlace_)
        rowsPlace_ = Place();
    if (!rowsPlace_ || xwd_.empty())
        return -1;
    const std::filesystem::path dump = home_.Home() / "rows.xwd";
    const netns::RunResult grab =
        lab_->Run("", {xwd_, "-id", rowsPlace_->id, "-silent", "-display", name_, "-out", dump.string()}, 20s);
    const Screen screen = ReadScreen(dump);
    if (grab.status != 0 || screen.width == 0)
        return -1;
    // The list stands at (8, 80) of the client area, which is the window's bottom 412 pixels.
    const size_t left = 8 + 4;
    // Example: a window 438 high gives top = 438 − 412 + 80 + 26 = 132.
    const size_t top = static_cast<size_t>(rowsPlace_->height - 412 + 80 + 26);
    long ink = 0;
    for (size_t y = top; y < top + 40 && y < screen.height; ++y)
        for (size_t x = left; x < left + 120 && x < screen.width; ++x) {
            const contrast::Colour c = screen.At(x, y);
            ink += c.red < 128 && c.green < 128 && c.blue < 128;
        }
    return ink;
}

// Takes the last matching window. Its height must exceed 412, the client area's own height, so
// offsets derived from height − 412 stay inside the window; a failed geometry query gives -1 and
// is refused too.
std::optional<ProgramFindingCameras::WindowPlace> ProgramFindingCameras::Place() {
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

// Prefixes env with DISPLAY and the xdotool path, then runs the command through the Lab with an
// empty namespace name and a 20 s bound.
netns::RunResult ProgramFindingCameras::Xdo(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"env", "DISPLAY=" + name_, xdotool_});
    return lab_->Run("", arguments, 20s);
}

}  // namespace onx
