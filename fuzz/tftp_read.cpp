// A whole TFTP read whose server answers with the fuzzer's datagrams.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/memory_stream.h"
#include "fuzz/fuzz_peer.h"
#include "network/tftp_client.h"

namespace {

constexpr uint32_t kStartOffsets[] = {0, 1, 100, 9000};
// The most passes of the read: the client's own, or few enough for the datagrams to outlast.
constexpr uint32_t kCycleLimits[] = {GIdTFTPBase::kCycleLimit, 2, 5, 17};
constexpr std::size_t kMostDatagrams = 128;

// Whether every block of a read that succeeded holds what the server sent for it: the stream from
// the start, cut into pieces of the block size, is one copy of DATA 1, one of DATA 2, and so on.
bool HoldsTheBlocks(GMemoryStream& stream, uint32_t start, uint32_t block_size, const fuzz::Batch& answers) {
    const uint32_t size = stream.Size() - start;
    const uint8_t* bytes = stream.Data() + start;
    for (uint32_t block = 1; uint64_t{block - 1} * block_size < size; ++block) {
        const uint32_t at = (block - 1) * block_size;
        const uint32_t length = std::min(block_size, size - at);
        bool found = false;
        for (const fuzz::Datagram& d : answers) {
            const auto& p = d.bytes;
            if (d.stranger || p.size() < 4 || p[1] != GIdTFTPClient::kData || (p[2] << 8 | p[3]) != int(block))
                continue;
            found = found || (p.size() - 4 == length && std::equal(p.begin() + 4, p.end(), bytes + at));
        }
        if (!found)
            return false;
    }
    return true;
}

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
        // A read that succeeds holds exactly the blocks the server sent, nothing else.
        if (stream.Size() < start || !HoldsTheBlocks(stream, start, client.GetBlockSize(), answers))
            __builtin_trap();
    } catch (const GIdException&) {
    }
    peer.Drain();
    return 0;
}
