// HTTPS stations through Play as the button calls it, so with the HTTP
// library that Play chose, and with the certificate checked against the
// system's trust store: a station whose certificate a trusted CA signed plays,
// a self-signed one for the same names stays silent. Run under with_test_ca,
// which trusts its test CA in this process's mount namespace only.
#include <string>

#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using kaldo_reliability::BadServers;

constexpr int tone = 1480;
constexpr const char *system_bundle = "/etc/ssl/certs/ca-certificates.crt";

class HttpsStationTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
    const char *tls_dir = g_getenv("KALDO_TEST_TLS_DIR");
    ASSERT_NE(tls_dir, nullptr) << "run inside tests/reliability/with_test_ca";
    if (const char *why = g_getenv("KALDO_TEST_CA_NOT_TRUSTED")) GTEST_SKIP() << why;
    tls_dir_ = tls_dir;
    // The bundle really in place, or a silent trusted case would mislead.
    const std::string ca = kaldo_test::read_file(tls_dir_ + "/ca.pem");
    ASSERT_FALSE(ca.empty());
    ASSERT_NE(kaldo_test::read_file(system_bundle).find(ca), std::string::npos)
        << "the test CA is not in " << system_bundle;
  }

  BadServers start_servers() const {
    return BadServers({"https", "https-untrusted"}, 600,
                      {"--tone", std::to_string(tone), "--volume", "0.2", "--tls-dir", tls_dir_});
  }

  std::string tls_dir_;
};

std::string with_host(std::string url, const std::string &host) {
  const std::string loopback = "127.0.0.1";
  const size_t at = url.find(loopback);
  if (at != std::string::npos) url.replace(at, loopback.size(), host);
  return url;
}

// Both names the certificate carries: an address and a host name.
TEST_F(HttpsStationTest, TrustedCertificatePlays) {
  BadServers servers = start_servers();
  ASSERT_TRUE(servers.ready()) << servers.error();
  int row = 0;
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string url = with_host(servers.url("https"), host);
    ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
    add_station(url);
    Stream *stream = station(row++);
    kaldo_test::click_play(stream);
    std::string heard;
    EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, 20000, &heard)) << heard;
    kaldo_test::click_stop(stream);
    EXPECT_EQ(stream->pipeline, nullptr);
    EXPECT_TRUE(kaldo_test::wait_for_silence(10000, &heard)) << heard;
  }
  EXPECT_GE(servers.connections("https"), 2);
  EXPECT_EQ(servers.connections("https handshake-failed"), 0);
}

TEST_F(HttpsStationTest, UntrustedCertificateStaysSilent) {
  BadServers servers = start_servers();
  ASSERT_TRUE(servers.ready()) << servers.error();
  add_station(servers.url("https-untrusted"));
  Stream *stream = station(0);
  kaldo_test::click_play(stream);

  // The refusal is the client's: it ends the handshake once it has the
  // certificate.
  const double deadline = kaldo_reliability::steady_seconds() + 20;
  while (servers.connections("https-untrusted handshake-failed") == 0 &&
         kaldo_reliability::steady_seconds() < deadline)
    kaldo_test::pump_main_loop(100);
  EXPECT_GE(servers.connections("https-untrusted handshake-failed"), 1);

  // Long enough for a station that had been let through to sound.
  const kaldo_test::Recording recording = kaldo_test::record_monitor(4000);
  ASSERT_TRUE(recording.error.empty()) << recording.error;
  EXPECT_TRUE(kaldo_test::is_silent(recording)) << kaldo_test::describe(recording, {tone});
  kaldo_test::click_stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
}

}  // namespace
