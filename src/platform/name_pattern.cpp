#include "platform/name_pattern.h"

#include <cstddef>

namespace kivo::platform {

namespace {

char foldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

// Greedy match with one back-tracking point (the last '*' seen): linear in
// practice and never recursive, so a hostile name cannot blow the stack.
bool matchesNamePattern(const std::string& pattern, const std::string& name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starAt = std::string::npos; // pattern index just after the last '*'
    std::size_t resumeAt = 0;               // name index that '*' is extended from
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = ++p;
            resumeAt = n;
        } else if (p < pattern.size() && foldCase(pattern[p]) == foldCase(name[n])) {
            ++p;
            ++n;
        } else if (starAt != std::string::npos) {
            p = starAt;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace kivo::platform
