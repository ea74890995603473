// fakecam: the camera emulator as a program, for network namespaces. Serves until SIGTERM or SIGINT.
// Prints "fakecam ready ADDRESS:PORT" once it listens, so that a starter knows when to probe, and
// when it ends the firmware words, commits and hardware images it received.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "tests/fakecam/fake_camera.h"

namespace {

// Printed to stdout by --help, and to stderr by Fail followed by the preset names.
const char* const kUsage =
    "usage: fakecam [--address A] [--port P] [--mac XX:XX:XX:XX:XX:XX] [--model PRESET]\n"
    "               [--report-ip A] [--other-address A] [--text answer|error|silent] [--service-port]\n"
    "  --address A        listen on A (default 0.0.0.0, which also hears broadcasts)\n"
    "  --port P           UDP port (default 69; 0 picks a free one)\n"
    "  --mac M            MAC address in the discovery reply\n"
    "  --model PRESET     model preset: a model code or one of the names below (default 4020)\n"
    "  --report-ip A      IPv4 in the discovery reply (default: where the probe arrived)\n"
    "  --other-address A  source address of faults that answer from another address\n"
    "  --text MODE        answer, refuse (error) or ignore (silent) the text register commands\n"
    "  --service-port     answer transfers from the service port instead of a port each\n";

// Each part takes one or two hex digits, and the separators are runs of ':' or '-'. The trailing
// %c catches leftovers: "02:00:5e:10:00:01" yields 6, while "02:00:5e:10:00:01x" yields 7 and is
// refused.
std::optional<fakecam::Mac> ParseMac(const std::string& text) {
    fakecam::Mac mac{};
    unsigned parts[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x%*[:-]%2x%*[:-]%2x%*[:-]%2x%*[:-]%2x%*[:-]%2x%c", &parts[0], &parts[1], &parts[2],
                    &parts[3], &parts[4], &parts[5], &tail) != 6)
        return std::nullopt;
    for (int i = 0; i < 6; ++i)
        mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i]);
    return mac;
}

std::optional<std::uint16_t> ParsePort(const std::string& text) {
    // Digits only and at most five of them, so stoul cannot throw; "0" asks for a free port and
    // "65536" fails below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// What the camera was given, for a starter that cannot ask it in-process.
void PrintReceived(const fakecam::FakeCamera& camera, std::ostream& out) {
    // Count and words come from separate calls; the camera is already stopped, so they agree.
    out << "fakecam firmware words " << camera.FirmwareWords().size() << ':' << std::hex;
    for (const std::uint16_t word : camera.FirmwareWords())
        out << ' ' << word;
    // Back to decimal, so the commit and image lines print decimal numbers.
    out << std::dec << '\n';
    for (const fakecam::CommitRecord& commit : camera.Commits())
        out << "fakecam commit " << commit.command << " guard " << commit.guard
            << (commit.accepted ? " accepted" : " refused") << '\n';
    // endl flushes, so a starter reading a pipe sees the lines before the program exits.
    out << "fakecam hardware images " << camera.HardwareImages().size() << std::endl;
}

// Exit code 2 marks a usage error, apart from 1 for a runtime failure and 0 for success.
int Fail(const std::string& message) {
    std::cerr << "fakecam: " << message << "\n" << kUsage << "presets:";
    for (const auto& name : fakecam::PresetNames())
        std::cerr << ' ' << name;
    std::cerr << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fakecam::CameraOptions options;
    // Unlike the CameraOptions defaults of loopback and a free port, the program listens on every
    // interface on port 69.
    options.address = "0.0.0.0";
    options.port = 69;
    // Set only by --text; it then overrides the camera's text mode right after construction.
    std::optional<fakecam::TextCommands> text;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // The only option without a value.
        if (option == "--service-port") {
            options.answerFromServicePort = true;
            continue;
        }
        // Every other option, unknown ones included, takes the next argument, so an unknown option
        // given last reports a missing value.
        if (i + 1 >= argc)
            return Fail("missing value for " + option);
        const std::string value = argv[++i];
        if (option == "--address") {
            options.address = value;
        } else if (option == "--port") {
            auto port = ParsePort(value);
            if (!port)
                return Fail("bad port: " + value);
            options.port = *port;
        } else if (option == "--mac") {
            auto mac = ParseMac(value);
            if (!mac)
                return Fail("bad MAC address: " + value);
            options.mac = *mac;
        } else if (option == "--model") {
            // The name is not checked here.
            options.preset = value;
        } else if (option == "--report-ip") {
            options.reportedAddress = value;
        } else if (option == "--other-address") {
            options.otherAddress = value;
        } else if (option == "--text") {
            if (value == "answer")
                text = fakecam::TextCommands::kAnswer;
            else if (value == "error")
                text = fakecam::TextCommands::kError;
            else if (value == "silent")
                text = fakecam::TextCommands::kSilent;
            else
                return Fail("bad text mode: " + value);
        } else {
            return Fail("unknown option " + option);
        }
    }

    // The serving thread inherits the mask, so the signals reach sigwait below only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // The constructor binds and starts serving; a failure lands in the catch below with exit
        // code 1.
        fakecam::FakeCamera camera(options);
        if (text)
            camera.SetTextCommands(*text);
        // Printed only once the socket is bound, and Port gives the real port when 0 was asked
        // for.
        std::cout << "fakecam ready " << camera.Address() << ':' << camera.Port() << std::endl;
        int signal = 0;
        // Blocks until SIGTERM or SIGINT; which one arrived is not used.
        sigwait(&stopSignals, &signal);
        // Serving ends before the report, so the printed records are final.
        camera.Stop();
        PrintReceived(camera, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "fakecam: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
