/*
 * Firmware menu and upgrade members that hold no logic: Firmware1Click forwards to Button1Click,
 * the handlers and setters do nothing, the readers return empty values, the name check accepts
 * every name and UsesHttpHost is false.
 */
#include "app/unit1.h"

void TTntForm1::Button1Click(TObject* /*Sender*/) {}

void TTntForm1::Firmware1Click(TObject* Sender) {
    Button1Click(Sender);
}

std::string TTntForm1::ChooseUpgradeFile() {
    return {};
}

bool TTntForm1::CheckUpgradeFileName(const std::string& /*name*/) const {
    return true;
}

std::vector<uint32_t> TTntForm1::ReadFirmwareFile(const std::string& /*path*/) {
    return {};
}

void TTntForm1::UpgradeFirmware(const std::vector<uint32_t>& /*words*/, const std::string& /*path*/) {}

bool TTntForm1::UsesHttpHost() const {
    return false;
}

void TTntForm1::SetHttpHost() {}
