// libFuzzer target for the MPEG audio frame-chain finder. Whatever the bytes,
// and however long the head a type finder hands it, it reads only within the
// head, and a chain it reports begins at a frame header of the stream it
// names, within a frame's length of the start, three frames or more long.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "media/mpeg_audio.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "mpeg audio fuzz: %s\n", what);
  std::abort();
}

void check(std::string_view head) {
  const auto chain = find_mpeg_audio_chain(head);
  if (!chain) return;
  if (chain->offset + 4 > head.size()) fail("a chain that starts past the head");
  if (chain->frames < mpeg_audio_certain_frames) fail("a chain shorter than certain");
  const auto first = parse_mpeg_audio_header(head.substr(chain->offset, 4));
  if (!first) fail("a chain that starts at no frame header");
  if (first->layer != chain->first.layer || first->version != chain->first.version ||
      first->sample_rate != chain->first.sample_rate ||
      first->frame_bytes != chain->first.frame_bytes)
    fail("a chain whose first header is not the one at its offset");
  // The longest frame a header allows: MPEG-2.5 layer II, 160 kbit/s, 8 kHz, padded.
  if (chain->offset >= 2881) fail("a chain found past a frame's length");
}

// The head a type finder has at hand is a window of its own, no longer than
// what it peeked: a copy of exactly that length, so that a read past it is
// caught.
void check_window(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> window(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(window.get(), data, size);
  check(std::string_view(window.get(), size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_window(data, size);
  // The first bytes only, as a stream's first buffers are typed.
  for (size_t cut : {size_t{381}, size_t{385}, size_t{388}, size_t{1400}, size_t{2048}})
    if (cut < size) check_window(data, cut);
  return 0;
}
