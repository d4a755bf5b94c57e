#pragma once
// Telling a failure of this machine from a failure of the file.
#include <cerrno>

#include "core/result.h"

namespace norl {

// True when a system call failed for want of descriptors or memory (EMFILE,
// ENFILE, ENOMEM): the same call may well succeed a moment later, and the
// failure says nothing about the file it was meant for.
inline bool is_resource_shortage(const Error& error) {
    return error.sys_errno == EMFILE || error.sys_errno == ENFILE || error.sys_errno == ENOMEM;
}

}  // namespace norl
