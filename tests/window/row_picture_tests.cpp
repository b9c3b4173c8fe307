// Rows at rest are painted from a picture of one: what the window shows must
// be what GTK would draw, in every state a row can be in, and a row that is
// lit, pressed, focused or still fading is drawn by GTK itself.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "long_list_test.h"
#include "test_support.h"
#include "window/row_picture.h"
#include "window/station_rows.h"

namespace {

using kaldo_test::children_of;
using kaldo_test::LongListTest;
using kaldo_test::Pixels;

// Painting onto a clear picture first rounds some blended pixels the other
// way: one step of 255 in a channel.
int largest_difference(const Pixels &a, const Pixels &b) {
  if (a.width != b.width || a.height != b.height || a.bytes.size() != b.bytes.size()) return 256;
  int largest = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i)
    largest = std::max(largest, std::abs(static_cast<unsigned char>(a.bytes[i]) -
                                         static_cast<unsigned char>(b.bytes[i])));
  return largest;
}

gboolean count_draw(GtkWidget *, cairo_t *, gpointer count) {
  ++*static_cast<int *>(count);
  return FALSE;
}

class RowPictureTest : public LongListTest {
 protected:
  void SetUp() override {
    LongListTest::SetUp();
    // A classic scroll bar, and states shown at once rather than faded in:
    // what a frame shows is then final.
    gtk_scrolled_window_set_overlay_scrolling(
        GTK_SCROLLED_WINDOW(gtk_widget_get_parent(gtk_widget_get_parent(main_box))), FALSE);
    GtkSettings *settings = gtk_settings_get_default();
    g_object_get(settings, "gtk-enable-animations", &animations_, "gtk-font-name", &font_, nullptr);
    g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
    // Away from the rows, so that none is lit but by a test.
    point_away();
  }

  void TearDown() override {
    set_rows_painted_from_pictures(true);
    set_row_fade_time(G_USEC_PER_SEC);
    gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
    if (sheet_ != nullptr) {
      gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                   GTK_STYLE_PROVIDER(sheet_));
      g_object_unref(sheet_);
    }
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", animations_, "gtk-font-name",
                 font_, nullptr);
    g_free(font_);
    LongListTest::TearDown();
  }

  // The view as rows painted from pictures show it, and as GTK draws every
  // row; how many rows the first painted from a picture.
  long paint_both_ways(Pixels &from_pictures, Pixels &drawn) {
    settle();
    const long before = rows_painted_from_pictures();
    settle();
    const long painted = rows_painted_from_pictures() - before;
    from_pictures = view_pixels();
    set_rows_painted_from_pictures(false);
    settle();
    drawn = view_pixels();
    set_rows_painted_from_pictures(true);
    return painted;
  }

  // Until the list is as much wider as asked (narrower, if negative).
  void resize_list(int wider) {
    const int before = gtk_widget_get_allocated_width(main_box);
    gtk_window_resize(GTK_WINDOW(window), gtk_widget_get_allocated_width(window) + wider,
                      gtk_widget_get_allocated_height(window));
    wait_until([this, before, wider] {
      return gtk_widget_get_allocated_width(main_box) == before + wider;
    }, "the window's new width");
  }

  GtkCssProvider *sheet_ = nullptr;

 private:
  gboolean animations_ = TRUE;
  gchar *font_ = nullptr;
};

// One window through states one after another, so that a picture of an
// earlier state left in use would show in a later one.
TEST_F(RowPictureTest, EveryStateLooksAsGtkDrawsIt) {
  set_row_fade_time(0);
  restore_stations(40);
  settle();
  const auto in_view = [this](int offset) { return station(stations_in_view().first + offset); };
  const auto row_of = [](Stream *stream) { return gtk_widget_get_parent(stream->play_button); };
  GtkWidget *focused = nullptr;
  struct Case {
    const char *state;
    std::function<void()> enter;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"every row at rest", [] {}, [] {}},
      {"a lit button",
       [&] { gtk_widget_set_state_flags(in_view(1)->play_button, GTK_STATE_FLAG_PRELIGHT, FALSE); },
       [&] { gtk_widget_unset_state_flags(in_view(1)->play_button, GTK_STATE_FLAG_PRELIGHT); }},
      {"a pressed button",
       [&] {
         gtk_widget_set_state_flags(in_view(2)->stop_button,
                                    static_cast<GtkStateFlags>(GTK_STATE_FLAG_PRELIGHT |
                                                               GTK_STATE_FLAG_ACTIVE),
                                    FALSE);
       },
       [&] {
         gtk_widget_unset_state_flags(in_view(2)->stop_button,
                                      static_cast<GtkStateFlags>(GTK_STATE_FLAG_PRELIGHT |
                                                                 GTK_STATE_FLAG_ACTIVE));
       }},
      {"a button with the keyboard focus",
       [&] {
         focused = in_view(3)->play_button;
         gtk_widget_grab_focus(focused);
         GdkEvent *focus_in = gdk_event_new(GDK_FOCUS_CHANGE);
         focus_in->focus_change.in = TRUE;
         gtk_widget_send_focus_change(window, focus_in);
         gdk_event_free(focus_in);
         gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
         ASSERT_TRUE(gtk_widget_has_visible_focus(focused));
       },
       [] {}},
      // No state changes: the window only hides the ring until the next key.
      {"the focus ring hidden after a click",
       [&] { gtk_window_set_focus_visible(GTK_WINDOW(window), FALSE); },
       [&] { gtk_window_set_focus(GTK_WINDOW(window), nullptr); }},
      {"the window in the background",
       [&] { gtk_widget_set_state_flags(window, GTK_STATE_FLAG_BACKDROP, FALSE); },
       [&] { gtk_widget_unset_state_flags(window, GTK_STATE_FLAG_BACKDROP); }},
      {"right to left",
       [] { gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL); }, [] {}},
      // The buttons stand at the row's right end: a picture of a wider row
      // would put them elsewhere.
      {"right to left, in a narrower window", [&] { resize_list(-200); },
       [&] {
         gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
         resize_list(200);
       }},
      {"another font",
       [] { g_object_set(gtk_settings_get_default(), "gtk-font-name", "Sans Bold 15", nullptr); },
       [] {}},
      {"a style sheet that tells rows apart by their places",
       [this] {
         sheet_ = gtk_css_provider_new();
         gtk_css_provider_load_from_data(sheet_,
                                         "box > box:nth-child(even) > button label { color: #b00000; }"
                                         "box > box:first-child > button label { color: #00b000; }"
                                         "box > box:last-child > button { border-color: #0000b0; }"
                                         "box > box:hover > button label { color: #b000b0; }",
                                         -1, nullptr);
         gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                   GTK_STYLE_PROVIDER(sheet_),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
       },
       [] {}},
      {"a row under the pointer, between its buttons",
       [&] { gtk_widget_set_state_flags(row_of(in_view(4)), GTK_STATE_FLAG_PRELIGHT, FALSE); },
       [&] { gtk_widget_unset_state_flags(row_of(in_view(4)), GTK_STATE_FLAG_PRELIGHT); }},
      {"every row at rest again", [] {}, [] {}},
  };
  for (const Case &each : cases) {
    each.enter();
    Pixels from_pictures, drawn;
    const long painted = paint_both_ways(from_pictures, drawn);
    EXPECT_GT(painted, 0) << each.state << ": the rows at rest should be painted from a picture";
    EXPECT_LE(largest_difference(from_pictures, drawn), 1)
        << each.state << ": the view differs from GTK's drawing of it";
    each.leave();
  }
}

// The box of a short last group keeps the rows it does not use, hidden:
// style sheets count the shown rows only, and so must the pictures.
TEST_F(RowPictureTest, AShortLastGroupLooksAsGtkDrawsIt) {
  set_row_fade_time(0);
  sheet_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(sheet_,
                                  "box > box:last-child > button label { color: #b00000; }"
                                  "box > box:nth-child(odd) > button { border-color: #0000b0; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(sheet_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  restore_stations(1003);
  settle();
  const double bottom = gtk_adjustment_get_upper(scroll()) - gtk_adjustment_get_page_size(scroll());
  // There, back, and there again: the short group takes a box of eight.
  scroll_to(bottom);
  scroll_to(0);
  scroll_to(bottom);
  ASSERT_NE(station(1002)->play_button, nullptr);
  GtkWidget *short_box = gtk_widget_get_parent(gtk_widget_get_parent(station(1002)->play_button));
  ASSERT_GT(children_of(short_box).size(), 3u) << "the short group's box should keep spare rows";
  Pixels from_pictures, drawn;
  EXPECT_GT(paint_both_ways(from_pictures, drawn), 0);
  EXPECT_LE(largest_difference(from_pictures, drawn), 1);
}

// While its theme may still be fading it, a row whose button changed its
// state is drawn by GTK on every frame; once the fade is over, it is painted
// from the picture again.
TEST_F(RowPictureTest, ARowIsDrawnByGtkWhileItMayBeFading) {
  restore_stations(40);
  settle();
  GtkWidget *changed = station(stations_in_view().first + 1)->play_button;
  GtkWidget *other = station(stations_in_view().first + 3)->play_button;
  int changed_draws = 0, other_draws = 0;
  g_signal_connect(changed, "draw", G_CALLBACK(count_draw), &changed_draws);
  g_signal_connect(other, "draw", G_CALLBACK(count_draw), &other_draws);
  // Long enough that no frame of this test comes after it.
  set_row_fade_time(gint64{3600} * G_USEC_PER_SEC);
  gtk_widget_set_state_flags(changed, GTK_STATE_FLAG_PRELIGHT, FALSE);
  gtk_widget_unset_state_flags(changed, GTK_STATE_FLAG_PRELIGHT);
  settle();
  settle();
  const int drawn_while_fading = changed_draws;
  EXPECT_GE(drawn_while_fading, 2) << "each frame should draw the fading row";
  // A picture is drawn from a row at rest once; afterwards that row is
  // only painted.
  const int other_before = other_draws;
  settle();
  EXPECT_EQ(other_draws, other_before) << "a row at rest should be painted from its picture";
  set_row_fade_time(0);
  settle();
  settle();
  EXPECT_LE(changed_draws, drawn_while_fading + 1)
      << "after its fade the row should be painted from the picture";
}

// The pictures stay valid while the list scrolls: a picture for each look,
// not one for each frame, also with a short last group and the pointer over
// the rows.
TEST_F(RowPictureTest, ScrollingPaintsFromTheSamePictures) {
  set_row_fade_time(0);
  restore_stations(2003);
  settle();
  const int pictures_before = row_pictures_drawn();
  const long painted_before = rows_painted_from_pictures();
  const double page = gtk_adjustment_get_page_size(scroll());
  const double bottom = gtk_adjustment_get_upper(scroll()) - page;
  for (const int pointer_x : {400, 40}) {
    point_at_view(pointer_x);
    for (int i = 0; i <= 10; ++i) {
      scroll_to(bottom * i / 10);
      settle();
      scroll_to(bottom * (10 - i) / 10);
      settle();
    }
  }
  const int pictures = row_pictures_drawn() - pictures_before;
  EXPECT_LE(pictures, 16) << "pictures drawn over 44 far jumps";
  EXPECT_GT(rows_painted_from_pictures() - painted_before, 44 * 5);
}

}  // namespace
