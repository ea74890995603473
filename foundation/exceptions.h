#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

// Root of the program's own exceptions. The message is kept in a fixed buffer so that
// throwing never allocates; it holds at most 254 characters.
class GException : public std::exception {
public:
    static constexpr std::size_t kMaxText = 254;

    GException(int32_t code, uint8_t flag);
    explicit GException(std::string_view message);
    GException(int32_t code, std::string_view message, uint8_t flag);
    GException(const GException&) = default;
    GException& operator=(const GException&) = default;
    ~GException() override = default;

    const char* what() const noexcept override { return text_; }
    uint8_t Flag() const { return flag_; }
    int32_t Code() const { return code_; }

private:
    void SetText(std::string_view message);

    char text_[kMaxText + 1] = {};
    uint8_t flag_ = 0;
    int32_t code_ = 0;
};

// Common base of the stream failures; never thrown by itself.
class EStreamException : public GException {
public:
    EStreamException(int32_t code, std::string_view message, uint8_t flag) : GException(code, message, flag) {}
};

// A failure while loading a file into a stream.
class EStreamSome final : public EStreamException {
public:
    EStreamSome(int32_t code, std::string_view message, uint8_t flag) : EStreamException(code, message, flag) {}
};

// A stream failed to obtain storage.
class EStreamNoMemory final : public EStreamException {
public:
    EStreamNoMemory(int32_t code, std::string_view message, uint8_t flag) : EStreamException(code, message, flag) {}
};
