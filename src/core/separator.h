// Which bytes separate the components of a path. Engines written for other
// systems hand the layer "\" as well as "/", so both count wherever the layer
// splits or compares paths of its own making. Where a path goes to the
// system (a link target, a sibling file), only "/" counts: there "\" is a
// byte of a file name, and the system decides.
#ifndef HOSTLAYER_CORE_SEPARATOR_H_
#define HOSTLAYER_CORE_SEPARATOR_H_

namespace hostlayer {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_SEPARATOR_H_
