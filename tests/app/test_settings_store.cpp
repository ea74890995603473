#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_errors.h"
#include "app/settings_store.h"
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
        "[MISC]\r\nlast_ip=1.2.3.4\r\n\r\n[a b]\r\n key = spaced value \r\nk=v=w\r\n\r\n[misc]\r\n\r\n",
        "[x]]\r\n;c=d\r\n[y]=z\r\n\r\n[\xc3\xa9t\xc3\xa9]\r\n\xff=\x01\x7f\r\n\r\n",
    };
    for (const std::string& file : files) {
        EXPECT_EQ(Resaved(file), file);
        Setup2 store;
        store.Load(path_);
        store.Save();
        EXPECT_EQ(ReadFile(path_), file) << "saving twice";
    }
    WriteFile(path_, files[2]);  // keys with blanks and "=" in a text
    Setup2 store;
    store.Open(path_);
    EXPECT_EQ(Text(store.Find("a b", " key ")), " spaced value ");
    EXPECT_EQ(Text(store.Find("a b", "k")), "v=w");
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
