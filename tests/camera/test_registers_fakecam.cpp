// The register transport against the camera emulator over real UDP on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "camera/register_transport.h"
#include "network/network_errors.h"
#include "network/tftp_client.h"
#include "tests/camera/camera_support.h"
#include "tests/fakecam/fake_camera.h"

namespace {

using namespace std::chrono_literals;
using camera_test::RecordingClient;
using fakecam::Bytes;
using fakecam::FakeCamera;
using fakecam::FaultRule;
using fakecam::PacketKind;

// Runs camera_test::InstallStreamAllocator once, before any test in this binary.
class Environment : public ::testing::Environment {
public:
    void SetUp() override { camera_test::InstallStreamAllocator(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The rows below use R and W to name the opcode the camera logged for each transfer.
constexpr uint16_t R = fakecam::kOpRead;
constexpr uint16_t W = fakecam::kOpWrite;

// A camera client that also notes the local port each transfer left from.
class PortRecordingClient : public RecordingClient {
public:
    // Runs when a transfer's socket connects, so the recorded port is the local port of the pool
    // client that carries that transfer. RunRow compares it with the source port the camera saw.
    void OnTransferConnected(bool) override { ports.push_back(camera_test::LocalPort(Pool().Current())); }
    std::vector<uint16_t> ports;
};

struct ExpectedTransfer {
    uint16_t opcode;
    std::string name;
    Bytes payload;  // read: what the camera served; write: what it received
    // The index of the pool client expected to carry the transfer. The pool starts at 0 and moves
    // on before each transfer, so the first transfer of a row uses client 1.
    int32_t pool_client;
};

// One case of the operations table: a camera setup, an action on the client, the transfers the
// camera must log in order, and the pages each side must end on. camera_page and client_page
// differ in text mode, where the page stays on the client and only travels inside request names.
struct Row {
    const char* what;
    bool binary;
    std::function<void(FakeCamera&)> prepare;
    std::function<void(KR4020ClientBase&)> act;
    std::vector<ExpectedTransfer> transfers;
    int camera_page;
    int client_page;
    std::function<void(FakeCamera&)> check;
};

void NoPreparation(FakeCamera&) {}
void NoCheck(FakeCamera&) {}

// Gives a transfer as "read reg_get [4 176 ]": the opcode word, the name, and every payload byte
// in decimal.
std::string Describe(const fakecam::TransferRecord& t) {
    std::string text = (t.opcode == R ? "read " : "write ") + t.name + " [";
    for (uint8_t b : t.payload)
        text += std::to_string(b) + " ";
    return text + "]";
}

// Each row gets a new camera and client, so no page, register or pool position carries over
// between rows.
void RunRow(const Row& row) {
    SCOPED_TRACE(std::string(row.binary ? "binary: " : "text: ") + row.what);
    FakeCamera camera;
    row.prepare(camera);
    PortRecordingClient client;
    client.SetBinaryMode(row.binary);
    client.UsePort(camera.Port());

    row.act(client);

    // The camera logs transfers on its own thread, and the last packet of a read can arrive after
    // the client call has returned. So the test waits for the expected count, up to 2 s, before it
    // reads the log.
    ASSERT_TRUE(camera.WaitForTransfers(row.transfers.size(), 2s));
    const auto logged = camera.Transfers();
    ASSERT_EQ(logged.size(), row.transfers.size());
    ASSERT_EQ(client.transfers.size(), row.transfers.size());
    ASSERT_EQ(client.ports.size(), row.transfers.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(Describe(logged[i]));
        const ExpectedTransfer& want = row.transfers[i];
        EXPECT_EQ(logged[i].opcode, want.opcode);
        EXPECT_EQ(logged[i].name, want.name);
        EXPECT_EQ(logged[i].payload, want.payload);
        EXPECT_EQ(logged[i].mode, "netascii");
        // Every request, read or write, uses netascii mode and asks for a 1450-byte block size,
        // which is the client's default.
        EXPECT_EQ(logged[i].blockSizeAsked, std::optional<std::string>("1450"));
        EXPECT_EQ(logged[i].outcome, fakecam::Outcome::kDone);
        EXPECT_EQ(client.transfers[i].pool_index, want.pool_client);
        EXPECT_TRUE(client.transfers[i].ended);
        // The camera saw the request come from the socket of that pool client.
        EXPECT_EQ(logged[i].peerPort, client.ports[i]);
    }
    EXPECT_EQ(camera.Page(), row.camera_page);
    EXPECT_EQ(client.GetPage(), row.client_page);
    row.check(camera);

    // The table as the camera logged it, for the reader of the test output.
    std::string line = std::string(row.binary ? "binary | " : "text   | ") + row.what + " |";
    // Stops at the shorter of the two logs, so a row whose counts failed to match still prints
    // without indexing past either vector.
    for (std::size_t i = 0; i < logged.size() && i < client.transfers.size(); ++i)
        line += " " + Describe(logged[i]) + " via client " + std::to_string(client.transfers[i].pool_index) + ";";
    if (logged.empty())
        line += " nothing sent;";
    std::printf("%s camera page %d\n", line.c_str(), camera.Page());
}

// Each row is run in a single camera session. In binary mode, 1200 is 0x04B0, so a write to
// register 5 carries the bytes {5, 0x04, 0xB0}. A read first writes the register number to
// "reg_sset" and then reads the two value bytes from "reg_get", so it takes two pool clients.
TEST(RegisterTransport, OperationsInBothModesAsTheCameraSeesThem) {
    const auto value_1200 = [](FakeCamera& c) { c.SetRegister(0, 5, 1200); };
    const auto page2_reg10 = [](FakeCamera& c) {
        c.SetRegister(2, 10, 0xBEEF);
        c.SetRegister(2, 11, 7);
    };
    // Shared by the reading rows' act and check lambdas, which capture it by reference. Each
    // reading row assigns it before adding to it, so an earlier row's value does not carry over.
    uint32_t read_value = 0;
    // clang-format off
    const std::vector<Row> rows = {
        // Binary register mode: the register files.
        {"write", true, NoPreparation, [](KR4020ClientBase& k) { k.SetRegister(5, 1200); },
         {{W, "reg_set", {5, 0x04, 0xB0}, 1}}, 0, 0, [](FakeCamera& c) { EXPECT_EQ(c.Register(0, 5), 1200); }},
        {"write of 65535", true, NoPreparation, [](KR4020ClientBase& k) { k.SetRegister(5, 65535); },
         {{W, "reg_set", {5, 255, 255}, 1}}, 0, 0, [](FakeCamera& c) { EXPECT_EQ(c.Register(0, 5), 65535); }},
        {"read", true, value_1200, [&](KR4020ClientBase& k) { read_value = k.GetRegister(5); },
         {{W, "reg_sset", {5}, 1}, {R, "reg_get", {0x04, 0xB0}, 2}}, 0, 0,
         [&](FakeCamera&) { EXPECT_EQ(read_value, 1200u); }},
        {"page select", true, NoPreparation, [](KR4020ClientBase& k) { k.SetPage(2); },
         {{W, "reg_set", {127, 0, 2}, 1}}, 2, 2, NoCheck},
        {"register 127", true, NoPreparation, [](KR4020ClientBase& k) { k.SetRegister(127, 4); },
         {{W, "reg_set", {127, 0, 4}, 1}}, 4, 4, NoCheck},
        {"page select, two reads: the pool wraps", true, page2_reg10,
         [&](KR4020ClientBase& k) {
             // Three operations make five transfers on clients 1, 2, 3, 0 and 1, so the pool
             // wraps. The result adds 0xBEEF and 7 from page 2.
             k.SetPage(2);
             read_value = k.GetRegister(10);
             read_value += k.GetRegister(11);
         },
         {{W, "reg_set", {127, 0, 2}, 1},
          {W, "reg_sset", {10}, 2},
          {R, "reg_get", {0xBE, 0xEF}, 3},
          {W, "reg_sset", {11}, 0},
          {R, "reg_get", {0, 7}, 1}},
         2, 2, [&](FakeCamera&) { EXPECT_EQ(read_value, 0xBEEFu + 7u); }},
        {"page 3 register 78 with value 0", true, NoPreparation,
         [](KR4020ClientBase& k) {
             // The table expects a value of 0 for register 78 on page 3 to reach the camera as 1,
             // while the same write on page 0 sends 0.
             k.SetPage(3);
             k.SetRegister(78, 0);
         },
         {{W, "reg_set", {127, 0, 3}, 1}, {W, "reg_set", {78, 0, 1}, 2}}, 3, 3,
         [](FakeCamera& c) { EXPECT_EQ(c.Register(3, 78), 1); }},
        {"page 0 register 78 with value 0", true, NoPreparation, [](KR4020ClientBase& k) { k.SetRegister(78, 0); },
         {{W, "reg_set", {78, 0, 0}, 1}}, 0, 0, NoCheck},
        {"a value above 65535", true, NoPreparation,
         [](KR4020ClientBase& k) {
             // Every call throws before sending, so the row expects no transfers and register 5
             // stays at 0.
             EXPECT_THROW(k.SetRegister(5, 65536), EKRParameterOutOfRange);
             EXPECT_THROW(k.SetRegister(127, 70000), EKRParameterOutOfRange);
             EXPECT_THROW(k.SetPage(70000), EKRParameterOutOfRange);
         },
         {}, 0, 0, [](FakeCamera& c) { EXPECT_EQ(c.Register(0, 5), 0); }},

        // Text register mode: the request names; the page travels in every name.
        {"write", false, NoPreparation, [](KR4020ClientBase& k) { k.SetRegister(5, 1200); },
         {{R, "setreg?page=0;reg=5;val=1200;", {0x04, 0xB0}, 1}}, 0, 0,
         [](FakeCamera& c) { EXPECT_EQ(c.Register(0, 5), 1200); }},
        {"read", false, value_1200, [&](KR4020ClientBase& k) { read_value = k.GetRegister(5); },
         {{R, "getreg?page=0;reg=5;", {0x04, 0xB0}, 1}}, 0, 0, [&](FakeCamera&) { EXPECT_EQ(read_value, 1200u); }},
        {"page select sends nothing", false, NoPreparation, [](KR4020ClientBase& k) { k.SetPage(2); }, {}, 0, 2,
         NoCheck},
        {"register 127 sends nothing", false, NoPreparation, [](KR4020ClientBase& k) { k.SetRegister(127, 4); }, {},
         0, 4, NoCheck},
        {"page select, then a read carries the page", false,
         [](FakeCamera& c) { c.SetRegister(3, 122, 4020); },
         [&](KR4020ClientBase& k) {
             // SetPage sends nothing here, so the camera stays on page 0 and the page reaches it
             // only inside the name "getreg?page=3;reg=122;". It serves 4020 as {0x0F, 0xB4}.
             k.SetPage(3);
             read_value = k.GetRegister(122);
         },
         {{R, "getreg?page=3;reg=122;", {0x0F, 0xB4}, 1}}, 0, 3, [&](FakeCamera&) { EXPECT_EQ(read_value, 4020u); }},
        {"page 3 register 78 with value 0", false, NoPreparation,
         [](KR4020ClientBase& k) {
             // As in binary mode, the value of 0 for register 78 on page 3 travels as val=1, and
             // the camera stores 1.
             k.SetPage(3);
             k.SetRegister(78, 0);
         },
         {{R, "setreg?page=3;reg=78;val=1;", {0, 1}, 1}}, 0, 3,
         [](FakeCamera& c) { EXPECT_EQ(c.Register(3, 78), 1); }},
        {"a value above 65535", false, NoPreparation,
         [](KR4020ClientBase& k) {
             EXPECT_THROW(k.SetRegister(5, 65536), EKRParameterOutOfRange);
             EXPECT_THROW(k.SetRegister(127, 70000), EKRParameterOutOfRange);
             EXPECT_THROW(k.SetPage(70000), EKRParameterOutOfRange);
         },
         {}, 0, 0, NoCheck},
    };
    // clang-format on
    for (const Row& row : rows)
        RunRow(row);
}

// Faults: every failure reaches the caller unchanged, after the transfer's end event.
class RegisterFaults : public ::testing::Test {
protected:
    // A 300 ms timeout keeps the cases that must time out short.
    void SetUp() override {
        client_.UsePort(camera_.Port());
        client_.SetTimeout(300);
    }

    // Returns the what() text of an exception of type E, or "no failure" if act returns normally.
    // Exceptions of any other type pass through and fail the test.
    template <typename E = GIdException>
    std::string FailureOf(const std::function<void()>& act) {
        try {
            act();
        } catch (const E& e) {
            return e.what();
        }
        return "no failure";
    }

    // Filters the camera's packet log by transfer name, packet kind and direction, keeping the
    // log's order.
    std::vector<fakecam::PacketRecord> PacketsOf(const std::string& name, PacketKind kind,
                                                 fakecam::Direction direction) const {
        std::vector<fakecam::PacketRecord> out;
        for (const auto& p : camera_.Packets())
            if (p.name == name && p.kind == kind && p.direction == direction)
                out.push_back(p);
        return out;
    }

    // Each transfer, failed ones included, must have had its end event before the failure reached
    // the caller.
    void ExpectEveryTransferEnded() const {
        for (const auto& t : client_.transfers)
            EXPECT_TRUE(t.ended);
    }

    FakeCamera camera_;
    RecordingClient client_;
};

// The "reg_sset" write succeeds, but the option acknowledgement for "reg_get" is dropped. The
// client must give up with "timeout" after sending its read request only once.
TEST_F(RegisterFaults, LostOptionAcknowledgementTimesOutWithoutRetry) {
    camera_.AddFault(FaultRule::Drop(PacketKind::kOack).For("reg_get"));
    EXPECT_EQ(FailureOf<GIdETimeout>([&] { client_.GetRegister(9); }), "timeout");
    // "reg_sset" went through; the read request went out once.
    EXPECT_EQ(PacketsOf("reg_sset", PacketKind::kRequest, fakecam::Direction::kIn).size(), 1u);
    const auto requests = PacketsOf("reg_get", PacketKind::kRequest, fakecam::Direction::kIn);
    EXPECT_EQ(requests.size(), 1u);
    const auto oacks = PacketsOf("reg_get", PacketKind::kOack, fakecam::Direction::kOut);
    ASSERT_EQ(oacks.size(), 1u);
    EXPECT_EQ(oacks[0].fault, "drop");

    camera_.ClearFaults();
    // With the write's acknowledgement dropped, the value never reaches the camera, so register 9
    // stays 0.
    camera_.AddFault(FaultRule::Drop(PacketKind::kOack).For("reg_set"));
    EXPECT_EQ(FailureOf<GIdETimeout>([&] { client_.SetRegister(9, 1); }), "timeout");
    EXPECT_EQ(camera_.Register(0, 9), 0);
    ExpectEveryTransferEnded();
}

// Dropping DATA once makes the client repeat ACK 0, and the camera sends DATA 1 again. The camera
// therefore logs three ACKs: 0, 0 and then 1.
TEST_F(RegisterFaults, LostDataBlockRepeatsTheAckThenTimesOut) {
    camera_.SetRegister(0, 9, 0x1234);
    // Lost once: the repeated ACK 0 makes the camera send DATA 1 again.
    camera_.AddFault(FaultRule::Drop(PacketKind::kData).For("reg_get").Times(1));
    EXPECT_EQ(client_.GetRegister(9), 0x1234u);
    // The last ACK reaches the camera after the read has returned.
    ASSERT_TRUE(camera_.WaitForTransfers(2, 2s));
    EXPECT_EQ(PacketsOf("reg_get", PacketKind::kAck, fakecam::Direction::kIn).size(), 3u);  // 0, 0, 1

    // Lost every time: ACK 0, three repeats, then the read fails.
    camera_.ClearFaults();
    camera_.ClearLog();
    // With every DATA dropped, the client sends ACK 0 once plus three repeats, the default of 3
    // retries, so 4 ACKs in all, each for block 0, and then it times out.
    camera_.AddFault(FaultRule::Drop(PacketKind::kData).For("reg_get"));
    EXPECT_EQ(FailureOf<GIdETimeout>([&] { client_.GetRegister(9); }), "timeout");
    const auto acks = PacketsOf("reg_get", PacketKind::kAck, fakecam::Direction::kIn);
    ASSERT_EQ(acks.size(), 4u);
    for (const auto& ack : acks)
        EXPECT_EQ(ack.block, 0);
    ExpectEveryTransferEnded();
}

TEST_F(RegisterFaults, LostWriteAckIsAckTimeoutAndTheBlockIsNotSentAgain) {
    // Only the camera's ACK for block 1 of "reg_set" is dropped. The client reports "Ack Timeout"
    // without sending the data block again, while the camera has already stored 77.
    camera_.AddFault(FaultRule::Drop(PacketKind::kAck).For("reg_set").At(1));
    EXPECT_EQ(FailureOf<GIdTFTPException>([&] { client_.SetRegister(9, 77); }), "Ack Timeout");
    EXPECT_EQ(PacketsOf("reg_set", PacketKind::kData, fakecam::Direction::kIn).size(), 1u);
    // The camera took the value; only its answer was lost.
    EXPECT_EQ(camera_.Register(0, 9), 77);
    ExpectEveryTransferEnded();
}

// Each message names the stage that got the error packet and its code. Refused requests report
// GetConnect or PutConnect. A replaced data block reports GetReal, and a replaced write ACK
// reports PutReal, here on the "reg_sset" step of a read. Code 32769 is above 32767 and must still
// print as a positive number.
TEST_F(RegisterFaults, ErrorAnswersCarryTheirCode) {
    struct Case {
        const char* what;
        bool binary;
        FaultRule rule;
        std::function<void(KR4020ClientBase&)> act;
        std::string message;
    };
    // clang-format off
    const Case cases[] = {
        {"read request refused", true, FaultRule::Error(PacketKind::kOack, 2, "Access violation").For("reg_get"),
         [](KR4020ClientBase& k) { k.GetRegister(1); }, "Error From Destination On GetConnect, code: 2"},
        {"write request refused", true, FaultRule::Error(PacketKind::kOack, 3, "Disk full").For("reg_set"),
         [](KR4020ClientBase& k) { k.SetRegister(1, 1); }, "Error From Destination On PutConnect, code: 3"},
        {"read data replaced", true, FaultRule::Error(PacketKind::kData, 4, "Illegal").For("reg_get"),
         [](KR4020ClientBase& k) { k.GetRegister(1); }, "Error From Destination On GetReal, code: 4"},
        {"write ack replaced", true, FaultRule::Error(PacketKind::kAck, 0, "x").For("reg_sset").At(1),
         [](KR4020ClientBase& k) { k.GetRegister(1); }, "Error From Destination On PutReal, code: 0"},
        {"text read refused", false,
         FaultRule::Error(PacketKind::kOack, 32769, "high code").For("getreg?page=0;reg=1;"),
         [](KR4020ClientBase& k) { k.GetRegister(1); }, "Error From Destination On GetConnect, code: 32769"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only one fault is active at a time, because the previous case's rule is cleared first.
        camera_.ClearFaults();
        camera_.AddFault(c.rule);
        client_.SetBinaryMode(c.binary);
        EXPECT_EQ(FailureOf<GIdTFTPException>([&] { c.act(client_); }), c.message);
    }
    ExpectEveryTransferEnded();
}

// A camera that answers text names with error code 1 fails the call at GetConnect. A camera that
// stays silent makes it time out. Switching the same client back to binary mode still reads page 3
// register 122 as 4020.
TEST_F(RegisterFaults, BinaryOnlyCameraRefusesOrIgnoresTextCommands) {
    client_.SetBinaryMode(false);
    camera_.SetTextCommands(fakecam::TextCommands::kError);
    EXPECT_EQ(FailureOf<GIdTFTPException>([&] { client_.GetRegister(122); }),
              "Error From Destination On GetConnect, code: 1");
    camera_.SetTextCommands(fakecam::TextCommands::kSilent);
    EXPECT_EQ(FailureOf<GIdETimeout>([&] { client_.SetRegister(5, 5); }), "timeout");
    // The same camera still answers the register files.
    camera_.SetRegister(3, 122, 4020);
    client_.SetBinaryMode(true);
    client_.SetPage(3);
    EXPECT_EQ(client_.GetRegister(122), 4020u);
}

// Each reply replaces the camera's DATA payload. Fewer than 2 bytes throws EKRException. Bytes
// past the first two are ignored, so {0x12, 0x34, 0x56} reads as 0x1234, and {0xFF, 0xFE} reads as
// 65534.
TEST_F(RegisterFaults, ShortAndLongRepliesInBothModes) {
    struct Case {
        Bytes reply;
        std::string outcome;  // the value, or the failure's text
    };
    // clang-format off
    const Case cases[] = {
        {{}, "last packet is too short!"},
        {{0x12}, "last packet is too short!"},
        {{0x12, 0x34, 0x56}, std::to_string(0x1234)},
        {{0xFF, 0xFE}, std::to_string(0xFFFE)},
    };
    // clang-format on
    for (bool binary : {true, false}) {
        client_.SetBinaryMode(binary);
        // The fault must name the request actually sent: the binary data file, or the text name
        // with page 0 and register 7.
        const std::string name = binary ? "reg_get" : "getreg?page=0;reg=7;";
        for (const Case& c : cases) {
            SCOPED_TRACE((binary ? "binary, " : "text, ") + std::to_string(c.reply.size()) + " bytes");
            camera_.ClearFaults();
            camera_.AddFault(FaultRule::Reply(PacketKind::kData, c.reply).For(name));
            std::string outcome;
            try {
                outcome = std::to_string(client_.GetRegister(7));
            } catch (const EKRException& e) {
                outcome = e.what();
            }
            EXPECT_EQ(outcome, c.outcome);
        }
    }
}

// A host change re-creates every pool socket; the same text keeps them, connected as they were.
TEST(RegisterHost, ChangeRecreatesSocketsAndSameTextDoesNot) {
    FakeCamera first;
    fakecam::CameraOptions options;
    options.address = "127.0.0.2";
    options.port = first.Port();
    FakeCamera second(options);
    first.SetRegister(0, 1, 111);
    second.SetRegister(0, 1, 222);

    RecordingClient client;
    client.UsePort(first.Port());
    // Two binary reads use all four pool clients.
    EXPECT_EQ(client.GetRegister(1), 111u);
    // Each binary read uses two pool clients, so two reads use all four, and each of them has a
    // connected socket and a local port.
    EXPECT_EQ(client.GetRegister(1), 111u);
    std::vector<uint16_t> ports;
    for (uint32_t i = 0; i < 4; ++i) {
        auto& c = client.Pool().At(i);
        EXPECT_TRUE(camera_test::IsConnected(c)) << i;
        ports.push_back(camera_test::LocalPort(c));
        c.SetBlockSize(512);
    }

    // The same host text must leave every socket connected on its old port, with its 512 block
    // size kept.
    client.SetHost("127.0.0.1");
    for (uint32_t i = 0; i < 4; ++i) {
        auto& c = client.Pool().At(i);
        EXPECT_TRUE(camera_test::IsConnected(c)) << i;
        EXPECT_EQ(camera_test::LocalPort(c), ports[i]) << i;
        EXPECT_EQ(c.GetBlockSize(), 512u) << i;
    }

    // A new host leaves every socket unconnected, with local port 0 and block size 1450. The port
    // chosen with UsePort stays, so the next transfer reaches the second camera.
    client.SetHost("127.0.0.2");
    for (uint32_t i = 0; i < 4; ++i) {
        auto& c = client.Pool().At(i);
        EXPECT_FALSE(camera_test::IsConnected(c)) << i;
        EXPECT_EQ(camera_test::LocalPort(c), 0) << i;
        EXPECT_EQ(c.GetBlockSize(), 1450u) << i;
        EXPECT_EQ(ntohs(c.Peer().sin_port), first.Port()) << i;
    }
    // Waits for the first camera to finish logging its four transfers, so the counts below are
    // final. The read then goes to the second camera, which logs two transfers and serves 222.
    ASSERT_TRUE(first.WaitForTransfers(4, 2s));
    EXPECT_EQ(client.GetRegister(1), 222u);
    ASSERT_TRUE(second.WaitForTransfers(2, 2s));
    EXPECT_EQ(second.Transfers().size(), 2u);
    EXPECT_EQ(first.Transfers().size(), 4u);
}

}  // namespace
