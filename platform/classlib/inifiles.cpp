/*
 * Parses an ini file into sections and keys, once, on the first read. ReadWholeFile loads the
 * bytes, and Contents splits them into lines. Contents keeps each section and key in file order,
 * with a map from name to index for lookups. Parsed builds Contents lazily for ReadSections,
 * ReadSection and ReadString. A failed read throws EIniFileException and caches nothing, so the
 * next read tries the file again.
 */
#include "platform/classlib/inifiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

// Line feeds are not listed because lines are already split at them; a carriage return is, so the
// CR of a CR LF line end is trimmed away.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

[[noreturn]] void CannotRead(const std::string& path, int error) {
    throw EIniFileException(path + " - cannot be read: " + std::strerror(error));
}

std::string ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file that does not exist, or a path through something that is not a folder, reads as
        // empty text, which parses to no sections.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string();
        CannotRead(path, errno);
    }
    std::string text;
    char buffer[65536];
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

}  // namespace

struct TIniFile::Contents {
    struct Section {
        std::string name;
        // Each key once, in file order, with its first value.
        std::vector<std::pair<std::string, std::string>> keys;
        std::unordered_map<std::string, std::size_t> keyAt;  // key -> index in keys

        const std::string* Find(const std::string& key) const {
            const auto at = keyAt.find(key);
            return at == keyAt.end() ? nullptr : &keys[at->second].second;
        }
    };

    std::vector<Section> sections;
    std::unordered_map<std::string, std::size_t> sectionAt;  // name -> index in sections

    explicit Contents(const std::string& text) {
        Section* current = nullptr;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string_view line = Trimmed(std::string_view(text).substr(start, end - start));
            // Moves past the newline; after a last line without one, start passes the end of the
            // text and the loop stops.
            start = end + 1;
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                const std::string_view name = Trimmed(line.substr(1, line.size() - 2));
                // try_emplace keeps the first index for a repeated name, so a second "[a]" resumes
                // the earlier section and its keys are added there; current is taken after
                // push_back because push_back may move the sections.
                const auto [at, added] = sectionAt.try_emplace(std::string(name), sections.size());
                if (added)
                    sections.push_back(Section{std::string(name), {}, {}});
                current = &sections[at->second];
                continue;
            }
            // Lines before the first section and lines without "=" carry no setting.
            const std::size_t equals = line.find('=');
            if (!current || equals == std::string_view::npos)
                continue;
            const std::string_view key = Trimmed(line.substr(0, equals));
            // A key already present keeps its first value. Only the first "=" splits, so "a = x=1"
            // gives key "a" and value "x=1".
            if (current->keyAt.try_emplace(std::string(key), current->keys.size()).second)
                current->keys.emplace_back(std::string(key), std::string(Trimmed(line.substr(equals + 1))));
        }
    }

    const Section* Find(const std::string& name) const {
        const auto at = sectionAt.find(name);
        return at == sectionAt.end() ? nullptr : &sections[at->second];
    }
};

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

const TIniFile::Contents& TIniFile::Parsed() const {
    if (!contents_)
        contents_ = std::make_unique<Contents>(ReadWholeFile(fileName_));
    return *contents_;
}

void TIniFile::ReadSections(std::vector<std::string>& sections) const {
    sections.clear();
    for (const Contents::Section& s : Parsed().sections)
        sections.push_back(s.name);
}

void TIniFile::ReadSection(const std::string& section, std::vector<std::string>& keys) const {
    keys.clear();
    // An unknown section gives an empty list.
    if (const Contents::Section* s = Parsed().Find(section))
        for (const auto& [key, value] : s->keys)
            keys.push_back(key);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
    if (const Contents::Section* s = Parsed().Find(section))
        if (const std::string* value = s->Find(ident))
            return *value;
    return def;
}
