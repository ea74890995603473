// An image fetch from the camera emulator whose image, trailer fields and camera identity come
// from the fuzzer: the trailer parse and the JPEG or H.264 post-processing of what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "camera/kr4020client.h"
#include "fuzz/fuzzpeer.h"
#include "tests/fakecam/fakecamera.h"

namespace {

constexpr uint16_t kModels[] = {4010, 4020, 4030, 4040, 4050, 4060, 4070, 4080, 4110, 4130, 4140, 4150};
constexpr uint16_t kFirmwares[] = {40819, 40820, 50412, 61314, 61315, 61705, 63333};
constexpr uint32_t kTimeoutMs = 200;
constexpr std::size_t kMostImageBytes = 1 << 16;

void UseMallocStreams() {
    SetExternalAllocateFunc([](uint8_t** buffer, uint32_t* count) {
        *buffer = static_cast<uint8_t*>(std::malloc(*count == 0 ? 1 : *count));
    });
    SetExternalFreeFunc([](uint8_t* buffer) { std::free(buffer); });
}

struct Bench {
    Bench() {
        UseMallocStreams();
        for (uint32_t i = 0; i < client.Pool().Count(); ++i)
            client.Pool().At(i).SetPort(camera.Port());
        client.SetTimeout(kTimeoutMs);
        client.SetImageTimeout(kTimeoutMs);
        client.SetClock([] { return KR4020CalculateQuality::LocalTime{2026, 12, 15, 9, 30, 0}; });
        client.SetOutputStream(stream);
    }

    static fakecam::CameraOptions Options() {
        fakecam::CameraOptions options;
        // A finished write need not wait for repeats: this client sends none.
        options.linger = std::chrono::milliseconds(0);
        options.idleLimit = std::chrono::milliseconds(kTimeoutMs);
        return options;
    }

    fakecam::FakeCamera camera{Options()};
    KR4020Client client{1};
    GMemoryStream stream;
};

// The camera's identity, image rectangle, quality and resolution as identification reads them.
void Configure(fakecam::FakeCamera& camera, uint8_t setup, fuzz::Reader& input) {
    // The camera's block size: 1450 bytes, or 2904.
    camera.SetRegister(0, 6, (setup & 2) != 0 ? 725 : 0);
    const uint8_t pick = input.Byte();
    camera.SetRegister(3, 122, kModels[pick % std::size(kModels)]);
    const uint16_t firmware = input.Word();
    camera.SetRegister(3, 123, (pick & 0x80) != 0 ? firmware : kFirmwares[firmware % std::size(kFirmwares)]);
    camera.SetRegister(3, 118, 5);
    const uint16_t width = input.Word() % 4096;
    const uint16_t height = input.Word() % 4096;
    camera.SetRegister(3, 70, 0);
    camera.SetRegister(3, 71, 0);
    camera.SetRegister(3, 72, width);
    camera.SetRegister(3, 73, height);
    camera.SetRegister(4, 4, static_cast<uint16_t>(width + 7));
    camera.SetRegister(4, 3, static_cast<uint16_t>(height + 7));
    camera.SetRegister(3, 103, 0);
    camera.SetRegister(3, 104, 0);
    camera.SetRegister(3, 105, width);
    camera.SetRegister(3, 106, height);
    camera.SetRegister(3, 107, input.Byte() % 32);
    camera.SetRegister(3, 108, input.Byte() % 4);
}

fakecam::CameraImage Image(fuzz::Reader& input, uint8_t codec) {
    fakecam::CameraImage image;
    image.codec = codec == KR4020Client::kH264 ? fakecam::CameraImage::Codec::kH264 : fakecam::CameraImage::Codec::kJpeg;
    const uint8_t flags = input.Byte();
    image.restarted = (flags & 1) != 0;
    image.keyFrame = (flags & 2) != 0;
    if ((flags & 4) != 0)
        image.fullSize = (flags & 8) != 0;
    if ((flags & 16) != 0)
        image.rectangle = fakecam::ImageRectangle{input.Word(), input.Word(), input.Word(), input.Word()};
    if ((flags & 32) != 0)
        image.quality = input.Byte();
    image.sensorByte = input.Byte();
    if ((flags & 64) != 0)
        image.trailerLength = input.Byte();
    const uint16_t length = input.Word();
    const auto rest = input.Rest();
    // The data repeats the input's tail, so that a short input can still fill many blocks.
    image.data.resize(std::min<std::size_t>(length, kMostImageBytes));
    for (std::size_t i = 0; i < image.data.size(); ++i)
        image.data[i] = rest.empty() ? 0 : rest[i % rest.size()];
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench bench;
    fuzz::Reader input({data, size});
    const uint8_t setup = input.Byte();
    const uint8_t codec = setup & 1;
    Configure(bench.camera, setup, input);
    bench.camera.SetImage(Image(input, codec));
    bench.camera.ClearLog();
    try {
        bench.client.IdentifyCamera();
        int keyFrame = -1;
        bench.client.ImageDefault(codec, 0, keyFrame);
        GMemoryStream& out = bench.stream;
        if (out.Position() > out.Size())
            __builtin_trap();
    } catch (const GException&) {
    }
    bench.camera.WaitUntilIdle(std::chrono::milliseconds(1000));
    return 0;
}
