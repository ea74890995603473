#pragma once

#include <cstdint>
#include <string>

#include "platform/classlib/sysutils.h"

// Root of the application's own failures.
class ELMException : public Exception {
public:
    explicit ELMException(std::string message) : Exception(std::move(message)) {}
    int32_t Code() const { return code_; }

private:
    int32_t code_ = 0;
};

// The settings file is missing.
class ESETException final : public ELMException {
public:
    explicit ESETException(std::string message) : ELMException(std::move(message)) {}
};
