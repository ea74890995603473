#include "platform/netadmin/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/iphelper/iphelper.h"

namespace {

using Clock = std::chrono::steady_clock;

// The helper answers at once; a longer silence means it is stuck, and the window goes on without it.
constexpr int kAnswerLimitMs = 5000;
constexpr auto kExitWait = std::chrono::seconds(2);

std::mutex programLock;
std::string programOverride;

std::string ProgramBesideThisOne() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return netadmin::kProgramName;
    std::string path(buffer, static_cast<std::size_t>(n));
    path.erase(path.find_last_of('/') + 1);
    return path + netadmin::kProgramName;
}

std::string DefaultProgram() {
    std::lock_guard<std::mutex> hold(programLock);
    return programOverride.empty() ? ProgramBesideThisOne() : programOverride;
}

// Waits for one datagram; false on silence past the limit, or a failed poll.
bool WaitReadable(int socket) {
    const auto until = Clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fd{socket, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// One reply, and the descriptor that came with it (or -1). 0: the helper's end closed; -1: failure.
int Receive(int socket, netadmin::Reply& reply, int& descriptor) {
    descriptor = -1;
    if (!WaitReadable(socket))
        return -1;
    iovec part{&reply, sizeof reply};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
            if (descriptor < 0)
                descriptor = passed;
            else
                ::close(passed);
        }
    }
    if (got == static_cast<ssize_t>(sizeof reply) && reply.protocol == netadmin::kProtocol) {
        reply.text[sizeof reply.text - 1] = '\0';
        return 1;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    return got == 0 ? 0 : -1;
}

}  // namespace

void SetNetAdminProgram(std::string path) {
    std::lock_guard<std::mutex> hold(programLock);
    programOverride = std::move(path);
}

NetAdminClient::NetAdminClient() : program_(DefaultProgram()) {}

NetAdminClient::NetAdminClient(std::string program) : program_(std::move(program)) {}

NetAdminClient::~NetAdminClient() {
    if (socket_ >= 0)
        ::close(socket_);
    if (pid_ <= 0)
        return;
    // Closing our end tells the helper to remove its addresses and end; it is not killed, so that
    // it can.
    const auto until = Clock::now() + kExitWait;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<std::string> NetAdminClient::TakeNotice() {
    std::optional<std::string> notice = std::move(notice_);
    notice_.reset();
    return notice;
}

void NetAdminClient::GiveUp(const std::string& notice) {
    if (!failed_)
        notice_ = notice;
    failed_ = true;
    refusal_ = notice;
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            pid_ = -1;
    }
}

bool NetAdminClient::Ready() {
    if (socket_ >= 0)
        return true;
    if (failed_)
        return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        GiveUp(kNetAdminGone);
        return false;
    }
    int theirs = pair[1];
    // dup2 onto the same number would keep close-on-exec set.
    if (theirs == netadmin::kRequestDescriptor) {
        theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, netadmin::kRequestDescriptor + 1);
        ::close(pair[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, netadmin::kRequestDescriptor);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* const arguments[] = {program_.data(), nullptr};
    char* const environment[] = {nullptr};
    pid_t pid = -1;
    const int spawned =
        theirs < 0 ? EBADF : ::posix_spawn(&pid, program_.c_str(), &actions, &attributes, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (theirs >= 0)
        ::close(theirs);
    socket_ = pair[0];
    if (spawned != 0) {
        GiveUp(spawned == ENOENT || spawned == EACCES ? kNetAdminMissing : kNetAdminGone);
        return false;
    }
    pid_ = pid;
    netadmin::Reply hello;
    int descriptor = -1;
    const int got = Receive(socket_, hello, descriptor);
    if (descriptor >= 0)
        ::close(descriptor);
    if (got != 1 || hello.kind != netadmin::kHello) {
        GiveUp(kNetAdminGone);
        return false;
    }
    if (hello.answer != NO_ERROR) {
        GiveUp(kNetAdminNoRight);
        return false;
    }
    return true;
}

uint32_t NetAdminClient::Ask(uint32_t kind, uint32_t index, uint32_t address, uint32_t mask, int* descriptor) {
    if (descriptor)
        *descriptor = -1;
    if (!Ready())
        return ERROR_ACCESS_DENIED;
    netadmin::Request request;
    request.kind = kind;
    request.index = index;
    request.address = address;
    request.mask = mask;
    ssize_t sent;
    do {
        sent = ::send(socket_, &request, sizeof request, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    netadmin::Reply reply;
    int passed = -1;
    if (sent != static_cast<ssize_t>(sizeof request) || Receive(socket_, reply, passed) != 1 || reply.kind != kind) {
        if (passed >= 0)
            ::close(passed);
        GiveUp(kNetAdminGone);
        return ERROR_ACCESS_DENIED;
    }
    refusal_ = reply.text;
    if (descriptor)
        *descriptor = passed;
    else if (passed >= 0)
        ::close(passed);
    return reply.answer;
}

uint32_t NetAdminClient::AddAddress(uint32_t address, uint32_t mask, uint32_t index) {
    return Ask(netadmin::kAddAddress, index, address, mask, nullptr);
}

uint32_t NetAdminClient::DeleteAddress(uint32_t address, uint32_t mask, uint32_t index) {
    return Ask(netadmin::kDeleteAddress, index, address, mask, nullptr);
}

uint32_t NetAdminClient::DeleteArpEntry(uint32_t address, uint32_t index) {
    return Ask(netadmin::kDeleteArpEntry, index, address, 0, nullptr);
}

int32_t NetAdminClient::OpenDiscoverySocket() {
    int descriptor = -1;
    if (Ask(netadmin::kOpenDiscoverySocket, 0, 0, 0, &descriptor) != NO_ERROR || descriptor < 0) {
        if (descriptor >= 0)
            ::close(descriptor);
        return -1;
    }
    return descriptor;
}
