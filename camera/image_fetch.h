#pragma once

#include <array>
#include <cstdint>

#include "camera/image_geometry.h"
#include "foundation/memory_stream.h"
#include "foundation/pool_allocator.h"

// The camera client as the main window holds it: every typed parameter by its enumerator, and
// the image fetch that turns the camera's data into a JPEG file image or an H.264 byte stream
// and learns the camera's MAC address from the image's trailer.
class KR4020Client final : public KR4020Calculate {
public:
    enum Codec : uint8_t { kJpeg = 0, kH264 = 1 };

    using Setter = void (KR4020Client::*)(int32_t);
    using Getter = int32_t (KR4020Client::*)();
    using MacAddress = std::array<uint8_t, 6>;

    // The block shorter than the block size that ended the last transfer; {0, 0}: none yet.
    struct Packet {
        uint32_t block = 0;
        uint32_t length = 0;
    };

    // The quality of the image being fetched is kept under this resolution key.
    static constexpr IMAGE_RESOLUTION kFetchResolution = static_cast<IMAGE_RESOLUTION>(4);
    static constexpr int32_t kJpegDataOffset = Quality::kHeaderSize - 2;
    static constexpr int32_t kH264DataOffset = 30;
    static constexpr uint32_t kH264TrailerSize = 93;
    // Datagrams left over from an earlier transfer that a new one discards at most.
    static constexpr int kMostStaleDatagrams = 64;

    explicit KR4020Client(int32_t ownerTag);
    ~KR4020Client() override;

    void SetParameter(CAMERA_PARAMETER parameter, int32_t value);
    int32_t GetParameter(CAMERA_PARAMETER parameter);
    static bool HasSetter(CAMERA_PARAMETER parameter);
    static bool HasGetter(CAMERA_PARAMETER parameter);
    // cpMD_MASK carries eight bytes: its table setter writes the bytes given here, and its table
    // getter reads the mask into GetMaskBytes() (returning the first four bytes, little-endian).
    void SetMaskBytes(const MaskBytes& bytes) { pendingMask_ = bytes; }
    const MaskBytes& GetMaskBytes() const { return maskBytes_; }

    // The stream that receives the next images; the caller keeps it alive while fetching.
    void SetOutputStream(GBaseMemoryStream& stream) { output_ = &stream; }
    // Leaves the client without an output stream, before the stream goes away.
    void ClearOutputStream() { output_ = nullptr; }
    void SetImageTimeout(uint32_t milliseconds) { imageTimeout_ = milliseconds; }
    uint32_t GetImageTimeout() const { return imageTimeout_; }
    const MacAddress& GetMacAddress() const { return mac_; }
    const Packet& FinalBlock() const { return finalBlock_; }
    int32_t DataOffset() const { return dataOffset_; }

    // Fetches one image into the output stream. The key-frame flag is written for H.264 only.
    // An empty stream afterwards means that the camera sent no image.
    void ImageDefault(uint8_t codec, int unused, int& keyFrame);

    void OnTransferStart(bool put) override;
    void OnTransferBlock(bool put, uint32_t block, uint32_t length) override;
    void OnTransferEnd(bool put) override;
    void OnCameraChanged() override { KR4020Calculate::OnCameraChanged(); }
    virtual void OnCameraRestarted();

private:
    // One parameter's accessors; nullptr where the parameter has none of that kind.
    struct ParameterRow {
        CAMERA_PARAMETER parameter;
        Setter setter;
        Getter getter;
    };
    // Every value of CAMERA_PARAMETER but cpH264_EXTRA, which has no accessor.
    static constexpr std::size_t kParameterRowCount = kCameraParameterCount - 1;
    static const std::array<ParameterRow, kParameterRowCount> kParameterRows;
    static const ParameterRow* FindRow(CAMERA_PARAMETER parameter);

    void PrepareRequest(uint8_t codec);
    void PostProcessImage(uint8_t codec, int& keyFrame);
    void ParseTrailer(uint32_t at, uint32_t length);
    int BuildParameterSetPrefix(const uint8_t* trailer, uint8_t* buffer);
    void StoreWordSum(uint32_t trailerOffset);

    void SetMdMaskParameter(int32_t);
    int32_t GetMdMaskParameter();
    int32_t GetBlockSizeParameter() { return GetBlockSize(); }

    GBaseMemoryStream* output_ = nullptr;
    int32_t dataOffset_ = kJpegDataOffset;
    uint32_t imageTimeout_;
    Packet finalBlock_;
    MacAddress mac_{};
    gstring_static requestName_;
    MaskBytes pendingMask_{};
};
