#pragma once

// What a camera of one model answers before anyone has written to it: its identity registers and
// which register commands it understands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakecam {

// How a camera answers the text commands "getreg?..." and "setreg?...".
enum class TextCommands : std::uint8_t {
    kAnswer,  // understood, like the binary ones
    kError,   // a binary-only camera that refuses them with an ERROR packet
    kSilent,  // a binary-only camera that ignores them
};

struct PresetRegister {
    int page = 0;
    std::uint8_t reg = 0;
    std::uint16_t value = 0;
};

struct ModelPreset {
    std::string name;
    TextCommands text = TextCommands::kAnswer;
    std::vector<PresetRegister> registers;
};

// Page 3 holds the identity: model code in register 122, firmware version in register 123.
inline constexpr int kIdentityPage = 3;
inline constexpr std::uint8_t kModelRegister = 122;
inline constexpr std::uint8_t kFirmwareRegister = 123;

// A preset by name ("4020", "4020-binary", ...); any other model code in decimal gives a plain camera
// of that code. Nothing for an unknown name.
std::optional<ModelPreset> FindPreset(std::string_view name);

// The names of the built-in presets, for a usage text.
std::vector<std::string> PresetNames();

}  // namespace fakecam
