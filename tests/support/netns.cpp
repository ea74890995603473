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
    std::snprintf(text, sizeof text, "qbt-%08x", static_cast<unsigned>(device()));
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
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string TestNetns::Unavailable() {
    if (::geteuid() != 0)
        return "network namespaces need root; run the tests as root to include this one";
    static const std::string reason = [] {
        TestNetns probe;
        return probe.Ok() ? std::string() : std::string("'ip netns add' does not work here");
    }();
    return reason;
}

TestNetns::TestNetns() : name_(RandomName()) { ok_ = RunCommand("ip netns add " + name_).status == 0; }

TestNetns::~TestNetns() {
    if (ok_)
        RunCommand("ip netns del " + name_);
}

CommandResult TestNetns::Run(const std::string& command) const {
    return RunCommand("ip netns exec " + name_ + " sh -c '" + command + "'");
}

void TestNetns::MustRun(const std::string& command) const {
    const CommandResult result = Run(command);
    if (result.status != 0)
        ADD_FAILURE() << "in namespace " << name_ << ": '" << command << "' failed";
}

TestNetns::Enter::Enter(const TestNetns& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
        ADD_FAILURE() << "cannot enter namespace " << ns.Name();
    if (target >= 0)
        ::close(target);
}

TestNetns::Enter::~Enter() {
    if (home_ >= 0) {
        if (::setns(home_, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the test's own namespace";
        ::close(home_);
    }
}
