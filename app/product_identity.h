#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/version/version.h"

// Who the program is: its file version and the firm the build is made for, from its own
// version data.
class Producer final {
public:
    // Reads the running program's version data; raises Exception "GetModuleFileName" when the
    // program's own file is unknown.
    Producer();
    // Takes the given version data as the program's own.
    explicit Producer(const FileVersionInfo& info);

    void ReadVersionInfo(const std::string& path);

    std::string GetCompanyName() const { return companyName_; }
    // "KR" for the maker's own build, else the company name (possibly empty).
    std::string GetCaptionPrefix() const;
    bool IsMaker() const;
    std::vector<uint8_t> GetFileVersion() const { return versionBytes_; }

private:
    void Apply(const FileVersionInfo& info);

    const std::string makerName_ = "Quorvane Velmira";
    std::vector<uint8_t> versionBytes_;  // empty or four
    std::string companyName_;
};
