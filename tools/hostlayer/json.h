// Writing JSON text for the program's --json output.
#ifndef HOSTLAYER_TOOLS_JSON_H_
#define HOSTLAYER_TOOLS_JSON_H_

#include <string>

namespace hostlayer_tool {

// bytes as a quoted JSON string. Valid UTF-8 passes through; quotes,
// backslashes and control bytes are escaped, and each byte that is not part
// of valid UTF-8 becomes U+FFFD, so the document stays valid JSON whatever
// bytes a file name holds.
std::string JsonString(const std::string &bytes);

// The member "key": "<bytes>" of a name, followed by "keyHex": "<every byte
// in hex>" when bytes are not valid UTF-8, so that two names never read the
// same.
std::string JsonName(const char *key, const std::string &bytes);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_JSON_H_
