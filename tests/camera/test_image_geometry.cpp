// Image geometry and the image parameters, against the camera emulator.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/camera/client_support.h"

namespace {

using client_test::CameraSetup;
using client_test::Configure;
using client_test::ExpectThrow;

// One emulated camera and one client are wired together in the constructor. Tests re-identify the
// same client, so state the client holds, such as stored qualities and the largest image, carries
// over from one identification to the next within a test.
class Calculate : public ::testing::Test {
protected:
    Calculate() { client_test::UseCamera(client, camera); }

    // Configure has to run before IdentifyCamera so that the client reads the model and firmware
    // of the new setup; calling it again mid-test switches the camera under the same client.
    void Identify(const CameraSetup& s) {
        Configure(camera, s);
        client.IdentifyCamera();
    }

    fakecam::FakeCamera camera;
    KR4020Client client{1};
};

// On model 4030 with firmware 41229 a level of 0 reads back as 1, and 21 is kept as given.
TEST_F(Calculate, QualityIsClampedAndMultiSensorCamerasKeepItInARegister) {
    Identify({.model = 4030, .firmware = 41229});
    client.SetParameter(cpQUALITY_FULL, 0);
    EXPECT_EQ(client.GetParameter(cpQUALITY_FULL), 1);
    client.SetParameter(cpQUALITY_HALF, 21);
    EXPECT_EQ(client.GetParameter(cpQUALITY_HALF), 21);

    // On model 4070 the level lives in camera registers. After asking for 100 the test expects 21
    // in page 3 register 237, and a 9 written straight into page 3 register 239 is what
    // cpQUALITY_ZOOM then returns.
    Identify({.model = 4070, .firmware = 62410});
    client.SetParameter(cpQUALITY_FULL, 100);
    EXPECT_EQ(camera.Register(3, 237), 21);
    camera.SetRegister(3, 239, 9);
    EXPECT_EQ(client.GetParameter(cpQUALITY_ZOOM), 9);
}

// The firmware decides each outcome. At 192 or lower any quality is refused with EKRNotSupported.
// Up to 41228 the row has five levels, so 6 and 7 are refused as out of range. From 41229 on a
// level such as 21 is accepted.
TEST_F(Calculate, QualityChecksFirmwareAndTheFactorRow) {
    // Firmware 150 also sets the fixed qualities, which is why half quality still reads 5 after
    // the switch to firmware 40000 below.
    Identify({.model = 4030, .firmware = 150});
    ExpectThrow<EKRNotSupported>([&] { client.SetParameter(cpQUALITY_HALF, 4); },
                                 "Version of camera is not supported this operation");
    Identify({.model = 4030, .firmware = 40000});
    ExpectThrow<EKRParameterOutOfRange>([&] { client.SetParameter(cpQUALITY_HALF, 7); },
                                        "Value of quality is not valid");
    // The refused level leaves the one that the old firmware set.
    EXPECT_EQ(client.GetParameter(cpQUALITY_HALF), 5);

    // The firmware edges: at most 192 is refused; below 41229 the row has five levels.
    Identify({.model = 4030, .firmware = 192});
    ExpectThrow<EKRNotSupported>([&] { client.SetParameter(cpQUALITY_ZOOM, 2); },
                                 "Version of camera is not supported this operation");
    // 193 is the first firmware that accepts a level; 2 lies inside the five-level row.
    Identify({.model = 4030, .firmware = 193});
    client.SetParameter(cpQUALITY_ZOOM, 2);
    EXPECT_EQ(client.GetParameter(cpQUALITY_ZOOM), 2);
    Identify({.model = 4030, .firmware = 41228});
    ExpectThrow<EKRParameterOutOfRange>([&] { client.SetParameter(cpQUALITY_FULL, 6); },
                                        "Value of quality is not valid");
    // 5 is the top of the five-level row, so it is stored unchanged.
    client.SetParameter(cpQUALITY_FULL, 5);
    EXPECT_EQ(client.GetParameter(cpQUALITY_FULL), 5);
}

// Firmware 192 or lower gives the fixed levels full 3, half 5 and zoom 5.
TEST_F(Calculate, OldFirmwareGetsFixedQualities) {
    Identify({.model = 4030, .firmware = 192});
    EXPECT_EQ(client.GetQualityObject().GetQuality(imFULL), 3);
    EXPECT_EQ(client.GetQualityObject().GetQuality(imHALF), 5);
    EXPECT_EQ(client.GetQualityObject().GetQuality(imZOOM), 5);

    // A second client is needed because the first keeps the qualities that firmware 192 gave it;
    // only a fresh one shows the defaults of 1.
    KR4020Client fresh{1};
    client_test::UseCamera(fresh, camera);
    Configure(camera, {.model = 4030, .firmware = 193});
    fresh.IdentifyCamera();
    EXPECT_EQ(fresh.GetQualityObject().GetQuality(imFULL), 1);
    EXPECT_EQ(fresh.GetQualityObject().GetQuality(imHALF), 1);
}

// Width is accepted from 320 up to the sensor's 1600, and height from 240 up to 1200. A refused
// value leaves the earlier one in place, so width still reads 320 after 1601 fails.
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

// The first identified model sets the largest image, and later identifications can lower it but
// never raise it. After 4010 sets 1280 x 1024, re-identifying the 4050 still reads 1280 x 1024
// instead of 2560 x 1600.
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

TEST_F(Calculate, LargestImageOfEachModelWithinItsWindow) {
    // windowWidth and windowHeight are the sensor size given to the emulator. width and height are
    // the sides the client reports, which can be smaller: 4020 gives 1536 -> 1520, 4040 gives 2048
    // x 1536 -> 1920 x 1200, and 4060 reports 0 x 0.
    struct Case {
        uint16_t model;
        int windowWidth, windowHeight;
        int32_t width, height;
    };
    const Case cases[] = {
        {4010, 1280, 1024, 1280, 1024}, {4110, 1280, 1024, 1280, 1024}, {4020, 1536, 1140, 1520, 1140},
        {4030, 1600, 1200, 1600, 1200}, {4130, 1600, 1200, 1600, 1200}, {4040, 2048, 1536, 1920, 1200},
        {4140, 2048, 1536, 1920, 1200}, {4050, 2592, 1944, 2560, 1600}, {4150, 2592, 1944, 2560, 1600},
        {4060, 2048, 1536, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh client per model is needed because the largest image only shrinks; one shared
        // client would carry the smallest earlier model's sides into every later case.
        KR4020Client fresh{1};
        client_test::UseCamera(fresh, camera);
        Configure(camera, {.model = c.model, .firmware = 61705, .width = c.windowWidth, .height = c.windowHeight});
        fresh.IdentifyCamera();
        EXPECT_EQ(fresh.GetParameter(cpWIDTH), c.width) << c.model;
        EXPECT_EQ(fresh.GetParameter(cpHEIGHT), c.height) << c.model;
    }
}

// Runs on a client that was never identified. The stored value keeps its sign, the stored flag
// reads 7 back as 1, and SetHeaderResolution returns the resolution it sets.
TEST_F(Calculate, StoredValueFlagAndHeaderResolution) {
    client.SetParameter(cpSTORED_VALUE, -5);
    EXPECT_EQ(client.GetParameter(cpSTORED_VALUE), -5);
    client.SetParameter(cpSTORED_FLAG, 7);
    EXPECT_EQ(client.GetParameter(cpSTORED_FLAG), 1);
    EXPECT_EQ(client.SetHeaderResolution(imHALF), imHALF);
    EXPECT_EQ(client.GetHeaderResolution(), imHALF);
    EXPECT_EQ(client.RequestBaseName(), "image");
}

// Parameters 0 to 70 all have getters, and all but cpTRAILER_FLAG and cpMINI_BITS45 have setters.
// cpH264_EXTRA has no getter at all, and setting a read-only parameter through the map throws
// EKRParameterUnknown.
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

// Each key of the two maps reaches the accessor that the enumeration names: the map and the named
// accessor are run side by side, on two clients of one identified camera whose registers hold a
// different value each, and must ask and answer the camera alike.
struct Named {
    // The key handed to GetParameter and SetParameter on the map side.
    CAMERA_PARAMETER parameter;
    // The named accessor that the key is expected to reach, called on the other client.
    std::function<int32_t(KR4020Client&)> get;
    std::function<void(KR4020Client&, int32_t)> set;  // empty: read-only
    int32_t value;                                    // what the setter is given
};

// The mask bytes that the clients hold for the mask's setter.
constexpr KR4020Client::MaskBytes kMask = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds one entry per parameter that has a named accessor. The two read-only entries pass
// nullptr, which leaves set empty. Accessors whose signature isn't int32_t are wrapped in lambdas.
std::vector<Named> NamedAccessors() {
    using C = KR4020Client;
    // The mask has no int32_t getter, so its first four bytes are packed little-endian with m[0]
    // lowest; bytes 1, 2, 3, 4 would give 0x04030201. The top byte is widened to uint32_t before
    // the shift by 24.
    const auto maskWord = [](C& c) {
        const auto m = c.GetMdMask();
        return static_cast<int32_t>(m[0] | m[1] << 8 | m[2] << 16 | uint32_t{m[3]} << 24);
    };
    // The cpMD_MASK setter ignores the given value and always writes kMask, and the cpBLOCK_SIZE
    // getter's result is cast to int32_t.
    return {
        {cpSIGNED_LEVEL, &C::GetSignedLevel, &C::SetSignedLevel, 5},
        {cpAUTO_EXPOSITION, &C::GetAutoExposition, &C::SetAutoExposition, 1},
        {cpPERCENT_LEVEL, &C::GetPercentLevel, &C::SetPercentLevel, 50},
        {cpSTEP_LEVEL, &C::GetStepLevel, &C::SetStepLevel, 2},
        {cpOFFSET_A, &C::GetOffsetA, &C::SetOffsetA, 3},
        {cpOFFSET_B, &C::GetOffsetB, &C::SetOffsetB, -4},
        {cpSELECT_MODE, &C::GetSelectMode, &C::SetSelectMode, 2},
        {cpLIGHTING, &C::GetLighting, &C::SetLighting, 60},
        {cpLOW_LIGHT_MODE, &C::GetLowLightMode, &C::SetLowLightMode, 2},
        {cpQUALITY_FULL, &C::GetQualityFull, &C::SetQualityFull, 2},
        {cpQUALITY_HALF, &C::GetQualityHalf, &C::SetQualityHalf, 3},
        {cpQUALITY_ZOOM, &C::GetQualityZoom, &C::SetQualityZoom, 4},
        {cpSTORED_VALUE, &C::GetStoredValue, &C::SetStoredValue, 77},
        {cpROLL, &C::GetRoll, &C::SetRoll, 180},
        {cpSWITCH_A, &C::GetSwitchA, &C::SetSwitchA, 1},
        {cpBYTE_LEVEL_A, &C::GetByteLevelA, &C::SetByteLevelA, 20},
        {cpBYTE_LEVEL_B, &C::GetByteLevelB, &C::SetByteLevelB, 30},
        {cpPOWER_LEVEL_A, &C::GetPowerLevelA, &C::SetPowerLevelA, 5},
        {cpPOWER_LEVEL_B, &C::GetPowerLevelB, &C::SetPowerLevelB, 6},
        {cpSCALED_LEVEL_A, &C::GetScaledLevelA, &C::SetScaledLevelA, 10},
        {cpSCALED_LEVEL_B, &C::GetScaledLevelB, &C::SetScaledLevelB, 11},
        {cpTHREE_WAY_MODE, &C::GetThreeWayMode, &C::SetThreeWayMode, 1},
        {cpCAPPED_LEVEL, &C::GetCappedLevel, &C::SetCappedLevel, 100},
        {cpHALF_STEP_LEVEL, &C::GetHalfStepLevel, &C::SetHalfStepLevel, 2},
        {cpEXPOSURE_MODE, &C::GetExposureMode, &C::SetExposureMode, 2},
        {cpEXPOSURE_WINDOW_LEFT, &C::GetExposureWindowLeft, &C::SetExposureWindowLeft, 0},
        {cpEXPOSURE_WINDOW_TOP, &C::GetExposureWindowTop, &C::SetExposureWindowTop, 0},
        {cpEXPOSURE_WINDOW_WIDTH, &C::GetExposureWindowWidth, &C::SetExposureWindowWidth, 0},
        {cpEXPOSURE_WINDOW_HEIGHT, &C::GetExposureWindowHeight, &C::SetExposureWindowHeight, 0},
        {cpSENSOR_WINDOW_LEFT, &C::GetSensorWindowLeft, &C::SetSensorWindowLeft, 64},
        {cpSENSOR_WINDOW_TOP, &C::GetSensorWindowTop, &C::SetSensorWindowTop, 10},
        {cpSENSOR_WINDOW_WIDTH, &C::GetSensorWindowWidth, &C::SetSensorWindowWidth, 640},
        {cpSENSOR_WINDOW_HEIGHT, &C::GetSensorWindowHeight, &C::SetSensorWindowHeight, 480},
        {cpBW_WINDOW_LEFT, &C::GetBwWindowLeft, &C::SetBwWindowLeft, 64},
        {cpBW_WINDOW_TOP, &C::GetBwWindowTop, &C::SetBwWindowTop, 10},
        {cpBW_WINDOW_WIDTH, &C::GetBwWindowWidth, &C::SetBwWindowWidth, 640},
        {cpBW_WINDOW_HEIGHT, &C::GetBwWindowHeight, &C::SetBwWindowHeight, 480},
        {cpIMAGE_LEFT, &C::GetImageLeft, &C::SetImageLeft, 32},
        {cpIMAGE_TOP, &C::GetImageTop, &C::SetImageTop, 4},
        {cpIMAGE_WIDTH, &C::GetImageWidth, &C::SetImageWidth, 320},
        {cpIMAGE_HEIGHT, &C::GetImageHeight, &C::SetImageHeight, 240},
        {cpQUALITY, &C::GetQuality, &C::SetQuality, 7},
        {cpRESOLUTION, &C::GetResolution, &C::SetResolution, 1},
        {cpSTORED_FLAG, &C::GetStoredFlag, &C::SetStoredFlag, 1},
        {cpBLOCK_SIZE, [](C& c) { return static_cast<int32_t>(c.GetBlockSize()); }, &C::SetBlockSize, 2904},
        {cpMD_BIT0, &C::GetMdBit0, &C::SetMdBit0, 1},
        {cpMD_BIT1, &C::GetMdBit1, &C::SetMdBit1, 1},
        {cpMD_BYTE_A, &C::GetMdByteA, &C::SetMdByteA, 9},
        {cpMD_BYTE_B, &C::GetMdByteB, &C::SetMdByteB, 10},
        {cpMD_ZONE_SIZE, &C::GetMdZoneSize, &C::SetMdZoneSize, 3},
        {cpMD_BYTE_C, &C::GetMdByteC, &C::SetMdByteC, 12},
        {cpMD_MASK, maskWord, [](C& c, int32_t) { c.SetMdMask(kMask); }, 0},
        {cpMD_DETAIL, &C::GetMdDetail, &C::SetMdDetail, 1},
        {cpSENSOR_NUMBER, &C::GetSensorNumber, &C::SetSensorNumber, 2},
        {cpSENSOR_FLAG_A, &C::GetSensorFlagA, &C::SetSensorFlagA, 1},
        {cpSENSOR_FLAG_B, &C::GetSensorFlagB, &C::SetSensorFlagB, 1},
        {cpSENSOR_FLAG_C, &C::GetSensorFlagC, &C::SetSensorFlagC, 1},
        {cpSENSOR_FLAG_D, &C::GetSensorFlagD, &C::SetSensorFlagD, 1},
        {cpTRAILER_FLAG, &C::GetTrailerFlag, nullptr, 0},
        {cpSWITCH_B, &C::GetSwitchB, &C::SetSwitchB, 1},
        {cpWIDTH, &C::GetWidth, &C::SetWidth, 400},
        {cpHEIGHT, &C::GetHeight, &C::SetHeight, 300},
        {cpLIGHTING_SCALE, &C::GetLightingScale, &C::SetLightingScale, 3},
        {cpPACKED_AMOUNT, &C::GetPackedAmount, &C::SetPackedAmount, 1500},
        {cpPACKED_CODE, &C::GetPackedCode, &C::SetPackedCode, 2},
        {cpMINI_BIT0, &C::GetMiniBit0, &C::SetMiniBit0, 1},
        {cpMINI_BIT7, &C::GetMiniBit7, &C::SetMiniBit7, 1},
        {cpMINI_BIT1, &C::GetMiniBit1, &C::SetMiniBit1, 1},
        {cpMINI_BIT4, &C::GetMiniBit4, &C::SetMiniBit4, 1},
        {cpMINI_BIT5, &C::GetMiniBit5, &C::SetMiniBit5, 1},
        {cpMINI_BITS45, &C::GetMiniBits45, nullptr, 0},
    };
}

// The value, or the class-independent message of the exception.
std::string Outcome(const std::function<int32_t()>& f) {
    // A thrown EKRException becomes a string instead of ending the test, so a refusal on one
    // client can be compared with the same call on the other. Exceptions of other types still
    // propagate.
    try {
        return "value " + std::to_string(f());
    } catch (const EKRException& e) {
        return std::string("refused: ") + e.what();
    }
}

// Adapts a void call to Outcome: success reads as "value 0", so setters compare only by whether
// they succeeded and by their message.
std::string Done(const std::function<void()>& f) {
    return Outcome(std::function<int32_t()>([&] {
        f();
        return 0;
    }));
}

class MapsAgainstNamed : public ::testing::Test {
protected:
    // Configure runs again for each client, and the page 3 register 26 value is written after it,
    // so both clients identify against the same setup.
    MapsAgainstNamed() {
        for (KR4020Client* c : {&viaMap, &named}) {
            client_test::UseCamera(*c, camera);
            Configure(camera, {.model = 4030, .firmware = 61705});
            camera.SetRegister(3, 26, 43690);  // a mini camera
            c->IdentifyCamera();
            // Client state that no register holds, different per parameter.
            c->SetSensorNumber(3);
            c->SetLightingScale(4);
            c->SetQualityFull(5);
            c->SetQualityHalf(6);
            c->SetQualityZoom(8);
            c->SetStoredValue(-7);
            c->SetWidth(416);
            c->SetHeight(288);
            c->SetMaskBytes(kMask);
        }
    }

    // Every register of pages 1 to 6 a value of its own.
    void Fill() {
        // Page 1 register 0 gets 4104, and page 6 register 255 gets 34034, which still fits in
        // uint16_t. Since 4099 is not a multiple of 37 and pages differ by at most 5, no two
        // registers share a value. Register 127 is left as it was.
        for (int page = 1; page <= 6; ++page)
            for (int reg = 0; reg < 256; ++reg)
                if (reg != 127)
                    camera.SetRegister(page, static_cast<uint8_t>(reg),
                                       static_cast<uint16_t>(page * 4099 + reg * 37 + 5));
        // The log is emptied after the writes so that Requests afterwards shows only what the
        // accessor under test sent.
        camera.ClearLog();
    }

    // Names of the transfers in the camera's log, in the order Transfers gives them.
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const auto& t : camera.Transfers())
            out.push_back(t.name);
        return out;
    }

    fakecam::FakeCamera camera;
    KR4020Client viaMap{1};
    KR4020Client named{1};
};

// Each getter runs right after a Fill, so both sides see the same register values and an empty
// log; the result and the exact request sequence must match. The Fill at the end of the loop
// readies the next entry.
TEST_F(MapsAgainstNamed, EveryGetterReadsWhatItsNameSays) {
    Fill();
    for (const Named& n : NamedAccessors()) {
        SCOPED_TRACE(static_cast<int>(n.parameter));
        const std::string mapped = Outcome(std::function<int32_t()>([&] { return viaMap.GetParameter(n.parameter); }));
        const auto asked = Requests();
        // Refilling restores any register the map call changed and clears its requests before the
        // named call.
        Fill();
        EXPECT_EQ(mapped, Outcome(std::function<int32_t()>([&] { return n.get(named); })));
        EXPECT_EQ(asked, Requests());
        Fill();
    }
}

TEST_F(MapsAgainstNamed, EverySetterWritesWhatItsNameSays) {
    for (const Named& n : NamedAccessors()) {
        // Read-only entries have no setter to compare and are skipped.
        if (!n.set)
            continue;
        SCOPED_TRACE(static_cast<int>(n.parameter));
        Fill();
        const std::string mapped = Done([&] { viaMap.SetParameter(n.parameter, n.value); });
        const auto sent = Requests();
        // The value is read back after the requests are captured, so the read's own transfers stay
        // out of the comparison; it shows what the setter left behind.
        const std::string after = Outcome(std::function<int32_t()>([&] { return n.get(viaMap); }));
        // Undoes the viaMap write so that named starts from the same registers.
        Fill();
        EXPECT_EQ(mapped, Done([&] { n.set(named, n.value); }));
        EXPECT_EQ(sent, Requests());
        // Client-side state is kept per client, so the readbacks differ only if the two setters
        // stored different things.
        EXPECT_EQ(after, Outcome(std::function<int32_t()>([&] { return n.get(named); })));
    }
}
