/*
 * Implements the HTTP client on libcurl. Connect opens a connect-only handle kept in connection_,
 * and Connected asks that handle for its socket. Get builds its own handle and drives it through a
 * multi handle in a poll loop. It measures the time since the last activity to raise a read
 * time-out. Callbacks collect the body and the status line into a Response, and Fail turns
 * libcurl's codes into the component's exception types.
 */
#include "platform/http/idhttp.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <curl/curl.h>

namespace {

using Clock = std::chrono::steady_clock;

// A poll never sleeps longer than this, so a read time-out is noticed on time.
constexpr int kLongestWaitMs = 1000;
constexpr int32_t kDefaultReadTimeoutMs = 60000;

void InitialiseOnce() {
    // The static is initialised once, so the library is set up a single time; a failed result is
    // kept and thrown again on every later call.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw EIdException(std::string("HTTP library: ") + curl_easy_strerror(result));
}

CURL* NewEasy() {
    InitialiseOnce();
    CURL* easy = curl_easy_init();
    if (!easy)
        throw EIdException("HTTP library: out of memory");
    // Only plain web requests, straight to the server: no other protocols, no proxy from the
    // environment, no redirects.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // NOSIGNAL keeps libcurl from using signals, which it may otherwise do for name look-up
    // time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    return easy;
}

struct Response {
    std::string body;
    std::string statusLine;
    Clock::time_point lastActivity = Clock::now();
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Response& response = *static_cast<Response*>(user);
    response.body.append(data, size * count);
    response.lastActivity = Clock::now();
    return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    Response& response = *static_cast<Response*>(user);
    const std::string line(data, size * count);
    // Each "HTTP/" line replaces the one before, so after an interim answer the final status line
    // stays, with its line end trimmed.
    if (line.rfind("HTTP/", 0) == 0) {
        response.statusLine = line;
        while (!response.statusLine.empty() && std::isspace(static_cast<unsigned char>(response.statusLine.back())))
            response.statusLine.pop_back();
    }
    response.lastActivity = Clock::now();
    return size * count;
}

// The read time-out counts from the moment the connection stands.
int OnConnected(void* user, char*, char*, int, int) {
    static_cast<Response*>(user)->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

[[noreturn]] void Fail(CURLcode code, const char* detail, const std::string& url) {
    // The text in the error buffer is preferred, since it is more specific than the generic text
    // for the code.
    const std::string text = (detail && *detail) ? detail : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: throw EIdConnectTimeout("Connect timed out: " + url);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: throw EIdSocketError("Socket error: " + text + " (" + url + ")");
    default: throw EIdException(text + " (" + url + ")");
    }
}

class Multi final {
public:
    explicit Multi(CURL* easy) : multi_(curl_multi_init()), easy_(easy) {
        if (!multi_ || curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            if (multi_)
                curl_multi_cleanup(multi_);
            throw EIdException("HTTP library: out of memory");
        }
    }
    ~Multi() {
        curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
    }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    CURLM* get() const { return multi_; }

private:
    CURLM* multi_;
    CURL* easy_;
};

}  // namespace

void TIdHTTP::EasyCleanup::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }

TIdHTTP::TIdHTTP() { InitialiseOnce(); }

std::string TIdHTTP::HostUrl() const {
    if (host_.empty())
        throw EIdException("A host is required");
    // The host goes into a URL: only what a name, an address and a port are made of.
    const bool plain = std::all_of(host_.begin(), host_.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
               c == '[' || c == ']';
    });
    if (!plain)
        throw EIdException("Invalid host: " + host_);
    return "http://" + host_;
}

void TIdHTTP::Connect(int32_t timeout) {
    Disconnect();
    const std::string url = HostUrl() + "/";
    char detail[CURL_ERROR_SIZE] = {};
    std::unique_ptr<void, EasyCleanup> easy(NewEasy());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
    if (timeout > 0)
        curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
    const CURLcode result = curl_easy_perform(easy.get());
    // The error buffer is a local array while the handle lives on in connection_, so libcurl must
    // not keep pointing at it.
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr);
    if (result != CURLE_OK)
        Fail(result, detail, url);
    // The handle is kept only after success; on failure it is cleaned up when Fail throws.
    connection_ = std::move(easy);
}

void TIdHTTP::Disconnect() { connection_.reset(); }

bool TIdHTTP::Connected() const {
    if (!connection_)
        return false;
    curl_socket_t socket = CURL_SOCKET_BAD;
    return curl_easy_getinfo(connection_.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
           socket != CURL_SOCKET_BAD;
}

std::string TIdHTTP::Get(const std::string& url) {
    const std::string target = !url.empty() && url[0] == '/' ? HostUrl() + url : url;
    Response response;
    char detail[CURL_ERROR_SIZE] = {};
    // Declared after detail and response, so the handle is cleaned up before the buffers its
    // options point to go away.
    const std::unique_ptr<void, EasyCleanup> handle(NewEasy());
    CURL* easy = handle.get();
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &response);

    CURLcode result = CURLE_OK;
    {
        Multi multi(easy);
        const auto timeout = std::chrono::milliseconds(readTimeout_ > 0 ? readTimeout_ : kDefaultReadTimeoutMs);
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
                throw EIdException("HTTP library failure (" + target + ")");
            if (running == 0)
                break;
            // With the default 60000 ms and the last activity 59500 ms ago, left is 500 and the
            // poll waits at most 500 ms. lastActivity starts when response is made, so name
            // look-up and connecting count against the same limit until OnConnected resets it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(response.lastActivity + timeout - Clock::now());
            if (left.count() <= 0)
                throw EIdReadTimeout("Read timed out (" + target + ")");
            const int wait = static_cast<int>(std::min<long long>(left.count(), kLongestWaitMs));
            curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                result = message->data.result;
    }
    if (result != CURLE_OK)
        Fail(result, detail, target);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 3xx answer returns its body like a 2xx one.
    if (status >= 400)
        throw EIdHTTPProtocolException(static_cast<int32_t>(status), response.statusLine);
    return response.body;
}
