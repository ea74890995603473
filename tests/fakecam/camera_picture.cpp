/*
 * Produces the picture a fake camera encodes by itself: a JPEG scan in which every block carries
 * only a DC value, so each 8x8 block is one flat colour sampled from colour bars over a grey ramp.
 * The size comes from the rectangle registers, or from the model's sensor size while they hold no
 * rectangle. The quantiser comes from the quality register and the firmware version. OwnPicture
 * walks the MCUs row by row and writes two luma DC differences and then a Cb and a Cr one, each
 * followed by end of block, through ScanWriter's bit packer. It inserts restart markers that reset
 * the DC predictors and wraps the result as a CameraImage for ImageAnswer.
 */
#include "tests/fakecam/camera_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "tests/fakecam/model_preset.h"

namespace fakecam {
namespace {

// A colour as Y, Cb and Cr.
struct Sample {
    int y = 0;
    int cb = 0;
    int cr = 0;
};

// Sensor pixel size for each model number.
struct SensorRow {
    std::uint16_t model;
    std::uint16_t width;
    std::uint16_t height;
};

constexpr SensorRow kSensors[] = {
    {4010, 1280, 1024}, {4110, 1280, 1024}, {4020, 1536, 1140}, {4030, 1600, 1200},
    {4130, 1600, 1200}, {4040, 2048, 1536}, {4140, 2048, 1536}, {4060, 2048, 1536},
    {4050, 2592, 1944}, {4150, 2592, 1944}, {4070, 1600, 1200}, {4080, 1600, 1200},
};
// Any model missing from kSensors gets 640 x 480.
constexpr SensorRow kUnknownSensor{0, 640, 480};

// Quality level -> scale of the quantisation tables: five levels before firmware 41229, 25 from it.
constexpr std::uint16_t kFirstFineFirmware = 41229;
// Indexed by quality level minus one.
constexpr std::array<float, 5> kCoarseFactors{1.5f, 1.25f, 1.0f, 0.75f, 0.5f};
constexpr std::array<float, 25> kFineFactors{3.25f,  3.125f, 3.0f,   2.875f, 2.75f,  2.625f, 2.5f,   2.375f, 2.25f,
                                             2.125f, 2.0f,   1.875f, 1.75f,  1.625f, 1.5f,   1.375f, 1.25f,  1.125f,
                                             1.0f,   0.825f, 0.75f,  0.625f, 0.5f,   0.375f, 0.25f};
// The levels whose factor is 1.0: kCoarseFactors[2] and kFineFactors[18].
constexpr std::uint8_t kCoarsePlainLevel = 3;
constexpr std::uint8_t kFinePlainLevel = 19;
// The DC entry of both base quantisation tables.
constexpr int kDcBase = 8;

// One restart interval is 16 MCUs; an MCU is 16 x 8 pixels because Y is sampled 2 x 1, giving two
// luma blocks and one block each of Cb and Cr.
constexpr int kRestartInterval = 16;
constexpr int kMcuWidth = 16;
constexpr int kMcuHeight = 8;
// Restart markers cycle through 0xD0..0xD7.
constexpr std::uint8_t kRestart0 = 0xD0;
constexpr std::uint8_t kEndOfImage = 0xD9;
// The end of the camera's own scan header; the receiver's header takes its place.
const ImageBytes kScanHeaderTail{0x3F, 0x00};

// Code counts per length (1..16) of the DC tables, for the categories 0..11 in order.
constexpr std::array<int, 16> kLumaDcCounts{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Chroma has one 2-bit code and one 3-bit code fewer than luma, so its 12 categories reach length
// 11.
constexpr std::array<int, 16> kChromaDcCounts{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
struct Code {
    std::uint16_t bits = 0;
    int length = 0;
};
// End of block in the luminance and chrominance AC tables.
constexpr Code kLumaEndOfBlock{0b1010, 4};
constexpr Code kChromaEndOfBlock{0b00, 2};

using DcTable = std::array<Code, 12>;

DcTable CanonicalCodes(const std::array<int, 16>& counts) {
    DcTable table{};
    std::uint16_t code = 0;
    std::size_t symbol = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[static_cast<std::size_t>(length - 1)]; ++i)
            table[symbol++] = {code++, length};
        // Shifting even after lengths with no codes keeps every later code one bit longer.
        code = static_cast<std::uint16_t>(code << 1);
    }
    return table;
}

class ScanWriter {
public:
    // Starts with the given bytes already in place and appends the scan after them.
    explicit ScanWriter(ImageBytes start) : bytes_(std::move(start)) {}
    void Put(std::uint32_t bits, int length) {
        for (int i = length - 1; i >= 0; --i) {
            // Takes the length low bits of bits, most significant first.
            byte_ = static_cast<std::uint8_t>(byte_ << 1 | ((bits >> i) & 1));
            if (++filled_ == 8)
                Flush();
        }
    }
    void Put(Code code) { Put(code.bits, code.length); }
    // Pads the last byte with one bits and writes a marker.
    void Marker(std::uint8_t marker) {
        // One bits fill out the partial byte before a marker, since markers must start on a byte
        // boundary.
        while (filled_ != 0)
            Put(1, 1);
        bytes_.push_back(0xFF);
        bytes_.push_back(marker);
    }
    ImageBytes& Bytes() { return bytes_; }

private:
    void Flush() {
        bytes_.push_back(byte_);
        // A data byte 0xFF is followed by 0x00 so that no marker is read into it.
        if (byte_ == 0xFF)
            bytes_.push_back(0x00);
        byte_ = 0;
        filled_ = 0;
    }

    // byte_ collects bits until filled_ reaches 8, so filled_ stays in 0..7 between calls.
    ImageBytes bytes_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

// The category is the bit length of the difference's magnitude. A difference of -5 has magnitude 5
// and category 3, and its extra bits are -5 + 8 - 1 = 2, written as 010. A difference of 0 writes
// only the category 0 code. Differences stay within about ±2040, so the category never exceeds 11,
// the last table entry.
void PutDc(ScanWriter& out, const DcTable& table, int difference) {
    const int magnitude = std::abs(difference);
    int category = 0;
    while ((magnitude >> category) != 0)
        ++category;
    out.Put(table[static_cast<std::size_t>(category)]);
    if (category == 0)
        return;
    const int bits = difference >= 0 ? difference : difference + (1 << category) - 1;
    out.Put(static_cast<std::uint32_t>(bits), category);
}

// A firmware register of 0 is treated like new firmware with 25 levels.
bool FineLevels(const RegisterStore& registers) {
    const std::uint16_t firmware = registers.Get(kIdentityPage, kFirmwareRegister);
    return firmware == 0 || firmware >= kFirstFineFirmware;
}

// The quality level the camera encodes at: register 107 while its firmware knows that level, else
// the level that keeps the base tables as they are.
std::uint8_t PictureQuality(const RegisterStore& registers) {
    const std::uint16_t held = registers.Get(3, 107);
    const std::size_t levels = FineLevels(registers) ? kFineFactors.size() : kCoarseFactors.size();
    // A value outside the firmware's range, such as 20 on old firmware or 0, falls back to the
    // plain level.
    if (held >= 1 && held <= levels)
        return static_cast<std::uint8_t>(held);
    return FineLevels(registers) ? kFinePlainLevel : kCoarsePlainLevel;
}

float Factor(const RegisterStore& registers) {
    const std::size_t level = PictureQuality(registers);
    // PictureQuality returns at least 1 and at most the table size, so the index stays in range.
    return FineLevels(registers) ? kFineFactors[level - 1] : kCoarseFactors[level - 1];
}

int Coefficient(int sample, int quantiser) {
    // Level-shifts the sample and scales it by kDcBase over the quantiser: sample 191 with
    // quantiser 8 gives 63.
    return static_cast<int>(std::lround((sample - 128) * static_cast<double>(kDcBase) / quantiser));
}

Sample FromRgb(int r, int g, int b) {
    // Full-range BT.601 conversion with each result clamped to 0..255; 75 % yellow (191, 191, 0)
    // gives Y = 0.886 * 191 ≈ 169.
    const auto round = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
    return {round(0.299 * r + 0.587 * g + 0.114 * b), round(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
            round(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

bool MultiSensor(std::uint16_t model) { return model == 4070 || model == 4080; }

// The camera's image rectangle (page 3 registers 103..106 as edges), or its whole sensor while
// they hold none.
ImageRectangle PictureRectangle(const RegisterStore& registers) {
    const ImageRectangle held{registers.Get(3, 103), registers.Get(3, 104), registers.Get(3, 105),
                              registers.Get(3, 106)};
    // Only a rectangle with positive width and height counts as held.
    if (held.x1 > held.x0 && held.y1 > held.y0)
        return held;
    const std::uint16_t model = registers.Get(kIdentityPage, kModelRegister);
    SensorRow sensor = kUnknownSensor;
    // Without a match the 640 x 480 fallback stays.
    for (const SensorRow& row : kSensors)
        if (row.model == model)
            sensor = row;
    return {0, 0, sensor.width, sensor.height};
}

// The picture's colour at a pixel, as Y, Cb and Cr.
Sample PictureSample(int x, int y, PictureSize size) {
    // 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black.
    static constexpr std::array<std::array<int, 3>, 8> kBars{{{191, 191, 191},
                                                              {191, 191, 0},
                                                              {0, 191, 191},
                                                              {0, 191, 0},
                                                              {191, 0, 191},
                                                              {191, 0, 0},
                                                              {0, 0, 191},
                                                              {0, 0, 0}}};
    // A width of at least 1 keeps the divisions below from dividing by zero.
    const int width = std::max(size.width, 1);
    // The top two thirds are bars, each an eighth of the width: at width 1600, x = 400 falls in
    // bar 2, cyan.
    if (y < size.height * 2 / 3) {
        const auto& bar = kBars[static_cast<std::size_t>(std::clamp(x * 8 / width, 0, 7))];
        return FromRgb(bar[0], bar[1], bar[2]);
    }
    // The bottom third runs Y from 0 at the left edge to 255 at the right, with neutral chroma.
    return {std::clamp(x * 255 / std::max(width - 1, 1), 0, 255), 128, 128};
}

}  // namespace

PictureSize PictureSizeOf(const RegisterStore& registers) {
    const ImageRectangle r = PictureRectangle(registers);
    // x1 and y1 act as exclusive edges, so the size is their difference.
    PictureSize size{r.x1 - r.x0, r.y1 - r.y0};
    const std::uint16_t model = registers.Get(kIdentityPage, kModelRegister);
    // A 1600 x 1200 rectangle with register 108 non-zero on model 4010 gives 800 x 600.
    const bool whole = model == 4060 || MultiSensor(model) || registers.Get(3, 108) == 0;
    if (!whole)
        size = {size.width / 2, size.height / 2};
    return size;
}

CameraImage OwnPicture(const RegisterStore& registers) {
    // Static, so the tables are built only on the first call.
    static const DcTable kLumaDc = CanonicalCodes(kLumaDcCounts);
    static const DcTable kChromaDc = CanonicalCodes(kChromaDcCounts);

    const PictureSize size = PictureSizeOf(registers);
    const float factor = Factor(registers);
    // As the receiver's header scales the tables: rounded to single precision, then truncated.
    const int quantiser =
        std::max(1, static_cast<int>(static_cast<float>(kDcBase * static_cast<double>(factor) + 0.5)));

    ScanWriter out(kScanHeaderTail);
    // Partial MCUs round up: 800 x 600 gives 50 across, 75 down and 3750 MCUs.
    const int across = (size.width + kMcuWidth - 1) / kMcuWidth;
    const int down = (size.height + kMcuHeight - 1) / kMcuHeight;
    const int total = across * down;
    int last[3] = {0, 0, 0};
    for (int mcu = 0; mcu < total; ++mcu) {
        // MCU 16 is preceded by 0xD0, MCU 32 by 0xD1, and MCU 144 by 0xD0 again.
        if (mcu > 0 && mcu % kRestartInterval == 0) {
            out.Marker(static_cast<std::uint8_t>(kRestart0 + (mcu / kRestartInterval - 1) % 8));
            // After a restart each component's DC prediction starts again from 0, as the decoder
            // expects.
            last[0] = last[1] = last[2] = 0;
        }
        const int left = mcu % across * kMcuWidth;
        // Samples are taken at the vertical middle of the MCU row; each luma block is sampled at
        // its own horizontal middle (x + 4), and chroma at the MCU's middle (x + 8).
        const int top = mcu / across * kMcuHeight + kMcuHeight / 2;
        for (int half = 0; half < 2; ++half) {
            const int y = Coefficient(PictureSample(left + half * 8 + 4, top, size).y, quantiser);
            PutDc(out, kLumaDc, y - last[0]);
            last[0] = y;
            out.Put(kLumaEndOfBlock);
        }
        const Sample colour = PictureSample(left + kMcuWidth / 2, top, size);
        const int chroma[2] = {Coefficient(colour.cb, quantiser), Coefficient(colour.cr, quantiser)};
        for (int c = 0; c < 2; ++c) {
            PutDc(out, kChromaDc, chroma[c] - last[c + 1]);
            last[c + 1] = chroma[c];
            out.Put(kChromaEndOfBlock);
        }
    }
    out.Marker(kEndOfImage);

    CameraImage image;
    image.data = std::move(out.Bytes());
    // PictureRectangle is recorded rather than the raw registers, so the trailer describes the
    // sensor fallback when one was used.
    image.rectangle = PictureRectangle(registers);
    image.quality = PictureQuality(registers);
    image.fullSize = registers.Get(3, 108) == 0;
    return image;
}

}  // namespace fakecam
