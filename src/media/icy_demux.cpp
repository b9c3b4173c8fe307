#include "media/icy_demux.h"

#include "glue.h"
#include "media/demuxer_wrapper_bin.h"

namespace {

struct KaldoIcyDemux {
  KaldoDemuxerWrapperBin parent;
  GstPad *demux_sink;
  // Under the object lock: what came before icydemux may see it, and whether
  // it has gone on.
  GstBuffer *head;
  gboolean released;
};

struct KaldoIcyDemuxClass {
  KaldoDemuxerWrapperBinClass parent_class;
};

GType kaldo_icy_demux_get_type();
#define KALDO_ICY_DEMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), kaldo_icy_demux_get_type(), KaldoIcyDemux))

G_DEFINE_TYPE(KaldoIcyDemux, kaldo_icy_demux, KALDO_TYPE_DEMUXER_WRAPPER_BIN)

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-icy, metadata-interval = (int) [0, MAX]"));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

// The held head, taken for sending on; null when there is none.
GstBuffer *take_head(KaldoIcyDemux *self) {
  GST_OBJECT_LOCK(self);
  GstBuffer *head = self->head;
  self->head = nullptr;
  self->released = TRUE;
  GST_OBJECT_UNLOCK(self);
  return head;
}

// Holds `buffer` (a reference of its own) in the head; true once the head is
// long enough to go on.
bool hold(KaldoIcyDemux *self, GstBuffer *buffer) {
  GST_OBJECT_LOCK(self);
  self->head = self->head == nullptr ? buffer : gst_buffer_append(self->head, buffer);
  const bool enough = gst_buffer_get_size(self->head) >= icy_typing_head_bytes;
  GST_OBJECT_UNLOCK(self);
  return enough;
}

bool released(KaldoIcyDemux *self) {
  GST_OBJECT_LOCK(self);
  const bool done = self->released;
  GST_OBJECT_UNLOCK(self);
  return done;
}

void drop_head(KaldoIcyDemux *self, gboolean released_after) {
  GST_OBJECT_LOCK(self);
  GstBuffer *head = self->head;
  self->head = nullptr;
  self->released = released_after;
  GST_OBJECT_UNLOCK(self);
  if (head != nullptr) gst_buffer_unref(head);
}

// On the pad that feeds icydemux, in its streaming thread.
GstPadProbeReturn feed_probe(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<KaldoIcyDemux *>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (released(self)) return GST_PAD_PROBE_OK;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!hold(self, gst_buffer_ref(buffer))) return GST_PAD_PROBE_DROP;
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = take_head(self);
    return GST_PAD_PROBE_OK;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    if (released(self)) return GST_PAD_PROBE_OK;
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    bool enough = false;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      enough = hold(self, gst_buffer_ref(gst_buffer_list_get(list, i)));
    if (!enough) return GST_PAD_PROBE_DROP;
    gst_buffer_list_unref(list);
    GstBufferList *whole = gst_buffer_list_new_sized(1);
    gst_buffer_list_add(whole, take_head(self));
    GST_PAD_PROBE_INFO_DATA(info) = whole;
    return GST_PAD_PROBE_OK;
  }
  if (info->type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      // A short head that was never sent is dropped with the rest.
      if (!released(self)) drop_head(self, FALSE);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !released(self)) {
      // A stream shorter than the head: icydemux gets what there is first.
      GstBuffer *head = take_head(self);
      if (head != nullptr) gst_pad_chain(self->demux_sink, head);
    }
  }
  return GST_PAD_PROBE_OK;
}

// icydemux's one source pad, "src", as it is.
GstPadTemplate *source_template(KaldoDemuxerWrapperBin *self, GstPad * /*source*/) {
  return gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src");
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = KALDO_ICY_DEMUX(element);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(kaldo_icy_demux_parent_class)->change_state(element, transition);
  // Streaming has stopped: the next start is a new stream.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) drop_head(self, FALSE);
  return result;
}

void finalize(GObject *object) {
  auto *self = KALDO_ICY_DEMUX(object);
  drop_head(self, FALSE);
  if (self->demux_sink != nullptr) gst_object_unref(self->demux_sink);
  G_OBJECT_CLASS(kaldo_icy_demux_parent_class)->finalize(object);
}

void kaldo_icy_demux_class_init(KaldoIcyDemuxClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  klass->parent_class.source_template = source_template;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = change_state;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "ICY demuxer typing a long head",
                                        "Codec/Demuxer/Metadata",
                                        "Takes ICY metadata out of a stream, as icydemux does, "
                                        "and types the stream on its first 8 KiB at once",
                                        "kaldo-sumra");
}

void kaldo_icy_demux_init(KaldoIcyDemux *self) {
  GstPad *sink = wrap_demuxer(&self->parent, "icydemux");
  if (sink == nullptr) return;
  self->demux_sink = gst_element_get_static_pad(self->parent.demux, "sink");
  // The ghost's inner pad pushes into icydemux: the head is held there.
  glue::GstPad_ptr feed(GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(sink))));
  gst_pad_add_probe(feed.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    feed_probe, self, nullptr);
}

}  // namespace

gboolean register_icy_demux(GstPlugin *plugin) {
  return register_demuxer_wrapper(plugin, "kaldoicydemux", "icydemux",
                                  kaldo_icy_demux_get_type());
}
