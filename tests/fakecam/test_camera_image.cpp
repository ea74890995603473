// The trailer as each kind of camera lays it out behind its picture.
#include <gtest/gtest.h>

#include "tests/fakecam/camera_image.h"
#include "tests/fakecam/model_preset.h"

namespace fakecam {
namespace {

constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

RegisterStore Camera(std::uint16_t model) {
    RegisterStore registers;
    registers.Set(kIdentityPage, kModelRegister, model);
    registers.Set(3, 103, 0);
    registers.Set(3, 104, 0);
    registers.Set(3, 105, 1600);
    registers.Set(3, 106, 1200);
    registers.Set(3, 107, 7);
    registers.Set(3, 108, 1);
    return registers;
}

TEST(CameraImage, H264TrailerOfANewerCameraFollowsTheData) {
    CameraImage image;
    image.codec = CameraImage::Codec::kH264;
    image.data = {0xAA, 0xBB, 0xCC};
    image.restarted = true;
    const ImageBytes answer = ImageAnswer(image, Camera(4150), kMac, 1450);
    ASSERT_EQ(answer.size(), 1450 + kH264TrailerLength);
    EXPECT_EQ(answer[3], 0);
    const std::uint8_t* t = answer.data() + 1450;
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(ImageBytes(t + 6, t + 12), ImageBytes(kMac.begin(), kMac.end()));
    EXPECT_EQ(t[80], 0);  // register 108 holds the half resolution
    EXPECT_EQ(t[81], 7);
    EXPECT_EQ(ImageBytes(t + 82, t + 90), (ImageBytes{0, 0, 0, 0, 0x06, 0x40, 0x04, 0xB0}));
    EXPECT_EQ(t[92], 1);
}

TEST(CameraImage, MultiSensorAnd4060LayoutsAndShortTrailers) {
    CameraImage image;
    image.sensorByte = 0x0B;
    image.rectangle = ImageRectangle{10, 20, 330, 260};
    ImageBytes answer = ImageAnswer(image, Camera(4070), kMac, 1450);
    ASSERT_EQ(answer.size(), kJpegTrailerLength);
    EXPECT_EQ(answer[12], 0x0B);
    EXPECT_EQ(answer[13], 7);
    EXPECT_EQ(ImageBytes(answer.begin() + 14, answer.begin() + 22), (ImageBytes{0, 10, 0, 20, 1, 0x4A, 1, 4}));

    answer = ImageAnswer(image, Camera(4060), kMac, 1450);
    EXPECT_EQ(ImageBytes(answer.begin() + 12, answer.begin() + 20), (ImageBytes{0, 10, 0, 20, 1, 0x4A, 1, 4}));

    image.trailerLength = 8;
    answer = ImageAnswer(image, Camera(4040), kMac, 1450);
    EXPECT_EQ(answer, (ImageBytes{0, 0, 0, 0, 0, 0, 0x02, 0x11}));
}

}  // namespace
}  // namespace fakecam
