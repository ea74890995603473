// The window's client of quillbeam-netadmin against helpers that misbehave (tests/platform/
// fake_netadmin.cpp): how long it waits for them, what it says, what it hands the helper at start,
// and the one discovery socket it keeps.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const uint32_t kAddress = inet_addr("1.1.1.4");
const uint32_t kMask = inet_addr("255.255.255.0");

// The fake helper under the name that picks its behaviour.
std::string FakeNamed(const TempDir& folder, const std::string& name) {
    const std::filesystem::path link = folder.Path() / name;
    std::filesystem::create_symlink(FAKE_NETADMIN_PROGRAM, link);
    return link.string();
}

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A helper left stopped is killed, so that none outlives the test.
void Reap(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The children of this process with their states, as /proc tells them ('Z': ended, not waited for).
std::map<pid_t, char> Children() {
    std::map<pid_t, char> children;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry->path() / "stat");
        std::string line;
        if (!std::getline(file, line))
            continue;
        // The name in parentheses may hold spaces and parentheses of its own.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == getpid())
            children[static_cast<pid_t>(std::stol(name))] = state;
    }
    return children;
}

// The children that are not among `before`, once none is left or when `bound` has passed.
std::map<pid_t, char> NewChildrenLeftAfter(const std::map<pid_t, char>& before, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    for (;;) {
        std::map<pid_t, char> left;
        for (const auto& [pid, state] : Children())
            if (!before.count(pid))
                left[pid] = state;
        if (left.empty() || Clock::now() >= until)
            return left;
        std::this_thread::sleep_for(5ms);
    }
}

// No child but those of `before` left within a second: each one left is a failure, and reaped.
void ExpectNoHelperLeft(const std::map<pid_t, char>& before) {
    for (const auto& [pid, state] : NewChildrenLeftAfter(before, 1000ms)) {
        ADD_FAILURE() << "helper " << pid << " left in state " << state << (state == 'Z' ? " (defunct)" : "");
        Reap(pid);
    }
}

uint16_t PortOf(int socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

TEST(NetAdminClient, AHelperThatIsMissingBusyEndedOrStoppedIsGivenUpWithinASecond) {
    TempDir folder;
    struct Case {
        std::string program;  // a path, or the fake's name
        const char* notice;
        bool stopped;  // the end of the window waits nothing for it
    };
    const Case cases[] = {
        {"/nonexistent/quillbeam-netadmin", kNetAdminMissing, false},
        {"", kNetAdminMissing, false},
        {"busy", kNetAdminBusy, false},
        {"no-right", kNetAdminNoRight, false},
        // It holds the right but cannot serve: saying it lacks the right would send the user astray.
        {"fails-at-start", kNetAdminGone, false},
        {"ends-after-greeting", kNetAdminGone, false},
        {"stops-before-greeting", kNetAdminNotAnswering, true},
        {"stops-after-greeting", kNetAdminNotAnswering, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const bool fake = !c.program.empty() && c.program.front() != '/';
        auto client = std::make_unique<NetAdminClient>(fake ? FakeNamed(folder, c.program) : c.program);
        auto start = Clock::now();
        EXPECT_EQ(client->AddAddress(kAddress, kMask, 2), ERROR_ACCESS_DENIED);
        // About a second at most; the margin is for a loaded machine, well short of a hang.
        EXPECT_LT(Since(start), 2500ms) << "the first request, with the start and the greeting";
        EXPECT_EQ(client->TakeNotice(), std::optional<std::string>(c.notice));
        EXPECT_EQ(client->LastRefusal(), c.notice);

        // Given up: the next requests wait for nothing and say nothing more.
        start = Clock::now();
        EXPECT_EQ(client->DeleteArpEntry(kAddress, 2), ERROR_ACCESS_DENIED);
        EXPECT_EQ(client->DiscoverySocket(), -1);
        EXPECT_LT(Since(start), 100ms);
        EXPECT_EQ(client->TakeNotice(), std::nullopt);

        const pid_t helper = client->HelperPid();
        start = Clock::now();
        client.reset();
        EXPECT_LT(Since(start), 1500ms) << "the end of the window waited too long for the helper";
        // The second that a helper which ends gets, a stopped one never uses: it is not waited for.
        if (c.stopped) {
            EXPECT_LT(Since(start), 750ms) << "the end of the window waited for a stopped helper";
        }
        Reap(helper);
    }
}

// A helper that refuses at its greeting, or ends after it, ends at once; the window, which lives on,
// waits for it then, so that it does not stay defunct under the window as long as that runs.
TEST(NetAdminClient, AHelperThatRefusesOrEndsIsNotLeftDefunctWhileTheWindowRuns) {
    TempDir folder;
    const struct {
        const char* name;
        const char* notice;
    } cases[] = {
        {"busy", kNetAdminBusy},
        {"no-right", kNetAdminNoRight},
        {"fails-at-start", kNetAdminGone},
        {"ends-after-greeting", kNetAdminGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<pid_t, char> before = Children();
        NetAdminClient client(FakeNamed(folder, c.name));
        EXPECT_EQ(client.AddAddress(kAddress, kMask, 2), ERROR_ACCESS_DENIED);
        ASSERT_EQ(client.LastRefusal(), c.notice) << "the helper did not start and answer";
        // Within a second, and with no further request to the client.
        ExpectNoHelperLeft(before);
        EXPECT_EQ(client.HelperPid(), -1);
    }
}

// One stopped between its refusal and its end holds the request no longer than a request may
// take; once it goes on and ends, the next request waits for it.
TEST(NetAdminClient, AHelperThatEndsOnlyAfterTheRequestIsWaitedForAtTheNext) {
    TempDir folder;
    const std::map<pid_t, char> before = Children();
    NetAdminClient client(FakeNamed(folder, "stops-after-refusal"));
    const auto start = Clock::now();
    EXPECT_EQ(client.AddAddress(kAddress, kMask, 2), ERROR_ACCESS_DENIED);
    // About a second at most; the margin is for a loaded machine, well short of a hang.
    EXPECT_LT(Since(start), 2500ms);
    EXPECT_EQ(client.LastRefusal(), kNetAdminBusy);
    const pid_t helper = client.HelperPid();
    ASSERT_GT(helper, 0) << "the helper was not left running, stopped";
    kill(helper, SIGCONT);
    // Poll until it has ended and waits to be waited for.
    const auto until = Clock::now() + 5s;
    while (Children()[helper] != 'Z' && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Children()[helper], 'Z') << "the helper did not end once it went on";

    EXPECT_EQ(client.DeleteArpEntry(kAddress, 2), ERROR_ACCESS_DENIED);
    ExpectNoHelperLeft(before);
    EXPECT_EQ(client.HelperPid(), -1);
}

// The window's environment and signal state are its own: a helper that carries a file capability
// must not start under them.
TEST(NetAdminClient, TheHelperStartsWithAnEmptyEnvironmentAndDefaultSignals) {
    TempDir folder;
    const std::string fake = FakeNamed(folder, "reports");
    ASSERT_EQ(setenv("QUILLBEAM_CALLER_ONLY", "1", 1), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction term = {};
    struct sigaction hup = {};
    sigaction(SIGTERM, &ignore, &term);
    sigaction(SIGHUP, &ignore, &hup);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGINT);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);

    std::string report;
    {
        NetAdminClient client(fake);
        EXPECT_EQ(client.AddAddress(kAddress, kMask, 2), ERROR_ACCESS_DENIED);
        report = client.LastRefusal();
        EXPECT_EQ(client.TakeNotice(), std::nullopt);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGHUP, &hup, nullptr);
    unsetenv("QUILLBEAM_CALLER_ONLY");
    EXPECT_EQ(report, "environment 0, blocked 0, ignored 0");
}

// The helper gives one discovery socket a connection; every search gets a copy of the kept one.
TEST(NetAdminClient, TheDiscoverySocketIsAskedForOnceAndEachSearchGetsItsOwnCopy) {
    TempDir folder;
    NetAdminClient client(FakeNamed(folder, "reports"));
    const int first = client.DiscoverySocket();
    const int second = client.DiscoverySocket();
    ASSERT_GE(first, 0) << client.LastRefusal();
    ASSERT_GE(second, 0) << "asked the helper again: " << client.LastRefusal();
    EXPECT_NE(first, second);
    EXPECT_NE(fcntl(second, F_GETFD) & FD_CLOEXEC, 0);
    const uint16_t port = PortOf(first);
    ASSERT_NE(port, 0);
    EXPECT_EQ(PortOf(second), port) << "not the same socket";
    close(first);
    close(second);

    // Closing the copies leaves the kept socket open: a third search still hears on it.
    const int third = client.DiscoverySocket();
    ASSERT_GE(third, 0);
    EXPECT_EQ(PortOf(third), port);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    char byte = 0;
    timeval wait{2, 0};
    setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(recv(third, &byte, 1, 0), 1);
    close(sender);
    close(third);
    EXPECT_EQ(client.TakeNotice(), std::nullopt);
}

// Where the program's own file cannot be read, a helper of that name in the current folder is not
// the program's: none is started.
TEST(NetAdminClient, WithoutItsOwnFileTheWindowStartsNoHelperFromTheCurrentFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to hide /proc in a mount namespace of its own";
    TempDir folder;
    FakeNamed(folder, "quillbeam-netadmin");
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || chdir(folder.Path().c_str()) != 0)
            _exit(10);
        char self[64];
        if (readlink("/proc/self/exe", self, sizeof self) >= 0)
            _exit(11);
        NetAdminClient client;
        const uint32_t answer = client.AddAddress(kAddress, kMask, 2);
        const std::optional<std::string> notice = client.TakeNotice();
        const pid_t helper = client.HelperPid();
        if (helper > 0)
            kill(helper, SIGKILL);
        _exit(answer == ERROR_ACCESS_DENIED && notice == std::optional<std::string>(kNetAdminMissing) && helper == -1
                  ? 0
                  : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 10) << "no mount namespace with an empty /proc";
    ASSERT_NE(WEXITSTATUS(status), 11) << "/proc/self/exe still readable";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "a helper was started from the current folder, or no notice said it is missing";
}

}  // namespace
