#include "media/audio_only.h"

#include "glue.h"

namespace {

// Everything in playbin's flags that is about pictures or text; the rest
// (audio, soft volume, buffering) keeps its default.
constexpr const char *picture_flags[] = {"video", "native-video", "text",
                                         "vis",   "deinterlace",  "soft-colorbalance"};

void clear_picture_flags(GstElement *player) {
  GParamSpec *flags_property = g_object_class_find_property(G_OBJECT_GET_CLASS(player), "flags");
  if (flags_property == nullptr || !G_IS_PARAM_SPEC_FLAGS(flags_property)) return;
  GFlagsClass *flags_class = G_PARAM_SPEC_FLAGS(flags_property)->flags_class;
  guint flags = 0;
  g_object_get(player, "flags", &flags, nullptr);
  for (const char *nick : picture_flags)
    if (const GFlagsValue *value = g_flags_get_value_by_nick(flags_class, nick))
      flags &= ~value->value;
  g_object_set(player, "flags", flags, nullptr);
}

// What the installed video and image decoders take in, once a process.
GstCaps *coded_picture_caps() {
  static GstCaps *caps = nullptr;
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GstCaps *found = gst_caps_new_empty();
    GList *decoders = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO |
            GST_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE,
        GST_RANK_MARGINAL);
    for (GList *item = decoders; item != nullptr; item = item->next) {
      auto *factory = static_cast<GstElementFactory *>(item->data);
      if (gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO)) continue;
      for (const GList *t = gst_element_factory_get_static_pad_templates(factory); t != nullptr;
           t = t->next) {
        auto *templ = static_cast<GstStaticPadTemplate *>(t->data);
        if (templ->direction != GST_PAD_SINK) continue;
        glue::GstCaps_ptr taken(gst_static_caps_get(&templ->static_caps));
        if (gst_caps_is_any(taken.get())) continue;
        for (guint i = 0; i < gst_caps_get_size(taken.get()); ++i) {
          const GstStructure *structure = gst_caps_get_structure(taken.get(), i);
          const char *name = gst_structure_get_name(structure);
          if (!g_str_has_prefix(name, "video/") && !g_str_has_prefix(name, "image/")) continue;
          found = gst_caps_merge_structure(found, gst_structure_copy(structure));
        }
      }
    }
    gst_plugin_feature_list_free(decoders);
    caps = found;
    g_once_init_leave(&once, 1);
  }
  return caps;
}

// playbin 1.22 tries out video sinks while it picks a video decoder, whatever
// its flags say, and some (kmssink, dfbvideosink) crash the process where
// there is no such device. Given a video sink of its own that takes coded
// pictures, it stops before any decoder and leaves the stream unlinked.
GstElement *make_picture_drain() {
  GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  if (filter == nullptr || sink == nullptr) {
    if (filter != nullptr) gst_object_unref(gst_object_ref_sink(filter));
    if (sink != nullptr) gst_object_unref(gst_object_ref_sink(sink));
    return nullptr;
  }
  g_object_set(filter, "caps", coded_picture_caps(), nullptr);
  GstElement *bin = gst_bin_new(nullptr);
  gst_bin_add_many(GST_BIN(bin), filter, sink, nullptr);
  gst_element_link(filter, sink);
  glue::GstPad_ptr target(gst_element_get_static_pad(filter, "sink"));
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", target.get()));
  return bin;
}

}  // namespace

void make_audio_only(GstElement *player) {
  clear_picture_flags(player);
  if (GstElement *drain = make_picture_drain()) g_object_set(player, "video-sink", drain, nullptr);
}
