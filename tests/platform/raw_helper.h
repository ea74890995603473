#pragma once

// quillbeam-netadmin started by hand on a socket pair, for requests the window's client never
// sends: as another user, with an environment, arguments or an inherited descriptor of the test's
// choosing, its stderr read through a pipe.

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/netadmin/request.h"

// The machine's two adapters qa and qb on one LAN, 192.168.77.1 and .2: the layout in which the
// search gives each an extra address. The helper's tests build their other hosts around it.
inline const std::string kTwoAdaptersOnOneLan =
    "ip link add qa type veth peer name qb && ip link set qa up && ip link set qb up && "
    "ip addr add 192.168.77.1/24 dev qa && ip addr add 192.168.77.2/24 dev qb";

// How the helper is started; each setter answers the changed copy.
struct HelperStart {
    int uid = -1;                          // -1: the test's own
    std::vector<std::string> environment;  // NAME=value
    std::vector<std::string> arguments;    // after the program's name
    int inherited = -1;                    // a descriptor the helper inherits as it is
    int failingCall = -1;                  // a system call number that fails for it with EMFILE

    HelperStart User(int id) const {
        HelperStart copy = *this;
        copy.uid = id;
        return copy;
    }
    HelperStart Environment(std::vector<std::string> variables) const {
        HelperStart copy = *this;
        copy.environment = std::move(variables);
        return copy;
    }
    HelperStart Arguments(std::vector<std::string> words) const {
        HelperStart copy = *this;
        copy.arguments = std::move(words);
        return copy;
    }
    HelperStart Inheriting(int descriptor) const {
        HelperStart copy = *this;
        copy.inherited = descriptor;
        return copy;
    }
    HelperStart Failing(int call) const {
        HelperStart copy = *this;
        copy.failingCall = call;
        return copy;
    }
};

// The helper's next reply on the window's end `socket`, within 10 s; the descriptor passed with it
// goes to `descriptor`, or is closed.
inline std::optional<netadmin::Reply> ReadHelperReply(int socket, int* descriptor = nullptr) {
    pollfd fd{socket, POLLIN, 0};
    if (poll(&fd, 1, 10000) != 1)
        return std::nullopt;
    netadmin::Reply reply;
    iovec part{&reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof reply))
        return std::nullopt;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_type == SCM_RIGHTS) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
        if (descriptor)
            *descriptor = passed;
        else
            close(passed);
    }
    return reply;
}

class RawHelper final {
public:
    using Start = HelperStart;

    // Starts `program` in the calling thread's namespace.
    explicit RawHelper(const std::string& program, const Start& start = Start()) {
        int pair[2];
        int errors[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        if (pipe2(errors, O_CLOEXEC) != 0) {
            close(pair[0]);
            close(pair[1]);
            return;
        }
        socket_ = pair[0];
        errors_ = errors[0];
        std::vector<std::string> words{program};
        words.insert(words.end(), start.arguments.begin(), start.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = start.environment;
        std::vector<char*> env;
        for (std::string& variable : variables)
            env.push_back(variable.data());
        env.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pair[1], netadmin::kRequestDescriptor);
            dup2(errors[1], 2);
            if (start.inherited >= 0)
                fcntl(start.inherited, F_SETFD, 0);
            // Installed while still root, so that the exec keeps the file's capability.
            sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(start.failingCall), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            const sock_fprog filter{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
            if (start.failingCall >= 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
                _exit(126);
            if (start.uid >= 0 && (setgroups(0, nullptr) != 0 || setresgid(start.uid, start.uid, start.uid) != 0 ||
                                   setresuid(start.uid, start.uid, start.uid) != 0))
                _exit(126);
            execve(program.c_str(), argv.data(), env.data());
            _exit(127);
        }
        close(pair[1]);
        close(errors[1]);
        pid_ = pid;
    }
    ~RawHelper() {
        Close();
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (errors_ >= 0)
            close(errors_);
    }
    RawHelper(const RawHelper&) = delete;
    RawHelper& operator=(const RawHelper&) = delete;

    void Close() {
        if (socket_ >= 0)
            close(socket_);
        socket_ = -1;
    }
    // Waits for the helper to end (after Close, or by itself); its wait status.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // Waits at most `limit` for the helper to end; its wait status, or -1 while it runs on.
    int WaitAtMost(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    pid_t Pid() const { return pid_; }

    // What the helper wrote to stderr until it ended, or within two seconds while it runs on.
    std::string Errors() {
        std::string text;
        char buffer[512];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{errors_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1)
                return text;
            const ssize_t got = read(errors_, buffer, sizeof buffer);
            if (got <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

    std::optional<netadmin::Reply> Read(int* descriptor = nullptr) { return ReadHelperReply(socket_, descriptor); }
    std::optional<netadmin::Reply> Send(const void* bytes, std::size_t size, int* descriptor = nullptr) {
        if (send(socket_, bytes, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
            return std::nullopt;
        return Read(descriptor);
    }
    std::optional<netadmin::Reply> Ask(uint32_t kind, uint32_t index, uint32_t address, uint32_t mask,
                                       int* descriptor = nullptr) {
        if (!Post(kind, index, address, mask))
            return std::nullopt;
        return Read(descriptor);
    }
    // Sends a request without waiting for its reply, which Read takes later.
    bool Post(uint32_t kind, uint32_t index, uint32_t address, uint32_t mask) {
        netadmin::Request request;
        request.kind = kind;
        request.index = index;
        request.address = address;
        request.mask = mask;
        return send(socket_, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
    }

private:
    int socket_ = -1;
    int errors_ = -1;
    pid_t pid_ = -1;
};

// What iproute2 shows of the helper's work, read back by the tests.

// The seconds left of the one address that `ip -4 addr show ... to ADDRESS` printed; -1 for none, or
// for one that lives forever.
inline int ValidSeconds(const std::string& shown) {
    const auto at = shown.find("valid_lft ");
    if (at == std::string::npos || shown.compare(at + 10, 7, "forever") == 0)
        return -1;
    return std::atoi(shown.c_str() + at + 10);
}

// Whether an address put no later than `since`, that `valid` seconds are left of `sinceThen` after it,
// was put again meanwhile. Unrenewed, the kernel counts its whole seconds down from the lifetime;
// the margin is for the kernel's clock tick.
inline bool RenewedSince(int valid, std::chrono::steady_clock::duration sinceThen) {
    const auto counted = std::chrono::duration_cast<std::chrono::seconds>(sinceThen - std::chrono::milliseconds(20));
    return valid > static_cast<int>(netadmin::kAddressLifetimeSeconds) - static_cast<int>(counted.count());
}

// The fewest whole seconds since the kernel last changed one of the entries that
// `ip -s -4 neigh show` printed; -1 when it printed none.
inline int YoungestArpEntry(const std::string& shown) {
    std::istringstream lines(shown);
    int youngest = -1;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" used ");
        int used = 0;
        int confirmed = 0;
        int updated = 0;
        if (at == std::string::npos || std::sscanf(line.c_str() + at + 6, "%d/%d/%d", &used, &confirmed, &updated) != 3)
            continue;
        if (youngest < 0 || updated < youngest)
            youngest = updated;
    }
    return youngest;
}
