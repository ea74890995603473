#pragma once

#include <cstdint>

// Writes bits most significant first into a caller's buffer; owns no memory. Every byte is
// filled by shifting exactly eight bits into it, so the buffer need not be cleared first.
// The cursor is kept as an offset so that every bound check compares offsets.
class H264BitWriter final {
public:
    void Init(uint8_t* buffer, int size);

    // The n low bits of value. The whole call is skipped when fewer than five bytes are left
    // (a field of up to 32 bits can touch five bytes), or when n is not in 1..32.
    void PutBits(int n, uint32_t value);
    // One bit; it still lands in the last bytes, where PutBits no longer writes.
    void PutBit(uint32_t bit);
    void AlignByte();
    void PutStartCode();
    // Exp-Golomb codes; made for values whose code fits 32 bits (below 65535).
    void PutUE(uint32_t value);
    void PutSE(int32_t value);
    void PutTrailingBits();

    // Bytes completed so far; never more than the buffer size.
    int Written() const { return static_cast<int>(cursor_); }

private:
    uint8_t* start_ = nullptr;
    uint32_t cursor_ = 0;
    uint32_t size_ = 0;
    int32_t freeBits_ = 8;
};

// A picture side whose macroblock count the parameter sets can carry: 16 to 1048575 pixels.
constexpr int kH264MinSide = 16;
constexpr int kH264MaxSide = 1048575;
// Bytes of the two parameter sets for the largest sides.
constexpr int kH264MaxParameterSetsSize = 24;

// Writes a Baseline SPS and PPS (Annex B, each behind 00 00 01) for a width x height picture
// and returns the number of bytes written. Flag 0 sets deblocking_filter_control_present_flag.
// A side outside kH264MinSide..kH264MaxSide raises EKRException before anything is written.
int WriteH264ParameterSets(int width, int height, int flag, uint8_t* buffer, int size);
