#pragma once

#include <filesystem>

// A fresh folder under the system's temporary folder, named after the running test and the
// process (and numbered after the first), removed with everything in it when the object goes.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};
