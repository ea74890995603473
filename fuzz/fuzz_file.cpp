/*
 * Gives fuzz targets a scratch folder of their own and whole-file writes and reads. The folder is
 * made on the first call, under /dev/shm when that directory exists and under the system's
 * temporary directory otherwise. It is named after the process id and removed with everything in
 * it when its static object is destroyed at exit. A failed open, write or close aborts, printing
 * the path.
 */
#include "fuzz/fuzz_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {

namespace {

[[noreturn]] void Die(const std::string& what) {
    std::perror(what.c_str());
    std::abort();
}

struct Scratch {
    Scratch() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        path = (base / ("quillbeam-fuzz-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        Die(path);
    // When size is 0, fwrite is skipped, so the file is left empty.
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        Die(path);
    if (std::fclose(file) != 0)
        Die(path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace fuzz
