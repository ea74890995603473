#pragma once

// What the camera does with new firmware and a new hardware image: it keeps every firmware word written
// into page 2 register 25, takes a hardware image written as "j_set", and acts on a commit command in
// page 3 register 126 when the guard register 112 holds the guard. After a commit it restarts: it stays
// silent for a while (or for good) and then answers with the identity it was told to come back with.
// Not locked: the camera holds its own lock around every call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/fakecam/register_store.h"
#include "tests/fakecam/tftp_wire.h"

namespace fakecam {

inline constexpr std::uint16_t kCommitGuard = 0x5AA5;
inline constexpr std::uint16_t kFirmwareCommit = 160;
inline constexpr std::uint16_t kHardwareCommit = 144;

inline constexpr int kFirmwarePage = 2;
inline constexpr std::uint8_t kFirmwareWordRegister = 25;
inline constexpr int kCommitPage = 3;
inline constexpr std::uint8_t kGuardRegister = 112;
inline constexpr std::uint8_t kCommandRegister = 126;
inline constexpr std::uint8_t kHardwareResultRegister = 119;  // bit 0: the last hardware update took
inline constexpr std::uint8_t kProcRegister = 120;
inline constexpr std::uint8_t kNetRegister = 121;
inline constexpr std::string_view kHardwareImageName = "j_set";

// How the camera behaves after one accepted commit.
struct CommitResponse {
    std::chrono::milliseconds silence{0};   // no answer to anything for this long
    bool neverAnswers = false;              // it never answers again
    bool acknowledge = true;                // the commit write itself is still answered
    std::optional<std::uint16_t> model;     // page 3 register 122 once it answers again
    std::optional<std::uint16_t> firmware;  // page 3 register 123 after a firmware commit
    bool hardwareTakes = true;              // a hardware commit with an image sets bit 0 of register 119
    std::optional<std::uint16_t> proc;      // registers 120 and 121 after a hardware update that took
    std::optional<std::uint16_t> net;
};

struct CommitRecord {
    std::uint16_t command = 0;
    std::uint16_t guard = 0;  // register 112 when the command came
    bool accepted = false;    // a known command behind the right guard
    bool hardwareTook = false;
};

class CameraUpgrade final {
public:
    using Clock = std::chrono::steady_clock;

    // The n-th accepted commit follows the n-th response, every later one the last response.
    void SetResponses(std::vector<CommitResponse> responses);

    // Called after each register write of either command set has been stored; false when the camera
    // restarts without answering that write.
    bool OnRegisterWritten(RegisterStore& registers, int page, std::uint8_t reg, std::uint16_t value,
                           Clock::time_point now);
    void OnHardwareImage(const Bytes& image);

    // Silent while restarting.
    bool Silent(Clock::time_point now) const;
    // Once the silence is over, the camera comes back with its new identity.
    void WakeIfDue(RegisterStore& registers, Clock::time_point now);
    // When the camera next comes back, for the serving loop's timer.
    std::optional<Clock::time_point> WakeAt() const;

    const std::vector<std::uint16_t>& FirmwareWords() const { return words_; }
    const std::vector<CommitRecord>& Commits() const { return commits_; }
    const std::vector<Bytes>& HardwareImages() const { return images_; }
    void ClearRecords();

private:
    void Wake(RegisterStore& registers);

    std::vector<CommitResponse> responses_{CommitResponse{}};
    std::size_t accepted_ = 0;
    std::vector<std::uint16_t> words_;
    std::vector<CommitRecord> commits_;
    std::vector<Bytes> images_;
    bool imagePending_ = false;  // a hardware image came since the last hardware commit

    bool restarting_ = false;
    bool neverAnswers_ = false;
    Clock::time_point wakeAt_{};
    CommitResponse pending_;
    std::uint16_t pendingCommand_ = 0;
    bool pendingTook_ = false;
};

}  // namespace fakecam
