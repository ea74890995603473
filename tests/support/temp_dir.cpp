#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace fs = std::filesystem;

TempDir::TempDir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
    path_ = fs::temp_directory_path() / ("quill-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken its own write permission away.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}
