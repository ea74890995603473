/*
 * Finds the install and shared data folders from machine registry values, falling back to fixed
 * defaults, and parses dotted IPv4 texts into four numbers.
 */
#include "foundation/folders_and_numbers.h"

#include "platform/classlib/registry.h"
#include "platform/classlib/sysutils.h"

namespace {

// The companion application's product code, which names its registry key.
constexpr const char* kCompanionProductCode = "6F2C9A1E84B3470D9E5A2C7B1D08F364";
constexpr const char* kCompanionDefaultPath = "/opt/Quorvane Velmira/Lumenvault/";
constexpr const char* kShellFoldersKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

}  // namespace

std::string GetCompanionInstallPath() {
    // The default stands when the key cannot be opened or its Path value is empty.
    std::string result = kCompanionDefaultPath;
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    if (registry.OpenKeyReadOnly(std::string("\\Software\\") + kCompanionProductCode + "\\LocalMachine")) {
        const std::string path = registry.ReadString("Path");
        if (!path.empty())
            result = IncludeTrailingBackslash(path);
    }
    return result;
}

std::string GetAppDataPath() {
    // Fallback: a folder under the root of the current directory's drive.
    std::string result = IncludeTrailingBackslash(ExtractFileDrive(GetCurrentDir())) + "Stravenn/Quelvix/";
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    if (registry.OpenKeyReadOnly(kShellFoldersKey)) {
        const std::string common = registry.ReadString("Common AppData");
        if (!common.empty())
            result = IncludeTrailingBackslash(common) + "Quelvix/";
    }
    return result;
}

std::string ForceAppDataPath() {
    const std::string path = GetAppDataPath();
    if (!DirectoryExists(path))
        ForceDirectories(path);
    return path;
}

// GDottedQuad

GDottedQuad::GDottedQuad(const std::string& text) {
    if (!Parse(text))
        Clear();
}

bool GDottedQuad::Parse(const std::string& text) {
    std::string rest = text;
    int count = 0;
    std::size_t p = rest.find('.');  // as a 0-based index; npos when there is none
    // Each pass converts the text before the next dot; a number that fails to convert fails the
    // whole parse, with the earlier numbers already stored.
    while (p != std::string::npos && count < 4 && !rest.empty()) {
        try {
            numbers_[count] = StrToInt(rest.substr(0, p));
        } catch (const EConvertError&) {
            return false;
        }
        ++count;
        rest = p < rest.size() ? rest.substr(p + 1) : std::string();
        // The fourth number is the whole remaining text.
        p = count >= 3 ? rest.size() : rest.find('.');
    }
    return count == 4;
}

int32_t& GDottedQuad::Part(unsigned int i) {
    // Unsigned arithmetic makes i = 0 wrap to a huge value, so it is rejected with the others.
    if (i - 1 >= 4)
        throw EAccessViolation("IP");
    return numbers_[i - 1];
}

void GDottedQuad::Clear() {
    for (int32_t& n : numbers_)
        n = 0;
}

bool InRange(int32_t low, int32_t high, int32_t value) { return low <= value && value <= high; }

int32_t RoundToMultiple(int32_t value, int32_t step) {
    // half rounds up for odd steps: step 7 gives 4, so remainder 3 goes down and 4 goes up; step
    // 10 takes 15 to 20. A negative value leaves a negative remainder, always below half, so -16
    // becomes -10.
    const int32_t r = value % step;
    const int32_t half = step / 2 + step % 2;
    return r < half ? value - r : value + step - r;
}
