#include "app/warning_window.h"

#include "app/main_window.h"

TTntForm2::TTntForm2() : TntPanel1(*this) {
    SetCaption("Warning");
    SetNoBorderIcons();
    SetClientSize(321, 40);
    SetColor(TTntForm1::kWindowColor);
    TFont font;
    font.Bold = true;
    font.Color = clFuchsia;
    SetFont(font);
    TntPanel1.SetFont(font);
    TntPanel1.SetColor(clWindow);
    TntPanel1.SetAlignClient();
    // On a screen narrower than the warning, the window is narrowed and the text takes two lines.
    TntPanel1.SetWordWrap(true);
    // Shown while a command runs: a click in the main window must not bury it.
    if (TntForm1)
        SetOwner(*TntForm1);
}
