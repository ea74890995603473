// Register reads and writes through the camera client, in both register modes, against the camera
// emulator across a link that loses, repeats, reorders and delays frames. A read that returns gives
// the camera's value; a write that returns is in the camera, and the camera acknowledged it; every
// other one raised one of the client's own texts, and none ran past its limit.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "camera/image_fetch.h"
#include "network/tftp_client.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/faults/camera_faults.h"

namespace {

constexpr uint32_t kTimeoutMs = 150;
constexpr int kPage = 1;
constexpr int kOperations = 10;
constexpr uint8_t kFirstRead = 20;
constexpr uint8_t kFirstWrite = 100;

std::string RegisterText(uint8_t reg, uint32_t value) {
    std::string text = "setreg?page=";
    text += std::to_string(kPage);
    text += ";reg=";
    text += std::to_string(reg);
    text += ";val=";
    text += std::to_string(value);
    text += ';';
    return text;
}

// Whether the camera took the write and answered it: in binary register mode it acknowledged the
// whole "reg_set" file, in text register mode it served the reply to the request.
bool CameraAnswered(const fakecam::FakeCamera& camera, bool binary, uint8_t reg, uint16_t value) {
    const fakecam::Bytes file{reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    for (const fakecam::TransferRecord& t : camera.Transfers()) {
        if (binary && t.opcode == fakecam::kOpWrite && t.name == "reg_set" && t.payload == file &&
            t.outcome == fakecam::Outcome::kDone)
            return true;
        if (!binary && t.opcode == fakecam::kOpRead && t.name == RegisterText(reg, value) && !t.payload.empty())
            return true;
    }
    return false;
}

class RegistersUnderFaults : public faults::CameraUnderFaults<::testing::TestWithParam<bool>> {
protected:
    void SetUp() override {
        CameraUnderFaults::SetUp();
        if (IsSkipped())
            return;
        MakeClient(kTimeoutMs);
        InClient([&] {
            client_->SetBinaryMode(GetParam());
            client_->SetPage(kPage);
        });
        ASSERT_EQ(client_->GetPage(), kPage);
        if (GetParam()) {
            ASSERT_EQ(camera_->Page(), kPage);
        }
    }
};

TEST_P(RegistersUnderFaults, EveryRegisterReadAndWriteIsRightOrRaises) {
    const bool binary = GetParam();
    // A binary read is two transfers; every transfer here is one block.
    const auto limit = faults::TransferLimit(2, kTimeoutMs, GIdTFTPClient::kToleratedTimeouts) * 2;
    int round = 0;
    for (const faults::Profile& profile : faults::Profiles())
        InClient([&] {
            SCOPED_TRACE(profile.name);
            ++round;
            // Every register is read or written once per round, so that a late copy of one command can
            // only repeat what that command already did.
            for (int i = 0; i < kOperations; ++i)
                camera_->SetRegister(kPage, static_cast<uint8_t>(kFirstRead + i),
                                     static_cast<uint16_t>(round * 1000 + i));
            Impair(profile);
            faults::Tally reads;
            faults::Tally writes;
            for (int i = 0; i < kOperations; ++i) {
                const auto readRegister = static_cast<uint8_t>(kFirstRead + i);
                const std::string what = std::string(profile.name) + (binary ? ", binary" : ", text") + ", register " +
                                         std::to_string(readRegister);
                uint32_t value = 0;
                const faults::Attempt read =
                    faults::Try("read of " + what, limit, [&] { value = client_->GetRegister(readRegister); });
                reads.Add(read);
                if (read.Done()) {
                    EXPECT_EQ(value, camera_->Register(kPage, readRegister))
                        << "a read of " << what << " that returned";
                } else {
                    EXPECT_TRUE(faults::IsNetworkFailure(*read.failure)) << what << ": " << *read.failure;
                }

                const auto writeRegister = static_cast<uint8_t>(kFirstWrite + i);
                const auto written = static_cast<uint16_t>(round * 1000 + 500 + i);
                const faults::Attempt write =
                    faults::Try("write of " + what, limit, [&] { client_->SetRegister(writeRegister, written); });
                writes.Add(write);
                if (write.Done()) {
                    EXPECT_EQ(camera_->Register(kPage, writeRegister), written)
                        << "a write of " << what << " that returned";
                    EXPECT_TRUE(CameraAnswered(*camera_, binary, writeRegister, written))
                        << "a write of " << what << " that the camera did not answer returned";
                } else {
                    EXPECT_TRUE(faults::IsNetworkFailure(*write.failure)) << what << ": " << *write.failure;
                }
            }
            std::printf("%-13s %s reads: %s; writes: %s; %s\n", profile.name, binary ? "binary" : "text  ",
                        reads.Summary().c_str(), writes.Summary().c_str(), network_->Bridge().Counts().Text().c_str());
            // Most commands still got through the faults.
            EXPECT_GT(reads.done, reads.failed);
            EXPECT_GT(writes.done, writes.failed);
            faults::ExpectFaultsMet(profile, network_->Bridge().Counts());
            network_->Bridge().Set({});
        });
}

INSTANTIATE_TEST_SUITE_P(BothRegisterModes, RegistersUnderFaults, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Binary" : "Text");
                         });

}  // namespace
