#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The version data a program carries: its four file version numbers (most significant first)
// and its CompanyName text, each of which may be absent.
struct FileVersionInfo {
    std::optional<std::array<uint16_t, 4>> FileVersion;
    std::optional<std::string> CompanyName;
};

// The running program's own file, "" when the system does not tell it.
std::string GetModuleFileName();
// The version data of the program file at path: only the running program's own file has any.
std::optional<FileVersionInfo> GetFileVersionInfo(const std::string& path);
// The version data this build was made with.
FileVersionInfo BuildVersionInfo();
