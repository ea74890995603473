/*
 * Table-driven tests of how the client turns each camera parameter into register writes and reads
 * on the emulated camera, for each model, firmware version and selected sensor. Each case builds a
 * fresh Bench: the emulator's registers are preset, the client is told the model and version, and
 * the emulator's log is cleared, so only the traffic of the case's own call is judged. RunWrites
 * compares the exact ordered list of writes, RunReads the returned value with no writes at all,
 * and RunFailures the exception's exact type and text, also with no writes. Further tests check
 * round trips, the fields the client keeps, and the raw request sequence on page 6.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "camera/capability_tables.h"
#include "tests/camera/knowledge_support.h"

namespace {

using knowledge_test::Client;
using knowledge_test::Write;

// A register to preset on the emulator before the client is used: page, register number on that
// page, and the 16-bit value.
struct Reg {
    int page;
    uint8_t reg;
    uint16_t value;
};

// A camera of one model and firmware with some registers set, and a client that knows it.
struct Bench {
    // Registers are set before Use and the log is cleared after it, so nothing Use sends or reads
    // is counted among the writes a case compares.
    Bench(uint32_t model, uint32_t version, const std::vector<Reg>& registers)
        : camera(std::make_unique<fakecam::FakeCamera>()), client(std::make_unique<Client>(camera->Port())) {
        for (const Reg& r : registers)
            camera->SetRegister(r.page, r.reg, r.value);
        client->Use(model, version);
        camera->ClearLog();
    }
    std::unique_ptr<fakecam::FakeCamera> camera;
    std::unique_ptr<Client> client;
};

// Which exception class a failure case requires; RunFailures checks it by exact type.
enum class Fails { kOutOfRange, kNotSupported, kUnknown, kCameraUnknown };

// writes is the full ordered list of register writes the call must make; RunWrites compares it
// whole, so a missing, extra or reordered write fails the case.
struct WriteCase {
    const char* what;
    uint32_t model;
    uint32_t version;
    std::vector<Reg> registers;
    std::function<void(Client&)> call;
    std::vector<Write> writes;
};

// call returns the parameter value, and besides matching value the call must write no register.
struct ReadCase {
    const char* what;
    uint32_t model;
    uint32_t version;
    std::vector<Reg> registers;
    std::function<int32_t(Client&)> call;
    int32_t value;
};

// message is compared exactly with the exception's text, so an empty string demands an empty
// message.
struct FailCase {
    const char* what;
    uint32_t model;
    uint32_t version;
    std::vector<Reg> registers;
    std::function<void(Client&)> call;
    Fails fails;
    const char* message;
};

// Each case gets its own Bench, so neither registers nor client state carry from one case to the
// next; SCOPED_TRACE names the case in any failure.
void RunWrites(const std::vector<WriteCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(c.model, c.version, c.registers);
        c.call(*bench.client);
        EXPECT_EQ(knowledge_test::Writes(*bench.camera), c.writes);
    }
}

// A getter that wrote any register would fail here even when it returned the right value.
void RunReads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(c.model, c.version, c.registers);
        EXPECT_EQ(c.call(*bench.client), c.value);
        EXPECT_TRUE(knowledge_test::Writes(*bench.camera).empty());
    }
}

// Compares type identities instead of converting, so an exception of a class derived from E does
// not count as E.
template <typename E>
bool Is(const EKRException& e) {
    return typeid(e) == typeid(E);
}

void RunFailures(const std::vector<FailCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(c.model, c.version, c.registers);
        try {
            c.call(*bench.client);
            // ADD_FAILURE does not end the test, so the write check below still runs and the loop
            // goes on to the next case.
            ADD_FAILURE() << "no exception";
        } catch (const EKRException& e) {
            EXPECT_STREQ(e.what(), c.message);
            // Each Fails value has its own branch naming one exception class; the message was
            // already checked above whatever the class.
            switch (c.fails) {
            case Fails::kOutOfRange: EXPECT_TRUE(Is<EKRParameterOutOfRange>(e)); break;
            case Fails::kNotSupported: EXPECT_TRUE(Is<EKRNotSupported>(e)); break;
            case Fails::kUnknown: EXPECT_TRUE(Is<EKRParameterUnknown>(e)); break;
            case Fails::kCameraUnknown: EXPECT_TRUE(Is<EKRCameraUnknown>(e)); break;
            }
        }
        // A refused value leaves the camera's registers as they were.
        EXPECT_TRUE(knowledge_test::Writes(*bench.camera).empty());
    }
}

// Firmware version used for most cases; it is higher than every other version these tests set.
constexpr uint32_t kNew = 61705;
// Exact text that each kNotSupported failure of the multi-sensor models 4070 and 4080 expects.
constexpr const char* kNotSupported = "parameter is not supported";

// Low-light mode registers 7, 11, 13 of the other models.
const std::vector<Reg> kMode4 = {{3, 7, 1}, {3, 11, 1}, {3, 13, 20}};

// The expected values follow simple rules. Signed level is stored plus 100 (-99 gives 1, 5 gives
// 105), in register 2, or on multi-sensor models in 131 plus the sensor number. Offsets are stored
// around 128 (-10 gives 118, 10 gives 138, 0 gives 128). Scaled levels are the level times one
// twentieth of the model's ScaledLevelScale: 900 gives 900 x 72 = 64800 on 4030 and 900 x 60 =
// 54000 on 4040. Auto exposition sets or clears bits 0x09 of register 1, keeping the others (0x10
// becomes 0x19, 0xFF becomes 0xF6).
TEST(FirstGroup, Writes) {
    // clang-format off
    RunWrites({
        {"signed -99", 4030, kNew, {}, [](Client& c) { c.SetSignedLevel(-99); }, {{3, 2, 1}}},
        {"signed on sensor 3", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(3); c.SetSignedLevel(5); },
         {{3, 134, 105}}},
        {"auto exposition on", 4030, kNew, {{3, 1, 0x10}}, [](Client& c) { c.SetAutoExposition(1); },
         {{3, 1, 0x19}}},
        {"auto exposition off", 4030, kNew, {{3, 1, 0xFF}}, [](Client& c) { c.SetAutoExposition(0); },
         {{3, 1, 0xF6}}},
        {"auto exposition sensor 2", 4080, kNew, {}, [](Client& c) { c.SetSensorNumber(2); c.SetAutoExposition(7); },
         {{3, 2, 15}}},
        {"percent 37 new", 4030, 50412, {}, [](Client& c) { c.SetPercentLevel(37); }, {{3, 15, 2}}},
        {"percent 37 old", 4030, 50411, {}, [](Client& c) { c.SetPercentLevel(37); }, {{2, 15, 93}}},
        {"percent 125 multi", 4070, kNew, {}, [](Client& c) { c.SetPercentLevel(125); }, {{3, 41, 6}}},
        {"step multi", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(4); c.SetStepLevel(4); }, {{3, 48, 4}}},
        {"step new", 4040, 50412, {}, [](Client& c) { c.SetStepLevel(4); }, {{3, 16, 4}}},
        {"step old", 4040, 50411, {}, [](Client& c) { c.SetStepLevel(4); }, {{1, 2, 116}}},
        {"offset a", 4040, kNew, {}, [](Client& c) { c.SetOffsetA(-10); }, {{3, 69, 118}}},
        {"offset a multi", 4080, kNew, {}, [](Client& c) { c.SetSensorNumber(2); c.SetOffsetA(-10); }, {{3, 82, 118}}},
        {"offset b", 4040, kNew, {}, [](Client& c) { c.SetOffsetB(10); }, {{3, 68, 138}}},
        {"offset b multi", 4080, kNew, {}, [](Client& c) { c.SetOffsetB(0); }, {{3, 77, 128}}},
        {"select mode", 4040, kNew, {}, [](Client& c) { c.SetSelectMode(3); }, {{3, 38, 3}}},
        {"select mode multi", 4070, kNew, {}, [](Client& c) { c.SetSelectMode(3); }, {{3, 53, 3}}},
        {"switch a on", 4040, kNew, {}, [](Client& c) { c.SetSwitchA(1); }, {{3, 81, 7}}},
        {"switch a off", 4040, kNew, {{3, 81, 7}}, [](Client& c) { c.SetSwitchA(0); }, {{3, 81, 0}}},
        {"byte level a", 4040, kNew, {}, [](Client& c) { c.SetByteLevelA(255); }, {{3, 84, 255}}},
        {"byte level b", 4040, kNew, {}, [](Client& c) { c.SetByteLevelB(8); }, {{3, 83, 8}}},
        {"power a 15 capped", 4040, kNew, {}, [](Client& c) { c.SetPowerLevelA(15); }, {{3, 96, 255}}},
        {"power a 14", 4040, kNew, {}, [](Client& c) { c.SetPowerLevelA(14); }, {{3, 96, 181}}},
        {"power a 1", 4040, kNew, {}, [](Client& c) { c.SetPowerLevelA(1); }, {{3, 96, 2}}},
        {"power b 3", 4040, kNew, {}, [](Client& c) { c.SetPowerLevelB(3); }, {{3, 97, 4}}},
        {"scaled a 4030", 4030, kNew, {}, [](Client& c) { c.SetScaledLevelA(900); }, {{3, 99, 64800}}},
        {"scaled a 4040", 4040, kNew, {}, [](Client& c) { c.SetScaledLevelA(900); }, {{3, 99, 54000}}},
        {"scaled b 4010", 4010, kNew, {}, [](Client& c) { c.SetScaledLevelB(450); }, {{3, 101, 32400}}},
        {"three way 4060", 4060, kNew, {}, [](Client& c) { c.SetThreeWayMode(2); }, {{3, 80, 768}}},
        {"three way 4040", 4040, kNew, {}, [](Client& c) { c.SetThreeWayMode(1); }, {{3, 64, 1}}},
        {"capped 18 in mode 2", 4060, kNew, {{3, 7, 8}, {3, 90, 8}, {3, 11, 4}, {3, 89, 2}},
         [](Client& c) { c.SetCappedLevel(18); }, {{3, 85, 1024}}},
        {"capped 18 in mode 0", 4060, kNew, {{3, 7, 8}, {3, 90, 8}, {3, 11, 1}, {3, 89, 1}},
         [](Client& c) { c.SetCappedLevel(18); }, {{3, 85, 4096}}},
        {"capped other model", 4040, kNew, {}, [](Client& c) { c.SetCappedLevel(100); }, {{3, 62, 100}}},
        {"half step 4060", 4060, kNew, {}, [](Client& c) { c.SetHalfStepLevel(6); }, {{3, 96, 64}}},
        {"half step 4040", 4040, kNew, {}, [](Client& c) { c.SetHalfStepLevel(3); }, {{3, 63, 3}}},
        {"exposure mode 0 goes as 1", 4040, kNew, {}, [](Client& c) { c.SetExposureMode(0); }, {{3, 78, 1}}},
        {"exposure mode 2", 4040, kNew, {}, [](Client& c) { c.SetExposureMode(2); }, {{3, 78, 2}}},
        {"exposure left", 4010, kNew, {{3, 76, 980}}, [](Client& c) { c.SetExposureWindowLeft(300); },
         {{3, 74, 300}}},
        {"exposure top", 4010, kNew, {{3, 77, 1000}}, [](Client& c) { c.SetExposureWindowTop(24); }, {{3, 75, 24}}},
        {"exposure width", 4010, kNew, {{3, 74, 280}}, [](Client& c) { c.SetExposureWindowWidth(1000); },
         {{3, 76, 1000}}},
        {"exposure height", 4010, kNew, {{3, 75, 0}}, [](Client& c) { c.SetExposureWindowHeight(1024); },
         {{3, 77, 1024}}},
        {"auto exposition off on sensor 4", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(4); c.SetAutoExposition(0); },
         {{3, 4, 6}}},
        {"percent 0 old", 4030, 50411, {}, [](Client& c) { c.SetPercentLevel(0); }, {{2, 15, 117}}},
        {"percent 125 old", 4030, 50411, {}, [](Client& c) { c.SetPercentLevel(125); }, {{2, 15, 108}}},
        {"percent 100 on sensor 2", 4080, kNew, {}, [](Client& c) { c.SetSensorNumber(2); c.SetPercentLevel(100); },
         {{3, 42, 5}}},
        {"step on sensor 2", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(2); c.SetStepLevel(1); }, {{3, 46, 1}}},
        {"offset b on sensor 3", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(3); c.SetOffsetB(-3); },
         {{3, 79, 125}}},
        {"select mode on sensor 4", 4080, kNew, {}, [](Client& c) { c.SetSensorNumber(4); c.SetSelectMode(2); },
         {{3, 56, 2}}},
        {"power a 2", 4040, kNew, {}, [](Client& c) { c.SetPowerLevelA(2); }, {{3, 96, 3}}},
        {"scaled a 7 on 4040", 4040, kNew, {}, [](Client& c) { c.SetScaledLevelA(7); }, {{3, 99, 420}}},
        {"scaled a 7 on 4110", 4110, kNew, {}, [](Client& c) { c.SetScaledLevelA(7); }, {{3, 99, 504}}},
        {"scaled b 1 on 4130", 4130, kNew, {}, [](Client& c) { c.SetScaledLevelB(1); }, {{3, 101, 72}}},
        {"scaled b 1 on 4150", 4150, kNew, {}, [](Client& c) { c.SetScaledLevelB(1); }, {{3, 101, 60}}},
        {"three way 4060 mode 1", 4060, kNew, {}, [](Client& c) { c.SetThreeWayMode(1); }, {{3, 80, 512}}},
        {"three way 4060 mode 0", 4060, kNew, {{3, 80, 768}}, [](Client& c) { c.SetThreeWayMode(0); }, {{3, 80, 0}}},
        {"capped 18 in mode 1", 4060, kNew, {{3, 7, 20}, {3, 90, 20}, {3, 11, 4}, {3, 89, 2}},
         [](Client& c) { c.SetCappedLevel(18); }, {{3, 85, 2896}}},
        {"capped 15 in mode 5", 4060, kNew, {{3, 7, 50}, {3, 90, 50}, {3, 11, 4}, {3, 89, 4}},
         [](Client& c) { c.SetCappedLevel(15); }, {{3, 85, 1024}}},
        {"capped 13 in mode 4", 4060, kNew, {{3, 7, 1}, {3, 90, 1}, {3, 11, 1}, {3, 89, 1}},
         [](Client& c) { c.SetCappedLevel(13); }, {{3, 85, 724}}},
        {"half step 1 on 4060", 4060, kNew, {}, [](Client& c) { c.SetHalfStepLevel(1); }, {{3, 96, 11}}},
    });
    // clang-format on
}

// Reads undo the write rules and truncate: on 4110 (72 per step) register 143 gives 1 rather than
// 2, and on 4040 (60 per step) register 119 also gives 1. On multi-sensor models auto exposition
// reads 15 as on and 6 as off, one register per sensor. Roll on multi-sensor models is the
// selected sensor's bit in register 236: 4 reads 180 for sensor 3 and 0 for sensor 1. Low-light
// mode is matched against the register sets the setter writes; a set matching no mode reads 3, the
// one value the setter refuses.
TEST(FirstGroup, Reads) {
    // clang-format off
    RunReads({
        {"signed", 4030, kNew, {{3, 2, 1}}, [](Client& c) { return c.GetSignedLevel(); }, -99},
        {"auto exposition", 4030, kNew, {{3, 1, 9}}, [](Client& c) { return c.GetAutoExposition(); }, 1},
        {"auto exposition multi on", 4070, kNew, {{3, 1, 15}}, [](Client& c) { return c.GetAutoExposition(); }, 1},
        {"auto exposition multi off", 4070, kNew, {{3, 1, 6}}, [](Client& c) { return c.GetAutoExposition(); }, 0},
        {"percent new", 4030, 50412, {{3, 15, 2}}, [](Client& c) { return c.GetPercentLevel(); }, 37},
        {"percent old", 4030, 50411, {{2, 15, 93}}, [](Client& c) { return c.GetPercentLevel(); }, 37},
        {"step old", 4030, 50411, {{1, 2, 116}}, [](Client& c) { return c.GetStepLevel(); }, 4},
        {"offset a", 4030, kNew, {{3, 69, 118}}, [](Client& c) { return c.GetOffsetA(); }, -10},
        {"power 255", 4030, kNew, {{3, 96, 255}}, [](Client& c) { return c.GetPowerLevelA(); }, 15},
        {"power 181", 4030, kNew, {{3, 96, 181}}, [](Client& c) { return c.GetPowerLevelA(); }, 14},
        {"power 2", 4030, kNew, {{3, 96, 2}}, [](Client& c) { return c.GetPowerLevelA(); }, 1},
        {"power 1", 4030, kNew, {{3, 97, 1}}, [](Client& c) { return c.GetPowerLevelB(); }, 0},
        {"scaled 4030", 4030, kNew, {{3, 99, 64800}}, [](Client& c) { return c.GetScaledLevelA(); }, 900},
        {"three way 3", 4060, kNew, {{3, 80, 3}}, [](Client& c) { return c.GetThreeWayMode(); }, 0},
        {"three way 1536", 4060, kNew, {{3, 80, 1536}}, [](Client& c) { return c.GetThreeWayMode(); }, 1},
        {"three way 771", 4060, kNew, {{3, 80, 771}}, [](Client& c) { return c.GetThreeWayMode(); }, 2},
        {"three way other", 4040, kNew, {{3, 64, 2}}, [](Client& c) { return c.GetThreeWayMode(); }, 2},
        {"capped 1024", 4060, kNew, {{3, 85, 1024}}, [](Client& c) { return c.GetCappedLevel(); }, 14},
        {"capped other model reads 85", 4040, kNew, {{3, 85, 4096}, {3, 62, 100}},
         [](Client& c) { return c.GetCappedLevel(); }, 18},
        {"half step 64", 4060, kNew, {{3, 96, 64}}, [](Client& c) { return c.GetHalfStepLevel(); }, 6},
        {"half step small register", 4040, kNew, {{3, 96, 1}}, [](Client& c) { return c.GetHalfStepLevel(); }, -5},
        {"exposure mode", 4040, kNew, {{3, 78, 6}}, [](Client& c) { return c.GetExposureMode(); }, 2},
        {"exposure width", 4040, kNew, {{3, 76, 640}}, [](Client& c) { return c.GetExposureWindowWidth(); }, 640},
        {"lighting in mode 4", 4020, kNew, kMode4, [](Client& c) { return c.GetLighting(); }, 0},
        {"lighting 60 fixed", 4020, kNew, {{3, 4, 225}}, [](Client& c) { return c.GetLighting(); }, 60},
        {"lighting 50 fixed", 4020, kNew, {{3, 4, 270}}, [](Client& c) { return c.GetLighting(); }, 50},
        {"lighting 60 computed", 4010, kNew, {{3, 4, 284}},
         [](Client& c) { c.SensorWidth() = 1280; return c.GetLighting(); }, 60},
        {"lighting multi", 4080, kNew, {{3, 5, 227}}, [](Client& c) { return c.GetLighting(); }, 60},
        {"lighting without rows", 1234, kNew, {}, [](Client& c) { return c.GetLighting(); }, 50},
        {"low light none matches", 4030, kNew, {{3, 7, 8}, {3, 11, 3}, {3, 13, 20}},
         [](Client& c) { return c.GetLowLightMode(); }, 3},
        {"low light 4060 none matches", 4060, kNew, {{3, 7, 50}, {3, 90, 8}, {3, 11, 4}, {3, 89, 4}},
         [](Client& c) { return c.GetLowLightMode(); }, 3},
        {"low light 4060 mode 1", 4060, kNew, {{3, 7, 20}, {3, 90, 20}, {3, 11, 4}, {3, 89, 2}},
         [](Client& c) { return c.GetLowLightMode(); }, 1},
        {"low light mode 5", 4030, kNew, {{3, 7, 50}, {3, 11, 4}, {3, 13, 5}},
         [](Client& c) { return c.GetLowLightMode(); }, 5},
        {"low light multi sensor 2", 4070, kNew, {{3, 18, 20}, {3, 30, 4}, {3, 38, 5}},
         [](Client& c) { c.SetSensorNumber(2); return c.GetLowLightMode(); }, 1},
        {"roll old 4030 pair a 0", 4030, 50411, {{4, 32, 4357}, {1, 1, 6}}, [](Client& c) { return c.GetRoll(); }, 0},
        {"roll old 4030 pair a 180", 4030, 50411, {{4, 32, 53509}, {1, 1, 0}},
         [](Client& c) { return c.GetRoll(); }, 180},
        {"roll old 4030 pair b 0", 4030, 50411, {{4, 32, 1}, {1, 1, 6}}, [](Client& c) { return c.GetRoll(); }, 0},
        {"roll old 4040 pair b 180", 4040, 50411, {{4, 32, 49152}, {1, 1, 0}},
         [](Client& c) { return c.GetRoll(); }, 180},
        {"roll new", 4040, 50412, {{3, 17, 0x21}}, [](Client& c) { return c.GetRoll(); }, 180},
        {"roll multi", 4070, kNew, {{3, 236, 4}}, [](Client& c) { c.SetSensorNumber(3); return c.GetRoll(); }, 180},
        {"roll multi other sensor", 4070, kNew, {{3, 236, 4}}, [](Client& c) { return c.GetRoll(); }, 0},
        {"switch a", 4040, kNew, {{3, 81, 7}}, [](Client& c) { return c.GetSwitchA(); }, 3},
        {"signed on sensor 4", 4070, kNew, {{3, 135, 150}},
         [](Client& c) { c.SetSensorNumber(4); return c.GetSignedLevel(); }, 50},
        {"auto exposition on sensor 3", 4070, kNew, {{3, 3, 15}},
         [](Client& c) { c.SetSensorNumber(3); return c.GetAutoExposition(); }, 1},
        {"percent on sensor 3", 4080, kNew, {{3, 43, 4}},
         [](Client& c) { c.SetSensorNumber(3); return c.GetPercentLevel(); }, 75},
        {"percent old 125", 4030, 50411, {{2, 15, 108}}, [](Client& c) { return c.GetPercentLevel(); }, 125},
        {"step new", 4030, 50412, {{3, 16, 3}}, [](Client& c) { return c.GetStepLevel(); }, 3},
        {"step on sensor 2", 4070, kNew, {{3, 46, 2}}, [](Client& c) { c.SetSensorNumber(2); return c.GetStepLevel(); },
         2},
        {"offset b", 4040, kNew, {{3, 68, 130}}, [](Client& c) { return c.GetOffsetB(); }, 2},
        {"offset a on sensor 4", 4070, kNew, {{3, 84, 125}},
         [](Client& c) { c.SetSensorNumber(4); return c.GetOffsetA(); }, -3},
        {"offset b on sensor 2", 4080, kNew, {{3, 78, 131}},
         [](Client& c) { c.SetSensorNumber(2); return c.GetOffsetB(); }, 3},
        {"select mode", 4040, kNew, {{3, 38, 2}}, [](Client& c) { return c.GetSelectMode(); }, 2},
        {"select mode on sensor 3", 4070, kNew, {{3, 55, 1}},
         [](Client& c) { c.SetSensorNumber(3); return c.GetSelectMode(); }, 1},
        {"byte level a", 4040, kNew, {{3, 84, 200}}, [](Client& c) { return c.GetByteLevelA(); }, 200},
        {"byte level b", 4040, kNew, {{3, 83, 9}}, [](Client& c) { return c.GetByteLevelB(); }, 9},
        {"power b 4", 4040, kNew, {{3, 97, 4}}, [](Client& c) { return c.GetPowerLevelB(); }, 3},
        {"scaled a not a multiple on 4110", 4110, kNew, {{3, 99, 143}}, [](Client& c) { return c.GetScaledLevelA(); },
         1},
        {"scaled b not a multiple on 4040", 4040, kNew, {{3, 101, 119}}, [](Client& c) { return c.GetScaledLevelB(); },
         1},
        {"scaled b on 4130", 4130, kNew, {{3, 101, 1440}}, [](Client& c) { return c.GetScaledLevelB(); }, 20},
        {"scaled a on 4150", 4150, kNew, {{3, 99, 54000}}, [](Client& c) { return c.GetScaledLevelA(); }, 900},
        {"three way 0", 4060, kNew, {{3, 80, 0}}, [](Client& c) { return c.GetThreeWayMode(); }, 0},
        {"three way 512", 4060, kNew, {{3, 80, 512}}, [](Client& c) { return c.GetThreeWayMode(); }, 1},
        {"three way 768", 4060, kNew, {{3, 80, 768}}, [](Client& c) { return c.GetThreeWayMode(); }, 2},
        {"capped 724", 4060, kNew, {{3, 85, 724}}, [](Client& c) { return c.GetCappedLevel(); }, 13},
        {"half step 11", 4060, kNew, {{3, 96, 11}}, [](Client& c) { return c.GetHalfStepLevel(); }, 1},
        {"exposure mode 1", 4040, kNew, {{3, 78, 1}}, [](Client& c) { return c.GetExposureMode(); }, 1},
        {"exposure mode 0", 4040, kNew, {{3, 78, 4}}, [](Client& c) { return c.GetExposureMode(); }, 0},
        {"exposure left", 4040, kNew, {{3, 74, 300}}, [](Client& c) { return c.GetExposureWindowLeft(); }, 300},
        {"exposure top", 4040, kNew, {{3, 75, 24}}, [](Client& c) { return c.GetExposureWindowTop(); }, 24},
        {"exposure height", 4040, kNew, {{3, 77, 1024}}, [](Client& c) { return c.GetExposureWindowHeight(); }, 1024},
        {"low light mode 0", 4040, kNew, {{3, 7, 8}, {3, 11, 1}, {3, 13, 20}},
         [](Client& c) { return c.GetLowLightMode(); }, 0},
        {"low light mode 1", 4040, kNew, {{3, 7, 20}, {3, 11, 4}, {3, 13, 5}},
         [](Client& c) { return c.GetLowLightMode(); }, 1},
        {"low light mode 2", 4040, kNew, {{3, 7, 8}, {3, 11, 2}, {3, 13, 20}},
         [](Client& c) { return c.GetLowLightMode(); }, 2},
        {"low light mode 4", 4040, kNew, kMode4, [](Client& c) { return c.GetLowLightMode(); }, 4},
        {"low light 4060 mode 0", 4060, kNew, {{3, 7, 8}, {3, 90, 8}, {3, 11, 1}, {3, 89, 1}},
         [](Client& c) { return c.GetLowLightMode(); }, 0},
        {"low light 4060 mode 2", 4060, kNew, {{3, 7, 8}, {3, 90, 8}, {3, 11, 4}, {3, 89, 2}},
         [](Client& c) { return c.GetLowLightMode(); }, 2},
        {"low light 4060 mode 4", 4060, kNew, {{3, 7, 1}, {3, 90, 1}, {3, 11, 1}, {3, 89, 1}},
         [](Client& c) { return c.GetLowLightMode(); }, 4},
        {"low light 4060 mode 5", 4060, kNew, {{3, 7, 50}, {3, 90, 50}, {3, 11, 4}, {3, 89, 4}},
         [](Client& c) { return c.GetLowLightMode(); }, 5},
        {"low light mode 5 on sensor 4", 4080, kNew, {{3, 20, 50}, {3, 32, 4}, {3, 40, 5}},
         [](Client& c) { c.SetSensorNumber(4); return c.GetLowLightMode(); }, 5},
        {"low light mode 4 on sensor 1", 4070, kNew, {{3, 17, 1}, {3, 29, 1}, {3, 37, 20}},
         [](Client& c) { return c.GetLowLightMode(); }, 4},
        {"roll old 4110 pair a 180", 4110, 50411, {{4, 32, 53509}, {1, 1, 0}}, [](Client& c) { return c.GetRoll(); },
         180},
        {"roll old 4150 pair b 0", 4150, 50411, {{4, 32, 1}, {1, 1, 6}}, [](Client& c) { return c.GetRoll(); }, 0},
    });
    // clang-format on
}

// Register values that match no setting raise EKRParameterUnknown: percent code 9, three-way 1,
// multi-sensor auto exposition 7, and zero in the power, capped and half-step registers. Switch,
// byte, power, scaled, three-way, capped and half-step parameters are refused outright on 4070 and
// 4080. On 4010 the exposure window must stay inside 1280 x 1024: left 300 fails beside width 1000
// but passes beside 980, and top 25 fails beside height 1000. Capped and half-step ranges differ
// by model: 0..18 and 0..6 on 4060, 64..512 and 1..4 on 4040.
TEST(FirstGroup, Failures) {
    // clang-format off
    RunFailures({
        {"signed 100", 4030, kNew, {}, [](Client& c) { c.SetSignedLevel(100); }, Fails::kOutOfRange,
         "value is incorrect"},
        {"percent 40", 4030, kNew, {}, [](Client& c) { c.SetPercentLevel(40); }, Fails::kOutOfRange,
         "value is incorrect"},
        {"percent code", 4030, kNew, {{3, 15, 9}}, [](Client& c) { c.GetPercentLevel(); }, Fails::kUnknown, "unknown"},
        {"step 5", 4030, kNew, {}, [](Client& c) { c.SetStepLevel(5); }, Fails::kOutOfRange, "value is incorrect"},
        {"offset a 11", 4030, kNew, {}, [](Client& c) { c.SetOffsetA(11); }, Fails::kOutOfRange,
         "value is incorrect"},
        {"offset b -11", 4030, kNew, {}, [](Client& c) { c.SetOffsetB(-11); }, Fails::kOutOfRange,
         "value is incorrect"},
        {"select 4", 4030, kNew, {}, [](Client& c) { c.SetSelectMode(4); }, Fails::kOutOfRange, "value is incorrect"},
        {"auto exposition multi", 4070, kNew, {{3, 1, 7}}, [](Client& c) { c.GetAutoExposition(); },
         Fails::kUnknown, "cpAUTO_EXPOSITION is unknown"},
        {"power b 16", 4030, kNew, {}, [](Client& c) { c.SetPowerLevelB(16); }, Fails::kOutOfRange,
         "must be: 1 <= x <= 15"},
        {"power a 0", 4030, kNew, {}, [](Client& c) { c.SetPowerLevelA(0); }, Fails::kOutOfRange,
         "must be: 1 <= x <= 15"},
        {"power register 0", 4030, kNew, {}, [](Client& c) { c.GetPowerLevelA(); }, Fails::kUnknown, ""},
        {"byte a 0", 4030, kNew, {}, [](Client& c) { c.SetByteLevelA(0); }, Fails::kOutOfRange,
         "must be: 1 <= x <= 255"},
        {"byte b 7", 4030, kNew, {}, [](Client& c) { c.SetByteLevelB(7); }, Fails::kOutOfRange,
         "must be: 8 <= x <= 255"},
        {"scaled 901", 4030, kNew, {}, [](Client& c) { c.SetScaledLevelA(901); }, Fails::kOutOfRange,
         "must be: 0 <= x <= 900"},
        {"scaled b -1", 4030, kNew, {}, [](Client& c) { c.SetScaledLevelB(-1); }, Fails::kOutOfRange,
         "must be: 0 <= x <= 900"},
        {"three way 3", 4060, kNew, {}, [](Client& c) { c.SetThreeWayMode(3); }, Fails::kOutOfRange,
         "must be: 0 <= x <= 2"},
        {"three way code", 4060, kNew, {{3, 80, 1}}, [](Client& c) { c.GetThreeWayMode(); }, Fails::kUnknown,
         "unknown"},
        {"capped 19", 4060, kNew, {}, [](Client& c) { c.SetCappedLevel(19); }, Fails::kOutOfRange,
         "must be: 0 <= x <= 18"},
        {"capped 63 other", 4040, kNew, {}, [](Client& c) { c.SetCappedLevel(63); }, Fails::kOutOfRange,
         "must be: 64 <= x <= 512"},
        {"capped register 0", 4060, kNew, {}, [](Client& c) { c.GetCappedLevel(); }, Fails::kUnknown,
         "cpCAPPED_LEVEL is unknown"},
        {"half step 7", 4060, kNew, {}, [](Client& c) { c.SetHalfStepLevel(7); }, Fails::kOutOfRange,
         "must be: 0 <= x <= 6"},
        {"half step 0 other", 4040, kNew, {}, [](Client& c) { c.SetHalfStepLevel(0); }, Fails::kOutOfRange,
         "must be: 1 <= x <= 4"},
        {"half step register 0", 4040, kNew, {}, [](Client& c) { c.GetHalfStepLevel(); }, Fails::kUnknown,
         "cpHALF_STEP_LEVEL is unknown"},
        {"exposure mode 3", 4040, kNew, {}, [](Client& c) { c.SetExposureMode(3); }, Fails::kOutOfRange,
         "0 <= cpEXPOSURE_MODE <= 2"},
        {"exposure mode code", 4040, kNew, {{3, 78, 7}}, [](Client& c) { c.GetExposureMode(); }, Fails::kUnknown,
         "unknown"},
        {"exposure left too wide", 4010, kNew, {{3, 76, 1000}}, [](Client& c) { c.SetExposureWindowLeft(300); },
         Fails::kOutOfRange, "0 <= cpEXPOSURE_WINDOW_LEFT <= max_width - cpEXPOSURE_WINDOW_WIDTH"},
        {"exposure left negative", 4010, kNew, {}, [](Client& c) { c.SetExposureWindowLeft(-1); },
         Fails::kOutOfRange, "0 <= cpEXPOSURE_WINDOW_LEFT <= max_width - cpEXPOSURE_WINDOW_WIDTH"},
        {"exposure top", 4010, kNew, {{3, 77, 1000}}, [](Client& c) { c.SetExposureWindowTop(25); },
         Fails::kOutOfRange, "0 <= cpEXPOSURE_WINDOW_TOP <= max_height - cpEXPOSURE_WINDOW_HEIGHT"},
        {"exposure width", 4010, kNew, {{3, 74, 300}}, [](Client& c) { c.SetExposureWindowWidth(981); },
         Fails::kOutOfRange, "0 <= cpEXPOSURE_WINDOW_WIDTH <= max_width - cpEXPOSURE_WINDOW_LEFT"},
        {"exposure height", 4010, kNew, {{3, 75, 1}}, [](Client& c) { c.SetExposureWindowHeight(1024); },
         Fails::kOutOfRange, "0 <= cpEXPOSURE_WINDOW_HEIGHT <= max_height - cpEXPOSURE_WINDOW_TOP"},
        {"lighting 55", 4020, kNew, {}, [](Client& c) { c.SetLighting(55); }, Fails::kOutOfRange,
         "lighting must be 50 or 60"},
        {"lighting matches neither", 4020, kNew, {{3, 4, 100}}, [](Client& c) { c.GetLighting(); },
         Fails::kUnknown, "cpLIGHTING is unknown"},
        {"low light 3", 4020, kNew, {}, [](Client& c) { c.SetLowLightMode(3); }, Fails::kOutOfRange,
         "LowLightMode input value is not valid"},
        {"roll 90 new", 4040, kNew, {}, [](Client& c) { c.SetRoll(90); }, Fails::kOutOfRange,
         "roll must be 0 or 180"},
        {"roll 90 old", 4040, 50411, {}, [](Client& c) { c.SetRoll(90); }, Fails::kOutOfRange,
         "roll must be 0 or 180"},
        {"roll pair a on 4040", 4040, 50411, {{4, 32, 53509}, {1, 1, 0}}, [](Client& c) { c.GetRoll(); },
         Fails::kUnknown, "roll unknown"},
        {"switch a multi", 4070, kNew, {}, [](Client& c) { c.SetSwitchA(1); }, Fails::kNotSupported, kNotSupported},
        {"switch a multi read", 4080, kNew, {}, [](Client& c) { c.GetSwitchA(); }, Fails::kNotSupported,
         kNotSupported},
        {"byte a multi", 4070, kNew, {}, [](Client& c) { c.SetByteLevelA(0); }, Fails::kNotSupported, kNotSupported},
        {"power multi", 4070, kNew, {}, [](Client& c) { c.GetPowerLevelB(); }, Fails::kNotSupported, kNotSupported},
        {"scaled multi", 4070, kNew, {}, [](Client& c) { c.SetScaledLevelA(5); }, Fails::kNotSupported,
         kNotSupported},
        {"three way multi", 4070, kNew, {}, [](Client& c) { c.SetThreeWayMode(1); }, Fails::kNotSupported,
         kNotSupported},
        {"capped multi", 4070, kNew, {}, [](Client& c) { c.GetCappedLevel(); }, Fails::kNotSupported, kNotSupported},
        {"half step multi", 4070, kNew, {}, [](Client& c) { c.SetHalfStepLevel(1); }, Fails::kNotSupported,
         kNotSupported},
        {"version unknown", 4030, 0, {}, [](Client& c) { c.SetStepLevel(1); }, Fails::kCameraUnknown,
         "Version of camera is unknown"},
        {"model unknown", 4030, 0, {}, [](Client& c) { c.SetScaledLevelA(1); }, Fails::kCameraUnknown,
         "type of camera is unknown"},
    });
    // clang-format on
}

// 4020 uses constant values, 225 for lighting 60 and 270 for 50 in register 4, and multi-sensor
// models 227 and 272 in register 5 for any sensor; 4010 computes the value from the sensor width
// instead (1280 at 60 gives 284). Low-light mode writes put the mode registers first and the
// lighting registers last. On 4030 register 7 is lowered from 60 to 57 beside 285, but left alone
// when it already holds 57.
TEST(Lighting, Writes) {
    // clang-format off
    RunWrites({
        {"60 fixed row", 4020, kNew, {}, [](Client& c) { c.SetLighting(60); }, {{3, 4, 225}}},
        {"60 from width 1280", 4010, kNew, {}, [](Client& c) { c.SensorWidth() = 1280; c.SetLighting(60); },
         {{3, 4, 284}}},
        {"mode 4 scaled by tenths", 4010, kNew, kMode4,
         [](Client& c) {
             // Setting the field writes no register; the width only feeds the lighting value
             // computed below.
             c.SensorWidth() = 1280;
             // The lighting is set as a field, so the scale applies to 60 without a separate
             // SetLighting write.
             c.Lighting() = 60;
             // In low-light mode 4 (kMode4) scale 5 gives 284 x 5 / 10 = 142, half the unscaled
             // value for width 1280 at 60.
             c.SetLightingScale(5);
         },
         {{3, 4, 142}}},
        {"4030 clamps register 7", 4030, kNew, {{3, 7, 60}},
         [](Client& c) { c.SensorWidth() = 1600; c.SetLighting(50); }, {{3, 4, 285}, {3, 7, 57}}},
        {"4030 product within limit", 4030, kNew, {{3, 7, 57}},
         [](Client& c) { c.SensorWidth() = 1600; c.SetLighting(50); }, {{3, 4, 285}}},
        {"4060 sensor and black-white widths", 4060, kNew, {},
         [](Client& c) {
             // On 4060 the lighting depends on both widths: 2048 and 1280 give 223 in register 4
             // and 356 in register 88.
             c.SensorWidth() = 2048;
             // Also set as a field, so every write in this case comes from SetLighting.
             c.BwWidth() = 1280;
             // Register 4 is written before register 88, the order the expected list requires.
             c.SetLighting(50);
         },
         {{3, 4, 223}, {3, 88, 356}}},
        {"multi-sensor fixed row", 4070, kNew, {}, [](Client& c) { c.SetLighting(60); }, {{3, 5, 227}}},
        {"low light 1", 4020, kNew, {}, [](Client& c) { c.SetLowLightMode(1); },
         {{3, 7, 20}, {3, 11, 4}, {3, 13, 5}, {3, 4, 270}}},
        {"low light 0 on sensor 2", 4080, kNew, {}, [](Client& c) { c.SetSensorNumber(2); c.SetLowLightMode(0); },
         {{3, 18, 8}, {3, 30, 1}, {3, 38, 20}, {3, 5, 272}}},
        {"low light 1 caps 4060 level 18 to 17", 4060, kNew, {{3, 85, 4096}},
         [](Client& c) {
             // The preset 4096 in register 85 is capped level 18, as the capped cases of the first
             // group map 18 to 4096.
             c.SensorWidth() = 2048;
             c.BwWidth() = 1280;
             // Mode 1 writes 20, 20, 4, 2 to registers 7, 90, 11, 89, then lowers level 18 to 17
             // (register 85 becomes 2896), and only then rewrites lighting registers 4 and 88.
             c.SetLowLightMode(1);
         },
         {{3, 7, 20}, {3, 90, 20}, {3, 11, 4}, {3, 89, 2}, {3, 85, 2896}, {3, 4, 223}, {3, 88, 356}}},
        {"low light 4 on 4060 keeps a low level", 4060, kNew, {{3, 85, 64}},
         [](Client& c) {
             // 64 in register 85 is a level low enough that mode 4 writes no register 85.
             c.SensorWidth() = 2048;
             c.BwWidth() = 1280;
             // Mode 4 writes 1 to all four mode registers and yields much smaller lighting values,
             // 22 and 36, than the 223 and 356 of the other modes.
             c.SetLowLightMode(4);
         },
         {{3, 7, 1}, {3, 90, 1}, {3, 11, 1}, {3, 89, 1}, {3, 4, 22}, {3, 88, 36}}},
        {"low light 0 on 4060 keeps level 18", 4060, kNew, {{3, 85, 4096}},
         [](Client& c) {
             // Same widths as the other 4060 cases, so the lighting registers come out at 223 and
             // 356 again.
             c.SensorWidth() = 2048;
             c.BwWidth() = 1280;
             // Mode 0 caps nothing, so level 18 stays and register 85 is not written.
             c.SetLowLightMode(0);
         },
         {{3, 7, 8}, {3, 90, 8}, {3, 11, 1}, {3, 89, 1}, {3, 4, 223}, {3, 88, 356}}},
        {"low light 2 caps 4060 level 18 to 14", 4060, kNew, {{3, 85, 4096}},
         [](Client& c) {
             c.SensorWidth() = 2048;
             c.BwWidth() = 1280;
             // Mode 2 lowers level 18 to 14, writing 1024 to register 85 between the mode
             // registers and the lighting registers.
             c.SetLowLightMode(2);
         },
         {{3, 7, 8}, {3, 90, 8}, {3, 11, 4}, {3, 89, 2}, {3, 85, 1024}, {3, 4, 223}, {3, 88, 356}}},
        {"low light 5 on 4060", 4060, kNew, {{3, 85, 64}},
         [](Client& c) {
             c.SensorWidth() = 2048;
             c.BwWidth() = 1280;
             // Mode 5 writes 50, 50, 4, 4 to the mode registers; the low level in register 85
             // needs no cap and stays unwritten.
             c.SetLowLightMode(5);
         },
         {{3, 7, 50}, {3, 90, 50}, {3, 11, 4}, {3, 89, 4}, {3, 4, 223}, {3, 88, 356}}},
        {"low light 0 on 4040", 4040, kNew, {}, [](Client& c) { c.SensorWidth() = 1920; c.SetLowLightMode(0); },
         {{3, 7, 8}, {3, 11, 1}, {3, 13, 20}, {3, 4, 237}}},
        {"low light 2", 4020, kNew, {}, [](Client& c) { c.SetLowLightMode(2); },
         {{3, 7, 8}, {3, 11, 2}, {3, 13, 20}, {3, 4, 270}}},
        {"low light 4 scales the lighting", 4010, kNew, {}, [](Client& c) { c.SensorWidth() = 1280; c.SetLowLightMode(4); },
         {{3, 7, 1}, {3, 11, 1}, {3, 13, 20}, {3, 4, 34}}},
        {"low light 5 on 4050", 4050, kNew, {}, [](Client& c) { c.SensorWidth() = 2592; c.SetLowLightMode(5); },
         {{3, 7, 50}, {3, 11, 4}, {3, 13, 5}, {3, 4, 248}}},
        {"low light 5 on sensor 4", 4080, kNew, {}, [](Client& c) { c.SetSensorNumber(4); c.SetLowLightMode(5); },
         {{3, 20, 50}, {3, 32, 4}, {3, 40, 5}, {3, 5, 272}}},
    });
    // clang-format on
}

// Before 50412 a roll writes only page 4 register 32 and page 1 register 1 with the model's pair:
// pair A gives 4357 and 6 for 0, 53509 and 0 for 180; pair B gives 1 and 6, or 49152 and 0. From
// 50412 bit 0 of register 17 is written first, keeping its other bits (0x10 becomes 0x11), and the
// pair follows up to 51718; at 51719 only register 17 changes. On 4030 and 4130 three more sensor
// writes precede register 32 with register 123 at 51617 or 51700 and register 120 at 50614 or
// 50700, but not at 51616 or 50613.
TEST(Roll, Writes) {
    // clang-format off
    RunWrites({
        {"180 old 4040", 4040, 50411, {}, [](Client& c) { c.SetRoll(180); }, {{4, 32, 49152}, {1, 1, 0}}},
        {"0 old 4020", 4020, 50411, {}, [](Client& c) { c.SetRoll(0); }, {{4, 32, 4357}, {1, 1, 6}}},
        {"180 old 4010 takes the 4020 pair", 4010, 50411, {}, [](Client& c) { c.SetRoll(180); },
         {{4, 32, 53509}, {1, 1, 0}}},
        {"180 on 4030 with new sensor", 4030, 51700, {{3, 17, 0x10}, {3, 123, 51700}, {3, 120, 50700}},
         [](Client& c) { c.SetRoll(180); },
         {{3, 17, 0x11}, {1, 1, 0}, {4, 30, 32832}, {4, 5, 35}, {2, 24, 16}, {4, 32, 53509}}},
        {"0 on 4030 with old sensor", 4030, 51700, {{3, 17, 0x11}, {3, 123, 51700}, {3, 120, 50613}},
         [](Client& c) { c.SetRoll(0); }, {{3, 17, 0x10}, {1, 1, 6}, {4, 32, 4357}}},
        {"0 on 4040 below 51719", 4040, 51000, {{3, 17, 1}}, [](Client& c) { c.SetRoll(0); },
         {{3, 17, 0}, {1, 1, 6}, {4, 32, 1}}},
        {"180 on 51719", 4040, 51719, {}, [](Client& c) { c.SetRoll(180); }, {{3, 17, 1}}},
        {"90 on multi-sensor sets the bit", 4070, kNew, {{3, 236, 0x1F0}},
         [](Client& c) { c.SetSensorNumber(3); c.SetRoll(90); }, {{3, 236, 0xF4}, {3, 86, 1}}},
        {"0 on multi-sensor clears the bit", 4080, kNew, {{3, 236, 0xFF}}, [](Client& c) { c.SetRoll(0); },
         {{3, 236, 0xFE}, {3, 86, 1}}},
        {"180 on 50412 goes to register 17", 4040, 50412, {}, [](Client& c) { c.SetRoll(180); },
         {{3, 17, 1}, {1, 1, 0}, {4, 32, 49152}}},
        {"180 on 51718 still turns the sensor", 4040, 51718, {}, [](Client& c) { c.SetRoll(180); },
         {{3, 17, 1}, {1, 1, 0}, {4, 32, 49152}}},
        {"180 on 4030 whose register 123 reads 51616", 4030, 51700, {{3, 123, 51616}, {3, 120, 50700}},
         [](Client& c) { c.SetRoll(180); }, {{3, 17, 1}, {1, 1, 0}, {4, 32, 53509}}},
        {"0 on 4130 with registers 123 and 120 just past", 4130, 51700, {{3, 17, 1}, {3, 123, 51617}, {3, 120, 50614}},
         [](Client& c) { c.SetRoll(0); },
         {{3, 17, 0}, {1, 1, 6}, {4, 30, 32960}, {4, 5, 16}, {2, 24, 176}, {4, 32, 4357}}},
        {"180 old 4060 takes the other pair", 4060, 50411, {}, [](Client& c) { c.SetRoll(180); },
         {{4, 32, 49152}, {1, 1, 0}}},
        {"0 old 4150", 4150, 50411, {}, [](Client& c) { c.SetRoll(0); }, {{4, 32, 1}, {1, 1, 6}}},
        {"0 old 4110 takes the 4020 pair", 4110, 50411, {}, [](Client& c) { c.SetRoll(0); }, {{4, 32, 4357}, {1, 1, 6}}},
        {"180 old 4140", 4140, 50411, {}, [](Client& c) { c.SetRoll(180); }, {{4, 32, 49152}, {1, 1, 0}}},
        {"0 old 4050", 4050, 50411, {}, [](Client& c) { c.SetRoll(0); }, {{4, 32, 1}, {1, 1, 6}}},
        {"180 old 4130 takes the 4020 pair", 4130, 50411, {}, [](Client& c) { c.SetRoll(180); },
         {{4, 32, 53509}, {1, 1, 0}}},
        {"0 old 4030 takes the 4020 pair", 4030, 50411, {}, [](Client& c) { c.SetRoll(0); }, {{4, 32, 4357}, {1, 1, 6}}},
    });
    // clang-format on
}

// Power level A must survive a write and read for each of 1 to 15; the first group's pairs (1 to
// 2, 2 to 3, 14 to 181, 15 to 255) fit 2^((v+1)/2) rounded, with 15 held at 255 instead of 256.
TEST(RoundTrip, PowerLevelA) {
    Bench bench(4040, kNew, {});
    for (int32_t v = 1; v <= 15; ++v) {
        // Each level is written over the previous one, so the read checks the new value and not a
        // leftover.
        bench.client->SetPowerLevelA(v);
        EXPECT_EQ(bench.client->GetPowerLevelA(), v);
    }
}

// Capped levels in register 85 on 4060 fit 2^((v+6)/2) rounded: 13 gives 724, 14 gives 1024, 17
// gives 2896, 18 gives 4096, and the getter must map each back.
TEST(RoundTrip, CappedLevelOn4060) {
    // Low-light mode 0 caps nothing below 18.
    Bench bench(4060, kNew, {{3, 7, 8}, {3, 90, 8}, {3, 11, 1}, {3, 89, 1}});
    for (int32_t v = 0; v <= 18; ++v) {
        bench.client->SetCappedLevel(v);
        EXPECT_EQ(bench.client->GetCappedLevel(), v);
    }
}

// Half-step levels on 4060 use register 96 with the same fit as the capped ones: 1 gives 2^3.5,
// about 11, and 6 gives 64; 0 to 6 is the whole accepted range, 7 being refused.
TEST(RoundTrip, HalfStepLevelOn4060) {
    Bench bench(4060, kNew, {});
    for (int32_t v = 0; v <= 6; ++v) {
        bench.client->SetHalfStepLevel(v);
        EXPECT_EQ(bench.client->GetHalfStepLevel(), v);
    }
}

// Widths 1600 and 960 differ from the other 4060 cases, so the lighting registers hold new values
// and the getter must still match them back to 60 and then 50.
TEST(Lighting, ReadBackAfterWrite) {
    Bench bench(4060, kNew, {});
    bench.client->SensorWidth() = 1600;
    bench.client->BwWidth() = 960;
    bench.client->SetLighting(60);
    EXPECT_EQ(bench.client->GetLighting(), 60);
    bench.client->SetLighting(50);
    EXPECT_EQ(bench.client->GetLighting(), 50);
    // The client's lighting field follows the last successful set.
    EXPECT_EQ(bench.client->Lighting(), 50);
}

// A refused lighting value throws before the client's lighting field changes, so it still holds
// the 60 set beforehand.
TEST(Lighting, FailedSetterKeepsTheLighting) {
    Bench bench(4020, kNew, {});
    bench.client->Lighting() = 60;
    EXPECT_THROW(bench.client->SetLighting(0), EKRParameterOutOfRange);
    EXPECT_EQ(bench.client->Lighting(), 60);
}

// Model 4040, firmware above 51616: sensor 2048 x 1536, sensor window in registers 70 to 73.
TEST(SecondGroup, WindowWrites) {
    // clang-format off
    RunWrites({
        {"left fits", 4040, kNew, {{3, 72, 1920}},
         [](Client& c) { c.SensorWidth() = 1920; c.SetSensorWindowLeft(100); }, {{3, 70, 96}}},
        {"left shrinks the width", 4040, kNew, {{3, 72, 1920}},
         [](Client& c) { c.SensorWidth() = 1920; c.SetSensorWindowLeft(200); },
         {{3, 70, 192}, {3, 72, 1856}, {3, 4, 244}}},
        {"width moves the left", 4040, kNew, {{3, 70, 1100}},
         [](Client& c) { c.SensorLeft() = 1100; c.SetSensorWindowWidth(1000); },
         {{3, 72, 992}, {3, 4, 396}, {3, 70, 1056}}},
        {"height then top", 4040, kNew, {},
         [](Client& c) {
             // Height 1000 is written as given, but the top write after it writes register 73
             // again with 1008, so the last write decides the stored height.
             c.SetSensorWindowHeight(1000);
             // Top 0 writes register 71 and then the height a second time.
             c.SetSensorWindowTop(0);
         },
         {{3, 73, 1000}, {3, 71, 0}, {3, 73, 1008}}},
        {"old firmware width on page 4", 4030, 51616, {},
         [](Client& c) { c.SetSensorWindowWidth(1280); }, {{4, 4, 1287}, {3, 4, 341}}},
        {"multi-sensor half resolution writers", 4070, kNew, {},
         [](Client& c) {
             // Resolution 1 makes the multi-sensor writers store halved values: left 320 becomes
             // 160 in register 216.
             c.SetResolution(1);
             // Written first because the width write stores the right edge, which needs this left.
             c.WriteSensorLeft(320);
             // Register 217 takes the right edge (320 + 640) / 2 = 480, followed by a rewrite of
             // lighting register 5.
             c.WriteSensorWidth(640);
         },
         {{3, 216, 160}, {3, 217, 480}, {3, 5, 272}}},
        {"multi-sensor width follows the new left", 4070, kNew, {{3, 212, 500}, {3, 213, 1100}},
         [](Client& c) { c.SensorLeft() = 500; c.SetSensorWindowWidth(1200); },
         {{3, 213, 1600}, {3, 5, 272}, {3, 212, 384}}},
        {"multi-sensor height follows the new top", 4080, kNew, {{3, 214, 1000}, {3, 215, 1100}},
         [](Client& c) { c.SensorTop() = 1000; c.SetSensorWindowHeight(600); },
         {{3, 215, 1200}, {3, 214, 600}}},
        {"black-white width on 4060 limited to 1280", 4060, kNew, {},
         [](Client& c) { c.SensorWidth() = 2048; c.SetBwWindowWidth(1280); },
         {{3, 83, 1280}, {3, 4, 223}, {3, 88, 356}}},
        {"black-white left", 4060, kNew, {{3, 83, 640}},
         [](Client& c) { c.BwWidth() = 640; c.SetBwWindowLeft(70); }, {{3, 81, 64}}},
        {"image height", 4040, kNew, {{3, 73, 1536}, {3, 104, 100}, {3, 106, 500}},
         [](Client& c) { c.SetImageHeight(640); }, {{3, 106, 740}, {3, 104, 100}}},
        {"image height tie goes up", 4040, kNew, {{3, 73, 1536}, {3, 104, 100}, {3, 106, 500}},
         [](Client& c) { c.SetImageHeight(600); }, {{3, 106, 708}, {3, 104, 100}}},
        {"image width follows the new left", 4040, kNew, {{3, 72, 2048}, {3, 103, 1600}, {3, 105, 2000}},
         [](Client& c) { c.SetImageWidth(640); }, {{3, 105, 2048}, {3, 103, 1408}}},
        {"image left shrinks the width", 4040, kNew, {{3, 72, 2048}, {3, 103, 0}, {3, 105, 1024}},
         [](Client& c) { c.SetImageLeft(1100); }, {{3, 103, 1088}, {3, 105, 2048}}},
        {"image top", 4040, kNew, {{3, 73, 1536}, {3, 104, 0}, {3, 106, 480}},
         [](Client& c) { c.SetImageTop(101); }, {{3, 104, 102}, {3, 106, 582}}},
        {"multi-sensor zoomed image", 4070, kNew, {{3, 221, 10}},
         [](Client& c) {
             // Resolution 3 moves the image to per-sensor registers: for sensor 2 the left goes to
             // 221 and the right edge to 225.
             c.SetResolution(3);
             // The sensor number picks which pair of zoomed registers the following setters write.
             c.SetSensorNumber(2);
             // Left 10 equals the preset, yet register 221 is written again.
             c.SetImageLeft(10);
             // Width 100 is stored as the right edge 10 + 100 = 110 in register 225, using the
             // left set just before.
             c.SetImageWidth(100);
         },
         {{3, 221, 10}, {3, 225, 110}}},
        {"width at 51617 in register 72", 4030, 51617, {}, [](Client& c) { c.SetSensorWindowWidth(1280); },
         {{3, 72, 1280}, {3, 4, 341}}},
        {"height at 51616 on page 4", 4030, 51616, {}, [](Client& c) { c.SetSensorWindowHeight(960); }, {{4, 3, 967}}},
        {"height at 51617 in register 73", 4030, 51617, {}, [](Client& c) { c.SetSensorWindowHeight(960); },
         {{3, 73, 960}}},
        {"black-white top rewrites the height", 4060, kNew, {{3, 84, 480}}, [](Client& c) { c.SetBwWindowTop(101); },
         {{3, 82, 102}, {3, 84, 480}}},
        {"black-white height moves the top", 4060, kNew, {{3, 82, 100}}, [](Client& c) { c.SetBwWindowHeight(1000); },
         {{3, 84, 1008}, {3, 82, 16}}},
        {"multi-sensor full resolution top and height", 4080, kNew, {},
         [](Client& c) {
             // At full resolution the multi-sensor writers store values unhalved: top 100 in
             // register 214.
             c.WriteSensorTop(100);
             // The height goes in as the bottom edge 100 + 600 = 700 in register 215.
             c.WriteSensorHeight(600);
         },
         {{3, 214, 100}, {3, 215, 700}}},
        {"multi-sensor half resolution top and height", 4070, kNew, {},
         [](Client& c) {
             // Half resolution again, now for the vertical writers.
             c.SetResolution(1);
             // Top 301 is halved to 150, dropping the odd row.
             c.WriteSensorTop(301);
             // The bottom edge is 150 + 480 / 2 = 390 in register 219.
             c.WriteSensorHeight(480);
         },
         {{3, 218, 150}, {3, 219, 390}}},
        {"multi-sensor full resolution image", 4080, kNew, {},
         [](Client& c) {
             // On a multi-sensor model at full resolution the image setters write the sensor
             // window registers, top 20 in register 214.
             c.SetImageTop(20);
             // The height is stored as the bottom edge 20 + 100 = 120 in register 215.
             c.SetImageHeight(100);
         },
         {{3, 214, 20}, {3, 215, 120}}},
        {"multi-sensor half resolution image", 4070, kNew, {},
         [](Client& c) {
             // At half resolution the image setters store values as given, 10 in register 216,
             // unlike WriteSensorLeft, which halves them.
             c.SetResolution(1);
             c.SetImageLeft(10);
             // The right edge 10 + 100 = 110 goes to register 217, also unhalved.
             c.SetImageWidth(100);
         },
         {{3, 216, 10}, {3, 217, 110}}},
        {"multi-sensor zoomed image of sensor 4", 4070, kNew, {},
         [](Client& c) {
             // Zoomed registers rise by one per sensor: sensor 2 used 221 and 225 for left and
             // right, sensor 4 uses 231 and 235 for top and bottom.
             c.SetResolution(3);
             c.SetSensorNumber(4);
             c.SetImageTop(5);
             // Bottom edge 5 + 50 = 55 in register 235, from the top set on the line before.
             c.SetImageHeight(50);
         },
         {{3, 231, 5}, {3, 235, 55}}},
    });
    // clang-format on
}

// The client keeps what it last stored: width 640 reads back unchanged, height 1000 is stored and
// read as 1008, and the quality and resolution fields follow their setters.
TEST(SecondGroup, KeptFields) {
    Bench bench(4040, kNew, {{3, 72, 2048}, {3, 73, 1536}, {3, 103, 1600}, {3, 104, 0}, {3, 105, 2000}, {3, 106, 480}});
    bench.client->SetImageWidth(640);
    EXPECT_EQ(bench.client->GetImageWidth(), 640);
    EXPECT_EQ(bench.client->ImageWidthField(), 640);
    bench.client->SetImageHeight(1000);
    EXPECT_EQ(bench.client->GetImageHeight(), 1008);
    EXPECT_EQ(bench.client->ImageHeightField(), 1008);
    bench.client->SetQuality(21);
    EXPECT_EQ(bench.client->QualityField(), 21);
    bench.client->SetResolution(2);
    EXPECT_EQ(bench.client->ResolutionField(), 2);
    EXPECT_EQ(bench.client->GetResolution(), 2);
}

// Motion-detection values share registers 109 to 111 and each write keeps the other byte: byte A 7
// into 0x1234 gives 0x1207. Zone size 3 first lowers a detail above 3 x 3 = 9 (0x10 becomes 0x09),
// and leaves a detail of 4 alone. The packed register holds the code times 4096 plus a tenth of
// the amount: code 5 beside 300 gives 20480 + 300 = 20780, amount 2999 beside code 15 gives 61440
// + 299 = 61739, and bit 11 is dropped, so 0x0FFF keeps only 2047.
TEST(SecondGroup, OtherWrites) {
    // clang-format off
    RunWrites({
        {"quality", 4040, kNew, {}, [](Client& c) { c.SetQuality(21); }, {{3, 107, 21}}},
        {"resolution", 4040, kNew, {}, [](Client& c) { c.SetResolution(2); }, {{3, 108, 2}}},
        {"md bit 0", 4040, kNew, {{3, 109, 0xFF00}}, [](Client& c) { c.SetMdBit0(1); }, {{3, 109, 0xFF01}}},
        {"md bit 1", 4040, kNew, {{3, 109, 1}}, [](Client& c) { c.SetMdBit1(1); }, {{3, 109, 3}}},
        {"md bit 0 multi-sensor", 4070, kNew, {},
         [](Client& c) { c.SetSensorNumber(3); c.SetMdBit0(1); }, {{6, 58, 1}}},
        {"md byte a", 4040, kNew, {{3, 111, 0x1234}}, [](Client& c) { c.SetMdByteA(7); }, {{3, 111, 0x1207}}},
        {"md byte b", 4040, kNew, {{3, 110, 0x0F77}}, [](Client& c) { c.SetMdByteB(64); }, {{3, 110, 0x0F40}}},
        {"md byte c 0", 4040, kNew, {{3, 111, 0x12FF}}, [](Client& c) { c.SetMdByteC(0); }, {{3, 111, 0x00FF}}},
        {"md zone lowers the detail", 4040, kNew, {{3, 109, 0x1000}, {3, 110, 0x0455}},
         [](Client& c) { c.SetMdZoneSize(3); }, {{3, 109, 0x0900}, {3, 110, 0x0355}}},
        {"md zone keeps a small detail", 4040, kNew, {{3, 109, 0x0400}, {3, 110, 0x0400}},
         [](Client& c) { c.SetMdZoneSize(3); }, {{3, 110, 0x0300}}},
        {"md detail", 4040, kNew, {{3, 109, 0x0003}, {3, 110, 0x0300}},
         [](Client& c) { c.SetMdDetail(9); }, {{3, 109, 0x0903}}},
        {"md mask", 4040, kNew, {},
         [](Client& c) { c.SetMdMask({1, 0, 0, 0, 0, 0, 0, 128}); },
         {{3, 33, 128}, {3, 34, 0}, {3, 35, 0}, {3, 36, 256}}},
        {"md mask multi-sensor", 4080, kNew, {},
         [](Client& c) { c.SetSensorNumber(2); c.SetMdMask({1, 0, 0, 0, 0, 0, 0, 128}); },
         {{6, 72, 128}, {6, 73, 0}, {6, 74, 0}, {6, 75, 256}}},
        {"sensor flag a on sensor 4", 4070, kNew, {},
         [](Client& c) { c.SetSensorNumber(4); c.SetSensorFlagA(1); }, {{3, 208, 8}}},
        {"sensor flag d off", 4070, kNew, {{3, 211, 0xFF}},
         [](Client& c) { c.SetSensorNumber(4); c.SetSensorFlagD(0); }, {{3, 211, 0xF7}}},
        {"switch b", 4070, kNew, {}, [](Client& c) { c.SetSwitchB(5); }, {{3, 240, 1}}},
        {"packed code keeps the amount", 4040, kNew, {{3, 79, 300}}, [](Client& c) { c.SetPackedCode(5); },
         {{3, 79, 20780}}},
        {"packed amount keeps the code", 4070, kNew, {{3, 96, 3 * 4096}}, [](Client& c) { c.SetPackedAmount(200); },
         {{3, 96, 12308}}},
        {"mini bit 7", 4040, kNew, {{3, 25, 1}},
         [](Client& c) { c.Record().miniCamera = 1; c.SetMiniBit7(1); }, {{3, 25, 129}}},
        {"mini bit 0 off", 4040, kNew, {{3, 25, 0xFF}},
         [](Client& c) { c.Record().miniCamera = 1; c.SetMiniBit0(0); }, {{3, 25, 0xFE}}},
        {"md byte a on sensor 2", 4070, kNew, {{6, 65, 0x1234}},
         [](Client& c) { c.SetSensorNumber(2); c.SetMdByteA(7); }, {{6, 65, 0x1207}}},
        {"md byte b on sensor 3", 4080, kNew, {{6, 62, 0x0F77}},
         [](Client& c) { c.SetSensorNumber(3); c.SetMdByteB(64); }, {{6, 62, 0x0F40}}},
        {"md byte c on sensor 4", 4070, kNew, {{6, 67, 0x12FF}},
         [](Client& c) { c.SetSensorNumber(4); c.SetMdByteC(64); }, {{6, 67, 0x40FF}}},
        {"md zone on sensor 1 lowers the detail", 4070, kNew, {{6, 56, 0x0200}, {6, 60, 0x0A55}},
         [](Client& c) { c.SetMdZoneSize(1); }, {{6, 56, 0x0100}, {6, 60, 0x0155}}},
        {"md bit 1 on sensor 2", 4080, kNew, {{6, 57, 0x0501}},
         [](Client& c) { c.SetSensorNumber(2); c.SetMdBit1(1); }, {{6, 57, 0x0503}}},
        {"md detail on sensor 4", 4070, kNew, {{6, 63, 0x0400}, {6, 59, 0x00F3}},
         [](Client& c) { c.SetSensorNumber(4); c.SetMdDetail(16); }, {{6, 59, 0x10F3}}},
        {"sensor flag b on sensor 2", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(2); c.SetSensorFlagB(1); },
         {{3, 209, 2}}},
        {"sensor flag c on sensor 3", 4070, kNew, {{3, 210, 0x10}},
         [](Client& c) { c.SetSensorNumber(3); c.SetSensorFlagC(1); }, {{3, 210, 0x14}}},
        {"sensor flag a off on sensor 1", 4080, kNew, {{3, 208, 0x0F}}, [](Client& c) { c.SetSensorFlagA(0); },
         {{3, 208, 0x0E}}},
        {"packed amount keeps a code with the top bit", 4040, kNew, {{3, 79, 0xF000}},
         [](Client& c) { c.SetPackedAmount(2999); }, {{3, 79, 61739}}},
        {"packed code drops bit 11 of the amount", 4040, kNew, {{3, 79, 0x0FFF}}, [](Client& c) { c.SetPackedCode(5); },
         {{3, 79, 22527}}},
        {"packed code on multi-sensor", 4080, kNew, {{3, 96, 300}}, [](Client& c) { c.SetPackedCode(1); },
         {{3, 96, 4396}}},
        {"mini bit 1 on", 4040, kNew, {}, [](Client& c) { c.Record().miniCamera = 1; c.SetMiniBit1(1); }, {{3, 25, 2}}},
        {"mini bit 4 on", 4040, kNew, {{3, 25, 1}}, [](Client& c) { c.Record().miniCamera = 1; c.SetMiniBit4(1); },
         {{3, 25, 17}}},
        {"mini bit 5 on", 4040, kNew, {{3, 25, 0x80}}, [](Client& c) { c.Record().miniCamera = 1; c.SetMiniBit5(1); },
         {{3, 25, 0xA0}}},
        {"mini bit 7 off", 4040, kNew, {{3, 25, 0xFF}}, [](Client& c) { c.Record().miniCamera = 1; c.SetMiniBit7(0); },
         {{3, 25, 0x7F}}},
    });
    // clang-format on
}

// Getters undo the stored forms: the old-firmware width in page 4 register 4 reads 1287 - 7 =
// 1280, a half-resolution left of 160 reads 320, and widths and heights are the right or bottom
// edge minus the left or top (740 - 100 = 640). The packed register gives its amount as the low 11
// bits times ten (0x8FFF gives 2047 x 10 = 20470) and its code as the top four bits (8).
// Single-bit values such as mini bits and sensor flags come back as the masked bit, not 0 or 1:
// bit 7 of 0xFF reads 128.
TEST(SecondGroup, Reads) {
    // clang-format off
    RunReads({
        {"old firmware width", 4030, 51616, {{4, 4, 1287}}, [](Client& c) { return c.GetSensorWindowWidth(); }, 1280},
        {"old firmware height", 4030, 51616, {{4, 3, 967}}, [](Client& c) { return c.GetSensorWindowHeight(); }, 960},
        {"multi-sensor half left", 4070, kNew, {{3, 216, 160}},
         [](Client& c) { c.SetResolution(1); return c.GetSensorWindowLeft(); }, 320},
        {"multi-sensor half width", 4070, kNew, {{3, 216, 160}, {3, 217, 480}},
         [](Client& c) { c.SetResolution(1); return c.GetSensorWindowWidth(); }, 640},
        {"multi-sensor zoomed image width", 4080, kNew, {{3, 222, 10}, {3, 226, 330}},
         [](Client& c) {
             // Zoomed width of sensor 3 is the right edge 330 in register 226 minus the left 10 in
             // register 222.
             c.SetResolution(3);
             c.SetSensorNumber(3);
             return c.GetImageWidth();
         },
         320},
        {"image height", 4040, kNew, {{3, 104, 100}, {3, 106, 740}}, [](Client& c) { return c.GetImageHeight(); }, 640},
        {"resolution multi-sensor", 4070, kNew, {}, [](Client& c) { c.SetResolution(3); return c.GetResolution(); }, 3},
        {"md bit 1", 4040, kNew, {{3, 109, 3}}, [](Client& c) { return c.GetMdBit1(); }, 2},
        {"md zone", 4040, kNew, {{3, 110, 0xF3FF}}, [](Client& c) { return c.GetMdZoneSize(); }, 3},
        {"md byte c", 4040, kNew, {{3, 111, 0x4001}}, [](Client& c) { return c.GetMdByteC(); }, 64},
        {"md detail multi-sensor", 4070, kNew, {{6, 56, 0x0500}}, [](Client& c) { return c.GetMdDetail(); }, 5},
        {"sensor flag", 4070, kNew, {{3, 209, 6}}, [](Client& c) { c.SetSensorNumber(2); return c.GetSensorFlagB(); }, 2},
        {"switch b", 4070, kNew, {{3, 240, 3}}, [](Client& c) { return c.GetSwitchB(); }, 1},
        {"switch b bit 0 clear", 4040, kNew, {{3, 240, 2}}, [](Client& c) { return c.GetSwitchB(); }, 0},
        {"packed amount", 4040, kNew, {{3, 79, 20780}}, [](Client& c) { return c.GetPackedAmount(); }, 3000},
        {"packed code", 4040, kNew, {{3, 79, 20780}}, [](Client& c) { return c.GetPackedCode(); }, 5},
        {"mini bits 4 and 5", 4040, kNew, {{3, 25, 0xFF}},
         [](Client& c) { c.Record().miniCamera = 1; return c.GetMiniBits45(); }, 48},
        {"sensor number", 4040, kNew, {}, [](Client& c) { c.SetSensorNumber(4); return c.GetSensorNumber(); }, 4},
        {"lighting scale", 4040, kNew, {}, [](Client& c) { return c.GetLightingScale(); }, 1},
        {"sensor left", 4040, kNew, {{3, 70, 96}}, [](Client& c) { return c.GetSensorWindowLeft(); }, 96},
        {"sensor top", 4040, kNew, {{3, 71, 2}}, [](Client& c) { return c.GetSensorWindowTop(); }, 2},
        {"width at 51617", 4030, 51617, {{3, 72, 1280}, {4, 4, 1607}}, [](Client& c) { return c.GetSensorWindowWidth(); },
         1280},
        {"height at 51617", 4030, 51617, {{3, 73, 960}, {4, 3, 1207}}, [](Client& c) { return c.GetSensorWindowHeight(); },
         960},
        {"multi-sensor left", 4080, kNew, {{3, 212, 100}}, [](Client& c) { return c.GetSensorWindowLeft(); }, 100},
        {"multi-sensor top", 4080, kNew, {{3, 214, 50}}, [](Client& c) { return c.GetSensorWindowTop(); }, 50},
        {"multi-sensor width", 4080, kNew, {{3, 212, 100}, {3, 213, 740}},
         [](Client& c) { return c.GetSensorWindowWidth(); }, 640},
        {"multi-sensor height", 4080, kNew, {{3, 214, 50}, {3, 215, 530}},
         [](Client& c) { return c.GetSensorWindowHeight(); }, 480},
        {"multi-sensor half top", 4070, kNew, {{3, 218, 75}},
         [](Client& c) { c.SetResolution(1); return c.GetSensorWindowTop(); }, 150},
        {"multi-sensor half height", 4070, kNew, {{3, 218, 75}, {3, 219, 315}},
         [](Client& c) { c.SetResolution(1); return c.GetSensorWindowHeight(); }, 480},
        {"black-white left", 4060, kNew, {{3, 81, 64}}, [](Client& c) { return c.GetBwWindowLeft(); }, 64},
        {"black-white top", 4060, kNew, {{3, 82, 16}}, [](Client& c) { return c.GetBwWindowTop(); }, 16},
        {"black-white width", 4060, kNew, {{3, 83, 640}}, [](Client& c) { return c.GetBwWindowWidth(); }, 640},
        {"black-white height", 4060, kNew, {{3, 84, 480}}, [](Client& c) { return c.GetBwWindowHeight(); }, 480},
        {"image left", 4040, kNew, {{3, 103, 32}}, [](Client& c) { return c.GetImageLeft(); }, 32},
        {"image top", 4040, kNew, {{3, 104, 2}}, [](Client& c) { return c.GetImageTop(); }, 2},
        {"image width", 4040, kNew, {{3, 103, 32}, {3, 105, 672}}, [](Client& c) { return c.GetImageWidth(); }, 640},
        {"multi-sensor image left", 4070, kNew, {{3, 212, 7}}, [](Client& c) { return c.GetImageLeft(); }, 7},
        {"multi-sensor image top", 4070, kNew, {{3, 214, 9}}, [](Client& c) { return c.GetImageTop(); }, 9},
        {"multi-sensor image height", 4070, kNew, {{3, 214, 9}, {3, 215, 109}},
         [](Client& c) { return c.GetImageHeight(); }, 100},
        {"multi-sensor half image width", 4070, kNew, {{3, 216, 10}, {3, 217, 330}},
         [](Client& c) { c.SetResolution(1); return c.GetImageWidth(); }, 320},
        {"multi-sensor zoomed image height of sensor 1", 4080, kNew, {{3, 228, 4}, {3, 232, 244}},
         [](Client& c) { c.SetResolution(3); return c.GetImageHeight(); }, 240},
        {"multi-sensor zoomed image left of sensor 2", 4080, kNew, {{3, 221, 11}},
         [](Client& c) { c.SetResolution(3); c.SetSensorNumber(2); return c.GetImageLeft(); }, 11},
        {"quality", 4040, kNew, {{3, 107, 13}}, [](Client& c) { return c.GetQuality(); }, 13},
        {"resolution", 4040, kNew, {{3, 108, 1}}, [](Client& c) { return c.GetResolution(); }, 1},
        {"md bit 0", 4040, kNew, {{3, 109, 0xFF03}}, [](Client& c) { return c.GetMdBit0(); }, 1},
        {"md byte a", 4040, kNew, {{3, 111, 0x12AB}}, [](Client& c) { return c.GetMdByteA(); }, 0xAB},
        {"md byte b", 4040, kNew, {{3, 110, 0x0F40}}, [](Client& c) { return c.GetMdByteB(); }, 0x40},
        {"md detail", 4040, kNew, {{3, 109, 0x0903}}, [](Client& c) { return c.GetMdDetail(); }, 9},
        {"md bit 0 on sensor 4", 4070, kNew, {{6, 59, 0x0001}},
         [](Client& c) { c.SetSensorNumber(4); return c.GetMdBit0(); }, 1},
        {"md bit 1 on sensor 2", 4080, kNew, {{6, 57, 2}}, [](Client& c) { c.SetSensorNumber(2); return c.GetMdBit1(); },
         2},
        {"md byte a on sensor 3", 4070, kNew, {{6, 66, 0x12AB}},
         [](Client& c) { c.SetSensorNumber(3); return c.GetMdByteA(); }, 0xAB},
        {"md byte b on sensor 1", 4080, kNew, {{6, 60, 0x0F40}}, [](Client& c) { return c.GetMdByteB(); }, 0x40},
        {"md zone on sensor 4", 4070, kNew, {{6, 63, 0x0B00}},
         [](Client& c) { c.SetSensorNumber(4); return c.GetMdZoneSize(); }, 11},
        {"md byte c on sensor 2", 4080, kNew, {{6, 65, 0x4001}},
         [](Client& c) { c.SetSensorNumber(2); return c.GetMdByteC(); }, 64},
        {"sensor flag a on sensor 4", 4070, kNew, {{3, 208, 0xFF}},
         [](Client& c) { c.SetSensorNumber(4); return c.GetSensorFlagA(); }, 8},
        {"sensor flag c on sensor 3", 4070, kNew, {{3, 210, 0x04}},
         [](Client& c) { c.SetSensorNumber(3); return c.GetSensorFlagC(); }, 4},
        {"sensor flag d on sensor 1", 4080, kNew, {{3, 211, 0x0E}}, [](Client& c) { return c.GetSensorFlagD(); }, 0},
        {"packed amount with bit 11 and the top bit", 4040, kNew, {{3, 79, 0x8FFF}},
         [](Client& c) { return c.GetPackedAmount(); }, 20470},
        {"packed code with the top bit", 4040, kNew, {{3, 79, 0x8FFF}}, [](Client& c) { return c.GetPackedCode(); }, 8},
        {"packed code on multi-sensor", 4080, kNew, {{3, 96, 0xF3E8}}, [](Client& c) { return c.GetPackedCode(); }, 15},
        {"packed amount on multi-sensor", 4080, kNew, {{3, 96, 0xF3E8}}, [](Client& c) { return c.GetPackedAmount(); },
         10000},
        {"mini bit 0", 4040, kNew, {{3, 25, 0xFF}}, [](Client& c) { c.Record().miniCamera = 1; return c.GetMiniBit0(); },
         1},
        {"mini bit 7", 4040, kNew, {{3, 25, 0xFF}}, [](Client& c) { c.Record().miniCamera = 1; return c.GetMiniBit7(); },
         128},
        {"mini bit 1", 4040, kNew, {{3, 25, 0xFF}}, [](Client& c) { c.Record().miniCamera = 1; return c.GetMiniBit1(); },
         2},
        {"mini bit 4", 4040, kNew, {{3, 25, 0xFF}}, [](Client& c) { c.Record().miniCamera = 1; return c.GetMiniBit4(); },
         16},
        {"mini bit 5", 4040, kNew, {{3, 25, 0xFF}}, [](Client& c) { c.Record().miniCamera = 1; return c.GetMiniBit5(); },
         32},
    });
    // clang-format on
}

// Each mask register gives two bytes, low byte first, with no reordering of bits: 0x0180 reads as
// 0x80 then 0x01, and 0x8001 as 0x01 then 0x80; registers 34 and 35, not preset, give zeros.
TEST(SecondGroup, MaskIsReturnedAsRead) {
    Bench bench(4040, kNew, {{3, 33, 0x0180}, {3, 36, 0x8001}});
    const auto mask = bench.client->GetMdMask();
    EXPECT_EQ(mask, (KR4020ClientInherit1::MaskBytes{0x80, 0x01, 0, 0, 0, 0, 0x01, 0x80}));
}

// The kept block size depends on model and firmware: 4060 below 61613 keeps 1450 even when 2904 is
// asked, while 4060 at 61613 and 4040 keep what is asked.
TEST(SecondGroup, BlockSize) {
    struct Case {
        uint32_t model, version;
        int32_t asked, kept;
    };
    const Case cases[] = {
        {4060, 61612, 2904, 1450}, {4060, 61613, 2904, 2904}, {4040, 50412, 2904, 2904}, {4040, kNew, 1450, 1450}};
    for (const auto& c : cases) {
        Bench bench(c.model, c.version, {});
        bench.client->SetBlockSize(c.asked);
        EXPECT_EQ(bench.client->GetBlockSize(), c.kept) << c.version;
        // The client's pool must hold the same block size as the parameter.
        EXPECT_EQ(bench.client->Pool().GetBlockSize(), c.kept);
        // Setting the block size sends no transfer to the camera.
        EXPECT_TRUE(bench.camera->Transfers().empty());
    }
}

// Sensor window bounds on 4040 follow from a 2048 x 1536 sensor and a smallest window of 320 x
// 240: the left may reach 2048 - 320 = 1728, so 1729 is refused, and the top may reach 1536 - 240
// = 1296. Image bounds use the stored window instead: with width 1000 in register 72 the image
// left may reach 680. The motion-detection detail may not exceed the square of the zone size read
// from register 110, so zone 3 allows 9. Mini-camera bits are refused unless the client's record
// marks a mini-camera.
TEST(SecondGroup, Failures) {
    // Shared text of both mini-camera refusals below.
    const char* onlyMini = "parameter is not supported, only for mini-camera";
    // clang-format off
    RunFailures({
        {"left 1729", 4040, kNew, {}, [](Client& c) { c.SetSensorWindowLeft(1729); }, Fails::kOutOfRange,
         "left ordinate out of range"},
        {"top 1297", 4040, kNew, {}, [](Client& c) { c.SetSensorWindowTop(1297); }, Fails::kOutOfRange,
         "top ordinate out of range"},
        {"width 319", 4040, kNew, {}, [](Client& c) { c.SetSensorWindowWidth(319); }, Fails::kOutOfRange,
         "width out of range"},
        {"height 1537", 4040, kNew, {}, [](Client& c) { c.SetSensorWindowHeight(1537); }, Fails::kOutOfRange,
         "height out of range"},
        {"black-white left", 4060, kNew, {}, [](Client& c) { c.SetBwWindowLeft(961); }, Fails::kOutOfRange,
         "left balck-white ordinate out of range"},
        {"black-white width 1281 on 4060", 4060, kNew, {}, [](Client& c) { c.SetBwWindowWidth(1281); },
         Fails::kOutOfRange, "width out of range"},
        {"black-white height", 4060, kNew, {}, [](Client& c) { c.SetBwWindowHeight(1025); }, Fails::kOutOfRange,
         "height out of range"},
        {"window of unknown model", 1234, kNew, {}, [](Client& c) { c.SetSensorWindowLeft(0); },
         Fails::kCameraUnknown, ""},
        {"image left", 4040, kNew, {{3, 72, 1000}}, [](Client& c) { c.SetImageLeft(681); }, Fails::kOutOfRange,
         "left ordinate out of range"},
        {"image width", 4040, kNew, {{3, 72, 1000}}, [](Client& c) { c.SetImageWidth(1001); }, Fails::kOutOfRange,
         "width out of range"},
        {"image height", 4040, kNew, {{3, 73, 1000}}, [](Client& c) { c.SetImageHeight(239); }, Fails::kOutOfRange,
         "height out of range"},
        {"quality 0", 4040, kNew, {}, [](Client& c) { c.SetQuality(0); }, Fails::kOutOfRange, "1 <= quality <= 21"},
        {"resolution 2 multi-sensor", 4070, kNew, {}, [](Client& c) { c.SetResolution(2); }, Fails::kOutOfRange,
         "resolution must be imFULL, imHALF or imZOOM"},
        {"block size 1500", 4040, kNew, {}, [](Client& c) { c.SetBlockSize(1500); }, Fails::kOutOfRange,
         "requested_block_size must be 1450 or 2904"},
        {"md bit 2", 4040, kNew, {}, [](Client& c) { c.SetMdBit0(2); }, Fails::kOutOfRange, "must be 0 or 1"},
        {"md bit 1 -1", 4040, kNew, {}, [](Client& c) { c.SetMdBit1(-1); }, Fails::kOutOfRange, "must be 0 or 1"},
        {"md byte a 0", 4040, kNew, {}, [](Client& c) { c.SetMdByteA(0); }, Fails::kOutOfRange, "1 <= x <= 255"},
        {"md byte b 65", 4040, kNew, {}, [](Client& c) { c.SetMdByteB(65); }, Fails::kOutOfRange, "1 <= x <= 64"},
        {"md zone 16", 4040, kNew, {}, [](Client& c) { c.SetMdZoneSize(16); }, Fails::kOutOfRange, "1 <= x <= 15"},
        {"md byte c 65", 4040, kNew, {}, [](Client& c) { c.SetMdByteC(65); }, Fails::kOutOfRange, "0 <= x <= 64"},
        {"md detail 10 in zone 3", 4040, kNew, {{3, 110, 0x0300}}, [](Client& c) { c.SetMdDetail(10); },
         Fails::kOutOfRange, "0 <= cpMD_DETAIL <= cpMD_ZONE_SIZE * cpMD_ZONE_SIZE"},
        {"md detail -1", 4040, kNew, {{3, 110, 0x0300}}, [](Client& c) { c.SetMdDetail(-1); }, Fails::kOutOfRange,
         "0 <= cpMD_DETAIL <= cpMD_ZONE_SIZE * cpMD_ZONE_SIZE"},
        {"sensor number 0", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(0); }, Fails::kOutOfRange,
         "1 <= x <= 4"},
        {"sensor number 5", 4070, kNew, {}, [](Client& c) { c.SetSensorNumber(5); }, Fails::kOutOfRange,
         "1 <= x <= 4"},
        {"lighting scale 11", 4040, kNew, {}, [](Client& c) { c.SetLightingScale(11); }, Fails::kOutOfRange,
         "1 <= x <= 10"},
        {"packed amount 3001", 4040, kNew, {}, [](Client& c) { c.SetPackedAmount(3001); }, Fails::kOutOfRange,
         "0 <= x <= 3000"},
        {"packed code 6", 4040, kNew, {}, [](Client& c) { c.SetPackedCode(6); }, Fails::kOutOfRange, "0 <= x <= 5"},
        {"mini bit 7 without mini-camera", 4040, kNew, {}, [](Client& c) { c.SetMiniBit7(1); }, Fails::kNotSupported,
         onlyMini},
        {"mini bits read without mini-camera", 4040, kNew, {}, [](Client& c) { c.GetMiniBits45(); },
         Fails::kNotSupported, onlyMini},
        {"sensor window before identification", 4040, 0, {}, [](Client& c) { c.GetSensorWindowWidth(); },
         Fails::kCameraUnknown, "Version of camera is unknown"},
    });
    // clang-format on
}

// Transfers must be empty as well as the write log, so the refusal comes before the client sends
// anything to the camera.
TEST(SecondGroup, MiniCameraRefusalSendsNothing) {
    Bench bench(4040, kNew, {});
    EXPECT_THROW(bench.client->SetMiniBit4(1), EKRNotSupported);
    EXPECT_TRUE(bench.camera->Transfers().empty());
}
}  // namespace

namespace {

// On multi-sensor cameras the motion-detection registers are on page 6, and every access selects
// page 3 again after it.
TEST(SecondGroup, MultiSensorMotionDetectionGoesBackToPage3) {
    // requests is the exact sequence of raw requests the emulator receives: page selects as writes
    // to register 127, and reads as reg_sset followed by reg_get.
    struct Case {
        const char* what;
        std::function<void(Client&)> call;
        std::vector<std::string> requests;
    };
    // clang-format off
    const Case cases[] = {
        {"md bit 0", [](Client& c) { c.SetMdBit0(1); },
         {"reg_set 127=6", "reg_sset 56", "reg_get", "reg_set 56=1", "reg_set 127=3"}},
        {"md detail read on sensor 2", [](Client& c) { c.SetSensorNumber(2); c.GetMdDetail(); },
         {"reg_set 127=6", "reg_sset 57", "reg_get", "reg_set 127=3"}},
        {"md mask on sensor 4",
         [](Client& c) { c.SetSensorNumber(4); c.SetMdMask({0, 0, 0, 0, 0, 0, 0, 1}); },
         {"reg_set 127=6", "reg_set 80=0", "reg_set 127=3", "reg_set 127=6", "reg_set 81=0", "reg_set 127=3",
          "reg_set 127=6", "reg_set 82=0", "reg_set 127=3", "reg_set 127=6", "reg_set 83=32768", "reg_set 127=3"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 4070 is multi-sensor, so the motion-detection registers lie on page 6: sensor 1 bits in
        // 56, sensor 2 detail in 57, and sensor 4 mask in 80 to 83.
        Bench bench(4070, kNew, {});
        // A bit write reads register 56 and then writes it, both between one page 6 select and one
        // page 3 return.
        c.call(*bench.client);
        // For the mask each of the four registers gets its own page 6 select and page 3 return,
        // not one pair around all four.
        EXPECT_EQ(knowledge_test::Requests(*bench.camera), c.requests);
    }
}

}  // namespace
