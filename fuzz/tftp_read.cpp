// A whole TFTP read whose server answers with the fuzzer's datagrams.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/gmemorystream.h"
#include "fuzz/fuzzpeer.h"
#include "network/gidtftpclient.h"

namespace {

constexpr uint32_t kBlockSizes[] = {1, 2, 3, 8, 16, 100, 512, 1450};
constexpr uint32_t kStartOffsets[] = {0, 1, 100, 9000};
// The most passes of the read: the client's own, or few enough for the datagrams to outlast.
constexpr uint32_t kCycleLimits[] = {GIdTFTPBase::kCycleLimit, 2, 5, 17};
constexpr std::size_t kMostDatagrams = 128;

class ReadClient final : public GIdTFTPClient {
public:
    ReadClient(fuzz::LoopbackPeer& peer, const fuzz::Batch& answers) : peer_(peer), answers_(answers) {
        SetHost("127.0.0.1");
        SetPort(peer.Port());
        SetReceiveTimeout(0);
    }

    void OnTransferStart(bool) override { peer_.QueueTo(Handle(), answers_); }

private:
    fuzz::LoopbackPeer& peer_;
    const fuzz::Batch& answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::LoopbackPeer peer;
    fuzz::Reader input({data, size});
    const uint8_t setup = input.Byte();
    fuzz::Batch answers;
    for (auto& batch : fuzz::SplitBatches(input.Rest(), kMostDatagrams))
        answers.insert(answers.end(), batch.begin(), batch.end());

    ReadClient client(peer, answers);
    client.SetBlockSize(kBlockSizes[setup & 7]);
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
