// The characters that other users' text must never bring raw to a terminal,
// and JSON written for one without them.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Control characters (C0, DEL, C1), line and paragraph separators, and the
// invisible format characters: bidirectional marks, embeddings, overrides
// and isolates, zero-width spaces, the byte order mark, fillers that show
// blank, tag characters. Joiners and variation selectors only shape the
// characters beside them (emoji, Indic scripts) and stay.
bool escaped_on_terminal(char32_t c);

// JSON text with each of those characters (which stand only inside its
// strings) written as JSON's own escape: the same values, with nothing to
// turn the text around on a terminal. Invalid UTF-8 stays as it is.
std::string json_for_terminal(std::string_view json);

}  // namespace cli
