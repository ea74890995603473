// The trailer as each kind of camera lays it out behind its picture, and the picture a camera
// takes by itself.
#include <gtest/gtest.h>

#include "tests/fakecam/camera_image.h"
#include "tests/fakecam/camera_picture.h"
#include "tests/fakecam/model_preset.h"

namespace fakecam {
namespace {

// MAC passed to every ImageAnswer call below; the trailers carry it at bytes 6 to 11, and the
// 8-byte trailer case keeps only its first two bytes.
constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Builds registers for a camera of the given model that holds, on page 3, the rectangle
// 0,0,1600,1200 in registers 103 to 106, 7 in register 107 and 1 in register 108; the trailer
// checks read these back, for example 1600 and 1200 as the big-endian bytes 0x06 0x40 0x04 0xB0.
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
    // The three data bytes are padded with zeros to one whole 1450-byte block, so the trailer
    // starts at offset 1450 and the answer is 1450 plus the trailer; answer[3] is the first
    // padding byte.
    const ImageBytes answer = ImageAnswer(image, Camera(4150), kMac, 1450);
    ASSERT_EQ(answer.size(), 1450 + kH264TrailerLength);
    EXPECT_EQ(answer[3], 0);
    const std::uint8_t* t = answer.data() + 1450;
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(ImageBytes(t + 6, t + 12), ImageBytes(kMac.begin(), kMac.end()));
    EXPECT_EQ(t[80], 0);  // register 108 holds the half resolution
    EXPECT_EQ(t[81], 7);
    // Bytes 82 to 89 are the four rectangle registers as big-endian pairs: 0, 0, 1600 (0x0640),
    // 1200 (0x04B0).
    EXPECT_EQ(ImageBytes(t + 82, t + 90), (ImageBytes{0, 0, 0, 0, 0x06, 0x40, 0x04, 0xB0}));
    EXPECT_EQ(t[92], 1);
}

TEST(CameraImage, MultiSensorAnd4060LayoutsAndShortTrailers) {
    CameraImage image;
    image.sensorByte = 0x0B;
    image.rectangle = ImageRectangle{10, 20, 330, 260};
    // With no data the answer is the trailer alone, with no padding block, and the rectangle set
    // on the image wins over the registers' 0,0,1600,1200.
    ImageBytes answer = ImageAnswer(image, Camera(4070), kMac, 1450);
    ASSERT_EQ(answer.size(), kJpegTrailerLength);
    EXPECT_EQ(answer[12], 0x0B);
    EXPECT_EQ(answer[13], 7);
    // 330 and 260 come out as 0x01 0x4A and 0x01 0x04; in the 4070 layout the sensor byte and the
    // quality from register 107 come first, at 12 and 13.
    EXPECT_EQ(ImageBytes(answer.begin() + 14, answer.begin() + 22), (ImageBytes{0, 10, 0, 20, 1, 0x4A, 1, 4}));

    answer = ImageAnswer(image, Camera(4060), kMac, 1450);
    // The 4060 layout puts the same rectangle two bytes earlier, at offset 12.
    EXPECT_EQ(ImageBytes(answer.begin() + 12, answer.begin() + 20), (ImageBytes{0, 10, 0, 20, 1, 0x4A, 1, 4}));

    // A trailer length of 8 cuts the trailer after the first two MAC bytes, which start at offset
    // 6 behind six zeros.
    image.trailerLength = 8;
    answer = ImageAnswer(image, Camera(4040), kMac, 1450);
    EXPECT_EQ(answer, (ImageBytes{0, 0, 0, 0, 0, 0, 0x02, 0x11}));
}

// Walks the entropy-coded data: every 0xFF is a stuffed data byte, a restart marker in turn, or
// the end of the image, which comes last. Returns the number of restart markers, -1 on a fault.
int RestartMarkers(const ImageBytes& data, std::size_t from) {
    int restarts = 0;
    for (std::size_t i = from; i < data.size(); ++i) {
        if (data[i] != 0xFF)
            continue;
        if (i + 1 >= data.size())
            return -1;
        const std::uint8_t next = data[++i];
        if (next == 0xD9)
            return i + 1 == data.size() ? restarts : -1;
        // Restart markers must cycle 0xD0 to 0xD7 in order, so the n-th marker found must be 0xD0
        // plus n mod 8; 0xFF 0x00 is a stuffed data byte and passes without counting.
        if (next == 0xD0 + restarts % 8)
            ++restarts;
        else if (next != 0x00)
            return -1;
    }
    // Running off the end without the end-of-image marker is a fault.
    return -1;
}

TEST(OwnPicture, IsOneScanAtTheHeldSizeWithARestartEverySixteenBlocks) {
    // Each row gives identity and held registers in, and the expected size, rectangle and quality
    // level out; the 4030 row with 32,2,672,482 at resolution 1 halves 640x480 to 320x240, and the
    // 4040 row halves the 2048x1536 sensor to 1024x768, while the 4070 and 4060 rows keep their
    // held size at resolution 1.
    const struct {
        std::uint16_t model;
        std::uint16_t firmware;
        ImageRectangle held;
        std::uint16_t quality;
        std::uint16_t resolution;
        ImageRectangle rectangle;
        int width, height;
        std::uint8_t level;
    } cases[] = {
        {4030, 61705, {0, 0, 1600, 1200}, 10, 0, {0, 0, 1600, 1200}, 1600, 1200, 10},
        {4030, 61705, {32, 2, 672, 482}, 25, 1, {32, 2, 672, 482}, 320, 240, 25},
        // No rectangle held: the whole sensor. A level the firmware lacks: the plain tables.
        {4020, 63333, {}, 0, 0, {0, 0, 1536, 1140}, 1536, 1140, 19},
        {4040, 40000, {}, 7, 1, {0, 0, 2048, 1536}, 1024, 768, 3},
        {4070, 62410, {0, 0, 100, 60}, 26, 1, {0, 0, 100, 60}, 100, 60, 19},
        {4060, 52012, {0, 0, 330, 250}, 4, 1, {0, 0, 330, 250}, 330, 250, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " " << c.held.x1 << "x" << c.held.y1);
        RegisterStore registers;
        registers.Set(kIdentityPage, kModelRegister, c.model);
        registers.Set(kIdentityPage, kFirmwareRegister, c.firmware);
        registers.Set(3, 103, c.held.x0);
        registers.Set(3, 104, c.held.y0);
        registers.Set(3, 105, c.held.x1);
        registers.Set(3, 106, c.held.y1);
        registers.Set(3, 107, c.quality);
        registers.Set(3, 108, c.resolution);

        const PictureSize size = PictureSizeOf(registers);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        const CameraImage image = OwnPicture(registers);
        EXPECT_EQ(image.codec, CameraImage::Codec::kJpeg);
        ASSERT_TRUE(image.rectangle && image.quality && image.fullSize);
        EXPECT_EQ(image.rectangle->x0, c.rectangle.x0);
        EXPECT_EQ(image.rectangle->y0, c.rectangle.y0);
        EXPECT_EQ(image.rectangle->x1, c.rectangle.x1);
        EXPECT_EQ(image.rectangle->y1, c.rectangle.y1);
        EXPECT_EQ(*image.quality, c.level);
        EXPECT_EQ(*image.fullSize, c.resolution == 0);

        ASSERT_GT(image.data.size(), 4u);
        // The walk below starts at index 2, after the two leading bytes checked here.
        EXPECT_EQ(image.data[0], 0x3F);
        EXPECT_EQ(image.data[1], 0x00);
        // Blocks are counted in 16 by 8 pixel units, with a restart marker after every 16 blocks
        // except the last group: 1600x1200 gives 100 times 150 = 15000 blocks, 938 groups, 937
        // markers; 100x60 gives 7 times 8 = 56 blocks, 4 groups, 3 markers.
        const int blocks = ((c.width + 15) / 16) * ((c.height + 7) / 8);
        EXPECT_EQ(RestartMarkers(image.data, 2), (blocks + 15) / 16 - 1);
    }
}

TEST(OwnPicture, GoesOutWithTheCamerasTrailer) {
    RegisterStore registers = Camera(4030);
    registers.Set(kIdentityPage, kFirmwareRegister, 61705);
    const CameraImage picture = OwnPicture(registers);
    const ImageBytes answer = ImageAnswer(picture, registers, kMac, 1450);
    // The picture is padded to whole 1450-byte blocks, so the remainder is exactly the trailer.
    ASSERT_EQ(answer.size() % 1450, kJpegTrailerLength);
    ASSERT_GE(answer.size(), picture.data.size() + kJpegTrailerLength);
    EXPECT_TRUE(std::equal(picture.data.begin(), picture.data.end(), answer.begin()));
    const std::uint8_t* t = answer.data() + answer.size() - kJpegTrailerLength;
    EXPECT_EQ(ImageBytes(t + 6, t + 12), ImageBytes(kMac.begin(), kMac.end()));
    // Byte 80 is 0 and byte 81 is 7 because Camera puts 1 in register 108 and 7 in register 107.
    EXPECT_EQ(t[80], 0);
    EXPECT_EQ(t[81], 7);
    EXPECT_EQ(ImageBytes(t + 82, t + 90), (ImageBytes{0, 0, 0, 0, 0x06, 0x40, 0x04, 0xB0}));
}

}  // namespace
}  // namespace fakecam
