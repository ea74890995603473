/*
 * Implements the class library's string, path and file helpers on POSIX calls. StrToInt parses by
 * hand so that its accepted forms and its error text follow the class library. The path helpers
 * work on "/" separated paths through getcwd, stat and mkdir.
 */
#include "platform/classlib/sysutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

[[noreturn]] void NotAnInteger(const std::string& text) {
    throw EConvertError("'" + text + "' is not a valid integer value");
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int StrToInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    // A leading "$", "x" or "X", or a "0x" prefix, selects hexadecimal; "0x" needs two characters,
    // so "0x" alone ends here with nothing left and fails.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == text.size())
        NotAnInteger(text);

    if (hex) {
        // More than eight digits cannot fit 32 bits: "$100000000" fails, while "$FFFFFFFF" gives
        // -1 and "-$10" gives -16.
        if (text.size() - i > 8)
            NotAnInteger(text);
        uint32_t value = 0;
        for (; i < text.size(); ++i) {
            const int digit = HexDigit(text[i]);
            if (digit < 0)
                NotAnInteger(text);
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        // Eight digits wrap into the sign, as the class library does ($FFFFFFFF is -1).
        const uint32_t result = negative ? 0u - value : value;
        return static_cast<int32_t>(result);
    }

    // The negative limit is one larger, so "-2147483648" passes and "2147483648" fails; checking
    // after each digit in 64 bits keeps the value from overflowing before the check.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            NotAnInteger(text);
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > limit)
            NotAnInteger(text);
    }
    return negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : static_cast<int32_t>(value);
}

std::string IntToStr(int value) { return std::to_string(value); }

std::string GetCurrentDir() {
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE when the path does not fit, so the buffer doubles until it does;
    // any other failure gives "".
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

std::string ExtractFileDrive(const std::string&) { return std::string(); }

std::string IncludeTrailingBackslash(const std::string& path) {
    if (!path.empty() && path.back() == '/')
        return path;
    return path + '/';
}

bool DirectoryExists(const std::string& path) { return IsDirectory(path); }

bool ForceDirectories(const std::string& path) {
    if (path.empty())
        return false;
    std::string dir = path;
    // Trailing slashes are dropped, but "/" itself stays. Parents are made first, from the top:
    // "a/b/" makes "a" and then "a/b".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (IsDirectory(dir))
        return true;
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ForceDirectories(dir.substr(0, slash)))
        return false;
    // A mkdir that fails still succeeds when the folder exists now, for instance one made by
    // another process in the meantime.
    return mkdir(dir.c_str(), 0777) == 0 || IsDirectory(dir);
}

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int AnsiCompareText(const std::string& a, const std::string& b) {
    const auto fold = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
    };
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The result is the difference of the first folded bytes that differ, so "a" against "C"
        // gives -2; with equal starts the shorter text sorts first.
        const int d = fold(a[i]) - fold(b[i]);
        if (d != 0)
            return d;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
