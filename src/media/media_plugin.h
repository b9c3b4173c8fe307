// The program's own plug-in: the elements and type finders through which
// playbin plays what radio sites hand out.
#pragma once

// Registers it with the media framework, once per process, after the
// framework is initialised.
void register_media_plugin();
