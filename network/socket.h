#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "network/network_errors.h"

// Owns one socket handle; every wait on it is bounded by a time value.
class GIdComponent : public GIdBase {
public:
    static constexpr int32_t kInvalidSocket = -1;

    GIdComponent() = default;
    ~GIdComponent() override;

    // Closes the socket and opens a fresh one: a new local port, no peer fixed, no queued datagrams.
    virtual void Reset();
    virtual int32_t CreateSocket() = 0;
    // Returns once the socket is readable (or writable); throws GIdETimeout when the time value
    // passes first. A zero time value polls.
    virtual void WaitFor(bool for_write, const timeval& timeout);

    void Close();
    // Closes this handle alone, without the shutdown of Close: a duplicate of a socket that another
    // handle keeps open leaves that socket whole.
    void CloseHandleOnly();
    int32_t Handle() const { return handle_; }

protected:
    using Clock = std::chrono::steady_clock;

    // Kinds of RaiseByKind.
    static constexpr int kKindBroadcast = 0;
    static constexpr int kKindTimeout = 1;
    static constexpr int kKindClosedGracefully = 2;

    static Clock::time_point DeadlineOf(const timeval& timeout);
    // What is left of the wait until the deadline; zero once it has passed.
    static timeval TimeLeft(Clock::time_point deadline);

    [[noreturn]] static void RaiseSocketError(std::string_view text);
    [[noreturn]] static void RaiseError(std::string_view text, int32_t code);
    [[noreturn]] static void RaiseByKind(int kind, std::string_view text);

    int32_t handle_ = kInvalidSocket;
};

// Makes the handle an IPv4 UDP socket, open from construction on.
class GIdDatagram : public GIdComponent {
public:
    GIdDatagram();
    ~GIdDatagram() override;

    int32_t CreateSocket() override;

protected:
    // Takes over an open IPv4 UDP socket; anything else is closed and fails as a socket that could
    // not be made.
    explicit GIdDatagram(int32_t adopted_handle);

private:
    int32_t OpenSocket();
};
