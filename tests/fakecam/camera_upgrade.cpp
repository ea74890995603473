/*
 * Simulates a camera taking an upgrade: it records firmware words and hardware images, and a
 * command write behind the guard value starts a restart. OnRegisterWritten records words and
 * judges commits; an accepted one takes the next CommitResponse and starts a silent period during
 * which Silent is true. The serving loop times itself with WakeAt and calls WakeIfDue, whose Wake
 * applies the response's model, firmware and hardware-result registers. Records stay until
 * ClearRecords.
 */
#include "tests/fakecam/camera_upgrade.h"

#include <algorithm>

#include "tests/fakecam/model_preset.h"

namespace fakecam {

void CameraUpgrade::SetResponses(std::vector<CommitResponse> responses) {
    // An empty list becomes one default response, so responses_ always has an element to index.
    if (responses.empty())
        responses.emplace_back();
    responses_ = std::move(responses);
    // Restarts the count so the next accepted commit uses responses[0].
    accepted_ = 0;
}

bool CameraUpgrade::OnRegisterWritten(RegisterStore& registers, int page, std::uint8_t reg, std::uint16_t value,
                                      Clock::time_point now) {
    if (page == kFirmwarePage && reg == kFirmwareWordRegister) {
        words_.push_back(value);
        return true;
    }
    if (page != kCommitPage || reg != kCommandRegister)
        return true;

    CommitRecord record;
    record.command = value;
    record.guard = registers.Get(kCommitPage, kGuardRegister);
    // Accepted only when the guard matches and the command is the firmware or hardware commit.
    record.accepted = record.guard == kCommitGuard && (value == kFirmwareCommit || value == kHardwareCommit);
    // Each commit needs the guard written anew.
    registers.Set(kCommitPage, kGuardRegister, 0);
    if (!record.accepted) {
        commits_.push_back(record);
        return true;
    }

    // The index is clamped: with two responses, the third and later commits reuse responses[1].
    pending_ = responses_[std::min(accepted_, responses_.size() - 1)];
    ++accepted_;
    pendingCommand_ = value;
    // Takes only when an image came since the last hardware commit and the response allows it; any
    // hardware commit uses up the image flag even when it does not take.
    pendingTook_ = value == kHardwareCommit && imagePending_ && pending_.hardwareTakes;
    if (value == kHardwareCommit)
        imagePending_ = false;
    record.hardwareTook = pendingTook_;
    commits_.push_back(record);

    restarting_ = true;
    neverAnswers_ = pending_.neverAnswers;
    wakeAt_ = now + pending_.silence;
    // False means the caller sends no answer to this write.
    return pending_.acknowledge;
}

void CameraUpgrade::OnHardwareImage(const Bytes& image) {
    images_.push_back(image);
    imagePending_ = true;
}

// With neverAnswers the camera stays silent whatever the time.
bool CameraUpgrade::Silent(Clock::time_point now) const { return restarting_ && (neverAnswers_ || now < wakeAt_); }

void CameraUpgrade::WakeIfDue(RegisterStore& registers, Clock::time_point now) {
    // Wake clears restarting_, so this acts only once per restart.
    if (restarting_ && !Silent(now))
        Wake(registers);
}

std::optional<CameraUpgrade::Clock::time_point> CameraUpgrade::WakeAt() const {
    if (!restarting_ || neverAnswers_)
        return std::nullopt;
    return wakeAt_;
}

void CameraUpgrade::Wake(RegisterStore& registers) {
    restarting_ = false;
    // The model is applied after either commit, the firmware only after a firmware commit.
    if (pending_.model)
        registers.Set(kIdentityPage, kModelRegister, *pending_.model);
    if (pendingCommand_ == kFirmwareCommit && pending_.firmware)
        registers.Set(kIdentityPage, kFirmwareRegister, *pending_.firmware);
    if (pendingCommand_ == kHardwareCommit) {
        const std::uint16_t result = registers.Get(kCommitPage, kHardwareResultRegister);
        registers.Set(kCommitPage, kHardwareResultRegister,
                      static_cast<std::uint16_t>(pendingTook_ ? result | 1u : result & ~1u));
        if (pendingTook_ && pending_.proc)
            registers.Set(kCommitPage, kProcRegister, *pending_.proc);
        if (pendingTook_ && pending_.net)
            registers.Set(kCommitPage, kNetRegister, *pending_.net);
    }
}

// Restart state and the pending-image flag are left as they are.
void CameraUpgrade::ClearRecords() {
    words_.clear();
    commits_.clear();
    images_.clear();
}

}  // namespace fakecam
