#pragma once
// Text from outside the program (file names, folder names, messages that quote them) as a
// terminal shows it. A terminal lays text out in columns, not bytes or characters: an accent
// sent as a combining mark takes none, an East Asian character or an emoji takes two. And it
// obeys control characters: a file name holding an escape sequence or a line break would
// move the cursor, recolour or clear the screen. Strings are UTF-8; a byte that is not
// UTF-8 is shown as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace veldan::cli {

// `text` with every control character shown instead of obeyed: C0 characters and DEL in
// caret notation ("^[" for escape, "^J" for a line break), C1 characters as U+FFFD.
std::string printable(std::string_view text);

// The columns a terminal gives printable(text).
std::size_t display_columns(std::string_view text);

// The start of `text` that takes at most `columns` columns once printable, never cutting a
// character (nor a control character from the two columns that show it).
std::string fit_start(std::string_view text, std::size_t columns);

// `text` itself when it takes at most `columns` columns once printable; otherwise "…" and as
// much of its end as fits after it, since the end of a path names the file.
std::string fit_end(std::string_view text, std::size_t columns);

}  // namespace veldan::cli
