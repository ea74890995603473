#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/tftp_client.h"
#include "tests/network/peer_session.h"
#include "tests/network/tftpd.h"

namespace {

class TftpServerTest : public ::testing::Test {
protected:
    static constexpr int32_t kAnswerTimeoutMs = 5000;

    void SetUp() override {
        const std::string why = TftpServer::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    void Start(const std::vector<std::string>& options = {"-c"}) {
        server_ = std::make_unique<TftpServer>(options);
        client_.SetHost("127.0.0.1");
        client_.SetPort(server_->Port());
        // No test here waits for a time-out to run out; a loaded machine may take most of a second to
        // fork the server's child that answers.
        client_.SetReceiveTimeout(kAnswerTimeoutMs);
    }

    // The text of the failure of op, or "" when it succeeds.
    static std::string Failure(const std::function<void()>& op) {
        try {
            op();
        } catch (const GIdException& e) {
            return e.what();
        }
        return "";
    }

    std::string Get(const char* name, GMemoryStream& stream) {
        return Failure([&] { client_.Get(name, stream); });
    }
    std::string Put(const std::string& bytes, const char* name) {
        GMemoryStream stream;
        stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        stream.Seek(0);
        return Failure([&] { client_.Put(stream, name); });
    }

    std::unique_ptr<TftpServer> server_;
    GIdTFTPClient client_;
};

TEST_F(TftpServerTest, WriteThenReadRoundTripsAreByteExact) {
    Start();
    unsigned seed = 1;
    for (const uint32_t block_size : {512u, 1450u, 2904u}) {
        for (const uint32_t size :
             {0u, 1u, block_size - 1, block_size, block_size + 1, 2 * block_size, 7 * block_size + 123}) {
            SCOPED_TRACE("block size " + std::to_string(block_size) + ", " + std::to_string(size) + " bytes");
            std::string name = std::to_string(block_size);
            name += '_';
            name += std::to_string(size);
            const std::string data = PlainBytes(size, ++seed);
            client_.SetBlockSize(block_size);
            ASSERT_EQ(Put(data, name.c_str()), "");
            EXPECT_EQ(server_->ReadFile(name), data);
            GMemoryStream stream;
            ASSERT_EQ(Get(name.c_str(), stream), "");
            EXPECT_EQ(Contents(stream), data);
            EXPECT_EQ(client_.GetBlockSize(), block_size);
        }
    }
}

TEST_F(TftpServerTest, NoLineEndTranslationInTheClient) {
    Start();
    // The server speaks netascii, as the request says; the client passes the bytes as they come.
    server_->WriteFile("text", std::string("a\nb\rc", 5));
    GMemoryStream stream;
    ASSERT_EQ(Get("text", stream), "");
    EXPECT_EQ(Contents(stream), std::string("a\r\nb\r\0c", 7));

    ASSERT_EQ(Put(std::string("x\r\ny\r\0z", 7), "sent"), "");
    EXPECT_EQ(server_->ReadFile("sent"), std::string("x\ny\rz", 5));
}

TEST_F(TftpServerTest, ServersBlockSizeIsAdoptedAndKept) {
    Start({"-c", "-B", "1024"});
    server_->WriteFile("big", PlainBytes(5000));
    client_.SetBlockSize(1450);
    GMemoryStream stream;
    ASSERT_EQ(Get("big", stream), "");
    EXPECT_EQ(Contents(stream), PlainBytes(5000));
    EXPECT_EQ(client_.GetBlockSize(), 1024u);
    // The next transfer asks for the adopted size and gets it.
    ASSERT_EQ(Put(PlainBytes(3000, 9), "up"), "");
    EXPECT_EQ(server_->ReadFile("up"), PlainBytes(3000, 9));
    EXPECT_EQ(client_.GetBlockSize(), 1024u);
}

TEST_F(TftpServerTest, ErrorAnswersCarryTheServersCode) {
    Start({});
    GMemoryStream stream;
    EXPECT_EQ(Get("missing", stream), "Error From Destination On GetConnect, code: 1");
    // Without -c the server creates no file.
    EXPECT_EQ(Put("data", "new"), "Error From Destination On PutConnect, code: 1");
    // Block sizes under 8 are refused with "Unsupported option(s) requested".
    server_->WriteFile("there", "abc");
    client_.SetBlockSize(7);
    EXPECT_EQ(Get("there", stream), "Error From Destination On GetConnect, code: 8");
    // The read's child locks the file until it has ended; a write that came first would go unanswered.
    ASSERT_TRUE(server_->WaitUntilIdle());
    EXPECT_EQ(Put("data", "there"), "Error From Destination On PutConnect, code: 8");
}

TEST_F(TftpServerTest, ReadFromAServerThatIgnoresTheOptionFails) {
    // Retransmits after 10 ms, so the client sees three DATA answers well inside its time-out.
    Start({"-r", "blksize", "-T", "10000"});
    server_->WriteFile("file", "abc");
    GMemoryStream stream;
    EXPECT_EQ(Get("file", stream), "Get: connection limit is up");
}

TEST_F(TftpServerTest, CycleLimitBoundsTheBlocksOfARead) {
    Start();
    client_.SetBlockSize(8);
    // 4095 full blocks and a short one need exactly 4096 passes.
    const std::string largest = PlainBytes(4096 * 8 - 1);
    server_->WriteFile("largest", largest);
    server_->WriteFile("over", PlainBytes(4096 * 8));
    GMemoryStream stream;
    ASSERT_EQ(Get("largest", stream), "");
    EXPECT_EQ(Contents(stream), largest);
    GMemoryStream over;
    EXPECT_EQ(Get("over", over), "cycles out of range");
}

TEST_F(TftpServerTest, WriteBlockNumbersRollOverPast65535) {
    Start();
    client_.SetBlockSize(8);
    const std::string data = PlainBytes(65540 * 8 + 3);
    ASSERT_EQ(Put(data, "long"), "");
    EXPECT_EQ(server_->ReadFile("long"), data);
}

TEST_F(TftpServerTest, TwoTransfersInARowOnOneClient) {
    Start();
    server_->WriteFile("one", "first");
    server_->WriteFile("two", "second");
    client_.SetBlockSize(1450);
    GMemoryStream one;
    GMemoryStream two;
    ASSERT_EQ(Get("one", one), "");
    ASSERT_EQ(Get("two", two), "");
    EXPECT_EQ(Contents(one), "first");
    EXPECT_EQ(Contents(two), "second");
}

}  // namespace
