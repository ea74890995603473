// A whole TFTP write whose server answers with the fuzzer's datagrams.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/memory_stream.h"
#include "fuzz/fuzz_peer.h"
#include "network/tftp_client.h"

namespace {

constexpr std::size_t kMostDatagrams = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::LoopbackPeer peer;
    fuzz::Reader input({data, size});
    const uint8_t setup = input.Byte();
    const uint32_t length = input.Word() % 20000;
    const fuzz::Batch answers = fuzz::OneBatch(input.Rest(), kMostDatagrams);

    fuzz::PeerClient client(peer, answers);
    client.SetBlockSize(fuzz::BlockSizeOf(setup));
    GMemoryStream stream;
    stream.SetSize(length);
    for (uint32_t i = 0; i < length; ++i)
        stream.Data()[i] = static_cast<uint8_t>(i * 7);
    stream.Seek((setup & 8) != 0 && length > 0 ? 1 : 0);
    try {
        client.Put(stream, "file");
        // Done means acknowledged: a write that no ACK of a block confirmed is no success.
        if (!fuzz::AnyDataAck(std::span(&answers, 1)))
            __builtin_trap();
    } catch (const GIdException&) {
    }
    peer.Drain();
    return 0;
}
