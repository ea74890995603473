#include <cstdlib>
#include <iostream>
#include <string>

#include "app/command_line.h"
#include "app/main_window.h"
#include "app/version_window.h"
#include "app/warning_window.h"
#include "platform/classlib/sysutils.h"
#include "platform/netadmin/capabilities.h"
#include "platform/ui/forms.h"

int WinMain(int argc, char** argv) {
    try {
        TApplication application(argc, argv);
        try {
            application.Initialize();
            // SIGTERM, SIGINT and SIGHUP close the window the normal way, so that the settings are
            // saved and the extra adapter addresses removed.
            application.WatchTerminateSignals();
            TntForm1 = &application.CreateForm<TTntForm1>();
            TntForm2 = &application.CreateForm<TTntForm2>();
            FormVersion = &application.CreateForm<TFormVersion>();
            application.Run();
        } catch (const Exception& e) {
            application.ShowException(e.Message());
        } catch (...) {
            application.ShowException("");
        }
        application.DestroyForms();
        TntForm1 = nullptr;
        TntForm2 = nullptr;
        FormVersion = nullptr;
    } catch (...) {
        // Without an application object there is no box to show the failure in.
    }
    return 0;
}

namespace {

// Qt found no window system after all (an unknown platform, a display that does not answer): one
// line instead of its abort.
[[noreturn]] void DisplayFailed(const std::string& reason) {
    std::cerr << CannotOpenTheDisplay(reason) << std::endl;
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // The window holds no right while the toolkit loads its plugins, themes and fonts; changes of
    // the network go through quillbeam-netadmin, which gets its own.
    if (!netadmin::DropAllCapabilities()) {
        std::cerr << "quillbeam: cannot drop its capabilities\n";
        return 1;
    }
    if (const auto code = RunCommandLineOption(argc, argv, std::cout, std::cerr))
        return *code;
    SetStartFailureHandler(DisplayFailed);
    return WinMain(argc, argv);
}
