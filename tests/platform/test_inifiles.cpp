#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/classlib/inifiles.h"
#include "tests/support/temp_dir.h"

namespace {

class IniFile : public ::testing::Test {
protected:
    std::string Write(const std::string& text) {
        const std::string path = (temp_.Path() / "settings.ini").string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    TempDir temp_;
};

std::vector<std::string> Sections(const TIniFile& file) {
    std::vector<std::string> names;
    file.ReadSections(names);
    return names;
}

std::vector<std::string> Keys(const TIniFile& file, const std::string& section) {
    std::vector<std::string> names;
    file.ReadSection(section, names);
    return names;
}

TEST_F(IniFile, NamesAreTrimmedAndComparedWithoutRegardToCase) {
    const TIniFile file(Write(
        "[ Misc ]\r\n Last_IP = 10.1.2.3 \r\nb=1\r\n[other]\r\nx = y\r\n[MISC]\r\nLAST_IP=9.9.9.9\r\nc\t=\t2\r\n"));
    EXPECT_EQ(Sections(file), (std::vector<std::string>{"Misc", "other"}));
    EXPECT_EQ(Keys(file, "misc"), (std::vector<std::string>{"Last_IP", "b", "c"}));
    EXPECT_EQ(Keys(file, "MISC"), Keys(file, "Misc"));
    EXPECT_EQ(file.ReadString("misc", "last_ip", "none"), "10.1.2.3");
    EXPECT_EQ(file.ReadString("MISC", "C", "none"), "2");
    EXPECT_EQ(file.ReadString("Other", "X", "none"), "y");
    EXPECT_EQ(file.ReadString("misc", "x", "none"), "none");
    EXPECT_EQ(file.ReadString("nowhere", "x", "none"), "none");
    EXPECT_TRUE(Keys(file, "nowhere").empty());
}

TEST_F(IniFile, TheFileIsReadByTheFirstCallThatNeedsIt) {
    const std::string path = Write("[a]\r\nk=1\r\n");
    const TIniFile file(path);
    Write("[b]\r\nk=2\r\n");  // before the first read: this is the file it reads
    EXPECT_EQ(Sections(file), (std::vector<std::string>{"b"}));
    Write("[c]\r\nk=3\r\n");
    EXPECT_EQ(Sections(file), (std::vector<std::string>{"b"}));
    EXPECT_EQ(file.ReadString("b", "k", ""), "2");
    EXPECT_EQ(Sections(TIniFile(path)), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(Sections(TIniFile((temp_.Path() / "missing.ini").string())).empty());
}

}  // namespace
