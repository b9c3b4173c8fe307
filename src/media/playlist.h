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

// Whether a head that detect_playlist_kind does not take is XML whose root
// element lies past it (a long comment or document type first): only more of
// the body can tell whether it is a playlist.
bool xml_root_is_past(std::string_view head);

// The text kind a server names by a response's Content-Type (parameters and
// case aside): M3U or PLS. Nothing for any other type; the XML kinds always
// show by content.
std::optional<PlaylistKind> playlist_kind_of_media_type(std::string_view content_type);

// Whether a head that detect_playlist_kind does not take may still be a
// playlist if its server names a kind: an M3U of bare relative paths, a PLS
// without its section. Plain text only: no markup, no HLS, no binary.
bool may_be_named_playlist(std::string_view head);

// A playlist as read: its entries as written, in play order, each with the
// base it resolves against, so that a long base is held once however many
// entries it serves. Only entries that resolve are kept.
struct PlaylistContents {
  // A base given inside the playlist, against the one around it (outer):
  // nothing when it names none that can be used.
  struct Base {
    int outer;
    std::optional<std::string> given;
  };
  struct Entry {
    int base;
    std::string reference;
  };
  // The base of the playlist's own URI, for Base::outer and Entry::base.
  static constexpr int own_base = -1;
  std::optional<std::string> own;
  std::vector<Base> bases;
  std::vector<Entry> entries;
  // The bytes claim a kind of playlist but are broken past reading (XML
  // that is not well-formed, or that declares entities).
  bool unreadable = false;
};

// As playlist_entries, before the entries are made absolute.
PlaylistContents read_playlist(std::string_view bytes, std::string_view base_uri,
                               std::optional<PlaylistKind> served = std::nullopt);

// Entry index of contents, made absolute, or nothing past the end.
std::optional<std::string> playlist_entry_uri(const PlaylistContents &contents, size_t index);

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
