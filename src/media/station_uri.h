// What the player opens for a station: the text the user typed or pasted,
// read the way the user meant it. The text itself stays the user's.
#pragma once

#include <string>
#include <string_view>

// The text without the spaces, tabs and line breaks around it.
std::string without_surrounding_space(std::string_view text);

// The URI the player is given for a station's text, without the white space
// around it: an absolute path, or one under "~/", as its file:// URI; a
// server with no scheme ("radio.example.net:8000/live",
// "radio.example.net/live") as http://; anything else as it stands.
std::string player_uri_for(const std::string &text);
