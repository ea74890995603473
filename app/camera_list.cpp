/*
 * Keeps the camera list view and the four address fields in step. Discovery or an address the user
 * types fills Cameras; each Camera records the list row that shows it, and RebuildCameraList
 * redraws every row. Picking a row writes its address into the fields. Every change of a field
 * runs its validator, which strips non-digits and clamps a complete number, then may move the
 * focus on; movedInto_ links that move to the key handler so the dot typed next is dropped. Both
 * ways of adding cameras repoint client_ and restore its previous host afterwards.
 */
#include <cstdio>
#include <utility>

#include "app/arp_cleanup.h"
#include "app/main_window.h"
#include "app/model_names.h"
#include "camera/model_families.h"
#include "foundation/memory_stream.h"
#include "network/network_errors.h"
#include "platform/classlib/sysutils.h"

namespace {

// Passed to discovery_.Discover as they stand; each reply then gets up to kIdentifyTries
// identification attempts.
constexpr int kDiscoveryPasses = 3;
constexpr int kDiscoveryLimitMs = 500;
constexpr int kIdentifyTries = 3;
// An address typed by the user gets up to five identifications with a pause between tries, so at
// most four pauses of 100 ms.
constexpr int kTypedIdentifyTries = 5;
constexpr uint32_t kTypedRetryPauseMs = 100;

// Six bytes as upper-case hex pairs joined by dashes, e.g. {0x0A,0x1B,0,0,0,0xFF} gives
// "0A-1B-00-00-00-FF"; part holds two digits and the terminator.
std::string MacText(const uint8_t (&mac)[6]) {
    std::string text;
    char part[3];
    for (size_t i = 0; i < 6; ++i) {
        std::snprintf(part, sizeof part, "%02X", mac[i]);
        if (i > 0)
            text += '-';
        text += part;
    }
    return text;
}

// Sub-item texts in column order after the MAC caption; AddCameraRow appends them and
// UpdateCameraRow rewrites them by index, so both rely on this order.
std::vector<std::string> RowTexts(const TTntForm1::Camera& camera) {
    return {std::string(AddrToText(camera)),
            ModelName(static_cast<int>(camera.Identity.model)),
            std::to_string(camera.Identity.version),
            std::to_string(camera.Identity.register120),
            std::to_string(camera.Identity.register121),
            camera.Result};
}

// The characters of a UTF-8 text, each as its bytes, so that a non-digit goes away whole.
std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> characters;
    // A byte of the form 10xxxxxx continues the character before it, so "1é2" splits into "1", the
    // two bytes of "é", and "2".
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        while (i + length < text.size() && (static_cast<uint8_t>(text[i + length]) & 0xC0) == 0x80)
            ++length;
        characters.push_back(text.substr(i, length));
        i += length;
    }
    return characters;
}

bool IsDigit(const std::string& character) {
    return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
}

// Raises the referenced counter for its scope and lowers it on every exit, returns and exceptions
// included, so a field's Tag tells whether its validator is already running.
class TagGuard final {
public:
    explicit TagGuard(int& tag) : tag_(tag) { ++tag_; }
    ~TagGuard() { --tag_; }
    TagGuard(const TagGuard&) = delete;
    TagGuard& operator=(const TagGuard&) = delete;

private:
    int& tag_;
};

}  // namespace

TTntForm1::Camera::Camera(const KR4020AddrInherit& addr, const KR4020ClientInherit1::Camera& identity)
    : KR4020AddrInherit(addr), Identity(identity) {}

void TTntForm1::RebuildCameraList() {
    // The old rows leave the view here, so each stored Row is reset before new ones are made.
    TntListView1.Clear();
    for (const Camera& camera : Cameras)
        camera.Row = nullptr;
    for (const Camera& camera : Cameras)
        AddCameraRow(camera);
}

void TTntForm1::AddCameraRow(const Camera& camera) {
    TListItem* row = TntListView1.Add();
    camera.Row = row;
    row->SetCaption(MacText(camera.mac));
    for (const std::string& text : RowTexts(camera))
        row->AddSubItem(text);
}

void TTntForm1::UpdateCameraRow(const Camera& camera) {
    if (!camera.Row)
        return;
    camera.Row->SetCaption(MacText(camera.mac));
    const auto texts = RowTexts(camera);
    for (size_t i = 0; i < texts.size(); ++i)
        camera.Row->SetSubItem(i, texts[i]);
}

void TTntForm1::TntListView1SelectItem(TObject* /*Sender*/, TListItem* Item, bool Selected) {
    if (!Item)
        return;
    // The tick follows the selection both ways; the address is written only for a selection made
    // while IsBusy is false.
    Item->SetChecked(Selected);
    if (!Selected || IsBusy())
        return;
    // Writing a full number moves the focus into the address group; that is the program's move,
    // no entry by the user, so the tick just set stays.
    WriteIpFields(CameraOfItem(Item).ip);
}

void TTntForm1::TntListView1Click(TObject* /*Sender*/) {
    if (IsBusy())
        return;
    // The first checked camera in the order of Cameras supplies the address.
    for (const Camera& camera : Cameras) {
        if (camera.Row && camera.Row->Checked()) {
            WriteIpFields(camera.ip);
            return;
        }
    }
}

void TTntForm1::TntGroupBox1Enter(TObject* /*Sender*/) {
    // Back from outside, a dot is the user's again.
    movedInto_ = nullptr;
    ClearListMarks();
}

// Unticks and unselects every row.
void TTntForm1::ClearListMarks() {
    for (int i = 0; i < TntListView1.Count(); ++i) {
        TListItem* row = TntListView1.Item(i);
        row->SetSelected(false);
        row->SetChecked(false);
    }
}

// Linear search by row pointer; an item that belongs to no camera throws Exception.
const TTntForm1::Camera& TTntForm1::CameraOfItem(const TListItem* Item) const {
    for (const Camera& camera : Cameras)
        if (camera.Row == Item)
            return camera;
    throw Exception("item not found");
}

void TTntForm1::ShowCameraIp(const Camera& camera) { WriteIpFields(camera.ip); }

// Each SetText raises that field's change event, so program-written text goes through
// ValidateOctetField and MoveFocusOn just like typed text.
void TTntForm1::WriteIpFields(const uint8_t (&ip)[4]) {
    Edit1.SetText(std::to_string(ip[0]));
    Edit2.SetText(std::to_string(ip[1]));
    Edit3.SetText(std::to_string(ip[2]));
    Edit4.SetText(std::to_string(ip[3]));
}

uint32_t TTntForm1::CountChecked() const {
    uint32_t count = 0;
    for (const Camera& camera : Cameras)
        if (camera.Row && camera.Row->Checked())
            ++count;
    return count;
}

TTntForm1::IpBytes TTntForm1::ReadIpFields() const {
    IpBytes bytes{};
    const TEdit* fields[] = {&Edit1, &Edit2, &Edit3, &Edit4};
    // Each field goes through StrToInt and CheckOctet before narrowing to a byte; whatever they
    // throw reaches Button5Click, which shows it.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(CheckOctet(StrToInt(fields[i]->Text())));
    return bytes;
}

std::string TTntForm1::IpBytesToText(const IpBytes& bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

// Answers true only when the field needed no correction: non-digits are removed one at a time,
// then a number of full length is clamped into 1..max, and the last correction's message is shown.
bool TTntForm1::ValidateOctetField(TEdit& field, int max) {
    // Read before the guard raises Tag: nonzero means this call comes from the SetText of an outer
    // validation of the same field.
    const bool nested = field.Tag != 0;
    TagGuard guard(field.Tag);
    // The validator's own corrections run the change event again: those pass unchecked.
    if (nested)
        return false;
    std::string message;
    ShowError(std::string());
    auto characters = Characters(field.Text());
    for (size_t i = 0; i < characters.size();) {
        if (IsDigit(characters[i])) {
            ++i;
            continue;
        }
        message = "only digits available";
        // The non-digit is removed and the text written back; i stays put because the next
        // character has moved into its place, and the caret goes where the removed one was.
        characters.erase(characters.begin() + static_cast<std::ptrdiff_t>(i));
        std::string text;
        for (const std::string& character : characters)
            text += character;
        field.SetText(text);
        field.SetSelStart(static_cast<int>(i));
        characters = Characters(field.Text());
    }
    const std::string text = field.Text();
    // Only an entry of MaxLength characters is range-checked; e.g. with max 223 and MaxLength 3,
    // "250" becomes "223" and "000" becomes "1", while a shorter entry passes.
    if (static_cast<int>(text.size()) == field.MaxLength()) {
        const int value = std::stoi(text);
        const std::string range = text + " is not a valid entry. Please specify a value between 1 and " + IntToStr(max);
        if (value < 1) {
            message = range;
            field.SetText("1");
        } else if (value > max) {
            message = range;
            field.SetText(IntToStr(max));
        }
    }
    if (message.empty())
        return true;
    ShowError(message);
    return false;
}

void TTntForm1::MoveFocusOn(TEdit& field, int max, TEdit* next) {
    // A corrected field never moves the focus, nor does the last field, which has no next.
    if (!ValidateOctetField(field, max) || !next)
        return;
    // Only typing moves on: an address the program writes (a picked row, the camera a command
    // works on) leaves the focus where the user has it.
    if (field.Text().size() != 3 || field.Tag != 0 || Active != 1 || field.ChangedByProgram())
        return;
    try {
        next->SetFocus();
        // Recorded so that EditKeyPress drops the dot the user types next in this field.
        movedInto_ = next;
    } catch (const EInvalidOperation&) {
        // Disabled fields, as while a command runs, keep the focus where it is.
    }
}

void TTntForm1::EditKeyPress(TEdit& field, TEdit* next, char& key) {
    // movedInto_ is taken and reset on every key, so only the very next key can be dropped; e.g.
    // typing "192." in Edit1 moves on after "2", and the dot then reaching Edit2 is dropped.
    TEdit* const movedInto = std::exchange(movedInto_, nullptr);
    if (key != '.')
        return;
    // The dot after three digits that have moved on already: the number it ends is behind it.
    if (movedInto == &field) {
        key = 0;
        return;
    }
    if (next == nullptr)
        return;
    // With no number to end, a dot is a non-digit like any other.
    if (field.Text().find_first_of("0123456789") == std::string::npos)
        return;
    // The dot is dropped and the focus jumps to the next field, ending a one- or two-digit number
    // early.
    key = 0;
    try {
        next->SetFocus();
    } catch (const EInvalidOperation&) {
        // A disabled field keeps the focus out.
    }
}

// The first field is capped at 223, the others at 255; the fourth has no field to move on to.
void TTntForm1::Edit1Change(TObject* /*Sender*/) { MoveFocusOn(Edit1, 223, &Edit2); }

void TTntForm1::Edit2Change(TObject* /*Sender*/) { MoveFocusOn(Edit2, 255, &Edit3); }

void TTntForm1::Edit3Change(TObject* /*Sender*/) { MoveFocusOn(Edit3, 255, &Edit4); }

void TTntForm1::Edit4Change(TObject* /*Sender*/) { MoveFocusOn(Edit4, 255, nullptr); }

void TTntForm1::TntButton4Click(TObject* /*Sender*/) {
    if (IsBusy())
        return;
    // Controls stay disabled through the whole run and are enabled again after any std::exception
    // has been shown.
    EnableControls(false);
    try {
        phantomIps_.Update();
        ShowNetAdminNotice();
        DiscoverCameras();
    } catch (const std::exception& e) {
        ShowError(std::string(e.what()));
    }
    EnableControls(true);
}

void TTntForm1::Findcameras1Click(TObject* Sender) { TntButton4Click(Sender); }

void TTntForm1::DiscoverCameras() {
    // Identifying each reply repoints the client, so its host is saved here and restored once
    // discovery ends, failed or not.
    const gstring_static saved = client_.GetHost();
    CurrentCamera = nullptr;  // it pointed into the set that is emptied now
    Cameras.clear();
    try {
        // An exception other than GIdException ends the whole search; cameras identified before it
        // stay in Cameras and are still listed.
        const uint32_t found = discovery_.Discover(kDiscoveryPasses, kDiscoveryLimitMs);
        if (found != 0) {
            for (const KR4020AddrInherit& reply : discovery_.GetReplies()) {
                for (int attempt = 1; attempt <= kIdentifyTries; ++attempt) {
                    try {
                        client_.SetHost(AddrToText(reply));
                        client_.IdentifyCamera();
                        Cameras.emplace(reply, client_.GetCamera());
                        break;
                    } catch (const GIdException&) {
                        // A camera that does not answer three times is left out.
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        ShowError(std::string(e.what()));
    }
    client_.SetHost(saved);
    RebuildCameraList();
}

bool TTntForm1::IsIpListed(const std::string& text) const {
    for (const Camera& camera : Cameras)
        if (std::string_view(AddrToText(camera)) == text)
            return true;
    return false;
}

void TTntForm1::AddCameraByIp(const IpBytes& bytes) {
    const gstring_static saved = client_.GetHost();
    GMemoryStream stream;
    try {
        const std::string text = IpBytesToText(bytes);
        DeleteArpEntries(text, netAdminIpHelper_);
        ShowNetAdminNotice();
        client_.SetHost(text.c_str());
        // Failed tries 1 to 4 sleep and retry; the fifth failure leaves through the outer catch,
        // which restores the client before rethrowing.
        for (int attempt = 1;; ++attempt) {
            try {
                client_.IdentifyCamera();
                break;
            } catch (const GIdException&) {
                if (attempt == kTypedIdentifyTries)
                    throw;
                clock_->Sleep(kTypedRetryPauseMs);
            }
        }
        // The image requested below goes into the local stream; both paths detach the client from
        // it before the stream leaves scope.
        client_.SetOutputStream(stream);
        const uint32_t model = client_.GetModel();
        if (!camera_models::IsMultiSensor(model))
            client_.SetHeaderResolution(imHALF);
        int keyFrame = 1;
        client_.ImageDefault(KR4020Client::kJpeg, 1, keyFrame);

        // The new entry pairs the MAC the camera reports with the typed address bytes.
        KR4020AddrInherit pair;
        const auto& mac = client_.GetMacAddress();
        std::copy(mac.begin(), mac.end(), pair.mac);
        std::copy(bytes.begin(), bytes.end(), pair.ip);
        const auto entry = Cameras.emplace(pair, client_.GetCamera()).first;
        RebuildCameraList();
        // Selecting the rebuilt row ticks it and, when not busy, writes its address into the
        // fields.
        TntListView1SelectItem(nullptr, entry->Row, true);
        client_.ClearOutputStream();
    } catch (...) {
        client_.ClearOutputStream();
        client_.SetHost(saved);
        throw;
    }
    client_.SetHost(saved);
}

void TTntForm1::Button5Click(TObject* /*Sender*/) {
    if (IsBusy())
        return;
    try {
        const IpBytes bytes = ReadIpFields();
        // An address already listed is not contacted again.
        if (!IsIpListed(IpBytesToText(bytes)))
            AddCameraByIp(bytes);
    } catch (const std::exception& e) {
        ShowError(std::string(e.what()));
    }
}
