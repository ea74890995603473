/*
 * Encodes and decodes the TFTP packets the camera exchanges. Read and write requests are split
 * into name, mode and option pairs, kept in arrival order. The builders write each 16-bit field
 * high byte first. The camera also decides what "blksize" value it grants.
 */
#include "tests/fakecam/tftp_wire.h"

#include <algorithm>
#include <cctype>

namespace fakecam {
namespace {

bool SameWithoutCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past b; the unsigned char cast keeps
    // std::tolower defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void PutWord(Bytes& out, std::uint16_t word) {
    // High byte first, so 512 goes out as 0x02 0x00.
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

void PutText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

std::optional<std::string> Request::Option(std::string_view option) const {
    // When an option repeats, the first one wins.
    for (const auto& [key, value] : options)
        if (SameWithoutCase(key, option))
            return value;
    return std::nullopt;
}

std::uint16_t OpcodeOf(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 2)
        return 0;
    return static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]);
}

std::optional<std::uint16_t> BlockOf(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 4)
        return std::nullopt;
    return static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]);
}

std::optional<Request> ParseRequest(std::span<const std::uint8_t> datagram) {
    const std::uint16_t opcode = OpcodeOf(datagram);
    if (opcode != kOpRead && opcode != kOpWrite)
        return std::nullopt;

    // The rest is a run of NUL-terminated texts: name, mode, then option and value pairs.
    std::vector<std::string> texts;
    std::size_t start = 2;
    for (std::size_t i = 2; i < datagram.size(); ++i) {
        // Two NULs in a row give an empty text, which is kept.
        if (datagram[i] != 0)
            continue;
        texts.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(start),
                           datagram.begin() + static_cast<std::ptrdiff_t>(i));
        start = i + 1;
    }
    // start ends at the size only when the last text was NUL-terminated. An even count of at least
    // two means name, mode, then whole pairs: "a\0octet\0blksize\0" gives three texts and is
    // refused.
    if (start != datagram.size() || texts.size() < 2 || texts.size() % 2 != 0)
        return std::nullopt;

    Request request;
    request.opcode = opcode;
    request.name = texts[0];
    request.mode = texts[1];
    for (std::size_t i = 2; i < texts.size(); i += 2)
        request.options.emplace_back(texts[i], texts[i + 1]);
    return request;
}

Bytes BuildData(std::uint16_t block, std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(4 + payload.size());
    PutWord(out, kOpData);
    PutWord(out, block);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes BuildAck(std::uint16_t block) {
    Bytes out;
    PutWord(out, kOpAck);
    PutWord(out, block);
    return out;
}

Bytes BuildError(std::uint16_t code, std::string_view text) {
    Bytes out;
    PutWord(out, kOpError);
    PutWord(out, code);
    PutText(out, text);
    return out;
}

Bytes BuildOack(const std::vector<std::pair<std::string, std::string>>& options) {
    Bytes out;
    PutWord(out, kOpOack);
    for (const auto& [key, value] : options) {
        PutText(out, key);
        PutText(out, value);
    }
    return out;
}

std::optional<std::uint32_t> GrantBlockSize(std::string_view requested, std::uint32_t largest) {
    // Nine digits at most keeps value * 10 + 9 below 2^32: 999999999 fits.
    if (requested.empty() || requested.size() > 9)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : requested) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Below the smallest size the option cannot be honoured; above the camera's largest it offers its own.
    if (value < kSmallestBlockSize)
        return std::nullopt;
    // With largest 1024, "1468" grants 1024 and "512" grants 512, while "4" was already refused
    // above.
    return std::min(value, largest);
}

}  // namespace fakecam
