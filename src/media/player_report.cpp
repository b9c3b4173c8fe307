/*
 * Turns a player's GStreamer messages into sentences that name its station. Missing-plugin
 * messages give no line themselves: they leave notes in the PlayerReport, and a later error is
 * worded from those notes, so messages have to arrive in the order they were posted. The public
 * functions that take a report lock it themselves, while the helpers that read or change one rely
 * on the caller holding that lock. Once a report is closed, report_line and segment_fetch_line
 * return empty strings, but failure_words and loss_cause still give words.
 */
#include "media/player_report.h"

#include <gst/pbutils/pbutils.h>

#include <cctype>
#include <string_view>
#include <utility>

#include "glue.h"
#include "media/station_uri.h"

namespace {

// A pasted text's line break would split the line.
std::string station_name(const std::string &url) { return without_surrounding_space(url); }

std::string station_line(const PlayerReport &report, const std::string &words) {
  return "Station " + station_name(report.url) + ": " + words;
}

std::string without_full_stop(std::string text) {
  // The test for empty comes first because back() on an empty string is undefined. The loop takes
  // mixed endings: "Failed. \n" loses its newline, blank and full stop in turn.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  return text;
}

// A framework sentence as part of a line: "Could not open resource." becomes
// "could not open resource"; "HTTP ..." stays as it is.
std::string phrase(std::string text) {
  text = without_full_stop(std::move(text));
  // The casts are needed: std::isupper and its kin are undefined for a negative char, which a
  // UTF-8 byte can be.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The reason an element gave beneath its error, without the location line
// that comes first, and without the HTTP source's ", URL: ..." and "(code)"
// after it.
std::string reason_of(const char *debug) {
  // A debug text of "location:\nNot Found (404), URL: ..." loses its first line, then everything
  // from ", URL: ", then " (404)", and "Not Found" is left. Without a second line there is no
  // reason to give, and the result is empty.
  if (debug == nullptr) return {};
  std::string_view text(debug);
  const size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return {};
  text.remove_prefix(newline + 1);
  // When the search finds nothing it returns npos, and substr then keeps the whole text, so
  // neither cut needs a test of its own.
  text = text.substr(0, text.find('\n'));
  text = text.substr(0, text.find(", URL: "));
  if (!text.empty() && text.back() == ')') {
    const size_t open = text.rfind(" (");
    // Only digits may stand between " (" and the closing bracket; a remark in words, such as
    // "(timed out)", is part of the reason and stays.
    if (open != std::string_view::npos &&
        text.find_first_not_of("0123456789", open + 2) == text.size() - 1)
      text = text.substr(0, open);
  }
  return std::string(text);
}

// Files one message under missing_pictures, text_type or missing, with the report's lock held by
// the caller. A decoder wanted for H.264 video alone, for example, only sets missing_pictures, so
// it is not named to the user as a missing plugin.
void note_missing_plugin(PlayerReport &report, GstMessage *message) {
  gst_pb_utils_init();
  const GstStructure *structure = gst_message_get_structure(message);
  const GValue *detail = gst_structure_get_value(structure, "detail");
  const char *type = gst_structure_get_string(structure, "type");
  // The detail holds caps for a decoder, but a plain string for a missing element or URI handler,
  // hence the check before it is read as caps.
  if (type != nullptr && g_str_equal(type, "decoder") && detail != nullptr &&
      GST_VALUE_HOLDS_CAPS(detail)) {
    const GstCaps *caps = gst_value_get_caps(detail);
    const auto flags = gst_pb_utils_get_caps_description_flags(caps);
    const auto sound =
        GST_PBUTILS_CAPS_DESCRIPTION_FLAG_AUDIO | GST_PBUTILS_CAPS_DESCRIPTION_FLAG_CONTAINER;
    const auto pictures = GST_PBUTILS_CAPS_DESCRIPTION_FLAG_VIDEO |
                          GST_PBUTILS_CAPS_DESCRIPTION_FLAG_IMAGE |
                          GST_PBUTILS_CAPS_DESCRIPTION_FLAG_SUBTITLE;
    // A container counts as sound because it may hold some: a format flagged as both container and
    // video goes on to the missing list.
    if ((flags & pictures) != 0 && (flags & sound) == 0) {
      report.missing_pictures = true;
      return;
    }
    // Empty caps have no structure 0 to take a name from.
    const char *name =
        gst_caps_is_empty(caps) ? "" : gst_structure_get_name(gst_caps_get_structure(caps, 0));
    if (flags == 0 && g_str_has_prefix(name, "text/")) {
      report.text_type = name;
      return;
    }
  }
  glue::GString_ptr description(gst_missing_plugin_message_get_description(message));
  if (description == nullptr) return;
  for (const std::string &known : report.missing)
    if (known == description.get()) return;
  report.missing.emplace_back(description.get());
}

// The order of the tests is a ranking: what earlier messages noted comes before the error's own
// text, then the flow return, the HTTP status and last the source's reason. The caller holds the
// report's lock, and the message must be an error.
std::string error_words(const PlayerReport &report, GstMessage *message) {
  GError *raw_error = nullptr;
  gchar *raw_debug = nullptr;
  gst_message_parse_error(message, &raw_error, &raw_debug);
  glue::GError_ptr error(raw_error);
  glue::GString_ptr debug(raw_debug);
  // The details still belong to the message and are not freed here, unlike the error and debug
  // text, which are copies.
  const GstStructure *details = nullptr;
  gst_message_parse_error_details(message, &details);

  if (!report.missing.empty()) {
    std::string words = "a GStreamer plugin is missing: ";
    for (size_t i = 0; i < report.missing.size(); ++i)
      words += (i == 0 ? "" : ", ") + report.missing[i];
    return words;
  }
  if (!report.text_type.empty()) {
    if (report.text_type == "text/html") return "a web page (text/html), not a stream";
    return "text (" + report.text_type + "), not a stream";
  }
  // Nothing downstream took the data, and only sound is played.
  gint flow = GST_FLOW_OK;
  const bool flow_error =
      details != nullptr && gst_structure_get_int(details, "flow-return", &flow);
  if ((flow_error && flow == GST_FLOW_NOT_LINKED) ||
      (report.missing_pictures &&
       g_error_matches(error.get(), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)))
    return "no sound in the stream (it holds only video or other data)";

  const std::string message_words = phrase(error->message);
  // An element that stopped without posting why (the HTTP source in a
  // redirect loop): its debug text only restates the flow.
  if (flow_error)
    return message_words + " (" + gst_flow_get_name(static_cast<GstFlowReturn>(flow)) + ")";
  // libsoup 2 numbers transport failures below 100; no server sent those, so they are not worded
  // as an answer. They still mark the error as coming from a source further down.
  guint status = 0;
  if (details != nullptr && gst_structure_get_uint(details, "http-status-code", &status) &&
      status >= 100)
    return "the server answered " + std::to_string(status) + " " +
           without_full_stop(error->message);

  GstObject *from = GST_MESSAGE_SRC(message);
  const bool from_source = status != 0 || (from != nullptr && GST_IS_ELEMENT(from) &&
                                           GST_OBJECT_FLAG_IS_SET(from, GST_ELEMENT_FLAG_SOURCE));
  const std::string reason = from_source ? reason_of(debug.get()) : std::string();
  if (reason.empty()) return message_words;
  // "Could not connect: Connection refused" says it all; "Unacceptable TLS
  // certificate" wants the framework's "Secure connection setup failed".
  if (reason.find(": ") != std::string::npos) return phrase(reason);
  return message_words + ": " + reason;
}

// Whether an element sits inside an HLS or DASH demuxer, as the sources
// that fetch its segments do.
bool inside_adaptive_demuxer(GstObject *object) {
  // Each parent comes with a reference of its own, so the next one is fetched before the current
  // one is let go. The walk starts above the object: a demuxer's own messages do not count as
  // inside it.
  for (GstObject *parent = gst_object_get_parent(object); parent != nullptr;) {
    bool adaptive = false;
    if (GST_IS_ELEMENT(parent)) {
      GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(parent));
      const char *klass =
          factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
      adaptive = klass != nullptr && g_strstr_len(klass, -1, "Demuxer/Adaptive") != nullptr;
    }
    GstObject *next = adaptive ? nullptr : gst_object_get_parent(parent);
    gst_object_unref(parent);
    if (adaptive) return true;
    parent = next;
  }
  return false;
}

// The HTTP source's headers message carries the status code alone.
std::string status_words(guint status) {
  static const std::pair<guint, const char *> phrases[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},           {410, "Gone"},                  {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},         {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto &[code, words] : phrases)
    if (code == status) return std::to_string(status) + " " + words;
  return std::to_string(status);
}

}  // namespace

// Answers of 404, 404, 200, 404, 404, 404 give a line only at the sixth, as the 200 sets the count
// back to 0. That line closes the report, so a later error adds no second one.
std::string segment_fetch_line(PlayerReport &report, GstMessage *message) {
  const GstStructure *headers = gst_message_get_structure(message);
  guint status = 0;
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || headers == nullptr ||
      !gst_structure_has_name(headers, "http-headers") ||
      !gst_structure_get_uint(headers, "http-status-code", &status) ||
      !inside_adaptive_demuxer(GST_MESSAGE_SRC(message)))
    return {};
  std::lock_guard guard(report.lock);
  if (report.closed) return {};
  if (status < 400) {
    report.refused_segments = 0;
    return {};
  }
  if (++report.refused_segments < refused_segments_bound) return {};
  report.closed = true;
  return station_line(report, "the stream's segments cannot be fetched: the server answered " +
                                  status_words(status));
}

// The lock is held from the test of closed until it is set, so two threads posting errors at once
// cannot both get a line.
std::string report_line(PlayerReport &report, GstMessage *message) {
  std::lock_guard guard(report.lock);
  if (report.closed) return {};
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT:
      if (gst_is_missing_plugin_message(message)) note_missing_plugin(report, message);
      return {};
    case GST_MESSAGE_ERROR:
      report.closed = true;
      return station_line(report, error_words(report, message));
    case GST_MESSAGE_EOS:
      report.closed = true;
      return station_line(report, "the stream ended");
    default:
      return {};
  }
}

// Waits for a call that is already wording a line; calls that take the lock afterwards get an
// empty string.
void close_report(PlayerReport &report) {
  std::lock_guard guard(report.lock);
  report.closed = true;
}

// Neither reads nor sets closed, so it also words errors for a report whose line is already said.
// The mutex is not recursive: calling this with the lock held would deadlock.
std::string failure_words(PlayerReport &report, GstMessage *message) {
  std::lock_guard guard(report.lock);
  return error_words(report, message);
}

// With a cause from stall_cause(20) the bracket reads "(no data came for 20 s)".
std::string lost_line(const std::string &url, const std::string &cause) {
  return "Station " + station_name(url) + ": lost its stream (" + cause + "); reconnecting";
}

std::string playing_again_line(const std::string &url) {
  return "Station " + station_name(url) + ": plays again";
}

// Takes only an error or end-of-stream message. It reads the error without the lock, since
// failure_words takes it for the cases left over.
std::string loss_cause(PlayerReport &report, GstMessage *message) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) return "the server closed the connection";
  GError *raw_error = nullptr;
  gst_message_parse_error(message, &raw_error, nullptr);
  glue::GError_ptr error(raw_error);
  // The HTTP source meets a broken connection by asking again from where it
  // was, and a live server refuses that: the refusal is no news to a user.
  if (g_error_matches(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ) ||
      g_error_matches(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SEEK) ||
      (error != nullptr && g_strstr_len(error->message, -1, "seeking") != nullptr))
    return "the connection broke off";
  return failure_words(report, message);
}

std::string stall_cause(int seconds) {
  return "no data came for " + std::to_string(seconds) + " s";
}

std::string no_player_line(const std::string &url) {
  return "Station " + station_name(url) +
         ": GStreamer's playbin is not installed (package gstreamer1.0-plugins-base)";
}
