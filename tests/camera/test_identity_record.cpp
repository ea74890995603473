/*
 * Checks the camera record that KR4020ClientInherit1 keeps and the static helpers it offers, each
 * against fixed input/output cases. A new client holds an all-zero record and refuses version and
 * model queries with EKRCameraUnknown. Clear zeroes everything except the two register flags.
 * SensorBit, ReverseBits, LowLightCap and the two Align functions are checked through their cases,
 * and ExpectThrowWith compares the message of each expected exception exactly.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "camera/identification.h"

namespace {

using Camera = KR4020ClientInherit1::Camera;

// Runs call and requires an Exception whose what() equals message; an exception of another type is
// not caught here and escapes into the test, which gtest then reports as failed.
template <typename Exception, typename Call>
void ExpectThrowWith(Call call, const char* message) {
    try {
        call();
        // Reached only when call returned normally.
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(CameraRecord, NewClientKnowsNoCamera) {
    KR4020ClientInherit1 client(1);
    // The all-zero default record is the unknown state that GetVersion and GetModel reject below.
    EXPECT_EQ(client.GetCamera(), Camera());
    const Camera c = client.GetCamera();
    for (uint32_t field : {c.model, c.version, c.register118, c.register120, c.register121, c.miniCamera,
                           c.register80Flag, c.register66Flag}) {
        EXPECT_EQ(field, 0u);
    }
    ExpectThrowWith<EKRCameraUnknown>([&] { client.GetVersion(); }, "Version of camera is unknown");
    ExpectThrowWith<EKRCameraUnknown>([&] { client.GetModel(); }, "type of camera is unknown");
}

TEST(CameraRecord, ClearKeepsTheTwoRegisterFlags) {
    Camera c(4030, 61705);
    c.register118 = 5;
    c.register120 = 7;
    c.register121 = 8;
    c.miniCamera = 1;
    c.register80Flag = 1;
    c.register66Flag = 1;
    // Clear also zeroes the model and version given to the constructor; only register80Flag and
    // register66Flag keep their value of 1.
    c.Clear();
    Camera expected;
    expected.register80Flag = 1;
    expected.register66Flag = 1;
    EXPECT_EQ(c, expected);
}

TEST(CameraRecord, ConstructorSetsModelAndVersionOnly) {
    // With 0 as the second argument, the record differs from the default only in its model.
    const Camera c(4010, 0);
    Camera expected;
    expected.model = 4010;
    EXPECT_EQ(c, expected);
}

TEST(SensorBit, OneBitPerSensor) {
    // SensorBit(n) is 1 << n for n from 0 to 3; 4, -1 and 1000 each throw.
    EXPECT_EQ(KR4020ClientInherit1::SensorBit(0), 1u);
    EXPECT_EQ(KR4020ClientInherit1::SensorBit(1), 2u);
    EXPECT_EQ(KR4020ClientInherit1::SensorBit(2), 4u);
    EXPECT_EQ(KR4020ClientInherit1::SensorBit(3), 8u);
    for (int32_t index : {4, -1, 1000}) {
        ExpectThrowWith<EKRParameterUnknown>([&] { KR4020ClientInherit1::SensorBit(index); },
                                             "number of sensor unknown");
    }
}

TEST(ReverseBits, MirrorsTheByte) {
    const struct {
        uint8_t in, out;
    } cases[] = {{0, 0}, {1, 128}, {128, 1}, {0x0F, 0xF0}, {0xA5, 0xA5}, {0x12, 0x48}, {0xFF, 0xFF}};
    for (const auto& c : cases)
        EXPECT_EQ(ReverseBits(c.in), c.out) << int(c.in);
}

TEST(LowLightCap, ByMode) {
    // Mode 0 caps at 18 and mode 1 at 17; every other mode tried, -1 included, gives 14.
    EXPECT_EQ(KR4020ClientInherit1::LowLightCap(0), 18);
    EXPECT_EQ(KR4020ClientInherit1::LowLightCap(1), 17);
    for (int32_t mode : {2, 3, 4, 5, -1})
        EXPECT_EQ(KR4020ClientInherit1::LowLightCap(mode), 14);
}

TEST(Align, PositionAndSize) {
    struct Case {
        bool size;
        int32_t m, positionStep, sizeStep, position, extent;
        int32_t alignedPosition, alignedExtent;
    };
    // Results land on step multiples and end inside m: 100 drops to 96, 96 + 1920 and 192 + 1856
    // and 1056 + 992 are each at most 2048, and with a size step of 16 an extent of 1000 rises to
    // 1008 and 600 to 608.
    const Case cases[] = {
        {false, 2048, 32, 32, 100, 1920, 96, 1920},
        {false, 2048, 32, 32, 200, 1920, 192, 1856},
        {true, 2048, 32, 32, 1100, 1000, 1056, 992},
        {true, 1536, 2, 8, 0, 1000, 0, 1000},
        {false, 1536, 2, 16, 0, 1000, 0, 1008},
        {true, 1536, 2, 16, 100, 600, 100, 608},
        // The size that rounds up past the edge steps back.
        {false, 1010, 32, 32, 0, 1010, 0, 992},
        // The position that rounds up past the edge steps back.
        {true, 1010, 32, 32, 700, 320, 672, 320},
    };
    for (const auto& c : cases) {
        // Copies, because both Align functions change position and extent through their reference
        // parameters.
        int32_t position = c.position;
        int32_t extent = c.extent;
        if (c.size) {
            KR4020ClientInherit1::AlignSize(c.m, c.positionStep, c.sizeStep, position, extent);
        } else {
            KR4020ClientInherit1::AlignPosition(c.m, c.positionStep, c.sizeStep, position, extent);
        }
        EXPECT_EQ(position, c.alignedPosition) << c.position << "/" << c.extent;
        EXPECT_EQ(extent, c.alignedExtent) << c.position << "/" << c.extent;
    }
}

}  // namespace
