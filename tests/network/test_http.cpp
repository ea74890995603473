/*
 * Tests the HTTP client from CreateHttpClient against a python3 http.server child process and
 * against loopback sockets that refuse or never answer. The WebServer fixture writes one file into
 * a temporary folder, forks and execs the server on a freshly picked loopback port, polls until it
 * takes connections, and stops it in TearDown. The fixture skips when no python3 is found.
 * LoopbackSocket supplies the ports: a bound-only socket yields a port with no listener once it is
 * closed, and a listening one completes connections that nobody ever answers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "network/http_client.h"
#include "platform/http/idhttp.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// Passed to execve so the server child keeps the test's environment.
extern char** environ;

namespace {

// A TCP socket on 127.0.0.1 and a port of the system's choosing; it listens when asked to.
class LoopbackSocket final {
public:
    // A failed step is reported through ADD_FAILURE instead of throwing; when bind or getsockname
    // fails, port_ stays 0 from the zeroed address.
    explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            (listening && ::listen(fd_, 8) != 0))
            ADD_FAILURE() << "no loopback socket";
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    int Port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// True once a connect to the port succeeds; the probe socket is closed either way, and a failed
// socket call simply makes connect fail.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Returns the first executable candidate, or an empty string, which SetUp treats as a reason to
// skip.
std::string Python() {
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return std::string();
}

// python3 -m http.server on 127.0.0.1, serving a folder of its own.
class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string python = Python();
        if (python.empty())
            GTEST_SKIP() << "python3 is not installed (scripts/setup installs it)";
        std::ofstream(dir_ / "hello.txt", std::ios::binary) << "hello camera\n";

        // The port is free when chosen; should someone take it before the server, try another.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            // The temporary socket is closed at the end of this statement, so nothing holds the
            // port until python binds it.
            port_ = LoopbackSocket(false).Port();
            const std::string portText = std::to_string(port_);
            const std::string dirText = dir_.string();
            // execve needs the nullptr that ends argv.
            const char* argv[] = {python.c_str(), "-m",          "http.server",   portText.c_str(), "--bind",
                                  "127.0.0.1",    "--directory", dirText.c_str(), nullptr};
            pid_t pid = ::fork();
            if (pid == 0) {
                // The server must not outlive a test process that dies.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The server's request log goes to /dev/null instead of mixing with test output.
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execve(python.c_str(), const_cast<char**>(argv), environ);
                ::_exit(127);
            }
            // Readiness, not speed: wait until it takes connections or has ended.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Each pass probes the port; a child that has already exited, or a wait past 20
            // seconds, is killed and reaped, and pid 0 sends the loop to the next attempt.
            while (pid > 0 && !Accepts(port_)) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                    pid = 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // A positive pid_ ends the attempt loop.
            pid_ = pid;
        }
        ASSERT_GT(pid_, 0) << "python3 -m http.server did not start";
    }
    void TearDown() override {
        // Reaping after SIGTERM leaves no zombie behind between tests.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string HostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

    TempDir temp_;
    // Binds to temp_'s path, so temp_ must stay declared before this member to be built first.
    const fs::path& dir_ = temp_.Path();
    int port_ = 0;
    pid_t pid_ = 0;
};

TEST_F(WebServer, GetReturnsTheBody) {
    const std::unique_ptr<HttpClient> client = CreateHttpClient();
    client->SetHost(HostAndPort().c_str());
    client->SetReadTimeout(5000);
    EXPECT_EQ(client->Get("/hello.txt"), "hello camera\n");
    // The same file fetched through an absolute URL instead of a path relative to the set host.
    EXPECT_EQ(client->Get(("http://" + HostAndPort() + "/hello.txt").c_str()), "hello camera\n");
}

TEST_F(WebServer, AnErrorStatusIsRaised) {
    const std::unique_ptr<HttpClient> client = CreateHttpClient();
    client->SetHost(HostAndPort().c_str());
    try {
        client->Get("/missing.txt");
        FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 404);
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
}

TEST_F(WebServer, ConnectAndDisconnect) {
    const std::unique_ptr<HttpClient> client = CreateHttpClient();
    EXPECT_FALSE(client->Connected());
    client->SetHost(HostAndPort().c_str());
    client->Connect(5000);
    EXPECT_TRUE(client->Connected());
    client->Disconnect();
    EXPECT_FALSE(client->Connected());
    client->Disconnect();  // twice is harmless
    EXPECT_FALSE(client->Connected());
}

TEST(HttpClient, AServerThatDoesNotAnswerTimesOut) {
    // The kernel completes the connection; nobody ever reads the request or answers.
    const LoopbackSocket silent(true);
    const std::unique_ptr<HttpClient> client = CreateHttpClient();
    client->SetHost(("127.0.0.1:" + std::to_string(silent.Port())).c_str());
    // 200 ms is short enough that the read timeout, not the connect, ends the Get.
    client->SetReadTimeout(200);
    EXPECT_THROW(client->Get("/hello.txt"), EIdReadTimeout);
}

TEST(HttpClient, ConnectToAClosedPortFails) {
    int port;
    {
        // The socket closes at the end of this block, leaving a port with no listener to connect
        // to.
        const LoopbackSocket bound(false);
        port = bound.Port();
    }
    const std::unique_ptr<HttpClient> client = CreateHttpClient();
    client->SetHost(("127.0.0.1:" + std::to_string(port)).c_str());
    EXPECT_THROW(client->Connect(2000), EIdSocketError);
    EXPECT_FALSE(client->Connected());
    EXPECT_THROW(client->Get("/"), EIdSocketError);
}

TEST(HttpClient, OnlyHostsAndWebUrls) {
    const std::unique_ptr<HttpClient> client = CreateHttpClient();
    EXPECT_THROW(client->Connect(100), EIdException);  // no host yet
    // Rejected host forms: one with a path, with a space, with user info, with a query, and an
    // empty one.
    for (const char* host : {"127.0.0.1/evil", "a b", "user@127.0.0.1", "127.0.0.1?x", ""}) {
        client->SetHost(host);
        EXPECT_THROW(client->Get("/x"), EIdException) << host;
    }
    // A non-web URL is refused even though it names a local file.
    EXPECT_THROW(client->Get("file:///etc/hostname"), EIdException);
}

}  // namespace
