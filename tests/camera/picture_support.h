#pragma once

// Real picture data for the decoder tests: a JPEG split into its segments and scan data, a test
// picture, and an H.264 IDR slice of I_PCM macroblocks written independently of the client.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/camera/tool_process.h"

namespace camera_test {

using Bytes = std::vector<uint8_t>;

struct Segment {
    uint8_t marker;
    Bytes body;  // without marker and length
};

// The marker segments before the scan, and the entropy-coded data with EOI after it.
struct JpegParts {
    std::vector<Segment> segments;
    Bytes scan_data;
};

inline JpegParts SplitJpeg(const Bytes& file) {
    JpegParts parts;
    std::size_t at = 2;  // SOI
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        const uint8_t marker = file[at + 1];
        const std::size_t length = file[at + 2] * 256u + file[at + 3];
        Segment s{marker, Bytes(file.begin() + at + 4, file.begin() + at + 2 + length)};
        parts.segments.push_back(s);
        at += 2 + length;
        if (marker == 0xDA) {
            parts.scan_data.assign(file.begin() + at, file.end());
            break;
        }
    }
    return parts;
}

inline Bytes Collect(const JpegParts& parts, uint8_t marker) {
    Bytes all;
    for (const Segment& s : parts.segments)
        if (s.marker == marker)
            all.insert(all.end(), s.body.begin(), s.body.end());
    return all;
}

// A picture with smooth areas, edges and fine detail in every colour.
inline Bytes Picture(int width, int height) {
    std::ostringstream head;
    head << "P6\n" << width << " " << height << "\n255\n";
    const std::string text = head.str();
    Bytes ppm(text.begin(), text.end());
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int grain = static_cast<int>((noise >> 16) % 24);
            const bool edge = ((x / 13) + (y / 11)) % 2 == 0;
            ppm.push_back(static_cast<uint8_t>((edge ? x * 230 / width : 0) + grain));
            ppm.push_back(static_cast<uint8_t>((y * 200) / height + grain));
            ppm.push_back(static_cast<uint8_t>(edge ? 220 - grain : 40 + grain));
        }
    return ppm;
}

// Bits for the test's own slice; written independently of the parameter-set writer.
class SliceBits {
public:
    void Put(int n, uint32_t value) {
        for (int i = n - 1; i >= 0; --i)
            PutBit((value >> i) & 1);
    }
    void PutBit(uint32_t bit) {
        if (bits_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(bit << (7 - bits_ % 8));
        ++bits_;
    }
    void UE(uint32_t v) {
        const uint32_t code = v + 1;
        int length = 0;
        while ((code >> length) != 0)
            ++length;
        Put(length - 1, 0);
        Put(length, code);
    }
    void Align() {
        while (bits_ % 8 != 0)
            PutBit(0);
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    std::size_t bits_ = 0;
};

// Inserts 03 wherever two zero bytes are followed by a byte of 3 or less.
inline Bytes EscapeNal(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct Planes {
    int width = 0;
    int height = 0;
    Bytes y, cb, cr;
};

inline Planes MakePlanes(int width, int height) {
    Planes p;
    p.width = width;
    p.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.y.push_back(static_cast<uint8_t>(16 + (x * 7 + y * 13 + (x * y) % 17) % 220));
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            p.cb.push_back(static_cast<uint8_t>(30 + (x * 5 + y * 3) % 190));
            p.cr.push_back(static_cast<uint8_t>(200 - (x * 3 + y * 11) % 150));
        }
    return p;
}

// An IDR picture of I_PCM macroblocks carrying the planes sample for sample.
inline Bytes PcmIdrSlice(const Planes& p) {
    SliceBits s;
    s.Put(8, 0x65);  // nal_ref_idc 3, IDR slice
    s.UE(0);         // first_mb_in_slice
    s.UE(7);         // slice_type: I, all slices
    s.UE(0);         // pic_parameter_set_id
    s.Put(4, 0);     // frame_num, log2_max_frame_num 4
    s.UE(0);         // idr_pic_id
    s.Put(5, 0);     // pic_order_cnt_lsb, log2_max_pic_order_cnt_lsb 5
    s.PutBit(0);     // no_output_of_prior_pics_flag
    s.PutBit(0);     // long_term_reference_flag
    s.UE(0);         // slice_qp_delta se(0)
    s.UE(1);         // disable_deblocking_filter_idc
    const int mbs_x = p.width / 16;
    const int mbs_y = p.height / 16;
    for (int my = 0; my < mbs_y; ++my)
        for (int mx = 0; mx < mbs_x; ++mx) {
            s.UE(25);  // mb_type I_PCM
            s.Align();
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    s.Put(8, p.y[(my * 16 + y) * p.width + mx * 16 + x]);
            for (const Bytes* plane : {&p.cb, &p.cr})
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        s.Put(8, (*plane)[(my * 8 + y) * (p.width / 2) + mx * 8 + x]);
        }
    s.PutBit(1);  // rbsp_stop_one_bit
    s.Align();
    Bytes nal = {0, 0, 0, 1};
    const Bytes escaped = EscapeNal(s.bytes());
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

// djpeg reads both files without a word on stderr, and ours gives the very pixels of theirs.
inline void ExpectSamePixels(const TempFolder& folder, const std::string& theirs, const std::string& ours) {
    const ToolResult plain =
        RunTool({"djpeg", "-ppm", "-outfile", folder.File(theirs + ".ppm").string(), folder.File(theirs).string()});
    ASSERT_EQ(plain.exit_code, 0) << plain.error_output;
    const ToolResult decoded =
        RunTool({"djpeg", "-ppm", "-outfile", folder.File(ours + ".ppm").string(), folder.File(ours).string()});
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.error_output, "");
    const Bytes expected = ReadFile(folder.File(theirs + ".ppm"));
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(ReadFile(folder.File(ours + ".ppm")) == expected) << "pixels differ";
}

// ffprobe reports the stream's picture as width x height, and ffmpeg decodes it to the planes.
inline void ExpectDecodesToPlanes(const Bytes& stream, const Planes& planes) {
    TempFolder folder;
    WriteFile(folder.File("picture.h264"), stream);
    const ToolResult probe = RunTool({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=p=0", folder.File("picture.h264").string()},
                                     {}, folder.File("probe.txt"));
    ASSERT_EQ(probe.exit_code, 0) << probe.error_output;
    EXPECT_EQ(probe.error_output, "");
    const Bytes reported = ReadFile(folder.File("probe.txt"));
    EXPECT_EQ(std::string(reported.begin(), reported.end()),
              std::to_string(planes.width) + "," + std::to_string(planes.height) + "\n");

    const ToolResult decode =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", folder.File("picture.h264").string(), "-f",
                 "rawvideo", "-pix_fmt", "yuv420p", "-y", folder.File("picture.yuv").string()});
    ASSERT_EQ(decode.exit_code, 0) << decode.error_output;
    EXPECT_EQ(decode.error_output, "");
    Bytes sent = planes.y;
    sent.insert(sent.end(), planes.cb.begin(), planes.cb.end());
    sent.insert(sent.end(), planes.cr.begin(), planes.cr.end());
    EXPECT_TRUE(ReadFile(folder.File("picture.yuv")) == sent) << "samples differ";
}

}  // namespace camera_test
