// What the window's commands share: the command gate and the walk over the ticked cameras, and
// the steps of the upgrades: the pumped wait, the clearing before an upload and the commit.

#include <functional>
#include <string>

#include "app/command_rules.h"
#include "app/main_window.h"
#include "foundation/exceptions.h"

namespace {

constexpr uint32_t kWaitStepMs = 100;

}  // namespace

void TTntForm1::RunCommand(uint8_t fileKind, const std::function<void()>& body) {
    if (IsBusy())
        return;
    EnableControls(false);
    FileKind = fileKind;
    try {
        body();
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
    EnableControls(true);
}

void TTntForm1::AddTypedInCamera() {
    const IpBytes bytes = ReadIpFields();
    if (!IsIpListed(IpBytesToText(bytes)))
        AddCameraByIp(bytes);
}

void TTntForm1::ForEachTickedCamera(const std::function<void(const Camera&)>& work) {
    const uint32_t n = CountChecked();
    uint32_t k = 0;
    for (const Camera& camera : Cameras) {
        // A tick counts as it stands when the walk reaches its camera.
        if (camera.Row == nullptr || !camera.Row->Checked())
            continue;
        ++k;
        TntLabel1.SetCaption("camera " + std::to_string(k) + " of " + std::to_string(n));
        TntLabel1.Repaint();
        CurrentCamera = &camera;
        ShowCameraIp(camera);
        work(camera);
    }
}

void TTntForm1::WaitPumping(AppClock::WallTime from, uint64_t seconds, const std::function<void()>& eachStep) {
    while (!Closing && command_rules::WholeSeconds(from, clock_->Now()) < seconds) {
        clock_->Sleep(kWaitStepMs);
        if (eachStep)
            eachStep();
        ProcessMessages();
    }
}

void TTntForm1::ClearUploadRegisters() {
    client_.SetPage(command_rules::kFirmwarePage);
    for (uint8_t reg : command_rules::kClearedBeforeUpload)
        client_.SetRegister(reg, 0);
}

void TTntForm1::SendCommit(uint16_t command, const char* noteAs) {
    client_.SetPage(command_rules::kCommitPage);
    client_.SetRegister(command_rules::kGuardRegister, command_rules::kCommitGuard);
    try {
        client_.SetRegister(command_rules::kCommandRegister, command);
    } catch (const GException&) {
        // The camera may restart before it answers the commit.
        if (noteAs != nullptr)
            Label1.SetCaption(std::string("GException captured in ") + noteAs);
    } catch (const Exception&) {
        throw;
    } catch (const std::exception&) {
        if (noteAs != nullptr)
            Label1.SetCaption(std::string("std::exception captured in ") + noteAs);
        throw;
    }
}
