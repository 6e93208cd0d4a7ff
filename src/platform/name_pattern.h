// The name patterns of the folder search: '*' stands for any run of
// characters (also none); every other character stands for itself, with
// ASCII letter case ignored. Names are the platform's bytes; bytes outside
// ASCII are compared as they are.
#pragma once

#include <string>

namespace kivo::platform {

bool matchesNamePattern(const std::string& pattern, const std::string& name);

} // namespace kivo::platform
