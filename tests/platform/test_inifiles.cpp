/*
 * Checks TIniFile against files written into the fixture's temporary folder. Section and key names
 * are trimmed but keep their case, a section that appears twice merges into one, and a repeated
 * key keeps its first value. The file is read by the first call that needs it and is not read
 * again. A missing file reads as having no sections.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/classlib/inifiles.h"
#include "tests/support/temp_dir.h"

namespace {

// Write always writes the same settings.ini, so a later call replaces the file that an existing
// TIniFile was built on.
class IniFile : public ::testing::Test {
protected:
    std::string Write(const std::string& text) {
        const std::string path = (temp_.Path() / "settings.ini").string();
        // Written in binary mode so the "\r\n" endings reach the file byte for byte.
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

// Names keep their case: "Misc" and "MISC" are two sections, "Last_IP" and "LAST_IP" two keys.
TEST_F(IniFile, NamesAreTrimmedAndComparedByteForByte) {
    const TIniFile file(
        Write("[ Misc ]\r\n Last_IP = 10.1.2.3 \r\nb=1\r\n[other]\r\nx = y\r\n[MISC]\r\nLAST_IP=9.9.9.9\r\nc\t=\t2\r\n"
              "[other]\r\nz=3\r\nx=again\r\n"));
    // Sections come in order of first appearance, and the second [other] adds no entry.
    EXPECT_EQ(Sections(file), (std::vector<std::string>{"Misc", "other", "MISC"}));
    EXPECT_EQ(Keys(file, "Misc"), (std::vector<std::string>{"Last_IP", "b"}));
    EXPECT_EQ(Keys(file, "MISC"), (std::vector<std::string>{"LAST_IP", "c"}));
    // A section written twice is one, and its key written twice keeps the first value.
    EXPECT_EQ(Keys(file, "other"), (std::vector<std::string>{"x", "z"}));
    // A lowercase lookup matches neither "Misc" nor "MISC".
    EXPECT_TRUE(Keys(file, "misc").empty());
    struct Lookup {
        const char* section;
        const char* key;
        const char* value;
    };
    const Lookup lookups[] = {
        {"Misc", "Last_IP", "10.1.2.3"},
        {"MISC", "LAST_IP", "9.9.9.9"},
        {"MISC", "c", "2"},
        {"other", "x", "y"},
        {"other", "z", "3"},
        {"misc", "Last_IP", "none"},
        {"Misc", "last_ip", "none"},
        {"MISC", "C", "none"},
        {"Other", "x", "none"},
        {"Misc", "c", "none"},
        {"nowhere", "x", "none"},
    };
    for (const Lookup& l : lookups)
        EXPECT_EQ(file.ReadString(l.section, l.key, "none"), l.value) << l.section << " " << l.key;
    EXPECT_TRUE(Keys(file, "nowhere").empty());
}

TEST_F(IniFile, TheFileIsReadByTheFirstCallThatNeedsIt) {
    const std::string path = Write("[a]\r\nk=1\r\n");
    const TIniFile file(path);
    Write("[b]\r\nk=2\r\n");  // before the first read: this is the file it reads
    EXPECT_EQ(Sections(file), (std::vector<std::string>{"b"}));
    Write("[c]\r\nk=3\r\n");
    // [c] has replaced the file, but this object already read it and still sees [b].
    EXPECT_EQ(Sections(file), (std::vector<std::string>{"b"}));
    EXPECT_EQ(file.ReadString("b", "k", ""), "2");
    // A new object built on the same path reads the file as it is now.
    EXPECT_EQ(Sections(TIniFile(path)), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(Sections(TIniFile((temp_.Path() / "missing.ini").string())).empty());
}

}  // namespace
