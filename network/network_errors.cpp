/*
 * Reads socket errors from errno, builds the exceptions that record it, and holds one file-level
 * WinDllInit whose construction and destruction do nothing.
 */
#include "network/network_errors.h"

#include <cerrno>

int32_t SocketLastError() { return errno; }

GIdEBroadcast::GIdEBroadcast(std::string_view text) : GIdException(text, SocketLastError(), 0) {}

GIdEClosedGracefully::GIdEClosedGracefully() : GIdException("closed gracefully", SocketLastError(), 0) {}

GIdBase::WinDllInit::WinDllInit() = default;

GIdBase::WinDllInit::~WinDllInit() = default;

namespace {

const GIdBase::WinDllInit socket_service;

}  // namespace
