#pragma once
// What a download makes of the final reply to its request, decided once from
// the reply's status and headers and from what the job already holds, before
// anything of the job changes. A pure function: it reads no file, clock or
// job list. It cannot see whether the shared store already holds the file,
// nor whether a whole file sent in place of a range is another file than the
// partial one (the etags); the run looks at both after it.
#include <cstdint>
#include <optional>

#include "net/http_client.h"

namespace norl {

enum class ReplyKind {
    busy,             // 429, 500, 502, 503 or 504: asked again while the run has retries left, else refused
    refused,          // any other status than 200, 206 and 416 (3xx too), or a 206 to a request for no
                      // range unless its range starts at byte 0 of the file (that one is `partial`)
    start_over,       // a 206 of other bytes than asked for, or a 416 to a partial file short of the whole
    too_large,        // the partial file, or the stated body from where it starts, passes the file's limit
    size_mismatch,    // a 200 or 206 whose start plus stated length passes 1 TiB or is not the confirmed size
    whole,            // a 200: the whole file from byte 0
    partial,          // a 206 that continues the partial file where it ends
    already_whole,    // a 416 to a partial file as long as the confirmed size
    not_satisfiable,  // a 416 when there is no partial file
};

// What the job holds when the reply comes.
struct HeldFile {
    std::uint64_t part_size = 0;                // the partial file's length: the offset the request asked for
    std::optional<std::uint64_t> confirmed_size;  // the job's bytesTotal
};

// The most bytes the partial file may hold: the confirmed size when it is
// below 1 TiB, else 1 TiB.
std::uint64_t part_limit(std::optional<std::uint64_t> confirmed_size);

ReplyKind reply_kind(const HttpResponse& reply, const HeldFile& held);

}  // namespace norl
