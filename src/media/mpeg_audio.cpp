#include "media/mpeg_audio.h"

#include <string>

namespace {

// kbit/s by bitrate index; 0 (free format) and 15 (invalid) are not used.
constexpr int bitrates[2][3][15] = {
    // MPEG-1: layer I, II, III
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    // MPEG-2 and 2.5
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int mpeg1_rates[3] = {44100, 48000, 32000};

std::size_t frame_bytes(int version, int layer, int kbps, int sample_rate, int padding) {
  const long bits_per_second = kbps * 1000L;
  if (layer == 1)
    return static_cast<std::size_t>((12 * bits_per_second / sample_rate + padding) * 4);
  const long coefficient = (layer == 3 && version != 10) ? 72 : 144;
  return static_cast<std::size_t>(coefficient * bits_per_second / sample_rate + padding);
}

bool same_stream(const MpegAudioHeader &a, const MpegAudioHeader &b) {
  return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate &&
         a.mono == b.mono;
}

// The longest frame this version, layer and sample rate allow: a head that
// starts inside a frame reaches the next one within that.
std::size_t longest_frame(const MpegAudioHeader &header) {
  const int kbps = bitrates[header.version == 10 ? 0 : 1][header.layer - 1][14];
  return frame_bytes(header.version, header.layer, kbps, header.sample_rate, 1);
}

bool starts_with(std::string_view head, std::size_t at, std::string_view signature) {
  return head.size() >= at + signature.size() && head.substr(at, signature.size()) == signature;
}

// Formats that hold MPEG audio frames in their own framing, or in long runs
// behind a header of their own, have finders of their own.
bool starts_as_other_format(std::string_view head) {
  using namespace std::string_view_literals;
  for (std::string_view signature :
       {"ID3"sv, "APETAGEX"sv, "OggS"sv, "RIFF"sv, "RIFX"sv, "RF64"sv, "fLaC"sv, "FORM"sv,
        "\x1a\x45\xdf\xa3"sv, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"sv, "FLV\x01"sv, ".RMF"sv,
        "caff"sv, "NSVf"sv, "NSVs"sv, "ADIF"sv, "wvpk"sv, "MAC "sv, "TTA1"sv, "#!AMR"sv})
    if (starts_with(head, 0, signature)) return true;
  // ISO base media (MP4, M4A, MOV, 3GP): a box type after the first size.
  for (std::string_view box :
       {"ftyp"sv, "moov"sv, "mdat"sv, "free"sv, "skip"sv, "wide"sv, "pnot"sv, "styp"sv, "moof"sv,
        "sidx"sv, "uuid"sv, "junk"sv})
    if (starts_with(head, 4, box)) return true;
  // MPEG program streams: a pack, system header or PES packet start code.
  if (starts_with(head, 0, "\0\0\1"sv) && head.size() > 3 &&
      static_cast<unsigned char>(head[3]) >= 0xb9)
    return true;
  // MPEG transport streams, with or without the 4-byte time code of M2TS.
  for (std::size_t start : {0, 4}) {
    const std::size_t packet_bytes = start == 0 ? 188 : 192;
    bool sync = head.size() > start + 2 * packet_bytes;
    for (std::size_t packet = 0; sync && packet < 3; ++packet)
      sync = head[start + packet * packet_bytes] == '\x47';
    if (sync) return true;
  }
  return false;
}

// Whether the frame from `at` on is another of `first`'s stream.
std::optional<MpegAudioHeader> next_header(std::string_view head, std::size_t at,
                                           const MpegAudioHeader &first,
                                           std::string_view first_bytes) {
  if (at + 4 <= head.size()) {
    auto next = parse_mpeg_audio_header(head.substr(at, 4));
    if (next && same_stream(*next, first)) return next;
    return std::nullopt;
  }
  // Cut off at the end: the bytes there must begin a header that fits, the
  // rest taken from the first header.
  std::string padded(first_bytes);
  padded.replace(0, head.size() - at, head.substr(at));
  auto next = parse_mpeg_audio_header(padded);
  if (next && same_stream(*next, first)) return next;
  return std::nullopt;
}

}  // namespace

std::optional<MpegAudioHeader> parse_mpeg_audio_header(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (b(0) != 0xff || (b(1) & 0xe0) != 0xe0) return std::nullopt;
  const int version_bits = (b(1) >> 3) & 3;
  const int layer_bits = (b(1) >> 1) & 3;
  const int bitrate_index = b(2) >> 4;
  const int rate_index = (b(2) >> 2) & 3;
  const int padding = (b(2) >> 1) & 1;
  const int emphasis = b(3) & 3;
  if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3 || emphasis == 2)
    return std::nullopt;

  MpegAudioHeader header{};
  header.version = version_bits == 3 ? 10 : version_bits == 2 ? 20 : 25;
  header.layer = 4 - layer_bits;
  const int divisor = header.version == 10 ? 1 : header.version == 20 ? 2 : 4;
  header.sample_rate = mpeg1_rates[rate_index] / divisor;
  header.mono = (b(3) >> 6) == 3;
  const int kbps = bitrates[header.version == 10 ? 0 : 1][header.layer - 1][bitrate_index];
  header.frame_bytes = frame_bytes(header.version, header.layer, kbps, header.sample_rate, padding);
  return header;
}

std::optional<MpegAudioChain> find_mpeg_audio_chain(std::string_view head) {
  if (starts_as_other_format(head)) return std::nullopt;
  for (std::size_t offset = 0; offset + 4 <= head.size(); ++offset) {
    if (static_cast<unsigned char>(head[offset]) != 0xff) continue;
    const auto first = parse_mpeg_audio_header(head.substr(offset, 4));
    if (!first) continue;
    // Anything before the first frame is the tail of one.
    if (offset >= longest_frame(*first)) continue;

    const std::string_view first_bytes = head.substr(offset, 4);
    int frames = 1;
    std::size_t at = offset + first->frame_bytes;
    bool broken = false;
    while (at < head.size()) {
      const auto next = next_header(head, at, *first, first_bytes);
      if (!next) {
        broken = true;
        break;
      }
      if (at + 4 > head.size()) break;
      ++frames;
      at += next->frame_bytes;
    }
    if (!broken && frames >= mpeg_audio_certain_frames)
      return MpegAudioChain{*first, offset, frames};
  }
  return std::nullopt;
}
