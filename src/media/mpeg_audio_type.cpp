#include "media/mpeg_audio_type.h"

#include <gst/gst.h>

#include <string_view>

#include "glue.h"
#include "media/icy_demux.h"
#include "media/mpeg_audio.h"

namespace {

// Long enough for several frames at any bit rate, short enough to be there
// after the first buffers of a live stream.
constexpr guint typing_window_bytes = 8192;

void find_mpeg_audio_type(GstTypeFind *find, gpointer /*data*/) {
  const guint64 length = gst_type_find_get_length(find);
  guint size = typing_window_bytes;
  if (length > 0 && length < size) size = static_cast<guint>(length);
  const guint8 *head = gst_type_find_peek(find, 0, size);
  if (head == nullptr && length == 0) {
    // Typing a stream's first buffers, whose length is not told: the
    // longest head that is there.
    guint there = 0;
    guint missing = size;
    while (missing - there > 1) {
      const guint middle = there + (missing - there) / 2;
      if (gst_type_find_peek(find, 0, middle) != nullptr)
        there = middle;
      else
        missing = middle;
    }
    size = there;
    if (size > 0) head = gst_type_find_peek(find, 0, size);
  }
  if (head == nullptr) return;

  const auto chain =
      find_mpeg_audio_chain(std::string_view(reinterpret_cast<const char *>(head), size));
  if (!chain) return;
  // What the stock MP3 finder suggests, so that the same parser follows.
  gst_type_find_suggest_simple(find, GST_TYPE_FIND_MAXIMUM, "audio/mpeg", "mpegversion", G_TYPE_INT,
                               1, "layer", G_TYPE_INT, chain->first.layer, "parsed", G_TYPE_BOOLEAN,
                               FALSE, nullptr);
}

}  // namespace

gboolean add_mpeg_audio_features(GstPlugin *plugin) {
  glue::GstCaps_ptr caps(gst_caps_from_string("audio/mpeg, mpegversion=(int)1, layer=(int)[1,3]"));
  // Over every finder that could take a frame's worth of MPEG audio for
  // something else (subtitles, video, text at up to PRIMARY), under the tag
  // finders (ID3 and APE at PRIMARY + 101 to 103), whose demuxers strip the
  // tag and type what follows again.
  const gboolean finder = gst_type_find_register(plugin, "kaldo/mpeg-audio", GST_RANK_PRIMARY + 50,
                                                 find_mpeg_audio_type, "mp3,mp2,mp1,mpga",
                                                 caps.get(), nullptr, nullptr);
  return finder && register_icy_demux(plugin);
}
