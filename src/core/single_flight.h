#pragma once
// One run of a piece of work per key at a time. A caller that finds a run
// under way for its key does not start another: it waits, within its own
// limit, for that run's result. A caller that gave up leaves the run to
// finish, so that its result still reaches the callers waiting for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norl {

template <class T>
class SingleFlight {
public:
    // The result of `work`, run now or by the run already under way for the
    // key; none when that run did not end within `limit` or ended in an
    // exception.
    std::optional<T> run(const std::string& key, std::chrono::steady_clock::duration limit,
                         const std::function<T()>& work) {
        std::shared_ptr<Flight> flight;
        {
            std::unique_lock lock(mutex_);
            if (auto found = flights_.find(key); found != flights_.end()) {
                flight = found->second;
                ended_.wait_for(lock, limit, [&] { return flight->ended; });
                return flight->result;
            }
            flight = std::make_shared<Flight>();
            flights_.emplace(key, flight);
        }
        try {
            T result = work();
            land(key, *flight, result);
            return result;
        } catch (...) {
            land(key, *flight, std::nullopt);
            throw;
        }
    }

private:
    struct Flight {
        bool ended = false;
        std::optional<T> result;  // none when the work failed
    };

    void land(const std::string& key, Flight& flight, std::optional<T> result) {
        {
            std::lock_guard lock(mutex_);
            flight.ended = true;
            flight.result = std::move(result);
            flights_.erase(key);
        }
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace norl
