/*
 * Waits until the listener is readable, then accepts until nothing is pending, admitting each
 * connection only while a permit from the cap is free. A failed wait or accept pauses the loop
 * before the next wait, and a cancelled wait ends the coroutine.
 */
#include "http_server/accept_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_server/asio_names.h"
#include "platform/loopback.h"

namespace norl {

using asio::ip::tcp;

namespace {

void admit_within_cap(asio::io_context& io, AcceptedConnection accepted, const std::shared_ptr<Permits>& permits,
                      const std::function<void(AdmittedConnection)>& admit) {
    // The permit is taken before any socket exists; without one, the accepted descriptor closes
    // when it goes out of scope.
    auto permit = Permits::try_take(permits);
    if (!permit) return;  // over the cap: the descriptor closes here
    tcp::socket socket(asio::make_strand(io));
    boost::system::error_code error;
    socket.assign(tcp::v4(), accepted.fd.get(), error);
    if (error) return;
    // Ownership passes only after the assign succeeds, so a failed assign still closes the
    // descriptor through accepted.
    accepted.fd.release();
    admit(AdmittedConnection{std::move(socket), accepted.loopback_peer, std::move(*permit)});
}

}  // namespace

asio::awaitable<void> accept_connections(asio::io_context& io, tcp::acceptor& acceptor,
                                         std::shared_ptr<Permits> connection_permits,
                                         std::function<void(AdmittedConnection)> admit) {
    asio::steady_timer pause(acceptor.get_executor());
    while (acceptor.is_open()) {
        auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
        // A cancelled wait ends the loop.
        if (wait_error == asio::error::operation_aborted) co_return;
        bool failed = static_cast<bool>(wait_error);
        while (!failed) {
            auto accepted = accept_connection(acceptor.native_handle());
            if (!accepted) failed = true;
            // An error marks the loop as failed, and an empty result means nothing more is
            // pending, so the loop goes back to waiting.
            if (!accepted || !*accepted) break;
            admit_within_cap(io, std::move(**accepted), connection_permits, admit);
        }
        if (failed) {
            pause.expires_after(kAcceptErrorPause);
            co_await pause.async_wait(kUseTuple);
        }
    }
}

}  // namespace norl
