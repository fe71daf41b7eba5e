// The capture dialog's pages and parts: control page, help page, footer, separator, number helpers.
#pragma once

#include <wx/font.h>
#include <wx/panel.h>
#include <wx/string.h>

#include <cstdint>
#include <string>

#include "kvexthrd.h"
#include "kvlothrd.h"

class wxButton;
class wxFlexGridSizer;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

/// Text shown for a hardware status code of the capture thread.
std::string hardwareStatusMsg(int status);

/// The footer's status text: hardwareStatusMsg, except that a probe on the bus that could not
/// be opened for lack of permission or because another program holds it is named as such.
std::string hardwareStatusText(int status, TopenFailure failure);

/// Reads the digits of text as one unsigned number, skipping every other character
/// ("1_024", "1,024" and "1 024 KB" read 1024; no digit reads 0). A value beyond 32 bits reads
/// as the largest 32-bit value.
uint32_t wxstr2num(const wxString& text);

/// Decimal digits with '_' between groups of three from the right (1234567 -> "1_234_567").
std::string num2str(uint64_t value);

/// Part of a whole in percent: 0 for no part, 100 for all of it (or more), otherwise the ratio
/// in single precision times 100 rounded half up (1 of 3 -> 33, 995 of 1000 -> 100).
unsigned percentOf(uint64_t part, uint64_t whole);

/// The status line's note on a decode that failed for memory: what the decode would need and
/// what is free when a memory check refused it, the need rounded up and the free memory down
/// ("Decode failed: needs about 26 GB of memory, 15 GB free"); "Decode failed: not enough
/// memory" when an allocation failed of itself.
std::string decodeFailedNote(const utils::TmemoryRefusal& refusal);

/// Largest capture buffer in KBytes: its byte count plus the capture thread's 2048-byte front pad
/// still fits in 32 bits.
inline constexpr uint32_t MAX_BUFFER_KB = 4194301;
/// Smallest capture buffer in KBytes.
inline constexpr uint32_t MIN_BUFFER_KB = 4;

/// The buffer size a Start uses for the number n read from the box: at most maxKB and
/// MAX_BUFFER_KB, then at least MIN_BUFFER_KB.
uint32_t clampBufferKB(uint32_t n, uint32_t maxKB);

/// The "Control" tab: connect and disconnect, buffer size, Start/Stop, progress, OK and Cancel.
/// Owns the capture thread object (started when the page is built) and the decode pipeline
/// object; onTick, called every 300 ms by the dialog's panel, takes every step of a capture.
/// GUI thread only.
class TctlPage : public wxPanel {
 public:
  enum State : int {
    CTL_INIT = 0,      ///< built, no tick yet
    CTL_HW_ERROR = 1,  ///< the capture thread reports a status other than HW_STATUS_OK
    CTL_READY = 2,     ///< probe ready, no capture running
    CTL_CAPTURING = 3, ///< a capture runs on the capture thread
    CTL_DECODING = 4,  ///< the captured bytes have been decoded; waiting one tick for the done flag
    CTL_DONE = 5,      ///< a decode has finished; OK becomes available
  };

  TctlPage(wxWindow* parent, wxFont& font);
  ~TctlPage() override;

  /// One step of the page's state machine.
  void onTick();
  /// The decode pipeline; after a failed decode its views hold the last successful decode again.
  TexThread& exThreadRef() { return exThread; }
  /// Enable states and the Start/Stop label for the current state.
  void enableButtons();
  void setAcqProgress(unsigned n);
  void setDecProgress(unsigned n);
  /// Shows text in the footer's status / serial line (found by window id); nothing without footer.
  void setStatusLine(std::string text);
  void setIdLine(std::string text);
  /// Connects (true) or disconnects the target device through the probe.
  void bypassConnect(bool on);
  /// Gives Cancel the keyboard focus when the focused window is disabled, or when none has it
  /// while the dialog is active.
  void keepKeyboardFocus();

  int getState() const { return state; }
  uint32_t getBufferKB() const { return bufferKB; }
  uint32_t getNeededBytes() const { return neededBytes; }

 private:
  friend struct TctlPageTestAccess;

  wxButton* hBtn(const wxString& label, bool enabled, int id, int width);
  wxStaticText* myLabel(const wxString& text);
  /// One grid row: "Progress" at the right of its cell, a gauge, and its text.
  void addProgressRow(wxFlexGridSizer* grid, wxGauge*& gauge, wxStaticText*& text, const char* start);
  /// A digit typed into the box that takes its value past the largest one gives the largest.
  void onBufferChar(wxKeyEvent& event);
  void onConnectBtn(wxCommandEvent&);
  void onDisconnBtn(wxCommandEvent&);
  void onStartStop(wxCommandEvent&);
  void onOK(wxCommandEvent&);
  void onCancel(wxCommandEvent&);
  void refresh();
  /// Shows the status of the last refresh and the serial in the footer, once the capture thread
  /// has ended its first initialisation pass.
  void showHardware();
  void startCapture();
  /// The page's capture has ended (its done flag taken): shows its count, decodes it and notes
  /// in the footer why it ended early or why its decode failed.
  void endCapture();
  void decodeCapture();

  int state = CTL_INIT;
  wxFont* baseFont = nullptr;
  wxTextCtrl* bufferBox = nullptr;
  wxStaticText* acqLabel = nullptr;
  wxStaticText* decLabel = nullptr;
  wxGauge* acqGauge = nullptr;
  wxGauge* decGauge = nullptr;
  wxButton* connectBtn = nullptr;
  wxButton* disconnBtn = nullptr;
  wxButton* startBtn = nullptr;
  wxButton* okBtn = nullptr;
  wxButton* cancelBtn = nullptr;
  bool startPressed = false;
  TloThread loThread;
  TexThread exThread;
  uint32_t bufferKB = 32;
  uint32_t neededBytes = 32 * 1024;
  /// Largest value of the buffer-size box: the settings' limit when the page was built, at most
  /// MAX_BUFFER_KB.
  uint32_t boxMaxKB = MAX_BUFFER_KB;
  /// How the last decode ended. The decompression display shows the decode's progress until it
  /// ends, 100% once it succeeded and "Decode failed" once it failed.
  enum class DecodeEnd { none, succeeded, failed };
  DecodeEnd decodeEnd = DecodeEnd::none;
  /// Hardware status read by the last refresh.
  int shownStatus = HW_STATUS_NOT_FOUND;
  /// Why the probe could not be opened, as the footer shows it (none while the status is another).
  TopenFailure shownFailure = TopenFailure::none;
  /// The last cause of a failed open written to standard error (written once per change).
  TopenFailure reportedFailure = TopenFailure::none;
  /// The footer shows the hardware status (it says "Initializing..." until then).
  bool hardwareShown = false;
  /// Why the last capture ended early or why its decode failed, shown in the footer's status
  /// line until the next capture or until the hardware differs from how that end left it (empty
  /// when it filled its buffer or was stopped, and was decoded).
  std::string captureNote;
  /// The hardware status and open failure that the early end left (an unplug: not found).
  int noteStatus = HW_STATUS_OK;
  TopenFailure noteFailure = TopenFailure::none;
};

/// The "Help" tab: five paragraphs on how a capture is made.
class ThelpPage : public wxPanel {
 public:
  ThelpPage(wxWindow* parent, wxFont& font);

 private:
  wxFont* baseFont = nullptr;
};

/// The dialog's footer: hardware status line, hardware serial line and version text.
class Tfooter : public wxPanel {
 public:
  Tfooter(wxWindow* parent, wxFont& font);
  void setStatusStr(const std::string& utf8);
  void setIdStr(const std::string& utf8);
  const wxString& getStatusStr() const { return statusStr; }

 private:
  wxFont* baseFont = nullptr;
  wxStaticText* statusText = nullptr;
  wxStaticText* idText = nullptr;
  wxString statusStr;
};

/// A one-pixel horizontal separator line that takes the width its sizer gives it.
class ThBorder : public wxPanel {
 public:
  explicit ThBorder(wxWindow* parent);
};
