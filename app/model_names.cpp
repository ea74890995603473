/*
 * Turns camera model codes into display names for the current producer. On the first lookup a
 * table object is built once: it fills numeric names from the code table, then reads vendor rows
 * from Models.dat in the companion install folder. When that file is missing or its header is
 * invalid, it uses the built-in vendor tables instead. A lookup lowers the producer's company name
 * and tries the dn, ai, category-4 and plain maps in that order for the vendor key found in it.
 * After those it tries the numeric name, and finally returns "UNKNOWN".
 */
#include "app/model_names.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "foundation/folders_and_numbers.h"
#include "platform/classlib/sysutils.h"

namespace {

struct ModelCode {
    CAMERA_MODEL model;
    int code;
};

constexpr ModelCode kModelCodes[] = {
    {cm4010, 4010}, {cm4020, 4020}, {cm4030, 4030}, {cm4040, 4040}, {cm4060, 4060},
    {cm4050, 4050}, {cm4080, 4080}, {cm4070, 4070}, {cm4110, 4110}, {cm4130, 4130},
    {cm4140, 4140}, {cm4150, 4150}, {cm4065, 4065}, {cm4085, 4085}, {cm4075, 4075},
};

// The numeric names stop at 4150: the later models have none.
constexpr CAMERA_MODEL kLastNumeric = cm4150;

struct ModelText {
    CAMERA_MODEL model;
    const char* name;
};

// Built-in rows, used only when Models.dat gives no valid header. Each key is matched as a
// substring of the lowered company name.
constexpr ModelText kQuorvanePlain[] = {
    {cm4010, "KR4010"}, {cm4020, "KR4020"}, {cm4030, "KR4030"}, {cm4040, "KR4040"},
    {cm4060, "KR4060"}, {cm4050, "KR4050"}, {cm4080, "KR4080"}, {cm4070, "KR4070"},
    {cm4110, "KR4110"}, {cm4130, "KR4130"}, {cm4140, "KR4140"}, {cm4150, "KR4150"},
};
constexpr ModelText kQuorvaneAi[] = {
    {cm4010, "KR4010-AI"}, {cm4030, "KR4030-AI"}, {cm4040, "KR4040-AI"}, {cm4050, "KR4050-AI"},
    {cm4110, "KR4110-AI"}, {cm4130, "KR4130-AI"}, {cm4140, "KR4140-AI"}, {cm4150, "KR4150-AI"},
};
constexpr ModelText kQuorvaneDn[] = {
    {cm4010, "KR4010-DN"}, {cm4030, "KR4030-DN"}, {cm4040, "KR4040-DN"}, {cm4050, "KR4050-DN"},
    {cm4110, "KR4110-DN"}, {cm4130, "KR4130-DN"}, {cm4140, "KR4140-DN"}, {cm4150, "KR4150-DN"},
};
constexpr ModelText kVeskorPlain[] = {
    {cm4010, "VSK-Q21"},      {cm4030, "VSK-Q22"},      {cm4040, "VSK-Q23"},
    {cm4060, "VSK-Q23-DN"},   {cm4050, "VSK-Q25"},      {cm4110, "VSK-Q21-H264"},
    {cm4130, "VSK-Q22-H264"}, {cm4140, "VSK-Q23-H264"}, {cm4150, "VSK-Q25-H264"},
};
constexpr ModelText kTarnwellPlain[] = {
    {cm4030, "TRW-1700"},      {cm4040, "TRW-1800"},      {cm4060, "TRW-1900"},
    {cm4130, "TRW-1700-H264"}, {cm4140, "TRW-1800-H264"},
};
constexpr ModelText kHelmPlain[] = {
    {cm4010, "Q21"},  {cm4030, "Q22"},  {cm4040, "Q23"},      {cm4060, "Q23DN"},    {cm4050, "Q25"},
    {cm4080, "Q28D"}, {cm4070, "Q28P"}, {cm4130, "Q22-H264"}, {cm4140, "Q23-H264"}, {cm4150, "Q25-H264"},
};
constexpr ModelText kHelmAi[] = {
    {cm4030, "Q22A"},      {cm4040, "Q23A"},      {cm4050, "Q25A"},
    {cm4130, "Q22A-H264"}, {cm4140, "Q23A-H264"}, {cm4150, "Q25A-H264"},
};

// Categories of a "Models.dat" record.
constexpr uint8_t kCategoryAi = 1;
constexpr uint8_t kCategoryDn = 2;
constexpr uint8_t kCategory4 = 4;

// Each record is 32 bytes: bytes 0-1 hold the code, low byte first, byte 2 holds the category, and
// bytes 4-31 hold the text. The header record must start with 'M','A', and its text names the
// vendor for every row after it.
constexpr std::size_t kRecordSize = 32;
constexpr std::size_t kTextOffset = 4;
constexpr const char* kUnknown = "UNKNOWN";

// The text at bytes 4-31 of a record, ended by a zero byte or by the end of the record.
std::string RecordText(const unsigned char (&record)[kRecordSize]) {
    const char* text = reinterpret_cast<const char*>(record + kTextOffset);
    // strnlen stops at 28 bytes, so a name that fills the whole text area without a zero byte
    // still ends at the record's end.
    return std::string(text, strnlen(text, kRecordSize - kTextOffset));
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

CAMERA_MODEL ToCameraModel(int code) {
    for (const ModelCode& entry : kModelCodes)
        if (entry.code == code)
            return entry.model;
    // A code not in kModelCodes, 0 included, maps to cm4020, so a file row with such a code is
    // stored under the 4020 model.
    return cm4020;
}

ConformityModelTextForProducer::ConformityModelTextForProducer()
    : ConformityModelTextForProducer(Producer(), GetCompanionInstallPath() + "Models.dat") {}

ConformityModelTextForProducer::ConformityModelTextForProducer(Producer producer, const std::string& modelsPath)
    : producer_(std::move(producer)) {
    for (const ModelCode& entry : kModelCodes)
        if (entry.model <= kLastNumeric)
            numeric_[entry.model] = std::to_string(entry.code);
    if (!ReadModelsFile(modelsPath))
        AddBuiltInVendors();
}

bool ConformityModelTextForProducer::ReadModelsFile(const std::string& path) {
    if (!FileExists(path))
        return false;
    // The deleter closes the file on every return, including the early ones.
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    bool headerRead = false;
    try {
        unsigned char record[kRecordSize] = {};
        const std::size_t got = std::fread(record, 1, kRecordSize, file.get());
        // With one byte read, record[1] is still zero from the initialiser, so the header fails.
        if (got == 0 || record[0] != 'M' || record[1] != 'A')
            return false;
        const std::string vendor = RecordText(record);
        headerRead = true;
        // A record cut short by the end of the file is not a record: the list ends before it.
        while (std::fread(record, 1, kRecordSize, file.get()) == kRecordSize) {
            // For example, bytes 0xAA 0x0F give 0x0FAA = 4010. A zero code ends the list.
            const int code = record[0] | (record[1] << 8);
            if (code == 0)
                break;
            const CAMERA_MODEL model = ToCameraModel(code);
            const std::string name = RecordText(record);
            switch (record[2]) {
            case kCategoryAi: ai_[vendor][model] = name; break;
            case kCategoryDn: dn_[vendor][model] = name; break;
            // Category-4 rows are also stored as plain, so a lookup without the category-4 flag
            // still finds them.
            case kCategory4:
                category4_[vendor][model] = name;
                plain_[vendor][model] = name;
                break;
            default: plain_[vendor][model] = name; break;
            }
        }
    } catch (...) {
        // What was stored so far stays; a file with a valid header replaces the built-in rows.
    }
    // True once the header has passed, even with no rows after it; the built-in tables are then
    // not added.
    return headerRead;
}

void ConformityModelTextForProducer::AddBuiltInVendors() {
    const auto add = [](Vendors& vendors, const char* key, std::span<const ModelText> rows) {
        for (const ModelText& row : rows)
            vendors[key][row.model] = row.name;
    };
    add(plain_, "quorvane", kQuorvanePlain);
    add(ai_, "quorvane", kQuorvaneAi);
    add(dn_, "quorvane", kQuorvaneDn);
    add(plain_, "veskor", kVeskorPlain);
    add(plain_, "tarnwell", kTarnwellPlain);
    add(plain_, "helm", kHelmPlain);
    add(ai_, "helm", kHelmAi);
}

// Example: company "Helm Systems", model cm4030, only ai set. The lowered text "helm systems"
// contains "helm", so ai_ gives "Q22A". With ai unset, plain_ gives "Q22".
std::string ConformityModelTextForProducer::Text(CAMERA_MODEL model, bool dn, bool ai, bool category4) const {
    const std::string company = Lower(producer_.GetCompanyName());
    std::string result;
    if (dn)
        result = VendorText(dn_, company, model);
    if (result.empty() && ai)
        result = VendorText(ai_, company, model);
    if (result.empty() && category4)
        result = VendorText(category4_, company, model);
    if (result.empty())
        result = VendorText(plain_, company, model);
    if (result.empty())
        result = MapText(numeric_, model);
    if (result.empty())
        result = kUnknown;
    return result;
}

std::string ConformityModelTextForProducer::VendorText(const Vendors& vendors, const std::string& company,
                                                       CAMERA_MODEL model) {
    // An empty key would occur in every text, and an empty company names no vendor.
    if (company.empty())
        return std::string();
    // Keys are tried in the map's alphabetical order, and the first key found in the company
    // decides, even when it has no name for the model. In that case the caller moves on to the
    // next map. A company "quorvane-helm" matches "helm" first.
    for (const auto& [key, names] : vendors)
        if (!key.empty() && company.find(key) != std::string::npos)
            return MapText(names, model);
    return std::string();
}

std::string ConformityModelTextForProducer::MapText(const Names& names, CAMERA_MODEL model) {
    const auto it = names.find(model);
    return it == names.end() ? std::string() : it->second;
}

namespace {

// Built on first use; a failed build leaves it unbuilt so that the next lookup tries again.
ConformityModelTextForProducer& ModelTable() {
    static std::unique_ptr<ConformityModelTextForProducer> table;
    if (!table)
        table = std::make_unique<ConformityModelTextForProducer>();
    return *table;
}

}  // namespace

std::string ModelNameOf(CAMERA_MODEL model, bool dn, bool ai, bool category4) {
    return ModelTable().Text(model, dn, ai, category4);
}

// Plain name only, with no dn, ai or category-4 variant.
std::string ModelName(int code) { return ModelNameOf(ToCameraModel(code), false, false, false); }
