#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A command's exit status (-1 when it could not run) and what it printed on stdout.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::string& command);

// A network namespace of the test's own. It is made under a random name, which is removed at
// once: the namespace then lives exactly as long as this object holds it, and goes with the
// test process however that ends. Needs root.
class TestNetns final {
public:
    TestNetns();
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    // Empty when namespaces can be made here, else the reason why not.
    static std::string Unavailable();

    bool Ok() const { return fd_ >= 0; }
    // Runs a shell command inside the namespace.
    CommandResult Run(const std::string& command) const;
    // Runs it and fails the current test when it does not succeed.
    void MustRun(const std::string& command) const;

    // Moves the calling thread into the namespace for the life of the object; commands and
    // sockets it starts meanwhile belong to the namespace.
    class Enter final {
    public:
        explicit Enter(const TestNetns& ns);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        int home_ = -1;
    };

private:
    int fd_ = -1;
};

// A test with a namespace of its own in ns_; it skips, saying why, where none can be made.
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<TestNetns> ns_;
};
