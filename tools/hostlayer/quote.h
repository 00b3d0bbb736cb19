// Names as the program prints them, the one rule for every command: a file
// name may hold any byte but "/" and NUL, and must never forge a line, a
// column or a terminal sequence, nor print the same as another name.
#ifndef HOSTLAYER_TOOLS_QUOTE_H_
#define HOSTLAYER_TOOLS_QUOTE_H_

#include <stddef.h>

#include <string>

namespace hostlayer_tool {

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there
// starts none (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(const std::string &text, size_t at);

// Whether every byte of text belongs to a valid UTF-8 sequence.
bool IsValidUtf8(const std::string &text);

// name unchanged when it is plain; otherwise in double quotes with C escapes,
// as git quotes paths: \a \b \t \n \v \f \r \" \\ and \ooo (octal) for every
// other byte of a control character, of invalid UTF-8, or of an invisible
// character (C1 controls, zero-width and direction marks, U+2028/U+2029,
// U+FEFF). Valid UTF-8 text passes unquoted.
std::string QuotedName(const std::string &name);

// A broker id as text always shows it: in double quotes (it may end in a
// space), escaped as QuotedName escapes.
std::string QuotedId(const std::string &id);

// text without the secrets of the URLs it may quote, by the layer's own
// rule (core/redact.h): for every text from libcurl or a setting, and every
// subject that may be a URL.
std::string WithoutSecrets(const std::string &text);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_QUOTE_H_
