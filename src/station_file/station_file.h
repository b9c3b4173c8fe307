// Saving and loading the station list.
#pragma once

inline constexpr const char *station_file_name = "KALDO.sumra";

// Writes the list as it stands now, and returns once it is on disk or its
// failure is reported.
void save_streams_to_xml();
// Takes the list as it stands now, to be written by the station file's own
// thread: a later call before it is written replaces it. The records taken
// must stay as they are until finish_station_file_saves has returned.
void save_streams_soon();
// Waits until every list taken is written, and prints what the saves had to
// say (each is printed by the main loop too, once it is written).
void finish_station_file_saves();
void load_streams_from_xml();
