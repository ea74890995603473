#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/classlib/registry.h"
#include "platform/classlib/sysutils.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class Paths : public ::testing::Test {
protected:
    TempDir temp_;
};

TEST_F(Paths, ForceDirectoriesMakesEveryMissingParent) {
    const std::string deep = (temp_.Path() / "a" / "b" / "c").string() + "/";
    EXPECT_FALSE(DirectoryExists(deep));
    EXPECT_TRUE(ForceDirectories(deep));
    EXPECT_TRUE(DirectoryExists(deep));
    EXPECT_TRUE(ForceDirectories(deep));  // already there
}

TEST_F(Paths, ForceDirectoriesFailsUnderAFile) {
    std::ofstream(temp_.Path() / "file") << "x";
    // "file" is a regular file, so nothing can be made beneath it, and it must not pass for a
    // directory.
    EXPECT_FALSE(ForceDirectories((temp_.Path() / "file" / "sub").string()));
    EXPECT_FALSE(DirectoryExists((temp_.Path() / "file").string()));
}

TEST(PathHelpers, TrailingSeparatorAndDrive) {
    EXPECT_EQ(IncludeTrailingBackslash("/a/b"), "/a/b/");
    EXPECT_EQ(IncludeTrailingBackslash("/a/b/"), "/a/b/");
    // An empty path still gains the separator, giving "/".
    EXPECT_EQ(IncludeTrailingBackslash(""), "/");
    EXPECT_EQ(ExtractFileDrive("/home/user"), "");
    EXPECT_EQ(GetCurrentDir(), fs::current_path().string());
}

TEST(Registry, ShellFoldersAnswerWithTheDataHome) {
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-home", 1);
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(registry.OpenKeyReadOnly("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"));
    EXPECT_EQ(registry.ReadString("Common AppData"), "/tmp/xdg-home");
    EXPECT_EQ(registry.ReadString("Other"), "");

    ::unsetenv("XDG_DATA_HOME");
    // The key stays open after the variable is unset, so the value is worked out at each read;
    // without HOME that check is skipped.
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(registry.ReadString("Common AppData"), std::string(home) + "/.local/share");
    }

    // Only that one key opens, and only under HKEY_LOCAL_MACHINE.
    EXPECT_FALSE(registry.OpenKeyReadOnly("\\Software\\Anything\\Else"));
    registry.RootKey = HKEY_CURRENT_USER;
    EXPECT_FALSE(registry.OpenKeyReadOnly("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"));
}

}  // namespace
