// libFuzzer target for every type finder that the program's plug-in
// registers, called as the framework calls them: on a stream of exactly the
// fuzzed bytes, its length told (a file) or not (a stream's first buffers).
// Whatever the bytes, a finder reads only what it peeked, and what it
// suggests is among the caps it registered, at a probability that exists.
#include <gst/gst.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "media/media_plugin.h"

namespace {

[[noreturn]] void fail(const char *what, GstTypeFindFactory *factory) {
  std::fprintf(stderr, "type finders fuzz: %s: %s\n", GST_OBJECT_NAME(factory), what);
  std::abort();
}

std::vector<GstTypeFindFactory *> *finders = nullptr;

struct Stream {
  const uint8_t *data;
  size_t size;
  bool length_told;
  GstTypeFindFactory *factory;
};

void find_with(GstTypeFindFactory *factory, const uint8_t *data, size_t size, bool length_told) {
  Stream stream{data, size, length_told, factory};
  GstTypeFind find{};
  find.data = &stream;
  find.peek = [](gpointer d, gint64 offset, guint wanted) -> const guint8 * {
    auto *s = static_cast<Stream *>(d);
    if (offset < 0 || static_cast<size_t>(offset) + wanted > s->size) return nullptr;
    return s->data + offset;
  };
  find.get_length = [](gpointer d) -> guint64 {
    auto *s = static_cast<Stream *>(d);
    return s->length_told ? s->size : 0;
  };
  find.suggest = [](gpointer d, guint probability, GstCaps *caps) {
    auto *s = static_cast<Stream *>(d);
    if (probability < GST_TYPE_FIND_MINIMUM || probability > GST_TYPE_FIND_MAXIMUM)
      fail("a probability out of range", s->factory);
    if (caps == nullptr || gst_caps_is_empty(caps)) fail("no caps", s->factory);
    GstCaps *registered = gst_type_find_factory_get_caps(s->factory);
    if (registered != nullptr && !gst_caps_can_intersect(caps, registered))
      fail("caps it did not register", s->factory);
  };
  gst_type_find_factory_call_function(factory, &find);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gst_init(nullptr, nullptr);
  register_media_plugin();
  finders = new std::vector<GstTypeFindFactory *>;
  GList *features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "kaldosumra");
  for (GList *item = features; item != nullptr; item = item->next)
    if (GST_IS_TYPE_FIND_FACTORY(item->data))
      finders->push_back(GST_TYPE_FIND_FACTORY(gst_object_ref(item->data)));
  gst_plugin_feature_list_free(features);
  if (finders->empty()) {
    std::fprintf(stderr, "type finders fuzz: the plug-in registered no type finder\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (GstTypeFindFactory *factory : *finders) {
    find_with(factory, data, size, true);
    find_with(factory, data, size, false);
  }
  return 0;
}
