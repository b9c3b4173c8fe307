// The media framework's side of playlists: type finders for the playlist
// kinds the installed ones miss, and a demuxer bin that reads a playlist on
// its sink pad and plays its first entry that opens, through the framework's
// own source machinery, on a source pad. playbin autoplugs both, so a
// playlist URL plays like the stream it names.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glue.h"
#include "playlist.h"
#include "station_player.h"

namespace {

constexpr int max_playlist_depth = 4;
constexpr const char *playlist_caps_name = "application/x-kaldo-playlist";
constexpr const char *depth_query_name = "kaldo-playlist-depth";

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

bool is_named_text(const GstCaps *caps) {
  if (gst_caps_get_size(caps) == 0) return false;
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  return gst_structure_has_name(structure, playlist_caps_name) &&
         g_strcmp0(gst_structure_get_string(structure, "kind"), named_kind_name) == 0;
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

// ---------------------------------------------------------------------------
// Type finder

void find_playlist_type(GstTypeFind *find, gpointer /*data*/) {
  // The body may be shorter than the window: take the longest head that is
  // there.
  const guint64 length = gst_type_find_get_length(find);
  guint size = 4096;
  if (length > 0 && length < size) size = static_cast<guint>(length);
  const guint8 *head = nullptr;
  while (size >= 8 && (head = gst_type_find_peek(find, 0, size)) == nullptr) size /= 2;
  if (head == nullptr) return;

  const std::string_view text(reinterpret_cast<const char *>(head), size);
  const auto kind = detect_playlist_kind(text);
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

// ---------------------------------------------------------------------------
// The demuxer bin

struct KaldoPlaylistDemux {
  GstBin parent;
  GstPad *sinkpad;

  // Guards everything below; never held while calling into other elements'
  // state changes that could wait on us.
  std::mutex *lock;
  std::string *body;
  std::vector<std::string> *entries;
  std::string *playlist_uri;
  bool shutdown;
  bool exposed;
  // The body went over the cap: its end opens nothing.
  bool overflowed;
  // The entry being tried has failed and the next one is on its way.
  bool failing;
  int depth;
  // Index in entries of the entry being tried, and its elements.
  int attempt;
  GstElement *source;
  GstElement *finder;
  GstPad *srcpad;
};

struct KaldoPlaylistDemuxClass {
  GstBinClass parent_class;
};

GType kaldo_playlist_demux_get_type();
#define KALDO_PLAYLIST_DEMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), kaldo_playlist_demux_get_type(), KaldoPlaylistDemux))

G_DEFINE_TYPE(KaldoPlaylistDemux, kaldo_playlist_demux, GST_TYPE_BIN)

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-kaldo-playlist; text/uri-list"));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

void open_next_entry(KaldoPlaylistDemux *self);

void schedule_next_entry(KaldoPlaylistDemux *self) {
  gst_element_call_async(
      GST_ELEMENT(self),
      [](GstElement *element, gpointer) { open_next_entry(KALDO_PLAYLIST_DEMUX(element)); },
      nullptr, nullptr);
}

void post_error(KaldoPlaylistDemux *self, const char *text) {
  GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("%s", text), (nullptr));
}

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

// The entry's elements, unhooked from the bin; the caller drops them.
void detach_entry_elements(KaldoPlaylistDemux *self, GstElement **source, GstElement **finder) {
  *source = self->source;
  *finder = self->finder;
  self->source = nullptr;
  self->finder = nullptr;
}

void drop_entry_elements(KaldoPlaylistDemux *self, GstElement *source, GstElement *finder) {
  for (GstElement *element : {source, finder}) {
    if (element == nullptr) continue;
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), element);
  }
}

// Nested playlists ask how deep they are.
GstPadProbeReturn answer_depth(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer data) {
  GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
  const GstStructure *asked = gst_query_get_structure(query);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CUSTOM || asked == nullptr ||
      !gst_structure_has_name(asked, depth_query_name))
    return GST_PAD_PROBE_OK;
  auto *self = static_cast<KaldoPlaylistDemux *>(data);
  gst_structure_set(gst_query_writable_structure(query), "depth", G_TYPE_INT, self->depth + 1,
                    nullptr);
  return GST_PAD_PROBE_HANDLED;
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

// Called from the entry's streaming thread once its data has a type.
void on_have_type(GstElement *finder, guint /*probability*/, GstCaps *caps, gpointer data) {
  auto *self = static_cast<KaldoPlaylistDemux *>(data);
  const bool media = is_decodable(caps) && (!is_named_text(caps) || entry_is_named(finder));
  GST_DEBUG_OBJECT(self, "entry has type %" GST_PTR_FORMAT ", %s", caps,
                   media ? "media" : "not media");
  GstPad *ghost = nullptr;
  {
    std::lock_guard guard(*self->lock);
    if (self->shutdown || finder != self->finder || self->exposed || self->failing) return;
    if (!media) {
      // Not something the player can play: try the next entry. The data
      // that follows dies unlinked, and that error is dropped as this
      // entry's.
      self->failing = true;
      schedule_next_entry(self);
      return;
    }
    self->exposed = true;
    glue::GstPad_ptr target(gst_element_get_static_pad(finder, "src"));
    GstPadTemplate *templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src_%u");
    ghost = gst_ghost_pad_new_from_template("src_0", target.get(), templ);
    self->srcpad = ghost;
  }
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, answer_depth, self, nullptr);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
  gst_element_no_more_pads(GST_ELEMENT(self));
}

// Runs off the streaming threads (gst_element_call_async), so that a failed
// entry's own threads are never asked to stop themselves.
void open_next_entry(KaldoPlaylistDemux *self) {
  GstElement *old_source = nullptr;
  GstElement *old_finder = nullptr;
  std::string uri;
  {
    std::lock_guard guard(*self->lock);
    if (self->shutdown || self->exposed) return;
    detach_entry_elements(self, &old_source, &old_finder);
    self->failing = false;
    while (++self->attempt < static_cast<int>(self->entries->size())) {
      const std::string &candidate = (*self->entries)[self->attempt];
      if (playlist_may_open(*self->playlist_uri, candidate)) {
        uri = candidate;
        break;
      }
      GST_WARNING_OBJECT(self, "refused entry %s", candidate.c_str());
    }
  }
  drop_entry_elements(self, old_source, old_finder);

  if (uri.empty()) {
    post_error(self, "No entry of the playlist could be played");
    return;
  }

  GstElement *source = gst_element_factory_make("urisourcebin", nullptr);
  GstElement *finder = gst_element_factory_make("typefind", nullptr);
  if (source == nullptr || finder == nullptr) {
    if (source != nullptr) gst_object_unref(gst_object_ref_sink(source));
    if (finder != nullptr) gst_object_unref(gst_object_ref_sink(finder));
    post_error(self, "The framework's URI source is missing");
    return;
  }
  g_object_set(source, "uri", uri.c_str(), nullptr);
  g_signal_connect_data(finder, "have-type", G_CALLBACK(on_have_type), self, nullptr,
                        G_CONNECT_DEFAULT);
  g_signal_connect_data(source, "pad-added",
                        G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
                          // urisourcebin gives one pad for a single stream; the first is taken.
                          auto *finder_element = static_cast<GstElement *>(data);
                          glue::GstPad_ptr sink(gst_element_get_static_pad(finder_element, "sink"));
                          if (!gst_pad_is_linked(sink.get())) gst_pad_link(pad, sink.get());
                        }),
                        finder, nullptr, G_CONNECT_DEFAULT);

  // Our own references, as a Stop may take the elements out of the bin as
  // soon as the lock is released.
  glue::GstElement_ptr source_ref(GST_ELEMENT(gst_object_ref_sink(source)));
  glue::GstElement_ptr finder_ref(GST_ELEMENT(gst_object_ref_sink(finder)));
  {
    std::lock_guard guard(*self->lock);
    if (self->shutdown) return;
    gst_bin_add_many(GST_BIN(self), finder, source, nullptr);
    self->source = source;
    self->finder = finder;
  }
  GST_INFO_OBJECT(self, "opening entry %d: %s", self->attempt, uri.c_str());
  // Not under the lock: a failing state change posts its error right here,
  // and handle_message takes the lock.
  gst_element_sync_state_with_parent(finder);
  gst_element_sync_state_with_parent(source);
}

int ask_depth(KaldoPlaylistDemux *self) {
  GstQuery *query =
      gst_query_new_custom(GST_QUERY_CUSTOM, gst_structure_new_empty(depth_query_name));
  int depth = 0;
  if (gst_pad_peer_query(self->sinkpad, query))
    gst_structure_get_int(gst_query_get_structure(query), "depth", &depth);
  gst_query_unref(query);
  return depth;
}

std::string ask_uri(KaldoPlaylistDemux *self) {
  GstQuery *query = gst_query_new_uri();
  std::string uri;
  if (gst_pad_peer_query(self->sinkpad, query)) {
    gchar *found = nullptr;
    // Relative entries are relative to where the body really came from.
    gst_query_parse_uri_redirection(query, &found);
    if (found == nullptr) gst_query_parse_uri(query, &found);
    if (found != nullptr) uri = found;
    g_free(found);
  }
  gst_query_unref(query);
  return uri;
}

// At the end of the body, on the upstream streaming thread.
void on_body_complete(KaldoPlaylistDemux *self) {
  const int depth = ask_depth(self);
  const std::string uri = ask_uri(self);
  const std::optional<PlaylistKind> served = served_kind(self->sinkpad);
  glue::GstCaps_ptr caps(gst_pad_get_current_caps(self->sinkpad));
  // Text that no server named a playlist stays as untyped as it came.
  const bool unnamed = caps && is_named_text(caps.get()) && !served;
  bool empty = false;
  {
    std::lock_guard guard(*self->lock);
    if (self->shutdown || self->overflowed) return;
    self->depth = depth;
    *self->playlist_uri = uri;
    if (depth < max_playlist_depth) *self->entries = playlist_entries(*self->body, uri, served);
    empty = self->entries->empty();
    std::string().swap(*self->body);
  }
  if (depth >= max_playlist_depth) {
    post_error(self, "Playlists nested too deep");
  } else if (empty && unnamed) {
    GST_ELEMENT_ERROR(self, STREAM, TYPE_NOT_FOUND, ("Could not determine type of stream."),
                      ("text that its server did not name a playlist"));
  } else if (empty) {
    post_error(self, "The playlist holds no entry");
  } else {
    // The first entry opens off this thread too: the upstream source that
    // runs it has nothing more to do.
    schedule_next_entry(self);
  }
}

GstFlowReturn sink_chain(GstPad * /*pad*/, GstObject *parent, GstBuffer *buffer) {
  auto *self = KALDO_PLAYLIST_DEMUX(parent);
  GstMapInfo map;
  bool too_big = false;
  bool refused = false;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::lock_guard guard(*self->lock);
    if (self->overflowed || self->body->size() + map.size > playlist_max_bytes) {
      too_big = !self->overflowed;
      refused = self->overflowed = true;
      std::string().swap(*self->body);
    } else {
      self->body->append(reinterpret_cast<const char *>(map.data), map.size);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_buffer_unref(buffer);
  if (too_big) post_error(self, "The playlist is larger than 1 MiB");
  return refused ? GST_FLOW_ERROR : GST_FLOW_OK;
}

gboolean sink_event(GstPad * /*pad*/, GstObject *parent, GstEvent *event) {
  auto *self = KALDO_PLAYLIST_DEMUX(parent);
  // The playlist's own stream ends here: downstream sees only the entry's.
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) on_body_complete(self);
  gst_event_unref(event);
  return TRUE;
}

void handle_message(GstBin *bin, GstMessage *message) {
  auto *self = KALDO_PLAYLIST_DEMUX(bin);
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  GstObject *from = GST_MESSAGE_SRC(message);
  if ((type == GST_MESSAGE_ERROR || type == GST_MESSAGE_BUFFERING) && from != GST_OBJECT(self)) {
    bool fall_through = false;
    bool drop = true;
    {
      std::lock_guard guard(*self->lock);
      const bool current = (self->source != nullptr &&
                            (from == GST_OBJECT(self->source) ||
                             gst_object_has_as_ancestor(from, GST_OBJECT(self->source)))) ||
                           (self->finder != nullptr && from == GST_OBJECT(self->finder));
      if (current && self->exposed && !self->shutdown) {
        drop = false;  // the entry plays: its reports are the player's
      } else if (type == GST_MESSAGE_ERROR && current && !self->shutdown && !self->failing) {
        fall_through = true;
        self->failing = true;
      }
      // Buffering reports of an entry not (or no longer) played are dropped
      // too: decodebin keeps every report under 100% until it goes down, and
      // one that comes after that is never freed.
    }
    if (fall_through) {
      GST_INFO_OBJECT(self, "entry failed, trying the next");
      schedule_next_entry(self);
    }
    if (drop) {
      gst_message_unref(message);
      return;
    }
  }
  GST_BIN_CLASS(kaldo_playlist_demux_parent_class)->handle_message(bin, message);
}

void reset(KaldoPlaylistDemux *self) {
  GstElement *source = nullptr;
  GstElement *finder = nullptr;
  GstPad *srcpad = nullptr;
  {
    std::lock_guard guard(*self->lock);
    detach_entry_elements(self, &source, &finder);
    srcpad = self->srcpad;
    self->srcpad = nullptr;
    self->body->clear();
    self->entries->clear();
    self->playlist_uri->clear();
    self->exposed = false;
    self->overflowed = false;
    self->failing = false;
    self->attempt = -1;
    self->depth = 0;
  }
  drop_entry_elements(self, source, finder);
  if (srcpad != nullptr) gst_element_remove_pad(GST_ELEMENT(self), srcpad);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = KALDO_PLAYLIST_DEMUX(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    std::lock_guard guard(*self->lock);
    self->shutdown = false;
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    // Before the children go down, so that neither the end of the body nor a
    // pending fall-through opens anything now.
    std::lock_guard guard(*self->lock);
    self->shutdown = true;
  }
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(kaldo_playlist_demux_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(self);
  return result;
}

void finalize(GObject *object) {
  auto *self = KALDO_PLAYLIST_DEMUX(object);
  delete self->body;
  delete self->entries;
  delete self->playlist_uri;
  delete self->lock;
  G_OBJECT_CLASS(kaldo_playlist_demux_parent_class)->finalize(object);
}

void kaldo_playlist_demux_class_init(KaldoPlaylistDemuxClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = change_state;
  GST_BIN_CLASS(klass)->handle_message = handle_message;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Playlist demuxer", "Codec/Demuxer",
                                        "Plays the first entry of a PLS, M3U, XSPF or ASX "
                                        "playlist that opens",
                                        "kaldo-sumra");
}

void kaldo_playlist_demux_init(KaldoPlaylistDemux *self) {
  self->lock = new std::mutex;
  self->body = new std::string;
  self->entries = new std::vector<std::string>;
  self->playlist_uri = new std::string;
  self->attempt = -1;
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, sink_chain);
  gst_pad_set_event_function(self->sinkpad, sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
}

gboolean plugin_init(GstPlugin *plugin) {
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
