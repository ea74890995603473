/*
 * Checks the JPEG header that KR4020CalculateQuality builds. The firmware version selects a row of
 * scale factors with five or twenty-five levels, and SetQuality and PrepareHeader refuse any level
 * outside that row. PrepareHeader builds a 1105-byte header, or takes one from its cache, in which
 * the two quantisation tables are base tables scaled by the level's factor. Each prepare stamps
 * the clock's time into two Exif fields and makes that header the current one, which WriteHeader
 * copies to a stream. SetVersion has to come first, and it empties the cache without touching the
 * current header.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "camera/jpeg_header.h"
#include "camera/register_transport.h"
#include "foundation/memory_stream.h"
#include "tests/camera/jpeg_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Quality = KR4020CalculateQuality;
using camera_test::CurrentHeader;

// kFiveLevels is the last version with the five-level row, and kTwentyFiveLevels the first version
// with twenty-five levels.
constexpr uint32_t kFiveLevels = 41228;
constexpr uint32_t kTwentyFiveLevels = 41229;
// The DQT starts at 512 (FF DB, length 0x84, table id 0), so the luminance table's 64 bytes start
// at 517. Byte 581 is the second table's id, and the chrominance table follows at 582.
constexpr int kLuminanceTable = 517;
constexpr int kChrominanceTable = 582;

// Returns t on every call, so stamped headers compare equal byte for byte.
Quality::Clock FixedClock(Quality::LocalTime t) {
    return [t] { return t; };
}

// A new Quality is made per call, so the result never comes from an earlier cache entry.
Bytes Header(uint32_t version, int width, int height, int level) {
    Quality q;
    q.SetVersion(version);
    q.SetClock(FixedClock({2026, 12, 15, 9, 5, 7}));
    q.PrepareHeader(width, height, level);
    return CurrentHeader(q);
}

std::string Text(const Bytes& b, int at, int n) { return std::string(b.begin() + at, b.begin() + at + n); }

TEST(KR4020CalculateQuality, RowFollowsTheFirmwareVersion) {
    struct Case {
        uint32_t version;
        int levels;
    };
    // Versions 0 through 41228 get five levels, and 41229 up to 0xFFFFFFFF get twenty-five. The
    // top level is accepted, and one above it is refused without replacing it.
    const Case cases[] = {{0, 5}, {150, 5}, {kFiveLevels, 5}, {kTwentyFiveLevels, 25}, {61315, 25}, {0xFFFFFFFF, 25}};
    for (const Case& c : cases) {
        Quality q;
        q.SetVersion(c.version);
        EXPECT_NO_THROW(q.SetQuality(imHALF, c.levels)) << c.version;
        EXPECT_EQ(q.GetQuality(imHALF), c.levels);
        EXPECT_THROW(q.SetQuality(imHALF, c.levels + 1), EKRParameterOutOfRange) << c.version;
        EXPECT_EQ(q.GetQuality(imHALF), c.levels);
    }
}

TEST(KR4020CalculateQuality, RefusedLevelsStoreNothing) {
    Quality fresh;
    // A new object reads 1 for the three resolutions but has no row yet, so even level 1 is
    // refused until SetVersion.
    EXPECT_EQ(fresh.GetQuality(imFULL), 1);
    EXPECT_EQ(fresh.GetQuality(imHALF), 1);
    EXPECT_EQ(fresh.GetQuality(imZOOM), 1);
    EXPECT_THROW(fresh.SetQuality(imFULL, 1), EKRParameterOutOfRange);  // no row yet

    Quality q;
    q.SetVersion(kTwentyFiveLevels);
    q.SetQuality(imZOOM, 7);
    // -2147483647 - 1 is INT_MIN, written this way because 2147483648 alone doesn't fit in int.
    // Every level here is refused, and 7 stays stored.
    for (int level : {0, -1, 26, -2147483647 - 1}) {
        try {
            q.SetQuality(imZOOM, level);
            ADD_FAILURE() << level << " accepted";
        } catch (const EKRParameterOutOfRange& e) {
            EXPECT_STREQ(e.what(), "Value of quality is not valid");
        }
        EXPECT_EQ(q.GetQuality(imZOOM), 7);
    }
}

TEST(KR4020CalculateQuality, UnstoredKeyReadsZero) {
    Quality q;
    // A key other than the three defaults reads 0 until a level is stored for it.
    const auto fetch = static_cast<IMAGE_RESOLUTION>(4);
    EXPECT_EQ(q.GetQuality(fetch), 0);
    q.SetVersion(kFiveLevels);
    q.SetQuality(fetch, 4);
    EXPECT_EQ(q.GetQuality(fetch), 4);
}

TEST(KR4020CalculateQuality, FixedPartOfTheHeader) {
    const Bytes h = Header(kTwentyFiveLevels, 1600, 1200, 19);
    ASSERT_EQ(h.size(), 1105u);
    // SOI, a 16-byte JFIF APP0, then an APP1 Exif segment of 0x01EA = 490 bytes (22 + 490 = 512,
    // where the DQT starts). Its little-endian "II" TIFF header at byte 30 points to an IFD of
    // seven entries at byte 38.
    const Bytes head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00, 0x01, 0x02, 0x01,
                        0x00, 0xB4, 0x00, 0xB4, 0x00, 0x00, 0xFF, 0xE1, 0x01, 0xEA, 'E',  'x',  'i',  'f',
                        0x00, 0x00, 0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00};
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 40), head);

    struct Entry {
        uint16_t tag;
        uint32_t count;
        uint32_t offset;
    };
    // Each entry is an ASCII field (type 2) whose offset counts from the TIFF header at byte 30.
    // The 0x9003 entry at 338 lands at 368, and the 0x9004 entry at 358 lands at 388: the two
    // 20-byte time stamps.
    const Entry entries[] = {{0x010F, 64, 114}, {0x0110, 32, 178}, {0x0131, 64, 210}, {0x8298, 64, 274},
                             {0x9003, 20, 338}, {0x9004, 20, 358}, {0x010E, 64, 386}};
    for (int i = 0; i < 7; ++i) {
        const int at = 40 + 12 * i;
        const Entry& e = entries[i];
        const Bytes expected = {static_cast<uint8_t>(e.tag),
                                static_cast<uint8_t>(e.tag >> 8),
                                2,
                                0,
                                static_cast<uint8_t>(e.count),
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(e.offset),
                                static_cast<uint8_t>(e.offset >> 8),
                                0,
                                0};
        EXPECT_EQ(Bytes(h.begin() + at, h.begin() + at + 12), expected) << "entry " << i;
    }
    // Everything else up to the DQT is zero but the two time stamps.
    for (int i = 124; i < 512; ++i) {
        if (i < 368 || i >= 408) {
            EXPECT_EQ(h[i], 0) << "byte " << i;
        }
    }

    EXPECT_EQ(Bytes(h.begin() + 512, h.begin() + 517), (Bytes{0xFF, 0xDB, 0x00, 0x84, 0x00}));
    EXPECT_EQ(h[581], 0x01);
    // A DRI with restart interval 16, then an SOF0 of length 17. It holds 8-bit precision, height
    // 1200 and width 1600 big-endian, and three components sampled 0x21, 0x11 and 0x11. After it
    // comes the start of a DHT of 0x01A2 bytes.
    const Bytes frame = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x04, 0xB0, 0x06, 0x40,
                         0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xC4, 0x01, 0xA2};
    EXPECT_EQ(Bytes(h.begin() + 646, h.begin() + 675), frame);
    // The four Huffman table ids at 675, 704, 883 and 912 are 1 + 16 + symbol-count bytes apart:
    // 29, 179, 29 and 179. So the SOS begins at 1091 and the header ends at 1105.
    EXPECT_EQ(h[675], 0x00);
    EXPECT_EQ(h[704], 0x10);
    EXPECT_EQ(h[883], 0x01);
    EXPECT_EQ(h[912], 0x11);
    const Bytes scan = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    EXPECT_EQ(Bytes(h.begin() + 1091, h.end()), scan);
}

TEST(KR4020CalculateQuality, FactorOneGivesTheBaseTables) {
    // The base tables are given in row order; the header holds them in zigzag order, hence the
    // lookup through ZigzagOrder.
    const int luminance[64] = {8,  4,  4,  8,  12, 20, 24, 30, 6,  6,  6,  8,  12, 28, 30, 26, 6,  6,  8,  12, 20, 28,
                               34, 28, 6,  8,  10, 14, 24, 42, 40, 30, 8,  10, 18, 28, 34, 54, 50, 38, 12, 16, 26, 32,
                               40, 52, 56, 46, 24, 32, 38, 42, 50, 60, 60, 50, 36, 46, 46, 48, 56, 50, 50, 52};
    int chrominance[64];
    const int chroma_top[4][8] = {{8, 8, 12, 22, 48, 48, 48, 48},
                                  {8, 10, 12, 32, 48, 48, 48, 48},
                                  {12, 12, 28, 48, 48, 48, 48, 48},
                                  {22, 32, 48, 48, 48, 48, 48, 48}};
    for (int i = 0; i < 64; ++i)
        chrominance[i] = i < 32 ? chroma_top[i / 8][i % 8] : 48;
    chrominance[63] = 52;

    const std::vector<int> zigzag = camera_test::ZigzagOrder();
    // Level 19 of the long row and level 3 of the short row both have the factor 1.
    for (const Bytes& h : {Header(kTwentyFiveLevels, 640, 480, 19), Header(0, 640, 480, 3)}) {
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(h[kLuminanceTable + i], luminance[zigzag[i]]) << i;
            EXPECT_EQ(h[kChrominanceTable + i], chrominance[zigzag[i]]) << i;
        }
        // Zigzag indices 0, 1, 8, 16, 9, 2, 3, 10 of the luminance table give 8, 4, 6, 6, 6, 4, 8,
        // 6.
        EXPECT_EQ(Bytes(h.begin() + kLuminanceTable, h.begin() + kLuminanceTable + 8), (Bytes{8, 4, 6, 6, 6, 4, 8, 6}));
    }
}

TEST(KR4020CalculateQuality, WorkedLevels) {
    struct Case {
        uint32_t version;
        int level;
        int table;
        int position;
        int value;
    };
    const Case cases[] = {
        // 1.5: 8, 4, 6, 6, 6, 4 -> 12, 6, 9, 9, 9, 6
        {kFiveLevels, 1, kLuminanceTable, 0, 12},
        {kFiveLevels, 1, kLuminanceTable, 1, 6},
        {kFiveLevels, 1, kLuminanceTable, 2, 9},
        {kFiveLevels, 1, kLuminanceTable, 3, 9},
        {kFiveLevels, 1, kLuminanceTable, 4, 9},
        {kFiveLevels, 1, kLuminanceTable, 5, 6},
        // 0.25: 4 -> 1, 8 -> 2, 52 -> 13
        {kTwentyFiveLevels, 25, kLuminanceTable, 1, 1},
        {kTwentyFiveLevels, 25, kLuminanceTable, 0, 2},
        {kTwentyFiveLevels, 25, kChrominanceTable, 63, 13},
        // Just below 0.825: 20 -> 17 and 60 -> 50, not 16 and 49.
        {kTwentyFiveLevels, 20, kLuminanceTable, 15, 17},
        {kTwentyFiveLevels, 20, kLuminanceTable, 25, 17},
        {kTwentyFiveLevels, 20, kLuminanceTable, 56, 50},
        {kTwentyFiveLevels, 20, kLuminanceTable, 59, 50},
        // 3.25: 60 -> 195, the largest entry of any level
        {kTwentyFiveLevels, 1, kLuminanceTable, 56, 195},
    };
    for (const Case& c : cases) {
        const Bytes h = Header(c.version, 320, 240, c.level);
        EXPECT_EQ(h[c.table + c.position], c.value) << "level " << c.level << " position " << c.position;
    }
}

TEST(KR4020CalculateQuality, SidesAreWrittenBigEndian) {
    struct Case {
        int width;
        int height;
        Bytes bytes;  // height, then width
    };
    // 1600 x 1200 writes the height 04 B0 and then the width 06 40; 65535 fills both width bytes,
    // while 255 fills only the low height byte.
    const Case cases[] = {{1600, 1200, {0x04, 0xB0, 0x06, 0x40}},
                          {640, 480, {0x01, 0xE0, 0x02, 0x80}},
                          {2048, 1, {0x00, 0x01, 0x08, 0x00}},
                          {65535, 255, {0x00, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        // 657 is the SOF0 height field: 646 plus 6 bytes of DRI plus the SOF0 marker, length and
        // precision.
        const Bytes h = Header(kTwentyFiveLevels, c.width, c.height, 10);
        EXPECT_EQ(Bytes(h.begin() + 657, h.begin() + 661), c.bytes) << c.width;
    }
}

TEST(KR4020CalculateQuality, EveryPrepareStampsTheClock) {
    Quality q;
    q.SetVersion(kTwentyFiveLevels);
    q.SetClock(FixedClock({2026, 1, 2, 3, 4, 5}));
    q.PrepareHeader(640, 480, 12);
    Bytes h = CurrentHeader(q);
    // 19 characters plus a NUL, written at both 368 and 388.
    const std::string first("2026:01:02 03:04:05\0", 20);
    EXPECT_EQ(Text(h, 368, 20), first);
    EXPECT_EQ(Text(h, 388, 20), first);

    q.SetClock(FixedClock({2027, 11, 30, 23, 59, 58}));
    q.PrepareHeader(640, 480, 12);
    // The second prepare with the same size and level reuses the cached header but writes the new
    // time into it.
    EXPECT_EQ(q.CachedHeaders(), 1u);  // built once, stamped twice
    h = CurrentHeader(q);
    const std::string second("2027:11:30 23:59:58\0", 20);
    EXPECT_EQ(Text(h, 368, 20), second);
    EXPECT_EQ(Text(h, 388, 20), second);

    // An odd clock value is cut short; the stamp stays in its 20 bytes.
    q.SetClock(FixedClock({123456, 100, 100, 100, 100, 100}));
    q.PrepareHeader(640, 480, 12);
    h = CurrentHeader(q);
    // "123456:100:100 100:" already has 19 characters, so the text is cut there and the NUL still
    // fills the 20th byte. Bytes 367 and 408, just outside the stamps, stay zero.
    EXPECT_EQ(Text(h, 368, 20), std::string("123456:100:100 100:\0", 20));
    EXPECT_EQ(Text(h, 388, 20), std::string("123456:100:100 100:\0", 20));
    EXPECT_EQ(h[367], 0);
    EXPECT_EQ(h[408], 0);
}

TEST(KR4020CalculateQuality, DefaultClockIsTheLocalTime) {
    Quality q;
    q.SetVersion(kTwentyFiveLevels);
    // A null clock falls back to the local time. Since that value changes, only the shape of the
    // stamp, its NUL and a plausible year are checked.
    q.SetClock(nullptr);
    q.PrepareHeader(640, 480, 12);
    const Bytes h = CurrentHeader(q);
    const std::string stamp = Text(h, 368, 19);
    EXPECT_GE(std::stoi(stamp.substr(0, 4)), 2024) << stamp;
    for (int i : {4, 7, 13, 16})
        EXPECT_EQ(stamp[i], ':') << stamp;
    EXPECT_EQ(stamp[10], ' ') << stamp;
    EXPECT_EQ(h[387], 0);
}

TEST(KR4020CalculateQuality, CacheHoldsOneHeaderPerKey) {
    Quality q;
    q.SetVersion(kTwentyFiveLevels);
    q.SetClock(FixedClock({2026, 12, 15, 9, 5, 7}));
    // Four prepares use three distinct keys; the repeated 640 x 480 level 3 comes from the cache
    // and becomes the current header again.
    q.PrepareHeader(640, 480, 3);
    q.PrepareHeader(640, 480, 4);
    q.PrepareHeader(320, 240, 3);
    q.PrepareHeader(640, 480, 3);
    EXPECT_EQ(q.CachedHeaders(), 3u);
    EXPECT_EQ(CurrentHeader(q), Header(kTwentyFiveLevels, 640, 480, 3));

    q.SetQuality(imHALF, 25);
    // imHALF as the third argument gives the same bytes as level 25, the level stored under imHALF
    // just before.
    q.PrepareHeader(320, 240, imHALF);
    EXPECT_EQ(CurrentHeader(q), Header(kTwentyFiveLevels, 320, 240, 25));
}

TEST(KR4020CalculateQuality, NewVersionEmptiesTheCacheButKeepsTheCurrentHeader) {
    Quality q;
    q.SetClock(FixedClock({2026, 12, 15, 9, 5, 7}));
    q.SetVersion(kTwentyFiveLevels);
    q.PrepareHeader(640, 480, 3);  // factor 3.0
    const Bytes before = CurrentHeader(q);

    // The cached headers are dropped, but the current one, built with factor 3.0 of the long row,
    // stays until the next prepare.
    q.SetVersion(kFiveLevels);
    EXPECT_EQ(q.CachedHeaders(), 0u);
    EXPECT_EQ(CurrentHeader(q), before);

    q.PrepareHeader(640, 480, 3);  // factor 1.0 now
    EXPECT_EQ(CurrentHeader(q), Header(kFiveLevels, 640, 480, 3));
    // Level 3 now has factor 1.0, so the first luminance entry is 8 x 1.0 = 8, where the old
    // header had 8 x 3.0 = 24.
    EXPECT_EQ(CurrentHeader(q)[kLuminanceTable], 8);
    EXPECT_EQ(before[kLuminanceTable], 24);
}

TEST(KR4020CalculateQuality, LevelWithoutFactorIsRefused) {
    Quality none;
    // With no version there is no row, so nothing is built and the current header stays empty.
    EXPECT_THROW(none.PrepareHeader(640, 480, 1), EKRParameterOutOfRange);
    EXPECT_TRUE(CurrentHeader(none).empty());

    Quality q;
    q.SetVersion(kFiveLevels);
    q.SetClock(FixedClock({2026, 12, 15, 9, 5, 7}));
    q.PrepareHeader(640, 480, 2);
    const Bytes before = CurrentHeader(q);
    // Levels outside 1 to 5 are refused without building, caching or replacing the current header.
    for (int level : {0, 6, 25, 255, -1}) {
        try {
            q.PrepareHeader(1600, 1200, level);
            ADD_FAILURE() << level << " accepted";
        } catch (const EKRParameterOutOfRange& e) {
            EXPECT_STREQ(e.what(), "Value of quality is not valid");
        }
        EXPECT_EQ(CurrentHeader(q), before);
        EXPECT_EQ(q.CachedHeaders(), 1u);
        // The row is not widened by the attempt.
        EXPECT_THROW(q.SetQuality(imFULL, level), EKRParameterOutOfRange);
    }
}

TEST(KR4020CalculateQuality, WriteHeaderWritesAtThePosition) {
    GMemoryStream stream;
    Quality q;
    // Before any prepare there is no header, so nothing is written.
    q.WriteHeader(stream);
    EXPECT_EQ(stream.Size(), 0u);

    q.SetVersion(kTwentyFiveLevels);
    q.PrepareHeader(640, 480, 12);
    stream.SetSize(1200);
    std::memset(stream.Data(), 0x77, 1200);
    stream.Seek(20);
    q.WriteHeader(stream);
    // The 1105 bytes land at 20 to 1124 and the position moves to 1125. The size stays 1200
    // because the write fits, and the 0x77 fill on both sides shows that nothing else was touched.
    EXPECT_EQ(stream.Position(), 1125u);
    EXPECT_EQ(stream.Size(), 1200u);
    EXPECT_EQ(stream.Data()[19], 0x77);
    EXPECT_EQ(stream.Data()[20], 0xFF);
    EXPECT_EQ(stream.Data()[21], 0xD8);
    EXPECT_EQ(stream.Data()[1124], 0x00);
    EXPECT_EQ(stream.Data()[1125], 0x77);
}

TEST(KR4020CalculateQuality, BuildHeaderAppends) {
    Bytes header = {1, 2, 3};
    // BuildHeader is static and appends to what the vector holds. With factors 1.0 and 0.5 the
    // first luminance entry stays 8 and the first chrominance entry becomes 8 x 0.5 = 4. The 16
    // lands in the low byte of the DRI interval at 651.
    Quality::BuildHeader(header, 640, 480, 16, 1.0f, 0.5f);
    ASSERT_EQ(header.size(), 3u + 1105u);
    EXPECT_EQ(header[3 + kLuminanceTable], 8);
    EXPECT_EQ(header[3 + kChrominanceTable], 4);
    EXPECT_EQ(header[3 + 651], 16);
}

}  // namespace
