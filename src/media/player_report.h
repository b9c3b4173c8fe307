// What a player tells the user: one line on standard error when it fails or
// its stream ends, naming the station. Fed the player's messages from
// whichever thread posts them; knows nothing of the window.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

// One player's account of its run.
struct PlayerReport {
  std::string url;
  std::mutex lock;
  // Its line is said, or the player is being stopped: nothing more to say.
  bool closed = false;
  // What the missing-plugin messages so far say is missing for the sound.
  std::vector<std::string> missing;
  // Decoders were missing only for pictures or text, which are not played.
  bool missing_pictures = false;
  // The type of a text document (a web page) found where media should be.
  std::string text_type;
  // Segments of an HLS or DASH stream refused in a row.
  int refused_segments = 0;
};

// A live HLS or DASH stream whose segments the server refuses neither ends
// nor fails: its demuxer asks again for as long as it plays. This many
// refusals in a row, before it is heard, are its end.
inline constexpr int refused_segments_bound = 3;

// The line, without its newline, that this message gives the report, or an
// empty string. At most one line per report.
std::string report_line(PlayerReport &report, GstMessage *message);

// The line of a station none of whose HLS or DASH segments could be fetched
// so far, once refused_segments_bound were refused in a row; else empty.
// For a station not heard yet: one that was heard is opened again instead.
std::string segment_fetch_line(PlayerReport &report, GstMessage *message);

// From now on the player says nothing: what it posts while Stop brings it
// down is no failure.
void close_report(PlayerReport &report);

// The words of what went wrong in an error message, as its line says them.
std::string failure_words(PlayerReport &report, GstMessage *message);

// Why a station that played lost its stream, and what the program does now;
// the line when it plays again.
std::string lost_line(const std::string &url, const std::string &cause);
std::string playing_again_line(const std::string &url);
// What an error or end of stream says about a stream that was playing.
std::string loss_cause(PlayerReport &report, GstMessage *message);
std::string stall_cause(int seconds);

// The line for a station whose player cannot be made at all.
std::string no_player_line(const std::string &url);
