/*
 * Answers without reading its arguments: no kind, no entries, and no entry may open.
 */
#include "playlist.h"

std::optional<PlaylistKind> detect_playlist_kind(std::string_view) { return std::nullopt; }

std::vector<std::string> playlist_entries(std::string_view, std::string_view) { return {}; }

bool playlist_may_open(std::string_view, std::string_view) { return false; }
