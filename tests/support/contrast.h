#pragma once

// Contrast of two colours as the accessibility guidelines measure it: the ratio of their
// relative luminances, each plus 0.05, from 1 (the same) to 21 (black on white).

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace contrast {

struct Colour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const Colour&) const = default;
};

inline double Linear(uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

inline double Luminance(Colour c) {
    return 0.2126 * Linear(c.red) + 0.7152 * Linear(c.green) + 0.0722 * Linear(c.blue);
}

inline double Ratio(Colour a, Colour b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The readable minimum for ordinary text.
constexpr double kReadable = 4.5;

}  // namespace contrast
