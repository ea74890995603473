#pragma once

#include <bitset>
#include <cstdint>
#include <map>

#include "camera/identification.h"

// Orders a map descending, so that its lower bound for v is the greatest key not above v.
template <typename Key>
struct CompareInvert {
    bool operator()(const Key& a, const Key& b) const { return b < a; }
};

// Which parameters a camera has, by model, firmware version and page-3 register 118.
class KR4020ClientInherit1::Available final {
public:
    using Row = std::bitset<kCameraParameterCount>;

    static bool IsAvailable(CAMERA_PARAMETER parameter, const Camera& camera);

private:
    Available();
    static const Available& Instance();

    std::map<uint32_t, Row> models_;
    std::map<uint32_t, Row, CompareInvert<uint32_t>> versions_;
    std::map<uint32_t, Row, CompareInvert<uint32_t>> register118_;
};

// Fixed 50 Hz and 60 Hz values of the lighting registers (page 3), by model.
class KR4020ClientInherit1::LightingConformity final {
public:
    using Row = std::map<uint8_t, uint32_t>;

    // The register -> value entries of one lighting index (0 = 50 Hz, 1 = 60 Hz) and model;
    // empty when there are none.
    static const Row& Entries(int32_t lightingIndex, uint32_t model);
};

// Coefficients from which the lighting registers follow the window width, by model.
class KR4020ClientInherit1::LightingCoefs final {
public:
    struct Pair {
        int32_t numerator;
        int32_t offset;
    };
    using Row = std::map<uint8_t, Pair>;

    static const Row& Entries(int32_t lightingIndex, uint32_t model);
    static bool Has(int32_t lightingIndex, uint32_t model);
    // numerator / (x + offset), rounded half up.
    static int32_t Value(const Pair& pair, int32_t x);
};

// The largest sensor width and height of each model, in pixels.
class KR4020ClientInherit1::SensorSizeMax final {
public:
    // A model without an entry raises EKRCameraUnknown with an empty message.
    static uint32_t Width(const Camera& camera);
    static uint32_t Height(const Camera& camera);
};
