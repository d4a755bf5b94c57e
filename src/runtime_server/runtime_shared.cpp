/*
 * Keeps what the scheduler and the HTTP side both read: the model state, the error text and the
 * slot list, each list or text behind its own mutex, and an admission count bounded by a capacity.
 * `try_admit` raises the count and hands back an `AdmissionUnit`, which lowers it once on
 * `release` or when assigned over.
 */
#include "runtime_server/runtime_shared.h"

#include <limits>
#include <utility>

namespace norl {

std::string_view model_state_name(ModelState state) {
    return static_cast<std::size_t>(state) < EnumNames<ModelState>::kList.size() ? enum_name(state)
                                                                                  : enum_name(ModelState::idle);
}

// With 8 slots and no queue set, 32 may wait plus 8 running, giving 40. Zero slots counts as one,
// giving 5. The sum is taken in 64 bits and capped at the largest uint32.
std::uint32_t admission_capacity(std::optional<std::uint32_t> queue, std::uint32_t slots) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t counted_slots = slots == 0 ? 1 : slots;
    const std::uint64_t waiting = queue ? *queue : 4 * counted_slots;
    const std::uint64_t total = waiting + counted_slots;
    return static_cast<std::uint32_t>(total < kMost ? total : kMost);
}

RuntimeShared::RuntimeShared(std::optional<std::uint32_t> configured_queue, std::uint32_t slot_count)
    : queue(configured_queue),
      capacity(admission_capacity(configured_queue, slot_count)),
      slots(slot_count) {}

void RuntimeShared::set_error_text(std::optional<std::string> text) {
    std::lock_guard lock(error_mutex_);
    error_text_ = std::move(text);
}

std::optional<std::string> RuntimeShared::error_text() const {
    std::lock_guard lock(error_mutex_);
    return error_text_;
}

// Error text is reported only while the state is error; text left from earlier stays hidden.
std::optional<std::string> RuntimeShared::reported_error() const {
    if (state.load() != ModelState::error) return std::nullopt;
    return error_text();
}

void RuntimeShared::replace_slot_list(std::vector<SlotStatus> list) {
    std::lock_guard lock(slot_mutex_);
    slot_list_ = std::move(list);
}

std::vector<SlotStatus> RuntimeShared::slot_list() const {
    std::lock_guard lock(slot_mutex_);
    return slot_list_;
}

AdmissionUnit& AdmissionUnit::operator=(AdmissionUnit&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

// The pointer is cleared before the decrement, so a second release does nothing.
void AdmissionUnit::release() {
    if (shared_) std::exchange(shared_, nullptr)->active.fetch_sub(1);
}

// A failed compare-exchange, spurious or not, reloads `current` and the capacity is checked again,
// so concurrent callers never push the count past it.
std::optional<AdmissionUnit> try_admit(const std::shared_ptr<RuntimeShared>& shared) {
    std::uint32_t current = shared->active.load();
    while (current < shared->capacity.load()) {
        if (shared->active.compare_exchange_weak(current, current + 1)) return AdmissionUnit(shared);
    }
    return std::nullopt;
}

}  // namespace norl
