#pragma once

#include <cstdint>
#include <string>

// The registry roots the program reads.
enum class HKEY : uint8_t { HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER };
inline constexpr HKEY HKEY_LOCAL_MACHINE = HKEY::HKEY_LOCAL_MACHINE;
inline constexpr HKEY HKEY_CURRENT_USER = HKEY::HKEY_CURRENT_USER;

// Read-only registry in its Linux form. The only key it knows is the machine's shell folders
// key, whose "Common AppData" value is the user's data home ($XDG_DATA_HOME, else
// $HOME/.local/share); every other key is absent.
class TRegistry final {
public:
    TRegistry() = default;
    HKEY RootKey = HKEY_CURRENT_USER;

    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    bool ValueExists(const std::string& name) const;
    // The string value, "" when it is absent; a value of another type raises ERegistryException.
    std::string ReadString(const std::string& name) const;

private:
    enum class Key : uint8_t { None, ShellFolders };
    Key open_ = Key::None;
};
