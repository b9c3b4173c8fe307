// Long lists: main_box holds its rows in groups, and only the groups near
// the visible part of the list are mapped. None of that may show: rows stand
// as they would in one box, in list order, and every row can be reached.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "station_file.h"
#include "station_rows.h"
#include "test_support.h"

namespace {

using kaldo_test::children_of;
using kaldo_test::StationWindowTest;

class LongListTest : public StationWindowTest {
 protected:
  // Rows as the reader makes them, without a save for each.
  void restore_stations(int count, const std::function<void(Stream *)> &on_row = nullptr) {
    const int first = station_count();
    for (int i = first; i < first + count; ++i) {
      Stream *stream = make_station(("http://127.0.0.1:1/" + std::to_string(i)).c_str(),
                                    "Unknown Location", 0.0, 0.0);
      append_station_row(stream);
      if (on_row) on_row(stream);
      show_station_row(stream);
    }
    kaldo_test::pump_main_loop(50);
  }

  GtkAdjustment *scroll() const {
    return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gtk_widget_get_parent(main_box)));
  }

  void scroll_to(double value) {
    gtk_adjustment_set_value(scroll(), value);
    kaldo_test::pump_main_loop(50);
  }

  static GtkAllocation place_of(GtkWidget *widget) {
    GtkAllocation place;
    gtk_widget_get_allocation(widget, &place);
    return place;
  }

  // Every row is where it would be in one vertical box of spacing 5 with a
  // padding of 5 around each row, and rows and records are in one order.
  void expect_rows_as_in_one_box() {
    const std::vector<GtkWidget *> row_widgets = rows();
    ASSERT_EQ(static_cast<int>(row_widgets.size()), station_count());
    int index = 0;
    for (GList *link = streams; link != nullptr; link = link->next, ++index)
      ASSERT_EQ(station_row_of(static_cast<Stream *>(link->data)), row_widgets[index]) << index;
    if (row_widgets.empty()) return;
    const GtkAllocation box = place_of(main_box);
    const GtkAllocation first = place_of(row_widgets.front());
    EXPECT_EQ(first.y, box.y + 5);
    for (size_t i = 1; i < row_widgets.size(); ++i) {
      const GtkAllocation above = place_of(row_widgets[i - 1]);
      const GtkAllocation here = place_of(row_widgets[i]);
      ASSERT_EQ(here.height, first.height) << i;
      ASSERT_EQ(here.y, above.y + above.height + 5 + 5 + 5) << i;
      ASSERT_EQ(here.x, first.x) << i;
    }
    // No empty group: it would still take main_box's spacing.
    for (GtkWidget *group : children_of(main_box)) EXPECT_FALSE(children_of(group).empty());
  }
};

TEST_F(LongListTest, RowsStandAsInOneBox) {
  restore_stations(333);
  ASSERT_GT(children_of(main_box).size(), 1u) << "the list should span several groups";
  expect_rows_as_in_one_box();
  // The list ends below the last row's padding, so the last row can be
  // scrolled fully into view.
  const GtkAllocation last = place_of(rows().back());
  EXPECT_EQ(place_of(main_box).y + place_of(main_box).height, last.y + last.height + 5);
}

TEST_F(LongListTest, OnlyRowsNearTheViewAreMapped) {
  // Restored while the window is on screen, as here, far rows must not be
  // realized even for a moment: unrealizing them one by one is what made a
  // long list slow.
  int last_realized = 0;
  restore_stations(1000, [this, &last_realized](Stream *stream) {
    if (station_count() < 1000) return;
    g_signal_connect_data(
        stream->play_button, "realize",
        G_CALLBACK(+[](GtkWidget *, gpointer count) { ++*static_cast<int *>(count); }),
        &last_realized, nullptr, G_CONNECT_DEFAULT);
  });
  Stream *first = station(0);
  Stream *last = station(999);
  EXPECT_TRUE(gtk_widget_get_mapped(first->play_button));
  EXPECT_TRUE(gtk_widget_get_mapped(first->stop_button));
  EXPECT_FALSE(gtk_widget_get_mapped(last->play_button));
  EXPECT_EQ(last_realized, 0);
  // Visible all the same: shown, laid out, part of the list's height.
  EXPECT_TRUE(gtk_widget_get_visible(station_row_of(last)));
  EXPECT_GT(place_of(station_row_of(last)).y, place_of(station_row_of(first)).y);

  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  scroll_to(bottom);
  EXPECT_EQ(last_realized, 1);
  EXPECT_TRUE(gtk_widget_get_mapped(last->play_button));
  EXPECT_TRUE(gtk_widget_get_mapped(last->stop_button));
  EXPECT_FALSE(gtk_widget_get_mapped(first->play_button));
  // Out of view, a row gives up its windows again.
  EXPECT_FALSE(gtk_widget_get_realized(first->play_button));

  // Every row in view is mapped, wherever the view stands.
  for (const double value : {0.0, bottom / 3, bottom / 2, bottom - 1, 0.0}) {
    scroll_to(value);
    const double top = gtk_adjustment_get_value(scroll());
    const double end = top + gtk_adjustment_get_page_size(scroll());
    int mapped_in_view = 0;
    for (GtkWidget *row : rows()) {
      const GtkAllocation place = place_of(row);
      if (place.y + place.height <= top || place.y >= end) continue;
      EXPECT_TRUE(gtk_widget_get_mapped(row)) << "row at " << place.y << ", view at " << top;
      ++mapped_in_view;
    }
    EXPECT_GT(mapped_in_view, 3) << value;
  }

  output.clear();
  gtk_button_clicked(GTK_BUTTON(last->stop_button));
  EXPECT_EQ(output.text(), "Stopping stream from URL: http://127.0.0.1:1/999\n");
}

// A taller window shows rows that were below the view: they are mapped too.
TEST_F(LongListTest, RowsThatAResizeBringsIntoViewAreMapped) {
  gtk_window_resize(GTK_WINDOW(window), 800, 300);
  restore_stations(1000);
  kaldo_test::pump_main_loop(200);
  const double small_page = gtk_adjustment_get_page_size(scroll());
  ASSERT_LT(small_page, 300);
  GtkWidget *below = nullptr;
  for (GtkWidget *row : rows())
    if (!gtk_widget_get_mapped(row)) {
      below = row;
      break;
    }
  ASSERT_NE(below, nullptr);
  // Half a page below what the small window keeps mapped.
  scroll_to(place_of(below).y - 2.5 * small_page);
  ASSERT_FALSE(gtk_widget_get_mapped(below));

  gtk_window_resize(GTK_WINDOW(window), 800, 1000);
  kaldo_test::pump_main_loop(200);
  const double top = gtk_adjustment_get_value(scroll());
  const double end = top + gtk_adjustment_get_page_size(scroll());
  ASSERT_LT(place_of(below).y, end) << "the resize should bring that row into view";
  for (GtkWidget *row : rows()) {
    const GtkAllocation place = place_of(row);
    if (place.y + place.height <= top || place.y >= end) continue;
    EXPECT_TRUE(gtk_widget_get_mapped(row)) << "row at " << place.y << ", view " << top << "-" << end;
  }
}

// Deletions anywhere, a group emptied among them, then additions: records,
// rows and file stay in one order, new rows at the bottom.
TEST_F(LongListTest, DeletionsAndAdditionsKeepOneOrder) {
  restore_stations(200);
  GtkWidget *middle_group = gtk_widget_get_parent(station_row_of(station(100)));
  std::vector<Stream *> doomed = {station(0), station(199), station(57)};
  for (GList *link = streams; link != nullptr; link = link->next) {
    auto *stream = static_cast<Stream *>(link->data);
    if (gtk_widget_get_parent(station_row_of(stream)) == middle_group &&
        std::find(doomed.begin(), doomed.end(), stream) == doomed.end())
      doomed.push_back(stream);
  }
  std::vector<std::string> kept;
  for (GList *link = streams; link != nullptr; link = link->next) {
    auto *stream = static_cast<Stream *>(link->data);
    if (std::find(doomed.begin(), doomed.end(), stream) == doomed.end()) kept.push_back(stream->url);
  }
  gpointer group_alive = middle_group;
  g_object_add_weak_pointer(G_OBJECT(middle_group), &group_alive);
  for (Stream *stream : doomed) delete_stream(nullptr, stream);
  EXPECT_EQ(group_alive, nullptr) << "an emptied group goes";

  for (const char *url : {"http://127.0.0.1:1/new-1", "http://127.0.0.1:1/new-2"}) {
    add_station(url);
    kept.push_back(url);
  }
  kaldo_test::pump_main_loop(50);
  ASSERT_EQ(station_count(), static_cast<int>(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(station(static_cast<int>(i))->url, kept[i]);
  expect_rows_as_in_one_box();

  const std::string file = kaldo_test::read_file(station_file_name);
  size_t from = 0;
  for (const std::string &url : kept) {
    const size_t at = file.find("uri=\"" + url + "\"", from);
    ASSERT_NE(at, std::string::npos) << url << " missing or out of order";
    from = at;
  }
}

// Removing the last record, then adding: the new one is last, after the
// record that is last now.
TEST_F(LongListTest, AddingAfterDeletingTheLastStation) {
  for (const char *url : {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}) add_station(url);
  delete_stream(nullptr, station(1));
  add_station("http://127.0.0.1:1/c");
  delete_stream(nullptr, station(0));
  delete_stream(nullptr, station(0));
  EXPECT_EQ(streams, nullptr);
  EXPECT_TRUE(children_of(main_box).empty());
  add_station("http://127.0.0.1:1/d");
  add_station("http://127.0.0.1:1/e");
  ASSERT_EQ(station_count(), 2);
  EXPECT_STREQ(station(0)->url, "http://127.0.0.1:1/d");
  EXPECT_STREQ(station(1)->url, "http://127.0.0.1:1/e");
  kaldo_test::pump_main_loop(50);
  expect_rows_as_in_one_box();
}

}  // namespace
