#include "station_file/xml_reading.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct ParserContextDeleter {
  void operator()(xmlParserCtxt *context) const { xmlFreeParserCtxt(context); }
};
using ParserContext_ptr = std::unique_ptr<xmlParserCtxt, ParserContextDeleter>;

void ignore_entity_declaration(void *, const xmlChar *, int, const xmlChar *, const xmlChar *,
                               xmlChar *) {}
void ignore_unparsed_entity_declaration(void *, const xmlChar *, const xmlChar *, const xmlChar *,
                                        const xmlChar *) {}

int read_piece(void *context, char *buffer, int length) {
  auto *unread = static_cast<std::string_view *>(context);
  const size_t size = std::min(unread->size(), static_cast<size_t>(std::max(length, 0)));
  if (size > 0) std::memcpy(buffer, unread->data(), size);
  unread->remove_prefix(size);
  return static_cast<int>(size);
}

}  // namespace

glue::XmlDoc_ptr read_untrusted_xml(std::string_view bytes, const char *name, int options) {
  // libxml2 must be set up once before threads parse: players read their
  // playlists on their own streaming threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  ParserContext_ptr context(xmlNewParserCtxt());
  if (context == nullptr) return nullptr;
  context->sax->entityDecl = ignore_entity_declaration;
  context->sax->unparsedEntityDecl = ignore_unparsed_entity_declaration;
  // Fed as reads of a file are, piece by piece: given all at once, libxml2
  // would not hold a text node to its length limit.
  std::string_view unread = bytes;
  return glue::XmlDoc_ptr(xmlCtxtReadIO(context.get(), read_piece, nullptr, &unread, name, nullptr,
                                        XML_PARSE_NONET | options));
}
