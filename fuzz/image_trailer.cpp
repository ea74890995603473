// An image fetch from the camera emulator whose image, trailer fields and camera identity come
// from the fuzzer: the trailer parse and the JPEG or H.264 post-processing of what arrived.
#include <cstddef>
#include <cstdint>

#include "camera/image_fetch.h"
#include "fuzz/fuzz_peer.h"
#include "tests/camera/camera_setup.h"
#include "tests/fakecam/fake_camera.h"

namespace {

constexpr uint16_t kModels[] = {4010, 4020, 4030, 4040, 4050, 4060, 4070, 4080, 4110, 4130, 4140, 4150};
constexpr uint16_t kFirmwares[] = {40819, 40820, 50412, 61314, 61315, 61705, 63333};
constexpr uint32_t kTimeoutMs = 200;
constexpr std::size_t kMostImageBytes = 1 << 16;

struct Bench {
    Bench() {
        client_test::UseCamera(client, camera);
        client.SetTimeout(kTimeoutMs);
        client.SetImageTimeout(kTimeoutMs);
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

// The camera's identity, sensor and image size, quality, resolution and block size.
client_test::CameraSetup Setup(uint8_t setup, fuzz::Reader& input) {
    client_test::CameraSetup camera;
    camera.blockSize = (setup & 2) != 0 ? 2904 : 1450;
    const uint8_t pick = input.Byte();
    camera.model = kModels[pick % std::size(kModels)];
    const uint16_t firmware = input.Word();
    camera.firmware = (pick & 0x80) != 0 ? firmware : kFirmwares[firmware % std::size(kFirmwares)];
    camera.width = input.Word() % 4096;
    camera.height = input.Word() % 4096;
    camera.quality = input.Byte() % 32;
    camera.resolution = input.Byte() % 4;
    return camera;
}

fakecam::CameraImage Image(fuzz::Reader& input, uint8_t codec) {
    fakecam::CameraImage image;
    image.codec =
        codec == KR4020Client::kH264 ? fakecam::CameraImage::Codec::kH264 : fakecam::CameraImage::Codec::kJpeg;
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
    client_test::Configure(bench.camera, Setup(setup, input));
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
