/*
 * Runs the firmware upgrade command: the user picks a file whose name is checked against the kind,
 * its hexadecimal words are read once, and UpgradeFirmware then writes them to each ticked camera
 * in turn. For each camera the host comes from the IP fields and the file's path must name the
 * camera's model. The upload registers are cleared, every word is written to the firmware word
 * register, the commit is sent, and the camera is asked again until it answers or 60 seconds pass.
 * Failures in ChooseUpgradeFile or ReadFirmwareFile end the command before any camera is touched;
 * a GException or Exception for one camera marks its row as an error and the walk goes on.
 */
#include <filesystem>
#include <fstream>

#include "app/command_rules.h"
#include "app/main_window.h"
#include "app/model_names.h"
#include "foundation/exceptions.h"
#include "network/network_errors.h"

namespace {

const char* const kFirmwareFilter = "Firmware files (*.txt)|*.txt|All files (*.*)|*.*";
const char* const kHardwareFilter = "Hardware files (*.bin)|*.bin|All files (*.*)|*.*";

constexpr uint64_t kVerifyLimitSeconds = 60;
constexpr uint64_t kRetryPauseSeconds = 5;

}  // namespace

void TTntForm1::Button1Click(TObject* /*Sender*/) {
    RunCommand(command_rules::kFirmwareFile, [&] {
        const std::string path = ChooseUpgradeFile();
        const std::vector<uint32_t> words = ReadFirmwareFile(path);
        AddTypedInCamera();
        ForEachTickedCamera([&](const Camera&) { UpgradeFirmware(words, path); });
    });
}

void TTntForm1::Firmware1Click(TObject* Sender) { Button1Click(Sender); }

std::string TTntForm1::ChooseUpgradeFile() {
    // Other kinds keep the filter the dialog already has.
    if (FileKind == command_rules::kFirmwareFile)
        OpenDialog1.Filter = kFirmwareFilter;
    else if (FileKind == command_rules::kHardwareFile)
        OpenDialog1.Filter = kHardwareFilter;
    OpenDialog1.FilterIndex = 1;
    // Cancelling ends the command with the "canceled" exception.
    if (!OpenDialog1.Execute())
        throw Exception("canceled");
    const std::string name = std::filesystem::path(OpenDialog1.FileName).filename().string();
    if (!CheckUpgradeFileName(name))
        throw Exception("Incorrect file");
    return OpenDialog1.FileName;
}

bool TTntForm1::CheckUpgradeFileName(const std::string& name) const {
    return command_rules::UpgradeFileNameFits(FileKind, name);
}

std::vector<uint32_t> TTntForm1::ReadFirmwareFile(const std::string& path) {
    std::error_code ignored;
    std::ifstream in(path);
    // An ifstream can open a directory without failing, hence the second test; the error_code
    // keeps is_directory from throwing.
    if (!in.is_open() || std::filesystem::is_directory(path, ignored))
        throw Exception("Can't open file: " + path);
    return command_rules::ReadFirmwareWords(in);
}

void TTntForm1::UpgradeFirmware(const std::vector<uint32_t>& words, const std::string& path) {
    const Camera& camera = *CurrentCamera;
    try {
        ShowState("Preparing firmware upgrade.", kShowBlue);
        FileKind = command_rules::kFirmwareFile;
        const std::size_t n = words.size();
        const uint32_t step = command_rules::FirmwareProgressStep(n);

        client_.SetHost(IpBytesToText(ReadIpFields()).c_str());
        client_.IdentifyCamera();

        // The file belongs to the model its path names, by code or by name.
        const uint32_t model = client_.GetModel();
        const std::string name = ModelName(static_cast<int>(model));
        // For example, model 4020 accepts a path containing "4020" anywhere, or one containing the
        // model's name; an empty name leaves only the code.
        if (path.find(std::to_string(model)) == std::string::npos &&
            (name.empty() || path.find(name) == std::string::npos))
            throw GException("File incompatible with selected camera.");

        ClearUploadRegisters();

        ShowState("Firmware upgrade in progress.", kShowBlue);
        if (UsesHttpHost())
            SetHttpHost();

        // Once started, every word is written: a half-written firmware must not be left behind
        // because the window is closing.
        for (std::size_t i = 0; i < n; ++i) {
            try {
                client_.SetPage(command_rules::kFirmwarePage);
                client_.SetRegister(command_rules::kFirmwareWordRegister, words[i]);
            } catch (const GIdETimeout&) {
                client_.SetRegister(command_rules::kFirmwareWordRegister, words[i]);
            }
            // FirmwareProgressStep is 0 below 50 words, so no progress shows then; with 1000 words
            // the step is 10, updating at i = 0, 10, ..., 990, the last showing FloorPercent(991,
            // 1000) = 99.
            if (step != 0 && i % step == 0)
                SetProgress(command_rules::FloorPercent(i + 1, n));
            ProcessMessages();
        }

        SendCommit(command_rules::kFirmwareCommit, "UpgradeFirmware()");

        ShowState("Verifying firmware upgrade.", kShowBlue);
        const AppClock::WallTime start = clock_->Now();
        bool ok = false;
        // Only a GIdException is retried, after a pumped 5-second pause; a close or 60 seconds
        // without an answer ends with ok false.
        while (!Closing && !ok) {
            if (command_rules::WholeSeconds(start, clock_->Now()) >= kVerifyLimitSeconds)
                break;
            try {
                client_.IdentifyCamera();
                camera.SetIdentity(client_.GetCamera());
                ok = true;
            } catch (const GIdException&) {
                WaitPumping(clock_->Now(), kRetryPauseSeconds);
            }
        }
        if (ok) {
            SetProgress(100);
            ShowState("Firmware upgrade successful", kShowBlue);
            camera.Result = "success";
        } else {
            ShowError("Camera in unknown state");
            camera.Result = "error";
        }
    } catch (const GException& e) {
        ShowState(e.what(), kShowRed);
        camera.Result = "error";
    } catch (const Exception& e) {
        // The class library's failures, the HTTP component's among them.
        ShowState(e.what(), kShowRed);
        camera.Result = "error";
    }
    UpdateCameraRow(camera);
}

bool TTntForm1::UsesHttpHost() const { return command_rules::UsesHttpHost(client_.GetModel(), client_.GetVersion()); }

void TTntForm1::SetHttpHost() {
    if (http_)
        http_->SetHost(client_.GetHost().c_str());
}
