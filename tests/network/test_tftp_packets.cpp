#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tftp_client.h"
#include "tests/network/peer_session.h"

namespace {

using TftpRequest = PeerTest;

// Each expected request is opcode 1 for a read or 2 for a write, the name and a zero, netascii and
// a zero, then the blksize option with its decimal value; a name holding a zero is cut at it, and
// an empty name leaves only its zero.
TEST_F(TftpRequest, RequestsAreLaidOutByteForByte) {
    struct Case {
        bool put;
        gstring_static name;
        uint32_t block_size;  // 0: a new client's own
        std::string wire;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {false, "reg_get", 0, Raw("\0\1reg_get\0netascii\0blksize\0" "512\0")},
        {false, "reg_get", 1450, Raw("\0\1reg_get\0netascii\0blksize\0" "1450\0")},
        {true, "j_set", 2904, Raw("\0\2j_set\0netascii\0blksize\0" "2904\0")},
        {false, "", 512, Raw("\0\1\0netascii\0blksize\0" "512\0")},
        {false, gstring_static("a\0b", 3), 65532, Raw("\0\1" "a\0netascii\0blksize\0" "65532\0")},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        log_.clear();
        // An ERROR answer ends every case right after the request, so log_ holds only that one
        // datagram.
        Serve([](PeerSession& s) { s.Reply(ErrorPacket(2, "Access violation")); });
        GIdTFTPClient fresh;
        Aim(fresh);
        // A fresh client shows the default block size, which the first case gives as 512; the
        // other cases reuse client_ with the size set explicitly.
        GIdTFTPClient& client = c.block_size == 0 ? fresh : client_;
        if (c.block_size != 0)
            client.SetBlockSize(c.block_size);
        GMemoryStream stream;
        const std::string failure =
            c.put ? Write(client, stream, c.name.c_str()) : Read(client, stream, c.name.c_str());
        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0], c.wire);
        EXPECT_EQ(failure, std::string("Error From Destination On ") + (c.put ? "Put" : "Get") + "Connect, code: 2");
    }
}

struct FirstAnswers {
    const char* title;
    std::vector<std::string> answers;
    bool from_other_host;
    std::string read_failure;
    std::string write_failure;
};

// "opcode 200" expects -56, which is 200 - 256; "high code" expects 32769, which is 128 * 256 + 1;
// the oversized DATA is 16381 + 4 = 16385 bytes, one more than the client's 16384-byte receive
// buffer.
TEST_F(TftpRequest, FirstAnswersThatEndTheTransfer) {
    // clang-format off
    const std::vector<FirstAnswers> cases = {
        {"DATA three times", {DataPacket(1, "a"), DataPacket(1, "a"), DataPacket(1, "a")}, false,
         "Get: connection limit is up", "Put: connection limit is up"},
        {"answers from another host", {OackPacket(Option("8")), AckPacket(0), OackPacket(Option("8"))}, true,
         "Get: connection limit is up", "Put: connection limit is up"},
        {"ACK", {AckPacket(0)}, false, "Destination host send unknown command on GetConnect, Command: 4", ""},
        {"read request", {Packet(1, 0)}, false, "Destination host send unknown command on GetConnect, Command: 1",
         "Destination host send unknown command on PutConnect, Command: 1"},
        {"opcode 200", {Bytes({0, 200, 0, 0})}, false,
         "Destination host send unknown command on GetConnect, Command: -56",
         "Destination host send unknown command on PutConnect, Command: -56"},
        {"two bytes", {Bytes({0, 6})}, false, "Line size is too small", "Line size is too small"},
        {"ERROR of three bytes", {Bytes({0, 5, 1})}, false, "Error From Destination On GetConnect, code: 0",
         "Error From Destination On PutConnect, code: 0"},
        {"ERROR with a high code", {Bytes({0, 5, 128, 1})}, false,
         "Error From Destination On GetConnect, code: 32769", "Error From Destination On PutConnect, code: 32769"},
        {"ERROR 1", {ErrorPacket(1, "File not found")}, false, "Error From Destination On GetConnect, code: 1",
         "Error From Destination On PutConnect, code: 1"},
        {"empty datagram", {""}, false, "closed gracefully", "closed gracefully"},
        {"datagram over the buffer", {DataPacket(1, std::string(16381, 'x'))}, false, "ReceiveBuffer failed!",
         "ReceiveBuffer failed!"},
        {"nothing", {}, false, "timeout", "timeout"},
    };
    // clang-format on
    ScriptedPeer other("127.0.0.2");
    // Both directions run every case; a write sends the three bytes "abc".
    for (const bool put : {false, true}) {
        for (const FirstAnswers& c : cases) {
            SCOPED_TRACE(std::string(c.title) + (put ? " (write)" : " (read)"));
            // A plain ACK is the server's consent to a write without options: no failure case there.
            if (put && c.write_failure.empty())
                continue;
            Serve([&](PeerSession& s) {
                for (const std::string& answer : c.answers) {
                    if (c.from_other_host)
                        other.Send(s.client, answer);
                    else
                        s.Reply(answer);
                }
            });
            GMemoryStream stream;
            stream.Write("abc", 3);
            stream.Seek(0);
            // client_ is shared across all cases, so each case starts from the block size the
            // previous one left.
            EXPECT_EQ(put ? Write(client_, stream) : Read(client_, stream), put ? c.write_failure : c.read_failure);
        }
    }
}

// A stranger's OACK and even its ERROR are ignored; the transfer then runs on the real server's
// answers alone.
TEST_F(TftpRequest, AnswersOfOtherHostsAreSkippedUpToTheLimit) {
    ScriptedPeer other("127.0.0.2");
    Serve([&](PeerSession& s) {
        other.Send(s.client, OackPacket(Option("16")));
        other.Send(s.client, ErrorPacket(1, "x"));
        s.Reply(OackPacket(Option("8")));
        s.Take();
        s.Reply(DataPacket(1, "hello"));
        s.Take();
    });
    GMemoryStream stream;
    EXPECT_EQ(Read(client_, stream), "");
    EXPECT_EQ(Contents(stream), "hello");
    // 8 comes from the real server's OACK, not the stranger's 16.
    EXPECT_EQ(client_.GetBlockSize(), 8u);
    // The three datagrams are the request, ACK 0 for the OACK and ACK 1 for the single short
    // block.
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_EQ(log_[1], AckPacket(0));
    EXPECT_EQ(log_[2], AckPacket(1));
}

TEST_F(TftpRequest, OnlyTheAcceptedServerIsHeardInTheDataPhase) {
    ScriptedPeer other("127.0.0.2");
    Serve([&](PeerSession& s) {
        // The second stranger's datagram is queued before the client connects its socket.
        other.Send(s.client, DataPacket(1, "fake"));
        s.Reply(OackPacket(Option("8")));
        other.Send(s.client, DataPacket(1, "fake"));
        s.Take();
        s.Reply(DataPacket(1, "real"));
        s.Take();
    });
    GMemoryStream stream;
    EXPECT_EQ(Read(client_, stream), "");
    // Neither "fake" block reached the stream.
    EXPECT_EQ(Contents(stream), "real");
}

// The expected results show that the name matches in any case, that empty fields before and after
// it are passed over, and that the value is read up to its first non-digit ("8x9" gives 8). Values
// 0, 00, anything above 65532, non-numeric or missing are refused, and another option first or a
// misspelled name counts as a corrupt field.
TEST_F(TftpRequest, OptionAcknowledgementsAreReadAsFarAsTheFirstValue) {
    struct Case {
        std::string options;
        uint32_t block_size;  // 0: the read fails with the text
        std::string failure;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {Raw("BLKSIZE\0" "1450\0"), 1450, ""},
        {Raw("blksize\0\0" "1450\0"), 1450, ""},
        {Raw("\0\0BlkSize\0" "1450"), 1450, ""},
        {Raw("blksize\0" "65532\0"), 65532, ""},
        {Raw("blksize\0" "512\0tsize\0" "10\0"), 512, ""},
        {Raw("blksize\0" "8x9\0"), 8, ""},
        {Raw("blksize\0" "65533\0"), 0, "block size is unknown"},
        {Raw("blksize\0" "0\0"), 0, "block size is unknown"},
        {Raw("blksize\0" "00\0"), 0, "block size is unknown"},
        {Raw("blksize\0" "99999999999\0"), 0, "block size is unknown"},
        {Raw("blksize\0" "abc\0"), 0, "block size is unknown"},
        {Raw("blksize\0"), 0, "block size is unknown"},
        {Raw("tsize\0" "10\0blksize\0" "512\0"), 0, "blksize field is corrupt"},
        {Raw("blksiz\0" "512\0"), 0, "blksize field is corrupt"},
        {Raw("\0"), 0, "blksize field is corrupt"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        log_.clear();
        client_.SetBlockSize(65532);  // the largest there is: no value below it is refused for its size
        Serve([&](PeerSession& s) {
            s.Reply(OackPacket(c.options));
            // For refused values the server sends only the OACK; the client ends without answering
            // it.
            if (c.block_size == 0)
                return;
            s.Take();
            s.Reply(DataPacket(1, "ok"));
            s.Take();
        });
        GMemoryStream stream;
        EXPECT_EQ(Read(client_, stream), c.failure);
        if (c.block_size != 0) {
            EXPECT_EQ(client_.GetBlockSize(), c.block_size);
            EXPECT_EQ(Contents(stream), "ok");
        }
    }
}

// A server may lower the block size asked for, never raise it: the client's receive buffer holds
// 16384 bytes, and a block size above the asked one would spread a hostile block number over far
// more of the stream than the owner made it for.
TEST_F(TftpRequest, TheServerMayOnlyLowerTheAskedBlockSize) {
    // Leading zeros count by value: "0016" is 16 and accepted when 16 is asked for, while "0017"
    // is refused.
    struct Case {
        uint32_t asked;
        std::string offered;
        bool accepted;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {1450, "1450", true},
        {1450, "1449", true},
        {1450, "8", true},
        {1450, "1451", false},
        {1450, "16384", false},
        {1450, "65532", false},
        {512, "513", false},
        {2904, "2904", true},
        {2904, "2905", false},
        {65532, "65532", true},
        {16, "0016", true},
        {16, "0017", false},
    };
    // clang-format on
    for (const bool put : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.asked) + " asked, " + c.offered + " offered" +
                         (put ? " (write)" : " (read)"));
            log_.clear();
            // Set for each case, since an accepted offer changes the block size that client_
            // keeps.
            client_.SetBlockSize(c.asked);
            Serve([&](PeerSession& s) {
                s.Reply(OackPacket(Option(c.offered)));
                if (!c.accepted)
                    return;
                s.Take();  // DATA 1 of a write, ACK 0 of a read
                // "abc" and "ok" each fit in one short block, so ACK 1 ends a write, and a read
                // ends after DATA 1 and the client's final ACK.
                s.Reply(put ? AckPacket(1) : DataPacket(1, "ok"));
                if (!put)
                    s.Take();
            });
            GMemoryStream stream;
            if (put) {
                stream.WriteString("abc");
                stream.Seek(0);
            }
            const std::string failure = put ? Write(client_, stream) : Read(client_, stream);
            if (c.accepted) {
                EXPECT_EQ(failure, "");
                // std::stoul reads "0016" as 16, matching the adopted size.
                EXPECT_EQ(client_.GetBlockSize(), std::stoul(c.offered));
                EXPECT_EQ(Contents(stream), put ? "abc" : "ok");
            } else {
                EXPECT_EQ(failure, "block size is unknown");
                EXPECT_EQ(log_.size(), 1u) << "nothing after the request";
                // A refused write leaves its 3 source bytes untouched, and a refused read has
                // written nothing.
                EXPECT_EQ(stream.Size(), put ? 3u : 0u);
            }
        }
    }
}

// An option acknowledgement in the data phase is held to the size the request asked for too.
TEST_F(TftpRequest, ALaterOptionAcknowledgementMayNotRaiseTheAskedSize) {
    // The first OACK lowers the size to 1000. In a write, 3000 bytes take several 1000-byte
    // blocks, so the transfer is still running when the 1451 offer arrives. In a read, that offer
    // comes where DATA 1 should.
    for (const bool put : {false, true}) {
        SCOPED_TRACE(put ? "write" : "read");
        log_.clear();
        client_.SetBlockSize(1450);
        Serve([&](PeerSession& s) {
            s.Reply(OackPacket(Option("1000")));
            s.Take();
            s.Reply(OackPacket(Option("1451")));
        });
        GMemoryStream stream;
        if (put) {
            stream.Write(std::string(3000, 'x').data(), 3000);
            stream.Seek(0);
        }
        EXPECT_EQ(put ? Write(client_, stream) : Read(client_, stream), "block size is unknown");
        // The refused offer leaves the block size at the 1000 adopted earlier.
        EXPECT_EQ(client_.GetBlockSize(), 1000u);
    }
}

}  // namespace
