#pragma once

// The camera emulator set up as one camera model, as identification reads it, and the main
// window's client pointed at it.

#include <cstdint>

#include "camera/image_fetch.h"
#include "tests/camera/camera_support.h"
#include "tests/fakecam/fake_camera.h"

namespace client_test {

inline constexpr KR4020CalculateQuality::LocalTime kStamp{2026, 12, 15, 9, 30, 0};

// The main window's client, pointed at the emulator, with a fixed capture stamp.
inline void UseCamera(KR4020Client& client, const fakecam::FakeCamera& camera) {
    camera_test::InstallStreamAllocator();
    for (uint32_t i = 0; i < client.Pool().Count(); ++i)
        client.Pool().At(i).SetPort(camera.Port());
    client.SetTimeout(500);
    client.SetImageTimeout(500);
    client.SetClock([] { return kStamp; });
}

struct CameraSetup {
    uint16_t model = 4030;
    uint16_t firmware = 61705;
    int width = 640;
    int height = 480;
    int quality = 10;
    int resolution = 0;
    int blockSize = 1450;
};

// The camera's identity, sensor window (in both register forms), image rectangle, quality,
// resolution and block size as identification reads them.
inline void Configure(fakecam::FakeCamera& camera, const CameraSetup& s) {
    camera.SetRegister(3, 122, s.model);
    camera.SetRegister(3, 123, s.firmware);
    camera.SetRegister(3, 118, 5);
    camera.SetRegister(0, 6, s.blockSize == 2904 ? 725 : 0);
    const auto w = static_cast<uint16_t>(s.width);
    const auto h = static_cast<uint16_t>(s.height);
    camera.SetRegister(3, 70, 0);
    camera.SetRegister(3, 71, 0);
    camera.SetRegister(3, 72, w);
    camera.SetRegister(3, 73, h);
    camera.SetRegister(4, 4, static_cast<uint16_t>(w + 7));
    camera.SetRegister(4, 3, static_cast<uint16_t>(h + 7));
    camera.SetRegister(3, 103, 0);
    camera.SetRegister(3, 104, 0);
    camera.SetRegister(3, 105, w);
    camera.SetRegister(3, 106, h);
    camera.SetRegister(3, 107, static_cast<uint16_t>(s.quality));
    camera.SetRegister(3, 108, static_cast<uint16_t>(s.resolution));
}

}  // namespace client_test
