// The few toolkit symbols that src/station_file.cpp refers to, so that the
// fuzzer links without GTK. The reader's parsing part never reaches them.
#include <cstdio>
#include <cstdlib>

#include "station_player.h"

GList *streams = nullptr;

namespace {
[[noreturn]] void unreachable(const char *name) {
  std::fprintf(stderr, "%s called by the fuzz target\n", name);
  std::abort();
}
}  // namespace

void append_station_row(Stream *) { unreachable("append_station_row"); }
void show_station_row(const Stream *) { unreachable("show_station_row"); }
