// The build's version and the User-Agent that Scopegate's HTTP clients send.
//
// Thread safety: constants.
#ifndef SCOPEGATE_COMMON_VERSION_H_
#define SCOPEGATE_COMMON_VERSION_H_

#include <string>

namespace scopegate {

// From `git describe` at configure time, or "0.0.0-dev".
const char* Version();

// "scopegate/<version>".
std::string UserAgent();

}  // namespace scopegate

#endif  // SCOPEGATE_COMMON_VERSION_H_
