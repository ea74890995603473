/*
 * A blocking UDP client that speaks TFTP to the emulator for its tests, building request, ACK and
 * DATA packets from raw bytes. Send throws when a send fails, while Receive waits with poll and
 * yields nothing after the time-out, so tests can also check that no answer comes. Read and Write
 * each run a whole lock-step transfer. Ask sends the request and records the first answer, later
 * packets go to the port that answer came from, and Timeout or Error fill in the TransferResult on
 * the way out.
 */
#pragma once

// A tiny TFTP and discovery client for the emulator's own tests. Packets are written out byte by byte
// here, apart from the emulator's code, so that the two cannot share a mistake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakecam_test {

using Bytes = std::vector<std::uint8_t>;

// How long an expected datagram may take, and how long "nothing comes" is watched.
constexpr int kWaitMs = 2000;
constexpr int kQuietMs = 200;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 0, opcode, name, 0, mode, 0 and, when given, "blksize", 0, value, 0.
inline Bytes RequestPacket(std::uint8_t opcode, const std::string& name, const std::string& mode,
                           const std::optional<std::string>& blksize) {
    // The braces build a two-character string, zero then the opcode. For example, opcode 1, name
    // "a", mode "octet" and blksize "1450" yield 0 1 a 0 octet 0 blksize 0 1450 0.
    std::string packet{'\0', static_cast<char>(opcode)};
    packet += name + '\0' + mode + '\0';
    if (blksize)
        packet += std::string("blksize") + '\0' + *blksize + '\0';
    return Bytes(packet.begin(), packet.end());
}

inline Bytes AckPacket(std::uint16_t block) {
    // The block number goes in network order: block 258 gives 0, 4, 1, 2.
    return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
}

inline Bytes DataPacket(std::uint16_t block, const Bytes& payload) {
    // The vector starts zeroed, so byte 0 stays as the high opcode byte 0 and only byte 1 is set
    // to 3.
    Bytes packet(4 + payload.size());
    packet[1] = 3;
    packet[2] = static_cast<std::uint8_t>(block >> 8);
    packet[3] = static_cast<std::uint8_t>(block);
    std::copy(payload.begin(), payload.end(), packet.begin() + 4);
    return packet;
}

// A packet too short for the field yields 0, which is no opcode the callers test for and no block
// number they expect.
inline std::uint16_t Opcode(const Bytes& packet) { return packet.size() < 2 ? 0 : packet[0] << 8 | packet[1]; }
inline std::uint16_t Number(const Bytes& packet) { return packet.size() < 4 ? 0 : packet[2] << 8 | packet[3]; }

struct Received {
    Bytes bytes;
    std::string address;
    std::uint16_t port = 0;
};

struct TransferResult {
    bool ok = false;
    Bytes data;                   // read: the file; write: nothing
    std::uint16_t errorCode = 0;  // of an ERROR answer
    std::string errorText;        // of an ERROR answer, or "timeout"
    Bytes firstAnswer;            // the camera's first datagram
    std::uint16_t serverPort = 0;
    std::vector<std::size_t> blockLengths;  // payload length of each DATA (read)
};

class UdpTestPeer {
public:
    // Binds to port 0 on the given address and reads the chosen port back so tests can report it;
    // unlike the emulator's socket, this one blocks.
    explicit UdpTestPeer(const std::string& address = "127.0.0.1", bool broadcast = false) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        if (broadcast) {
            const int on = 1;
            setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }
        sockaddr_in local = Address(address, 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind failed");
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~UdpTestPeer() { close(fd_); }
    UdpTestPeer(const UdpTestPeer&) = delete;
    UdpTestPeer& operator=(const UdpTestPeer&) = delete;

    std::uint16_t Port() const { return port_; }

    void Send(const std::string& address, std::uint16_t port, const Bytes& bytes) const {
        sockaddr_in to = Address(address, port);
        if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("sendto failed");
    }

    std::optional<Received> Receive(int timeoutMs = kWaitMs) const {
        pollfd fd{fd_, POLLIN, 0};
        // Zero means the wait ran out and a negative value means poll failed; both give nothing.
        if (poll(&fd, 1, timeoutMs) <= 0)
            return std::nullopt;
        Received got;
        // Room for the largest UDP payload, so no datagram is cut off.
        got.bytes.resize(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd_, got.bytes.data(), got.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return std::nullopt;
        got.bytes.resize(static_cast<std::size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        got.address = text;
        got.port = ntohs(from.sin_port);
        return got;
    }

    // A whole read as a plain client does it: OACK or DATA 1 first, each DATA acknowledged, the first
    // block shorter than the block size ends it.
    TransferResult Read(const std::string& host, std::uint16_t port, const std::string& name,
                        const std::optional<std::string>& blksize = "1450", const std::string& mode = "netascii") {
        // Opcode 1 asks to read. If the first answer is an OACK, its blksize replaces 512 and ACK
        // 0 goes to the port it came from; otherwise the first answer is taken as DATA 1. A
        // 3000-byte file with blksize 1450 arrives as 1450, 1450 and 100 bytes, and a 2900-byte
        // file ends with an empty third block.
        TransferResult result;
        auto first = Ask(host, port, 1, name, mode, blksize, result);
        if (!first)
            return Timeout(result);
        std::size_t blockSize = 512;
        std::optional<Received> packet = first;
        if (Opcode(first->bytes) == 6) {
            blockSize = OackBlockSize(first->bytes);
            Send(host, first->port, AckPacket(0));
            packet = Receive();
        }
        for (std::uint16_t expected = 1;; ++expected) {
            if (!packet)
                return Timeout(result);
            if (Opcode(packet->bytes) == 5)
                return Error(result, packet->bytes);
            // ERROR was handled just above; any other packet out of order stops the transfer with
            // ok still false.
            if (Opcode(packet->bytes) != 3 || Number(packet->bytes) != expected) {
                result.errorText = "unexpected packet";
                return result;
            }
            const std::size_t length = packet->bytes.size() - 4;
            result.blockLengths.push_back(length);
            result.data.insert(result.data.end(), packet->bytes.begin() + 4, packet->bytes.end());
            // The last block is acknowledged too, before the loop ends.
            Send(host, packet->port, AckPacket(expected));
            if (length < blockSize)
                break;
            packet = Receive();
        }
        result.ok = true;
        return result;
    }

    TransferResult Write(const std::string& host, std::uint16_t port, const std::string& name, const Bytes& data,
                         const std::optional<std::string>& blksize = "1450", const std::string& mode = "netascii") {
        // Opcode 2 asks to write. A first answer that is neither ERROR nor OACK leaves the block
        // size at 512, and its contents are not examined.
        TransferResult result;
        auto first = Ask(host, port, 2, name, mode, blksize, result);
        if (!first)
            return Timeout(result);
        if (Opcode(first->bytes) == 5)
            return Error(result, first->bytes);
        std::size_t blockSize = 512;
        if (Opcode(first->bytes) == 6)
            blockSize = OackBlockSize(first->bytes);
        for (std::uint16_t block = 1;; ++block) {
            // Block n starts at (n-1) times the block size. With 2900 bytes and a block size of
            // 1450, block 3 starts at 2900, so it is sent empty and marks the end; with 3000 bytes
            // it carries 100 bytes.
            const std::size_t offset = (block - 1) * blockSize;
            const std::size_t length = offset >= data.size() ? 0 : std::min(blockSize, data.size() - offset);
            Send(host, first->port,
                 DataPacket(block, Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                         data.begin() + static_cast<std::ptrdiff_t>(offset + length))));
            auto answer = Receive();
            if (!answer)
                return Timeout(result);
            if (Opcode(answer->bytes) == 5)
                return Error(result, answer->bytes);
            // Each DATA must be answered by the ACK of the same number before the next DATA is
            // sent.
            if (Opcode(answer->bytes) != 4 || Number(answer->bytes) != block) {
                result.errorText = "unexpected packet";
                return result;
            }
            if (length < blockSize)
                break;
        }
        result.ok = true;
        return result;
    }

    // Throws std::invalid_argument carrying the text when it is not a dotted IPv4 address.
    static sockaddr_in Address(const std::string& address, std::uint16_t port) {
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1)
            throw std::invalid_argument(address);
        return out;
    }

private:
    // Sends the request and takes the camera's first answer, noting it in the result.
    std::optional<Received> Ask(const std::string& host, std::uint16_t port, std::uint8_t opcode,
                                const std::string& name, const std::string& mode,
                                const std::optional<std::string>& blksize, TransferResult& result) {
        // The request goes to the given port, while the source port of the answer is kept, because
        // the rest of the transfer goes there.
        Send(host, port, RequestPacket(opcode, name, mode, blksize));
        auto first = Receive();
        if (first) {
            result.firstAnswer = first->bytes;
            result.serverPort = first->port;
        }
        return first;
    }
    static std::size_t OackBlockSize(const Bytes& oack) {
        // "blksize", 0, digits, 0: the one option the camera acknowledges.
        std::string rest(oack.begin() + 2, oack.end());
        // Skips the two opcode bytes, then the option name up to its zero; std::stoul reads the
        // digits and stops at the closing zero. With no zero, the default 512 stays.
        const std::size_t at = rest.find('\0');
        return at == std::string::npos ? 512 : std::stoul(rest.substr(at + 1));
    }
    // Returns the same result so that callers can return it directly.
    static TransferResult& Timeout(TransferResult& result) {
        result.errorText = "timeout";
        return result;
    }
    static TransferResult& Error(TransferResult& result, const Bytes& packet) {
        // The error code sits where a block number would. The text follows with a trailing zero
        // dropped, so 0 5 0 1 "File not found" 0 gives code 1 and that text.
        result.errorCode = Number(packet);
        if (packet.size() > 4)
            result.errorText = std::string(packet.begin() + 4, packet.end() - (packet.back() == 0 ? 1 : 0));
        return result;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace fakecam_test
