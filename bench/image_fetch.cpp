// Fetches a large JPEG from the in-process camera emulator again and again with the camera client,
// and prints the time per fetch and the time of the client's own work: everything before the
// transfer starts and after it ends (request, header, trailer, word sum) plus its transfer-event
// handlers. The pool clients' events are re-bound to wrappers that clock the client's handlers.
#include "camera/image_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "tests/fakecam/fake_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Run(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3u * 1024 * 1024;

    SetExternalAllocateFunc([](uint8_t** buffer, uint32_t* count) {
        *buffer = static_cast<uint8_t*>(std::malloc(*count == 0 ? 1 : *count));
    });
    SetExternalFreeFunc([](uint8_t* buffer) { std::free(buffer); });

    fakecam::FakeCamera camera;
    const std::pair<int, uint16_t> registers[] = {{122, 4030}, {123, 61705}, {118, 5},    {72, 1600},
                                                  {73, 1200},  {105, 1600},  {106, 1200}, {107, 10}};
    for (const auto& [reg, value] : registers)
        camera.SetRegister(3, static_cast<uint8_t>(reg), value);
    fakecam::CameraImage image;
    image.data.resize(size);
    for (std::size_t i = 0; i < size; ++i)
        image.data[i] = static_cast<uint8_t>(i * 31 + i / 977);
    camera.SetImage(image);

    KR4020Client client(1);
    for (uint32_t i = 0; i < client.Pool().Count(); ++i)
        client.Pool().At(i).SetPort(camera.Port());
    client.SetTimeout(1000);
    client.SetImageTimeout(1000);
    client.IdentifyCamera();

    GMemoryStream stream;
    stream.Reserve(static_cast<uint32_t>(size + 8192));
    client.SetOutputStream(stream);

    Clock::time_point transferStart;
    Clock::time_point transferEnd;
    Clock::duration inHandlers{};
    const auto clocked = [&](auto&& call) {
        const auto start = Clock::now();
        call();
        inHandlers += Clock::now() - start;
    };
    for (uint32_t i = 0; i < client.Pool().Count(); ++i) {
        auto& pool = client.Pool().At(i);
        pool.SetOnTransferStart([&](KR4020ClientBase& c, bool put) {
            transferStart = Clock::now();
            clocked([&] { c.OnTransferStart(put); });
        });
        pool.SetOnBlock([&](KR4020ClientBase& c, bool put, uint32_t block, uint32_t length) {
            clocked([&] { c.OnTransferBlock(put, block, length); });
        });
        pool.SetOnTransferEnd([&](KR4020ClientBase& c, bool put) {
            clocked([&] { c.OnTransferEnd(put); });
            transferEnd = Clock::now();
        });
    }

    std::vector<double> fetches;
    std::vector<double> own;
    for (int i = 0; i < runs; ++i) {
        camera.ClearLog();  // the log keeps every file it served
        inHandlers = {};
        int key = 0;
        const auto start = Clock::now();
        client.ImageDefault(KR4020Client::kJpeg, 0, key);
        const auto end = Clock::now();
        const auto outside = (transferStart - start) + (end - transferEnd) + inHandlers;
        fetches.push_back(Milliseconds(end - start));
        own.push_back(Milliseconds(outside));
        if (stream.Size() < size) {
            std::fprintf(stderr, "image_fetch: the fetch returned %u bytes\n", stream.Size());
            return 1;
        }
    }
    const double fetch = Median(fetches);
    const double work = Median(own);
    std::printf("image of %zu bytes, block size %d, %d fetches (medians)\n", size, client.GetBlockSize(), runs);
    std::printf("  time per fetch     : %8.2f ms\n", fetch);
    std::printf("  client's own work  : %8.3f ms (%.2f%% of the fetch)\n", work, 100.0 * work / fetch);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A fetch that fails (an image too large for the block size's cycles, a camera that stops
    // answering) ends the bench with its reason.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image_fetch: %s\n", e.what());
        return 1;
    }
}
