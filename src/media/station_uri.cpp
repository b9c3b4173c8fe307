#include "media/station_uri.h"

#include <glib.h>

#include "glue.h"

namespace {

bool is_blank(char c) { return g_ascii_isspace(c); }

// Dot-separated labels of letters, digits and inner hyphens, at least two.
bool is_dotted_host_name(std::string_view host) {
  int labels = 0;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!g_ascii_isalnum(c) && c != '-') return false;
    ++labels;
    if (dot == std::string_view::npos) return labels >= 2;
    host.remove_prefix(dot + 1);
  }
}

// "radio.example.net:8000", "radio.example.net:8000/live" or
// "radio.example.net/live". GLib reads "radio.example.net" in the first two
// as a scheme, since dots are allowed in one; a port after it tells them
// apart.
bool is_server_without_scheme(std::string_view text) {
  const size_t host_end = text.find_first_of(":/");
  if (host_end == std::string_view::npos || !is_dotted_host_name(text.substr(0, host_end)))
    return false;
  std::string_view rest = text.substr(host_end);
  if (rest.front() == '/') return true;
  rest.remove_prefix(1);
  const size_t digits_end = rest.find_first_not_of("0123456789");
  if (digits_end == 0) return false;
  return digits_end == std::string_view::npos || rest[digits_end] == '/';
}

// Null when the text names no absolute local path.
glue::GString_ptr local_path_of(const std::string &text) {
  if (text.starts_with('/'))
    return glue::GString_ptr(g_filename_from_utf8(text.c_str(), -1, nullptr, nullptr, nullptr));
  if (!text.starts_with("~/")) return nullptr;
  glue::GString_ptr rest(g_filename_from_utf8(text.c_str() + 2, -1, nullptr, nullptr, nullptr));
  if (rest == nullptr) return nullptr;
  return glue::GString_ptr(g_build_filename(g_get_home_dir(), rest.get(), nullptr));
}

}  // namespace

std::string without_surrounding_space(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string player_uri_for(const std::string &text) {
  const std::string meant = without_surrounding_space(text);
  if (glue::GString_ptr path = local_path_of(meant)) {
    glue::GString_ptr uri(g_filename_to_uri(path.get(), nullptr, nullptr));
    if (uri != nullptr) return uri.get();
  }
  if (is_server_without_scheme(meant)) return "http://" + meant;
  return meant;
}
