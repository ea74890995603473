// Register reads and writes of the camera client whose camera answers with the fuzzer's
// datagrams, one batch of them per transfer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "camera/register_transport.h"
#include "fuzz/fuzz_peer.h"
#include "tests/camera/camera_support.h"

namespace {

constexpr std::size_t kMostDatagrams = 96;
constexpr uint32_t kPoolSize = 8;
constexpr int kMostCommands = 3;

class RegisterClient final : public KR4020ClientBase {
public:
    RegisterClient(fuzz::LoopbackPeer& peer, std::vector<fuzz::Batch> batches)
        : KR4020ClientBase(1, kPoolSize), peer_(peer), batches_(std::move(batches)) {
        for (uint32_t i = 0; i < Pool().Count(); ++i)
            Pool().At(i).SetPort(peer.Port());
        SetTimeout(0);
    }

    // Each transfer runs on a pool client that no earlier one used, so its socket is fresh.
    void OnTransferStart(bool) override {
        static const fuzz::Batch none;
        peer_.QueueTo(Pool().Current().Handle(), next_ < batches_.size() ? batches_[next_] : none);
        ++next_;
    }

    std::size_t Transfers() const { return next_; }
    // Whether a batch of the transfers so far acknowledged a block of data.
    bool AnyDataAck() const { return fuzz::AnyDataAck(std::span(batches_).first(std::min(next_, batches_.size()))); }

private:
    fuzz::LoopbackPeer& peer_;
    std::vector<fuzz::Batch> batches_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::LoopbackPeer peer;
    static const bool streams = (camera_test::InstallStreamAllocator(), true);
    (void)streams;

    fuzz::Reader input({data, size});
    const uint8_t setup = input.Byte();
    uint8_t commands[kMostCommands][4];
    for (auto& command : commands)
        for (auto& byte : command)
            byte = input.Byte();
    RegisterClient client(peer, fuzz::SplitBatches(input.Rest(), kMostDatagrams));
    client.SetBinaryMode((setup & 1) != 0);
    const int count = 1 + (setup >> 1) % kMostCommands;
    for (int i = 0; i < count; ++i) {
        const uint8_t* command = commands[i];
        const uint8_t reg = command[1];
        const uint32_t value = static_cast<uint32_t>(command[2] << 8 | command[3]);
        try {
            switch (command[0] % 3) {
            case 0:
                if (client.GetRegister(reg) > KR4020ClientBase::kMaxRegisterValue)
                    __builtin_trap();
                break;
            case 1: {
                const std::size_t before = client.Transfers();
                client.SetRegister(reg, value);
                // A binary write returns only once the camera acknowledged its data.
                if (client.IsBinaryMode() && client.Transfers() > before && !client.AnyDataAck())
                    __builtin_trap();
                break;
            }
            default: client.SetPage(value % 8); break;
            }
        } catch (const GException&) {
        }
    }
    peer.Drain();
    return 0;
}
