#pragma once

#include <string>
#include <vector>

#include "platform/classlib/sysutils.h"

class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// Reads an .ini file: "[section]" lines, then "key=value" lines. Lines end with LF or CR LF;
// names and values are taken byte for byte (nothing trimmed, nothing unquoted) and are
// case-sensitive, so every file written as "[name]" and "key=value" lines reads back the same.
// A missing file reads as one without sections; the file is read again by every call.
class TIniFile final {
public:
    explicit TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

    const std::string& FileName() const { return fileName_; }

    // Section names in file order, each once.
    void ReadSections(std::vector<std::string>& sections) const;
    // Key names of a section in file order, each once (a section written twice is one section).
    void ReadSection(const std::string& section, std::vector<std::string>& keys) const;
    // The first value of the key, or def when the section or the key is missing.
    std::string ReadString(const std::string& section, const std::string& ident, const std::string& def) const;

private:
    const std::string fileName_;
};
