/*
 * Holds the image-size and JPEG-quality state that an image request needs. OnCameraChanged must
 * run once a camera is identified: it gives the firmware version to the quality object, fixes the
 * qualities on older firmware, and fills the largest image size from the model table, clamped to
 * the sensor window. The quality accessors use page-3 registers on multi-sensor cameras and the
 * quality object otherwise. The width and height setters overwrite the same limits that
 * OnCameraChanged fills.
 */
#include "camera/image_geometry.h"

#include <algorithm>
#include <array>

#include "camera/capability_tables.h"
#include "camera/firmware_versions.h"

namespace {

// Register page that holds the three quality registers; it is selected before each register
// access.
constexpr int32_t kQualityPage = 3;
constexpr uint8_t kQualityFullRegister = 237;
constexpr uint8_t kQualityHalfRegister = 238;
constexpr uint8_t kQualityZoomRegister = 239;

constexpr int32_t kMinWidth = 320;
constexpr int32_t kMinHeight = 240;

// Qualities that old firmware uses and never changes.
constexpr int32_t kOldQualityFull = 3;
constexpr int32_t kOldQualityHalf = 5;
constexpr int32_t kOldQualityZoom = 5;

struct ModelSize {
    uint32_t model;
    int32_t width;
    int32_t height;
};

// The largest image of each model; 4060, 4070 and 4080 have none.
constexpr std::array kMaxImageSize = {
    ModelSize{4010, 1280, 1024}, ModelSize{4110, 1280, 1024}, ModelSize{4020, 1520, 1144},
    ModelSize{4030, 1600, 1200}, ModelSize{4130, 1600, 1200}, ModelSize{4040, 1920, 1200},
    ModelSize{4140, 1920, 1200}, ModelSize{4050, 2560, 1600}, ModelSize{4150, 2560, 1600},
};

}  // namespace

KR4020Calculate::KR4020Calculate(int32_t ownerTag)
    : KR4020ClientInherit1(ownerTag), qualityObject_(std::make_unique<Quality>()) {}

KR4020Calculate::~KR4020Calculate() = default;

void KR4020Calculate::OnCameraChanged() {
    KR4020ClientInherit1::OnCameraChanged();
    // SetVersion picks the factor row and clears cached headers. It runs before the fixed
    // qualities below because SetQuality rejects any level the row lacks.
    qualityObject_->SetVersion(camera_.version);
    if (GetVersion() < firmware::kAdjustableQuality) {
        qualityObject_->SetQuality(imFULL, kOldQualityFull);
        qualityObject_->SetQuality(imHALF, kOldQualityHalf);
        qualityObject_->SetQuality(imZOOM, kOldQualityZoom);
    }
    // Only an unset limit is taken from the table, so a width or height set through SetWidth or
    // SetHeight survives a camera change; a model missing from the table leaves it zero.
    if (maxWidth_ == 0 || maxHeight_ == 0) {
        const auto row = std::find_if(kMaxImageSize.begin(), kMaxImageSize.end(),
                                      [&](const ModelSize& m) { return m.model == camera_.model; });
        if (row != kMaxImageSize.end()) {
            maxWidth_ = row->width;
            maxHeight_ = row->height;
        }
    }
    // Either way the limit never exceeds the sensor window: a stored width of 1920 on a 1600-wide
    // window becomes 1600.
    const int32_t windowWidth = GetSensorWindowWidth();
    const int32_t windowHeight = GetSensorWindowHeight();
    maxWidth_ = std::min(maxWidth_, windowWidth);
    maxHeight_ = std::min(maxHeight_, windowHeight);
}

IMAGE_RESOLUTION KR4020Calculate::SetHeaderResolution(IMAGE_RESOLUTION resolution) {
    headerResolution_ = resolution;
    return headerResolution_;
}

void KR4020Calculate::SetQualityOf(IMAGE_RESOLUTION resolution, uint8_t reg, int32_t value) {
    // Clamped first on both paths, so 0 becomes 1 and 30 becomes 21; levels above 21 in the newer
    // factor row cannot be set here.
    value = std::clamp(value, kQualityMin, kQualityMax);
    // Multi-sensor cameras keep quality in their own registers, with no firmware check.
    if (IsMultiSensor()) {
        SetPage(kQualityPage);
        SetRegister(reg, static_cast<uint32_t>(value));
        return;
    }
    if (GetVersion() < firmware::kAdjustableQuality)
        throw EKRNotSupported("Version of camera is not supported this operation");
    qualityObject_->SetQuality(resolution, value);
}

int32_t KR4020Calculate::GetQualityOf(IMAGE_RESOLUTION resolution, uint8_t reg) {
    // The page is selected before each read, as before each write.
    if (IsMultiSensor()) {
        SetPage(kQualityPage);
        return static_cast<int32_t>(GetRegister(reg));
    }
    return qualityObject_->GetQuality(resolution);
}

void KR4020Calculate::SetQualityFull(int32_t value) { SetQualityOf(imFULL, kQualityFullRegister, value); }
int32_t KR4020Calculate::GetQualityFull() { return GetQualityOf(imFULL, kQualityFullRegister); }
void KR4020Calculate::SetQualityHalf(int32_t value) { SetQualityOf(imHALF, kQualityHalfRegister, value); }
int32_t KR4020Calculate::GetQualityHalf() { return GetQualityOf(imHALF, kQualityHalfRegister); }
void KR4020Calculate::SetQualityZoom(int32_t value) { SetQualityOf(imZOOM, kQualityZoomRegister, value); }
int32_t KR4020Calculate::GetQualityZoom() { return GetQualityOf(imZOOM, kQualityZoomRegister); }

void KR4020Calculate::SetWidth(int32_t value) {
    // Compared in 64 bits so that the sensor maximum is not narrowed to int32_t whatever its
    // integer type; the accepted value becomes the limit GetWidth returns.
    if (value < kMinWidth || int64_t{value} > int64_t{SensorSizeMax::Width(camera_)})
        throw EKRParameterOutOfRange("cpWIDTH out of range");
    maxWidth_ = value;
}

void KR4020Calculate::SetHeight(int32_t value) {
    if (value < kMinHeight || int64_t{value} > int64_t{SensorSizeMax::Height(camera_)})
        throw EKRParameterOutOfRange("cpHEIGHT out of range");
    maxHeight_ = value;
}
