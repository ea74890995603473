/*
 * Drives a fake camera over loopback UDP with a UdpTestPeer and checks both the wire bytes and the
 * camera's own packet and transfer logs. The camera speaks TFTP, with opcodes 1 read, 2 write, 3
 * data, 4 acknowledgement, 5 error and 6 option acknowledgement, and serves register files: binary
 * "reg_set", "reg_sset" and "reg_get" act on a held page chosen through register 127, while
 * "getreg?" and "setreg?" names carry their own page. Fault rules added with AddFault drop,
 * replace, delay, repeat or redirect chosen packet kinds, and each such packet is still logged
 * with the fault's label. Discovery probes, the "image?" read, firmware words, hardware images and
 * guarded commits that restart the camera are exercised too. Records are read only after
 * WaitForTransfers or a log wait, since the camera finishes its bookkeeping on its own side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakecam/fake_camera.h"
#include "tests/fakecam/udp_test_peer.h"

namespace {

using fakecam::FakeCamera;
using fakecam::FaultRule;
using fakecam::Outcome;
using fakecam::PacketKind;
using namespace fakecam_test;
using namespace std::chrono_literals;

const std::string kHost = "127.0.0.1";

// Option acknowledgement granting only blksize with the given text; every value and name ends in a
// zero byte.
Bytes OackOf(const std::string& blksize) { return Join({{0, 6}, Text("blksize"), {0}, Text(blksize), {0}}); }
// Error packet: opcode 5, the code as two big-endian bytes, then the text and a terminating zero.
Bytes ErrorOf(std::uint16_t code, const std::string& text) {
    return Join({{0, 5, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}, Text(text), {0}});
}
// A probe is this exact text followed by the byte 1; a trailing extra byte, another last byte or a
// changed letter case is not answered.
Bytes Probe() { return Join({Text("Quorvane_Velmira-KR4020"), {1}}); }

// Outgoing log entries of one kind, kept in log order, so index 0 is the first one sent.
std::vector<fakecam::PacketRecord> Sent(const FakeCamera& camera, PacketKind kind) {
    std::vector<fakecam::PacketRecord> out;
    for (auto& p : camera.Packets())
        if (p.direction == fakecam::Direction::kOut && p.kind == kind)
            out.push_back(p);
    return out;
}

// Incoming log entries of one kind, kept in log order.
std::vector<fakecam::PacketRecord> Seen(const FakeCamera& camera, PacketKind kind) {
    std::vector<fakecam::PacketRecord> out;
    for (auto& p : camera.Packets())
        if (p.direction == fakecam::Direction::kIn && p.kind == kind)
            out.push_back(p);
    return out;
}

class CameraTest : public ::testing::Test {
protected:
    // A reg_set file is three bytes, the register and the big-endian value; SetReg(5, 1200) sends
    // {5, 0x04, 0xB0}.
    TransferResult SetReg(std::uint8_t reg, std::uint16_t value) {
        return peer.Write(kHost, camera.Port(), "reg_set",
                          {reg, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    }
    // Two transfers: reg_sset chooses the register, then reg_get returns its two big-endian bytes
    // from the page held at the read; either failing, or an answer of any other length, gives
    // nullopt.
    std::optional<std::uint16_t> GetReg(std::uint8_t reg) {
        if (!peer.Write(kHost, camera.Port(), "reg_sset", {reg}).ok)
            return std::nullopt;
        auto read = peer.Read(kHost, camera.Port(), "reg_get");
        if (!read.ok || read.data.size() != 2)
            return std::nullopt;
        return static_cast<std::uint16_t>(read.data[0] << 8 | read.data[1]);
    }

    // Default camera; CameraPresets shows it reports model 4020 in register 122 of page 3 and
    // answers text commands.
    FakeCamera camera;
    UdpTestPeer peer;
};

// ---- registers, binary commands ----

TEST_F(CameraTest, RegSetAnswersWithTheOptionAcknowledgementAndStoresOnTheSelectedPage) {
    // Register 5 gets 0x04B0 = 1200 on page 0, the page held from the start.
    auto result = peer.Write(kHost, camera.Port(), "reg_set", {5, 0x04, 0xB0});
    ASSERT_TRUE(result.ok) << result.errorText;
    EXPECT_EQ(result.firstAnswer, OackOf("1450"));
    EXPECT_NE(result.serverPort, camera.Port()) << "each transfer has a port of its own";
    EXPECT_EQ(camera.Register(0, 5), 1200);

    // The transfer record is read only after the camera reports it, so the checks do not race its
    // bookkeeping.
    ASSERT_TRUE(camera.WaitForTransfers(1, 2s));
    const auto transfers = camera.Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].opcode, fakecam::kOpWrite);
    EXPECT_EQ(transfers[0].name, "reg_set");
    // Write defaults to netascii and blksize 1450, the same request the log test rebuilds with
    // RequestPacket.
    EXPECT_EQ(transfers[0].mode, "netascii");
    EXPECT_EQ(transfers[0].blockSizeAsked, "1450");
    EXPECT_EQ(transfers[0].blockSize, 1450u);
    EXPECT_EQ(transfers[0].payload, (Bytes{5, 0x04, 0xB0}));
    EXPECT_EQ(transfers[0].peerPort, peer.Port());
    EXPECT_EQ(transfers[0].localPort, result.serverPort);
    EXPECT_EQ(transfers[0].outcome, Outcome::kDone);
}

struct BinaryCase {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> writes;  // reg_set operations in order
    int page;                                                    // held afterwards
    // checkPage, checkReg and checkValue name the register read back both directly and over the
    // network.
    int checkPage;
    std::uint8_t checkReg;
    std::uint16_t checkValue;
};

// Test names carry the case, in letters that any test runner takes.
void PrintTo(const BinaryCase& c, std::ostream* out) { *out << c.what; }

class BinaryWrites : public CameraTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(BinaryWrites, LandOnThePageSelectedByRegister127) {
    const BinaryCase& c = GetParam();
    // Each pair is its own reg_set transfer; order matters because a write to register 127 changes
    // the page every later write lands on.
    for (auto [reg, value] : c.writes)
        ASSERT_TRUE(SetReg(reg, value).ok) << c.what;
    EXPECT_EQ(camera.Page(), c.page) << c.what;
    EXPECT_EQ(camera.Register(c.checkPage, c.checkReg), c.checkValue) << c.what;
    // Reads back through reg_sset and reg_get, which use the held page, so each case keeps
    // checkPage equal to page.
    EXPECT_EQ(GetReg(c.checkReg), c.checkValue) << c.what;
}

// The last case sends 0x0D 0x0A in a netascii transfer and expects it stored unchanged, so
// register data is not translated.
INSTANTIATE_TEST_SUITE_P(Camera, BinaryWrites,
                         ::testing::Values(BinaryCase{"page 0 after start", {{5, 1200}}, 0, 0, 5, 1200},
                                           BinaryCase{"page select then write", {{127, 3}, {5, 1200}}, 3, 3, 5, 1200},
                                           BinaryCase{
                                               "page 3 register 78 takes 0 as sent", {{127, 3}, {78, 0}}, 3, 3, 78, 0},
                                           BinaryCase{"highest value", {{127, 6}, {200, 65535}}, 6, 6, 200, 65535},
                                           BinaryCase{"register 127 reads the page", {{127, 2}}, 2, 2, 127, 2},
                                           BinaryCase{"bytes netascii would change", {{9, 0x0D0A}}, 0, 0, 9, 0x0D0A}));

TEST_F(CameraTest, APageThatDoesNotExistIsRefusedAndTheHeldPageStays) {
    ASSERT_TRUE(SetReg(127, 4).ok);
    // Page 6 is accepted elsewhere in this file; 7 is refused with an access violation and
    // register 127 keeps 4.
    auto result = SetReg(127, 7);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorCode, fakecam::kErrAccessViolation);
    EXPECT_EQ(camera.Page(), 4);
    ASSERT_TRUE(camera.WaitForTransfers(2, 2s));
    EXPECT_EQ(camera.Transfers()[1].outcome, Outcome::kError);
}

TEST_F(CameraTest, RegGetReadsTheChosenRegisterOfThePageHeldAtTheRead) {
    // SetRegister and SelectPage change the camera directly, without any transfer on the wire.
    camera.SetRegister(3, 122, 4020);
    camera.SetRegister(5, 122, 0xBEEF);
    camera.SelectPage(3);
    ASSERT_TRUE(peer.Write(kHost, camera.Port(), "reg_sset", {122}).ok);
    EXPECT_EQ(camera.ChosenRegister(), 122);
    auto read = peer.Read(kHost, camera.Port(), "reg_get");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.firstAnswer, OackOf("1450"));
    // 4020 is 0x0FB4, sent high byte first.
    EXPECT_EQ(read.data, (Bytes{0x0F, 0xB4}));

    // The choice stays until the next "reg_sset"; the page is the one held when "reg_get" comes.
    ASSERT_TRUE(SetReg(127, 5).ok);
    // The write to register 127 leaves the chosen register at 122, so the same reg_get now reads
    // 0xBEEF from page 5.
    read = peer.Read(kHost, camera.Port(), "reg_get");
    EXPECT_EQ(read.data, (Bytes{0xBE, 0xEF}));
}

TEST_F(CameraTest, MalformedRegisterFilesAreRefusedAfterTheirLastBlock) {
    // reg_set needs exactly three bytes and reg_sset exactly one; each of these is one short block
    // refused with an illegal-operation error instead of an acknowledgement.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"reg_set", {5, 1}}, {"reg_set", {5, 1, 2, 3}}, {"reg_set", {}}, {"reg_sset", {}}, {"reg_sset", {1, 2}}};
    for (const auto& [name, payload] : cases) {
        auto result = peer.Write(kHost, camera.Port(), name, payload);
        EXPECT_FALSE(result.ok) << name << " with " << payload.size() << " bytes";
        EXPECT_EQ(result.errorCode, fakecam::kErrIllegalOperation) << name;
    }
    // None of the refused files stored anything: {5, 1} would have touched register 5 of page 0.
    EXPECT_EQ(camera.Register(0, 5), 0);

    // A file of several blocks is taken in whole before it is judged.
    Bytes large(2000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i);
    // With blksize 512 the 2000 bytes travel as 512, 512, 512 and 464, four DATA blocks, and the
    // refusal comes only in answer to the last.
    auto result = peer.Write(kHost, camera.Port(), "reg_set", large, "512");
    EXPECT_EQ(result.errorCode, fakecam::kErrIllegalOperation);
    ASSERT_TRUE(camera.WaitForTransfers(cases.size() + 1, 2s));
    EXPECT_EQ(camera.Transfers().back().payload, large);
    // The count covers the whole log, so it also confirms the five short refusals above sent no
    // acknowledgement.
    EXPECT_EQ(Sent(camera, PacketKind::kAck).size(), 3u) << "blocks 1 to 3 acknowledged, block 4 refused";
}

// ---- registers, text commands ----

struct TextCase {
    const char* name;
    std::uint16_t errorCode;  // 0: the command is answered
    // reply is the two big-endian bytes expected on success; page, reg and stored are checked
    // directly whatever the outcome.
    Bytes reply;
    int page;
    std::uint8_t reg;
    std::uint16_t stored;
};

// Names such as "getreg?page=3;reg=122;" become "getreg_page_3_reg_122_".
void PrintTo(const TextCase& c, std::ostream* out) {
    for (const char* p = c.name; *p != 0; ++p)
        *out << (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
}

class TextCommandsTest : public CameraTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextCommandsTest, NameThePageThemselvesAndLeaveTheHeldPage) {
    const TextCase& c = GetParam();
    // Page 1 is held and register 3/122 holds 4020, so each case shows text commands read the page
    // they name and leave the held page alone.
    camera.SetRegister(3, 122, 4020);
    camera.SelectPage(1);
    auto result = peer.Read(kHost, camera.Port(), c.name);
    if (c.errorCode == 0) {
        ASSERT_TRUE(result.ok) << c.name << ": " << result.errorText;
        EXPECT_EQ(result.firstAnswer, OackOf("1450")) << c.name;
        EXPECT_EQ(result.data, c.reply) << c.name;
    } else {
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.errorCode, c.errorCode) << c.name;
    }
    EXPECT_EQ(camera.Register(c.page, c.reg), c.stored) << c.name;
    EXPECT_EQ(camera.Page(), 1) << c.name;
}

// Failing rows keep the value already there (0, or 4020 for 3/122), showing nothing was stored;
// they cover a value above 65535, page 7, register 256, a missing or doubled final semicolon, keys
// in the wrong order, a negative page and a missing value.
INSTANTIATE_TEST_SUITE_P(
    Camera, TextCommandsTest,
    ::testing::Values(TextCase{"getreg?page=3;reg=122;", 0, {0x0F, 0xB4}, 3, 122, 4020},
                      TextCase{"setreg?page=3;reg=5;val=1200;", 0, {0x04, 0xB0}, 3, 5, 1200},
                      TextCase{"setreg?page=3;reg=78;val=1;", 0, {0, 1}, 3, 78, 1},
                      TextCase{"setreg?page=6;reg=255;val=65535;", 0, {0xFF, 0xFF}, 6, 255, 65535},
                      TextCase{"setreg?page=2;reg=5;val=65536;", fakecam::kErrIllegalOperation, {}, 2, 5, 0},
                      TextCase{"getreg?page=7;reg=1;", fakecam::kErrAccessViolation, {}, 3, 1, 0},
                      TextCase{"getreg?page=3;reg=256;", fakecam::kErrIllegalOperation, {}, 3, 0, 0},
                      TextCase{"getreg?page=3;reg=122", fakecam::kErrIllegalOperation, {}, 3, 122, 4020},
                      TextCase{"getreg?page=3;reg=122;;", fakecam::kErrIllegalOperation, {}, 3, 122, 4020},
                      TextCase{"getreg?reg=122;page=3;", fakecam::kErrIllegalOperation, {}, 3, 122, 4020},
                      TextCase{"getreg?page=-3;reg=1;", fakecam::kErrIllegalOperation, {}, 3, 1, 0},
                      TextCase{"setreg?page=3;reg=5;", fakecam::kErrIllegalOperation, {}, 3, 5, 0}));

TEST_F(CameraTest, ABinaryOnlyCameraRefusesOrIgnoresTextCommandsButKeepsItsBinaryOnes) {
    camera.SetRegister(3, 122, 4020);
    // kError answers a text name the way an unknown file is answered.
    camera.SetTextCommands(fakecam::TextCommands::kError);
    auto refused = peer.Read(kHost, camera.Port(), "getreg?page=3;reg=122;");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.firstAnswer, ErrorOf(fakecam::kErrFileNotFound, "File not found"));

    camera.SetTextCommands(fakecam::TextCommands::kSilent);
    // Sent by hand because Read would wait for an answer that kSilent never gives; the request is
    // still recorded, with outcome kSilent, and stores nothing.
    peer.Send(kHost, camera.Port(), RequestPacket(1, "setreg?page=3;reg=122;val=1;", "netascii", "1450"));
    EXPECT_FALSE(peer.Receive(kQuietMs));
    EXPECT_EQ(camera.Register(3, 122), 4020);
    ASSERT_TRUE(camera.WaitForTransfers(2, 2s));
    EXPECT_EQ(camera.Transfers()[1].outcome, Outcome::kSilent);

    // Binary commands keep working whatever the text mode.
    ASSERT_TRUE(SetReg(127, 3).ok);
    EXPECT_EQ(GetReg(122), 4020);
}

TEST(CameraPresets, SetIdentityRegistersAndPersonality) {
    FakeCamera plain;
    EXPECT_EQ(plain.Register(3, 122), 4020);
    EXPECT_EQ(plain.GetTextCommands(), fakecam::TextCommands::kAnswer);

    fakecam::CameraOptions options;
    // The "4020-binary" preset switches text commands to kError; applying "4110" later sets both
    // the model register and the text mode.
    options.preset = "4020-binary";
    FakeCamera binary(options);
    EXPECT_EQ(binary.GetTextCommands(), fakecam::TextCommands::kError);
    binary.ApplyPreset("4110");
    EXPECT_EQ(binary.Register(3, 122), 4110);
    EXPECT_EQ(binary.GetTextCommands(), fakecam::TextCommands::kAnswer);
    // Unknown preset names throw invalid_argument, both from ApplyPreset and from the constructor.
    EXPECT_THROW(binary.ApplyPreset("KR-nothing"), std::invalid_argument);

    options.preset = "no such model";
    EXPECT_THROW(FakeCamera{options}, std::invalid_argument);
}

// ---- the TFTP server itself ----

TEST_F(CameraTest, DataTravelsRawInBlocksOfTheGrantedSize) {
    Bytes file(3000);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 7);
    // CR LF CR NUL would change under netascii translation; the read must return them as stored.
    file[0] = '\r';
    file[1] = '\n';
    file[2] = '\r';
    file[3] = 0;
    // A Reply rule serves these bytes as the DATA of "blob", a name the camera has no file for
    // otherwise.
    camera.AddFault(FaultRule::Reply(PacketKind::kData, file).For("blob"));

    auto read = peer.Read(kHost, camera.Port(), "blob", "1450", "netascii");
    ASSERT_TRUE(read.ok) << read.errorText;
    EXPECT_EQ(read.data, file);
    // 3000 bytes = 1450 + 1450 + 100.
    EXPECT_EQ(read.blockLengths, (std::vector<std::size_t>{1450, 1450, 100}));

    // A file of whole blocks ends with an empty one.
    camera.ClearFaults();
    // 2904 = 2 times 1452, so a third, empty block marks the end.
    camera.AddFault(FaultRule::Reply(PacketKind::kData, Bytes(2904, 0x55)).For("blob"));
    read = peer.Read(kHost, camera.Port(), "blob", "1452");
    EXPECT_EQ(read.blockLengths, (std::vector<std::size_t>{1452, 1452, 0}));

    // Without the option: no acknowledgement, blocks of 512 from DATA 1 on.
    read = peer.Read(kHost, camera.Port(), "blob", std::nullopt);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Opcode(read.firstAnswer), 3);
    EXPECT_EQ(read.blockLengths.front(), 512u);
    EXPECT_EQ(read.data.size(), 2904u);
}

TEST_F(CameraTest, BlockSizeOptionIsGrantedWithinLimits) {
    // 70000 is granted as 65464, 8 is granted and 7 refused; text that is not a number, or empty,
    // is refused with the option-refused code.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"2904", OackOf("2904")},
        {"8", OackOf("8")},
        {"70000", OackOf("65464")},
        {"7", ErrorOf(fakecam::kErrOptionRefused, "blksize refused")},
        {"abc", ErrorOf(fakecam::kErrOptionRefused, "blksize refused")},
        {"", ErrorOf(fakecam::kErrOptionRefused, "blksize refused")},
    };
    for (const auto& [asked, answer] : cases) {
        // A fresh client per case keeps an answer to one case from being read as the next case's.
        UdpTestPeer client;
        client.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "octet", asked));
        auto got = client.Receive();
        ASSERT_TRUE(got) << asked;
        EXPECT_EQ(got->bytes, answer) << asked;
    }
    // The option name in capitals is the same option.
    Bytes upper = Join({{0, 1}, Text("reg_get"), {0}, Text("octet"), {0}, Text("BLKSIZE"), {0}, Text("1450"), {0}});
    peer.Send(kHost, camera.Port(), upper);
    auto got = peer.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, OackOf("1450"));
}

TEST_F(CameraTest, UnknownFilesBadRequestsAndStrangersGetErrors) {
    // "image" without the question mark is no file; writing to "reg_get" is refused as file not
    // found as well.
    auto read = peer.Read(kHost, camera.Port(), "image");
    EXPECT_EQ(read.firstAnswer, ErrorOf(fakecam::kErrFileNotFound, "File not found"));
    auto write = peer.Write(kHost, camera.Port(), "reg_get", {1});
    EXPECT_EQ(write.errorCode, fakecam::kErrFileNotFound);

    // An opcode alone, a name without its zero, a mode without its zero, and an option without a
    // value all get illegal operation.
    const std::vector<Bytes> malformed = {
        {0, 1},
        Join({{0, 1}, Text("reg_get")}),
        Join({{0, 2}, Text("reg_set"), {0}, Text("octet")}),
        Join({{0, 1}, Text("reg_get"), {0}, Text("octet"), {0}, Text("blksize"), {0}}),
    };
    for (const Bytes& request : malformed) {
        peer.Send(kHost, camera.Port(), request);
        auto got = peer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(Opcode(got->bytes), 5);
        EXPECT_EQ(Number(got->bytes), fakecam::kErrIllegalOperation);
    }

    // Datagrams that are neither requests nor probes are not answered.
    for (const Bytes& stray :
         std::vector<Bytes>{{}, {0}, AckPacket(1), DataPacket(1, {1}), Text("Quorvane_Velmira-KR4020")}) {
        peer.Send(kHost, camera.Port(), stray);
    }
    EXPECT_FALSE(peer.Receive(kQuietMs));

    // A stranger writing to a running transfer's port is told so; the transfer goes on.
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    auto oack = peer.Receive();
    ASSERT_TRUE(oack);
    UdpTestPeer stranger;
    // The stranger's ACK goes to the transfer's own port, taken from the option acknowledgement's
    // source port.
    stranger.Send(kHost, oack->port, AckPacket(0));
    auto told = stranger.Receive();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->bytes, ErrorOf(fakecam::kErrUnknownTransferId, "Unknown transfer ID"));
    peer.Send(kHost, oack->port, AckPacket(0));
    auto data = peer.Receive();
    ASSERT_TRUE(data);
    // The transfer goes on for its own peer: register 0 of page 0, read as two zero bytes.
    EXPECT_EQ(data->bytes, DataPacket(1, {0, 0}));
}

TEST_F(CameraTest, GarbageNeitherStopsNorConfusesTheCamera) {
    // Seeded generator, so the same junk is sent on every run.
    std::mt19937 random(4020);
    // A write with blksize 8 opens a live transfer, giving a second port to aim junk at.
    peer.Send(kHost, camera.Port(), RequestPacket(2, "reg_set", "octet", "8"));
    const std::uint16_t transferPort = peer.Receive()->port;
    for (int i = 0; i < 400; ++i) {
        Bytes junk(random() % 40);
        for (auto& byte : junk)
            byte = static_cast<std::uint8_t>(random() % 8);  // small values hit the opcodes
        // Even rounds hit the service port, odd rounds the open transfer.
        peer.Send(kHost, i % 2 == 0 ? camera.Port() : transferPort, junk);
    }
    // Drains whatever answers the junk drew so none is left in the socket.
    while (peer.Receive(kQuietMs)) {
    }
    camera.SetRegister(3, 122, 4020);
    // A fresh peer has no leftover datagrams waiting, so its answer can only be this read's.
    UdpTestPeer fresh;
    auto read = fresh.Read(kHost, camera.Port(), "getreg?page=3;reg=122;");
    ASSERT_TRUE(read.ok) << read.errorText;
    EXPECT_EQ(read.data, (Bytes{0x0F, 0xB4}));
}

TEST_F(CameraTest, RepeatedPacketsOfThePeerAreAnsweredAgain) {
    // A repeated ACK 0 means DATA 1 was lost: it is sent again.
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    auto oack = peer.Receive();
    ASSERT_TRUE(oack);
    peer.Send(kHost, oack->port, AckPacket(0));
    ASSERT_TRUE(peer.Receive());
    peer.Send(kHost, oack->port, AckPacket(0));
    auto again = peer.Receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, DataPacket(1, {0, 0}));

    // A repeated last DATA of a write means the ACK was lost: it is acknowledged again, stored once.
    UdpTestPeer writer;
    writer.Send(kHost, camera.Port(), RequestPacket(2, "reg_set", "netascii", "1450"));
    auto answer = writer.Receive();
    ASSERT_TRUE(answer);
    // Register 7 of page 0 gets the value 9.
    writer.Send(kHost, answer->port, DataPacket(1, {7, 0, 9}));
    EXPECT_EQ(writer.Receive()->bytes, AckPacket(1));
    // Register 7 is reset between the two copies, so a second store would show up as 9 again.
    camera.SetRegister(0, 7, 0);
    writer.Send(kHost, answer->port, DataPacket(1, {7, 0, 9}));
    EXPECT_EQ(writer.Receive()->bytes, AckPacket(1));
    EXPECT_EQ(camera.Register(0, 7), 0);
}

TEST_F(CameraTest, SeveralTransfersRunAtOnce) {
    camera.SetRegister(0, 1, 0x0101);
    UdpTestPeer a, b;
    a.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    // b's reg_sset chooses register 1, which holds 0x0101, while a's read is still open.
    b.Send(kHost, camera.Port(), RequestPacket(2, "reg_sset", "netascii", "1450"));
    auto oackA = a.Receive();
    auto oackB = b.Receive();
    ASSERT_TRUE(oackA && oackB);
    EXPECT_NE(oackA->port, oackB->port);
    b.Send(kHost, oackB->port, DataPacket(1, {1}));
    EXPECT_EQ(b.Receive()->bytes, AckPacket(1));
    a.Send(kHost, oackA->port, AckPacket(0));
    // The read chose its file when it was asked for: register 0 of page 0.
    EXPECT_EQ(a.Receive()->bytes, DataPacket(1, {0, 0}));
    EXPECT_EQ(camera.ChosenRegister(), 1);
}

TEST(CameraOptionsTest, TransfersCanBeAnsweredFromTheServicePortAndResentByTheCamera) {
    fakecam::CameraOptions options;
    // Answers then come from the service port itself; retransmission sends an unacknowledged
    // packet again after 300 ms, at most twice.
    options.answerFromServicePort = true;
    options.retransmit = 300ms;
    options.maxRetransmits = 2;
    FakeCamera camera(options);
    UdpTestPeer peer;
    auto read = peer.Read(kHost, camera.Port(), "reg_get");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.serverPort, camera.Port());

    // Without an ACK the camera sends the OACK again, twice, then waits.
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    // The original plus two retransmissions make three copies.
    for (int copy = 0; copy < 3; ++copy) {
        auto got = peer.Receive();
        ASSERT_TRUE(got) << copy;
        EXPECT_EQ(got->bytes, OackOf("1450"));
    }
    EXPECT_FALSE(peer.Receive(kQuietMs));

    fakecam::CameraOptions taken;
    // Binding the port this camera already holds fails and throws runtime_error from the
    // constructor.
    taken.port = camera.Port();
    EXPECT_THROW(FakeCamera{taken}, std::runtime_error);
}

TEST(CameraAddresses, ASecondCameraSharesThePortOnAnotherLoopbackAddress) {
    FakeCamera first;
    fakecam::CameraOptions options;
    options.address = "127.0.0.2";
    // Same port, another loopback address; otherAddress is where OtherAddress faults send from.
    options.port = first.Port();
    options.otherAddress = "127.0.0.3";
    FakeCamera second(options);
    first.SetRegister(0, 1, 1);
    second.SetRegister(0, 1, 2);

    UdpTestPeer peer;
    EXPECT_EQ(peer.Read("127.0.0.1", first.Port(), "getreg?page=0;reg=1;").data, (Bytes{0, 1}));
    auto read = peer.Read("127.0.0.2", first.Port(), "getreg?page=0;reg=1;");
    EXPECT_EQ(read.data, (Bytes{0, 2}));
    peer.Send("127.0.0.2", second.Port(), Probe());
    auto reply = peer.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address, "127.0.0.2");
    // The reply is the probe's 24 bytes, six MAC bytes and four address bytes, so offset 30 starts
    // the address this camera reports.
    EXPECT_EQ(Bytes(reply->bytes.begin() + 30, reply->bytes.end()), (Bytes{127, 0, 0, 2}));
    // The probe started no transfer, so index 0 is the getreg read.
    ASSERT_TRUE(second.WaitForTransfers(1, 2s));
    EXPECT_EQ(second.Transfers()[0].localAddress, "127.0.0.2");

    second.AddFault(FaultRule::OtherAddress(PacketKind::kOack));
    peer.Send("127.0.0.2", second.Port(), RequestPacket(1, "reg_get", "octet", "512"));
    EXPECT_EQ(peer.Receive()->address, "127.0.0.3");
}

// ---- faults ----

TEST_F(CameraTest, ALostOptionAcknowledgementLeavesTheRequestUnansweredOnce) {
    // Drops the first option acknowledgement for reg_get only; Times(1) lets the next one through.
    camera.AddFault(FaultRule::Drop(PacketKind::kOack).For("reg_get").Times(1));
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    EXPECT_FALSE(peer.Receive(kQuietMs));
    EXPECT_TRUE(peer.Read(kHost, camera.Port(), "reg_get").ok);

    const auto oacks = Sent(camera, PacketKind::kOack);
    ASSERT_EQ(oacks.size(), 2u);
    // A dropped packet is still logged as sent, labelled "drop".
    EXPECT_EQ(oacks[0].fault, "drop");
    EXPECT_EQ(oacks[1].fault, "");
}

TEST_F(CameraTest, ALostDataBlockStaysLostWhileThePeerRepeatsItsAck) {
    // At(1) drops DATA block 1 every time, with no limit, so each repeated ACK 0 draws another
    // copy that is lost.
    camera.AddFault(FaultRule::Drop(PacketKind::kData).For("reg_get").At(1));
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    auto oack = peer.Receive();
    ASSERT_TRUE(oack);
    for (int i = 0; i < 4; ++i) {
        peer.Send(kHost, oack->port, AckPacket(0));
        EXPECT_FALSE(peer.Receive(kQuietMs / 2));
    }
    // Request, option acknowledgement, four ACKs and four DATA make 10 entries.
    ASSERT_TRUE(camera.Log().WaitForPackets([](const auto& p) { return p.size() >= 10; }, 2s));
    const auto data = Sent(camera, PacketKind::kData);
    EXPECT_EQ(data.size(), 4u);
    for (const auto& d : data)
        EXPECT_EQ(d.fault, "drop");
    EXPECT_EQ(Seen(camera, PacketKind::kAck).size(), 4u);
}

TEST_F(CameraTest, ALostWriteAckIsResentWhenTheBlockComesAgain) {
    // Drops the first acknowledgement of block 1 only; the resent block then gets a real one.
    camera.AddFault(FaultRule::Drop(PacketKind::kAck).For("reg_set").At(1).Times(1));
    peer.Send(kHost, camera.Port(), RequestPacket(2, "reg_set", "netascii", "1450"));
    auto oack = peer.Receive();
    ASSERT_TRUE(oack);
    peer.Send(kHost, oack->port, DataPacket(1, {5, 0, 1}));
    EXPECT_FALSE(peer.Receive(kQuietMs));
    // Block 1 sets register 5 to 1 before its ACK is dropped.
    EXPECT_EQ(camera.Register(0, 5), 1) << "the write took effect before its ACK was lost";
    peer.Send(kHost, oack->port, DataPacket(1, {5, 0, 1}));
    auto ack = peer.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, AckPacket(1));
}

TEST_F(CameraTest, ErrorRulesAnswerInsteadOfThePacketAndEndTheTransfer) {
    // The option acknowledgement of the first reg_sset is replaced by error 2, and DATA 1 of every
    // reg_get by error 3; after its one use the first rule no longer applies.
    camera.AddFault(FaultRule::Error(PacketKind::kOack, 2, "Access violation").For("reg_sset").Times(1));
    camera.AddFault(FaultRule::Error(PacketKind::kData, 3, "Disk full").For("reg_get").At(1));
    auto write = peer.Write(kHost, camera.Port(), "reg_sset", {9});
    EXPECT_EQ(write.firstAnswer, ErrorOf(2, "Access violation"));
    auto read = peer.Read(kHost, camera.Port(), "reg_get");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.errorCode, 3);
    EXPECT_EQ(read.errorText, "Disk full");
    EXPECT_TRUE(peer.Write(kHost, camera.Port(), "reg_sset", {9}).ok);

    ASSERT_TRUE(camera.WaitForTransfers(3, 2s));
    const auto transfers = camera.Transfers();
    EXPECT_EQ(transfers[0].outcome, Outcome::kError);
    EXPECT_EQ(transfers[0].errorCode, 2);
    EXPECT_EQ(transfers[1].outcome, Outcome::kError);
    EXPECT_EQ(transfers[2].outcome, Outcome::kDone);
}

TEST_F(CameraTest, RulesCountTheirMatchesBeforeTheyActAndStopAfterTheirTimes) {
    // Skip(1) lets the first match pass, then Times(2) drops the next two, and the fourth passes:
    // true, false, false, true.
    camera.AddFault(FaultRule::Drop(PacketKind::kRequest, fakecam::Direction::kIn).For("reg_get").Skip(1).Times(2));
    std::vector<bool> answered;
    for (int i = 0; i < 4; ++i) {
        peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
        answered.push_back(peer.Receive(kQuietMs).has_value());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true}));
    const auto requests = Seen(camera, PacketKind::kRequest);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].fault, "drop");
    // Only the two requests that got through start transfers, though all four are logged.
    EXPECT_EQ(camera.Transfers().size(), 2u) << "a request the camera never saw starts no transfer";
}

TEST_F(CameraTest, RulesTheCameraCannotCarryOutAreRefused) {
    // A delay on incoming packets, or a Reply for acknowledgements, is refused with
    // invalid_argument.
    auto late = FaultRule::Delay(PacketKind::kAck, 10ms);
    late.direction = fakecam::Direction::kIn;
    EXPECT_THROW(camera.AddFault(late), std::invalid_argument);
    EXPECT_THROW(camera.AddFault(FaultRule::Reply(PacketKind::kAck, {1})), std::invalid_argument);
}

TEST_F(CameraTest, RepeatAndDelaySendTheSamePacketMoreOftenOrLater) {
    // Repeat 2 sends each option acknowledgement three times in all; DATA of reg_get goes out 100
    // ms late and is logged as "delay 100 ms".
    camera.AddFault(FaultRule::Repeat(PacketKind::kOack, 2).For("reg_get"));
    camera.AddFault(FaultRule::Delay(PacketKind::kData, 100ms).For("reg_get"));
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    for (int copy = 0; copy < 3; ++copy) {
        auto got = peer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, OackOf("1450"));
    }
    EXPECT_FALSE(peer.Receive(kQuietMs));
    // The transfer port is taken from the logged option acknowledgement.
    peer.Send(kHost, Sent(camera, PacketKind::kOack)[0].localPort, AckPacket(0));
    auto data = peer.Receive();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->bytes, DataPacket(1, {0, 0}));
    EXPECT_EQ(Sent(camera, PacketKind::kData)[0].fault, "delay 100 ms");
    peer.Send(kHost, data->port, AckPacket(1));
    // ACK 1 finishes the two-byte read, after which the camera has no transfer left.
    EXPECT_TRUE(camera.WaitUntilIdle(2s));
}

TEST_F(CameraTest, AnswersCanComeFromAnotherPortOrAnotherAddress) {
    camera.AddFault(FaultRule::OtherAddress(PacketKind::kOack).For("reg_get"));
    camera.AddFault(FaultRule::OtherPort(PacketKind::kData).For("reg_get"));
    peer.Send(kHost, camera.Port(), RequestPacket(1, "reg_get", "netascii", "1450"));
    auto oack = peer.Receive();
    ASSERT_TRUE(oack);
    EXPECT_EQ(oack->address, "127.0.0.2");
    EXPECT_EQ(oack->bytes, OackOf("1450"));

    // The transfer itself still listens on its own port.
    const std::uint16_t transferPort = camera.Transfers()[0].localPort;
    peer.Send(kHost, transferPort, AckPacket(0));
    auto data = peer.Receive();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->address, kHost);
    EXPECT_NE(data->port, transferPort);
    EXPECT_NE(data->port, camera.Port());
    EXPECT_EQ(data->bytes, DataPacket(1, {0, 0}));
}

TEST_F(CameraTest, ReplyRulesServeShortAndLongRegisterFiles) {
    for (const Bytes& reply : std::vector<Bytes>{{}, {0x12}, {0x12, 0x34, 0x56}}) {
        // Rules are cleared each round so only one Reply rule is active; empty, one-byte and
        // three-byte files are served as given.
        camera.ClearFaults();
        camera.AddFault(FaultRule::Reply(PacketKind::kData, reply).For("reg_get"));
        auto read = peer.Read(kHost, camera.Port(), "reg_get");
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.data, reply);
    }
    camera.ClearFaults();
    // Times(1): the first read gets {9}, the second the real 4020.
    camera.AddFault(FaultRule::Reply(PacketKind::kData, {9}).For("getreg?page=3;reg=122;").Times(1));
    EXPECT_EQ(peer.Read(kHost, camera.Port(), "getreg?page=3;reg=122;").data, (Bytes{9}));
    EXPECT_EQ(peer.Read(kHost, camera.Port(), "getreg?page=3;reg=122;").data, (Bytes{0x0F, 0xB4}));
}

// ---- discovery ----

TEST_F(CameraTest, AProbeGetsTheAddressReply) {
    camera.SetMac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE});
    peer.Send(kHost, camera.Port(), Probe());
    auto reply = peer.Receive();
    ASSERT_TRUE(reply);
    // The discovery reply comes from the service port.
    EXPECT_EQ(reply->port, camera.Port());
    EXPECT_EQ(reply->bytes,
              Join({Text("Quorvane_Velmira-KR4020"), {1, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE, 127, 0, 0, 1}}));
    EXPECT_EQ(reply->bytes.size(), 34u);

    const auto probes = Seen(camera, PacketKind::kProbe);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].bytes, Probe());
    EXPECT_EQ(probes[0].peerPort, peer.Port());
    // A probe is logged as kProbe and starts no transfer.
    EXPECT_TRUE(camera.Transfers().empty());

    // Only the exact probe is one.
    for (const Bytes& near : std::vector<Bytes>{Join({Probe(), {0}}), Join({Text("Quorvane_Velmira-KR4020"), {2}}),
                                                Join({Text("quorvane_Velmira-KR4020"), {1}})})
        peer.Send(kHost, camera.Port(), near);
    EXPECT_FALSE(peer.Receive(kQuietMs));
}

TEST(CameraDiscovery, TheReportedAddressCanBeSet) {
    fakecam::CameraOptions options;
    // The reported address replaces the camera's own in the last four reply bytes.
    options.reportedAddress = "198.51.100.77";
    FakeCamera camera(options);
    UdpTestPeer peer;
    peer.Send(kHost, camera.Port(), Probe());
    auto reply = peer.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Bytes(reply->bytes.begin() + 30, reply->bytes.end()), (Bytes{198, 51, 100, 77}));
}

TEST_F(CameraTest, DiscoveryRepliesCanBeReplacedRepeatedOrLost) {
    const Bytes shortReply = Join({Text("Quorvane_Velmira-KR4020"), {1, 1, 2, 3}});
    const Bytes longReply(200, 0x41);
    // Each rule answers the one probe with its own datagram, in the order added; after their one
    // use each, no more replies come.
    camera.AddFault(FaultRule::Reply(PacketKind::kDiscoveryReply, shortReply).Times(1));
    camera.AddFault(FaultRule::Reply(PacketKind::kDiscoveryReply, {}).Times(1));
    camera.AddFault(FaultRule::Reply(PacketKind::kDiscoveryReply, longReply).Times(1));
    peer.Send(kHost, camera.Port(), Probe());
    EXPECT_EQ(peer.Receive()->bytes, shortReply);
    EXPECT_EQ(peer.Receive()->bytes, Bytes{});
    EXPECT_EQ(peer.Receive()->bytes, longReply);
    EXPECT_FALSE(peer.Receive(kQuietMs));

    // Repeat 1 doubles the next reply; the Drop rule skips the probe at 805 and drops the one at
    // 808.
    camera.AddFault(FaultRule::Repeat(PacketKind::kDiscoveryReply, 1).Times(1));
    camera.AddFault(FaultRule::Drop(PacketKind::kProbe, fakecam::Direction::kIn).Skip(1).Times(1));
    peer.Send(kHost, camera.Port(), Probe());
    EXPECT_EQ(peer.Receive()->bytes.size(), 34u);
    EXPECT_EQ(peer.Receive()->bytes.size(), 34u);
    peer.Send(kHost, camera.Port(), Probe());
    EXPECT_FALSE(peer.Receive(kQuietMs));
    peer.Send(kHost, camera.Port(), Probe());
    EXPECT_EQ(peer.Receive()->bytes.size(), 34u);
}

// ---- the log ----

TEST_F(CameraTest, TheLogHoldsEveryDatagramAndCanBeReadWhileTheCameraWorks) {
    std::atomic<bool> done = false;
    std::size_t largest = 0;
    // Polls the logs while writes run, to exercise reading them concurrently; largest is only read
    // after join.
    std::thread reader([&] {
        while (!done) {
            largest = std::max(largest, camera.Packets().size());
            camera.Transfers();
        }
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(SetReg(static_cast<std::uint8_t>(i), static_cast<std::uint16_t>(i)).ok);
    done = true;
    reader.join();

    ASSERT_TRUE(camera.WaitForTransfers(20, 2s));
    // Per write: request, OACK, DATA 1, ACK 1.
    const auto packets = camera.Packets();
    // Twenty writes of four packets each: request, option acknowledgement, DATA 1, ACK 1.
    ASSERT_EQ(packets.size(), 80u);
    EXPECT_LE(largest, 80u);
    const auto& request = packets[0];
    EXPECT_EQ(request.direction, fakecam::Direction::kIn);
    EXPECT_EQ(request.kind, PacketKind::kRequest);
    EXPECT_EQ(request.opcode, fakecam::kOpWrite);
    EXPECT_EQ(request.name, "reg_set");
    EXPECT_EQ(request.bytes, RequestPacket(2, "reg_set", "netascii", "1450"));
    EXPECT_EQ(request.peerPort, peer.Port());
    EXPECT_EQ(request.localPort, camera.Port());
    const auto& data = packets[2];
    EXPECT_EQ(data.kind, PacketKind::kData);
    EXPECT_EQ(data.block, 1);
    // Transfer ids start at 1.
    EXPECT_EQ(data.transfer, 1u);
    // SetReg(0, 0) sends register 0 with value 0.
    EXPECT_EQ(data.bytes, DataPacket(1, {0, 0, 0}));
    EXPECT_EQ(packets[3].direction, fakecam::Direction::kOut);
    EXPECT_EQ(packets[3].bytes, AckPacket(1));

    camera.ClearLog();
    EXPECT_TRUE(camera.Packets().empty());
    ASSERT_TRUE(SetReg(1, 1).ok);
    ASSERT_TRUE(camera.WaitForTransfers(1, 2s));
    // Twenty earlier transfers, so the next id is 21.
    EXPECT_EQ(camera.Transfers()[0].id, 21u) << "ids keep counting across a clear";
}

// ---- the image ----

// What identification by address reads: "image?" with the block size of the camera, its own picture
// padded to whole blocks and the trailer, with the MAC address, as the short last block.
TEST_F(CameraTest, ImageIsTheCamerasOwnPictureWithItsMacInTheTrailerUntilOneIsSet) {
    const fakecam::Mac mac{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    camera.SetMac(mac);
    // The preset gives the rectangle 0,0,1600,1200 and level 10 seen in the trailer checks below.
    camera.ApplyPreset("4030-61705");
    for (const std::string blksize : {"1450", "2904"}) {
        SCOPED_TRACE(blksize);
        auto read = peer.Read(kHost, camera.Port(), "image?", blksize);
        ASSERT_TRUE(read.ok) << read.errorText;
        const std::size_t block = std::stoul(blksize);
        ASSERT_GE(read.blockLengths.size(), 2u);
        // Every block but the last is full-sized, so the picture is padded to whole blocks and the
        // trailer is the short last block.
        for (std::size_t i = 0; i + 1 < read.blockLengths.size(); ++i)
            ASSERT_EQ(read.blockLengths[i], block) << i;
        ASSERT_EQ(read.blockLengths.back(), fakecam::kJpegTrailerLength);
        const std::uint8_t* t = read.data.data() + read.data.size() - fakecam::kJpegTrailerLength;
        EXPECT_EQ(Bytes(t + 6, t + 12), Bytes(mac.begin(), mac.end()));
        EXPECT_EQ(t[80] & 4, 4);  // full size
        EXPECT_EQ(t[81], 10);
        EXPECT_EQ(Bytes(t + 82, t + 90), (Bytes{0, 0, 0, 0, 0x06, 0x40, 0x04, 0xB0}));
        // The picture ends with the end of the image, then zeros up to the trailer's block.
        const Bytes picture = fakecam::OwnPicture([&] {
                                  fakecam::RegisterStore registers;
                                  for (const int reg : {103, 104, 105, 106, 107, 108, 122, 123})
                                      registers.Set(3, static_cast<std::uint8_t>(reg),
                                                    camera.Register(3, static_cast<std::uint8_t>(reg)));
                                  return registers;
                              }())
                                  .data;
        ASSERT_LE(picture.size(), read.data.size() - fakecam::kJpegTrailerLength);
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), read.data.begin()));
        EXPECT_EQ(Bytes(picture.end() - 2, picture.end()), (Bytes{0xFF, 0xD9}));
        EXPECT_TRUE(std::all_of(read.data.begin() + static_cast<std::ptrdiff_t>(picture.size()),
                                read.data.end() - fakecam::kJpegTrailerLength, [](std::uint8_t b) { return b == 0; }));
    }

    fakecam::CameraImage set;
    set.data = {1, 2, 3};
    // The three set bytes pad to one 1450-byte block before the trailer.
    camera.SetImage(set);
    auto read = peer.Read(kHost, camera.Port(), "image?");
    ASSERT_TRUE(read.ok) << read.errorText;
    EXPECT_EQ(read.data.size(), 1450 + fakecam::kJpegTrailerLength);
    EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 3), (Bytes{1, 2, 3}));
    camera.ClearImage();
    read = peer.Read(kHost, camera.Port(), "image?");
    ASSERT_TRUE(read.ok) << read.errorText;
    // After ClearImage the camera's own picture is back, spanning more than 20 blocks.
    EXPECT_GT(read.data.size(), 20 * 1450u);
}

// ---- firmware, hardware image and commits ----

class UpgradeTest : public CameraTest {
protected:
    // Binary page select and write, as the register files do it.
    bool Write(int page, std::uint8_t reg, std::uint16_t value) {
        // Selects the page through register 127, then writes; the page stays held for later
        // writes.
        return SetReg(127, static_cast<std::uint16_t>(page)).ok && SetReg(reg, value).ok;
    }
    TransferResult TextRead(int page, int reg) {
        return peer.Read(kHost, camera.Port(),
                         "getreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) + ";");
    }
    // A register read answers within `ms`, or not at all.
    bool Answers(int ms) {
        // If answered, the transfer is ended with an error packet so it does not stay open.
        peer.Send(kHost, camera.Port(), RequestPacket(1, "getreg?page=3;reg=123;", "netascii", "1450"));
        auto answer = peer.Receive(ms);
        if (answer)
            peer.Send(kHost, answer->port, Join({{0, 5, 0, 0}, Text("done"), {0}}));
        return answer.has_value();
    }
    bool Commit(std::uint16_t command, std::uint16_t guard = fakecam::kCommitGuard) {
        // The guard goes to page 3 first; the command is then written on the page still held.
        return Write(3, fakecam::kGuardRegister, guard) && SetReg(fakecam::kCommandRegister, command).ok;
    }
    bool WaitRestarted(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Polls every 5 ms until the camera leaves its restart, or the limit passes.
        while (camera.Restarting()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(UpgradeTest, FirmwareWordsOfBothCommandSetsAreKeptInTheOrderWritten) {
    // Only register 25 of page 2 is recorded, from binary and text writes alike, in the order
    // written; registers 24 of page 2 and 25 of page 3 are not.
    ASSERT_TRUE(Write(2, 25, 0x1234));
    ASSERT_TRUE(peer.Read(kHost, camera.Port(), "setreg?page=2;reg=25;val=65535;").ok);
    ASSERT_TRUE(Write(2, 25, 0));
    ASSERT_TRUE(Write(2, 24, 7)) << "a neighbour of the word register";
    ASSERT_TRUE(Write(3, 25, 7)) << "register 25 of another page";
    EXPECT_EQ(camera.FirmwareWords(), (std::vector<std::uint16_t>{0x1234, 65535, 0}));
    camera.ClearUpgradeRecords();
    EXPECT_TRUE(camera.FirmwareWords().empty());
}

TEST_F(UpgradeTest, UpgradeRegistersAreOrdinaryRegisters) {
    for (const auto& [page, reg] : std::vector<std::pair<int, std::uint8_t>>{
             {2, 26}, {2, 27}, {2, 28}, {3, 97}, {3, 114}, {3, 115}, {3, 119}, {3, 120}, {3, 121}}) {
        ASSERT_TRUE(Write(page, reg, 4321));
        EXPECT_EQ(camera.Register(page, reg), 4321) << page << "/" << int(reg);
    }
    EXPECT_TRUE(camera.Commits().empty());
}

TEST_F(UpgradeTest, FirmwareCommitRestartsSilentlyAndComesBackWithTheNewVersion) {
    fakecam::CommitResponse restart;
    // The camera stays silent for 400 ms, then reports firmware 63400.
    restart.silence = 400ms;
    restart.firmware = 63400;
    camera.SetCommitResponses({restart});
    ASSERT_TRUE(Commit(fakecam::kFirmwareCommit)) << "the commit itself is acknowledged";
    EXPECT_TRUE(camera.Restarting());
    EXPECT_FALSE(Answers(150));
    ASSERT_TRUE(WaitRestarted(2s));
    auto version = TextRead(3, 123);
    ASSERT_TRUE(version.ok) << version.errorText;
    // 63400 is 0xF7A8.
    EXPECT_EQ(version.data, (Bytes{0xF7, 0xA8}));

    const auto commits = camera.Commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].command, fakecam::kFirmwareCommit);
    EXPECT_EQ(commits[0].guard, fakecam::kCommitGuard);
    EXPECT_TRUE(commits[0].accepted);
    EXPECT_EQ(camera.Register(3, fakecam::kGuardRegister), 0) << "each commit needs its own guard";
    bool heardWhileRestarting = false;
    for (const auto& p : camera.Packets())
        heardWhileRestarting |= p.fault == "restarting";
    EXPECT_TRUE(heardWhileRestarting);
}

TEST_F(UpgradeTest, CommitWithoutTheGuardOrOfAnUnknownCommandChangesNothing) {
    fakecam::CommitResponse restart;
    restart.silence = 10s;
    restart.firmware = 1;
    camera.SetCommitResponses({restart});
    // A wrong guard is refused; 161 comes with the right guard but is not a known command, so it
    // is refused too.
    ASSERT_TRUE(Commit(fakecam::kFirmwareCommit, 0x1234));
    ASSERT_TRUE(Commit(161));
    EXPECT_FALSE(camera.Restarting());
    EXPECT_TRUE(Answers(kWaitMs));
    // The firmware register still holds the default 63333.
    EXPECT_EQ(camera.Register(3, 123), 63333);
    const auto commits = camera.Commits();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_FALSE(commits[0].accepted);
    EXPECT_EQ(commits[0].guard, 0x1234);
    EXPECT_FALSE(commits[1].accepted);
}

TEST_F(UpgradeTest, CommitThatIsNotAcknowledgedAndCameraThatNeverComesBack) {
    fakecam::CommitResponse gone;
    gone.neverAnswers = true;
    // The commit write gets no acknowledgement, so the peer's transfer ends in "timeout", and the
    // camera stays restarting.
    gone.acknowledge = false;
    camera.SetCommitResponses({gone});
    ASSERT_TRUE(Write(3, fakecam::kGuardRegister, fakecam::kCommitGuard));
    auto commit = SetReg(fakecam::kCommandRegister, fakecam::kFirmwareCommit);
    EXPECT_FALSE(commit.ok);
    EXPECT_EQ(commit.errorText, "timeout");
    EXPECT_FALSE(Answers(300));
    EXPECT_TRUE(camera.Restarting());
}

TEST_F(UpgradeTest, HardwareImageIsTakenWholeInAnyNumberOfBlocks) {
    // 0 bytes is one empty block; 2900 is two whole 1450-byte blocks and an empty one; 1000 and
    // 4000 end in a short block.
    for (std::size_t size : {0u, 1000u, 2900u, 4000u}) {
        camera.ClearUpgradeRecords();
        Bytes image(size);
        for (std::size_t i = 0; i < size; ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto put = peer.Write(kHost, camera.Port(), "j_set", image);
        ASSERT_TRUE(put.ok) << size << ": " << put.errorText;
        const auto images = camera.HardwareImages();
        ASSERT_EQ(images.size(), 1u) << size;
        EXPECT_EQ(images[0], image) << size;
    }
}

TEST_F(UpgradeTest, HardwareCommitReportsInRegister119WhetherTheUpdateTook) {
    fakecam::CommitResponse fails;
    fails.silence = 100ms;
    fails.hardwareTakes = false;
    fakecam::CommitResponse takes;
    takes.silence = 100ms;
    takes.model = 4030;
    takes.proc = 51001;
    takes.net = 52002;
    // Responses are used in order, one per commit: the first fails, the second takes and sets
    // registers 120 to 122.
    camera.SetCommitResponses({fails, takes});
    camera.SetRegister(3, 120, 7);
    camera.SetRegister(3, 121, 8);
    // First commit: image received but the camera reports failure.
    ASSERT_TRUE(peer.Write(kHost, camera.Port(), "j_set", Bytes(3000, 0xAB)).ok);
    ASSERT_TRUE(Commit(fakecam::kHardwareCommit));
    ASSERT_TRUE(WaitRestarted(2s));
    EXPECT_TRUE(Answers(kWaitMs));
    EXPECT_EQ(camera.Register(3, 119) & 1, 0);
    // A failed update leaves register 120 as it was.
    EXPECT_EQ(camera.Register(3, 120), 7);

    // Second: it takes and the identity changes.
    ASSERT_TRUE(peer.Write(kHost, camera.Port(), "j_set", Bytes(10, 1)).ok);
    ASSERT_TRUE(Commit(fakecam::kHardwareCommit));
    ASSERT_TRUE(WaitRestarted(2s));
    EXPECT_TRUE(Answers(kWaitMs));
    EXPECT_EQ(camera.Register(3, 119) & 1, 1);
    EXPECT_EQ(camera.Register(3, 120), 51001);
    EXPECT_EQ(camera.Register(3, 121), 52002);
    EXPECT_EQ(camera.Register(3, 122), 4030);

    // Third, without a new image: the update cannot take.
    ASSERT_TRUE(Commit(fakecam::kHardwareCommit));
    ASSERT_TRUE(WaitRestarted(2s));
    EXPECT_TRUE(Answers(kWaitMs));
    EXPECT_EQ(camera.Register(3, 119) & 1, 0);
    const auto commits = camera.Commits();
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_FALSE(commits[0].hardwareTook);
    EXPECT_TRUE(commits[1].hardwareTook);
    EXPECT_FALSE(commits[2].hardwareTook);
}

}  // namespace
