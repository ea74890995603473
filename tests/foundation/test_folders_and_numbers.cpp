/*
 * Tests GDottedQuad parsing and part access, the InRange and RoundToMultiple helpers, and the
 * lookups of the application data folder and the companion install folder. The folder tests set or
 * unset XDG_DATA_HOME and HOME in the process environment. The Folders fixture gives each of those
 * tests its own temporary directory to point them at.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/folders_and_numbers.h"
#include "platform/classlib/sysutils.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One parse case: the text, whether Parse should accept it, and the four parts expected when it
// does.
struct QuadCase {
    const char* text;
    bool ok;
    int32_t numbers[4];
};

TEST(GDottedQuad, ParseTable) {
    // Parts are not limited to 0..255 (300 and -1 pass), and '$', '0x' and 'x' prefixes read hex
    // ($FF is 255, 0x10 is 16, $a is 10). A leading space passes but a trailing one fails, as do
    // empty parts, letters and any count of parts other than four.
    const QuadCase cases[] = {
        {"192.168.1.10", true, {192, 168, 1, 10}},
        {" 1.2.3.4", true, {1, 2, 3, 4}},
        {"300.-1.2.3", true, {300, -1, 2, 3}},
        {"1.2.3.$FF", true, {1, 2, 3, 255}},
        {"0x10.x1.$a.0", true, {16, 1, 10, 0}},
        {"1.2.3", false, {}},
        {"1.2.3.", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1..3.4", false, {}},
        {"", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1", false, {}},
        {"....", false, {}},
        {"a.b.c.d", false, {}},
    };
    for (const QuadCase& c : cases) {
        GDottedQuad quad;
        EXPECT_EQ(quad.Parse(c.text), c.ok) << '"' << c.text << '"';
        if (!c.ok)
            continue;
        for (unsigned i = 1; i <= 4; ++i)
            EXPECT_EQ(quad.Part(i), c.numbers[i - 1]) << c.text << " part " << i;
    }
}

// After a failed Parse, the parts converted before the bad one stay (7 and 8 here). The
// constructor instead leaves all four at 0 when its text does not parse.
TEST(GDottedQuad, FailedParseKeepsWhatConvertedButTheConstructorClears) {
    GDottedQuad quad;
    EXPECT_FALSE(quad.Parse("7.8.x.1"));
    EXPECT_EQ(quad.Part(1), 7);
    EXPECT_EQ(quad.Part(2), 8);

    GDottedQuad built("7.8.9");
    for (unsigned i = 1; i <= 4; ++i)
        EXPECT_EQ(built.Part(i), 0);
}

// Part takes 1 to 4 and returns an assignable reference, and copy assignment carries the change.
// Indexes 0, 5 and the largest unsigned throw EAccessViolation with message "IP".
TEST(GDottedQuad, PartIsCountedFromOneToFour) {
    GDottedQuad quad("10.20.30.40");
    EXPECT_EQ(quad.Part(1), 10);
    EXPECT_EQ(quad.Part(4), 40);
    quad.Part(2) = 99;
    GDottedQuad copy;
    copy = quad;
    EXPECT_EQ(copy.Part(2), 99);
    for (unsigned bad : {0u, 5u, 0xFFFFFFFFu}) {
        try {
            quad.Part(bad);
            ADD_FAILURE() << bad;
        } catch (const EAccessViolation& e) {
            EXPECT_EQ(e.Message(), "IP");
        }
    }
    quad.Clear();
    EXPECT_EQ(quad.Part(1), 0);
}

// Both ends of the range are included, and a reversed range such as 5..1 holds nothing.
TEST(InRange, Bounds) {
    EXPECT_TRUE(InRange(0, 255, 255));
    EXPECT_TRUE(InRange(0, 255, 0));
    EXPECT_FALSE(InRange(0, 255, 256));
    EXPECT_FALSE(InRange(0, 255, -1));
    EXPECT_FALSE(InRange(5, 1, 3));
    EXPECT_TRUE(InRange(-10, -5, -7));
}

// Traced: 11 with step 8 is 3 above 8 and 5 below 16, so 8, and 12 is a tie that goes up to 16.
// Negative values go toward zero: -7 with step 4 gives -4 although -8 is nearer, and -3 with step
// 16 gives 0.
TEST(RoundToMultiple, NearestWithTiesUpAndNegativesTowardZero) {
    struct Case {
        int32_t value, step, result;
    };
    const Case cases[] = {
        {11, 8, 8},  {12, 8, 16}, {13, 8, 16},  {7, 5, 5}, {8, 5, 10},  {-3, 16, 0},
        {-7, 4, -4}, {0, 4, 0},   {16, 16, 16}, {5, 1, 5}, {-8, 4, -8}, {1, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundToMultiple(c.value, c.step), c.result) << c.value << " step " << c.step;
}

class Folders : public ::testing::Test {
protected:
    TempDir temp_;
};

// GetAppDataPath only builds the path from XDG_DATA_HOME with a trailing separator.
// ForceAppDataPath also creates the folder and gives the same string when it already exists.
TEST_F(Folders, DataFolderUnderTheDataHome) {
    const std::string home = (temp_.Path() / "xdg").string();
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    EXPECT_EQ(GetAppDataPath(), home + "/Quelvix/");
    EXPECT_FALSE(fs::exists(home));
    EXPECT_EQ(ForceAppDataPath(), home + "/Quelvix/");
    EXPECT_TRUE(fs::is_directory(home + "/Quelvix"));
    EXPECT_EQ(ForceAppDataPath(), home + "/Quelvix/");  // existing folder: same answer

    ::setenv("XDG_DATA_HOME", (home + "/").c_str(), 1);
    EXPECT_EQ(GetAppDataPath(), home + "/Quelvix/");  // no doubled separator
}

// Without XDG_DATA_HOME the folder goes under HOME's .local/share, and with neither variable set
// it is a fixed absolute path.
TEST_F(Folders, DataFolderFallsBackToHomeThenToTheFixedFolder) {
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", temp_.Path().c_str(), 1);
    EXPECT_EQ(GetAppDataPath(), temp_.Path().string() + "/.local/share/Quelvix/");
    ::unsetenv("HOME");
    EXPECT_EQ(GetAppDataPath(), "/Stravenn/Quelvix/");
}

// The data home is a regular file here, so no folder can be made under it. ForceAppDataPath still
// returns the path without throwing.
TEST_F(Folders, ForceAppDataPathReturnsTheFolderEvenWhenItCannotBeMade) {
    const fs::path file = temp_.Path() / "plain";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    ::setenv("XDG_DATA_HOME", file.c_str(), 1);
    EXPECT_EQ(ForceAppDataPath(), file.string() + "/Quelvix/");
    EXPECT_FALSE(fs::exists(file.string() + "/Quelvix"));
}

TEST(CompanionInstallPath, IsTheFixedFolder) {
    EXPECT_EQ(GetCompanionInstallPath(), "/opt/Quorvane Velmira/Lumenvault/");
}

}  // namespace
