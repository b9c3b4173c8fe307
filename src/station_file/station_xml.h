// The station file's XML form: the stations it stores, read from its bytes
// and written to them. Nothing here touches the toolkit or the file itself.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the file stores of one station.
struct StationFields {
  std::string url;
  std::string location;
  double latitude = 0.0;
  double longitude = 0.0;
};

// The stations held in a station file's bytes, in file order; nothing when
// the bytes are not one well-formed XML document. The XML library's
// diagnostics on standard error call the document `name`.
std::optional<std::vector<StationFields>> parse_station_file(std::string_view bytes,
                                                             const char *name = nullptr);
// The whole station file for these stations, as the writer stores it: the
// bytes libxml2 writes for the file's tree, indented, in UTF-8, made without
// building the tree.
std::string format_station_file(const std::vector<StationFields> &stations);
// The same, a station at a time: the start, each station's element appended
// in list order, then the finish.
std::string station_file_start();
void append_station_element(std::string *text, const char *url, const char *location,
                            double latitude, double longitude);
void finish_station_file(std::string *text, bool has_stations);

// Whether an XML 1.0 file can carry the character at all (not even as a
// character reference): C0 controls other than tab, LF and CR, and U+FFFE
// and U+FFFF, cannot.
inline bool is_storable_character(gunichar c) {
  const bool c0_control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  return !c0_control && c != 0xFFFE && c != 0xFFFF;
}
// True when the text is UTF-8 and every character of it is storable.
bool is_storable_text(const char *text);
