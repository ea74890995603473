#include "tests/support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

extern char** environ;

namespace xdisplay {

namespace {

// The descriptor the server writes its display number to once it is ready.
constexpr int kReadyDescriptor = 3;

void Reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// What the server wrote on the pipe up to its newline, or until it closed it, or the deadline.
std::string ReadyLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return {};
        char bytes[32];
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        line.append(bytes, static_cast<size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
    }
}

}  // namespace

pid_t StartXvfb(const std::string& xvfb, int number, const std::string& geometry, std::chrono::milliseconds limit) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0)
        return -1;
    // Literal + temporary string draws a false -Wrestrict from g++ 12: the number is named first.
    const std::string digits = std::to_string(number);
    const std::string display = ":" + digits;
    std::vector<std::string> words = {xvfb,       display, "-screen", "0", geometry, "-nolisten", "tcp",
                                      "-displayfd", std::to_string(kReadyDescriptor)};
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Not on the test's output: ctest would wait for a server that still holds it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], kReadyDescriptor);
    pid_t server = -1;
    if (posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        server = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[1]);
    if (server <= 0) {
        close(pipe[0]);
        return -1;
    }
    const std::string ready = ReadyLine(pipe[0], std::chrono::steady_clock::now() + limit);
    close(pipe[0]);
    if (ready != digits) {
        Reap(server);
        return -1;
    }
    return server;
}

pid_t StartFreeXvfb(const std::string& xvfb, int first, const std::string& geometry, std::string& name) {
    first += static_cast<int>(getpid() % 400);
    for (int display = first; display < first + 40; ++display) {
        // Only a shortcut: the server itself finds out whether the display is free.
        const std::string digits = std::to_string(display);
        if (std::filesystem::exists("/tmp/.X" + digits + "-lock") || std::filesystem::exists("/tmp/.X11-unix/X" + digits))
            continue;
        const pid_t server = StartXvfb(xvfb, display, geometry);
        if (server <= 0)
            continue;
        name = ":" + digits;
        return server;
    }
    return -1;
}

}  // namespace xdisplay
