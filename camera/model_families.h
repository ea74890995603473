#pragma once

// The camera models by their model code (page 3 register 122) and what sets them apart. The
// 41x0 models are the 40x0 models with the same sensor that also stream H.264; the 4070 and 4080
// carry several sensors behind one address. The tables keyed by model (capabilities, lighting,
// sensor and image sizes, model names) stay data in their own files.

#include <array>
#include <cstdint>

#include "camera/firmware_versions.h"

namespace camera_models {

inline constexpr uint32_t kModel4010 = 4010;
inline constexpr uint32_t kModel4020 = 4020;
inline constexpr uint32_t kModel4030 = 4030;
inline constexpr uint32_t kModel4040 = 4040;
inline constexpr uint32_t kModel4050 = 4050;
inline constexpr uint32_t kModel4060 = 4060;
inline constexpr uint32_t kModel4070 = 4070;
inline constexpr uint32_t kModel4080 = 4080;
inline constexpr uint32_t kModel4110 = 4110;
inline constexpr uint32_t kModel4130 = 4130;
inline constexpr uint32_t kModel4140 = 4140;
inline constexpr uint32_t kModel4150 = 4150;

template <std::size_t N>
constexpr bool IsIn(const std::array<uint32_t, N>& models, uint32_t model) {
    for (uint32_t m : models)
        if (m == model)
            return true;
    return false;
}

// The codes identification accepts; it takes any other code for a 4020.
inline constexpr std::array kKnownModels = {kModel4010, kModel4020, kModel4030, kModel4040, kModel4050, kModel4060,
                                            kModel4070, kModel4080, kModel4110, kModel4130, kModel4140, kModel4150};
inline constexpr uint32_t kFallbackModel = kModel4020;

// Several sensors: most parameters live in per-sensor registers, and qualities in registers.
inline constexpr std::array kMultiSensorModels = {kModel4070, kModel4080};
constexpr bool IsMultiSensor(uint32_t model) { return IsIn(kMultiSensorModels, model); }

// These also stream H.264.
inline constexpr std::array kH264Models = {kModel4110, kModel4130, kModel4140, kModel4150};
constexpr bool SupportsH264(uint32_t model) { return IsIn(kH264Models, model); }

// Firmware before the page 3 levels turns the image by one of two sensor register pairs.
enum class RollPairFamily { kNone, kA, kB };
inline constexpr std::array kRollPairAModels = {kModel4010, kModel4110, kModel4020, kModel4030, kModel4130};
inline constexpr std::array kRollPairBModels = {kModel4040, kModel4140, kModel4060, kModel4050, kModel4150};
constexpr RollPairFamily RollPairFamilyOf(uint32_t model) {
    if (IsIn(kRollPairAModels, model))
        return RollPairFamily::kA;
    if (IsIn(kRollPairBModels, model))
        return RollPairFamily::kB;
    return RollPairFamily::kNone;
}

// When the client applies a roll itself, these take pair A's sensor value and may need more
// sensor registers rewritten; every other model takes pair B's.
inline constexpr std::array kRollRewriteModels = {kModel4030, kModel4130};
constexpr bool RewritesSensorOnRoll(uint32_t model) { return IsIn(kRollRewriteModels, model); }
// From this hardware version ("Proc", page 3 register 120) on, and on firmware with the page 3
// window registers, they also have page 4 registers 30 and 5 and page 2 register 24 rewritten.
inline constexpr uint32_t kRollRewriteProc = 50614;

// The scale of the scaled levels: register = value x scale / 20.
inline constexpr std::array kScale1440Models = {kModel4010, kModel4110, kModel4030, kModel4130};
constexpr int32_t ScaledLevelScale(uint32_t model) { return IsIn(kScale1440Models, model) ? 1440 : 1200; }

// Whether the camera reports its hardware versions ("Proc", "Net") in page 3 registers 120 and
// 121: always on these, from firmware::kWindowRegisters on the others, never on the 4020.
inline constexpr std::array kHardwareVersionModels = {kModel4060, kModel4070, kModel4080};
inline constexpr std::array kLaterHardwareVersionModels = {kModel4010, kModel4030, kModel4040, kModel4050,
                                                           kModel4110, kModel4130, kModel4140, kModel4150};
constexpr bool ReportsHardwareVersion(uint32_t model, uint32_t version) {
    return IsIn(kHardwareVersionModels, model) ||
           (IsIn(kLaterHardwareVersionModels, model) && version >= firmware::kWindowRegisters);
}

// The firmware version taken for a camera whose version register reads 0; 0 for the models that
// always report theirs.
inline constexpr std::array kPageThreeDefaultModels = {kModel4010, kModel4110, kModel4020, kModel4030,
                                                       kModel4130, kModel4040, kModel4140};
constexpr uint32_t AssumedVersion(uint32_t model) {
    if (IsIn(kPageThreeDefaultModels, model))
        return firmware::kPageThreeLevels;
    if (model == kModel4060)
        return firmware::kAssumed4060;
    if (IsMultiSensor(model))
        return firmware::kAssumedMultiSensor;
    return 0;
}

}  // namespace camera_models
