// The URI the player gets for what a user typed or pasted.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "media/station_uri.h"

namespace {

// Before anything asks GLib for the home folder, which it then keeps.
const bool home_set = g_setenv("HOME", "/home/me", TRUE);

// The text handed to player_uri_for, and the exact string that must come back.
struct Case {
  const char *typed;
  const char *played;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Going through std::string prints the text quoted, with tabs and newlines escaped, instead of a
// pointer value.
void PrintTo(const Case &c, std::ostream *out) {
  *out << ::testing::PrintToString(std::string(c.typed));
}

const Case cases[] = {
    // Texts that already are URIs, or that nothing makes one of, stay.
    {"http://radio.example.net/live.mp3", "http://radio.example.net/live.mp3"},
    {"https://radio.example.net:8443/live", "https://radio.example.net:8443/live"},
    {"file:///home/me/My%20Music/a.flac", "file:///home/me/My%20Music/a.flac"},
    {"file:/home/me/a.flac", "file:/home/me/a.flac"},
    {"icy://radio.example.net:8000/live", "icy://radio.example.net:8000/live"},
    {"mms://radio.example.net/live", "mms://radio.example.net/live"},
    {"rtsp://127.0.0.1:8554/x", "rtsp://127.0.0.1:8554/x"},
    {"ftp://files.example.net/a.mp3", "ftp://files.example.net/a.mp3"},
    {"http://127.0.0.1:8000/a b/c  d.mp3", "http://127.0.0.1:8000/a b/c  d.mp3"},
    {"song.mp3", "song.mp3"},
    {"music/song.mp3", "music/song.mp3"},
    {"just some words, not a URI", "just some words, not a URI"},
    {"radio.example.net", "radio.example.net"},
    {"localhost:8000/x", "localhost:8000/x"},
    {"localhost/x", "localhost/x"},
    {"radio.example.net:/live", "radio.example.net:/live"},
    {"radio.example.net:8000x", "radio.example.net:8000x"},
    {"radio.example.net:port/live", "radio.example.net:port/live"},
    {"radio..example.net/live", "radio..example.net/live"},
    {"-radio.example.net/live", "-radio.example.net/live"},
    {"radio.example-.net:8000", "radio.example-.net:8000"},
    {".hidden/song.mp3", ".hidden/song.mp3"},
    {"../music/song.mp3", "../music/song.mp3"},
    {"radio_1.example.net/live", "radio_1.example.net/live"},
    {"[::1]:8000/live", "[::1]:8000/live"},
    {"~", "~"},
    {"~me/x.m3u", "~me/x.m3u"},
    {"kaldo-no-such-scheme://127.0.0.1/tone", "kaldo-no-such-scheme://127.0.0.1/tone"},
    {"", ""},
    // The white space around a text goes; the white space inside stays.
    {"  http://radio.example.net/live.mp3 \n", "http://radio.example.net/live.mp3"},
    {"\thttp://radio.example.net/live.mp3\r\n", "http://radio.example.net/live.mp3"},
    {"\n\n  icy://radio.example.net/live\t", "icy://radio.example.net/live"},
    {" just some words ", "just some words"},
    {" \t\r\n ", ""},
    // Paths, escaped by the conversion.
    {"/home/me/Music/song.flac", "file:///home/me/Music/song.flac"},
    {"/home/me/My Music/a b.flac", "file:///home/me/My%20Music/a%20b.flac"},
    {"/home/me/100% #1?.mp3", "file:///home/me/100%25%20%231%3F.mp3"},
    {"/home/me/M\xc3\xbcsik/\xe2\x98\x83.ogg", "file:///home/me/M%C3%BCsik/%E2%98%83.ogg"},
    {"/home/me/a:b.mp3", "file:///home/me/a:b.mp3"},
    {"  /home/me/song.flac\n", "file:///home/me/song.flac"},
    {"~/x.m3u", "file:///home/me/x.m3u"},
    {"~/My Radio/b.pls", "file:///home/me/My%20Radio/b.pls"},
    {" ~/x.m3u\n", "file:///home/me/x.m3u"},
    // A server with no scheme, as radio directories print one.
    {"radio.example.net/live", "http://radio.example.net/live"},
    {"radio.example.net/", "http://radio.example.net/"},
    {"radio.example.net:8000", "http://radio.example.net:8000"},
    {"radio.example.net:8000/live", "http://radio.example.net:8000/live"},
    {"radio.example.net:8000/", "http://radio.example.net:8000/"},
    {"Radio-1.Example.NET:8000/live?type=.mp3", "http://Radio-1.Example.NET:8000/live?type=.mp3"},
    {"127.0.0.1:8000/stream", "http://127.0.0.1:8000/stream"},
    {"127.0.0.1:8000", "http://127.0.0.1:8000"},
    {" radio.example.net:8000/live \n", "http://radio.example.net:8000/live"},
    {"radio.example.net/a b.mp3", "http://radio.example.net/a b.mp3"},
};

// Holds no state; what the rows share is the process-wide HOME set above, on which the "~/" rows
// depend.
class PlayerUriTest : public ::testing::TestWithParam<Case> {};

// Both assertions guard the setup, so that a wrong home folder is reported as such and not as a
// wrong URI.
TEST_P(PlayerUriTest, IsWhatTheTextMeans) {
  ASSERT_TRUE(home_set);
  // GLib keeps its first answer, so this fails if something asked for the home folder before HOME
  // was set.
  ASSERT_STREQ(g_get_home_dir(), "/home/me");
  EXPECT_EQ(player_uri_for(GetParam().typed), GetParam().played);
}

// ValuesIn takes the whole array, so a new row needs no other change to run.
INSTANTIATE_TEST_SUITE_P(Texts, PlayerUriTest, ::testing::ValuesIn(cases));

}  // namespace
