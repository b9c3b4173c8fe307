// Recognising MPEG audio (MP1, MP2, MP3) in the first bytes of a stream that
// may start anywhere, even inside a frame; knows nothing of GStreamer.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

struct MpegAudioHeader {
  int version;  // 10 for MPEG-1, 20 for MPEG-2, 25 for MPEG-2.5
  int layer;    // 1 to 3
  int sample_rate;
  bool mono;
  std::size_t frame_bytes;
};

// The frame header at the start of `bytes` (four of them needed), if they
// are one. Free-format frames, whose length the header does not give, are
// not.
std::optional<MpegAudioHeader> parse_mpeg_audio_header(std::string_view bytes);

struct MpegAudioChain {
  MpegAudioHeader first;
  std::size_t offset;  // of the first whole frame
  int frames;          // headers in the chain, the first one included
};

// Fewer in a row can happen by chance in other data.
inline constexpr int mpeg_audio_certain_frames = 3;

// MPEG audio beyond doubt: within a frame's length of the start a header
// begins a chain of at least mpeg_audio_certain_frames frames with the same
// version, layer, sample rate and channel count, each right after the last,
// that runs to the end of `head` (where the last frame may be cut off).
// Never for a head that starts as a container or tag format does (ID3, Ogg,
// RIFF, FLAC, MP4, Matroska, ASF, MPEG-PS, ...), which may hold MPEG audio
// frames of their own.
std::optional<MpegAudioChain> find_mpeg_audio_chain(std::string_view head);
