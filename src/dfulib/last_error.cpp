/*
 * Keeps the reason in thread_local storage, where it stays until the same thread's next failWith
 * replaces it.
 */
#include "dfulib/last_error.h"

#include <utility>

namespace kivo::dfu {

namespace {
thread_local std::string t_lastError;
}

DfuStatus failWith(DfuStatus status, std::string why)
{
    t_lastError = std::move(why);
    return status;
}

const std::string& lastError()
{
    return t_lastError;
}

} // namespace kivo::dfu
