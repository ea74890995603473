/*
 * Looks up model presets in a fixed table of name, model code, firmware version and text mode.
 * FindPreset tries the table names first and then reads the name as a decimal model code. FromRow
 * turns either result into the two identity registers.
 */
#include "tests/fakecam/modelpreset.h"

#include <array>
#include <charconv>

namespace fakecam {
namespace {

struct PresetRow {
  std::string_view name;
  std::uint16_t model;
  std::uint16_t firmware;
  TextCommands text;
};

// Identity only for now; the registers that further behaviour needs join the rows as it is added.
constexpr std::array kPresets = {
    PresetRow{"4020", 4020, 63333, TextCommands::kAnswer},
    PresetRow{"4020-binary", 4020, 50412, TextCommands::kError},
    PresetRow{"4020-mute", 4020, 50412, TextCommands::kSilent},
    PresetRow{"4060", 4060, 52012, TextCommands::kAnswer},
    PresetRow{"4070", 4070, 62410, TextCommands::kAnswer},
    PresetRow{"4080", 4080, 62410, TextCommands::kAnswer},
};

ModelPreset FromRow(std::string_view name, std::uint16_t model, std::uint16_t firmware, TextCommands text) {
  ModelPreset preset;
  preset.name = std::string(name);
  preset.text = text;
  preset.registers = {{kIdentityPage, kModelRegister, model}, {kIdentityPage, kFirmwareRegister, firmware}};
  return preset;
}

}  // namespace

std::optional<ModelPreset> FindPreset(std::string_view name) {
  for (const PresetRow& row : kPresets)
    if (row.name == name) return FromRow(row.name, row.model, row.firmware, row.text);

  std::uint16_t model = 0;
  const char* end = name.data() + name.size();
  // The parse fails on "70000" (too large for 16 bits) and "40a0" (stop stops before end), and on
  // empty text by the explicit check. "4090" gives model 4090, firmware 0 and kAnswer.
  auto [stop, error] = std::from_chars(name.data(), end, model);
  if (name.empty() || error != std::errc() || stop != end) return std::nullopt;
  return FromRow(name, model, 0, TextCommands::kAnswer);
}

std::vector<std::string> PresetNames() {
  std::vector<std::string> names;
  // Names come out in table order.
  for (const PresetRow& row : kPresets) names.emplace_back(row.name);
  return names;
}

}  // namespace fakecam
