/*
 * Finds the user ids that own TCP listening sockets on a port. The preferred path opens a
 * NETLINK_SOCK_DIAG socket and, for IPv4 then IPv6, sends one dump request whose bytecode filter
 * limits the answer to listeners on that port. It then reads datagrams until NLMSG_DONE arrives
 * for that request's sequence number. When any step of that fails, loopback_listener_is_ours scans
 * /proc/net/tcp and tcp6 in full instead. Both paths add one uid per matching socket to a vector,
 * and the port counts as ours only when that vector is non-empty and every uid equals the
 * effective uid.
 */
#include "platform/listener_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace norl {
namespace {

using Uids = std::vector<std::uint32_t>;

// Source port equal to `port`, as the kernel's filter language says it:
// "sport >= port, then sport <= port"; a jump past the end rejects the
// socket. The word after each comparison holds the port.
struct SourcePortFilter {
    inet_diag_bc_op at_least;
    inet_diag_bc_op at_least_port;
    inet_diag_bc_op at_most;
    inet_diag_bc_op at_most_port;
};

// One contiguous netlink message: header, inet_diag_req_v2, then an INET_DIAG_REQ_BYTECODE
// attribute carrying the filter as its payload. The static_asserts confirm the fields sit at the
// offsets netlink alignment expects.
struct ListenerDumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    rtattr filter_attribute;
    SourcePortFilter filter;
};
static_assert(offsetof(ListenerDumpRequest, request) == NLMSG_HDRLEN);
static_assert(offsetof(ListenerDumpRequest, filter_attribute) == NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_req_v2)));
static_assert(offsetof(ListenerDumpRequest, filter) == offsetof(ListenerDumpRequest, filter_attribute) + RTA_LENGTH(0));

ListenerDumpRequest listener_dump_request(std::uint8_t family, std::uint16_t port, std::uint32_t sequence) {
    constexpr auto kOp = static_cast<unsigned char>(sizeof(inet_diag_bc_op));
    constexpr auto kFilterLength = static_cast<unsigned short>(sizeof(SourcePortFilter));
    ListenerDumpRequest message{};
    // The length covers the whole struct, filter included, and is the byte count send_to_kernel
    // sends.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // idiag_states is a bitmask of TCP states; only the LISTEN bit is set.
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.filter_attribute.rta_type = INET_DIAG_REQ_BYTECODE;
    message.filter_attribute.rta_len = RTA_LENGTH(sizeof(SourcePortFilter));
    // Each op is 4 bytes and the program is 16. Starting at offset 0, a port that passes >= jumps
    // ahead 8 to at_most, and one that fails jumps 20, past the end. From offset 8, passing <=
    // jumps 8 to 16, the exact end, which accepts; failing jumps 12 to 20, past the end.
    message.filter.at_least = {INET_DIAG_BC_S_GE, 2 * kOp, kFilterLength + kOp};
    message.filter.at_least_port.no = port;
    message.filter.at_most = {INET_DIAG_BC_S_LE, 2 * kOp, 2 * kOp + kOp};
    message.filter.at_most_port.no = port;
    return message;
}

Result<void> send_to_kernel(int fd, const ListenerDumpRequest& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // A send shorter than the message counts as a failure with EIO.
    if (sent != static_cast<ssize_t>(sizeof message)) return std::unexpected(errno_error(sent < 0 ? errno : EIO));
    return {};
}

// Reads the answer to one dump until its end. Only datagrams from the kernel
// with our sequence number count: another process may send to this socket.
Result<void> read_listener_dump(int fd, std::uint16_t port, std::uint32_t sequence, Uids& uids) {
    // Held as 32-bit words so that the buffer start is aligned for nlmsghdr.
    std::vector<std::uint32_t> words(16 * 1024);  // 64 KiB, aligned for nlmsghdr
    auto* buffer = reinterpret_cast<char*>(words.data());
    while (true) {
        sockaddr_nl sender{};
        iovec part{buffer, words.size() * sizeof(std::uint32_t)};
        msghdr received{};
        received.msg_name = &sender;
        received.msg_namelen = sizeof sender;
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        ssize_t length = ::recvmsg(fd, &received, 0);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return std::unexpected(errno_error(errno));
        // A truncated datagram would drop listener entries, so it fails rather than return too few
        // uids.
        if (received.msg_flags & MSG_TRUNC) return fail("sock_diag answer truncated", EMSGSIZE);
        // A sender port id of 0 is the kernel; anything else is skipped.
        if (sender.nl_pid != 0) continue;
        auto remaining = static_cast<unsigned>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_DONE) return {};
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // nlmsgerr carries a negative errno. A message too short to hold it, or a code of
                // 0, becomes EPROTO, so this branch always returns an error.
                int code = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
                return std::unexpected(errno_error(code != 0 ? code : EPROTO));
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            // The filter already did this; checked again so that the answer
            // never rests on a kernel that ignored it.
            if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
            uids.push_back(socket->idiag_uid);
        }
    }
}

// /proc/net/tcp{,6} rows: "sl local_address rem_address st ... uid ...";
// local_address is HEXADDR:HEXPORT and state 0A is LISTEN.
void add_listener_uids_from_table(const char* table, std::uint16_t port, Uids& uids) {
    // A table that cannot be opened adds no uids.
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);  // header
    while (std::getline(in, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid = 0;
        // The uid is the eighth field; rows that do not parse this far are skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned local_port = 0;
        const char* end = local.data() + local.size();
        // The port must be the whole text after the last colon, in hexadecimal: "0100007F:1F90"
        // gives 0x1F90, which is 8080.
        auto [stop, error] = std::from_chars(local.data() + colon + 1, end, local_port, 16);
        if (error != std::errc() || stop != end || local_port != port) continue;
        uids.push_back(uid);
    }
}

}  // namespace

Result<Uids> listener_uids_by_sock_diag(std::uint16_t port) {
    // One socket serves both families. Sequence numbers 1 and 2 keep the answer to each request
    // apart.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return std::unexpected(errno_error(errno));
    Uids uids;
    std::uint32_t sequence = 0;
    for (std::uint8_t family : {AF_INET, AF_INET6}) {
        ++sequence;
        TRY(send_to_kernel(fd.get(), listener_dump_request(family, port, sequence)));
        TRY(read_listener_dump(fd.get(), port, sequence, uids));
    }
    return uids;
}

Uids listener_uids_by_proc(std::uint16_t port) {
    Uids uids;
    add_listener_uids_from_table("/proc/net/tcp", port, uids);
    add_listener_uids_from_table("/proc/net/tcp6", port, uids);
    return uids;
}

bool loopback_listener_is_ours(std::uint16_t port) {
    auto asked = listener_uids_by_sock_diag(port);
    // Any sock_diag failure discards its partial result, including uids already found for IPv4,
    // and the /proc tables are read in full instead.
    Uids uids = asked ? std::move(*asked) : listener_uids_by_proc(port);
    // Every listener on the port must be ours: with several (one per address
    // family or address), we cannot tell which one a connect reaches.
    std::uint32_t me = ::geteuid();
    return !uids.empty() && std::ranges::all_of(uids, [me](std::uint32_t uid) { return uid == me; });
}

}  // namespace norl
