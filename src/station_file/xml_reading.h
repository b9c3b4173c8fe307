// Parsing XML whose bytes anyone may have written: a station file, a
// playlist from the network.
#pragma once

#include <string_view>

#include "glue.h"

// The document held in bytes, or null when they are not well-formed XML.
// Nothing is fetched from the network, and the document's own entity
// declarations are dropped, so nothing it declares is ever expanded or
// loaded: no amplification, no external files; a reference to one fails the
// parse. name is the document's name in libxml2's diagnostics; options are
// added to XML_PARSE_NONET. Safe to call from any thread.
glue::XmlDoc_ptr read_untrusted_xml(std::string_view bytes, const char *name, int options);
