// Progress dialog of long sample-file reads and saves, shown once the work has taken a while.
#include "kvprogress.h"

#include <chrono>
#include <memory>

#include <wx/progdlg.h>

namespace {

using Clock = std::chrono::steady_clock;

/// Steps of the dialog's gauge.
constexpr int GAUGE_RANGE = 1000;

/// The dialog of one read or save, made when the work has taken PROGRESS_SHOW_AFTER_MS.
class TprogressShown {
 public:
  TprogressShown(wxWindow* parentWindow, bool saving, const std::string& path)
      : parent(parentWindow),
        title(saving ? SAVE_PROGRESS_TITLE : READ_PROGRESS_TITLE),
        message((saving ? "Saving " : "Reading ") + wxString(path.c_str(), wxConvFile)) {}

  void update(uint64_t done, uint64_t total) {
    const Clock::time_point now = Clock::now();
    if (!dialog) {
      if (now - start < std::chrono::milliseconds(PROGRESS_SHOW_AFTER_MS)) return;
      // Modal for the whole program: menus, buttons and the close box wait until it is gone.
      dialog = std::make_unique<wxProgressDialog>(title, message, GAUGE_RANGE, parent, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    } else if (now - shown < std::chrono::milliseconds(PROGRESS_UPDATE_MS)) {
      return;
    }
    shown = now;
    const uint64_t step = total > 0 ? done * GAUGE_RANGE / total : 0;
    // The gauge's end would close an auto-hiding dialog: it stays one short until dropped.
    dialog->Update(static_cast<int>(std::min<uint64_t>(step, GAUGE_RANGE - 1)));
  }

 private:
  wxWindow* parent;
  wxString title;
  wxString message;
  Clock::time_point start = Clock::now();
  Clock::time_point shown;
  std::unique_ptr<wxProgressDialog> dialog;
};

}  // namespace

TfileProgress makeFileProgress(wxWindow* parent, bool saving, const std::string& path) {
  auto shown = std::make_shared<TprogressShown>(parent, saving, path);
  return [shown](uint64_t done, uint64_t total) { shown->update(done, total); };
}
