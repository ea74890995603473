#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "network/tftp_client.h"
#include "tests/network/scripted_peer.h"

// One transfer as the scripted server sees it: every datagram it takes goes into the log.
struct PeerSession {
    ScriptedPeer& peer;
    std::vector<std::string>& log;
    sockaddr_in client{};

    // The client's request; false when none came.
    bool Request() {
        auto got = peer.Receive();
        if (!got)
            return false;
        client = got->from;
        log.push_back(got->bytes);
        return true;
    }
    void Reply(const std::string& bytes) { peer.Send(client, bytes); }
    // The next datagram of the client; false after timeout_ms of silence.
    bool Take(int timeout_ms = 2000) {
        auto got = peer.Receive(timeout_ms);
        if (!got)
            return false;
        log.push_back(got->bytes);
        return true;
    }
    // Takes datagrams until timeout_ms of silence.
    void TakeAll(int timeout_ms) {
        while (Take(timeout_ms)) {
        }
    }
};

// A client aimed at a scripted peer on loopback, with short time-outs.
class PeerTest : public ::testing::Test {
protected:
    // Long enough that a peer thread on a loaded machine (sanitizers, parallel tests) keeps up.
    static constexpr uint32_t kTimeoutMs = 300;

    void SetUp() override { Aim(client_); }

    void Aim(GIdTFTPClient& client) {
        client.SetHost("127.0.0.1");
        client.SetPort(peer_.Port());
        client.SetReceiveTimeout(kTimeoutMs);
    }

    void Serve(std::function<void(PeerSession&)> script) {
        peer_.Start([this, script = std::move(script)](ScriptedPeer& peer) {
            PeerSession session{peer, log_, {}};
            if (session.Request())
                script(session);
        });
    }

    // The text of the failure that op ends with, or "" when it succeeds.
    std::string Failure(const std::function<void()>& op) {
        std::string text;
        try {
            op();
        } catch (const GIdException& e) {
            text = e.what();
        }
        peer_.Join();
        return text;
    }

    std::string Read(GIdTFTPClient& client, GStream& stream, const char* name = "file") {
        return Failure([&] { client.Get(name, stream); });
    }
    std::string Write(GIdTFTPClient& client, GStream& stream, const char* name = "file") {
        return Failure([&] { client.Put(stream, name); });
    }

    ScriptedPeer peer_;
    std::vector<std::string> log_;
    GIdTFTPClient client_;
};

inline std::string Contents(GStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Size());
}

// A literal with its zero bytes, without the final terminator.
template <std::size_t N>
std::string Raw(const char (&text)[N]) {
    return std::string(text, N - 1);
}

inline std::string Option(const std::string& value) { return std::string("blksize\0", 8) + value + '\0'; }
