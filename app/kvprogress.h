// Progress dialog of long sample-file reads and saves, shown once the work has taken a while.
#pragma once

#include <string>

#include "kvdataio.h"

class wxWindow;

/// Progress of a sample-file read (saving false) or save of path, for TdisplData: nothing is
/// shown for the first PROGRESS_SHOW_AFTER_MS of the work; after that a modal progress dialog
/// (parent: parent, no Cancel) shows it, and its updates run the event loop, so that the windows
/// keep repainting while every other window of the program waits. The dialog closes when the
/// returned progress (and every copy of it) is dropped. GUI thread only.
TfileProgress makeFileProgress(wxWindow* parent, bool saving, const std::string& path);

/// Work that takes longer than this shows the progress dialog.
inline constexpr int PROGRESS_SHOW_AFTER_MS = 500;
/// The dialog and the windows behind it are brought up to date at most this often.
inline constexpr int PROGRESS_UPDATE_MS = 40;
/// Title of the progress dialog of a read and of a save.
inline constexpr const char* READ_PROGRESS_TITLE = "Reading sample data";
inline constexpr const char* SAVE_PROGRESS_TITLE = "Saving sample data";
