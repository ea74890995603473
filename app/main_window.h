#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/discovery.h"
#include "app/extra_addresses.h"
#include "app/product_identity.h"
#include "app/settings_store.h"
#include "camera/image_fetch.h"
#include "network/http_client.h"
#include "platform/netadmin/admin_ip_helper.h"
#include "platform/netadmin/client.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/menus.h"
#include "platform/ui/stdctrls.h"

// The main window: the camera list, the address fields, the commands and what they share.
class TTntForm1 final : public TForm {
public:
    // One listed camera. The set orders by MAC, which never changes; the identity, the
    // result and the row change in place.
    class Camera final : public KR4020AddrInherit {
    public:
        Camera(const KR4020AddrInherit& addr, const KR4020ClientInherit1::Camera& identity);
        void SetIdentity(const KR4020ClientInherit1::Camera& identity) const { Identity = identity; }

        mutable KR4020ClientInherit1::Camera Identity;
        mutable std::string Result;
        mutable TListItem* Row = nullptr;  // not owned
    };
    using CameraSet = std::set<Camera, CompareKR4020Addr>;

    // The register pages a state file holds: page -> (first register, last register).
    class PageTable final : public std::map<uint32_t, std::pair<uint32_t, uint32_t>> {
    public:
        PageTable();
        // Raises GException "page not found" for a page the table does not hold.
        std::pair<uint32_t, uint32_t> Range(uint32_t page) const;
    };
    using Registers = std::map<uint32_t, std::map<uint32_t, uint32_t>>;
    using IpBytes = std::array<uint8_t, 4>;

    static constexpr TColor kWindowColor = 6307123;
    static constexpr int kShowBlue = 0;
    static constexpr int kShowRed = 1;

    TTntForm1();
    ~TTntForm1() override;

    // Window events.
    void TntFormCreate(TObject* Sender);
    void TntFormDestroy(TObject* Sender);
    void TntFormActivate(TObject* Sender);
    void TntFormDeactivate(TObject* Sender);
    void TntFormCloseQuery(TObject* Sender, bool& CanClose);
    // The program is told to end: the window closes as after a confirmed close, asking nothing.
    void CloseOnSignal(TObject* Sender);
    void TntButton3Click(TObject* Sender);
    void About1Click(TObject* Sender);

    // Status line, progress, warning window, enabling.
    static int32_t CheckOctet(int32_t n);
    void ShowError(const std::wstring& text);
    void ShowError(const std::string& text);
    void ShowError(const char* text) { ShowError(std::string(text)); }
    void ShowInfo(const std::string& text);
    void ShowState(const std::string& text, int colour);
    void ShowWarning(const std::string& text);
    void SetProgress(int32_t value);
    void EnableControls(bool flag);
    // The command gate: busy while the "Close" button is disabled.
    bool IsBusy() const;
    Producer& GetProducer() { return producer_; }
    // Pumps the window's messages once.
    void ProcessMessages();
    // The status line says once that the network cannot be changed.
    void ShowNetAdminNotice();

    // Camera list and address fields.
    void RebuildCameraList();
    void AddCameraRow(const Camera& camera);
    void UpdateCameraRow(const Camera& camera);
    void TntListView1SelectItem(TObject* Sender, TListItem* Item, bool Selected);
    void TntListView1Click(TObject* Sender);
    void TntGroupBox1Enter(TObject* Sender);
    void ClearListMarks();
    const Camera& CameraOfItem(const TListItem* Item) const;
    void ShowCameraIp(const Camera& camera);
    // Edit1 to Edit4 := the four numbers of the address, Edit1 first.
    void WriteIpFields(const uint8_t (&ip)[4]);
    uint32_t CountChecked() const;
    IpBytes ReadIpFields() const;
    static std::string IpBytesToText(const IpBytes& bytes);
    void Edit1Change(TObject* Sender);
    void Edit2Change(TObject* Sender);
    void Edit3Change(TObject* Sender);
    void Edit4Change(TObject* Sender);
    bool ValidateOctetField(TEdit& field, int max);
    // A "." typed into a field that holds a digit ends its number: the focus goes to `next`.
    void EditKeyPress(TEdit& field, TEdit* next, char& key);
    void TntButton4Click(TObject* Sender);
    void Findcameras1Click(TObject* Sender);
    void DiscoverCameras();

    // Typed-in camera.
    bool IsIpListed(const std::string& text) const;
    void AddCameraByIp(const IpBytes& bytes);
    void Button5Click(TObject* Sender);

    // What the file and state commands share. RunCommand passes the command gate, disables the
    // commands while `body` runs and shows its failure; the camera of the address fields joins the
    // list when it is not listed; then `work` runs for every ticked camera in list order, made
    // current, its address in the fields and "camera k of n" shown.
    void RunCommand(uint8_t fileKind, const std::function<void()>& body);
    void AddTypedInCamera();
    void ForEachTickedCamera(const std::function<void(const Camera&)>& work);

    // What the two upgrades share. WaitPumping: until the window is closing or `seconds` whole
    // seconds have passed since `from`, sleeps 100 ms, runs `eachStep` and pumps the messages.
    // ClearUploadRegisters: selects page 2 and clears the registers an upload starts from.
    // SendCommit: the guard, then `command`, on the commit page; a GException of the command write is
    // ignored, other failures pass on; with `noteAs` the hidden label names the failure and `noteAs`.
    void WaitPumping(AppClock::WallTime from, uint64_t seconds, const std::function<void()>& eachStep = {});
    void ClearUploadRegisters();
    void SendCommit(uint16_t command, const char* noteAs = nullptr);

    // Firmware upgrade.
    void Button1Click(TObject* Sender);
    void Firmware1Click(TObject* Sender);
    std::string ChooseUpgradeFile();
    bool CheckUpgradeFileName(const std::string& name) const;
    std::vector<uint32_t> ReadFirmwareFile(const std::string& path);
    void UpgradeFirmware(const std::vector<uint32_t>& words, const std::string& path);
    bool UsesHttpHost() const;
    void SetHttpHost();

    // Hardware upgrade.
    void Button4Click(TObject* Sender);
    void Hardware1Click(TObject* Sender);
    void UpgradeHardware(const std::string& path);
    void PrepareHardwareUpgrade(const std::string& path);
    bool IsHardwareUpgradeAllowed(const std::array<uint8_t, 6>& mac) const;
    void UploadHardwareImage(const std::string& path);
    void CommitHardwareUpgrade();
    bool WaitHardwareUpgrade(const std::string& path);
    void OnUploadBlock(bool put, uint32_t block, uint32_t length);

    // Register state files and the hidden register dump.
    void Save1Click(TObject* Sender);
    void Load1Click(TObject* Sender);
    void SaveStates();
    void LoadState();
    void SaveCameraState();
    void SelectPageRetrying(uint32_t page);
    uint32_t ReadRegisterRetrying(uint32_t reg);
    static std::string StateTimestamp(const LocalTime& time);
    void LoadStateFile(const std::string& path);
    void WriteCameraState();
    void TntButton2Click(TObject* Sender);
    void ClearClick(TObject* Sender);

    // For tests: the clock of the waits, the camera client, the discovery object, the HTTP client.
    void SetClock(AppClock& clock) { clock_ = &clock; }
    AppClock& Clock() { return *clock_; }
    KR4020Client& CameraClient() { return client_; }
    SetCamera& Discovery() { return discovery_; }
    PhantomIps& AdapterAddresses() { return phantomIps_; }
    NetAdminClient& NetAdmin() { return netAdmin_; }
    HttpClient* Http() { return http_.get(); }
    void SetHttpClient(std::unique_ptr<HttpClient> client) { http_ = std::move(client); }
    const CameraSet& ListedCameras() const { return Cameras; }

    // Members, in this order.
    uint8_t UploadActive = 0;
    uint8_t FileKind = 0;
    PageTable Existing;

private:
    void BuildLayout();
    // Widens the "Mac" column to a whole MAC in the list's font, narrowing columns with room.
    void FitMacColumn();
    void BindEvents();
    // Three typed digits that pass the check move the focus to `next`.
    void MoveFocusOn(TEdit& field, int max, TEdit* next);

    KR4020Client client_;
    SetCamera discovery_;

public:
    Registers RegisterMap;

private:
    Setup2 setup_;

public:
    uint32_t UploadSize = 0;
    uint32_t UploadSent = 0;
    uint8_t Active = 0;
    uint8_t Closing = 0;
    CameraSet Cameras;

private:
    // The helper goes after the addresses it added: phantomIps_ removes them through it.
    NetAdminClient netAdmin_;
    NetAdminIpHelper netAdminIpHelper_;
    PhantomIps phantomIps_;
    Producer producer_;
    std::unique_ptr<HttpClient> http_;
    AppClock* clock_;
    // Set once a signal has closed the window: what has not reached the camera yet is dropped.
    bool signalled_ = false;
    // While "Are you sure ?" is open.
    bool asking_ = false;
    // The field that three typed digits have just moved the focus to, until the next key.
    TEdit* movedInto_ = nullptr;

public:
    // Controls, parents before the controls they hold.
    TMainMenu MainMenu1;
    TMenuItem& Options1;
    TMenuItem& Findcameras1;
    TMenuItem& Upgrade1;
    TMenuItem& Firmware1;
    TMenuItem& Hardware1;
    TMenuItem& State1;
    TMenuItem& Save1;
    TMenuItem& Load1;
    TMenuItem& Help1;
    TMenuItem& About1;
    TPanel Panel3;
    TLabel StateLabel;
    TPanel TntPanel1;
    TGroupBox TntGroupBox1;
    TEdit Edit1;
    TEdit Edit2;
    TEdit Edit3;
    TEdit Edit4;
    TPanel ProgressPanel;
    TLabel ProgressLabel;
    TLabel ProgressValueLabel;
    TLabel ProgressLabelps;
    TProgressBar ProgressBar;
    TLabel TntLabel1;
    TLabel Label1;
    TListView TntListView1;
    TPanel Panel1;
    TButton TntButton4;
    TButton Button1;
    TButton Button4;
    TButton TntButton3;
    TButton Button5;
    TGroupBox TntGroupBox2;
    TMemo Memo;
    TButton Clear;
    TButton TntButton2;
    TComboBox TntComboBox1;
    TPanel Panel2;
    TButton Button2;
    TButton Button3;
    TOpenDialog OpenDialog1;
};

// Process-wide buffers of the externally allocated streams: always twice the size asked for.
void AllocateStreamBuffer(uint8_t** buffer, uint32_t* size);
void FreeStreamBuffer(uint8_t* buffer);

// The program-wide windows, made by the program entry, and the camera a command works on.
class TTntForm2;
class TFormVersion;
extern TTntForm1* TntForm1;
extern TTntForm2* TntForm2;
extern TFormVersion* FormVersion;
extern const TTntForm1::Camera* CurrentCamera;
