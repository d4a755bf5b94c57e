/*
 * Checks how admission places move through the runtime. try_admit hands out a unit only while
 * active is below a capacity derived from the waiting line and slot count. The unit travels inside
 * a GenerationJob through a bounded channel, and destroying it lowers active again in every case:
 * a refused send, a handled job, or a receiver dropped while jobs are still queued. The channel's
 * blocking waits, one-shot wakers and closing on the last sender are tested on their own, as are
 * the model state names and when the stored error text is shown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_server/generation_job.h"
#include "runtime_server/runtime_shared.h"

namespace norl {
namespace {

// With no waiting line given, 8 slots give 40 and 2 give 10, five places per slot, and 0 slots
// still give 5. A given line adds the slots. Sums that pass 32 bits clamp to 4294967295;
// 1000000000 slots would otherwise give 5000000000.
TEST(AdmissionCapacity, WaitingLinePlusSlotsWithoutWrapping) {
    struct Case {
        std::optional<std::uint32_t> queue;
        std::uint32_t slots;
        std::uint32_t capacity;
    } cases[] = {
        {std::nullopt, 8, 40},
        {std::nullopt, 2, 10},
        {0, 2, 2},
        {0, 0, 1},             // no slots still lets one job in to load the model
        {std::nullopt, 0, 5},
        {4294967295u, 1, 4294967295u},
        {std::nullopt, 4294967295u, 4294967295u},
        {std::nullopt, 1000000000u, 4294967295u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admission_capacity(c.queue, c.slots), c.capacity)
            << (c.queue ? std::to_string(*c.queue) : "none") << " + " << c.slots;
    }
}

TEST(RuntimeShared, StateNamesAndReportedError) {
    EXPECT_EQ(model_state_name(ModelState{0}), "idle");
    EXPECT_EQ(model_state_name(ModelState{1}), "loading");
    EXPECT_EQ(model_state_name(ModelState{2}), "ok");
    EXPECT_EQ(model_state_name(ModelState{3}), "error");
    // A value outside the four states falls back to idle.
    EXPECT_EQ(model_state_name(ModelState{9}), "idle");

    RuntimeShared shared(std::nullopt, 8);
    // Eight slots and no waiting line set the capacity to 40 at construction, the same as the
    // first capacity case.
    EXPECT_EQ(shared.capacity.load(), 40u);
    shared.set_error_text("broken");
    EXPECT_FALSE(shared.reported_error().has_value());  // kept, but shown only in the error state
    shared.set_state(ModelState::error);
    EXPECT_EQ(shared.reported_error(), "broken");
}

// Builds a job around the given unit and reply sender. The other fields are a prompt, no stop
// strings, no token limit and default sampling.
GenerationJob job_for(AdmissionUnit unit, ReplySender reply) {
    return GenerationJob{"prompt", {}, std::nullopt, std::move(reply), std::move(unit), {}};
}

// With a capacity of 2 the third try_admit comes back empty. Moving a unit moves its place, so
// only destroying the unit that now holds it lowers active.
TEST(Admission, UpToCapacityAndReleasedByDrop) {
    auto shared = std::make_shared<RuntimeShared>(0, 2);
    auto first = try_admit(shared);
    auto second = try_admit(shared);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(try_admit(shared).has_value());
    EXPECT_EQ(shared->active.load(), 2u);

    AdmissionUnit moved = std::move(*first);
    first.reset();  // the moved-from unit holds nothing
    EXPECT_EQ(shared->active.load(), 2u);
    second.reset();
    EXPECT_EQ(shared->active.load(), 1u);
    { AdmissionUnit gone = std::move(moved); }
    EXPECT_EQ(shared->active.load(), 0u);
}

// Eight threads make 400 attempts against a capacity of 37. Exactly 37 must succeed, so no two
// threads may both take the last place. The units stay in held until the end, so no place is
// released while the threads run.
TEST(Admission, ConcurrentRequestsNeverOvershoot) {
    auto shared = std::make_shared<RuntimeShared>(0, 37);
    std::atomic<int> admitted{0};
    std::vector<std::optional<AdmissionUnit>> held(8 * 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread writes only its own 50 entries, so the vector itself needs no lock.
                held[t * 50 + i] = try_admit(shared);
                if (held[t * 50 + i]) ++admitted;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 37);
    EXPECT_EQ(shared->active.load(), 37u);
    held.clear();
    EXPECT_EQ(shared->active.load(), 0u);
}

// Each way a job can end must bring active back down: its send is refused, it is received and
// answered, or it is left queued when the receiver is dropped.
TEST(GenerationJobRelease, EveryWayAJobEndsLowersActive) {
    auto shared = std::make_shared<RuntimeShared>(std::nullopt, 8);
    // The channel holds one job, so a second send is refused while the first is still queued.
    auto [jobs, scheduler] = make_channel<GenerationJob>(1);

    auto [reply_a, events_a] = new_reply_channel();
    ASSERT_TRUE(jobs.try_send(job_for(*try_admit(shared), std::move(reply_a))));
    // The channel is full: the refused job is dropped at once.
    auto [reply_b, events_b] = new_reply_channel();
    EXPECT_FALSE(jobs.try_send(job_for(*try_admit(shared), std::move(reply_b))));
    EXPECT_EQ(shared->active.load(), 1u);
    EXPECT_TRUE(events_b.closed());  // its handler sees the channel end

    {
        auto job = scheduler.try_recv();
        ASSERT_TRUE(job.has_value());
        EXPECT_FALSE(job->reply.receiver_gone());
        // The received job is destroyed at the end of this block, after its Done event; that drop
        // both frees the place and closes events_a.
        job->reply.try_send(ReplyDone{FinishReason::length, 3, 1});
    }
    EXPECT_EQ(shared->active.load(), 0u);
    ASSERT_TRUE(std::holds_alternative<ReplyDone>(*events_a.try_recv()));
    EXPECT_TRUE(events_a.closed());

    // Jobs still queued when the scheduler goes are released with it.
    auto [reply_c, events_c] = new_reply_channel();
    ASSERT_TRUE(jobs.try_send(job_for(*try_admit(shared), std::move(reply_c))));
    EXPECT_EQ(shared->active.load(), 1u);
    { auto gone = std::move(scheduler); }
    EXPECT_EQ(shared->active.load(), 0u);
    EXPECT_TRUE(jobs.receiver_gone());
}

// Checks the unbounded channel's wake-up rules in order; the counts depend on the order of
// registering wakers, sending and cancelling.
TEST(Channel, WaitsWakersAndClosing) {
    auto [sender, receiver] = make_channel<int>(kUnboundedChannel);
    auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
    EXPECT_EQ(receiver.wait_until(soon()), Receiver<int>::Wait::timed_out);

    int woken = 0;
    receiver.on_ready([&] { ++woken; });
    sender.try_send(1);
    sender.try_send(2);
    EXPECT_EQ(woken, 1);  // a waker runs once
    receiver.on_ready([&] { ++woken; });
    EXPECT_EQ(woken, 2);  // ready already: runs at once

    // A copy of the sender goes to the other thread, so the channel keeps its original sender and
    // stays open after the copy is destroyed.
    std::thread producer([s = sender] () mutable { s.try_send(3); });
    producer.join();
    EXPECT_EQ(*receiver.try_recv(), 1);
    EXPECT_EQ(*receiver.try_recv(), 2);
    EXPECT_EQ(receiver.wait_until(soon()), Receiver<int>::Wait::ready);
    EXPECT_EQ(*receiver.try_recv(), 3);

    // The cancelled waker never runs, and the one registered after it runs when the last sender
    // drops, giving 2 + 10 = 12.
    receiver.on_ready([&] { ++woken; });
    receiver.cancel_on_ready();
    receiver.on_ready([&] { woken += 10; });
    sender.drop();  // the last sender going wakes the receiver
    EXPECT_EQ(woken, 12);
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.wait_until(soon()), Receiver<int>::Wait::closed);
}

// The wait must end on a send from another thread well before its 30 second deadline. Once the
// thread has ended, its moved sender is destroyed with it, so the next wait reports closed.
TEST(Channel, WaitEndsWhenAnotherThreadSends) {
    auto [sender, receiver] = make_channel<int>(4);
    std::thread producer([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.try_send(7);
    });
    EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
              Receiver<int>::Wait::ready);
    producer.join();
    EXPECT_EQ(*receiver.try_recv(), 7);
    EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
              Receiver<int>::Wait::closed);
}

}  // namespace
}  // namespace norl
