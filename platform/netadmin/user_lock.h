#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace netadmin {

// One serving helper per user and network namespace, and no helper ever waits for another. The
// user's own name, an abstract datagram name, is taken first: free, that is all it costs, however
// many sockets others hold. Taken already, the kernel's lookup by inode says whose socket holds it:
// the user's, and this helper stands back. Another user can take any fixed name first; under that
// squat only, a helper falls back to a loopback UDP socket with the lock's mark, which only a holder
// of cap_net_admin can set, and asks the kernel for the marked sockets alone: however many sockets
// others hold, the answer holds only helpers'. While it serves so, it keeps trying the user's name.
class UserLock final {
public:
    enum class State { kTaken, kBusy, kUnknown };
    // SO_MARK of a fallback helper's socket; the discovery sockets' is kDiscoveryMark.
    static constexpr uint32_t kLockMark = 0xA5;
    // A socket that stands in for the kernel's sock_diag, one for each request; -1 for the kernel's (tests).
    using Kernel = std::function<int()>;

    explicit UserLock(uid_t uid, Kernel kernel = {});
    ~UserLock();
    UserLock(const UserLock&) = delete;
    UserLock& operator=(const UserLock&) = delete;

    State Take();
    // For a helper that serves under a squat: takes the user's name once it is free, and says kBusy
    // once another helper of the user holds it.
    State Recheck();
    bool FallenBack() const { return fallback_ >= 0 && own_ < 0; }
    // Why it is kUnknown: an errno, or 0 where the kernel did not say whose a socket is.
    int Error() const { return error_; }
    // The user's own name, without the abstract name's leading NUL.
    const std::string& Name() const { return name_; }

private:
    enum class Holder { kThisOne, kUser, kOther, kGone, kUnknown };

    Holder TakeOwnName();
    State TakeMarkedSocket();
    int DiagKernel() const { return kernel_ ? kernel_() : -1; }

    uid_t uid_;
    Kernel kernel_;
    std::string name_;
    int own_ = -1;       // holds the user's name
    int fallback_ = -1;  // the marked socket of a helper serving under a squat
    int error_ = 0;
};

}  // namespace netadmin
