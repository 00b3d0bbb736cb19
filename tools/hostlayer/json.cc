// JSON strings from arbitrary bytes.
#include "json.h"

#include <stdio.h>

namespace hostlayer_tool {
namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there
// starts none (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(const std::string &text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(const std::string &bytes) {
  std::string out = "\"";
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++at;
    } else if (byte == '\n') {
      out += "\\n";
      ++at;
    } else if (byte == '\t') {
      out += "\\t";
      ++at;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
      ++at;
    } else {
      size_t length = Utf8SequenceLength(bytes, at);
      if (length == 0) {
        out += "\\ufffd";
        ++at;
      } else {
        out.append(bytes, at, length);
        at += length;
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace hostlayer_tool
