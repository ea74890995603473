#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace fs = std::filesystem;

TempDir::TempDir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
    // A parameterised test's names hold slashes ("CommandLine/PlatformList"): one folder, not two.
    std::replace(name.begin(), name.end(), '/', '_');
    // A test may hold several at once (its own, and one its user folders or a program it starts
    // keeps): each must be a folder apart, or one's start empties another.
    static std::atomic<unsigned> made{0};
    const unsigned number = made++;
    // Literal + temporary string draws a false -Wrestrict from g++ 12: the numbers are named first.
    const std::string pid = std::to_string(::getpid());
    std::string leaf = "quill-" + pid + "-" + name;
    if (number != 0)
        (leaf += '-') += std::to_string(number);
    path_ = fs::temp_directory_path() / leaf;
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken its own write permission away.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}
