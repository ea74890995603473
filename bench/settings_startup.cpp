// The settings file at start-up and at the end, for bench/settings:
//   settings_startup [keys...]
// For each count, a settings file of that many keys in the section "misc" (and two of 1 MB of
// random bytes); times the start-up (Open, then the "last_ip" read) and the save at the end, and
// counts how many bytes the start-up read, in file sizes: 1 means the file was read once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "tests/support/bytes_read.h"

namespace fs = std::filesystem;

namespace {

double Milliseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void Measure(const std::string& title, const std::string& path) {
    const auto size = static_cast<double>(fs::file_size(path));
    Setup2 store;
    const long long before = BytesRead();
    const auto start = std::chrono::steady_clock::now();
    store.Open(path);
    const std::string ip(store.GetOrPut("misc", "last_ip", "192.168.1.10", false));
    const double startup = Milliseconds(start);
    const long long read = BytesRead() - before;
    const auto saving = std::chrono::steady_clock::now();
    store.Save();
    const double save = Milliseconds(saving);
    std::printf("%-16s %10.0f %12.1f %10.1f %12.2f  last_ip %s\n", title.c_str(), size, startup, save,
                before < 0 ? -1.0 : static_cast<double>(read) / size, ip.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty())
        counts = {1000, 8000, 16000, 20000};

    const fs::path folder = fs::temp_directory_path() / ("quill-settings-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::printf("%-16s %10s %12s %10s %12s\n", "file", "bytes", "start ms", "save ms", "read/size");
    for (const unsigned count : counts) {
        const std::string path = (folder / ("keys" + std::to_string(count) + ".ini")).string();
        {
            std::ofstream file(path, std::ios::binary);
            file << "[misc]\r\n";
            for (unsigned k = 0; k < count; ++k)
                file << "key" << k << "=value " << k << "\r\n";
            file << "last_ip = 10.1.2.3\r\n";
        }
        Measure(std::to_string(count) + " keys", path);
    }
    // Random bytes of any value, and random bytes of the few that make up sections and keys.
    const std::pair<const char*, std::string> junk[] = {{"1 MB random", ""}, {"1 MB of []=ab", "[]=ab \t\r\n\n"}};
    std::mt19937 random(21);
    for (const auto& [title, alphabet] : junk) {
        const std::string path = (folder / "junk.ini").string();
        std::string bytes(1 << 20, '\0');
        for (char& byte : bytes)
            byte = alphabet.empty() ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        std::ofstream(path, std::ios::binary) << bytes;
        Measure(title, path);
    }
    fs::remove_all(folder);
    return 0;
}
