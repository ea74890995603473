#pragma once

// The picture a camera hands out for "image?": what its encoder produced, then a trailer that
// tells who sent it and what it shows. The trailer is laid out as the camera's model and firmware
// lay it out; every byte not named here is 0.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/fakecam/register_store.h"

namespace fakecam {

using ImageBytes = std::vector<std::uint8_t>;

struct ImageRectangle {
    std::uint16_t x0 = 0;
    std::uint16_t y0 = 0;
    std::uint16_t x1 = 0;
    std::uint16_t y1 = 0;
};

struct CameraImage {
    enum class Codec : std::uint8_t { kJpeg, kH264 };

    Codec codec = Codec::kJpeg;
    // JPEG: two bytes that the receiver replaces, then the scan data. H.264: slice data.
    ImageBytes data;
    // Byte 0 bit 0: the camera has restarted since it was last told otherwise.
    bool restarted = false;
    // Unset: the image rectangle, quality and resolution that the camera's registers hold
    // (page 3 registers 103..106 as edges, 107, and 108 = 0 for full size).
    std::optional<ImageRectangle> rectangle;
    std::optional<std::uint8_t> quality;
    std::optional<bool> fullSize;
    bool keyFrame = true;
    // Multi-sensor cameras: bits 0-1 the sensor, bit 3 a flag.
    std::uint8_t sensorByte = 0;
    // Unset: 93 bytes for H.264, 96 for JPEG. Shorter trailers cut the fields off; 0 sends none, so
    // the transfer ends with an empty block.
    std::optional<std::size_t> trailerLength;
};

inline constexpr std::size_t kH264TrailerLength = 93;
inline constexpr std::size_t kJpegTrailerLength = 96;

// The bytes of the answer: the data, padded with zeros to whole blocks, then the trailer as the
// transfer's short last block.
ImageBytes ImageAnswer(const CameraImage& image, const RegisterStore& registers, const std::array<std::uint8_t, 6>& mac,
                       std::size_t blockSize);

}  // namespace fakecam
