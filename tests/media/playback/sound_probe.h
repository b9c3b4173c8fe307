// Listening to the sound lab from inside a test process: records the lab's
// null-sink monitor with parec while the main loop keeps turning, and tells
// which tones are in the recording. Same rules as tests/harness/soundlab_lib.py.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kaldo_test {

struct Recording {
  std::vector<float> samples;  // mono, in [-1, 1]
  int rate = 44100;
  std::string error;  // set when parec did not deliver
};

// Records the monitor for about this long, pumping the main loop meanwhile.
Recording record_monitor(int milliseconds);

double rms_dbfs(const Recording &recording);
// Level in dBFS of the tone at this frequency (strongest within a few Hz).
double tone_dbfs(const Recording &recording, double frequency);
// Median level over bands spread from 100 Hz to 8 kHz: the noise floor.
double floor_dbfs(const Recording &recording);

// Those of the frequencies that sound in the recording: 20 dB over the floor,
// at least -60 dBFS, and within 40 dB of the loudest of them.
std::set<int> tones_in(const Recording &recording, const std::set<int> &frequencies);
// No tone anywhere on the floor's bands nor at the lab's frequencies, and a
// low RMS.
bool is_silent(const Recording &recording);
// "440 Hz -14.2 dBFS (+80 dB), ..." for failure messages.
std::string describe(const Recording &recording, const std::set<int> &frequencies);

// Listens in 500 ms windows until every tone of `present` sounds and none of
// `absent` does, for at most timeout_ms. Returns the last window's verdict.
bool wait_for_tones(const std::set<int> &present, const std::set<int> &absent,
                    int timeout_ms = 10000, std::string *last = nullptr);
// Listens in 500 ms windows until one is silent, for at most timeout_ms.
bool wait_for_silence(int timeout_ms = 10000, std::string *last = nullptr);

// The live tone station of the lab at this frequency, or "" outside a lab.
std::string lab_stream_url(int frequency);
// The frequencies the lab plays (KALDO_TEST_TONES).
std::set<int> lab_tones();
bool in_sound_lab();

}  // namespace kaldo_test
