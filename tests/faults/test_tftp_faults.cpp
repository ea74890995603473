// TFTP reads and writes against in.tftpd across a link that loses, repeats, reorders and delays
// frames: each either moves the file byte for byte or fails with one of the client's own texts,
// and none runs past its limit.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory_stream.h"
#include "network/tftp_client.h"
#include "tests/faults/fault_net.h"
#include "tests/network/scripted_peer.h"
#include "tests/network/tftpd.h"

namespace {

constexpr uint32_t kTimeoutMs = 200;
// in.tftpd resends an unanswered packet after this many microseconds.
constexpr const char* kServerResend = "50000";

// A client that counts the blocks that went out again in a write, and those that came again in a
// read, for the log: most losses are mended by the server's own resend, some by the client's.
class CountingClient final : public GIdTFTPClient {
public:
    void OnTransferStart(bool) override { seen_.clear(); }
    void OnBlock(bool put, uint32_t block, uint32_t) override {
        if (put)
            Count(block);
    }
    void OnDataPacket(uint32_t block, uint32_t) override { Count(block); }
    int retried = 0;

private:
    void Count(uint32_t block) {
        if (++seen_[block] == 2)
            ++retried;
    }
    std::map<uint32_t, int> seen_;
};

// Sizes around the block boundaries, and one of several blocks.
std::vector<std::size_t> Sizes(uint32_t blockSize) { return {0, 1, blockSize, 5 * std::size_t{blockSize} + 77}; }

std::string Text(GMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Size());
}

// The name of a file of the server: a letter and numbers.
std::string FileName(char kind, std::size_t a, std::size_t b = 0) {
    std::string name(1, kind);
    name += std::to_string(a);
    name += '_';
    name += std::to_string(b);
    return name;
}

class TftpUnderFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        if (const std::string why = TftpServer::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        network_ = std::make_unique<faults::FaultyNetwork>();
        network_->Lab().RunIn(network_->Peer(), [&] {
            server_ =
                std::make_unique<TftpServer>(std::vector<std::string>{"-c", "-T", kServerResend}, faults::kPeerAddress);
        });
        // The client makes a new socket for every transfer: all of them run in the client's namespace.
        network_->Lab().RunIn(network_->Client(), [&] {
            client_ = std::make_unique<CountingClient>();
            client_->SetHost(faults::kPeerAddress);
            client_->SetPort(server_->Port());
            client_->SetReceiveTimeout(kTimeoutMs);
        });
    }

    void InClient(const std::function<void()>& body) { network_->Lab().RunIn(network_->Client(), body); }

    void TearDown() override {
        client_.reset();
        server_.reset();
        network_.reset();
    }

    std::unique_ptr<faults::FaultyNetwork> network_;
    std::unique_ptr<TftpServer> server_;
    std::unique_ptr<CountingClient> client_;
};

TEST_F(TftpUnderFaults, EveryReadAndWriteIsByteExactOrFailsWithTheClientsOwnText) {
    const uint32_t blockSizes[] = {512, 1450, 2904};
    unsigned seed = 0;
    std::map<std::string, std::string> served;
    for (const uint32_t blockSize : blockSizes) {
        for (const std::size_t size : Sizes(blockSize)) {
            const std::string name = FileName('r', blockSize, size);
            served[name] = PlainBytes(size, ++seed);
            server_->WriteFile(name, served[name]);
        }
    }

    for (const faults::Profile& profile : faults::Profiles())
        InClient([&] {
            SCOPED_TRACE(profile.name);
            faults::Impairments impairments = profile.impairments;
            // in.tftpd empties the file again for a late copy of a write request it already served.
            impairments.unrepeatedPort = server_->Port();
            network_->Bridge().Set(impairments);
            client_->retried = 0;
            faults::Tally reads;
            faults::Tally writes;
            for (const uint32_t blockSize : blockSizes) {
                for (const std::size_t size : Sizes(blockSize)) {
                    const std::string what = std::string(profile.name) + ", block size " + std::to_string(blockSize) +
                                             ", " + std::to_string(size) + " bytes";
                    SCOPED_TRACE(what);
                    const auto limit = faults::TransferLimit(static_cast<uint32_t>(size / blockSize + 1), kTimeoutMs,
                                                             GIdTFTPClient::kToleratedTimeouts);

                    const std::string data = PlainBytes(size, ++seed);
                    const std::string written = FileName('w', seed);
                    GMemoryStream outgoing;
                    outgoing.Write(data.data(), static_cast<uint32_t>(data.size()));
                    outgoing.Seek(0);
                    client_->SetBlockSize(blockSize);
                    const faults::Attempt put =
                        faults::Try("write of " + what, limit, [&] { client_->Put(outgoing, written.c_str()); });
                    writes.Add(put);
                    if (put.Done()) {
                        EXPECT_EQ(server_->ReadFile(written), data) << "a write that returned normally";
                    } else {
                        EXPECT_TRUE(faults::IsNetworkFailure(*put.failure)) << *put.failure;
                    }

                    const std::string name = FileName('r', blockSize, size);
                    GMemoryStream incoming;
                    client_->SetBlockSize(blockSize);
                    const faults::Attempt get =
                        faults::Try("read of " + what, limit, [&] { client_->Get(name.c_str(), incoming); });
                    reads.Add(get);
                    if (get.Done()) {
                        EXPECT_EQ(Text(incoming), served[name]) << "a read that returned normally";
                    } else {
                        EXPECT_TRUE(faults::IsNetworkFailure(*get.failure)) << *get.failure;
                    }
                }
            }
            std::printf("%-13s reads: %s; writes: %s; %d blocks again; %s\n", profile.name, reads.Summary().c_str(),
                        writes.Summary().c_str(), client_->retried, network_->Bridge().Counts().Text().c_str());
            // Most transfers still got through the faults.
            EXPECT_GT(reads.done, reads.failed);
            EXPECT_GT(writes.done, writes.failed);
            faults::ExpectFaultsMet(profile, network_->Bridge().Counts());
        });
}

}  // namespace
