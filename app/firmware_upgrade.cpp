#include <filesystem>
#include <fstream>

#include "app/model_names.h"
#include "app/main_window.h"
#include "app/command_rules.h"
#include "camera/firmware_versions.h"
#include "camera/model_families.h"
#include "foundation/exceptions.h"
#include "network/network_errors.h"

namespace {

const char* const kFirmwareFilter = "Firmware files (*.txt)|*.txt|All files (*.*)|*.*";
const char* const kHardwareFilter = "Hardware files (*.bin)|*.bin|All files (*.*)|*.*";

constexpr uint64_t kVerifyLimitSeconds = 60;
constexpr uint64_t kRetryPauseSeconds = 5;
constexpr uint32_t kWaitStepMs = 100;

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

std::string TTntForm1::ChooseUpgradeFile() {
    if (FileKind == command_rules::kFirmwareFile)
        OpenDialog1.Filter = kFirmwareFilter;
    else if (FileKind == command_rules::kHardwareFile)
        OpenDialog1.Filter = kHardwareFilter;
    OpenDialog1.FilterIndex = 1;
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
            if (step != 0 && i % step == 0)
                SetProgress(command_rules::FloorPercent(i + 1, n));
            ProcessMessages();
        }

        SendCommit(command_rules::kFirmwareCommit, "UpgradeFirmware()");

        ShowState("Verifying firmware upgrade.", kShowBlue);
        const AppClock::WallTime start = clock_->Now();
        bool ok = false;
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

bool TTntForm1::UsesHttpHost() const {
    const uint32_t model = client_.GetModel();
    if (client_.GetVersion() < firmware::kHttpHost)
        return false;
    for (uint32_t code : camera_models::kHttpHostModels)
        if (model == code)
            return true;
    return false;
}

void TTntForm1::SetHttpHost() {
    if (http_)
        http_->SetHost(client_.GetHost().c_str());
}
