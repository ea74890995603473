// A "Models.dat" of the companion application, read by the model-name table, and every name
// looked up in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/model_names.h"
#include "fuzz/fuzz_file.h"

namespace {

// The first input byte picks one of these five company names by taking it modulo the count: byte 7
// gives 7 % 5 = 2, the third name.
const char* const kCompanies[] = {"Quorvane Velmira", "Veskor", "tarnwell helm", "", "Other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no byte to pick the company with, so -1 tells libFuzzer to keep it out of
    // the corpus.
    if (size == 0)
        return -1;
    const std::string path = fuzz::ScratchFolder() + "/Models.dat";
    // Everything after the first byte becomes the file's contents.
    fuzz::WriteFile(path, data + 1, size - 1);
    FileVersionInfo info;
    info.CompanyName = kCompanies[data[0] % std::size(kCompanies)];
    info.FileVersion = {{1, 0, 0, 0}};
    const ConformityModelTextForProducer table(Producer(info), path);
    // Each model number is looked up under all eight flag values, and bits 0, 1 and 2 become the
    // three booleans: flags 5 passes true, false, true.
    for (int model : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 255}) {
        for (int flags = 0; flags < 8; ++flags) {
            const std::string name = table.Text(static_cast<CAMERA_MODEL>(model), flags & 1, flags & 2, flags & 4);
            // Every lookup must produce some name, and an empty one stops the fuzzer.
            if (name.empty())
                __builtin_trap();
        }
    }
    return 0;
}
