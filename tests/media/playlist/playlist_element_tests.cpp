// The playlist demuxer and type finder on bodies handed to them directly:
// what a body is typed as, which error a body that opens nothing posts, the
// bound on a body's size, what the server's Content-Type decides, and a Stop
// that lands while the next entry is being opened.
#include <glib/gstdio.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/media_plugin.h"
#include "media/playlist.h"

namespace {

constexpr GstClockTime kEventBound = 30 * GST_SECOND;  // only a hang meets it

class GstEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    register_media_plugin();
  }
};
const auto *const environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

// ---------------------------------------------------------------------------
// The type finder

// caps name, or name/kind for the program's own playlist caps; empty for none.
std::string typed_as(const std::string &data) {
  GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
  GstCaps *caps = gst_type_find_helper_for_data(
      nullptr, reinterpret_cast<const guint8 *>(data.data()), data.size(), &probability);
  if (caps == nullptr) return {};
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  std::string name = gst_structure_get_name(structure);
  if (const char *kind = gst_structure_get_string(structure, "kind"))
    name += std::string("/") + kind;
  gst_caps_unref(caps);
  return name;
}

std::string xspf(const std::string &prolog, const std::string &tracks) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
         "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\"><trackList>" + tracks +
         "</trackList></playlist>\n";
}

const std::string track = "<track><location>http://a.example/s.mp3</location></track>";
const std::string long_comment = "<!-- " + std::string(2048, 'c') + " -->\n";

std::string billion_laughs() {
  std::string dtd = "<!DOCTYPE playlist [\n <!ENTITY lol \"lol\">\n";
  for (int level = 1; level <= 9; ++level) {
    dtd += " <!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      dtd += level == 1 ? "&lol;" : "&lol" + std::to_string(level - 1) + ";";
    dtd += "\">\n";
  }
  dtd += "]>\n";
  return xspf(dtd, "<track><location>http://a.example/&lol9;</location></track>");
}

struct TypeCase {
  const char *name;
  std::string data;
  std::string expected;
};
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class PlaylistTypeFinder : public testing::TestWithParam<TypeCase> {};

// Data handed over whole, as the typefind element does with what a network
// stream has brought so far: no length, nothing past the end.
TEST_P(PlaylistTypeFinder, TypesDataHandedOverWhole) {
  EXPECT_EQ(typed_as(GetParam().data), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaylistTypeFinder,
    testing::Values(
        TypeCase{"XspfAfterALongComment", xspf(long_comment, track),
                 "application/x-kaldo-playlist/xspf"},
        TypeCase{"XspfWithAnEntityBomb", billion_laughs(), "application/x-kaldo-playlist/xspf"},
        // The root not there yet: only the whole body can tell.
        TypeCase{"XmlCutInItsProlog", xspf(long_comment, track).substr(0, 2100),
                 "application/x-kaldo-playlist/xml"},
        TypeCase{"XmlCutInItsRootName", "<?xml version=\"1.0\"?>\n" + long_comment + "<playl",
                 "application/x-kaldo-playlist/xml"},
        // Whole XML that is no playlist stays the stock finders'.
        TypeCase{"OtherXmlAfterALongComment",
                 "<?xml version=\"1.0\"?>\n" + long_comment + "<svg xmlns=\"x\"></svg>\n",
                 "text/plain"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The demuxer

// The demuxer in a harness: the body goes in on its sink pad, upstream
// queries for the body's URI are answered with `uri`, and what it posts is
// on bus().
class Demuxer {
 public:
  explicit Demuxer(std::string uri)
      : harness_(gst_harness_new_with_padnames("kaldoplaylistdemux", "sink", nullptr)),
        bus_(gst_bus_new()),
        uri_(std::move(uri)) {
    gst_element_set_bus(harness_->element, bus_);
    gst_pad_add_probe(harness_->srcpad, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, answer_uri, this,
                      nullptr);
  }
  ~Demuxer() {
    gst_element_set_state(harness_->element, GST_STATE_NULL);
    // The messages left on the bus hold the element that holds the bus.
    gst_bus_set_flushing(bus_, TRUE);
    gst_harness_teardown(harness_);
    gst_object_unref(bus_);
  }
  Demuxer(const Demuxer &) = delete;
  Demuxer &operator=(const Demuxer &) = delete;

  GstElement *element() { return harness_->element; }

  // Stream start, caps, segment, then the response headers as the HTTP
  // source sends them, if any.
  void start(const char *caps,
             const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    gst_harness_set_src_caps_str(harness_, caps);
    if (headers.empty()) return;
    GstStructure *response = gst_structure_new_empty("response-headers");
    for (const auto &[name, value] : headers)
      gst_structure_set(response, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    GstStructure *event = gst_structure_new("http-headers", "response-headers", GST_TYPE_STRUCTURE,
                                            response, nullptr);
    gst_structure_free(response);
    ASSERT_TRUE(gst_harness_push_event(
        harness_, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM_STICKY, event)));
  }
  GstFlowReturn push(GstBuffer *buffer) { return gst_harness_push(harness_, buffer); }
  GstFlowReturn push(const std::string &bytes) {
    return push(gst_buffer_new_memdup(bytes.data(), bytes.size()));
  }
  void end() { gst_harness_push_event(harness_, gst_event_new_eos()); }

  // The text of the first error posted, or empty if none came.
  std::string first_error() {
    GstMessage *message = gst_bus_timed_pop_filtered(bus_, kEventBound, GST_MESSAGE_ERROR);
    if (message == nullptr) return {};
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error->message;
    g_error_free(error);
    gst_message_unref(message);
    return text;
  }

 private:
  static GstPadProbeReturn answer_uri(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_URI) return GST_PAD_PROBE_OK;
    gst_query_set_uri(query, static_cast<Demuxer *>(data)->uri_.c_str());
    return GST_PAD_PROBE_HANDLED;
  }
  GstHarness *harness_;
  GstBus *bus_;
  std::string uri_;
};

// Entries nobody has: each fails at once, without a network.
const char *const local_list = "file:///nonexistent-kaldo-dir/list.m3u";
const char *const gone = "No entry of the playlist could be played";

struct BodyCase {
  const char *name;
  const char *caps;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const char *error;
};
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class DemuxedBody : public testing::TestWithParam<BodyCase> {};

TEST_P(DemuxedBody, EndsWithItsOwnError) {
  const BodyCase &c = GetParam();
  Demuxer demuxer(local_list);
  demuxer.start(c.caps, c.headers);
  EXPECT_EQ(demuxer.push(c.body), GST_FLOW_OK);
  demuxer.end();
  EXPECT_EQ(demuxer.first_error(), c.error);
}

const char *const named = "application/x-kaldo-playlist, kind=(string)named";
const char *const tentative_xml = "application/x-kaldo-playlist, kind=(string)xml";
const char *const m3u = "application/x-kaldo-playlist, kind=(string)m3u";
const char *const xspf_caps = "application/x-kaldo-playlist, kind=(string)xspf";
const char *const unknown_type = "Could not determine type of stream.";

INSTANTIATE_TEST_SUITE_P(
    Cases, DemuxedBody,
    testing::Values(
        // A bare relative line is a playlist only in its server's word, in
        // whatever case the header's name and value come.
        BodyCase{
            "NamedByContentType", named, {{"Content-Type", "audio/x-mpegurl"}}, "a.mp3\n", gone},
        BodyCase{"NamedByLowerCaseHeader",
                 named,
                 {{"content-type", "audio/x-mpegurl"}},
                 "a.mp3\n",
                 gone},
        BodyCase{"NamedInAnyCase",
                 named,
                 {{"CONTENT-TYPE", "Audio/X-ScPls; charset=utf-8"}},
                 "File1=a.mp3\n",
                 gone},
        BodyCase{"NamedNothingByOtherHeaders",
                 named,
                 {{"Content-Length", "audio/x-mpegurl"}},
                 "a.mp3\n",
                 unknown_type},
        BodyCase{"NamedAsText", named, {{"content-type", "text/plain"}}, "a.mp3\n", unknown_type},
        BodyCase{"NamedByNoServer", named, {}, "a.mp3\n", unknown_type},
        // Typed by content: no server's word is needed.
        BodyCase{
            "M3uWithoutEntries", m3u, {}, "#EXTM3U\n#EXTINF:-1,x\n", "The playlist holds no entry"},
        BodyCase{
            "XspfWithAnEntityBomb", xspf_caps, {}, billion_laughs(), "The playlist cannot be read"},
        BodyCase{"XspfNotWellFormed",
                 xspf_caps,
                 {},
                 xspf("", track).substr(0, 120),
                 "The playlist cannot be read"},
        // XML whose root the finder did not see.
        BodyCase{"XmlThatIsAnXspf",
                 tentative_xml,
                 {},
                 xspf(long_comment,
                      "<track><location>file:///nonexistent-kaldo-dir/a.mp3"
                      "</location></track>"),
                 gone},
        BodyCase{"XmlThatIsNoPlaylist",
                 tentative_xml,
                 {},
                 "<?xml version=\"1.0\"?>\n" + long_comment + "<svg xmlns=\"x\"></svg>\n",
                 unknown_type}),
    [](const auto &p) { return std::string(p.param.name); });

// A playlist is read whole up to 1 MiB: a body of exactly that plays, one
// byte more is refused, and the buffer that brought it over is let go.
struct SizeCase {
  const char *name;
  size_t first_bytes;
  size_t second_bytes;
  GstFlowReturn second_flow;
  const char *error;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class BodySize : public testing::TestWithParam<SizeCase> {};

void note_freed(gpointer data, GstMiniObject *) { *static_cast<bool *>(data) = true; }

// An M3U of one entry padded with comment lines to `bytes`.
std::string padded_m3u(size_t bytes) {
  std::string body = "#EXTM3U\nfile:///nonexistent-kaldo-dir/a.mp3\n";
  while (body.size() + 80 < bytes) body += "#" + std::string(78, 'p') + "\n";
  body += "#" + std::string(bytes - body.size() - 2, 'q') + "\n";
  return body;
}

TEST_P(BodySize, IsBoundedAtOneMebibyte) {
  const SizeCase &c = GetParam();
  const std::string body = padded_m3u(c.first_bytes + c.second_bytes);
  Demuxer demuxer(local_list);
  demuxer.start(m3u);
  EXPECT_EQ(demuxer.push(body.substr(0, c.first_bytes)), GST_FLOW_OK);
  GstBuffer *second = gst_buffer_new_memdup(body.data() + c.first_bytes, c.second_bytes);
  bool freed = false;
  gst_mini_object_weak_ref(GST_MINI_OBJECT(second), note_freed, &freed);
  EXPECT_EQ(demuxer.push(second), c.second_flow);
  if (c.second_flow != GST_FLOW_OK) {
    EXPECT_TRUE(freed) << "the refused buffer was kept";
  }
  demuxer.end();
  EXPECT_EQ(demuxer.first_error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodySize,
    testing::Values(SizeCase{"ExactlyOneMebibyte", playlist_max_bytes - 1000, 1000, GST_FLOW_OK,
                             gone},
                    SizeCase{"OneByteMore", playlist_max_bytes, 1, GST_FLOW_ERROR,
                             "The playlist is larger than 1 MiB"},
                    SizeCase{"OverInOneBuffer", 1000, playlist_max_bytes, GST_FLOW_ERROR,
                             "The playlist is larger than 1 MiB"}),
    [](const auto &p) { return std::string(p.param.name); });

// Ten thousand entries under a 4 KB base: held while they are tried, they
// must not each repeat the base.
TEST(DemuxedBodyMemory, ManyEntriesUnderALongBaseStaySmall) {
  const std::string base = "file:///nonexistent-kaldo-dir/" + std::string(4000, 'b') + "/";
  std::string tracks;
  for (size_t i = 0; i < playlist_max_entries; ++i)
    tracks += "<track><location>" + std::to_string(i) + ".mp3</location></track>";
  std::string body = xspf("", tracks);
  body.insert(body.find("<playlist ") + 10, "xml:base=\"" + base + "\" ");
  ASSERT_LT(body.size(), playlist_max_bytes);

  Demuxer demuxer(local_list);
  demuxer.start(xspf_caps);
  const struct mallinfo2 before = mallinfo2();
  if (before.uordblks == 0) GTEST_SKIP() << "this malloc keeps no figures";
  EXPECT_EQ(demuxer.push(body), GST_FLOW_OK);
  body.clear();
  body.shrink_to_fit();
  // The list is read as the body ends, and held while its entries are tried.
  demuxer.end();
  const struct mallinfo2 after = mallinfo2();
  const double grown_mb = (double(after.uordblks) - double(before.uordblks)) / (1 << 20);
  std::cout << "[ figures  ] heap in use grew " << grown_mb << " MB for " << playlist_max_entries
            << " entries under a " << base.size() << "-byte base\n";
  EXPECT_LT(grown_mb, 8.0);
}

// Once an entry plays, the list it came from is let go.
TEST(DemuxedBodyMemory, TheListGoesOnceAnEntryPlays) {
  if (mallinfo2().uordblks == 0) GTEST_SKIP() << "this malloc keeps no figures";
  // A short MP3 of made-up frames (MPEG-1 layer III, 128 kbit/s, 44.1 kHz).
  gchar *dir = g_dir_make_tmp("kaldo-playlist-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string mp3 = std::string(dir) + "/tone.mp3";
  std::string frames;
  for (int i = 0; i < 40; ++i) {
    std::string frame(417, '\x55');
    frame[0] = '\xff';
    frame[1] = '\xfb';
    frame[2] = '\x90';
    frame[3] = '\x64';
    frames += frame;
  }
  ASSERT_TRUE(g_file_set_contents(mp3.c_str(), frames.data(), frames.size(), nullptr));
  // The playing entry first, then entries as long as the bound on the body
  // lets them be.
  std::string body = "#EXTM3U\nfile://" + mp3 + "\n";
  const std::string later(90, 'e');
  while (body.size() + later.size() + 8 < playlist_max_bytes) body += later + "\n";

  struct Played {
    GMutex lock;
    GCond added;
    bool done = false;
  } played;
  g_mutex_init(&played.lock);
  g_cond_init(&played.added);
  {
    Demuxer demuxer("file://" + std::string(dir) + "/list.m3u");
    g_signal_connect(demuxer.element(), "pad-added",
                     G_CALLBACK(+[](GstElement *, GstPad *, gpointer data) {
                       auto *p = static_cast<Played *>(data);
                       g_mutex_lock(&p->lock);
                       p->done = true;
                       g_cond_broadcast(&p->added);
                       g_mutex_unlock(&p->lock);
                     }),
                     &played);
    demuxer.start(m3u);
    const struct mallinfo2 before = mallinfo2();
    // Held up to the first entry's type: the list is read as the body ends.
    g_mutex_lock(&played.lock);
    EXPECT_EQ(demuxer.push(body), GST_FLOW_OK);
    demuxer.end();
    const struct mallinfo2 held = mallinfo2();
    const gint64 until = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (!played.done && g_cond_wait_until(&played.added, &played.lock, until)) {
    }
    const bool plays = played.done;
    g_mutex_unlock(&played.lock);
    ASSERT_TRUE(plays) << "the first entry did not play";
    const struct mallinfo2 after = mallinfo2();
    const double held_mb = (double(held.uordblks) - double(before.uordblks)) / (1 << 20);
    const double after_mb = (double(after.uordblks) - double(before.uordblks)) / (1 << 20);
    std::cout << "[ figures  ] heap in use grew " << held_mb << " MB while the list was held, "
              << after_mb << " MB once its first entry played\n";
    // Kept, it would stay on top of what the playing entry's elements take.
    EXPECT_LT(after_mb, held_mb) << "the list is kept while its entry plays";
  }
  g_cond_clear(&played.added);
  g_mutex_clear(&played.lock);
  g_unlink(mp3.c_str());
  g_rmdir(dir);
  g_free(dir);
}

// ---------------------------------------------------------------------------
// A Stop while the next entry is being opened

// Holds the thread that makes the n-th URI source until the test lets it go.
struct HeldSource {
  GCond changed;
  GMutex cond_lock;
  int wanted = 2;
  int made = 0;
  GstElement *held = nullptr;
  bool released = false;
  bool finalized = false;
};
HeldSource *held_source = nullptr;

struct KaldoTestTracer {
  GstTracer parent;
};
struct KaldoTestTracerClass {
  GstTracerClass parent_class;
};
G_DEFINE_TYPE(KaldoTestTracer, kaldo_test_tracer, GST_TYPE_TRACER)
void kaldo_test_tracer_class_init(KaldoTestTracerClass *) {}
void kaldo_test_tracer_init(KaldoTestTracer *) {}

void on_element_new(GObject *, GstClockTime, GstElement *element) {
  HeldSource *held = held_source;
  if (held == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstURISourceBin") != 0) return;
  g_mutex_lock(&held->cond_lock);
  if (++held->made == held->wanted) {
    held->held = element;
    g_object_weak_ref(
        G_OBJECT(element),
        [](gpointer data, GObject *) {
          auto *h = static_cast<HeldSource *>(data);
          g_mutex_lock(&h->cond_lock);
          h->finalized = true;
          g_cond_broadcast(&h->changed);
          g_mutex_unlock(&h->cond_lock);
        },
        held);
    g_cond_broadcast(&held->changed);
    const gint64 until = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (!held->released && g_cond_wait_until(&held->changed, &held->cond_lock, until)) {
    }
  }
  g_mutex_unlock(&held->cond_lock);
}

// Waits, with the lock held, for done(); false if only the bound came.
template <class Done>
bool wait_held(HeldSource &held, Done &&done) {
  const gint64 until = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
  while (!done())
    if (!g_cond_wait_until(&held.changed, &held.cond_lock, until)) return done();
  return true;
}

TEST(DemuxerStop, LandingWhileTheNextEntryOpensOpensNothing) {
  static GstTracer *tracer = [] {
    auto *made = GST_TRACER(g_object_new(kaldo_test_tracer_get_type(), nullptr));
    gst_tracing_register_hook(made, "element-new", G_CALLBACK(on_element_new));
    return made;
  }();
  (void)tracer;
  HeldSource held;
  g_mutex_init(&held.cond_lock);
  g_cond_init(&held.changed);
  held_source = &held;
  {
    Demuxer demuxer(local_list);
    demuxer.start(m3u);
    // The first entry fails at once; the second's source is held as it is made.
    demuxer.push(
        std::string("#EXTM3U\nfile:///nonexistent-kaldo-dir/a.mp3\n"
                    "file:///nonexistent-kaldo-dir/b.mp3\n"));
    demuxer.end();
    g_mutex_lock(&held.cond_lock);
    const bool reached = wait_held(held, [&] { return held.held != nullptr; });
    g_mutex_unlock(&held.cond_lock);
    ASSERT_TRUE(reached) << "the second entry was never opened";

    gst_element_set_state(demuxer.element(), GST_STATE_NULL);
    g_mutex_lock(&held.cond_lock);
    held.released = true;
    g_cond_broadcast(&held.changed);
    // The source of an entry that no longer opens is let go at once.
    const bool dropped = wait_held(held, [&] { return held.finalized; });
    g_mutex_unlock(&held.cond_lock);
    EXPECT_TRUE(dropped) << "the stopped demuxer kept the entry it was opening";
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(demuxer.element())), 0);
    // And nothing of it starts at the next Play.
    EXPECT_EQ(gst_element_set_state(demuxer.element(), GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(demuxer.element())), 0);
  }
  held_source = nullptr;
  g_cond_clear(&held.changed);
  g_mutex_clear(&held.cond_lock);
}

}  // namespace
