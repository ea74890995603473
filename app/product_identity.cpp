/*
 * Gives a Producer the program's identity: the default constructor finds the program's own file,
 * ReadVersionInfo fetches its version record, and Apply keeps the file version as one byte a part
 * and the company name trimmed, leaving either as it was when the record lacks it. IsMaker and
 * GetCaptionPrefix compare that trimmed name with the built-in maker name through AnsiCompareText.
 */
#include "app/product_identity.h"

#include "platform/classlib/sysutils.h"

namespace {

// Blanks and control characters: every byte up to and including the space.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsTrimmed(text[first]))
        ++first;
    // Stops at first, so an all-blank text gives an empty name: for two spaces first reaches 2,
    // and substr(2, 0) is empty.
    while (last > first && IsTrimmed(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

}  // namespace

Producer::Producer() {
    const std::string path = GetModuleFileName();
    if (path.empty())
        throw Exception("GetModuleFileName");
    ReadVersionInfo(path);
}

Producer::Producer(const FileVersionInfo& info) { Apply(info); }

void Producer::ReadVersionInfo(const std::string& path) {
    if (const std::optional<FileVersionInfo> info = GetFileVersionInfo(path))
        Apply(*info);
}

void Producer::Apply(const FileVersionInfo& info) {
    if (info.FileVersion) {
        versionBytes_.clear();
        // The version window shows each part as one byte: 300 shows as 44.
        for (uint16_t part : *info.FileVersion)
            versionBytes_.push_back(static_cast<uint8_t>(part & 0xFFu));
    }
    if (info.CompanyName)
        companyName_ = Trim(*info.CompanyName);
}

std::string Producer::GetCaptionPrefix() const { return IsMaker() ? "KR" : companyName_; }

bool Producer::IsMaker() const { return AnsiCompareText(companyName_, makerName_) == 0; }
