// Quoting names for text output.
#include "quote.h"

#include <stdint.h>

#include "core/redact.h"

namespace hostlayer_tool {
namespace {

// The code point of the valid sequence of length bytes at text[at].
uint32_t CodePoint(const std::string &text, size_t at, size_t length) {
  // Indexed by sequence length, the mask strips the length marker from the lead byte; length must
  // be 1 to 4. For E2 80 8B, 0xE2 & 0x0F is 2, and two shifts by 6 bits give 0x200B, a zero-width
  // character.
  static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<unsigned char>(text[at]) & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return value;
}

// Characters that show nothing, or act on a terminal or on the text's
// direction, though valid.
bool IsInvisible(uint32_t point) {
  return (point >= 0x80 && point <= 0x9F) || (point >= 0x200B && point <= 0x200F) ||
         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2060 && point <= 0x2069) ||
         point == 0xFEFF;
}

// The bytes at text[at] that must be escaped: 0 when the character there is
// plain, else how many.
size_t EscapedLength(const std::string &text, size_t at) {
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') return 1;
  size_t length = Utf8SequenceLength(text, at);
  // A byte that starts no valid sequence is escaped alone, so the scan resumes at the very next
  // byte, which may begin a valid character.
  if (length == 0) return 1;
  return length > 1 && IsInvisible(CodePoint(text, at, length)) ? length : 0;
}

// Octal escapes have exactly three digits, so a digit that follows in the name cannot be read as
// part of them: 0x1B becomes \033.
void AppendEscape(unsigned char byte, std::string *out) {
  static const char kNamed[] = "abtnvfr";  // \a (7) to \r (13)
  *out += '\\';
  if (byte == '"' || byte == '\\') {
    *out += static_cast<char>(byte);
  } else if (byte >= 7 && byte <= 13) {
    *out += kNamed[byte - 7];
  } else {
    *out += static_cast<char>('0' + (byte >> 6));
    *out += static_cast<char>('0' + ((byte >> 3) & 7));
    *out += static_cast<char>('0' + (byte & 7));
  }
}

}  // namespace

size_t Utf8SequenceLength(const std::string &text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the final branch,
  // as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range shrinks at the edges: after E0 it starts at A0 (U+0800), after ED it
    // stops at 9F, below the surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This test must precede the loop, which reads length bytes without checking the end again.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

bool IsValidUtf8(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string QuotedName(const std::string &name) {
  std::string out;
  bool quoted = false;
  for (size_t at = 0; at < name.size();) {
    size_t escaped = EscapedLength(name, at);
    if (escaped == 0) {
      // Not zero here, because EscapedLength reports an invalid byte as 1; the loop therefore
      // moves forward.
      size_t length = Utf8SequenceLength(name, at);
      out.append(name, at, length);
      at += length;
      continue;
    }
    quoted = true;
    for (size_t i = 0; i < escaped; ++i) AppendEscape(static_cast<unsigned char>(name[at + i]), &out);
    at += escaped;
  }
  // A name holding a double quote is itself escaped and quoted, so an unquoted result cannot pass
  // for a quoted one.
  return quoted ? "\"" + out + "\"" : out;
}

std::string QuotedId(const std::string &id) {
  std::string quoted = QuotedName(id);
  // QuotedName changes a name only by quoting it, so an equal result means the quotes are still to
  // be added.
  return quoted != id ? quoted : "\"" + id + "\"";
}

std::string WithoutSecrets(const std::string &text) {
  std::string shown;
  hostlayer::RedactText(text.c_str(),
                        [&](const char *begin, const char *end) { shown.append(begin, end); });
  return shown;
}

}  // namespace hostlayer_tool
