#include "platform/classlib/inifiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

[[noreturn]] void CannotRead(const std::string& path, int error) {
    throw EIniFileException(path + " - cannot be read: " + std::strerror(error));
}

std::string ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string();
        CannotRead(path, errno);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            CannotRead(path, error);
        }
    }
    ::close(fd);
    return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<Section> Parse(const std::string& text) {
    std::vector<Section> sections;
    Section* current = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();

        std::size_t first = 0;
        std::size_t last = line.size();
        while (first < last && IsBlank(line[first]))
            ++first;
        while (last > first && IsBlank(line[last - 1]))
            --last;
        if (last - first >= 2 && line[first] == '[' && line[last - 1] == ']') {
            const std::string name = line.substr(first + 1, last - first - 2);
            current = nullptr;
            for (Section& s : sections)
                if (s.name == name)
                    current = &s;
            if (!current) {
                sections.push_back(Section{name, {}});
                current = &sections.back();
            }
            continue;
        }
        // Lines before the first section and lines without "=" carry no setting.
        const std::size_t equals = line.find('=');
        if (!current || equals == std::string::npos)
            continue;
        current->keys.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return sections;
}

const Section* FindSection(const std::vector<Section>& sections, const std::string& name) {
    for (const Section& s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

}  // namespace

void TIniFile::ReadSections(std::vector<std::string>& sections) const {
    sections.clear();
    for (const Section& s : Parse(ReadWholeFile(fileName_)))
        sections.push_back(s.name);
}

void TIniFile::ReadSection(const std::string& section, std::vector<std::string>& keys) const {
    keys.clear();
    const std::vector<Section> sections = Parse(ReadWholeFile(fileName_));
    const Section* s = FindSection(sections, section);
    if (!s)
        return;
    for (const auto& [key, value] : s->keys) {
        bool seen = false;
        for (const std::string& k : keys)
            seen = seen || k == key;
        if (!seen)
            keys.push_back(key);
    }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
    const std::vector<Section> sections = Parse(ReadWholeFile(fileName_));
    const Section* s = FindSection(sections, section);
    if (s)
        for (const auto& [key, value] : s->keys)
            if (key == ident)
                return value;
    return def;
}
