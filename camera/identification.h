/*
 * Declares the typed camera parameters and the client layer that identifies a camera and reads and
 * writes those parameters through register pages. CAMERA_PARAMETER values key the capability table
 * and the parameter table of the derived client. KR4020ClientInherit1 holds the Camera record that
 * IdentifyCamera fills, together with the cached sensor, window, image, quality and lighting
 * values that later requests reuse. IdentifyCamera has to run before GetVersion and GetModel,
 * which throw while no version is known.
 */
#pragma once

#include <array>
#include <cstdint>

#include "camera/register_transport.h"

// The typed camera parameters; the key of the capability table and of the parameter table.
enum CAMERA_PARAMETER : int8_t {
    // The values run from 0 to 71 without gaps and fit the int8_t base; kCameraParameterCount has
    // to stay one past the last value.
    cpSIGNED_LEVEL = 0,
    cpAUTO_EXPOSITION = 1,
    cpPERCENT_LEVEL = 2,
    cpSTEP_LEVEL = 3,
    cpOFFSET_A = 4,
    cpOFFSET_B = 5,
    cpSELECT_MODE = 6,
    cpLIGHTING = 7,
    cpLOW_LIGHT_MODE = 8,
    cpQUALITY_FULL = 9,
    cpQUALITY_HALF = 10,
    cpQUALITY_ZOOM = 11,
    cpSTORED_VALUE = 12,
    cpROLL = 13,
    cpSWITCH_A = 14,
    cpBYTE_LEVEL_A = 15,
    cpBYTE_LEVEL_B = 16,
    cpPOWER_LEVEL_A = 17,
    cpPOWER_LEVEL_B = 18,
    cpSCALED_LEVEL_A = 19,
    cpSCALED_LEVEL_B = 20,
    cpTHREE_WAY_MODE = 21,
    cpCAPPED_LEVEL = 22,
    cpHALF_STEP_LEVEL = 23,
    cpEXPOSURE_MODE = 24,
    cpEXPOSURE_WINDOW_LEFT = 25,
    cpEXPOSURE_WINDOW_TOP = 26,
    cpEXPOSURE_WINDOW_WIDTH = 27,
    cpEXPOSURE_WINDOW_HEIGHT = 28,
    cpSENSOR_WINDOW_LEFT = 29,
    cpSENSOR_WINDOW_TOP = 30,
    cpSENSOR_WINDOW_WIDTH = 31,
    cpSENSOR_WINDOW_HEIGHT = 32,
    cpBW_WINDOW_LEFT = 33,
    cpBW_WINDOW_TOP = 34,
    cpBW_WINDOW_WIDTH = 35,
    cpBW_WINDOW_HEIGHT = 36,
    cpIMAGE_LEFT = 37,
    cpIMAGE_TOP = 38,
    // IdentifyCamera caches the image width and height only when the capability table lists this
    // parameter for the camera.
    cpIMAGE_WIDTH = 39,
    cpIMAGE_HEIGHT = 40,
    cpQUALITY = 41,
    // PrepareRequest accepts only imFULL and imHALF as the cached value and throws
    // EKRCameraUnknown for any other.
    cpRESOLUTION = 42,
    cpSTORED_FLAG = 43,
    // In the parameter table, the getter for this value is GetBlockSizeParameter.
    cpBLOCK_SIZE = 44,
    cpMD_BIT0 = 45,
    cpMD_BIT1 = 46,
    cpMD_BYTE_A = 47,
    cpMD_BYTE_B = 48,
    cpMD_ZONE_SIZE = 49,
    cpMD_BYTE_C = 50,
    // Through the parameter table, the setter ignores its int argument and writes pendingMask_.
    // The getter returns the first four mask bytes as a little-endian int32.
    cpMD_MASK = 51,
    cpMD_DETAIL = 52,
    cpSENSOR_NUMBER = 53,
    cpSENSOR_FLAG_A = 54,
    cpSENSOR_FLAG_B = 55,
    cpSENSOR_FLAG_C = 56,
    cpSENSOR_FLAG_D = 57,
    // Only a getter is registered for this value and for cpMINI_BITS45, so SetParameter throws
    // EKRParameterUnknown for both.
    cpTRAILER_FLAG = 58,
    cpSWITCH_B = 59,
    cpWIDTH = 60,
    cpHEIGHT = 61,
    cpLIGHTING_SCALE = 62,
    cpPACKED_AMOUNT = 63,
    cpPACKED_CODE = 64,
    // These values follow the table order, not the bit numbers in their names.
    cpMINI_BIT0 = 65,
    cpMINI_BIT7 = 66,
    cpMINI_BIT1 = 67,
    cpMINI_BIT4 = 68,
    cpMINI_BIT5 = 69,
    cpMINI_BITS45 = 70,
    // kParameterRows has no row for this value, so FindRow returns null and both SetParameter and
    // GetParameter throw EKRParameterUnknown.
    cpH264_EXTRA = 71,
};

// Number of CAMERA_PARAMETER values, one past cpH264_EXTRA.
inline constexpr int kCameraParameterCount = 72;

// Bit i of the result is bit 7 - i of the argument (the camera stores the motion mask mirrored).
uint8_t ReverseBits(uint8_t byte);

// Second layer of the camera client: the identity of the camera last identified, the
// per-camera values the parameters keep, and the typed parameters themselves.
class KR4020ClientInherit1 : public KR4020ClientBase {
public:
    // The camera identity record, copied whole by the camera list.
    struct Camera {
        // IdentifyCamera replaces any model missing from the known list with kFallbackModel.
        uint32_t model = 0;
        // 0 until identification; GetVersion and GetModel throw while it is 0. Version 0 read from
        // the camera is replaced by the model's assumed version.
        uint32_t version = 0;
        // Read only from firmware at or above kRegister118.
        uint32_t register118 = 0;
        // Zero unless the model and version report hardware versions; this field and register121
        // take part in IdentifyCamera's change check.
        uint32_t register120 = 0;  // "Proc"
        uint32_t register121 = 0;  // "Net"
        // 1 or 0, set from a fixed value in register 26 of the identity page.
        uint32_t miniCamera = 0;
        // 0 whenever register66Flag is 1; otherwise bit 1 of register 80.
        uint32_t register80Flag = 0;
        uint32_t register66Flag = 0;

        Camera() = default;
        // The other six fields stay 0.
        Camera(uint32_t modelCode, uint32_t firmwareVersion) : model(modelCode), version(firmwareVersion) {}
        // Clears the first six fields; the two register flags stay.
        void Clear();
        // Compares all eight fields, so two records that differ only in the flags that Clear keeps
        // are unequal.
        bool operator==(const Camera&) const = default;
    };

    // Capability and calibration tables (capability_tables.h).
    class Available;
    class LightingConformity;
    class LightingCoefs;
    class SensorSizeMax;

    using MaskBytes = std::array<uint8_t, 8>;

    explicit KR4020ClientInherit1(int32_t ownerTag);
    ~KR4020ClientInherit1() override;

    // Returns a copy and, unlike GetVersion and GetModel, never throws, even before
    // identification.
    Camera GetCamera() const { return camera_; }
    uint32_t GetVersion() const;
    uint32_t GetModel() const;
    // Throws EKRParameterUnknown outside 0 to 3, and otherwise returns 1 shifted by the index.
    static uint32_t SensorBit(int32_t sensorIndex);

    // Called after an identification that found another camera than before.
    virtual void OnCameraChanged() {}

    // Needs a working register transport. Returns a copy of camera_ after the caches, the lighting
    // default and the packed settings are updated.
    Camera IdentifyCamera();
    // Called by IdentifyCamera for single-sensor cameras; each window value has its own fallback
    // when the camera raises EKRNotSupported.
    void ReadSensorInfo();

    static int32_t LowLightCap(int32_t lowLightMode);
    void ApplyRollToSensor(bool flag);
    void ClampRegisterProduct();

    static void AlignPosition(int32_t maximum, int32_t positionStep, int32_t sizeStep, int32_t& position,
                              int32_t& size);
    static void AlignSize(int32_t maximum, int32_t positionStep, int32_t sizeStep, int32_t& position, int32_t& size);

    void WriteSensorLeft(int32_t value);
    void WriteSensorTop(int32_t value);
    void WriteSensorWidth(int32_t value);
    void WriteSensorHeight(int32_t value);
    void WriteBwLeft(int32_t value);
    void WriteBwTop(int32_t value);
    void WriteBwWidth(int32_t value);
    void WriteBwHeight(int32_t value);
    void WriteImageLeft(int32_t value);
    void WriteImageTop(int32_t value);
    void WriteImageWidth(int32_t value);
    void WriteImageHeight(int32_t value);

    // First group.
    void SetSignedLevel(int32_t value);
    int32_t GetSignedLevel();
    void SetAutoExposition(int32_t value);
    int32_t GetAutoExposition();
    void SetPercentLevel(int32_t value);
    int32_t GetPercentLevel();
    void SetStepLevel(int32_t value);
    int32_t GetStepLevel();
    void SetOffsetA(int32_t value);
    int32_t GetOffsetA();
    void SetOffsetB(int32_t value);
    int32_t GetOffsetB();
    void SetSelectMode(int32_t value);
    int32_t GetSelectMode();
    void SetLighting(int32_t value);
    int32_t GetLighting();
    void SetLowLightMode(int32_t value);
    int32_t GetLowLightMode();
    void SetRoll(int32_t value);
    int32_t GetRoll();
    void SetSwitchA(int32_t value);
    int32_t GetSwitchA();
    void SetByteLevelA(int32_t value);
    int32_t GetByteLevelA();
    void SetByteLevelB(int32_t value);
    int32_t GetByteLevelB();
    void SetPowerLevelA(int32_t value);
    int32_t GetPowerLevelA();
    void SetPowerLevelB(int32_t value);
    int32_t GetPowerLevelB();
    void SetScaledLevelA(int32_t value);
    int32_t GetScaledLevelA();
    void SetScaledLevelB(int32_t value);
    int32_t GetScaledLevelB();
    void SetThreeWayMode(int32_t value);
    int32_t GetThreeWayMode();
    void SetCappedLevel(int32_t value);
    int32_t GetCappedLevel();
    void SetHalfStepLevel(int32_t value);
    int32_t GetHalfStepLevel();
    void SetExposureMode(int32_t value);
    int32_t GetExposureMode();
    void SetExposureWindowLeft(int32_t value);
    int32_t GetExposureWindowLeft();
    void SetExposureWindowTop(int32_t value);
    int32_t GetExposureWindowTop();
    void SetExposureWindowWidth(int32_t value);
    int32_t GetExposureWindowWidth();
    void SetExposureWindowHeight(int32_t value);
    int32_t GetExposureWindowHeight();

    // Second group.
    void SetSensorWindowLeft(int32_t value);
    int32_t GetSensorWindowLeft();
    void SetSensorWindowTop(int32_t value);
    int32_t GetSensorWindowTop();
    void SetSensorWindowWidth(int32_t value);
    int32_t GetSensorWindowWidth();
    void SetSensorWindowHeight(int32_t value);
    int32_t GetSensorWindowHeight();
    void SetBwWindowLeft(int32_t value);
    int32_t GetBwWindowLeft();
    void SetBwWindowTop(int32_t value);
    int32_t GetBwWindowTop();
    void SetBwWindowWidth(int32_t value);
    int32_t GetBwWindowWidth();
    void SetBwWindowHeight(int32_t value);
    int32_t GetBwWindowHeight();
    void SetImageLeft(int32_t value);
    int32_t GetImageLeft();
    void SetImageTop(int32_t value);
    int32_t GetImageTop();
    void SetImageWidth(int32_t value);
    int32_t GetImageWidth();
    void SetImageHeight(int32_t value);
    int32_t GetImageHeight();
    void SetQuality(int32_t value);
    int32_t GetQuality();
    void SetResolution(int32_t value);
    int32_t GetResolution();
    // The getter of cpBLOCK_SIZE is the base's GetBlockSize.
    void SetBlockSize(int32_t value);
    void SetMdBit0(int32_t value);
    int32_t GetMdBit0();
    void SetMdBit1(int32_t value);
    int32_t GetMdBit1();
    void SetMdByteA(int32_t value);
    int32_t GetMdByteA();
    void SetMdByteB(int32_t value);
    int32_t GetMdByteB();
    void SetMdZoneSize(int32_t value);
    int32_t GetMdZoneSize();
    void SetMdByteC(int32_t value);
    int32_t GetMdByteC();
    void SetMdMask(const MaskBytes& bytes);
    MaskBytes GetMdMask();
    void SetMdDetail(int32_t value);
    int32_t GetMdDetail();
    void SetSensorNumber(int32_t value);
    int32_t GetSensorNumber();
    void SetSensorFlagA(int32_t value);
    int32_t GetSensorFlagA();
    void SetSensorFlagB(int32_t value);
    int32_t GetSensorFlagB();
    void SetSensorFlagC(int32_t value);
    int32_t GetSensorFlagC();
    void SetSensorFlagD(int32_t value);
    int32_t GetSensorFlagD();
    int32_t GetTrailerFlag();
    void SetSwitchB(int32_t value);
    int32_t GetSwitchB();
    void SetLightingScale(int32_t value);
    int32_t GetLightingScale();
    void SetPackedAmount(int32_t value);
    int32_t GetPackedAmount();
    void SetPackedCode(int32_t value);
    int32_t GetPackedCode();
    void SetMiniBit0(int32_t value);
    int32_t GetMiniBit0();
    void SetMiniBit7(int32_t value);
    int32_t GetMiniBit7();
    void SetMiniBit1(int32_t value);
    int32_t GetMiniBit1();
    void SetMiniBit4(int32_t value);
    int32_t GetMiniBit4();
    void SetMiniBit5(int32_t value);
    int32_t GetMiniBit5();
    int32_t GetMiniBits45();

protected:
    // Whether the camera last identified carries several sensors.
    bool IsMultiSensor() const;

    // Filled by IdentifyCamera; the model-dependent branches of the image fetch read it.
    Camera camera_;
    // Read by ReadSensorInfo. Left and top fall back to 0, and width and height to the table
    // maximum for the model.
    int32_t sensorLeft_ = 0;
    int32_t sensorTop_ = 0;
    int32_t sensorWidth_ = 0;
    int32_t sensorHeight_ = 0;
    // Read as a group: one failed read sets all four to 0.
    int32_t bwLeft_ = 0;
    int32_t bwTop_ = 0;
    int32_t bwWidth_ = 0;
    int32_t bwHeight_ = 0;
    // Cached by IdentifyCamera only for single-sensor cameras that have the parameter.
    // PrepareRequest divides these by 1 or 2 to size the JPEG header.
    int32_t imageWidth_ = 0;
    int32_t imageHeight_ = 0;
    // Only imFULL and imHALF get past PrepareRequest.
    int32_t resolution_ = 0;
    // Handed to the quality object, with the fetch resolution, before each single-sensor request.
    int32_t quality_ = 0;
    int32_t lightingScale_ = 1;
    // Set by ParseTrailer from the low two bits of the trailer's sensor byte, so it stays in
    // SensorBit's 0 to 3 range.
    int32_t sensorIndex_ = 0;
    int32_t multiSensorResolution_ = 0;
    // Holds the masked trailer bit as it stands, so its value is 0 or 8, not 0 or 1.
    int32_t trailerFlag_ = 0;
    // 50 Hz until identification finds out, so that the setters that re-apply it always work.
    int32_t lighting_ = 50;
    MaskBytes maskBytes_ = {};

private:
    struct WindowRow;

    // Stores the size and passes it to the pool, so that later transfers use it.
    void ApplyBlockSize(int32_t blockSize);

    void SetWindow(const WindowRow& row, int32_t value);
    void WriteSensorRight(int32_t width, int32_t left);
    void WriteSensorBottom(int32_t height, int32_t top);
    void WriteImageRight(int32_t width, int32_t left);
    void WriteImageBottom(int32_t height, int32_t top);
    void SetMultiSensorImage(int which, int32_t value);
    uint8_t MultiSensorImageRegister(int which);

    void SetPowerLevel(uint8_t reg, int32_t value);
    int32_t GetPowerLevel(uint8_t reg);
    void SetScaledLevel(uint8_t reg, int32_t value);
    int32_t GetScaledLevel(uint8_t reg);
    int32_t GetHalfStepEncoded(uint8_t reg, const char* what);
    void SetOffset(uint8_t multiBase, uint8_t reg, int32_t value);
    int32_t GetOffset(uint8_t multiBase, uint8_t reg);
    void SetExposureWindow(int which, int32_t value);

    void MdBegin();
    void MdEnd();
    uint8_t MdRegister(int row) const;
    void MdUpdate(int row, uint32_t keepMask, uint32_t value);
    int32_t MdRead(int row);

    void SetSensorFlag(uint8_t reg, int32_t value);
    int32_t GetSensorFlag(uint8_t reg);
    uint8_t PackedRegister() const;
    void CheckMiniCamera() const;
    void SetMiniBit(uint32_t bit, int32_t value);
    int32_t GetMiniBit(uint32_t bit);
};
