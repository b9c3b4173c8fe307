// The playlist demuxer and type finders the program registers with the media
// framework, so that playbin plays a playlist's first entry that opens.
#pragma once

// Once per process, after the framework is initialised.
void register_playlist_support();
