// Tests of the application start-up: settings after OnInit, the main window and its icon.
#include "kvapp.h"

#include <gtest/gtest.h>
#include <wx/image.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "desk_helpers.h"
#include "gui_env.h"
#include "kvglobs.h"
#include "kvicon.xpm"
#include "kvdecode.h"
#include "kvdispldata.h"
#include "kvmainframe.h"
#include "kvrcache.h"
#include "kvtree.h"
#include "kvwxmid.h"
#include "sw_sniff/child_helpers.h"
#include "sw_sniff/pipe_helpers.h"

namespace {

/// OnInit run as the program runs it; the object deletes the window and the application again
/// and puts back the settings that OnInit wrote.
class TstartedApp {
 public:
  TstartedApp() : before(_G), testApp(wxApp::GetInstance()), app(new TkvApp) {
    started = app->OnInit();
    wxApp::SetInstance(testApp);
  }
  ~TstartedApp() {
    delete app->mainFrame;
    delete app;
    wxApp::SetInstance(testApp);
    _G.appName = before.appName;
    _G.shortName = before.shortName;
    _G.helpFile = before.helpFile;
    _G.maxBufferKB = before.maxBufferKB;
  }
  TstartedApp(const TstartedApp&) = delete;
  TstartedApp& operator=(const TstartedApp&) = delete;

  const TkvGlobs before;
  wxAppConsole* const testApp;
  TkvApp* const app;
  bool started = false;
};

TEST(Application, OnInitWritesTheSettingsAndShowsTheMainWindow) {
  kvtest::TdeskScope scope;
  TstartedApp run;
  ASSERT_TRUE(run.started);

  EXPECT_STREQ(_G.appName, "Korvane Ostrel");
  EXPECT_STREQ(_G.shortName, "Ostrel");
  EXPECT_STREQ(_G.helpFile, "ostrel_help.html");
  EXPECT_EQ(_G.maxBufferKB, 67108864u);
  EXPECT_EQ(_G.fontPointSize, 12);
  EXPECT_FALSE(_G.showSOF);
  EXPECT_FALSE(_G.showNAK);
  EXPECT_TRUE(_G.showPackets);

  TkvApp* app = run.app;
  ASSERT_NE(app->mainFrame, nullptr);
  EXPECT_TRUE(app->mainFrame->IsShown());
  EXPECT_EQ(app->mainFrame->GetTitle(), "Korvane Ostrel");
  ASSERT_EQ(app->mainFrame->GetIcons().GetIconCount(), 1u);
  EXPECT_EQ(app->mainFrame->GetIcons().GetIconByIndex(0).GetWidth(), 48);
}

// With the program's own set-up, a save past the file size limit (ulimit -f) fails instead of
// ending the program, and says why: the earlier file stays byte for byte and no temporary file
// is left. The save runs in a fresh process of this test program, as File, Save data runs it:
// through the hub to the display data.
TEST(Application, SaveBeyondTheFileSizeLimitLeavesTheProgramAndTheEarlierFile) {
  constexpr rlim_t SIZE_LIMIT = 4096;
  if (const auto dir = kvtest::childData("save")) {
    std::filesystem::current_path(*dir);
    TstartedApp run;
    if (!run.started) kvtest::childResult("not started");
    const rlimit limit{SIZE_LIMIT, SIZE_LIMIT};
    setrlimit(RLIMIT_FSIZE, &limit);
    _G.pub(msgSampleFileSave, reinterpret_cast<long>("keep.kvd"));
    const TdisplData& data = run.app->mainFrame->midPane->treePane->midPane->rowCache.rData();
    kvtest::childResult("alive: " + data.lastFileResult().reason());
  }
  kvtest::TdeskScope scope;
  ASSERT_GT(kvtest::writeCapture("cp2110_serial_over_hid_ut612.raw", "default.kvd"), 0u);
  ASSERT_GT(std::filesystem::file_size("default.kvd"), SIZE_LIMIT);
  ASSERT_TRUE(kvtest::writeResets("keep.kvd", 3));
  const std::string earlier = kvtest::readFile("keep.kvd");

  const auto result = kvtest::runInChild("save", {}, std::chrono::seconds(120), scope.dir.string());
  EXPECT_EQ(result, std::optional<std::string>("alive: it could not be written: file too large (beyond the file size limit)"))
      << "the save ended the program";
  EXPECT_TRUE(kvtest::readFile("keep.kvd") == earlier) << "the earlier file was changed";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"default.kvd", "keep.kvd", "scripts"}));
}

// At the program's own window size every label of a decode table's first column up to half the
// list's width shows whole: the list draws a cell's text in its column's width less 8 pixels. The
// rows decoded: the first of each kind in the default sample, and one transfer per request.
TEST(Application, DecodeTableLabelsShowWholeAtTheDefaultWindowSize) {
  constexpr int CELL_MARGIN = 8;
  kvtest::TdeskScope scope;
  std::filesystem::copy_file(std::filesystem::path(KV_SOURCE_DIR) / "default.kvd", "default.kvd");
  TstartedApp run;
  ASSERT_TRUE(run.started);
  MidPane* mid = run.app->mainFrame->midPane;
  TdisplData& data = mid->treePane->midPane->rowCache.rData();
  ASSERT_GT(data.rowCount(), 0);
  std::set<std::string> decodes;
  std::set<int> kinds;
  std::set<uint8_t> requests;
  for (int i = 0; i < data.rowCount(); ++i) {
    const TrowPtr row = data.getDisplRowPtr(i);
    const auto* transfer = dynamic_cast<const Ttransfer*>(row.get());
    const auto setup = transfer ? transfer->findSetupTransax() : nullptr;
    const auto packet = setup ? setup->findDataPkt() : nullptr;
    const bool newRequest = packet && packet->data.size() == 8 && requests.insert(packet->data[1]).second;
    if (kinds.insert(row->kind).second || newRequest) decodes.insert(data.genRowDecode(i));
  }
  ASSERT_GE(requests.size(), 2u);

  std::set<std::string> labels;
  for (const std::string& decode : decodes) {
    mid->decodePane->render(decode);
    kvtest::runLoopUntil([] { return false; }, 100);
    for (wxWindow* item : mid->decodePane->scroller->scrolled->GetChildren()) {
      TdecodeList* list = nullptr;
      for (wxWindow* w : item->GetChildren())
        if (auto* l = dynamic_cast<TdecodeList*>(w)) list = l;
      if (!list || list->GetColumnCount() == 0) continue;
      const int w = list->GetClientSize().x;
      const int column = list->GetColumnWidth(0);
      wxListItem heading;
      heading.SetMask(wxLIST_MASK_TEXT);
      list->GetColumn(0, heading);
      // The heading is drawn by the list's header window, one of its children.
      std::vector<std::pair<wxString, int>> texts;
      for (wxWindow* child : list->GetChildren())
        texts.emplace_back(heading.GetText(), child->GetTextExtent(heading.GetText()).x);
      for (long r = 0; r < list->GetItemCount(); ++r)
        texts.emplace_back(list->GetItemText(r, 0), list->GetTextExtent(list->GetItemText(r, 0)).x);
      for (const auto& [text, extent] : texts) {
        labels.insert(text.utf8_string());
        if (extent + CELL_MARGIN <= w / 2) {
          EXPECT_LE(extent + CELL_MARGIN, column) << text << " in a list " << w << " wide";
        }
      }
    }
  }
  for (const char* label : {"Descriptor type", "Descriptor index", "bmRequestType", "Transactions"})
    EXPECT_EQ(labels.count(label), 1u) << label;
}

TEST(Application, IconIs48By48With77Colours) {
  int width = 0, height = 0, colours = 0, chars = 0;
  ASSERT_EQ(std::sscanf(kvicon_xpm[0], "%d %d %d %d", &width, &height, &colours, &chars), 4);
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(colours, 77);
  EXPECT_EQ(chars, 1);
  const wxImage image(kvicon_xpm);
  ASSERT_TRUE(image.IsOk());
  EXPECT_EQ(image.GetWidth(), 48);
  EXPECT_EQ(image.CountColours(), 77u);  // 76 drawn and the transparent one
}

}  // namespace
