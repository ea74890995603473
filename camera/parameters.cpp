// The typed camera parameters of KR4020ClientInherit1: range, model and firmware rules and
// their register encodings.
#include <algorithm>
#include <array>
#include <cmath>

#include "camera/capability_tables.h"
#include "camera/firmware_versions.h"
#include "camera/identification.h"
#include "camera/model_families.h"
#include "camera/registers.h"
#include "foundation/folders_and_numbers.h"

namespace {

// Shared exception text for parameters the connected model lacks; each setter and getter that
// rejects multi-sensor cameras throws EKRNotSupported with it.
constexpr const char* kNotSupported = "parameter is not supported";
// Generic out-of-range text for the setters whose bounds come from a plain range check or a table
// lookup.
constexpr const char* kIncorrect = "value is incorrect";

// Half up, truncated toward zero, as the camera's own tools round.
int32_t RoundHalf(double v) { return static_cast<int32_t>(v + 0.5); }

// Throws EKRParameterOutOfRange carrying message unless InRange accepts value for low and high;
// every caller checks before its first SetRegister, so a rejected value writes nothing.
void CheckRange(int32_t low, int32_t high, int32_t value, const char* message) {
    if (!InRange(low, high, value))
        throw EKRParameterOutOfRange(message);
}

// Reinterprets a signed level as the unsigned register word; the signed setters shift their range
// up first, so SetSignedLevel turns -99 into 1 before it gets here.
uint32_t Bits(int32_t value) { return static_cast<uint32_t>(value); }

// Register encoding 8 * 2^(v / 2) of the half-step levels, and its inverse.
uint32_t HalfStepEncode(int32_t value) { return Bits(RoundHalf(8.0 * std::pow(2.0, value * 0.5))); }

// Index i links a percent level to its code: multi-sensor models and newer firmware store i itself
// on page 3, older firmware stores kPercentCodesOld[i] on page 2, so 50 becomes 3 or 85 and 125
// becomes 6 or 108.
constexpr std::array<int32_t, 7> kPercentLevels = {0, 25, 37, 50, 75, 100, 125};
constexpr std::array<uint32_t, 7> kPercentCodesOld = {117, 101, 93, 85, 77, 69, 108};

// The modes SetLowLightMode accepts; both row tables below hold exactly these five, so its find_if
// always finds a row. Mode 3 is absent and is only what GetLowLightMode reports when the registers
// match no row.
constexpr std::array<int32_t, 5> kLowLightModes = {0, 1, 2, 4, 5};

// One 4060 low-light row: the mode and the values for page 3 registers 7, 90, 11 and 89, in that
// order.
struct LowLight4060 {
    int32_t mode;
    std::array<uint32_t, 4> values;  // registers 7, 90, 11, 89
};
// In the order the getter tries them.
constexpr std::array<LowLight4060, 5> kLowLight4060 = {{
    {1, {20, 20, 4, 2}},
    {0, {8, 8, 1, 1}},
    {2, {8, 8, 4, 2}},
    {5, {50, 50, 4, 4}},
    {4, {1, 1, 1, 1}},
}};
// Register order shared by the 4060 setter and getter; it must stay aligned with the values arrays
// of kLowLight4060.
constexpr std::array<uint8_t, 4> kLowLight4060Registers = {7, 90, 11, 89};

// One low-light row for the models other than the 4060: values for page 3 registers 7, 11 and 13,
// or for the per-sensor registers 17, 29 and 37 plus the sensor index on multi-sensor models.
struct LowLightOther {
    int32_t mode;
    std::array<uint32_t, 3> values;  // R1, R2, R3
};
// No two rows here share a value triple, and none do in kLowLight4060, so the order of the rows
// never changes which mode the getter returns.
constexpr std::array<LowLightOther, 5> kLowLightOther = {{
    {0, {8, 1, 20}},
    {1, {20, 4, 5}},
    {2, {8, 2, 20}},
    {5, {50, 4, 5}},
    {4, {1, 1, 20}},
}};

// The two register words that encode a roll before firmware::kPageThreeLevels; GetRoll needs both
// words to match one pair before it names a roll.
struct RollPair {
    uint32_t x;  // page 4 register 32
    uint32_t y;  // page 1 register 1
};
// Pair A for the RollPairFamily kA models; its 0 and 180 variants differ in both words.
constexpr RollPair kRollSensorA0 = {4357, 6};
constexpr RollPair kRollSensorA180 = {53509, 0};
// Pair B for the kB models; ApplyRollToSensor also reuses the x words of A and B on later
// firmware.
constexpr RollPair kRollSensorB0 = {1, 6};
constexpr RollPair kRollSensorB180 = {49152, 0};

}  // namespace

// ---- first group ------------------------------------------------------------------------

int32_t KR4020ClientInherit1::LowLightCap(int32_t lowLightMode) {
    // Highest capped level allowed in a low-light mode on the 4060: 18 for mode 0, 17 for mode 1
    // and 14 for any other mode, including 3. SetCappedLevel clamps to it and SetLowLightMode
    // lowers a capped level above it.
    if (lowLightMode == 0)
        return 18;
    if (lowLightMode == 1)
        return 17;
    return 14;
}

// Stores -99..99 as value + 100, so -20 lands as 80 and 99 as 199; multi-sensor models use
// register 132 plus the sensor index, others page 3 register 2. GetSignedLevel subtracts the same
// 100.
void KR4020ClientInherit1::SetSignedLevel(int32_t value) {
    CheckRange(-99, 99, value, kIncorrect);
    SetPage(3);
    SetRegister(IsMultiSensor() ? 132 + sensorIndex_ : 2, Bits(value + 100));
}

int32_t KR4020ClientInherit1::GetSignedLevel() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(IsMultiSensor() ? 132 + sensorIndex_ : 2)) - 100;
}

// Multi-sensor models take the whole per-sensor register 1 + index as 15 (on) or 6 (off). Other
// models keep register 1 and only set or clear bits 0 and 3 (mask 9), so its other bits survive.
void KR4020ClientInherit1::SetAutoExposition(int32_t value) {
    SetPage(3);
    if (IsMultiSensor()) {
        SetRegister(1 + sensorIndex_, value != 0 ? 15 : 6);
        return;
    }
    const uint32_t b = GetRegister(1);
    SetRegister(1, value != 0 ? (b | 9u) : (b & ~9u));
}

// The single-sensor read looks only at bit 0 of register 1; on multi-sensor models any value but 6
// or 15 throws EKRParameterUnknown.
int32_t KR4020ClientInherit1::GetAutoExposition() {
    SetPage(3);
    if (!IsMultiSensor())
        return static_cast<int32_t>(GetRegister(1) & 1);
    const uint32_t v = GetRegister(1 + sensorIndex_);
    if (v == 6)
        return 0;
    if (v == 15)
        return 1;
    throw EKRParameterUnknown("cpAUTO_EXPOSITION is unknown");
}

// Accepts only the seven listed levels; any other value, such as 30, throws before a page is
// selected.
void KR4020ClientInherit1::SetPercentLevel(int32_t value) {
    const auto found = std::find(kPercentLevels.begin(), kPercentLevels.end(), value);
    if (found == kPercentLevels.end())
        throw EKRParameterOutOfRange(kIncorrect);
    const auto index = static_cast<std::size_t>(found - kPercentLevels.begin());
    // Multi-sensor cameras always take the page 3 form, whatever their firmware version.
    if (IsMultiSensor() || GetVersion() >= firmware::kPageThreeLevels) {
        SetPage(3);
        SetRegister(IsMultiSensor() ? 41 + sensorIndex_ : 15, static_cast<uint32_t>(index));
    } else {
        SetPage(2);
        SetRegister(15, kPercentCodesOld[index]);
    }
}

// Decodes by the same split: a page 3 code must be a valid index and an old page 2 code must
// appear in kPercentCodesOld; anything else throws EKRParameterUnknown.
int32_t KR4020ClientInherit1::GetPercentLevel() {
    if (IsMultiSensor() || GetVersion() >= firmware::kPageThreeLevels) {
        SetPage(3);
        const uint32_t code = GetRegister(IsMultiSensor() ? 41 + sensorIndex_ : 15);
        if (code < kPercentLevels.size())
            return kPercentLevels[code];
    } else {
        SetPage(2);
        const uint32_t code = GetRegister(15);
        const auto found = std::find(kPercentCodesOld.begin(), kPercentCodesOld.end(), code);
        if (found != kPercentCodesOld.end())
            return kPercentLevels[static_cast<std::size_t>(found - kPercentCodesOld.begin())];
    }
    throw EKRParameterUnknown("unknown");
}

// Three encodings of 0..4: per-sensor register 45 + index on multi-sensor models, page 3 register
// 16 from firmware::kPageThreeLevels on, and page 1 register 2 as value + 112 before that, so
// level 2 is stored there as 114.
void KR4020ClientInherit1::SetStepLevel(int32_t value) {
    CheckRange(0, 4, value, kIncorrect);
    if (IsMultiSensor()) {
        SetPage(3);
        SetRegister(45 + sensorIndex_, Bits(value));
    } else if (GetVersion() >= firmware::kPageThreeLevels) {
        SetPage(3);
        SetRegister(16, Bits(value));
    } else {
        SetPage(1);
        SetRegister(2, Bits(value + 112));
    }
}

// Mirrors SetStepLevel branch for branch; the old form subtracts 112 without checking that the
// result lies in 0..4.
int32_t KR4020ClientInherit1::GetStepLevel() {
    if (IsMultiSensor()) {
        SetPage(3);
        return static_cast<int32_t>(GetRegister(45 + sensorIndex_));
    }
    if (GetVersion() >= firmware::kPageThreeLevels) {
        SetPage(3);
        return static_cast<int32_t>(GetRegister(16));
    }
    SetPage(1);
    return static_cast<int32_t>(GetRegister(2)) - 112;
}

// Shared by offsets A and B: -10..10 is written as value + 128 (118..138) to multiBase + sensor
// index on multi-sensor models or to reg on the others; GetOffset subtracts 128.
void KR4020ClientInherit1::SetOffset(uint8_t multiBase, uint8_t reg, int32_t value) {
    CheckRange(-10, 10, value, kIncorrect);
    SetPage(3);
    SetRegister(IsMultiSensor() ? multiBase + sensorIndex_ : reg, Bits(value + 128));
}

int32_t KR4020ClientInherit1::GetOffset(uint8_t multiBase, uint8_t reg) {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(IsMultiSensor() ? multiBase + sensorIndex_ : reg)) - 128;
}

void KR4020ClientInherit1::SetOffsetA(int32_t value) { SetOffset(81, 69, value); }
int32_t KR4020ClientInherit1::GetOffsetA() { return GetOffset(81, 69); }
void KR4020ClientInherit1::SetOffsetB(int32_t value) { SetOffset(77, 68, value); }
int32_t KR4020ClientInherit1::GetOffsetB() { return GetOffset(77, 68); }

// Mode 0..3 is written unchanged, per sensor at 53 + index on multi-sensor models, else to page 3
// register 38.
void KR4020ClientInherit1::SetSelectMode(int32_t value) {
    CheckRange(0, 3, value, kIncorrect);
    SetPage(3);
    SetRegister(IsMultiSensor() ? 53 + sensorIndex_ : 38, Bits(value));
}

int32_t KR4020ClientInherit1::GetSelectMode() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(IsMultiSensor() ? 53 + sensorIndex_ : 38));
}

// Writes the register set for 50 Hz (index 0) or 60 Hz (index 1). Models with LightingCoefs get
// each value computed from its coefficient pair and a width; the rest get fixed LightingConformity
// values. In low-light mode 4 every value is scaled by lightingScale_ / 10, so 200 at scale 5
// becomes 100.
void KR4020ClientInherit1::SetLighting(int32_t value) {
    if (value != 50 && value != 60)
        throw EKRParameterOutOfRange("lighting must be 50 or 60");
    const int32_t index = value == 50 ? 0 : 1;
    // Read before the page switch because GetLowLightMode selects page 3 itself; its result
    // decides the scaling.
    const int32_t mode = GetLowLightMode();
    const auto scaled = [&](int32_t v) { return mode == 4 ? RoundHalf(v * 0.1 * lightingScale_) : v; };
    SetPage(3);
    const uint32_t model = camera_.model;
    if (LightingCoefs::Has(index, model)) {
        for (const auto& [reg, pair] : LightingCoefs::Entries(index, model)) {
            // On the 4060 register 88 takes the black-white window width, every other register the
            // sensor window width; that is why WriteSensorRight and WriteBwWidth call SetLighting
            // again.
            const int32_t x = (model == camera_models::kModel4060 && reg == 88) ? bwWidth_ : sensorWidth_;
            SetRegister(reg, Bits(scaled(LightingCoefs::Value(pair, x))));
        }
    } else {
        for (const auto& [reg, v] : LightingConformity::Entries(index, model)) {
            SetRegister(reg, Bits(scaled(static_cast<int32_t>(v))));
        }
    }
    // Cached only after all writes succeed, so later window, mode and scale changes reapply the
    // same frequency; a throw above leaves the old value.
    lighting_ = value;
    // On the 4030 registers 4 and 7 are clamped to their product limit after the lighting writes.
    if (model == camera_models::kModel4030)
        ClampRegisterProduct();
}

// Compares the registers with the unscaled values for 50 Hz, then 60 Hz, and returns the first
// complete match. In mode 4 the stored values are scaled, so it reports 0 without trying to match.
int32_t KR4020ClientInherit1::GetLighting() {
    if (GetLowLightMode() == 4)
        return 0;
    SetPage(3);
    const uint32_t model = camera_.model;
    for (int32_t index = 0; index < 2; ++index) {
        bool matches = true;
        if (LightingCoefs::Has(index, model)) {
            for (const auto& [reg, pair] : LightingCoefs::Entries(index, model)) {
                const int32_t x = (model == camera_models::kModel4060 && reg == 88) ? bwWidth_ : sensorWidth_;
                if (GetRegister(reg) != Bits(LightingCoefs::Value(pair, x))) {
                    matches = false;
                    break;
                }
            }
        } else {
            for (const auto& [reg, v] : LightingConformity::Entries(index, model)) {
                if (GetRegister(reg) != v) {
                    matches = false;
                    break;
                }
            }
        }
        if (matches)
            return index == 0 ? 50 : 60;
    }
    throw EKRParameterUnknown("cpLIGHTING is unknown");
}

// Keeps register 4 times register 7 within 16383: with 200 and 100 the product 20000 is too big,
// so register 7 becomes 16383 / 200 = 81 and the product 16200. A register 4 of 0 gives product 0,
// so no division by zero is reached.
void KR4020ClientInherit1::ClampRegisterProduct() {
    SetPage(3);
    const uint32_t a = GetRegister(4);
    const uint32_t b = GetRegister(7);
    // The camera misbehaves when this product leaves 14 bits.
    if (a * b > 16383)
        SetRegister(7, 16383 / a);
}

// The check against kLowLightModes comes first, so both row searches below always succeed.
void KR4020ClientInherit1::SetLowLightMode(int32_t value) {
    if (std::find(kLowLightModes.begin(), kLowLightModes.end(), value) == kLowLightModes.end()) {
        throw EKRParameterOutOfRange("LowLightMode input value is not valid");
    }
    // The 4060 writes its four-register row; other models write three registers, per sensor on
    // multi-sensor cameras.
    if (GetModel() == camera_models::kModel4060) {
        const auto row = std::find_if(kLowLight4060.begin(), kLowLight4060.end(),
                                      [&](const LowLight4060& r) { return r.mode == value; });
        SetPage(3);
        for (std::size_t i = 0; i < kLowLight4060Registers.size(); ++i) {
            SetRegister(kLowLight4060Registers[i], row->values[i]);
        }
        // A mode change can lower the 4060 cap, so a capped level above it is cut down: mode 4
        // with capped level 16 sets it to 14.
        const int32_t cap = LowLightCap(value);
        if (GetCappedLevel() > cap)
            SetCappedLevel(cap);
    } else {
        const auto row = std::find_if(kLowLightOther.begin(), kLowLightOther.end(),
                                      [&](const LowLightOther& r) { return r.mode == value; });
        const int s = IsMultiSensor() ? sensorIndex_ : 0;
        const std::array<uint8_t, 3> regs =
            IsMultiSensor() ? std::array<uint8_t, 3>{uint8_t(17 + s), uint8_t(29 + s), uint8_t(37 + s)}
                            : std::array<uint8_t, 3>{7, 11, 13};
        SetPage(3);
        for (std::size_t i = 0; i < regs.size(); ++i)
            SetRegister(regs[i], row->values[i]);
    }
    // Reapplies the cached lighting, since mode 4 scales the lighting registers and leaving mode 4
    // needs them unscaled; it throws if lighting_ is neither 50 nor 60.
    SetLighting(lighting_);
}

// Reads the mode's registers and returns the first row whose values all match; a set matching no
// row returns 3, a mode the setter never writes.
int32_t KR4020ClientInherit1::GetLowLightMode() {
    SetPage(3);
    if (GetModel() == camera_models::kModel4060) {
        std::array<uint32_t, 4> read{};
        for (std::size_t i = 0; i < read.size(); ++i)
            read[i] = GetRegister(kLowLight4060Registers[i]);
        for (const auto& row : kLowLight4060) {
            if (row.values == read)
                return row.mode;
        }
        return 3;
    }
    const int s = sensorIndex_;
    const std::array<uint8_t, 3> regs = IsMultiSensor()
                                            ? std::array<uint8_t, 3>{uint8_t(17 + s), uint8_t(29 + s), uint8_t(37 + s)}
                                            : std::array<uint8_t, 3>{7, 11, 13};
    std::array<uint32_t, 3> read{};
    for (std::size_t i = 0; i < read.size(); ++i)
        read[i] = GetRegister(regs[i]);
    for (const auto& row : kLowLightOther) {
        if (row.values == read)
            return row.mode;
    }
    return 3;
}

// Multi-sensor models keep one roll bit per sensor in the low byte of register 236 and then write
// 1 to register 86; any nonzero value sets the bit.
void KR4020ClientInherit1::SetRoll(int32_t value) {
    if (IsMultiSensor()) {
        SetPage(3);
        uint32_t b = GetRegister(236) & 0xFF;
        const uint32_t bit = SensorBit(sensorIndex_);
        b = value != 0 ? (b | bit) : (b & ~bit);
        SetRegister(236, b);
        SetRegister(86, 1);
        return;
    }
    // Before firmware::kPageThreeLevels the roll is the A or B pair of the model's family; a model
    // in neither family throws EKRCameraUnknown, after the value check.
    if (GetVersion() < firmware::kPageThreeLevels) {
        if (value != 0 && value != 180)
            throw EKRParameterOutOfRange("roll must be 0 or 180");
        const uint32_t model = GetModel();
        RollPair pair{};
        if (camera_models::RollPairFamilyOf(model) == camera_models::RollPairFamily::kA) {
            pair = value == 180 ? kRollSensorA180 : kRollSensorA0;
        } else if (camera_models::RollPairFamilyOf(model) == camera_models::RollPairFamily::kB) {
            pair = value == 180 ? kRollSensorB180 : kRollSensorB0;
        } else {
            throw EKRCameraUnknown("type of camera is unknown");
        }
        SetPage(4);
        SetRegister(32, pair.x);
        SetPage(1);
        SetRegister(1, pair.y);
        return;
    }
    // Later firmware keeps the roll in bit 0 of page 3 register 17; the register is read before
    // the value check, but nothing is written for a bad value.
    SetPage(3);
    const uint32_t b = GetRegister(17);
    if (value != 0 && value != 180)
        throw EKRParameterOutOfRange("roll must be 0 or 180");
    SetRegister(17, value == 180 ? (b | 1u) : (b & ~1u));
    // Before firmware::kCameraAppliesRoll the sensor registers are rewritten here as well.
    if (GetVersion() < firmware::kCameraAppliesRoll)
        ApplyRollToSensor(value == 180);
}

// Sets page 1 register 1 to the y word (0 for 180, 6 for 0). The 4030 and 4130 take pair A's x
// word and, with a firmware version register at or past firmware::kWindowRegisters and a Proc
// version of at least kRollRewriteProc, three more registers on pages 4 and 2; every other model
// takes pair B's x word.
void KR4020ClientInherit1::ApplyRollToSensor(bool flag) {
    SetPage(1);
    SetRegister(1, flag ? 0 : 6);
    const uint32_t model = GetModel();
    if (camera_models::RewritesSensorOnRoll(model)) {
        SetPage(3);
        if (GetRegister(camera_registers::kFirmwareVersionRegister) >= firmware::kWindowRegisters &&
            GetRegister(camera_registers::kProcRegister) >= camera_models::kRollRewriteProc) {
            SetPage(4);
            SetRegister(30, flag ? 32832 : 32960);
            SetRegister(5, flag ? 35 : 16);
            SetPage(2);
            SetRegister(24, flag ? 16 : 176);
        }
        SetPage(4);
        SetRegister(32, flag ? kRollSensorA180.x : kRollSensorA0.x);
    } else {
        SetPage(4);
        SetRegister(32, flag ? kRollSensorB180.x : kRollSensorB0.x);
    }
}

// Reads whichever form SetRoll writes for this model and firmware; the multi-sensor and page 3
// forms decode any set bit as 180.
int32_t KR4020ClientInherit1::GetRoll() {
    if (IsMultiSensor()) {
        SetPage(3);
        return (GetRegister(236) & SensorBit(sensorIndex_)) != 0 ? 180 : 0;
    }
    if (GetVersion() >= firmware::kPageThreeLevels) {
        SetPage(3);
        return (GetRegister(17) & 1) != 0 ? 180 : 0;
    }
    SetPage(4);
    const uint32_t x = GetRegister(32);
    SetPage(1);
    const uint32_t y = GetRegister(1);
    const uint32_t model = GetModel();
    const auto is = [&](const RollPair& p) { return p.x == x && p.y == y; };
    const camera_models::RollPairFamily family = camera_models::RollPairFamilyOf(model);
    // Family A models try their own pairs first and then fall through to pair B, so an A camera
    // holding a B pair still decodes; family B models try pair B only.
    if (family == camera_models::RollPairFamily::kA) {
        if (is(kRollSensorA0))
            return 0;
        if (is(kRollSensorA180))
            return 180;
    }
    if (family != camera_models::RollPairFamily::kNone) {
        if (is(kRollSensorB0))
            return 0;
        if (is(kRollSensorB180))
            return 180;
    }
    throw EKRParameterUnknown("roll unknown");
}

// Single-sensor only; any nonzero value writes 7 to page 3 register 81, zero writes 0.
void KR4020ClientInherit1::SetSwitchA(int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    SetPage(3);
    GetRegister(81);
    SetRegister(81, value != 0 ? 7 : 0);
}

// Returns only the two low bits of register 81, so a stored 7 reads back as 3.
int32_t KR4020ClientInherit1::GetSwitchA() {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    SetPage(3);
    return static_cast<int32_t>(GetRegister(81) & 3);
}

// Single-sensor only; 1..255 goes unchanged into page 3 register 84.
void KR4020ClientInherit1::SetByteLevelA(int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    CheckRange(1, 255, value, "must be: 1 <= x <= 255");
    SetPage(3);
    SetRegister(84, Bits(value));
}

int32_t KR4020ClientInherit1::GetByteLevelA() {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    SetPage(3);
    return static_cast<int32_t>(GetRegister(84));
}

// Single-sensor only; 8..255 goes unchanged into page 3 register 83.
void KR4020ClientInherit1::SetByteLevelB(int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    CheckRange(8, 255, value, "must be: 8 <= x <= 255");
    SetPage(3);
    SetRegister(83, Bits(value));
}

int32_t KR4020ClientInherit1::GetByteLevelB() {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    SetPage(3);
    return static_cast<int32_t>(GetRegister(83));
}

// Level 1..15 is stored as 2^((value + 1) / 2) rounded half up: 1 gives 2, 4 gives 6 (from 5.66),
// and 15 gives 256, which is clipped to the register maximum 255.
void KR4020ClientInherit1::SetPowerLevel(uint8_t reg, int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    CheckRange(1, 15, value, "must be: 1 <= x <= 15");
    const int32_t v = RoundHalf(std::pow(2.0, (value + 1) * 0.5));
    SetPage(3);
    SetRegister(reg, v >= 256 ? 255 : Bits(v));
}

// Inverts with 2 log2(v) - 1 rounded: 6 gives 4.17, so 4, and the clipped 255 still gives 15. A
// zero register throws; 1 reads as 0, a level the setter never writes.
int32_t KR4020ClientInherit1::GetPowerLevel(uint8_t reg) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    SetPage(3);
    const uint32_t v = GetRegister(reg);
    if (v == 0)
        throw EKRParameterUnknown();
    if (v == 1)
        return 0;
    return RoundHalf(2.0 * std::log2(static_cast<double>(v)) - 1.0);
}

void KR4020ClientInherit1::SetPowerLevelA(int32_t value) { SetPowerLevel(96, value); }
int32_t KR4020ClientInherit1::GetPowerLevelA() { return GetPowerLevel(96); }
void KR4020ClientInherit1::SetPowerLevelB(int32_t value) { SetPowerLevel(97, value); }
int32_t KR4020ClientInherit1::GetPowerLevelB() { return GetPowerLevel(97); }

// Values 0..900 are stored as value x scale / 20 in integer arithmetic: 900 becomes 64800 at scale
// 1440 and 54000 at scale 1200.
void KR4020ClientInherit1::SetScaledLevel(uint8_t reg, int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    CheckRange(0, 900, value, "must be: 0 <= x <= 900");
    const int32_t scale = camera_models::ScaledLevelScale(GetModel());
    SetPage(3);
    SetRegister(reg, Bits(value * scale / 20));
}

// Divides back with truncation, so a register of 100 at scale 1200 reads as 1.
int32_t KR4020ClientInherit1::GetScaledLevel(uint8_t reg) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    const int32_t scale = camera_models::ScaledLevelScale(GetModel());
    SetPage(3);
    return static_cast<int32_t>(GetRegister(reg)) * 20 / scale;
}

void KR4020ClientInherit1::SetScaledLevelA(int32_t value) { SetScaledLevel(99, value); }
int32_t KR4020ClientInherit1::GetScaledLevelA() { return GetScaledLevel(99); }
void KR4020ClientInherit1::SetScaledLevelB(int32_t value) { SetScaledLevel(101, value); }
int32_t KR4020ClientInherit1::GetScaledLevelB() { return GetScaledLevel(101); }

void KR4020ClientInherit1::SetThreeWayMode(int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    CheckRange(0, 2, value, "must be: 0 <= x <= 2");
    static constexpr std::array<uint32_t, 3> codes4060 = {0, 512, 768};
    if (GetModel() == camera_models::kModel4060) {
        SetPage(3);
        SetRegister(80, codes4060[static_cast<std::size_t>(value)]);
    } else {
        SetPage(3);
        SetRegister(64, Bits(value));
    }
}

// The 4060 decode also accepts 3, 1536 and 771 as modes 0, 1 and 2; any other register value
// throws.
int32_t KR4020ClientInherit1::GetThreeWayMode() {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    if (GetModel() != camera_models::kModel4060) {
        SetPage(3);
        return static_cast<int32_t>(GetRegister(64));
    }
    SetPage(3);
    switch (GetRegister(80)) {
    case 0:
    case 3: return 0;
    case 512:
    case 1536: return 1;
    case 768:
    case 771: return 2;
    default: throw EKRParameterUnknown("unknown");
    }
}

// On the 4060 the level 0..18 is first cut to the current low-light cap and then half-step encoded
// into register 85: 18 in mode 2 becomes 14, stored as 8 x 2^7 = 1024. Other single-sensor models
// take 64..512 unchanged in register 62.
void KR4020ClientInherit1::SetCappedLevel(int32_t value) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    if (GetModel() == camera_models::kModel4060) {
        CheckRange(0, 18, value, "must be: 0 <= x <= 18");
        value = std::min(value, LowLightCap(GetLowLightMode()));
        SetPage(3);
        SetRegister(85, HalfStepEncode(value));
        return;
    }
    CheckRange(64, 512, value, "must be: 64 <= x <= 512");
    SetPage(3);
    SetRegister(62, Bits(value));
}

// Register 0 has no logarithm: it means the camera holds no level this rule can decode.
int32_t KR4020ClientInherit1::GetHalfStepEncoded(uint8_t reg, const char* what) {
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    SetPage(3);
    const uint32_t v = GetRegister(reg);
    if (v == 0)
        throw EKRParameterUnknown(what);
    // Inverse of HalfStepEncode: 1024 gives 2 log2(128) = 14 and 8 gives 0.
    return RoundHalf(2.0 * std::log2(static_cast<double>(v) / 8.0));
}

int32_t KR4020ClientInherit1::GetCappedLevel() { return GetHalfStepEncoded(85, "cpCAPPED_LEVEL is unknown"); }

// The 4060 takes 0..6 half-step encoded into register 96 (6 is stored as 64); other single-sensor
// models take 1..4 unchanged in register 63. Page 3 is selected before the multi-sensor check, so
// a rejected call still switches the page.
void KR4020ClientInherit1::SetHalfStepLevel(int32_t value) {
    SetPage(3);
    if (IsMultiSensor())
        throw EKRNotSupported(kNotSupported);
    if (GetModel() == camera_models::kModel4060) {
        CheckRange(0, 6, value, "must be: 0 <= x <= 6");
        SetRegister(96, HalfStepEncode(value));
        return;
    }
    CheckRange(1, 4, value, "must be: 1 <= x <= 4");
    SetRegister(63, Bits(value));
}

int32_t KR4020ClientInherit1::GetHalfStepLevel() { return GetHalfStepEncoded(96, "cpHALF_STEP_LEVEL is unknown"); }

void KR4020ClientInherit1::SetExposureMode(int32_t value) {
    CheckRange(0, 2, value, "0 <= cpEXPOSURE_MODE <= 2");
    SetPage(3);
    // The camera takes mode 0 only as 1.
    SetRegister(78, value == 0 ? 1 : Bits(value));
}

// Only the two low bits count and 3 throws; since the setter writes 0 as 1, a requested 0 reads
// back as 1.
int32_t KR4020ClientInherit1::GetExposureMode() {
    SetPage(3);
    const uint32_t v = GetRegister(78) & 3;
    if (v == 3)
        throw EKRParameterUnknown("unknown");
    return static_cast<int32_t>(v);
}

// which: 0 left, 1 top, 2 width, 3 height of the exposure window (registers 74 to 77).
void KR4020ClientInherit1::SetExposureWindow(int which, int32_t value) {
    static constexpr const char* messages[] = {
        "0 <= cpEXPOSURE_WINDOW_LEFT <= max_width - cpEXPOSURE_WINDOW_WIDTH",
        "0 <= cpEXPOSURE_WINDOW_TOP <= max_height - cpEXPOSURE_WINDOW_HEIGHT",
        "0 <= cpEXPOSURE_WINDOW_WIDTH <= max_width - cpEXPOSURE_WINDOW_LEFT",
        "0 <= cpEXPOSURE_WINDOW_HEIGHT <= max_height - cpEXPOSURE_WINDOW_TOP",
    };
    SetPage(3);
    const bool horizontal = which == 0 || which == 2;
    // Each edge is checked against the camera's current value on the same axis: left against
    // width, top against height and the reverse, so a width of 640 with left 700 fails on a 1280
    // wide sensor.
    int32_t other = 0;
    switch (which) {
    case 0: other = GetExposureWindowWidth(); break;
    case 1: other = GetExposureWindowHeight(); break;
    case 2: other = GetExposureWindowLeft(); break;
    default: other = GetExposureWindowTop(); break;
    }
    const int64_t limit = horizontal ? SensorSizeMax::Width(camera_) : SensorSizeMax::Height(camera_);
    // The sum is formed in 64 bits, so a value near the int32 maximum cannot wrap below the limit.
    if (value < 0 || int64_t{value} + other > limit)
        throw EKRParameterOutOfRange(messages[which]);
    // which maps straight onto registers 74 (left) to 77 (height).
    SetRegister(static_cast<uint8_t>(74 + which), Bits(value));
}

void KR4020ClientInherit1::SetExposureWindowLeft(int32_t value) { SetExposureWindow(0, value); }
void KR4020ClientInherit1::SetExposureWindowTop(int32_t value) { SetExposureWindow(1, value); }
void KR4020ClientInherit1::SetExposureWindowWidth(int32_t value) { SetExposureWindow(2, value); }
void KR4020ClientInherit1::SetExposureWindowHeight(int32_t value) { SetExposureWindow(3, value); }

int32_t KR4020ClientInherit1::GetExposureWindowLeft() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(74));
}
int32_t KR4020ClientInherit1::GetExposureWindowTop() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(75));
}
int32_t KR4020ClientInherit1::GetExposureWindowWidth() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(76));
}
int32_t KR4020ClientInherit1::GetExposureWindowHeight() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(77));
}

// ---- second group: windows ---------------------------------------------------------------

void KR4020ClientInherit1::AlignPosition(int32_t maximum, int32_t positionStep, int32_t sizeStep, int32_t& position,
                                         int32_t& size) {
    // Snaps the position to its step, fits the size into what is left and snaps it, and gives back
    // one sizeStep if it still runs past maximum. With maximum 1280, steps of 32, position 992 and
    // size 320, the size is cut to 288.
    position = RoundToMultiple(position, positionStep);
    if (position + size > maximum)
        size = maximum - position;
    size = RoundToMultiple(size, sizeStep);
    if (position + size > maximum)
        size -= sizeStep;
}

// Keeps the size and moves the position instead: the size is snapped, the position pulled back to
// maximum - size if needed, snapped, and moved back one positionStep if still over. Maximum 1280,
// size 640 and position 960 give position 640.
void KR4020ClientInherit1::AlignSize(int32_t maximum, int32_t positionStep, int32_t sizeStep, int32_t& position,
                                     int32_t& size) {
    size = RoundToMultiple(size, sizeStep);
    if (position + size > maximum)
        position = maximum - size;
    position = RoundToMultiple(position, positionStep);
    if (position + size > maximum)
        position -= positionStep;
}

// Single-sensor models store the left in register 70; multi-sensor models use 212 at full
// resolution and 216 in half units otherwise, so 101 becomes 50 and reads back as 100. sensorLeft_
// keeps the value as passed.
void KR4020ClientInherit1::WriteSensorLeft(int32_t value) {
    SetPage(3);
    if (!IsMultiSensor()) {
        SetRegister(70, Bits(value));
    } else if (multiSensorResolution_ == 1) {
        SetRegister(216, Bits(value) / 2);
    } else {
        SetRegister(212, Bits(value));
    }
    sensorLeft_ = value;
}

// Same layout as WriteSensorLeft for the top: register 71, or 214, or 218 in half units.
void KR4020ClientInherit1::WriteSensorTop(int32_t value) {
    SetPage(3);
    if (!IsMultiSensor()) {
        SetRegister(71, Bits(value));
    } else if (multiSensorResolution_ == 1) {
        SetRegister(218, Bits(value) / 2);
    } else {
        SetRegister(214, Bits(value));
    }
    sensorTop_ = value;
}

void KR4020ClientInherit1::WriteSensorWidth(int32_t value) {
    // On multi-sensor models the width is stored as a right edge, so the current left is read from
    // the camera; single-sensor forms ignore the left.
    const int32_t left = IsMultiSensor() ? GetSensorWindowLeft() : 0;
    WriteSensorRight(value, left);
}

// On multi-sensor cameras the width travels as the right edge, left + width.
void KR4020ClientInherit1::WriteSensorRight(int32_t width, int32_t left) {
    // At half resolution both terms are halved separately: width 640 and left 64 give 352, and
    // GetSensorWindowWidth returns 2 x 352 - 64 = 640. Older single-sensor firmware stores width +
    // 7 on page 4. The lighting is reapplied because its coefficients read sensorWidth_.
    if (IsMultiSensor()) {
        SetPage(3);
        if (multiSensorResolution_ == 1) {
            SetRegister(217, Bits(width / 2 + left / 2));
        } else {
            SetRegister(213, Bits(width + left));
        }
    } else if (GetVersion() >= firmware::kWindowRegisters) {
        SetPage(3);
        SetRegister(72, Bits(width));
    } else {
        SetPage(4);
        SetRegister(4, Bits(width + 7));
    }
    sensorWidth_ = width;
    SetLighting(lighting_);
}

void KR4020ClientInherit1::WriteSensorHeight(int32_t value) {
    // The bottom edge likewise needs the current top from the camera on multi-sensor models.
    const int32_t top = IsMultiSensor() ? GetSensorWindowTop() : 0;
    WriteSensorBottom(value, top);
}

// Same three encodings as WriteSensorRight for the bottom edge (215, 219 halved, page 3 register
// 73, or page 4 register 3 as height + 7), without reapplying the lighting.
void KR4020ClientInherit1::WriteSensorBottom(int32_t height, int32_t top) {
    if (IsMultiSensor()) {
        SetPage(3);
        if (multiSensorResolution_ == 1) {
            SetRegister(219, Bits(height / 2 + top / 2));
        } else {
            SetRegister(215, Bits(height + top));
        }
    } else if (GetVersion() >= firmware::kWindowRegisters) {
        SetPage(3);
        SetRegister(73, Bits(height));
    } else {
        SetPage(4);
        SetRegister(3, Bits(height + 7));
    }
    sensorHeight_ = height;
}

// Black-white window edges live in page 3 registers 81 to 84 with cached copies; of the four, only
// the width reapplies the lighting, because the 4060 register 88 value reads bwWidth_.
void KR4020ClientInherit1::WriteBwLeft(int32_t value) {
    SetPage(3);
    SetRegister(81, Bits(value));
    bwLeft_ = value;
}

void KR4020ClientInherit1::WriteBwTop(int32_t value) {
    SetPage(3);
    SetRegister(82, Bits(value));
    bwTop_ = value;
}

void KR4020ClientInherit1::WriteBwWidth(int32_t value) {
    SetPage(3);
    SetRegister(83, Bits(value));
    bwWidth_ = value;
    SetLighting(lighting_);
}

void KR4020ClientInherit1::WriteBwHeight(int32_t value) {
    SetPage(3);
    SetRegister(84, Bits(value));
    bwHeight_ = value;
}

// Image window positions go to registers 103 and 104; width and height are stored as right and
// bottom edges in 105 and 106.
void KR4020ClientInherit1::WriteImageLeft(int32_t value) {
    SetPage(3);
    SetRegister(103, Bits(value));
}

void KR4020ClientInherit1::WriteImageTop(int32_t value) {
    SetPage(3);
    SetRegister(104, Bits(value));
}

// Reads the left back from the camera, so when both change the left has to be written first, as
// SetImageLeft does.
void KR4020ClientInherit1::WriteImageWidth(int32_t value) { WriteImageRight(value, GetImageLeft()); }

// Stores the right edge width + left and caches the width itself.
void KR4020ClientInherit1::WriteImageRight(int32_t width, int32_t left) {
    SetPage(3);
    SetRegister(105, Bits(width + left));
    imageWidth_ = width;
}

void KR4020ClientInherit1::WriteImageHeight(int32_t value) { WriteImageBottom(value, GetImageTop()); }

void KR4020ClientInherit1::WriteImageBottom(int32_t height, int32_t top) {
    SetPage(3);
    SetRegister(106, Bits(height + top));
    imageHeight_ = height;
}

// One row of the sensor and black-white window setters.
struct KR4020ClientInherit1::WindowRow {
    bool size;         // a size setter (width, height); else a position setter
    bool blackWhite;   // limited by the sensor of model 4010
    bool horizontal;   // limited by the width; else by the height
    int32_t smallest;  // 320 or 240
    const char* message;
    // Cached member holding the partner value, used when the partner parameter is not available on
    // this camera.
    int32_t KR4020ClientInherit1::*partnerField;
    // Parameter whose availability decides whether the partner is read through partnerGetter and
    // rewritten after alignment.
    CAMERA_PARAMETER partner;
    int32_t (KR4020ClientInherit1::*partnerGetter)();
    // Steps the position and the size are snapped to by AlignPosition or AlignSize.
    int32_t positionStep;
    int32_t sizeStep;
    // first writes the value being set; second writes the partner when alignment changed it.
    void (KR4020ClientInherit1::*first)(int32_t);
    void (KR4020ClientInherit1::*second)(int32_t);
};

void KR4020ClientInherit1::SetWindow(const WindowRow& row, int32_t value) {
    // Black-white windows are bounded by the sensor size of a 4010 with version 0, whatever the
    // model; other windows by this camera's sensor.
    const Camera limitCamera = row.blackWhite ? Camera(camera_models::kModel4010, 0) : camera_;
    const int32_t m =
        static_cast<int32_t>(row.horizontal ? SensorSizeMax::Width(limitCamera) : SensorSizeMax::Height(limitCamera));
    // A size must lie in smallest..m and a position in 0..m - smallest, so a 1280 wide sensor
    // accepts lefts up to 960.
    const bool inRange = row.size ? InRange(row.smallest, m, value) : InRange(0, m - row.smallest, value);
    if (!inRange)
        throw EKRParameterOutOfRange(row.message);

    // The cached partner stands in only when the camera cannot report it.
    int32_t partner = this->*row.partnerField;
    if (Available::IsAvailable(row.partner, camera_))
        partner = (this->*row.partnerGetter)();

    // Size rows keep the size and move the partner position; position rows keep the position and
    // shrink the partner size.
    if (row.size) {
        AlignSize(m, row.positionStep, row.sizeStep, partner, value);
        // A multi-sensor right or bottom edge follows the left or top written next, not the old one.
        if (IsMultiSensor() && !row.blackWhite) {
            if (row.horizontal) {
                WriteSensorRight(value, partner);
            } else {
                WriteSensorBottom(value, partner);
            }
        } else {
            (this->*row.first)(value);
        }
    } else {
        AlignPosition(m, row.positionStep, row.sizeStep, value, partner);
        (this->*row.first)(value);
    }
    // The partner is written back only when alignment left it different from the cached field and
    // the camera has that parameter.
    if (this->*row.partnerField != partner && Available::IsAvailable(row.partner, camera_)) {
        (this->*row.second)(partner);
    }
}

namespace {
using Self = KR4020ClientInherit1;
}  // namespace

void KR4020ClientInherit1::SetSensorWindowLeft(int32_t value) {
    // Each row is a function-local static built on the first call. Horizontal rows snap both
    // values to 32; vertical rows snap the top to 2 and the height to 16, except the sensor
    // height, which snaps to 8.
    static const WindowRow row = {false,
                                  false,
                                  true,
                                  320,
                                  "left ordinate out of range",
                                  &Self::sensorWidth_,
                                  cpSENSOR_WINDOW_WIDTH,
                                  &Self::GetSensorWindowWidth,
                                  32,
                                  32,
                                  &Self::WriteSensorLeft,
                                  &Self::WriteSensorWidth};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetSensorWindowTop(int32_t value) {
    static const WindowRow row = {false,
                                  false,
                                  false,
                                  240,
                                  "top ordinate out of range",
                                  &Self::sensorHeight_,
                                  cpSENSOR_WINDOW_HEIGHT,
                                  &Self::GetSensorWindowHeight,
                                  2,
                                  16,
                                  &Self::WriteSensorTop,
                                  &Self::WriteSensorHeight};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetSensorWindowWidth(int32_t value) {
    // A size row's partner is the left, so a width that would run past the sensor edge pulls the
    // left back and rewrites it.
    static const WindowRow row = {true,
                                  false,
                                  true,
                                  320,
                                  "width out of range",
                                  &Self::sensorLeft_,
                                  cpSENSOR_WINDOW_LEFT,
                                  &Self::GetSensorWindowLeft,
                                  32,
                                  32,
                                  &Self::WriteSensorWidth,
                                  &Self::WriteSensorLeft};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetSensorWindowHeight(int32_t value) {
    static const WindowRow row = {true,
                                  false,
                                  false,
                                  240,
                                  "height out of range",
                                  &Self::sensorTop_,
                                  cpSENSOR_WINDOW_TOP,
                                  &Self::GetSensorWindowTop,
                                  2,
                                  8,
                                  &Self::WriteSensorHeight,
                                  &Self::WriteSensorTop};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetBwWindowLeft(int32_t value) {
    // Black-white rows share the 4010 limits through row.blackWhite and always take the
    // single-register write path.
    static const WindowRow row = {false,
                                  true,
                                  true,
                                  320,
                                  "left balck-white ordinate out of range",
                                  &Self::bwWidth_,
                                  cpBW_WINDOW_WIDTH,
                                  &Self::GetBwWindowWidth,
                                  32,
                                  32,
                                  &Self::WriteBwLeft,
                                  &Self::WriteBwWidth};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetBwWindowTop(int32_t value) {
    static const WindowRow row = {false,
                                  true,
                                  false,
                                  240,
                                  "top ordinate out of range",
                                  &Self::bwHeight_,
                                  cpBW_WINDOW_HEIGHT,
                                  &Self::GetBwWindowHeight,
                                  2,
                                  16,
                                  &Self::WriteBwTop,
                                  &Self::WriteBwHeight};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetBwWindowWidth(int32_t value) {
    static const WindowRow row = {true,
                                  true,
                                  true,
                                  320,
                                  "width out of range",
                                  &Self::bwLeft_,
                                  cpBW_WINDOW_LEFT,
                                  &Self::GetBwWindowLeft,
                                  32,
                                  32,
                                  &Self::WriteBwWidth,
                                  &Self::WriteBwLeft};
    SetWindow(row, value);
}

void KR4020ClientInherit1::SetBwWindowHeight(int32_t value) {
    static const WindowRow row = {true,
                                  true,
                                  false,
                                  240,
                                  "height out of range",
                                  &Self::bwTop_,
                                  cpBW_WINDOW_TOP,
                                  &Self::GetBwWindowTop,
                                  2,
                                  16,
                                  &Self::WriteBwHeight,
                                  &Self::WriteBwTop};
    SetWindow(row, value);
}

// Inverts WriteSensorLeft: the half-resolution register is doubled back.
int32_t KR4020ClientInherit1::GetSensorWindowLeft() {
    SetPage(3);
    if (!IsMultiSensor())
        return static_cast<int32_t>(GetRegister(70));
    if (multiSensorResolution_ == 1)
        return 2 * static_cast<int32_t>(GetRegister(216));
    return static_cast<int32_t>(GetRegister(212));
}

int32_t KR4020ClientInherit1::GetSensorWindowTop() {
    SetPage(3);
    if (!IsMultiSensor())
        return static_cast<int32_t>(GetRegister(71));
    if (multiSensorResolution_ == 1)
        return 2 * static_cast<int32_t>(GetRegister(218));
    return static_cast<int32_t>(GetRegister(214));
}

// Multi-sensor width is the right edge minus the left (doubled at half resolution); older
// single-sensor firmware subtracts the 7 added on page 4.
int32_t KR4020ClientInherit1::GetSensorWindowWidth() {
    if (IsMultiSensor()) {
        const int32_t left = GetSensorWindowLeft();
        SetPage(3);
        if (multiSensorResolution_ == 1)
            return 2 * static_cast<int32_t>(GetRegister(217)) - left;
        return static_cast<int32_t>(GetRegister(213)) - left;
    }
    if (GetVersion() >= firmware::kWindowRegisters) {
        SetPage(3);
        return static_cast<int32_t>(GetRegister(72));
    }
    SetPage(4);
    return static_cast<int32_t>(GetRegister(4)) - 7;
}

// Mirrors GetSensorWindowWidth for the vertical axis.
int32_t KR4020ClientInherit1::GetSensorWindowHeight() {
    if (IsMultiSensor()) {
        const int32_t top = GetSensorWindowTop();
        SetPage(3);
        if (multiSensorResolution_ == 1)
            return 2 * static_cast<int32_t>(GetRegister(219)) - top;
        return static_cast<int32_t>(GetRegister(215)) - top;
    }
    if (GetVersion() >= firmware::kWindowRegisters) {
        SetPage(3);
        return static_cast<int32_t>(GetRegister(73));
    }
    SetPage(4);
    return static_cast<int32_t>(GetRegister(3)) - 7;
}

// Plain reads of the black-white registers 81 to 84 on page 3.
int32_t KR4020ClientInherit1::GetBwWindowLeft() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(81));
}
int32_t KR4020ClientInherit1::GetBwWindowTop() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(82));
}
int32_t KR4020ClientInherit1::GetBwWindowWidth() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(83));
}
int32_t KR4020ClientInherit1::GetBwWindowHeight() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(84));
}

// which: 0 left, 1 top, 2 right, 3 bottom register of the multi-sensor image rectangle.
uint8_t KR4020ClientInherit1::MultiSensorImageRegister(int which) {
    // Full and half resolution use one rectangle for all sensors, in the same registers as the
    // multi-sensor sensor window; zoom has one register per sensor, four apart, so sensor index 3
    // has its zoom left at 223.
    static constexpr std::array<uint8_t, 4> full = {212, 214, 213, 215};
    static constexpr std::array<uint8_t, 4> half = {216, 218, 217, 219};
    static constexpr std::array<uint8_t, 4> zoom = {220, 228, 224, 232};
    const auto w = static_cast<std::size_t>(which);
    switch (multiSensorResolution_) {
    case 0: return full[w];
    case 1: return half[w];
    case 3: return static_cast<uint8_t>(zoom[w] + sensorIndex_);
    // Any other stored resolution throws EKRParameterUnknown.
    default: throw EKRParameterUnknown("bad multisensor_resolution");
    }
}

void KR4020ClientInherit1::SetMultiSensorImage(int which, int32_t value) {
    // Does nothing for resolution values other than 0, 1 and 3.
    if (multiSensorResolution_ != 0 && multiSensorResolution_ != 1 && multiSensorResolution_ != 3)
        return;
    SetPage(3);
    const uint8_t reg = MultiSensorImageRegister(which);
    // Width and height go in as right and bottom edges by adding the current left or top, written
    // as given without alignment.
    if (which == 2)
        value += GetImageLeft();
    if (which == 3)
        value += GetImageTop();
    SetRegister(reg, Bits(value));
}

void KR4020ClientInherit1::SetImageLeft(int32_t value) {
    if (IsMultiSensor())
        return SetMultiSensorImage(0, value);
    const int32_t m = GetSensorWindowWidth();
    int32_t width = GetImageWidth();
    CheckRange(0, m - 320, value, "left ordinate out of range");
    AlignPosition(m, 32, 32, value, width);
    WriteImageLeft(value);
    WriteImageWidth(width);
}

// Vertical counterpart: top in 0..sensor height - 240, top step 2 and height step 16.
void KR4020ClientInherit1::SetImageTop(int32_t value) {
    if (IsMultiSensor())
        return SetMultiSensorImage(1, value);
    const int32_t m = GetSensorWindowHeight();
    int32_t height = GetImageHeight();
    CheckRange(0, m - 240, value, "top ordinate out of range");
    AlignPosition(m, 2, 16, value, height);
    WriteImageTop(value);
    WriteImageHeight(height);
}

void KR4020ClientInherit1::SetImageWidth(int32_t value) {
    if (IsMultiSensor())
        return SetMultiSensorImage(2, value);
    const int32_t m = GetSensorWindowWidth();
    int32_t left = GetImageLeft();
    CheckRange(320, m, value, "width out of range");
    // AlignSize may pull the left back so a width up to the sensor width still fits.
    AlignSize(m, 32, 32, left, value);
    // The right edge goes first and must already follow the left written after it.
    WriteImageRight(value, left);
    WriteImageLeft(left);
}

// Vertical counterpart of SetImageWidth: the bottom edge goes first with the aligned top, then the
// top.
void KR4020ClientInherit1::SetImageHeight(int32_t value) {
    if (IsMultiSensor())
        return SetMultiSensorImage(3, value);
    const int32_t m = GetSensorWindowHeight();
    int32_t top = GetImageTop();
    CheckRange(240, m, value, "height out of range");
    AlignSize(m, 2, 16, top, value);
    WriteImageBottom(value, top);
    WriteImageTop(top);
}

int32_t KR4020ClientInherit1::GetImageLeft() {
    // On multi-sensor models the register depends on the resolution and, for zoom, on the sensor
    // index.
    const uint8_t reg = IsMultiSensor() ? MultiSensorImageRegister(0) : 103;
    SetPage(3);
    return static_cast<int32_t>(GetRegister(reg));
}

int32_t KR4020ClientInherit1::GetImageTop() {
    const uint8_t reg = IsMultiSensor() ? MultiSensorImageRegister(1) : 104;
    SetPage(3);
    return static_cast<int32_t>(GetRegister(reg));
}

// Width is the stored right edge minus the left, read again from the camera.
int32_t KR4020ClientInherit1::GetImageWidth() {
    const uint8_t reg = IsMultiSensor() ? MultiSensorImageRegister(2) : 105;
    SetPage(3);
    const int32_t right = static_cast<int32_t>(GetRegister(reg));
    return right - GetImageLeft();
}

int32_t KR4020ClientInherit1::GetImageHeight() {
    const uint8_t reg = IsMultiSensor() ? MultiSensorImageRegister(3) : 106;
    SetPage(3);
    const int32_t bottom = static_cast<int32_t>(GetRegister(reg));
    return bottom - GetImageTop();
}

// ---- second group: the rest ----------------------------------------------------------------

void KR4020ClientInherit1::SetQuality(int32_t value) {
    // Quality 1..21 goes to page 3 register 107 and is cached in quality_.
    CheckRange(1, 21, value, "1 <= quality <= 21");
    SetPage(3);
    SetRegister(107, Bits(value));
    quality_ = value;
}

int32_t KR4020ClientInherit1::GetQuality() {
    SetPage(3);
    return static_cast<int32_t>(GetRegister(107));
}

void KR4020ClientInherit1::SetResolution(int32_t value) {
    SetPage(3);
    // Multi-sensor cameras only keep the resolution locally (0, 1 or 3), where it selects the
    // window and image registers; nothing is sent. Other models write the value unchecked to
    // register 108 and cache it.
    if (IsMultiSensor()) {
        if (value != 0 && value != 1 && value != 3) {
            throw EKRParameterOutOfRange("resolution must be imFULL, imHALF or imZOOM");
        }
        multiSensorResolution_ = value;
        return;
    }
    SetRegister(108, Bits(value));
    resolution_ = value;
}

int32_t KR4020ClientInherit1::GetResolution() {
    // Multi-sensor cameras report the stored value, not a register.
    if (IsMultiSensor())
        return multiSensorResolution_;
    SetPage(3);
    return static_cast<int32_t>(GetRegister(108));
}

void KR4020ClientInherit1::SetBlockSize(int32_t value) {
    if (value != 1450 && value != 2904)
        throw EKRParameterOutOfRange("requested_block_size must be 1450 or 2904");
    // Older model 4060 firmware loses blocks of 2904 bytes.
    if (camera_.model == camera_models::kModel4060 && camera_.version < firmware::kLargeBlocks4060)
        value = 1450;
    // ApplyBlockSize receives the size after the 4060 firmware downgrade.
    ApplyBlockSize(value);
}

// Motion-detection registers are on page 6 of multi-sensor cameras and page 3 of the others; MdEnd
// returns multi-sensor cameras to page 3, and MdUpdate and MdRead bracket each access with the
// pair.
void KR4020ClientInherit1::MdBegin() { SetPage(IsMultiSensor() ? 6 : 3); }

void KR4020ClientInherit1::MdEnd() {
    if (IsMultiSensor())
        SetPage(3);
}

// row: 109, 110 or 111, the register of other models.
uint8_t KR4020ClientInherit1::MdRegister(int row) const {
    // On multi-sensor models rows 109, 110 and 111 become 56, 60 and 64 plus the sensor index, so
    // row 110 for sensor index 1 is 61.
    if (!IsMultiSensor())
        return static_cast<uint8_t>(row);
    static constexpr std::array<uint8_t, 3> bases = {56, 60, 64};
    return static_cast<uint8_t>(bases[static_cast<std::size_t>(row - 109)] + sensorIndex_);
}

// Read-modify-write: bits in keepMask survive, value supplies the rest, and old bits above bit 15
// are dropped by the 16-bit masks.
void KR4020ClientInherit1::MdUpdate(int row, uint32_t keepMask, uint32_t value) {
    MdBegin();
    const uint8_t reg = MdRegister(row);
    const uint32_t b = GetRegister(reg);
    SetRegister(reg, value | (b & keepMask));
    MdEnd();
}

int32_t KR4020ClientInherit1::MdRead(int row) {
    MdBegin();
    const uint32_t v = GetRegister(MdRegister(row));
    MdEnd();
    return static_cast<int32_t>(v);
}

void KR4020ClientInherit1::SetMdBit0(int32_t value) {
    if (value != 0 && value != 1)
        throw EKRParameterOutOfRange("must be 0 or 1");
    // Register 109 holds bit 0, bit 1 and the detail in its high byte; 0xFFFE keeps all but bit 0.
    MdUpdate(109, ~1u & 0xFFFF, Bits(value));
}
int32_t KR4020ClientInherit1::GetMdBit0() { return MdRead(109) & 1; }

void KR4020ClientInherit1::SetMdBit1(int32_t value) {
    if (value != 0 && value != 1)
        throw EKRParameterOutOfRange("must be 0 or 1");
    MdUpdate(109, ~2u & 0xFFFF, Bits(value * 2));
}
int32_t KR4020ClientInherit1::GetMdBit1() { return MdRead(109) & 2; }

void KR4020ClientInherit1::SetMdByteA(int32_t value) {
    CheckRange(1, 255, value, "1 <= x <= 255");
    // Register 111 holds ByteA in its low byte and ByteC above it; 65280 (0xFF00) keeps the upper
    // byte.
    MdUpdate(111, 65280, Bits(value));
}
int32_t KR4020ClientInherit1::GetMdByteA() { return MdRead(111) & 255; }

void KR4020ClientInherit1::SetMdByteB(int32_t value) {
    CheckRange(1, 64, value, "1 <= x <= 64");
    // Register 110 holds ByteB in its low byte and the zone size in bits 8 to 11.
    MdUpdate(110, 65280, Bits(value));
}
int32_t KR4020ClientInherit1::GetMdByteB() { return MdRead(110) & 255; }

void KR4020ClientInherit1::SetMdZoneSize(int32_t value) {
    CheckRange(1, 15, value, "1 <= x <= 15");
    // The detail may not exceed the zone area.
    if (value * value < GetMdDetail())
        SetMdDetail(value * value);
    // 61695 (0xF0FF) keeps everything but bits 8 to 11, so zone 4 writes 1024 there.
    MdUpdate(110, 61695, Bits(value * 256));
}
int32_t KR4020ClientInherit1::GetMdZoneSize() { return (MdRead(110) / 256) & 15; }

void KR4020ClientInherit1::SetMdByteC(int32_t value) {
    CheckRange(0, 64, value, "0 <= x <= 64");
    // 255 keeps ByteA; a value of 64 is stored as 16384.
    MdUpdate(111, 255, Bits(value * 256));
}
int32_t KR4020ClientInherit1::GetMdByteC() { return MdRead(111) / 256; }

void KR4020ClientInherit1::SetMdMask(const MaskBytes& bytes) {
    if (!IsMultiSensor())
        SetPage(3);
    // Each of the four registers takes a pair of mask bytes, both bit-reversed, the odd byte in
    // the high half. Multi-sensor cameras write page 6 registers 68 + 4 x index + k, returning to
    // page 3 after each; others write page 3 registers 33 to 36.
    for (int k = 0; k < 4; ++k) {
        const auto low = bytes[static_cast<std::size_t>(2 * k)];
        const auto high = bytes[static_cast<std::size_t>(2 * k + 1)];
        const uint32_t v = ReverseBits(high) * 256u + ReverseBits(low);
        if (IsMultiSensor()) {
            SetPage(6);
            SetRegister(static_cast<uint8_t>(68 + 4 * sensorIndex_ + k), v);
            SetPage(3);
        } else {
            SetRegister(static_cast<uint8_t>(33 + k), v);
        }
    }
}

// Reads the same registers under MdBegin and MdEnd and splits each word into its low and high byte
// in maskBytes_.
KR4020ClientInherit1::MaskBytes KR4020ClientInherit1::GetMdMask() {
    MdBegin();
    for (int k = 0; k < 4; ++k) {
        const uint8_t reg =
            IsMultiSensor() ? static_cast<uint8_t>(68 + 4 * sensorIndex_ + k) : static_cast<uint8_t>(33 + k);
        const uint32_t v = GetRegister(reg);
        maskBytes_[static_cast<std::size_t>(2 * k)] = static_cast<uint8_t>(v & 255);
        maskBytes_[static_cast<std::size_t>(2 * k + 1)] = static_cast<uint8_t>(v / 256);
    }
    MdEnd();
    return maskBytes_;
}

void KR4020ClientInherit1::SetMdDetail(int32_t value) {
    const int32_t zone = GetMdZoneSize();
    // Detail 0..zone squared goes to the high byte of register 109, keeping bits 0 to 7; zone 15
    // allows up to 225.
    CheckRange(0, zone * zone, value, "0 <= cpMD_DETAIL <= cpMD_ZONE_SIZE * cpMD_ZONE_SIZE");
    MdUpdate(109, 255, Bits(value * 256));
}
int32_t KR4020ClientInherit1::GetMdDetail() { return MdRead(109) / 256; }

void KR4020ClientInherit1::SetSensorNumber(int32_t value) {
    // 1..4 is stored zero-based and selects every per-sensor register offset above; the camera is
    // not touched.
    CheckRange(1, 4, value, "1 <= x <= 4");
    sensorIndex_ = value - 1;
}
int32_t KR4020ClientInherit1::GetSensorNumber() { return sensorIndex_ + 1; }

// Flags in registers 208 to 211 hold one bit per sensor from SensorBit; the other sensors' bits
// are kept.
void KR4020ClientInherit1::SetSensorFlag(uint8_t reg, int32_t value) {
    const uint32_t bit = SensorBit(sensorIndex_);
    SetPage(3);
    const uint32_t b = GetRegister(reg);
    SetRegister(reg, value != 0 ? (b | bit) : (b & ~bit));
}

int32_t KR4020ClientInherit1::GetSensorFlag(uint8_t reg) {
    SetPage(3);
    const uint32_t b = GetRegister(reg);
    return static_cast<int32_t>(b & SensorBit(sensorIndex_));
}

void KR4020ClientInherit1::SetSensorFlagA(int32_t value) { SetSensorFlag(208, value); }
int32_t KR4020ClientInherit1::GetSensorFlagA() { return GetSensorFlag(208); }
void KR4020ClientInherit1::SetSensorFlagB(int32_t value) { SetSensorFlag(209, value); }
int32_t KR4020ClientInherit1::GetSensorFlagB() { return GetSensorFlag(209); }
void KR4020ClientInherit1::SetSensorFlagC(int32_t value) { SetSensorFlag(210, value); }
int32_t KR4020ClientInherit1::GetSensorFlagC() { return GetSensorFlag(210); }
void KR4020ClientInherit1::SetSensorFlagD(int32_t value) { SetSensorFlag(211, value); }
int32_t KR4020ClientInherit1::GetSensorFlagD() { return GetSensorFlag(211); }

// Cached value; no register is read.
int32_t KR4020ClientInherit1::GetTrailerFlag() { return trailerFlag_; }

// Writes the whole register 240 as 1 or 0; the getter reads bit 0.
void KR4020ClientInherit1::SetSwitchB(int32_t value) {
    SetPage(3);
    SetRegister(240, value != 0 ? 1 : 0);
}

int32_t KR4020ClientInherit1::GetSwitchB() {
    SetPage(3);
    return (GetRegister(240) & 1) != 0 ? 1 : 0;
}

// Scale 1..10 sets the mode 4 lighting factor scale / 10 (10 leaves values unchanged) and
// reapplies the lighting at once.
void KR4020ClientInherit1::SetLightingScale(int32_t value) {
    CheckRange(1, 10, value, "1 <= x <= 10");
    lightingScale_ = value;
    SetLighting(lighting_);
}
int32_t KR4020ClientInherit1::GetLightingScale() { return lightingScale_; }

// Packed word: bits 0 to 10 hold the amount divided by 10, bits from 12 up the code; register 96
// on multi-sensor models, 79 on others.
uint8_t KR4020ClientInherit1::PackedRegister() const { return IsMultiSensor() ? 96 : 79; }

void KR4020ClientInherit1::SetPackedAmount(int32_t value) {
    CheckRange(0, 3000, value, "0 <= x <= 3000");
    // The code is read first so it survives: amount 1250 with code 3 writes 125 + 3 x 4096 =
    // 12413, and 1255 is stored as 125.
    const uint32_t code = Bits(GetPackedCode());
    SetPage(3);
    SetRegister(PackedRegister(), (Bits(value / 10) & 2047) | (code * 4096));
}

int32_t KR4020ClientInherit1::GetPackedAmount() {
    SetPage(3);
    // Returns a multiple of 10.
    return static_cast<int32_t>(GetRegister(PackedRegister()) & 2047) * 10;
}

void KR4020ClientInherit1::SetPackedCode(int32_t value) {
    CheckRange(0, 5, value, "0 <= x <= 5");
    // The amount is read first so it survives; its tens are written back unchanged.
    const uint32_t amount = Bits(GetPackedAmount());
    SetPage(3);
    SetRegister(PackedRegister(), (Bits(value) * 4096) | ((amount / 10) & 2047));
}

int32_t KR4020ClientInherit1::GetPackedCode() {
    SetPage(3);
    // The code is everything from bit 12 up.
    return static_cast<int32_t>(GetRegister(PackedRegister()) / 4096);
}

void KR4020ClientInherit1::CheckMiniCamera() const {
    // A zero miniCamera field throws EKRNotSupported before any register is touched.
    if (camera_.miniCamera == 0)
        throw EKRNotSupported("parameter is not supported, only for mini-camera");
}

// Mini-camera bits share page 3 register 25; other bits are kept on write.
void KR4020ClientInherit1::SetMiniBit(uint32_t bit, int32_t value) {
    CheckMiniCamera();
    SetPage(3);
    const uint32_t b = GetRegister(25);
    SetRegister(25, value != 0 ? (b | bit) : (b & ~bit));
}

int32_t KR4020ClientInherit1::GetMiniBit(uint32_t bit) {
    CheckMiniCamera();
    SetPage(3);
    return static_cast<int32_t>(GetRegister(25) & bit);
}

void KR4020ClientInherit1::SetMiniBit0(int32_t value) { SetMiniBit(1, value); }
int32_t KR4020ClientInherit1::GetMiniBit0() { return GetMiniBit(1); }
void KR4020ClientInherit1::SetMiniBit7(int32_t value) { SetMiniBit(128, value); }
int32_t KR4020ClientInherit1::GetMiniBit7() { return GetMiniBit(128); }
void KR4020ClientInherit1::SetMiniBit1(int32_t value) { SetMiniBit(2, value); }
int32_t KR4020ClientInherit1::GetMiniBit1() { return GetMiniBit(2); }
void KR4020ClientInherit1::SetMiniBit4(int32_t value) { SetMiniBit(16, value); }
int32_t KR4020ClientInherit1::GetMiniBit4() { return GetMiniBit(16); }
void KR4020ClientInherit1::SetMiniBit5(int32_t value) { SetMiniBit(32, value); }
int32_t KR4020ClientInherit1::GetMiniBit5() { return GetMiniBit(32); }
// Masks bits 4 and 5 together, so it returns 0, 16, 32 or 48.
int32_t KR4020ClientInherit1::GetMiniBits45() { return GetMiniBit(48); }
