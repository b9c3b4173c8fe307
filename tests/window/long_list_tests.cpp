// Long lists: main_box holds its rows in groups, and only the groups near
// the visible part of the list have their rows, mapped. None of that may
// show: rows stand as they would in one box, in list order, every row can be
// reached, and the list is as tall as all of its rows.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "station_file/station_file.h"
#include "station_file/station_xml.h"
#include "long_list_test.h"
#include "test_support.h"
#include "window/station_rows.h"

namespace {

using kaldo_test::children_of;
using kaldo_test::Drawn;
using kaldo_test::LongListTest;
using kaldo_test::note_drawn_part;

TEST_F(LongListTest, RowsStandAsInOneBox) {
  restore_stations(333);
  ASSERT_GT(children_of(main_box).size(), 1u) << "the list should span several groups";
  expect_rows_as_in_one_box();
  scroll_to(gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll()));
  ASSERT_NE(station(332)->play_button, nullptr);
  expect_rows_as_in_one_box();
  const GtkAllocation last = place_of(rows().back());
  EXPECT_EQ(place_of(main_box).y + place_of(main_box).height, last.y + last.height + 5);
}

// Far more stations than the view shows: only the groups near it have rows,
// and the scroll bar still spans the whole list. A jump of the view builds
// no row: the same rows serve the stations that come into view.
TEST_F(LongListTest, OnlyGroupsNearTheViewAreBuilt) {
  restore_stations(5000);
  const auto [first, last] = stations_in_view();
  EXPECT_EQ(first, 0);
  EXPECT_GT(last, 3);
  for (int i = first; i <= last; ++i) EXPECT_NE(station(i)->play_button, nullptr) << i;
  // The groups of 8 in view, and at least one more below it; at most three
  // more, however long the main loop turns.
  kaldo_test::pump_main_loop(200);
  const int built = station_rows_built();
  EXPECT_EQ(static_cast<int>(rows().size()), built);
  EXPECT_EQ(built % 8, 0);
  EXPECT_GE(built, 8 * (last / 8 + 2));
  EXPECT_LE(built, 8 * (last / 8 + 4));
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(station(i)->play_button != nullptr, i < built) << i;
  EXPECT_EQ(station(4999)->stop_button, nullptr);
  EXPECT_EQ(gtk_adjustment_get_upper(scroll()), 5000 * row_pitch() - 5);
  expect_rows_as_in_one_box();

  std::vector<GtkWidget *> rows_at_top = rows();
  std::sort(rows_at_top.begin(), rows_at_top.end());
  for (const double share : {0.5, 0.25, 1.0, 0.0}) {
    scroll_to(share *
              (gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll())));
    std::vector<GtkWidget *> rows_here = rows();
    std::sort(rows_here.begin(), rows_here.end());
    EXPECT_EQ(rows_here, rows_at_top) << "view at " << share << " of the list";
    // One unbroken run of rows, which holds the view.
    const auto [top, bottom] = stations_in_view();
    int lowest = 0;
    while (lowest < 5000 && station(lowest)->play_button == nullptr) ++lowest;
    for (int i = 0; i < 5000; ++i)
      ASSERT_EQ(station(i)->play_button != nullptr, i >= lowest && i < lowest + built)
          << i << ", view " << top << "-" << bottom;
    EXPECT_LE(lowest, top);
    EXPECT_GT(lowest + built, bottom);
    expect_rows_as_in_one_box();
  }
}

TEST_F(LongListTest, OnlyRowsNearTheViewAreMapped) {
  // Restored while the window is on screen, as here, far rows must not come
  // into being even for a moment: building and dropping them one by one is
  // what made a long list slow.
  restore_stations(1000);
  Stream *first = station(0);
  Stream *last = station(999);
  EXPECT_TRUE(gtk_widget_get_mapped(first->play_button));
  EXPECT_TRUE(gtk_widget_get_mapped(first->stop_button));
  EXPECT_EQ(last->play_button, nullptr);
  // Part of the list's height all the same.
  EXPECT_GT(gtk_adjustment_get_upper(scroll()), 999 * row_pitch());

  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  scroll_to(bottom);
  ASSERT_NE(last->play_button, nullptr);
  EXPECT_TRUE(gtk_widget_get_mapped(last->play_button));
  EXPECT_TRUE(gtk_widget_get_mapped(last->stop_button));
  // Out of view, a row goes again.
  EXPECT_EQ(first->play_button, nullptr);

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
  gtk_button_clicked(GTK_BUTTON(children_of(station_row_of(last))[1]));
  EXPECT_EQ(output.text(), "Stopping stream from URL: http://127.0.0.1:1/999\n");
}

// Page by page to the end and back: wherever the view stands, each row in it
// is there, mapped, and its buttons act on the station of that position.
TEST_F(LongListTest, ScrollingToTheEndAndBackShowsEachStationInItsPlace) {
  restore_stations(400);
  const double page = gtk_adjustment_get_page_size(scroll());
  const double bottom = gtk_adjustment_get_upper(scroll()) - page;
  std::vector<double> stops;
  for (double value = 0; value < bottom; value += page * 0.9) stops.push_back(value);
  stops.push_back(bottom);
  for (size_t i = stops.size(); i-- > 0;) stops.push_back(stops[i]);
  std::vector<bool> seen(400, false);
  for (const double value : stops) {
    gtk_adjustment_set_value(scroll(), value);
    const auto [first, last] = stations_in_view();
    wait_until(
        [&, first = first, last = last] {
          for (int i = first; i <= last; ++i) {
            const Stream *stream = station(i);
            if (stream->play_button == nullptr || !gtk_widget_get_mapped(stream->stop_button) ||
                place_of(gtk_widget_get_parent(stream->play_button)).y !=
                    5 + i * row_pitch())
              return false;
          }
          return true;
        },
        "the rows in view");
    output.clear();
    std::string expected;
    for (int i = first; i <= last; ++i) {
      EXPECT_STREQ(atk_object_get_description(gtk_widget_get_accessible(station(i)->play_button)),
                   station(i)->url);
      gtk_button_clicked(GTK_BUTTON(station(i)->stop_button));
      expected += "Stopping stream from URL: http://127.0.0.1:1/" + std::to_string(i) + "\n";
      seen[static_cast<size_t>(i)] = true;
    }
    EXPECT_EQ(output.text(), expected) << "view at " << value;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  kaldo_test::pump_main_loop(50);
  expect_rows_as_in_one_box();
}

// Tab walks the rows, Play then Stop, well past the rows built at first:
// each press lands on the next button of the next station and brings it
// into view, also when the presses come faster than the frames.
TEST_F(LongListTest, TabMovesThroughTheRowsAndBuildsTheNextOnes) {
  restore_stations(600);
  kaldo_test::pump_main_loop(100);
  const int built_at_first = station_rows_built();
  ASSERT_LT(built_at_first, 300);
  gtk_widget_grab_focus(station(0)->play_button);
  for (int press = 1; press < 2 * 300; ++press) {
    g_signal_emit_by_name(window, "move-focus", GTK_DIR_TAB_FORWARD);
    Stream *expected = station(press / 2);
    ASSERT_NE(expected->play_button, nullptr) << press;
    GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(window));
    ASSERT_EQ(focus, press % 2 == 0 ? expected->play_button : expected->stop_button) << press;
    const double top = gtk_adjustment_get_value(scroll());
    const double end = top + gtk_adjustment_get_page_size(scroll());
    const GtkAllocation place = place_of(gtk_widget_get_parent(focus));
    EXPECT_GE(place.y, top) << press;
    EXPECT_LE(place.y + place.height, end) << press;
    // Now and then the frames catch up.
    if (press % 7 == 0)
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  EXPECT_TRUE(gtk_widget_get_mapped(gtk_window_get_focus(GTK_WINDOW(window))));
  kaldo_test::pump_main_loop(50);
  expect_rows_as_in_one_box();
}

// The keyboard focus stays on its station's button while the view goes far
// away and back, and Tab goes on from there.
TEST_F(LongListTest, AFocusedButtonKeepsItsStationWhileTheViewGoesFarAway) {
  restore_stations(5000);
  Stream *focused = station(10);
  GtkWidget *button = focused->stop_button;
  gtk_widget_grab_focus(button);
  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  for (const double share : {0.5, 1.0, 0.3, 0.0005}) {
    scroll_to(share * bottom);
    ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), button) << share;
    ASSERT_EQ(focused->stop_button, button) << share;
    EXPECT_STREQ(atk_object_get_description(gtk_widget_get_accessible(button)), focused->url);
    const auto [first, last] = stations_in_view();
    for (int i = first; i <= last; ++i) {
      ASSERT_NE(station(i)->play_button, nullptr) << i << " at " << share;
      EXPECT_TRUE(gtk_widget_get_mapped(station(i)->play_button)) << i << " at " << share;
    }
    expect_rows_as_in_one_box();
  }
  scroll_to(0.7 * bottom);
  output.clear();
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_EQ(output.text(), "Stopping stream from URL: http://127.0.0.1:1/10\n");
  g_signal_emit_by_name(window, "move-focus", GTK_DIR_TAB_FORWARD);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), station(11)->play_button);
  kaldo_test::pump_main_loop(50);
  const auto [first, last] = stations_in_view();
  EXPECT_LE(first, 11);
  EXPECT_GE(last, 11);
  expect_rows_as_in_one_box();
}

// With the keyboard focus in the list, End, Home and a drag of the scroll
// bar jump the view away from the focus and back, a frame at a time: the
// boxes of rows that serve the view stay the same and where they stand
// among main_box's children, wherever it goes. Building a box, or a box or
// spacer moving beside the others, made GTK restyle them all within one of
// those frames.
TEST_F(LongListTest, FarJumpsFromTheFocusedRowBuildAndMoveNoBox) {
  restore_stations(5000);
  gtk_widget_grab_focus(station(0)->play_button);
  kaldo_test::pump_main_loop(50);
  const auto boxes = [] {
    std::vector<std::pair<GtkWidget *, int>> result;
    for (GtkWidget *child : children_of(main_box)) {
      if (!gtk_widget_get_visible(child) || children_of(child).empty()) continue;
      int position = -1;
      gtk_container_child_get(GTK_CONTAINER(main_box), child, "position", &position, nullptr);
      result.emplace_back(child, position);
    }
    return result;
  };
  const auto at_top = boxes();
  std::vector<GtkWidget *> rows_at_top = rows();
  std::sort(rows_at_top.begin(), rows_at_top.end());
  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  for (const double share : {1.0, 0.0, 0.5, 0.0005, 0.25, 1.0, 0.0}) {
    scroll_to(share * bottom);
    ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), station(0)->play_button) << share;
    EXPECT_EQ(boxes(), at_top) << "view at " << share << " of the list";
    std::vector<GtkWidget *> rows_here = rows();
    std::sort(rows_here.begin(), rows_here.end());
    EXPECT_EQ(rows_here, rows_at_top) << "view at " << share << " of the list";
    const auto [first, last] = stations_in_view();
    for (int i = first; i <= last; ++i)
      ASSERT_NE(station(i)->play_button, nullptr) << i << " at " << share;
    expect_rows_as_in_one_box();
  }
}

// Scrolling a little at a time, the boxes are handed on to the groups that
// come into view and stand one group further down; every row looks like
// every other, so a frame paints only what the scroll uncovered, and what
// the window shows is what a full repaint of it shows, with the pointer
// away and over the rows (the button under it lit, as for a wheel).
TEST_F(LongListTest, ScrollStepsRepaintOnlyWhatTheyUncover) {
  // A classic scroll bar: the overlay one fades over the rows, frames later.
  gtk_scrolled_window_set_overlay_scrolling(
      GTK_SCROLLED_WINDOW(gtk_widget_get_parent(gtk_widget_get_parent(main_box))), FALSE);
  // A lit button at once, not through a transition of many frames.
  GtkSettings *settings = gtk_settings_get_default();
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  restore_stations(1000);
  settle();
  std::vector<Drawn> drawn;
  const gulong handler =
      g_signal_connect(main_box, "draw", G_CALLBACK(note_drawn_part), &drawn);
  const double page = gtk_adjustment_get_page_size(scroll());
  const double step = 0.1 * page;
  // From below the first groups: the first box to leave the top makes the
  // spacer there the list's first child, and GTK restyles the boxes once.
  double at = 3 * page;
  for (const bool over_rows : {false, true}) {
    scroll_to(at);
    if (over_rows)
      point_at_view(40);
    else
      point_away();
    settle();
    int lowest = 0;
    while (station(lowest)->play_button == nullptr) ++lowest;
    Stream *first_with_row = station(lowest);
    int handed_on = 0;
    for (int i = 1; i <= 20; ++i) {
      drawn.clear();
      at += step;
      scroll_to(at);
      lowest = 0;
      while (station(lowest)->play_button == nullptr) ++lowest;
      if (station(lowest) != first_with_row) ++handed_on;
      first_with_row = station(lowest);
      double height = 0;
      for (const Drawn &each : drawn) height += each.bottom - each.top;
      // A whole view would be a page; the strip uncovered is a tenth of it,
      // give or take a pixel row on either side. Under the pointer, the
      // button that is lit changes too.
      if (!over_rows) {
        EXPECT_LT(height, 0.25 * page) << "step " << i;
      }
      wait_until([] { return !gtk_events_pending(); }, "the main loop to have nothing to do");
      const std::string shown = view_pixels().bytes;
      settle();
      EXPECT_TRUE(shown == view_pixels().bytes)
          << "what step " << i << " showed differs from a full repaint"
          << (over_rows ? ", the pointer over the rows" : "");
    }
    EXPECT_GE(handed_on, 2) << "the steps should hand the boxes on";
  }
  // Rows moving up after a deletion in view, a row added at the bottom.
  point_away();
  settle();
  const double bottom = gtk_adjustment_get_upper(scroll()) - page;
  const std::vector<std::pair<const char *, std::function<void()>>> edits = {
      {"a station in view deleted",
       [&] { delete_stream(nullptr, station(stations_in_view().first + 2)); }},
      {"a station added, the view at the bottom",
       [&] {
         scroll_to(bottom);
         settle();
         add_station("http://127.0.0.1:1/added");
         scroll_to(gtk_adjustment_get_upper(scroll()) - page);
       }},
  };
  for (const auto &[what, edit] : edits) {
    edit();
    wait_until([] { return !gtk_events_pending(); }, "the main loop to have nothing to do");
    const std::string shown = view_pixels().bytes;
    settle();
    EXPECT_TRUE(shown == view_pixels().bytes) << what << ": not what a full repaint shows";
  }
  g_signal_handler_disconnect(main_box, handler);
  g_object_set(settings, "gtk-enable-animations", animations, nullptr);
}

// Up to 256 stations every row exists, so that assistive technologies show
// the whole list; they come group by group after the view's own, and stay
// with their stations wherever the view goes. A list that grows past that
// keeps only the rows near the view.
// The last group of this list has three stations: the box it takes at the
// bottom had eight rows. Going there and back again and again builds and
// destroys no row after the first time; the rows it does not use take no
// room and no place among the rows.
TEST_F(LongListTest, FarJumpsToAShortLastGroupBuildNoRow) {
  restore_stations(1003);
  settle();
  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  scroll_to(bottom);
  scroll_to(0);
  // A new widget may take the address of one destroyed: rows are told by
  // a mark, and their destruction counted.
  int destroyed = 0;
  for (GtkWidget *group : children_of(main_box))
    for (GtkWidget *row : children_of(group)) {
      g_object_set_data(G_OBJECT(row), "test-row-seen", GINT_TO_POINTER(1));
      g_signal_connect(row, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer count) {
                         ++*static_cast<int *>(count);
                       }), &destroyed);
    }
  for (int i = 0; i < 3; ++i) {
    scroll_to(bottom);
    ASSERT_NE(station(1002)->play_button, nullptr);
    expect_rows_as_in_one_box();
    scroll_to(0);
  }
  EXPECT_EQ(destroyed, 0) << "rows destroyed";
  // At the bottom, the short group's box has rows to spare: nothing of them
  // shows, to a person or to a screen reader.
  scroll_to(bottom);
  GtkWidget *short_box = gtk_widget_get_parent(gtk_widget_get_parent(station(1002)->play_button));
  int spare = 0;
  for (GtkWidget *row : children_of(short_box)) {
    if (gtk_widget_get_visible(row)) continue;
    ++spare;
    for (GtkWidget *button : children_of(row)) {
      EXPECT_FALSE(gtk_widget_get_visible(button)) << "a spare row's button";
      AtkStateSet *states = atk_object_ref_state_set(gtk_widget_get_accessible(button));
      EXPECT_FALSE(atk_state_set_contains_state(states, ATK_STATE_VISIBLE)) << "to a screen reader";
      g_object_unref(states);
    }
  }
  EXPECT_EQ(spare, 5);
  scroll_to(0);
  // The count lives in this frame; the window goes later.
  for (GtkWidget *group : children_of(main_box))
    for (GtkWidget *row : children_of(group)) g_signal_handlers_disconnect_by_data(row, &destroyed);
  for (GtkWidget *group : children_of(main_box))
    for (GtkWidget *row : children_of(group))
      EXPECT_NE(g_object_get_data(G_OBJECT(row), "test-row-seen"), nullptr) << "a row built";
  expect_rows_as_in_one_box();
}

TEST_F(LongListTest, AShortListHasAllOfItsRows) {
  restore_stations(256);
  wait_until([] { return station_rows_built() == 256; }, "every row of 256");
  kaldo_test::pump_main_loop(50);
  expect_rows_as_in_one_box();
  std::vector<GtkWidget *> row_of_station;
  for (int i = 0; i < 256; ++i)
    row_of_station.push_back(gtk_widget_get_parent(station(i)->play_button));
  for (const double value : {gtk_adjustment_get_upper(scroll()), 0.0}) {
    scroll_to(value);
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(gtk_widget_get_parent(station(i)->play_button),
                row_of_station[static_cast<size_t>(i)])
          << i;
  }

  restore_stations(100);
  wait_until([] { return station_rows_built() < 100; }, "the rows far from the view to go");
  const auto [first, last] = stations_in_view();
  for (int i = first; i <= last; ++i) EXPECT_NE(station(i)->play_button, nullptr) << i;
  expect_rows_as_in_one_box();
}

// With the view at the bottom of a long list, each added station's row is
// there as the click returns, below all others, and in view after the frame.
TEST_F(LongListTest, AStationAddedAtTheBottomOfALongListIsBuiltAtOnce) {
  restore_stations(2000);
  scroll_to(gtk_adjustment_get_upper(scroll()));
  for (int added = 1; added <= 10; ++added) {
    const std::string url = "http://127.0.0.1:1/added-" + std::to_string(added);
    add_station(url);
    Stream *last = station(station_count() - 1);
    ASSERT_EQ(last->url, url);
    ASSERT_NE(last->play_button, nullptr) << added;
    const int pitch = row_pitch();
    wait_until([this, pitch] {
      return gtk_adjustment_get_upper(scroll()) >= station_count() * pitch - 5;
    }, "the list to take the new row");
    scroll_to(gtk_adjustment_get_upper(scroll()));
    EXPECT_TRUE(gtk_widget_get_mapped(last->play_button)) << added;
    EXPECT_EQ(stations_in_view().second, station_count() - 1) << added;
  }
  expect_rows_as_in_one_box();
}

// A taller window shows rows that were below the view: they are built and
// mapped too.
TEST_F(LongListTest, RowsThatAResizeBringsIntoViewAreMapped) {
  gtk_window_resize(GTK_WINDOW(window), 800, 300);
  restore_stations(1000);
  kaldo_test::pump_main_loop(200);
  const double small_page = gtk_adjustment_get_page_size(scroll());
  ASSERT_LT(small_page, 300);
  scroll_to((gtk_adjustment_get_upper(scroll()) - small_page) / 3);
  // The first station below the view whose row is not on screen.
  int below = stations_in_view().second + 1;
  while (station(below)->play_button != nullptr &&
         gtk_widget_get_mapped(station(below)->play_button))
    ++below;
  ASSERT_LT(below, 1000);
  const int pitch = row_pitch();
  const double small_top = gtk_adjustment_get_value(scroll());

  // Tall enough for that row, and half a page more.
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  const double short_by = 5 + (below + 1) * pitch - (small_top + small_page);
  gtk_window_resize(GTK_WINDOW(window), 800, height + static_cast<int>(short_by + small_page / 2));
  kaldo_test::pump_main_loop(200);
  const double top = gtk_adjustment_get_value(scroll());
  const double end = top + gtk_adjustment_get_page_size(scroll());
  ASSERT_LT(5 + below * pitch, end) << "the resize should bring that row into view";
  const auto [first, last] = stations_in_view();
  ASSERT_LE(first, below);
  ASSERT_GE(last, below);
  for (int i = first; i <= last; ++i) {
    ASSERT_NE(station(i)->play_button, nullptr) << i << ", view " << top << "-" << end;
    EXPECT_TRUE(gtk_widget_get_mapped(station(i)->play_button)) << i;
  }
  expect_rows_as_in_one_box();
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

// Wherever the view stands, the group of rows just above it is built too,
// so that a screen reader finds the rows above the first visible one and a
// scroll upward finds its rows there.
TEST_F(LongListTest, TheGroupAboveTheViewHasItsRows) {
  restore_stations(5000);
  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  for (const double share : {0.3, 0.6, 1.0}) {
    scroll_to(share * bottom);
    const int first_of_group = stations_in_view().first / 8 * 8;
    ASSERT_GE(first_of_group, 8);
    for (int i = first_of_group - 8; i < first_of_group; ++i)
      EXPECT_NE(station(i)->play_button, nullptr) << i << ", view at " << share;
  }
}

// A long list read before the window is first laid out, as at start-up, has
// the rows of the view it will open with, at the top, before the window is
// shown: none is built or moved in the first layout.
TEST_F(LongListTest, AListReadAtStartUpHasTheRowsOfItsFirstView) {
  gtk_widget_destroy(window);
  std::vector<StationFields> list;
  for (int i = 0; i < 2000; ++i)
    list.push_back({"http://127.0.0.1:1/" + std::to_string(i), "Unknown Location", 0.0, 0.0});
  kaldo_test::write_file(station_file_name, format_station_file(list));
  // Start-up's steps, up to showing the window.
  window = build_main_window();
  load_streams_from_xml();
  lay_out_station_rows();
  ASSERT_EQ(station_count(), 2000);
  // The window opens 600 pixels high: rows of some 40 pixels, 14 of them
  // in view at least in part.
  int height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), nullptr, &height);
  ASSERT_EQ(height, 600);
  for (int i = 0; i < 14; ++i) EXPECT_NE(station(i)->play_button, nullptr) << i;
  EXPECT_EQ(station(1999)->play_button, nullptr);
  gtk_widget_show_all(window);
  expect_rows_as_in_one_box();
}

// With the view at the top, a station added at the bottom of a long list
// lengthens the scroll range at once, so that it can be scrolled to.
TEST_F(LongListTest, AStationAddedBelowTheViewLengthensTheList) {
  restore_stations(2000);
  settle();
  ASSERT_EQ(gtk_adjustment_get_value(scroll()), 0);
  const int pitch = row_pitch();
  for (int added = 1; added <= 3; ++added) {
    add_station("http://127.0.0.1:1/below-" + std::to_string(added));
    settle();
    EXPECT_EQ(gtk_adjustment_get_upper(scroll()), station_count() * pitch - 5) << added;
    EXPECT_EQ(gtk_adjustment_get_value(scroll()), 0);
  }
  scroll_to(gtk_adjustment_get_upper(scroll()));
  EXPECT_EQ(stations_in_view().second, station_count() - 1);
  EXPECT_TRUE(gtk_widget_get_mapped(station(station_count() - 1)->play_button));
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
