/*
 * Exercises Lab against real kernel namespaces and skips without root or ip. It checks naming, and
 * cleanup three ways: when the Lab ends, by the sweep of a new Lab, and by the watcher after
 * SIGKILL. It also sends datagrams over a veth pair from threads that joined namespaces, checks
 * status and output of programs run inside, and checks that started programs end with their Lab.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/netns/netns.h"

namespace {

bool NamespaceExists(const std::string& name) {
    struct stat info {};
    // ip netns add makes a file under /run/netns, so its presence stands for the namespace.
    return stat(("/run/netns/" + name).c_str(), &info) == 0;
}

// A UDP socket of the namespace the calling thread is in.
int BoundSocket(const char* address, std::uint16_t port) {
    // A socket belongs to the namespace of the thread that made it, and keeps it when used later
    // from another thread.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    // With a two-second receive time-out, a lost datagram makes recvfrom fail instead of hanging
    // the test.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// GTEST_SKIP must return from the test body itself, so this has to be a macro, not a function.
#define SKIP_WITHOUT_NAMESPACES()            \
    do {                                     \
        if (auto why = netns::Unavailable()) \
            GTEST_SKIP() << *why;            \
    } while (false)

TEST(Netns, NamespacesCarryTheTestAndARandomPartAndGoWithTheLab) {
    SKIP_WITHOUT_NAMESPACES();
    std::string first;
    {
        netns::Lab lab;
        // Both Labs share the pid, so only the random part can make their tags differ.
        netns::Lab other;
        EXPECT_NE(lab.Tag(), other.Tag());
        first = lab.AddNamespace("cam");
        const std::string second = other.AddNamespace("cam");
        EXPECT_NE(first, second);
        EXPECT_EQ(first.rfind("qb-" + std::to_string(getpid()) + "-", 0), 0u) << first;
        EXPECT_TRUE(NamespaceExists(first));
        EXPECT_TRUE(NamespaceExists(second));
    }
    EXPECT_FALSE(NamespaceExists(first));
}

TEST(Netns, LeftoversOfADeadTestAreSweptAway) {
    SKIP_WITHOUT_NAMESPACES();
    // A child that exits at once and has been reaped gives a pid with no process behind it.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    // The name follows the Lab layout with that dead pid, so a new Lab's sweep should delete it.
    const std::string stale = "qb-" + std::to_string(child) + "-000000-left";
    ASSERT_EQ(system(("ip netns add " + stale).c_str()), 0);
    ASSERT_TRUE(NamespaceExists(stale));
    netns::Lab lab;
    EXPECT_FALSE(NamespaceExists(stale));
}

TEST(Netns, NamespacesOfAKilledTestGoToo) {
    SKIP_WITHOUT_NAMESPACES();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        try {
            netns::Lab lab;
            // The newline tells the parent where the name ends; if anything fails, the child exits
            // and the parent reads an empty name.
            const std::string name = lab.AddNamespace("killed") + "\n";
            if (write(pipeFds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()))
                pause();
        } catch (...) {
        }
        _exit(1);
    }
    close(pipeFds[1]);
    std::string name;
    char c = 0;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        name += c;
    close(pipeFds[0]);
    ASSERT_FALSE(name.empty()) << "the child could not make its namespace";
    ASSERT_TRUE(NamespaceExists(name));
    // SIGKILL runs no destructor, so the Lab never deletes its namespace.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // No Lab runs here any more, so nothing but the watcher removes it; it needs a moment.
    for (int i = 0; i < 1000 && NamespaceExists(name); ++i)
        usleep(10000);
    EXPECT_FALSE(NamespaceExists(name)) << name << " outlived its killed test";
}

TEST(Netns, LinkedNamespacesExchangeDatagrams) {
    SKIP_WITHOUT_NAMESPACES();
    netns::Lab lab;
    const std::string a = lab.AddNamespace("a");
    const std::string b = lab.AddNamespace("b");
    lab.Link(a, "198.51.100.1/24", b, "198.51.100.2/24");

    int receiver = -1;
    // The socket is made in b but read later on the main thread.
    lab.RunIn(b, [&] { receiver = BoundSocket("198.51.100.2", 40000); });
    ASSERT_GE(receiver, 0);
    lab.RunIn(a, [&] {
        const int sender = BoundSocket("0.0.0.0", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(40000);
        inet_pton(AF_INET, "198.51.100.2", &to.sin_addr);
        EXPECT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
        close(sender);
    });
    char got[16] = {};
    sockaddr_in from{};
    socklen_t length = sizeof from;
    EXPECT_EQ(recvfrom(receiver, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length), 5);
    EXPECT_STREQ(got, "hello");
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // The source address shows the datagram came over the link from a.
    EXPECT_STREQ(text, "198.51.100.1");
    close(receiver);
}

TEST(Netns, ProgramsRunInsideTheNamespace) {
    SKIP_WITHOUT_NAMESPACES();
    netns::Lab lab;
    const std::string a = lab.AddNamespace("a");
    const std::string b = lab.AddNamespace("b");
    // The end in b gets no address; the route in a goes by device alone.
    auto [inA, inB] = lab.Link(a, "198.51.100.1/24", b, "");
    lab.AddRoute(a, "default", inA);

    const netns::RunResult addresses = lab.Run(a, {"ip", "-o", "-4", "addr", "show", "dev", inA});
    EXPECT_EQ(addresses.status, 0);
    EXPECT_NE(addresses.output.find("198.51.100.1/24"), std::string::npos) << addresses.output;
    const netns::RunResult routes = lab.Run(a, {"ip", "route"});
    EXPECT_NE(routes.output.find("default dev " + inA), std::string::npos) << routes.output;

    // Exit code 3 passes through, a missing program gives 127 from the failed exec, and sleep
    // killed after 100 ms gives 137.
    EXPECT_EQ(lab.Run(a, {"sh", "-c", "exit 3"}).status, 3);
    EXPECT_EQ(lab.Run(a, {"no-such-program-here"}).status, 127);
    EXPECT_NE(lab.Run(a, {"sleep", "5"}, std::chrono::milliseconds(100)).status, 0);

    EXPECT_THROW(lab.Ip(a, {"link", "set", "no-such-device", "up"}), std::runtime_error);
}

TEST(Netns, StartedProgramsEndWithTheLab) {
    SKIP_WITHOUT_NAMESPACES();
    pid_t pid = 0;
    {
        netns::Lab lab;
        const std::string a = lab.AddNamespace("a");
        // exec makes sleep take over the shell's pid, so Pid names the process that is still
        // running; WaitForLine drops the "first" line.
        netns::Process& echo = lab.Start(a, {"sh", "-c", "echo first; echo ready now; exec sleep 30"});
        EXPECT_TRUE(echo.WaitForLine("ready", std::chrono::seconds(5)));
        pid = echo.Pid();
        EXPECT_TRUE(echo.Running());
    }
    // The Lab stopped and reaped the program, so probing its pid with signal 0 fails with ESRCH.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
