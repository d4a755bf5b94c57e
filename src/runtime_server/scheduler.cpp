/*
 * Runs the cycle loop behind run_scheduler on one thread. Each cycle drains newly received jobs
 * into the waiting deque, loads the backend if needed, moves waiting jobs into free slots, builds
 * one batch, decodes it and samples one token for every slot whose logits row was set. Each
 * RunningJob keeps its own prompt cursor, position, pending token and StopMatcher, so the slot
 * vector holds all per-job state. A token sampled in one cycle is only decoded in the next, so
 * pending_token and logits_row link build_batch to sample_running_jobs. After most cycles publish
 * copies the slot state into RuntimeShared for readers on other threads.
 */
#include "runtime_server/scheduler.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "runtime_server/stop_matcher.h"

namespace norl {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cycle with no work blocks for a job; each timeout gives unload_when_idle a turn, so
// the idle unload is checked about five times a second.
constexpr auto kIdleWait = std::chrono::milliseconds(200);
// Room always kept for the reply when a job sets no larger limit.
constexpr std::uint32_t kMinReplyReserve = 16;

// The stop text goes out with 503 to every held job in stop; the two prefixes are joined to the
// backend's message, with 503 for a failed load and 500 for decode, reset, sampling or piece
// failures.
constexpr std::string_view kStoppedText = "The local server stopped.";
constexpr std::string_view kLoadFailedPrefix = "The model could not load: ";
constexpr std::string_view kDecodeFailedPrefix = "The model stopped: ";

// A job in a slot, from its start to its end.
struct RunningJob {
    // `started` is taken here, so the job time in finish counts from the moment the job got a
    // slot, not from when it arrived.
    RunningJob(GenerationJob started_job, std::vector<TokenId> prompt_tokens, StopMatcher stop_matcher,
               std::uint32_t token_budget)
        : job(std::move(started_job)),
          prompt(std::move(prompt_tokens)),
          stop(std::move(stop_matcher)),
          started(Clock::now()),
          budget(token_budget) {}

    GenerationJob job;
    std::vector<TokenId> prompt;
    std::size_t consumed = 0;    // prompt tokens already put into a batch
    std::string pending_bytes;   // the start of a character split over tokens
    StopMatcher stop;
    std::optional<TokenId> pending_token;  // sampled, decoded next cycle
    // The batch row whose logits are sampled for this slot; build_batch clears it every cycle and
    // sets it only for a pending token or the prompt's last token, so a slot still part way
    // through its prompt is not sampled.
    std::optional<std::int32_t> logits_row;
    Clock::time_point started;
    std::int32_t position = 0;  // tokens in the slot's sequence
    std::uint32_t generated = 0;
    // The most tokens this job may generate; start_job always sets at least 1.
    std::uint32_t budget = 1;
};

using Slot = std::optional<RunningJob>;

// Used both to drop waiting jobs and to free slots whose handler left, without sending them
// anything.
bool handler_gone(const GenerationJob& job) { return job.reply.receiver_gone(); }

// Takes the complete characters off the front of `pending`. A sequence that
// can never become a character is taken too, as U+FFFD; the start of a
// character cut short stays for the next token.
std::string take_complete_text(std::string& pending) {
    // Only the first invalid sequence is replaced per call; valid bytes after it wait in `pending`
    // until the next token, and finish flushes whatever is left with utf8_lossy.
    Utf8Scan scan = scan_utf8(pending);
    std::string text = pending.substr(0, scan.valid_up_to);
    std::size_t taken = scan.valid_up_to;
    if (scan.invalid_length > 0) {
        text.append(kReplacementCharacter);
        taken += scan.invalid_length;
    }
    pending.erase(0, taken);
    return text;
}

// Clamps a negative count to 0 so the cast to unsigned cannot wrap.
std::uint64_t milliseconds_since(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

class Scheduler {
public:
    Scheduler(JobReceiver jobs, std::uint64_t idle_secs, std::shared_ptr<RuntimeShared> shared, ModelLoader loader)
        : jobs_(std::move(jobs)),
          idle_secs_(idle_secs),
          shared_(std::move(shared)),
          loader_(std::move(loader)),
          last_activity_(Clock::now()) {}

    // stop runs whichever way the loop ends, so every job still held gets its 503 answer.
    void run() {
        while (run_cycle()) {
        }
        stop();
    }

private:
    // One cycle; false when the scheduler must stop.
    bool run_cycle() {
        // Checked first in every cycle, so a raised flag ends the loop within one cycle or one
        // idle wait.
        if (shared_->stopping.load()) return false;
        // Blocks only when nothing waits or runs; with work in hand the cycle goes straight on so
        // generation is not slowed.
        if (!has_work()) {
            switch (jobs_.wait_until(Clock::now() + kIdleWait)) {
                case JobReceiver::Wait::ready: break;
                case JobReceiver::Wait::timed_out: unload_when_idle(); return true;
                case JobReceiver::Wait::closed: return false;
            }
        }
        while (auto job = jobs_.try_recv()) waiting_.push_back(std::move(*job));
        // Jobs whose handler left before they started are dropped here, so they never trigger a
        // load or take a slot.
        std::erase_if(waiting_, handler_gone);

        // The model is loaded only once a job waits; after a failed load the cycle returns true
        // and the next job that arrives tries the load again.
        if (!backend_) {
            if (waiting_.empty() || !load()) return true;
        }
        // Any cycle that gets this far with a loaded model counts as activity for the idle unload.
        last_activity_ = Clock::now();
        // Starting comes before freeing, so a slot freed by an abandoned handler is only filled in
        // the next cycle, while a job that just started and whose handler is already gone is freed
        // at once.
        start_waiting_jobs();
        free_abandoned_slots();

        build_batch();
        // An empty batch happens when no slot holds a job; the slot list is still published so
        // readers see the slots free.
        if (batch_.empty()) {
            publish();
            return true;
        }
        // One decode covers every slot, so a failure fails every running job; the backend stays
        // loaded for the jobs still waiting.
        if (auto decoded = backend_->decode_batch(batch_); !decoded) {
            fail_running_jobs(std::string(kDecodeFailedPrefix) + decoded.error().message, 500);
            publish();
            return true;
        }
        sample_running_jobs();
        publish();
        return true;
    }

    bool has_work() const {
        return !waiting_.empty() || std::ranges::any_of(slots_, [](const Slot& s) { return s.has_value(); });
    }

    // Runs on this thread, so no cycle runs while the loader works. On success the slot count
    // sizes the slot vector and sets the capacity; for example no configured queue and 2 slots
    // give admission_capacity 4 x 2 + 2 = 10.
    bool load() {
        shared_->set_state(ModelState::loading);
        auto loaded = loader_();
        if (!loaded) {
            const std::string& reason = loaded.error().message;
            shared_->set_error_text(reason);
            shared_->set_state(ModelState::error);
            for (auto& job : waiting_) {
                send_reply_event(job.reply, ReplyError{std::string(kLoadFailedPrefix) + reason, 503});
            }
            waiting_.clear();
            return false;
        }
        backend_ = std::move(*loaded);
        std::uint32_t count = backend_->slot_count();
        slots_.clear();
        slots_.resize(count);
        shared_->slots.store(count);
        shared_->capacity.store(admission_capacity(shared_->queue, count));
        shared_->set_error_text(std::nullopt);
        shared_->set_state(ModelState::ok);
        return true;
    }

    // Called only on a wait timeout, which happens only when no job waits or runs, so an unload
    // never drops a job. With idle_secs 30, it unloads on the first timeout at least 30 whole
    // seconds after the last active cycle.
    void unload_when_idle() {
        if (idle_secs_ == 0 || !backend_) return;
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_activity_).count();
        if (idle < 0 || static_cast<std::uint64_t>(idle) < idle_secs_) return;
        backend_.reset();
        slots_.clear();
        shared_->replace_slot_list({});
        shared_->set_state(ModelState::idle);
    }

    // Free slots are filled in index order from the front of the deque. A slot whose job fails in
    // start_job stays empty for the rest of this cycle.
    void start_waiting_jobs() {
        for (std::uint32_t index = 0; index < slots_.size(); ++index) {
            if (slots_[index] || waiting_.empty()) continue;
            GenerationJob job = std::move(waiting_.front());
            waiting_.pop_front();
            start_job(index, std::move(job));
        }
    }

    // A job that cannot start is answered here and released on return.
    void start_job(std::uint32_t index, GenerationJob job) {
        // Room kept for the reply: with a context of 4096 and no max_tokens the reserve is 16 and
        // the prompt limit 4080; max_tokens 3000 gives a reserve of min(3000, 2048) = 2048 and a
        // limit of 2048; a context of 10 or less gives a limit of 1.
        const std::uint32_t context = backend_->slot_context_size();
        const std::uint32_t wished = job.max_tokens.value_or(0);
        const std::uint32_t reserve = wished < kMinReplyReserve ? kMinReplyReserve : std::min(wished, context / 2);
        const std::uint32_t limit = context > reserve ? context - reserve : 1;

        auto prompt = backend_->prepare_prompt(job.content, limit);
        if (!prompt) {
            send_reply_event(job.reply, ReplyError{prompt.error().message, 400});
            return;
        }
        if (prompt->empty()) {
            send_reply_event(job.reply, ReplyError{"The prompt is empty.", 400});
            return;
        }
        // Counted in 64 bits so the +1 cannot overflow. Example: context 4096 and a prompt of 4080
        // give a budget of 4096 - 4081 = 15, lowered to 5 by max_tokens 5; a prompt that fills the
        // context gives 0, raised to 1.
        const std::uint64_t needed = prompt->size() + std::uint64_t{1};
        std::uint64_t budget = context > needed ? context - needed : 0;
        if (job.max_tokens) budget = std::min<std::uint64_t>(budget, *job.max_tokens);
        budget = std::max<std::uint64_t>(budget, 1);

        // The slot is reset before the job is placed in it; on failure the job is answered with
        // 500 and the slot stays empty.
        if (auto reset = backend_->reset_slot(index, job.sampling); !reset) {
            send_reply_event(job.reply, ReplyError{std::string(kDecodeFailedPrefix) + reset.error().message, 500});
            return;
        }
        StopMatcher stop = make_stop_matcher(backend_->extra_stop_strings(), job.stop);
        slots_[index].emplace(std::move(job), std::move(*prompt), std::move(stop), static_cast<std::uint32_t>(budget));
    }

    // No reply is sent for these jobs since their receiver is gone; the processing count is
    // refreshed at once.
    void free_abandoned_slots() {
        for (Slot& slot : slots_) {
            if (slot && handler_gone(slot->job)) slot.reset();
        }
        shared_->processing.store(busy_slot_count());
    }

    // Two passes: first every generating slot's pending token, each with its own logits row, then
    // prompt chunks in slot order. Example with capacity 8, slot 0 generating and slot 1 holding a
    // 10-token prompt: row 0 is slot 0's token, rows 1 to 7 are slot 1's prompt tokens 0 to 6, and
    // the last 3 come next cycle, the last of them with logits.
    void build_batch() {
        batch_.clear();
        for (std::uint32_t index = 0; index < slots_.size(); ++index) {
            Slot& slot = slots_[index];
            if (!slot) continue;
            slot->logits_row.reset();
            if (slot->pending_token) {
                slot->logits_row = static_cast<std::int32_t>(batch_.size());
                batch_.push_back({index, *slot->pending_token, slot->position, true});
            }
        }
        // A capacity of 0 from the backend is treated as 1 so prompts still advance.
        const std::size_t capacity = std::max<std::uint32_t>(backend_->batch_capacity(), 1);
        for (std::uint32_t index = 0; index < slots_.size(); ++index) {
            Slot& slot = slots_[index];
            if (!slot || slot->pending_token || slot->consumed == slot->prompt.size()) continue;
            // Slots later in the order wait for a later cycle, so earlier slots finish their
            // prompts first.
            if (batch_.size() >= capacity) break;
            std::size_t take = std::min(capacity - batch_.size(), slot->prompt.size() - slot->consumed);
            for (std::size_t k = 0; k < take; ++k) {
                // Only the prompt's last token asks for logits; positions advance here for prompt
                // tokens but only after decode for a pending token.
                bool last_of_prompt = ++slot->consumed == slot->prompt.size();
                if (last_of_prompt) slot->logits_row = static_cast<std::int32_t>(batch_.size());
                batch_.push_back({index, slot->prompt[slot->consumed - 1], slot->position++, last_of_prompt});
            }
        }
    }

    void sample_running_jobs() {
        // The decode succeeded, so each pending token now occupies its position; the position
        // moves on before sampling the next one.
        for (Slot& slot : slots_) {
            if (slot && slot->pending_token) {
                slot->pending_token.reset();
                ++slot->position;
            }
        }
        const std::int64_t context = backend_->slot_context_size();
        for (std::uint32_t index = 0; index < slots_.size(); ++index) {
            Slot& slot = slots_[index];
            if (!slot || !slot->logits_row) continue;
            auto token = backend_->sample_token(index, *slot->logits_row);
            if (!token) {
                fail_job(slot, token.error().message);
                continue;
            }
            // An end-of-generation token is neither counted in `generated` nor sent as text.
            if (backend_->is_end_of_generation(*token)) {
                finish(slot, FinishReason::stop);
                continue;
            }
            ++slot->generated;
            shared_->tokens_generated.fetch_add(1);
            auto piece = backend_->token_piece(*token);
            if (!piece) {
                fail_job(slot, piece.error().message);
                continue;
            }
            slot->pending_bytes += *piece;
            send_text(*slot, take_complete_text(slot->pending_bytes));
            if (slot->stop.stopped()) {
                finish(slot, FinishReason::stop);
            } else if (slot->generated < slot->budget && slot->position + std::int64_t{1} < context) {
                slot->pending_token = *token;
            } else {
                finish(slot, FinishReason::length);
            }
        }
    }

    // Passes generated text through the stop strings and sends what is safe.
    static void send_text(RunningJob& run, std::string_view text) {
        if (text.empty()) return;
        std::string sendable = run.stop.match_stop_sequences(text);
        if (!sendable.empty()) send_reply_event(run.job.reply, ReplyToken{std::move(sendable)});
    }

    // The job is moved out first so its slot is already free. Leftover partial bytes still go
    // through the matcher, so a stop string can cut them; the held-back text is sent only when no
    // stop string matched.
    void finish(Slot& slot, FinishReason reason) {
        RunningJob run = std::move(*slot);
        slot.reset();
        if (!run.pending_bytes.empty()) send_text(run, utf8_lossy(run.pending_bytes));
        if (!run.stop.stopped()) {
            std::string held = run.stop.take_held_back();
            if (!held.empty()) send_reply_event(run.job.reply, ReplyToken{std::move(held)});
        }
        shared_->served.fetch_add(1);
        const std::uint64_t job_ms = milliseconds_since(run.started);
        const std::uint64_t average = shared_->average_job_ms.load();
        // A running average that gives the new job one fifth of the weight: average 100 ms and a
        // job of 600 ms give (600 + 400) / 5 = 200. An average of 0 is taken as none, so the job's
        // own time is stored.
        shared_->average_job_ms.store(average == 0 ? job_ms : (job_ms + 4 * average) / 5);
        send_reply_event(run.job.reply, ReplyDone{reason, static_cast<std::uint32_t>(run.prompt.size()),
                                                  run.generated});
    }

    // Each running job is answered with the same message and status and its slot is freed; waiting
    // jobs are untouched.
    void fail_running_jobs(const std::string& message, std::uint16_t status) {
        for (Slot& slot : slots_) {
            if (!slot) continue;
            send_reply_event(slot->job.reply, ReplyError{message, status});
            slot.reset();
        }
    }

    // One job that the model failed; the others go on.
    static void fail_job(Slot& slot, const std::string& reason) {
        send_reply_event(slot->job.reply, ReplyError{std::string(kDecodeFailedPrefix) + reason, 500});
        slot.reset();
    }

    std::uint32_t busy_slot_count() const {
        return static_cast<std::uint32_t>(std::ranges::count_if(slots_, [](const Slot& s) { return s.has_value(); }));
    }

    // The slot list is rebuilt whole and swapped in, so readers always get a complete list from
    // one moment.
    void publish() {
        shared_->processing.store(busy_slot_count());
        std::vector<SlotStatus> list;
        list.reserve(slots_.size());
        for (std::uint32_t index = 0; index < slots_.size(); ++index) {
            const Slot& slot = slots_[index];
            list.push_back(slot ? SlotStatus{index, true, static_cast<std::uint32_t>(slot->prompt.size()),
                                             slot->generated}
                                : SlotStatus{index, false, 0, 0});
        }
        shared_->replace_slot_list(std::move(list));
    }

    // Running jobs are answered before waiting ones; the counters in RuntimeShared keep their
    // values.
    void stop() {
        const ReplyError stopped{std::string(kStoppedText), 503};
        for (Slot& slot : slots_) {
            if (slot) send_reply_event(slot->job.reply, stopped);
        }
        for (auto& job : waiting_) send_reply_event(job.reply, stopped);
        shared_->set_state(ModelState::idle);
        slots_.clear();
        waiting_.clear();
        backend_.reset();
    }

    // Destroyed last: jobs still in the channel are released with it.
    JobReceiver jobs_;
    const std::uint64_t idle_secs_;
    std::shared_ptr<RuntimeShared> shared_;
    ModelLoader loader_;
    // Null while no model is loaded.
    std::unique_ptr<InferenceBackend> backend_;
    // Sized to the backend's slot count on load and emptied on unload, so the per-slot loops do
    // nothing while unloaded.
    std::vector<Slot> slots_;
    std::deque<GenerationJob> waiting_;
    // Kept as a member so its storage is reused from cycle to cycle.
    std::vector<BatchEntry> batch_;
    Clock::time_point last_activity_;
};

}  // namespace

// The result of try_send is discarded.
void send_reply_event(ReplySender& reply, ReplyEvent event) { reply.try_send(std::move(event)); }

void run_scheduler(JobReceiver jobs, std::uint64_t idle_secs, std::shared_ptr<RuntimeShared> shared,
                   ModelLoader loader) {
    // The Scheduler lives only for the run call; its members, the receiver last, are destroyed
    // when run returns.
    Scheduler(std::move(jobs), idle_secs, std::move(shared), std::move(loader)).run();
}

}  // namespace norl
