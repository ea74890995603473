#pragma once

#include <cstdint>
#include <memory>

#include "camera/identification.h"
#include "camera/jpeg_header.h"
#include "foundation/pool_allocator.h"

// Third layer of the camera client: what an image request needs besides the transfer itself,
// the JPEG quality and header object, the request's base name, the largest image per model, and
// the image parameters.
class KR4020Calculate : public KR4020ClientInherit1 {
public:
    using Quality = KR4020CalculateQuality;

    static constexpr int32_t kQualityMin = 1;
    static constexpr int32_t kQualityMax = 21;

    explicit KR4020Calculate(int32_t ownerTag);
    ~KR4020Calculate() override;

    void OnCameraChanged() override;

    IMAGE_RESOLUTION SetHeaderResolution(IMAGE_RESOLUTION resolution);
    IMAGE_RESOLUTION GetHeaderResolution() const { return headerResolution_; }

    // The time source of the capture stamps in the headers (the local system time by default).
    void SetClock(Quality::Clock clock) { qualityObject_->SetClock(std::move(clock)); }
    Quality& GetQualityObject() { return *qualityObject_; }
    const gstring_static& RequestBaseName() const { return requestBase_; }

    void SetQualityFull(int32_t value);
    int32_t GetQualityFull();
    void SetQualityHalf(int32_t value);
    int32_t GetQualityHalf();
    void SetQualityZoom(int32_t value);
    int32_t GetQualityZoom();
    void SetStoredValue(int32_t value) { storedValue_ = value; }
    int32_t GetStoredValue() { return storedValue_; }
    void SetStoredFlag(int32_t value) { storedFlag_ = value != 0; }
    int32_t GetStoredFlag() { return storedFlag_ ? 1 : 0; }
    void SetWidth(int32_t value);
    int32_t GetWidth() { return maxWidth_; }
    void SetHeight(int32_t value);
    int32_t GetHeight() { return maxHeight_; }

protected:
    int32_t maxWidth_ = 0;
    int32_t maxHeight_ = 0;
    std::unique_ptr<Quality> qualityObject_;
    gstring_static requestBase_{"image"};
    IMAGE_RESOLUTION headerResolution_ = imFULL;
    int32_t storedValue_ = 0;
    bool storedFlag_ = false;

private:
    void SetQualityOf(IMAGE_RESOLUTION resolution, uint8_t reg, int32_t value);
    int32_t GetQualityOf(IMAGE_RESOLUTION resolution, uint8_t reg);
};
