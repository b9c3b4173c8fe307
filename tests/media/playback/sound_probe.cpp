/*
 * Runs parec as a child process for each recording, turns its bytes into samples and measures
 * single frequencies in them. A tone counts as present by its own level, its distance from the
 * median of many fixed bands, and its distance from the strongest tone asked about, so a verdict
 * depends on the whole set of frequencies passed in. The waiting functions repeat this on fresh
 * windows until the verdict holds or time runs out. Recording also turns the GTK main loop, so it
 * has to be called on the thread that runs GTK.
 */
#include "sound_probe.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace kaldo_test {
namespace {

constexpr double kPresentOverFloorDb = 20.0;
constexpr double kPresentBelowStrongestDb = 40.0;
constexpr double kMinToneDbfs = -60.0;
constexpr double kSilenceRmsDbfs = -50.0;
constexpr int kWindowMs = 500;

// The lower bound keeps log10 away from zero and makes -200 dB the lowest level, the same value
// that stands for an empty recording.
double to_db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-10)); }

// Amplitude of the component at `frequency`, Hann-windowed Goertzel.
double goertzel_amplitude(const Recording &recording, double frequency) {
  const auto &x = recording.samples;
  const size_t n = x.size();
  // One sample would make the window's divisor n - 1 zero.
  if (n < 2) return 0.0;
  const double w = 2.0 * M_PI * frequency / recording.rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0, window_sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
    window_sum += hann;
    const double s0 = x[i] * hann + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A gives a magnitude of A times window_sum / 2, so this scaling returns A
  // itself, and a full-scale sine reads 0 dBFS. Rounding can push the power slightly below zero,
  // which the square root must not see.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / window_sum;
}

std::vector<double> floor_bands() {
  std::vector<double> bands;
  // Gives 214 bands, from 100 to 7981 Hz. A few tones reach only a few of them, so the median
  // stays at the noise.
  for (double f = 100.0; f < 8000.0; f += 37.0) bands.push_back(f);
  return bands;
}

// Takes over the error and frees it.
std::string spawn_error(GError *error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

Recording record_monitor(int milliseconds) {
  Recording recording;
  const char *monitor = g_getenv("KALDO_TEST_MONITOR");
  if (monitor == nullptr) {
    recording.error = "KALDO_TEST_MONITOR is not set: run inside tests/harness/soundlab run";
    return recording;
  }
  const std::string device = std::string("--device=") + monitor;
  const std::string rate = "--rate=" + std::to_string(recording.rate);
  const char *argv[] = {"parec",      device.c_str(),      "--format=s16le", "--channels=1",
                        rate.c_str(), "--latency-msec=50", "--raw",          nullptr};
  GPid pid = 0;
  int out_fd = -1;
  GError *error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would reap the child itself, and the waitpid below could not.
  if (!g_spawn_async_with_pipes(
          nullptr, const_cast<char **>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
          nullptr, &pid, nullptr, &out_fd, nullptr, &error)) {
    recording.error = "cannot start parec: " + spawn_error(error);
    return recording;
  }
  fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);

  // Two bytes a sample: 500 ms at 44100 Hz are 22050 samples, or 44100 bytes.
  const size_t wanted = size_t(recording.rate) * size_t(milliseconds) / 1000 * 2;
  std::string bytes;
  // Generous: only a parec that never delivers runs into it.
  const gint64 deadline = g_get_monotonic_time() + (gint64{milliseconds} + 10000) * 1000;
  bool eof = false;
  while (bytes.size() < wanted && !eof && g_get_monotonic_time() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    pollfd pfd{out_fd, POLLIN, 0};
    // The short wait returns to the loop's top every 5 ms at most when no data comes, so GTK
    // events and the deadline are still looked after.
    if (poll(&pfd, 1, 5) <= 0) continue;
    char buffer[8192];
    // Never reads past `wanted`, so a full recording has exactly the length asked for.
    const size_t room = std::min(sizeof buffer, wanted - bytes.size());
    const ssize_t got = read(out_fd, buffer, room);
    if (got > 0) bytes.append(buffer, size_t(got));
    if (got == 0) eof = true;
  }
  // parec records until it is told to stop; the wait after the signal keeps it from staying behind
  // as a zombie.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  close(out_fd);

  // The samples that did arrive are still converted, so callers must look at `error` before they
  // trust a verdict.
  if (bytes.size() < wanted) {
    recording.error =
        "parec gave " + std::to_string(bytes.size()) + " of " + std::to_string(wanted) + " bytes";
  }
  recording.samples.reserve(bytes.size() / 2);
  // Low byte first, whatever the machine's own order: 0x00 0x80 becomes -32768 and so -1.0. An odd
  // last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    recording.samples.push_back(float(value) / 32768.0f);
  }
  return recording;
}

double rms_dbfs(const Recording &recording) {
  if (recording.samples.empty()) return -200.0;
  double sum = 0.0;
  for (float s : recording.samples) sum += double(s) * s;
  // A full-scale sine reads about -3 dBFS here but 0 in tone_dbfs, so the two levels are not
  // directly comparable.
  return to_db(std::sqrt(sum / double(recording.samples.size())));
}

double tone_dbfs(const Recording &recording, double frequency) {
  double best = 0.0;
  for (double offset : {-4.0, -2.0, 0.0, 2.0, 4.0})
    best = std::max(best, goertzel_amplitude(recording, frequency + offset));
  return to_db(best);
}

double floor_dbfs(const Recording &recording) {
  std::vector<double> levels;
  for (double f : floor_bands()) levels.push_back(to_db(goertzel_amplitude(recording, f)));
  // Puts just the middle element in its place, which is all the median needs.
  std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

std::set<int> tones_in(const Recording &recording, const std::set<int> &frequencies) {
  std::set<int> present;
  if (recording.samples.empty()) return present;
  const double floor = floor_dbfs(recording);
  std::map<int, double> levels;
  double strongest = -200.0;
  for (int f : frequencies) {
    levels[f] = tone_dbfs(recording, f);
    strongest = std::max(strongest, levels[f]);
  }
  for (const auto &[f, level] : levels) {
    // With a floor of -90 and the strongest tone at -14, a tone at -50 passes all three tests,
    // while one at -58 is 32 dB over the floor but below -54, so it is left out.
    if (level >= kMinToneDbfs && level - floor >= kPresentOverFloorDb &&
        level >= strongest - kPresentBelowStrongestDb)
      present.insert(f);
  }
  return present;
}

bool is_silent(const Recording &recording) {
  // A failed recording proves nothing, so it must not pass for silence.
  if (recording.samples.empty() || !recording.error.empty()) return false;
  std::set<int> everywhere = lab_tones();
  for (double f : floor_bands()) everywhere.insert(int(f));
  return tones_in(recording, everywhere).empty() && rms_dbfs(recording) < kSilenceRmsDbfs;
}

std::string describe(const Recording &recording, const std::set<int> &frequencies) {
  std::ostringstream text;
  text.precision(1);
  text << std::fixed;
  if (!recording.error.empty()) text << "[" << recording.error << "] ";
  const double floor = recording.samples.empty() ? -200.0 : floor_dbfs(recording);
  for (int f : frequencies) {
    const double level = tone_dbfs(recording, f);
    text << f << " Hz " << level << " dBFS (+" << level - floor << " dB), ";
  }
  text << "RMS " << rms_dbfs(recording) << " dBFS";
  return text.str();
}

bool wait_for_tones(const std::set<int> &present, const std::set<int> &absent, int timeout_ms,
                    std::string *last) {
  // Both sets are judged together: an unwanted tone more than 40 dB louder also hides a wanted
  // one.
  std::set<int> asked = present;
  asked.insert(absent.begin(), absent.end());
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (true) {
    const Recording recording = record_monitor(kWindowMs);
    const std::set<int> heard = tones_in(recording, asked);
    bool ok = recording.error.empty();
    for (int f : present) ok = ok && heard.count(f) == 1;
    for (int f : absent) ok = ok && heard.count(f) == 0;
    if (last != nullptr) *last = describe(recording, asked);
    if (ok) return true;
    // Checked after a window, so at least one is always recorded, even with a timeout of 0, and
    // the last may overrun the limit.
    if (g_get_monotonic_time() >= deadline) return false;
  }
}

bool wait_for_silence(int timeout_ms, std::string *last) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (true) {
    const Recording recording = record_monitor(kWindowMs);
    if (last != nullptr) *last = describe(recording, lab_tones());
    if (is_silent(recording)) return true;
    if (g_get_monotonic_time() >= deadline) return false;
  }
}

std::string lab_stream_url(int frequency) {
  const char *url = g_getenv(("KALDO_TEST_STREAM_" + std::to_string(frequency)).c_str());
  return url != nullptr ? url : "";
}

std::set<int> lab_tones() {
  std::set<int> tones;
  const char *list = g_getenv("KALDO_TEST_TONES");
  if (list == nullptr) return tones;
  std::istringstream in(list);
  std::string item;
  // Empty items are skipped, so "440,,880" gives 440 and 880.
  while (std::getline(in, item, ','))
    if (!item.empty()) tones.insert(std::atoi(item.c_str()));
  return tones;
}

bool in_sound_lab() { return g_getenv("KALDO_TEST_MONITOR") != nullptr; }

}  // namespace kaldo_test
