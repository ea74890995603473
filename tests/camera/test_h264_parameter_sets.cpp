/*
 * Tests WriteH264ParameterSets and the H264BitWriter it builds on. WriteH264ParameterSets writes
 * an H.264 sequence parameter set and a picture parameter set, each after a three-byte start code,
 * for a given picture size and flag into a caller's buffer. Golden byte vectors pin the exact
 * output, and an independent BitReader decodes the SPS fields to check the macroblock counts for
 * many sizes. Other tests check that nothing is written past the given size or the bytes reported,
 * that short buffers lose whole fields while single bits still fill, and that invalid sizes throw
 * before any byte is written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera/h264_parameter_sets.h"
#include "camera/register_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the fields back independently of the writer.
class BitReader {
public:
    // Starts reading at byte start, so callers can skip the three start-code bytes. Bits are taken
    // most significant first, as the H.264 bitstream orders them.
    BitReader(const Bytes& bytes, std::size_t start) : bytes_(bytes), bit_(start * 8) {}
    // Reads n bits into the low end of the result. at throws past the end of the bytes, so a
    // stream cut short fails the test instead of reading stray memory.
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t byte = bit_ / 8;
            v = (v << 1) | ((bytes_.at(byte) >> (7 - bit_ % 8)) & 1);
            ++bit_;
        }
        return v;
    }
    // Decodes an unsigned Exp-Golomb code: it counts the zeros before the first 1, then adds
    // 2^zeros - 1 to the next zeros bits. For 011, zeros is 1, so the result is 1 + 1 = 2.
    uint32_t UE() {
        int zeros = 0;
        while (Bits(1) == 0)
            ++zeros;
        return (uint32_t{1} << zeros) - 1 + Bits(zeros);
    }

private:
    const Bytes& bytes_;
    std::size_t bit_;
};

// The buffer is filled with 0xAA first, so any byte written after the n reported stays visible to
// the loop below. The result is then trimmed to those n bytes.
Bytes Write(int width, int height, int flag, int size = 30) {
    Bytes buffer(static_cast<std::size_t>(size), 0xAA);  // never cleared by the caller
    const int n = WriteH264ParameterSets(width, height, flag, buffer.data(), size);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, size);
    // Nothing is touched behind the bytes reported.
    for (std::size_t i = static_cast<std::size_t>(n); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xAA) << "byte " << i;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

struct GoldenCase {
    int width;
    int height;
    int flag;
    Bytes bytes;
};

TEST(H264ParameterSets, GoldenVectors) {
    const Bytes k1600 = {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x20, 0xe9, 0x00, 0xc8,
                         0x04, 0xbc, 0x80, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80};
    Bytes k1600flag = k1600;
    // The flag changes only byte 18 of the whole output, which lies in the picture parameter set
    // after the second start code.
    k1600flag[18] = 0x38;
    const GoldenCase cases[] = {
        {1600, 1200, 0, k1600},
        {640,
         480,
         0,
         {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x20, 0xe9, 0x01, 0x40, 0x7b, 0x20, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c,
          0x80}},
        {1600, 1200, 1, k1600flag},
        {1605, 1200, 0, k1600},  // the macroblock count is truncated
        {1615, 1215, 0, k1600},
    };
    for (const GoldenCase& c : cases)
        EXPECT_EQ(Write(c.width, c.height, c.flag), c.bytes) << c.width << " x " << c.height;
}

// With 10 bytes available, fields that no longer fit are left out whole, while single bits and the
// byte alignment are still written, giving 8 bytes. Bytes 8 and 9 are within the given size and
// are not checked; every byte from 10 on must stay 0x5A.
TEST(H264ParameterSets, TenByteBufferKeepsSingleBitsAndAlignment) {
    Bytes storage(16, 0x5A);
    const int n = WriteH264ParameterSets(1600, 1200, 0, storage.data(), 10);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 8), (Bytes{0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0xf0, 0xff}));
    for (std::size_t i = 10; i < storage.size(); ++i)
        EXPECT_EQ(storage[i], 0x5A);
}

TEST(H264ParameterSets, NeverPassesTheEndOfAnyBuffer) {
    for (int size = 0; size <= 24; ++size) {
        // Exactly sized heap storage, so the sanitizer sees any write past it.
        Bytes buffer(static_cast<std::size_t>(size));
        // Cuts the buffer at every length from 0 to 24 bytes, so each field in turn meets the end
        // of the buffer.
        const int n = WriteH264ParameterSets(1920, 1080, 0, buffer.data(), size);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, size);
    }
    // A null buffer yields 0 bytes whatever size is claimed, and so does a negative size.
    EXPECT_EQ(WriteH264ParameterSets(1600, 1200, 0, nullptr, 30), 0);
    EXPECT_EQ(WriteH264ParameterSets(1600, 1200, 0, nullptr, -1), 0);
}

TEST(H264ParameterSets, SizesReadBackAsMacroblockCounts) {
    const int sides[][2] = {{16, 16},     {17, 31},    {320, 240},        {2560, 1600},
                            {4096, 2160}, {65535, 16}, {1048575, 1048575}};
    // kH264MaxSide in both dimensions must produce exactly kH264MaxParameterSetsSize bytes, the
    // bound that every other size below is held to.
    EXPECT_EQ(Write(kH264MaxSide, kH264MaxSide, 0).size(), static_cast<std::size_t>(kH264MaxParameterSetsSize));
    for (const auto& s : sides) {
        const Bytes sps = Write(s[0], s[1], 0);
        ASSERT_LE(sps.size(), static_cast<std::size_t>(kH264MaxParameterSetsSize));
        BitReader r(sps, 3);
        // The reads follow the SPS field order: NAL header 0x67, profile 66, constraint byte 0,
        // level 32, then five ue codes, one flag, the two size codes, four fixed flag bits and the
        // stop bit.
        EXPECT_EQ(r.Bits(8), 0x67u);
        EXPECT_EQ(r.Bits(8), 66u);
        EXPECT_EQ(r.Bits(8), 0u);
        EXPECT_EQ(r.Bits(8), 32u);
        EXPECT_EQ(r.UE(), 0u);
        EXPECT_EQ(r.UE(), 0u);
        EXPECT_EQ(r.UE(), 0u);
        EXPECT_EQ(r.UE(), 1u);
        EXPECT_EQ(r.UE(), 1u);
        EXPECT_EQ(r.Bits(1), 0u);
        // Each side is stored as its macroblock count minus one, with truncating division. So 17 x
        // 31 gives 0 and 0, and 1048575 gives 65535 - 1 = 65534.
        EXPECT_EQ(r.UE(), static_cast<uint32_t>(s[0] / 16 - 1)) << s[0];
        EXPECT_EQ(r.UE(), static_cast<uint32_t>(s[1] / 16 - 1)) << s[1];
        EXPECT_EQ(r.Bits(4), 0b1100u);
        EXPECT_EQ(r.Bits(1), 1u);  // rbsp stop bit
    }
}

// Sides below 16, at 1048576 or above, zero, negative, and the lowest int are all refused with
// EKRException and one fixed message. The buffer must still be all 0xAA afterwards, so the check
// comes before the first byte is written.
TEST(H264ParameterSets, RefusesSidesTheCodesCannotCarry) {
    const int sides[][2] = {{15, 480},    {640, 15},      {0, 0},         {-16, 480},
                            {640, -1600}, {1048576, 480}, {640, 1048576}, {-2147483647 - 1, 16}};
    for (const auto& s : sides) {
        Bytes buffer(30, 0xAA);
        try {
            WriteH264ParameterSets(s[0], s[1], 0, buffer.data(), 30);
            ADD_FAILURE() << s[0] << " x " << s[1] << " accepted";
        } catch (const EKRException& e) {
            EXPECT_STREQ(e.what(), "size of picture is not valid for H.264");
        }
        EXPECT_EQ(buffer, Bytes(30, 0xAA)) << "written before the refusal";
    }
}

struct CodeCase {
    bool is_signed;
    int32_t value;
    Bytes aligned;  // the code followed by zero bits up to the byte boundary
};

// Signed values map as in H.264 se(v): a positive v goes to ue(2v - 1), a negative v to ue(-2v),
// and zero to ue(0). So -3 becomes ue(6). The 65534 case is a 31-bit code padded to four bytes.
TEST(H264BitWriter, ExpGolombCodes) {
    const CodeCase cases[] = {
        {false, 0, {0x80}},         // 1
        {false, 1, {0x40}},         // 010
        {false, 2, {0x60}},         // 011
        {false, 99, {0x03, 0x20}},  // 000000 1100100
        {false, 65534, {0x00, 0x01, 0xff, 0xfe}},
        {true, 0, {0x80}},
        {true, 1, {0x40}},   // ue(1)
        {true, -1, {0x60}},  // ue(2)
        {true, -3, {0x38}},  // ue(6) = 00111
    };
    for (const CodeCase& c : cases) {
        Bytes buffer(16, 0xFF);
        H264BitWriter w;
        w.Init(buffer.data(), 16);
        if (c.is_signed)
            w.PutSE(c.value);
        else
            w.PutUE(static_cast<uint32_t>(c.value));
        // AlignByte pads the last partial byte with zero bits, so each code can be compared as
        // whole bytes.
        w.AlignByte();
        ASSERT_EQ(static_cast<std::size_t>(w.Written()), c.aligned.size()) << c.value;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + w.Written()), c.aligned) << c.value;
    }
}

// A multi-bit field is written only while at least five bytes remain from its starting byte, and
// otherwise it is dropped whole. Single bits keep going up to the last byte and stop there, and a
// zero-width field writes nothing.
TEST(H264BitWriter, FieldsNearTheEndAreSkippedWhole) {
    Bytes buffer(6, 0);
    H264BitWriter w;
    w.Init(buffer.data(), 6);
    w.PutBits(8, 0x11);
    w.PutBits(8, 0x22);  // five bytes left from here: still written
    w.PutBits(8, 0x33);  // four left: skipped
    w.PutBits(0, 0xFF);  // empty field
    EXPECT_EQ(w.Written(), 2);
    for (int i = 0; i < 8 * 4; ++i)
        w.PutBit(1);  // single bits fill the rest
    w.PutBit(0);      // and stop at the end
    w.AlignByte();
    EXPECT_EQ(w.Written(), 6);
    EXPECT_EQ(buffer, (Bytes{0x11, 0x22, 0xff, 0xff, 0xff, 0xff}));

    Bytes wide(8, 0);
    // Init starts the same writer over on a new buffer. A field wider than 32 bits is refused
    // outright, leaving the count at 0 and the buffer unchanged.
    w.Init(wide.data(), 8);
    w.PutBits(33, 0xFFFFFFFF);  // wider than any code the writer makes
    EXPECT_EQ(w.Written(), 0);
    EXPECT_EQ(wide, Bytes(8, 0));
}

TEST(H264BitWriter, TrailingBitsEndOnAByteBoundary) {
    Bytes buffer(8, 0);
    H264BitWriter w;
    w.Init(buffer.data(), 8);
    // PutTrailingBits writes a 1 and then zeros up to the byte boundary, so 101 becomes 1011 0000
    // = 0xB0. When the writer is already aligned it adds a whole 0x80 byte. PutStartCode then
    // appends 00 00 01.
    w.PutBits(3, 0b101);
    w.PutTrailingBits();
    w.PutTrailingBits();  // already aligned: a whole byte 0x80
    EXPECT_EQ(w.Written(), 2);
    EXPECT_EQ(buffer[0], 0xB0);
    EXPECT_EQ(buffer[1], 0x80);
    w.PutStartCode();
    EXPECT_EQ(w.Written(), 5);
    EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.begin() + 5), (Bytes{0, 0, 1}));
}

}  // namespace
