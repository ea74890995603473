/*
 * Builds exceptions whose message is copied into the fixed buffer; a constructor without text
 * leaves that buffer empty.
 */
#include "foundation/exceptions.h"

#include <algorithm>
#include <cstring>

GException::GException(int32_t code, uint8_t flag) : flag_(flag), code_(code) {}

GException::GException(std::string_view message) { SetText(message); }

GException::GException(int32_t code, std::string_view message, uint8_t flag) : flag_(flag), code_(code) {
    SetText(message);
}

void GException::SetText(std::string_view message) {
    // Longer text is cut at 254 characters, leaving room for the terminator.
    const std::size_t n = std::min(message.size(), kMaxText);
    std::memcpy(text_, message.data(), n);
    text_[n] = '\0';
}
