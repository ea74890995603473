/*
 * Keeps an .ini file's sections and keys in pooled maps and writes them back in full. Load reads
 * every section and key through TIniFile; Find and GetOrPut look values up or store them, GetOrPut
 * and Save under lock_. Save builds the whole text, leaving out empty values, and ReplaceFile puts
 * it on disk through a temporary file and a rename.
 */
#include "app/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "app/app_errors.h"

namespace {

constexpr const char* kNotOpened = "init not opened";

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text; the loop goes on from done, and a call cut short
        // by a signal is repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes text to a new file beside path and moves it over path once it is all on disk, so a
// failure at any point leaves the old file as it was.
bool ReplaceFile(const std::string& path, const std::string& text) {
    // A settings file that may not be written keeps its content, as if it were written in place.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0 && errno != ENOENT)
        return false;
    if (probe >= 0)
        ::close(probe);

    static std::atomic<unsigned> serial{0};
    // The pid and a counter shared by all calls keep the temporary names of concurrent saves
    // apart; O_EXCL makes any clash fail instead of sharing a file.
    const std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat old;
    bool ok = true;
    if (::stat(path.c_str(), &old) == 0)
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd, text) && ::fsync(fd) == 0;
    // close runs even after a failed write, and its own failure also counts, since it can report
    // delayed write errors.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace

void Setup2::Open(const std::string& path) {
    if (!FileExists(path))
        throw ESETException(path + " - not found");
    Load(path);
}

void Setup2::Load(const std::string& path) {
    file_ = std::make_unique<TIniFile>(path);
    std::vector<std::string> sections;
    std::vector<std::string> keys;
    file_->ReadSections(sections);
    for (const std::string& section : sections) {
        file_->ReadSection(section, keys);
        Keys values;
        for (const std::string& key : keys) {
            const std::string text = file_->ReadString(section, key, std::string());
            values.insert_or_assign(gstring_static(key.begin(), key.end()), Value(text.begin(), text.end()));
        }
        sections_.insert_or_assign(gstring_static(section.begin(), section.end()), std::move(values));
    }
}

void Setup2::Save() {
    GLockGuard hold(lock_);
    if (!file_)
        throw EIniFileException(kNotOpened);
    std::string text;
    // Each section is written as [name], its lines and a blank line, all ending in CRLF; a key
    // whose value is empty is left out, so it vanishes from the file.
    for (const auto& [section, keys] : sections_) {
        text.append("[").append(section.data(), section.size()).append("]\r\n");
        for (const auto& [key, value] : keys)
            if (!value.empty())
                text.append(key.data(), key.size()).append("=").append(value.data(), value.size()).append("\r\n");
        text.append("\r\n");
    }
    if (!ReplaceFile(file_->FileName(), text))
        throw EIniFileException(kNotOpened);
}

Setup2::Value* Setup2::Find(std::string_view section, std::string_view key) {
    const auto s = sections_.find(section);
    if (s == sections_.end())
        return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

Setup2::Value& Setup2::GetOrPut(std::string_view section, std::string_view key, std::string_view text, bool write) {
    GLockGuard hold(lock_);
    Value* value = Find(section, key);
    // With write false an existing value is returned untouched; a section or key is created only
    // when it is missing.
    if (!value || write) {
        auto s = sections_.find(section);
        if (s == sections_.end())
            s = sections_.emplace(gstring_static(section), Keys()).first;
        auto k = s->second.find(key);
        if (k == s->second.end())
            k = s->second.emplace(gstring_static(key), Value()).first;
        k->second.assign(text.data(), text.size());
        value = &k->second;
    }
    return *value;
}
