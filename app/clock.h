#pragma once

#include <chrono>
#include <cstdint>

// The local time of one instant, with its milliseconds.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;   // 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The window's source of time for its waits, so that tests can run them in milliseconds.
class AppClock {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~AppClock() = default;
    // Wall-clock time, finer than whole seconds: a wait counted in whole-second readings could end
    // up to a second early.
    virtual WallTime Now() = 0;
    virtual LocalTime Local() = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
};

class SystemClock final : public AppClock {
public:
    WallTime Now() override;
    LocalTime Local() override;
    void Sleep(uint32_t milliseconds) override;
};

// The clock every window uses unless a test sets another.
AppClock& DefaultClock();
