/*
 * Hardware menu and upgrade members that hold no logic: Hardware1Click forwards to Button4Click,
 * the handlers and upgrade steps do nothing, IsHardwareUpgradeAllowed accepts every MAC and
 * WaitHardwareUpgrade reports false.
 */
#include "app/unit1.h"

void TTntForm1::Button4Click(TObject* /*Sender*/) {}

void TTntForm1::Hardware1Click(TObject* Sender) {
    Button4Click(Sender);
}

void TTntForm1::UpgradeHardware(const std::string& /*path*/) {}

void TTntForm1::PrepareHardwareUpgrade(const std::string& /*path*/) {}

bool TTntForm1::IsHardwareUpgradeAllowed(const std::array<uint8_t, 6>& /*mac*/) const {
    return true;
}

void TTntForm1::UploadHardwareImage(const std::string& /*path*/) {}

void TTntForm1::CommitHardwareUpgrade() {}

bool TTntForm1::WaitHardwareUpgrade(const std::string& /*path*/) {
    return false;
}

void TTntForm1::OnUploadBlock(bool /*put*/, uint32_t /*block*/, uint32_t /*length*/) {}
