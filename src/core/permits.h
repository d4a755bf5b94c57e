#pragma once
// A fixed number of permits that are taken without waiting. A taken permit
// goes back when its holder is dropped, however the holder ends. One permit
// makes a lock with a single holder.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace norl {

class Permits {
public:
    explicit Permits(int count) : free_(count) {}
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;

    class Permit {
    public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

    private:
        friend class Permits;
        explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
        void release() {
            if (owner_) owner_->free_.fetch_add(1);
            owner_.reset();
        }
        std::shared_ptr<Permits> owner_;
    };

    // A permit, or none when all are taken. The permit keeps the counter
    // alive, so it may outlive every other holder of it.
    static std::optional<Permit> try_take(const std::shared_ptr<Permits>& permits) {
        int free = permits->free_.load();
        while (free > 0) {
            if (permits->free_.compare_exchange_weak(free, free - 1)) return Permit(permits);
        }
        return std::nullopt;
    }

    int available() const { return free_.load(); }

private:
    std::atomic<int> free_;
};

}  // namespace norl
