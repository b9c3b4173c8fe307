/*
 * Puts a child demuxer inside the bin and mirrors its pads outward through three signals.
 * wrap_demuxer creates the child and connects them; pad-added then asks the subclass for a
 * template and puts a ghost on the bin, pad-removed takes that ghost away, and no-more-pads is
 * passed on. The link from a demuxer pad to its ghost is kept as data on the pad itself, so the
 * bin needs no table.
 */
#include "media/demuxer_wrapper_bin.h"

#include "glue.h"

G_DEFINE_ABSTRACT_TYPE(KaldoDemuxerWrapperBin, kaldo_demuxer_wrapper_bin, GST_TYPE_BIN)

namespace {

// On each shown source pad of the demuxer: its ghost.
GQuark ghost_quark() { return g_quark_from_static_string("kaldo-demuxer-wrapper-ghost"); }

void on_demux_pad_added(GstElement * /*demux*/, GstPad *pad, gpointer data) {
  auto *self = static_cast<KaldoDemuxerWrapperBin *>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto *klass = G_TYPE_INSTANCE_GET_CLASS(self, KALDO_TYPE_DEMUXER_WRAPPER_BIN,
                                          KaldoDemuxerWrapperBinClass);
  GstPadTemplate *templ = klass->source_template(self, pad);
  // No ghost is recorded for such a pad, so its later removal finds nothing to undo.
  if (templ == nullptr) return;
  GstPad *ghost = gst_ghost_pad_new_from_template(GST_PAD_NAME(pad), pad, templ);
  // Stored without a reference: the bin owns the ghost once it is added below.
  g_object_set_qdata(G_OBJECT(pad), ghost_quark(), ghost);
  // Activated before it is added, since a running element's new pad must be ready for data at
  // once.
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
}

void on_demux_pad_removed(GstElement * /*demux*/, GstPad *pad, gpointer data) {
  auto *self = static_cast<KaldoDemuxerWrapperBin *>(data);
  auto *ghost = static_cast<GstPad *>(g_object_steal_qdata(G_OBJECT(pad), ghost_quark()));
  if (ghost == nullptr) return;
  gst_pad_set_active(ghost, FALSE);
  gst_element_remove_pad(GST_ELEMENT(self), ghost);
}

void on_demux_no_more_pads(GstElement * /*demux*/, gpointer data) {
  gst_element_no_more_pads(GST_ELEMENT(data));
}

}  // namespace

void kaldo_demuxer_wrapper_bin_class_init(KaldoDemuxerWrapperBinClass * /*klass*/) {}

void kaldo_demuxer_wrapper_bin_init(KaldoDemuxerWrapperBin * /*self*/) {}

GstPad *wrap_demuxer(KaldoDemuxerWrapperBin *self, const char *factory) {
  self->demux = gst_element_factory_make(factory, nullptr);
  if (self->demux == nullptr) return nullptr;
  // The bin takes ownership here, so self->demux is a borrowed pointer.
  gst_bin_add(GST_BIN(self), self->demux);
  glue::GstPad_ptr demux_sink(gst_element_get_static_pad(self->demux, "sink"));
  GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "sink");
  GstPad *sink = gst_ghost_pad_new_from_template("sink", demux_sink.get(), templ);
  gst_element_add_pad(GST_ELEMENT(self), sink);
  g_signal_connect_data(self->demux, "pad-added", G_CALLBACK(on_demux_pad_added), self, nullptr,
                        G_CONNECT_DEFAULT);
  g_signal_connect_data(self->demux, "pad-removed", G_CALLBACK(on_demux_pad_removed), self,
                        nullptr, G_CONNECT_DEFAULT);
  g_signal_connect_data(self->demux, "no-more-pads", G_CALLBACK(on_demux_no_more_pads), self,
                        nullptr, G_CONNECT_DEFAULT);
  return sink;
}

gboolean register_demuxer_wrapper(GstPlugin *plugin, const char *name, const char *wrapped,
                                  GType type) {
  GstElementFactory *factory = gst_element_factory_find(wrapped);
  // A missing element counts as success, so that the plug-in's other features still register.
  if (factory == nullptr) return TRUE;
  const guint rank = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
  gst_object_unref(factory);
  // With the wrapped element at rank 256 this one gets 257, and autoplugging tries it first.
  return gst_element_register(plugin, name, rank + 1, type);
}
