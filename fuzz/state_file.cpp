// A register state file as State / Load finds it. What loads names pages 0 to 6 and registers 0 to
// 255 only, and loads the same again once written out as State / Save writes it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/command_rules.h"
#include "platform/classlib/sysutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    command_rules::Registers registers;
    try {
        command_rules::ReadStateLines(in, registers);
    } catch (const Exception&) {
        return 0;
    }
    std::string text;
    for (const auto& [page, values] : registers) {
        for (const auto& [reg, value] : values) {
            if (page > 6 || reg > 255)
                __builtin_trap();
            text += command_rules::StateLine(page, reg, value) + "\n";
        }
    }
    std::istringstream again(text);
    command_rules::Registers reread;
    command_rules::ReadStateLines(again, reread);
    if (reread != registers)
        __builtin_trap();
    return 0;
}
