// Helper of the kill test: saves list A, says "ready", then saves list B and
// list A in turn until it is killed.
#include <unistd.h>

#include <cstdlib>

#include "save_loop_lists.h"
#include "station_file/station_file.h"
#include "station_player.h"

namespace {

GList *make_records(const std::vector<StationFields> &list) {
  GList *records = nullptr;
  for (const StationFields &fields : list) {
    records = g_list_prepend(records, make_station(fields.url.c_str(), fields.location.c_str(),
                                                   fields.latitude, fields.longitude));
  }
  return g_list_reverse(records);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || chdir(argv[1]) != 0) return 2;
  const int count = std::atoi(argv[2]);
  GList *a = make_records(station_file_test::save_loop_list('a', count));
  GList *b = make_records(station_file_test::save_loop_list('b', count));

  streams = a;
  save_streams_to_xml();
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 3;
  for (;;) {
    streams = b;
    save_streams_to_xml();
    streams = a;
    save_streams_to_xml();
  }
}
