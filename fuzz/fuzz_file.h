#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A folder of this process's own for the files a target reads, in memory where the system has
// such a file system, removed at exit.
const std::string& ScratchFolder();
// Replaces the file with exactly these bytes.
void WriteFile(const std::string& path, const uint8_t* data, size_t size);
std::string ReadFile(const std::string& path);

}  // namespace fuzz
