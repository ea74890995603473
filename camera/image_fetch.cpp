/*
 * Fetches one image from the camera through the transfer pool and rebuilds it in the output stream
 * as a JPEG file or an H.264 access unit. It also maps CAMERA_PARAMETER values to their accessors
 * through kParameterRows. ImageDefault checks the model, the codec and the stream, and
 * PrepareRequest reserves room at the stream's front and names the request. The pool transfer then
 * fills the stream, and PostProcessImage cuts the camera's trailer off the last block, parses it
 * and writes the header or H.264 prefix before the data. finalBlock_, set by OnTransferBlock, is
 * PostProcessImage's only record of where the image ends.
 */
#include "camera/image_fetch.h"

#include <algorithm>

#include "camera/firmware_versions.h"
#include "camera/h264_parameter_sets.h"
#include "camera/model_families.h"
#include "network/tftp_client.h"

namespace {

// From this block on, OnTransferBlock shortens the receive timeout.
constexpr uint32_t kShortTimeoutBlock = 3;

// Trailer fields, counted from the trailer's first byte.
constexpr uint32_t kRestartByte = 0;
constexpr uint32_t kMacAt = 6;
// Offset 12 serves two layouts, the 4060's rectangle and the multi-sensor sensor byte;
// ParseTrailer picks one by model.
constexpr uint32_t kRectangle4060At = 12;
constexpr uint32_t kSensorByteAt = 12;
constexpr uint32_t kMultiSensorQualityAt = 13;
constexpr uint32_t kRectangleMultiSensorAt = 14;
// When bit kFullSizeBit of this byte is set, the size is full; when it is clear, Halved divides
// both sides by 2.
constexpr uint32_t kSizeFlagsAt = 80;
constexpr uint32_t kQualityAt = 81;
constexpr uint32_t kRectangleAt = 82;
// Read as a signed byte into the caller's keyFrame, where nonzero means a key frame.
constexpr uint32_t kKeyFrameAt = 92;
constexpr uint32_t kRectangleSize = 8;
constexpr uint8_t kFullSizeBit = 4;
constexpr uint8_t kSensorIndexMask = 3;
// trailerFlag_ keeps this bit as the value 8, not 1.
constexpr uint8_t kTrailerFlagBit = 8;
// A 4040 reports a full-width rectangle as width 0.
constexpr int32_t kFull4040Width = 2048;

// Words of the file image that the word sum covers, besides every 256th one.
constexpr uint32_t kSumFirstEnd = 104;
// The sum covers words 0 to 103 and 128 to 255, then every 256th word from 256 on. kSumAt 416 is
// the byte offset of word 104, which lies between the first two ranges, so storing the sum changes
// no word that it covers.
constexpr uint32_t kSumSecondBegin = 128;
constexpr uint32_t kSumSecondEnd = 256;
constexpr uint32_t kSumStride = 256;
constexpr uint32_t kSumAt = 416;

// Appended after the last data byte of every H.264 image.
constexpr uint8_t kAccessUnitDelimiter[] = {0x00, 0x00, 0x01, 0x09, 0x10};
// NAL header bytes placed after a four-byte start code when the camera's data lacks one, for key
// frames and for other frames.
constexpr uint8_t kKeyFrameNal = 0x65;
constexpr uint8_t kOtherFrameNal = 0x41;

// Big-endian, like the rectangle fields.
uint32_t Word16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// Little-endian, like the word sum and the mask parameter.
uint32_t LittleWord32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Size {
    int32_t width;
    int32_t height;
};

// x0, y0, x1, y1 as four big-endian 16-bit values.
Size Rectangle(const uint8_t* p) {
    // For example, x0 = 0, y0 = 0, x1 = 640 and y1 = 480 give 640 x 480; corners given in the
    // wrong order give a negative side.
    return {static_cast<int32_t>(Word16(p + 4)) - static_cast<int32_t>(Word16(p)),
            static_cast<int32_t>(Word16(p + 6)) - static_cast<int32_t>(Word16(p + 2))};
}

Size Halved(Size size, uint8_t sizeFlags) {
    if ((sizeFlags & kFullSizeBit) == 0) {
        // Integer halving: 1280 x 720 with the bit clear gives 640 x 360, and a width of 1281
        // gives 640.
        size.width /= 2;
        size.height /= 2;
    }
    return size;
}

}  // namespace

// The pool's timeout at construction becomes the timeout that each transfer restores; later
// changes to the pool do not reach it.
KR4020Client::KR4020Client(int32_t ownerTag)
    : KR4020Calculate(ownerTag), imageTimeout_(static_cast<uint32_t>(Pool().GetTimeout())) {}

KR4020Client::~KR4020Client() = default;

// Every parameter with an accessor, in the order of its value.
const std::array<KR4020Client::ParameterRow, KR4020Client::kParameterRowCount> KR4020Client::kParameterRows = {{
    {cpSIGNED_LEVEL, &KR4020Client::SetSignedLevel, &KR4020Client::GetSignedLevel},
    {cpAUTO_EXPOSITION, &KR4020Client::SetAutoExposition, &KR4020Client::GetAutoExposition},
    {cpPERCENT_LEVEL, &KR4020Client::SetPercentLevel, &KR4020Client::GetPercentLevel},
    {cpSTEP_LEVEL, &KR4020Client::SetStepLevel, &KR4020Client::GetStepLevel},
    {cpOFFSET_A, &KR4020Client::SetOffsetA, &KR4020Client::GetOffsetA},
    {cpOFFSET_B, &KR4020Client::SetOffsetB, &KR4020Client::GetOffsetB},
    {cpSELECT_MODE, &KR4020Client::SetSelectMode, &KR4020Client::GetSelectMode},
    {cpLIGHTING, &KR4020Client::SetLighting, &KR4020Client::GetLighting},
    {cpLOW_LIGHT_MODE, &KR4020Client::SetLowLightMode, &KR4020Client::GetLowLightMode},
    {cpQUALITY_FULL, &KR4020Client::SetQualityFull, &KR4020Client::GetQualityFull},
    {cpQUALITY_HALF, &KR4020Client::SetQualityHalf, &KR4020Client::GetQualityHalf},
    {cpQUALITY_ZOOM, &KR4020Client::SetQualityZoom, &KR4020Client::GetQualityZoom},
    {cpSTORED_VALUE, &KR4020Client::SetStoredValue, &KR4020Client::GetStoredValue},
    {cpROLL, &KR4020Client::SetRoll, &KR4020Client::GetRoll},
    {cpSWITCH_A, &KR4020Client::SetSwitchA, &KR4020Client::GetSwitchA},
    {cpBYTE_LEVEL_A, &KR4020Client::SetByteLevelA, &KR4020Client::GetByteLevelA},
    {cpBYTE_LEVEL_B, &KR4020Client::SetByteLevelB, &KR4020Client::GetByteLevelB},
    {cpPOWER_LEVEL_A, &KR4020Client::SetPowerLevelA, &KR4020Client::GetPowerLevelA},
    {cpPOWER_LEVEL_B, &KR4020Client::SetPowerLevelB, &KR4020Client::GetPowerLevelB},
    {cpSCALED_LEVEL_A, &KR4020Client::SetScaledLevelA, &KR4020Client::GetScaledLevelA},
    {cpSCALED_LEVEL_B, &KR4020Client::SetScaledLevelB, &KR4020Client::GetScaledLevelB},
    {cpTHREE_WAY_MODE, &KR4020Client::SetThreeWayMode, &KR4020Client::GetThreeWayMode},
    {cpCAPPED_LEVEL, &KR4020Client::SetCappedLevel, &KR4020Client::GetCappedLevel},
    {cpHALF_STEP_LEVEL, &KR4020Client::SetHalfStepLevel, &KR4020Client::GetHalfStepLevel},
    {cpEXPOSURE_MODE, &KR4020Client::SetExposureMode, &KR4020Client::GetExposureMode},
    {cpEXPOSURE_WINDOW_LEFT, &KR4020Client::SetExposureWindowLeft, &KR4020Client::GetExposureWindowLeft},
    {cpEXPOSURE_WINDOW_TOP, &KR4020Client::SetExposureWindowTop, &KR4020Client::GetExposureWindowTop},
    {cpEXPOSURE_WINDOW_WIDTH, &KR4020Client::SetExposureWindowWidth, &KR4020Client::GetExposureWindowWidth},
    {cpEXPOSURE_WINDOW_HEIGHT, &KR4020Client::SetExposureWindowHeight, &KR4020Client::GetExposureWindowHeight},
    {cpSENSOR_WINDOW_LEFT, &KR4020Client::SetSensorWindowLeft, &KR4020Client::GetSensorWindowLeft},
    {cpSENSOR_WINDOW_TOP, &KR4020Client::SetSensorWindowTop, &KR4020Client::GetSensorWindowTop},
    {cpSENSOR_WINDOW_WIDTH, &KR4020Client::SetSensorWindowWidth, &KR4020Client::GetSensorWindowWidth},
    {cpSENSOR_WINDOW_HEIGHT, &KR4020Client::SetSensorWindowHeight, &KR4020Client::GetSensorWindowHeight},
    {cpBW_WINDOW_LEFT, &KR4020Client::SetBwWindowLeft, &KR4020Client::GetBwWindowLeft},
    {cpBW_WINDOW_TOP, &KR4020Client::SetBwWindowTop, &KR4020Client::GetBwWindowTop},
    {cpBW_WINDOW_WIDTH, &KR4020Client::SetBwWindowWidth, &KR4020Client::GetBwWindowWidth},
    {cpBW_WINDOW_HEIGHT, &KR4020Client::SetBwWindowHeight, &KR4020Client::GetBwWindowHeight},
    {cpIMAGE_LEFT, &KR4020Client::SetImageLeft, &KR4020Client::GetImageLeft},
    {cpIMAGE_TOP, &KR4020Client::SetImageTop, &KR4020Client::GetImageTop},
    {cpIMAGE_WIDTH, &KR4020Client::SetImageWidth, &KR4020Client::GetImageWidth},
    {cpIMAGE_HEIGHT, &KR4020Client::SetImageHeight, &KR4020Client::GetImageHeight},
    {cpQUALITY, &KR4020Client::SetQuality, &KR4020Client::GetQuality},
    {cpRESOLUTION, &KR4020Client::SetResolution, &KR4020Client::GetResolution},
    {cpSTORED_FLAG, &KR4020Client::SetStoredFlag, &KR4020Client::GetStoredFlag},
    {cpBLOCK_SIZE, &KR4020Client::SetBlockSize, &KR4020Client::GetBlockSizeParameter},
    {cpMD_BIT0, &KR4020Client::SetMdBit0, &KR4020Client::GetMdBit0},
    {cpMD_BIT1, &KR4020Client::SetMdBit1, &KR4020Client::GetMdBit1},
    {cpMD_BYTE_A, &KR4020Client::SetMdByteA, &KR4020Client::GetMdByteA},
    {cpMD_BYTE_B, &KR4020Client::SetMdByteB, &KR4020Client::GetMdByteB},
    {cpMD_ZONE_SIZE, &KR4020Client::SetMdZoneSize, &KR4020Client::GetMdZoneSize},
    {cpMD_BYTE_C, &KR4020Client::SetMdByteC, &KR4020Client::GetMdByteC},
    {cpMD_MASK, &KR4020Client::SetMdMaskParameter, &KR4020Client::GetMdMaskParameter},
    {cpMD_DETAIL, &KR4020Client::SetMdDetail, &KR4020Client::GetMdDetail},
    {cpSENSOR_NUMBER, &KR4020Client::SetSensorNumber, &KR4020Client::GetSensorNumber},
    {cpSENSOR_FLAG_A, &KR4020Client::SetSensorFlagA, &KR4020Client::GetSensorFlagA},
    {cpSENSOR_FLAG_B, &KR4020Client::SetSensorFlagB, &KR4020Client::GetSensorFlagB},
    {cpSENSOR_FLAG_C, &KR4020Client::SetSensorFlagC, &KR4020Client::GetSensorFlagC},
    {cpSENSOR_FLAG_D, &KR4020Client::SetSensorFlagD, &KR4020Client::GetSensorFlagD},
    {cpTRAILER_FLAG, nullptr, &KR4020Client::GetTrailerFlag},
    {cpSWITCH_B, &KR4020Client::SetSwitchB, &KR4020Client::GetSwitchB},
    {cpWIDTH, &KR4020Client::SetWidth, &KR4020Client::GetWidth},
    {cpHEIGHT, &KR4020Client::SetHeight, &KR4020Client::GetHeight},
    {cpLIGHTING_SCALE, &KR4020Client::SetLightingScale, &KR4020Client::GetLightingScale},
    {cpPACKED_AMOUNT, &KR4020Client::SetPackedAmount, &KR4020Client::GetPackedAmount},
    {cpPACKED_CODE, &KR4020Client::SetPackedCode, &KR4020Client::GetPackedCode},
    {cpMINI_BIT0, &KR4020Client::SetMiniBit0, &KR4020Client::GetMiniBit0},
    {cpMINI_BIT7, &KR4020Client::SetMiniBit7, &KR4020Client::GetMiniBit7},
    {cpMINI_BIT1, &KR4020Client::SetMiniBit1, &KR4020Client::GetMiniBit1},
    {cpMINI_BIT4, &KR4020Client::SetMiniBit4, &KR4020Client::GetMiniBit4},
    {cpMINI_BIT5, &KR4020Client::SetMiniBit5, &KR4020Client::GetMiniBit5},
    {cpMINI_BITS45, nullptr, &KR4020Client::GetMiniBits45},
}};

// Linear search over the rows; returns null for a value that has no row, such as cpH264_EXTRA.
const KR4020Client::ParameterRow* KR4020Client::FindRow(CAMERA_PARAMETER parameter) {
    const auto row = std::find_if(kParameterRows.begin(), kParameterRows.end(),
                                  [&](const ParameterRow& r) { return r.parameter == parameter; });
    return row == kParameterRows.end() ? nullptr : &*row;
}

bool KR4020Client::HasSetter(CAMERA_PARAMETER parameter) {
    const ParameterRow* row = FindRow(parameter);
    return row != nullptr && row->setter != nullptr;
}

bool KR4020Client::HasGetter(CAMERA_PARAMETER parameter) {
    const ParameterRow* row = FindRow(parameter);
    return row != nullptr && row->getter != nullptr;
}

// Also throws for the read-only rows, whose setter is null.
void KR4020Client::SetParameter(CAMERA_PARAMETER parameter, int32_t value) {
    const ParameterRow* row = FindRow(parameter);
    if (row == nullptr || row->setter == nullptr)
        throw EKRParameterUnknown("parameter can not be set");
    (this->*row->setter)(value);
}

int32_t KR4020Client::GetParameter(CAMERA_PARAMETER parameter) {
    const ParameterRow* row = FindRow(parameter);
    if (row == nullptr || row->getter == nullptr)
        throw EKRParameterUnknown("parameter can not be read");
    return (this->*row->getter)();
}

// The int argument is ignored and the mask is taken from pendingMask_, so the mask has to be
// placed there before SetParameter(cpMD_MASK, ...) is called.
void KR4020Client::SetMdMaskParameter(int32_t) { SetMdMask(pendingMask_); }

// Uses only mask bytes 0 to 3, least significant first, so {1, 2, 3, 4, ...} reads as 0x04030201.
int32_t KR4020Client::GetMdMaskParameter() { return static_cast<int32_t>(LittleWord32(GetMdMask().data())); }

// Image fetch

void KR4020Client::ImageDefault(uint8_t codec, int, int& keyFrame) {
    // All checks come before PrepareRequest, so a refused request leaves the stream and its state
    // untouched.
    if (camera_.model == camera_models::kModel4060)
        throw EKRNotSupported("KR4060 do not supported ImageDefault");
    if (codec == kH264 && !camera_models::SupportsH264(camera_.model))
        throw EKRException("this camera model do not support H.264");
    if (output_ == nullptr)
        throw EKRException("no output stream for the image");
    PrepareRequest(codec);
    // PrepareRequest has to run first, because it sets requestName_ and the position of *output_.
    Pool().Get(requestName_, *output_);
    PostProcessImage(codec, keyFrame);
}

void KR4020Client::PrepareRequest(uint8_t codec) {
    // Cleared so that a trailer too short for the MAC field leaves zeros rather than the previous
    // image's MAC.
    mac_ = {};
    if (!IsMultiSensor()) {
        // Full resolution keeps the cached size and half divides it, so 1280 x 960 at imHALF gives
        // a 640 x 480 header. Multi-sensor cameras take their header size from the trailer
        // instead.
        int32_t divisor = 0;
        if (resolution_ == imFULL)
            divisor = 1;
        else if (resolution_ == imHALF)
            divisor = 2;
        else
            throw EKRCameraUnknown("cpRESOLUTION is unknown");
        qualityObject_->SetQuality(kFetchResolution, quality_);
        qualityObject_->PrepareHeader(imageWidth_ / divisor, imageHeight_ / divisor, kFetchResolution);
    }
    // The image lands behind the room kept for the header (JPEG) or the H.264 prefix, so that
    // no byte of it is ever moved.
    output_->SetSize(Quality::kHeaderSize);
    dataOffset_ = codec == kH264 ? kH264DataOffset : kJpegDataOffset;
    output_->Seek(static_cast<uint32_t>(dataOffset_));
    requestName_ = requestBase_ + "?";
}

void KR4020Client::OnTransferStart(bool) {
    // Cleared so that a transfer without a short block leaves block 0 and length 0.
    // PostProcessImage then returns early for JPEG and throws for H.264.
    finalBlock_ = {};
    PoolClient& client = Pool().Current();
    if (client.GetBlockSize() != static_cast<uint32_t>(blockSize_))
        client.SetBlockSize(static_cast<uint32_t>(blockSize_));
    // Late answers of an earlier transfer must not be taken for this one's. A receive error waiting
    // on the socket is one of them: an ICMP answer to a late datagram sent to a port that the
    // camera has closed since.
    client.SetReceiveTimeout(0);
    // Drains at most kMostStaleDatagrams waiting datagrams with a zero timeout. A timeout means
    // the socket is empty and ends the loop, and any other transport exception counts as one
    // drained datagram.
    for (int i = 0; i < kMostStaleDatagrams; ++i) {
        try {
            client.ReceiveString(client.ReceiveTimeout());
        } catch (const GIdETimeout&) {
            break;
        } catch (const GIdException&) {
        }
    }
    client.SetReceiveTimeout(imageTimeout_);
}

void KR4020Client::OnTransferBlock(bool, uint32_t block, uint32_t length) {
    PoolClient& client = Pool().Current();
    const auto retries = static_cast<uint32_t>(Pool().GetMaxRetries());
    // From the third block on the camera streams steadily: a missing block is noticed sooner.
    if (block == kShortTimeoutBlock && retries != 0)
        client.SetReceiveTimeout(imageTimeout_ / retries);
    // A block shorter than the client's block size ends a transfer, so the last such block is
    // taken as the one that holds the trailer; a final block of 0 bytes is recorded as well.
    if (length < client.GetBlockSize())
        finalBlock_ = {block, length};
}

void KR4020Client::OnTransferEnd(bool) { Pool().Current().SetReceiveTimeout(imageTimeout_); }

void KR4020Client::PostProcessImage(uint8_t codec, int& keyFrame) {
    GBaseMemoryStream& stream = *output_;
    const bool h264 = codec == kH264;
    // H.264 needs the whole trailer in the last block. A transfer without a short block has length
    // 0, so it throws here before the block check below.
    if (h264 && finalBlock_.length < kH264TrailerSize)
        throw EKRException(kReplyTooShort);
    if (finalBlock_.block == 0)
        return;

    const Packet image = finalBlock_;
    // The whole last block is taken as the trailer: with a block size of 1450, last block 5 and
    // data offset D, the trailer starts at 4 x 1450 + D = 5800 + D. The 64-bit product cannot wrap
    // before the size check.
    const uint64_t trailerAt =
        uint64_t{image.block - 1} * Pool().Current().GetBlockSize() + static_cast<uint32_t>(dataOffset_);
    if (trailerAt + image.length > stream.Size())
        throw EKRException("the image arrived incomplete");
    const auto at = static_cast<uint32_t>(trailerAt);
    // Drops anything past the trailer.
    stream.SetSize(at + image.length);

    if (h264)
        keyFrame = static_cast<int8_t>(stream.Data()[at + kKeyFrameAt]);
    if (GetVersion() >= firmware::kImageTrailer) {
        ParseTrailer(at, image.length);
        // A restart's register transfers overwrite the record; the image is still this one.
        finalBlock_ = image;
    }

    uint8_t prefix[kH264DataOffset];
    int prefixLength = 0;
    if (h264) {
        // Only key frames get an SPS and PPS in front of the data, built from the trailer's size
        // fields.
        if (keyFrame != 0)
            prefixLength = BuildParameterSetPrefix(stream.Data() + at, prefix);
        const uint8_t* data = stream.Data() + dataOffset_;
        // Data that does not open with two zero bytes gets its own start code and frame NAL
        // header.
        if (!(data[0] == 0 && data[1] == 0)) {
            const uint8_t start[] = {0x00, 0x00, 0x00, 0x01, keyFrame != 0 ? kKeyFrameNal : kOtherFrameNal};
            std::copy(std::begin(start), std::end(start), prefix + prefixLength);
            prefixLength += static_cast<int>(sizeof start);
        }
    }

    // A one-block transfer carries only the trailer, so there is no image and the stream is
    // emptied.
    if (image.block <= 1) {
        stream.SetSize(0);
        return;
    }
    // Cuts off the trailer and keeps the image data from dataOffset_ on.
    stream.SetSize(stream.Size() - image.length);

    if (!h264) {
        stream.Seek(0);
        // The JPEG header fills the room reserved at the front, and the word sum is taken
        // afterwards, so it covers the header bytes too.
        qualityObject_->WriteHeader(stream);
        stream.Seek(0);
        StoreWordSum(at);
        return;
    }

    uint32_t end = stream.Size();
    const uint8_t* bytes = stream.Data();
    // Trailing zero bytes are trimmed, but never into the reserved front; the delimiter then
    // closes the access unit.
    while (end > static_cast<uint32_t>(dataOffset_) && bytes[end - 1] == 0)
        --end;
    stream.SetSize(end);
    stream.Seek(end);
    stream.Write(kAccessUnitDelimiter, sizeof kAccessUnitDelimiter);
    // The prefix ends right at dataOffset_, so the prefix and the data are contiguous, and the
    // stream is left at the prefix's first byte.
    const auto prefixAt = static_cast<uint32_t>(dataOffset_ - prefixLength);
    stream.Seek(prefixAt);
    stream.Write(prefix, static_cast<uint32_t>(prefixLength));
    stream.Seek(prefixAt);
}

void KR4020Client::ParseTrailer(uint32_t at, uint32_t length) {
    // A field that the trailer is too short for stays as it was.
    const auto has = [&](uint32_t offset, uint32_t size) { return uint64_t{offset} + size <= length; };
    const auto byteAt = [&](uint32_t offset) { return output_->Data()[at + offset]; };

    // Bit 0 of byte 0 flags a camera restart. OnCameraRestarted re-identifies the camera, and that
    // is why PostProcessImage restores finalBlock_ afterwards.
    if (length > 1 && (byteAt(kRestartByte) & 1) != 0)
        OnCameraRestarted();
    if (has(kMacAt, mac_.size()))
        std::copy_n(output_->Data() + at + kMacAt, mac_.size(), mac_.begin());

    const uint8_t* trailer = output_->Data() + at;
    // The layout depends on the model. For the 4060, the rectangle is at 12 and the header
    // resolution is kept. For multi-sensor cameras, the sensor byte is at 12, the quality at 13
    // and the rectangle at 14. Other models, from kTrailerRectangle firmware on, have the flags at
    // 80, the quality at 81 and the rectangle at 82.
    if (camera_.model == camera_models::kModel4060) {
        if (has(kRectangle4060At, kRectangleSize)) {
            const Size size = Rectangle(trailer + kRectangle4060At);
            qualityObject_->PrepareHeader(size.width, size.height, headerResolution_);
        }
    } else if (IsMultiSensor()) {
        if (has(kSensorByteAt, 1)) {
            sensorIndex_ = trailer[kSensorByteAt] & kSensorIndexMask;
            trailerFlag_ = trailer[kSensorByteAt] & kTrailerFlagBit;
        }
        if (has(kRectangleMultiSensorAt, kRectangleSize)) {
            const Size size = Rectangle(trailer + kRectangleMultiSensorAt);
            // The rectangle check also covers byte 13, which lies before the rectangle.
            qualityObject_->PrepareHeader(size.width, size.height, static_cast<int>(trailer[kMultiSensorQualityAt]));
        }
    } else if (GetVersion() >= firmware::kTrailerRectangle && has(kRectangleAt, kRectangleSize)) {
        Size size = Rectangle(trailer + kRectangleAt);
        // On a 4040 a width of 0 becomes 2048, and with the full-size bit clear it is then halved
        // to 1024.
        if (size.width == 0 && camera_.model == camera_models::kModel4040)
            size.width = kFull4040Width;
        size = Halved(size, trailer[kSizeFlagsAt]);
        qualityObject_->PrepareHeader(size.width, size.height, static_cast<int>(trailer[kQualityAt]));
    }
}

int KR4020Client::BuildParameterSetPrefix(const uint8_t* trailer, uint8_t* buffer) {
    // Reads the rectangle and flags at the offsets used by models other than the 4060, whatever
    // the model. Each resulting side has to be 16 to 1048575, or WriteH264ParameterSets throws
    // EKRException. Flag 0 sets deblocking_filter_control_present_flag.
    const Size size = Halved(Rectangle(trailer + kRectangleAt), trailer[kSizeFlagsAt]);
    return WriteH264ParameterSets(size.width, size.height, 0, buffer, kH264DataOffset);
}

void KR4020Client::StoreWordSum(uint32_t trailerOffset) {
    uint8_t* bytes = output_->Data();
    // Never past the image's own bytes, whatever the word positions say.
    const uint32_t words = trailerOffset / 4;
    uint32_t sum = 0;
    const auto add = [&](uint32_t w) {
        if (w < words)
            sum += LittleWord32(bytes + 4 * w);
    };
    for (uint32_t w = 0; w < kSumFirstEnd; ++w)
        add(w);
    for (uint32_t w = kSumSecondBegin; w < kSumSecondEnd; ++w)
        add(w);
    for (uint32_t w = kSumStride; w < words; w += kSumStride)
        add(w);
    for (int i = 0; i < 4; ++i)
        bytes[kSumAt + i] = static_cast<uint8_t>(sum >> (8 * i));
}

void KR4020Client::OnCameraRestarted() {
    // IdentifyCamera runs first so that IsMultiSensor and the caches reflect the restarted camera.
    // Then, on page 3, a multi-sensor camera gets register 85 set to 0, and any other camera has
    // register 16 rewritten with the value it reads and register 14 set to 0.
    IdentifyCamera();
    SetPage(3);
    if (IsMultiSensor()) {
        SetRegister(85, 0);
    } else {
        SetRegister(16, GetRegister(16));
        SetRegister(14, 0);
    }
}
