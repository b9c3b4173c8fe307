// Which of a player's messages become its one line, fed the messages that
// GStreamer 1.22's elements post for each kind of failure, in their order.
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glue.h"
#include "media/player_report.h"

namespace {

// Every expected line in the tables below is built from this address, so the cases compare whole
// lines and not just their endings.
constexpr const char *url = "http://radio.example.net/live";

// Two elements that serve only as the senders of messages; neither is ever linked or played. The
// factory returns floating references, so each is sunk on creation, which makes this struct the
// owner and lets the destructor drop it with a plain unref.
struct Elements {
  Elements() {
    // The element factories work only after gst_init, and the check leaves a GStreamer that is
    // already running alone.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    source = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesrc", "source")));
    bin = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("identity", "decodebin0")));
  }
  ~Elements() {
    gst_object_unref(source);
    gst_object_unref(bin);
  }
  GstElement *source;
  GstElement *bin;
};

Elements &elements() {
  // Built at the first call, so the elements exist from the first message that needs a sender
  // until the process exits.
  static Elements made;
  return made;
}

// The debug text of GST_ELEMENT_ERROR: where, then the element's reason.
std::string debug_with(const std::string &reason) {
  return "../ext/soup/gstsouphttpsrc.c(1627): gst_soup_http_src_parse_status (): "
         "/GstPlayBin:playbin0/GstURIDecodeBin:uridecodebin0/GstSoupHTTPSrc:source:\n" +
         reason;
}

// Builds one error message, which the caller must unref. The message takes over `details` but
// copies the GError, which is why only `raw` is freed here.
GstMessage *error(GstElement *from, GQuark domain, int code, const char *text,
                  const std::string &debug, GstStructure *details = nullptr) {
  GError *raw = g_error_new_literal(domain, code, text);
  GstMessage *message =
      gst_message_new_error_with_details(GST_OBJECT(from), raw, debug.c_str(), details);
  g_error_free(raw);
  return message;
}

// The code is not necessarily an HTTP answer: the cases also pass 4 and 6, the numbers that their
// debug texts give for a refused connection and a bad certificate.
GstStructure *http_status(guint status) {
  return gst_structure_new("details", "http-status-code", G_TYPE_UINT, status, "http-redirect-uri",
                           G_TYPE_STRING, "(NULL)", nullptr);
}

// The general error that follows a more telling one. The flow's name ends up in the debug text, so
// GST_FLOW_ERROR reads "streaming stopped, reason error", and its number goes into the details.
GstMessage *flow_error(GstElement *from, GstFlowReturn flow) {
  return error(from, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.",
               debug_with(std::string("streaming stopped, reason ") + gst_flow_get_name(flow)),
               gst_structure_new("details", "flow-return", G_TYPE_INT, int(flow), nullptr));
}

// An element message, not an error: it carries the caps that nothing could handle. The parsed caps
// are released on return, since the message keeps its own copy.
GstMessage *missing_decoder(const char *caps) {
  glue::GstCaps_ptr parsed(gst_caps_from_string(caps));
  return gst_missing_decoder_message_new(elements().bin, parsed.get());
}

// This error names no format. The decoder and demuxer names in the expected lines can only come
// from the missing_decoder messages fed before it.
GstMessage *missing_plugin_error() {
  return error(elements().bin, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
               "Your GStreamer installation is missing a plug-in.",
               debug_with("no suitable plugins found"));
}

// The typefinder's complaint after a source failed: never the line itself.
GstMessage *typefind_error() {
  return error(elements().bin, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND,
               "Stream doesn't contain enough data.", debug_with("Can't typefind stream"));
}

struct Case {
  const char *name;
  // A function and not a ready list, because the test unrefs the messages it feeds, and because
  // gtest asks for the table before any test runs, when nothing should need GStreamer yet.
  std::function<std::vector<GstMessage *>()> messages;
  // The one line's words after "Station <url>: ", or null for no line.
  const char *words;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"Refused",
       [] {
         // Three errors for one failure, and only the first may speak. Its debug reason gives the
         // words, without the code "(4)", the URL and the redirect, and with a small first letter.
         return std::vector<GstMessage *>{
             error(elements().source, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
                   "Could not establish connection to server.",
                   debug_with("Could not connect: Connection refused (4), URL: "
                              "http://radio.example.net/live, Redirect to: (NULL)"),
                   http_status(4)),
             flow_error(elements().source, GST_FLOW_ERROR), typefind_error()};
       },
       "could not connect: Connection refused"},
      {"NotFound",
       [] {
         // With a real HTTP status the line reports the server's answer, where the code 4 of the
         // refused connection had to be left out.
         return std::vector<GstMessage *>{
             error(elements().source, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Not Found",
                   debug_with("Not Found (404), URL: http://radio.example.net/live, "
                              "Redirect to: (NULL)"),
                   http_status(404)),
             flow_error(elements().source, GST_FLOW_ERROR)};
       },
       "the server answered 404 Not Found"},
      {"BadCertificate",
       [] {
         // Here both parts count: the message text loses its full stop and capital, then the debug
         // reason follows after a colon.
         return std::vector<GstMessage *>{
             error(elements().source, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
                   "Secure connection setup failed.",
                   debug_with("Unacceptable TLS certificate (6), URL: https://x/, Redirect to: "
                              "(NULL)"),
                   http_status(6))};
       },
       "secure connection setup failed: Unacceptable TLS certificate"},
      {"MissingAudioDecoderBesideVideo",
       [] {
         // Only the audio decoder is named. The missing H.265 decoder is left out although it is
         // posted first, and the closing not-linked error adds no second line.
         return std::vector<GstMessage *>{
             missing_decoder("video/x-h265"), missing_decoder("audio/mpeg, mpegversion=(int)4"),
             missing_plugin_error(), flow_error(elements().bin, GST_FLOW_NOT_LINKED)};
       },
       "a GStreamer plugin is missing: MPEG-4 AAC decoder"},
      {"MissingDemuxerAndDecoderEachOnce",
       [] {
         // Both formats belong in the line, so it cannot be given at the first missing-decoder
         // message. They keep the order in which they were posted, Matroska counts as a demuxer,
         // and Opus is named once though posted twice.
         return std::vector<GstMessage *>{missing_decoder("video/x-matroska"),
                                          missing_decoder("audio/x-opus"),
                                          missing_decoder("audio/x-opus"), missing_plugin_error()};
       },
       "a GStreamer plugin is missing: Matroska demuxer, Opus decoder"},
      {"VideoOnlyWithoutItsDecoder",
       [] {
         // With nothing but a video decoder missing, the line speaks of the absent sound and does
         // not name the H.265 decoder.
         return std::vector<GstMessage *>{missing_decoder("video/x-h265"), missing_plugin_error()};
       },
       "no sound in the stream (it holds only video or other data)"},
      {"VideoOnly",
       [] { return std::vector<GstMessage *>{flow_error(elements().bin, GST_FLOW_NOT_LINKED)}; },
       "no sound in the stream (it holds only video or other data)"},
      {"WebPage",
       [] {
         // The caps alone tell that this is a page: text/html must win over both the
         // missing-plugin wording and the no-sound wording that the not-linked error gives by
         // itself.
         return std::vector<GstMessage *>{missing_decoder("text/html"), missing_plugin_error(),
                                          flow_error(elements().bin, GST_FLOW_NOT_LINKED)};
       },
       "a web page (text/html), not a stream"},
      {"PlainText",
       [] {
         return std::vector<GstMessage *>{missing_decoder("text/plain"), missing_plugin_error()};
       },
       "text (text/plain), not a stream"},
      {"NotAUri",
       [] {
         // The same domain and code as a 404 or a missing file, so the code alone cannot choose
         // the words. The debug text stops after the element's path and has no reason to add.
         return std::vector<GstMessage *>{
             error(elements().bin, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                   "Invalid URI \"not a uri\".",
                   "../gst/playback/gsturidecodebin.c(1462): gen_source_element (): "
                   "/GstPlayBin:playbin0/GstURIDecodeBin:uridecodebin0")};
       },
       "invalid URI \"not a uri\""},
      {"MissingFile",
       [] {
         // The later state-change error is a consequence of the first and must not produce a line
         // of its own.
         return std::vector<GstMessage *>{
             error(elements().source, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                   "Resource not found.", debug_with("No such file \"/nowhere/x.mp3\"")),
             error(elements().source, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE,
                   "GStreamer error: state change failed.", debug_with("Failed to start"))};
       },
       "resource not found: No such file \"/nowhere/x.mp3\""},
      {"PlaylistWithNothingPlayable",
       [] {
         // An empty debug reason adds nothing, so the line must not end in a dangling colon.
         return std::vector<GstMessage *>{
             error(elements().bin, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX,
                   "No entry of the playlist could be played", debug_with("")),
         };
       },
       "no entry of the playlist could be played"},
      {"EndThenErrors",
       [] {
         // Whatever comes first settles the line: neither the error after the end nor the second
         // end may add another.
         return std::vector<GstMessage *>{gst_message_new_eos(GST_OBJECT(elements().bin)),
                                          flow_error(elements().bin, GST_FLOW_ERROR),
                                          gst_message_new_eos(GST_OBJECT(elements().bin))};
       },
       "the stream ended"},
      {"SourceStoppedWithoutSayingWhy",
       [] {
         // No telling error comes at all, so the general one has to do, with the flow's name in
         // brackets. The typefinder's complaint still stays out.
         return std::vector<GstMessage *>{flow_error(elements().source, GST_FLOW_ERROR),
                                          typefind_error()};
       },
       "internal data stream error (error)"},
      {"AcronymKept",
       [] {
         // The first letter is made small only for ordinary words: "Could not" becomes "could
         // not", but "HLS" keeps its capitals.
         return std::vector<GstMessage *>{error(elements().bin, GST_STREAM_ERROR,
                                                GST_STREAM_ERROR_DECODE,
                                                "HLS playlist has no variant.", debug_with(""))};
       },
       "HLS playlist has no variant"},
      {"PlayingWell",
       [] {
         // A station that plays its sound although its video decoder is missing. Neither the
         // missing-decoder message nor the warning may give a line without an error.
         GstElement *from = elements().bin;
         GError *raw = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND,
                                           "No decoder available for type 'video/x-h265'.");
         GstMessage *warning = gst_message_new_warning(GST_OBJECT(from), raw, "");
         g_error_free(raw);
         return std::vector<GstMessage *>{
             gst_message_new_buffering(GST_OBJECT(from), 40),
             gst_message_new_tag(GST_OBJECT(from),
                                 gst_tag_list_new(GST_TAG_TITLE, "A song", nullptr)),
             missing_decoder("video/x-h265"),
             warning,
             gst_message_new_stream_start(GST_OBJECT(from)),
             gst_message_new_buffering(GST_OBJECT(from), 100)};
       },
       nullptr},
  };
  return table;
}

// gtest finds this by the argument's type and prints the case's name in failures instead of the
// struct's raw bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class ReportLineTest : public ::testing::TestWithParam<Case> {};

// Feeds one report all the messages of a case in order, as the outcome depends on what the report
// has already seen.
TEST_P(ReportLineTest, SaysAtMostOneLine) {
  PlayerReport report;
  report.url = url;
  std::vector<std::string> said;
  for (GstMessage *message : GetParam().messages()) {
    const std::string line = report_line(report, message);
    // All lines are kept, not just the first, so that a second one makes the comparison below
    // fail.
    if (!line.empty()) said.push_back(line);
    gst_message_unref(message);
  }
  if (GetParam().words == nullptr) {
    // The streamed part is evaluated only when the check fails, that is when `said` has a first
    // element.
    EXPECT_TRUE(said.empty()) << said.front();
  } else {
    EXPECT_EQ(said,
              std::vector<std::string>{std::string("Station ") + url + ": " + GetParam().words});
  }
}

// The case names become parts of the test names, so they must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Messages, ReportLineTest, ::testing::ValuesIn(cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Once closed, a report stays silent even for messages that would otherwise give a line: an error
// and the end of the stream.
TEST(ReportLine, NothingAfterStop) {
  PlayerReport report;
  report.url = url;
  close_report(report);
  GstMessage *messages[] = {missing_plugin_error(), gst_message_new_eos(nullptr)};
  for (GstMessage *message : messages) {
    EXPECT_EQ(report_line(report, message), "");
    gst_message_unref(message);
  }
}

TEST(ReportLine, UrlPrintedUnchanged) {
  PlayerReport report;
  // Holds a blank, quotes, an ampersand and an escape, none of which may be escaped, decoded or
  // cut.
  report.url = "http://radio.example.net/a b?\"q\"&x=%20";
  GstMessage *end = gst_message_new_eos(nullptr);
  EXPECT_EQ(report_line(report, end), "Station " + report.url + ": the stream ended");
  gst_message_unref(end);
}

// A pasted text keeps its blanks and line breaks in the station list; its
// line names it without those around it, so that it stays one line.
TEST(ReportLine, NamesAPastedStationOnOneLine) {
  const struct {
    const char *text;
    const char *name;
  } pasted[] = {
      {"  http://radio.example.net/live.mp3 \n", "http://radio.example.net/live.mp3"},
      {"\r\n\thttp://radio.example.net/a b\t\r\n", "http://radio.example.net/a b"},
      {" music/song.mp3\n", "music/song.mp3"},
  };
  for (const auto &station : pasted) {
    // Printed with its blanks and line breaks escaped, so a failure shows which text was used.
    SCOPED_TRACE(testing::PrintToString(std::string(station.text)));
    PlayerReport report;
    report.url = station.text;
    GstMessage *end = gst_message_new_eos(nullptr);
    EXPECT_EQ(report_line(report, end),
              std::string("Station ") + station.name + ": the stream ended");
    gst_message_unref(end);
    // The line for an absent player must trim the station's text just as report_line does; blanks
    // inside it, as in "a b", stay.
    EXPECT_EQ(no_player_line(station.text),
              std::string("Station ") + station.name +
                  ": GStreamer's playbin is not installed (package gstreamer1.0-plugins-base)");
  }
}

TEST(ReportLine, NoPlayerNamesWhatToInstall) {
  EXPECT_EQ(no_player_line(url),
            std::string("Station ") + url +
                ": GStreamer's playbin is not installed (package gstreamer1.0-plugins-base)");
}

}  // namespace

namespace {

// The HTTP source's headers message, as posted for each segment it fetches.
GstMessage *headers(GstElement *from, guint status) {
  // Posted for successful fetches too, which is how a 200 can break a run of refusals. The message
  // owns the structure.
  return gst_message_new_element(
      GST_OBJECT(from), gst_structure_new("http-headers", "uri", G_TYPE_STRING,
                                          "http://radio.example.net/seg1.ts", "http-status-code",
                                          G_TYPE_UINT, status, nullptr));
}

// One run of fetches from the same source, and the place in it where the single line is due.
struct SegmentAnswers {
  const char *name;
  // The statuses of the fetches in turn.
  std::vector<guint> statuses;
  bool inside_adaptive_demuxer;
  // Which fetch gives the line (counting from 0), or -1 for none.
  int line_at;
  const char *words;
};
void PrintTo(const SegmentAnswers &s, std::ostream *out) { *out << s.name; }

class SegmentFetchLineTest : public ::testing::TestWithParam<SegmentAnswers> {};

TEST_P(SegmentFetchLineTest, EndsAStationWhoseSegmentsAreRefusedInARow) {
  const SegmentAnswers &param = GetParam();
  // Called only to have GStreamer initialised before the factories below are used.
  elements();
  // A real HLS demuxer as the source's parent, as in a player.
  glue::GstElement_ptr parent(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make(
      param.inside_adaptive_demuxer ? "hlsdemux" : "bin", nullptr))));
  ASSERT_TRUE(parent) << "no hlsdemux installed";
  GstElement *source = gst_element_factory_make("fakesrc", nullptr);
  // The bin takes over the source's floating reference, so the source needs no unref here and
  // lives as long as `parent`.
  ASSERT_TRUE(gst_bin_add(GST_BIN(parent.get()), source));
  PlayerReport report;
  report.url = url;
  int said_at = -1;
  std::string said;
  for (size_t i = 0; i < param.statuses.size(); ++i) {
    GstMessage *message = headers(source, param.statuses[i]);
    const std::string line = segment_fetch_line(report, message);
    gst_message_unref(message);
    if (!line.empty()) {
      // `said_at` is still -1 when the first line comes, so any later line fails here with its
      // text.
      EXPECT_EQ(said_at, -1) << "a second line: " << line;
      said_at = static_cast<int>(i);
      said = line;
    }
  }
  EXPECT_EQ(said_at, param.line_at);
  if (param.words != nullptr) {
    EXPECT_EQ(said, std::string("Station ") + url + ": " + param.words);
  }
}

// Three refusals in a row give the line, worded after the last one. In 404, 404, 200, 404, 404,
// 503 the 200 at index 2 restarts the count, so the line comes at index 5 and names 503. A fourth
// refusal adds nothing, and 599, which has no standard phrase, appears as a bare number.
INSTANTIATE_TEST_SUITE_P(
    Answers, SegmentFetchLineTest,
    ::testing::ValuesIn(std::vector<SegmentAnswers>{
        {"ThreeRefusals", {404, 404, 404, 404}, true, 2,
         "the stream's segments cannot be fetched: the server answered 404 Not Found"},
        {"AnAnswerBetweenStartsTheCountAgain", {404, 404, 200, 404, 404, 503}, true, 5,
         "the stream's segments cannot be fetched: the server answered 503 Service Unavailable"},
        {"AnUnnamedStatusByItsNumber", {599, 599, 599}, true, 2,
         "the stream's segments cannot be fetched: the server answered 599"},
        {"TwoRefusalsSayNothing", {404, 404, 200, 404, 404}, true, -1, nullptr},
        {"NotInsideAnAdaptiveDemuxer", {503, 503, 503, 503}, false, -1, nullptr},
    }),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
