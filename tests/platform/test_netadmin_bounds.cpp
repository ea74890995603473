// quillbeam-netadmin's bounds as local users meet them across connections, helpers and accounts: a
// copy with the file capability, run as users of the test's own in a network namespace of its own.
// Each bound holds for a user whatever they reconnect, start beside it or hold in another account.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/request.h"
#include "tests/netns/netns.h"
#include "tests/platform/installed_copy_test.h"
#include "tests/platform/raw_helper.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netadmin::kAddAddress;
using netadmin::kDeleteArpEntry;
using netadmin::kOpenDiscoverySocket;

constexpr int kUser = 64011;
constexpr int kOtherUser = 64012;
// The window waits about a second for a greeting; a probe that blocks never answers while the
// serving helper runs, so a generous bound still tells the two apart.
constexpr auto kPrompt = 2s;
// An ARP entry the kernel changed less than this many seconds ago stays.
constexpr double kArpEntryAge = 1;

uint32_t Ip(const char* text) { return inet_addr(text); }
const uint32_t kMask24 = Ip("255.255.255.0");

uint32_t Answer(const std::optional<netadmin::Reply>& reply) { return reply ? reply->answer : 0xFFFFFFFFu; }
std::string Text(const std::optional<netadmin::Reply>& reply) { return reply ? reply->text : "no reply"; }

int ReceiveBuffer(int socket) {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
}
bool Large(int socket) { return ReceiveBuffer(socket) >= 2 * netadmin::kDiscoveryReceiveBuffer; }

struct Closing {
    int fd;
    ~Closing() { close(fd); }
};

// Someone of another user who holds names of the helper's lock before any helper runs: the user's
// own name as a stream socket (bound, listening, or with its queue full), or as a datagram socket
// like the helpers' own (bound, or connected to another socket, which no probe may then connect to).
enum class Hold { kBound, kListening, kListeningFull, kDatagram, kDatagramConnected };

class Squatter final {
public:
    explicit Squatter(pid_t pid) : pid_(pid) {}
    ~Squatter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

private:
    pid_t pid_;
};

// Another user's processes that hold `total` sockets between them, each as many as its descriptor
// limit lets an ordinary user hold: listening unix sockets, each under a name of its own, or UDP
// sockets bound, a few hundred to a port, as SO_REUSEADDR lets anyone. Made in the calling thread's
// namespace; killed at the end, and with the test's thread if the test dies first.
enum class CrowdOf { kUnixListeners, kUdpSockets };

class Crowd final {
public:
    Crowd(CrowdOf kind, int uid, int total) {
        rlimit files = {};
        getrlimit(RLIMIT_NOFILE, &files);
        const int each = static_cast<int>(std::min<rlim_t>(files.rlim_max, 60000)) - 32;
        int ready[2];
        if (each <= 0 || pipe2(ready, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        for (int made = 0, process = 0; made < total; made += each, ++process) {
            const int count = std::min(each, total - made);
            const pid_t pid = fork();
            if (pid == 0) {
                // Nothing here allocates: the child of a threaded process may not.
                rlimit raised{files.rlim_max, files.rlim_max};
                if (setrlimit(RLIMIT_NOFILE, &raised) != 0 || setgroups(0, nullptr) != 0 ||
                    setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
                    prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                    _exit(1);
                for (int i = 0; i < count; ++i)
                    if (!Make(kind, process, i))
                        _exit(2);
                (void)!write(ready[1], "r", 1);
                pause();
                _exit(0);
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
        close(ready[1]);
        std::size_t answered = 0;
        char byte = 0;
        while (answered < pids_.size() && read(ready[0], &byte, 1) == 1)
            ++answered;
        close(ready[0]);
        ready_ = !pids_.empty() && answered == pids_.size();
    }
    ~Crowd() {
        for (const pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    bool Ready() const { return ready_; }

private:
    static bool Make(CrowdOf kind, int process, int i) {
        if (kind == CrowdOf::kUdpSockets) {
            const int sock = socket(AF_INET, SOCK_DGRAM, 0);
            const int one = 1;
            sockaddr_in any = {};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<uint16_t>(20000 + i % 256));
            return sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                   bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        }
        const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un name = {};
        name.sun_family = AF_UNIX;
        const int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "crowd.%d.%d", process, i);
        return sock >= 0 &&
               bind(sock, reinterpret_cast<sockaddr*>(&name),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0 &&
               listen(sock, 1) == 0;
    }

    std::vector<pid_t> pids_;
    bool ready_ = false;
};

class NetAdminBounds : public InstalledCopyTest {
public:
    void SetUp() override {
        InstalledCopyTest::SetUp();
        if (IsSkipped())
            return;
        // A host on another network that the machine talks to.
        host_ = lab_->AddNamespace("host");
        talk_ = lab_->Link(ns_, "192.168.88.1/24", host_, "192.168.88.2/24").first;
        talkIndex_ = Index(talk_);
    }
    std::unique_ptr<RawHelper> Start(int uid, const HelperStart& start = HelperStart()) const {
        return StartCopy(start.User(uid));
    }
    std::unique_ptr<RawHelper> Serving(int uid) const {
        auto helper = Start(uid);
        const auto hello = helper->Read();
        EXPECT_EQ(Answer(hello), NO_ERROR) << Text(hello);
        return helper;
    }
    // Started, and its greeting read within the bound.
    std::unique_ptr<RawHelper> Greeted(int uid, uint32_t answer) const {
        const auto started = Clock::now();
        auto helper = Start(uid);
        const auto hello = helper->Read();
        const auto took = Clock::now() - started;
        EXPECT_EQ(Answer(hello), answer) << Text(hello);
        EXPECT_LT(took, kPrompt) << "greeted after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        return helper;
    }
    // One connection of its own: the discovery socket it gives (or -1), kept after it has ended.
    int SocketOfOneConnection(int uid, std::string* refusal = nullptr) const {
        auto helper = Serving(uid);
        int socket = -1;
        const auto reply = helper->Ask(kOpenDiscoverySocket, 0, 0, 0, &socket);
        if (refusal)
            *refusal = Text(reply);
        helper->Close();
        helper->Wait();
        return socket;
    }
    // The bytes the socket's receive queue holds, as the kernel reports them.
    long Queued(int socket) const {
        struct stat info = {};
        fstat(socket, &info);
        std::istringstream lines(Shell("cat /proc/net/udp").output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            if (words.size() > 9 && words[9] == std::to_string(info.st_ino))
                return std::stol(words[4].substr(words[4].find(':') + 1), nullptr, 16);
        }
        return -1;
    }
    static int RmemMax() {
        std::ifstream file("/proc/sys/net/core/rmem_max");
        int value = 0;
        file >> value;
        return value;
    }
    // A UDP socket with a port, made in the namespace as `uid` makes it, its buffer set to `size`.
    int UdpSocketOf(int uid, int size) const {
        int fd = -1;
        lab_->RunIn(ns_, [&] {
            // The thread's own file system uid, which the kernel gives the socket as its owner.
            syscall(SYS_setfsuid, uid);
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            syscall(SYS_setfsuid, 0);
        });
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
                        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    netns::RunResult Run(const std::string& command) const { return Shell(command); }
    const std::string& Namespace() const { return ns_; }
    int ExtraAddresses(const std::string& device) const {
        netns::Enter in(ns_);
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) != 0)
            return -1;
        int count = 0;
        for (const ifaddrs* a = all; a; a = a->ifa_next)
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && device == a->ifa_name &&
                (ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) >> 16) == 0x0101)
                ++count;
        freeifaddrs(all);
        return count;
    }
    // Another user takes the lock's old name and one under the user's own prefix, as `hold` says.
    std::unique_ptr<Squatter> Squat(Hold hold) const {
        const std::string base = std::string(netadmin::kProgramName) + "." + std::to_string(kUser);
        // Made before the fork: the child of a threaded process allocates nothing.
        sockaddr_un names[2] = {};
        socklen_t sizes[2] = {};
        const std::string texts[2] = {base, base + ".0000000000000000"};
        for (int i = 0; i < 2; ++i) {
            names[i].sun_family = AF_UNIX;
            std::memcpy(names[i].sun_path + 1, texts[i].data(), texts[i].size());
            sizes[i] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + texts[i].size());
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return nullptr;
        pid_t pid = -1;
        lab_->RunIn(ns_, [&] {
            pid = fork();
            if (pid != 0)
                return;
            if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                _exit(1);
            const bool datagram = hold == Hold::kDatagram || hold == Hold::kDatagramConnected;
            if (datagram) {
                const int lock = socket(AF_UNIX, SOCK_DGRAM, 0);
                if (bind(lock, reinterpret_cast<sockaddr*>(&names[0]), sizes[0]) != 0)
                    _exit(1);
                const int other = socket(AF_UNIX, SOCK_DGRAM, 0);
                sockaddr_un any = {};
                any.sun_family = AF_UNIX;
                socklen_t anySize = sizeof any;
                // Bound to a name the kernel picks, then told as the lock's peer.
                if (hold == Hold::kDatagramConnected &&
                    (bind(other, reinterpret_cast<sockaddr*>(&any), sizeof(sa_family_t)) != 0 ||
                     getsockname(other, reinterpret_cast<sockaddr*>(&any), &anySize) != 0 ||
                     connect(lock, reinterpret_cast<sockaddr*>(&any), anySize) != 0))
                    _exit(1);
            }
            for (int i = datagram ? 1 : 0; i < 2; ++i) {
                const int lock = socket(AF_UNIX, SOCK_STREAM, 0);
                auto* name = reinterpret_cast<sockaddr*>(&names[i]);
                if (bind(lock, name, sizes[i]) != 0)
                    _exit(1);
                if (hold != Hold::kBound && listen(lock, hold == Hold::kListeningFull ? 0 : 16) != 0)
                    _exit(1);
                // A backlog of 0 holds one waiting connection: the second finds it full.
                for (int c = 0; hold == Hold::kListeningFull && c < 2; ++c)
                    (void)!connect(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), name, sizes[i]);
            }
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        });
        close(ready[1]);
        auto squatter = std::make_unique<Squatter>(pid);
        char byte = 0;
        const ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        EXPECT_EQ(got, 1) << "the other user could not take the names";
        return squatter;
    }

    std::string host_;
    std::string talk_;
    uint32_t talkIndex_ = 0;
};

TEST_F(NetAdminBounds, HoldForAUserAcrossConnectionsHelpersAndOtherUsers) {
    struct Row {
        const char* what;
        std::function<void(NetAdminBounds&)> check;
    };
    const Row rows[] = {
        {"30 connections in a row, each socket kept: one has the large buffer",
         [](NetAdminBounds& t) {
             std::vector<int> kept;
             std::string refusal;
             for (int i = 0; i < 30; ++i)
                 if (const int socket = t.SocketOfOneConnection(kUser, &refusal); socket >= 0)
                     kept.push_back(socket);
             int large = 0;
             for (const int socket : kept)
                 large += Large(socket);
             EXPECT_EQ(large, 1) << kept.size() << " sockets given";
             EXPECT_EQ(kept.size(), 1u);
             EXPECT_NE(refusal.find("one discovery socket per user"), std::string::npos) << refusal;
             for (const int socket : kept)
                 close(socket);
             // Once it has gone, the next connection may have one again.
             const int next = t.SocketOfOneConnection(kUser);
             EXPECT_TRUE(next >= 0 && Large(next));
             close(next);
         }},
        {"a kept socket disconnected, set back with its queue full, or drained, still counts",
         [](NetAdminBounds& t) {
             const int kept = t.SocketOfOneConnection(kUser);
             ASSERT_GE(kept, 0);
             // Closed however the row ends, so that the next rows start with none held.
             const Closing keptEnd{kept};
             sockaddr unspecified = {};
             unspecified.sa_family = AF_UNSPEC;
             ASSERT_EQ(connect(kept, &unspecified, sizeof unspecified), 0);
             const int afterDisconnect = t.SocketOfOneConnection(kUser);
             EXPECT_EQ(afterDisconnect, -1) << "a disconnected socket was not counted";
             if (afterDisconnect >= 0)
                 close(afterDisconnect);

             sockaddr_in local = {};
             socklen_t length = sizeof local;
             ASSERT_EQ(getsockname(kept, reinterpret_cast<sockaddr*>(&local), &length), 0);
             ASSERT_NE(local.sin_port, 0) << "the socket has no port of its own";
             local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             {
                 netns::Enter in(t.Namespace());
                 const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                 const std::vector<char> datagram(60000, 'x');
                 for (int i = 0; i < 400; ++i)
                     sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&local),
                            sizeof local);
                 close(sender);
             }
             const long full = t.Queued(kept);
             ASSERT_GT(full, 2L * netadmin::kDiscoveryReceiveBuffer * 3 / 4) << "the queue did not fill";
             const int small = 4096;
             setsockopt(kept, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             ASSERT_FALSE(Large(kept));
             const int afterSetBack = t.SocketOfOneConnection(kUser);
             EXPECT_EQ(afterSetBack, -1) << "a socket set back with " << full << " bytes queued was not counted";
             if (afterSetBack >= 0)
                 close(afterSetBack);

             char buffer[65536];
             while (recv(kept, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
             }
             // Small and empty, it is still the user's discovery socket, and the only one.
             const int afterDrain = t.SocketOfOneConnection(kUser);
             EXPECT_EQ(afterDrain, -1) << "a small empty discovery socket was not counted";
             if (afterDrain >= 0)
                 close(afterDrain);
         }},
        {"five helpers started while one serves are each answered at once",
         [](NetAdminBounds& t) {
             auto serving = t.Serving(kUser);
             std::vector<std::unique_ptr<RawHelper>> later;
             std::vector<Clock::time_point> started;
             for (int i = 0; i < 5; ++i) {
                 started.push_back(Clock::now());
                 later.push_back(t.Start(kUser));
             }
             for (std::size_t i = 0; i < later.size(); ++i) {
                 const auto hello = later[i]->Read();
                 const auto took = Clock::now() - started[i];
                 EXPECT_EQ(Answer(hello), ERROR_BUSY) << i << ": " << Text(hello);
                 EXPECT_LT(took, kPrompt) << i;
                 const int status = later[i]->WaitAtMost(3s);
                 EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << i << ": " << status;
             }
             EXPECT_EQ(Answer(serving->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
         }},
        {"a socket of the user's own set to net.core.rmem_max blocks no discovery socket",
         [](NetAdminBounds& t) {
             const int own = t.UdpSocketOf(kUser, static_cast<int>(t.RmemMax()));
             ASSERT_GE(own, 0);
             const Closing ownEnd{own};
             ASSERT_EQ(ReceiveBuffer(own), 2 * t.RmemMax());
             std::string refusal;
             const int socket = t.SocketOfOneConnection(kUser, &refusal);
             EXPECT_GE(socket, 0) << refusal;
             if (socket >= 0)
                 close(socket);
         }},
        {"another user's discovery socket refuses the user none",
         [](NetAdminBounds& t) {
             const int theirs = t.SocketOfOneConnection(kOtherUser);
             ASSERT_GE(theirs, 0);
             const Closing theirsEnd{theirs};
             std::string refusal;
             const int mine = t.SocketOfOneConnection(kUser, &refusal);
             EXPECT_GE(mine, 0) << refusal;
             if (mine >= 0)
                 close(mine);
         }},
        {"a connection refused the discovery socket while another holds one gets it once that one is gone",
         [](NetAdminBounds& t) {
             int held = t.SocketOfOneConnection(kUser);
             ASSERT_GE(held, 0);
             auto helper = t.Serving(kUser);
             int socket = -1;
             const auto refused = helper->Ask(kOpenDiscoverySocket, 0, 0, 0, &socket);
             EXPECT_EQ(Answer(refused), ERROR_ACCESS_DENIED) << Text(refused);
             EXPECT_NE(Text(refused).find("one discovery socket per user"), std::string::npos) << Text(refused);
             close(held);
             const auto granted = helper->Ask(kOpenDiscoverySocket, 0, 0, 0, &socket);
             EXPECT_EQ(Answer(granted), NO_ERROR) << Text(granted);
             EXPECT_TRUE(socket >= 0 && Large(socket));
             if (socket >= 0)
                 close(socket);
         }},
        {"another user holding the lock's names, bound, listening or with a full queue, neither blocks nor "
         "lifts the user's limit",
         [](NetAdminBounds& t) {
             for (const Hold hold :
                  {Hold::kBound, Hold::kListening, Hold::kListeningFull, Hold::kDatagram, Hold::kDatagramConnected}) {
                 SCOPED_TRACE(static_cast<int>(hold));
                 const auto squatter = t.Squat(hold);
                 ASSERT_TRUE(squatter);
                 auto helper = t.Greeted(kUser, NO_ERROR);
                 const auto added = helper->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24);
                 EXPECT_EQ(Answer(added), NO_ERROR) << Text(added);
                 auto second = t.Greeted(kUser, ERROR_BUSY);
                 helper->Close();
                 helper->Wait();
                 second->Close();
                 second->Wait();
             }
         }},
        {"a helper serving under another user's squat, stopped while the name comes free and a helper of the "
         "user takes it, grants nothing more once continued and ends",
         [](NetAdminBounds& t) {
             auto squatter = t.Squat(Hold::kDatagram);
             ASSERT_TRUE(squatter);
             auto fallen = t.Greeted(kUser, NO_ERROR);
             kill(fallen->Pid(), SIGSTOP);
             squatter.reset();
             auto holder = t.Greeted(kUser, NO_ERROR);
             kill(fallen->Pid(), SIGCONT);
             const auto reply = fallen->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             EXPECT_NE(Answer(reply), static_cast<uint32_t>(NO_ERROR)) << "both helpers served";
             const int status = fallen->WaitAtMost(3s);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
             EXPECT_EQ(t.ExtraAddresses("qa"), 0);
             EXPECT_EQ(Answer(holder->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
         }},
        {"a helper serving under another user's squat takes the user's name at its next request once it is free",
         [](NetAdminBounds& t) {
             auto squatter = t.Squat(Hold::kDatagram);
             ASSERT_TRUE(squatter);
             auto fallen = t.Greeted(kUser, NO_ERROR);
             squatter.reset();
             EXPECT_EQ(Answer(fallen->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             auto second = t.Greeted(kUser, ERROR_BUSY);
             EXPECT_EQ(Answer(fallen->Ask(netadmin::kDeleteAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
         }},
        {"two users' helpers adding at once, 100 tries: never two extra addresses on the adapter",
         [](NetAdminBounds& t) {
             // Many addresses listed after the adapter's own: each helper's read of the adapters goes on
             // well past the moment it saw the adapter, which widens the race between check and add.
             const std::filesystem::path batch = t.folder_->Path() / "addresses";
             {
                 std::ofstream file(batch);
                 for (int i = 0; i < 2000; ++i)
                     file << "addr add 10.200." << i / 250 << "." << i % 250 + 1 << "/32 dev qz\n";
             }
             t.Must("ip link add qz type veth peer name qy && ip -batch " + batch.string());
             auto mine = t.Serving(kUser);
             auto theirs = t.Serving(kOtherUser);
             int doubled = 0;
             int bothGranted = 0;
             for (int i = 0; i < 100; ++i) {
                 // Each holds its request until both have theirs: they check and add side by side.
                 kill(mine->Pid(), SIGSTOP);
                 kill(theirs->Pid(), SIGSTOP);
                 const char* mineAsks = i % 2 ? "1.1.1.4" : "1.1.1.5";
                 const char* theirsAsk = i % 2 ? "1.1.1.5" : "1.1.1.4";
                 ASSERT_TRUE(mine->Post(kAddAddress, t.qa_, Ip(mineAsks), kMask24));
                 ASSERT_TRUE(theirs->Post(kAddAddress, t.qa_, Ip(theirsAsk), kMask24));
                 kill(mine->Pid(), SIGCONT);
                 kill(theirs->Pid(), SIGCONT);
                 const auto first = mine->Read();
                 const auto second = theirs->Read();
                 ASSERT_TRUE(first && second);
                 bothGranted += first->answer == NO_ERROR && second->answer == NO_ERROR;
                 doubled += t.ExtraAddresses("qa") > 1;
                 EXPECT_TRUE(first->answer == NO_ERROR || second->answer == NO_ERROR)
                     << first->text << " / " << second->text;
                 // The next try starts from a free adapter again.
                 if (first->answer == NO_ERROR)
                     mine->Ask(netadmin::kDeleteAddress, t.qa_, Ip(mineAsks), kMask24);
                 if (second->answer == NO_ERROR)
                     theirs->Ask(netadmin::kDeleteAddress, t.qa_, Ip(theirsAsk), kMask24);
                 ASSERT_EQ(t.ExtraAddresses("qa"), 0);
             }
             EXPECT_EQ(doubled, 0);
             EXPECT_EQ(bothGranted, 0);
             t.Must("ip link del qz");
         }},
        {"reconnecting to delete, for 5 s, the entry of a host the machine talks to: once a second at most",
         [](NetAdminBounds& t) {
             std::atomic<bool> talking{true};
             std::thread talker([&] {
                 netns::Enter in(t.Namespace());
                 const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                 sockaddr_in host = {};
                 host.sin_family = AF_INET;
                 host.sin_port = htons(9);
                 host.sin_addr.s_addr = Ip("192.168.88.2");
                 while (talking) {
                     sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&host), sizeof host);
                     std::this_thread::sleep_for(2ms);
                 }
                 close(sender);
             });
             int granted = 0;
             int present = 0;
             const auto start = Clock::now();
             while (Clock::now() - start < 5s) {
                 auto helper = t.Serving(kUser);
                 // A fresh connection may try as fast as the entry comes back.
                 const auto until = Clock::now() + 300ms;
                 for (int got = 0; got < 8 && Clock::now() < until;) {
                     const uint32_t answer = Answer(helper->Ask(kDeleteArpEntry, t.talkIndex_, Ip("192.168.88.2"), 0));
                     if (answer == ERROR_NOT_FOUND) {
                         std::this_thread::sleep_for(1ms);
                         continue;
                     }
                     ++present;
                     ++got;
                     granted += answer == NO_ERROR;
                 }
                 helper->Close();
                 helper->Wait();
             }
             const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
             talking = false;
             talker.join();
             EXPECT_GT(present, 0) << "the entry never came back";
             // One entry, learned again at once after each delete, goes once a second at most, however
             // the connections come: the first delete at once, then one for each whole second since.
             EXPECT_LE(granted, 1 + static_cast<int>(seconds / kArpEntryAge)) << seconds << " s, " << present << " asked";
         }},
        {"an entry a routing daemon learned, or one the kernel manages, stays",
         [](NetAdminBounds& t) {
             t.Must("ip neigh add 192.168.77.40 lladdr 02:00:00:00:00:28 dev qa nud stale extern_learn");
             const bool managed = t.Run("ip neigh add 192.168.77.41 dev qa managed").status == 0;
             auto helper = t.Serving(kUser);
             for (const char* address : {"192.168.77.40", "192.168.77.41"}) {
                 if (std::string(address) == "192.168.77.41" && !managed) {
                     std::printf("no managed neighbour entries here\n");
                     continue;
                 }
                 const auto reply = helper->Ask(kDeleteArpEntry, t.qa_, Ip(address), 0);
                 EXPECT_EQ(Answer(reply), ERROR_ACCESS_DENIED) << address << ": " << Text(reply);
                 EXPECT_NE(t.Run("ip -4 neigh show dev qa").output.find(std::string(address) + " "),
                           std::string::npos)
                     << address;
             }
             t.Run("ip neigh del 192.168.77.40 dev qa; ip neigh del 192.168.77.41 dev qa");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto start = Clock::now();
        row.check(*this);
        std::printf("%-100.100s %5lld ms\n", row.what,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        // Each row starts from the same adapters.
        Shell("ip addr del 1.1.1.4/24 dev qa; ip addr del 1.1.1.5/24 dev qa");
    }
}

// Another user holding hundreds of thousands of sockets costs the user's helpers nothing that grows
// with them: the greeting, the second helper's refusal and the discovery socket each come within
// 0.3 s. Listing every listening socket made a greeting take 0.4 s here with 450,000 of them, and
// listing every UDP socket (twice a request) made the discovery socket take 0.6 s with 300,000;
// the lookups that replace them took under 0.03 s and 0.1 s, which leaves the bound its margin on
// a loaded machine.
TEST_F(NetAdminBounds, AnotherUsersCrowdOfSocketsSlowsNoGreetingNorTheDiscoverySocket) {
    constexpr auto kUnderCrowd = 300ms;
    constexpr int kListeners = 450000;
    constexpr int kUdpSockets = 300000;
    std::unique_ptr<Crowd> listeners;
    std::unique_ptr<Crowd> udp;
    {
        netns::Enter in(Namespace());
        listeners = std::make_unique<Crowd>(CrowdOf::kUnixListeners, kOtherUser, kListeners);
        udp = std::make_unique<Crowd>(CrowdOf::kUdpSockets, kOtherUser, kUdpSockets);
    }
    ASSERT_TRUE(listeners->Ready() && udp->Ready()) << "the other user could not hold its sockets";
    const auto timed = [&](const char* what, const std::function<void()>& step) {
        const auto start = Clock::now();
        step();
        const auto took = Clock::now() - start;
        std::printf("%-40s %5lld ms\n", what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, kUnderCrowd) << what;
    };
    // A helper greets, a second is refused, and the first gives the discovery socket, each in time.
    const auto serves = [&](const std::string& when) {
        std::unique_ptr<RawHelper> helper;
        timed(("the greeting" + when).c_str(), [&] {
            helper = Start(kUser);
            const auto hello = helper->Read();
            EXPECT_EQ(Answer(hello), NO_ERROR) << Text(hello);
        });
        timed(("the second helper's refusal" + when).c_str(), [&] {
            auto second = Start(kUser);
            const auto hello = second->Read();
            EXPECT_EQ(Answer(hello), ERROR_BUSY) << Text(hello);
        });
        int socket = -1;
        timed(("the discovery socket" + when).c_str(), [&] {
            const auto reply = helper->Ask(kOpenDiscoverySocket, 0, 0, 0, &socket);
            EXPECT_EQ(Answer(reply), NO_ERROR) << Text(reply);
        });
        EXPECT_TRUE(socket >= 0 && Large(socket)) << when;
        if (socket >= 0)
            close(socket);
        helper->Close();
        helper->Wait();
    };
    serves("");
    // The other user also takes the user's name first: the fallback costs no more than the rest.
    const auto squatter = Squat(Hold::kDatagram);
    ASSERT_TRUE(squatter);
    serves(" under a squat");
}

// With SIGTERM blocked for a signal descriptor that then failed, only SIGKILL would end it.
TEST_F(NetAdminBounds, AHelperThatCannotWatchForSigtermSaysSoAndEnds) {
    auto helper = Start(kUser, HelperStart().Failing(SYS_signalfd4));
    const auto hello = helper->Read();
    EXPECT_EQ(Answer(hello), ERROR_GEN_FAILURE) << Text(hello);
    EXPECT_NE(Text(hello).find("cannot watch for SIGTERM"), std::string::npos) << Text(hello);
    const int status = helper->WaitAtMost(3s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
