/*
 * Reads and writes register values after checking the page. Register 127 is routed to the page
 * selection, so its slot in the array is never used.
 */
#include "tests/fakecam/register_store.h"

#include <stdexcept>

namespace fakecam {

std::uint16_t RegisterStore::Get(int page, std::uint8_t reg) const {
    // A negative page wraps to a large unsigned number and throws rather than indexing.
    if (!ValidPage(static_cast<std::uint32_t>(page)))
        throw std::out_of_range("no register page " + std::to_string(page));
    if (reg == kPageRegister)
        return static_cast<std::uint16_t>(page_);
    return values_[static_cast<std::size_t>(page)][reg];
}

bool RegisterStore::Set(int page, std::uint8_t reg, std::uint16_t value) {
    if (!ValidPage(static_cast<std::uint32_t>(page)))
        throw std::out_of_range("no register page " + std::to_string(page));
    if (reg == kPageRegister)
        return SelectPage(value);
    values_[static_cast<std::size_t>(page)][reg] = value;
    return true;
}

bool RegisterStore::SelectPage(std::uint32_t page) {
    // Leaves the page as it was, e.g. for value 7.
    if (!ValidPage(page))
        return false;
    page_ = static_cast<int>(page);
    return true;
}

}  // namespace fakecam
