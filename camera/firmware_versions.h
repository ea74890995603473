#pragma once

// The firmware versions (page 3 register 123) at which the camera's behaviour changes. Each one is
// the first version that has the change: compare with `version >= k...` for "has it".

#include <cstdint>

namespace firmware {

// Below this the camera keeps its JPEG qualities in fixed defaults (3, 5, 5) and cannot change them.
inline constexpr uint32_t kAdjustableQuality = 193;

// Images end in a trailer (restart flag, MAC address, sensor); the quality parameters and the
// stored value become available.
inline constexpr uint32_t kImageTrailer = 40820;

// Levels, step level and roll move to page 3 (before: page 2 register 15, page 1 register 2,
// page 4 register 32 with page 1 register 1). Also the version assumed for the single-sensor
// models whose version register reads 0.
inline constexpr uint32_t kPageThreeLevels = 50412;

// The sensor window's width and height move to page 3 registers 72 and 73 (before: page 4
// registers 4 and 3, plus 7), and the single-sensor models other than the 4020 report their
// hardware versions ("Proc" and "Net") in page 3 registers 120 and 121.
inline constexpr uint32_t kWindowRegisters = 51617;

// The camera turns its sensor itself when the roll changes; before, the client rewrites the
// sensor registers of pages 1, 2 and 4.
inline constexpr uint32_t kCameraAppliesRoll = 51719;

// The version assumed for a model 4060 whose version register reads 0.
inline constexpr uint32_t kAssumed4060 = 52012;

// Page 3 register 118 exists (it gates parameters) and the image rectangle parameters become
// available.
inline constexpr uint32_t kRegister118 = 52108;

// The trailer also carries the image rectangle, its size flags and its quality, from which the
// JPEG header is made.
inline constexpr uint32_t kTrailerRectangle = 61315;

// A model 4060 takes blocks of 2904 bytes; older ones lose them.
inline constexpr uint32_t kLargeBlocks4060 = 61613;

// The packed parameters become available; identification sets them to amount 200, code 3.
inline constexpr uint32_t kPackedParameters = 61705;

// The version assumed for a multi-sensor camera whose version register reads 0.
inline constexpr uint32_t kAssumedMultiSensor = 62410;

}  // namespace firmware
