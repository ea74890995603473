/*
 * Formats numbers into pooled strings by running snprintf into a 16-byte stack buffer and copying
 * back the characters it wrote. The radix only chooses the format: octal, lower-case hexadecimal,
 * or decimal for every other radix.
 */
#include "foundation/pool_allocator.h"

#include <cstdio>

namespace {

gstring_static Formatted(const char* format, uint32_t value) {
    char text[16];
    // Sixteen bytes hold any 32-bit value in these formats, so n is the whole length of the text.
    const int n = std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    return gstring_static(text, static_cast<std::size_t>(n));
}

const char* FormatFor(int radix) {
    switch (radix) {
    case 8: return "%o";
    case 16: return "%x";
    default: return "%u";
    }
}

}  // namespace

gstring_static NumberToText(uint32_t value, int radix) { return Formatted(FormatFor(radix), value); }

gstring_static NumberToText(uint8_t value, int radix) { return Formatted(FormatFor(radix), value); }

gstring_static IntToDecimalText(int32_t value) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return gstring_static(text, static_cast<std::size_t>(n));
}
