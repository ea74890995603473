// One received TFTP packet through the client's packet parsers: opcode, block number, error code
// and the option acknowledgement.
#include <cstddef>
#include <cstdint>

#include "network/tftp_client.h"

namespace {

class PacketParser final : public GIdTFTPClient {
public:
    void Parse(const uint8_t* data, size_t size) {
        buffer_.Clear();
        buffer_.Write(data, static_cast<uint32_t>(size));
        buffer_.Seek(0);
        SetBlockSize(kDefaultBlockSize);
        uint8_t opcode = 0;
        try {
            opcode = ParseOpcode();
        } catch (const GIdTFTPException&) {
            return;
        }
        if (ErrorCode() > 0xFFFF)
            __builtin_trap();
        const uint32_t after_opcode = buffer_.Position();
        try {
            if (ReadBlockNumber() > 0xFFFF)
                __builtin_trap();
        } catch (const GIdTFTPException&) {
        }
        buffer_.Seek(after_opcode);
        try {
            ParseOptions();
            // Only a size the client can use, and no larger than it asked for, is ever taken.
            if (GetBlockSize() == 0 || GetBlockSize() > kDefaultBlockSize)
                __builtin_trap();
        } catch (const GIdTFTPException&) {
            if (GetBlockSize() != kDefaultBlockSize)
                __builtin_trap();
        }
        (void)opcode;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PacketParser parser;
    if (size > GIdUDPBase::kBufferCapacity)
        return -1;
    parser.Parse(data, size);
    return 0;
}
