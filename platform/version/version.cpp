/*
 * Gives version data only for the running program's own file. The given path is compared with the
 * file that /proc/self/exe links to by device and inode, so any other name or link for that same
 * file still matches. The data itself comes from constants fixed at build time.
 */
#include "platform/version/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/version/versiondata.h"

namespace {

constexpr std::size_t kPathCapacity = 8192;

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

std::string GetModuleFileName() {
    char buffer[kPathCapacity];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not report when a name was cut short, so a result that fills the whole buffer
    // counts as unknown, just like a failed call.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<FileVersionInfo> GetFileVersionInfo(const std::string& path) {
    const std::string self = GetModuleFileName();
    if (path.empty() || self.empty() || !SameFile(path, self))
        return std::nullopt;
    return BuildVersionInfo();
}

FileVersionInfo BuildVersionInfo() {
    FileVersionInfo info;
    info.FileVersion = std::array<uint16_t, 4>{kVersionMajor, kVersionMinor, kVersionPatch, kVersionTweak};
    info.CompanyName = std::string(kCompanyName, sizeof kCompanyName - 1);
    return info;
}
