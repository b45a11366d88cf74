#pragma once

// Double-quoted text for messages: the form in which names, lines and file contents appear inside
// log lines and definition errors, so that a stray quote, newline or binary byte cannot break the
// line that carries it.

#include <string>
#include <string_view>

namespace base {

// Appends `text` in double quotes: a backslash before '"' and '\'; \a \b \f \n \r \t \v for those
// controls; \xNN for other control bytes, DEL and bytes that are not valid UTF-8; \uNNNN (or
// \UNNNNNNNN) for the C1 controls and for characters that print as nothing or as something they
// are not (space and line separators, format characters, private use, noncharacters); every
// other UTF-8 character as it is.
void appendQuoted(std::string& out, std::string_view text);

// The same, returned as a new string.
// Call it qualified (base::quoted): with a std::string argument, ADL also finds std::quoted.
[[nodiscard]] std::string quoted(std::string_view text);

// `prefix`, `text` in double quotes, then `suffix`: the form of most messages that name
// something, such as withQuoted("BUG: metric ", name, " is already registered").
[[nodiscard]] std::string withQuoted(std::string_view prefix, std::string_view text,
                                     std::string_view suffix = {});

}  // namespace base
