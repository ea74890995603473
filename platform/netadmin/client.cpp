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

// A request, the start and the greeting included, waits no longer: the window does not hang on a
// helper that was stopped or is stuck.
constexpr auto kAnswerLimit = std::chrono::milliseconds(1000);
// What the end of the window waits for the helper to remove its addresses and end.
constexpr auto kExitWait = std::chrono::milliseconds(1000);
// How often a wait for the helper's end looks again.
constexpr auto kReapStep = std::chrono::milliseconds(2);

std::mutex programLock;
std::string programOverride;

// Empty when the program's own file cannot be read: a bare name would be looked up in the current
// folder.
std::string ProgramBesideThisOne() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    path.erase(slash + 1);
    return path + netadmin::kProgramName;
}

std::string DefaultProgram() {
    std::lock_guard<std::mutex> hold(programLock);
    return programOverride.empty() ? ProgramBesideThisOne() : programOverride;
}

enum class Received { kReply, kClosed, kFailed, kSilent };

// Waits for one datagram until the deadline.
Received WaitReadable(int socket, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Received::kSilent;
        pollfd fd{socket, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready > 0)
            return Received::kReply;
        if (ready < 0 && errno != EINTR)
            return Received::kFailed;
    }
}

// One reply, and the descriptor that came with it (or -1).
Received Receive(int socket, Clock::time_point deadline, netadmin::Reply& reply, int& descriptor) {
    descriptor = -1;
    if (const Received waited = WaitReadable(socket, deadline); waited != Received::kReply)
        return waited;
    iovec part{&reply, sizeof reply};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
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
        return Received::kReply;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    return got == 0 ? Received::kClosed : Received::kFailed;
}

const char* NoticeFor(Received received) {
    return received == Received::kSilent ? kNetAdminNotAnswering : kNetAdminGone;
}

}  // namespace

void SetNetAdminProgram(std::string path) {
    std::lock_guard<std::mutex> hold(programLock);
    programOverride = std::move(path);
}

NetAdminClient::NetAdminClient() : program_(DefaultProgram()) {}

NetAdminClient::NetAdminClient(std::string program) : program_(std::move(program)) {}

NetAdminClient::~NetAdminClient() {
    if (discoverySocket_ >= 0)
        ::close(discoverySocket_);
    if (socket_ >= 0)
        ::close(socket_);
    // Closing our end tells the helper to remove its addresses and end; it is not killed, so that
    // it can, also once a stopped one goes on.
    Reap(stalled_ ? Clock::now() : Clock::now() + kExitWait);
}

void NetAdminClient::Reap(Deadline until) {
    if (pid_ <= 0)
        return;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD: the window's own handling of its children has taken it already.
        if (got == pid_ || (got < 0 && errno != EINTR)) {
            pid_ = -1;
            return;
        }
        if (Clock::now() >= until)
            return;
        std::this_thread::sleep_for(kReapStep);
    }
}

std::optional<std::string> NetAdminClient::TakeNotice() {
    std::optional<std::string> notice = std::move(notice_);
    notice_.reset();
    return notice;
}

void NetAdminClient::GiveUp(const std::string& notice, Deadline reapBy) {
    if (!failed_)
        notice_ = notice;
    failed_ = true;
    refusal_ = notice;
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    // A helper that refused, or sees our end close, ends at once: left unwaited it would stay
    // defunct as long as the window runs. One that stopped answering is not waited for.
    Reap(stalled_ ? Clock::now() : reapBy);
}

bool NetAdminClient::Ready(Deadline deadline) {
    if (socket_ >= 0)
        return true;
    if (failed_) {
        // One that ended only after the wait of its refusal, or was stopped and went on since.
        Reap(Clock::now());
        return false;
    }
    if (program_.empty()) {
        GiveUp(kNetAdminMissing, deadline);
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        GiveUp(kNetAdminGone, deadline);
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
    // Whatever the window ignores or catches, the helper starts with every signal's default.
    sigset_t defaults;
    sigfillset(&defaults);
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
        GiveUp(spawned == ENOENT || spawned == EACCES ? kNetAdminMissing : kNetAdminGone, deadline);
        return false;
    }
    pid_ = pid;
    netadmin::Reply hello;
    int descriptor = -1;
    const Received got = Receive(socket_, deadline, hello, descriptor);
    if (descriptor >= 0)
        ::close(descriptor);
    if (got != Received::kReply || hello.kind != netadmin::kHello) {
        stalled_ = got == Received::kSilent;
        GiveUp(got == Received::kReply ? kNetAdminGone : NoticeFor(got), deadline);
        return false;
    }
    if (hello.answer == ERROR_BUSY) {
        GiveUp(kNetAdminBusy, deadline);
        return false;
    }
    if (hello.answer == ERROR_ACCESS_DENIED) {
        GiveUp(kNetAdminNoRight, deadline);
        return false;
    }
    // Any other refusal of the greeting is a helper that could not set itself up and has ended.
    if (hello.answer != NO_ERROR) {
        GiveUp(kNetAdminGone, deadline);
        return false;
    }
    return true;
}

uint32_t NetAdminClient::Ask(uint32_t kind, uint32_t index, uint32_t address, uint32_t mask, int* descriptor) {
    if (descriptor)
        *descriptor = -1;
    const Deadline deadline = Clock::now() + kAnswerLimit;
    if (!Ready(deadline))
        return ERROR_ACCESS_DENIED;
    netadmin::Request request;
    request.kind = kind;
    request.index = index;
    request.address = address;
    request.mask = mask;
    ssize_t sent;
    do {
        // A helper that reads nothing any more must not hold the window here either.
        sent = ::send(socket_, &request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
        stalled_ = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        GiveUp(stalled_ ? kNetAdminNotAnswering : kNetAdminGone, deadline);
        return ERROR_ACCESS_DENIED;
    }
    netadmin::Reply reply;
    int passed = -1;
    const Received got = Receive(socket_, deadline, reply, passed);
    if (got != Received::kReply || reply.kind != kind) {
        if (passed >= 0)
            ::close(passed);
        stalled_ = got == Received::kSilent;
        GiveUp(got == Received::kReply ? kNetAdminGone : NoticeFor(got), deadline);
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

int32_t NetAdminClient::DiscoverySocket() {
    if (discoverySocket_ < 0)
        discoverySocket_ = OpenDiscoverySocket();
    if (discoverySocket_ < 0)
        return -1;
    return ::fcntl(discoverySocket_, F_DUPFD_CLOEXEC, 0);
}
