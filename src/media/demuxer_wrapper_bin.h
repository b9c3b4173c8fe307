// A bin around one of the framework's demuxers, so that a demuxer of the
// program can be ranked over it and add its own probes: the wrapped
// demuxer's sink pad stands on the bin as its "sink" ghost pad, each source
// pad it adds or removes as a ghost of the same name, and its no-more-pads
// is the bin's. A subclass adds the pad templates and picks the template of
// each source pad's ghost.
#pragma once

#include <gst/gst.h>

struct KaldoDemuxerWrapperBin {
  GstBin parent;
  // The wrapped demuxer, a child of the bin; null before wrap_demuxer.
  GstElement *demux;
};

struct KaldoDemuxerWrapperBinClass {
  GstBinClass parent_class;
  // The bin's template for the ghost of the demuxer's new source pad, or
  // null to leave that pad unshown. Required. Called before the ghost is
  // added, so that probes put on the pad here see all that passes it; on
  // the demuxer's streaming thread.
  GstPadTemplate *(*source_template)(KaldoDemuxerWrapperBin *self, GstPad *source);
};

GType kaldo_demuxer_wrapper_bin_get_type();
#define KALDO_TYPE_DEMUXER_WRAPPER_BIN (kaldo_demuxer_wrapper_bin_get_type())

// From the subclass's instance init: makes the demuxer from `factory` inside
// self and adds the ghost of its sink pad, from the class's "sink" template.
// Gives that ghost (the bin's), or null when the factory is missing, which
// registration rules out.
GstPad *wrap_demuxer(KaldoDemuxerWrapperBin *self, const char *factory);

// Registers `type`, a subclass, as the element `name`, ranked one over the
// element `wrapped`; nothing when `wrapped` is not installed.
gboolean register_demuxer_wrapper(GstPlugin *plugin, const char *name, const char *wrapped,
                                  GType type);
