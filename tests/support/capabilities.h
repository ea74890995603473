#pragma once

#include <initializer_list>

// Takes capabilities out of the calling thread's effective set for the life of the object, so
// that a root test meets the refusals an ordinary user meets.
class WithoutCapabilities final {
public:
    explicit WithoutCapabilities(std::initializer_list<int> capabilities);
    ~WithoutCapabilities();
    WithoutCapabilities(const WithoutCapabilities&) = delete;
    WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

private:
    unsigned effective_[2] = {0, 0};
    bool restore_ = false;
};
