/*
 * Tests IdentifyCamera and the parameter accessors of KR4020ClientInherit1 against the fakecam
 * emulator. Each test starts an emulated camera from a preset, may change its registers, and
 * connects a knowledge_test Client to its port. It then checks the resulting Camera record, the
 * mode, block size and lighting chosen, the register writes and the exact requests sent. Text-mode
 * cameras are read with getreg requests, binary ones with reg_set, reg_sset and reg_get sequences.
 * The last test walks every parameter of this layer on five presets, reading, writing back and
 * rereading each, and compares the outcome with a fixed table of values or exception messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera/capability_tables.h"
#include "network/network_errors.h"
#include "tests/camera/knowledge_support.h"

namespace {

using Camera = KR4020ClientInherit1::Camera;
using knowledge_test::Client;
using knowledge_test::Write;

// A camera emulator started with one of its presets.
std::unique_ptr<fakecam::FakeCamera> CameraWith(const char* preset) {
    fakecam::CameraOptions options;
    options.preset = preset;
    // The emulator lives on the heap, so tests can bind a reference to it while the returned
    // pointer owns it until the end of the test.
    return std::make_unique<fakecam::FakeCamera>(options);
}

// The first requests of an identification of the preset.
std::vector<std::string> FirstRequests(const char* preset, std::size_t count) {
    // Identification runs to its end before the log is cut, so only the first count requests are
    // compared and any later ones may change freely. A log shorter than count is returned whole,
    // and the comparison then fails on length.
    const auto camera = CameraWith(preset);
    Client client(camera->Port());
    client.IdentifyCamera();
    auto requests = knowledge_test::Requests(*camera);
    if (requests.size() > count)
        requests.resize(count);
    return requests;
}

// Builds the full record that identification is expected to return. Besides model, version and
// register 118, it sets registers 120 and 121, the mini-camera value and the two register flags,
// in the order the arguments are given.
Camera Record(uint32_t model, uint32_t version, uint32_t r118, uint32_t r120, uint32_t r121, uint32_t mini,
              uint32_t flag80, uint32_t flag66) {
    Camera c(model, version);
    c.register118 = r118;
    c.register120 = r120;
    c.register121 = r121;
    c.miniCamera = mini;
    c.register80Flag = flag80;
    c.register66Flag = flag66;
    return c;
}

// One register to set on the emulator: the page, the register number on that page and the 16-bit
// value it should read.
struct Reg {
    int page;
    uint8_t reg;
    uint16_t value;
};

// writes is the list of register writes the client must make during identification. registers are
// applied after the preset and before the client connects, to move a preset across a firmware
// edge.
struct IdentifyCase {
    const char* preset;
    Camera record;
    bool binary;
    int32_t blockSize;
    int32_t lighting;
    std::vector<Write> writes;
    std::vector<Reg> registers = {};  // set after the preset
};

// The rows after the first group keep the 4030-61705 preset and set register 123 to one side or
// the other of an edge. The record follows it: register 118 reads 5 at 52108 but 0 at 52107,
// registers 120 and 121 read from 51617 but 0 at 51616, and the two writes vanish below 61705.
// Setting register 122 to 4050 turns the same preset into a 4050. The preset named 1234 identifies
// as a 4020 at 50412.
TEST(IdentifyCamera, PresetsGiveTheirIdentity) {
    // clang-format off
    const IdentifyCase cases[] = {
        {"4030-61705", Record(4030, 61705, 5, 50700, 1234, 0, 0, 0), false, 2904, 50, {{3, 79, 20}, {3, 79, 12308}}},
        {"4040-51000", Record(4040, 51000, 0, 0, 0, 0, 0, 0), false, 1450, 60, {}},
        {"4070-text", Record(4070, 62410, 0, 3, 4, 0, 0, 0), false, 1450, 60, {{3, 96, 20}, {3, 96, 12308}}},
        {"4060-mini", Record(4060, 52012, 0, 9, 10, 1, 0, 1), false, 1450, 50, {{3, 4, 223}, {3, 88, 2060}}},
        {"4110-binary", Record(4110, 52108, 4, 51000, 52000, 0, 1, 0), true, 2904, 60, {}},
        {"4020-mute", Record(4020, 50412, 0, 0, 0, 0, 0, 0), true, 1450, 50, {{3, 4, 270}}},
        {"1234", Record(4020, 50412, 0, 0, 0, 0, 0, 0), false, 1450, 50, {{3, 4, 270}}},
        // Firmware edges: the packed pair from 61705, register 118 from 52108, "Proc" and "Net" from
        // 51617 on the models that have them only then.
        {"4030-61705", Record(4030, 61704, 5, 50700, 1234, 0, 0, 0), false, 2904, 50, {}, {{3, 123, 61704}}},
        {"4030-61705", Record(4030, 52108, 5, 50700, 1234, 0, 0, 0), false, 2904, 50, {}, {{3, 123, 52108}}},
        {"4030-61705", Record(4030, 52107, 0, 50700, 1234, 0, 0, 0), false, 2904, 50, {}, {{3, 123, 52107}}},
        {"4030-61705", Record(4030, 51617, 0, 50700, 1234, 0, 0, 0), false, 2904, 50, {}, {{3, 123, 51617}}},
        {"4030-61705", Record(4030, 51616, 0, 0, 0, 0, 0, 0), false, 2904, 50, {},
         {{3, 123, 51616}, {4, 4, 1607}, {4, 3, 1207}}},
        {"4030-61705", Record(4050, 51617, 0, 50700, 1234, 0, 0, 0), false, 2904, 50, {},
         {{3, 122, 4050}, {3, 123, 51617}, {3, 4, 356}}},
        {"4030-61705", Record(4050, 51616, 0, 0, 0, 0, 0, 0), false, 2904, 50, {},
         {{3, 122, 4050}, {3, 123, 51616}, {4, 4, 1607}, {4, 3, 1207}, {3, 4, 356}}},
        {"4020", Record(4020, 61700, 0, 0, 0, 0, 0, 0), false, 1450, 50, {},
         {{3, 123, 61700}, {3, 120, 7}, {3, 121, 8}, {3, 4, 270}}},
        {"4070-text", Record(4070, 40000, 0, 3, 4, 0, 0, 0), false, 1450, 60, {}, {{3, 123, 40000}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        const auto started = CameraWith(c.preset);
        fakecam::FakeCamera& camera = *started;
        // Overrides go in before the Client exists, so identification sees them from its first
        // request.
        for (const Reg& r : c.registers)
            camera.SetRegister(r.page, r.reg, r.value);
        Client client(camera.Port());
        // IdentifyCamera returns the record and GetCamera still holds the same record afterwards.
        EXPECT_EQ(client.IdentifyCamera(), c.record);
        EXPECT_EQ(client.GetCamera(), c.record);
        EXPECT_EQ(client.IsBinaryMode(), c.binary);
        EXPECT_EQ(client.GetBlockSize(), c.blockSize);
        // The block size chosen during identification is passed on to the client's pool as well.
        EXPECT_EQ(client.Pool().GetBlockSize(), c.blockSize);
        EXPECT_EQ(client.Lighting(), c.lighting);
        EXPECT_EQ(knowledge_test::Writes(camera), c.writes);
        // changes counts identifications whose record differs from the one held before. Every case
        // builds a new client and identifies once, and every expected record here differs from the
        // one a new client holds, so each gives exactly 1.
        EXPECT_EQ(client.changes, 1);
    }
}

TEST(IdentifyCamera, KeepsWindowsImageQualityAndResolution) {
    const auto started = CameraWith("4030-61705");
    fakecam::FakeCamera& camera = *started;
    // Registers 103, 107, 108 and 83 of page 3 get values no preset default matches, so the fields
    // below can be traced to them: the image width is the sensor width 1600 minus the 32 in
    // register 103, quality is 12, resolution is 1 and the bw width is 640.
    camera.SetRegister(3, 103, 32);
    camera.SetRegister(3, 107, 12);
    camera.SetRegister(3, 108, 1);
    camera.SetRegister(3, 83, 640);
    Client client(camera.Port());
    client.IdentifyCamera();
    EXPECT_EQ(client.SensorWidth(), 1600);
    EXPECT_EQ(client.SensorHeight(), 1200);
    EXPECT_EQ(client.BwWidth(), 640);
    EXPECT_EQ(client.ImageWidthField(), 1600 - 32);
    EXPECT_EQ(client.ImageHeightField(), 1200);
    EXPECT_EQ(client.QualityField(), 12);
    EXPECT_EQ(client.ResolutionField(), 1);
}

// Firmware 51000 lies below the register 118 edge at 52108, so identification must not request
// registers 105, 107 or 118. The sensor window still comes back as left 32, top 2 and the full
// 2048 x 1536.
TEST(IdentifyCamera, OldFirmwareReadsNoImageRectangle) {
    const auto started = CameraWith("4040-51000");
    fakecam::FakeCamera& camera = *started;
    Client client(camera.Port());
    client.IdentifyCamera();
    EXPECT_EQ(client.SensorLeft(), 32);
    EXPECT_EQ(client.SensorTop(), 2);
    EXPECT_EQ(client.SensorWidth(), 2048);
    EXPECT_EQ(client.SensorHeight(), 1536);
    const auto requests = knowledge_test::Requests(camera);
    for (const char* never : {"getreg?page=3;reg=105;", "getreg?page=3;reg=107;", "getreg?page=3;reg=118;"}) {
        EXPECT_EQ(std::count(requests.begin(), requests.end(), never), 0) << never;
    }
}

// The order is fixed: register 122, which carries the model, then page 0 register 6, then register
// 123, which carries the version, then the rest of page 3. A changed order fails here even when
// the record comes out the same.
TEST(IdentifyCamera, TextModeRequestSequence) {
    // clang-format off
    const std::vector<std::string> expected = {
        "getreg?page=3;reg=122;", "getreg?page=0;reg=6;",   "getreg?page=3;reg=123;",
        "getreg?page=3;reg=26;",  "getreg?page=3;reg=66;",  "getreg?page=3;reg=80;",
        "getreg?page=3;reg=118;", "getreg?page=3;reg=120;", "getreg?page=3;reg=121;",
    };
    // clang-format on
    EXPECT_EQ(FirstRequests("4030-61705", expected.size()), expected);
}

// After the first getreg the client goes on with binary commands. Each read selects the page by
// writing register 127, names the register with reg_sset and then fetches it with reg_get, so
// three requests make up every register read.
TEST(IdentifyCamera, BinaryOnlyCameraRequestSequence) {
    // clang-format off
    const std::vector<std::string> expected = {
        "getreg?page=3;reg=122;", "reg_set 127=3", "reg_sset 122", "reg_get",
        "reg_set 127=0",          "reg_sset 6",    "reg_get",      "reg_set 127=3",
        "reg_sset 123",           "reg_get",
    };
    // clang-format on
    EXPECT_EQ(FirstRequests("4110-binary", expected.size()), expected);
}

// With text commands answering errors, a 4070 is read in binary mode and keeps the model 4080.
// Register 98 is never requested in that mode.
TEST(IdentifyCamera, Model4070StaysAs4080InBinaryMode) {
    const auto started = CameraWith("4070-text");
    fakecam::FakeCamera& camera = *started;
    camera.SetTextCommands(fakecam::TextCommands::kError);
    Client client(camera.Port());
    EXPECT_EQ(client.IdentifyCamera().model, 4080u);
    const auto requests = knowledge_test::Requests(camera);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "reg_sset 98"), 0);
}

// The mini 4060 preset must be identified without asking for register 80 or register 118 at all,
// which the request log proves.
TEST(IdentifyCamera, Mini4060SkipsRegister80And118) {
    const auto started = CameraWith("4060-mini");
    fakecam::FakeCamera& camera = *started;
    Client client(camera.Port());
    client.IdentifyCamera();
    const auto requests = knowledge_test::Requests(camera);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "getreg?page=3;reg=80;"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "getreg?page=3;reg=118;"), 0);
}

// When register 123 reads 0, these models fall back to a default version: 50412 for each preset
// listed, 52012 for a 4060, and 62410 for a 4070 or 4080. The second loop builds bare emulators
// with only registers 122 and 123 set, so no preset value hides the default.
TEST(IdentifyCamera, VersionDefaultsForRegister123ReadingZero) {
    const struct {
        const char* preset;
        uint32_t version;
    } cases[] = {{"4010", 50412}, {"4110", 50412}, {"4030", 50412}, {"4130", 50412}, {"4040", 50412}, {"4140", 50412}};
    for (const auto& c : cases) {
        const auto started = CameraWith(c.preset);
        fakecam::FakeCamera& camera = *started;
        Client client(camera.Port());
        EXPECT_EQ(client.IdentifyCamera().version, c.version) << c.preset;
    }
    for (uint32_t model : {4060u, 4070u, 4080u}) {
        fakecam::FakeCamera camera;
        camera.SetRegister(3, 122, static_cast<uint16_t>(model));
        camera.SetRegister(3, 123, 0);
        Client client(camera.Port());
        EXPECT_EQ(client.IdentifyCamera().version, model == 4060 ? 52012u : 62410u) << model;
    }
}

// A 4050 without a version has no default: its sensor window cannot be read, so identification
// ends with the reason and the record tells what was found.
TEST(IdentifyCamera, Model4050WithoutVersionFailsClearly) {
    const auto started = CameraWith("4050");
    fakecam::FakeCamera& camera = *started;
    Client client(camera.Port());
    try {
        client.IdentifyCamera();
        ADD_FAILURE() << "no exception";
    } catch (const EKRCameraUnknown& e) {
        EXPECT_STREQ(e.what(), "Version of camera is unknown");
    }
    // After the failure the client still holds what was read before it: model 4050 and version 0.
    EXPECT_EQ(client.GetCamera().model, 4050u);
    EXPECT_EQ(client.GetCamera().version, 0u);
}

TEST(IdentifyCamera, SameCameraAgainIsNoChange) {
    fakecam::FakeCamera camera;  // 4020, firmware 63333, no Proc or Net
    Client client(camera.Port());
    client.IdentifyCamera();
    EXPECT_EQ(client.changes, 0);
    // ApplyPreset changes the running emulator, so the same client meets a different camera on its
    // next identification.
    camera.ApplyPreset("4030-61705");
    client.IdentifyCamera();
    EXPECT_EQ(client.changes, 1);
    client.IdentifyCamera();
    EXPECT_EQ(client.changes, 2);  // the preset of every identification differs from a 4030
}

// The emulator is stopped after the client is built, so identification fails with the network
// layer's GIdException. The record is left at 4020 with version 63333.
TEST(IdentifyCamera, SilentCameraFailsWithTheNetworkError) {
    fakecam::FakeCamera camera;
    camera.SetTextCommands(fakecam::TextCommands::kSilent);
    Client client(camera.Port());
    camera.Stop();
    EXPECT_THROW(client.IdentifyCamera(), GIdException);
    EXPECT_EQ(client.GetCamera().model, 4020u);
    EXPECT_EQ(client.GetCamera().version, 63333u);
}

// Every parameter of this layer that the capability table offers answers with a value or one of the
// client's own exceptions, and its setter takes the value back or refuses it the same way.
struct Accessor {
    // set is empty for a read-only parameter, and the walk then only reads it.
    std::function<int32_t(KR4020ClientInherit1&)> get;
    std::function<void(KR4020ClientInherit1&, int32_t)> set;
};

// Binds each parameter to its getter and setter through std::function, so the walk can call any of
// them by number. cpTRAILER_FLAG and cpMINI_BITS45 are the two entries without a setter.
std::map<int, Accessor> Accessors() {
    using C = KR4020ClientInherit1;
    return {
        {cpSIGNED_LEVEL, {&C::GetSignedLevel, &C::SetSignedLevel}},
        {cpAUTO_EXPOSITION, {&C::GetAutoExposition, &C::SetAutoExposition}},
        {cpPERCENT_LEVEL, {&C::GetPercentLevel, &C::SetPercentLevel}},
        {cpSTEP_LEVEL, {&C::GetStepLevel, &C::SetStepLevel}},
        {cpOFFSET_A, {&C::GetOffsetA, &C::SetOffsetA}},
        {cpOFFSET_B, {&C::GetOffsetB, &C::SetOffsetB}},
        {cpSELECT_MODE, {&C::GetSelectMode, &C::SetSelectMode}},
        {cpLIGHTING, {&C::GetLighting, &C::SetLighting}},
        {cpLOW_LIGHT_MODE, {&C::GetLowLightMode, &C::SetLowLightMode}},
        {cpROLL, {&C::GetRoll, &C::SetRoll}},
        {cpSWITCH_A, {&C::GetSwitchA, &C::SetSwitchA}},
        {cpBYTE_LEVEL_A, {&C::GetByteLevelA, &C::SetByteLevelA}},
        {cpBYTE_LEVEL_B, {&C::GetByteLevelB, &C::SetByteLevelB}},
        {cpPOWER_LEVEL_A, {&C::GetPowerLevelA, &C::SetPowerLevelA}},
        {cpPOWER_LEVEL_B, {&C::GetPowerLevelB, &C::SetPowerLevelB}},
        {cpSCALED_LEVEL_A, {&C::GetScaledLevelA, &C::SetScaledLevelA}},
        {cpSCALED_LEVEL_B, {&C::GetScaledLevelB, &C::SetScaledLevelB}},
        {cpTHREE_WAY_MODE, {&C::GetThreeWayMode, &C::SetThreeWayMode}},
        {cpCAPPED_LEVEL, {&C::GetCappedLevel, &C::SetCappedLevel}},
        {cpHALF_STEP_LEVEL, {&C::GetHalfStepLevel, &C::SetHalfStepLevel}},
        {cpEXPOSURE_MODE, {&C::GetExposureMode, &C::SetExposureMode}},
        {cpEXPOSURE_WINDOW_LEFT, {&C::GetExposureWindowLeft, &C::SetExposureWindowLeft}},
        {cpEXPOSURE_WINDOW_TOP, {&C::GetExposureWindowTop, &C::SetExposureWindowTop}},
        {cpEXPOSURE_WINDOW_WIDTH, {&C::GetExposureWindowWidth, &C::SetExposureWindowWidth}},
        {cpEXPOSURE_WINDOW_HEIGHT, {&C::GetExposureWindowHeight, &C::SetExposureWindowHeight}},
        {cpSENSOR_WINDOW_LEFT, {&C::GetSensorWindowLeft, &C::SetSensorWindowLeft}},
        {cpSENSOR_WINDOW_TOP, {&C::GetSensorWindowTop, &C::SetSensorWindowTop}},
        {cpSENSOR_WINDOW_WIDTH, {&C::GetSensorWindowWidth, &C::SetSensorWindowWidth}},
        {cpSENSOR_WINDOW_HEIGHT, {&C::GetSensorWindowHeight, &C::SetSensorWindowHeight}},
        {cpBW_WINDOW_LEFT, {&C::GetBwWindowLeft, &C::SetBwWindowLeft}},
        {cpBW_WINDOW_TOP, {&C::GetBwWindowTop, &C::SetBwWindowTop}},
        {cpBW_WINDOW_WIDTH, {&C::GetBwWindowWidth, &C::SetBwWindowWidth}},
        {cpBW_WINDOW_HEIGHT, {&C::GetBwWindowHeight, &C::SetBwWindowHeight}},
        {cpIMAGE_LEFT, {&C::GetImageLeft, &C::SetImageLeft}},
        {cpIMAGE_TOP, {&C::GetImageTop, &C::SetImageTop}},
        {cpIMAGE_WIDTH, {&C::GetImageWidth, &C::SetImageWidth}},
        {cpIMAGE_HEIGHT, {&C::GetImageHeight, &C::SetImageHeight}},
        {cpQUALITY, {&C::GetQuality, &C::SetQuality}},
        {cpRESOLUTION, {&C::GetResolution, &C::SetResolution}},
        {cpBLOCK_SIZE, {&C::GetBlockSize, &C::SetBlockSize}},
        {cpMD_BIT0, {&C::GetMdBit0, &C::SetMdBit0}},
        {cpMD_BIT1, {&C::GetMdBit1, &C::SetMdBit1}},
        {cpMD_BYTE_A, {&C::GetMdByteA, &C::SetMdByteA}},
        {cpMD_BYTE_B, {&C::GetMdByteB, &C::SetMdByteB}},
        {cpMD_ZONE_SIZE, {&C::GetMdZoneSize, &C::SetMdZoneSize}},
        {cpMD_BYTE_C, {&C::GetMdByteC, &C::SetMdByteC}},
        {cpMD_DETAIL, {&C::GetMdDetail, &C::SetMdDetail}},
        {cpSENSOR_NUMBER, {&C::GetSensorNumber, &C::SetSensorNumber}},
        {cpSENSOR_FLAG_A, {&C::GetSensorFlagA, &C::SetSensorFlagA}},
        {cpSENSOR_FLAG_B, {&C::GetSensorFlagB, &C::SetSensorFlagB}},
        {cpSENSOR_FLAG_C, {&C::GetSensorFlagC, &C::SetSensorFlagC}},
        {cpSENSOR_FLAG_D, {&C::GetSensorFlagD, &C::SetSensorFlagD}},
        {cpTRAILER_FLAG, {&C::GetTrailerFlag, nullptr}},
        {cpSWITCH_B, {&C::GetSwitchB, &C::SetSwitchB}},
        {cpLIGHTING_SCALE, {&C::GetLightingScale, &C::SetLightingScale}},
        {cpPACKED_AMOUNT, {&C::GetPackedAmount, &C::SetPackedAmount}},
        {cpPACKED_CODE, {&C::GetPackedCode, &C::SetPackedCode}},
        {cpMINI_BIT0, {&C::GetMiniBit0, &C::SetMiniBit0}},
        {cpMINI_BIT7, {&C::GetMiniBit7, &C::SetMiniBit7}},
        {cpMINI_BIT1, {&C::GetMiniBit1, &C::SetMiniBit1}},
        {cpMINI_BIT4, {&C::GetMiniBit4, &C::SetMiniBit4}},
        {cpMINI_BIT5, {&C::GetMiniBit5, &C::SetMiniBit5}},
        {cpMINI_BITS45, {&C::GetMiniBits45, nullptr}},
    };
}

// Models 4070 and 4080 keep the cpMD_MASK register on page 6, register 68; every other model keeps
// it on page 3, register 33.
bool IsMultiSensorRecord(const Camera& record) { return record.model == 4070 || record.model == 4080; }

// The image parameters of the next layer and the one without an accessor.
bool BelongsElsewhere(int p) {
    // The first range relies on the enumerators from cpQUALITY_FULL to cpSTORED_VALUE being
    // contiguous. The walk test checks that each parameter either has a table row or is taken
    // here, never both and never neither.
    return (p >= cpQUALITY_FULL && p <= cpSTORED_VALUE) || p == cpSTORED_FLAG || p == cpWIDTH || p == cpHEIGHT ||
           p == cpH264_EXTRA || p == cpMD_MASK;
}

// The presets the walk below identifies, and what it meets on each for every parameter of this
// layer: "ok" when the value read goes back and reads back the same, "-" when the capability table
// does not offer the parameter, else the step that failed with the client's message. The preset's
// registers that it leaves unset read 0, and 0 decodes to values that the setters refuse or to no
// value at all.
const std::array<const char*, 5> kWalkPresets = {"4030-61705", "4060-mini", "4070-text", "4110-binary", "4040-51000"};

// outcome[i] is the expected result on kWalkPresets[i], so the columns of the table must stay in
// the order of that array.
struct WalkRow {
    int parameter;
    std::array<const char*, 5> outcome;  // on each of kWalkPresets
};

// Each named string is an outcome exactly as the walk builds it. It is either the failing step's
// prefix followed by the client's message, or "again: " followed by a reread value that differs
// from the one written.
std::vector<WalkRow> WalkTable() {
    const char* const ok = "ok";
    const char* const no = "-";
    const char* const incorrect = "set: value is incorrect";
    const char* const badLowLight = "set: LowLightMode input value is not valid";
    const char* const notMini = "get: parameter is not supported, only for mini-camera";
    const char* const notSupported = "get: parameter is not supported";
    const char* const autoUnknown = "get: cpAUTO_EXPOSITION is unknown";
    const char* const from1To255 = "set: must be: 1 <= x <= 255";
    const char* const from8To255 = "set: must be: 8 <= x <= 255";
    const char* const zeroPower = "get: ";  // register 96 or 97 reads 0
    const char* const cappedUnknown = "get: cpCAPPED_LEVEL is unknown";
    const char* const halfStepUnknown = "get: cpHALF_STEP_LEVEL is unknown";
    const char* const unknown = "get: unknown";  // register 80 reads 2
    const char* const badWidth = "set: width out of range";
    const char* const badHeight = "set: height out of range";
    const char* const zeroAsOne = "again: 1";  // 0 is written as 1
    const char* const md1To255 = "set: 1 <= x <= 255";
    const char* const md1To64 = "set: 1 <= x <= 64";
    const char* const md1To15 = "set: 1 <= x <= 15";
    // clang-format off
    return {
        //                          4030-61705       4060-mini        4070-text     4110-binary      4040-51000
        {cpSIGNED_LEVEL,           {incorrect,       incorrect,       incorrect,    incorrect,       incorrect}},
        {cpAUTO_EXPOSITION,        {ok,              ok,              autoUnknown,  ok,              ok}},
        {cpPERCENT_LEVEL,          {ok,              ok,              ok,           ok,              ok}},
        {cpSTEP_LEVEL,             {ok,              ok,              ok,           ok,              ok}},
        {cpOFFSET_A,               {incorrect,       incorrect,       incorrect,    incorrect,       incorrect}},
        {cpOFFSET_B,               {incorrect,       incorrect,       incorrect,    incorrect,       incorrect}},
        {cpSELECT_MODE,            {ok,              ok,              ok,           ok,              ok}},
        {cpLIGHTING,               {ok,              ok,              ok,           ok,              ok}},
        {cpLOW_LIGHT_MODE,         {badLowLight,     badLowLight,     badLowLight,  badLowLight,     badLowLight}},
        {cpROLL,                   {ok,              ok,              ok,           ok,              ok}},
        {cpSWITCH_A,               {ok,              no,              notSupported, ok,              ok}},
        {cpBYTE_LEVEL_A,           {from1To255,      no,              notSupported, from1To255,      from1To255}},
        {cpBYTE_LEVEL_B,           {from8To255,      no,              notSupported, from8To255,      from8To255}},
        {cpPOWER_LEVEL_A,          {zeroPower,       no,              notSupported, zeroPower,       zeroPower}},
        {cpPOWER_LEVEL_B,          {zeroPower,       no,              notSupported, zeroPower,       zeroPower}},
        {cpSCALED_LEVEL_A,         {ok,              no,              notSupported, ok,              ok}},
        {cpSCALED_LEVEL_B,         {ok,              no,              notSupported, ok,              ok}},
        {cpTHREE_WAY_MODE,         {ok,              unknown,         notSupported, ok,              ok}},
        {cpCAPPED_LEVEL,           {cappedUnknown,   cappedUnknown,   notSupported, cappedUnknown,   cappedUnknown}},
        {cpHALF_STEP_LEVEL,        {halfStepUnknown, halfStepUnknown, notSupported, halfStepUnknown, halfStepUnknown}},
        {cpEXPOSURE_MODE,          {zeroAsOne,       no,              zeroAsOne,    zeroAsOne,       no}},
        {cpEXPOSURE_WINDOW_LEFT,   {ok,              no,              ok,           ok,              no}},
        {cpEXPOSURE_WINDOW_TOP,    {ok,              no,              ok,           ok,              no}},
        {cpEXPOSURE_WINDOW_WIDTH,  {ok,              no,              ok,           ok,              no}},
        {cpEXPOSURE_WINDOW_HEIGHT, {ok,              no,              ok,           ok,              no}},
        {cpSENSOR_WINDOW_LEFT,     {ok,              ok,              ok,           ok,              ok}},
        {cpSENSOR_WINDOW_TOP,      {ok,              ok,              ok,           ok,              ok}},
        {cpSENSOR_WINDOW_WIDTH,    {ok,              ok,              badWidth,     ok,              ok}},
        {cpSENSOR_WINDOW_HEIGHT,   {ok,              ok,              badHeight,    ok,              ok}},
        {cpBW_WINDOW_LEFT,         {no,              ok,              no,           no,              no}},
        {cpBW_WINDOW_TOP,          {no,              ok,              no,           no,              no}},
        {cpBW_WINDOW_WIDTH,        {no,              badWidth,        no,           no,              no}},
        {cpBW_WINDOW_HEIGHT,       {no,              badHeight,       no,           no,              no}},
        {cpIMAGE_LEFT,             {ok,              no,              no,           no,              no}},
        {cpIMAGE_TOP,              {ok,              no,              no,           no,              no}},
        {cpIMAGE_WIDTH,            {ok,              no,              no,           no,              no}},
        {cpIMAGE_HEIGHT,           {ok,              no,              no,           no,              no}},
        {cpQUALITY,                {ok,              no,              no,           no,              no}},
        {cpRESOLUTION,             {ok,              no,              no,           no,              no}},
        {cpBLOCK_SIZE,             {ok,              no,              ok,           no,              no}},
        {cpMD_BIT0,                {ok,              no,              ok,           no,              no}},
        {cpMD_BIT1,                {ok,              no,              ok,           no,              no}},
        {cpMD_BYTE_A,              {md1To255,        no,              md1To255,     no,              no}},
        {cpMD_BYTE_B,              {md1To64,         no,              md1To64,      no,              no}},
        {cpMD_ZONE_SIZE,           {md1To15,         no,              md1To15,      no,              no}},
        {cpMD_BYTE_C,              {ok,              no,              ok,           no,              no}},
        {cpMD_DETAIL,              {ok,              no,              ok,           no,              no}},
        {cpSENSOR_NUMBER,          {ok,              ok,              ok,           ok,              ok}},
        {cpSENSOR_FLAG_A,          {no,              no,              ok,           no,              no}},
        {cpSENSOR_FLAG_B,          {no,              no,              ok,           no,              no}},
        {cpSENSOR_FLAG_C,          {no,              no,              ok,           no,              no}},
        {cpSENSOR_FLAG_D,          {no,              no,              ok,           no,              no}},
        {cpTRAILER_FLAG,           {no,              no,              ok,           no,              no}},
        {cpSWITCH_B,               {no,              no,              ok,           no,              no}},
        {cpLIGHTING_SCALE,         {ok,              ok,              ok,           ok,              ok}},
        {cpPACKED_AMOUNT,          {ok,              no,              ok,           no,              no}},
        {cpPACKED_CODE,            {ok,              no,              ok,           no,              no}},
        {cpMINI_BIT0,              {notMini,         ok,              notMini,      notMini,         notMini}},
        {cpMINI_BIT7,              {notMini,         ok,              notMini,      notMini,         notMini}},
        {cpMINI_BIT1,              {notMini,         ok,              notMini,      notMini,         notMini}},
        {cpMINI_BIT4,              {notMini,         ok,              notMini,      notMini,         notMini}},
        {cpMINI_BIT5,              {notMini,         ok,              notMini,      notMini,         notMini}},
        {cpMINI_BITS45,            {notMini,         ok,              notMini,      notMini,         notMini}},
    };
    // clang-format on
}

// Each preset is identified once, and its rows are walked in table order on that one client, so a
// setter that changes state can affect the rows after it. A parameter listed as "-" is never
// called at all.
TEST(EveryParameter, AnswersWithAValueOrTheClientsOwnException) {
    const auto accessors = Accessors();
    const std::vector<WalkRow> table = WalkTable();
    for (int p = 0; p < kCameraParameterCount; ++p) {
        const bool inTable =
            std::any_of(table.begin(), table.end(), [p](const WalkRow& row) { return row.parameter == p; });
        EXPECT_EQ(inTable, !BelongsElsewhere(p)) << "parameter " << p;
    }
    for (std::size_t preset = 0; preset < kWalkPresets.size(); ++preset) {
        SCOPED_TRACE(kWalkPresets[preset]);
        const auto started = CameraWith(kWalkPresets[preset]);
        fakecam::FakeCamera& camera = *started;
        Client client(camera.Port());
        const Camera record = client.IdentifyCamera();
        for (const WalkRow& row : table) {
            const int p = row.parameter;
            // ASSERT ends the whole test at the first row that has no accessor, since calling
            // accessors.at would otherwise throw out of the loop.
            ASSERT_TRUE(accessors.count(p)) << "parameter " << p << " has no accessor";
            std::string outcome = "ok";
            // Availability comes from the record just identified, the same record the table's "-"
            // entries were written for.
            if (!KR4020ClientInherit1::Available::IsAvailable(static_cast<CAMERA_PARAMETER>(p), record)) {
                outcome = "-";
            } else {
                const Accessor& a = accessors.at(p);
                // The value read goes back unchanged and reads back the same.
                std::string step = "get: ";
                try {
                    const int32_t value = a.get(client);
                    if (a.set != nullptr) {
                        step = "set: ";
                        a.set(client, value);
                        step = "get: ";
                        const int32_t again = a.get(client);
                        // A value that changes without an exception is recorded with the new
                        // value. For example, cpEXPOSURE_MODE reads 0 and rereads 1.
                        if (again != value)
                            outcome = "again: " + std::to_string(again);
                    }
                } catch (const EKRException& e) {
                    outcome = step + e.what();
                } catch (const std::exception& e) {
                    outcome = "not the client's own exception: " + std::string(e.what());
                }
            }
            EXPECT_EQ(outcome, row.outcome[preset]) << "parameter " << p;
        }
        // cpMD_MASK has no table row because it is read and written as bytes, not as an int32_t.
        // The register is set to 0x8001 and reads as 0x01 then 0x80. Writing those bytes straight
        // back leaves 0x0180, so for the mask, unlike the table rows, a read followed by a write
        // does not restore the register.
        if (KR4020ClientInherit1::Available::IsAvailable(cpMD_MASK, record)) {
            camera.SetRegister(IsMultiSensorRecord(record) ? 6 : 3, IsMultiSensorRecord(record) ? 68 : 33, 0x8001);
            const auto mask = client.GetMdMask();
            EXPECT_EQ(mask[0], 0x01);
            EXPECT_EQ(mask[1], 0x80);
            client.SetMdMask(mask);
            // Each byte goes back bit-reversed.
            EXPECT_EQ(camera.Register(IsMultiSensorRecord(record) ? 6 : 3, IsMultiSensorRecord(record) ? 68 : 33),
                      0x0180);
        }
    }
}

}  // namespace
