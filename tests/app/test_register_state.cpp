// The register state commands and the register dump of the real window against an emulated camera.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QTimer>

#include "foundation/folders_and_numbers.h"
#include "tests/app/upgrade_support.h"
#include "tests/fakecam/fake_camera.h"

namespace {

using window_test::Heard;
using window_test::UpgradeWindowTest;

// Drives the window's register save, load and dump commands against an emulated camera on a
// loopback address, then compares what the camera logged, the files written, the status text and
// colour and the progress bar with what is expected. Before each test StateTest lists that camera
// as the target and fills its pages 0 to 6 with a distinct value per register, leaving out
// register 127. Writes, Count and Lines turn the camera's log and the written files into plain
// values to compare. Progress samples the bar while a command runs. A load reads the file that
// `chosen` names; nullopt there cancels it.
constexpr std::array<uint8_t, 6> kMacA = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kMacB = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
const std::string kSavedName = "127.0.0.2#2024-01-01@09-03.07.005.dat";

// Only the address is set; every other option keeps its default.
fakecam::CameraOptions At(const std::string& address) {
    fakecam::CameraOptions options;
    options.address = address;
    return options;
}

// A nonzero value for each register, so a register that was written can be told from one that was
// zeroed: the remainder is 0 to 65534, plus one. For example page 2, register 3 gives 515 * 97 =
// 49955, and 49956.
uint16_t Pattern(int page, int reg) { return static_cast<uint16_t>((page * 256 + reg) * 97 % 65535 + 1); }

// Each line of the file without its newline. A file that cannot be opened gives no lines, since
// getline fails at once.
std::vector<std::string> Lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The binary register writes the camera took: (register, value), page selects included.
std::vector<std::pair<int, int>> Writes(const fakecam::FakeCamera& camera) {
    // Only reg_set transfers with a three-byte payload count. The first byte is the register and
    // the next two are the value, high byte first: {127, 0, 3} becomes (127, 3).
    std::vector<std::pair<int, int>> writes;
    for (const auto& t : camera.Transfers())
        if (t.name == "reg_set" && t.payload.size() == 3)
            writes.emplace_back(t.payload[0], t.payload[1] << 8 | t.payload[2]);
    return writes;
}

std::size_t Count(const fakecam::FakeCamera& camera, const std::string& name) {
    std::size_t n = 0;
    for (const auto& t : camera.Transfers())
        n += t.name == name;
    return n;
}

class StateTest : public UpgradeWindowTest {
protected:
    void SetUp() override {
        UpgradeWindowTest::SetUp();
        UsePort(camera.Port());
        a = ListTarget("127.0.0.2", kMacA);
        // Register 127 is left alone because the camera takes a write there as a page select, and
        // a read of it gives back the page.
        for (int page = 0; page <= 6; ++page)
            for (int reg = 0; reg <= 255; ++reg)
                if (reg != 127)
                    camera.SetRegister(page, static_cast<uint8_t>(reg), Pattern(page, reg));
    }

    // The progress positions shown whenever the window pumps its messages, repeats left out, and the
    // position the command ends with.
    std::vector<int> Progress(const std::function<void()>& command) {
        // A QTimer with interval 0 fires each time the event loop runs, so `note` records the bar
        // whenever the command pumps messages. Setting 0 first keeps an earlier command's 100 out.
        // The last `note` after stopping catches an end position that no pump showed.
        std::vector<int> shown;
        const auto note = [&] {
            const int position = Form().ProgressBar.Position();
            if (shown.empty() || shown.back() != position)
                shown.push_back(position);
        };
        QTimer sampler;
        sampler.setInterval(0);
        QObject::connect(&sampler, &QTimer::timeout, note);
        sampler.start();
        Form().SetProgress(0);
        command();
        sampler.stop();
        note();
        return shown;
    }

    fakecam::FakeCamera camera{At("127.0.0.2")};
    const TTntForm1::Camera* a = nullptr;
};

TEST_F(StateTest, AFullSaveSelectsEveryPageTwiceAndReadsEveryRegisterOnce) {
    Form().Save1Click(nullptr);

    EXPECT_EQ(Status(), "completed");
    EXPECT_EQ(StatusColor(), kBlue);
    EXPECT_EQ(Form().ProgressBar.Position(), 100);
    EXPECT_EQ(Form().TntLabel1.Caption(), "camera 1 of 1");

    const auto writes = Writes(camera);
    // Fourteen selects, the pages 0 to 6 in turn and then again, as i % 7 checks.
    ASSERT_EQ(writes.size(), 14u);
    for (std::size_t i = 0; i < writes.size(); ++i)
        EXPECT_EQ(writes[i], std::make_pair(127, static_cast<int>(i % 7))) << i;
    // 1120 is 32 registers on each of pages 0 to 2 plus 256 on each of pages 3 to 6 (96 + 1024).
    // Each register is read once, with one reg_sset and one reg_get.
    EXPECT_EQ(Count(camera, "reg_sset"), 1120u);
    EXPECT_EQ(Count(camera, "reg_get"), 1120u);
    // Every page is selected once before any register is read.
    const auto transfers = camera.Transfers();
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(transfers[i].name, "reg_set");

    const auto lines = Lines(Dir() / kSavedName);
    ASSERT_EQ(lines.size(), 1120u);
    std::size_t at = 0;
    for (int page = 0; page <= 6; ++page)
        for (int reg = 0; reg <= (page < 3 ? 31 : 255); ++reg, ++at) {
            // Register 127 is read back as the page number, which is why its expected value is
            // `page`.
            const int value = reg == 127 ? page : Pattern(page, reg);
            EXPECT_EQ(lines[at], std::to_string(page) + ", " + std::to_string(reg) + ", " + std::to_string(value));
            EXPECT_EQ(Form().RegisterMap[page][reg], static_cast<uint32_t>(value));
        }
    EXPECT_EQ(Result(*a), "") << "the result column is not touched";
}

TEST_F(StateTest, ASavedFileLoadsBackWithoutTheCommitRegisters) {
    Form().Save1Click(nullptr);
    ASSERT_EQ(Status(), "completed");
    for (int page = 0; page <= 6; ++page)
        for (int reg = 0; reg <= 255; ++reg)
            if (reg != 127)
                camera.SetRegister(page, static_cast<uint8_t>(reg), 0);
    // The log is cleared so that Writes sees only what the load sends.
    camera.ClearLog();
    chosen = (Dir() / kSavedName).string();

    Form().Load1Click(nullptr);

    EXPECT_EQ(Status(), "completed");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].filter, "") << "a state file keeps the dialog's filter";
    // A page select before every one of the 1120 lines, and 1108 of them written: register 127 of
    // pages 3 to 6 among them, which the camera takes as one more page select.
    const auto writes = Writes(camera);
    // The 1108 writes are 1120 lines less 12: registers 112, 113 and 126 exist only on the four
    // pages 3 to 6.
    ASSERT_EQ(writes.size(), 1120u + 1108u);
    std::size_t at = 0;
    // The writes follow the map's own order: a select of the line's page, then the write itself
    // unless the register is one of the three skipped.
    for (const auto& [page, values] : Form().RegisterMap)
        for (const auto& [reg, value] : values) {
            ASSERT_LT(at, writes.size());
            EXPECT_EQ(writes[at++], std::make_pair(127, static_cast<int>(page)));
            if (reg == 112 || reg == 113 || reg == 126)
                continue;
            EXPECT_EQ(writes[at++], std::make_pair(static_cast<int>(reg), static_cast<int>(value)));
        }
    for (int page = 0; page <= 6; ++page)
        for (int reg = 0; reg <= (page < 3 ? 31 : 255); ++reg) {
            if (reg == 127)
                continue;
            const bool skipped = reg == 112 || reg == 113 || reg == 126;
            // A skipped register keeps the 0 set above, since the load never writes it.
            EXPECT_EQ(camera.Register(page, static_cast<uint8_t>(reg)), skipped ? 0 : Pattern(page, reg))
                << page << "/" << reg;
        }
    EXPECT_TRUE(camera.Commits().empty());
    EXPECT_EQ(Form().ProgressBar.Position(), 100);
    EXPECT_EQ(Form().TntLabel1.Caption(), "camera 1 of 1");
}

TEST_F(StateTest, ABadStateFileWritesNothing) {
    struct Case {
        std::string content;
        std::string status;
        std::size_t read;  // lines in the register map afterwards
    };
    const std::vector<Case> cases = {
        {"1, 2, 3\n1, 3, 4\n3; 10; 5\n", "Error: line corrupted: 3", 2},
        {"1, 2, 3\n\n", "Error: line corrupted: 2", 1},
        {"1, 2, 3\n3, 256, 1\n", "Error: line corrupted: 2", 1},
        {"1, 2, 3\n7, 1, 1\n", "Error: line corrupted: 2", 1},
        {std::string(255, '1') + "\n", "Error: line too big: 1", 0},
    };
    for (const Case& c : cases) {
        chosen = WriteFile("state.dat", c.content).string();
        Form().Load1Click(nullptr);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(StatusColor(), kRed);
        std::size_t entries = 0;
        for (const auto& page : Form().RegisterMap)
            entries += page.second.size();
        // The map keeps the lines read before the bad one.
        EXPECT_EQ(entries, c.read) << c.status;
    }
    chosen = (Dir() / "missing.dat").string();
    Form().Load1Click(nullptr);
    EXPECT_EQ(Status(), "Error: bad file");
    chosen = Dir().string();
    Form().Load1Click(nullptr);
    EXPECT_EQ(Status(), "Error: bad file") << "a folder";
    chosen = std::nullopt;
    Form().Load1Click(nullptr);
    EXPECT_EQ(Status(), "Error: canceled");
    // None of the bad files, the missing one, the folder or the cancel sent anything to the
    // camera.
    EXPECT_TRUE(camera.Transfers().empty());
}

TEST_F(StateTest, LoadGoesIntoOneCameraOnly) {
    List("127.0.0.3", kMacB);
    for (const auto& listed : Form().Cameras)
        Tick(listed);
    // Two cameras are ticked, with `a` as the target.
    Target(*a);
    chosen = (Dir() / "missing.dat").string();
    Form().Load1Click(nullptr);
    // With a missing file the error is about the file, not about the number of cameras.
    EXPECT_EQ(Status(), "Error: bad file") << "the file is read first";

    chosen = WriteFile("state.dat", "3, 10, 5\n").string();
    Form().Load1Click(nullptr);
    EXPECT_EQ(Status(), "Error: only single camera for this operation");
    // The refused load still filled the register map from the file.
    EXPECT_EQ(Form().RegisterMap.at(3).at(10), 5u);

    // With no camera ticked the load completes and nothing is sent.
    for (const auto& listed : Form().Cameras)
        listed.Row->SetChecked(false);
    Form().Load1Click(nullptr);
    EXPECT_EQ(Status(), "completed") << "also with nothing to write";
    EXPECT_TRUE(camera.Transfers().empty());
}

TEST_F(StateTest, ALoadStopsAtTheFirstRefusedValue) {
    chosen = WriteFile("state.dat", "2, 1, 11\n2, 2, 70000\n2, 3, 33\n").string();
    Form().Load1Click(nullptr);
    // 70000 is refused. The earlier line was already written, and the line after it never is.
    EXPECT_EQ(Status(), "Error: register value must be less then 65536");
    EXPECT_EQ(camera.Register(2, 1), 11);
    EXPECT_EQ(camera.Register(2, 3), Pattern(2, 3));
}

TEST_F(StateTest, ACameraThatStopsAnsweringEndsTheSaveWithTheLinesReadSoFar) {
    // The first 40 reg_get requests pass and the ones after them are dropped, so the file holds 40
    // lines.
    camera.AddFault(
        fakecam::FaultRule::Drop(fakecam::PacketKind::kRequest, fakecam::Direction::kIn).For("reg_get").Skip(40));
    Form().Save1Click(nullptr);
    EXPECT_EQ(Status(), "Error: failed accessing camera registers");
    EXPECT_EQ(Lines(Dir() / kSavedName).size(), 40u);
}

// Each page select and each register read is tried at most three times, and only a network error
// (here the camera's TFTP error, which costs no waiting) leads to another try.
TEST_F(StateTest, PageSelectsAndReadsAreTriedThreeTimes) {
    // The requests one failed access of the camera client sends.
    KR4020Client& client = Form().CameraClient();
    client.SetHost("127.0.0.2");
    const auto refused = [](const std::string& name) {
        return fakecam::FaultRule::Error(fakecam::PacketKind::kAny, 0, "busy").For(name);
    };
    const auto dropAll = [&](const std::string& name) {
        camera.ClearFaults();
        camera.ClearLog();
        camera.AddFault(refused(name));
    };
    dropAll("reg_set");
    EXPECT_ANY_THROW(client.SetRegister(127, 0));
    const std::size_t perSelect = Heard(camera, "reg_set");
    dropAll("reg_get");
    EXPECT_ANY_THROW(client.GetRegister(0));
    const std::size_t perRead = Heard(camera, "reg_get");
    ASSERT_GE(perSelect, 1u);
    ASSERT_GE(perRead, 1u);
    camera.ClearFaults();

    struct Case {
        std::string name;   // the request that fails
        std::size_t tries;  // failed tries, from its first one on
        std::size_t perTry;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"reg_set", 2, perSelect, "completed"},
        {"reg_set", 3, perSelect, "Error: failed accessing camera registers"},
        {"reg_get", 2, perRead, "completed"},
        {"reg_get", 3, perRead, "Error: failed accessing camera registers"},
    };
    for (const Case& c : cases) {
        camera.ClearFaults();
        camera.ClearLog();
        std::filesystem::remove(Dir() / kSavedName);
        // The fault fires for tries * perTry requests. With two tries the third one succeeds; with
        // three every try fails.
        camera.AddFault(refused(c.name).Times(static_cast<uint32_t>(c.tries * c.perTry)));
        Form().Save1Click(nullptr);
        EXPECT_EQ(Status(), c.status) << c.name << " failing " << c.tries << " times";
        if (c.tries == 3) {
            EXPECT_EQ(Heard(camera, c.name), 3 * c.perTry) << c.name << ": no fourth try";
            // The file was removed above, and a failed save leaves it absent or empty.
            EXPECT_TRUE(Lines(Dir() / kSavedName).empty());
        } else {
            EXPECT_EQ(Lines(Dir() / kSavedName).size(), 1120u) << c.name;
        }
    }

    // A camera client error that is not a network error is not tried again.
    camera.ClearFaults();
    camera.ClearLog();
    // A one-byte data reply is a client error, not a network error, so the read is sent only once.
    camera.AddFault(fakecam::FaultRule::Reply(fakecam::PacketKind::kData, {0x01}).For("reg_get"));
    Form().Save1Click(nullptr);
    EXPECT_EQ(Status(), "Error: last packet is too short!");
    EXPECT_EQ(Heard(camera, "reg_get"), 1u);
}

// count x 100 / total to the nearest whole number, halves up, after every 16 registers; 100 at the end.
TEST_F(StateTest, SaveAndLoadShowTheirProgressEverySixteenRegisters) {
    // A save reads 1120 registers: 16 of them are 10/7 of a percent, so every seven steps add 10.
    // clang-format off
    const std::vector<int> save = {
        1,  3,  4,  6,  7,  9,  10,
        11, 13, 14, 16, 17, 19, 20,
        21, 23, 24, 26, 27, 29, 30,
        31, 33, 34, 36, 37, 39, 40,
        41, 43, 44, 46, 47, 49, 50,
        51, 53, 54, 56, 57, 59, 60,
        61, 63, 64, 66, 67, 69, 70,
        71, 73, 74, 76, 77, 79, 80,
        81, 83, 84, 86, 87, 89, 90,
        91, 93, 94, 96, 97, 99, 100,
    };
    // clang-format on
    const std::vector<int> shown = Progress([this] { Form().Save1Click(nullptr); });
    ASSERT_EQ(Status(), "completed");
    EXPECT_EQ(shown, save);

    // Load: the lines of the file are the whole, skipped registers included.
    const auto file = [](int lines) {
        // Pages 3 and up, registers 60 to 123, so registers 112 and 113 fall among the lines and
        // still count toward the whole.
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += std::to_string(3 + i / 64) + ", " + std::to_string(i % 64 + 60) + ", " + std::to_string(i) + "\n";
        return text;
    };
    struct Case {
        int lines;
        std::vector<int> progress;
    };
    // With 128 lines each group of 16 is 12.5 percent, and 37.5 rounds up to 38. With 40 lines the
    // groups are 16 and 32 lines, or 40 and 80 percent. Fifteen lines never fill a group, so only
    // the final 100 shows.
    const std::vector<Case> cases = {
        {128, {13, 25, 38, 50, 63, 75, 88, 100}},
        {40, {40, 80, 100}},
        {15, {100}},
    };
    for (const Case& c : cases) {
        chosen = WriteFile("state.dat", file(c.lines)).string();
        EXPECT_EQ(Progress([this] { Form().Load1Click(nullptr); }), c.progress) << c.lines << " lines";
        EXPECT_EQ(Status(), "completed");
    }
}

TEST_F(StateTest, AStateFileThatCannotBeCreatedLeavesTheCameraAlone) {
    // A folder under the save name makes creating the file fail. No transfer at all shows the file
    // is created before the camera is asked.
    std::filesystem::create_directory(Dir() / kSavedName);
    Form().Save1Click(nullptr);
    EXPECT_EQ(Status(), "Error: error creating file");
    EXPECT_TRUE(camera.Transfers().empty());
}

TEST_F(StateTest, TheRegisterDumpIsAppendedToTheDataFolder) {
    Form().RegisterMap = {{0, {{1, 2}}}, {3, {{112, 7}}}};
    const std::string path = ForceAppDataPath() + "registers.dat";
    Form().TntButton2.Click();
    EXPECT_EQ(Status(), "saved to file: " + path);
    EXPECT_EQ(StatusColor(), kBlue);
    // The second click appends a dump of an empty map, which is only its end marker.
    Form().RegisterMap = {};
    Form().TntButton2.Click();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "PAGE: 0\n\n1: 2\nPAGE: 3\n\n112: 7\nend of file\n\nend of file\n\n");
    EXPECT_TRUE(Form().TntButton2.Enabled());

    // Clear empties the memo.
    Form().Memo.Add("x");
    Form().Clear.Click();
    EXPECT_TRUE(Form().Memo.Lines().empty());
}

}  // namespace
