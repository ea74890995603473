// A whole TFTP read whose server answers with the fuzzer's datagrams.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/gmemorystream.h"
#include "fuzz/fuzzpeer.h"
#include "network/gidtftpclient.h"

namespace {

constexpr uint32_t kStartOffsets[] = {0, 1, 100, 9000};
// The most passes of the read: the client's own, or few enough for the datagrams to outlast.
constexpr uint32_t kCycleLimits[] = {GIdTFTPBase::kCycleLimit, 2, 5, 17};
constexpr std::size_t kMostDatagrams = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::LoopbackPeer peer;
    fuzz::Reader input({data, size});
    const uint8_t setup = input.Byte();
    const fuzz::Batch answers = fuzz::OneBatch(input.Rest(), kMostDatagrams);

    fuzz::PeerClient client(peer, answers);
    client.SetBlockSize(fuzz::BlockSizeOf(setup));
    client.cycle_limit = kCycleLimits[(setup >> 5) & 3];
    const uint32_t start = kStartOffsets[(setup >> 3) & 3];
    GMemoryStream stream;
    stream.SetSize(start);
    stream.Seek(start);
    try {
        client.Get("file", stream);
        // A read that succeeds holds its last block, so the stream reaches at least the start.
        if (stream.Size() < start)
            __builtin_trap();
    } catch (const GIdException&) {
    }
    peer.Drain();
    return 0;
}
