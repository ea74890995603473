#pragma once

// The picture a camera takes by itself: colour bars over a grey ramp, as its JPEG encoder sends it
// (baseline, Y sampled 2 x 1, the standard Huffman tables, a restart marker every 16 MCUs), at the
// size and quality its registers hold. The receiver puts its own header in front of the data.

#include <cstdint>

#include "tests/fakecam/camera_image.h"
#include "tests/fakecam/register_store.h"

namespace fakecam {

struct PictureSize {
    int width = 0;
    int height = 0;
};

// The size of the picture the camera sends: the rectangle, halved unless register 108 asks for
// full size; cameras of models 4060, 4070 and 4080 always send the rectangle whole.
PictureSize PictureSizeOf(const RegisterStore& registers);

// The camera's picture with its rectangle, quality and size flag, ready for ImageAnswer.
CameraImage OwnPicture(const RegisterStore& registers);

}  // namespace fakecam
