// A bin that reads a whole body on its sink pad and plays, on a source pad,
// what one of the URIs it names holds: the framework's side of a demuxer of
// lists of URIs. A subclass decides which URIs, in which order, and whether
// what one holds is played, skipped, or is itself a body to read in place;
// this bin collects the bodies, answers and asks the URI and depth queries,
// opens each URI through urisourcebin and typefind, keeps a URI's reports
// from the player until it plays, and resets when it goes down.
#pragma once

#include <gst/gst.h>

#include <string>
#include <string_view>

struct KaldoUriDemux {
  GstBin parent;
};

// What becomes of an opened URI once its data has a type.
enum class KaldoUriVerdict {
  play,
  // Its data is itself a body for read_body: read whole, then the next URI.
  // Not played through another of these bins: that one would sit in
  // decodebin, outside this bin, and its failure could only end the player,
  // never move on to this bin's next URI.
  read_in_place,
  // The next URI is tried.
  skip,
};

// Where a body for read_body came from.
struct KaldoUriBody {
  // The URI asked for, and where it came from in the end (after redirects).
  std::string requested;
  std::string uri;
  // How many of these bins are upstream; for the sink pad's body only.
  int depth = 0;
  // The body of an opened URI, read in place of playing it.
  bool in_place = false;
};

// Every hook but verdict() runs under the bin's lock, so that the subclass's
// state needs no lock of its own: a hook must not call back into the bin.
struct KaldoUriDemuxClass {
  GstBinClass parent_class;
  // A longer body is refused with this error (an opened URI's: skipped).
  gsize max_body_size;
  const char *body_too_big_error;
  // Posted when next_uri has nothing (more) to give.
  const char *nothing_opens_error;
  // The log of the subclass's element, which this bin's own lines go to too.
  GstDebugCategory *log;

  // A body is whole: keep what it names. pad is where it came in (its caps
  // and sticky events are there). Null, or why nothing of it will be opened:
  // posted as an error for the sink pad's body, the next URI tried for one
  // read in place.
  const char *(*read_body)(KaldoUriDemux *self, GstPad *pad, std::string_view body,
                           const KaldoUriBody &from);
  // The next URI to try, or empty when none is left.
  std::string (*next_uri)(KaldoUriDemux *self);
  // What becomes of an opened URI whose data has these caps, as typed by
  // finder (the typefind element after its urisourcebin). On that URI's
  // streaming thread, without the lock.
  KaldoUriVerdict (*verdict)(KaldoUriDemux *self, GstElement *finder, GstCaps *caps);
  // Forgets what read_body kept: a URI plays, or the bin has gone down.
  void (*forget)(KaldoUriDemux *self);
};

// The element message posted when a URI is played: its "uri" names it.
inline constexpr const char *uri_demux_entry_message = "kaldo-playlist-entry";

GType kaldo_uri_demux_get_type();
#define KALDO_TYPE_URI_DEMUX (kaldo_uri_demux_get_type())
#define KALDO_URI_DEMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), KALDO_TYPE_URI_DEMUX, KaldoUriDemux))
#define KALDO_URI_DEMUX_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS((obj), KALDO_TYPE_URI_DEMUX, KaldoUriDemuxClass))
