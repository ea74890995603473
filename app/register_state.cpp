/*
 * Saves the registers of each ticked camera to a text file and writes a loaded file back to one
 * camera, both inside RunCommand. Saving selects each page of the Existing table through the
 * page-select register, reads its registers with up to three tries an access, keeps them in
 * RegisterMap and writes one line a register. Loading fills RegisterMap from the file and sets
 * every register except the guard, command and after-guard ones. TntButton2Click appends
 * RegisterMap to registers.dat in the app-data folder.
 */
#include <filesystem>
#include <fstream>

#include "app/command_rules.h"
#include "app/main_window.h"
#include "foundation/exceptions.h"
#include "foundation/folders_and_numbers.h"
#include "network/network_errors.h"

namespace {

// Each page select or register read is tried this many times; only GIdException leads to another
// try, any other exception passes straight out.
constexpr int kTries = 3;
// Progress is shown and messages pumped once every 16 registers: a save of all seven pages (3 × 32
// + 4 × 256 = 1120 registers) updates 70 times.
constexpr uint32_t kProgressEvery = 16;
using camera_registers::kPageSelectRegister;

// The guard, the command and the register after the guard stay as the camera has them: a
// state file must never send a commit.
bool SkippedOnLoad(uint32_t reg) {
    return reg == camera_registers::kGuardRegister || reg == camera_registers::kAfterGuardRegister ||
           reg == camera_registers::kCommandRegister;
}

}  // namespace

TTntForm1::PageTable::PageTable() {
    for (uint32_t page = 0; page <= 2; ++page)
        emplace(page, std::make_pair(0u, 31u));
    for (uint32_t page = 3; page <= 6; ++page)
        emplace(page, std::make_pair(0u, 255u));
}

std::pair<uint32_t, uint32_t> TTntForm1::PageTable::Range(uint32_t page) const {
    const auto found = find(page);
    if (found == end())
        throw GException("page not found");
    return found->second;
}

void TTntForm1::Save1Click(TObject* /*Sender*/) { SaveStates(); }

void TTntForm1::Load1Click(TObject* /*Sender*/) { LoadState(); }

void TTntForm1::SaveStates() {
    RunCommand(command_rules::kStateFile, [&] {
        AddTypedInCamera();
        ForEachTickedCamera([this](const Camera&) { SaveCameraState(); });
        ShowState("completed", kShowBlue);
    });
}

void TTntForm1::LoadState() {
    RunCommand(command_rules::kStateFile, [&] {
        const std::string path = ChooseUpgradeFile();
        LoadStateFile(path);
        AddTypedInCamera();
        // The count is checked after the file is read, so with more than one ticked camera the
        // file still fills RegisterMap but nothing is written.
        if (CountChecked() > 1)
            throw Exception("only single camera for this operation");
        ForEachTickedCamera([this](const Camera&) { WriteCameraState(); });
        ShowState("completed", kShowBlue);
    });
}

void TTntForm1::SaveCameraState() {
    const std::string address = IpBytesToText(ReadIpFields());
    // The name is the address, "#", the timestamp text and ".dat"; being relative, it lands in the
    // current directory.
    const std::string name = address + "#" + StateTimestamp(clock_->Local()) + ".dat";
    std::ofstream out(name, std::ios::out | std::ios::trunc);
    if (!out.is_open())
        throw Exception("error creating file");
    client_.SetHost(address.c_str());

    // Every page is selected once before any register is read.
    uint64_t total = 0;
    for (const auto& entry : Existing) {
        SelectPageRetrying(entry.first);
        const auto [first, last] = Existing.Range(entry.first);
        // The range is inclusive at both ends, so page 0's 0..31 adds 32 to total, which sizes the
        // progress bar.
        total += last - first + 1;
    }

    uint64_t count = 0;
    for (const auto& entry : Existing) {
        const uint32_t page = entry.first;
        // The page is selected again before its registers are read, since the first pass left the
        // last page selected.
        SelectPageRetrying(page);
        const auto [first, last] = Existing.Range(page);
        for (uint32_t reg = first; reg <= last; ++reg) {
            const uint32_t value = ReadRegisterRetrying(reg);
            RegisterMap[page][reg] = value;
            out << command_rules::StateLine(page, reg, value) << '\n';
            ++count;
            if (count % kProgressEvery == 0) {
                SetProgress(command_rules::RoundedPercent(count, total));
                Repaint();
                ProcessMessages();
            }
        }
    }
    out.flush();
    // The stream state after flush also catches a failure on any earlier line, not only the last
    // one.
    if (!out)
        throw Exception("output file - bad state");
    SetProgress(100);
}

void TTntForm1::SelectPageRetrying(uint32_t page) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        try {
            client_.SetRegister(kPageSelectRegister, page);
            return;
        } catch (const GIdException&) {
        }
    }
    throw GException("failed accessing camera registers");
}

uint32_t TTntForm1::ReadRegisterRetrying(uint32_t reg) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        try {
            return client_.GetRegister(static_cast<uint8_t>(reg));
        } catch (const GIdException&) {
        }
    }
    throw GException("failed accessing camera registers");
}

std::string TTntForm1::StateTimestamp(const LocalTime& time) { return command_rules::StateTimestampText(time); }

void TTntForm1::LoadStateFile(const std::string& path) {
    RegisterMap.clear();
    std::error_code ignored;
    std::ifstream in(path);
    // A directory can open without an error, so it is rejected apart; the error_code keeps
    // is_directory from throwing.
    if (!in.is_open() || std::filesystem::is_directory(path, ignored))
        throw Exception("bad file");
    command_rules::ReadStateLines(in, RegisterMap);
}

void TTntForm1::WriteCameraState() {
    client_.SetHost(IpBytesToText(ReadIpFields()).c_str());
    uint64_t total = 0;
    for (const auto& entry : RegisterMap)
        total += entry.second.size();

    uint64_t count = 0;
    for (const auto& [page, values] : RegisterMap) {
        for (const auto& [reg, value] : values) {
            // The page is set for each register, skipped ones included, so each write goes to the
            // page it was read from.
            client_.SetPage(static_cast<int32_t>(page));
            if (!SkippedOnLoad(reg))
                client_.SetRegister(static_cast<uint8_t>(reg), value);
            ++count;
            if (count % kProgressEvery == 0) {
                SetProgress(command_rules::RoundedPercent(count, total));
                Repaint();
                ProcessMessages();
            }
        }
    }
    SetProgress(100);
}

void TTntForm1::TntButton2Click(TObject* /*Sender*/) {
    TntButton2.SetEnabled(false);
    ShowInfo("processing");
    const std::string path = ForceAppDataPath() + "registers.dat";
    // Opened to append: each click adds a new dump after the earlier ones.
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out.is_open()) {
        ShowError("Can't open file: " + path);
    } else {
        out << command_rules::RegisterDumpText(RegisterMap);
        out.flush();
        if (!out)
            ShowError("Unkown error");
        else
            ShowInfo("saved to file: " + path);
    }
    TntButton2.SetEnabled(true);
}

void TTntForm1::ClearClick(TObject* /*Sender*/) { Memo.Clear(); }
