/*
 * Counts live LlamaLibraryHandle objects under one process-wide lock. The first handle taken
 * initialises llama.cpp and silences its logging, and the release that brings the count to zero
 * frees it. Copies add to the count, moves transfer it, and the initialised flag tracks whether
 * the library is up.
 */
#include "engine/llama_library.h"

#include <llama.h>

#include <atomic>
#include <mutex>

#include "core/release_check.h"

namespace norl {

namespace {

// An explicit holder count, changed only under the lock that also guards
// initialising and freeing, so that a handle taken while the last one is
// being released never sees a half-freed library.
struct LibraryCell {
    std::mutex lock;
    std::size_t holders = 0;
    std::atomic<bool> initialised{false};
};

LibraryCell& cell() {
    static LibraryCell library;
    return library;
}

}  // namespace

void silence_llama_logging() {
    // The callback drops every message, whatever its level.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

std::expected<LlamaLibraryHandle, EngineState> llama_backend_handle() {
    std::lock_guard guard(cell().lock);
    if (cell().holders == 0) {
        bool expected = false;
        // With no holders, the library is expected to be down; if the flag still reads
        // initialised, no second init is made and the load fails instead.
        if (!cell().initialised.compare_exchange_strong(expected, true)) {
            return std::unexpected(EngineState::load_failed("backend init: BackendAlreadyInitialized"));
        }
        llama_backend_init();
        silence_llama_logging();
    }
    ++cell().holders;
    LlamaLibraryHandle handle;
    handle.held_ = true;
    return handle;
}

std::size_t llama_library_holders() {
    std::lock_guard guard(cell().lock);
    return cell().holders;
}

void LlamaLibraryHandle::release() {
    if (!held_) return;
    // The flag is cleared first, so a second release of the same handle does nothing.
    held_ = false;
    std::lock_guard guard(cell().lock);
    RELEASE_CHECK(cell().holders > 0, "llama library released more often than taken");
    if (--cell().holders > 0) return;
    bool expected = true;
    const bool was_initialised = cell().initialised.compare_exchange_strong(expected, false);
    RELEASE_CHECK(was_initialised, "llama library freed while not initialised");
    llama_backend_free();
}

LlamaLibraryHandle::LlamaLibraryHandle(const LlamaLibraryHandle& other) : held_(other.held_) {
    if (!held_) return;
    std::lock_guard guard(cell().lock);
    ++cell().holders;
}

LlamaLibraryHandle& LlamaLibraryHandle::operator=(const LlamaLibraryHandle& other) {
    if (this != &other) {
        // The copy adds a holder before the move below releases this one, so the count cannot
        // reach zero in between when this handle already held the library.
        LlamaLibraryHandle copy(other);
        *this = std::move(copy);
    }
    return *this;
}

LlamaLibraryHandle::LlamaLibraryHandle(LlamaLibraryHandle&& other) noexcept : held_(other.held_) {
    other.held_ = false;
}

LlamaLibraryHandle& LlamaLibraryHandle::operator=(LlamaLibraryHandle&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

LlamaLibraryHandle::~LlamaLibraryHandle() { release(); }

}  // namespace norl
