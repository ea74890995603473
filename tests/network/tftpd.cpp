#include "tests/network/tftpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {

sockaddr_in Endpoint(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address.sin_port = htons(port);
    return address;
}

// A port the kernel just handed out; in.tftpd takes it a moment later (a clash is retried).
uint16_t FreePort(const std::string& host) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Endpoint(host, 0);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

}  // namespace

std::string TftpServer::Unavailable() {
    if (access(kProgram, X_OK) != 0)
        return std::string(kProgram) + " is missing: scripts/setup installs tftpd-hpa";
    if (geteuid() != 0)
        return "in.tftpd chroots into its folder, which needs root";
    return "";
}

TftpServer::TftpServer(const std::vector<std::string>& options, std::string address) : address_(std::move(address)) {
    char pattern[] = "/tmp/quill-tftpd-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("tftpd: mkdtemp");
    folder_ = pattern;
    // The server drops to an unprivileged user: it must be able to read and create files here.
    chmod(folder_.c_str(), 0777);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (Start(options))
            return;
    }
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("tftpd: in.tftpd did not start");
}

TftpServer::~TftpServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool TftpServer::Start(const std::vector<std::string>& options) {
    port_ = FreePort(address_);
    std::vector<std::string> words{kProgram, "-L", "-a", address_ + ":" + std::to_string(port_), "-s", folder_};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Its own process group, so that Stop also ends the children that serve transfers.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Not on the test's output: ctest would wait for a child that still holds it.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
    const int failed = posix_spawn(&pid_, kProgram, &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        pid_ = -1;
        return false;
    }
    // A loaded machine may take seconds to start it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it could not take the port
            return false;
        }
        if (Answers())
            return true;
    }
    Stop();
    return false;
}

// A read request for a file that is not there: a running server answers with an ERROR.
bool TftpServer::Answers() const {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Endpoint(address_, port_);
    static const char request[] = "\0\1quill-probe\0octet";
    sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    pollfd descriptor{s, POLLIN, 0};
    const bool answered = poll(&descriptor, 1, 50) == 1;
    close(s);
    return answered;
}

void TftpServer::Stop() {
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child still serving a transfer goes with the group.
            kill(-pid_, SIGKILL);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool TftpServer::WaitUntilIdle(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool serving = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream file(entry.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(file)), {});
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            // A zombie has let go of its files.
            serving = serving || (parent == pid_ && state != 'Z' && state != 'X');
        }
        if (!serving)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TftpServer::WriteFile(const std::string& name, const std::string& bytes) const {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0666);
}

std::string TftpServer::ReadFile(const std::string& name) const {
    std::ifstream file(folder_ + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}
