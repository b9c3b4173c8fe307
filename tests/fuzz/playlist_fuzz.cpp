// libFuzzer target for the playlist reader. Whatever the bytes, every entry
// it gives is an absolute URI with no blank or control byte in it, no more
// than the limit, and nothing at all for a body not taken for a playlist
// (by content, or by the kind its server named for plain text); every entry
// kept as read resolves again when it is opened.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "media/playlist.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view entry) {
  std::fprintf(stderr, "playlist fuzz: %s: [%.*s]\n", what, static_cast<int>(entry.size()),
               entry.data());
  std::abort();
}

void check(std::string_view bytes, const char *base, std::optional<PlaylistKind> served) {
  const auto kind = detect_playlist_kind(bytes);
  const auto entries = playlist_entries(bytes, base, served);
  if (!kind && !(served && may_be_named_playlist(bytes)) && !entries.empty())
    fail("entries from a body that is no playlist", bytes);
  if (entries.size() > playlist_max_entries) fail("more entries than the limit", bytes);
  if (read_playlist(bytes, base, served).entries.size() != entries.size())
    fail("an entry kept that does not resolve when opened", bytes);
  for (const std::string &entry : entries) {
    if (entry.empty()) fail("an empty entry", entry);
    for (const char c : entry)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) fail("a blank in an entry", entry);
    if (!g_uri_is_valid(entry.c_str(), G_URI_FLAGS_ENCODED, nullptr))
      fail("an entry that is not an absolute URI", entry);
    // Not g_uri_peek_scheme: what it interns stays for the whole run.
    gchar *parsed = g_uri_parse_scheme(entry.c_str());
    gchar *lower = g_ascii_strdown(parsed, -1);
    const std::string scheme = lower;
    g_free(lower);
    g_free(parsed);
    const bool allowed = playlist_may_open("http://h.example/list", entry);
    if (allowed && (scheme == "file" || scheme == "data"))
      fail("a network playlist reaches", entry);
    if (!playlist_may_open("file:///home/me/list", entry)) fail("a local playlist refused", entry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  check(bytes, "http://h.example/dir/list?x=1", std::nullopt);
  check(bytes, "file:///home/me/Music/list.m3u", std::nullopt);
  // The first byte picks the kind a server names, so both text kinds are
  // reached without halving the run.
  check(bytes, "http://h.example/dir/list?x=1",
        size > 0 && data[0] % 2 ? PlaylistKind::pls : PlaylistKind::m3u);
  // A type finder sees only the first bytes of a body.
  detect_playlist_kind(bytes.substr(0, 64));
  may_be_named_playlist(bytes.substr(0, 64));
  xml_root_is_past(bytes.substr(0, 64));
  return 0;
}
