// Owning handles for the C objects the program touches, so that no early
// return can leak one.
#pragma once

#include <memory>

#include <glib.h>
#include <gst/gst.h>
#include <libxml/tree.h>

namespace glue {

// Each deleter gives its pointer back through the release function of the library it came from,
// and the aliases below bind it to a unique_ptr, which skips the call for null. A handle takes
// over one allocation or reference the caller already owns and adds none, so a borrowed pointer
// needs a reference of its own before it goes in.
struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
struct XmlFreeDeleter {
  void operator()(void *p) const { xmlFree(p); }
};
struct XmlDocDeleter {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
// Taking void * lets one deleter serve elements, buses and pads; the object lives on while others
// hold references.
struct GstObjectDeleter {
  void operator()(void *object) const { gst_object_unref(object); }
};
struct GstCapsDeleter {
  void operator()(GstCaps *caps) const { gst_caps_unref(caps); }
};
struct GUriDeleter {
  void operator()(GUri *uri) const { g_uri_unref(uri); }
};
struct GErrorDeleter {
  void operator()(GError *error) const { g_error_free(error); }
};

using GString_ptr = std::unique_ptr<gchar, GFreeDeleter>;
using XmlString_ptr = std::unique_ptr<xmlChar, XmlFreeDeleter>;
using XmlDoc_ptr = std::unique_ptr<xmlDoc, XmlDocDeleter>;
using GstElement_ptr = std::unique_ptr<GstElement, GstObjectDeleter>;
using GstBus_ptr = std::unique_ptr<GstBus, GstObjectDeleter>;
using GstPad_ptr = std::unique_ptr<GstPad, GstObjectDeleter>;
using GstCaps_ptr = std::unique_ptr<GstCaps, GstCapsDeleter>;
using GUri_ptr = std::unique_ptr<GUri, GUriDeleter>;
using GError_ptr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace glue
