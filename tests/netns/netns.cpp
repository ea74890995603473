/*
 * Builds throwaway network namespaces for tests by running the ip command as a child process, and
 * runs programs or threads inside them. Spawn forks a child that joins a namespace through its
 * file under /run/netns and execs with stdout and stderr on one pipe. RunToEnd drains that pipe
 * under a deadline, and Process keeps the pipe so a test can read it line by line. Lab names each
 * namespace from the prefix, the process id and a random part. On destruction it stops its
 * processes and then deletes its namespaces, newest first. Leftovers go two ways: every Lab
 * constructor sweeps namespaces whose owning pid is gone, and a detached shell per process deletes
 * that process's namespaces once its pipe closes.
 */
#include "tests/netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace netns {
namespace {

using Clock = std::chrono::steady_clock;

// The prefix is followed by the creating process's decimal pid and a dash; SweepLeftovers, the
// watcher script and the tag built in Lab's constructor all rely on that layout.
constexpr std::string_view kPrefix = "qb-";
constexpr const char* kNamespaceFolder = "/run/netns/";
constexpr const char* kBridge = "br0";
// Stop waits this long after SIGTERM before it sends SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Bounds every ip call, so a hung ip is killed, returns a nonzero status and becomes an exception
// in RunIp instead of a stuck test.
constexpr auto kIpLimit = std::chrono::seconds(10);

// strerror reads errno as it is now, so callers call this before anything else can overwrite
// errno; Spawn and Enter save and restore it for that reason.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Checks each PATH folder for an executable file named program, falling back to a fixed list when
// PATH is unset. With "/usr/bin:/bin" it tries "/usr/bin/ip" and then "/bin/ip".
bool ProgramOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    // The <= lets the last folder, which has no colon after it, be tried; start then moves just
    // past each colon.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Gives one number in the shell's $? convention: an exit code as is, 128 plus the signal for a
// signal death (SIGKILL gives 137), and -1 otherwise.
int DecodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string NamespacePath(const std::string& ns) { return kNamespaceFolder + ns; }

struct Spawned {
    pid_t pid;
    int output;
};

// Starts argv with stdout and stderr on a pipe, inside the namespace when one is named. The child
// dies with the thread that started it, so nothing outlives a test that was killed.
Spawned Spawn(const std::string& ns, const std::vector<std::string>& argv) {
    if (argv.empty())
        throw std::invalid_argument("no program to run");
    // execvp needs a null-terminated char* array; the pointers refer into argv's strings, which
    // live until the child has exec'd.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // An empty ns runs the program in the caller's namespace. Otherwise the namespace file is
    // opened before fork, so the child only has to call setns.
    int target = -1;
    if (!ns.empty()) {
        target = open(NamespacePath(ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0)
            throw std::runtime_error(SystemError("no namespace " + ns));
    }
    // All descriptors here are close-on-exec. dup2 clears that flag on the copies, so the program
    // keeps only fds 0, 1 and 2.
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (target >= 0)
            close(target);
        close(nothing);
        throw std::runtime_error(SystemError("pipe"));
    }
    // The pid is taken before fork so the child can tell whether its parent already died before
    // the death signal was armed.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between fork and prctl, the death signal would never come, so the
        // child gives up at once.
        if (getppid() != parent)
            _exit(127);
        // stdin comes from /dev/null so the program cannot block on input; stdout and stderr share
        // the pipe, so their text interleaves in write order.
        dup2(nothing, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        // setns comes after the dup2 calls so that its failure message reaches the pipe the caller
        // reads.
        if (target >= 0 && setns(target, CLONE_NEWNET) != 0) {
            const char text[] = "setns failed\n";
            [[maybe_unused]] ssize_t ignored = write(2, text, sizeof text - 1);
            // 127 matches the shell's "command not found" code; the tests expect it for a program
            // that does not exist.
            _exit(127);
        }
        execvp(args[0], args.data());
        const char text[] = "exec failed\n";
        [[maybe_unused]] ssize_t ignored = write(2, text, sizeof text - 1);
        _exit(127);
    }
    // errno is saved at once because the close calls below may change it before the fork failure
    // is reported.
    const int forkError = errno;
    // The parent must drop its write end; otherwise the pipe never reaches end of file, even after
    // the child has exited.
    close(pipeFds[1]);
    close(nothing);
    if (target >= 0)
        close(target);
    if (pid < 0) {
        close(pipeFds[0]);
        errno = forkError;
        throw std::runtime_error(SystemError("fork"));
    }
    return {pid, pipeFds[0]};
}

// Reads output until end of file and only then reaps the child. The deadline is absolute, so each
// poll waits for what is left. Example: "sleep 5" with 100 ms gets SIGKILL when left reaches 0,
// status 137 and the note below.
RunResult RunToEnd(const std::string& ns, const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    Spawned child = Spawn(ns, argv);
    RunResult result;
    const auto until = Clock::now() + limit;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            // After the kill the loop stops without reading what is still in the pipe.
            kill(child.pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fd{child.output, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll time-out loops back so the deadline check above decides whether to kill.
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(child.output, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of file: the child and every holder of the write end are gone.
        if (got <= 0)
            break;
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    close(child.output);
    int status = 0;
    // waitpid is retried only when a signal interrupted it; any other failure leaves status at 0.
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = DecodeStatus(status);
    if (killed)
        result.output += "\n(killed after " + std::to_string(limit.count()) + " ms)";
    return result;
}

// Runs ip in the caller's own namespace and turns a nonzero status into an exception with the
// whole command line and ip's output.
void RunIp(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunResult result = RunToEnd({}, argv, kIpLimit);
    if (result.status != 0) {
        std::string command;
        for (const std::string& part : argv)
            command += (command.empty() ? "" : " ") + part;
        throw std::runtime_error(command + " failed: " + result.output);
    }
}

// Six lowercase hex digits from random_device, about 16.7 million values; they tell apart Labs of
// the same process, which share the pid.
std::string RandomPart() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string part;
    for (int i = 0; i < 6; ++i)
        part += "0123456789abcdef"[digit(device)];
    return part;
}

// Keeps only lowercase ASCII letters and digits, at most 24 of them: "Cam-1" becomes "am1", and ""
// or "--" becomes "ns".
std::string CleanLabel(std::string_view label) {
    std::string clean;
    for (char c : label)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            clean += c;
    return clean.empty() ? "ns" : clean.substr(0, 24);
}

// Namespaces of our kind whose test process is gone.
void SweepLeftovers() {
    DIR* folder = opendir(kNamespaceFolder);
    // Without the folder, no namespace has been made yet, so there is nothing to sweep.
    if (folder == nullptr)
        return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        // atoi stops at the dash after the pid: "qb-4242-0f3a9c-cam" gives 4242. A name with no
        // digits there gives 0 and is skipped.
        const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + kPrefix.size()));
        // Signal 0 only probes whether the pid exists; only ESRCH marks the name stale, so a live
        // or unreachable owner keeps its namespaces.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    // Deleting only after closedir keeps the folder from changing while it is being read.
    closedir(folder);
    for (const std::string& name : stale) {
        try {
            RunIp({"netns", "del", name});
        } catch (const std::exception&) {
            // Someone else removed it first.
        }
    }
}

// Starts, once for each process that makes a Lab, a shell that waits for the end of a pipe only this
// process writes to and then deletes the namespaces named after it. It is detached from the test's
// process tree, so it outlives a test that was killed, together with its children, on a time-out.
void StartWatcher() {
    static std::mutex lock;
    // A forked child has the same static value but another pid, so it starts its own watcher; the
    // parent's watcher only matches the parent's pid.
    static pid_t watched = 0;
    const std::lock_guard<std::mutex> hold(lock);
    const pid_t self = getpid();
    if (watched == self)
        return;  // a forked child makes its own
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;  // the sweep of later Labs still cleans up
    const std::string script = "read -r _; for n in " + std::string(kNamespaceFolder) + std::string(kPrefix) +
                               std::to_string(self) + "-*; do [ -e \"$n\" ] && ip netns del \"${n##*/}\"; done";
    // Double fork: the first child starts the watcher and exits at once, and the parent reaps it.
    // The watcher is then no child of the test, and setsid gives it its own session.
    const pid_t first = fork();
    if (first == 0) {
        // Only async-signal-safe calls from here to exec.
        if (fork() != 0)
            _exit(0);
        setsid();
        const int nothing = open("/dev/null", O_RDWR);
        // Both pipe ends are close-on-exec, so the watcher keeps only its fd 0 copy of the read
        // end. If it held the write end too, its read would never see end of file.
        dup2(pipeFds[0], 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[0]);
    if (first < 0) {
        close(pipeFds[1]);
        return;
    }
    // Reaps the short-lived first child so it does not stay a zombie.
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The write end stays open until the process ends; closing it is the watcher's signal.
    watched = self;
}

}  // namespace

std::optional<std::string> Unavailable() {
    // The effective uid is checked first, so its reason is the one reported when both checks would
    // fail.
    if (geteuid() != 0)
        return "needs root: network namespaces and veth pairs can only be made by root";
    if (!ProgramOnPath("ip"))
        return "needs the ip command of iproute2";
    return std::nullopt;
}

// ---- Process ----

Process::Process(pid_t pid, int output) : pid_(pid), output_(output) {}

Process::~Process() {
    // Stop reaps the child before the pipe is closed.
    Stop();
    close(output_);
}

// Keeps unread bytes in pending_ across calls and returns the first complete line without its
// newline. Example: a chunk "first\nready now\n" returns "first"; the next call returns "ready
// now" without polling. At end of file the final unterminated fragment comes out once.
std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{output_, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[1024];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (pending_.empty())
                return std::nullopt;
            std::string line = std::move(pending_);
            // A moved-from string is only valid, not necessarily empty, hence the clear.
            pending_.clear();
            return line;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

// One deadline covers all ReadLine calls; lines that do not match are dropped. A start of "ready"
// accepts "ready now".
bool Process::WaitForLine(std::string_view start, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line)
            return false;
        if (line->rfind(start, 0) == 0)
            return true;
    }
}

bool Process::Running() {
    // A pid can be reaped only once, so the first status found is cached and returned from then
    // on.
    if (status_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = DecodeStatus(status);
        return false;
    }
    return true;
}

int Process::Stop() {
    // When the program has already ended, its cached status is returned, so a second Stop, or the
    // destructor after Stop, sends no signal.
    if (!Running())
        return *status_;
    kill(pid_, SIGTERM);
    const auto until = Clock::now() + kStopGrace;
    while (Clock::now() < until) {
        if (!Running())
            return *status_;
        // The 5 ms polls let a program that ends promptly on SIGTERM be reaped within a few
        // milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so a blocking wait afterwards is enough.
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(status);
    return *status_;
}

// ---- Lab ----

Lab::Lab() {
    if (auto why = Unavailable())
        throw std::runtime_error(*why);
    // Stale namespaces of dead processes go before this Lab adds its own.
    SweepLeftovers();
    StartWatcher();
    // Example tag: "qb-4242-0f3a9c"; every namespace name starts with it.
    tag_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + RandomPart();
}

Lab::~Lab() {
    // Programs are stopped, newest first, before their namespaces go; clear then runs each Process
    // destructor, which closes its pipe.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
        (*it)->Stop();
    processes_.clear();
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
        try {
            RunIp({"netns", "del", *it});
        } catch (const std::exception&) {
            // Nothing more can be done here; the next Lab's sweep tries again.
        }
    }
}

// Names run "qv0", "qv1", … per Lab, two for each Link; a veth end is named once it sits in its
// namespace, so names of different Labs do not clash.
std::string Lab::NextInterface() { return "qv" + std::to_string(interfaces_++); }

std::string Lab::AddNamespace(std::string_view label) {
    std::string name = tag_ + "-" + CleanLabel(label);
    // A repeated label gets a number from 2: adding "a" twice gives "…-a", then "…-a2".
    for (int n = 2; std::find(namespaces_.begin(), namespaces_.end(), name) != namespaces_.end(); ++n)
        name = tag_ + "-" + CleanLabel(label) + std::to_string(n);
    RunIp({"netns", "add", name});
    // Recorded right after creation so the destructor deletes it even if bringing up loopback
    // throws.
    namespaces_.push_back(name);
    Ip(name, {"link", "set", "lo", "up"});
    return name;
}

std::pair<std::string, std::string> Lab::Link(const std::string& a, const std::string& addressA, const std::string& b,
                                              const std::string& addressB) {
    const std::string endA = NextInterface();
    const std::string endB = NextInterface();
    // The pair is made from the root namespace with each end placed straight into its namespace;
    // an empty address leaves that end without one.
    RunIp({"link", "add", endA, "netns", a, "type", "veth", "peer", "name", endB, "netns", b});
    if (!addressA.empty())
        Ip(a, {"addr", "add", addressA, "dev", endA});
    if (!addressB.empty())
        Ip(b, {"addr", "add", addressB, "dev", endB});
    Ip(a, {"link", "set", endA, "up"});
    Ip(b, {"link", "set", endB, "up"});
    return {endA, endB};
}

std::string Lab::AddSwitch(std::string_view label) {
    const std::string name = AddNamespace(label);
    // The bridge lives in the switch's own namespace, so every switch can use the same fixed name.
    Ip(name, {"link", "add", kBridge, "type", "bridge"});
    Ip(name, {"link", "set", kBridge, "up"});
    return name;
}

std::string Lab::Attach(const std::string& switchName, const std::string& ns, const std::string& address) {
    // The switch end gets no address; it only becomes a port of the bridge.
    auto [inside, port] = Link(ns, address, switchName, {});
    Ip(switchName, {"link", "set", port, "master", kBridge});
    return inside;
}

void Lab::AddRoute(const std::string& ns, const std::string& destination, const std::string& device,
                   const std::string& via) {
    std::vector<std::string> arguments{"route", "add", destination, "dev", device};
    // Example: AddRoute(a, "default", "qv0") runs "ip -n <a> route add default dev qv0".
    if (!via.empty()) {
        arguments.push_back("via");
        arguments.push_back(via);
    }
    Ip(ns, arguments);
}

void Lab::Ip(const std::string& ns, const std::vector<std::string>& arguments) {
    // -n makes ip act inside the namespace without the caller joining it.
    std::vector<std::string> all{"-n", ns};
    all.insert(all.end(), arguments.begin(), arguments.end());
    RunIp(all);
}

RunResult Lab::Run(const std::string& ns, const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return RunToEnd(ns, argv, limit);
}

Process& Lab::Start(const std::string& ns, const std::vector<std::string>& argv) {
    Spawned child = Spawn(ns, argv);
    // Each Process sits behind a unique_ptr, so the reference returned stays valid when the vector
    // grows.
    processes_.push_back(std::make_unique<Process>(child.pid, child.output));
    return *processes_.back();
}

RunResult Lab::Shell(const std::string& ns, const std::string& command, std::chrono::milliseconds limit) {
    return RunToEnd(ns, {"sh", "-c", command}, limit);
}

void Lab::RunIn(const std::string& ns, const std::function<void()>& body) {
    std::exception_ptr failure;
    // setns affects only the calling thread, so body gets a fresh thread that joins and leaves the
    // namespace; its exception is carried over and rethrown on the caller's thread after join.
    std::thread worker([&] {
        try {
            const Enter in(ns);
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Enter ----

Enter::Enter(const std::string& ns) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    // The handle on the thread's current namespace is needed by the destructor to return there.
    if (home_ < 0)
        throw std::runtime_error(SystemError("cannot open the thread's own namespace"));
    const int target = open(NamespacePath(ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int joined = target >= 0 ? setns(target, CLONE_NEWNET) : -1;
    // errno is saved before close can change it, so the message names the failure of open or
    // setns.
    const int error = errno;
    if (target >= 0)
        close(target);
    if (joined != 0) {
        close(home_);
        errno = error;
        throw std::runtime_error(SystemError("cannot enter namespace " + ns));
    }
}

Enter::~Enter() {
    const int back = setns(home_, CLONE_NEWNET);
    close(home_);
    if (back != 0) {
        // Everything the thread did afterwards would land in the wrong network.
        std::fprintf(stderr, "%s\n", SystemError("cannot return to the thread's own namespace").c_str());
        std::abort();
    }
}

// ---- NamespaceTest ----

void NamespaceTest::SetUp() {
    if (auto why = Unavailable())
        GTEST_SKIP() << *why;
    try {
        lab_ = std::make_unique<Lab>();
        ns_ = lab_->AddNamespace("test");
    } catch (const std::exception& e) {
        // When making a Lab or its first namespace throws, the test is skipped with that error
        // rather than failed.
        GTEST_SKIP() << "root, but no network namespace can be made here: " << e.what();
    }
}

void NamespaceTest::MustShell(const std::string& ns, const std::string& command) const {
    const RunResult result = lab_->Shell(ns, command);
    if (result.status != 0)
        ADD_FAILURE() << "in namespace " << ns << ": '" << command << "' failed (" << result.status
                      << "): " << result.output;
}

}  // namespace netns
