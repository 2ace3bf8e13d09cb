/*
 * Returns SCOPEGATE_VERSION, alone or as a string prefixed with "scopegate/".
 */
#include "src/common/version.h"

namespace scopegate {

const char* Version() { return SCOPEGATE_VERSION; }

std::string UserAgent() { return std::string("scopegate/") + Version(); }

}  // namespace scopegate
