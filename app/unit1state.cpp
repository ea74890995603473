/*
 * Gives the PageTable its fixed register ranges, pages 0 to 2 with registers 0 to 31 and pages 3
 * to 6 with registers 0 to 255, and Range raises GException for any other page; the state-file
 * members here do nothing and return zero or an empty text.
 */
#include "app/unit1.h"

#include "foundation/gexception.h"

TTntForm1::PageTable::PageTable() {
    for (uint32_t page = 0; page <= 2; ++page)
        emplace(page, std::make_pair(0u, 31u));
    // The ranges are inclusive, so each of these pages spans 256 registers.
    for (uint32_t page = 3; page <= 6; ++page)
        emplace(page, std::make_pair(0u, 255u));
}

std::pair<uint32_t, uint32_t> TTntForm1::PageTable::Range(uint32_t page) const {
    const auto found = find(page);
    if (found == end())
        throw GException("page not found");
    return found->second;
}

void TTntForm1::Save1Click(TObject* /*Sender*/) {}

void TTntForm1::Load1Click(TObject* /*Sender*/) {}

void TTntForm1::SaveStates() {}

void TTntForm1::LoadState() {}

void TTntForm1::SaveCameraState() {}

void TTntForm1::SelectPageRetrying(uint32_t /*page*/) {}

uint32_t TTntForm1::ReadRegisterRetrying(uint32_t /*reg*/) {
    return 0;
}

std::string TTntForm1::StateTimestamp(const LocalTime& /*time*/) {
    return {};
}

void TTntForm1::LoadStateFile(const std::string& /*path*/) {}

void TTntForm1::WriteCameraState() {}

void TTntForm1::TntButton2Click(TObject* /*Sender*/) {}

void TTntForm1::ClearClick(TObject* /*Sender*/) {}
