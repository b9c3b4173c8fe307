#include "station_file/station_file.h"

#include <optional>
#include <string>
#include <vector>

#include "station_file/atomic_file.h"
#include "station_file/station_xml.h"
#include "station_player.h"

namespace {

// Set when the file found at start could not be read: its bytes are kept
// under another name before the first save of the run may replace it.
bool unreadable_file_pending_backup = false;

std::string text_of(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

void save_streams_to_xml() {
  std::vector<StationFields> stations;
  for (GList *link = streams; link != nullptr; link = link->next) {
    const auto *stream = static_cast<const Stream *>(link->data);
    stations.push_back(
        {text_of(stream->url), text_of(stream->location), stream->latitude, stream->longitude});
  }
  const std::string text = format_station_file(stations);
  if (text.empty()) {
    g_print("Failed to save the station file: the document could not be written\n");
    return;
  }

  std::string error;
  if (unreadable_file_pending_backup) {
    std::string kept_as;
    if (!keep_backup(station_file_name, "unreadable", &kept_as, &error)) {
      g_print("Failed to save the station file: the unreadable file could not be kept: %s\n",
              error.c_str());
      return;
    }
    if (!kept_as.empty()) g_print("Kept the unreadable station file as %s\n", kept_as.c_str());
    unreadable_file_pending_backup = false;
  }
  if (!replace_file(station_file_name, text, &error))
    g_print("Failed to save the station file: %s\n", error.c_str());
}

void load_streams_from_xml() {
  std::optional<std::vector<StationFields>> stations;
  std::string bytes;
  bool missing = false;
  std::string error;
  if (read_regular_file(station_file_name, &bytes, &missing, &error))
    stations = parse_station_file(bytes, station_file_name);
  // Whatever is there and cannot be read is kept before the first save.
  unreadable_file_pending_backup = !stations && !missing;
  if (!stations) {
    g_print("Failed to parse the XML file\n");
    return;
  }

  for (const StationFields &fields : *stations) {
    Stream *stream = make_station(fields.url.c_str(), fields.location.c_str(), fields.latitude,
                                  fields.longitude);
    append_station_row(stream);
    show_station_row(stream);
  }
}
