/*
 * Builds the bytes a fake camera sends for an image request: the encoded data, zero-padded to
 * whole transfer blocks, then a trailer of fields at fixed offsets. ImageAnswer fills any
 * rectangle, quality or size field the CameraImage leaves unset from page 3 registers. It then
 * writes them where the model register says: model 4060 writes only the rectangle at 12, models
 * 4070 and 4080 write sensor byte, quality and rectangle at 12..21, and every other model writes
 * flags, quality and rectangle from 80. Writes past the trailer's end are dropped, so a shortened
 * trailer simply loses fields.
 */
#include "tests/fakecam/camera_image.h"

#include <algorithm>

#include "tests/fakecam/model_preset.h"

namespace fakecam {
namespace {

// Offsets into the trailer; kRectangle4060At and kSensorAt share 12 because any one model uses
// only one of the two layouts.
constexpr std::size_t kMacAt = 6;
constexpr std::size_t kRectangle4060At = 12;
constexpr std::size_t kSensorAt = 12;
constexpr std::size_t kMultiQualityAt = 13;
constexpr std::size_t kMultiRectangleAt = 14;
constexpr std::size_t kFlagsAt = 80;
constexpr std::size_t kQualityAt = 81;
constexpr std::size_t kRectangleAt = 82;
constexpr std::size_t kKeyFrameAt = 92;
constexpr std::uint8_t kFullSizeFlag = 4;

// Out-of-range offsets are ignored, which lets a trailerLength of 0 or a short trailer cut fields
// off without error.
void Put(ImageBytes& trailer, std::size_t at, std::uint8_t value) {
    if (at < trailer.size())
        trailer[at] = value;
}

// Big-endian: 1600 = 0x0640 is stored as 0x06 then 0x40.
void Put16(ImageBytes& trailer, std::size_t at, std::uint16_t value) {
    Put(trailer, at, static_cast<std::uint8_t>(value >> 8));
    Put(trailer, at + 1, static_cast<std::uint8_t>(value));
}

// The four edges take two bytes each, filling at..at+7 in the order x0, y0, x1, y1.
void PutRectangle(ImageBytes& trailer, std::size_t at, const ImageRectangle& r) {
    Put16(trailer, at, r.x0);
    Put16(trailer, at + 2, r.y0);
    Put16(trailer, at + 4, r.x1);
    Put16(trailer, at + 6, r.y1);
}

}  // namespace

ImageBytes ImageAnswer(const CameraImage& image, const RegisterStore& registers, const std::array<std::uint8_t, 6>& mac,
                       std::size_t blockSize) {
    const std::uint16_t model = registers.Get(kIdentityPage, kModelRegister);
    const ImageRectangle rectangle = image.rectangle.value_or(
        ImageRectangle{registers.Get(3, 103), registers.Get(3, 104), registers.Get(3, 105), registers.Get(3, 106)});
    const std::uint8_t quality = image.quality.value_or(static_cast<std::uint8_t>(registers.Get(3, 107)));
    // Full size when register 108 holds 0, any other value means half size.
    const bool fullSize = image.fullSize.value_or(registers.Get(3, 108) == 0);

    const bool h264 = image.codec == CameraImage::Codec::kH264;
    ImageBytes trailer(image.trailerLength.value_or(h264 ? kH264TrailerLength : kJpegTrailerLength), 0);
    Put(trailer, 0, image.restarted ? 1 : 0);
    for (std::size_t i = 0; i < mac.size(); ++i)
        Put(trailer, kMacAt + i, mac[i]);
    if (model == 4060) {
        PutRectangle(trailer, kRectangle4060At, rectangle);
    } else if (model == 4070 || model == 4080) {
        Put(trailer, kSensorAt, image.sensorByte);
        Put(trailer, kMultiQualityAt, quality);
        PutRectangle(trailer, kMultiRectangleAt, rectangle);
    } else {
        Put(trailer, kFlagsAt, fullSize ? kFullSizeFlag : 0);
        Put(trailer, kQualityAt, quality);
        PutRectangle(trailer, kRectangleAt, rectangle);
    }
    // The key-frame byte at 92 is the last byte of a default 93-byte H.264 trailer; JPEG trailers
    // leave it 0.
    if (h264)
        Put(trailer, kKeyFrameAt, image.keyFrame ? 1 : 0);

    ImageBytes answer;
    // Room for the data, at most one block of padding and the trailer, so the inserts never
    // reallocate.
    answer.reserve(image.data.size() + blockSize + trailer.size());
    answer.insert(answer.end(), image.data.begin(), image.data.end());
    // With blockSize 512, 1000 data bytes grow to 1024 with 24 zeros, 1024 stays as is, and
    // blockSize 0 turns padding off.
    if (blockSize > 0 && answer.size() % blockSize != 0)
        answer.resize((answer.size() / blockSize + 1) * blockSize, 0);
    answer.insert(answer.end(), trailer.begin(), trailer.end());
    return answer;
}

}  // namespace fakecam
