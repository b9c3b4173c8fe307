/*
 * Wraps qtdemux and moves the timestamps of what comes out of it by one shift common to all its
 * streams. A probe on the demuxer's sink pad watches segments and flushes and marks the shift as
 * unknown; the probe on each shown source pad then works it out from the next timestamped buffer
 * and applies it to buffers and gaps. The two probes meet only in the three fields of the
 * instance, which are read and written under the object lock. With a segment that is not in TIME
 * format, as from a plain file, everything passes untouched.
 */
#include "media/fragment_timeline.h"

#include <cstring>

#include "glue.h"
#include "media/demuxer_wrapper_bin.h"

namespace {

struct KaldoFragmentTimelineDemux {
  // Must stay the first member: GObject casts between the instance and its parent types rely on
  // it.
  KaldoDemuxerWrapperBin parent;
  // Under the object lock: whether the stream comes on a timeline (an
  // adaptive demuxer's TIME segment), and the shift found for it.
  gboolean on_timeline;
  gboolean shift_known;
  // In nanoseconds, negative to move samples earlier; it counts only while shift_known is set.
  GstClockTimeDiff shift;
};

struct KaldoFragmentTimelineDemuxClass {
  KaldoDemuxerWrapperBinClass parent_class;
};

GType kaldo_fragment_timeline_demux_get_type();
#define KALDO_FRAGMENT_TIMELINE_DEMUX(obj)                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), kaldo_fragment_timeline_demux_get_type(),              \
                              KaldoFragmentTimelineDemux))

G_DEFINE_TYPE(KaldoFragmentTimelineDemux, kaldo_fragment_timeline_demux,
              KALDO_TYPE_DEMUXER_WRAPPER_BIN)

constexpr const char *src_templates[] = {"audio_%u", "video_%u", "subtitle_%u"};

// Changes all three fields under one lock, so that sample_probe cannot pair a new timeline with
// the old shift.
void forget_shift(KaldoFragmentTimelineDemux *self, gboolean on_timeline) {
  GST_OBJECT_LOCK(self);
  self->on_timeline = on_timeline;
  self->shift_known = FALSE;
  self->shift = 0;
  GST_OBJECT_UNLOCK(self);
}

// Moves one timestamp, leaving an unset one unset. The sum is signed and stops at zero, because a
// negative result would wrap to a huge unsigned time: 2 s moved by -5 s gives 0, not -3 s.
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
    // Every new segment discards the shift, even one equal to the last, so the next timestamped
    // buffer decides again.
    forget_shift(self, segment->format == GST_FORMAT_TIME);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    // Only the shift is forgotten after a flush; on_timeline holds until the next segment says
    // otherwise.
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
    // A gap, or a buffer without a timestamp, cannot decide the shift; it passes unmoved and the
    // choice waits for the next buffer.
    if (!is_buffer || !GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
    // The segment is taken from this source pad, as the samples' times are to be judged against
    // what goes downstream with them. The call gives a reference, released once the shift is
    // computed.
    GstEvent *sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (sticky == nullptr) return GST_PAD_PROBE_OK;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(sticky, &segment);
    shift = fragment_timeline_shift(*segment, pts);
    gst_event_unref(sticky);
    GST_OBJECT_LOCK(self);
    self->shift = shift;
    // A shift of zero is stored as known too, so later samples are not measured again, even when
    // they run past the segment's stop.
    self->shift_known = TRUE;
    GST_OBJECT_UNLOCK(self);
    if (shift != 0)
      GST_INFO_OBJECT(self, "samples from %" GST_TIME_FORMAT " moved by %" GST_STIME_FORMAT
                      " onto the stream's timeline", GST_TIME_ARGS(pts), GST_STIME_ARGS(shift));
  }
  if (shift == 0) return GST_PAD_PROBE_OK;

  if (is_buffer) {
    // The buffer may be shared, and making it writable can then yield a copy and release the
    // original. The result therefore has to go back into the probe info.
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(buffer) = shifted(GST_BUFFER_PTS(buffer), shift);
    GST_BUFFER_DTS(buffer) = shifted(GST_BUFFER_DTS(buffer), shift);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else {
    // The gap is replaced by a new event with the same duration and sequence number. The probe
    // owns the old event, so it is released before the new one takes its place.
    GstEvent *moved = gst_event_new_gap(shifted(pts, shift), duration);
    gst_event_set_seqnum(moved, gst_event_get_seqnum(gap));
    gst_event_unref(gap);
    GST_PAD_PROBE_INFO_DATA(info) = moved;
  }
  return GST_PAD_PROBE_OK;
}

// The streams qtdemux names, shown with the timeline's probe on them.
GstPadTemplate *source_template(KaldoDemuxerWrapperBin *bin, GstPad *source) {
  auto *self = KALDO_FRAGMENT_TIMELINE_DEMUX(bin);
  const gchar *name = GST_PAD_NAME(source);
  GstPadTemplate *templ = nullptr;
  for (const char *pattern : src_templates)
    if (std::strncmp(name, pattern, std::strlen(pattern) - 2) == 0)
      templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), pattern);
  if (templ == nullptr) return nullptr;
  gst_pad_add_probe(source,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    sample_probe, self, nullptr);
  return templ;
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = KALDO_FRAGMENT_TIMELINE_DEMUX(element);
  // The parent goes first: on the way down to READY it stops the streaming, after which no probe
  // can set the fields again behind the reset.
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(kaldo_fragment_timeline_demux_parent_class)->change_state(element,
                                                                                  transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) forget_shift(self, FALSE);
  return result;
}

void kaldo_fragment_timeline_demux_class_init(KaldoFragmentTimelineDemuxClass *klass) {
  klass->parent_class.source_template = source_template;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = change_state;
  // What qtdemux takes in, as this system's qtdemux says.
  GstElementFactory *qtdemux = gst_element_factory_find("qtdemux");
  // Stays empty when qtdemux is missing, and the sink template then accepts nothing.
  glue::GstCaps_ptr sink_caps(gst_caps_new_empty());
  if (qtdemux != nullptr) {
    for (const GList *t = gst_element_factory_get_static_pad_templates(qtdemux); t != nullptr;
         t = t->next) {
      auto *templ = static_cast<GstStaticPadTemplate *>(t->data);
      // gst_caps_append takes over the reference that gst_static_caps_get gives, so nothing is
      // released here.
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
  // Without qtdemux there is no child to take a sink pad from, so no probe is set.
  if (wrap_demuxer(&self->parent, "qtdemux") == nullptr) return;
  glue::GstPad_ptr demux_sink(gst_element_get_static_pad(self->parent.demux, "sink"));
  gst_pad_add_probe(demux_sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    timeline_probe, self, nullptr);
}

}  // namespace

// Works on values alone and needs no element. With an open-ended segment starting at 10 s and a
// first sample at 3600 s, the shift is -3590 s. With a segment from 100 s to 200 s, a sample at 75
// s stays, since 75 + 30 reaches 100; one at 60 s moves by 40 s, and one at 200 s by -100 s,
// because the stop itself lies outside.
GstClockTimeDiff fragment_timeline_shift(const GstSegment &segment, GstClockTime first_pts) {
  if (segment.format != GST_FORMAT_TIME || segment.rate < 0 || !GST_CLOCK_TIME_IS_VALID(first_pts))
    return 0;
  const bool open_ended = !GST_CLOCK_TIME_IS_VALID(segment.stop);
  // The slack is added to the sample rather than taken from the start: these times are unsigned,
  // and a start of 10 s less 30 s would wrap.
  if (!open_ended && first_pts + fragment_timeline_slack >= segment.start &&
      first_pts < segment.stop)
    return 0;
  return static_cast<GstClockTimeDiff>(segment.start) - static_cast<GstClockTimeDiff>(first_pts);
}

gboolean register_fragment_timeline_demux(GstPlugin *plugin) {
  return register_demuxer_wrapper(plugin, "kaldomp4demux", "qtdemux",
                                  kaldo_fragment_timeline_demux_get_type());
}
