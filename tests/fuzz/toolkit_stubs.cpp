// The few toolkit symbols that src/station_file.cpp refers to, so that the
// fuzzer links without GTK. The reader's parsing part never reaches them.
#include <cstdio>
#include <cstdlib>

#include "station_player.h"

GList *streams = nullptr;
GtkWidget *main_box = nullptr;

namespace {
[[noreturn]] void unreachable(const char *name) {
  std::fprintf(stderr, "%s called by the fuzz target\n", name);
  std::abort();
}
}  // namespace

void append_station_row(Stream *) { unreachable("append_station_row"); }
GtkWidget *station_row_of(const Stream *) { unreachable("station_row_of"); }
extern "C" void gtk_widget_show(GtkWidget *) { unreachable("gtk_widget_show"); }
extern "C" void gtk_widget_show_all(GtkWidget *) { unreachable("gtk_widget_show_all"); }
