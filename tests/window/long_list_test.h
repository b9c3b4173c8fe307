// A window with a list of any length, scrolled and drawn as a person would.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "window/station_rows.h"

namespace kaldo_test {

// What of main_box a frame painted, as the draw handler's clip shows it.
struct Drawn {
  double top = 0, bottom = 0;
};

inline gboolean note_drawn_part(GtkWidget *, cairo_t *cr, gpointer data) {
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  static_cast<std::vector<Drawn> *>(data)->push_back({y1, y2});
  return FALSE;
}

// A part of the window as the display shows it.
struct Pixels {
  std::string bytes;
  int width = 0, height = 0;
};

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

  // Until a frame has laid the list out for the new place: the rows' places
  // are GTK's only after it.
  void scroll_to(double value) {
    GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
    const gint64 frames_before = clock != nullptr ? gdk_frame_clock_get_frame_counter(clock) : 0;
    const double before = gtk_adjustment_get_value(scroll());
    gtk_adjustment_set_value(scroll(), value);
    if (clock != nullptr && gtk_adjustment_get_value(scroll()) != before)
      wait_until([clock, frames_before] {
        return gdk_frame_clock_get_frame_counter(clock) > frames_before;
      }, "a frame of the list at its new place");
    kaldo_test::pump_main_loop(50);
  }

  static GtkAllocation place_of(GtkWidget *widget) {
    GtkAllocation place;
    gtk_widget_get_allocation(widget, &place);
    return place;
  }

  GdkDevice *pointer() const {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window)));
  }

  // Turns the main loop until `done` holds: a bound that only catches a hang.
  static void wait_until(const std::function<bool()> &done, const char *what) {
    const gint64 until = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (!done()) {
      ASSERT_LT(g_get_monotonic_time(), until) << "timed out waiting for " << what;
      if (!gtk_events_pending()) g_usleep(1000);
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
  }

  // Until the main loop has nothing left to do (rows a short list builds
  // from an idle among it) and a frame has laid out what it did.
  void settle() {
    wait_until([] { return !gtk_events_pending(); }, "the main loop to have nothing to do");
    GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
    if (clock == nullptr) return;
    const gint64 frames_before = gdk_frame_clock_get_frame_counter(clock);
    gtk_widget_queue_draw(window);
    if (main_box != nullptr) gtk_widget_queue_draw(main_box);
    wait_until([clock, frames_before] {
      return gdk_frame_clock_get_frame_counter(clock) > frames_before;
    }, "a frame");
    wait_until([] { return !gtk_events_pending(); }, "the main loop to have nothing to do");
  }

  // What the view shows now, read back from the display: the view's part of
  // the window alone, as the entry's cursor blinks elsewhere.
  Pixels view_pixels() const {
    GtkWidget *viewport = gtk_widget_get_parent(main_box);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(viewport, window, 0, 0, &x, &y);
    Pixels pixels;
    pixels.width = gtk_widget_get_allocated_width(viewport);
    pixels.height = gtk_widget_get_allocated_height(viewport);
    GdkPixbuf *image =
        gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y, pixels.width, pixels.height);
    pixels.bytes.assign(reinterpret_cast<const char *>(gdk_pixbuf_read_pixels(image)),
                        gdk_pixbuf_get_byte_length(image));
    g_object_unref(image);
    return pixels;
  }

  // The pointer over the view, `x` pixels from its left and halfway down
  // (over the Play buttons at 40), or away from the window.
  void point_at_view(int x) const {
    int left = 0, top = 0, view_x = 0, view_y = 0;
    GtkWidget *viewport = gtk_widget_get_parent(main_box);
    gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
    gtk_widget_translate_coordinates(viewport, window, 0, 0, &view_x, &view_y);
    gdk_device_warp(pointer(), gtk_widget_get_screen(window), left + view_x + x,
                    top + view_y + gtk_widget_get_allocated_height(viewport) / 2);
  }
  void point_away() const {
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
    gdk_device_warp(pointer(), gtk_widget_get_screen(window),
                    left + gtk_widget_get_allocated_width(window) + 50,
                    top + gtk_widget_get_allocated_height(window) + 50);
  }

  // From one row to the next: the row, its padding on both sides, spacing.
  int row_pitch() const {
    for (GList *link = streams; link != nullptr; link = link->next)
      if (const Stream *stream = static_cast<Stream *>(link->data); stream->play_button != nullptr)
        return place_of(gtk_widget_get_parent(stream->play_button)).height + 5 + 5 + 5;
    ADD_FAILURE() << "no row built";
    return 1;
  }

  // The indices of the stations that the view shows, at least in part.
  std::pair<int, int> stations_in_view() const {
    const int pitch = row_pitch();
    const double top = gtk_adjustment_get_value(scroll());
    const double end = top + gtk_adjustment_get_page_size(scroll());
    const int first = std::max(0, static_cast<int>(top) / pitch);
    const int last = std::min(station_count() - 1, static_cast<int>(end - 5) / pitch);
    return {first, last};
  }

  // Every row that exists is where it would be in one vertical box of
  // spacing 5 with a padding of 5 around each row, the rows that do not
  // exist taking their place all the same; rows and records are in one
  // order.
  void expect_rows_as_in_one_box() {
    settle();
    const std::vector<GtkWidget *> row_widgets = rows();
    ASSERT_EQ(static_cast<int>(row_widgets.size()), station_rows_built());
    if (station_count() == 0) return;
    ASSERT_FALSE(row_widgets.empty()) << "the rows in view should be built";
    const GtkAllocation box = place_of(main_box);
    const GtkAllocation first = place_of(row_widgets.front());
    size_t next = 0;
    int index = 0;
    for (GList *link = streams; link != nullptr; link = link->next, ++index) {
      const auto *stream = static_cast<Stream *>(link->data);
      if (stream->play_button == nullptr) continue;
      ASSERT_LT(next, row_widgets.size());
      GtkWidget *row = row_widgets[next++];
      ASSERT_EQ(gtk_widget_get_parent(stream->play_button), row) << index;
      const GtkAllocation here = place_of(row);
      ASSERT_EQ(here.height, first.height) << index;
      ASSERT_EQ(here.y, box.y + 5 + index * (first.height + 15)) << index;
      ASSERT_EQ(here.x, first.x) << index;
    }
    EXPECT_EQ(next, row_widgets.size());
    // No group without stations (it would still take main_box's spacing),
    // and the list ends below the last row's padding, so the last row can be
    // scrolled fully into view.
    int natural = 0;
    gtk_widget_get_preferred_height(main_box, nullptr, &natural);
    EXPECT_EQ(natural, station_count() * (first.height + 15) - 5);
  }
};

}  // namespace kaldo_test
