// The media framework's side of playlists: a type finder for the playlist
// kinds the installed ones miss, and a demuxer that plays a playlist's first
// entry that opens. playbin autoplugs both, so a playlist URL plays like the
// stream it names. What a playlist may open, in which order, and when an
// entry falls through to the next are decided here; uri_demux does the rest.
#include "media/playlist_element.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "glue.h"
#include "media/playlist.h"
#include "media/uri_demux.h"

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

// The kind of a text body that content alone takes for no playlist: its
// server's word decides.
constexpr const char *named_kind_name = "named";

// The kind of an XML body whose root is past the head the finder saw: the
// whole body tells whether it is a playlist.
constexpr const char *xml_kind_name = "xml";

bool has_kind(const GstCaps *caps, const char *kind) {
  if (gst_caps_get_size(caps) == 0) return false;
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  return gst_structure_has_name(structure, playlist_caps_name) &&
         g_strcmp0(gst_structure_get_string(structure, "kind"), kind) == 0;
}

bool is_named_text(const GstCaps *caps) { return has_kind(caps, named_kind_name); }

// Data our own sink takes: another list, read in place.
bool is_list(const GstCaps *caps) {
  if (gst_caps_get_size(caps) == 0) return false;
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  return gst_structure_has_name(structure, playlist_caps_name) ||
         gst_structure_has_name(structure, "text/uri-list");
}

// The playlist kind the server named by the Content-Type of the response that
// brought pad's data, from the sticky event in which souphttpsrc sends its
// headers downstream. Nothing from other sources.
std::optional<PlaylistKind> served_kind(GstPad *pad) {
  std::optional<PlaylistKind> kind;
  GstEvent *event = nullptr;
  for (guint i = 0;
       (event = gst_pad_get_sticky_event(pad, GST_EVENT_CUSTOM_DOWNSTREAM_STICKY, i)) != nullptr;
       ++i) {
    const GstStructure *headers = gst_event_get_structure(event);
    const GValue *response = headers != nullptr && gst_structure_has_name(headers, "http-headers")
                                 ? gst_structure_get_value(headers, "response-headers")
                                 : nullptr;
    if (response != nullptr && GST_VALUE_HOLDS_STRUCTURE(response)) {
      const GstStructure *fields = gst_value_get_structure(response);
      for (int n = 0; n < gst_structure_n_fields(fields); ++n) {
        const char *name = gst_structure_nth_field_name(fields, n);
        const GValue *value = gst_structure_get_value(fields, name);
        // Header names are in any case; a type sent twice names nothing.
        if (g_ascii_strcasecmp(name, "Content-Type") == 0 && G_VALUE_HOLDS_STRING(value))
          kind = playlist_kind_of_media_type(g_value_get_string(value));
      }
    }
    gst_event_unref(event);
  }
  return kind;
}

// The longest head of at most `most` bytes that find can give: a stream's
// length is not known, and data passed in whole (the typefind element's push
// mode) may be shorter than asked.
std::string_view longest_head(GstTypeFind *find, guint most) {
  const guint64 length = gst_type_find_get_length(find);
  if (length > 0 && length < most) most = static_cast<guint>(length);
  const guint8 *head = gst_type_find_peek(find, 0, most);
  if (head != nullptr) return {reinterpret_cast<const char *>(head), most};
  // What can be peeked only grows with the size asked for: halve the range.
  guint fits = 0;
  guint fails = most;
  while (fails - fits > 1) {
    const guint middle = fits + (fails - fits) / 2;
    if (gst_type_find_peek(find, 0, middle) != nullptr)
      fits = middle;
    else
      fails = middle;
  }
  if (fits == 0) return {};
  return {reinterpret_cast<const char *>(gst_type_find_peek(find, 0, fits)), fits};
}

void find_playlist_type(GstTypeFind *find, gpointer /*data*/) {
  std::string_view text = longest_head(find, 4096);
  if (text.size() < 8) return;
  auto kind = detect_playlist_kind(text);
  // A comment or a document type may keep the root of an XML playlist past
  // the usual window.
  if (!kind && xml_root_is_past(text)) {
    text = longest_head(find, 64 * 1024);
    kind = detect_playlist_kind(text);
    if (!kind && xml_root_is_past(text)) {
      // Not seen yet: the demuxer reads the body whole to tell. As likely
      // as the text below, under the stock finders' certain XML kinds.
      gst_type_find_suggest_simple(find, GST_TYPE_FIND_LIKELY, playlist_caps_name, "kind",
                                   G_TYPE_STRING, xml_kind_name, nullptr);
      return;
    }
  }
  if (!kind && may_be_named_playlist(text)) {
    // Over the stock text/plain (at most 50 on a stream), under the stock
    // finders' certain claims on text of their own (SDP, subtitles).
    gst_type_find_suggest_simple(find, GST_TYPE_FIND_LIKELY, playlist_caps_name, "kind",
                                 G_TYPE_STRING, named_kind_name, nullptr);
    return;
  }
  if (!kind) return;
  // Over the stock finders' text/uri-list (80) and application/xml, under
  // HLS's certain 100, which detect_playlist_kind never claims anyway.
  gst_type_find_suggest_simple(find, GST_TYPE_FIND_NEARLY_CERTAIN, playlist_caps_name, "kind",
                               G_TYPE_STRING, kind_name(*kind), nullptr);
}

// A list being read: the outer one first, then each entry read in place.
struct OpenList {
  PlaylistContents contents;
  // Where it was asked for and where it came from: an entry naming either
  // would read it again.
  std::string requested;
  std::string uri;
  // Index in contents of the next entry to try.
  size_t next = 0;
};

// Read and changed only in the base's hooks, under its lock.
struct KaldoPlaylistDemuxPrivate {
  std::vector<OpenList> lists;
  // How many of these elements are upstream of the outer list.
  int depth = 0;
  // Entries opened from all the lists: the bound on one of them holds for
  // all of them, however they nest.
  size_t opened = 0;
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

// Whether the server of the entry that finder types named it a playlist.
// When urisourcebin typed the data first, its headers are still on their way
// to finder: they are looked for at the bin's source.
bool entry_is_named(GstElement *finder) {
  glue::GstPad_ptr sink(gst_element_get_static_pad(finder, "sink"));
  if (served_kind(sink.get())) return true;
  glue::GstPad_ptr peer(gst_pad_get_peer(sink.get()));
  glue::GstElement_ptr bin(peer ? gst_pad_get_parent_element(peer.get()) : nullptr);
  if (!bin || !g_object_class_find_property(G_OBJECT_GET_CLASS(bin.get()), "source")) return false;
  GstElement *element = nullptr;
  g_object_get(bin.get(), "source", &element, nullptr);
  glue::GstElement_ptr source(element);
  glue::GstPad_ptr source_pad(source ? gst_element_get_static_pad(source.get(), "src") : nullptr);
  return source_pad && served_kind(source_pad.get());
}

// An entry plays when the player can decode what it holds; anything else
// (a web page, another kind of text, text its server named no playlist)
// falls through to the next entry.
bool is_decodable(GstCaps *caps) {
  if (caps == nullptr || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return false;
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  const char *name = gst_structure_get_name(structure);
  if (g_str_has_prefix(name, "audio/x-raw") || g_str_has_prefix(name, "video/x-raw")) return true;
  GList *fits = gst_element_factory_list_filter(decodable_factories(), caps, GST_PAD_SINK, FALSE);
  const bool any = fits != nullptr;
  gst_plugin_feature_list_free(fits);
  return any;
}

KaldoUriVerdict entry_verdict(KaldoUriDemux * /*self*/, GstElement *finder, GstCaps *caps) {
  if (caps != nullptr && is_named_text(caps) && !entry_is_named(finder))
    return KaldoUriVerdict::skip;
  if (caps != nullptr && is_list(caps)) return KaldoUriVerdict::read_in_place;
  return is_decodable(caps) ? KaldoUriVerdict::play : KaldoUriVerdict::skip;
}

bool is_open_list(const KaldoPlaylistDemuxPrivate &playlist, const std::string &uri) {
  return std::any_of(playlist.lists.begin(), playlist.lists.end(), [&](const OpenList &list) {
    return list.requested == uri || list.uri == uri;
  });
}

const char *read_list(KaldoUriDemux *self, GstPad *pad, std::string_view body,
                      const KaldoUriBody &from) {
  KaldoPlaylistDemuxPrivate &playlist = playlist_of(self);
  if (!from.in_place) playlist.depth = from.depth;
  const int depth = playlist.depth + static_cast<int>(playlist.lists.size());
  if (depth >= max_playlist_depth) return "Playlists nested too deep";
  // Redirected to a list being read.
  if (from.in_place && is_open_list(playlist, from.uri)) return "The playlist includes itself";
  const std::optional<PlaylistKind> served = served_kind(pad);
  glue::GstCaps_ptr caps(gst_pad_get_current_caps(pad));
  PlaylistContents contents = read_playlist(body, from.uri, served);
  if (contents.unreadable) return "The playlist cannot be read";
  if (contents.entries.empty()) {
    // Text that no server named a playlist, and XML that is none after all,
    // stay as untyped as they came.
    if (caps && ((is_named_text(caps.get()) && !served) ||
                 (has_kind(caps.get(), xml_kind_name) && !detect_playlist_kind(body))))
      return "Could not determine type of stream.";
    return "The playlist holds no entry";
  }
  GST_INFO_OBJECT(self, "read %zu entries of %s at depth %d", contents.entries.size(),
                  from.uri.c_str(), depth);
  playlist.lists.push_back({std::move(contents), from.requested, from.uri});
  return nullptr;
}

// The entries in play order, a list read in place before the rest of the
// one that named it; each only if its list may send the player there.
std::string next_entry(KaldoUriDemux *self) {
  KaldoPlaylistDemuxPrivate &playlist = playlist_of(self);
  while (!playlist.lists.empty() && playlist.opened < playlist_max_entries) {
    OpenList &list = playlist.lists.back();
    if (list.next >= list.contents.entries.size()) {
      playlist.lists.pop_back();
      continue;
    }
    const size_t index = list.next++;
    std::optional<std::string> candidate = playlist_entry_uri(list.contents, index);
    if (!candidate) continue;
    if (!playlist_may_open(list.uri, *candidate)) {
      GST_WARNING_OBJECT(self, "refused entry %s", candidate->c_str());
      continue;
    }
    if (is_open_list(playlist, *candidate)) {
      GST_WARNING_OBJECT(self, "skipped entry %s: the playlist includes itself",
                         candidate->c_str());
      continue;
    }
    ++playlist.opened;
    GST_INFO_OBJECT(self, "opening entry %zu: %s", index, candidate->c_str());
    return std::move(*candidate);
  }
  return {};
}

void forget_lists(KaldoUriDemux *self) {
  KaldoPlaylistDemuxPrivate &playlist = playlist_of(self);
  // Their memory goes now: a playing station holds none of it.
  std::vector<OpenList>().swap(playlist.lists);
  playlist.depth = 0;
  playlist.opened = 0;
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
  demux_class->read_body = read_list;
  demux_class->next_uri = next_entry;
  demux_class->verdict = entry_verdict;
  demux_class->forget = forget_lists;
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

// An HLS playlist where an HLS stream's segment should be (a media playlist
// that lists itself): the HLS demuxer plugged after the one that fetched it
// would wait for the end of a playlist that never ends, silent for good.
// This element takes HLS only there, and says so; everywhere else it
// refuses the link and the stock demuxers take the stream.
struct KaldoHlsSegmentGuard {
  GstElement parent;
  std::atomic<bool> said;
};

struct KaldoHlsSegmentGuardClass {
  GstElementClass parent_class;
};

GType kaldo_hls_segment_guard_get_type();

G_DEFINE_TYPE(KaldoHlsSegmentGuard, kaldo_hls_segment_guard, GST_TYPE_ELEMENT)

GstStaticPadTemplate guard_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-hls"));

bool is_adaptive_demuxer(GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  const char *klass =
      factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass != nullptr && strstr(klass, "Demuxer/Adaptive") != nullptr;
}

// The pad that feeds pad from inside its element (or ghost pad), if any.
GstPad *feeding_pad(GstPad *pad) {
  GstIterator *links = gst_pad_iterate_internal_links(pad);
  GstPad *found = nullptr;
  GValue item = G_VALUE_INIT;
  if (links != nullptr && gst_iterator_next(links, &item) == GST_ITERATOR_OK) {
    found = GST_PAD(g_value_dup_object(&item));
    g_value_unset(&item);
  }
  if (links != nullptr) gst_iterator_free(links);
  return found;
}

// Whether the data of src (a source pad) comes out of an adaptive
// streaming demuxer, through queues, ghost pads and the like.
bool comes_from_adaptive_demuxer(GstPad *src) {
  glue::GstPad_ptr pad(GST_PAD(gst_object_ref(src)));
  for (int hop = 0; pad && hop < 64; ++hop) {
    glue::GstElement_ptr owner(gst_pad_get_parent_element(pad.get()));
    if (owner && is_adaptive_demuxer(owner.get())) return true;
    glue::GstPad_ptr inside(feeding_pad(pad.get()));
    pad.reset(inside ? gst_pad_get_peer(inside.get()) : nullptr);
  }
  return false;
}

GstPadLinkReturn guard_link(GstPad * /*pad*/, GstObject * /*parent*/, GstPad *peer) {
  return comes_from_adaptive_demuxer(peer) ? GST_PAD_LINK_OK : GST_PAD_LINK_REFUSED;
}

GstFlowReturn guard_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  gst_buffer_unref(buffer);
  auto *guard = reinterpret_cast<KaldoHlsSegmentGuard *>(parent);
  if (!guard->said.exchange(true)) {
    // From the pad: decodebin holds back the errors of an element it is
    // still setting up, and its first data may come before it is done.
    GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE,
                                        "The HLS stream's segments are playlists, not media");
    gst_element_post_message(GST_ELEMENT(parent),
                             gst_message_new_error(GST_OBJECT(pad), error, nullptr));
    g_error_free(error);
  }
  return GST_FLOW_ERROR;
}

gboolean guard_event(GstPad * /*pad*/, GstObject * /*parent*/, GstEvent *event) {
  gst_event_unref(event);
  return TRUE;
}

void kaldo_hls_segment_guard_class_init(KaldoHlsSegmentGuardClass *klass) {
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &guard_sink_template);
  gst_element_class_set_static_metadata(element_class, "HLS segment guard", "Codec/Demuxer",
                                        "Says that an HLS stream's segments are playlists",
                                        "kaldo-sumra");
}

void kaldo_hls_segment_guard_init(KaldoHlsSegmentGuard *self) {
  self->said = false;
  GstPad *sink = gst_pad_new_from_static_template(&guard_sink_template, "sink");
  gst_pad_set_link_function(sink, guard_link);
  gst_pad_set_chain_function(sink, guard_chain);
  gst_pad_set_event_function(sink, guard_event);
  gst_element_add_pad(GST_ELEMENT(self), sink);
}

}  // namespace

gboolean add_playlist_features(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(playlist_debug, "kaldoplaylist", 0,
                          "kaldo-sumra's playlist type finder and demuxer");
  glue::GstCaps_ptr caps(gst_caps_new_empty_simple(playlist_caps_name));
  return gst_element_register(plugin, "kaldoplaylistdemux", GST_RANK_PRIMARY,
                              kaldo_playlist_demux_get_type()) &&
         // Above every HLS demuxer, which it leaves the stream to by refusing it.
         gst_element_register(plugin, "kaldohlssegmentguard", GST_RANK_PRIMARY + 2,
                              kaldo_hls_segment_guard_get_type()) &&
         gst_type_find_register(plugin, "kaldo/playlist", GST_RANK_PRIMARY, find_playlist_type,
                                "pls,m3u,m3u8,xspf,asx", caps.get(), nullptr, nullptr);
}
