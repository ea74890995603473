/*
 * Makes a network namespace with the ip command, keeps only an open descriptor to it, and moves
 * the calling thread in and out with setns for the life of an Enter object. RunCommand gathers a
 * shell command's stdout and exit status. NamespaceTest skips unless root can make a namespace.
 */
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace {

std::string RandomName() {
    std::random_device device;
    char text[32];
    // Two draws give eight hex digits and then four, so concurrent runs get distinct names.
    std::snprintf(text, sizeof text, "qbt-%08x%04x", static_cast<unsigned>(device()),
                  static_cast<unsigned>(device() & 0xFFFF));
    return text;
}

}  // namespace

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A command ended by a signal reports -1, as one that never ran does.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string TestNetns::Unavailable() {
    if (::geteuid() != 0)
        return "network namespaces need root; run the tests as root to include this one";
    // The static caches one probe's verdict per process; a non-root call returns before it.
    static const std::string reason = [] {
        const TestNetns probe;
        return probe.Ok() ? std::string() : std::string("root, but 'ip netns add' does not work here");
    }();
    return reason;
}

TestNetns::TestNetns() {
    const std::string name = RandomName();
    if (RunCommand("ip netns add " + name).status != 0)
        return;
    // Opened before the delete: once the name is gone only this descriptor holds the namespace,
    // and Ok() tells whether the open worked.
    fd_ = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    RunCommand("ip netns del " + name);
}

TestNetns::~TestNetns() {
    if (fd_ >= 0)
        ::close(fd_);
}

CommandResult TestNetns::Run(const std::string& command) const {
    const Enter in(*this);
    return RunCommand(command);
}

void TestNetns::MustRun(const std::string& command) const {
    if (Run(command).status != 0)
        ADD_FAILURE() << "in the test's namespace: '" << command << "' failed";
}

TestNetns::Enter::Enter(const TestNetns& ns) {
    // The thread's own namespace is saved first so the destructor can return; on any failure home_
    // stays -1 and the destructor does nothing.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ns.fd_ < 0 || ::setns(ns.fd_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the test's namespace";
        if (home_ >= 0)
            ::close(home_);
        home_ = -1;
    }
}

TestNetns::Enter::~Enter() {
    if (home_ >= 0) {
        if (::setns(home_, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the test's own namespace";
        ::close(home_);
    }
}

void NamespaceTest::SetUp() {
    const std::string why = TestNetns::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ns_ = std::make_unique<TestNetns>();
    ASSERT_TRUE(ns_->Ok()) << "cannot make a network namespace";
}
