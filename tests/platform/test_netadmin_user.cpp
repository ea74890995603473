// quillbeam-netadmin as any local user may start it: a copy with the file capability, run as
// nobody in a network namespace of the test's own. What a user gets from it is what one window's
// search would do, and nothing that reaches anyone else.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/netlink_message.h"
#include "platform/netadmin/request.h"
#include "tests/netns/netns.h"
#include "tests/platform/installed_copy_test.h"
#include "tests/platform/raw_helper.h"

namespace {

using namespace std::chrono_literals;
using netadmin::kAddAddress;
using netadmin::kDeleteAddress;
using netadmin::kDeleteArpEntry;
using netadmin::kOpenDiscoverySocket;

constexpr int kNobody = 65534;
constexpr int kOtherUser = 65533;

uint32_t Ip(const char* text) { return inet_addr(text); }
const uint32_t kMask24 = Ip("255.255.255.0");

// The fields of the process's stat line from its state (field 3) on.
std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    std::istringstream fields(end == std::string::npos ? std::string() : text.substr(end + 2));
    std::vector<std::string> words;
    for (std::string word; fields >> word;)
        words.push_back(word);
    return words;
}

// The helper's CPU time so far, in clock ticks.
long CpuTicks(pid_t pid) {
    const std::vector<std::string> words = StatFields(pid);
    // Fields 14 and 15 of the line.
    return words.size() > 12 ? std::stol(words[11]) + std::stol(words[12]) : -1;
}

bool IsStopped(pid_t pid) {
    const std::vector<std::string> words = StatFields(pid);
    return !words.empty() && words[0] == "T";
}

// Holds a helper at one netlink request it sends, as a stop by its user would hold it, but at the
// exact point between two steps of one request, which no one outside could time by watching. Root's
// ptrace, which the helper's own user has no right to.
class SyscallHold final {
public:
    struct Point {
        uint16_t type;   // of the message the helper sends
        uint16_t flags;  // all of these set in it
        bool answered;   // held once the kernel has taken the request, before the helper reads its answer
    };

    explicit SyscallHold(pid_t pid) : pid_(pid) {
        if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
            why_ = std::string("no ptrace of the helper: ") + std::strerror(errno);
            return;
        }
        attached_ = true;
        if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || !NextStop(std::chrono::steady_clock::now() + 5s))
            why_ = "the helper did not stop for its tracer";
    }
    ~SyscallHold() { Release(); }
    SyscallHold(const SyscallHold&) = delete;
    SyscallHold& operator=(const SyscallHold&) = delete;

    // Empty once the helper is traced.
    const std::string& Why() const { return why_; }

    // Runs the helper on until it reaches `point`, at most `limit`; true while it is held there.
    bool Until(const Point& point, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        bool entered = false;
        while (attached_ && why_.empty()) {
            if (ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_))) != 0)
                return false;
            stopped_ = false;
            signal_ = 0;
            if (!NextStop(until))
                return false;
            if (WSTOPSIG(status_) != (SIGTRAP | 0x80)) {
                // A signal of its own goes on to it; the tracer's interrupt does not.
                if (status_ >> 16 != PTRACE_EVENT_STOP)
                    signal_ = WSTOPSIG(status_);
                continue;
            }
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0)
                return false;
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                entered = info.entry.nr == SYS_sendto && Sends(info.entry.args[1], info.entry.args[2], point);
                if (entered && !point.answered)
                    return true;
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered) {
                return true;
            }
        }
        return false;
    }

    // Lets it go on from where it is.
    void Release() {
        if (!attached_)
            return;
        if (!stopped_ && (ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
                          !NextStop(std::chrono::steady_clock::now() + 5s))) {
            attached_ = false;
            return;
        }
        ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_)));
        attached_ = false;
    }

private:
    bool NextStop(std::chrono::steady_clock::time_point until) {
        for (;;) {
            const pid_t got = waitpid(pid_, &status_, WNOHANG | __WALL);
            if (got == pid_ && WIFSTOPPED(status_)) {
                stopped_ = true;
                return true;
            }
            if (got == pid_ || got < 0) {
                attached_ = false;
                return false;
            }
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Whether the buffer it sends begins with a netlink header of the point's type and flags.
    bool Sends(uint64_t buffer, uint64_t size, const Point& point) const {
        nlmsghdr header = {};
        if (size < sizeof header)
            return false;
        iovec local{&header, sizeof header};
        iovec remote{reinterpret_cast<void*>(buffer), sizeof header};
        return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof header) &&
               header.nlmsg_len >= sizeof header && header.nlmsg_type == point.type &&
               (header.nlmsg_flags & point.flags) == point.flags;
    }

    pid_t pid_;
    bool attached_ = false;
    bool stopped_ = false;
    int status_ = 0;
    int signal_ = 0;
    std::string why_;
};

// Where the helper is held: its add taken by the kernel, its delete or renewal about to be sent.
constexpr SyscallHold::Point kAddTaken{RTM_NEWADDR, NLM_F_CREATE, true};
constexpr SyscallHold::Point kDeleteSent{RTM_DELADDR, 0, false};
constexpr SyscallHold::Point kRenewalSent{RTM_NEWADDR, NLM_F_REPLACE, false};

// An ARP entry that a daemon keeps valid for the kernel, made as the daemon makes it: iproute2 here
// cannot set the flag.
bool AddExternallyValidatedEntry(uint32_t index, uint32_t address, std::string& why) {
    const int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0) {
        why = std::strerror(errno);
        return false;
    }
    ndmsg family = {};
    family.ndm_family = AF_INET;
    family.ndm_ifindex = static_cast<int>(index);
    family.ndm_state = NUD_STALE;
    netadmin::NetlinkMessage request(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &family,
                                     sizeof family);
    const unsigned char mac[6] = {2, 0, 0, 0, 0, 0x60};
    request.Add(NDA_DST, address);
    request.Add(NDA_LLADDR, mac, sizeof mac);
    request.Add(NDA_FLAGS_EXT, uint32_t{1u << 2});
    request.header().nlmsg_seq = 1;
    char answer[4096];
    const bool sent = send(route, &request.header(), request.header().nlmsg_len, 0) ==
                      static_cast<ssize_t>(request.header().nlmsg_len);
    const ssize_t got = sent ? recv(route, answer, sizeof answer, 0) : -1;
    close(route);
    nlmsgerr error = {};
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof error))) {
        why = "no answer to the entry's add";
        return false;
    }
    std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
    if (error.error != 0)
        why = std::strerror(-error.error);
    return error.error == 0;
}

class NetAdminAsAUser : public InstalledCopyTest {
public:
    void SetUp() override {
        InstalledCopyTest::SetUp();
        if (IsSkipped())
            return;
        // The LAN's gateway, one adapter alone in its network, and a VPN's tun.
        MustShell(
            "ip route add default via 192.168.77.254 dev qa && "
            "ip neigh add 192.168.77.254 lladdr 02:00:00:00:00:fe dev qa nud stale && "
            "ip link add qe type veth peer name qf && ip link set qe up && ip link set qf up && "
            "ip addr add 10.9.0.1/24 dev qe && "
            "ip tuntap add dev qt mode tun && ip addr add 10.8.0.2 peer 10.8.0.1 dev qt && ip link set qt up");
        // Learned entries for the ARP rows, 192.168.77.20 to .49.
        MustShell("for i in $(seq 20 49); do ip neigh add 192.168.77.$i lladdr 02:00:00:00:00:$i dev qa nud stale "
                  "|| exit 1; done");
        qe_ = Index("qe");
        qt_ = Index("qt");
    }
    // The copy, started in the test's namespace as `uid` (by default nobody).
    std::unique_ptr<RawHelper> Start(HelperStart start = HelperStart()) const {
        if (start.uid < 0)
            start.uid = kNobody;
        return StartCopy(start);
    }
    // Started and greeted.
    std::unique_ptr<RawHelper> Serving(const HelperStart& start = HelperStart()) const {
        auto helper = Start(start);
        const auto hello = helper->Read();
        EXPECT_TRUE(hello && hello->answer == NO_ERROR) << (hello ? hello->text : "no greeting");
        return helper;
    }
    std::string Shown(const std::string& command) const { return Shell(command).output; }
    bool Has(const std::string& device, const std::string& address) const {
        return Shown("ip -4 -o addr show dev " + device).find("inet " + address + " ") != std::string::npos;
    }
    bool InNamespace(const std::function<bool()>& body) const {
        netns::Enter in(ns_);
        return body();
    }
    // The line iproute2 shows of an address of the device, without its prefix; empty for none.
    std::string Line(const std::string& device, const std::string& address) const {
        return Shown("ip -4 -o addr show dev " + device + " to " + address);
    }
    // The extra addresses of the device, whoever added them.
    std::size_t ExtraAddresses(const std::string& device) const {
        std::istringstream lines(Shown("ip -4 -o addr show dev " + device));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line.find(" inet 1.1.") != std::string::npos ? 1 : 0;
        return count;
    }
    // Polls until the state holds, at most `limit`.
    bool WaitFor(const std::function<bool()>& state, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!state()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Polls until a helper has put the address (dotted, without its prefix) again since `since`.
    bool WaitForRenewal(const std::string& device, const std::string& address,
                        std::chrono::steady_clock::time_point since) const {
        return WaitFor(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                return RenewedSince(ValidSeconds(Shown("ip -4 addr show dev " + device + " to " + address)),
                                    now - since);
            },
            std::chrono::seconds(3 * netadmin::kRenewSeconds + 2));
    }
    // Polls until the kernel has left every ARP entry of qa unchanged for a second, as a helper
    // wants of an entry it deletes.
    bool WaitForSettledArpEntries() const {
        return WaitFor([&] { return YoungestArpEntry(Shown("ip -s -4 neigh show dev qa")) >= 1; }, 5s);
    }

    uint32_t qe_ = 0, qt_ = 0;
};

uint32_t Answer(const std::optional<netadmin::Reply>& reply) { return reply ? reply->answer : 0xFFFFFFFFu; }
std::string Text(const std::optional<netadmin::Reply>& reply) { return reply ? reply->text : "no reply"; }

TEST_F(NetAdminAsAUser, GrantsOnlyWhatOneWindowsSearchWouldDo) {
    struct Row {
        const char* what;
        std::function<void(NetAdminAsAUser&)> check;
    };
    const Row rows[] = {
        {"an adapter alone in its network gets no extra address",
         [](NetAdminAsAUser& t) {
             auto helper = t.Serving();
             const auto reply = helper->Ask(kAddAddress, t.qe_, Ip("1.1.1.4"), kMask24);
             EXPECT_EQ(Answer(reply), ERROR_ACCESS_DENIED) << Text(reply);
             EXPECT_NE(Text(reply).find("no network of its own that another adapter shares"), std::string::npos)
                 << Text(reply);
             EXPECT_FALSE(t.Has("qe", "1.1.1.4/24"));
         }},
        {"a VPN's tun gets none",
         [](NetAdminAsAUser& t) {
             auto helper = t.Serving();
             const auto reply = helper->Ask(kAddAddress, t.qt_, Ip("1.1.1.4"), kMask24);
             EXPECT_EQ(Answer(reply), ERROR_ACCESS_DENIED) << Text(reply);
             EXPECT_FALSE(t.Has("qt", "1.1.1.4/24"));
         }},
        {"an adapter with another helper's extra address gets no second one",
         [](NetAdminAsAUser& t) {
             auto first = t.Serving();
             ASSERT_EQ(Answer(first->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             auto other = t.Serving(HelperStart().User(kOtherUser));
             const auto reply = other->Ask(kAddAddress, t.qa_, Ip("1.1.2.3"), kMask24);
             EXPECT_EQ(Answer(reply), ERROR_ACCESS_DENIED) << Text(reply);
             EXPECT_NE(Text(reply).find("already has an extra address"), std::string::npos) << Text(reply);
             // The other adapter of the LAN is still the search's to take.
             EXPECT_EQ(Answer(other->Ask(kAddAddress, t.qb_, Ip("1.1.2.3"), kMask24)), NO_ERROR);
         }},
        {"an address of the same value that another user's helper added since stays when the first one ends",
         [](NetAdminAsAUser& t) {
             auto first = t.Serving();
             ASSERT_EQ(Answer(first->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             const auto firstAdded = std::chrono::steady_clock::now();
             t.Must("ip addr del 1.1.1.4/24 dev qa");
             auto other = t.Serving(HelperStart().User(kOtherUser));
             // The kernel stamps an address's creation in hundredths of a second.
             std::this_thread::sleep_until(firstAdded + 20ms);
             ASSERT_EQ(Answer(other->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             first->Close();
             first->Wait();
             EXPECT_TRUE(t.Has("qa", "1.1.1.4/24")) << "the first helper removed the other user's address";
             other->Close();
             other->Wait();
             EXPECT_FALSE(t.Has("qa", "1.1.1.4/24"));
         }},
        {"no route changes while the extra addresses stand",
         [](NetAdminAsAUser& t) {
             const std::string before1 = t.Shown("ip route get 1.1.1.77");
             const std::string before2 = t.Shown("ip route get 1.1.2.77");
             ASSERT_NE(before1.find("via 192.168.77.254 dev qa"), std::string::npos) << before1;
             auto helper = t.Serving();
             ASSERT_EQ(Answer(helper->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             ASSERT_EQ(Answer(helper->Ask(kAddAddress, t.qb_, Ip("1.1.2.3"), kMask24)), NO_ERROR);
             ASSERT_TRUE(t.Has("qa", "1.1.1.4/24") && t.Has("qb", "1.1.2.3/24"));
             EXPECT_EQ(t.Shown("ip route get 1.1.1.77"), before1);
             EXPECT_EQ(t.Shown("ip route get 1.1.2.77"), before2);
             const std::string routes = t.Shown("ip -4 route show table all");
             EXPECT_EQ(routes.find("1.1.1.0/24"), std::string::npos) << routes;
             EXPECT_EQ(routes.find("1.1.2.0/24"), std::string::npos) << routes;
         }},
        {"one discovery socket per connection, with its 8 MiB buffer",
         [](NetAdminAsAUser& t) {
             auto helper = t.Serving();
             int socket = -1;
             ASSERT_EQ(Answer(helper->Ask(kOpenDiscoverySocket, 0, 0, 0, &socket)), NO_ERROR);
             ASSERT_GE(socket, 0);
             int size = 0;
             socklen_t length = sizeof size;
             getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
             // The kernel reports twice what was set, for its own bookkeeping.
             EXPECT_GE(size, 2 * (8 << 20));
             close(socket);
             int second = -1;
             const auto reply = helper->Ask(kOpenDiscoverySocket, 0, 0, 0, &second);
             EXPECT_EQ(Answer(reply), ERROR_ACCESS_DENIED) << Text(reply);
             EXPECT_NE(Text(reply).find("one discovery socket"), std::string::npos) << Text(reply);
             EXPECT_EQ(second, -1);
         }},
        {"a second helper of the same user says it is busy and ends",
         [](NetAdminAsAUser& t) {
             auto first = t.Serving();
             auto second = t.Start();
             const auto hello = second->Read();
             EXPECT_EQ(Answer(hello), ERROR_BUSY) << Text(hello);
             EXPECT_NE(Text(hello).find("another quillbeam-netadmin serves user 65534"), std::string::npos)
                 << Text(hello);
             const int status = second->WaitAtMost(3s);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
             // The first still serves; once it has gone, the next one serves.
             EXPECT_EQ(Answer(first->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             first->Close();
             first->Wait();
             auto third = t.Start();
             EXPECT_EQ(Answer(third->Read()), NO_ERROR);
         }},
        {"the gateway's ARP entry stays, and learned ones go a few a second",
         [](NetAdminAsAUser& t) {
             auto helper = t.Serving();
             const auto gateway = helper->Ask(kDeleteArpEntry, t.qa_, Ip("192.168.77.254"), 0);
             EXPECT_EQ(Answer(gateway), ERROR_ACCESS_DENIED) << Text(gateway);
             EXPECT_NE(Text(gateway).find("gateway of a route"), std::string::npos) << Text(gateway);
             EXPECT_NE(t.Shown("ip -4 neigh show dev qa").find("192.168.77.254 "), std::string::npos);
             ASSERT_TRUE(t.WaitForSettledArpEntries());
             // Asked without pause, each entry until it goes. However long the machine takes, no more
             // go than the burst and the rate give over the time measured from the first request to
             // each answer; half a second after the burst's last, one more has gone.
             using Clock = std::chrono::steady_clock;
             constexpr double kBurst = 4;
             constexpr double kRate = 4;
             std::vector<std::string> deleted;
             const auto first = Clock::now();
             std::optional<Clock::time_point> burstEnd;
             int entry = 20;
             while (entry < 50 && !(burstEnd && Clock::now() - *burstEnd >= 500ms)) {
                 const std::string address = "192.168.77." + std::to_string(entry);
                 const auto reply = helper->Ask(kDeleteArpEntry, t.qa_, Ip(address.c_str()), 0);
                 const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
                 if (Answer(reply) == NO_ERROR) {
                     deleted.push_back(address);
                     ++entry;
                     if (deleted.size() == static_cast<std::size_t>(kBurst))
                         burstEnd = Clock::now();
                 } else {
                     ASSERT_EQ(Answer(reply), ERROR_BUSY) << address << ": " << Text(reply);
                     ASSERT_NE(Text(reply).find("ARP entries are deleted a second"), std::string::npos)
                         << Text(reply);
                 }
                 ASSERT_LE(static_cast<double>(deleted.size()), kBurst + kRate * seconds + 1e-6)
                     << deleted.size() << " deleted within " << seconds << " s";
             }
             EXPECT_GT(deleted.size(), static_cast<std::size_t>(kBurst)) << "none more within half a second";
             const std::string left = t.Shown("ip -4 neigh show dev qa");
             for (const std::string& address : deleted)
                 EXPECT_EQ(left.find(address + " "), std::string::npos) << address;
         }},
        {"started with an environment, its /proc entry is root's and libnl's debug output never comes",
         [](NetAdminAsAUser& t) {
             auto helper = t.Serving(HelperStart().Environment(
                 {"NLDBG=4", "NLCB=debug", "NLSYSCONFDIR=/tmp", "QUILLBEAM_CALLERS_SECRET=1"}));
             // An undumpable process's entries belong to root: no core file, no user reading its memory.
             for (const char* entry : {"status", "environ", "mem"}) {
                 struct stat info = {};
                 ASSERT_EQ(stat(("/proc/" + std::to_string(helper->Pid()) + "/" + entry).c_str(), &info), 0);
                 EXPECT_EQ(info.st_uid, 0u) << entry;
             }
             std::ifstream status("/proc/" + std::to_string(helper->Pid()) + "/status");
             const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
             EXPECT_NE(text.find("Uid:\t65534\t65534"), std::string::npos) << text;
             std::ifstream environ("/proc/" + std::to_string(helper->Pid()) + "/environ");
             const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
             EXPECT_EQ(variables.find("QUILLBEAM_CALLERS_SECRET"), std::string::npos)
                 << "the caller's environment stayed";
             EXPECT_EQ(Answer(helper->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             helper->Ask(kDeleteArpEntry, t.qa_, Ip("192.168.77.49"), 0);
             helper->Close();
             helper->Wait();
             EXPECT_EQ(helper->Errors(), "");
         }},
        {"after a stop longer than the lifetime, an administrator's address of the same value stays",
         [](NetAdminAsAUser& t) {
             auto helper = t.Serving();
             ASSERT_EQ(Answer(helper->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             kill(helper->Pid(), SIGSTOP);
             ASSERT_TRUE(t.WaitFor([&] { return IsStopped(helper->Pid()); }, 5s));
             // The kernel's own clean-up, which a loaded machine may hold up well past the lifetime.
             bool continued = false;
             const bool expired = t.WaitFor(
                 [&] {
                     continued = continued || !IsStopped(helper->Pid());
                     return !t.Has("qa", "1.1.1.4/24");
                 },
                 5 * std::chrono::seconds(netadmin::kAddressLifetimeSeconds));
             EXPECT_FALSE(continued) << "someone else continued the stopped helper";
             ASSERT_TRUE(expired) << "the stopped helper's address did not expire";
             t.Must("ip addr add 1.1.1.4/24 dev qa");
             kill(helper->Pid(), SIGCONT);
             const auto reply = helper->Ask(kDeleteAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             EXPECT_EQ(Answer(reply), ERROR_NOT_FOUND) << Text(reply);
             // An address of its own on the other adapter shows when a renewal has run since.
             ASSERT_EQ(Answer(helper->Ask(kAddAddress, t.qb_, Ip("1.1.2.3"), kMask24)), NO_ERROR);
             EXPECT_TRUE(t.WaitForRenewal("qb", "1.1.2.3", std::chrono::steady_clock::now())) << "not renewed";
             helper->Close();
             helper->Wait();
             const std::string shown = t.Shown("ip -4 addr show dev qa to 1.1.1.4");
             EXPECT_NE(shown.find("valid_lft forever"), std::string::npos) << shown;
             EXPECT_FALSE(t.Has("qb", "1.1.2.3/24"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.check(*this);
        // Each row starts from the same adapters.
        Shell("ip addr del 1.1.1.4/24 dev qa; ip addr del 1.1.2.3/24 dev qb");
    }
}

// Stopped between any two of its steps for longer than an address lives, a helper reaches no
// address or entry of anyone else: each user's addresses bear the user's label, which the helper's
// deletes carry, and its own address is the one the kernel's answer to its add named.
TEST_F(NetAdminAsAUser, ActsOnlyOnItsOwnAddressHoweverLongItIsStopped) {
    // Long enough for the kernel's clean-up to take an expired address, which a loaded machine may
    // hold up well past the lifetime.
    const auto expiry = 5 * std::chrono::seconds(netadmin::kAddressLifetimeSeconds);
    struct Row {
        const char* what;
        std::function<void(NetAdminAsAUser&)> check;
    };
    const Row rows[] = {
        {"stopped once the kernel took its add, past the lifetime: its add is refused and another user's "
         "address of the same value stays",
         [&](NetAdminAsAUser& t) {
             auto late = t.Serving(HelperStart().User(kOtherUser));
             auto other = t.Serving();
             SyscallHold hold(late->Pid());
             ASSERT_EQ(hold.Why(), "");
             ASSERT_TRUE(late->Post(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24));
             ASSERT_TRUE(hold.Until(kAddTaken, 10s)) << "the add was not seen";
             EXPECT_NE(t.Line("qa", "1.1.1.4").find(" qb65533"), std::string::npos) << t.Line("qa", "1.1.1.4");
             ASSERT_TRUE(t.WaitFor([&] { return !t.Has("qa", "1.1.1.4/24"); }, expiry)) << "it did not expire";
             const auto taken = other->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             ASSERT_EQ(Answer(taken), NO_ERROR) << Text(taken);
             hold.Release();
             const auto reply = late->Read();
             EXPECT_NE(Answer(reply), NO_ERROR) << "an address that went was answered as held";
             EXPECT_NE(Text(reply).find("1.1.1.4/24 on adapter"), std::string::npos) << Text(reply);
             const auto deleted = late->Ask(kDeleteAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             EXPECT_EQ(Answer(deleted), ERROR_NOT_FOUND) << Text(deleted);
             EXPECT_NE(t.Line("qa", "1.1.1.4").find(" qb65534"), std::string::npos) << t.Line("qa", "1.1.1.4");
             EXPECT_TRUE(t.WaitForRenewal("qa", "1.1.1.4", std::chrono::steady_clock::now())) << "not renewed";
         }},
        {"its delete beside an administrator's address of the same value with another prefix removes only its own",
         [&](NetAdminAsAUser& t) {
             auto helper = t.Serving();
             ASSERT_EQ(Answer(helper->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             t.Must("ip addr add 1.1.1.4/32 dev qa scope link");
             const auto deleted = helper->Ask(kDeleteAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             EXPECT_EQ(Answer(deleted), NO_ERROR) << Text(deleted);
             EXPECT_FALSE(t.Has("qa", "1.1.1.4/24"));
             EXPECT_TRUE(t.Has("qa", "1.1.1.4/32")) << "the administrator's address went";
         }},
        {"stopped between the read and the act of its delete, past the lifetime: another user's address of the "
         "same value stays",
         [&](NetAdminAsAUser& t) {
             auto late = t.Serving(HelperStart().User(kOtherUser));
             ASSERT_EQ(Answer(late->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             auto other = t.Serving();
             SyscallHold hold(late->Pid());
             ASSERT_EQ(hold.Why(), "");
             ASSERT_TRUE(late->Post(kDeleteAddress, t.qa_, Ip("1.1.1.4"), kMask24));
             ASSERT_TRUE(hold.Until(kDeleteSent, 10s)) << "the delete was not seen";
             ASSERT_TRUE(t.WaitFor([&] { return !t.Has("qa", "1.1.1.4/24"); }, expiry)) << "it did not expire";
             const auto taken = other->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             ASSERT_EQ(Answer(taken), NO_ERROR) << Text(taken);
             hold.Release();
             EXPECT_TRUE(late->Read()) << "no answer to the delete";
             EXPECT_NE(t.Line("qa", "1.1.1.4").find(" qb65534"), std::string::npos)
                 << "the other user's address went: " << t.Line("qa", "1.1.1.4");
         }},
        {"stopped between the read and the put of a renewal, past the lifetime: it leaves no second extra "
         "address beside another user's",
         [&](NetAdminAsAUser& t) {
             auto late = t.Serving(HelperStart().User(kOtherUser));
             ASSERT_EQ(Answer(late->Ask(kAddAddress, t.qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
             auto other = t.Serving();
             SyscallHold hold(late->Pid());
             ASSERT_EQ(hold.Why(), "");
             ASSERT_TRUE(hold.Until(kRenewalSent, std::chrono::seconds(3 * netadmin::kRenewSeconds)))
                 << "no renewal was seen";
             ASSERT_TRUE(t.WaitFor([&] { return !t.Has("qa", "1.1.1.4/24"); }, expiry)) << "it did not expire";
             const auto taken = other->Ask(kAddAddress, t.qa_, Ip("1.1.1.5"), kMask24);
             ASSERT_EQ(Answer(taken), NO_ERROR) << Text(taken);
             hold.Release();
             // It answers once the renewal is over; what the renewal made is no longer its own.
             const auto deleted = late->Ask(kDeleteAddress, t.qa_, Ip("1.1.1.4"), kMask24);
             EXPECT_EQ(Answer(deleted), ERROR_NOT_FOUND) << Text(deleted);
             EXPECT_EQ(t.ExtraAddresses("qa"), 1u) << t.Shown("ip -4 addr show dev qa");
             EXPECT_TRUE(t.Has("qa", "1.1.1.5/24"));
         }},
        {"an ARP entry a daemon keeps valid (extern_valid) stays",
         [&](NetAdminAsAUser& t) {
             std::string why;
             ASSERT_TRUE(t.InNamespace([&] { return AddExternallyValidatedEntry(t.qa_, Ip("192.168.77.60"), why); }))
                 << why;
             auto helper = t.Serving();
             const auto reply = helper->Ask(kDeleteArpEntry, t.qa_, Ip("192.168.77.60"), 0);
             EXPECT_EQ(Answer(reply), ERROR_ACCESS_DENIED) << Text(reply);
             EXPECT_NE(Text(reply).find("is a daemon's (extern_valid)"), std::string::npos) << Text(reply);
             EXPECT_NE(t.Shown("ip -4 neigh show dev qa").find("192.168.77.60 "), std::string::npos);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.check(*this);
        Shell("ip addr del 1.1.1.4/24 dev qa; ip addr del 1.1.1.4/32 dev qa; ip addr del 1.1.1.5/24 dev qa");
    }
}

// The helper's own upkeep of what it granted, and how it ends.
TEST_F(NetAdminAsAUser, ItsAddressesLiveSixSecondsAndRenewalPutsNoneBack) {
    auto helper = Serving();
    ASSERT_EQ(Answer(helper->Ask(kAddAddress, qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
    // The one on the other adapter shows each renewal while the first is taken away.
    ASSERT_EQ(Answer(helper->Ask(kAddAddress, qb_, Ip("1.1.2.3"), kMask24)), NO_ERROR);
    const auto added = std::chrono::steady_clock::now();
    const int seconds = ValidSeconds(Shown("ip -4 addr show dev qa to 1.1.1.4"));
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 6);

    // Renewal runs at a calm pace, not in a busy loop.
    const long ticks = CpuTicks(helper->Pid());
    EXPECT_TRUE(WaitForRenewal("qa", "1.1.1.4", added)) << "not renewed";
    EXPECT_LT(CpuTicks(helper->Pid()) - ticks, sysconf(_SC_CLK_TCK) / 5) << "the helper spins";

    // Someone removes it: the adapter may have one again at once, before any renewal has looked.
    MustShell("ip addr del 1.1.1.4/24 dev qa");
    auto again = helper->Ask(kAddAddress, qa_, Ip("1.1.1.4"), kMask24);
    EXPECT_EQ(Answer(again), NO_ERROR) << Text(again);
    // Removed again, the next renewals leave it gone.
    MustShell("ip addr del 1.1.1.4/24 dev qa");
    EXPECT_TRUE(WaitForRenewal("qb", "1.1.2.3", std::chrono::steady_clock::now())) << "not renewed";
    EXPECT_FALSE(Has("qa", "1.1.1.4/24")) << "renewal put it back";
    again = helper->Ask(kAddAddress, qa_, Ip("1.1.1.4"), kMask24);
    EXPECT_EQ(Answer(again), NO_ERROR) << Text(again);

    // Gone again before the window asks to delete it: done all the same, and forgotten, so that an
    // administrator's address of that value outlives the helper.
    MustShell("ip addr del 1.1.1.4/24 dev qa");
    const auto deleted = helper->Ask(kDeleteAddress, qa_, Ip("1.1.1.4"), kMask24);
    EXPECT_EQ(Answer(deleted), NO_ERROR) << Text(deleted);
    MustShell("ip addr add 1.1.1.4/24 dev qa");
    helper->Close();
    helper->Wait();
    EXPECT_TRUE(Has("qa", "1.1.1.4/24"));
    EXPECT_FALSE(Has("qb", "1.1.2.3/24"));
}

TEST_F(NetAdminAsAUser, SigtermEndsItAndTakesItsAddressesAway) {
    auto helper = Serving();
    ASSERT_EQ(Answer(helper->Ask(kAddAddress, qa_, Ip("1.1.1.4"), kMask24)), NO_ERROR);
    kill(helper->Pid(), SIGTERM);
    const int status = helper->WaitAtMost(3s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Has("qa", "1.1.1.4/24"));
}

// The lock is a name any local user could take first: taken by someone else, it blocks nobody.
TEST_F(NetAdminAsAUser, AnotherUserHoldingTheLocksNameBlocksNobody) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // Made before the fork: the child of a threaded process allocates nothing.
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    const std::string text = std::string(netadmin::kProgramName) + "." + std::to_string(kNobody);
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    pid_t squatter = -1;
    lab_->RunIn(ns_, [&] {
        squatter = fork();
        if (squatter == 0) {
            if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                _exit(1);
            const int lock = socket(AF_UNIX, SOCK_STREAM, 0);
            if (bind(lock, reinterpret_cast<sockaddr*>(&name), size) != 0 || listen(lock, 1) != 0)
                _exit(1);
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        }
    });
    close(ready[1]);
    struct Ending {
        pid_t pid;
        ~Ending() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ending{squatter};
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    ASSERT_EQ(got, 1) << "the squatter could not take the name";
    auto helper = Start();
    const auto hello = helper->Read();
    EXPECT_EQ(Answer(hello), NO_ERROR) << Text(hello);
}

TEST_F(NetAdminAsAUser, ArgumentsAreRefusedAndInheritedDescriptorsClosed) {
    auto withArgument = Start(HelperStart().Arguments({"--serve"}));
    EXPECT_FALSE(withArgument->Read()) << "it greeted";
    const int status = withArgument->WaitAtMost(3s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(withArgument->Errors().find("only quillbeam starts this program"), std::string::npos);

    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    auto helper = Serving(HelperStart().Inheriting(pipeEnds[1]));
    close(pipeEnds[1]);
    struct Closing {
        int fd;
        ~Closing() { close(fd); }
    } readEnd{pipeEnds[0]};
    // With the helper's copy closed too, the pipe has no writer left.
    pollfd end{pipeEnds[0], POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 2000), 1) << "the helper kept the descriptor it inherited";
    char byte;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0);
}

}  // namespace
