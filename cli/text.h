// What pavi writes: in UTF-8 or plain ASCII as the locale has it, names made
// safe to show, JSON strings, and standard output's write errors.
#pragma once

#include <string>

// Takes the character set from the locale (LC_ALL, LC_CTYPE, LANG); from then
// on `glyph` chooses by it.
void follow_locale();
// `utf8` where the locale's character set is UTF-8, `ascii` elsewhere.
const char *glyph(const char *utf8, const char *ascii);

// A file name as it may be shown on a terminal: control characters, and
// bytes that are not UTF-8 where the locale is, written as \xHH.
std::string shown_name(const std::string &name);

// `text` as a JSON string: quoted, escaped, and every byte that is not part of
// valid UTF-8 replaced by U+FFFD.
std::string json_string(const std::string &text);

// Flushes standard output; on a write error says "pavi: cannot write: ..."
// on standard error (once) and returns false.
bool flush_output();

// Puts /dev/null, opened the wrong way round, on each standard descriptor
// that is closed: no file the program opens takes its number, and a write to
// a closed standard output still fails (EBADF) as it would have.
void hold_closed_standard_descriptors();
