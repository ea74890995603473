/*
 * Runs the hardware upgrade command: for each ticked camera UpgradeHardware makes up to two
 * attempts. Each attempt prepares the camera's registers, sends the image over TFTP, sends the
 * commit and waits for the camera to report its result. UploadHardwareImage and OnUploadBlock
 * share UploadActive, UploadSize and UploadSent for the progress bar, while Closing and signalled_
 * cut the waits and the reporting short. Only a false result from WaitHardwareUpgrade leads to the
 * second attempt; an exception inside an attempt ends the camera's upgrade at once. Two failed
 * attempts raise "corrupted file", which ends the walk before the remaining cameras.
 */
#include <algorithm>

#include "app/command_rules.h"
#include "app/main_window.h"
#include "foundation/exceptions.h"
#include "foundation/memory_stream.h"
#include "network/network_errors.h"
#include "network/tftp_client.h"

namespace {

const char* const kHardwareImageName = "j_set";
constexpr uint32_t kUploadBlockSize = 1450;
constexpr uint32_t kImageReserve = 12000000;

constexpr uint32_t kAttempts = 2;
constexpr uint32_t kRetryPauseMs = 2000;
constexpr uint64_t kPauseSeconds = 30;
constexpr uint64_t kAskLimitSeconds = 540;
constexpr uint64_t kRetryPauseSeconds = 5;
constexpr uint64_t kCountdownEverySeconds = 10;

const std::string kWaitHead = "Hardware update in progress.";
const std::string kPausePrefix = " Time to completion is ";
const std::string kAskPrefix = " Time to completion is";
const char* const kBothAttemptsFailed =
    "Two attempts to upgrade camera hardware have failed! The upgrade file might be corrupted. Please use an "
    "older version if available.";

// A path naming "quad" asks for the camera's quad option during the update.
bool IsQuadPath(const std::string& path) { return path.find("quad") != std::string::npos; }

}  // namespace

void TTntForm1::Button4Click(TObject* /*Sender*/) {
    RunCommand(command_rules::kHardwareFile, [&] {
        const std::string path = ChooseUpgradeFile();
        AddTypedInCamera();
        ForEachTickedCamera([&](const Camera& camera) {
            // The row shows the result also when "corrupted file" ends the walk.
            try {
                UpgradeHardware(path);
            } catch (...) {
                UpdateCameraRow(camera);
                throw;
            }
            UpdateCameraRow(camera);
        });
    });
}

void TTntForm1::Hardware1Click(TObject* Sender) { Button4Click(Sender); }

void TTntForm1::UpgradeHardware(const std::string& path) {
    const Camera& camera = *CurrentCamera;
    bool failedTwice = false;
    try {
        uint32_t attempt = 1;
        bool ok = false;
        while (!Closing && !ok && attempt <= kAttempts) {
            // The second attempt's 2-second sleep does not pump messages.
            if (attempt == 2) {
                ShowError("First attempt failed. Retrying...");
                clock_->Sleep(kRetryPauseMs);
            }
            PrepareHardwareUpgrade(path);
            UploadHardwareImage(path);
            CommitHardwareUpgrade();
            ok = WaitHardwareUpgrade(path);
            ++attempt;
        }
        // A confirmed close leaves the camera's result and the status line as they are.
        if (!Closing) {
            if (ok) {
                SetProgress(100);
                camera.Result = "success";
                const KR4020ClientInherit1::Camera identity = client_.GetCamera();
                ShowState("Success! New hardware version is " + std::to_string(identity.register120) + "/" +
                              std::to_string(identity.register121),
                          kShowBlue);
            } else {
                MessageBox(kBothAttemptsFailed, Caption(), MB_OK | MB_ICONERROR);
                failedTwice = true;
            }
        }
    } catch (const std::exception& e) {
        // A load abandoned for a signal is no fault of the camera's: it is not reported on.
        if (!signalled_) {
            camera.Result = "error";
            ShowState(e.what(), kShowRed);
        }
    }
    // Cleared on every way out of the attempts, so OnUploadBlock ignores blocks until the next
    // upload sets it again.
    UploadActive = 0;
    // Thrown after the reset above; the lambda in Button4Click updates the row and lets it end the
    // walk over the ticked cameras.
    if (failedTwice) {
        camera.Result = "error";
        throw Exception("corrupted file");
    }
}

void TTntForm1::PrepareHardwareUpgrade(const std::string& path) {
    FileKind = command_rules::kHardwareFile;
    client_.SetHost(IpBytesToText(ReadIpFields()).c_str());
    client_.IdentifyCamera();

    // The MAC the list holds decides, not one the camera reports now.
    std::array<uint8_t, 6> mac{};
    std::copy(std::begin(CurrentCamera->mac), std::end(CurrentCamera->mac), mac.begin());
    if (!IsHardwareUpgradeAllowed(mac))
        throw Exception("Hardware upgrade not supported on this camera.");

    ClearUploadRegisters();
    // The commit page stays selected for the quad register written below.
    client_.SetPage(command_rules::kCommitPage);
    for (uint8_t reg : command_rules::kClearedBeforeHardware)
        client_.SetRegister(reg, 0);
    if (IsQuadPath(path))
        client_.SetRegister(command_rules::kQuadRegister, 1);
}

bool TTntForm1::IsHardwareUpgradeAllowed(const std::array<uint8_t, 6>& mac) const {
    return command_rules::HardwareUpgradeAllowed(mac);
}

void TTntForm1::UploadHardwareImage(const std::string& path) {
    GMemoryStream image;
    image.Reserve(kImageReserve);
    // A large image takes a while to read: the window keeps answering meanwhile, and a terminate
    // signal abandons the load, as nothing has reached the camera yet.
    LoadStreamFromFile(image, path, [this] {
        ProcessMessages();
        return !signalled_;
    });
    // Set before the transfer so that OnUploadBlock can work out percentages from the first block.
    UploadSize = image.Size();

    GIdTFTPClientUse<TTntForm1> tftp(this);
    tftp.SetOnBlock(&TTntForm1::OnUploadBlock);
    tftp.SetHost(IpBytesToText(ReadIpFields()).c_str());
    tftp.SetBlockSize(kUploadBlockSize);
    tftp.SetPort(kTftpPort);

    // Put reads from the stream's current position, set back to the start here.
    image.Seek(0);
    // Set before Put, as OnUploadBlock runs during it and counts only while UploadActive is 1.
    UploadActive = 1;
    ShowState("Upload of new hardware configuration in progress.", kShowBlue);
    UploadSent = 0;
    tftp.Put(image, kHardwareImageName);
}

void TTntForm1::CommitHardwareUpgrade() {
    ShowWarning("Disconnecting power to the camera during the update WILL result in permanent damage to the device.");
    SendCommit(command_rules::kHardwareCommit);
    // Stays at 99 until WaitHardwareUpgrade answers; UpgradeHardware sets 100 on success.
    SetProgress(99);
}

bool TTntForm1::WaitHardwareUpgrade(const std::string& path) {
    ShowState(kWaitHead + " The update will take approximately 3~5 minutes.", kShowBlue);
    const AppClock::WallTime start = clock_->Now();
    AppClock::WallTime last = start;
    const auto countdown = [&](const std::string& prefix) {
        const AppClock::WallTime now = clock_->Now();
        // The status line changes at most once every 10 seconds; elapsed counts from the start of
        // the wait and is capped at the 32-bit maximum.
        if (command_rules::WholeSeconds(last, now) < kCountdownEverySeconds)
            return;
        const uint64_t elapsed = command_rules::WholeSeconds(start, now);
        ShowState(command_rules::CountdownText(kWaitHead, prefix,
                                               static_cast<uint32_t>(std::min<uint64_t>(elapsed, UINT32_MAX))),
                  kShowBlue);
        last = now;
    };

    // The camera is busy updating at first; asking it only slows it down.
    WaitPumping(start, kPauseSeconds, [&] { countdown(kPausePrefix); });

    bool ok = false;
    // Asking continues until 540 seconds from the wait's start, the 30-second pause included, and
    // a close ends it with ok false. A GIdException is followed by a 5-second pumped pause that
    // keeps the countdown running, while any other failure leaves for UpgradeHardware's catch.
    while (!Closing && command_rules::WholeSeconds(start, clock_->Now()) < kAskLimitSeconds) {
        try {
            client_.IdentifyCamera();
            client_.SetPage(command_rules::kCommitPage);
            // The quad option set in PrepareHardwareUpgrade is cleared again on the commit page.
            if (IsQuadPath(path))
                client_.SetRegister(command_rules::kQuadRegister, 0);
            CurrentCamera->SetIdentity(client_.GetCamera());
            // The first answer decides.
            ok = (client_.GetRegister(command_rules::kHardwareResultRegister) & 1) != 0;
            break;
        } catch (const GIdException&) {
            WaitPumping(clock_->Now(), kRetryPauseSeconds, [&] { countdown(kAskPrefix); });
        }
    }
    // Clears the warning that CommitHardwareUpgrade showed; an exception leaving the loop skips
    // this.
    ShowWarning("");
    return ok;
}

void TTntForm1::OnUploadBlock(bool put, uint32_t /*block*/, uint32_t length) {
    // Download blocks, blocks outside an upload and an empty image are ignored; the last also
    // keeps FloorPercent's whole above 0.
    if (UploadActive != 1 || UploadSize == 0 || !put)
        return;
    UploadSent += length;
    // For example, 1000 blocks of 1450 bytes of a 2,900,000-byte image give 1,450,000 sent and
    // 50%.
    SetProgress(command_rules::FloorPercent(UploadSent, UploadSize));
    Repaint();
    ProcessMessages();
}
