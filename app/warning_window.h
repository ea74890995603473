#pragma once

#include "platform/ui/forms.h"
#include "platform/ui/stdctrls.h"

// The warning window: one panel over the whole client area that shows the warning text.
class TTntForm2 final : public TForm {
public:
    TTntForm2();

    TPanel TntPanel1;
};
