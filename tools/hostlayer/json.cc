// JSON strings from arbitrary bytes.
#include "json.h"

#include <stdio.h>

#include "quote.h"

namespace hostlayer_tool {

// The loop moves by character, not by byte: an escape consumes one byte, a valid UTF-8 sequence
// its whole length.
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
      // Eight bytes are enough for the backslash, the u, four hex digits and the terminating NUL.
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

namespace hostlayer_tool {

// key is written unescaped, so it must need no escaping; the caller supplies braces and separating
// commas.
std::string JsonName(const char *key, const std::string &bytes) {
  std::string field = std::string("\"") + key + "\": " + JsonString(bytes);
  if (IsValidUtf8(bytes)) return field;
  static const char kHex[] = "0123456789abcdef";
  field += std::string(", \"") + key + "Hex\": \"";
  // The unsigned type keeps both table indexes within 0 to 15.
  for (unsigned char byte : bytes) {
    field += kHex[byte >> 4];
    field += kHex[byte & 0xF];
  }
  return field + "\"";
}

}  // namespace hostlayer_tool
