#pragma once

#include <exception>
#include <string>

// The class library's exception root: a message and nothing else.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const std::string& Message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class EAccessViolation : public Exception {
public:
    using Exception::Exception;
};

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// Decimal within the signed 32-bit range after leading blanks and an optional sign, or up to
// 8 hexadecimal digits after "$", "x", "X", "0x" or "0X". Anything else raises EConvertError
// "'<text>' is not a valid integer value".
int StrToInt(const std::string& text);
std::string IntToStr(int value);

// Paths use "/" as separator; a path has no drive, so ExtractFileDrive gives "".
std::string GetCurrentDir();
std::string ExtractFileDrive(const std::string& path);
std::string IncludeTrailingBackslash(const std::string& path);
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path);

// A regular file (or a link to one) at the path; folders do not count.
bool FileExists(const std::string& path);
// Compares without regard to letter case (ASCII letters); <0, 0 or >0 as the texts order.
int AnsiCompareText(const std::string& a, const std::string& b);
