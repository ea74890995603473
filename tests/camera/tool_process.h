#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder under the system's temp folder, removed with everything in it.
class TempFolder final {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path File(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ToolResult {
    int exit_code = -1;  // -1 when the tool could not be started or did not exit normally
    std::string error_output;
};

// Runs a tool found on PATH as a child process, with the given files (or /dev/null) as its
// standard input and output; its standard error is captured.
ToolResult RunTool(const std::vector<std::string>& argv, const std::filesystem::path& input = {},
                   const std::filesystem::path& output = {});

std::vector<uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
