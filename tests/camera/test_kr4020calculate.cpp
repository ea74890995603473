// Image geometry and the image parameters, against the camera emulator.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/camera/client_support.h"

namespace {

using client_test::Configure;
using client_test::ExpectThrow;
using client_test::CameraSetup;

// Each test gets its own emulated camera with this client attached in the constructor; Identify
// reconfigures that same camera and identifies it again on the same client, so whatever an earlier
// identification left in the client stays.
class Calculate : public ::testing::Test {
protected:
    Calculate() { client_test::UseCamera(client, camera); }

    void Identify(const CameraSetup& s) {
        Configure(camera, s);
        client.IdentifyCamera();
    }

    fakecam::FakeCamera camera;
    KR4020Client client{1};
};


// On 4030 quality 0 reads back as 1. On multi-sensor 4070 a full quality of 100 reaches page 3
// register 237 as 21, and the zoom quality reads whatever register 239 holds, 9 here.
TEST_F(Calculate, QualityIsClampedAndMultiSensorCamerasKeepItInARegister) {
    Identify({.model = 4030, .firmware = 41229});
    client.SetParameter(cpQUALITY_FULL, 0);
    EXPECT_EQ(client.GetParameter(cpQUALITY_FULL), 1);
    client.SetParameter(cpQUALITY_HALF, 21);
    EXPECT_EQ(client.GetParameter(cpQUALITY_HALF), 21);

    Identify({.model = 4070, .firmware = 62410});
    client.SetParameter(cpQUALITY_FULL, 100);
    EXPECT_EQ(camera.Register(3, 237), 21);
    camera.SetRegister(3, 239, 9);
    EXPECT_EQ(client.GetParameter(cpQUALITY_ZOOM), 9);
}

// Firmware 150 refuses to set quality at all; at 40000 level 7 is refused as invalid.
TEST_F(Calculate, QualityChecksFirmwareAndTheFactorRow) {
    Identify({.model = 4030, .firmware = 150});
    ExpectThrow<EKRNotSupported>([&] { client.SetParameter(cpQUALITY_HALF, 4); },
                                 "Version of camera is not supported this operation");
    Identify({.model = 4030, .firmware = 40000});
    ExpectThrow<EKRParameterOutOfRange>([&] { client.SetParameter(cpQUALITY_HALF, 7); },
                                        "Value of quality is not valid");
    // The refused level leaves the one that the old firmware set.
    EXPECT_EQ(client.GetParameter(cpQUALITY_HALF), 5);
}

// Firmware 192 still gets constant qualities 3, 5 and 5, while at 193 a client starts at 1.
TEST_F(Calculate, OldFirmwareGetsFixedQualities) {
    Identify({.model = 4030, .firmware = 192});
    EXPECT_EQ(client.GetQualityObject().GetQuality(imFULL), 3);
    EXPECT_EQ(client.GetQualityObject().GetQuality(imHALF), 5);
    EXPECT_EQ(client.GetQualityObject().GetQuality(imZOOM), 5);

    // A separate client on the same emulator, so nothing from the 192 identification is in it.
    KR4020Client fresh{1};
    client_test::UseCamera(fresh, camera);
    Configure(camera, {.model = 4030, .firmware = 193});
    fresh.IdentifyCamera();
    EXPECT_EQ(fresh.GetQualityObject().GetQuality(imFULL), 1);
    EXPECT_EQ(fresh.GetQualityObject().GetQuality(imHALF), 1);
}

// On a 1600 x 1200 sensor the width must lie in 320..1600 and the height start at 240; a refused
// width leaves the 320 set before.
TEST_F(Calculate, WidthAndHeightWithinTheSensor) {
    Identify({.model = 4030, .firmware = 61705, .width = 1600, .height = 1200});
    ExpectThrow<EKRParameterOutOfRange>([&] { client.SetParameter(cpWIDTH, 319); }, "cpWIDTH out of range");
    client.SetParameter(cpWIDTH, 320);
    EXPECT_EQ(client.GetParameter(cpWIDTH), 320);
    ExpectThrow<EKRParameterOutOfRange>([&] { client.SetParameter(cpWIDTH, 1601); }, "cpWIDTH out of range");
    EXPECT_EQ(client.GetParameter(cpWIDTH), 320);
    ExpectThrow<EKRParameterOutOfRange>([&] { client.SetParameter(cpHEIGHT, 239); }, "cpHEIGHT out of range");
    client.SetParameter(cpHEIGHT, 1200);
    EXPECT_EQ(client.GetParameter(cpHEIGHT), 1200);
}

// The first identification sets the largest image to 2560 x 1600; a later model with a smaller
// sensor lowers it to 1280 x 1024, and identifying the larger model again does not raise it.
TEST_F(Calculate, LargestImageComesFromTheFirstModelAndOnlyShrinks) {
    Identify({.model = 4050, .firmware = 61705, .width = 2560, .height = 1600});
    EXPECT_EQ(client.GetParameter(cpWIDTH), 2560);
    EXPECT_EQ(client.GetParameter(cpHEIGHT), 1600);
    Identify({.model = 4010, .firmware = 61705, .width = 1280, .height = 1024});
    EXPECT_EQ(client.GetParameter(cpWIDTH), 1280);
    EXPECT_EQ(client.GetParameter(cpHEIGHT), 1024);
    Identify({.model = 4050, .firmware = 61705, .width = 2560, .height = 1600});
    EXPECT_EQ(client.GetParameter(cpWIDTH), 1280);
    EXPECT_EQ(client.GetParameter(cpHEIGHT), 1024);
}

// Runs without identification: the stored value keeps a negative number as given, the stored flag
// turns 7 into 1, and the header resolution setter returns the resolution it keeps.
TEST_F(Calculate, StoredValueFlagAndHeaderResolution) {
    client.SetParameter(cpSTORED_VALUE, -5);
    EXPECT_EQ(client.GetParameter(cpSTORED_VALUE), -5);
    client.SetParameter(cpSTORED_FLAG, 7);
    EXPECT_EQ(client.GetParameter(cpSTORED_FLAG), 1);
    EXPECT_EQ(client.SetHeaderResolution(imHALF), imHALF);
    EXPECT_EQ(client.GetHeaderResolution(), imHALF);
    EXPECT_EQ(client.RequestBaseName(), "image");
}

// Parameters 0 to 70 all have getters and all but cpTRAILER_FLAG and cpMINI_BITS45 have setters;
// cpH264_EXTRA has no getter, and setting a parameter without a setter throws EKRParameterUnknown.
TEST(ParameterMaps, EveryParameterButTheReadOnlyOnesHasASetter) {
    KR4020Client client{1};
    for (int p = 0; p <= 70; ++p) {
        const auto parameter = static_cast<CAMERA_PARAMETER>(p);
        EXPECT_TRUE(client.HasGetter(parameter)) << p;
        EXPECT_EQ(client.HasSetter(parameter), p != cpTRAILER_FLAG && p != cpMINI_BITS45) << p;
    }
    EXPECT_FALSE(client.HasGetter(cpH264_EXTRA));
    EXPECT_THROW(client.SetParameter(cpTRAILER_FLAG, 1), EKRParameterUnknown);
}

}  // namespace
