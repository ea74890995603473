/*
 * Implements a UDP test peer and helpers that build TFTP-style packets. The constructor binds a
 * datagram socket to the given IPv4 address on a kernel-chosen port and records that port. Receive
 * and Send work on that socket. Start runs a script on its own thread against this peer, and Join,
 * which the destructor also calls, waits for that thread before the socket is closed.
 */
#include "tests/network/scripted_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <vector>

ScriptedPeer::ScriptedPeer(const char* ip) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        throw std::runtime_error("peer: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip);
    // Port 0 asks the kernel for any free port; getsockname below reads back the one it chose.
    address.sin_port = 0;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("peer: bind");
    socklen_t length = sizeof address;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port comes back in network byte order, hence ntohs.
    port_ = ntohs(address.sin_port);
    // Room for the large datagrams some scripts send.
    const int size = 1 << 20;
    // 1 << 20 asks for 1048576-byte buffers in each direction; the kernel may round or cap the
    // value it applies.
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

ScriptedPeer::~ScriptedPeer() {
    // Waiting for the script first keeps a running script from using the socket after it is
    // closed.
    Join();
    close(socket_);
}

std::optional<ScriptedPeer::Datagram> ScriptedPeer::Receive(int timeout_ms) {
    pollfd descriptor{socket_, POLLIN, 0};
    // poll gives 0 on timeout and a negative value on error; both mean no datagram, as does a
    // failed recvfrom below.
    if (poll(&descriptor, 1, timeout_ms) <= 0)
        return std::nullopt;
    // 70000 bytes is more than any UDP payload can be, so a datagram is never cut short here.
    std::vector<char> buffer(70000);
    Datagram datagram;
    socklen_t length = sizeof datagram.from;
    const ssize_t n =
        recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&datagram.from), &length);
    if (n < 0)
        return std::nullopt;
    // An empty datagram gives n == 0 and is still returned, with empty bytes, which callers can
    // tell apart from nullopt.
    datagram.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
    return datagram;
}

void ScriptedPeer::Send(const sockaddr_in& to, const std::string& bytes) {
    sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void ScriptedPeer::Start(std::function<void(ScriptedPeer&)> script) {
    // The thread holds this peer by reference, so the peer must outlive the script; the
    // destructor's Join ensures that.
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}

void ScriptedPeer::Join() {
    if (thread_.joinable())
        thread_.join();
}

// Example: Packet(4, 258) gives the bytes 0, 4, 1, 2, since 258 >> 8 is 1 and 258 & 0xFF is 2; the
// brace list keeps the leading zero byte.
std::string Packet(uint8_t opcode, uint16_t number, const std::string& rest) {
    std::string bytes{'\0', static_cast<char>(opcode), static_cast<char>(number >> 8),
                      static_cast<char>(number & 0xFF)};
    return bytes + rest;
}

std::string DataPacket(uint16_t block, const std::string& payload) { return Packet(3, block, payload); }

std::string AckPacket(uint16_t block) { return Packet(4, block); }

// The text is closed with a zero byte; ErrorPacket(2, "x") is 0, 5, 0, 2, 'x', 0.
std::string ErrorPacket(uint16_t code, const std::string& text) { return Packet(5, code, text + '\0'); }

// Opcode 6 is written directly, with no number field after it.
std::string OackPacket(const std::string& options) { return std::string{'\0', '\6'} + options; }

// Each int is narrowed to a char, so 200 becomes the byte 0xC8.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string text;
    for (int b : bytes)
        text += static_cast<char>(b);
    return text;
}

// A seeded mt19937 makes the bytes repeat for the same n and seed; a byte is drawn again while it
// is CR or LF, leaving 254 possible values.
std::string PlainBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        int b;
        do
            b = static_cast<int>(random() & 0xFF);
        while (b == '\r' || b == '\n');
        c = static_cast<char>(b);
    }
    return bytes;
}
