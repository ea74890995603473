#pragma once

#include <memory>

#include "network/httpclient.h"

// A new HTTP client, owned by the caller.
std::unique_ptr<HttpClient> CreateHttpClient();
