#pragma once

// The camera's side of TFTP: the packets it reads and writes. Numbers are big-endian on the wire.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakecam {

using Bytes = std::vector<std::uint8_t>;

enum Opcode : std::uint16_t {
    kOpRead = 1,
    kOpWrite = 2,
    kOpData = 3,
    kOpAck = 4,
    kOpError = 5,
    kOpOack = 6,
};

enum ErrorCode : std::uint16_t {
    kErrNotDefined = 0,
    kErrFileNotFound = 1,
    kErrAccessViolation = 2,
    kErrIllegalOperation = 4,
    kErrUnknownTransferId = 5,
    kErrOptionRefused = 8,
};

inline constexpr std::string_view kBlockSizeOption = "blksize";
inline constexpr std::uint32_t kDefaultBlockSize = 512;
inline constexpr std::uint32_t kSmallestBlockSize = 8;
inline constexpr std::uint32_t kLargestBlockSize = 65464;

struct Request {
    std::uint16_t opcode = 0;
    std::string name;
    std::string mode;
    std::vector<std::pair<std::string, std::string>> options;  // in the order they came

    // The value of an option, its name compared without case.
    std::optional<std::string> Option(std::string_view option) const;
};

// A read or write request; nothing when the datagram is not a well-formed one.
std::optional<Request> ParseRequest(std::span<const std::uint8_t> datagram);

// 0 when the datagram is too short to hold an opcode.
std::uint16_t OpcodeOf(std::span<const std::uint8_t> datagram);
// Block number of DATA and ACK, error code of ERROR; nothing when the datagram has fewer than 4 bytes.
std::optional<std::uint16_t> BlockOf(std::span<const std::uint8_t> datagram);

Bytes BuildData(std::uint16_t block, std::span<const std::uint8_t> payload);
Bytes BuildAck(std::uint16_t block);
Bytes BuildError(std::uint16_t code, std::string_view text);
Bytes BuildOack(const std::vector<std::pair<std::string, std::string>>& options);

// Block size the camera grants for a requested "blksize" value; nothing when the value is not a number.
std::optional<std::uint32_t> GrantBlockSize(std::string_view requested, std::uint32_t largest);

}  // namespace fakecam
