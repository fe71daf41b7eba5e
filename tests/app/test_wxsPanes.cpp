// Tests of the capture control page's number helpers, buffer-size rule and button table.
#include "wxsPanes.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include <tuple>

#include "ctlpage_access.h"
#include "gui_env.h"
#include "kvglobs.h"
#include "wxsGui.h"

namespace {

using A = TctlPageTestAccess;

// wxstr2num keeps only the ASCII digits of the text and reads them as one number. Separators, dots
// and units drop out, so "1.5" reads as 15. A text with no digits reads as 0. In "２0４8" the
// full-width digits are skipped, leaving "08", which is 8.
TEST(CaptureNumbers, ReadingSkipsEverythingButDigits) {
  EXPECT_EQ(wxstr2num("1_024"), 1024u);
  EXPECT_EQ(wxstr2num("1,024"), 1024u);
  EXPECT_EQ(wxstr2num("1 024 KB"), 1024u);
  EXPECT_EQ(wxstr2num("1.5"), 15u);
  EXPECT_EQ(wxstr2num(""), 0u);
  EXPECT_EQ(wxstr2num("KBytes"), 0u);
  EXPECT_EQ(wxstr2num(wxString::FromUTF8("２0４8")), 8u) << "only ASCII digits count";
  // 4294967295 is the largest value returned; any longer or larger digit string stops there
  // instead of wrapping.
  EXPECT_EQ(wxstr2num("4294967295"), 4294967295u);
  EXPECT_EQ(wxstr2num("4294967296"), 4294967295u);
  EXPECT_EQ(wxstr2num("99999999999999999999999999"), 4294967295u);
}

// num2str puts an underscore before each group of three digits, counted from the right, so 1234567
// becomes "1_234_567".
TEST(CaptureNumbers, WritingGroupsThreeDigitsWithUnderscores) {
  EXPECT_EQ(num2str(0), "0");
  EXPECT_EQ(num2str(999), "999");
  EXPECT_EQ(num2str(1000), "1_000");
  EXPECT_EQ(num2str(100000), "100_000");
  EXPECT_EQ(num2str(1234567), "1_234_567");
  EXPECT_EQ(num2str(4294967295u), "4_294_967_295");
  // wxstr2num skips the underscores, so a written number reads back as the same value.
  EXPECT_EQ(wxstr2num(num2str(2097152)), 2097152u);
}

// percentOf rounds to the nearest whole percent, with halves going up. For example, 2/3 is 66.7,
// giving 67, and 995/1000 is 99.5, giving 100. A whole of 0 gives 0.
TEST(CaptureNumbers, Percentages) {
  EXPECT_EQ(percentOf(0, 0), 0u);
  EXPECT_EQ(percentOf(0, 12345), 0u);
  EXPECT_EQ(percentOf(7, 7), 100u);
  EXPECT_EQ(percentOf(1, 3), 33u);
  EXPECT_EQ(percentOf(2, 3), 67u);
  EXPECT_EQ(percentOf(995, 1000), 100u);
  EXPECT_EQ(percentOf(994, 1000), 99u);
  // 1/200 is exactly 0.5 and rounds up to 1; 1/201 is just under 0.5 and gives 0.
  EXPECT_EQ(percentOf(1, 200), 1u);
  EXPECT_EQ(percentOf(1, 201), 0u);
  EXPECT_EQ(percentOf(9, 4), 100u) << "more than the whole shows 100";
  // Values above 32 bits still give the plain ratio, here exactly one half.
  EXPECT_EQ(percentOf(uint64_t{1} << 40, uint64_t{1} << 41), 50u);
}

// clampBufferKB raises the box's value to at least 4 and lowers it to at most the smaller of the
// given maximum and 4194301.
TEST(CaptureNumbers, BufferSizeClamp) {
  EXPECT_EQ(clampBufferKB(0, 67108864), 4u);  // empty box
  EXPECT_EQ(clampBufferKB(3, 67108864), 4u);
  EXPECT_EQ(clampBufferKB(4, 67108864), 4u);
  EXPECT_EQ(clampBufferKB(2048, 67108864), 2048u);
  EXPECT_EQ(clampBufferKB(1000, 128), 128u);
  EXPECT_EQ(clampBufferKB(4294967295u, 128), 128u);
  // 4194301 KB is 4294964224 bytes; with the 2048-byte pad that is 4294966272, still below
  // UINT32_MAX.
  EXPECT_EQ(clampBufferKB(4194301, 67108864), 4194301u);
  EXPECT_EQ(clampBufferKB(4194302, 67108864), 4194301u);
  EXPECT_EQ(clampBufferKB(4294967295u, 67108864), 4194301u);
  EXPECT_EQ(clampBufferKB(100, 2), 4u) << "the minimum wins over a maximum below it";
  // The largest size still fits the capture thread's 32-bit size with its 2048-byte front pad.
  EXPECT_LE(uint64_t{MAX_BUFFER_KB} * 1024 + 2048, uint64_t{UINT32_MAX});
  // One more KB gives 4294967296 with the pad, which is one past UINT32_MAX. Together with the
  // check above, this pins MAX_BUFFER_KB at 4194301.
  EXPECT_GT(uint64_t{MAX_BUFFER_KB + 1} * 1024 + 2048, uint64_t{UINT32_MAX});
}

// decodeFailedNote states the need rounded up and the free memory rounded down. Below about 1 GB
// it uses whole MB, between 1 and 10 GB one decimal of GB, and from 10 GB on whole GB.
TEST(CaptureNumbers, DecodeFailedNotes) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  const auto figures = [](uint64_t need, uint64_t available) {
    const std::string note = decodeFailedNote({need, available});
    const std::string start = "Decode failed: needs about ";
    // rfind at position 0 is a prefix test. Without the prefix the whole note is returned, so a
    // failing check shows the full text.
    if (note.rfind(start, 0) != 0) return note;
    return note.substr(start.size());
  };
  EXPECT_EQ(decodeFailedNote({0, 0}), "Decode failed: not enough memory") << "an allocation that failed of itself";
  // 25 GiB + 400 MiB is about 25.4 GB, rounded up to 26; 15 GiB + 900 MiB is about 15.9 GB,
  // rounded down to 15.
  EXPECT_EQ(figures(25 * GiB + 400 * MiB, 15 * GiB + 900 * MiB), "26 GB of memory, 15 GB free");
  // The need rounds up and the free memory down, at every change of unit: the need never reads
  // as small as the free memory.
  EXPECT_EQ(figures(1, 0), "1 MB of memory, 0 MB free");
  EXPECT_EQ(figures(999 * MiB, 998 * MiB + MiB / 2), "999 MB of memory, 998 MB free");
  // 999 MiB + 1 byte is just under 0.98 GiB. Rounded up to one decimal it reads 1.0 GB, while 999
  // MiB of free memory stays in MB.
  EXPECT_EQ(figures(999 * MiB + 1, 999 * MiB), "1.0 GB of memory, 999 MB free");
  EXPECT_EQ(figures(GiB + 1, GiB), "1.1 GB of memory, 1.0 GB free");
  // 10 GiB - 2 bytes rounds down to 9.9, while 10 GiB - 1 byte rounds up to 10 and switches to
  // whole GB.
  EXPECT_EQ(figures(10 * GiB - 1, 10 * GiB - 2), "10 GB of memory, 9.9 GB free");
  EXPECT_EQ(figures(100 * GiB + 1, 100 * GiB), "101 GB of memory, 100 GB free");
}

// Codes 0, -1, -2 and -5 each have their own text; every other code tested shares the generic one.
TEST(CaptureNumbers, HardwareStatusTexts) {
  EXPECT_EQ(hardwareStatusMsg(0), "Hardware Initialized OK");
  EXPECT_EQ(hardwareStatusMsg(-1), "Sniffer hardware not found");
  EXPECT_EQ(hardwareStatusMsg(-2), "Hardware initialization failed");
  EXPECT_EQ(hardwareStatusMsg(-5), "Memory allocation failed");
  for (int other : {-3, -4, 1, -6})
    EXPECT_EQ(hardwareStatusMsg(other), "Unexpected Problem during initialization.");
}

/// A control page on a frame of its own (no probe: the capture thread finds none).
class CtlPageTest : public ::testing::Test {
 protected:
  // The page is a child of the frame, so deleting the frame in TearDown also destroys the page.
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "page");
    page = new TctlPage(frame, font);
  }
  void TearDown() override { delete frame; }
  wxFont font = *wxNORMAL_FONT;
  wxFrame* frame = nullptr;
  TctlPage* page = nullptr;
};

// A new page starts in CTL_INIT with a 32 KB buffer, which needs 32 × 1024 = 32768 bytes. Equal
// minimum and maximum client widths fix the page at 525 pixels.
TEST_F(CtlPageTest, BuiltStatesAndFixedWidth) {
  EXPECT_EQ(page->getState(), TctlPage::CTL_INIT);
  EXPECT_EQ(page->GetId(), 7004);
  EXPECT_EQ(page->getBufferKB(), 32u);
  EXPECT_EQ(page->getNeededBytes(), 32768u);
  EXPECT_TRUE(A::connect(*page)->IsEnabled());
  EXPECT_TRUE(A::disconn(*page)->IsEnabled());
  EXPECT_TRUE(A::start(*page)->IsEnabled());
  EXPECT_TRUE(A::cancel(*page)->IsEnabled());
  EXPECT_FALSE(A::ok(*page)->IsEnabled());
  EXPECT_EQ(A::start(*page)->GetLabel(), "Start");
  EXPECT_EQ(A::start(*page)->GetSize().x, 133);
  EXPECT_EQ(page->GetMinClientSize().x, 525);
  EXPECT_EQ(page->GetMaxClientSize().x, 525);
  EXPECT_EQ(page->GetFont().GetPointSize(), font.GetPointSize() + 2);
}

// enableButtons sets the Start button, its label, the box and the connect buttons from the state.
// It switches OK on only in CTL_DONE and otherwise leaves it as it was; Cancel stays enabled in
// every state.
TEST_F(CtlPageTest, EnableButtonsFollowsTheStateTable) {
  struct Expect {
    int state;
    bool start;
    const char* label;
    bool box, connect, disconn;
    int okFromOff, okFromOn;  // OK after the call when it was off / on before (1 on, 0 off)
  };
  const Expect table[] = {
      {TctlPage::CTL_HW_ERROR, false, "Start", true, false, false, 0, 1},  // OK keeps the last rows
      {TctlPage::CTL_READY, true, "Start", true, true, true, 0, 1},
      {TctlPage::CTL_CAPTURING, true, "Stop", false, false, false, 0, 1},
      {TctlPage::CTL_DECODING, false, "Stop", false, false, false, 0, 1},
      {TctlPage::CTL_DONE, true, "Start", true, true, true, 1, 1},
  };
  for (const Expect& e : table)
    for (bool okBefore : {false, true}) {
      SCOPED_TRACE(testing::Message() << "state " << e.state << ", OK before " << okBefore);
      A::setState(*page, e.state);
      A::ok(*page)->Enable(okBefore);
      page->enableButtons();
      EXPECT_EQ(A::start(*page)->IsEnabled(), e.start);
      EXPECT_EQ(A::start(*page)->GetLabel(), e.label);
      EXPECT_EQ(A::box(*page)->IsEnabled(), e.box);
      EXPECT_EQ(A::connect(*page)->IsEnabled(), e.connect);
      EXPECT_EQ(A::disconn(*page)->IsEnabled(), e.disconn);
      EXPECT_EQ(A::ok(*page)->IsEnabled(), (okBefore ? e.okFromOn : e.okFromOff) == 1);
      EXPECT_TRUE(A::cancel(*page)->IsEnabled());
    }

  // CTL_INIT changes nothing at all.
  A::start(*page)->Enable(false);
  A::start(*page)->SetLabel("Stop");
  A::box(*page)->Enable(false);
  A::ok(*page)->Enable(true);
  // Every control was set against the table first, so any write made for CTL_INIT would show up in
  // the checks below.
  A::setState(*page, TctlPage::CTL_INIT);
  page->enableButtons();
  EXPECT_FALSE(A::start(*page)->IsEnabled());
  EXPECT_EQ(A::start(*page)->GetLabel(), "Stop");
  EXPECT_FALSE(A::box(*page)->IsEnabled());
  EXPECT_TRUE(A::ok(*page)->IsEnabled());
}

}  // namespace

namespace {

// Only the direct children are searched, in child order, not their descendants.
std::vector<wxStaticText*> textsOf(wxWindow* w) {
  std::vector<wxStaticText*> out;
  for (wxWindow* child : w->GetChildren())
    if (auto* t = dynamic_cast<wxStaticText*>(child))
      out.push_back(t);
  return out;
}

// The dialog has no parent and is deleted at the end. Equal minimum and maximum client sizes, with
// no resize border, keep its size fixed.
TEST(CaptureDialogLayout, TitleIdsTextsAndColours) {
  auto* dialog = new TcaptureDialogInner();
  EXPECT_EQ(dialog->GetTitle(), "USB Packet Sniffer");
  EXPECT_FALSE(dialog->HasFlag(wxRESIZE_BORDER));
  EXPECT_EQ(dialog->GetMinClientSize(), dialog->GetMaxClientSize());

  auto* notebook = dynamic_cast<wxNotebook*>(dialog->FindWindow(7002));
  ASSERT_NE(notebook, nullptr);
  ASSERT_EQ(notebook->GetPageCount(), 2u);
  EXPECT_EQ(notebook->GetPageText(0), "Control");
  EXPECT_EQ(notebook->GetPageText(1), "Help");
  EXPECT_EQ(notebook->GetSelection(), 0);
  EXPECT_EQ(notebook->GetPage(0)->GetId(), 7004);
  EXPECT_EQ(notebook->GetPage(1)->GetId(), 7003);
  EXPECT_EQ(dialog->FindWindow(7001)->GetBackgroundColour(), wxColour("#f0f0f0"));

  const std::pair<int, const char*> labels[] = {
      {7006, "Connect"}, {7007, "Disconnect"}, {7008, "Start"}, {wxID_OK, "OK"}, {wxID_CANCEL, "Cancel"},
      {7010, "Initializing..."}, {7011, "Initializing..."}, {7012, "Version: 1.0.8"}};
  for (const auto& [id, text] : labels) {
    wxWindow* w = dialog->FindWindow(id);
    ASSERT_NE(w, nullptr) << id;
    EXPECT_EQ(w->GetLabel(), text);
  }

  wxWindow* footer = dialog->FindWindow(7005);
  // Font sizes are checked relative to window 7001's size, so the test holds under any default
  // font.
  const int base = dialog->FindWindow(7001)->GetFont().GetPointSize();
  EXPECT_EQ(footer->GetBackgroundColour(), wxColour("#444444"));
  EXPECT_EQ(dialog->FindWindow(7010)->GetForegroundColour(), wxColour("#e0e0e0"));
  EXPECT_EQ(dialog->FindWindow(7010)->GetFont().GetPointSize(), base + 2);
  EXPECT_EQ(dialog->FindWindow(7011)->GetFont().GetPointSize(), base + 1);

  wxWindow* help = notebook->GetPage(1);
  EXPECT_EQ(help->GetBackgroundColour(), wxColour("#eeeeee"));
  const auto paragraphs = textsOf(help);
  ASSERT_EQ(paragraphs.size(), 5u);
  // The help paragraphs are wrapped to at most 500 pixels, which turns blanks into line breaks;
  // replacing the breaks restores the text for comparison.
  auto unwrapped = [&](size_t i) {  // wrapping at 500 pixels turned blanks into line breaks
    wxString text = paragraphs[i]->GetLabel();
    text.Replace("\n", " ");
    return text;
  };
  // The first four paragraphs begin "1. " to "4. "; the fifth is not numbered.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(unwrapped(i).Left(3), wxString::Format("%zu. ", i + 1));
  EXPECT_EQ(unwrapped(2),
            "3. Click on the Start button. This starts the Sniffer. The progress display will update a few times per second. ");
  EXPECT_EQ(unwrapped(4), "Press the Stop button to interrupt USB sniffing. Captured data will still be decompressed.");
  for (wxStaticText* p : paragraphs) {
    EXPECT_LE(p->GetSize().x, 500);
    EXPECT_EQ(p->GetForegroundColour(), wxColour("#111111"));
    EXPECT_EQ(p->GetFont().GetPointSize(), base + 1);
  }
  delete dialog;
}

TEST(CaptureDialogLayout, BoxAndGaugeKeepTheirWidthsAsTheByteCountGrows) {
  auto* dialog = new TcaptureDialogInner();
  dialog->Show();
  auto* page = dynamic_cast<TctlPage*>(dialog->FindWindow(ID_CTL_PAGE));
  ASSERT_NE(page, nullptr);
  // Let the dialog refit itself once its windows exist on screen.
  kvtest::runLoopUntil([] { return false; }, 300);
  // The need equals the full count, so the second sample is a complete capture.
  A::setNeededBytes(*page, 4194304);
  auto widths = [&](unsigned bytes) {
    page->setAcqProgress(bytes);
    kvtest::runLoopUntil([] { return false; }, 50);
    return std::make_tuple(A::acqLabel(*page)->GetLabel(), A::box(*page)->GetRect(), A::acqGauge(*page)->GetRect());
  };
  const auto [textAt0, boxAt0, gaugeAt0] = widths(0);
  const auto [textAtFull, boxAtFull, gaugeAtFull] = widths(4194304);
  EXPECT_EQ(textAt0, "0 Bytes");
  EXPECT_EQ(textAtFull, "4_194_304 Bytes");
  EXPECT_EQ(boxAt0.width, gaugeAt0.width);
  EXPECT_EQ(boxAtFull.width, gaugeAtFull.width);
  // A growing byte count must not make the label squeeze the box or the gauge.
  EXPECT_EQ(boxAtFull.width, boxAt0.width) << "the box shrank";
  EXPECT_EQ(gaugeAtFull.width, gaugeAt0.width) << "the gauge shrank";
  EXPECT_EQ(boxAtFull.GetTopLeft(), boxAt0.GetTopLeft());
  EXPECT_EQ(gaugeAtFull.GetTopLeft(), gaugeAt0.GetTopLeft());
  EXPECT_GE(boxAtFull.width, 150) << "the box keeps room for its digits";
  // The count of the largest buffer still leaves them as they are, and fits inside the page.
  A::setNeededBytes(*page, MAX_BUFFER_KB * 1024);
  // UINT32_MAX bytes are reported, yet the label reads the needed count, 4194301 × 1024 =
  // 4294964224; the shown count goes no higher than the need.
  const auto [textAtMax, boxAtMax, gaugeAtMax] = widths(UINT32_MAX);
  EXPECT_EQ(textAtMax, "4_294_964_224 Bytes");
  EXPECT_EQ(boxAtMax, boxAt0);
  const wxStaticText* text = A::acqLabel(*page);
  // The label's right edge, at its widest text, must stay within the page's client width.
  EXPECT_LE(text->GetPosition().x + text->GetTextExtent(textAtMax).x, page->GetClientSize().x);
  delete dialog;
}

}  // namespace
