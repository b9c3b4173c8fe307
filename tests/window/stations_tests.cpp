/*
 * Drives the station list through its handlers and compares four things that must agree: the
 * records, the rows on screen, the printed messages and the saved file. Most tests add stations
 * through the entry, then look them up by position, since record i and row i belong together.
 * Deletion is called directly with a record, and playing is not started here. StationsTest is only
 * another name for the shared fixture, which supplies the window and the output capture.
 */
#include "station_file/station_file.h"
#include "station_file/station_xml.h"
#include "test_support.h"
#include "window/station_rows.h"

namespace {

using kaldo_test::StationWindowTest;
using kaldo_test::children_of;
using StationsTest = StationWindowTest;

TEST_F(StationsTest, EmptyEntryChangesNothing) {
  // These bytes are not valid XML, so any save, even of an empty list, would change them and be
  // noticed.
  kaldo_test::write_file(station_file_name, "existing bytes");
  add_stream(nullptr, nullptr);
  EXPECT_EQ(output.text(), "URL input is empty\n");
  EXPECT_EQ(station_count(), 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(kaldo_test::read_file(station_file_name), "existing bytes");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(url_entry)), "");
}

// Whatever non-empty text is typed becomes the URL, byte for byte.
TEST_F(StationsTest, TextIsKeptExactly) {
  // A single space counts as text, and the spaces around an address stay. Quotes, ampersands and
  // angle brackets are included because they have a meaning in XML but must reach the record
  // unchanged.
  const std::vector<std::string> texts = {
      " ",
      "   ",
      "not a url at all",
      "  http://127.0.0.1:8000/a b  ",
      "http://example.invalid/q?x=\"1\"&y='2'#<frag>",
      "\xc3\xa9t\xc3\xa9 \xe2\x99\xab \xf0\x9f\x93\xbb",
      "\t tab and\nnewline\r",
  };
  for (const auto &text : texts) add_station(text);
  ASSERT_EQ(station_count(), static_cast<int>(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) {
    // Nothing but the URL comes from the entry: place and coordinates get fixed defaults, and
    // there is no pipeline yet.
    Stream *stream = station(static_cast<int>(i));
    EXPECT_EQ(stream->url, texts[i]);
    EXPECT_STREQ(stream->location, "Unknown Location");
    EXPECT_EQ(stream->latitude, 0.0);
    EXPECT_EQ(stream->longitude, 0.0);
    EXPECT_EQ(stream->pipeline, nullptr);
  }
  EXPECT_EQ(output.text(), "");
  // The entry keeps its text after a click.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(url_entry)), texts.back().c_str());
}

// Text that an XML 1.0 file cannot carry is refused like an empty entry.
TEST_F(StationsTest, TextTheFileCannotCarryIsRefused) {
  // One bad character is enough to refuse the whole text. In the third text it is \x08, since \x7f
  // alone is accepted, as StorableTextTable shows.
  const std::vector<std::string> texts = {
      std::string("http://a/\x01"), "http://a/\x1b[0m", "\x7f\x08",
      "http://a/\xef\xbf\xbe",  // U+FFFE
      "http://a/\xef\xbf\xbf",  // U+FFFF
  };
  // A good station comes first, so there are saved contents to compare with and a refusal that
  // rewrote or emptied them would show.
  add_station("http://127.0.0.1:1/kept");
  const std::string file_before = kaldo_test::read_file(station_file_name);
  for (const auto &text : texts) {
    // Without this the messages would add up and only the first comparison could succeed.
    output.clear();
    add_station(text);
    EXPECT_EQ(output.text(), "URL input contains characters that cannot be saved\n") << text;
  }
  EXPECT_EQ(station_count(), 1);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(kaldo_test::read_file(station_file_name), file_before);
}

TEST_F(StationsTest, StorableTextTable) {
  struct Case {
    const char *text;
    bool storable;
  };
  // The refused cases include both characters outside XML 1.0 and bytes that are not valid UTF-8,
  // so the check has to look at whole sequences rather than single bytes.
  const Case cases[] = {
      {"plain", true},          {"\t\n\r", true},         {"\x7f", true},
      {"\xc2\x85", true},       {"\xee\x80\x80", true},   {"\xf4\x8f\xbf\xbf", true},
      {"\x01", false},          {"\x1f", false},          {"\xef\xbf\xbe", false},
      {"\xef\xbf\xbf", false},  {"\xc3", false},          {"\xed\xa0\x80", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_storable_text(c.text), c.storable) << c.text;
}

TEST_F(StationsTest, TwoClicksGiveTwoRowsWithTheSameUrl) {
  add_station("http://127.0.0.1:1/same");
  // The entry still holds the text of the first click, so this second click adds the same address
  // again. Equal addresses are allowed, which is why a record is told apart by its pointer and not
  // by its URL.
  add_stream(nullptr, nullptr);
  ASSERT_EQ(station_count(), 2);
  EXPECT_STREQ(station(0)->url, station(1)->url);
  EXPECT_NE(station(0), station(1));
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(StationsTest, EachRowIsPlayThenStopWithNoText) {
  for (int i = 0; i < 3; ++i) add_station("http://127.0.0.1:1/" + std::to_string(i));
  auto row_widgets = rows();
  ASSERT_EQ(row_widgets.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    GtkWidget *row = row_widgets[static_cast<size_t>(i)];
    ASSERT_TRUE(GTK_IS_BOX(row));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(row)), GTK_ORIENTATION_HORIZONTAL);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(row)), 5);
    gboolean expand, fill;
    guint padding;
    GtkPackType pack_type;
    // A row is not a direct child of main_box: it sits in a group box, and the group sits in
    // main_box.
    GtkWidget *group = gtk_widget_get_parent(row);
    gtk_box_query_child_packing(GTK_BOX(group), row, &expand, &fill, &padding, &pack_type);
    EXPECT_FALSE(expand);
    EXPECT_FALSE(fill);
    // Together with the spacing of 5 this leaves 15 pixels between two rows: padding, spacing,
    // padding. The 40 pixel pitch in the row plan tests counts on the same numbers.
    EXPECT_EQ(padding, 5u);
    EXPECT_EQ(pack_type, GTK_PACK_START);
    // The group stands in for main_box: same orientation and spacing, and
    // no padding of its own.
    ASSERT_EQ(gtk_widget_get_parent(group), main_box);
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(group)), GTK_ORIENTATION_VERTICAL);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(group)), 5);
    gtk_box_query_child_packing(GTK_BOX(main_box), group, &expand, &fill, &padding, &pack_type);
    EXPECT_FALSE(expand);
    EXPECT_FALSE(fill);
    // Padding here would widen the gap only where two groups meet, and rows would no longer be
    // evenly spaced.
    EXPECT_EQ(padding, 0u);

    auto buttons = children_of(row);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0], station(i)->play_button);
    EXPECT_EQ(buttons[1], station(i)->stop_button);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Play");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[1])), "Stop");
    for (auto *button : buttons) {
      gtk_box_query_child_packing(GTK_BOX(row), button, &expand, &fill, &padding, &pack_type);
      EXPECT_FALSE(expand);
      EXPECT_FALSE(fill);
      EXPECT_EQ(padding, 0u);
      EXPECT_TRUE(gtk_widget_get_visible(button));
    }
    EXPECT_TRUE(gtk_widget_get_visible(row));
  }
}

// The rows show no text: each button tells a screen reader which station
// it is for, and keeps its name; nothing on screen changes.
TEST_F(StationsTest, ButtonsDescribeTheirStationToAssistiveTechnologies) {
  const std::vector<std::string> urls = {"http://127.0.0.1:1/a", "  spaced  ",
                                         "http://127.0.0.1:1/\xc3\xa9t\xc3\xa9 \xe2\x99\xab"};
  for (const auto &url : urls) add_station(url);
  for (size_t i = 0; i < urls.size(); ++i) {
    Stream *stream = station(static_cast<int>(i));
    const std::pair<GtkWidget *, const char *> buttons[] = {{stream->play_button, "Play"},
                                                            {stream->stop_button, "Stop"}};
    // The name says what the button does and the description which station it does it for, so the
    // address must appear in the description unchanged, spaces included.
    for (const auto &[button, name] : buttons) {
      AtkObject *accessible = gtk_widget_get_accessible(button);
      EXPECT_STREQ(atk_object_get_name(accessible), name);
      EXPECT_STREQ(atk_object_get_description(accessible), urls[i].c_str()) << name;
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), name);
      // GTK returns null when no tooltip is set, so there is no string to free.
      EXPECT_EQ(gtk_widget_get_tooltip_text(button), nullptr);
    }
  }
}

// Rows and records stay in one order, and a new row goes below all others,
// including rows that came in through append_station_row directly.
TEST_F(StationsTest, NewRowsGoBelowAllOthers) {
  // This record skips the entry and the click handler, yet it must take its place in the same
  // order as the typed ones.
  Stream *restored = make_station("http://127.0.0.1:1/restored", "Somewhere", 0.0, 0.0);
  append_station_row(restored);
  // GTK gives a hidden widget no place in the layout, so the positions compared below would mean
  // nothing for this row.
  gtk_widget_show_all(station_row_of(restored));
  add_station("http://127.0.0.1:1/typed-1");
  add_station("http://127.0.0.1:1/typed-2");
  // Positions are assigned when the main loop runs the layout, not when a row is added.
  kaldo_test::pump_main_loop(100);

  auto row_widgets = rows();
  ASSERT_EQ(row_widgets.size(), 3u);
  // Starting below zero lets the first row stand at y = 0. Boxes have no window of their own, so
  // rows from different groups are measured from the same origin.
  int previous_y = -1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(row_widgets[static_cast<size_t>(i)], station_row_of(station(i)));
    GtkAllocation allocation;
    gtk_widget_get_allocation(row_widgets[static_cast<size_t>(i)], &allocation);
    EXPECT_GT(allocation.y, previous_y);
    previous_y = allocation.y;
  }
  EXPECT_STREQ(station(0)->url, "http://127.0.0.1:1/restored");
  EXPECT_STREQ(station(2)->url, "http://127.0.0.1:1/typed-2");
}

// Each row's buttons reach their own record.
TEST_F(StationsTest, ButtonsActOnTheirOwnRecord) {
  for (int i = 0; i < 3; ++i) add_station("http://127.0.0.1:1/" + std::to_string(i));
  output.clear();
  // The clicks go against the row order, so a button tied to the wrong record changes the text or
  // the order of the lines.
  gtk_button_clicked(GTK_BUTTON(station(2)->stop_button));
  gtk_button_clicked(GTK_BUTTON(station(0)->stop_button));
  EXPECT_EQ(output.text(),
            "Stopping stream from URL: http://127.0.0.1:1/2\n"
            "Stopping stream from URL: http://127.0.0.1:1/0\n");
}

TEST_F(StationsTest, DeleteKeepsTheOthersAndLeavesNothingBehind) {
  for (int i = 0; i < 4; ++i) add_station("http://127.0.0.1:1/" + std::to_string(i));
  Stream *doomed = station(1);
  // Copies are taken so that the checks after the deletion never read doomed. GObject sets each
  // weak pointer to null when its widget is disposed of; one left set means that the widget is
  // still held somewhere.
  gpointer play_alive = doomed->play_button;
  gpointer stop_alive = doomed->stop_button;
  gpointer row_alive = station_row_of(doomed);
  g_object_add_weak_pointer(G_OBJECT(play_alive), &play_alive);
  g_object_add_weak_pointer(G_OBJECT(stop_alive), &stop_alive);
  g_object_add_weak_pointer(G_OBJECT(row_alive), &row_alive);

  output.clear();
  // The record to delete is the second argument; the handler must manage without a widget in the
  // first.
  delete_stream(nullptr, doomed);
  EXPECT_EQ(output.text(), "Deleting stream from URL: http://127.0.0.1:1/1\n");
  EXPECT_EQ(play_alive, nullptr);
  EXPECT_EQ(stop_alive, nullptr);
  EXPECT_EQ(row_alive, nullptr);

  // The stations behind the gap move up by one: station(1) is now the one ending in /2, and its
  // row has to move with it.
  const char *expected[] = {"http://127.0.0.1:1/0", "http://127.0.0.1:1/2", "http://127.0.0.1:1/3"};
  ASSERT_EQ(station_count(), 3);
  auto row_widgets = rows();
  ASSERT_EQ(row_widgets.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(station(i)->url, expected[i]);
    EXPECT_EQ(row_widgets[static_cast<size_t>(i)], station_row_of(station(i)));
  }
  const std::string file = kaldo_test::read_file(station_file_name);
  // The quote marks the end of the address in the file, so a longer address that begins the same
  // way would not match. The search for /3 shows that the pattern does find a station that was
  // kept.
  EXPECT_EQ(file.find("http://127.0.0.1:1/1\""), std::string::npos);
  EXPECT_NE(file.find("http://127.0.0.1:1/3\""), std::string::npos);
}

TEST_F(StationsTest, DeletingTheOnlyStationEmptiesTheList) {
  add_station("http://127.0.0.1:1/only");
  delete_stream(nullptr, station(0));
  // GLib represents an empty list as a null pointer.
  EXPECT_EQ(streams, nullptr);
  EXPECT_TRUE(rows().empty());
  // The file stays, with an empty root element, instead of being removed. An empty list therefore
  // remains different from a missing file, for which start-up prints a parse failure.
  EXPECT_EQ(kaldo_test::read_file(station_file_name),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sumra version=\"1.2.0\"/>\n");
}

}  // namespace
