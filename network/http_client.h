#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A small HTTP client; its users never see which implementation stands behind it.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void SetHost(const char* host) = 0;
    virtual void SetReadTimeout(int32_t ms) = 0;
    virtual void Connect(int32_t timeout) = 0;
    virtual void Disconnect() = 0;
    virtual bool Connected() = 0;
    // The body of a GET of the URL.
    virtual std::string Get(const char* url) = 0;
};

// A new HTTP client, owned by the caller.
std::unique_ptr<HttpClient> CreateHttpClient();
