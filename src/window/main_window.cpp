#include <gtk/gtk.h>
#include <malloc.h>

#include <initializer_list>

#include "station_file/station_file.h"
#include "station_player.h"
#include "window/station_rows.h"

GtkWidget *url_entry = nullptr;
GtkWidget *main_box = nullptr;

GtkWidget *build_main_window() {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "KALDO Sumra");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);

  GtkWidget *vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_add(GTK_CONTAINER(window), vbox);

  GtkWidget *url_label = gtk_label_new("Enter Stream URL:");
  gtk_box_pack_start(GTK_BOX(vbox), url_label, FALSE, FALSE, 0);

  url_entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(vbox), url_entry, FALSE, FALSE, 0);

  GtkWidget *add_button = gtk_button_new_with_label("Add Stream");
  g_signal_connect_data(add_button, "clicked", G_CALLBACK(add_stream), nullptr,
                        nullptr, G_CONNECT_DEFAULT);
  gtk_box_pack_start(GTK_BOX(vbox), add_button, FALSE, FALSE, 0);

  // The rows scroll, so that a long list neither outgrows the screen nor
  // hides its last stations; the viewport draws no frame of its own, so a
  // short list looks as it would in a plain box.
  GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller),
                                 GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  GtkWidget *viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(scroller), viewport);

  main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  gtk_container_add(GTK_CONTAINER(viewport), main_box);
  gtk_box_pack_start(GTK_BOX(vbox), scroller, TRUE, TRUE, 0);

  // The rows near the view change when the rows move, when the list
  // scrolls, and when the view grows or shrinks.
  g_signal_connect_data(main_box, "size-allocate",
                        G_CALLBACK(+[](GtkWidget *, GdkRectangle *, gpointer) { map_rows_near_view(); }),
                        nullptr, nullptr, G_CONNECT_DEFAULT);
  GtkAdjustment *scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  for (const char *signal : {"value-changed", "changed"})
    g_signal_connect_data(scroll, signal,
                          G_CALLBACK(+[](GtkAdjustment *, gpointer) { map_rows_near_view(); }),
                          nullptr, nullptr, G_CONNECT_DEFAULT);
  // Tab scrolls the focused row into view, and finds the next rows built.
  gtk_container_set_focus_vadjustment(GTK_CONTAINER(main_box), scroll);
  // Focus leaving the list (also as the window goes away) builds nothing.
  g_signal_connect_data(main_box, "set-focus-child",
                        G_CALLBACK(+[](GtkContainer *, GtkWidget *group, gpointer) {
                          if (group != nullptr) map_rows_near_view();
                        }),
                        nullptr, nullptr, G_CONNECT_DEFAULT);

  return window;
}

GtkWidget *show_station_window() {
  GtkWidget *window = build_main_window();
  // The rows are read before the window is shown: each row packed into a
  // box already on screen is realized and restyled there and then, at a cost
  // that grows with every row before it. Nothing is drawn before the main
  // loop runs, so the first frame holds every row either way.
  load_streams_from_xml();
  lay_out_station_rows();
  // The file's text and tree are freed by now, but a long list's records
  // stand among their pages: without this the heap keeps them all.
  malloc_trim(0);
  gtk_widget_show_all(window);
  return window;
}

int run_station_player(int argc, char **argv) {
  gtk_init(&argc, &argv);

  GtkWidget *window = show_station_window();
  g_signal_connect_data(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr,
                        nullptr, G_CONNECT_DEFAULT);

  gtk_main();
  // The window is gone, but the last station added may not be on disk yet.
  finish_station_file_saves();
  return 0;
}
