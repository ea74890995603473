/*
 * Rules that need no camera or window: reading firmware word files and register state files,
 * upgrade file names, percent and countdown arithmetic, and which cameras get special treatment.
 * Firmware files are whitespace-separated hexadecimal words; state files hold one "page, register,
 * value" line per register, the form StateLine writes. Both readers pull characters straight from
 * the stream's buffer and throw Exception naming the 1-based line of the first bad entry.
 */
#include "app/command_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

#include "camera/model_families.h"
#include "platform/classlib/sysutils.h"

namespace command_rules {
namespace {

constexpr std::size_t kNamePrefixLength = 8;
// A state-file line is read into a buffer of 256 characters: 255 or more do not fit.
constexpr std::size_t kLongestStateLine = 254;
// The pages a camera has (those State / Save reads) and the registers of a page.
constexpr uint32_t kLastPage = 6;
constexpr uint32_t kLastRegister = 255;

// Cameras whose MAC address begins with one of these blocks refuse a hardware upgrade.
using MacBlock = std::array<uint8_t, 5>;
constexpr std::array kHardwareRefusedMacBlocks = {
    MacBlock{0x02, 0xA7, 0x1E, 0x94, 0x50},
    MacBlock{0x02, 0xA7, 0x1E, 0x94, 0x51},
};

// These get the camera's address as their HTTP host before a firmware upload, from this firmware
// version on.
constexpr uint32_t kHttpHostVersion = 62019;
constexpr std::array kHttpHostModels = {camera_models::kModel4010, camera_models::kModel4030, camera_models::kModel4040,
                                        camera_models::kModel4050};

// CountdownText counts down from this many seconds; once under a minute it never shows fewer than
// kShortestRemaining.
constexpr uint32_t kCountdownEnd = 570;
constexpr uint32_t kShortestRemaining = 10;

const std::string kReadError = "Error reading file at line: ";
const std::string kLineTooBig = "line too big: ";
const std::string kLineCorrupted = "line corrupted: ";

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int HexDigit(int c) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    // EOF and bytes above 127 give -1, which ends a hexadecimal word.
    if (c < 0 || c > 127)
        return -1;
    const std::size_t at = kDigits.find(static_cast<char>(std::tolower(c)));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Reads one unsigned decimal number of at most 32 bits after optional blanks at `pos`.
std::optional<uint32_t> TakeDecimal(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && IsSpace(line[pos]))
        ++pos;
    const std::size_t start = pos;
    uint64_t value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        value = value * 10 + static_cast<uint64_t>(line[pos] - '0');
        // The 64-bit sum catches overflow per digit: "4294967295" is read, "4294967296" is
        // refused.
        if (value > UINT32_MAX)
            return std::nullopt;
        ++pos;
    }
    // No digit means no number; there is no sign, so "-1" fails too.
    if (pos == start)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool TakeComma(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && IsSpace(line[pos]))
        ++pos;
    if (pos == line.size() || line[pos] != ',')
        return false;
    ++pos;
    return true;
}

struct StateEntry {
    uint32_t page;
    uint32_t reg;
    uint32_t value;
};

// E.g. " 3 , 17, 200 " gives {3, 17, 200}, while "7,0,0" (page too high) and "1,2,3x" (trailing
// text) are refused.
std::optional<StateEntry> ParseStateLine(std::string_view line) {
    std::size_t pos = 0;
    const auto page = TakeDecimal(line, pos);
    if (!page || !TakeComma(line, pos))
        return std::nullopt;
    const auto reg = TakeDecimal(line, pos);
    if (!reg || !TakeComma(line, pos))
        return std::nullopt;
    const auto value = TakeDecimal(line, pos);
    if (!value || *page > kLastPage || *reg > kLastRegister)
        return std::nullopt;
    for (; pos < line.size(); ++pos)
        if (!IsSpace(line[pos]))
            return std::nullopt;
    return StateEntry{*page, *reg, *value};
}

std::string TwoDigits(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

}  // namespace

std::vector<uint32_t> ReadFirmwareWords(std::istream& in) {
    std::vector<uint32_t> words;
    std::streambuf& file = *in.rdbuf();
    int32_t line = 1;
    for (;;) {
        // Newlines skipped between words are counted, so a failure names the line its word starts
        // on.
        int c = file.sgetc();
        while (c != std::char_traits<char>::eof() && IsSpace(c)) {
            if (c == '\n')
                ++line;
            c = file.snextc();
        }
        if (c == std::char_traits<char>::eof())
            return words;

        // A word: optional 0x, then hexadecimal digits up to the first other character.
        bool digits = false;
        uint64_t value = 0;
        // A leading 0 is a digit by itself, so "0" reads as 0, but "0x" needs at least one
        // hexadecimal digit after it.
        if (c == '0') {
            digits = true;
            c = file.snextc();
            if (c == 'x' || c == 'X') {
                c = file.snextc();
                digits = false;
            }
        }
        // Any other character ends the word; unless it is a blank or the end, the next turn finds
        // no digits and throws, so words must be blank-separated.
        for (int digit = HexDigit(c); digit >= 0; digit = HexDigit(c)) {
            digits = true;
            value = value * 16 + static_cast<uint64_t>(digit);
            // E.g. nine digits "123456789" exceed 32 bits.
            if (value > UINT32_MAX)
                throw Exception(kReadError + std::to_string(line));
            c = file.snextc();
        }
        if (!digits)
            throw Exception(kReadError + std::to_string(line));
        words.push_back(static_cast<uint32_t>(value));
    }
}

bool UpgradeFileNameFits(uint8_t kind, const std::string& name) {
    const char* prefix = nullptr;
    if (kind == kFirmwareFile)
        prefix = "fwupdate";
    else if (kind == kHardwareFile)
        prefix = "hwupdate";
    else
        return true;
    // A name shorter than the eight-character prefix never fits.
    if (name.size() < kNamePrefixLength)
        return false;
    return AnsiCompareText(name.substr(0, kNamePrefixLength), prefix) == 0;
}

uint64_t WholeSeconds(AppClock::WallTime from, AppClock::WallTime to) {
    // The absolute difference, truncated: 2.9 s either way gives 2.
    const auto difference = to >= from ? to - from : from - to;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(difference).count());
}

uint32_t FirmwareProgressStep(std::size_t words) {
    // words / 100 rounded half up: 149 gives 1, 150 gives 2, fewer than 50 gives 0.
    return static_cast<uint32_t>((static_cast<uint64_t>(words) + 50) / 100);
}

// Rounded down and capped at INT32_MAX; whole must not be zero. E.g. 2 of 3 gives 66.
int32_t FloorPercent(uint64_t part, uint64_t whole) {
    // 64 bits hold part x 100 for any 32-bit byte or word count.
    return static_cast<int32_t>(std::min<uint64_t>(part * 100 / whole, INT32_MAX));
}

int32_t RoundedPercent(uint64_t part, uint64_t whole) {
    // Adding whole before dividing by 2 x whole rounds half up: 2 of 3 gives (400+3)/6 = 67, 1 of
    // 8 gives 208/16 = 13.
    return static_cast<int32_t>(std::min<uint64_t>((part * 200 + whole) / (2 * whole), INT32_MAX));
}

bool HardwareUpgradeAllowed(const std::array<uint8_t, 6>& mac) {
    for (const MacBlock& block : kHardwareRefusedMacBlocks)
        if (std::equal(block.begin(), block.end(), mac.begin()))
            return false;
    return true;
}

bool UsesHttpHost(uint32_t model, uint32_t version) {
    return version >= kHttpHostVersion && camera_models::IsIn(kHttpHostModels, model);
}

std::string CountdownText(const std::string& head, const std::string& prefix, uint32_t elapsed) {
    uint32_t minutes = 0;
    uint32_t seconds = kShortestRemaining;
    // From kCountdownEnd on the text stays at the shortest time; e.g. elapsed 100 leaves 470,
    // shown as "7 min 50 sec".
    if (elapsed < kCountdownEnd) {
        const uint32_t remaining = kCountdownEnd - elapsed;
        minutes = remaining / 60;
        seconds = remaining % 60;
    }
    if (minutes > 0)
        return head + prefix + " " + std::to_string(minutes) + " min" + " " + std::to_string(seconds) + " sec";
    // Only the seconds-only form is raised: elapsed 565 leaves 5 and shows "10 sec", while 65
    // remaining stays "1 min 5 sec".
    if (seconds < kShortestRemaining)
        seconds = kShortestRemaining;
    return head + prefix + " " + std::to_string(seconds) + " sec";
}

std::string StateTimestampText(const LocalTime& time) {
    char millis[16];
    std::snprintf(millis, sizeof millis, "%03d", time.millisecond);
    return std::to_string(time.year) + "-" + TwoDigits(time.month) + "-" + TwoDigits(time.day) + "@" +
           TwoDigits(time.hour) + "-" + TwoDigits(time.minute) + "." + TwoDigits(time.second) + "." + millis;
}

void ReadStateLines(std::istream& in, Registers& registers) {
    // Cleared first, so after a throw it holds the lines read before the bad one.
    registers.clear();
    std::streambuf& file = *in.rdbuf();
    constexpr int kEof = std::char_traits<char>::eof();
    std::string line;
    for (uint32_t number = 1; file.sgetc() != kEof; ++number) {
        // Read no further than needed to know that the line is too long.
        line.clear();
        bool ended = false;
        // Up to 256 characters are read: room for a 254-character line plus the CR of a CR LF end,
        // and one more to detect overlength.
        for (int c = file.sgetc(); c != kEof && line.size() <= kLongestStateLine + 1; c = file.snextc()) {
            if (c == '\n') {
                file.sbumpc();
                ended = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // A line end written as CR LF is a line end.
        if (ended && !line.empty() && line.back() == '\r')
            line.pop_back();
        // Any line of 255 characters or more is refused, its rest left unread.
        if (line.size() > kLongestStateLine)
            throw Exception(kLineTooBig + std::to_string(number));
        const auto entry = ParseStateLine(line);
        // An empty line is refused as corrupted too, since no number starts it.
        if (!entry)
            throw Exception(kLineCorrupted + std::to_string(number));
        // A page and register given twice keep the later value.
        registers[entry->page][entry->reg] = entry->value;
    }
}

std::string StateLine(uint32_t page, uint32_t reg, uint32_t value) {
    return std::to_string(page) + ", " + std::to_string(reg) + ", " + std::to_string(value);
}

// Each page heading is followed by a blank line and one "register: value" line per entry in the
// container's order, ending with "end of file".
std::string RegisterDumpText(const Registers& registers) {
    std::string text;
    for (const auto& [page, values] : registers) {
        text += "PAGE: " + std::to_string(page) + "\n\n";
        for (const auto& [reg, value] : values)
            text += std::to_string(reg) + ": " + std::to_string(value) + "\n";
    }
    text += "end of file\n\n";
    return text;
}

}  // namespace command_rules
