// A settings file as the program finds it on disk: loaded, used, saved, and the saved file
// loaded again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/settings_store.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzz::ScratchFolder();
    const std::string found = folder + "/found.ini";
    const std::string saved = folder + "/saved.ini";
    const std::string again = folder + "/again.ini";
    fuzz::WriteFile(found, data, size);
    // The store saves to the file it loaded last: loading a missing one binds it and adds nothing.
    std::remove(saved.c_str());
    std::remove(again.c_str());

    std::string first;
    {
        Setup2 store;
        store.Open(found);
        store.GetOrPut("misc", "last_ip", "192.168.1.10", false);
        (void)store.Find("misc", "last_ip");
        store.Load(saved);
        store.Save();
        first = fuzz::ReadFile(saved);
    }
    // A file the program wrote reads back with the same names and texts, so saving it again
    // writes the same bytes.
    std::string second;
    {
        Setup2 store;
        store.Load(saved);
        store.Load(again);
        store.Save();
        second = fuzz::ReadFile(again);
    }
    if (second != first)
        __builtin_trap();
    return 0;
}
