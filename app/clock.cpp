/*
 * Implements the system clock on std::chrono: wall time, broken-down local time with milliseconds,
 * and a blocking sleep; DefaultClock hands out one shared instance.
 */
#include "app/clock.h"

#include <chrono>
#include <thread>

AppClock::WallTime SystemClock::Now() { return std::chrono::system_clock::now(); }

LocalTime SystemClock::Local() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto since = now.time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    LocalTime result;
    result.year = parts.tm_year + 1900;
    result.month = parts.tm_mon + 1;
    result.day = parts.tm_mday;
    result.hour = parts.tm_hour;
    result.minute = parts.tm_min;
    result.second = parts.tm_sec;
    // Before the epoch the remainder is negative; adding 1000 keeps the milliseconds in 0..999.
    result.millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return result;
}

void SystemClock::Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

AppClock& DefaultClock() {
    // Constructed once, on the first call.
    static SystemClock clock;
    return clock;
}
