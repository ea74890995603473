#pragma once

// The camera's register file: pages 0 to 6 of 256 16-bit registers. Register 127 of every page is the
// page select: writing it chooses the page that the binary commands work on, reading it tells that page.

#include <array>
#include <cstdint>

namespace fakecam {

class RegisterStore final {
public:
    static constexpr int kPages = 7;
    static constexpr int kRegistersPerPage = 256;
    static constexpr std::uint8_t kPageRegister = 127;

    static bool ValidPage(std::uint32_t page) { return page < kPages; }

    // Page and register as the camera stores them; register 127 reads the selected page.
    std::uint16_t Get(int page, std::uint8_t reg) const;
    // A write of register 127 selects the page instead; false when that page does not exist.
    bool Set(int page, std::uint8_t reg, std::uint16_t value);

    int Page() const { return page_; }
    bool SelectPage(std::uint32_t page);

    // The register that "reg_sset" chose and "reg_get" reads.
    std::uint8_t Chosen() const { return chosen_; }
    void Choose(std::uint8_t reg) { chosen_ = reg; }

private:
    std::array<std::array<std::uint16_t, kRegistersPerPage>, kPages> values_{};
    int page_ = 0;
    std::uint8_t chosen_ = 0;
};

}  // namespace fakecam
