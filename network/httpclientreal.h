#pragma once

#include "network/httpclient.h"
#include "platform/http/idhttp.h"

// The HTTP client on the HTTP component; the component's failures reach the caller unchanged.
class HttpClientReal final : public HttpClient {
public:
    HttpClientReal() = default;

    void SetHost(const char* host) override;
    void SetReadTimeout(int32_t ms) override;
    void Connect(int32_t timeout) override;
    void Disconnect() override;
    bool Connected() override;
    std::string Get(const char* url) override;

private:
    TIdHTTP http_;
};
