#pragma once

#include <cstdint>
#include <vector>

#include "camera/jpeg_header.h"
#include "foundation/memory_stream.h"

namespace camera_test {

// Natural-order index of the i-th zigzag coefficient, walked along the anti-diagonals, so the
// tests do not lean on the table of the code under test.
inline std::vector<int> ZigzagOrder() {
    std::vector<int> order;
    for (int s = 0; s < 15; ++s) {
        const int low = s < 8 ? 0 : s - 7;
        const int high = s < 8 ? s : 7;
        if (s % 2 == 0)
            for (int r = high; r >= low; --r)
                order.push_back(r * 8 + (s - r));
        else
            for (int r = low; r <= high; ++r)
                order.push_back(r * 8 + (s - r));
    }
    return order;
}

// The bytes WriteHeader puts into a stream: the current header, or nothing.
inline std::vector<uint8_t> CurrentHeader(const KR4020CalculateQuality& quality) {
    GMemoryStream stream;
    quality.WriteHeader(stream);
    return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

}  // namespace camera_test
