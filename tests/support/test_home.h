#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

// The folders a user's programs write to, made for one test in a temporary folder of its own and
// removed with it: whatever the program or Qt keeps of a user (the settings, the file dialog's
// history, caches, the runtime folder's sockets) stays with the test, never in the home of whoever
// runs the tests.
class TestHome final {
public:
    TestHome();
    // Puts back the environment that Enter changed.
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& Home() const { return home_; }
    std::filesystem::path Config() const { return home_ / ".config"; }
    std::filesystem::path Data() const { return home_ / ".local" / "share"; }
    std::filesystem::path Cache() const { return home_ / ".cache"; }
    // The owner's alone (0700), as Qt wants it.
    const std::filesystem::path& Runtime() const { return runtime_; }

    // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR ("NAME=value") for
    // a program the test starts.
    std::vector<std::string> Variables() const;
    // The same variables in this process's own environment while the object lives, for Qt made in
    // the test's own process.
    void Enter();
    // Every folder given to the user `uid`, for a program the test runs as that user.
    bool GiveTo(uid_t uid, gid_t gid) const;

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    // Each variable Enter set, with the value it had before (none when it was unset).
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};
