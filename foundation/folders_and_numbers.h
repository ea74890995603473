#pragma once

#include <cstdint>
#include <string>

// The install folder of the maker's companion application, ending in "/".
std::string GetCompanionInstallPath();
// The shared data folder of the maker's application family, ending in "/".
std::string GetAppDataPath();
// The same folder, created with its parents when missing (a failure shows later, on open).
std::string ForceAppDataPath();

// The four numbers of a dotted IPv4 text, in written order.
class GDottedQuad {
public:
    GDottedQuad() = default;
    explicit GDottedQuad(const std::string& text);
    GDottedQuad(const GDottedQuad&) = default;
    GDottedQuad& operator=(const GDottedQuad&) = default;

    bool Parse(const std::string& text);
    // Number i, counted from 1 to 4; any other i raises EAccessViolation "IP".
    int32_t& Part(unsigned int i);
    void Clear();

private:
    int32_t numbers_[4] = {0, 0, 0, 0};
};

bool InRange(int32_t low, int32_t high, int32_t value);
// The nearest multiple of step, a tie going up; negative values go toward zero.
int32_t RoundToMultiple(int32_t value, int32_t step);
