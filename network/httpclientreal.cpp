/*
 * Forwards each HttpClient call to the TIdHTTP member, and turns null host and URL pointers into
 * empty strings before they reach it.
 */
#include "network/httpclientreal.h"

void HttpClientReal::SetHost(const char* host) { http_.SetHost(host ? host : ""); }

void HttpClientReal::SetReadTimeout(int32_t ms) { http_.SetReadTimeout(ms); }

void HttpClientReal::Connect(int32_t timeout) { http_.Connect(timeout); }

void HttpClientReal::Disconnect() { http_.Disconnect(); }

bool HttpClientReal::Connected() { return http_.Connected(); }

std::string HttpClientReal::Get(const char* url) { return http_.Get(url ? url : ""); }
