// The media framework's side of playlists: a type finder for the playlist
// kinds the installed ones miss, and a demuxer that plays a playlist's first
// entry that opens. playbin autoplugs both, so a playlist URL plays like the
// stream it names. What a playlist may open, in which order, and when an
// entry falls through to the next are decided here; uri_demux does the rest.
#include "playlist_element.h"

#include <gst/gst.h>

#include <new>
#include <string>
#include <vector>

#include "glue.h"
#include "playlist.h"
#include "uri_demux.h"

GST_DEBUG_CATEGORY_STATIC(playlist_debug);
#define GST_CAT_DEFAULT playlist_debug

namespace {

constexpr int max_playlist_depth = 4;
constexpr const char *playlist_caps_name = "application/x-kaldo-playlist";

const char *kind_name(PlaylistKind kind) {
  switch (kind) {
    case PlaylistKind::pls:
      return "pls";
    case PlaylistKind::m3u:
      return "m3u";
    case PlaylistKind::xspf:
      return "xspf";
    case PlaylistKind::asx:
      return "asx";
  }
  return "m3u";
}

void find_playlist_type(GstTypeFind *find, gpointer /*data*/) {
  // The body may be shorter than the window: take the longest head that is
  // there.
  const guint64 length = gst_type_find_get_length(find);
  guint size = 4096;
  if (length > 0 && length < size) size = static_cast<guint>(length);
  const guint8 *head = nullptr;
  while (size >= 8 && (head = gst_type_find_peek(find, 0, size)) == nullptr) size /= 2;
  if (head == nullptr) return;

  const auto kind =
      detect_playlist_kind(std::string_view(reinterpret_cast<const char *>(head), size));
  if (!kind) return;
  // Over the stock finders' text/uri-list (80) and application/xml, under
  // HLS's certain 100, which detect_playlist_kind never claims anyway.
  gst_type_find_suggest_simple(find, GST_TYPE_FIND_NEARLY_CERTAIN, playlist_caps_name, "kind",
                               G_TYPE_STRING, kind_name(*kind), nullptr);
}

// Read and changed only in the base's hooks, under its lock.
struct KaldoPlaylistDemuxPrivate {
  std::vector<std::string> entries;
  std::string uri;
  // Index in entries of the entry being tried.
  int attempt = -1;
};

struct KaldoPlaylistDemux {
  KaldoUriDemux parent;
};

struct KaldoPlaylistDemuxClass {
  KaldoUriDemuxClass parent_class;
};

GType kaldo_playlist_demux_get_type();

G_DEFINE_TYPE_WITH_PRIVATE(KaldoPlaylistDemux, kaldo_playlist_demux, KALDO_TYPE_URI_DEMUX)

KaldoPlaylistDemuxPrivate &playlist_of(KaldoUriDemux *self) {
  return *static_cast<KaldoPlaylistDemuxPrivate *>(
      kaldo_playlist_demux_get_instance_private(reinterpret_cast<KaldoPlaylistDemux *>(self)));
}

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-kaldo-playlist; text/uri-list"));

// Factories decodebin could plug, for telling media from not. Taken at first
// use: the class is made while this element itself is being registered.
GList *decodable_factories() {
  static GList *factories = nullptr;
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    factories = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODABLE,
                                                      GST_RANK_MARGINAL);
    g_once_init_leave(&once, 1);
  }
  return factories;
}

// An entry plays when the player can decode what it holds; anything else
// (a web page, another kind of text) falls through to the next entry.
bool is_decodable(KaldoUriDemux * /*self*/, GstCaps *caps) {
  if (caps == nullptr || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return false;
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  const char *name = gst_structure_get_name(structure);
  if (g_str_has_prefix(name, "audio/x-raw") || g_str_has_prefix(name, "video/x-raw")) return true;
  GList *fits = gst_element_factory_list_filter(decodable_factories(), caps, GST_PAD_SINK, FALSE);
  const bool any = fits != nullptr;
  gst_plugin_feature_list_free(fits);
  return any;
}

const char *read_playlist(KaldoUriDemux *self, std::string_view body, const std::string &uri,
                          int depth) {
  if (depth >= max_playlist_depth) return "Playlists nested too deep";
  KaldoPlaylistDemuxPrivate &playlist = playlist_of(self);
  playlist.uri = uri;
  playlist.entries = playlist_entries(body, uri);
  return playlist.entries.empty() ? "The playlist holds no entry" : nullptr;
}

// The entries in play order, each only if this playlist may send the player
// there.
std::string next_entry(KaldoUriDemux *self) {
  KaldoPlaylistDemuxPrivate &playlist = playlist_of(self);
  while (++playlist.attempt < static_cast<int>(playlist.entries.size())) {
    const std::string &candidate = playlist.entries[playlist.attempt];
    if (playlist_may_open(playlist.uri, candidate)) {
      GST_INFO_OBJECT(self, "opening entry %d: %s", playlist.attempt, candidate.c_str());
      return candidate;
    }
    GST_WARNING_OBJECT(self, "refused entry %s", candidate.c_str());
  }
  return {};
}

void forget_playlist(KaldoUriDemux *self) {
  KaldoPlaylistDemuxPrivate &playlist = playlist_of(self);
  playlist.entries.clear();
  playlist.uri.clear();
  playlist.attempt = -1;
}

void finalize(GObject *object) {
  playlist_of(KALDO_URI_DEMUX(object)).~KaldoPlaylistDemuxPrivate();
  G_OBJECT_CLASS(kaldo_playlist_demux_parent_class)->finalize(object);
}

void kaldo_playlist_demux_class_init(KaldoPlaylistDemuxClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  KaldoUriDemuxClass *demux_class = &klass->parent_class;
  demux_class->max_body_size = playlist_max_bytes;
  demux_class->body_too_big_error = "The playlist is larger than 1 MiB";
  demux_class->nothing_opens_error = "No entry of the playlist could be played";
  demux_class->log = playlist_debug;
  demux_class->read_body = read_playlist;
  demux_class->next_uri = next_entry;
  demux_class->plays = is_decodable;
  demux_class->reset = forget_playlist;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Playlist demuxer", "Codec/Demuxer",
                                        "Plays the first entry of a PLS, M3U, XSPF or ASX "
                                        "playlist that opens",
                                        "kaldo-sumra");
}

void kaldo_playlist_demux_init(KaldoPlaylistDemux *self) {
  new (kaldo_playlist_demux_get_instance_private(self)) KaldoPlaylistDemuxPrivate;
}

gboolean plugin_init(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(playlist_debug, "kaldoplaylist", 0,
                          "kaldo-sumra's playlist type finder and demuxer");
  glue::GstCaps_ptr caps(gst_caps_new_empty_simple(playlist_caps_name));
  return gst_element_register(plugin, "kaldoplaylistdemux", GST_RANK_PRIMARY,
                              kaldo_playlist_demux_get_type()) &&
         gst_type_find_register(plugin, "kaldo/playlist", GST_RANK_PRIMARY, find_playlist_type,
                                "pls,m3u,m3u8,xspf,asx", caps.get(), nullptr, nullptr);
}

}  // namespace

void register_playlist_support() {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "kaldoplaylist",
                               "Playlists that radio sites link instead of a stream", plugin_init,
                               "1.0", "unknown", "kaldo-sumra", "kaldo-sumra",
                               "https://github.com/kaldo-sumra");
    g_once_init_leave(&once, 1);
  }
}
