// A machine whose plug-ins supply no playbin: the framework is pointed at an
// empty plug-in directory and a fresh registry before the first Play.
#include "playback_helpers.h"
#include "test_support.h"

namespace {

using kaldo_test::StationWindowTest;

class NoPlaybinTest : public StationWindowTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gst_is_initialized()) << "this binary must not play before its test";
    StationWindowTest::SetUp();
    const std::string plugins = scratch.file("no-plugins");
    g_mkdir_with_parents(plugins.c_str(), 0700);
    const std::string registry = scratch.file("registry.bin");
    for (const char *name : {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                             "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH"})
      g_setenv(name, plugins.c_str(), TRUE);
    for (const char *name : {"GST_REGISTRY_1_0", "GST_REGISTRY"})
      g_setenv(name, registry.c_str(), TRUE);
  }
};

TEST_F(NoPlaybinTest, PlayPrintsOnlyAndHoldsNoPlayer) {
  const std::string url = "http://127.0.0.1:9/tone.mp3";
  add_station(url);
  Stream *stream = station(0);
  output.clear();

  kaldo_test::click_play(stream);
  ASSERT_TRUE(gst_is_initialized());
  GstElementFactory *factory = gst_element_factory_find("playbin");
  if (factory != nullptr) gst_object_unref(factory);
  ASSERT_EQ(factory, nullptr) << "playbin is still available; the test proves nothing";
  EXPECT_EQ(stream->pipeline, nullptr);

  kaldo_test::click_play(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  kaldo_test::click_stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  EXPECT_EQ(output.text(), "Playing stream from URL: " + url + "\n" + "Playing stream from URL: " +
                               url + "\n" + "Stopping stream from URL: " + url + "\n");
  // The fixture's tear-down fails on any GLib critical logged meanwhile.
}

}  // namespace
