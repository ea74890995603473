/*
 * Tests how Producer turns a file's version info into a four-byte version, a company name, a maker
 * flag and a caption prefix, and how ConformityModelTextForProducer picks camera model names for
 * that producer. Model names come from built-in vendor tables unless a valid Models.dat is
 * present, in which case its records for the matching vendor key replace every built-in table. The
 * ModelNames fixture writes binary Models.dat files into a temp dir with Record and Header, and
 * builds a fresh table for each lookup so that each newly written file is read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "app/model_names.h"
#include "app/product_identity.h"
#include "foundation/folders_and_numbers.h"
#include "platform/classlib/sysutils.h"
#include "tests/support/temp_dir.h"

namespace {

// Version info carrying only a company name, so a test varies just that field.
FileVersionInfo Company(const std::string& name) {
    FileVersionInfo info;
    info.CompanyName = name;
    return info;
}

// The expected version is QB_PROJECT_VERSION split on dots, with each part masked to one byte.
TEST(Identity, TheBuildsOwnVersionAndCompany) {
    Producer producer;
    std::vector<uint8_t> expected;
    std::istringstream parts(QB_PROJECT_VERSION);
    for (std::string part; std::getline(parts, part, '.');)
        expected.push_back(static_cast<uint8_t>(std::stoi(part) & 0xFF));
    // Short versions are padded with zeros to four parts, e.g. "3.2" becomes {3, 2, 0, 0}.
    expected.resize(4, 0);
    EXPECT_EQ(producer.GetFileVersion(), expected);
    EXPECT_EQ(producer.GetCompanyName(), QB_COMPANY_NAME);
    EXPECT_EQ(producer.IsMaker(), AnsiCompareText(QB_COMPANY_NAME, "Quorvane Velmira") == 0);
}

// Reading a file without version data clears what the Producer held: both version and company end
// up empty.
TEST(Identity, OnlyTheProgramsOwnFileHasVersionData) {
    EXPECT_TRUE(GetFileVersionInfo(GetModuleFileName()).has_value());
    EXPECT_FALSE(GetFileVersionInfo("/bin/sh").has_value());
    EXPECT_FALSE(GetFileVersionInfo("").has_value());
    Producer producer{FileVersionInfo{}};
    producer.ReadVersionInfo("/bin/sh");
    EXPECT_TRUE(producer.GetFileVersion().empty());
    EXPECT_EQ(producer.GetCompanyName(), "");
}

// Parts above 255 keep only their low byte: 260 - 256 = 4 and 300 - 256 = 44. Info with no version
// gives an empty vector, not four zeros.
TEST(Identity, EachVersionPartIsOneByte) {
    FileVersionInfo info;
    info.FileVersion = std::array<uint16_t, 4>{5, 1, 260, 300};
    EXPECT_EQ(Producer(info).GetFileVersion(), (std::vector<uint8_t>{5, 1, 4, 44}));
    EXPECT_TRUE(Producer(FileVersionInfo{}).GetFileVersion().empty());
}

// The maker match ignores case and surrounding whitespace but not extra words. A maker gets the
// short prefix and any other company gets its trimmed name. The third row shows a leading control
// byte being trimmed while a trailing \x7f is kept.
TEST(Identity, CaptionPrefix) {
    struct Row {
        const char* company;
        bool maker;
        const char* prefix;
    };
    const Row rows[] = {
        {"Quorvane Velmira", true, "KR"},
        {"  qUORVANE velmira\t\r\n", true, "KR"},
        {"\x01 Helmbrook \x7f", false, "Helmbrook \x7f"},
        {" Helmbrook ", false, "Helmbrook"},
        {"Quorvane Velmira Ltd", false, "Quorvane Velmira Ltd"},
        {"", false, ""},
        {" \t ", false, ""},
    };
    for (const Row& row : rows) {
        const Producer producer(Company(row.company));
        EXPECT_EQ(producer.IsMaker(), row.maker) << row.company;
        EXPECT_EQ(producer.GetCaptionPrefix(), row.prefix) << row.company;
    }
    EXPECT_EQ(Producer(FileVersionInfo{}).GetCaptionPrefix(), "");
}

// Each listed code maps to its own model whatever its place in the list. Zero, unlisted and
// negative codes all fall back to cm4020.
TEST(ModelCodes, EveryListedCodeAndTheRest) {
    const std::pair<int, CAMERA_MODEL> rows[] = {
        {4010, cm4010}, {4020, cm4020}, {4030, cm4030}, {4040, cm4040}, {4060, cm4060}, {4050, cm4050},
        {4080, cm4080}, {4070, cm4070}, {4110, cm4110}, {4130, cm4130}, {4140, cm4140}, {4150, cm4150},
        {4065, cm4065}, {4085, cm4085}, {4075, cm4075}, {0, cm4020},    {9999, cm4020}, {-4010, cm4020},
    };
    for (const auto& [code, model] : rows)
        EXPECT_EQ(ToCameraModel(code), model) << code;
}

class ModelNames : public ::testing::Test {
protected:
    // Each test gets its own temp dir, so Models.dat starts out absent.
    void SetUp() override { models_ = (temp_.Path() / "Models.dat").string(); }

    // A record is 32 bytes: the code little-endian in bytes 0 and 1, the category in byte 2, byte
    // 3 unused, then up to 28 name bytes padded with zeros. A 28-byte name therefore has no
    // terminator.
    static std::string Record(int code, uint8_t category, const std::string& name) {
        std::string record(32, '\0');
        record[0] = static_cast<char>(code & 0xFF);
        record[1] = static_cast<char>(code >> 8);
        record[2] = static_cast<char>(category);
        record[3] = '\x5a';  // ignored
        std::memcpy(&record[4], name.data(), std::min<std::size_t>(name.size(), 28));
        return record;
    }
    // The header is a record whose first two bytes are a signature and whose name field is the
    // vendor key. Tests pass other signature bytes to make a bad header.
    static std::string Header(const std::string& vendor, char first = 'M', char second = 'A') {
        std::string record = Record(0, 0, vendor);
        record[0] = first;
        record[1] = second;
        return record;
    }
    // Opening the stream truncates the file, so rows written in one loop never pile up.
    void WriteModels(const std::string& bytes) const { std::ofstream(models_, std::ios::binary) << bytes; }

    // The name the camera list shows for the code, for a build of this company.
    std::string Name(const std::string& company, int code) const {
        return Table(company).Text(ToCameraModel(code), false, false, false);
    }
    // The table reads models_ when it is constructed, which is why Name builds a new one per call
    // after each WriteModels.
    ConformityModelTextForProducer Table(const std::string& company) const {
        return ConformityModelTextForProducer(Producer(Company(company)), models_);
    }

    TempDir temp_;
    std::string models_;
};

// Codes a vendor lacks show their bare number, except 4065, 4075 and 4085, which show UNKNOWN. An
// unlisted code such as 9999 is treated as 4020. Vendors match by name regardless of case, as the
// "QUORVANE" row shows.
TEST_F(ModelNames, BuiltInVendors) {
    struct Row {
        const char* company;
        int code;
        const char* name;
    };
    const Row rows[] = {
        {"Quorvane Velmira", 4020, "KR4020"},
        {"Quorvane Velmira", 4010, "KR4010"},
        {"Quorvane Velmira", 4150, "KR4150"},
        {"Quorvane Velmira", 4065, "UNKNOWN"},
        {"Quorvane Velmira", 9999, "KR4020"},
        {"QUORVANE", 4080, "KR4080"},
        {"Veskor Systems", 4060, "VSK-Q23-DN"},
        {"Veskor Systems", 4110, "VSK-Q21-H264"},
        {"Veskor Systems", 4080, "4080"},
        {"Tarnwell", 4010, "4010"},
        {"Tarnwell", 4030, "TRW-1700"},
        {"Tarnwell", 4140, "TRW-1800-H264"},
        {"Helm Security", 4080, "Q28D"},
        {"Helm Security", 4070, "Q28P"},
        {"Helmbrook", 4150, "Q25-H264"},
        {"Acme", 4060, "4060"},
        {"Acme", 4150, "4150"},
        {"Acme", 4065, "UNKNOWN"},
        {"Acme", 4075, "UNKNOWN"},
        {"Acme", 4085, "UNKNOWN"},
        {"", 4010, "4010"},
        // "helm" sorts before "veskor" and lacks 4110: its numeric name, not Veskor's.
        {"veskor and helm", 4110, "4110"},
        {"veskor and helm", 4010, "Q21"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Name(row.company, row.code), row.name) << row.company << " " << row.code;
}

// Asking for DN and AI together yields the DN name. A model with neither variant falls back to its
// plain name.
TEST_F(ModelNames, CategoryFlags) {
    const ConformityModelTextForProducer quorvane = Table("quorvane");
    EXPECT_EQ(quorvane.Text(cm4010, true, false, false), "KR4010-DN");
    EXPECT_EQ(quorvane.Text(cm4010, false, true, false), "KR4010-AI");
    EXPECT_EQ(quorvane.Text(cm4010, true, true, false), "KR4010-DN");
    EXPECT_EQ(quorvane.Text(cm4020, true, true, true), "KR4020");  // no DN or AI name: the plain one
    EXPECT_EQ(Table("helm").Text(cm4030, false, true, false), "Q22A");
}

// The lowercase key "acme" matches the company "Acme Cameras". Categories 0, 4 and 7 give plain
// rows, 1 gives the AI row and 2 the DN row. The all-zero record ends reading, so the 4130 record
// after it is never used. A full 28-byte name is read whole.
TEST_F(ModelNames, AModelsFileReplacesEveryBuiltInVendor) {
    WriteModels(Header("acme") + Record(4010, 0, "A-10") + Record(4030, 4, "A-30-C4") + Record(4040, 1, "A-40-AI") +
                Record(4050, 2, "A-50-DN") + Record(4060, 7, "A-60") + Record(4010, 0, "A-10b") +
                Record(9999, 0, "A-ANY") + Record(4110, 0, std::string(28, 'N')) + Record(0, 0, "") +
                Record(4130, 0, "after the end"));
    const ConformityModelTextForProducer acme = Table("Acme Cameras");
    const auto plain = [&](CAMERA_MODEL m) { return acme.Text(m, false, false, false); };
    EXPECT_EQ(plain(cm4010), "A-10b");    // the later record wins
    EXPECT_EQ(plain(cm4030), "A-30-C4");  // category 4 is also a plain row
    EXPECT_EQ(acme.Text(cm4030, false, false, true), "A-30-C4");
    EXPECT_EQ(plain(cm4040), "4040");  // AI and DN rows are not plain rows
    EXPECT_EQ(acme.Text(cm4040, false, true, false), "A-40-AI");
    EXPECT_EQ(plain(cm4050), "4050");
    EXPECT_EQ(acme.Text(cm4050, true, false, false), "A-50-DN");
    EXPECT_EQ(plain(cm4060), "A-60");
    EXPECT_EQ(plain(cm4020), "A-ANY");  // an unknown code counts as 4020
    EXPECT_EQ(plain(cm4110), std::string(28, 'N'));
    EXPECT_EQ(plain(cm4130), "4130");
    EXPECT_EQ(plain(cm4065), "UNKNOWN");
    // The built-in vendors are gone, named in the file or not.
    EXPECT_EQ(Name("Quorvane Velmira", 4020), "4020");
}

// A bad signature, a file shorter than a header, or an empty file is ignored, and the built-in
// names stay. A valid header whose key is empty, capitalised or has no records still removes the
// built-in names. A truncated last record is dropped while the records before it stay.
TEST_F(ModelNames, FilesThatAreIgnoredOrGiveNothing) {
    struct Row {
        const char* what;
        std::string bytes;
        const char* company;
        int code;
        const char* name;
    };
    const Row rows[] = {
        {"bad header", Header("quorvane", 'M', 'B') + Record(4020, 0, "X"), "quorvane", 4020, "KR4020"},
        {"one byte", "M", "quorvane", 4020, "KR4020"},
        {"empty", "", "quorvane", 4020, "KR4020"},
        {"header only", Header("quorvane"), "quorvane", 4020, "4020"},
        {"header only", Header("quorvane"), "quorvane", 4065, "UNKNOWN"},
        {"empty key", Header("") + Record(4020, 0, "X"), "quorvane", 4020, "4020"},
        {"key in capitals", Header("Acme") + Record(4020, 0, "X"), "Acme", 4020, "4020"},
        {"truncated record", Header("acme") + Record(4020, 0, "X") + Record(4030, 0, "Y").substr(0, 10), "acme", 4030,
         "4030"},
        {"truncated record", Header("acme") + Record(4020, 0, "X") + Record(4030, 0, "Y").substr(0, 10), "acme", 4020,
         "X"},
    };
    for (const Row& row : rows) {
        WriteModels(row.bytes);
        EXPECT_EQ(Name(row.company, row.code), row.name) << row.what;
    }
}

// ModelName and ModelNameOf use the build's own company and the installed Models.dat. The test is
// skipped when either would change the expected built-in names.
TEST_F(ModelNames, ABuiltInNameWithoutAModelsFile) {
    if (FileExists(GetCompanionInstallPath() + "Models.dat"))
        GTEST_SKIP() << "this machine has a Models.dat of its own";
    if (std::string(QB_COMPANY_NAME).find("Quorvane") == std::string::npos)
        GTEST_SKIP() << "built for another company";
    EXPECT_EQ(ModelName(4020), "KR4020");
    EXPECT_EQ(ModelName(4065), "UNKNOWN");
    EXPECT_EQ(ModelNameOf(cm4040, true, false, false), "KR4040-DN");
}

}  // namespace
