/*
 * Builds and runs the main window of the camera tool. The constructor chains the network-admin
 * client into its address helper and the extra-address list, hands discovery a socket source,
 * installs the stream buffer functions, then lays out every control and binds each control event
 * to a member handler. On creation the settings file is opened and the last used address is put
 * into the four address fields; on destruction the fields are read back and stored. The status
 * line, progress bar and warning window are driven through small helpers, and closing goes through
 * a busy gate, a question and a signal path that share the Closing and asking_ flags.
 */
#include "app/main_window.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "app/app_errors.h"
#include "app/program_icon.h"
#include "app/version_window.h"
#include "app/warning_window.h"
#include "foundation/folders_and_numbers.h"
#include "foundation/memory_stream.h"
#include "network/http_client.h"
#include "platform/classlib/sysutils.h"
#include "platform/version/version.h"

// The program entry sets these right after creating each window and sets them back to null after
// the windows are destroyed, so ShowWarning and About1Click check them for null before use.
TTntForm1* TntForm1 = nullptr;
TTntForm2* TntForm2 = nullptr;
TFormVersion* FormVersion = nullptr;
const TTntForm1::Camera* CurrentCamera = nullptr;

namespace {

// The address the fields fall back to when the stored address has a part outside 0-255.
constexpr const char* kDefaultIp = "192.168.1.10";
// TColor keeps red in the low byte and blue in the high byte, so 16711680 (0xFF0000) is full blue
// and 255 full red.
constexpr TColor kStateBlue = 16711680;
constexpr TColor kStateRed = 255;

// The program file's name without folder and extension.
std::string ProgramName() {
    std::string name = GetModuleFileName();
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    // Requiring dot > 0 keeps a name that starts with its only dot whole; for example
    // "/opt/tool/quill.bin" becomes "quill.bin" after the slash step and then "quill".
    if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

// Encodes each wide character as one code point into 1 to 4 bytes. For example 0xE9 is below
// 0x800, so it gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string ToUtf8(const std::wstring& text) {
    std::string result;
    for (const wchar_t wide : text) {
        const auto c = static_cast<uint32_t>(wide);
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

}  // namespace

// Members are built in the header's declaration order, not in the order written here. netAdmin_ is
// declared before netAdminIpHelper_ and phantomIps_, so each of them is given an object that
// already exists. The menu items are references returned by Add, so their parents must exist
// before them.
TTntForm1::TTntForm1()
    : client_(1),
      netAdminIpHelper_(netAdmin_),
      phantomIps_(netAdminIpHelper_),
      clock_(&DefaultClock()),
      MainMenu1(*this),
      Options1(MainMenu1.Add("Options")),
      Findcameras1(Options1.Add("Find cameras")),
      Upgrade1(Options1.Add("Upgrade")),
      Firmware1(Upgrade1.Add("Firmware")),
      Hardware1(Upgrade1.Add("Hardware")),
      State1(Options1.Add("State")),
      Save1(State1.Add("Save")),
      Load1(State1.Add("Load")),
      Help1(MainMenu1.Add("Help")),
      About1(Help1.Add("About")),
      Panel3(*this),
      StateLabel(Panel3),
      TntPanel1(Panel3),
      TntGroupBox1(TntPanel1),
      Edit1(TntGroupBox1),
      Edit2(TntGroupBox1),
      Edit3(TntGroupBox1),
      Edit4(TntGroupBox1),
      ProgressPanel(TntPanel1),
      ProgressLabel(ProgressPanel),
      ProgressValueLabel(ProgressPanel),
      ProgressLabelps(ProgressPanel),
      ProgressBar(ProgressPanel),
      TntLabel1(Panel3),
      Label1(Panel3),
      TntListView1(Panel3),
      Panel1(Panel3),
      TntButton4(Panel1),
      Button1(Panel1),
      Button4(Panel1),
      TntButton3(Panel1),
      Button5(*this),
      TntGroupBox2(*this),
      Memo(TntGroupBox2),
      Clear(TntGroupBox2),
      TntButton2(TntGroupBox2),
      TntComboBox1(TntGroupBox2),
      Panel2(*this),
      Button2(Panel2),
      Button3(Panel2) {
    http_ = CreateHttpClient();
    // The allocate and free functions are a pair: buffers come from new[] in one and go back
    // through delete[] in the other.
    SetExternalAllocateFunc(AllocateStreamBuffer);
    // The receive buffer for a burst of thousands of replies takes the right the window does not hold.
    // The notice shows as the search starts, before any text of its own.
    discovery_.SetSocketSource([this] {
        // Runs when discovery asks for its socket. The netadmin client supplies it, and any notice
        // it has left goes to the status line in red.
        const int32_t socket = netAdmin_.DiscoverySocket();
        ShowNetAdminNotice();
        return socket;
    });
    SetExternalFreeFunc(FreeStreamBuffer);
    client_.SetTimeout(1000);
    client_.SetImageTimeout(1000);
    SetProgramIcon(ProgramIcon());
    BuildLayout();
    BindEvents();
}

TTntForm1::~TTntForm1() = default;

// Sizes are in pixels. Controls placed beyond the 562 by 412 client area exist and take events,
// but they cannot be seen.
void TTntForm1::BuildLayout() {
    SetFixedBorder(true, false);
    SetClientSize(562, 412);
    SetColor(kWindowColor);

    Panel3.SetBounds(0, 0, 561, 409);
    Panel3.SetColor(clWindow);
    StateLabel.SetBounds(8, 8, 0, 13);
    StateLabel.SetTransparent(true);
    StateLabel.SetFontColor(clBlue);
    TntPanel1.SetBounds(8, 24, 337, 57);
    TntGroupBox1.SetBounds(0, 0, 145, 49);
    TntGroupBox1.SetCaption("IP");
    TntGroupBox1.SetFontColor(clGray);
    // The fields are 33 wide but step 32, so neighbours overlap by one pixel: x runs 8, 40, 72,
    // 104.
    int x = 8;
    for (TEdit* edit : {&Edit1, &Edit2, &Edit3, &Edit4}) {
        edit->SetBounds(x, 16, 33, 21);
        edit->SetFontColor(clBlack);
        // Three characters are enough for any part from 0 to 255.
        edit->SetMaxLength(3);
        x += 32;
    }
    ProgressPanel.SetBounds(160, 8, 161, 41);
    ProgressLabel.SetBounds(0, 0, 0, 13);
    ProgressLabel.SetCaption("Progress");
    // SetProgress moves the "%" label after this one as the number grows wider.
    ProgressValueLabel.SetBounds(120, 0, 0, 13);
    ProgressValueLabel.SetCaption("0");
    ProgressLabelps.SetBounds(136, 0, 0, 13);
    ProgressLabelps.SetCaption("%");
    for (TLabel* label : {&ProgressLabel, &ProgressValueLabel, &ProgressLabelps})
        label->SetFontColor(clGray);
    ProgressBar.SetBounds(3, 24, 150, 16);
    ProgressBar.SetRange(0, 100);
    TntLabel1.SetBounds(360, 56, 0, 13);
    TntLabel1.SetFontColor(clBlue);
    Label1.SetBounds(472, 24, 0, 13);
    Label1.SetFontColor(clRed);
    Label1.SetVisible(false);
    TntListView1.SetBounds(8, 80, 545, 281);
    TntListView1.AddColumn("Mac", 130);
    TntListView1.AddColumn("Ip", 90);
    TntListView1.AddColumn("Model", 70);
    TntListView1.AddColumn("Version");
    TntListView1.AddColumn("Proc");
    TntListView1.AddColumn("Net");
    TntListView1.AddColumn("Result", 100);
    // This runs after every column exists, because it may take width from the Result and Ip
    // columns.
    FitMacColumn();
    Panel1.SetBounds(8, 360, 553, 49);
    TntButton4.SetCaption("Find Cameras");
    TntButton4.SetBounds(0, 16, 113, 25);
    Button1.SetCaption("Upgrade Firmware");
    Button1.SetBounds(160, 16, 113, 25);
    Button4.SetCaption("Upgrade Hardware");
    Button4.SetBounds(280, 16, 113, 25);
    TntButton3.SetCaption("Close");
    TntButton3.SetBounds(432, 16, 113, 25);

    // Outside the client area: reachable with the Tab key only.
    Button5.SetCaption("Button5");
    Button5.SetBounds(168, 560, 75, 25);
    TntGroupBox2.SetCaption("Values");
    TntGroupBox2.SetBounds(552, 496, 185, 145);
    Memo.SetBounds(8, 16, 169, 89);
    Memo.SetReadOnly(true);
    Clear.SetCaption("Clear");
    Clear.SetBounds(8, 112, 50, 25);
    TntButton2.SetCaption("Save");
    TntButton2.SetBounds(64, 112, 50, 25);
    TntComboBox1.SetBounds(120, 112, 57, 21);
    for (const char* item : {"hex", "dec", "bin"})
        TntComboBox1.AddItem(item);
    // "hex" is preselected, but the box stays disabled.
    TntComboBox1.SetItemIndex(0);
    TntComboBox1.SetEnabled(false);
    Panel2.SetBounds(704, 120, 185, 41);
    Button2.SetCaption("Update firmware2");
    Button2.SetBounds(8, 8, 113, 25);
    Button3.SetCaption("Button3");
    Button3.SetBounds(128, 8, 50, 25);
    for (TButton* button : {&Button2, &Button3}) {
        button->SetVisible(false);
        button->SetEnabled(false);
    }
    // Nobody sees them, so the keyboard must not reach them either.
    for (TWinControl* hidden : std::initializer_list<TWinControl*>{&Button5, &Memo, &Clear, &TntButton2, &TntComboBox1})
        hidden->SetTabStop(false);
}

void TTntForm1::FitMacColumn() {
    constexpr int kMac = 0;
    // The widest MAC the font can show: every digit the widest hexadecimal digit.
    int needed = 0;
    // Which hexadecimal digit is widest depends on the font, so a MAC is measured for each digit
    // and the widest result is kept; if 'D' is widest, "DD-DD-DD-DD-DD-DD" sets needed.
    for (const char digit : std::string("0123456789ABCDEF")) {
        const std::string pair(2, digit);
        const std::string mac = pair + "-" + pair + "-" + pair + "-" + pair + "-" + pair + "-" + pair;
        needed = std::max(needed, TntListView1.ColumnWidthFor(kMac, mac));
    }
    // Zero or less means the column already fits, and no width changes.
    int missing = needed - TntListView1.ColumnWidth(kMac);
    if (missing <= 0)
        return;
    // The list keeps its width: the columns with room beyond their widest texts give it.
    const struct {
        int column;
        std::vector<std::string> texts;
    } donors[] = {
        {6, {"success", "error"}},
        {1, {"255.255.255.255"}},
    };
    // Result gives width first, then Ip. Each keeps the width of its widest expected text.
    for (const auto& donor : donors) {
        int keep = 0;
        for (const std::string& text : donor.texts)
            keep = std::max(keep, TntListView1.ColumnWidthFor(donor.column, text));
        const int width = TntListView1.ColumnWidth(donor.column);
        // Example: Result is 100 wide, its widest text needs 45, and 20 are missing. given =
        // clamp(55, 0, 20) = 20, so Result becomes 80 and Ip is untouched. If the donors cannot
        // cover the whole shortfall, Mac still gets needed, and the columns end up wider in total
        // than before.
        const int given = std::clamp(width - keep, 0, missing);
        TntListView1.SetColumnWidth(donor.column, width - given);
        missing -= given;
        if (missing == 0)
            break;
    }
    // Set last, so the width taken from the donors is what the column grows by.
    TntListView1.SetColumnWidth(kMac, needed);
}

// Every handler runs on this window through a captured this. The key-press bindings pass the field
// that comes next, and Edit4 passes none, so a "." in the last field moves the focus nowhere.
void TTntForm1::BindEvents() {
    OnCreate = [this](TObject* sender) { TntFormCreate(sender); };
    OnDestroy = [this](TObject* sender) { TntFormDestroy(sender); };
    OnActivate = [this](TObject* sender) { TntFormActivate(sender); };
    OnDeactivate = [this](TObject* sender) { TntFormDeactivate(sender); };
    OnCloseQuery = [this](TObject* sender, bool& canClose) { TntFormCloseQuery(sender, canClose); };
    OnTerminateSignal = [this](TObject* sender) { CloseOnSignal(sender); };
    TntGroupBox1.OnEnter = [this](TObject* sender) { TntGroupBox1Enter(sender); };
    Edit1.OnChange = [this](TObject* sender) { Edit1Change(sender); };
    Edit2.OnChange = [this](TObject* sender) { Edit2Change(sender); };
    Edit3.OnChange = [this](TObject* sender) { Edit3Change(sender); };
    Edit4.OnChange = [this](TObject* sender) { Edit4Change(sender); };
    Edit1.OnKeyPress = [this](TObject*, char& key) { EditKeyPress(Edit1, &Edit2, key); };
    Edit2.OnKeyPress = [this](TObject*, char& key) { EditKeyPress(Edit2, &Edit3, key); };
    Edit3.OnKeyPress = [this](TObject*, char& key) { EditKeyPress(Edit3, &Edit4, key); };
    Edit4.OnKeyPress = [this](TObject*, char& key) { EditKeyPress(Edit4, nullptr, key); };
    TntListView1.OnClick = [this](TObject* sender) { TntListView1Click(sender); };
    TntListView1.OnSelectItem = [this](TObject* sender, TListItem* item, bool selected) {
        TntListView1SelectItem(sender, item, selected);
    };
    TntButton4.OnClick = [this](TObject* sender) { TntButton4Click(sender); };
    Button1.OnClick = [this](TObject* sender) { Button1Click(sender); };
    Button4.OnClick = [this](TObject* sender) { Button4Click(sender); };
    TntButton3.OnClick = [this](TObject* sender) { TntButton3Click(sender); };
    Button5.OnClick = [this](TObject* sender) { Button5Click(sender); };
    Clear.OnClick = [this](TObject* sender) { ClearClick(sender); };
    TntButton2.OnClick = [this](TObject* sender) { TntButton2Click(sender); };
    Findcameras1.OnClick = [this](TObject* sender) { Findcameras1Click(sender); };
    Firmware1.OnClick = [this](TObject* sender) { Firmware1Click(sender); };
    Hardware1.OnClick = [this](TObject* sender) { Hardware1Click(sender); };
    Save1.OnClick = [this](TObject* sender) { Save1Click(sender); };
    Load1.OnClick = [this](TObject* sender) { Load1Click(sender); };
    About1.OnClick = [this](TObject* sender) { About1Click(sender); };
}

void TTntForm1::TntFormCreate(TObject* /*Sender*/) {
    const std::string path = ForceAppDataPath() + "Quillbeam.ini";
    try {
        // ESETException from Open means there is no readable file yet.
        setup_.Open(path);
    } catch (const ESETException&) {
        // First start: the store is bound to the path and the save at exit makes the file.
        setup_.Load(path);
    }
    SetCaption(producer_.GetCaptionPrefix() + " - " + ProgramName());
    StateLabel.SetCaption("");
    OpenDialog1.InitialDir = GetCurrentDir();
    TntLabel1.SetCaption("");
    std::string text(setup_.GetOrPut("misc", "last_ip", kDefaultIp, false));
    GDottedQuad quad(text);
    // A part outside 0-255 throws from CheckOctet. The whole default address then replaces the
    // stored one, not just the bad part.
    try {
        for (unsigned part = 1; part <= 4; ++part)
            CheckOctet(quad.Part(part));
    } catch (const Exception&) {
        text = kDefaultIp;
        quad = GDottedQuad(text);
    }
    Edit1.SetText(std::to_string(static_cast<uint32_t>(quad.Part(1))));
    Edit2.SetText(std::to_string(static_cast<uint32_t>(quad.Part(2))));
    Edit3.SetText(std::to_string(static_cast<uint32_t>(quad.Part(3))));
    Edit4.SetText(std::to_string(static_cast<uint32_t>(quad.Part(4))));
}

void TTntForm1::TntFormDestroy(TObject* /*Sender*/) {
    // The HTTP client is released before the settings are written.
    http_.reset();
    try {
        // The address as it stands in the fields becomes last_ip, so the next start shows it.
        const std::string text = IpBytesToText(ReadIpFields());
        setup_.GetOrPut("misc", "last_ip", text, true);
        setup_.Save();
    } catch (const std::exception&) {
        // An unreadable address keeps the settings file as it was; nobody is left to tell.
    }
}

void TTntForm1::TntFormActivate(TObject* /*Sender*/) { Active = 1; }

void TTntForm1::TntFormDeactivate(TObject* /*Sender*/) { Active = 0; }

int32_t TTntForm1::CheckOctet(int32_t n) {
    // For example, -1 or 256 raise EConvertError and the value appears in the message. A valid n
    // comes back unchanged, so a call can wrap a value in place.
    if (n < 0 || n > 255)
        throw EConvertError("value: \"" + IntToStr(n) + "\" is not valid IP number");
    return n;
}

void TTntForm1::ShowError(const std::wstring& text) { ShowError(ToUtf8(text)); }

void TTntForm1::ShowError(const std::string& text) {
    StateLabel.SetFontColor(kStateRed);
    // An empty text clears the line instead of showing a bare "Error: ". The wide overload
    // converts its text to UTF-8 and comes here.
    StateLabel.SetCaption(text.empty() ? std::string() : "Error: " + text);
    StateLabel.Repaint();
}

void TTntForm1::ShowInfo(const std::string& text) {
    StateLabel.SetCaption("");
    StateLabel.SetFontColor(kStateBlue);
    StateLabel.SetCaption(text);
    StateLabel.Repaint();
}

void TTntForm1::ShowState(const std::string& text, int colour) {
    // Any other value keeps the label's current font colour.
    if (colour == kShowBlue)
        StateLabel.SetFontColor(kStateBlue);
    else if (colour == kShowRed)
        StateLabel.SetFontColor(kStateRed);
    StateLabel.SetCaption(text);
    StateLabel.Repaint();
}

void TTntForm1::ShowWarning(const std::string& text) {
    if (!TntForm2)
        return;
    TTntForm2& warning = *TntForm2;
    // An empty text empties and hides the warning window.
    if (text.empty()) {
        warning.TntPanel1.SetCaption("");
        warning.Hide();
        return;
    }
    warning.SetCaption(Caption() + " - WARNING");
    // The window is sized to the text plus 16 pixels. Only a hidden window is placed 8 pixels
    // inside the main window's corner, so a warning already shown keeps its place while its text
    // changes.
    warning.SetWidth(warning.TextWidth(text) + 16);
    warning.TntPanel1.SetCaption(text);
    if (!warning.Visible()) {
        warning.SetLeft(Left() + 8);
        warning.SetTop(Top() + 8);
        warning.Show();
        warning.BringToFront();
    }
}

void TTntForm1::SetProgress(int32_t value) {
    ProgressBar.SetPosition(value);
    // The number shown is read back from the bar, which has the range 0-100 set in BuildLayout,
    // rather than taken from the argument.
    ProgressValueLabel.SetCaption(IntToStr(ProgressBar.Position()));
    // Keeps the "%" sign 4 pixels after the number, whatever its width.
    ProgressLabelps.SetLeft(ProgressValueLabel.Left() + ProgressValueLabel.Width() + 4);
    ProgressBar.Repaint();
    ProgressValueLabel.Repaint();
    ProgressLabelps.Repaint();
    ProgressPanel.Repaint();
}

void TTntForm1::EnableControls(bool flag) {
    // Only the command buttons and the address fields change. The menu is left as it is.
    Panel1.SetChildrenEnabled(flag);
    TntGroupBox1.SetChildrenEnabled(flag);
}

bool TTntForm1::IsBusy() const { return !TntButton3.Enabled(); }

void TTntForm1::ShowNetAdminNotice() {
    if (const std::optional<std::string> notice = netAdmin_.TakeNotice())
        ShowState(*notice, kShowRed);
}

void TTntForm1::ProcessMessages() {
    if (Application)
        Application->ProcessMessages();
}

void TTntForm1::TntButton3Click(TObject* /*Sender*/) {
    // With Close disabled, IsBusy reports true from here on.
    TntButton3.SetEnabled(false);
    if (Application)
        Application->Terminate();
}

void TTntForm1::TntFormCloseQuery(TObject* /*Sender*/, bool& CanClose) {
    // Once a close is confirmed the program ends all the same: a later close asks nothing.
    if (!IsBusy() || Closing) {
        Closing = 1;
        CanClose = true;
        return;
    }
    // CloseOnSignal reads this flag so that it does not call Close while the message box is open.
    asking_ = true;
    const int answer = MessageBox("Are you sure ?", "Close - " + Caption(), MB_YESNO | MB_ICONQUESTION);
    asking_ = false;
    // A signal that came while the question was open has answered it.
    const bool yes = answer == IDYES || Closing;
    Closing = yes ? 1 : 0;
    CanClose = yes;
}

void TTntForm1::CloseOnSignal(TObject* /*Sender*/) {
    // signalled_ stays set for the rest of the run. Closing = 1 lets every later close query pass
    // without a question.
    signalled_ = true;
    Closing = 1;
    // The open question is the close under way: the signal answers it, and a second close from
    // inside it would take the window away while the command still shows its work.
    if (!asking_)
        Close();
}

void TTntForm1::About1Click(TObject* /*Sender*/) {
    if (!FormVersion)
        return;
    // A second About while the window is open only raises it.
    if (FormVersion->Visible()) {
        FormVersion->BringToFront();
        return;
    }
    // A running command pumps the messages while it works and waits: a modal loop in there would
    // hold the command, and its time limits with it, until the window is closed.
    if (IsBusy()) {
        FormVersion->Show();
        FormVersion->BringToFront();
        return;
    }
    FormVersion->ShowModal();
}

// size is both in and out. A request of 4096 returns an 8192-byte buffer and sets *size to 8192.
// When the size cannot be doubled, the buffer is null and *size keeps its value.
void AllocateStreamBuffer(uint8_t** buffer, uint32_t* size) {
    // A doubled size that does not fit is no buffer at all; the stream reports it.
    if (*size > std::numeric_limits<uint32_t>::max() / 2) {
        *buffer = nullptr;
        return;
    }
    *size *= 2;
    *buffer = new uint8_t[*size];
}

// Pairs with the new[] of AllocateStreamBuffer; delete[] of a null pointer does nothing.
void FreeStreamBuffer(uint8_t* buffer) { delete[] buffer; }
