#pragma once

#include <string>

// A command's exit status (-1 when it could not run) and what it printed on stdout.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::string& command);

// A network namespace of its own, with a random name, removed again when the object goes (also
// when a test fails). Needs root; Available() tells why not when it cannot be made.
class TestNetns final {
public:
    TestNetns();
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    // Empty when namespaces can be made here, else the reason why not.
    static std::string Unavailable();

    const std::string& Name() const { return name_; }
    bool Ok() const { return ok_; }
    // Runs a shell command inside the namespace.
    CommandResult Run(const std::string& command) const;
    // Runs it and fails the current test when it does not succeed.
    void MustRun(const std::string& command) const;

    // Moves the calling thread into the namespace for the life of the object.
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
    std::string name_;
    bool ok_ = false;
};
