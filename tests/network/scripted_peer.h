#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

// A UDP peer on loopback that plays a script on its own thread, written from the server's side
// with plain sockets.
class ScriptedPeer {
public:
    struct Datagram {
        std::string bytes;
        sockaddr_in from{};
    };

    explicit ScriptedPeer(const char* ip = "127.0.0.1");
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t Port() const { return port_; }
    // The next datagram, or nothing after timeout_ms.
    std::optional<Datagram> Receive(int timeout_ms = 3000);
    void Send(const sockaddr_in& to, const std::string& bytes);

    void Start(std::function<void(ScriptedPeer&)> script);
    void Join();

private:
    int socket_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Packets as a server writes them.
std::string Packet(uint8_t opcode, uint16_t number, const std::string& rest = "");
std::string DataPacket(uint16_t block, const std::string& payload);
std::string AckPacket(uint16_t block);
std::string ErrorPacket(uint16_t code, const std::string& text);
std::string OackPacket(const std::string& options);
// Bytes as a std::string, so that zero bytes inside need no care.
std::string Bytes(std::initializer_list<int> bytes);
// A payload of n bytes without CR or LF, which netascii servers would translate.
std::string PlainBytes(std::size_t n, unsigned seed = 1);
