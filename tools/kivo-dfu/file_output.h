// Writing an output file so that a failure never leaves a half-made file
// under the requested name: the bytes go to a temporary file beside it,
// which is renamed over the name only when everything was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::dfutool {

// False on failure, with *why ("cannot be created", "write failed" or the
// rename's reason); the temporary file is then removed.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* why);

} // namespace kivo::dfutool
