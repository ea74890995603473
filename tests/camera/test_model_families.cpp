// What sets the camera models apart, one row a model code, as the cameras' documentation lists the
// models of each trait.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera/model_families.h"

namespace {

using camera_models::RollPairFamily;

// Whether page 3 registers 120 and 121 ("Proc", "Net") are read.
enum class HardwareVersion { kNever, kFrom51617, kAlways };

struct ModelCase {
    uint32_t model;
    bool known;  // identification keeps the code; any other becomes 4020
    bool multiSensor;
    bool h264;
    RollPairFamily roll;  // the sensor register pair of the roll before the page 3 levels
    bool rollRewrite;     // more sensor registers rewritten when the client applies a roll
    int32_t scale;        // of the scaled levels
    HardwareVersion proc;
    uint32_t assumedVersion;  // when the version register reads 0
};

TEST(ModelFamilies, EveryModelCodeAndItsTraits) {
    using enum HardwareVersion;
    const RollPairFamily A = RollPairFamily::kA;
    const RollPairFamily B = RollPairFamily::kB;
    const RollPairFamily none = RollPairFamily::kNone;
    // clang-format off
    const std::vector<ModelCase> cases = {
        // model known  multi  h264   roll  rewrite scale proc        assumed
        {4010, true,  false, false, A,    false,  1440, kFrom51617, 50412},
        {4020, true,  false, false, A,    false,  1200, kNever,     50412},
        {4030, true,  false, false, A,    true,   1440, kFrom51617, 50412},
        {4040, true,  false, false, B,    false,  1200, kFrom51617, 50412},
        {4050, true,  false, false, B,    false,  1200, kFrom51617, 0},
        {4060, true,  false, false, B,    false,  1200, kAlways,    52012},
        {4070, true,  true,  false, none, false,  1200, kAlways,    62410},
        {4080, true,  true,  false, none, false,  1200, kAlways,    62410},
        {4110, true,  false, true,  A,    false,  1440, kFrom51617, 50412},
        {4130, true,  false, true,  A,    true,   1440, kFrom51617, 50412},
        {4140, true,  false, true,  B,    false,  1200, kFrom51617, 50412},
        {4150, true,  false, true,  B,    false,  1200, kFrom51617, 0},
        // Codes of no model.
        {0,    false, false, false, none, false,  1200, kNever,     0},
        {1234, false, false, false, none, false,  1200, kNever,     0},
        {4065, false, false, false, none, false,  1200, kNever,     0},
    };
    // clang-format on
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(camera_models::IsIn(camera_models::kKnownModels, c.model), c.known);
        EXPECT_EQ(camera_models::IsMultiSensor(c.model), c.multiSensor);
        EXPECT_EQ(camera_models::SupportsH264(c.model), c.h264);
        EXPECT_EQ(camera_models::RollPairFamilyOf(c.model), c.roll);
        EXPECT_EQ(camera_models::RewritesSensorOnRoll(c.model), c.rollRewrite);
        EXPECT_EQ(camera_models::ScaledLevelScale(c.model), c.scale);
        EXPECT_EQ(camera_models::ReportsHardwareVersion(c.model, 0), c.proc == kAlways);
        EXPECT_EQ(camera_models::ReportsHardwareVersion(c.model, 51616), c.proc == kAlways);
        EXPECT_EQ(camera_models::ReportsHardwareVersion(c.model, 51617), c.proc != kNever);
        EXPECT_EQ(camera_models::ReportsHardwareVersion(c.model, 4294967295u), c.proc != kNever);
        EXPECT_EQ(camera_models::AssumedVersion(c.model), c.assumedVersion);
    }
}

}  // namespace
