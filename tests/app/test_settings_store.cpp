#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_errors.h"
#include "app/settings_store.h"
#include "tests/support/bytes_read.h"
#include "tests/support/capabilities.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Text(const Setup2::Value* value) { return value ? std::string(value->begin(), value->end()) : "<none>"; }

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override { path_ = (dir_ / "Quillbeam.ini").string(); }

    // What Save writes for a store loaded from the given file text.
    std::string Resaved(const std::string& text) {
        WriteFile(path_, text);
        Setup2 store;
        store.Load(path_);
        store.Save();
        return ReadFile(path_);
    }

    TempDir temp_;
    const fs::path& dir_ = temp_.Path();
    std::string path_;
};

TEST_F(SettingsStore, TheFileTextOfOneKey) {
    Setup2 store;
    EXPECT_THROW(store.Open(path_), ESETException);
    store.Load(path_);
    EXPECT_EQ(store.GetOrPut("misc", "last_ip", "192.168.1.10", false), "192.168.1.10");
    store.Save();
    EXPECT_EQ(ReadFile(path_), "[misc]\r\nlast_ip=192.168.1.10\r\n\r\n");
}

TEST_F(SettingsStore, AMissingFileIsReportedWithItsPath) {
    Setup2 store;
    try {
        store.Open(path_);
        FAIL() << "no exception";
    } catch (const ESETException& e) {
        EXPECT_EQ(e.Message(), path_ + " - not found");
        EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_FALSE(fs::exists(path_));
    // Bound all the same: the first save makes the file.
    store.Load(path_);
    EXPECT_EQ(store.Find("misc", "last_ip"), nullptr);
    store.GetOrPut("misc", "last_ip", "10.1.1.1", true);
    store.Save();
    EXPECT_EQ(ReadFile(path_), "[misc]\r\nlast_ip=10.1.1.1\r\n\r\n");
}

TEST_F(SettingsStore, ByteOrderEmptyTextsAndEmptySections) {
    EXPECT_EQ(Resaved("[misc]\r\nabc=3\r\nab=2\r\na=1\r\nB=0\r\nempty=\r\n"
                      "[Main]\r\nx=y\r\n[none]\r\nonly=\r\n"),
              "[Main]\r\nx=y\r\n\r\n"
              "[misc]\r\nB=0\r\na=1\r\nab=2\r\nabc=3\r\n\r\n"
              "[none]\r\n\r\n");
    EXPECT_EQ(Resaved(""), "");
}

TEST_F(SettingsStore, EverySavedFileReadsBackTheSame) {
    const std::string files[] = {
        "",
        "[misc]\r\nlast_ip=192.168.1.10\r\n\r\n",
        "[MISC]\r\nlast_ip=1.2.3.4\r\n\r\n[a b]\r\nk=v=w\r\nkey=spaced  value\r\n\r\n[misc2]\r\n\r\n",
        "[x]]\r\n;c=d\r\n[y]=z\r\n\r\n[\xc3\xa9t\xc3\xa9]\r\n\xff=\x01\x7f\r\n\r\n",
        "[MISC]\r\nLAST_IP=1.1.1.1\r\nlast_ip=2.2.2.2\r\n\r\n[Misc]\r\n\r\n[misc]\r\nLast_Ip=3.3.3.3\r\n\r\n",
    };
    for (const std::string& file : files) {
        EXPECT_EQ(Resaved(file), file);
        Setup2 store;
        store.Load(path_);
        store.Save();
        EXPECT_EQ(ReadFile(path_), file) << "saving twice";
    }
    WriteFile(path_, files[2]);  // blanks inside names and texts, and "=" in a text
    Setup2 store;
    store.Open(path_);
    EXPECT_EQ(Text(store.Find("a b", "key")), "spaced  value");
    EXPECT_EQ(Text(store.Find("a b", "k")), "v=w");
}

// The file as the program meets it: read at the start, "last_ip" written at the exit and saved,
// then read again at the next start. Blanks around names and texts are dropped; names keep their
// case, so every file the save writes reads back with the same names and texts.
TEST_F(SettingsStore, TheSavedAddressIsReadAtTheNextStart) {
    struct Case {
        const char* file;
        const char* atStart;  // what the start-up reads for "last_ip" in "misc"
        const char* saved;    // after the exit wrote 10.0.0.77 there
    };
    // clang-format off
    const Case cases[] = {
        {"[misc]\r\nlast_ip = 10.1.2.3\r\n", "10.1.2.3", "[misc]\r\nlast_ip=10.0.0.77\r\n\r\n"},
        {"  [ misc ]\t\r\n\tlast_ip\t=  10.1.2.3 \t\r\n", "10.1.2.3", "[misc]\r\nlast_ip=10.0.0.77\r\n\r\n"},
        {"[misc]\nlast_ip=10.1.2.3 \nother = a  b \n", "10.1.2.3", "[misc]\r\nlast_ip=10.0.0.77\r\nother=a  b\r\n\r\n"},
        {"[misc]\r\nlast_ip = \t\r\n", "", "[misc]\r\nlast_ip=10.0.0.77\r\n\r\n"},
        // A key written twice keeps its first text; in other capitals it is another key.
        {"[misc]\r\nlast_ip=1.1.1.1\r\nLAST_IP=2.2.2.2\r\nlast_ip = 3.3.3.3\r\n", "1.1.1.1",
         "[misc]\r\nLAST_IP=2.2.2.2\r\nlast_ip=10.0.0.77\r\n\r\n"},
        // A section written twice is one; in other capitals it is another section.
        {"[misc]\r\nlast_ip=1.1.1.1\r\n[other]\r\nk=v\r\n[misc]\r\nlast_ip=2.2.2.2\r\nz=1\r\n", "1.1.1.1",
         "[misc]\r\nlast_ip=10.0.0.77\r\nz=1\r\n\r\n[other]\r\nk=v\r\n\r\n"},
        {"[misc]\r\nlast_ip=1.1.1.1\r\n[Misc]\r\nLast_Ip=2.2.2.2\r\nx=y\r\n", "1.1.1.1",
         "[Misc]\r\nLast_Ip=2.2.2.2\r\nx=y\r\n\r\n[misc]\r\nlast_ip=10.0.0.77\r\n\r\n"},
        // Only the capitals: the save adds "misc" beside it.
        {"[MISC]\r\nlast_ip=1.1.1.1\r\n", "192.168.1.10",
         "[MISC]\r\nlast_ip=1.1.1.1\r\n\r\n[misc]\r\nlast_ip=10.0.0.77\r\n\r\n"},
        // Both, each with its own text.
        {"[MISC]\r\nlast_ip=10.0.0.5\r\n\r\n[misc]\r\nlast_ip=192.168.1.20\r\n\r\n", "192.168.1.20",
         "[MISC]\r\nlast_ip=10.0.0.5\r\n\r\n[misc]\r\nlast_ip=10.0.0.77\r\n\r\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(path_, c.file);
        {
            Setup2 start;
            start.Open(path_);
            EXPECT_EQ(start.GetOrPut("misc", "last_ip", "192.168.1.10", false), c.atStart);
            start.GetOrPut("misc", "last_ip", "10.0.0.77", true);
            start.Save();
        }
        EXPECT_EQ(ReadFile(path_), c.saved);
        Setup2 next;
        next.Open(path_);
        EXPECT_EQ(next.GetOrPut("misc", "last_ip", "192.168.1.10", false), "10.0.0.77");
        next.Save();
        EXPECT_EQ(ReadFile(path_), c.saved) << "read back with other names or texts";
    }
}

// Start-up reads the file once, however many keys it holds or whatever it holds.
TEST_F(SettingsStore, TheStartUpReadsTheFileOnce) {
    if (BytesRead() < 0)
        GTEST_SKIP() << "/proc/self/io does not count the bytes read here";
    std::string keys = "[misc]\r\n";
    for (int k = 0; k < 20000; ++k)
        keys += "key" + std::to_string(k) + " = value " + std::to_string(k) + "\r\n";
    keys += "last_ip = 10.1.2.3\r\n";
    // Random bytes of any value, and of the few that make up sections and keys.
    std::string junk(1 << 20, '\0');
    std::string pieces(1 << 20, '\0');
    const std::string alphabet = "[]=ab \t\r\n\n";
    uint32_t state = 21;
    for (std::size_t i = 0; i < junk.size(); ++i) {
        state = state * 1103515245 + 12345;
        junk[i] = static_cast<char>(state >> 16);
        pieces[i] = alphabet[(state >> 16) % alphabet.size()];
    }
    for (const std::string* file : {&keys, &junk, &pieces}) {
        WriteFile(path_, *file);
        Setup2 store;
        const long long before = BytesRead();
        store.Open(path_);
        const long long read = BytesRead() - before;
        EXPECT_GE(read, static_cast<long long>(file->size()));
        EXPECT_LT(read, 2 * static_cast<long long>(file->size()));
        if (file == &keys) {
            EXPECT_EQ(Text(store.Find("misc", "last_ip")), "10.1.2.3");
            EXPECT_EQ(Text(store.Find("misc", "key19999")), "value 19999");
        }
    }
}

TEST_F(SettingsStore, NamesAreCaseSensitive) {
    WriteFile(path_, "[MISC]\r\nlast_ip=1.2.3.4\r\n");
    Setup2 store;
    store.Open(path_);
    EXPECT_EQ(store.Find("misc", "last_ip"), nullptr);
    EXPECT_EQ(Text(store.Find("MISC", "last_ip")), "1.2.3.4");
    EXPECT_EQ(store.Find("MISC", "LAST_IP"), nullptr);
    EXPECT_EQ(store.GetOrPut("misc", "last_ip", "192.168.1.10", false), "192.168.1.10");
    store.Save();
    EXPECT_EQ(ReadFile(path_), "[MISC]\r\nlast_ip=1.2.3.4\r\n\r\n[misc]\r\nlast_ip=192.168.1.10\r\n\r\n");
    // Each section keeps its own text at the next read.
    Setup2 next;
    next.Open(path_);
    EXPECT_EQ(Text(next.Find("MISC", "last_ip")), "1.2.3.4");
    EXPECT_EQ(Text(next.Find("misc", "last_ip")), "192.168.1.10");
    EXPECT_EQ(next.Find("Misc", "last_ip"), nullptr);
}

TEST_F(SettingsStore, FilesWithLineFeedsOnlyRead) {
    WriteFile(path_, "[misc]\nlast_ip=10.0.0.5\n\n[other]\nk=v");
    Setup2 store;
    store.Open(path_);
    EXPECT_EQ(store.GetOrPut("misc", "last_ip", "192.168.1.10", false), "10.0.0.5");
    EXPECT_EQ(Text(store.Find("other", "k")), "v");
    store.Save();
    EXPECT_EQ(ReadFile(path_), "[misc]\r\nlast_ip=10.0.0.5\r\n\r\n[other]\r\nk=v\r\n\r\n");
}

TEST_F(SettingsStore, ReadingAndWritingKeys) {
    WriteFile(path_, "[misc]\r\nlast_ip=10.0.0.5\r\n");
    Setup2 store;
    store.Open(path_);
    Setup2::Value& value = store.GetOrPut("misc", "last_ip", "192.168.1.10", false);
    EXPECT_EQ(value, "10.0.0.5");
    EXPECT_EQ(store.Find("nosection", "last_ip"), nullptr);
    EXPECT_EQ(store.Find("misc", "nokey"), nullptr);
    store.GetOrPut("misc", "last_ip", "10.0.0.6", true);
    EXPECT_EQ(value, "10.0.0.6");  // the same stored value
    store.Save();
    EXPECT_EQ(ReadFile(path_), "[misc]\r\nlast_ip=10.0.0.6\r\n\r\n");  // Find made no section
}

TEST_F(SettingsStore, AFailedSaveKeepsTheOldFileWhole) {
    const std::string old = "[misc]\r\nlast_ip=10.0.0.5\r\n\r\n";
    WriteFile(path_, old);
    Setup2 store;
    store.Open(path_);
    store.GetOrPut("misc", "last_ip", "10.9.9.9", true);
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    {
        // Root writes anywhere; without these it meets the folder's permissions like anyone.
        WithoutCapabilities drop({CAP_DAC_OVERRIDE, CAP_FOWNER});
        try {
            store.Save();
            FAIL() << "saved into a read-only folder";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.Message(), "init not opened");
        }
    }
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(path_), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a file was left behind";
    // The store is unchanged and the next save that can write does.
    store.Save();
    EXPECT_EQ(ReadFile(path_), "[misc]\r\nlast_ip=10.9.9.9\r\n\r\n");
}

TEST_F(SettingsStore, AReadOnlyFileIsNotReplaced) {
    const std::string old = "[misc]\r\nlast_ip=10.0.0.5\r\n\r\n";
    WriteFile(path_, old);
    fs::permissions(path_, fs::perms::owner_read);
    Setup2 store;
    store.Open(path_);
    store.GetOrPut("misc", "last_ip", "10.9.9.9", true);
    {
        WithoutCapabilities drop({CAP_DAC_OVERRIDE, CAP_FOWNER});
        EXPECT_THROW(store.Save(), EIniFileException);
    }
    EXPECT_EQ(ReadFile(path_), old);
}

TEST_F(SettingsStore, SavingBeforeLoadingFails) {
    Setup2 store;
    store.GetOrPut("misc", "last_ip", "1.2.3.4", false);
    EXPECT_THROW(store.Save(), EIniFileException);
}

TEST_F(SettingsStore, AnUnreadableFileIsAnError) {
    fs::create_directory(path_);  // a folder where the file should be
    Setup2 store;
    EXPECT_THROW(store.Load(path_), EIniFileException);
}

}  // namespace
