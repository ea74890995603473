#include "tests/fakecam/model_preset.h"

#include <array>
#include <charconv>
#include <span>

namespace fakecam {
namespace {

struct PresetRow {
    std::string_view name;
    std::uint16_t model;
    std::uint16_t firmware;
    TextCommands text;
    std::span<const PresetRegister> more = {};
};

// Cameras with their whole identity: page 0 register 6 reads 725 on cameras that take 2904-byte
// blocks; page 3 holds the flags (26: 43690 on a mini camera, 66, 80), the gate register 118, "Proc"
// and "Net" (120, 121), the sensor window (70..73, or page 4 registers 4 and 3 as size + 7 on older
// firmware), the image rectangle (103..106 as edges), quality 107, resolution 108 and the lighting
// register 4 at the camera's mains frequency.
constexpr PresetRegister k4030New[] = {
    {0, 6, 725},   {3, 118, 5}, {3, 120, 50700}, {3, 121, 1234}, {3, 70, 0},     {3, 71, 0},   {3, 72, 1600},
    {3, 73, 1200}, {3, 103, 0}, {3, 104, 0},     {3, 105, 1600}, {3, 106, 1200}, {3, 107, 10}, {3, 108, 0},
    {3, 4, 285},   {3, 81, 0},  {3, 82, 0},      {3, 83, 0},     {3, 84, 0},
};
constexpr PresetRegister k4040Old[] = {
    {0, 6, 1}, {3, 120, 777}, {3, 121, 888}, {3, 70, 32}, {3, 71, 2}, {4, 4, 2055}, {4, 3, 1543}, {3, 4, 187},
};
// A 4070 answers 4080 in register 122 to the text commands and tells itself apart in register 98.
constexpr PresetRegister k4070Text[] = {
    {3, 98, 4070},
    {3, 120, 3},
    {3, 121, 4},
    {3, 5, 227},
};
constexpr PresetRegister k4060Mini[] = {
    {3, 26, 43690}, {3, 66, 222}, {3, 80, 2}, {3, 120, 9}, {3, 121, 10}, {3, 72, 2048}, {3, 73, 1536},
};
constexpr PresetRegister k4110Binary[] = {
    {0, 6, 725}, {3, 118, 4}, {3, 80, 2}, {3, 120, 51000}, {3, 121, 52000}, {3, 72, 1280}, {3, 73, 1024}, {3, 4, 284},
};

// Identity only for now; the registers that further behaviour needs join the rows as it is added.
constexpr std::array kPresets = {
    PresetRow{"4020", 4020, 63333, TextCommands::kAnswer},
    PresetRow{"4020-binary", 4020, 50412, TextCommands::kError},
    PresetRow{"4020-mute", 4020, 50412, TextCommands::kSilent},
    PresetRow{"4060", 4060, 52012, TextCommands::kAnswer},
    PresetRow{"4070", 4070, 62410, TextCommands::kAnswer},
    PresetRow{"4080", 4080, 62410, TextCommands::kAnswer},
    PresetRow{"4030-61705", 4030, 61705, TextCommands::kAnswer, k4030New},
    PresetRow{"4040-51000", 4040, 51000, TextCommands::kAnswer, k4040Old},
    PresetRow{"4070-text", 4080, 62410, TextCommands::kAnswer, k4070Text},
    PresetRow{"4060-mini", 4060, 0, TextCommands::kAnswer, k4060Mini},
    PresetRow{"4110-binary", 4110, 52108, TextCommands::kError, k4110Binary},
};

ModelPreset FromRow(std::string_view name, std::uint16_t model, std::uint16_t firmware, TextCommands text,
                    std::span<const PresetRegister> more = {}) {
    ModelPreset preset;
    preset.name = std::string(name);
    preset.text = text;
    preset.registers = {{kIdentityPage, kModelRegister, model}, {kIdentityPage, kFirmwareRegister, firmware}};
    preset.registers.insert(preset.registers.end(), more.begin(), more.end());
    return preset;
}

}  // namespace

std::optional<ModelPreset> FindPreset(std::string_view name) {
    for (const PresetRow& row : kPresets)
        if (row.name == name)
            return FromRow(row.name, row.model, row.firmware, row.text, row.more);

    std::uint16_t model = 0;
    const char* end = name.data() + name.size();
    auto [stop, error] = std::from_chars(name.data(), end, model);
    if (name.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return FromRow(name, model, 0, TextCommands::kAnswer);
}

std::vector<std::string> PresetNames() {
    std::vector<std::string> names;
    for (const PresetRow& row : kPresets)
        names.emplace_back(row.name);
    return names;
}

}  // namespace fakecam
