#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/classlib/sysutils.h"

// Failures of the HTTP component.
class EIdException : public Exception {
public:
    using Exception::Exception;
};

class EIdConnectTimeout final : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdReadTimeout final : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdSocketError final : public EIdException {
public:
    using EIdException::EIdException;
};

// The server answered with an error status; the message is its status line.
class EIdHTTPProtocolException final : public EIdException {
public:
    EIdHTTPProtocolException(int32_t code, std::string message) : EIdException(std::move(message)), code_(code) {}
    int32_t ErrorCode() const { return code_; }

private:
    int32_t code_;
};

// A plain HTTP client: one connection that can be opened and closed, and GET requests.
// Host is a name or address, optionally followed by ":port" (port 80 otherwise). Time-outs are
// in milliseconds. A connect time-out of 0 or less leaves it to the system; a read time-out of 0
// or less stands for one minute, so that a server that never answers cannot hold the caller.
class TIdHTTP final {
public:
    TIdHTTP();
    ~TIdHTTP() = default;
    TIdHTTP(const TIdHTTP&) = delete;
    TIdHTTP& operator=(const TIdHTTP&) = delete;

    void SetHost(const std::string& host) { host_ = host; }
    const std::string& Host() const { return host_; }
    void SetReadTimeout(int32_t ms) { readTimeout_ = ms; }
    int32_t ReadTimeout() const { return readTimeout_; }

    // Opens a connection to Host; raises EIdConnectTimeout or EIdSocketError.
    void Connect(int32_t timeout);
    void Disconnect();
    bool Connected() const;

    // The body of a GET of the URL; a URL that starts with "/" goes to Host. Raises
    // EIdReadTimeout when the server sends nothing for ReadTimeout ms, EIdHTTPProtocolException
    // for an error status, EIdException or EIdSocketError for any other failure.
    std::string Get(const std::string& url);

private:
    std::string HostUrl() const;

    struct EasyCleanup {
        void operator()(void* handle) const;
    };

    std::string host_;
    int32_t readTimeout_ = 0;
    std::unique_ptr<void, EasyCleanup> connection_;  // the connection Connect opened
};
