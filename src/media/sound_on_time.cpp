/*
 * Shifts late sound forward in time by raising the offset on the element's source pad, leaving the
 * buffers themselves untouched. For each timed buffer the streaming thread compares the clock's
 * running time with the moment the buffer is due, which includes the latency noted from events
 * going upstream. The offset stays for the buffers that follow and grows again at the next gap.
 * Starting and stopping both clear offset and latency.
 */
#include "media/sound_on_time.h"

#include <gst/base/gstbasetransform.h>

#include <atomic>

namespace {

// Later than this and the output would drop sound: a gap, not jitter.
constexpr GstClockTime late_margin = 200 * GST_MSECOND;
// How far ahead of the clock moved sound lands, so that its first samples
// are not cut off.
constexpr GstClockTime lead = 100 * GST_MSECOND;

struct KaldoSoundOnTime {
  GstBaseTransform parent;
  // Atomic because latency events can arrive on another thread than the one that reads it for each
  // buffer.
  std::atomic<GstClockTime> latency;
};

struct KaldoSoundOnTimeClass {
  GstBaseTransformClass parent_class;
};

GType kaldo_sound_on_time_get_type();
G_DEFINE_TYPE(KaldoSoundOnTime, kaldo_sound_on_time, GST_TYPE_BASE_TRANSFORM)

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Where on the clock's running time the sink would play the buffer, or
// GST_CLOCK_TIME_NONE when that cannot be told (not playing, no times).
GstClockTime now_running(GstElement *element) {
  GstState state = GST_STATE_NULL;
  GST_OBJECT_LOCK(element);
  state = GST_STATE(element);
  GstClock *clock = GST_ELEMENT_CLOCK(element) ? GST_ELEMENT_CLOCK(element) : nullptr;
  // The reference keeps the clock alive once the lock is released; state, clock and base time are
  // read under one lock so that they belong together.
  if (clock != nullptr) gst_object_ref(clock);
  const GstClockTime base = GST_ELEMENT_CAST(element)->base_time;
  GST_OBJECT_UNLOCK(element);
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  // The subtraction below is unsigned, so a clock still before the base time would wrap to a huge
  // value.
  if (state != GST_STATE_PLAYING || now < base) return GST_CLOCK_TIME_NONE;
  return now - base;
}

GstFlowReturn keep_on_time(GstBaseTransform *transform, GstBuffer *buffer) {
  auto *self = reinterpret_cast<KaldoSoundOnTime *>(transform);
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || transform->segment.format != GST_FORMAT_TIME)
    return GST_FLOW_OK;
  const GstClockTime now = now_running(GST_ELEMENT(transform));
  if (now == GST_CLOCK_TIME_NONE) return GST_FLOW_OK;
  guint64 running = 0;
  if (gst_segment_to_running_time_full(&transform->segment, GST_FORMAT_TIME,
                                       GST_BUFFER_PTS(buffer), &running) != 1)
    return GST_FLOW_OK;
  GstPad *src = GST_BASE_TRANSFORM_SRC_PAD(transform);
  const gint64 offset = gst_pad_get_offset(src);
  // Signed, so that sound ahead of the clock gives a negative lateness below instead of wrapping.
  const gint64 plays_at = static_cast<gint64>(running) + offset + static_cast<gint64>(self->latency.load());
  if (static_cast<gint64>(now) - plays_at > static_cast<gint64>(late_margin)) {
    // Adds to the offset already in force. With offset and latency 0, sound due at 10 s when the
    // clock is at 12 s is 2 s late and gets an offset of 2.1 s, so it plays at 12.1 s.
    const gint64 moved = offset + (static_cast<gint64>(now) - plays_at) + static_cast<gint64>(lead);
    GST_DEBUG_OBJECT(transform, "sound %" GST_STIME_FORMAT " late, moved by %" GST_STIME_FORMAT,
                     GST_STIME_ARGS(static_cast<gint64>(now) - plays_at),
                     GST_STIME_ARGS(moved - offset));
    gst_pad_set_offset(src, moved);
  }
  return GST_FLOW_OK;
}

gboolean note_latency(GstBaseTransform *transform, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_LATENCY) {
    GstClockTime latency = 0;
    gst_event_parse_latency(event, &latency);
    reinterpret_cast<KaldoSoundOnTime *>(transform)->latency = latency;
  }
  // The parent's handler passes the event on upstream, so it must run for latency events too.
  return GST_BASE_TRANSFORM_CLASS(kaldo_sound_on_time_parent_class)->src_event(transform, event);
}

// Each run of the player starts on a clock of its own.
gboolean forget_offset(GstBaseTransform *transform) {
  gst_pad_set_offset(GST_BASE_TRANSFORM_SRC_PAD(transform), 0);
  reinterpret_cast<KaldoSoundOnTime *>(transform)->latency = 0;
  return TRUE;
}

void kaldo_sound_on_time_class_init(KaldoSoundOnTimeClass *klass) {
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Sound on time", "Filter/Audio",
      "Moves sound that arrives after a gap in a stream to the clock's present",
      "kaldo-sumra");
  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->passthrough_on_same_caps = TRUE;
  // Has keep_on_time called even in passthrough, where the buffer may not be writable: it must
  // only read it.
  transform_class->transform_ip_on_passthrough = TRUE;
  transform_class->transform_ip = keep_on_time;
  transform_class->src_event = note_latency;
  transform_class->start = forget_offset;
  transform_class->stop = forget_offset;
}

void kaldo_sound_on_time_init(KaldoSoundOnTime *self) {
  self->latency = 0;
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

}  // namespace

// With no rank, autoplugging passes the element over; it has to be made by name.
gboolean add_sound_on_time_feature(GstPlugin *plugin) {
  return gst_element_register(plugin, sound_on_time_factory, GST_RANK_NONE,
                              kaldo_sound_on_time_get_type());
}
