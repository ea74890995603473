// A firmware file as the user picks it: hexadecimal words separated by whitespace. Words that read
// must read the same again when written back out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_rules.h"
#include "platform/classlib/sysutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<uint32_t> words;
    try {
        words = command_rules::ReadFirmwareWords(in);
    } catch (const Exception&) {
        return 0;
    }
    std::string text;
    char word[16];
    for (uint32_t w : words) {
        std::snprintf(word, sizeof word, "%x\n", w);
        text += word;
    }
    std::istringstream again(text);
    if (command_rules::ReadFirmwareWords(again) != words)
        __builtin_trap();
    return 0;
}
