/*
 * Identifies the connected camera through its identity registers and refreshes the per-camera
 * values that later requests reuse. IdentifyCamera reads the model in text mode and switches to
 * binary mode when that read throws. It then chooses the transfer block size, reads firmware and
 * hardware fields into camera_, and caches the sensor, image, quality and lighting values.
 * ReadSensorInfo fills the sensor and BW windows, with a fallback for each field. GetVersion and
 * GetModel throw until an identification has stored a nonzero version.
 */
#include "camera/identification.h"

#include "camera/capability_tables.h"
#include "camera/firmware_versions.h"
#include "camera/model_families.h"
#include "camera/registers.h"
#include "network/network_errors.h"

namespace {

constexpr uint32_t kPresetModel = camera_models::kModel4020;
constexpr uint32_t kPresetVersion = 63333;

}  // namespace

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x06 becomes 0x60.
uint8_t ReverseBits(uint8_t byte) {
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        if (byte & (1u << i))
            result = static_cast<uint8_t>(result | (0x80u >> i));
    }
    return result;
}

void KR4020ClientInherit1::Camera::Clear() {
    model = version = register118 = register120 = register121 = miniCamera = 0;
}

KR4020ClientInherit1::KR4020ClientInherit1(int32_t ownerTag) : KR4020ClientBase(ownerTag, 4) {}

KR4020ClientInherit1::~KR4020ClientInherit1() = default;

uint32_t KR4020ClientInherit1::GetVersion() const {
    // A version of 0 is the state before identification, and GetModel checks the version as well,
    // so both throw until then.
    if (camera_.version == 0)
        throw EKRCameraUnknown("Version of camera is unknown");
    return camera_.version;
}

uint32_t KR4020ClientInherit1::GetModel() const {
    if (camera_.version == 0)
        throw EKRCameraUnknown("type of camera is unknown");
    return camera_.model;
}

uint32_t KR4020ClientInherit1::SensorBit(int32_t sensorIndex) {
    // Indices 0 to 3 map to 1, 2, 4 and 8.
    if (sensorIndex < 0 || sensorIndex > 3)
        throw EKRParameterUnknown("number of sensor unknown");
    return 1u << sensorIndex;
}

bool KR4020ClientInherit1::IsMultiSensor() const { return camera_models::IsMultiSensor(camera_.model); }

KR4020ClientInherit1::Camera KR4020ClientInherit1::IdentifyCamera() {
    // With a nonzero preset version, GetVersion and GetModel answer while identification runs. The
    // preset model and version are also what before holds for the comparison further down.
    camera_.model = kPresetModel;
    camera_.version = kPresetVersion;
    const Camera before = camera_;

    SetBinaryMode(false);
    ApplyBlockSize(1450);

    try {
        SetPage(camera_registers::kIdentityPage);
        camera_.model = GetRegister(camera_registers::kModelRegister);
        // In text mode a model 4070 also reports 4080 in register 122.
        if (camera_.model == camera_models::kModel4080 && GetRegister(98) == camera_models::kModel4070)
            camera_.model = camera_models::kModel4070;
    } catch (const GIdException&) {
        SetBinaryMode(true);
    }
    if (IsBinaryMode()) {
        SetPage(camera_registers::kIdentityPage);
        camera_.model = GetRegister(camera_registers::kModelRegister);
    }

    SetPage(0);
    // Page 0 register 6 picks the block size: 2904 when it reads 725, otherwise 1450.
    ApplyBlockSize(GetRegister(6) == 725 ? 2904 : 1450);

    if (!camera_models::IsIn(camera_models::kKnownModels, camera_.model)) {
        // An unlisted model becomes kFallbackModel, so later table lookups see a listed one.
        camera_.model = camera_models::kFallbackModel;
    }

    SetPage(camera_registers::kIdentityPage);
    camera_.version = GetRegister(camera_registers::kFirmwareVersionRegister);
    camera_.miniCamera = GetRegister(26) == 43690 ? 1 : 0;
    camera_.register66Flag = GetRegister(66) == 222 ? 1 : 0;
    // Zero whenever register66Flag is set; otherwise bit 1 of register 80.
    camera_.register80Flag = camera_.register66Flag == 1 ? 0 : ((GetRegister(80) & 2) != 0 ? 1 : 0);
    // Firmware that reports version 0 is older than the version register.
    if (camera_.version == 0)
        camera_.version = camera_models::AssumedVersion(camera_.model);
    if (camera_.version >= firmware::kRegister118)
        camera_.register118 = GetRegister(camera_registers::kRegister118);
    if (camera_models::ReportsHardwareVersion(camera_.model, camera_.version)) {
        camera_.register120 = GetRegister(camera_registers::kProcRegister);
        camera_.register121 = GetRegister(camera_registers::kNetRegister);
    } else {
        // Zeroed so that hardware values from an earlier camera neither stay in camera_ nor hide a
        // difference in the comparison below.
        camera_.register120 = 0;
        camera_.register121 = 0;
    }

    // before holds the preset model and version, so any other camera counts as changed.
    // register120 and register121 are compared with the values from the previous identification.
    if (camera_.model != before.model || camera_.version != before.version ||
        camera_.register120 != before.register120 || camera_.register121 != before.register121) {
        OnCameraChanged();
    }

    // Multi-sensor cameras skip these caches. imageWidth_, imageHeight_, quality_ and resolution_
    // feed the JPEG header that PrepareRequest prepares for single-sensor cameras.
    if (!IsMultiSensor()) {
        ReadSensorInfo();
        if (Available::IsAvailable(cpIMAGE_WIDTH, camera_)) {
            imageWidth_ = GetImageWidth();
            imageHeight_ = GetImageHeight();
        }
        if (Available::IsAvailable(cpQUALITY, camera_))
            quality_ = GetQuality();
        if (Available::IsAvailable(cpRESOLUTION, camera_))
            resolution_ = GetResolution();
    }

    // A camera that raises EKRParameterUnknown counts as 0, and a 0 is replaced by 50, which is
    // also written to the camera.
    int32_t lighting = 0;
    try {
        lighting = GetLighting();
    } catch (const EKRParameterUnknown&) {
        lighting = 0;
    }
    lighting_ = lighting;
    if (lighting_ == 0) {
        lighting_ = 50;
        SetLighting(50);
    }

    if (camera_.version >= firmware::kPackedParameters) {
        SetPackedAmount(200);
        SetPackedCode(3);
    }
    return camera_;
}

// On EKRNotSupported, left and top fall back to 0, and width and height to the model's maximum
// sensor size. The four BW reads share one try, so one failure zeroes all four, including values
// already read.
void KR4020ClientInherit1::ReadSensorInfo() {
    try {
        sensorLeft_ = GetSensorWindowLeft();
    } catch (const EKRNotSupported&) {
        sensorLeft_ = 0;
    }
    try {
        sensorTop_ = GetSensorWindowTop();
    } catch (const EKRNotSupported&) {
        sensorTop_ = 0;
    }
    try {
        sensorWidth_ = GetSensorWindowWidth();
    } catch (const EKRNotSupported&) {
        sensorWidth_ = static_cast<int32_t>(SensorSizeMax::Width(camera_));
    }
    try {
        sensorHeight_ = GetSensorWindowHeight();
    } catch (const EKRNotSupported&) {
        sensorHeight_ = static_cast<int32_t>(SensorSizeMax::Height(camera_));
    }
    try {
        bwLeft_ = GetBwWindowLeft();
        bwTop_ = GetBwWindowTop();
        bwWidth_ = GetBwWindowWidth();
        bwHeight_ = GetBwWindowHeight();
    } catch (const EKRNotSupported&) {
        bwLeft_ = bwTop_ = bwWidth_ = bwHeight_ = 0;
    }
}

// The block size belongs to the camera last identified and goes to every pool client.
void KR4020ClientInherit1::ApplyBlockSize(int32_t blockSize) {
    // OnTransferStart compares each transfer's pool client against blockSize_ and resets the
    // client to it.
    blockSize_ = blockSize;
    pool_->SetBlockSize(blockSize);
}
