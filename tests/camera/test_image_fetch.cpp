// The image fetch against the camera emulator: trailer, header, word sum, H.264 framing, and the
// results read by the standard decoders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "network/network_errors.h"
#include "tests/camera/client_support.h"
#include "tests/camera/jpeg_support.h"
#include "tests/camera/picture_support.h"
#include "tests/camera/tool_process.h"

namespace {

using namespace camera_test;
using client_test::CameraSetup;
using client_test::Configure;
using client_test::ExpectThrow;
using fakecam::CameraImage;
using fakecam::ImageRectangle;

// The emulator reports this MAC; tests expect it from GetMacAddress when the trailer was read, and
// an all-zero Mac when it was not.
constexpr fakecam::Mac kMac{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
// Same header size as the one the decoder tests check.
constexpr uint32_t kHeaderSize = 1105;

// Only the bytes from the stream's current position onward, so an H.264 result skips the unused
// front of its buffer.
Bytes Contents(GBaseMemoryStream& s) { return Bytes(s.Data() + s.Position(), s.Data() + s.Size()); }

// Little-endian 32-bit word number w, from bytes 4w to 4w + 3.
uint32_t Word(const Bytes& b, uint32_t w) {
    return b[4 * w] | uint32_t{b[4 * w + 1]} << 8 | uint32_t{b[4 * w + 2]} << 16 | uint32_t{b[4 * w + 3]} << 24;
}

class Fetch : public ::testing::Test {
protected:
    // The client talks to the emulator, the MAC is set before any identification, and every fetch
    // writes into stream.
    Fetch() {
        client_test::UseCamera(client, camera);
        camera.SetMac(kMac);
        client.SetOutputStream(stream);
    }

    void Identify(const CameraSetup& s) {
        Configure(camera, s);
        client.IdentifyCamera();
        // Clearing the log here leaves Transfers() holding only the requests of the fetch that
        // follows.
        camera.ClearLog();
    }

    int Fetch1(uint8_t codec) {
        // A key the fetch does not write stays -1; ImageDefault gives 1 for key frames and 0 for
        // others, as the H264Frame cases check.
        int key = -1;
        client.ImageDefault(codec, 0, key);
        return key;
    }

    Bytes CurrentHeaderBytes() { return CurrentHeader(client.GetQualityObject()); }

    fakecam::FakeCamera camera;
    KR4020Client client{1};
    GMemoryStream stream;
};

Bytes Pattern(std::size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return b;
}

TEST_F(Fetch, ThreeBlockJpegGetsHeaderAndWordSum) {
    Identify({.model = 4030, .firmware = 61705, .width = 640, .height = 480});
    CameraImage image;
    image.data = Pattern(2900);
    image.trailerLength = 100;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);

    // Blocks of 1450, 1450 and 100 bytes: the trailer began at 2 x 1450 + 1103.
    EXPECT_EQ(client.FinalBlock().block, 3u);
    // 1105 header bytes plus 2898 data bytes: the camera's first two bytes do not appear, the
    // header standing in their place, as the comparison below shows.
    EXPECT_EQ(stream.Size(), 4003u);
    EXPECT_EQ(stream.Position(), 0u);
    const Bytes out = Contents(stream);
    Bytes header = CurrentHeaderBytes();
    ASSERT_EQ(header.size(), kHeaderSize);
    // The header holds the height big-endian at bytes 657 to 658 and the width at 659 to 660.
    EXPECT_EQ(out[657] * 256 + out[658], 480);
    EXPECT_EQ(out[659] * 256 + out[660], 640);
    EXPECT_TRUE(std::equal(out.begin() + kHeaderSize, out.end(), image.data.begin() + 2));

    // Recomputes the sum from the output: words 0 to 103, which lie before the sum word 104, then
    // words 128 to 255, then words 256, 512 and 768; 4003 bytes hold 1000 whole words, so 1024 is
    // out of reach.
    uint32_t sum = 0;
    for (uint32_t w = 0; w <= 103; ++w)
        sum += Word(out, w);
    for (uint32_t w = 128; w <= 255; ++w)
        sum += Word(out, w);
    sum += Word(out, 256) + Word(out, 512) + Word(out, 768);  // 4003 / 4 = 1000
    EXPECT_EQ(Word(out, 104), sum);
    // Apart from the sum, the file begins with the header exactly.
    std::memset(header.data() + 416, 0, 4);
    Bytes head(out.begin(), out.begin() + kHeaderSize);
    std::memset(head.data() + 416, 0, 4);
    EXPECT_EQ(head, header);
    EXPECT_EQ(client.GetMacAddress(), kMac);
}

TEST_F(Fetch, ImageInOneBlockIsEmpty) {
    // Setup defaults: the picture is absent, so the trailer's block is the only one.
    Identify({});
    CameraImage image;  // no picture data: the trailer is the first block
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    // No header is written for an empty image, yet the MAC is still read from the trailer.
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(client.GetMacAddress(), kMac);
}

TEST_F(Fetch, ExactMultipleOfTheBlockSize) {
    Identify({.width = 640, .height = 480});
    CameraImage image;
    image.data = Pattern(2900);
    image.trailerLength = 0;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    // The trailer fields lie beyond the empty last block: nothing cut, no MAC, the header that
    // was prepared for the camera's own rectangle.
    EXPECT_EQ(client.FinalBlock().block, 3u);
    // The third block is empty, so the data ended on a block boundary.
    EXPECT_EQ(client.FinalBlock().length, 0u);
    EXPECT_EQ(stream.Size(), 1103u + 2900u);
    EXPECT_EQ(client.GetMacAddress(), fakecam::Mac{});
    const Bytes out = Contents(stream);
    EXPECT_EQ(out[659] * 256 + out[660], 640);

    // The same image with trailerLength still 0, sent as H.264 by a 4130, is refused instead of
    // cut.
    image.codec = CameraImage::Codec::kH264;
    image.data = Pattern(2900);
    Identify({.model = 4130, .firmware = 61705});
    camera.SetImage(image);
    ExpectThrow<EKRException>([&] { Fetch1(KR4020Client::kH264); }, "last packet is too short!");
}

TEST_F(Fetch, ShortJpegTrailerLeavesWhatItLacks) {
    Identify({.width = 640, .height = 480});
    CameraImage image;
    image.data = Pattern(3000);
    // 3010 bytes in all.
    image.trailerLength = 10;  // not even the whole MAC
    image.rectangle = ImageRectangle{0, 0, 320, 240};
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    EXPECT_EQ(client.GetMacAddress(), fakecam::Mac{});
    // 3000 data bytes count as three whole 1450-byte blocks; the 320x240 rectangle is not read
    // from so short a trailer, so the width stays the camera's 640.
    EXPECT_EQ(stream.Size(), 1103u + 3u * 1450u);
    const Bytes out = Contents(stream);
    EXPECT_EQ(out[659] * 256 + out[660], 640);
}

TEST_F(Fetch, OldFirmwareParsesNoTrailer) {
    Identify({.model = 4030, .firmware = 40819});
    // Quality level 3 is set on the client before each of the two fetches.
    client.SetParameter(cpQUALITY, 3);
    CameraImage image;
    image.data = Pattern(3000);
    image.rectangle = ImageRectangle{0, 0, 320, 240};
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    EXPECT_EQ(client.GetMacAddress(), fakecam::Mac{});
    // The image rectangle is not read from this firmware: the prepared header has no size.
    const Bytes out = Contents(stream);
    ASSERT_EQ(out.size(), 1103u + 3u * 1450u);
    // Zeros where the height and width lie.
    EXPECT_EQ(Bytes(out.begin() + 657, out.begin() + 661), (Bytes{0, 0, 0, 0}));

    // From 40820 on the trailer gives the MAC address; its rectangle only above 61314.
    Identify({.model = 4030, .firmware = 40820});
    client.SetParameter(cpQUALITY, 3);
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    EXPECT_EQ(client.GetMacAddress(), kMac);
    const Bytes parsed = Contents(stream);
    ASSERT_EQ(parsed.size(), 1103u + 3u * 1450u);
    EXPECT_EQ(Bytes(parsed.begin() + 657, parsed.begin() + 661), (Bytes{0, 0, 0, 0}));
}

TEST_F(Fetch, Model4040ReportsFullWidthAsZero) {
    Identify({.model = 4040, .firmware = 61315, .width = 2048, .height = 1536});
    CameraImage image;
    image.data = Pattern(3000);
    image.rectangle = ImageRectangle{0, 0, 0, 1536};
    image.quality = 4;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    Bytes out = Contents(stream);
    // A 4040 trailer width of 0 gives the full 2048.
    EXPECT_EQ(out[659] * 256 + out[660], 2048);
    EXPECT_EQ(out[657] * 256 + out[658], 1536);

    // Without fullSize both sides are halved: 2048x1536 becomes 1024x768.
    image.fullSize = false;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    out = Contents(stream);
    EXPECT_EQ(out[659] * 256 + out[660], 1024);
    EXPECT_EQ(out[657] * 256 + out[658], 768);

    // At 61314 the trailer's rectangle is not read: the header keeps the camera's image rectangle.
    Identify({.model = 4040, .firmware = 61314, .width = 640, .height = 480});
    image.fullSize = true;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    out = Contents(stream);
    EXPECT_EQ(out[659] * 256 + out[660], 640);
    EXPECT_EQ(out[657] * 256 + out[658], 480);
    // The MAC is still read at 61314.
    EXPECT_EQ(client.GetMacAddress(), kMac);
}

TEST_F(Fetch, RefusedBeforeAnyTransfer) {
    Identify({.model = 4050, .firmware = 61705});
    camera.SetImage(CameraImage{});
    // The 4050 refuses H.264 and the 4060 refuses ImageDefault for any codec.
    ExpectThrow<EKRException>([&] { Fetch1(KR4020Client::kH264); }, "this camera model do not support H.264");
    Identify({.model = 4060, .firmware = 61705});
    ExpectThrow<EKRNotSupported>([&] { Fetch1(KR4020Client::kJpeg); }, "KR4060 do not supported ImageDefault");
    // Neither refusal sent a single request to the camera.
    EXPECT_TRUE(camera.Transfers().empty());
}

TEST_F(Fetch, TrailerQualityOutsideTheRowIsRefused) {
    Identify({});
    CameraImage image;
    image.data = Pattern(3000);
    // One above 25, the highest level any other case here uses.
    image.quality = 26;
    camera.SetImage(image);
    ExpectThrow<EKRParameterOutOfRange>([&] { Fetch1(KR4020Client::kJpeg); }, "Value of quality is not valid");
}

TEST_F(Fetch, RestartedCameraIsToldAndTheImageKept) {
    Identify({.width = 640, .height = 480});
    // Page 3: register 16 holds 77 and register 14 holds 1 before the fetch.
    camera.SetRegister(3, 16, 77);
    camera.SetRegister(3, 14, 1);
    CameraImage image;
    image.data = Pattern(3000);
    image.restarted = true;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    // After a restarted image the client clears register 14 and writes register 16 again with its
    // own value.
    EXPECT_EQ(camera.Register(3, 14), 0);
    EXPECT_EQ(camera.Register(3, 16), 77);
    bool wrote16 = false;
    // Looks for the exact write request in the log, since the register's value alone would not
    // show the write.
    for (const auto& t : camera.Transfers())
        wrote16 = wrote16 || t.name == "setreg?page=3;reg=16;val=77;";
    EXPECT_TRUE(wrote16);
    // The image itself is still written in full.
    EXPECT_EQ(stream.Size(), 1103u + 3u * 1450u);
    EXPECT_EQ(client.GetMacAddress(), kMac);
}

TEST_F(Fetch, MultiSensorTrailerNamesTheSensorAndTheHeader) {
    Identify({.model = 4070, .firmware = 62410});
    CameraImage image;
    image.data = Pattern(3000);
    image.sensorByte = 0x0B;  // sensor 3, flag set
    image.rectangle = ImageRectangle{0, 0, 800, 600};
    image.quality = 7;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    // 0x0B is binary 1011: bits 0 to 1 give sensor index 3, reported as number 4, and bit 3 gives
    // the flag value 8.
    EXPECT_EQ(client.GetParameter(cpSENSOR_NUMBER), 4);
    EXPECT_EQ(client.GetParameter(cpTRAILER_FLAG), 8);
    const Bytes out = Contents(stream);
    ASSERT_EQ(out.size(), 1103u + 3u * 1450u);
    EXPECT_EQ(out[659] * 256 + out[660], 800);
    EXPECT_EQ(out[657] * 256 + out[658], 600);
    KR4020CalculateQuality level7;
    level7.SetVersion(62410);
    level7.PrepareHeader(800, 600, 7);
    const Bytes expected = CurrentHeader(level7);
    // Bytes before 512 are not compared; they include the sum word, which depends on the data.
    EXPECT_TRUE(std::equal(expected.begin() + 512, expected.end(), out.begin() + 512));

    // Only bits 0-1 name the sensor, only bit 3 is the flag.
    image.sensorByte = 0x06;
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    // 0x06 is binary 0110: bits 0 to 1 give index 2, reported as 3; bit 2 is ignored and bit 3 is
    // clear.
    EXPECT_EQ(client.GetParameter(cpSENSOR_NUMBER), 3);
    EXPECT_EQ(client.GetParameter(cpTRAILER_FLAG), 0);
}

// H.264 framing.

struct FrameCase {
    const char* name;
    // Also the key value Fetch1 must return.
    bool keyFrame;
    Bytes data;
    ImageRectangle rectangle;
    uint32_t position;  // where the byte stream starts
    Bytes prefixTail;   // the bytes just before the data
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class H264Frame : public Fetch, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(H264Frame, PrefixDataAndDelimiter) {
    const FrameCase& c = GetParam();
    Identify({.model = 4150, .firmware = 61705});
    CameraImage image;
    image.codec = CameraImage::Codec::kH264;
    image.keyFrame = c.keyFrame;
    image.data = c.data;
    image.rectangle = c.rectangle;
    image.fullSize = true;
    camera.SetImage(image);
    EXPECT_EQ(Fetch1(KR4020Client::kH264), c.keyFrame ? 1 : 0);
    // The data lands at offset 30; the prefix is written just in front of it and the position set
    // at its start.
    EXPECT_EQ(stream.Position(), c.position);
    Bytes data = c.data;
    // The client drops trailing zeros, so the expected data is cut the same way: {7, 0, 0, 0}
    // keeps only 7.
    while (!data.empty() && data.back() == 0)
        data.pop_back();
    const Bytes out = Contents(stream);
    ASSERT_GE(out.size(), data.size() + 5);
    const Bytes tail(out.end() - 5, out.end());
    // The H.264 access unit delimiter, NAL type 9.
    EXPECT_EQ(tail, (Bytes{0, 0, 1, 9, 0x10}));
    const std::size_t prefix = out.size() - data.size() - 5;
    // For a prefix that ends exactly where the data begins, its length must be 30 minus the
    // position.
    EXPECT_EQ(prefix, 30 - c.position);
    EXPECT_EQ(Bytes(out.begin() + prefix, out.end() - 5), data);
    ASSERT_GE(prefix, c.prefixTail.size());
    EXPECT_EQ(Bytes(out.begin() + prefix - c.prefixTail.size(), out.begin() + prefix), c.prefixTail);
}

// The key frame at 1600x1200 gets 25 bytes ending in the IDR slice start 0, 0, 0, 1, 0x65; other
// frames get only the 5-byte start with 0x41; data that already begins 0, 0, 1 gets no prefix;
// all-zero data cuts to nothing, and its 19 bytes end in the picture parameter set.
INSTANTIATE_TEST_SUITE_P(
    Cases, H264Frame,
    ::testing::Values(
        FrameCase{"key_frame_1600x1200",
                  true,
                  Pattern(4000, 9),
                  {0, 0, 1600, 1200},
                  5,
                  {0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65}},
        FrameCase{"other_frame", false, Pattern(3000, 9), {0, 0, 1600, 1200}, 25, {0, 0, 0, 1, 0x41}},
        FrameCase{"other_frame_starting_00_00", false, Bytes{0, 0, 1, 0x41, 5, 6, 7}, {0, 0, 640, 480}, 30, {}},
        FrameCase{"all_zero_key_frame",
                  true,
                  Bytes(3000, 0),
                  {0, 0, 640, 480},
                  11,
                  {0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80}},
        FrameCase{"trailing_zeros_cut", false, Bytes{7, 0, 0, 0}, {0, 0, 640, 480}, 25, {0, 0, 0, 1, 0x41}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fetch, H264RectangleTheParameterSetsCannotCarryIsRefused) {
    Identify({.model = 4150, .firmware = 61705});
    CameraImage image;
    image.codec = CameraImage::Codec::kH264;
    image.data = Pattern(3000);
    image.rectangle = ImageRectangle{100, 0, 50, 480};  // negative width
    image.quality = 3;
    camera.SetImage(image);
    // The refusal comes after the data has arrived.
    EXPECT_THROW(Fetch1(KR4020Client::kH264), EKRException);
    // Nothing landed before the data.
    EXPECT_TRUE(std::equal(stream.Data() + 30, stream.Data() + 30 + 3000, image.data.begin()));
}

TEST_F(Fetch, ImageIsReceivedInPlace) {
    for (const auto codec : {KR4020Client::kJpeg, KR4020Client::kH264}) {
        Identify({.model = 4150, .firmware = 61705});
        CameraImage image;
        image.codec = codec == KR4020Client::kJpeg ? CameraImage::Codec::kJpeg : CameraImage::Codec::kH264;
        image.data = Pattern(200000);
        camera.SetImage(image);
        GMemoryStream reserved;
        // Room for the header, 200000 data bytes with their block padding, and spare bytes; the
        // buffer's address taken here must not change.
        reserved.Reserve(kHeaderSize + 200100 + 100);
        const uint8_t* buffer = reserved.Data();
        // Each codec gets its own reserved stream.
        client.SetOutputStream(reserved);
        Fetch1(codec);
        EXPECT_EQ(reserved.Data(), buffer) << "the stream's buffer was reallocated";
        EXPECT_GT(reserved.Size(), 200000u);
    }
}

// A UDP socket on a free loopback port, and that port's address.
int LoopbackSocket(sockaddr_in& address) {
    // A zero port in address lets bind pick a free one, which getsockname then reads back.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // -1 on any failure.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return s;
}

// Datagrams left over on a pool client's socket.
TEST(Drain, AtMostSixtyFourStaleDatagramsAreDiscarded) {
    sockaddr_in address;
    const int peer = LoopbackSocket(address);
    ASSERT_GE(peer, 0);

    KR4020Client client{1};
    // 700 ms, which is expected below as 0 s and 700000 µs.
    client.SetImageTimeout(700);
    auto& pool = client.Pool().Current();
    pool.SetPort(ntohs(address.sin_port));
    const char hello[] = "x";
    pool.SendBuffer(hello, 1);  // binds the pool client's socket
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(pool.Handle(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    // getsockname may report the wildcard address; loopback gives sendto a destination it can
    // reach.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 65 datagrams, "0" to "64", each with its terminating NUL.
    for (int i = 0; i < 65; ++i) {
        const std::string text = std::to_string(i);
        ASSERT_EQ(sendto(peer, text.c_str(), text.size() + 1, 0, reinterpret_cast<sockaddr*>(&local), sizeof local),
                  static_cast<ssize_t>(text.size() + 1));
    }
    // Gives every datagram time to be queued before the drain.
    usleep(20000);
    // Drains the socket and sets the receive timeout from SetImageTimeout.
    client.OnTransferStart(false);
    EXPECT_EQ(pool.ReceiveTimeout().tv_sec, 0);
    EXPECT_EQ(pool.ReceiveTimeout().tv_usec, 700000);
    timeval none{0, 0};
    // Only the 65th datagram, "64", is left; with a zero timeout the next receive throws at once.
    EXPECT_EQ(std::string(pool.ReceiveString(none).c_str()), "64");
    EXPECT_THROW(pool.ReceiveString(none), GIdETimeout);
    close(peer);
}

// An earlier transfer left its socket connected to a port that the camera has closed since, and a
// late datagram of it drew the ICMP answer: the receive error that waits on the socket belongs to
// that transfer and is discarded with the stale datagrams, instead of failing the next one.
TEST(Drain, AReceiveErrorLeftByAnEarlierTransferIsDiscardedToo) {
    sockaddr_in address;
    // Binding and then closing leaves a loopback port where nothing listens.
    const int gone = LoopbackSocket(address);
    ASSERT_GE(gone, 0);
    close(gone);

    KR4020Client client{1};
    client.SetImageTimeout(700);
    auto& pool = client.Pool().Current();
    GIdAddress closed;
    closed.sin_addr = address.sin_addr;
    closed.sin_port = address.sin_port;
    pool.Connect(closed);
    const timeval none{0, 0};
    pool.Send("x", 1, none);
    // Leaves time for the answer to reach the socket.
    usleep(20000);
    // The error waiting on the socket must not escape from the drain.
    EXPECT_NO_THROW(client.OnTransferStart(false));
    EXPECT_EQ(pool.ReceiveTimeout().tv_usec, 700000);
    // Nothing is left to receive afterwards.
    EXPECT_THROW(pool.ReceiveString(none), GIdETimeout);
}

// Real decoders.

// Natural-order quantisation tables of a header, as cjpeg's -qtables text.
std::string TablesText(const Bytes& header) {
    const std::vector<int> zigzag = ZigzagOrder();
    std::ostringstream text;
    for (int t = 0; t < 2; ++t) {
        int natural[64];
        for (int i = 0; i < 64; ++i)
            natural[zigzag[i]] = header[517 + t * 65 + i];
        for (int i = 0; i < 64; ++i)
            text << natural[i] << ((i % 8 == 7) ? "\n" : " ");
    }
    return text.str();
}

struct DecodeCase {
    int level;
    int width;
    int height;
    // The camera sends half-size pictures; width and height stay the rectangle's full size.
    bool halved;
    int blockSize;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << "level " << c.level << " " << c.width << "x" << c.height << (c.halved ? " halved" : "") << " blocks "
        << c.blockSize;
}

class JpegFetchDecodes : public Fetch, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(JpegFetchDecodes, ToThePixelsOfTheEncoder) {
    const DecodeCase c = GetParam();
    const int width = c.halved ? c.width / 2 : c.width;
    const int height = c.halved ? c.height / 2 : c.height;
    // The emulator is always 1600x1200; the picture's size comes from the rectangle and fullSize
    // set below.
    Identify({.model = 4030, .firmware = 61705, .width = 1600, .height = 1200, .blockSize = c.blockSize});
    ASSERT_EQ(client.GetBlockSize(), c.blockSize);

    // The tables the client will put in front of the data, from a header of our own.
    KR4020CalculateQuality quality;
    quality.SetVersion(61705);
    // Built at the size and level the client will see, so its tables match the ones the client
    // prepares.
    quality.PrepareHeader(width, height, c.level);
    const std::string tables = TablesText(CurrentHeader(quality));

    TempFolder folder;
    WriteFile(folder.File("tables.txt"), Bytes(tables.begin(), tables.end()));
    WriteFile(folder.File("in.ppm"), Picture(width, height));
    // The sampling and restart interval are given as fixed values here, not read from the header
    // as the tables are.
    const ToolResult encoded = RunTool({"cjpeg", "-quality", "50", "-qtables", folder.File("tables.txt").string(),
                                        "-baseline", "-sample", "2x1", "-restart", "16B", "-outfile",
                                        folder.File("theirs.jpg").string(), folder.File("in.ppm").string()});
    ASSERT_EQ(encoded.exit_code, 0) << encoded.error_output;
    const Bytes theirs = ReadFile(folder.File("theirs.jpg"));
    const JpegParts parts = SplitJpeg(theirs);
    ASSERT_FALSE(parts.scan_data.empty());

    // The camera sends two bytes the client replaces, then the scan data.
    CameraImage image;
    image.data = {0xAB, 0xCD};
    image.data.insert(image.data.end(), parts.scan_data.begin(), parts.scan_data.end());
    // The full rectangle is sent; with fullSize false the client halves it, matching the size the
    // encoder was given.
    image.rectangle = ImageRectangle{0, 0, static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height)};
    image.fullSize = !c.halved;
    image.quality = static_cast<uint8_t>(c.level);
    camera.SetImage(image);
    Fetch1(KR4020Client::kJpeg);
    const Bytes fetched = Contents(stream);
    // The camera pads its last data block with zeros; they follow the end of the picture.
    ASSERT_GE(fetched.size(), kHeaderSize + parts.scan_data.size());
    // The padding is shorter than one block.
    ASSERT_LT(fetched.size(), kHeaderSize + parts.scan_data.size() + c.blockSize);
    EXPECT_TRUE(std::equal(parts.scan_data.begin(), parts.scan_data.end(), fetched.begin() + kHeaderSize));
    // The fetched file is decoded whole, padding included.
    WriteFile(folder.File("ours.jpg"), fetched);

    ExpectSamePixels(folder, "theirs.jpg", "ours.jpg");
}

INSTANTIATE_TEST_SUITE_P(LevelsAndBlockSizes, JpegFetchDecodes,
                         ::testing::Values(DecodeCase{1, 320, 240, false, 1450}, DecodeCase{19, 640, 480, false, 2904},
                                           DecodeCase{25, 1600, 1200, true, 1450},
                                           DecodeCase{12, 1600, 1200, false, 2904},
                                           DecodeCase{21, 100, 60, false, 1450}));

// The emulator's own picture, fetched as identification by address fetches it, is a JPEG file
// that the standard decoder reads without a word: colour bars over a grey ramp.
struct OwnPictureCase {
    const char* preset;
    uint16_t quality;
    uint16_t resolution;
    int width;
    int height;
};

void PrintTo(const OwnPictureCase& c, std::ostream* os) {
    *os << c.preset << " level " << c.quality << " " << c.width << "x" << c.height;
}

class OwnPictureDecodes : public Fetch, public ::testing::WithParamInterface<OwnPictureCase> {};

TEST_P(OwnPictureDecodes, ToBarsOverARamp) {
    const OwnPictureCase c = GetParam();
    // The preset comes first, then page-3 registers 107 and 108 set the quality and resolution of
    // the case.
    camera.ApplyPreset(c.preset);
    camera.SetRegister(3, 107, c.quality);
    camera.SetRegister(3, 108, c.resolution);
    // Identified directly, without Configure and without clearing the log.
    client.IdentifyCamera();
    Fetch1(KR4020Client::kJpeg);
    EXPECT_EQ(client.GetMacAddress(), kMac);

    TempFolder folder;
    WriteFile(folder.File("own.jpg"), Contents(stream));
    const ToolResult decoded =
        RunTool({"djpeg", "-ppm", "-outfile", folder.File("own.ppm").string(), folder.File("own.jpg").string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.error_output;
    // djpeg must not print even a warning.
    EXPECT_EQ(decoded.error_output, "");
    const Bytes ppm = ReadFile(folder.File("own.ppm"));
    const std::string head = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
    ASSERT_GT(ppm.size(), head.size());
    ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // P6 stores 3 bytes per pixel.
    ASSERT_EQ(ppm.size(), head.size() + 3u * c.width * c.height);
    const auto pixel = [&](int x, int y) {
        const std::size_t at = head.size() + 3u * (static_cast<std::size_t>(y) * c.width + x);
        return std::array<int, 3>{ppm[at], ppm[at + 1], ppm[at + 2]};
    };
    const std::array<int, 3> bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                       {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    for (int bar = 0; bar < 8; ++bar) {
        // Bar k is sampled at its middle, x = width(2k + 1)/16; at 1600 wide bar 0 is at x 100 and
        // bar 7 at 1500, all a third of the way down.
        const std::array<int, 3> seen = pixel(c.width * (2 * bar + 1) / 16, c.height / 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(seen[i], bars[bar][i], 12) << "bar " << bar << " channel " << i;
    }
    // 8 pixels in from either side, 4 rows above the bottom.
    const std::array<int, 3> dark = pixel(8, c.height - 4);
    const std::array<int, 3> bright = pixel(c.width - 8, c.height - 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(dark[i], 24) << i;
        EXPECT_GT(bright[i], 230) << i;
    }
}

// The multi-sensor camera holds no rectangle and no quality: its whole sensor at the plain tables.
INSTANTIATE_TEST_SUITE_P(QualitiesAndSizes, OwnPictureDecodes,
                         ::testing::Values(OwnPictureCase{"4030-61705", 10, 0, 1600, 1200},
                                           OwnPictureCase{"4030-61705", 1, 1, 800, 600},
                                           OwnPictureCase{"4030-61705", 25, 0, 1600, 1200},
                                           OwnPictureCase{"4030-61705", 20, 1, 800, 600},
                                           OwnPictureCase{"4070", 0, 0, 1600, 1200}));

TEST_F(Fetch, H264KeyFrameDecodes) {
    Identify({.model = 4150, .firmware = 61705});
    // 50x40 becomes 48x32 whole macroblocks, as the client will report to the decoder.
    const int width = 50 / 16 * 16;
    const int height = 40 / 16 * 16;
    const Planes planes = MakePlanes(width, height);
    const Bytes nal = PcmIdrSlice(planes);
    CameraImage image;
    image.codec = CameraImage::Codec::kH264;
    image.data.assign(nal.begin() + 5, nal.end());  // the camera sends the slice without its NAL header
    image.rectangle = ImageRectangle{0, 0, 50, 40};
    image.fullSize = true;
    image.quality = 3;
    camera.SetImage(image);
    // Fetch1 returns 1 for a key frame.
    ASSERT_EQ(Fetch1(KR4020Client::kH264), 1);

    // The delimiter at the end opens the next access unit of a stream of frames; a decoder given
    // one frame alone complains of the empty unit, so it gets the frame without it.
    Bytes frame = Contents(stream);
    ASSERT_GT(frame.size(), 5u);
    ASSERT_EQ(Bytes(frame.end() - 5, frame.end()), (Bytes{0, 0, 1, 9, 0x10}));
    frame.resize(frame.size() - 5);
    ExpectDecodesToPlanes(frame, planes);
}

}  // namespace
