#pragma once

// The rules of the upgrade and register-state commands that need no window: the firmware file, the
// file-name rule, the register state file and the register dump, the texts and the progress
// arithmetic. The window's commands call them; failures are the class library's Exception.

#include <array>
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "app/clock.h"
#include "camera/registers.h"

namespace command_rules {

using Registers = std::map<uint32_t, std::map<uint32_t, uint32_t>>;

// The camera's upgrade registers.
using camera_registers::kClearedBeforeHardware;
using camera_registers::kClearedBeforeUpload;
using camera_registers::kCommandRegister;
using camera_registers::kCommitGuard;
using camera_registers::kCommitPage;
using camera_registers::kFirmwareCommit;
using camera_registers::kFirmwarePage;
using camera_registers::kFirmwareWordRegister;
using camera_registers::kGuardRegister;
using camera_registers::kHardwareCommit;
using camera_registers::kHardwareResultRegister;
using camera_registers::kQuadRegister;

// What the running command asks for in the open dialog.
inline constexpr uint8_t kStateFile = 0;
inline constexpr uint8_t kFirmwareFile = 1;
inline constexpr uint8_t kHardwareFile = 2;

// Hexadecimal words separated by whitespace, each at most 32 bits, "0x" or "0X" allowed in front.
// Raises "Error reading file at line: N" for the first token that is not such a word.
std::vector<uint32_t> ReadFirmwareWords(std::istream& in);

// Kind 1 wants a name beginning "fwupdate", kind 2 "hwupdate" (any case); other kinds take any name.
bool UpgradeFileNameFits(uint8_t kind, const std::string& name);

// The time between two wall-clock times, either way round, truncated to whole seconds.
uint64_t WholeSeconds(AppClock::WallTime from, AppClock::WallTime to);

// Words between two progress updates: n / 100, halves going up.
uint32_t FirmwareProgressStep(std::size_t words);
// floor(part x 100 / whole) and the same to the nearest whole number, halves up; whole > 0. Values
// past the 32-bit range stop at its end.
int32_t FloorPercent(uint64_t part, uint64_t whole);
int32_t RoundedPercent(uint64_t part, uint64_t whole);

// Cameras whose MAC begins with a refused block refuse a hardware upgrade.
bool HardwareUpgradeAllowed(const std::array<uint8_t, 6>& mac);

// Whether the firmware upgrade gives the HTTP client the camera's address as its host: from one
// firmware version on, on a few models.
bool UsesHttpHost(uint32_t model, uint32_t version);

// The hardware wait's status text, `elapsed` whole seconds after the commit's wait began.
std::string CountdownText(const std::string& head, const std::string& prefix, uint32_t elapsed);

// 2009-03-07@14-05.09.042
std::string StateTimestampText(const LocalTime& time);

// Reads a register state file into `registers` (emptied first). Raises "line too big: N" for a line
// of 255 characters or more, "line corrupted: N" for a line that is not "page, register, value" or
// names a page above 6 or a register above 255; the lines before the failing one stay read.
void ReadStateLines(std::istream& in, Registers& registers);

// One line of a state file, without its line end.
std::string StateLine(uint32_t page, uint32_t reg, uint32_t value);

// The register map in the "registers.dat" format.
std::string RegisterDumpText(const Registers& registers);

}  // namespace command_rules
