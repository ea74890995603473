/*
 * Builds the version window: a title label above a bold 12-point label, centered on and owned by
 * the main window when one exists. FormCreate, wired to OnCreate, replaces the placeholder caption
 * with the program's file version as dotted numbers.
 */
#include "app/version_window.h"

#include "app/main_window.h"

TFormVersion::TFormVersion() : TntLabel1(*this), Label1(*this) {
    SetCaption("Version");
    SetFixedBorder(false, false);
    SetCloseOnEscape(true);
    SetClientSize(276, 153);
    SetColor(clBtnFace);
    if (TntForm1) {
        SetCenteredOn(*TntForm1);
        SetOwner(*TntForm1);
    }
    TntLabel1.SetAutoSize(false);
    TntLabel1.SetBounds(0, 0, 276, 57);
    TntLabel1.SetCentered(true);
    TntLabel1.SetCaption("Version");
    Label1.SetAutoSize(false);
    Label1.SetBounds(0, 57, 276, 40);
    Label1.SetCentered(true);
    TFont font;
    font.PointSize = 12;
    font.Bold = true;
    Label1.SetFont(font);
    Label1.SetCaption("Version Value");
    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

void TFormVersion::FormCreate(TObject* /*Sender*/) {
    if (!TntForm1)
        return;
    const std::vector<uint8_t> bytes = TntForm1->GetProducer().GetFileVersion();
    if (bytes.empty())
        return;
    std::string text = std::to_string(bytes[0]);
    for (size_t i = 1; i < bytes.size(); ++i) {
        text += '.';
        text += std::to_string(bytes[i]);
    }
    Label1.SetCaption(text);
}
