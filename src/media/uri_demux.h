// A bin that reads a whole body on its sink pad and plays, on a source pad,
// what one of the URIs it names holds: the framework's side of a demuxer of
// lists of URIs. A subclass decides which URIs, in which order, and whether
// what one holds is played; this bin collects the body, answers and asks the
// URI and depth queries, opens each URI through urisourcebin and typefind,
// keeps a failed one's reports from the player, and resets when it goes down.
#pragma once

#include <gst/gst.h>

#include <string>
#include <string_view>

struct KaldoUriDemux {
  GstBin parent;
};

// Every hook but plays() runs under the bin's lock, so that the subclass's
// state needs no lock of its own: a hook must not call back into the bin.
struct KaldoUriDemuxClass {
  GstBinClass parent_class;
  // A longer body is refused with this error; its end opens nothing.
  gsize max_body_size;
  const char *body_too_big_error;
  // Posted when next_uri has nothing (more) to give.
  const char *nothing_opens_error;
  // The log of the subclass's element, which this bin's own lines go to too.
  GstDebugCategory *log;

  // The body is whole: keep what it names. `uri` is where it came from in
  // the end, `depth` how many of these bins are upstream. Null, or why
  // nothing will be opened (posted as an error).
  const char *(*read_body)(KaldoUriDemux *self, std::string_view body, const std::string &uri,
                           int depth);
  // The next URI to try, or empty when none is left.
  std::string (*next_uri)(KaldoUriDemux *self);
  // Whether an opened URI whose data has these caps, as typed by finder (the
  // typefind element after its urisourcebin), is played, or the next one
  // tried. On that URI's streaming thread, without the lock.
  bool (*plays)(KaldoUriDemux *self, GstElement *finder, GstCaps *caps);
  // Forgets what read_body kept: the bin has gone down.
  void (*reset)(KaldoUriDemux *self);
};

// The element message posted when a URI is played: its "uri" names it.
inline constexpr const char *uri_demux_entry_message = "kaldo-playlist-entry";

GType kaldo_uri_demux_get_type();
#define KALDO_TYPE_URI_DEMUX (kaldo_uri_demux_get_type())
#define KALDO_URI_DEMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), KALDO_TYPE_URI_DEMUX, KaldoUriDemux))
#define KALDO_URI_DEMUX_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS((obj), KALDO_TYPE_URI_DEMUX, KaldoUriDemuxClass))
