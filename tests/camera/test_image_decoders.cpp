// Our headers in front of real picture data, read by the standard decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "camera/h264_parameter_sets.h"
#include "camera/jpeg_header.h"
#include "foundation/memory_stream.h"
#include "tests/camera/jpeg_support.h"
#include "tests/camera/picture_support.h"
#include "tests/camera/tool_process.h"

namespace {

using namespace camera_test;
using Quality = KR4020CalculateQuality;

// Size of the header PrepareHeader yields; every case checks it first.
constexpr std::size_t kHeaderSize = 1105;

Bytes OurHeader(uint32_t version, int level, int width, int height) {
    Quality q;
    // The clock is fixed, so the prepared header cannot vary with the time of the run.
    q.SetVersion(version);
    q.SetClock([] { return Quality::LocalTime{2026, 12, 15, 9, 30, 0}; });
    q.PrepareHeader(width, height, level);
    return camera_test::CurrentHeader(q);
}

struct JpegCase {
    uint32_t version;
    int level;
    int width;
    int height;
};

void PrintTo(const JpegCase& c, std::ostream* os) {
    *os << "version " << c.version << " level " << c.level << " " << c.width << "x" << c.height;
}

class JpegDecodes : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegDecodes, WithOurHeaderToThePixelsOfTheEncoder) {
    const JpegCase c = GetParam();
    const Bytes header = OurHeader(c.version, c.level, c.width, c.height);
    ASSERT_EQ(header.size(), kHeaderSize);
    const JpegParts ours = SplitJpeg(header);

    // What the header says: its tables, sampling and restart interval go to the encoder.
    const Bytes dqt = Collect(ours, 0xDB);
    // Two tables of 65 bytes each: a byte naming the table, then its 64 values in zigzag order.
    ASSERT_EQ(dqt.size(), 130u);
    const std::vector<int> zigzag = camera_test::ZigzagOrder();
    std::ostringstream tables;
    for (int t = 0; t < 2; ++t) {
        int natural[64];
        for (int i = 0; i < 64; ++i)
            natural[zigzag[i]] = dqt[t * 65 + 1 + i];
        for (int i = 0; i < 64; ++i)
            tables << natural[i] << ((i % 8 == 7) ? "\n" : " ");
    }
    const Bytes sof = Collect(ours, 0xC0);
    // Precision, two-byte height, two-byte width, a component count, then three 3-byte component
    // entries.
    ASSERT_EQ(sof.size(), 15u);
    EXPECT_EQ(sof[1] * 256 + sof[2], c.height);
    EXPECT_EQ(sof[3] * 256 + sof[4], c.width);
    // Byte 7 is the first component's sampling, horizontal in the high nibble and vertical in the
    // low one; 0x21 becomes "2x1".
    const std::string sample = std::to_string(sof[7] >> 4) + "x" + std::to_string(sof[7] & 15);
    const Bytes dri = Collect(ours, 0xDD);
    ASSERT_EQ(dri.size(), 2u);
    // The restart interval is big-endian; the B suffix gives it to cjpeg in blocks rather than
    // rows.
    const std::string restart = std::to_string(dri[0] * 256 + dri[1]) + "B";

    TempFolder folder;
    const std::string table_text = tables.str();
    WriteFile(folder.File("tables.txt"), Bytes(table_text.begin(), table_text.end()));
    WriteFile(folder.File("in.ppm"), Picture(c.width, c.height));
    // -quality 50 keeps the given tables unscaled.
    const ToolResult encoded = RunTool({"cjpeg", "-quality", "50", "-qtables", folder.File("tables.txt").string(),
                                        "-baseline", "-sample", sample, "-restart", restart, "-outfile",
                                        folder.File("theirs.jpg").string(), folder.File("in.ppm").string()});
    // cjpeg's error text is shown if it fails.
    ASSERT_EQ(encoded.exit_code, 0) << encoded.error_output;
    const Bytes theirs_file = ReadFile(folder.File("theirs.jpg"));
    const JpegParts theirs = SplitJpeg(theirs_file);
    ASSERT_FALSE(theirs.scan_data.empty());

    // The encoder used the very tables our header announces.
    EXPECT_EQ(Collect(theirs, 0xDB), dqt);
    // The Huffman tables and the scan header must also match, so their entropy-coded data reads
    // the same under either header.
    EXPECT_EQ(Collect(theirs, 0xC4), Collect(ours, 0xC4));
    EXPECT_EQ(Collect(theirs, 0xC0), sof);
    EXPECT_EQ(Collect(theirs, 0xDA), Collect(ours, 0xDA));
    EXPECT_EQ(Collect(theirs, 0xDD), dri);

    // Our header followed by the encoder's scan data; if it decodes to the same pixels as the
    // encoder's own file, the header describes that data correctly.
    Bytes ours_file = header;
    ours_file.insert(ours_file.end(), theirs.scan_data.begin(), theirs.scan_data.end());
    WriteFile(folder.File("ours.jpg"), ours_file);

    ExpectSamePixels(folder, "theirs.jpg", "ours.jpg");
}

// Sizes such as 100x75 and 33x17 are not whole multiples of 16, and the levels run from 1 to 25.
INSTANTIATE_TEST_SUITE_P(LevelsAndSizes, JpegDecodes,
                         ::testing::Values(JpegCase{0, 1, 64, 48}, JpegCase{0, 3, 100, 75}, JpegCase{41228, 5, 16, 8},
                                           JpegCase{41229, 1, 320, 240}, JpegCase{41229, 19, 33, 17},
                                           JpegCase{41229, 20, 640, 480}, JpegCase{41229, 25, 1600, 1200}));

struct H264Case {
    int width;  // as the camera reports it; the picture is cut down to whole macroblocks
    int height;
};

void PrintTo(const H264Case& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class H264Decodes : public ::testing::TestWithParam<H264Case> {};

TEST_P(H264Decodes, ParameterSetsDescribeThePicture) {
    const H264Case c = GetParam();
    uint8_t prefix[30];
    // Writes the parameter sets into prefix, never past its 30 bytes, and returns how many bytes
    // it used.
    const int n = WriteH264ParameterSets(c.width, c.height, 0, prefix, sizeof prefix);
    // Integer division drops partial macroblocks: 50x40 becomes 48x32 and 1605x1200 becomes
    // 1600x1200.
    const int width = c.width / 16 * 16;
    const int height = c.height / 16 * 16;
    const Planes planes = MakePlanes(width, height);
    Bytes stream(prefix, prefix + n);
    const Bytes slice = PcmIdrSlice(planes);
    stream.insert(stream.end(), slice.begin(), slice.end());

    ExpectDecodesToPlanes(stream, planes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, H264Decodes,
                         ::testing::Values(H264Case{16, 16}, H264Case{50, 40}, H264Case{64, 48}, H264Case{176, 144},
                                           H264Case{1605, 1200}));

}  // namespace
