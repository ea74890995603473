/*
 * Drives the TFTP client against a scripted peer that plays the server, and checks what the client
 * writes to the stream, which packets it sends and which events it raises. Each test scripts the
 * server side through Serve, ServeRead or ServeWrite, then runs Read or Write on a client aimed at
 * the peer. Read and Write return an empty text on success and the failure's text otherwise. The
 * log holds the client's packets; after the request these are compared with the expected ACK or
 * DATA packets. Table-driven tests share one client, so each case clears the log and resets the
 * block size first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "network/tftp_client.h"
#include "tests/network/peer_session.h"

namespace {

// Records every event as one line.
class Recorder : public GIdTFTPClient {
public:
    // Each event in the order it was raised; std::to_string of the bool prints 0 for a read and 1
    // for a write.
    std::vector<std::string> events;
    // When set, the start event throws a GIdException with the text "refused", which Read returns
    // as its failure text before any packet is exchanged.
    bool fail_on_start = false;
    // When set, every block event throws a std::runtime_error, which is not a GIdException and is
    // expected to leave Get as it is.
    bool fail_on_block = false;

    void OnTransferStart(bool put) override {
        events.push_back("start " + std::to_string(put));
        if (fail_on_start)
            throw GIdException("refused", 7, 0);
    }
    void OnTransferConnected(bool put) override { events.push_back("connected " + std::to_string(put)); }
    // The block event carries the block number and its payload length; in a read the packet event
    // comes first with the datagram's full length, 4 bytes more (7 for the 3 bytes of "abc").
    void OnBlock(bool put, uint32_t block, uint32_t length) override {
        events.push_back("block " + std::to_string(put) + " " + std::to_string(block) + " " + std::to_string(length));
        if (fail_on_block)
            throw std::runtime_error("handler failed");
    }
    void OnTransferEnd(bool put) override { events.push_back("end " + std::to_string(put)); }
    void OnDataPacket(uint32_t block, uint32_t length) override {
        events.push_back("packet " + std::to_string(block) + " " + std::to_string(length));
    }
};

// Fixture for reads; log_, client_, peer_ and the helpers Serve, Read, Aim and Contents come from
// PeerTest.
class TftpRead : public PeerTest {
protected:
    // Serves a read at block size 8: the option acknowledgement and its ACK 0, then the script.
    void ServeRead(std::function<void(PeerSession&)> data_phase) {
        // The server first acknowledges the options with block size 8, and runs the data phase
        // only once Take has received the client's answer to it, so a script never plays against a
        // client that has already given up.
        Serve([data_phase = std::move(data_phase)](PeerSession& s) {
            s.Reply(OackPacket(Option("8")));
            if (s.Take())
                data_phase(s);
        });
    }
    // The expected ACK packets for the given block numbers, in the given order.
    std::vector<std::string> Acks(std::initializer_list<uint16_t> blocks) {
        std::vector<std::string> acks;
        for (uint16_t b : blocks)
            acks.push_back(AckPacket(b));
        return acks;
    }
    // The log after the request.
    std::vector<std::string> Answers() const { return {log_.begin() + 1, log_.end()}; }
};

// Block 1 carries 3 bytes, fewer than the block size 8, so it is the last block and the read ends
// after acknowledging it.
TEST_F(TftpRead, ShortFileRaisesTheEventsInOrder) {
    Recorder client;
    Aim(client);
    ServeRead([](PeerSession& s) {
        s.Reply(DataPacket(1, "abc"));
        s.Take();
    });
    GMemoryStream stream;
    EXPECT_EQ(Read(client, stream), "");
    EXPECT_EQ(Contents(stream), "abc");
    // ACK 0 answers the option acknowledgement, ACK 1 the one data block.
    EXPECT_EQ(Answers(), Acks({0, 1}));
    EXPECT_EQ(client.events,
              (std::vector<std::string>{"start 0", "connected 0", "packet 1 7", "block 0 1 3", "end 0"}));
}

// Among the rows: a missing block leaves 8 zero bytes at its offset and fails as "some packets are
// absent"; a repeated block is acknowledged again; a block of 9 bytes at block size 8 fails as
// corrupt; an OACK with another size before block 1 is answered with ACK 0 and the new size is
// used, while one after block 1 fails the read; an OACK repeating the size is answered with ACK 0.
TEST_F(TftpRead, BlocksAreStoredAtTheirOffsetsInAnyOrder) {
    // failure is the text Read must return, empty for success; acks lists the block numbers of the
    // client's ACKs after its request, in order.
    struct Case {
        const char* title;
        std::vector<std::string> packets;
        std::string contents;
        std::vector<uint16_t> acks;
        std::string failure;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"two full blocks and an empty one", {DataPacket(1, "AAAAAAAA"), DataPacket(2, "BBBBBBBB"), DataPacket(3, "")},
         "AAAAAAAABBBBBBBB", {0, 1, 2, 3}, ""},
        {"block 3 before block 2",
         {DataPacket(1, "AAAAAAAA"), DataPacket(3, "CCCCCCCC"), DataPacket(2, "BBBBBBBB"), DataPacket(4, "D")},
         "AAAAAAAABBBBBBBBCCCCCCCCD", {0, 1, 3, 2, 4}, ""},
        {"a block twice", {DataPacket(1, "AAAAAAAA"), DataPacket(1, "AAAAAAAA"), DataPacket(2, "B")},
         "AAAAAAAAB", {0, 1, 1, 2}, ""},
        {"byte 0 not examined", {Bytes({7, 3, 0, 1}) + "xy"}, "xy", {0, 1}, ""},
        {"block 2 missing", {DataPacket(1, "AAAAAAAA"), DataPacket(3, "C")}, std::string("AAAAAAAA") + std::string(8, '\0') + "C",
         {0, 1, 3}, "some packets are absent"},
        {"ERROR", {DataPacket(1, "AAAAAAAA"), ErrorPacket(3, "Disk full")}, "AAAAAAAA", {0, 1},
         "Error From Destination On GetReal, code: 3"},
        {"ERROR of three bytes", {Bytes({0, 5, 9})}, "", {0}, "Error From Destination On GetReal, code: 0"},
        {"ACK", {AckPacket(1)}, "", {0}, "Opcode is bad on GetReal, code: 4"},
        {"opcode 255", {Bytes({0, 255, 0, 1})}, "", {0}, "Opcode is bad on GetReal, code: -1"},
        {"DATA of three bytes", {Bytes({0, 3, 0})}, "", {0}, "data packet is corrupt"},
        {"two bytes", {Bytes({0, 3})}, "", {0}, "Line size is too small"},
        {"empty datagram", {""}, "", {0}, "closed gracefully"},
        {"datagram over the buffer", {DataPacket(1, std::string(16381, 'x'))}, "", {0}, "ReceiveBuffer failed!"},
        // Blocks that contradict each other fail the read or the last word counts, never a mix.
        {"a block longer than the block size",
         {DataPacket(1, "AAAAAAAAA"), DataPacket(2, "B")}, "", {0}, "data packet is corrupt"},
        {"the short block before a later full one",
         {DataPacket(2, "BBBBBBBB"), DataPacket(1, "A")}, std::string("A") + std::string(7, '\0') + "BBBBBBBB",
         {0, 2, 1}, "some packets are absent"},
        {"a full copy of the last block, then its short copy",
         {DataPacket(1, "AAAAAAAA"), DataPacket(1, "K")}, "K", {0, 1, 1}, ""},
        {"another block size after the first block",
         {DataPacket(1, "AAAAAAAA"), OackPacket(Option("4")), DataPacket(2, "BB")}, "AAAAAAAA", {0, 1},
         "block size changed during the transfer"},
        {"the same block size again",
         {DataPacket(1, "AAAAAAAA"), OackPacket(Option("8")), DataPacket(2, "B")}, "AAAAAAAAB", {0, 1, 0, 2}, ""},
        {"another block size before the first block",
         {OackPacket(Option("4")), DataPacket(1, "AAAA"), DataPacket(2, "B")}, "AAAAB", {0, 0, 1, 2}, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // log_ is shared by all cases, so each one starts from an empty log.
        log_.clear();
        // Each case asks for the size a new client asks for: an earlier OACK lowered it.
        client_.SetBlockSize(GIdTFTPClient::kDefaultBlockSize);
        // Every packet of a case is sent at once, then the peer collects the client's answers for
        // twice the time-out, so late ACKs and any repeats end up in the log.
        ServeRead([&](PeerSession& s) {
            for (const std::string& p : c.packets)
                s.Reply(p);
            s.TakeAll(2 * kTimeoutMs);
        });
        GMemoryStream stream;
        // The stream's contents are checked even for a failed read, since blocks stored before the
        // failure stay in it.
        EXPECT_EQ(Read(client_, stream), c.failure);
        EXPECT_EQ(Contents(stream), c.contents);
        std::vector<std::string> acks;
        for (uint16_t b : c.acks)
            acks.push_back(AckPacket(b));
        EXPECT_EQ(Answers(), acks);
    }
}

// Eight copies of block 1 are accepted; the ninth ends the read with "Error many same packets",
// although block 2 is already waiting.
TEST_F(TftpRead, EightCopiesOfABlockPassTheNinthFails) {
    for (const int copies : {8, 9}) {
        SCOPED_TRACE(copies);
        log_.clear();
        Recorder client;
        Aim(client);
        ServeRead([&](PeerSession& s) {
            for (int i = 0; i < copies; ++i)
                s.Reply(DataPacket(1, "AAAAAAAA"));
            s.Reply(DataPacket(2, "B"));
            s.TakeAll(2 * kTimeoutMs);
        });
        GMemoryStream stream;
        const std::string failure = Read(client, stream);
        // Counts block events for block 1 with 8 bytes; with nine copies it still reaches only 8,
        // so the ninth copy raises no block event.
        int blocks = 0;
        for (const std::string& e : client.events)
            blocks += e == "block 0 1 8";
        if (copies == 8) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(Contents(stream), "AAAAAAAAB");
            EXPECT_EQ(blocks, 8);
        } else {
            // Answers() holds ACK 0 and nine ACKs of block 1: 10 packets in all.
            EXPECT_EQ(failure, "Error many same packets, packet: 1");
            // The ninth copy is acknowledged and stored before the read gives up.
            EXPECT_EQ(Answers().size(), 10u);
            EXPECT_EQ(Answers().back(), AckPacket(1));
            EXPECT_EQ(blocks, 8);
            // The end event is raised even though the read failed.
            EXPECT_EQ(client.events.back(), "end 0");
        }
    }
}

// Blocks whose offset lies before the stream's start or far past it are acknowledged but never
// written. Offsets count from where the stream stood when the read began: block 0 at size 8 lands
// 8 bytes before it, and block 65535 at size 16380 lands (65535 - 1) * 16380, about 1.07e9 bytes,
// out.
TEST_F(TftpRead, BlocksNoReadCanHoldAreNotWritten) {
    struct Case {
        const char* title;
        const char* block_size;
        uint16_t block;
        std::size_t payload;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"block 0 before the stream's area", "8", 0, 8},
        {"block 65535 a gigabyte out", "16380", 65535, 16380},
        {"block 4097 past the cycle limit", "16380", 4097, 16380},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        // The server sends the odd block between ACK 0 and a short block 1, so the read ends right
        // after it.
        Serve([&](PeerSession& s) {
            s.Reply(OackPacket(Option(c.block_size)));
            s.Take();
            s.Reply(DataPacket(c.block, std::string(c.payload, 'X')));
            s.Take();
            s.Reply(DataPacket(1, "ok"));
            s.Take();
        });
        // The client asks for the same size the server grants, so the OACK does not change it.
        client_.SetBlockSize(static_cast<uint32_t>(std::stoul(c.block_size)));
        GMemoryStream stream;
        // "PREFIX" moves the stream to position 6, where the read's area begins.
        stream.Write("PREFIX", 6);
        EXPECT_EQ(Read(client_, stream), "some packets are absent");
        // The prefix stays whole and "ok" follows it, so nothing was written for the odd block.
        EXPECT_EQ(Contents(stream), "PREFIXok");
        // A write at the odd block's offset would have grown the stream far beyond 8192 bytes.
        EXPECT_LE(stream.Capacity(), 8192u);
        // The odd block is still acknowledged under its own number.
        EXPECT_EQ(Answers(), Acks({0, c.block, 1}));
    }
}

// With the client's own retry count, the last ACK is sent again after each of three time-outs and
// the fourth time-out fails the read; with one retry it is sent again once.
TEST_F(TftpRead, ThreeTimeOutsRepeatTheLastAckTheFourthFails) {
    struct Case {
        int retries;  // -1: the client's own number
        std::vector<uint16_t> acks;
    };
    // ACK 0, the first ACK 1, then one repeat for each allowed retry.
    for (const Case& c : {Case{-1, {0, 1, 1, 1, 1}}, Case{1, {0, 1, 1}}}) {
        SCOPED_TRACE(c.retries);
        log_.clear();
        GIdTFTPClient client;
        Aim(client);
        if (c.retries >= 0)
            client.SetMaxRetries(static_cast<uint32_t>(c.retries));
        ServeRead([](PeerSession& s) {
            s.Reply(DataPacket(1, "AAAAAAAA"));
            s.TakeAll(3 * kTimeoutMs);
        });
        GMemoryStream stream;
        EXPECT_EQ(Read(client, stream), "timeout");
        std::vector<std::string> acks;
        for (uint16_t b : c.acks)
            acks.push_back(AckPacket(b));
        EXPECT_EQ(Answers(), acks);
        // The block that arrived before the time-outs stays in the stream.
        EXPECT_EQ(Contents(stream), "AAAAAAAA");
    }
}

// Each block takes four ACKs, the first and three repeats after time-outs, and the read still
// succeeds, so every new block starts the count from zero.
TEST_F(TftpRead, APacketBetweenTimeOutsStartsTheCountAgain) {
    ServeRead([](PeerSession& s) {
        s.Reply(DataPacket(1, "AAAAAAAA"));
        for (int i = 0; i < 4; ++i)
            s.Take();
        s.Reply(DataPacket(2, "BBBBBBBB"));
        for (int i = 0; i < 4; ++i)
            s.Take();
        s.Reply(DataPacket(3, "C"));
        s.Take();
    });
    GMemoryStream stream;
    EXPECT_EQ(Read(client_, stream), "");
    EXPECT_EQ(Contents(stream), "AAAAAAAABBBBBBBBC");
    EXPECT_EQ(Answers(), Acks({0, 1, 1, 1, 1, 2, 2, 2, 2, 3}));
}

// Both kinds of failure raise the end event. A GIdException from the start event comes back as
// Read's failure text, and a foreign exception from a block event leaves Get.
TEST_F(TftpRead, FailuresOfEveryKindEndTheTransferWithItsEndEvent) {
    Recorder client;
    Aim(client);
    client.fail_on_start = true;
    GMemoryStream stream;
    EXPECT_EQ(Read(client, stream), "refused");
    EXPECT_EQ(client.events, (std::vector<std::string>{"start 0", "end 0"}));

    // The same client is reused, so its earlier events are cleared first.
    client.events.clear();
    client.fail_on_start = false;
    client.fail_on_block = true;
    ServeRead([](PeerSession& s) { s.Reply(DataPacket(1, "a")); });
    EXPECT_THROW(client.Get("file", stream), std::runtime_error);
    // The peer's script is joined before the events are checked, since Get left by an exception.
    peer_.Join();
    EXPECT_EQ(client.events.back(), "end 0");
}

// Derives from TftpRead only to reuse its helpers.
class TftpWrite : public TftpRead {
protected:
    // Serves a write at block size 8 and answers each DATA as answer() says.
    void ServeWrite(std::function<void(PeerSession&)> data_phase) {
        // Unlike a read, the data phase starts at once, because the client answers the OACK with
        // DATA 1 rather than with an ACK.
        Serve([data_phase = std::move(data_phase)](PeerSession& s) {
            s.Reply(OackPacket(Option("8")));
            data_phase(s);
        });
    }
};

// A read that timed out waiting for its first answer leaves its request behind, and the server may
// still answer it. The next request leaves from a fresh port, so that the late answer cannot be
// taken for its own: the caller would get the other file's bytes as this one's.
TEST_F(TftpRead, ALateAnswerToAFailedRequestIsNotTakenForTheNextOnes) {
    ScriptedPeer late;  // the transfer port that the server opened for the first request
    late.Start([](ScriptedPeer& p) {
        if (auto ack = p.Receive(4 * kTimeoutMs))
            p.Send(ack->from, DataPacket(1, "other"));
    });
    // The server takes the first request without answering, so the first Get times out. On the
    // second request, the old transfer port sends an OACK to the first request's address before
    // the real answer.
    peer_.Start([&](ScriptedPeer& p) {
        PeerSession s{p, log_, {}};
        if (!s.Request())
            return;
        // The address the first request came from; the late OACK is sent there.
        const sockaddr_in first = s.client;
        if (!s.Request())
            return;
        late.Send(first, OackPacket(Option("8")));
        s.Reply(OackPacket(Option("8")));
        if (s.Take())
            s.Reply(DataPacket(1, "right"));
        // Keeps collecting the client's answers after the short block.
        s.TakeAll(kTimeoutMs);
    });
    GMemoryStream first;
    // Nothing answers the first request, so Get throws a timeout.
    EXPECT_THROW(client_.Get("first", first), GIdETimeout);
    GMemoryStream second;
    EXPECT_EQ(Read(client_, second, "second"), "");
    // The late peer answers any ACK of its OACK with "other"; "right" alone in the stream shows
    // that none of its bytes were taken.
    late.Join();
    EXPECT_EQ(Contents(second), "right");
}

// The stream is sent from its current position. A length that is a multiple of the block size 8,
// zero included, ends with an empty DATA block.
TEST_F(TftpWrite, StreamIsSentInBlocksEndedByAShortOne) {
    struct Case {
        std::string data;
        std::vector<std::string> packets;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"", {DataPacket(1, "")}},
        {"AAAAAAAABBBBBBBB", {DataPacket(1, "AAAAAAAA"), DataPacket(2, "BBBBBBBB"), DataPacket(3, "")}},
        {"AAAAAAAAB", {DataPacket(1, "AAAAAAAA"), DataPacket(2, "B")}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        log_.clear();
        Recorder client;
        Aim(client);
        ServeWrite([](PeerSession& s) {
            // The server ACKs each DATA by count, until nothing arrives for twice the time-out.
            for (uint16_t block = 1; s.Take(2 * kTimeoutMs); ++block)
                s.Reply(AckPacket(block));
        });
        GMemoryStream stream;
        // The four bytes before the data, skipped by the seek, show that the write starts at the
        // stream's position, not at zero.
        stream.Write("skip", 4);
        stream.Write(c.data.data(), static_cast<uint32_t>(c.data.size()));
        stream.Seek(4);
        EXPECT_EQ(Write(client, stream), "");
        EXPECT_EQ(Answers(), c.packets);
        std::vector<std::string> events{"start 1", "connected 1"};
        for (std::size_t i = 0; i < c.packets.size(); ++i)
            events.push_back("block 1 " + std::to_string(i + 1) + " " + std::to_string(c.packets[i].size() - 4));
        events.push_back("end 1");
        EXPECT_EQ(client.events, events);
    }
}

// Rows show the rules of the data phase: a lost or wrong ACK resends the current block, and three
// resends are the limit; the short last block is never resent, so its lost or wrong ACK fails at
// once; a DATA answer fails as a bad opcode; an OACK restarts block 1 at the new size, and OACKs
// that keep changing it fail like time-outs.
TEST_F(TftpWrite, AnswersDuringTheDataPhase) {
    // Each case answers the DATA packets in turn; "-" lets one go unanswered.
    struct Case {
        // sent is the client's packets after its request, failure the text Write must return.
        const char* title;
        std::string data;
        std::vector<std::string> answers;
        std::vector<std::string> sent;
        std::string failure;
    };
    const std::string full = "AAAAAAAA";
    // clang-format off
    const std::vector<Case> cases = {
        {"lost ACK of a full block", full + "B", {"-", AckPacket(1), AckPacket(2)},
         {DataPacket(1, full), DataPacket(1, full), DataPacket(2, "B")}, ""},
        {"two time-outs, then the right ACK", full + "B", {"-", "-", AckPacket(1), AckPacket(2)},
         {DataPacket(1, full), DataPacket(1, full), DataPacket(1, full), DataPacket(2, "B")}, ""},
        {"three time-outs", full + "B", {"-", "-", "-"},
         {DataPacket(1, full), DataPacket(1, full), DataPacket(1, full)}, "Ack Timeout"},
        {"lost ACK of the short last block", full + "B", {AckPacket(1), "-"},
         {DataPacket(1, full), DataPacket(2, "B")}, "Ack Timeout"},
        {"wrong ACK of the short last block", "B", {AckPacket(0)}, {DataPacket(1, "B")}, "Ack Timeout"},
        {"three wrong ACKs, then the right one", full + "B",
         {AckPacket(0), AckPacket(0), AckPacket(0), AckPacket(1), AckPacket(2)},
         {DataPacket(1, full), DataPacket(1, full), DataPacket(1, full), DataPacket(1, full), DataPacket(2, "B")}, ""},
        {"four wrong ACKs", full + "B", {AckPacket(0), AckPacket(0), AckPacket(0), AckPacket(0)},
         {DataPacket(1, full), DataPacket(1, full), DataPacket(1, full), DataPacket(1, full)}, "Ack Timeout"},
        {"ACK of a later block", full + "B", {AckPacket(2), AckPacket(1), AckPacket(2)},
         {DataPacket(1, full), DataPacket(1, full), DataPacket(2, "B")}, ""},
        {"DATA", full, {DataPacket(1, "x")}, {DataPacket(1, full)}, "Opcode is bad on PutReal, code: 3"},
        {"ERROR", full, {ErrorPacket(2, "Access violation")}, {DataPacket(1, full)},
         "Error From Destination On PutReal, code: 2"},
        {"ERROR of three bytes", full, {Bytes({0, 5, 0})}, {DataPacket(1, full)},
         "Error From Destination On PutReal, code: 0"},
        {"option acknowledgement after the last block", "ABCDE",
         {OackPacket(Option("4")), AckPacket(1), AckPacket(2)},
         {DataPacket(1, "ABCDE"), DataPacket(1, "ABCD"), DataPacket(2, "E")}, ""},
        {"option acknowledgements without end", "ABCDE",
         {OackPacket(Option("4")), OackPacket(Option("5")), OackPacket(Option("4")), OackPacket(Option("5"))},
         {DataPacket(1, "ABCDE"), DataPacket(1, "ABCD"), DataPacket(1, "ABCDE"), DataPacket(1, "ABCD")},
         "Ack Timeout"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        // Each case asks for the size a new client asks for: an earlier OACK lowered it.
        client_.SetBlockSize(GIdTFTPClient::kDefaultBlockSize);
        // A "-" still takes the DATA but answers nothing. After the last answer the peer keeps
        // collecting, so resends show in the log.
        ServeWrite([&](PeerSession& s) {
            for (const std::string& answer : c.answers) {
                // Stops once the client sends nothing more, as after it has failed or finished.
                if (!s.Take())
                    return;
                if (answer != "-")
                    s.Reply(answer);
            }
            s.TakeAll(2 * kTimeoutMs);
        });
        GMemoryStream stream;
        stream.Write(c.data.data(), static_cast<uint32_t>(c.data.size()));
        stream.Seek(0);
        EXPECT_EQ(Write(client_, stream), c.failure);
        EXPECT_EQ(Answers(), c.sent);
    }
}

// A repeated ACK of a full block (the network sent it twice, or the server resent it) can arrive
// just before the ACK of the short last block: the write waits for its own ACK instead of failing
// a file that the server has whole, and still sends the last block only once.
TEST_F(TftpWrite, LateCopyOfAnEarlierAckInFrontOfTheLastBlocksAckIsPassedOver) {
    const std::string full = "AAAAAAAA";
    // Up to three late copies of ACK 1 after block 2 are passed over; a fourth copy fails the
    // write, and so does silence after one copy.
    struct Case {
        const char* title;
        std::vector<std::string> afterLastBlock;  // the server's answers to the short last block
        std::string failure;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"one late copy", {AckPacket(1), AckPacket(2)}, ""},
        {"three late copies", {AckPacket(1), AckPacket(1), AckPacket(1), AckPacket(2)}, ""},
        {"four late copies", {AckPacket(1), AckPacket(1), AckPacket(1), AckPacket(1), AckPacket(2)}, "Ack Timeout"},
        {"a late copy, then silence", {AckPacket(1)}, "Ack Timeout"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        ServeWrite([&](PeerSession& s) {
            if (!s.Take())
                return;
            s.Reply(AckPacket(1));
            if (!s.Take())
                return;
            for (const std::string& answer : c.afterLastBlock)
                s.Reply(answer);
            s.TakeAll(2 * kTimeoutMs);
        });
        GMemoryStream stream;
        stream.Write((full + "B").data(), 9);
        stream.Seek(0);
        EXPECT_EQ(Write(client_, stream), c.failure);
        // In every case block 2 is sent once and never resent, whether the write succeeds or not.
        EXPECT_EQ(Answers(), (std::vector<std::string>{DataPacket(1, full), DataPacket(2, "B")}));
    }
}

// A plain ACK to the request stands in the place of an OACK. The client keeps its own block size
// of 4, so 6 bytes go out as 4 plus 2.
TEST_F(TftpWrite, PlainAckToTheRequestKeepsTheAskedBlockSize) {
    // The number of that first ACK is not looked at: the data phase starts at block 1 in any case.
    for (const uint16_t first : {0, 1, 65535}) {
        SCOPED_TRACE(first);
        log_.clear();
        client_.SetBlockSize(4);
        Serve([first](PeerSession& s) {
            s.Reply(AckPacket(first));
            for (uint16_t block = 1; s.Take(2 * kTimeoutMs); ++block)
                s.Reply(AckPacket(block));
        });
        GMemoryStream stream;
        stream.Write("ABCDEF", 6);
        stream.Seek(0);
        EXPECT_EQ(Write(client_, stream), "");
        EXPECT_EQ(Answers(), (std::vector<std::string>{DataPacket(1, "ABCD"), DataPacket(2, "EF")}));
        // The block size that was asked for stays unchanged after the transfer.
        EXPECT_EQ(client_.GetBlockSize(), 4u);
    }
}

}  // namespace
