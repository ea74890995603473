// The helpers' lock against the kernel's own sockets, and against a stand-in sock_diag for the
// answers a real kernel will not give: a holder whose owner it does not name, a refusal. The lock
// fails closed on both; a free name costs no request at all.

#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netadmin/user_lock.h"
#include "tests/platform/scripted_kernel.h"

namespace {

using netadmin::UserLock;
using Bytes = std::vector<uint8_t>;

// A uid of this test process's own, so that parallel runs never share a name.
uid_t TestUid(int offset) { return static_cast<uid_t>(3000000000u + static_cast<uint32_t>(getpid()) * 4 + offset); }

// Holds an abstract datagram name, as a helper holds the user's.
class Holder final {
public:
    explicit Holder(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path + 1, name.size());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    }
    ~Holder() { close(fd_); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool Bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

Bytes UnixSocketMessage(uint32_t inode, std::optional<uint32_t> peer, const std::string& name,
                        std::optional<uint32_t> uid) {
    unix_diag_msg info = {};
    info.udiag_family = AF_UNIX;
    info.udiag_type = SOCK_DGRAM;
    info.udiag_ino = inode;
    KernelMessage message(SOCK_DIAG_BY_FAMILY, 1);
    message.Family(info);
    if (!name.empty()) {
        const std::string abstract = std::string(1, '\0') + name;
        message.Attribute(UNIX_DIAG_NAME, abstract.data(), abstract.size());
    }
    if (peer)
        message.Attribute(UNIX_DIAG_PEER, *peer);
    if (uid)
        message.Attribute(UNIX_DIAG_UID, *uid);
    return message.Bytes();
}

// Stand-in kernels, one for each request in turn, each with its one answer queued.
class StandIns final {
public:
    explicit StandIns(std::vector<std::vector<Bytes>> answers) {
        for (const auto& datagrams : answers) {
            kernels_.push_back(std::make_unique<ScriptedKernel>());
            for (const Bytes& datagram : datagrams)
                kernels_.back()->Queue(datagram);
            kernels_.back()->End();
        }
    }
    UserLock::Kernel Source() {
        return [this] {
            ++asked_;
            return next_ < kernels_.size() ? kernels_[next_++]->Take() : -1;
        };
    }
    int Asked() const { return asked_; }

private:
    std::vector<std::unique_ptr<ScriptedKernel>> kernels_;
    std::size_t next_ = 0;
    int asked_ = 0;
};

TEST(UserLock, AFreeNameIsTakenWithoutAskingTheKernelAnything) {
    StandIns kernel({});
    UserLock first(TestUid(0), kernel.Source());
    EXPECT_EQ(first.Take(), UserLock::State::kTaken);
    EXPECT_FALSE(first.FallenBack());
    EXPECT_EQ(kernel.Asked(), 0);
}

TEST(UserLock, AHolderTheKernelDoesNotNameOrARefusalFailsClosed) {
    const uid_t uid = TestUid(1);
    const std::string name = "quillbeam-netadmin." + std::to_string(uid);
    Holder holder(name);
    ASSERT_TRUE(holder.Bound());
    struct Row {
        const char* what;
        std::vector<std::vector<Bytes>> answers;
        int error;
    };
    const Row rows[] = {
        {"no owner in the holder's answer",
         {{UnixSocketMessage(7, 4242, "", uid), ErrorMessage(1, 0)},
          {UnixSocketMessage(4242, std::nullopt, name, std::nullopt), ErrorMessage(1, 0)}},
         0},
        {"no peer in the probe's answer", {{UnixSocketMessage(7, std::nullopt, "", uid), ErrorMessage(1, 0)}}, 0},
        {"the probe's lookup refused", {{ErrorMessage(1, -EPERM)}}, EPERM},
        {"the holder's lookup refused",
         {{UnixSocketMessage(7, 4242, "", uid), ErrorMessage(1, 0)}, {ErrorMessage(1, -ENOBUFS)}},
         ENOBUFS},
        {"no answer at all", {{}}, ENODATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandIns kernel(row.answers);
        UserLock lock(uid, kernel.Source());
        EXPECT_EQ(lock.Take(), UserLock::State::kUnknown);
        EXPECT_EQ(lock.Error(), row.error);
    }
}

// Whether this process may mark a socket, as a fallback helper's own socket is marked.
bool CanMark() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const uint32_t mark = UserLock::kLockMark;
    const bool marked = sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
    if (sock >= 0)
        close(sock);
    return marked;
}

// Under another user's squat a helper falls back to a marked socket, lists the marked sockets, then
// looks at the user's name once more: a helper of the user that took it meanwhile is seen there.
TEST(UserLock, UnderASquatTheUsersNameIsLookedAtAgainAfterTheListing) {
    if (!CanMark())
        GTEST_SKIP() << "needs root: a fallback helper's socket carries a mark, which needs CAP_NET_ADMIN";
    const uid_t uid = TestUid(3);
    const std::string name = "quillbeam-netadmin." + std::to_string(uid);
    Holder holder(name);
    ASSERT_TRUE(holder.Bound());
    const auto heldBy = [&](uint32_t owner) {
        return std::vector<std::vector<Bytes>>{{UnixSocketMessage(7, 4242, "", owner), ErrorMessage(1, 0)},
                                               {UnixSocketMessage(4242, std::nullopt, name, owner), ErrorMessage(1, 0)}};
    };
    struct Row {
        const char* what;
        uint32_t after;  // whose the name is when looked at again
        UserLock::State state;
        bool fallenBack;
    };
    const Row rows[] = {
        {"still the other user's: it serves on its marked socket", uid + 1, UserLock::State::kTaken, true},
        {"the user's by then: it stands back", uid, UserLock::State::kBusy, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::vector<Bytes>> answers = heldBy(uid + 1);
        answers.push_back({DoneMessage(1)});
        for (auto& answer : heldBy(row.after))
            answers.push_back(answer);
        StandIns kernel(answers);
        UserLock lock(uid, kernel.Source());
        EXPECT_EQ(lock.Take(), row.state);
        EXPECT_EQ(lock.FallenBack(), row.fallenBack);
        EXPECT_EQ(kernel.Asked(), 5);
    }
}

// The kernel's own answers: the test holds the name, so that it is the user's or another's.
TEST(UserLock, TheKernelNamesTheHoldersOwner) {
    const uid_t uid = TestUid(2);
    Holder holder("quillbeam-netadmin." + std::to_string(uid));
    ASSERT_TRUE(holder.Bound());
    // Held by a socket of this process's uid: the user's, when the user is this process's.
    {
        UserLock own(getuid(), {});
        Holder ownName("quillbeam-netadmin." + std::to_string(getuid()));
        ASSERT_TRUE(ownName.Bound());
        EXPECT_EQ(own.Take(), UserLock::State::kBusy);
    }
    // Held by someone else: the user falls back to a marked socket of its own, and serves.
    if (getuid() == uid)
        GTEST_SKIP() << "the test's uid is the user's";
    if (!CanMark())
        GTEST_SKIP() << "needs root: a fallback helper's socket carries a mark, which needs CAP_NET_ADMIN";
    UserLock lock(uid, {});
    EXPECT_EQ(lock.Take(), UserLock::State::kTaken);
    EXPECT_TRUE(lock.FallenBack());
}

}  // namespace
