/*
 * Builds the H.264 sequence and picture parameter sets for a Baseline stream, using a bit writer
 * over a caller's buffer. H264BitWriter keeps a byte offset and the count of still-free bits in
 * the current byte. PutBits, PutBit and the Exp-Golomb writers append bits most significant first,
 * and PutStartCode and PutTrailingBits keep each NAL unit on byte boundaries.
 * WriteH264ParameterSets calls Init before any write, puts the SPS and then the PPS, and returns
 * the count of completed bytes.
 */
#include "camera/h264_parameter_sets.h"

#include <array>

#include "camera/register_transport.h"

namespace {

// Entry i is the number of significant bits of i: 1 gives 1, 5 (101) gives 3, 255 gives 8, and 0
// stays 0.
constexpr std::array<uint8_t, 256> MakeBitLengths() {
    std::array<uint8_t, 256> lengths{};
    for (unsigned i = 1; i < 256; ++i) {
        uint8_t n = 0;
        for (unsigned v = i; v != 0; v >>= 1)
            ++n;
        lengths[i] = n;
    }
    return lengths;
}

constexpr std::array<uint8_t, 256> kBitLength = MakeBitLengths();

constexpr uint8_t kProfileBaseline = 66;
constexpr uint8_t kLevel32 = 32;
constexpr uint8_t kNalSps = 0x67;  // nal_ref_idc 3, type 7
constexpr uint8_t kNalPps = 0x68;  // nal_ref_idc 3, type 8

}  // namespace

void H264BitWriter::Init(uint8_t* buffer, int size) {
    start_ = buffer;
    cursor_ = 0;
    // A null buffer or a negative size leaves size_ at 0, so every later bound check fails and
    // nothing is written.
    size_ = (buffer == nullptr || size < 0) ? 0 : static_cast<uint32_t>(size);
    freeBits_ = 8;
}

void H264BitWriter::PutBits(int n, uint32_t value) {
    // A field of up to 32 bits touches at most five bytes from the cursor on.
    if (n <= 0 || n > 32 || cursor_ + 4 >= size_)
        return;
    // Each pass fills the rest of the current byte. With 3 bits free, writing the 5 bits 10110
    // shifts in 101 and completes the byte. The value is then masked to 10, which enters the next
    // byte and leaves 6 bits free.
    while (n > 0) {
        if (n < 32)
            value &= (1u << n) - 1;
        uint8_t& byte = start_[cursor_];
        if (n < freeBits_) {
            byte = static_cast<uint8_t>((byte << n) | value);
            freeBits_ -= n;
            return;
        }
        // The cast to uint8_t drops whatever moves past bit 7, so a byte's old content is gone
        // once eight bits have entered it.
        byte = static_cast<uint8_t>((byte << freeBits_) | (value >> (n - freeBits_)));
        ++cursor_;
        n -= freeBits_;
        freeBits_ = 8;
    }
}

void H264BitWriter::PutBit(uint32_t bit) {
    if (cursor_ >= size_)
        return;
    uint8_t& byte = start_[cursor_];
    byte = static_cast<uint8_t>((byte << 1) | (bit & 1));
    if (--freeBits_ == 0) {
        ++cursor_;
        freeBits_ = 8;
    }
}

void H264BitWriter::AlignByte() {
    if (freeBits_ == 8 || cursor_ >= size_)
        return;
    start_[cursor_] = static_cast<uint8_t>(start_[cursor_] << freeBits_);
    ++cursor_;
    freeBits_ = 8;
}

void H264BitWriter::PutStartCode() {
    AlignByte();
    // With the writer aligned, the 24-bit value 1 yields the bytes 00 00 01.
    PutBits(24, 1);
}

void H264BitWriter::PutUE(uint32_t value) {
    if (value == 0) {
        PutBit(1);
        return;
    }
    // The code value + 1 has length bits, so writing it in 2 * length - 1 bits puts length - 1
    // zeros in front. For example, value 3 gives code 4 (100), length 3, and the five bits 00100.
    const uint32_t code = value + 1;
    uint32_t rest = code;
    int length = 0;
    // A code of 65536 or more has at least 17 bits and needs at least 33, so PutBits drops the
    // whole field.
    if (rest >= 65536) {
        rest >>= 16;
        length += 16;
    }
    if (rest >= 256) {
        rest >>= 8;
        length += 8;
    }
    length += kBitLength[rest];
    // length - 1 zero bits, then the code itself.
    PutBits(2 * length - 1, code);
}

void H264BitWriter::PutSE(int32_t value) {
    const int64_t v = value;
    // Maps 1 to 1, -1 to 2, 2 to 3 and 0 to 0; working in 64 bits keeps 2 * v from overflowing.
    PutUE(static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

void H264BitWriter::PutTrailingBits() {
    PutBit(1);
    if (freeBits_ != 8)
        PutBits(freeBits_, 0);
}

int WriteH264ParameterSets(int width, int height, int flag, uint8_t* buffer, int size) {
    // Outside this range a macroblock count is negative or its code exceeds 32 bits.
    if (width < kH264MinSide || width > kH264MaxSide || height < kH264MinSide || height > kH264MaxSide)
        throw EKRException("size of picture is not valid for H.264");

    H264BitWriter bits;
    bits.Init(buffer, size);

    bits.PutStartCode();
    bits.PutBits(8, kNalSps);
    bits.PutBits(8, kProfileBaseline);
    for (int i = 0; i < 4; ++i)
        bits.PutBits(1, 0);  // constraint_set0..3_flag
    bits.PutBits(4, 0);      // reserved_zero_4bits
    bits.PutBits(8, kLevel32);
    bits.PutUE(0);       // seq_parameter_set_id
    bits.PutUE(0);       // log2_max_frame_num_minus4
    bits.PutUE(0);       // pic_order_cnt_type
    bits.PutUE(1);       // log2_max_pic_order_cnt_lsb_minus4
    bits.PutUE(1);       // num_ref_frames
    bits.PutBits(1, 0);  // gaps_in_frame_num_value_allowed_flag
    // A 640-pixel side gives 640 / 16 - 1 = 39, and the division rounds down a side that is not a
    // multiple of 16.
    bits.PutUE(static_cast<uint32_t>(width / 16 - 1));
    bits.PutUE(static_cast<uint32_t>(height / 16 - 1));
    bits.PutBits(1, 1);  // frame_mbs_only_flag
    bits.PutBits(1, 1);  // direct_8x8_inference_flag
    bits.PutBits(1, 0);  // frame_cropping_flag
    bits.PutBits(1, 0);  // vui_parameters_present_flag
    bits.PutTrailingBits();

    bits.PutStartCode();
    bits.PutBits(8, kNalPps);
    bits.PutUE(0);                       // pic_parameter_set_id
    bits.PutUE(0);                       // seq_parameter_set_id
    bits.PutBits(1, 0);                  // entropy_coding_mode_flag: CAVLC
    bits.PutBits(1, 0);                  // pic_order_present_flag
    bits.PutUE(0);                       // num_slice_groups_minus1
    bits.PutUE(0);                       // num_ref_idx_l0_active_minus1
    bits.PutUE(0);                       // num_ref_idx_l1_active_minus1
    bits.PutBits(1, 0);                  // weighted_pred_flag
    bits.PutBits(2, 0);                  // weighted_bipred_idc
    bits.PutSE(0);                       // pic_init_qp_minus26
    bits.PutSE(0);                       // pic_init_qs_minus26
    bits.PutSE(0);                       // chroma_qp_index_offset
    bits.PutBits(1, flag == 0 ? 1 : 0);  // deblocking_filter_control_present_flag
    bits.PutBits(1, 0);                  // constrained_intra_pred_flag
    bits.PutBits(1, 0);                  // redundant_pic_cnt_present_flag
    bits.PutTrailingBits();

    // Both NAL units end aligned after their trailing bits, so every bit written is counted;
    // writes skipped for lack of room make the count smaller.
    return bits.Written();
}
