/*
 * Checks the station window's widget layout, the wiring of its entry and button, and how it
 * resizes and scrolls. The tests reach unnamed widgets by position through children_of, so they
 * depend on the child order that WidgetTreeTopToBottom asserts: label, entry, button, scroller.
 * Tests that change the window's size or content run the main loop before measuring, because GTK
 * lays widgets out from there.
 */
#include "test_support.h"

namespace {

using kaldo_test::children_of;
using kaldo_test::StationWindowTest;

struct Packing {
  gboolean expand = FALSE;
  gboolean fill = FALSE;
  guint padding = 0;
};

// Packing is stored by the parent box for each child, so child must be a direct child of box. A
// pack type other than start records a failure but still returns the other values.
Packing packing_of(GtkWidget *box, GtkWidget *child) {
  Packing packing;
  GtkPackType pack_type;
  gtk_box_query_child_packing(GTK_BOX(box), child, &packing.expand, &packing.fill,
                              &packing.padding, &pack_type);
  EXPECT_EQ(pack_type, GTK_PACK_START);
  return packing;
}

using WindowTest = StationWindowTest;

TEST_F(WindowTest, TitleAndDefaultSize) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "KALDO Sumra");
  gint width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
}

TEST_F(WindowTest, WidgetTreeTopToBottom) {
  auto top = children_of(window);
  // ASSERT rather than EXPECT, since indexing top[0] after a failed size check would read out of
  // bounds.
  ASSERT_EQ(top.size(), 1u);
  GtkWidget *vbox = top[0];
  ASSERT_TRUE(GTK_IS_BOX(vbox));
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(vbox)), GTK_ORIENTATION_VERTICAL);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(vbox)), 10);

  auto parts = children_of(vbox);
  ASSERT_EQ(parts.size(), 4u);
  ASSERT_TRUE(GTK_IS_LABEL(parts[0]));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(parts[0])), "Enter Stream URL:");
  EXPECT_EQ(parts[1], url_entry);
  ASSERT_TRUE(GTK_IS_ENTRY(url_entry));
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(url_entry)), "");
  ASSERT_TRUE(GTK_IS_BUTTON(parts[2]));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(parts[2])), "Add Stream");
  for (int i = 0; i < 3; ++i) {
    Packing packing = packing_of(vbox, parts[i]);
    EXPECT_FALSE(packing.expand) << i;
    EXPECT_FALSE(packing.fill) << i;
    EXPECT_EQ(packing.padding, 0u) << i;
  }

  // The rows' box sits in a vertical-only scroller, which takes its place.
  ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(parts[3]));
  // The scroller is the one child that expands and fills, so spare height goes to it.
  Packing packing = packing_of(vbox, parts[3]);
  EXPECT_TRUE(packing.expand);
  EXPECT_TRUE(packing.fill);
  GtkPolicyType horizontal, vertical;
  gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(parts[3]), &horizontal, &vertical);
  EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
  EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
  ASSERT_TRUE(GTK_IS_BOX(main_box));
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(main_box)), GTK_ORIENTATION_VERTICAL);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(main_box)), 5);
  // Tests for an ancestor, not a direct parent, because GTK puts a viewport between a scrolled
  // window and a child that cannot scroll itself, such as a box.
  EXPECT_TRUE(gtk_widget_is_ancestor(main_box, parts[3]));
  EXPECT_TRUE(children_of(main_box).empty());
  EXPECT_TRUE(gtk_widget_get_visible(main_box));
}

TEST_F(WindowTest, AddButtonIsConnectedToAddStream) {
  GtkWidget *add_button = children_of(children_of(window)[0])[2];
  gtk_entry_set_text(GTK_ENTRY(url_entry), "http://127.0.0.1:1/a");
  gtk_button_clicked(GTK_BUTTON(add_button));
  EXPECT_EQ(station_count(), 1);
  // Emptied explicitly so the second click takes the empty-input path whatever the first click
  // left in the entry.
  gtk_entry_set_text(GTK_ENTRY(url_entry), "");
  gtk_button_clicked(GTK_BUTTON(add_button));
  EXPECT_EQ(output.text(), "URL input is empty\n");
}

TEST_F(WindowTest, EnterInTheEntryAddsNothing) {
  gtk_entry_set_text(GTK_ENTRY(url_entry), "http://127.0.0.1:1/a");
  g_signal_emit_by_name(url_entry, "activate");
  // Gives any deferred work a chance to run, so an addition that came late would also be caught.
  kaldo_test::pump_main_loop(20);
  EXPECT_EQ(station_count(), 0);
  EXPECT_EQ(output.text(), "");
}

// The height is the one given at the last layout, so callers pump the main loop first.
int allocated_height(GtkWidget *widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return allocation.height;
}

// Only the rows' area follows the window's height; the prompt, the entry
// and the button keep theirs.
TEST_F(WindowTest, OnlyTheRowsAreaGrowsWithTheWindow) {
  auto parts = children_of(children_of(window)[0]);
  std::vector<int> small_heights, large_heights;
  gtk_window_resize(GTK_WINDOW(window), 800, 400);
  kaldo_test::pump_main_loop(300);
  for (auto *part : parts) small_heights.push_back(allocated_height(part));
  gtk_window_resize(GTK_WINDOW(window), 800, 900);
  kaldo_test::pump_main_loop(300);
  for (auto *part : parts) large_heights.push_back(allocated_height(part));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(small_heights[i], large_heights[i]) << i;
  // The window grows from 400 to 900, and all 500 pixels must go to the scroller.
  EXPECT_EQ(large_heights[3] - small_heights[3], 500);
}

// Eighty rows overflow the window: it still fits the screen, scrolls, and
// the last row can be brought into view.
TEST_F(WindowTest, ManyRowsScrollInsteadOfGrowingTheWindow) {
  for (int i = 0; i < 80; ++i) add_station("http://127.0.0.1:1/" + std::to_string(i));
  kaldo_test::pump_main_loop(400);
  gint width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  EXPECT_LE(height, 1024);
  EXPECT_EQ(height, 600);

  GtkWidget *scroller = children_of(children_of(window)[0])[3];
  GtkAdjustment *adjustment =
      gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  const double page = gtk_adjustment_get_page_size(adjustment);
  const double upper = gtk_adjustment_get_upper(adjustment);
  EXPECT_GT(upper, page * 4);
  // The furthest scroll position is upper minus one page: with upper 3000 and page 400, value 2600
  // shows 2600 to 3000.
  gtk_adjustment_set_value(adjustment, upper - page);
  kaldo_test::pump_main_loop(200);

  // Rows are numbered from 0, so the eightieth is 79.
  GtkWidget *last_play = station(79)->play_button;
  int x = 0, y = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(last_play, scroller, 0, 0, &x, &y));
  EXPECT_GE(y, 0);
  // With y measured from the scroller's top, both bounds together require the whole button to be
  // visible: y 370 and height 30 just fit in 400.
  EXPECT_LE(y + allocated_height(last_play), allocated_height(scroller));
}

}  // namespace
