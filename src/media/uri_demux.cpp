#include "media/uri_demux.h"

#include <gst/base/gstadapter.h>

#include <mutex>
#include <new>

#include "glue.h"

namespace {

constexpr const char *depth_query_name = "kaldo-playlist-depth";

// Where the bin is in its life.
enum class Phase {
  // Down, or on its way down: nothing opens.
  stopped,
  // Collecting the body on the sink pad.
  reading,
  // A body is read, or the URI tried has failed: the next is on its way.
  moving_on,
  // The URI opened last is tried: its data is being typed, or read in place.
  trying,
  // The URI opened last plays: its reports are the player's.
  playing,
  // Nothing will play: the error is posted.
  failed,
};

const char *phase_name(Phase phase) {
  switch (phase) {
    case Phase::stopped:
      return "stopped";
    case Phase::reading:
      return "reading";
    case Phase::moving_on:
      return "moving on";
    case Phase::trying:
      return "trying";
    case Phase::playing:
      return "playing";
    case Phase::failed:
      return "failed";
  }
  return "?";
}

struct KaldoUriDemuxPrivate {
  // Guards everything below, and the subclass's state through its hooks;
  // never held while calling into other elements' state changes that could
  // wait on us.
  std::mutex lock;
  // Set once, at construction.
  GstPad *sinkpad = nullptr;
  // The body being collected: the sink pad's, then any read in place.
  GstAdapter *body = gst_adapter_new();
  Phase phase = Phase::stopped;
  // How many URIs were opened, and the last of them.
  int opened = 0;
  std::string uri;
  int depth = 0;
  // The elements of the URI being tried, the pad that reads its data in
  // place (not one of the bin's pads), and the pad that plays it.
  GstElement *source = nullptr;
  GstElement *finder = nullptr;
  GstPad *entry_pad = nullptr;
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

// Under the lock: the URI being tried is done with, and the next is tried,
// off the streaming threads (so that a URI's own threads are never asked to
// stop themselves).
void move_on(KaldoUriDemux *self, KaldoUriDemuxPrivate &state) {
  state.phase = Phase::moving_on;
  schedule_next_uri(self);
}

// The error's own log line goes to the subclass's log too.
#define GST_CAT_DEFAULT (class_of(self)->log)
void post_error(KaldoUriDemux *self, const char *text) {
  GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("%s", text), (nullptr));
}
#undef GST_CAT_DEFAULT

// The URI's elements and its in-place pad, unhooked from the bin's state.
struct UriElements {
  GstElement *source = nullptr;
  GstElement *finder = nullptr;
  GstPad *entry_pad = nullptr;
};

UriElements detach_uri_elements(KaldoUriDemuxPrivate &state) {
  UriElements taken{state.source, state.finder, state.entry_pad};
  state.source = nullptr;
  state.finder = nullptr;
  state.entry_pad = nullptr;
  return taken;
}

// Not under the lock: the elements' streaming threads may be waiting on it.
void drop_uri_elements(KaldoUriDemux *self, const UriElements &elements) {
  for (GstElement *element : {elements.source, elements.finder}) {
    if (element == nullptr) continue;
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), element);
  }
  if (elements.entry_pad != nullptr) {
    if (GstPad *peer = gst_pad_get_peer(elements.entry_pad)) {
      gst_pad_unlink(peer, elements.entry_pad);
      gst_object_unref(peer);
    }
    gst_pad_set_active(elements.entry_pad, FALSE);
    gst_object_unref(elements.entry_pad);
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

int ask_depth(GstPad *pad) {
  GstQuery *query =
      gst_query_new_custom(GST_QUERY_CUSTOM, gst_structure_new_empty(depth_query_name));
  int depth = 0;
  if (gst_pad_peer_query(pad, query))
    gst_structure_get_int(gst_query_get_structure(query), "depth", &depth);
  gst_query_unref(query);
  return depth;
}

// Where the data on pad was asked for and where it came from in the end:
// relative URIs are relative to the second.
void ask_uri(GstPad *pad, KaldoUriBody *from) {
  GstQuery *query = gst_query_new_uri();
  if (gst_pad_peer_query(pad, query)) {
    gchar *requested = nullptr;
    gchar *redirected = nullptr;
    gst_query_parse_uri(query, &requested);
    gst_query_parse_uri_redirection(query, &redirected);
    if (requested != nullptr) from->requested = requested;
    from->uri = redirected != nullptr ? redirected : from->requested;
    g_free(requested);
    g_free(redirected);
  }
  gst_query_unref(query);
}

// Takes one buffer of a body, on the streaming thread of whoever sends it:
// upstream for the sink pad's, the opened URI's for one read in place.
GstFlowReturn take_body_buffer(KaldoUriDemux *self, GstPad *pad, GstBuffer *buffer) {
  KaldoUriDemuxPrivate &state = state_of(self);
  const bool in_place = pad != state.sinkpad;
  bool too_big = false;
  GstFlowReturn result = GST_FLOW_OK;
  {
    std::lock_guard guard(state.lock);
    const bool wanted = in_place ? state.phase == Phase::trying && pad == state.entry_pad
                                 : state.phase == Phase::reading;
    if (!wanted) {
      // A body refused whole, or the rest of a URI already passed over.
      result = in_place ? GST_FLOW_EOS : GST_FLOW_ERROR;
    } else if (gst_adapter_available(state.body) + gst_buffer_get_size(buffer) >
               class_of(self)->max_body_size) {
      gst_adapter_clear(state.body);
      if (in_place) {
        GST_CAT_INFO_OBJECT(class_of(self)->log, self, "entry %d: %s, trying the next",
                            state.opened - 1, class_of(self)->body_too_big_error);
        move_on(self, state);
        result = GST_FLOW_EOS;
      } else {
        state.phase = Phase::failed;
        too_big = true;
        result = GST_FLOW_ERROR;
      }
    } else {
      gst_adapter_push(state.body, buffer);
      buffer = nullptr;
    }
  }
  if (buffer != nullptr) gst_buffer_unref(buffer);
  if (too_big) post_error(self, class_of(self)->body_too_big_error);
  return result;
}

// At the end of a body, on the streaming thread that brought it.
void on_body_complete(KaldoUriDemux *self, GstPad *pad) {
  KaldoUriDemuxPrivate &state = state_of(self);
  KaldoUriBody from;
  from.in_place = pad != state.sinkpad;
  if (!from.in_place) from.depth = ask_depth(pad);
  ask_uri(pad, &from);
  const char *error = nullptr;
  {
    std::lock_guard guard(state.lock);
    const bool wanted = from.in_place ? state.phase == Phase::trying && pad == state.entry_pad
                                      : state.phase == Phase::reading;
    if (!wanted) return;
    if (!from.in_place) state.depth = from.depth;
    const gsize size = gst_adapter_available(state.body);
    const auto *bytes =
        size > 0 ? static_cast<const char *>(gst_adapter_map(state.body, size)) : nullptr;
    error = class_of(self)->read_body(self, pad, std::string_view(bytes, bytes ? size : 0), from);
    if (bytes != nullptr) gst_adapter_unmap(state.body);
    gst_adapter_clear(state.body);
    if (error != nullptr && !from.in_place) {
      state.phase = Phase::failed;
    } else {
      if (error != nullptr)
        GST_CAT_INFO_OBJECT(class_of(self)->log, self, "entry %d: %s, trying the next",
                            state.opened - 1, error);
      // The first URI opens off this thread too: the upstream source that
      // runs it has nothing more to do.
      move_on(self, state);
    }
  }
  if (error != nullptr && !from.in_place) post_error(self, error);
}

GstFlowReturn sink_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  return take_body_buffer(KALDO_URI_DEMUX(parent), pad, buffer);
}

gboolean sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  // The body's own stream ends here: downstream sees only the URI's.
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) on_body_complete(KALDO_URI_DEMUX(parent), pad);
  gst_event_unref(event);
  return TRUE;
}

// The in-place pad is none of the bin's pads, so its bin rides with it.
KaldoUriDemux *owner_of_entry_pad(GstPad *pad) {
  return static_cast<KaldoUriDemux *>(GST_PAD_ELEMENT_PRIVATE(pad));
}

GstFlowReturn entry_chain(GstPad *pad, GstObject * /*parent*/, GstBuffer *buffer) {
  return take_body_buffer(owner_of_entry_pad(pad), pad, buffer);
}

gboolean entry_event(GstPad *pad, GstObject * /*parent*/, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) on_body_complete(owner_of_entry_pad(pad), pad);
  gst_event_unref(event);
  return TRUE;
}

// Under the lock: finder's data is read whole in place.
void read_entry_in_place(KaldoUriDemux *self, KaldoUriDemuxPrivate &state, GstElement *finder) {
  GstPad *pad = gst_pad_new("entry", GST_PAD_SINK);
  GST_PAD_ELEMENT_PRIVATE(pad) = self;
  gst_pad_set_chain_function(pad, entry_chain);
  gst_pad_set_event_function(pad, entry_event);
  gst_pad_set_active(pad, TRUE);
  state.entry_pad = GST_PAD(gst_object_ref_sink(pad));
  gst_adapter_clear(state.body);
  glue::GstPad_ptr data(gst_element_get_static_pad(finder, "src"));
  gst_pad_link_full(data.get(), pad, GST_PAD_LINK_CHECK_NOTHING);
}

// Under the lock: the one place where an entry becomes the one that plays.
// Returns the pad to add to the bin.
GstPad *start_playing(KaldoUriDemux *self, KaldoUriDemuxPrivate &state, GstElement *finder) {
  state.phase = Phase::playing;
  GST_CAT_INFO_OBJECT(class_of(self)->log, self, "entry %d plays: %s", state.opened - 1,
                      state.uri.c_str());
  // What was read is no longer needed.
  class_of(self)->forget(self);
  glue::GstPad_ptr target(gst_element_get_static_pad(finder, "src"));
  GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src_%u");
  state.srcpad = gst_ghost_pad_new_from_template("src_0", target.get(), templ);
  return state.srcpad;
}

// Called from the URI's streaming thread once its data has a type.
void on_have_type(GstElement *finder, guint /*probability*/, GstCaps *caps, gpointer data) {
  auto *self = static_cast<KaldoUriDemux *>(data);
  KaldoUriDemuxPrivate &state = state_of(self);
  const KaldoUriVerdict verdict = class_of(self)->verdict(self, finder, caps);
  GST_CAT_DEBUG_OBJECT(class_of(self)->log, self, "entry has type %" GST_PTR_FORMAT ", %s", caps,
                       verdict == KaldoUriVerdict::play            ? "media"
                       : verdict == KaldoUriVerdict::read_in_place ? "a list, read in place"
                                                                   : "not media");
  GstPad *ghost = nullptr;
  std::string entry;
  {
    std::lock_guard guard(state.lock);
    if (state.phase != Phase::trying || finder != state.finder) return;
    switch (verdict) {
      case KaldoUriVerdict::skip:
        // The data that follows dies unlinked, and that error is dropped as
        // this URI's.
        move_on(self, state);
        return;
      case KaldoUriVerdict::read_in_place:
        read_entry_in_place(self, state, finder);
        return;
      case KaldoUriVerdict::play:
        ghost = start_playing(self, state, finder);
        break;
    }
    entry = state.uri;
  }
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, answer_depth, self, nullptr);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
  gst_element_no_more_pads(GST_ELEMENT(self));
  // The URI that plays, for whoever opens the station again later.
  if (!entry.empty())
    gst_element_post_message(
        GST_ELEMENT(self),
        gst_message_new_element(GST_OBJECT(self),
                                gst_structure_new(uri_demux_entry_message, "uri", G_TYPE_STRING,
                                                  entry.c_str(), nullptr)));
}

// Runs off the streaming threads (gst_element_call_async).
void open_next_uri(KaldoUriDemux *self) {
  KaldoUriDemuxPrivate &state = state_of(self);
  UriElements old;
  std::string uri;
  {
    std::lock_guard guard(state.lock);
    if (state.phase != Phase::moving_on) return;
    old = detach_uri_elements(state);
    uri = class_of(self)->next_uri(self);
    if (uri.empty()) state.phase = Phase::failed;
  }
  drop_uri_elements(self, old);

  if (uri.empty()) {
    post_error(self, class_of(self)->nothing_opens_error);
    return;
  }

  GstElement *source = gst_element_factory_make("urisourcebin", nullptr);
  GstElement *finder = gst_element_factory_make("typefind", nullptr);
  if (source == nullptr || finder == nullptr) {
    if (source != nullptr) gst_object_unref(gst_object_ref_sink(source));
    if (finder != nullptr) gst_object_unref(gst_object_ref_sink(finder));
    {
      std::lock_guard guard(state.lock);
      if (state.phase != Phase::moving_on) return;
      state.phase = Phase::failed;
    }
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
    // A Stop that landed while they were made: nothing opens.
    if (state.phase != Phase::moving_on) return;
    state.phase = Phase::trying;
    ++state.opened;
    state.uri = uri;
    gst_bin_add_many(GST_BIN(self), finder, source, nullptr);
    state.source = source;
    state.finder = finder;
  }
  // Not under the lock: a failing state change posts its error right here,
  // and handle_message takes the lock.
  gst_element_sync_state_with_parent(finder);
  gst_element_sync_state_with_parent(source);
}

// Which reports of an opened URI are held back from the player while it is
// not the one that plays: its failure is only a reason to try the next.
bool is_held_back(GstMessage *message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_BUFFERING:
    // A missing source for a URI that fell through is no cause of the end.
    case GST_MESSAGE_ELEMENT:
      return true;
    default:
      return false;
  }
}

void handle_message(GstBin *bin, GstMessage *message) {
  auto *self = KALDO_URI_DEMUX(bin);
  KaldoUriDemuxPrivate &state = state_of(self);
  GstObject *from = GST_MESSAGE_SRC(message);
  if (is_held_back(message) && from != GST_OBJECT(self)) {
    bool fall_through = false;
    bool drop = true;
    {
      std::lock_guard guard(state.lock);
      const bool current = (state.source != nullptr &&
                            (from == GST_OBJECT(state.source) ||
                             gst_object_has_as_ancestor(from, GST_OBJECT(state.source)))) ||
                           (state.finder != nullptr && from == GST_OBJECT(state.finder));
      if (current && state.phase == Phase::playing) {
        drop = false;  // the URI plays: its reports are the player's
      } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && current &&
                 state.phase == Phase::trying) {
        fall_through = true;
        move_on(self, state);
      }
      // Buffering reports of a URI not (or no longer) played are dropped
      // too: decodebin keeps every report under 100% until it goes down, and
      // one that comes after that is never freed.
    }
    if (fall_through)
      GST_CAT_INFO_OBJECT(class_of(self)->log, self, "entry failed, trying the next");
    if (drop) {
      gst_message_unref(message);
      return;
    }
  }
  GST_BIN_CLASS(kaldo_uri_demux_parent_class)->handle_message(bin, message);
}

void reset(KaldoUriDemux *self) {
  KaldoUriDemuxPrivate &state = state_of(self);
  UriElements elements;
  GstPad *srcpad = nullptr;
  {
    std::lock_guard guard(state.lock);
    elements = detach_uri_elements(state);
    srcpad = state.srcpad;
    state.srcpad = nullptr;
    gst_adapter_clear(state.body);
    state.opened = 0;
    state.uri.clear();
    state.depth = 0;
    class_of(self)->forget(self);
  }
  drop_uri_elements(self, elements);
  if (srcpad != nullptr) gst_element_remove_pad(GST_ELEMENT(self), srcpad);
}

void set_phase(KaldoUriDemux *self, Phase phase) {
  KaldoUriDemuxPrivate &state = state_of(self);
  std::lock_guard guard(state.lock);
  GST_CAT_DEBUG_OBJECT(class_of(self)->log, self, "%s, now %s", phase_name(state.phase),
                       phase_name(phase));
  state.phase = phase;
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = KALDO_URI_DEMUX(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    set_phase(self, Phase::reading);
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    // Before the children go down, so that neither the end of the body nor a
    // pending fall-through opens anything now.
    set_phase(self, Phase::stopped);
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
