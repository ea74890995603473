#include "network/tftp_client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr timeval kNoWait{0, 0};
constexpr uint32_t kWriteReceiveFailures = 3;
constexpr uint32_t kWriteWrongAnswers = 4;
constexpr uint32_t kManySamePackets = 9;
constexpr char kOptionName[] = "blksize";
constexpr std::size_t kOptionNameLength = sizeof kOptionName - 1;

constexpr char kLineTooSmall[] = "Line size is too small";
constexpr char kPacketCorrupt[] = "data packet is corrupt";
constexpr char kBlksizeCorrupt[] = "blksize field is corrupt";
constexpr char kBlockSizeUnknown[] = "block size is unknown";
constexpr char kGetConnectionLimit[] = "Get: connection limit is up";
constexpr char kPutConnectionLimit[] = "Put: connection limit is up";
constexpr char kErrorOnGetConnect[] = "Error From Destination On GetConnect, code: ";
constexpr char kErrorOnPutConnect[] = "Error From Destination On PutConnect, code: ";
constexpr char kErrorOnGetReal[] = "Error From Destination On GetReal, code: ";
constexpr char kErrorOnPutReal[] = "Error From Destination On PutReal, code: ";
constexpr char kUnknownOnGetConnect[] = "Destination host send unknown command on GetConnect, Command: ";
constexpr char kUnknownOnPutConnect[] = "Destination host send unknown command on PutConnect, Command: ";
constexpr char kBadOnGetReal[] = "Opcode is bad on GetReal, code: ";
constexpr char kBadOnPutReal[] = "Opcode is bad on PutReal, code: ";
constexpr char kManySame[] = "Error many same packets, packet: ";
constexpr char kCyclesOut[] = "cycles out of range";
constexpr char kAckTimeout[] = "Ack Timeout";
constexpr char kBlockSizeChanged[] = "block size changed during the transfer";

[[noreturn]] void Fail(const char* text) { throw GIdTFTPException(text); }

[[noreturn]] void Fail(const char* text, const gstring_static& number) {
    gstring_static message(text);
    message += number;
    throw GIdTFTPException(message);
}

void WriteByte(GStream& stream, uint8_t byte) { stream.Write(&byte, 1); }

bool SameHost(const GIdAddress& a, const GIdAddress& b) { return a.sin_addr.s_addr == b.sin_addr.s_addr; }

bool SameEndpoint(const GIdAddress& a, const GIdAddress& b) { return SameHost(a, b) && a.sin_port == b.sin_port; }

}  // namespace

timeval MillisecondsToTimeval(uint32_t milliseconds) {
    return timeval{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
}

GIdTFTPClient::GIdTFTPClient() = default;

GIdTFTPClient::~GIdTFTPClient() = default;

void GIdTFTPClient::OnTransferStart(bool) {}
void GIdTFTPClient::OnTransferConnected(bool) {}
void GIdTFTPClient::OnBlock(bool, uint32_t, uint32_t) {}
void GIdTFTPClient::OnTransferEnd(bool) {}
void GIdTFTPClient::OnDataPacket(uint32_t, uint32_t) {}

// Packets

void GIdTFTPClient::BuildRequest(uint8_t opcode, const char* file_name) {
    buffer_.Clear();
    WriteByte(buffer_, 0);
    WriteByte(buffer_, opcode);
    if (file_name != nullptr)
        buffer_.WriteString(file_name);
    WriteByte(buffer_, 0);
    if (mode_ == kModeNetascii)
        buffer_.WriteString("netascii");
    else if (mode_ == kModeOctet)
        buffer_.WriteString("octet");
    WriteByte(buffer_, 0);
    buffer_.WriteString(kOptionName);
    WriteByte(buffer_, 0);
    buffer_.WriteString(NumberToText(blockSize_, 10).c_str());
    WriteByte(buffer_, 0);
    askedBlockSize_ = blockSize_;
}

void GIdTFTPClient::SendAck(uint32_t block) {
    lastAck_ = block;
    ackPacket_[2] = static_cast<uint8_t>(block >> 8);
    ackPacket_[3] = static_cast<uint8_t>(block);
    Send(ackPacket_, kHeaderSize, kNoWait);
}

uint32_t GIdTFTPClient::BuildDataPacket(uint32_t block, GStream& source) {
    // In 64 bits, so that no block number can wrap the offset back into the stream.
    const uint64_t offset = uint64_t{startOffset_} + (uint64_t{block} - 1) * blockSize_;
    const uint32_t size = source.Size();
    uint32_t payload = 0;
    if (offset < size)
        payload = static_cast<uint32_t>(std::min<uint64_t>(blockSize_, size - offset));
    source.Seek(offset <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(offset) : size);
    buffer_.Clear();
    WriteByte(buffer_, 0);
    WriteByte(buffer_, kData);
    WriteByte(buffer_, static_cast<uint8_t>(block >> 8));
    WriteByte(buffer_, static_cast<uint8_t>(block));
    if (payload > 0)
        buffer_.Write(source.Data() + offset, payload);
    return payload;
}

uint32_t GIdTFTPClient::SendDataBlock(uint32_t block, GStream& source) {
    const uint32_t payload = BuildDataPacket(block, source);
    Send(buffer_.Data(), static_cast<int32_t>(kHeaderSize + payload), kNoWait);
    OnBlock(true, block, payload);
    return payload;
}

uint8_t GIdTFTPClient::ParseOpcode() {
    if (buffer_.Size() < 3)
        Fail(kLineTooSmall);
    buffer_.Seek(2);
    const uint8_t opcode = buffer_.Data()[1];
    lastOpcode_ = static_cast<int8_t>(opcode);
    return opcode;
}

uint32_t GIdTFTPClient::ReadBlockNumber() {
    const uint32_t position = buffer_.Position();
    if (position > buffer_.Size() || buffer_.Size() - position < 2)
        Fail(kPacketCorrupt);
    const uint8_t* bytes = buffer_.Data() + position;
    buffer_.Seek(position + 2);
    return uint32_t{bytes[0]} * 256 + bytes[1];
}

uint32_t GIdTFTPClient::ErrorCode() {
    if (buffer_.Size() < 4)
        return 0;
    return uint32_t{buffer_.Data()[2]} * 256 + buffer_.Data()[3];
}

void GIdTFTPClient::ParseOptions() {
    const uint8_t* bytes = buffer_.Data();
    SkipZeroBytes(buffer_);
    std::size_t matched = 0;
    while (matched < kOptionNameLength && buffer_.Position() < buffer_.Size()) {
        uint8_t c = bytes[buffer_.Position()];
        buffer_.Seek(buffer_.Position() + 1);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c - 'A' + 'a');
        if (c != static_cast<uint8_t>(kOptionName[matched]))
            break;
        ++matched;
    }
    if (matched < kOptionNameLength)
        Fail(kBlksizeCorrupt);
    SkipZeroBytes(buffer_);

    uint64_t value = 0;
    bool digits = false;
    bool too_large = false;
    while (buffer_.Position() < buffer_.Size()) {
        const uint8_t c = bytes[buffer_.Position()];
        buffer_.Seek(buffer_.Position() + 1);
        if (c < '0' || c > '9')
            break;
        digits = true;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) {
            too_large = true;
            value = std::numeric_limits<uint32_t>::max();
        }
    }
    // A server may lower the size asked for, never raise it: the owner asks for what its receive
    // buffer and its streams are made for.
    if (!digits || too_large || value == 0 || value > largestBlockSize_ || value > askedBlockSize_)
        Fail(kBlockSizeUnknown);
    blockSize_ = static_cast<uint32_t>(value);
}

// Transfers

void GIdTFTPClient::Get(const char* file_name, GStream& stream) {
    Transfer(false, stream, [&] { GetReal(file_name, stream); });
}

void GIdTFTPClient::Put(GStream& stream, const char* file_name) {
    Transfer(true, stream, [&] { PutReal(stream, file_name); });
}

void GIdTFTPClient::Transfer(bool put, GStream& stream, const std::function<void()>& real) {
    startOffset_ = stream.Position();
    startSize_ = stream.Size();
    // The camera client pairs every start with an end, whatever ends the transfer.
    try {
        receipts_.clear();
        finalBlock_ = 0;
        finalEnd_ = 0;
        OnTransferStart(put);
        real();
    } catch (...) {
        OnTransferEnd(put);
        throw;
    }
    OnTransferEnd(put);
}

void GIdTFTPClient::ReceiveIntoBuffer() {
    buffer_.Clear();
    GIdAddress source;
    const int32_t n =
        GIdUDPBase::ReceiveFrom(buffer_.Data(), static_cast<int32_t>(buffer_.Capacity()), source, receiveTimeout_);
    buffer_.SetSize(static_cast<uint32_t>(n));
    // connect() filters only what arrives after it: a datagram of another sender queued before
    // it is no answer of the server.
    if (!SameEndpoint(source, server_))
        buffer_.Clear();
}

bool GIdTFTPClient::ReceiveFirstAnswer(GIdAddress& source) {
    buffer_.Clear();
    const int32_t n = ReceiveFrom(buffer_.Data(), static_cast<int32_t>(buffer_.Capacity()), source);
    buffer_.SetSize(static_cast<uint32_t>(n));
    return SameHost(source, Peer());
}

void GIdTFTPClient::ConnectTo(const GIdAddress& source) {
    Connect(source);
    server_ = source;
}

void GIdTFTPClient::SendRequest(uint8_t opcode, const char* file_name) {
    // A fresh local port for every request after the first, so that the server's answer is taken
    // from whatever port it comes, and a late answer to an earlier request (one that timed out
    // before the server answered it) cannot be taken for this one's.
    if (requested_)
        Reset();
    requested_ = true;
    BuildRequest(opcode, file_name);
    SendBuffer(buffer_.Data(), static_cast<int32_t>(buffer_.Size()));
}

void GIdTFTPClient::GetRequest(const char* file_name) {
    SendRequest(kReadRequest, file_name);
    GetConnect();
}

void GIdTFTPClient::PutRequest(const char* file_name) {
    SendRequest(kWriteRequest, file_name);
    PutConnect();
}

void GIdTFTPClient::GetConnect() { AwaitFirstAnswer(false); }

void GIdTFTPClient::PutConnect() { AwaitFirstAnswer(true); }

void GIdTFTPClient::AwaitFirstAnswer(bool put) {
    for (uint32_t depth = 1;; ++depth) {
        if (depth > connectionLimit_)
            Fail(put ? kPutConnectionLimit : kGetConnectionLimit);
        GIdAddress source;
        if (!ReceiveFirstAnswer(source))
            continue;
        const uint8_t opcode = ParseOpcode();
        if (opcode == kData)
            continue;
        // A write may start on a plain ACK (the server takes no options); a read needs the
        // option acknowledgement.
        if (opcode == kOptionAck || (put && opcode == kAck)) {
            if (opcode == kOptionAck)
                ParseOptions();
            ConnectTo(source);
            if (!put)
                SendAck(0);
            return;
        }
        if (opcode == kError)
            Fail(put ? kErrorOnPutConnect : kErrorOnGetConnect, NumberToText(ErrorCode(), 10));
        Fail(put ? kUnknownOnPutConnect : kUnknownOnGetConnect, IntToDecimalText(lastOpcode_));
    }
}

void GIdTFTPClient::GetReal(const char* file_name, GStream& stream) {
    uint32_t cycles = 0;
    uint32_t timeouts = 0;
    bool last = false;
    GetRequest(file_name);
    OnTransferConnected(false);
    while (!last && cycles < cycle_limit) {
        ++cycles;
        try {
            ReceiveIntoBuffer();
            if (buffer_.Size() == 0)
                continue;
            timeouts = 0;
            switch (ParseOpcode()) {
            case kData: last = HandleData(stream); break;
            case kOptionAck: {
                // The blocks stored so far lie at offsets of the old size; a new one would mix
                // them up with the blocks still to come.
                const uint32_t before = blockSize_;
                ParseOptions();
                if (!receipts_.empty() && blockSize_ != before)
                    Fail(kBlockSizeChanged);
                SendAck(0);
                break;
            }
            case kError: Fail(kErrorOnGetReal, NumberToText(ErrorCode(), 10));
            default: Fail(kBadOnGetReal, IntToDecimalText(lastOpcode_));
            }
        } catch (const GIdETimeout&) {
            if (++timeouts > toleratedTimeouts_)
                throw;
            try {
                SendAck(lastAck_);
            } catch (const GIdException&) {
            }
        }
    }
    if (!last)
        Fail(kCyclesOut);
    if (!AllPacketsPresent())
        throw GIdTFTPNoAllPacketsException();
    // The file ends with its short block, whatever an earlier, longer copy of it left behind.
    const uint64_t end = std::max<uint64_t>(finalEnd_, startSize_);
    if (stream.Size() > end)
        stream.SetSize(static_cast<uint32_t>(end));
}

bool GIdTFTPClient::HandleData(GStream& stream) {
    const uint32_t length = buffer_.Size();
    const bool last = length < uint64_t{blockSize_} + kHeaderSize;
    const uint32_t block = ReadBlockNumber();
    // More than a block would spill over the next block's place in the stream.
    if (length - kHeaderSize > blockSize_)
        Fail(kPacketCorrupt);
    if (last)
        finalBlock_ = block;
    OnDataPacket(block, length);
    SendAck(block);
    WriteBlock(block, stream, last);
    uint8_t& count = receipts_[block];
    ++count;
    if (count >= kManySamePackets)
        Fail(kManySame, NumberToText(block, 10));
    OnBlock(false, block, length - kHeaderSize);
    return last;
}

void GIdTFTPClient::WriteBlock(uint32_t block, GStream& stream, bool last) {
    // No legal read holds block 0 or a block past the cycle limit: writing one would land before
    // the stream's area or far beyond anything the transfer can fill.
    if (block == 0 || block > cycle_limit)
        return;
    const uint64_t offset = uint64_t{startOffset_} + uint64_t{block - 1} * blockSize_;
    const uint32_t length = buffer_.Size() - kHeaderSize;
    if (offset + length > std::numeric_limits<uint32_t>::max())
        throw std::bad_alloc();
    const uint32_t at = static_cast<uint32_t>(offset);
    const uint32_t size = stream.Size();
    if (at > size) {
        // The gap waits for its block; zeros until then rather than whatever the heap held.
        stream.SetSize(at);
        std::memset(stream.Data() + size, 0, at - size);
    }
    stream.Seek(at);
    if (length > 0)
        stream.Write(buffer_.Data() + kHeaderSize, length);
    if (last)
        finalEnd_ = uint64_t{at} + length;
}

bool GIdTFTPClient::AllPacketsPresent() const {
    // The short block ends the file: a block after it would leave a gap before it unfilled.
    if (receipts_.empty() || receipts_.rbegin()->first != finalBlock_)
        return false;
    uint32_t expected = 1;
    for (const auto& [block, count] : receipts_) {
        if (block != expected)
            return false;
        ++expected;
    }
    return true;
}

void GIdTFTPClient::PutReal(GStream& stream, const char* file_name) {
    PutRequest(file_name);
    OnTransferConnected(true);
    uint32_t block = 1;
    uint32_t receive_failures = 0;
    uint32_t wrong_answers = 0;
    uint32_t restarts = 0;
    uint32_t last_length = blockSize_;
    bool done = false;
    while (!done && last_length == blockSize_ && receive_failures < kWriteReceiveFailures &&
           wrong_answers < kWriteWrongAnswers) {
        last_length = SendDataBlock(block, stream);
        // An empty block is always the last one, whatever the block size.
        const bool last_block = last_length < blockSize_ || last_length == 0;
        // The last block goes once. A late copy of an earlier ACK (repeated on the way, or resent
        // by the server) can come just before its own ACK: it is passed over, within the limit of
        // wrong answers, rather than failing a file that the server holds whole.
        bool await_again = false;
        do {
            try {
                ReceiveIntoBuffer();
            } catch (const GIdException&) {
                ++receive_failures;
                break;
            }
            if (buffer_.Size() == 0) {
                ++receive_failures;
                break;
            }
            switch (ParseOpcode()) {
            case kAck:
                // Block numbers roll over past 65535 as the server counts them.
                if (ReadBlockNumber() == (block & 0xFFFF)) {
                    receive_failures = 0;
                    wrong_answers = 0;
                    ++block;
                } else {
                    ++wrong_answers;
                }
                done = last_block && receive_failures == 0 && wrong_answers == 0;
                await_again = last_block && !done && wrong_answers < kWriteWrongAnswers;
                break;
            case kOptionAck:
                // The server starts over with the size it names; the loop runs on until that new
                // transfer's last block is acknowledged. A server that keeps restarting is refused.
                if (++restarts > connectionLimit_)
                    Fail(kAckTimeout);
                block = 1;
                ParseOptions();
                last_length = blockSize_;
                await_again = false;
                break;
            case kError: Fail(kErrorOnPutReal, NumberToText(ErrorCode(), 10));
            default: Fail(kBadOnPutReal, IntToDecimalText(lastOpcode_));
            }
        } while (await_again);
    }
    if (!done || receive_failures != 0 || wrong_answers != 0)
        Fail(kAckTimeout);
}

uint32_t SkipZeroBytes(GStream& stream) {
    uint32_t skipped = 0;
    while (stream.Position() < stream.Size() && stream.Data()[stream.Position()] == 0) {
        stream.Seek(stream.Position() + 1);
        ++skipped;
    }
    return skipped;
}
