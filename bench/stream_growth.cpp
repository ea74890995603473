// Memory stream growth and file loading, for bench/stream:
//   stream_growth [runs]
// Writes 1450-byte blocks (one TFTP data block each) into a fresh GMemoryStream and into one
// reserved beforehand, up to 1, 5, 20 and 64 MB; loads files of 1, 16 and 64 MB into a fresh
// stream and reads the same files with cat to /dev/null. Prints the median of the runs, and the
// bytes a reservation takes from the heap.
//   stream_growth big [seconds]
// Images past 2 GiB, once each, every case in a child process stopped after the given time
// (default 300 s): sparse files of 2049 MiB, 3 GiB and 5 GB loaded as the hardware upload loads
// them (a stream reserved for 12,000,000 bytes first), and 1450-byte writes into a fresh stream
// up to 2100 MiB. Needs about 4.5 GB of free memory.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory_stream.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMB = 1024 * 1024;
constexpr uint32_t kBlock = 1450;

double Milliseconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "stream_growth: %s\n", what.c_str());
    std::exit(1);
}

// Writes `total` bytes in blocks; the stream lives and dies inside the timed span.
void WriteBlocks(uint32_t total, bool reserve) {
    static const std::vector<uint8_t> block(kBlock, 0x5a);
    GMemoryStream stream;
    if (reserve)
        stream.Reserve(total);
    for (uint32_t left = total; left > 0;) {
        const uint32_t n = std::min(left, kBlock);
        stream.Write(block.data(), n);
        left -= n;
    }
    if (stream.Size() != total)
        Fail("wrong stream size after the writes");
}

void Load(const std::string& path, uint32_t size) {
    GMemoryStream stream;
    LoadStreamFromFile(stream, path);
    if (stream.Size() != size)
        Fail("wrong stream size after loading " + path);
}

void Cat(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("cat " + path + " failed");
}

// Heap bytes behind the stream's buffer.
std::size_t Allocated(GMemoryStream& stream) { return stream.Data() ? malloc_usable_size(stream.Data()) : 0; }

void Footprints() {
    std::printf("\nReserve on a new GMemoryStream: the capacity it reports and the heap bytes it takes\n");
    std::printf("%-12s %14s %14s\n", "reserve", "capacity", "allocated");
    for (const uint32_t n : {16384u, 262144u, 12000000u, 100000000u}) {
        GMemoryStream stream;
        stream.Reserve(n);
        std::printf("%-12u %14u %14zu\n", n, stream.Capacity(), Allocated(stream));
    }
}

// Runs one case in a child process, so that a case that does not end is stopped and the next runs.
void Limited(const std::string& title, unsigned seconds, const std::function<std::string()>& work) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        std::string what;
        try {
            what = work();
        } catch (const std::exception& e) {
            what = std::string("failed: ") + (e.what()[0] ? e.what() : "?");
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-34s %10.2f s  %s\n", title.c_str(), s, what.c_str());
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        std::printf("%-34s %10s    stopped after %u s (signal %d)\n", title.c_str(), "-", seconds, WTERMSIG(status));
}

int Big(unsigned seconds) {
    const fs::path folder = fs::temp_directory_path() / ("quill-big-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::printf("Images past 2 GiB, each stopped after %u s\n", seconds);
    const std::pair<const char*, uint64_t> files[] = {
        {"2049 MiB", 2049ull * kMB}, {"3 GiB", 3072ull * kMB}, {"5 GB", 5'000'000'000ull}};
    for (const auto& [name, bytes] : files) {
        const std::string path = (folder / "image.bin").string();
        { std::ofstream(path, std::ios::binary); }
        fs::resize_file(path, bytes);  // sparse: no disk, and reading it costs no I/O
        Limited(std::string("load ") + name + " (reserved 12,000,000)", seconds, [&] {
            GMemoryStream stream;
            stream.Reserve(12000000);
            LoadStreamFromFile(stream, path);
            if (stream.Size() != bytes)
                Fail("wrong stream size after loading");
            return "size " + std::to_string(stream.Size()) + ", allocated " + std::to_string(Allocated(stream));
        });
        fs::remove(path);
    }
    Limited("writes of 1450 bytes to 2100 MiB", seconds, [] {
        static const std::vector<uint8_t> block(kBlock, 0x5a);
        GMemoryStream stream;
        const uint64_t total = 2100ull * kMB;
        for (uint64_t left = total; left > 0;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kBlock));
            stream.Write(block.data(), n);
            left -= n;
        }
        return "capacity " + std::to_string(stream.Capacity()) + ", allocated " + std::to_string(Allocated(stream));
    });
    fs::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "big")
        return Big(argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 300);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    std::printf("Writes of %u-byte blocks into a GMemoryStream, median of %d runs\n", kBlock, runs);
    std::printf("%-8s %12s %14s %16s %14s %14s\n", "size", "fresh ms", "reserved ms", "fresh/reserved", "fresh faults",
                "reserved faults");
    for (const uint32_t mb : {1u, 5u, 20u, 64u}) {
        std::vector<double> fresh, reserved, fresh_faults, reserved_faults;
        const auto sample = [&](bool reserve, std::vector<double>& times, std::vector<double>& faults) {
            const long before = MinorFaults();
            times.push_back(Milliseconds([&] { WriteBlocks(mb * kMB, reserve); }));
            faults.push_back(static_cast<double>(MinorFaults() - before));
        };
        for (int run = 0; run < runs; ++run) {  // alternated, so that load on the machine hits both
            sample(false, fresh, fresh_faults);
            sample(true, reserved, reserved_faults);
        }
        const double f = Median(fresh), r = Median(reserved);
        std::printf("%-8s %12.3f %14.3f %16.2f %14.0f %14.0f\n", (std::to_string(mb) + " MB").c_str(), f, r, f / r,
                    Median(fresh_faults), Median(reserved_faults));
    }

    const fs::path folder = fs::temp_directory_path() / ("quill-stream-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::mt19937 random(14);
    std::printf("\nLoadStreamFromFile into a fresh GMemoryStream against cat FILE >/dev/null, median of %d runs\n",
                runs);
    std::printf("%-8s %12s %12s %12s\n", "file", "load ms", "cat ms", "load/cat");
    for (const uint32_t mb : {1u, 16u, 64u}) {
        const std::string path = (folder / (std::to_string(mb) + "mb.bin")).string();
        {
            std::vector<char> bytes(mb * kMB);
            for (char& byte : bytes)
                byte = static_cast<char>(random());
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        Cat(path);  // into the page cache for both
        std::vector<double> load, cat;
        for (int run = 0; run < runs; ++run) {
            load.push_back(Milliseconds([&] { Load(path, mb * kMB); }));
            cat.push_back(Milliseconds([&] { Cat(path); }));
        }
        const double l = Median(load), c = Median(cat);
        std::printf("%-8s %12.3f %12.3f %12.2f\n", (std::to_string(mb) + " MB").c_str(), l, c, l / c);
    }
    fs::remove_all(folder);
    Footprints();
    return 0;
}
