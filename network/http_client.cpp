/*
 * Implements HttpClient by forwarding each call to a single TIdHTTP member, and defines
 * CreateHttpClient, which returns that implementation as a caller-owned interface pointer.
 */
#include "network/http_client.h"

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

// A null host is passed on as an empty string, so the component never receives a null pointer.
void HttpClientReal::SetHost(const char* host) { http_.SetHost(host ? host : ""); }

void HttpClientReal::SetReadTimeout(int32_t ms) { http_.SetReadTimeout(ms); }

void HttpClientReal::Connect(int32_t timeout) { http_.Connect(timeout); }

void HttpClientReal::Disconnect() { http_.Disconnect(); }

bool HttpClientReal::Connected() { return http_.Connected(); }

// A null URL likewise becomes an empty string before the GET.
std::string HttpClientReal::Get(const char* url) { return http_.Get(url ? url : ""); }

std::unique_ptr<HttpClient> CreateHttpClient() { return std::make_unique<HttpClientReal>(); }
