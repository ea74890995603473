#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/classlib/sysutils.h"

class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// Reads an .ini file: "[section]" lines, then "key=value" lines; lines end with LF or CR LF. Blanks
// around section names, keys and values are dropped. Names are compared byte for byte, so "[Misc]"
// and "[misc]" are two sections, as the settings store keeps them; a section written twice is one
// section, and a key written twice keeps its first value. A missing file reads as one without
// sections.
// The file is read and parsed once, by the first call that needs it; later changes of the file
// are not seen by this object.
class TIniFile final {
public:
    explicit TIniFile(std::string fileName);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& FileName() const { return fileName_; }

    // Section names in file order, each once.
    void ReadSections(std::vector<std::string>& sections) const;
    // Key names of a section in file order, each once (a section written twice is one section).
    void ReadSection(const std::string& section, std::vector<std::string>& keys) const;
    // The first value of the key, or def when the section or the key is missing.
    std::string ReadString(const std::string& section, const std::string& ident, const std::string& def) const;

private:
    struct Contents;
    const Contents& Parsed() const;

    const std::string fileName_;
    mutable std::unique_ptr<Contents> contents_;
};
