"""Listening to the sound lab's null sink: record its monitor, tell which tones
are in it.

Used inside a `soundlab run` environment (PULSE_SERVER and KALDO_TEST_MONITOR
set). Tones are judged against the noise floor of the same recording (the
median band level), so the verdict does not depend on absolute volume.
"""

import os
import subprocess
import time

import numpy as np

RATE = 44100
# A tone counts when its band stands this far above the median band...
PRESENT_OVER_FLOOR_DB = 20.0
# ...and is not buried far below the strongest tone of the recording.
PRESENT_BELOW_STRONGEST_DB = 40.0
# Anything quieter than this is not a tone at all (dBFS).
MIN_TONE_DBFS = -60.0
# Silence: no tone and a whole-recording RMS under this (dBFS).
SILENCE_RMS_DBFS = -50.0
# Half-width of the band around a frequency.
BAND_HZ = 8.0
FLOOR_LOW_HZ, FLOOR_HIGH_HZ = 100.0, 8000.0


def monitor_source():
    name = os.environ.get("KALDO_TEST_MONITOR")
    if not name:
        raise RuntimeError("KALDO_TEST_MONITOR is not set: run inside `soundlab run`")
    return name


def record(seconds, device=None, rate=RATE):
    """Records the monitor for this long; mono float samples in [-1, 1]."""
    wanted = int(seconds * rate) * 2
    command = ["parec", "--device=" + (device or monitor_source()), "--format=s16le",
               "--channels=1", "--rate=%d" % rate, "--latency-msec=50", "--raw"]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    data = bytearray()
    deadline = time.monotonic() + seconds + 10.0
    try:
        while len(data) < wanted and time.monotonic() < deadline:
            chunk = proc.stdout.read1(wanted - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
    if len(data) < wanted:
        raise RuntimeError("parec gave %d of %d bytes: %s" % (len(data), wanted,
                                                              err.decode(errors="replace")))
    return np.frombuffer(bytes(data), dtype="<i2").astype(np.float64) / 32768.0


def _spectrum(samples, rate):
    window = np.hanning(len(samples))
    amplitude = np.abs(np.fft.rfft(samples * window)) * 2.0 / window.sum()
    freqs = np.fft.rfftfreq(len(samples), 1.0 / rate)
    return freqs, amplitude


def _band_dbfs(freqs, amplitude, centre):
    mask = np.abs(freqs - centre) <= BAND_HZ
    if not mask.any():
        return -200.0
    return 20.0 * np.log10(max(amplitude[mask].max(), 1e-10))


def _floor_dbfs(freqs, amplitude):
    step = 2 * BAND_HZ + 1
    centres = np.arange(FLOOR_LOW_HZ, FLOOR_HIGH_HZ, step)
    return float(np.median([_band_dbfs(freqs, amplitude, c) for c in centres]))


def rms_dbfs(samples):
    return 20.0 * np.log10(max(float(np.sqrt(np.mean(np.square(samples)))), 1e-10))


def tone_levels(samples, freqs, rate=RATE):
    """{freq: (band level in dBFS, dB over the noise floor)} for each freq."""
    f, a = _spectrum(samples, rate)
    floor = _floor_dbfs(f, a)
    result = {}
    for freq in freqs:
        level = _band_dbfs(f, a, freq)
        result[freq] = (level, level - floor)
    return result


def _is_tone(level, over_floor, strongest):
    return (level >= MIN_TONE_DBFS and over_floor >= PRESENT_OVER_FLOOR_DB
            and level >= strongest - PRESENT_BELOW_STRONGEST_DB)


def tones_present(samples, freqs, rate=RATE):
    """The subset of freqs that sound in the recording."""
    levels = tone_levels(samples, freqs, rate)
    strongest = strongest_tones(samples, rate=rate, count=1)
    top = max(strongest.values()) if strongest else MIN_TONE_DBFS
    return {freq for freq, (level, over) in levels.items() if _is_tone(level, over, top)}


def strongest_tones(samples, rate=RATE, count=8):
    """{freq in whole Hz: level in dBFS} of the tones in the recording, loudest first."""
    f, a = _spectrum(samples, rate)
    floor = _floor_dbfs(f, a)
    db = 20.0 * np.log10(np.maximum(a, 1e-10))
    inside = (f >= 20.0) & (f <= rate / 2 - 20.0)
    peaks = np.where(inside[1:-1] & (db[1:-1] > db[:-2]) & (db[1:-1] >= db[2:])
                     & (db[1:-1] >= MIN_TONE_DBFS)
                     & (db[1:-1] - floor >= PRESENT_OVER_FLOOR_DB))[0] + 1
    peaks = sorted(peaks, key=lambda i: -db[i])
    found = {}
    for i in peaks:
        if len(found) >= count:
            break
        # Parabolic interpolation between neighbouring bins.
        left, mid, right = db[i - 1], db[i], db[i + 1]
        denom = left - 2 * mid + right
        shift = 0.5 * (left - right) / denom if denom != 0 else 0.0
        freq = int(round(f[i] + shift * (f[1] - f[0])))
        if any(abs(freq - other) <= 2 * BAND_HZ for other in found):
            continue
        found[freq] = round(float(mid), 1)
    if found:
        top = max(found.values())
        found = {k: v for k, v in found.items() if v >= top - PRESENT_BELOW_STRONGEST_DB}
    return found


def is_silent(samples, rate=RATE):
    return not strongest_tones(samples, rate=rate, count=1) and rms_dbfs(samples) < SILENCE_RMS_DBFS


def wait_for_tones(present, absent=(), timeout=10.0, window=0.5):
    """Listens in short windows until every tone of `present` sounds and none of
    `absent` does; True if that happened before the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        heard = tones_present(record(window), set(present) | set(absent))
        if set(present) <= heard and not (heard & set(absent)):
            return True
        if time.monotonic() >= deadline:
            return False


def wait_for_silence(timeout=10.0, window=0.5):
    deadline = time.monotonic() + timeout
    while True:
        if is_silent(record(window)):
            return True
        if time.monotonic() >= deadline:
            return False


def stream_url(freq):
    """The URL of the lab's live tone at this frequency."""
    url = os.environ.get("KALDO_TEST_STREAM_%d" % freq)
    if not url:
        raise RuntimeError("no live %d Hz tone in this sound lab" % freq)
    return url
