#include "media/fragment_timeline.h"

#include <cstring>

#include "glue.h"

namespace {

struct KaldoFragmentTimelineDemux {
  GstBin parent;
  GstElement *demux;
  // Under the object lock: whether the stream comes on a timeline (an
  // adaptive demuxer's TIME segment), and the shift found for it.
  gboolean on_timeline;
  gboolean shift_known;
  GstClockTimeDiff shift;
};

struct KaldoFragmentTimelineDemuxClass {
  GstBinClass parent_class;
};

GType kaldo_fragment_timeline_demux_get_type();
#define KALDO_FRAGMENT_TIMELINE_DEMUX(obj)                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), kaldo_fragment_timeline_demux_get_type(),              \
                              KaldoFragmentTimelineDemux))

G_DEFINE_TYPE(KaldoFragmentTimelineDemux, kaldo_fragment_timeline_demux, GST_TYPE_BIN)

constexpr const char *src_templates[] = {"audio_%u", "video_%u", "subtitle_%u"};

GQuark ghost_quark() { return g_quark_from_static_string("kaldo-fragment-timeline-ghost"); }

void forget_shift(KaldoFragmentTimelineDemux *self, gboolean on_timeline) {
  GST_OBJECT_LOCK(self);
  self->on_timeline = on_timeline;
  self->shift_known = FALSE;
  self->shift = 0;
  GST_OBJECT_UNLOCK(self);
}

GstClockTime shifted(GstClockTime time, GstClockTimeDiff shift) {
  if (!GST_CLOCK_TIME_IS_VALID(time)) return time;
  const GstClockTimeDiff moved = static_cast<GstClockTimeDiff>(time) + shift;
  return moved < 0 ? 0 : static_cast<GstClockTime>(moved);
}

// On the demuxer's sink pad: what timeline the stream comes on.
GstPadProbeReturn timeline_probe(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<KaldoFragmentTimelineDemux *>(data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    forget_shift(self, segment->format == GST_FORMAT_TIME);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    GST_OBJECT_LOCK(self);
    self->shift_known = FALSE;
    GST_OBJECT_UNLOCK(self);
  }
  return GST_PAD_PROBE_OK;
}

// On each of the demuxer's source pads: the first sample after a new
// timeline decides the shift, shared by all the streams, so that they stay
// together; every later sample and gap moves by it.
GstPadProbeReturn sample_probe(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<KaldoFragmentTimelineDemux *>(data);
  const bool is_buffer = (info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0;
  GstEvent *gap = nullptr;
  if (!is_buffer) {
    gap = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(gap) != GST_EVENT_GAP) return GST_PAD_PROBE_OK;
  }
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  if (is_buffer)
    pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
  else
    gst_event_parse_gap(gap, &pts, &duration);

  GST_OBJECT_LOCK(self);
  const gboolean on_timeline = self->on_timeline;
  const gboolean known = self->shift_known;
  GST_OBJECT_UNLOCK(self);
  if (!on_timeline) return GST_PAD_PROBE_OK;
  GstClockTimeDiff shift = 0;
  if (known) {
    GST_OBJECT_LOCK(self);
    shift = self->shift;
    GST_OBJECT_UNLOCK(self);
  } else {
    if (!is_buffer || !GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
    GstEvent *sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (sticky == nullptr) return GST_PAD_PROBE_OK;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(sticky, &segment);
    shift = fragment_timeline_shift(*segment, pts);
    gst_event_unref(sticky);
    GST_OBJECT_LOCK(self);
    self->shift = shift;
    self->shift_known = TRUE;
    GST_OBJECT_UNLOCK(self);
    if (shift != 0)
      GST_INFO_OBJECT(self, "samples from %" GST_TIME_FORMAT " moved by %" GST_STIME_FORMAT
                      " onto the stream's timeline", GST_TIME_ARGS(pts), GST_STIME_ARGS(shift));
  }
  if (shift == 0) return GST_PAD_PROBE_OK;

  if (is_buffer) {
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(buffer) = shifted(GST_BUFFER_PTS(buffer), shift);
    GST_BUFFER_DTS(buffer) = shifted(GST_BUFFER_DTS(buffer), shift);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else {
    GstEvent *moved = gst_event_new_gap(shifted(pts, shift), duration);
    gst_event_set_seqnum(moved, gst_event_get_seqnum(gap));
    gst_event_unref(gap);
    GST_PAD_PROBE_INFO_DATA(info) = moved;
  }
  return GST_PAD_PROBE_OK;
}

void on_demux_pad_added(GstElement * /*demux*/, GstPad *pad, gpointer data) {
  auto *self = static_cast<KaldoFragmentTimelineDemux *>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const gchar *name = GST_PAD_NAME(pad);
  GstPadTemplate *templ = nullptr;
  for (const char *pattern : src_templates)
    if (std::strncmp(name, pattern, std::strlen(pattern) - 2) == 0)
      templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), pattern);
  if (templ == nullptr) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    sample_probe, self, nullptr);
  GstPad *ghost = gst_ghost_pad_new_from_template(name, pad, templ);
  g_object_set_qdata(G_OBJECT(pad), ghost_quark(), ghost);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
}

void on_demux_pad_removed(GstElement * /*demux*/, GstPad *pad, gpointer data) {
  auto *self = static_cast<KaldoFragmentTimelineDemux *>(data);
  auto *ghost = static_cast<GstPad *>(g_object_steal_qdata(G_OBJECT(pad), ghost_quark()));
  if (ghost == nullptr) return;
  gst_pad_set_active(ghost, FALSE);
  gst_element_remove_pad(GST_ELEMENT(self), ghost);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = KALDO_FRAGMENT_TIMELINE_DEMUX(element);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(kaldo_fragment_timeline_demux_parent_class)->change_state(element,
                                                                                  transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) forget_shift(self, FALSE);
  return result;
}

void kaldo_fragment_timeline_demux_class_init(KaldoFragmentTimelineDemuxClass *klass) {
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = change_state;
  // What qtdemux takes in, as this system's qtdemux says.
  GstElementFactory *qtdemux = gst_element_factory_find("qtdemux");
  glue::GstCaps_ptr sink_caps(gst_caps_new_empty());
  if (qtdemux != nullptr) {
    for (const GList *t = gst_element_factory_get_static_pad_templates(qtdemux); t != nullptr;
         t = t->next) {
      auto *templ = static_cast<GstStaticPadTemplate *>(t->data);
      if (templ->direction == GST_PAD_SINK)
        gst_caps_append(sink_caps.get(), gst_static_caps_get(&templ->static_caps));
    }
    gst_object_unref(qtdemux);
  }
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink_caps.get()));
  for (const char *pattern : src_templates)
    gst_element_class_add_pad_template(
        element_class,
        gst_pad_template_new(pattern, GST_PAD_SRC, GST_PAD_SOMETIMES, GST_CAPS_ANY));
  gst_element_class_set_static_metadata(
      element_class, "MP4 demuxer on the adaptive stream's timeline", "Codec/Demuxer",
      "Demuxes MP4 as qtdemux does; the samples of fragments that an HLS or DASH demuxer "
      "feeds it keep to that demuxer's timeline, whatever their own decode times",
      "kaldo-sumra");
}

void kaldo_fragment_timeline_demux_init(KaldoFragmentTimelineDemux *self) {
  self->demux = gst_element_factory_make("qtdemux", nullptr);
  if (self->demux == nullptr) return;  // registration made sure it is there
  gst_bin_add(GST_BIN(self), self->demux);
  glue::GstPad_ptr demux_sink(gst_element_get_static_pad(self->demux, "sink"));
  gst_pad_add_probe(demux_sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    timeline_probe, self, nullptr);
  GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "sink");
  gst_element_add_pad(GST_ELEMENT(self),
                      gst_ghost_pad_new_from_template("sink", demux_sink.get(), templ));
  g_signal_connect_data(self->demux, "pad-added", G_CALLBACK(on_demux_pad_added), self, nullptr,
                        G_CONNECT_DEFAULT);
  g_signal_connect_data(self->demux, "pad-removed", G_CALLBACK(on_demux_pad_removed), self,
                        nullptr, G_CONNECT_DEFAULT);
  g_signal_connect_data(self->demux, "no-more-pads",
                        G_CALLBACK(+[](GstElement *, gpointer bin) {
                          gst_element_no_more_pads(GST_ELEMENT(bin));
                        }),
                        self, nullptr, G_CONNECT_DEFAULT);
}

}  // namespace

GstClockTimeDiff fragment_timeline_shift(const GstSegment &segment, GstClockTime first_pts) {
  if (segment.format != GST_FORMAT_TIME || segment.rate < 0 || !GST_CLOCK_TIME_IS_VALID(first_pts))
    return 0;
  const bool open_ended = !GST_CLOCK_TIME_IS_VALID(segment.stop);
  if (!open_ended && first_pts + fragment_timeline_slack >= segment.start &&
      first_pts < segment.stop)
    return 0;
  return static_cast<GstClockTimeDiff>(segment.start) - static_cast<GstClockTimeDiff>(first_pts);
}

gboolean register_fragment_timeline_demux(GstPlugin *plugin) {
  GstElementFactory *qtdemux = gst_element_factory_find("qtdemux");
  if (qtdemux == nullptr) return TRUE;
  const guint rank = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(qtdemux));
  gst_object_unref(qtdemux);
  return gst_element_register(plugin, "kaldomp4demux", rank + 1,
                              kaldo_fragment_timeline_demux_get_type());
}
