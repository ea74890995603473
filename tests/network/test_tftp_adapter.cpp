/*
 * Tests GIdTFTPClientUse, which turns transfer events into calls on member functions of an owner
 * object. Owner records each call as a line of text so a test can compare the exact sequence, and
 * DerivedOwner overrides Block to show that a bound virtual handler dispatches to the owner's
 * dynamic type. ServeRead plays a read from the server's side: an OACK carrying the block size,
 * then each DATA packet, with a wait for the client's datagram after every reply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tftp_client.h"
#include "tests/network/peer_session.h"

namespace {

class Owner {
public:
    virtual ~Owner() = default;
    virtual void Start(bool put) { calls.push_back("start " + std::to_string(put)); }
    void Connected(bool put) { calls.push_back("connected " + std::to_string(put)); }
    virtual int Block(bool put, uint32_t block, uint32_t length) {
        calls.push_back("block " + std::to_string(put) + " " + std::to_string(block) + " " + std::to_string(length));
        return 0;
    }
    void OtherBlock(bool, uint32_t block, uint32_t) { calls.push_back("other " + std::to_string(block)); }
    void End(bool put) { calls.push_back("end " + std::to_string(put)); }
    void Packet(uint32_t block, uint32_t length) {
        calls.push_back("packet " + std::to_string(block) + " " + std::to_string(length));
    }

    std::vector<std::string> calls;
};

class DerivedOwner final : public Owner {
public:
    int Block(bool, uint32_t block, uint32_t) override {
        calls.push_back("derived " + std::to_string(block));
        return 1;
    }
};

using TftpAdapter = PeerTest;

// Take after each reply waits for the client's answer, so the next packet never overtakes it.
void ServeRead(PeerSession& s, const std::string& block_size, const std::vector<std::string>& packets) {
    s.Reply(OackPacket(Option(block_size)));
    s.Take();
    for (const std::string& p : packets) {
        s.Reply(p);
        s.Take();
    }
}

TEST_F(TftpAdapter, ForwardsEveryBoundEventToTheOwner) {
    Owner owner;
    GIdTFTPClientUse<Owner> client(&owner);
    Aim(client);
    client.SetOnTransferStart(&Owner::Start);
    client.SetOnTransferConnected(&Owner::Connected);
    client.SetOnBlock(&Owner::Block);
    client.SetOnTransferEnd(&Owner::End);
    client.SetOnDataPacket(&Owner::Packet);
    client.SetBlockSize(1450);
    const std::string full(1450, 'A');
    Serve([&](PeerSession& s) { ServeRead(s, "1450", {DataPacket(1, full), DataPacket(2, "B")}); });
    GMemoryStream stream;
    EXPECT_EQ(Read(client, stream), "");
    EXPECT_EQ(Contents(stream), full + "B");
    // "packet 1 1454" is 1450 payload bytes plus the 4-byte header, "packet 2 5" is 1 + 4; for
    // each block the packet call comes before the block call, and the short second block ends the
    // transfer.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"start 0", "connected 0", "packet 1 1454", "block 0 1 1450",
                                                     "packet 2 5", "block 0 2 1", "end 0"}));
}

TEST_F(TftpAdapter, UnboundRebindingAndNullHandlers) {
    Owner owner;
    GIdTFTPClientUse<Owner> client(&owner);
    Aim(client);
    Serve([](PeerSession& s) { ServeRead(s, "8", {DataPacket(1, "a")}); });
    GMemoryStream stream;
    EXPECT_EQ(Read(client, stream), "");
    EXPECT_EQ(Contents(stream), "a");
    // With no handler bound, nothing reaches the owner.
    EXPECT_TRUE(owner.calls.empty());

    client.SetOnBlock(&Owner::Block);
    // Binding again replaces OtherBlock for Block, and nullptr unbinds End, so only "other 1" is
    // recorded.
    client.SetOnBlock(&Owner::OtherBlock);
    client.SetOnTransferEnd(&Owner::End);
    client.SetOnTransferEnd(nullptr);
    Serve([](PeerSession& s) { ServeRead(s, "8", {DataPacket(1, "b")}); });
    GMemoryStream second;
    EXPECT_EQ(Read(client, second), "");
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"other 1"}));
}

TEST_F(TftpAdapter, VirtualHandlerRunsTheOwnersOverride) {
    DerivedOwner owner;
    GIdTFTPClientUse<Owner> client(&owner);
    Aim(client);
    // Bound through Owner's member, yet DerivedOwner's override is what runs.
    client.SetOnBlock(&Owner::Block);
    Serve([](PeerSession& s) { ServeRead(s, "8", {DataPacket(1, "a")}); });
    GMemoryStream stream;
    EXPECT_EQ(Read(client, stream), "");
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"derived 1"}));
}

TEST_F(TftpAdapter, BlockHandlerAloneSeesEveryDataPacketOfAWriteResendsIncluded) {
    Owner owner;
    GIdTFTPClientUse<Owner> client(&owner);
    Aim(client);
    client.SetOnBlock(&Owner::Block);
    Serve([](PeerSession& s) {
        s.Reply(OackPacket(Option("8")));
        s.Take();  // DATA 1, left unanswered
        // The client resends DATA 1, which the handler sees a second time; 9 bytes at block size 8
        // then give a last block of 1 byte.
        s.Take();
        s.Reply(AckPacket(1));
        s.Take();
        s.Reply(AckPacket(2));
    });
    GMemoryStream stream;
    stream.Write("AAAAAAAAB", 9);
    stream.Seek(0);
    EXPECT_EQ(Write(client, stream), "");
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"block 1 1 8", "block 1 1 8", "block 1 2 1"}));
}

}  // namespace
