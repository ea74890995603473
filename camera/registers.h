#pragma once

// The camera registers that more than one part of the program uses: the page select, the
// identification registers and the upgrade registers with their commit values.

#include <cstdint>

namespace camera_registers {

// Writing a page number here selects the page for the registers that follow.
inline constexpr uint8_t kPageSelectRegister = 127;

// Page 3: identification.
inline constexpr int32_t kIdentityPage = 3;
inline constexpr uint8_t kModelRegister = 122;
inline constexpr uint8_t kFirmwareVersionRegister = 123;
inline constexpr uint8_t kRegister118 = 118;   // gates parameters
inline constexpr uint8_t kProcRegister = 120;  // hardware version part shown as "Proc"
inline constexpr uint8_t kNetRegister = 121;   // hardware version part shown as "Net"

// Page 2: the firmware upload, one 16-bit word at a time into the word register.
inline constexpr int32_t kFirmwarePage = 2;
inline constexpr uint8_t kFirmwareWordRegister = 25;
inline constexpr uint8_t kClearedBeforeUpload[] = {26, 27, 28};

// Page 3: the commit of an upgrade and the hardware upgrade's own registers.
inline constexpr int32_t kCommitPage = 3;
inline constexpr uint8_t kQuadRegister = 97;
inline constexpr uint8_t kGuardRegister = 112;
inline constexpr uint8_t kAfterGuardRegister = 113;  // a state file leaves it as the camera has it
inline constexpr uint8_t kClearedBeforeHardware[] = {114, 115};
inline constexpr uint8_t kHardwareResultRegister = 119;  // bit 0: the update took
inline constexpr uint8_t kCommandRegister = 126;

// The camera acts on a commit command only behind this value in the guard register.
inline constexpr uint16_t kCommitGuard = 0x5AA5;
inline constexpr uint16_t kFirmwareCommit = 160;
inline constexpr uint16_t kHardwareCommit = 144;

}  // namespace camera_registers
