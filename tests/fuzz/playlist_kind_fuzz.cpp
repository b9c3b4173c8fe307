// libFuzzer target for the playlist kind detection that the playlist type
// finder runs on a body's first bytes. Whatever the bytes and wherever the
// window ends, it reads only within the window, and never takes HLS (a
// "#EXT-X-" tag anywhere) for a playlist of its own.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "media/playlist.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "playlist kind fuzz: %s\n", what);
  std::abort();
}

bool names_hls(std::string_view head) {
  const std::string_view tag = "#EXT-X-";
  for (size_t at = 0; at + tag.size() <= head.size(); ++at)
    if (g_ascii_strncasecmp(head.data() + at, tag.data(), tag.size()) == 0) return true;
  return false;
}

void check_window(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> window(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(window.get(), data, size);
  const std::string_view head(window.get(), size);
  const auto kind = detect_playlist_kind(head);
  const bool named = may_be_named_playlist(head);
  if (names_hls(head) && (kind || named)) fail("HLS taken for a playlist");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_window(data, size);
  // The type finder's windows: 4096 bytes, halved while the body is shorter.
  for (size_t cut = 4096; cut >= 8; cut /= 2)
    if (cut < size) check_window(data, cut);
  return 0;
}
