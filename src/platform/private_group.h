#pragma once
// Debian and Ubuntu give every user a group of their own and a umask of 002,
// so the user's folders are 0775 and files 0664. Write access for such a
// group is write access for the user alone.
//
// Only the local account files count: /etc/passwd and /etc/group. Accounts
// and groups from other name services (LDAP, SSSD, systemd's dynamic users)
// cannot be listed whole, so nobody can tell from them that no other account
// shares the group: a user or group missing from the local files never makes
// a group private. (A network account that takes a local private group as
// its own primary group, or a group membership that a network service merges
// into a local group, is not seen.)
#include <cstdint>

namespace norl {

// True when, in the local account files, the group is the primary group of
// the user, lists no member other than the user (under any of its names),
// and is the primary group of no other account. False when a file cannot be
// read.
bool is_own_private_group(std::uint32_t uid, std::uint32_t gid);

}  // namespace norl
