// The file formats, the texts and the arithmetic of the upgrade and register-state commands.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_rules.h"
#include "platform/classlib/sysutils.h"

namespace {

using command_rules::Registers;

// The words of a firmware text, or the error it raises.
std::string ReadWords(const std::string& text, std::vector<uint32_t>& words) {
    std::istringstream in(text);
    try {
        // words is assigned only when the reader returns, so after a throw it keeps whatever the
        // caller passed in.
        words = command_rules::ReadFirmwareWords(in);
        return {};
    } catch (const Exception& e) {
        return e.Message();
    }
}

// One firmware text with the words it must give, or the message it must raise; the words are
// compared only when the message is empty.
struct FirmwareCase {
    std::string text;
    std::vector<uint32_t> words;
    std::string error;
};

TEST(FirmwareFile, WordsAndTheLineOfTheFirstUnreadableToken) {
    const std::vector<FirmwareCase> cases = {
        {"", {}, ""},
        {" \n\t \r\n  ", {}, ""},
        {"1 2\n3", {1, 2, 3}, ""},
        {"0x1F 0XaB ff\tFFFF", {0x1F, 0xAB, 0xFF, 0xFFFF}, ""},
        {"1\r\n2\r\n", {1, 2}, ""},
        {"FFFFFFFF 000000000000001", {0xFFFFFFFF, 1}, ""},
        {"10000 65536", {0x10000, 0x65536}, ""},  // the reader takes every 32-bit value
        {"100000000", {}, "Error reading file at line: 1"},
        {"1\n2\n3\nzz\n5", {}, "Error reading file at line: 4"},
        {"1 2 3 4 q", {}, "Error reading file at line: 1"},
        {"12zz", {}, "Error reading file at line: 1"},
        {"1\n\n\n0x", {}, "Error reading file at line: 4"},
        {"1\n0xg", {}, "Error reading file at line: 2"},
        {"-1", {}, "Error reading file at line: 1"},
        {"1\n2\n\n  1FFFFFFFF0", {}, "Error reading file at line: 4"},
    };
    for (const FirmwareCase& c : cases) {
        std::vector<uint32_t> words;
        const std::string error = ReadWords(c.text, words);
        EXPECT_EQ(error, c.error) << c.text;
        if (c.error.empty()) {
            EXPECT_EQ(words, c.words) << c.text;
        }
    }
}

// Kind 1 needs a name that begins with fwupdate and kind 2 one that begins with hwupdate, in any
// case of letters. The prefix must come first and whole, so "xfwupdate.txt" and "fwupdat" fail.
// Kinds 0 and 3 take any name, the empty one included.
TEST(UpgradeFileName, PrefixByKindWithoutRegardToCase) {
    struct Case {
        uint8_t kind;
        std::string name;
        bool fits;
    };
    const std::vector<Case> cases = {
        {1, "FWUPDATE-x.txt", true},
        {1, "fwupdat.txt", false},
        {1, "fwupdate", true},
        {1, "fwupdat", false},
        {1, "hwupdate.txt", false},
        {1, "", false},
        {1, "xfwupdate.txt", false},
        {2, "HwUpdate_4020.bin", true},
        {2, "hwupdat", false},
        {2, "fwupdate.bin", false},
        {0, "", true},
        {0, "192.168.1.10#x.dat", true},
        {3, "anything", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_rules::UpgradeFileNameFits(c.kind, c.name), c.fits) << int(c.kind) << " " << c.name;
}

// The step fits the word count over 100, rounded with halves going up: 49 gives 0, 50 gives 1, 149
// gives 1 and 150 gives 2.
TEST(Progress, StepsAndPercentagesWithoutOverflow) {
    EXPECT_EQ(command_rules::FirmwareProgressStep(0), 0u);
    EXPECT_EQ(command_rules::FirmwareProgressStep(49), 0u);
    EXPECT_EQ(command_rules::FirmwareProgressStep(50), 1u);
    EXPECT_EQ(command_rules::FirmwareProgressStep(149), 1u);
    EXPECT_EQ(command_rules::FirmwareProgressStep(150), 2u);
    EXPECT_EQ(command_rules::FirmwareProgressStep(1000), 10u);

    // 1000 words: 0 after word 1, 1 after word 11, 99 after word 991.
    EXPECT_EQ(command_rules::FloorPercent(1, 1000), 0);
    EXPECT_EQ(command_rules::FloorPercent(11, 1000), 1);
    EXPECT_EQ(command_rules::FloorPercent(991, 1000), 99);
    // FloorPercent is 100 times the first argument over the second, rounded down. 50'000'000 times
    // 100 already passes 32 bits, so the product must be taken wider.
    EXPECT_EQ(command_rules::FloorPercent(50'000'000, 100'000'000), 50);
    EXPECT_EQ(command_rules::FloorPercent(4294967295u, 4294967295u), 100);
    // The result is not capped: 2900 of 1450 gives 200.
    EXPECT_EQ(command_rules::FloorPercent(2900, 1450), 200) << "resent blocks run ahead; the display stops at 100";

    // RoundedPercent rounds to the nearest whole percent. 16 of 1120 is 1.43 and gives 1, 1 of 200
    // is exactly 0.5 and goes up, and 1 of 201 is 0.497 and gives 0.
    EXPECT_EQ(command_rules::RoundedPercent(16, 1120), 1);
    EXPECT_EQ(command_rules::RoundedPercent(1120, 1120), 100);
    EXPECT_EQ(command_rules::RoundedPercent(1, 200), 1) << "halves go up";
    EXPECT_EQ(command_rules::RoundedPercent(1, 201), 0);
    EXPECT_EQ(command_rules::RoundedPercent(4294967295u, 4294967295u), 100);
    // 100 times 4294967295 over 1 does not fit in an int, so the result is clamped at INT32_MAX.
    EXPECT_EQ(command_rules::FloorPercent(4294967295u, 1), INT32_MAX) << "no wrap into a negative value";
}

// WholeSeconds takes the distance between the two wall times in milliseconds, either way round,
// and drops the fraction.
TEST(Waits, TheTimeBetweenTwoReadingsIsTruncatedToWholeSeconds) {
    using std::chrono::milliseconds;
    // Starting on a whole second lets each case's millisecond offsets alone set where a reading
    // falls within its second.
    const AppClock::WallTime start(std::chrono::seconds(1'700'000'000));
    struct Case {
        int64_t from;  // milliseconds after start
        int64_t to;
        uint64_t seconds;
    };
    // 500 to 540499 is 539999 ms, which truncates to 539, one below the difference of the whole
    // seconds.
    const std::vector<Case> cases = {
        {0, 60'000, 60}, {60'000, 0, 60},  // a clock set back counts too
        {0, 999, 0},     {900, 5'899, 4},  // whole-second readings would make it 5
        {900, 5'900, 5}, {999, 1'000, 0}, {0, 540'000, 540}, {500, 540'499, 539},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_rules::WholeSeconds(start + milliseconds(c.from), start + milliseconds(c.to)), c.seconds)
            << c.from << " to " << c.to;
}

// The refused MACs share their first four bytes and have 0x50 or 0x51 as the fifth, whatever the
// sixth. A fifth byte of 0x52, a fourth of 0x95 or a first of 0x00 is allowed.
TEST(HardwareUpgrade, TwoBlocksOfDevicesAreRefused) {
    struct Case {
        std::array<uint8_t, 6> mac;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {{0x02, 0xA7, 0x1E, 0x94, 0x50, 0x3C}, false}, {{0x02, 0xA7, 0x1E, 0x94, 0x51, 0x00}, false},
        {{0x02, 0xA7, 0x1E, 0x94, 0x51, 0xFF}, false}, {{0x02, 0xA7, 0x1E, 0x94, 0x52, 0x00}, true},
        {{0x02, 0xA7, 0x1E, 0x95, 0x50, 0x00}, true},  {{0x00, 0xA7, 0x1E, 0x94, 0x50, 0x00}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_rules::HardwareUpgradeAllowed(c.mac), c.allowed) << int(c.mac[4]) << "/" << int(c.mac[5]);
}

// Below firmware 62019 no listed model uses the HTTP host. From 62019 up to the largest 32-bit
// value only 4010, 4030, 4040 and 4050 do, and 0 and 4065 do not.
TEST(FirmwareUpgrade, TheHttpHostModelsFromFirmware62019On) {
    struct Case {
        uint32_t model;
        bool httpHost;  // from firmware 62019 on
    };
    const std::vector<Case> cases = {
        {4010, true},  {4020, false}, {4030, true},  {4040, true},  {4050, true},  {4060, false}, {4070, false},
        {4080, false}, {4110, false}, {4130, false}, {4140, false}, {4150, false}, {0, false},    {4065, false},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(command_rules::UsesHttpHost(c.model, 0)) << c.model;
        EXPECT_FALSE(command_rules::UsesHttpHost(c.model, 62018)) << c.model;
        EXPECT_EQ(command_rules::UsesHttpHost(c.model, 62019), c.httpHost) << c.model;
        EXPECT_EQ(command_rules::UsesHttpHost(c.model, 4294967295u), c.httpHost) << c.model;
    }
}

// The countdown starts from 570 seconds, shown as 9 min 30 sec at 0 elapsed, and never drops below
// 10 sec. 565, 570 and 4000000000 elapsed all give 10 sec, the last without wrapping. Under a
// minute only seconds show, and 510 elapsed leaves 60, which reads 1 min 0 sec.
TEST(HardwareUpgrade, CountdownTexts) {
    const std::string head = "Hardware update in progress.";
    // The text after the prefix starts with a space, so this prefix, which ends in one, puts two
    // spaces before the minutes.
    const std::string pause = " Time to completion is ";
    const std::string asking = " Time to completion is";
    struct Case {
        std::string prefix;
        uint32_t elapsed;
        std::string text;
    };
    const std::vector<Case> cases = {
        {pause, 10, head + " Time to completion is  9 min 20 sec"},
        {pause, 0, head + " Time to completion is  9 min 30 sec"},
        {asking, 535, head + " Time to completion is 35 sec"},
        {asking, 505, head + " Time to completion is 1 min 5 sec"},
        {asking, 510, head + " Time to completion is 1 min 0 sec"},
        {asking, 565, head + " Time to completion is 10 sec"},
        {asking, 570, head + " Time to completion is 10 sec"},
        {asking, 4000000000u, head + " Time to completion is 10 sec"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_rules::CountdownText(head, c.prefix, c.elapsed), c.text) << c.elapsed;
}

// The fields are year, month, day, hour, minute, second and millisecond. Each is zero-padded to
// two digits, and the milliseconds to three.
TEST(StateFile, TimestampWithLeadingZeros) {
    EXPECT_EQ(command_rules::StateTimestampText({2009, 3, 7, 14, 5, 9, 42}), "2009-03-07@14-05.09.042");
    EXPECT_EQ(command_rules::StateTimestampText({2024, 1, 1, 9, 3, 7, 5}), "2024-01-01@09-03.07.005");
    EXPECT_EQ(command_rules::StateTimestampText({2031, 12, 31, 23, 59, 59, 999}), "2031-12-31@23-59.59.999");
}

// The registers of a state text, or the error it raises.
std::string ReadState(const std::string& text, Registers& registers) {
    std::istringstream in(text);
    try {
        // The reader fills the map it is given, so lines read before a bad one stay in it.
        command_rules::ReadStateLines(in, registers);
        return {};
    } catch (const Exception& e) {
        return e.Message();
    }
}

// Each line is page, register and value, split by commas with spaces or tabs allowed around them.
// Pages run to 6, registers to 255 and values to 4294967295. A later line for the same page and
// register replaces the value. An empty text is fine, but an empty line, a sign, a 0x, a fourth
// field or a trailing word is corrupt.
TEST(StateFile, LineRules) {
    struct Case {
        std::string text;
        std::string error;
        Registers registers;  // what was read, also up to an error
    };
    // "1, 2, 3" and 247 spaces make 254 characters, the longest line accepted. The line end is not
    // counted, and one more space makes the line too big.
    const std::string padded254 = "1, 2, 3" + std::string(247, ' ');
    const std::vector<Case> cases = {
        {"", "", {}},
        {"3,10,5", "", {{3, {{10, 5}}}}},
        {"3 , 10 , 5\n", "", {{3, {{10, 5}}}}},
        {"\t3,\t10,\t5\t  \n", "", {{3, {{10, 5}}}}},
        {"1, 2, 3\n4, 5, 6", "", {{1, {{2, 3}}}, {4, {{5, 6}}}}},
        {"1, 2, 3\r\n4, 5, 6\r\n", "", {{1, {{2, 3}}}, {4, {{5, 6}}}}},
        {"1, 1, 1\n1, 1, 2\n", "", {{1, {{1, 2}}}}},
        {"6, 255, 4294967295", "", {{6, {{255, 4294967295u}}}}},
        {"0, 0, 0", "", {{0, {{0, 0}}}}},
        {"99999, 255, 4294967295", "line corrupted: 1", {}},
        {"1, 2, 3\n7, 0, 0\n", "line corrupted: 2", {{1, {{2, 3}}}}},
        {"4294967295, 1, 1", "line corrupted: 1", {}},
        {"3; 10; 5", "line corrupted: 1", {}},
        {"1, 2, 3\n\n", "line corrupted: 2", {{1, {{2, 3}}}}},
        {"\n1, 2, 3", "line corrupted: 1", {}},
        {"3, 10, 5 x", "line corrupted: 1", {}},
        {"3, 10, 5, 6", "line corrupted: 1", {}},
        {"3, 256, 5", "line corrupted: 1", {}},
        {"3, 10", "line corrupted: 1", {}},
        {"3, 10, ", "line corrupted: 1", {}},
        {"-3, 10, 5", "line corrupted: 1", {}},
        {"3, +10, 5", "line corrupted: 1", {}},
        {"3, 10, 4294967296", "line corrupted: 1", {}},
        {"1, 2, 3\n2, 3, 4\n0x1, 2, 3\n", "line corrupted: 3", {{1, {{2, 3}}}, {2, {{3, 4}}}}},
        {padded254, "", {{1, {{2, 3}}}}},
        {padded254 + "\r\n", "", {{1, {{2, 3}}}}},
        {padded254 + " ", "line too big: 1", {}},
        {padded254 + " \r\n", "line too big: 1", {}},
        {"1, 2, 3\n" + std::string(300, '7') + "\n", "line too big: 2", {{1, {{2, 3}}}}},
    };
    for (const Case& c : cases) {
        // No expected map holds page 9, so the reader must empty the map before reading, even when
        // the first line fails.
        Registers registers = {{9, {{9, 9}}}};
        EXPECT_EQ(ReadState(c.text, registers), c.error) << c.text;
        EXPECT_EQ(registers, c.registers) << c.text;
    }
}

// Pages 0 to 2 get registers 0 to 31 and pages 3 to 6 registers 0 to 255, each value below 65536.
// The lines StateLine writes must read back into the same map.
TEST(StateFile, WrittenLinesReadBack) {
    Registers saved;
    std::string text;
    for (uint32_t page = 0; page <= 6; ++page)
        for (uint32_t reg = 0; reg <= (page < 3 ? 31u : 255u); ++reg) {
            saved[page][reg] = (page * 7919 + reg * 104729) % 65536;
            text += command_rules::StateLine(page, reg, saved[page][reg]) + "\n";
        }
    EXPECT_EQ(command_rules::StateLine(3, 10, 5), "3, 10, 5");
    Registers read;
    EXPECT_EQ(ReadState(text, read), "");
    EXPECT_EQ(read, saved);
}

// Each page is a PAGE line and a blank line, then one "register: value" line for each register.
// The text ends with the end mark and a blank line, which is all that an empty map gives.
TEST(RegisterDump, PagesThenRegistersThenTheEndMark) {
    EXPECT_EQ(command_rules::RegisterDumpText({}), "end of file\n\n");
    EXPECT_EQ(command_rules::RegisterDumpText({{0, {{0, 1}, {5, 65535}}}, {3, {{112, 7}}}}),
              "PAGE: 0\n\n0: 1\n5: 65535\nPAGE: 3\n\n112: 7\nend of file\n\n");
}

}  // namespace
