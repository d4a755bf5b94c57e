/*
 * Classifies a download's final HTTP reply from its status, Content-Range and Content-Length
 * against the partial file's size and the confirmed total. The checks run in a fixed order: status
 * class, then range continuity of a 206, then the size limit, then the stated size, and last the
 * kind for each status.
 */
#include "download/reply_kind.h"

#include "download/content_range.h"
#include "download/download_job.h"
#include "download/download_retry.h"

namespace norl {
namespace {

bool passes_limit(const HttpResponse& reply, const HeldFile& held, std::uint64_t start) {
    std::uint64_t limit = part_limit(held.confirmed_size);
    // A partial file already beyond the limit is too large whatever the reply says.
    if (limit < held.part_size) return true;
    // This is the room left from where the body starts. A start at or past the limit leaves 0.
    // Example: limit 100, start 90 and stated length 20 give room 10, which is below 20, so the
    // reply passes the limit.
    std::uint64_t room = limit > start ? limit - start : 0;
    return reply.content_length && room < *reply.content_length;
}

// The file the reply would make, start plus stated length, is not the one
// the job expects.
bool stated_size_differs(const HttpResponse& reply, const HeldFile& held, std::uint64_t start) {
    if (!reply.content_length) return false;
    std::uint64_t total = start + *reply.content_length;
    // Unsigned addition wraps, so a sum smaller than start marks an overflow.
    bool overflow = total < start;
    return overflow || total > kMaxDownloadBytes || (held.confirmed_size && total != *held.confirmed_size);
}

}  // namespace

std::uint64_t part_limit(std::optional<std::uint64_t> confirmed_size) {
    return confirmed_size && *confirmed_size < kMaxDownloadBytes ? *confirmed_size : kMaxDownloadBytes;
}

ReplyKind reply_kind(const HttpResponse& reply, const HeldFile& held) {
    int status = reply.status;
    if (status != 200 && status != 206 && status != 416)
        return is_busy_status(status) ? ReplyKind::busy : ReplyKind::refused;
    // Other bytes than those asked for would spoil the file when appended.
    if (status == 206 && !range_continues_at(reply.header("content-range"), held.part_size, held.confirmed_size))
        return held.part_size == 0 ? ReplyKind::refused : ReplyKind::start_over;

    // A 200 body begins at byte 0. A 416 carries no file bytes, so its limit check also uses 0.
    std::uint64_t start = status == 206 ? held.part_size : 0;
    if (passes_limit(reply, held, start)) return ReplyKind::too_large;
    if (status != 416 && stated_size_differs(reply, held, start)) return ReplyKind::size_mismatch;

    if (status == 200) return ReplyKind::whole;
    if (status == 206) return ReplyKind::partial;
    if (held.confirmed_size && held.part_size >= *held.confirmed_size) return ReplyKind::already_whole;
    return held.part_size > 0 ? ReplyKind::start_over : ReplyKind::not_satisfiable;
}

}  // namespace norl
