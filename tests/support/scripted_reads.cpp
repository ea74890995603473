#include "tests/support/scripted_reads.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

// The half of the first argument that holds a descriptor.
constexpr uint32_t kDescriptorWord =
    offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(uint32_t) : 0);

// For the calling thread alone, the reads of the descriptor wait for whoever holds the returned
// listener; -1, with errno, where the kernel refuses.
int HandReadsToSupervisor(int descriptor) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvfrom, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvmsg, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kDescriptorWord),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(descriptor), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // Without it an unprivileged thread may not filter itself; it ends with the thread.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

// Answers the waiting read with the script's next turn. A read whose thread was interrupted meanwhile
// is gone and comes again: it takes no turn.
void Answer(int listener, const std::vector<int>& script, int& reads) {
    seccomp_notif request;
    std::memset(&request, 0, sizeof request);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
        return;
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    const std::size_t turn = static_cast<std::size_t>(reads);
    if (turn < script.size() && script[turn] != 0)
        response.error = -script[turn];
    else
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0)
        ++reads;
}

}  // namespace

bool RunWithScriptedReads(int descriptor, const std::vector<int>& script, const std::function<void()>& body,
                          int& reads, std::string& why) {
    reads = 0;
    if (kArch == 0) {
        why = "no system call filter is written for this processor";
        return false;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool installed = false;
    int listener = -1;
    int error = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const int made = HandReadsToSupervisor(descriptor);
        const int failure = made < 0 ? errno : 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            listener = made;
            error = failure;
            installed = true;
        }
        changed.notify_one();
        if (made >= 0)
            body();
        done = true;
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return installed; });
    }
    if (listener < 0) {
        worker.join();
        why = std::string("the kernel hands no thread's system calls to a supervisor: ") + std::strerror(error);
        return false;
    }
    // The poll is bounded so that the body's end is seen.
    while (!done) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10) > 0 && (waiting.revents & POLLIN) != 0)
            Answer(listener, script, reads);
    }
    worker.join();
    ::close(listener);
    return true;
}
