// Test tool: runs the capture dialog alone with a given buffer limit in KBytes (the settings'
// maxBufferKB, which the desktop program sets to its own largest value), so that an end-to-end
// test can type into its buffer box under a lower limit. Ends when the dialog ends.
// Usage: dialog_host <maxBufferKB>
#include <wx/app.h>

#include "kvcapture.h"
#include "kvglobs.h"

namespace {

class TdialogHostApp : public wxApp {
 public:
  bool OnInit() override {
    unsigned long kb = 0;
    if (argc != 2 || !argv[1].ToULong(&kb) || kb == 0 || kb > UINT32_MAX)
      return false;
    _G.maxBufferKB = static_cast<uint32_t>(kb);
    CallAfter([this] {
      { TcaptureDialog dialog; }
      ExitMainLoop();
    });
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP(TdialogHostApp);
