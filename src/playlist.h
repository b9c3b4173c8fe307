// Reading the playlists that radio sites link instead of a stream: PLS,
// M3U/M3U8, XSPF and ASX. Bytes and the playlist's own URI in, entry URIs
// out; nothing here knows the toolkit or the media framework.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class PlaylistKind { pls, m3u, xspf, asx };

// A playlist is read whole; more than this is not a playlist.
inline constexpr size_t playlist_max_bytes = 1024 * 1024;
// Entries past this many are left out: a list that long was not written for
// a radio, and each entry may cost the player a connection.
inline constexpr size_t playlist_max_entries = 10000;

// What kind of playlist the first bytes of a body are, judged by content
// alone. HLS media playlists (any `#EXT-X-` tag) are not ours: nothing.
std::optional<PlaylistKind> detect_playlist_kind(std::string_view head);

// The entries of a playlist, in play order, each made absolute against
// base_uri (the URI the playlist was finally fetched from); entries that are
// no URI even then are left out. Empty when the bytes hold no entry or are
// not a playlist by detect_playlist_kind (HLS anywhere in them). Safe to call
// from any thread.
std::vector<std::string> playlist_entries(std::string_view bytes, std::string_view base_uri);

// Whether a playlist found at playlist_uri may send the player to
// entry_uri: one fetched from the network may point only to the network.
bool playlist_may_open(std::string_view playlist_uri, std::string_view entry_uri);
