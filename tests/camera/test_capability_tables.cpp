/*
 * Tests the static capability lookups of KR4020ClientInherit1, with no camera connection.
 * Available decides which parameters a Camera record offers from its model, firmware version and
 * register 118. LightingCoefs and LightingConformity give rows keyed by index, model and register.
 * SensorSizeMax gives the largest sensor size for each model. Records are built directly, through
 * Record or the two-argument constructor, and each table's answers are checked case by case,
 * including unknown models and the cleared record that a default-constructed Camera gives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera/capability_tables.h"

namespace {

using Camera = KR4020ClientInherit1::Camera;
using Available = KR4020ClientInherit1::Available;
using Coefs = KR4020ClientInherit1::LightingCoefs;
using Conformity = KR4020ClientInherit1::LightingConformity;
using Sizes = KR4020ClientInherit1::SensorSizeMax;

// Builds a record with only model, version and register 118 chosen, since those are the three
// inputs the availability cases vary; every other field keeps what the two-argument constructor
// gives it.
Camera Record(uint32_t model, uint32_t version, uint32_t register118) {
    Camera camera(model, version);
    camera.register118 = register118;
    return camera;
}

// One expected answer of IsAvailable. The parameter is held as an int so rows can name the
// enumerators directly, and the loop casts it back to CAMERA_PARAMETER.
struct CapabilityCase {
    uint32_t model;
    uint32_t version;
    uint32_t register118;
    int parameter;
    bool available;
};

// Version edges are checked in pairs, key and key minus one, so a row moved by a single version
// fails on one side of the pair. For model 4030 the rows also reach both ends of the version
// range: version 0 still has cpSIGNED_LEVEL but not cpQUALITY_FULL, and 4294967295 still has
// cpPACKED_AMOUNT.
TEST(Available, ModelVersionAndRegister118) {
    const CapabilityCase cases[] = {
        // Each version key k adds its parameters at k and not at k - 1.
        {4030, 40820, 5, cpQUALITY_FULL, true},
        {4030, 40819, 5, cpQUALITY_FULL, false},
        {4030, 50217, 5, cpSWITCH_A, true},
        {4030, 50216, 5, cpSWITCH_A, false},
        {4030, 52024, 5, cpEXPOSURE_MODE, true},
        {4030, 52023, 5, cpEXPOSURE_MODE, false},
        {4030, 52108, 5, cpIMAGE_LEFT, true},
        {4030, 52107, 5, cpIMAGE_LEFT, false},
        {4030, 52109, 5, cpBLOCK_SIZE, true},
        {4030, 52108, 5, cpBLOCK_SIZE, false},
        {4030, 61215, 5, cpMD_BIT0, true},
        {4030, 61214, 5, cpMD_BIT0, false},
        {4030, 61705, 0, cpPACKED_AMOUNT, true},
        {4030, 61704, 5, cpPACKED_AMOUNT, false},
        {4030, 61705, 0, cpPACKED_CODE, true},
        // Rows copied from older ones keep what they copied.
        {4030, 61705, 5, cpQUALITY_FULL, true},
        {4030, 0, 0, cpSIGNED_LEVEL, true},
        {4030, 0, 0, cpQUALITY_FULL, false},
        {4030, 4294967295u, 0, cpPACKED_AMOUNT, true},
        // Register 118 gates the image rectangle, quality and resolution.
        {4040, 52107, 5, cpIMAGE_WIDTH, false},
        {4040, 52108, 5, cpIMAGE_WIDTH, true},
        {4040, 52108, 4, cpIMAGE_WIDTH, false},
        {4040, 52108, 4, cpQUALITY, false},
        {4040, 52108, 6, cpRESOLUTION, true},
        {4040, 52108, 4, cpSENSOR_WINDOW_LEFT, true},
        // Model rows.
        {4020, 61705, 5, cpSWITCH_A, false},
        {4020, 61705, 5, cpSENSOR_WINDOW_WIDTH, true},
        {4020, 61705, 5, cpSENSOR_WINDOW_LEFT, false},
        {4020, 61705, 5, cpMINI_BITS45, true},
        {4060, 61705, 5, cpSWITCH_A, false},
        {4060, 61705, 5, cpBW_WINDOW_HEIGHT, true},
        {4060, 61705, 5, cpIMAGE_LEFT, false},
        {4060, 61705, 5, cpSTORED_FLAG, true},
        {4060, 61705, 5, cpPACKED_AMOUNT, false},
        {4030, 61705, 5, cpSTORED_FLAG, false},
        {4070, 61705, 5, cpSENSOR_FLAG_A, true},
        {4080, 61705, 5, cpWIDTH, false},
        {4030, 61705, 5, cpSENSOR_FLAG_A, false},
        {4110, 61705, 5, cpH264_EXTRA, true},
        {4150, 61705, 5, cpH264_EXTRA, true},
        {4030, 61705, 5, cpH264_EXTRA, false},
        {4010, 61705, 5, cpLIGHTING_SCALE, true},
        // Unknown and cleared records have nothing.
        {1234, 61705, 5, cpSIGNED_LEVEL, false},
        {0, 0, 0, cpSIGNED_LEVEL, false},
    };
    for (const auto& c : cases) {
        const auto parameter = static_cast<CAMERA_PARAMETER>(c.parameter);
        // A fresh record is built for each call, so the repeated answer below can differ only if
        // Available keeps state of its own between calls.
        EXPECT_EQ(Available::IsAvailable(parameter, Record(c.model, c.version, c.register118)), c.available)
            << "model " << c.model << " version " << c.version << " r118 " << c.register118 << " parameter "
            << c.parameter;
        // Asking again gives the same answer.
        EXPECT_EQ(Available::IsAvailable(parameter, Record(c.model, c.version, c.register118)), c.available);
    }
}

// A default-constructed Camera is the cleared record. Every index from 0 below
// kCameraParameterCount must be unavailable on it, including indices no enumerator in these tests
// names.
TEST(Available, ClearedRecordHasNoParameter) {
    for (int p = 0; p < kCameraParameterCount; ++p) {
        EXPECT_FALSE(Available::IsAvailable(static_cast<CAMERA_PARAMETER>(p), Camera())) << p;
    }
}

TEST(Available, NewestFirmwareOfModel4030) {
    for (int p = 0; p < kCameraParameterCount; ++p) {
        // The exempt indices 33 to 36 and 54 to 59 are written as bare numbers, so renumbering the
        // enum changes which parameters this test exempts without any compile error.
        const bool expected =
            !((p >= 33 && p <= 36) || p == cpSTORED_FLAG || (p >= 54 && p <= 59) || p == cpH264_EXTRA);
        EXPECT_EQ(Available::IsAvailable(static_cast<CAMERA_PARAMETER>(p), Record(4030, 61705, 5)), expected) << p;
    }
}

// Every expected value equals the first member of the pair divided by x plus the second member,
// then rounded. For example, 550000 / (1600 + 332) = 284.68 gives 285, and 550000 / (1856 + 398) =
// 244.01 gives 244.
TEST(LightingCoefs, ValueRoundsHalfUp) {
    struct Case {
        Coefs::Pair pair;
        int32_t x;
        int32_t value;
    };
    const Case cases[] = {
        {{550000, 332}, 1280, 341}, {{458333, 332}, 1280, 284}, {{550000, 332}, 1600, 285},  // 284.7
        {{550000, 398}, 1856, 244},                                                          // 244.01
        {{810000, 674}, 2592, 248},                                                          // 248.01
    };
    for (const auto& c : cases)
        EXPECT_EQ(Coefs::Value(c.pair, c.x), c.value) << c.x;
}

// Has and Entries answer per index and model. For an index outside a model's rows, such as 2 for
// model 4010, Entries returns an empty result rather than throwing. The registers come back in
// ascending order, 4 then 88.
TEST(LightingCoefs, RowsByIndexAndModel) {
    EXPECT_FALSE(Coefs::Has(0, 4020));
    EXPECT_TRUE(Coefs::Has(1, 4060));
    EXPECT_FALSE(Coefs::Has(0, 4070));
    EXPECT_FALSE(Coefs::Has(2, 4010));
    EXPECT_TRUE(Coefs::Entries(2, 4010).empty());

    std::vector<uint8_t> registers;
    for (const auto& [reg, pair] : Coefs::Entries(0, 4060))
        registers.push_back(reg);
    EXPECT_EQ(registers, (std::vector<uint8_t>{4, 88}));
    EXPECT_EQ(Coefs::Entries(0, 4060).at(88).offset, 267);
    EXPECT_EQ(Coefs::Entries(1, 4050).at(4).numerator, 675000);
}

// at throws when a register is absent, so each case also proves that the register is present for
// that index and model. An unknown model, or an index out of range such as 5, gives an empty
// result.
TEST(LightingConformity, FixedValues) {
    struct Case {
        int32_t index;
        uint32_t model;
        uint8_t reg;
        uint32_t value;
    };
    const Case cases[] = {
        {0, 4010, 4, 341}, {1, 4110, 4, 284},  {0, 4020, 4, 270}, {1, 4020, 4, 225}, {0, 4130, 4, 285},
        {1, 4030, 4, 237}, {0, 4140, 4, 238},  {1, 4040, 4, 199}, {0, 4150, 4, 251}, {1, 4050, 4, 209},
        {0, 4060, 4, 235}, {1, 4060, 88, 296}, {0, 4070, 5, 272}, {1, 4080, 5, 227},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Conformity::Entries(c.index, c.model).at(c.reg), c.value) << c.model;
    EXPECT_EQ(Conformity::Entries(0, 4060).size(), 2u);
    EXPECT_EQ(Conformity::Entries(0, 4060).begin()->first, 4);
    EXPECT_TRUE(Conformity::Entries(0, 1234).empty());
    EXPECT_TRUE(Conformity::Entries(5, 4020).empty());
}

// The sizes depend on the model alone: every record here has version 0 and still gets its full
// size.
TEST(SensorSizeMax, ByModel) {
    struct Case {
        uint32_t model;
        uint32_t width;
        uint32_t height;
    };
    const Case cases[] = {
        {4010, 1280, 1024}, {4110, 1280, 1024}, {4020, 1536, 1140}, {4030, 1600, 1200},
        {4130, 1600, 1200}, {4040, 2048, 1536}, {4140, 2048, 1536}, {4060, 2048, 1536},
        {4050, 2592, 1944}, {4150, 2592, 1944}, {4070, 1600, 1200}, {4080, 1600, 1200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sizes::Width(Camera(c.model, 0)), c.width) << c.model;
        EXPECT_EQ(Sizes::Height(Camera(c.model, 0)), c.height) << c.model;
    }
}

// Both model 0, the cleared record's model, and model 1234 throw EKRCameraUnknown from Width and
// from Height with an empty message. The version plays no part, since 61705 and 0 behave alike.
TEST(SensorSizeMax, UnknownModelThrowsWithEmptyMessage) {
    for (uint32_t model : {0u, 1234u}) {
        try {
            Sizes::Width(Camera(model, 61705));
            FAIL() << "no exception for model " << model;
        } catch (const EKRCameraUnknown& e) {
            EXPECT_STREQ(e.what(), "");
        }
        EXPECT_THROW(Sizes::Height(Camera(model, 0)), EKRCameraUnknown);
    }
}

}  // namespace
