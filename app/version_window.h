#pragma once

#include "platform/ui/forms.h"
#include "platform/ui/stdctrls.h"

// The version window shown by Help / About.
class TFormVersion final : public TForm {
public:
    TFormVersion();

    void FormCreate(TObject* Sender);

    TLabel TntLabel1;
    TLabel Label1;
};
