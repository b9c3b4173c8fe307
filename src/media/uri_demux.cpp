#include "media/uri_demux.h"

#include <gst/base/gstadapter.h>

#include <mutex>
#include <new>

#include "glue.h"

namespace {

constexpr const char *depth_query_name = "kaldo-playlist-depth";

struct KaldoUriDemuxPrivate {
  // Guards everything below, and the subclass's state through its hooks;
  // never held while calling into other elements' state changes that could
  // wait on us.
  std::mutex lock;
  // Set once, at construction.
  GstPad *sinkpad = nullptr;
  GstAdapter *body = gst_adapter_new();
  bool shutdown = false;
  bool exposed = false;
  // The body went over the cap: its end opens nothing.
  bool overflowed = false;
  // The URI being tried has failed and the next one is on its way.
  bool failing = false;
  int depth = 0;
  // The elements of the URI being tried, and the pad that plays it.
  GstElement *source = nullptr;
  GstElement *finder = nullptr;
  GstPad *srcpad = nullptr;
};

}  // namespace

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(KaldoUriDemux, kaldo_uri_demux, GST_TYPE_BIN)

namespace {

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

KaldoUriDemuxPrivate &state_of(KaldoUriDemux *self) {
  return *static_cast<KaldoUriDemuxPrivate *>(kaldo_uri_demux_get_instance_private(self));
}

KaldoUriDemuxClass *class_of(KaldoUriDemux *self) { return KALDO_URI_DEMUX_GET_CLASS(self); }

void open_next_uri(KaldoUriDemux *self);

void schedule_next_uri(KaldoUriDemux *self) {
  gst_element_call_async(
      GST_ELEMENT(self),
      [](GstElement *element, gpointer) { open_next_uri(KALDO_URI_DEMUX(element)); }, nullptr,
      nullptr);
}

// The error's own log line goes to the subclass's log too.
#define GST_CAT_DEFAULT (class_of(self)->log)
void post_error(KaldoUriDemux *self, const char *text) {
  GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("%s", text), (nullptr));
}
#undef GST_CAT_DEFAULT

// The URI's elements, unhooked from the bin; the caller drops them.
void detach_uri_elements(KaldoUriDemuxPrivate &state, GstElement **source, GstElement **finder) {
  *source = state.source;
  *finder = state.finder;
  state.source = nullptr;
  state.finder = nullptr;
}

void drop_uri_elements(KaldoUriDemux *self, GstElement *source, GstElement *finder) {
  for (GstElement *element : {source, finder}) {
    if (element == nullptr) continue;
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), element);
  }
}

// Nested bins ask how deep they are.
GstPadProbeReturn answer_depth(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer data) {
  GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
  const GstStructure *asked = gst_query_get_structure(query);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CUSTOM || asked == nullptr ||
      !gst_structure_has_name(asked, depth_query_name))
    return GST_PAD_PROBE_OK;
  auto *self = static_cast<KaldoUriDemux *>(data);
  int depth = 0;
  {
    std::lock_guard guard(state_of(self).lock);
    depth = state_of(self).depth;
  }
  gst_structure_set(gst_query_writable_structure(query), "depth", G_TYPE_INT, depth + 1, nullptr);
  return GST_PAD_PROBE_HANDLED;
}

// Called from the URI's streaming thread once its data has a type.
void on_have_type(GstElement *finder, guint /*probability*/, GstCaps *caps, gpointer data) {
  auto *self = static_cast<KaldoUriDemux *>(data);
  KaldoUriDemuxPrivate &state = state_of(self);
  const bool plays = class_of(self)->plays(self, finder, caps);
  GST_CAT_DEBUG_OBJECT(class_of(self)->log, self, "entry has type %" GST_PTR_FORMAT ", %s", caps,
                       plays ? "media" : "not media");
  GstPad *ghost = nullptr;
  gchar *entry = nullptr;
  {
    std::lock_guard guard(state.lock);
    if (state.shutdown || finder != state.finder || state.exposed || state.failing) return;
    if (!plays) {
      // Not something to play: try the next URI. The data that follows dies
      // unlinked, and that error is dropped as this URI's.
      state.failing = true;
      schedule_next_uri(self);
      return;
    }
    state.exposed = true;
    glue::GstPad_ptr target(gst_element_get_static_pad(finder, "src"));
    GstPadTemplate *templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src_%u");
    ghost = gst_ghost_pad_new_from_template("src_0", target.get(), templ);
    state.srcpad = ghost;
    if (state.source != nullptr) g_object_get(state.source, "uri", &entry, nullptr);
  }
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, answer_depth, self, nullptr);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
  gst_element_no_more_pads(GST_ELEMENT(self));
  // The URI that plays, for whoever opens the station again later.
  if (entry != nullptr)
    gst_element_post_message(
        GST_ELEMENT(self),
        gst_message_new_element(GST_OBJECT(self), gst_structure_new(uri_demux_entry_message, "uri",
                                                                     G_TYPE_STRING, entry, nullptr)));
  g_free(entry);
}

// Runs off the streaming threads (gst_element_call_async), so that a failed
// URI's own threads are never asked to stop themselves.
void open_next_uri(KaldoUriDemux *self) {
  KaldoUriDemuxPrivate &state = state_of(self);
  GstElement *old_source = nullptr;
  GstElement *old_finder = nullptr;
  std::string uri;
  {
    std::lock_guard guard(state.lock);
    if (state.shutdown || state.exposed) return;
    detach_uri_elements(state, &old_source, &old_finder);
    state.failing = false;
    uri = class_of(self)->next_uri(self);
  }
  drop_uri_elements(self, old_source, old_finder);

  if (uri.empty()) {
    post_error(self, class_of(self)->nothing_opens_error);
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
    std::lock_guard guard(state.lock);
    if (state.shutdown) return;
    gst_bin_add_many(GST_BIN(self), finder, source, nullptr);
    state.source = source;
    state.finder = finder;
  }
  // Not under the lock: a failing state change posts its error right here,
  // and handle_message takes the lock.
  gst_element_sync_state_with_parent(finder);
  gst_element_sync_state_with_parent(source);
}

int ask_depth(KaldoUriDemux *self) {
  GstQuery *query =
      gst_query_new_custom(GST_QUERY_CUSTOM, gst_structure_new_empty(depth_query_name));
  int depth = 0;
  if (gst_pad_peer_query(state_of(self).sinkpad, query))
    gst_structure_get_int(gst_query_get_structure(query), "depth", &depth);
  gst_query_unref(query);
  return depth;
}

std::string ask_uri(KaldoUriDemux *self) {
  GstQuery *query = gst_query_new_uri();
  std::string uri;
  if (gst_pad_peer_query(state_of(self).sinkpad, query)) {
    gchar *found = nullptr;
    // Relative URIs are relative to where the body really came from.
    gst_query_parse_uri_redirection(query, &found);
    if (found == nullptr) gst_query_parse_uri(query, &found);
    if (found != nullptr) uri = found;
    g_free(found);
  }
  gst_query_unref(query);
  return uri;
}

// At the end of the body, on the upstream streaming thread.
void on_body_complete(KaldoUriDemux *self) {
  KaldoUriDemuxPrivate &state = state_of(self);
  const int depth = ask_depth(self);
  const std::string uri = ask_uri(self);
  const char *error = nullptr;
  {
    std::lock_guard guard(state.lock);
    if (state.shutdown || state.overflowed) return;
    state.depth = depth;
    const gsize size = gst_adapter_available(state.body);
    const auto *bytes =
        size > 0 ? static_cast<const char *>(gst_adapter_map(state.body, size)) : nullptr;
    error = class_of(self)->read_body(self, std::string_view(bytes, bytes ? size : 0), uri, depth);
    if (bytes != nullptr) gst_adapter_unmap(state.body);
    gst_adapter_clear(state.body);
  }
  if (error != nullptr) {
    post_error(self, error);
  } else {
    // The first URI opens off this thread too: the upstream source that runs
    // it has nothing more to do.
    schedule_next_uri(self);
  }
}

GstFlowReturn sink_chain(GstPad * /*pad*/, GstObject *parent, GstBuffer *buffer) {
  auto *self = KALDO_URI_DEMUX(parent);
  KaldoUriDemuxPrivate &state = state_of(self);
  bool too_big = false;
  bool refused = false;
  {
    std::lock_guard guard(state.lock);
    if (state.overflowed || gst_adapter_available(state.body) + gst_buffer_get_size(buffer) >
                                class_of(self)->max_body_size) {
      too_big = !state.overflowed;
      refused = state.overflowed = true;
      gst_adapter_clear(state.body);
    } else {
      gst_adapter_push(state.body, buffer);
      buffer = nullptr;
    }
  }
  if (buffer != nullptr) gst_buffer_unref(buffer);
  if (too_big) post_error(self, class_of(self)->body_too_big_error);
  return refused ? GST_FLOW_ERROR : GST_FLOW_OK;
}

gboolean sink_event(GstPad * /*pad*/, GstObject *parent, GstEvent *event) {
  auto *self = KALDO_URI_DEMUX(parent);
  // The body's own stream ends here: downstream sees only the URI's.
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) on_body_complete(self);
  gst_event_unref(event);
  return TRUE;
}

void handle_message(GstBin *bin, GstMessage *message) {
  auto *self = KALDO_URI_DEMUX(bin);
  KaldoUriDemuxPrivate &state = state_of(self);
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  GstObject *from = GST_MESSAGE_SRC(message);
  if ((type == GST_MESSAGE_ERROR || type == GST_MESSAGE_BUFFERING) && from != GST_OBJECT(self)) {
    bool fall_through = false;
    bool drop = true;
    {
      std::lock_guard guard(state.lock);
      const bool current = (state.source != nullptr &&
                            (from == GST_OBJECT(state.source) ||
                             gst_object_has_as_ancestor(from, GST_OBJECT(state.source)))) ||
                           (state.finder != nullptr && from == GST_OBJECT(state.finder));
      if (current && state.exposed && !state.shutdown) {
        drop = false;  // the URI plays: its reports are the player's
      } else if (type == GST_MESSAGE_ERROR && current && !state.shutdown && !state.failing) {
        fall_through = true;
        state.failing = true;
      }
      // Buffering reports of a URI not (or no longer) played are dropped
      // too: decodebin keeps every report under 100% until it goes down, and
      // one that comes after that is never freed.
    }
    if (fall_through) {
      GST_CAT_INFO_OBJECT(class_of(self)->log, self, "entry failed, trying the next");
      schedule_next_uri(self);
    }
    if (drop) {
      gst_message_unref(message);
      return;
    }
  }
  GST_BIN_CLASS(kaldo_uri_demux_parent_class)->handle_message(bin, message);
}

void reset(KaldoUriDemux *self) {
  KaldoUriDemuxPrivate &state = state_of(self);
  GstElement *source = nullptr;
  GstElement *finder = nullptr;
  GstPad *srcpad = nullptr;
  {
    std::lock_guard guard(state.lock);
    detach_uri_elements(state, &source, &finder);
    srcpad = state.srcpad;
    state.srcpad = nullptr;
    gst_adapter_clear(state.body);
    state.exposed = false;
    state.overflowed = false;
    state.failing = false;
    state.depth = 0;
    class_of(self)->reset(self);
  }
  drop_uri_elements(self, source, finder);
  if (srcpad != nullptr) gst_element_remove_pad(GST_ELEMENT(self), srcpad);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = KALDO_URI_DEMUX(element);
  KaldoUriDemuxPrivate &state = state_of(self);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    std::lock_guard guard(state.lock);
    state.shutdown = false;
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    // Before the children go down, so that neither the end of the body nor a
    // pending fall-through opens anything now.
    std::lock_guard guard(state.lock);
    state.shutdown = true;
  }
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(kaldo_uri_demux_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(self);
  return result;
}

// The sink pad comes from the subclass's template, which the class of an
// object in its own instance_init does not have yet.
void constructed(GObject *object) {
  GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(object), "sink");
  GstPad *sinkpad = gst_pad_new_from_template(templ, "sink");
  gst_pad_set_chain_function(sinkpad, sink_chain);
  gst_pad_set_event_function(sinkpad, sink_event);
  state_of(KALDO_URI_DEMUX(object)).sinkpad = sinkpad;
  gst_element_add_pad(GST_ELEMENT(object), sinkpad);
  G_OBJECT_CLASS(kaldo_uri_demux_parent_class)->constructed(object);
}

void finalize(GObject *object) {
  KaldoUriDemuxPrivate &state = state_of(KALDO_URI_DEMUX(object));
  g_object_unref(state.body);
  state.~KaldoUriDemuxPrivate();
  G_OBJECT_CLASS(kaldo_uri_demux_parent_class)->finalize(object);
}

}  // namespace

void kaldo_uri_demux_class_init(KaldoUriDemuxClass *klass) {
  G_OBJECT_CLASS(klass)->constructed = constructed;
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GST_ELEMENT_CLASS(klass)->change_state = change_state;
  GST_BIN_CLASS(klass)->handle_message = handle_message;
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &src_template);
}

void kaldo_uri_demux_init(KaldoUriDemux *self) {
  new (kaldo_uri_demux_get_instance_private(self)) KaldoUriDemuxPrivate;
}
