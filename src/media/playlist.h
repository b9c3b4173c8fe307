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

// The text kind a server names by a response's Content-Type (parameters and
// case aside): M3U or PLS. Nothing for any other type; the XML kinds always
// show by content.
std::optional<PlaylistKind> playlist_kind_of_media_type(std::string_view content_type);

// Whether a head that detect_playlist_kind does not take may still be a
// playlist if its server names a kind: an M3U of bare relative paths, a PLS
// without its section. Plain text only: no markup, no HLS, no binary.
bool may_be_named_playlist(std::string_view head);

// The entries of a playlist, in play order, each made absolute against
// base_uri (the URI the playlist was finally fetched from); entries that are
// no URI even then are left out. Empty when the bytes hold no entry or are
// not a playlist by detect_playlist_kind (HLS anywhere in them), unless
// served, the kind the server named, takes a body that may_be_named_playlist.
// Safe to call from any thread.
std::vector<std::string> playlist_entries(std::string_view bytes, std::string_view base_uri,
                                          std::optional<PlaylistKind> served = std::nullopt);

// Whether a playlist found at playlist_uri may send the player to
// entry_uri: one fetched from the network may point only to the network.
bool playlist_may_open(std::string_view playlist_uri, std::string_view entry_uri);
