// Saving and loading the station list.
#pragma once

inline constexpr const char *station_file_name = "KALDO.sumra";

void save_streams_to_xml();
void load_streams_from_xml();
