#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "foundation/memory_stream.h"
#include "foundation/pool_allocator.h"
#include "network/network_errors.h"
#include "network/udp_client.h"

// The well-known port of a TFTP server.
inline constexpr uint16_t kTftpPort = 69;

// A failure of a TFTP transfer or of one of its packets.
class GIdTFTPException : public GIdException {
public:
    explicit GIdTFTPException(std::string_view text) : GIdException(text, 0, 1) {}
};

// The last block of a read arrived, but the blocks received are not exactly 1..N.
class GIdTFTPNoAllPacketsException final : public GIdTFTPException {
public:
    GIdTFTPNoAllPacketsException() : GIdTFTPException("some packets are absent") {}
};

// Milliseconds as a socket time value.
timeval MillisecondsToTimeval(uint32_t milliseconds);

struct GIdTFTPBase {
    static constexpr uint32_t kCycleLimit = 4096;

    // Most passes of a read loop, and so the most blocks a read can hold.
    uint32_t cycle_limit = kCycleLimit;
};

// Reads or writes one remote file per call, asking the server for the block-size option, and
// reports the progress through the five events.
class GIdTFTPClient : public GIdUDPClient, public GIdTFTPBase {
public:
    enum Opcode : uint8_t { kReadRequest = 1, kWriteRequest = 2, kData = 3, kAck = 4, kError = 5, kOptionAck = 6 };

    static constexpr uint32_t kLargestBlockSize = 65532;
    static constexpr uint32_t kConnectionLimit = 3;
    static constexpr uint32_t kDefaultBlockSize = 512;
    static constexpr uint32_t kToleratedTimeouts = 3;
    static constexpr uint32_t kHeaderSize = 4;
    static constexpr uint8_t kModeNetascii = 1;
    static constexpr uint8_t kModeOctet = 0;

    GIdTFTPClient();
    ~GIdTFTPClient() override;

    // Reads the remote file into the stream from its current position.
    void Get(const char* file_name, GStream& stream);
    void Get(const gstring_static& file_name, GStream& stream) { Get(file_name.c_str(), stream); }
    // Writes the stream from its current position to its end; returns once the server
    // acknowledged the last block.
    void Put(GStream& stream, const char* file_name);
    void Put(GStream& stream, const gstring_static& file_name) { Put(stream, file_name.c_str()); }

    void SetBlockSize(uint32_t bytes) { blockSize_ = askedBlockSize_ = bytes; }
    uint32_t GetBlockSize() const { return blockSize_; }
    void SetReceiveTimeout(uint32_t milliseconds) { receiveTimeout_ = MillisecondsToTimeval(milliseconds); }
    void SetMaxRetries(uint32_t count) { toleratedTimeouts_ = count; }

    virtual void OnTransferStart(bool put);
    virtual void OnTransferConnected(bool put);
    virtual void OnBlock(bool put, uint32_t block, uint32_t length);
    virtual void OnTransferEnd(bool put);
    virtual void OnDataPacket(uint32_t block, uint32_t length);

protected:
    // Packets.
    void BuildRequest(uint8_t opcode, const char* file_name);
    void SendAck(uint32_t block);
    uint32_t BuildDataPacket(uint32_t block, GStream& source);
    uint32_t SendDataBlock(uint32_t block, GStream& source);
    uint8_t ParseOpcode();
    uint32_t ReadBlockNumber();
    uint32_t ErrorCode();
    void ParseOptions();

    // Transfers.
    void GetRequest(const char* file_name);
    void GetConnect();
    void GetReal(const char* file_name, GStream& stream);
    bool HandleData(GStream& stream);
    void WriteBlock(uint32_t block, GStream& stream, bool last);
    bool AllPacketsPresent() const;
    void PutRequest(const char* file_name);
    void PutConnect();
    void PutReal(GStream& stream, const char* file_name);

private:
    using ReceiptMap =
        std::map<uint32_t, uint8_t, std::less<uint32_t>, gallocator_static<std::pair<const uint32_t, uint8_t>>>;

    void Transfer(bool put, GStream& stream, const std::function<void()>& real);
    void SendRequest(uint8_t opcode, const char* file_name);
    void AwaitFirstAnswer(bool put);
    void ReceiveIntoBuffer();
    bool ReceiveFirstAnswer(GIdAddress& source);
    void ConnectTo(const GIdAddress& source);

    uint32_t largestBlockSize_ = kLargestBlockSize;
    uint32_t connectionLimit_ = kConnectionLimit;
    uint32_t blockSize_ = kDefaultBlockSize;
    // The block size the last request asked for: a server may lower it, never raise it.
    uint32_t askedBlockSize_ = kDefaultBlockSize;
    uint32_t toleratedTimeouts_ = kToleratedTimeouts;
    uint32_t lastAck_ = 0;
    uint32_t startOffset_ = 0;
    uint8_t mode_ = kModeNetascii;
    uint8_t ackPacket_[kHeaderSize] = {0, kAck, 0, 0};
    int8_t lastOpcode_ = 0;
    ReceiptMap receipts_;
    // The number of the short block that ended the last read, and where it ends in the stream.
    uint32_t finalBlock_ = 0;
    uint64_t finalEnd_ = 0;
    uint32_t startSize_ = 0;
    // The server's transfer port that the socket is connected to.
    GIdAddress server_;
    // Set once the socket carried a request: answers to it may still come.
    bool requested_ = false;
};

// A TFTP client that forwards each bound event to a member function of its owner. A handler
// left unbound (or bound to null) makes its event do nothing.
template <typename T>
class GIdTFTPClientUse final : public GIdTFTPClient {
public:
    explicit GIdTFTPClientUse(T* owner) : owner_(owner) {}

    template <typename Handler>
    void SetOnTransferStart(Handler handler) {
        start_ = handler;
    }
    template <typename Handler>
    void SetOnTransferConnected(Handler handler) {
        connectedHandler_ = handler;
    }
    template <typename Handler>
    void SetOnBlock(Handler handler) {
        block_ = handler;
    }
    template <typename Handler>
    void SetOnTransferEnd(Handler handler) {
        end_ = handler;
    }
    template <typename Handler>
    void SetOnDataPacket(Handler handler) {
        packet_ = handler;
    }

    void OnTransferStart(bool put) override {
        if (start_)
            start_(*owner_, put);
    }
    void OnTransferConnected(bool put) override {
        if (connectedHandler_)
            connectedHandler_(*owner_, put);
    }
    void OnBlock(bool put, uint32_t block, uint32_t length) override {
        if (block_)
            block_(*owner_, put, block, length);
    }
    void OnTransferEnd(bool put) override {
        if (end_)
            end_(*owner_, put);
    }
    void OnDataPacket(uint32_t block, uint32_t /*length*/) override {
        if (packet_)
            packet_(*owner_, block, Buffer().Size());
    }

private:
    T* owner_;
    std::function<void(T&, bool)> start_;
    std::function<void(T&, bool)> connectedHandler_;
    std::function<void(T&, bool, uint32_t, uint32_t)> block_;
    std::function<void(T&, bool)> end_;
    std::function<void(T&, uint32_t, uint32_t)> packet_;
};

// Moves the stream's position past the zero bytes that start at it; returns how many it passed.
uint32_t SkipZeroBytes(GStream& stream);
