#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// in.tftpd of tftpd-hpa on 127.0.0.1 (or another address of the calling thread's network), a free
// high port and a folder of its own, for the life of the object. It chroots into the folder, so it
// needs root.
class TftpServer {
public:
    static constexpr const char* kProgram = "/usr/sbin/in.tftpd";

    // Why the server cannot run here, or empty when it can.
    static std::string Unavailable();

    explicit TftpServer(const std::vector<std::string>& options = {"-c"}, std::string address = "127.0.0.1");
    ~TftpServer();
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;

    uint16_t Port() const { return port_; }
    // Waits until no child of the server serves a request any more; false when one still did after
    // `limit`. A child holds a lock on its file until it has ended, even after its last packet, and
    // the server drops a write that finds the file locked without a word.
    bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    void WriteFile(const std::string& name, const std::string& bytes) const;
    std::string ReadFile(const std::string& name) const;

private:
    bool Start(const std::vector<std::string>& options);
    bool Answers() const;
    void Stop();

    std::string address_;
    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};
