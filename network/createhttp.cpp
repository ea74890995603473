/*
 * Hands out the component-based HTTP client as a caller-owned HttpClient.
 */
#include "network/createhttp.h"

#include "network/httpclientreal.h"

std::unique_ptr<HttpClient> CreateHttpClient() { return std::make_unique<HttpClientReal>(); }
