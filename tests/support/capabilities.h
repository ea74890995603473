#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

// Takes capabilities out of the calling thread's effective set for the life of the object, so
// that a root test meets the refusals an ordinary user meets.
class WithoutCapabilities final {
public:
    explicit WithoutCapabilities(std::initializer_list<int> capabilities);
    ~WithoutCapabilities();
    WithoutCapabilities(const WithoutCapabilities&) = delete;
    WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

private:
    unsigned effective_[2] = {0, 0};
    bool restore_ = false;
};

// Runs the body to its end on a thread of its own whose effective set lacks the capabilities.
void RunWithoutCapabilities(std::initializer_list<int> capabilities, const std::function<void()>& body);

// Gives the file the one capability, permitted and effective, as "setcap CAP+ep" does; false, with
// the reason in `why`, where the file system takes no capabilities.
bool SetFileCapability(const std::filesystem::path& file, int capability, std::string& why);

// A copy of the program that every user may reach and run, given the capability as SetFileCapability
// does.
bool CopyWithFileCapability(const std::filesystem::path& program, const std::filesystem::path& copy, int capability,
                            std::string& why);

// A capability set of a process as its /proc/<pid>/status shows it ("CapEff", "CapPrm", "CapInh",
// "CapAmb", "CapBnd"), as a number; all ones when the process or the line is not there.
uint64_t CapabilitySet(pid_t pid, const std::string& name);
