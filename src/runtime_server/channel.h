#pragma once
// A first-in first-out channel between threads: many senders, one receiver.
//
// Both ends notice when the other is gone: the receiver sees the channel
// closed once every sender is dropped and nothing is left, and a sender sees
// when the receiver was dropped (a request's handler went away). Items still
// queued when the receiver goes are destroyed with it. Nothing here blocks
// except `Receiver::wait_until`; an asynchronous receiver registers a waker
// instead.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace norl {

inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

namespace channel_detail {

template <class T>
struct Core {
    explicit Core(std::size_t capacity_limit) : capacity(capacity_limit) {}

    // Hands the registered waker out so that it runs after the lock is
    // released.
    std::move_only_function<void()> take_waker() { return std::exchange(waker, nullptr); }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::move_only_function<void()> waker;
};

template <class F>
void run_if_set(F& waker) {
    if (waker) waker();
}

}  // namespace channel_detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { drop(); }

    // Queues the item without waiting. False when the channel is full or the
    // receiver is gone; the item is then destroyed.
    bool try_send(T item) const {
        if (!core_) return false;
        std::move_only_function<void()> waker;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive || core_->items.size() >= core_->capacity) return false;
            core_->items.push_back(std::move(item));
            waker = core_->take_waker();
        }
        core_->changed.notify_one();
        channel_detail::run_if_set(waker);
        return true;
    }

    bool receiver_gone() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

    // Lets go of the channel now rather than at destruction.
    void drop() {
        if (!core_) return;
        std::move_only_function<void()> waker;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) waker = core_->take_waker();
        }
        core_->changed.notify_all();
        channel_detail::run_if_set(waker);
        core_.reset();
    }

private:
    std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
public:
    enum class Wait { ready, timed_out, closed };

    explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Receiver() {
        if (!core_) return;
        std::deque<T> abandoned;
        std::move_only_function<void()> waker;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            abandoned.swap(core_->items);
            waker = core_->take_waker();
        }
        // Destroyed unlocked: an item may own ends of other channels.
        abandoned.clear();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        if (core_->items.empty()) return std::nullopt;
        T item = std::move(core_->items.front());
        core_->items.pop_front();
        return item;
    }

    // Blocks until an item is ready, every sender is gone, or the deadline
    // passes. Items left after the last sender went still count as ready.
    Wait wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(core_->mutex);
        core_->changed.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; });
        if (!core_->items.empty()) return Wait::ready;
        return core_->senders == 0 ? Wait::closed : Wait::timed_out;
    }

    // Every sender is gone and nothing is left.
    bool closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.empty() && core_->senders == 0;
    }

    // Runs `waker` once, on the thread that makes the channel ready (an item
    // arrives or the last sender goes), or at once when it already is. A
    // later registration replaces an earlier one that has not run.
    void on_ready(std::move_only_function<void()> waker) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->items.empty() && core_->senders > 0) {
                core_->waker = std::move(waker);
                return;
            }
        }
        waker();
    }

    // Withdraws a waker that has not run yet.
    void cancel_on_ready() {
        std::move_only_function<void()> waker;
        std::lock_guard lock(core_->mutex);
        waker = core_->take_waker();
    }

private:
    std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<channel_detail::Core<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace norl
