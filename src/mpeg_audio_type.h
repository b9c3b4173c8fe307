// MPEG audio recognised with certainty wherever a stream starts: a type
// finder ranked over the finders that guess from a few bytes, and an ICY
// demuxer that types the stream only once it has enough of it.
#pragma once

// Registers both with the framework, once per process.
void register_mpeg_audio_support();
