/*
 * Splits a colour into red, green and blue bytes, the two system colours mapped to fixed greys.
 */
#include "platform/ui/graphics.h"

Rgb ColorToRgb(TColor color) {
    switch (color) {
    case clWindow: return {255, 255, 255};
    case clBtnFace: return {240, 240, 240};
    default: break;
    }
    // The low byte is red: clBlue, 0xFF0000, gives blue 255 and red 0.
    const auto value = static_cast<uint32_t>(color);
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
            static_cast<uint8_t>((value >> 16) & 0xFF)};
}
