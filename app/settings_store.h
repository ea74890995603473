#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/critical_section.h"
#include "foundation/pool_allocator.h"
#include "platform/classlib/inifiles.h"

// The settings of one .ini file, held in memory and written back in a fixed layout.
class Setup2 final {
public:
    using Value = gstring_static;

    Setup2() = default;
    Setup2(const Setup2&) = delete;
    Setup2& operator=(const Setup2&) = delete;

    // Loads the file when it exists; else raises ESETException "<path> - not found".
    void Open(const std::string& path);
    // Binds the store to the file and reads every section and key of it.
    void Load(const std::string& path);
    // Writes the whole store to the bound file. The old file is replaced only once every line
    // is on disk; any failure raises EIniFileException "init not opened" and leaves it whole.
    void Save();

    // The stored value, or null when the section or the key is missing.
    Value* Find(std::string_view section, std::string_view key);
    // The stored value after storing text in it when the key is missing or write is true.
    // The reference stays valid as long as the store.
    Value& GetOrPut(std::string_view section, std::string_view key, std::string_view text, bool write);

private:
    template <typename K, typename V>
    using PooledMap = std::map<K, V, std::less<>, gallocator_static<std::pair<const K, V>>>;
    using Keys = PooledMap<gstring_static, Value>;
    using Sections = PooledMap<gstring_static, Keys>;

    GSysCriticalSection lock_;
    Sections sections_;
    std::unique_ptr<TIniFile> file_;
};
