#pragma once
// The record every part of the runtime child shares: the scheduler writes
// it; the status lines, the read-only endpoints and the admission check of
// the handlers read it. Counters and the state are atomics read without
// a lock, so a reader may combine values from slightly different moments.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_names.h"

namespace norl {

enum class ModelState : std::uint8_t { idle = 0, loading = 1, ok = 2, error = 3 };

template <>
struct EnumNames<ModelState> {
    static constexpr std::array<std::string_view, 4> kList{"idle", "loading", "ok", "error"};
};

// The state's name; a value outside the list reads as "idle".
std::string_view model_state_name(ModelState state);

struct SlotStatus {
    std::uint32_t id = 0;
    bool busy = false;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t generated_tokens = 0;

    bool operator==(const SlotStatus&) const = default;
};

// How many jobs may be admitted at once: the waiting line (4 x slots unless
// configured) plus the slots. Saturates instead of wrapping, and counts no
// slots as one so that a first job can always get in and load the model.
std::uint32_t admission_capacity(std::optional<std::uint32_t> queue, std::uint32_t slots);

class RuntimeShared {
public:
    RuntimeShared(std::optional<std::uint32_t> configured_queue, std::uint32_t slot_count);

    const std::optional<std::uint32_t> queue;
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> tokens_generated{0};
    std::atomic<std::uint64_t> average_job_ms{0};
    std::atomic<std::uint32_t> active{0};
    std::atomic<std::uint32_t> processing{0};
    std::atomic<std::uint32_t> capacity{0};
    std::atomic<std::uint32_t> slots{0};
    std::atomic<ModelState> state{ModelState::idle};
    std::atomic<bool> stopping{false};

    void set_state(ModelState value) { state.store(value); }
    std::string_view state_name() const { return model_state_name(state.load()); }

    void set_error_text(std::optional<std::string> text);
    std::optional<std::string> error_text() const;
    // The stored error text while the state is "error", else none.
    std::optional<std::string> reported_error() const;

    void replace_slot_list(std::vector<SlotStatus> list);
    std::vector<SlotStatus> slot_list() const;

private:
    mutable std::mutex error_mutex_;
    std::optional<std::string> error_text_;
    mutable std::mutex slot_mutex_;
    std::vector<SlotStatus> slot_list_;
};

// One admitted job's hold on `active`: created only by `try_admit`, and
// released (active lowered by one) when it is destroyed, whichever way the
// job ends.
class AdmissionUnit {
public:
    AdmissionUnit(AdmissionUnit&& other) noexcept = default;
    AdmissionUnit& operator=(AdmissionUnit&& other) noexcept;
    AdmissionUnit(const AdmissionUnit&) = delete;
    AdmissionUnit& operator=(const AdmissionUnit&) = delete;
    ~AdmissionUnit() { release(); }

private:
    friend std::optional<AdmissionUnit> try_admit(const std::shared_ptr<RuntimeShared>& shared);
    explicit AdmissionUnit(std::shared_ptr<RuntimeShared> shared) : shared_(std::move(shared)) {}
    void release();

    std::shared_ptr<RuntimeShared> shared_;
};

// Raises `active` by one when it is below `capacity`, in one compare-and-swap
// (retried when another request won the race); none when the server is full.
std::optional<AdmissionUnit> try_admit(const std::shared_ptr<RuntimeShared>& shared);

}  // namespace norl
