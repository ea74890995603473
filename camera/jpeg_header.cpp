/*
 * Builds the JPEG header that goes before the camera's scan data, and keeps the quality level
 * chosen for each resolution. A level maps to a scale factor through the firmware's row of
 * Conformity. That factor scales two fixed base tables into the quantization segment, which
 * follows a constant 512-byte SOI/JFIF/Exif template and comes before fixed restart, frame,
 * Huffman and scan segments. SetVersion must come first, because until then the factor row is
 * empty and every level is refused. PrepareHeader builds or reuses a cached header for a width,
 * height and level, stamps the current time into it, and WriteHeader copies that header to a
 * stream.
 */
#include "camera/jpeg_header.h"

#include <array>
#include <bit>
#include <cstdio>
#include <ctime>
#include <utility>

#include "camera/register_transport.h"
#include "foundation/memory_stream.h"

namespace {

// Factor per quality level, level 1 first: in the older row level 3 gives 1.0, in the newer row
// level 19 does.
constexpr std::array<float, 5> kFactorsBefore41229 = {1.5f, 1.25f, 1.0f, 0.75f, 0.5f};
constexpr std::array<float, 25> kFactorsFrom41229 = {
    3.25f,  3.125f, 3.0f,   2.875f, 2.75f,  2.625f, 2.5f,   2.375f, 2.25f,  2.125f, 2.0f,   1.875f, 1.75f,
    1.625f, 1.5f,   1.375f, 1.25f,  1.125f, 1.0f,   0.825f, 0.75f,  0.625f, 0.5f,   0.375f, 0.25f};
// The cameras' factor for level 20 is the single-precision neighbour just below 0.825.
static_assert(std::bit_cast<uint32_t>(kFactorsFrom41229[19]) == 0x3F533333);

// Keys levels from 1, so the older row holds levels 1 to 5 and the newer one 1 to 25; any other
// level has no factor.
template <std::size_t N>
KR4020CalculateQuality::FactorRow MakeRow(const std::array<float, N>& factors) {
    KR4020CalculateQuality::FactorRow row;
    for (std::size_t i = 0; i < N; ++i)
        row[static_cast<int32_t>(i + 1)] = factors[i];
    return row;
}

// The cameras' own base tables, natural (row-major) order.
constexpr std::array<int32_t, 64> kLuminance = {
    8,  4,  4,  8,  12, 20, 24, 30,  //
    6,  6,  6,  8,  12, 28, 30, 26,  //
    6,  6,  8,  12, 20, 28, 34, 28,  //
    6,  8,  10, 14, 24, 42, 40, 30,  //
    8,  10, 18, 28, 34, 54, 50, 38,  //
    12, 16, 26, 32, 40, 52, 56, 46,  //
    24, 32, 38, 42, 50, 60, 60, 50,  //
    36, 46, 46, 48, 56, 50, 50, 52,
};
constexpr std::array<int32_t, 64> kChrominance = {
    8,  8,  12, 22, 48, 48, 48, 48,  //
    8,  10, 12, 32, 48, 48, 48, 48,  //
    12, 12, 28, 48, 48, 48, 48, 48,  //
    22, 32, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 52,
};

// Natural-order index of each coefficient of the zigzag sequence.
constexpr std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The usual Huffman tables: class/slot byte, 16 code counts, then the symbols.
constexpr uint8_t kDcLuminance[] = {
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
};
constexpr uint8_t kDcChrominance[] = {
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
};
constexpr uint8_t kAcLuminance[] = {
    0x10, 0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,    0x7d, 0x01,
    0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82,
    0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84,
    0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4,
    0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4,
    0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3,
    0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
constexpr uint8_t kAcChrominance[] = {
    0x11, 0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,    0x77, 0x00,
    0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
    0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a,
    0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82,
    0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2,
    0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr uint8_t kStartOfScan[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

// Each table holds as many symbols as its code counts add up to.
template <std::size_t N>
constexpr bool CountsMatchSymbols(const uint8_t (&table)[N]) {
    // Byte 0 is the class/slot byte and bytes 1 to 16 are the counts, so a table is 17 bytes plus
    // one byte per symbol.
    std::size_t symbols = 0;
    for (std::size_t i = 1; i <= 16; ++i)
        symbols += table[i];
    return symbols + 17 == N;
}
static_assert(sizeof kDcLuminance == 29 && CountsMatchSymbols(kDcLuminance));
static_assert(sizeof kDcChrominance == 29 && CountsMatchSymbols(kDcChrominance));
static_assert(sizeof kAcLuminance == 179 && CountsMatchSymbols(kAcLuminance));
static_assert(sizeof kAcChrominance == 179 && CountsMatchSymbols(kAcChrominance));
static_assert(sizeof kStartOfScan == 14);

// Each natural index must appear exactly once, so AppendScaled writes all 64 coefficients and none
// twice.
constexpr bool IsPermutation(const std::array<uint8_t, 64>& order) {
    std::array<bool, 64> seen{};
    for (uint8_t n : order) {
        if (n >= 64 || seen[n])
            return false;
        seen[n] = true;
    }
    return true;
}
static_assert(IsPermutation(kZigzag));

// The template's size and the byte where its TIFF header starts. Exif offsets count from there, so
// the Make text at offset 114 sits at byte 144.
constexpr std::size_t kTemplateSize = 512;
constexpr std::size_t kTiffStart = 30;

struct ExifEntry {
    uint16_t tag;
    uint32_t count;
    uint32_t offset;  // from the TIFF header
};
constexpr std::array<ExifEntry, 7> kExifEntries = {{
    {0x010F, 64, 114},  // Make
    {0x0110, 32, 178},  // Model
    {0x0131, 64, 210},  // Software
    {0x8298, 64, 274},  // Copyright
    {0x9003, 20, 338},  // DateTimeOriginal
    {0x9004, 20, 358},  // DateTimeDigitized
    {0x010E, 64, 386},  // ImageDescription
}};
// TIFF type code for ASCII text; every entry uses it, and each count includes the terminating
// zero.
constexpr uint16_t kExifAscii = 2;

// Writes the low byte first to match the little-endian TIFF header; bytes is 2 or 4 here.
constexpr void PutLe(std::array<uint8_t, kTemplateSize>& out, std::size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes 0-511: SOI, JFIF and an Exif segment with empty text fields.
constexpr std::array<uint8_t, kTemplateSize> MakeTemplate() {
    std::array<uint8_t, kTemplateSize> t{};
    constexpr uint8_t head[] = {
        0xFF, 0xD8,                                         // start of image
        0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0,  // APP0
        0x01, 0x02, 0x01, 0x00, 0xB4, 0x00, 0xB4, 0x00, 0x00, 0xFF,
        0xE1, 0x01, 0xEA, 'E',  'x',  'i',  'f',  0,    0,  // APP1, ends at byte 511
        0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,     // TIFF header, little-endian
    };
    for (std::size_t i = 0; i < sizeof head; ++i)
        t[i] = head[i];
    // The TIFF header points to its directory at offset 8, which is byte 38: a two-byte count,
    // then twelve bytes per entry, so the seven entries end at byte 124.
    std::size_t at = kTiffStart + 8;
    PutLe(t, at, kExifEntries.size(), 2);
    at += 2;
    for (const ExifEntry& e : kExifEntries) {
        PutLe(t, at, e.tag, 2);
        PutLe(t, at + 2, kExifAscii, 2);
        PutLe(t, at + 4, e.count, 4);
        PutLe(t, at + 8, e.offset, 4);
        at += 12;
    }
    // The next-directory offset and every value stay zero.
    return t;
}

// Built at compile time, so every header starts with the same 512 bytes.
constexpr std::array<uint8_t, kTemplateSize> kTemplate = MakeTemplate();

template <std::size_t N>
void Append(std::vector<uint8_t>& out, const uint8_t (&bytes)[N]) {
    out.insert(out.end(), bytes, bytes + N);
}

void Append(std::vector<uint8_t>& out, const std::array<uint8_t, kTemplateSize>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendScaled(std::vector<uint8_t>& out, const std::array<int32_t, 64>& base, float factor) {
    for (uint8_t n : kZigzag) {
        // Exact in double, then rounded to float before truncation, as the cameras do it:
        // at 0.825 the entries 20 and 60 give 17 and 50.
        const float q = static_cast<float>(static_cast<double>(base[n]) * factor + 0.5);
        out.push_back(static_cast<uint8_t>(static_cast<int32_t>(q)));
    }
}

// Big-endian 16-bit value, high byte first: 1520 gives 0x05 then 0xF0.
void AppendSide(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>(value / 256));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

// Keyed by firmware version; each value maps levels to factors.
const KR4020CalculateQuality::ConformityTable KR4020CalculateQuality::Conformity = {
    {0, MakeRow(kFactorsBefore41229)},
    {41229, MakeRow(kFactorsFrom41229)},
};

// localtime_r fills a broken-down local time; the years since 1900 and the zero-based month are
// turned into calendar values.
KR4020CalculateQuality::LocalTime KR4020CalculateQuality::SystemLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

// Every resolution starts at level 1, but factors_ stays empty until SetVersion, so PrepareHeader
// refuses any level before then.
KR4020CalculateQuality::KR4020CalculateQuality() : clock_(SystemLocalTime) {
    quality_[imFULL] = 1;
    quality_[imHALF] = 1;
    quality_[imZOOM] = 1;
}

// Clears the cache first because cached headers carry the previous row's factors. lower_bound
// takes the first row whose key is not below the version; a version above every key throws and
// leaves factors_ unchanged.
void KR4020CalculateQuality::SetVersion(uint32_t firmwareVersion) {
    cache_.clear();
    const auto row = Conformity.lower_bound(firmwareVersion);
    if (row == Conformity.end())
        throw EKRCameraUnknown("unknown version");
    factors_ = row->second;
}

// Stores only a level the current row holds; no header is rebuilt until PrepareHeader runs.
void KR4020CalculateQuality::SetQuality(IMAGE_RESOLUTION resolution, int level) {
    if (!factors_.contains(level))
        throw EKRParameterOutOfRange("Value of quality is not valid");
    quality_[resolution] = level;
}

int KR4020CalculateQuality::GetQuality(IMAGE_RESOLUTION resolution) { return quality_[resolution]; }

// Builds the header for the level stored under this resolution.
void KR4020CalculateQuality::PrepareHeader(int width, int height, IMAGE_RESOLUTION resolution) {
    PrepareHeader(width, height, GetQuality(resolution));
}

void KR4020CalculateQuality::PrepareHeader(int width, int height, int level) {
    // A level without a factor (one taken from a trailer, say) would give all-zero tables, a
    // picture no decoder shows; refuse it and leave the current header as it is.
    const auto factor = factors_.find(level);
    if (factor == factors_.end())
        throw EKRParameterOutOfRange("Value of quality is not valid");

    // operator[] inserts an empty pointer for a new key, which the next step fills; a repeated
    // width, height and level reuses the bytes already built.
    Header& entry = cache_[HeaderInfo{width, height, level}];
    if (!entry) {
        entry = std::make_shared<std::vector<uint8_t>>();
        entry->reserve(kHeaderSize);
        BuildHeader(*entry, width, height, restartInterval_, factor->second, factor->second);
    }
    // current_ shares the cached vector, so the stamp below also rewrites the cached copy, and
    // each later call stamps it again.
    current_ = entry;

    const LocalTime t = clock_();
    char stamp[20];  // 19 characters and the terminating zero; a wider value is cut short
    std::snprintf(stamp, sizeof stamp, "%4d:%02d:%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    // All 20 bytes, the terminating zero included, go into both date fields.
    std::copy(stamp, stamp + sizeof stamp, current_->begin() + kDateTimeOriginal);
    std::copy(stamp, stamp + sizeof stamp, current_->begin() + kDateTimeDigitized);
}

// Appends, in order, the template, two quantization tables, the restart interval, the frame, the
// Huffman tables and the scan start. The byte counts are fixed: 512 + 134 + 6 + 19 + 420 + 14 =
// 1105 bytes for any size and level.
void KR4020CalculateQuality::BuildHeader(std::vector<uint8_t>& header, int width, int height, int restartInterval,
                                         float luminanceFactor, float chrominanceFactor) {
    Append(header, kTemplate);

    // Segment length 0x84 = 132 covers the length field itself, two slot bytes and two 64-byte
    // tables; slot 0 is luminance and slot 1 is chrominance.
    header.insert(header.end(), {0xFF, 0xDB, 0x00, 0x84, 0x00});
    AppendScaled(header, kLuminance, luminanceFactor);
    header.push_back(0x01);
    AppendScaled(header, kChrominance, chrominanceFactor);

    // A zero high byte is written, followed by the low byte of the interval.
    header.insert(header.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00});
    header.push_back(static_cast<uint8_t>(restartInterval));

    // Height comes before width in the frame segment. Its length 0x11 = 17 covers the precision
    // byte, both sides and three components.
    header.insert(header.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    AppendSide(header, height);
    AppendSide(header, width);
    // Y sampled 2 x 1 with table 0, Cb and Cr 1 x 1 with table 1.
    header.insert(header.end(), {0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});

    // One segment holds all four tables: length 0x1A2 = 418 is 2 plus 29 + 179 + 29 + 179.
    header.insert(header.end(), {0xFF, 0xC4, 0x01, 0xA2});
    Append(header, kDcLuminance);
    Append(header, kAcLuminance);
    Append(header, kDcChrominance);
    Append(header, kAcChrominance);

    Append(header, kStartOfScan);
}

// Writes nothing until PrepareHeader has chosen a header.
void KR4020CalculateQuality::WriteHeader(GStream& stream) const {
    if (current_)
        stream.Write(current_->data(), static_cast<uint32_t>(current_->size()));
}

// An empty clock falls back to the system time, so clock_ always holds a callable when
// PrepareHeader calls it.
void KR4020CalculateQuality::SetClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(SystemLocalTime); }
