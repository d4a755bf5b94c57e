// The scheduler against a scripted model: each prompt names a scripted
// reply, and the backend records what the scheduler asked of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "runtime_server/scheduler.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Token ids fall into ranges. 1 ends generation and 2 fills a prompt. 100 plus a reply index
// starts a prompt and names its reply. 1000 plus an index into Script::pieces is a sampled piece.
constexpr TokenId kEndToken = 1;
constexpr TokenId kFillerPromptToken = 2;
constexpr TokenId kFirstReplyToken = 100;
constexpr TokenId kFirstPieceToken = 1000;

// The pieces are sampled in order. After the last one comes either the end token or the '.' piece,
// again and again.
struct ScriptedReply {
    std::vector<std::string> pieces;
    bool ends = true;  // an end-of-generation token follows; else "." for ever
};

// What the tests set up and what the scheduler did, shared with every
// backend the loader makes.
struct Script {
    // Guards every field, because the backend runs on the scheduler thread while tests read and
    // change the script.
    std::mutex mutex;
    // The backend reports these limits to the scheduler: two slots of 4096 tokens and at most 512
    // batch entries by default.
    std::uint32_t slots = 2;
    std::uint32_t context = 4096;
    std::uint32_t batch_capacity = 512;
    std::vector<std::string> extra_stops;
    // When set, the matching backend call fails with this text.
    std::optional<std::string> load_failure;
    std::optional<std::string> decode_failure;
    std::optional<std::string> reset_failure;
    std::string failing_piece;  // writing out this piece fails
    // Slept before each decode, outside the lock, so tests can catch a job in the middle of
    // generation.
    std::chrono::milliseconds decode_delay{0};
    std::vector<std::string> reply_names;
    std::vector<ScriptedReply> replies;
    // Index 0 holds '.', the piece an endless reply repeats. Every sampled piece is appended here,
    // so its token maps back by index.
    std::vector<std::string> pieces{"."};

    // The fields below record what the scheduler did; tests read them under the mutex.
    int loads = 0;
    int releases = 0;
    std::vector<std::vector<BatchEntry>> batches;
    std::vector<std::string> prepared;        // prompts in the order they were prepared
    std::vector<std::uint32_t> token_limits;  // the limit of each prepare
    std::vector<std::pair<std::uint32_t, SamplingSettings>> resets;

    void add_reply(const std::string& name, ScriptedReply reply) {
        std::lock_guard lock(mutex);
        reply_names.push_back(name);
        replies.push_back(std::move(reply));
    }
    // Called under the mutex from sample_token. Each call appends a new entry, even for a repeated
    // piece. With '.' at 1000, the first piece sampled gets 1001.
    TokenId piece_token(const std::string& piece) {
        pieces.push_back(piece);
        return kFirstPieceToken + static_cast<TokenId>(pieces.size() - 1);
    }
};

// Each slot keeps a cursor into the reply named by its first prompt token. Decode, sampling and
// text calls follow that cursor and record what the scheduler asked for.
class ScriptedBackend final : public InferenceBackend {
    template <class F>
    auto locked(F f) const -> decltype(f()) {
        std::lock_guard lock(script_->mutex);
        return f();
    }

public:
    // Each construction counts as one load and sizes the cursors to the slot count at that moment,
    // so a change to script->slots takes effect only at the next load.
    explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {
        std::lock_guard lock(script_->mutex);
        ++script_->loads;
        slots_.resize(script_->slots);
    }
    // Destruction counts as one release, so tests can see when the scheduler drops an idle or
    // stopped model.
    ~ScriptedBackend() override {
        std::lock_guard lock(script_->mutex);
        ++script_->releases;
    }

    std::uint32_t slot_count() const override { return locked([&] { return script_->slots; }); }
    std::uint32_t slot_context_size() const override { return locked([&] { return script_->context; }); }
    std::uint32_t batch_capacity() const override { return locked([&] { return script_->batch_capacity; }); }

    // A prompt "name" or "name#N": N tokens (default 1), the first naming
    // the reply.
    Result<std::vector<TokenId>> prepare_prompt(const JobContent& content, std::uint32_t limit) override {
        // The prompt and the limit the scheduler passes are recorded before any check, so tests
        // can read the limit even when the prompt is refused.
        std::lock_guard lock(script_->mutex);
        std::string text = std::get<std::string>(content);
        script_->prepared.push_back(text);
        script_->token_limits.push_back(limit);
        // An empty prompt gives no tokens, which the scheduler answers with 400 "The prompt is
        // empty.".
        if (text.empty()) return std::vector<TokenId>{};
        std::size_t count = 1;
        if (auto hash = text.find('#'); hash != std::string::npos) {
            // For example, 'long#4080' gives 4080 tokens for the reply named 'long'.
            count = std::stoul(text.substr(hash + 1));
            text.resize(hash);
        }
        // Prompts over the scheduler's limit fail here with the token count in the message; the
        // scheduler passes this text on with status 400.
        if (count > limit) return fail("too long: " + std::to_string(count));
        auto named = std::ranges::find(script_->reply_names, text);
        EXPECT_NE(named, script_->reply_names.end()) << text;
        std::vector<TokenId> tokens(count, kFillerPromptToken);
        // The first token carries the reply's index: 100 for the first reply added, 101 for the
        // second.
        tokens[0] = kFirstReplyToken + static_cast<TokenId>(named - script_->reply_names.begin());
        return tokens;
    }

    // Fails before recording anything when reset_failure is set. Otherwise it records the slot and
    // its sampling settings and rewinds that slot's cursor to the start.
    Result<void> reset_slot(std::uint32_t slot, const SamplingSettings& sampling) override {
        std::lock_guard lock(script_->mutex);
        if (script_->reset_failure) return fail(*script_->reset_failure);
        script_->resets.emplace_back(slot, sampling);
        slots_.at(slot) = SlotCursor{};
        return {};
    }

    // The delay comes before the lock, so tests can read and change the script while a decode
    // sleeps.
    Result<void> decode_batch(std::span<const BatchEntry> entries) override {
        std::this_thread::sleep_for(script_->decode_delay);
        std::lock_guard lock(script_->mutex);
        if (script_->decode_failure) return fail(*script_->decode_failure);
        // Keeps this batch so sample_token can check that the row it samples belongs to that slot
        // and asked for logits.
        last_batch_.assign(entries.begin(), entries.end());
        script_->batches.push_back(last_batch_);
        for (const BatchEntry& e : entries) {
            // No entry may have a position past the slot's context size.
            EXPECT_LE(e.position, static_cast<std::int32_t>(script_->context));
            // Position 0 holds the prompt's first token, which names the reply, so the slot's
            // cursor now points at that reply.
            if (e.position == 0) slots_.at(e.slot).reply = e.token - kFirstReplyToken;
        }
        return {};
    }

    // Returns the scripted pieces one by one and then the end token or the '.' token. The checks
    // tie each sample to a row of the last decode.
    Result<TokenId> sample_token(std::uint32_t slot, std::int32_t row) override {
        std::lock_guard lock(script_->mutex);
        EXPECT_LT(row, static_cast<std::int32_t>(last_batch_.size()));
        EXPECT_EQ(last_batch_.at(row).slot, slot);
        EXPECT_TRUE(last_batch_.at(row).logits);
        SlotCursor& cursor = slots_.at(slot);
        const ScriptedReply& reply = script_->replies.at(cursor.reply);
        if (cursor.next < reply.pieces.size()) {
            return script_->piece_token(reply.pieces[cursor.next++]);
        }
        // kFirstPieceToken is the '.' at index 0 of pieces.
        return reply.ends ? kEndToken : kFirstPieceToken;
    }

    bool is_end_of_generation(TokenId token) const override { return token == kEndToken; }

    // Maps an id back to its text. The script's failing_piece makes this call fail, and the
    // scheduler must end only that job.
    Result<std::string> token_piece(TokenId token) const override {
        std::string piece = locked([&] { return script_->pieces.at(token - kFirstPieceToken); });
        if (piece == locked([&] { return script_->failing_piece; })) return fail("no text for " + piece);
        return piece;
    }

    // Stop strings taken from the model, applied to every job together with the job's own.
    std::vector<std::string> extra_stop_strings() const override {
        return locked([&] { return script_->extra_stops; });
    }

private:
    // reply indexes Script::replies, and next is the next piece to sample from it.
    struct SlotCursor {
        std::size_t reply = 0;
        std::size_t next = 0;
    };

    std::shared_ptr<Script> script_;
    std::vector<SlotCursor> slots_;
    std::vector<BatchEntry> last_batch_;
};

// Everything one reply channel delivered: the text pieces in order and the one final event.
struct Outcome {
    std::vector<std::string> tokens;
    std::optional<ReplyDone> done;
    std::optional<ReplyError> error;

    std::string text() const {
        std::string all;
        for (const auto& t : tokens) all += t;
        return all;
    }
};

// Every event of one reply channel until it closes; exactly one Done or
// Error must come last.
Outcome collect(ReplyReceiver& receiver) {
    Outcome outcome;
    // One deadline covers the whole reply, so a scheduler that stops sending fails the test after
    // 60 s instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto wait = receiver.wait_until(deadline);
        if (wait == ReplyReceiver::Wait::closed) break;
        if (wait == ReplyReceiver::Wait::timed_out) {
            ADD_FAILURE() << "no reply in time";
            break;
        }
        ReplyEvent event = std::move(*receiver.try_recv());
        // Checked before storing, so a second final event, or a token after one, is caught.
        EXPECT_FALSE(outcome.done || outcome.error) << "an event after the last one";
        if (auto* token = std::get_if<ReplyToken>(&event)) {
            // A token event must never carry empty text.
            EXPECT_FALSE(token->text.empty());
            outcome.tokens.push_back(token->text);
        } else if (auto* done = std::get_if<ReplyDone>(&event)) {
            outcome.done = *done;
        } else {
            outcome.error = std::get<ReplyError>(event);
        }
    }
    EXPECT_TRUE(outcome.done || outcome.error) << "the channel closed without an outcome";
    return outcome;
}

// Each reply ends with this error.
void expect_errors(std::initializer_list<ReplyReceiver*> replies, const std::string& message, std::uint16_t status) {
    // Each reply is drained fully, in the order given, before the next one is checked.
    for (ReplyReceiver* reply : replies) {
        Outcome outcome = collect(*reply);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->message, message);
        EXPECT_EQ(outcome.error->status, status);
    }
}

// Owns one scheduler thread with its job channel, a RuntimeShared with a waiting line of 64 and 2
// slots, and a loader built on the script. stop raises stopping and joins, and the destructor
// calls stop.
class SchedulerRun {
public:
    // idle_secs is passed to run_scheduler unchanged; only IdleModelIsDroppedAndLoadedAgain sets
    // it, to 1.
    explicit SchedulerRun(std::shared_ptr<Script> script, std::uint64_t idle_secs = 0)
        : script_(std::move(script)), shared_(std::make_shared<RuntimeShared>(64, 2)), idle_secs_(idle_secs) {
        // The receiver waits in an optional until start moves it into the thread, while sender_
        // stays here for later submits.
        auto [sender, receiver] = new_job_channel();
        sender_ = std::move(sender);
        receiver_.emplace(std::move(receiver));
    }
    ~SchedulerRun() { stop(); }

    // Jobs submitted before `start` are all in the channel at the first cycle.
    ReplyReceiver submit(std::string prompt, std::optional<std::uint32_t> max_tokens = std::nullopt,
                         std::vector<std::string> stop = {}, SamplingSettings sampling = {}) {
        // Each job takes an admission place first, as the router does, so active counts it until
        // the scheduler drops the job.
        auto unit = try_admit(shared_);
        EXPECT_TRUE(unit.has_value());
        auto [reply, receiver] = new_reply_channel();
        EXPECT_TRUE(sender_->try_send(
            GenerationJob{std::move(prompt), std::move(stop), max_tokens, std::move(reply), std::move(*unit), sampling}));
        return std::move(receiver);
    }

    // The loader runs each time the scheduler needs a model. It checks load_failure on every call,
    // so clearing it lets the next job load.
    void start() {
        ModelLoader loader(ModelLoadSettings{}, [script = script_](const ModelLoadSettings&)
                                                    -> Result<std::unique_ptr<InferenceBackend>> {
            {
                std::lock_guard lock(script->mutex);
                if (script->load_failure) return fail(*script->load_failure);
            }
            return std::make_unique<ScriptedBackend>(script);
        });
        // The scheduler thread takes the receiver, idle time, shared state and loader.
        thread_ = std::thread(run_scheduler, std::move(*receiver_), idle_secs_, shared_, std::move(loader));
    }

    // sender_ stays open, so the scheduler has to notice stopping itself rather than see the
    // channel close.
    void stop() {
        if (!thread_.joinable()) return;
        shared_->stopping.store(true);
        thread_.join();
    }

    RuntimeShared& shared() { return *shared_; }

private:
    std::shared_ptr<Script> script_;
    std::shared_ptr<RuntimeShared> shared_;
    std::uint64_t idle_secs_;
    std::optional<JobSender> sender_;
    std::optional<JobReceiver> receiver_;
    std::thread thread_;
};

// The prompt 'hello#3' gives 3 tokens. The two pieces followed by the end token give 2 completion
// tokens and finish stop. The counters, the slot list and the one reset carrying the job's seed
// and top_k are checked afterwards.
TEST(Scheduler, GeneratesUntilTheEndToken) {
    auto script = std::make_shared<Script>();
    script->add_reply("hello", {{"Hel", "lo"}});
    SchedulerRun run(script);
    run.start();
    auto reply = run.submit("hello#3", std::nullopt, {}, SamplingSettings{0.5f, 0.8f, 7, 42});
    Outcome outcome = collect(reply);

    EXPECT_EQ(outcome.tokens, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.done->finish, FinishReason::stop);
    EXPECT_EQ(outcome.done->prompt_tokens, 3u);
    EXPECT_EQ(outcome.done->completion_tokens, 2u);
    // active falls only when the scheduler drops the job, which may come after the Done event, so
    // the test polls.
    EXPECT_TRUE(eventually([&] { return run.shared().active.load() == 0; }));
    EXPECT_EQ(run.shared().served.load(), 1u);
    EXPECT_EQ(run.shared().tokens_generated.load(), 2u);
    EXPECT_EQ(run.shared().state_name(), "ok");
    EXPECT_TRUE(eventually([&] { return run.shared().processing.load() == 0; }));
    for (const SlotStatus& s : run.shared().slot_list()) EXPECT_FALSE(s.busy);

    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->resets.size(), 1u);
    EXPECT_EQ(script->resets[0].second.seed, 42u);
    EXPECT_EQ(script->resets[0].second.top_k, 7);
}

TEST(Scheduler, StopStringsAndSplitCharacters) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::vector<std::string> stop;
        std::vector<std::string> tokens;
        FinishReason finish;
    };
    // Text that could begin a stop string is held back until the next piece settles it: 'E','x'
    // goes out as 'Ex', and 'a<e' sends 'a' and then '<e' at the end, because '<e' begins '<eos>'.
    // A UTF-8 character split over pieces is held until it is whole, and a cut or invalid byte
    // goes out as the replacement character.
    const Case cases[] = {
        {"stop string over three tokens", {{"E", "N", "D"}}, {"END"}, {}, FinishReason::stop},
        {"false start released with the next token", {{"E", "x"}}, {"END"}, {"Ex"}, FinishReason::stop},
        {"text before a stop string", {{"ok E", "ND more"}}, {"END"}, {"ok "}, FinishReason::stop},
        {"the model's own stop string", {{"a", "<e", "os>", "b"}}, {}, {"a"}, FinishReason::stop},
        {"a default stop string", {{"hi<|im_", "end|>"}}, {}, {"hi"}, FinishReason::stop},
        {"held text released at the end", {{"a<e"}}, {}, {"a", "<e"}, FinishReason::stop},
        {"euro sign over two tokens", {{"\xE2\x82", "\xAC!"}}, {}, {"\xE2\x82\xAC!"}, FinishReason::stop},
        {"a cut character at the end", {{"a", "\xE2\x82"}}, {}, {"a", "\xEF\xBF\xBD"}, FinishReason::stop},
        {"an invalid byte goes out at once", {{"a\xFF"}}, {}, {"a\xEF\xBF\xBD"}, FinishReason::stop},
        {"budget used up", {{"x", "y", "z"}, false}, {}, {"x", "y"}, FinishReason::length},
    };
    auto script = std::make_shared<Script>();
    // A model stop string, applied together with each job's own.
    script->extra_stops = {"<eos>"};
    for (std::size_t i = 0; i < std::size(cases); ++i) script->add_reply("r" + std::to_string(i), cases[i].reply);
    SchedulerRun run(script);
    run.start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A stop case gets 2 + 8 = 10 tokens, room for every scripted piece; the length case gets
        // 2, so 'x','y','z' without an end stops after 'y'.
        auto reply = run.submit("r" + std::to_string(i), 2 + (cases[i].finish == FinishReason::stop ? 8 : 0),
                                cases[i].stop);
        Outcome outcome = collect(reply);
        EXPECT_EQ(outcome.tokens, cases[i].tokens);
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.done->finish, cases[i].finish);
    }
}

// The limit given to prepare_prompt is 4096 minus a reserve equal to max_tokens, at least 16 and
// at most half the context: 1 gives 4080, 20 gives 4076 and 30000 gives 2048. Generation runs
// until max_tokens or one token short of the context, as 4096 - 2048 - 1 = 2047 and 4096 - 4080 -
// 1 = 15.
TEST(Scheduler, PromptLimitsAndTokenBudgets) {
    struct Case {
        std::string prompt;
        std::optional<std::uint32_t> max_tokens;
        std::uint32_t limit;            // what prepare_prompt is allowed
        std::optional<std::uint32_t> generated;  // none: refused with 400
    };
    // A slot context of 4096 tokens.
    const Case cases[] = {
        {"long#4080", 1, 4080, 1},          // reserve 16, one token
        {"long#4081", 1, 4080, std::nullopt},
        {"long#2049", 30000, 2048, std::nullopt},  // reserve of half the context
        {"long#2048", 30000, 2048, 2047},   // the rest of the context
        {"long#4080", std::nullopt, 4080, 15},
        {"long#4081", std::nullopt, 4080, std::nullopt},
        {"long#10", 20, 4076, 20},
    };
    auto script = std::make_shared<Script>();
    // An endless reply with no pieces, so every job that starts ends by length and every token is
    // '.'.
    script->add_reply("long", {{}, false});
    SchedulerRun run(script);
    run.start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.prompt + " max " + (c.max_tokens ? std::to_string(*c.max_tokens) : "none"));
        auto reply = run.submit(c.prompt, c.max_tokens);
        Outcome outcome = collect(reply);
        {
            std::lock_guard lock(script->mutex);
            EXPECT_EQ(script->token_limits.back(), c.limit);
        }
        if (c.generated) {
            ASSERT_TRUE(outcome.done);
            EXPECT_EQ(outcome.done->completion_tokens, *c.generated);
            EXPECT_EQ(outcome.done->finish, FinishReason::length);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->status, 400);
            // The message carries the token count, the part of the prompt after 'long#'.
            EXPECT_EQ(outcome.error->message, "too long: " + c.prompt.substr(5));
        }
    }
    auto empty = run.submit("");
    Outcome outcome = collect(empty);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message, "The prompt is empty.");
    EXPECT_EQ(outcome.error->status, 400);
    EXPECT_TRUE(eventually([&] { return run.shared().active.load() == 0; }));
    // Four of the seven cases generate; refused prompts and the empty one do not count as served.
    EXPECT_EQ(run.shared().served.load(), 4u);
}

// Both jobs are queued before start, so the first cycle sees both. A batch capacity of 8 is filled
// with slot 0's work first and then a chunk of slot 1's prompt; '*' marks entries that ask for
// logits.
TEST(Scheduler, GenerationTokensFirstThenPromptChunks) {
    auto script = std::make_shared<Script>();
    script->batch_capacity = 8;
    script->add_reply("short", {{"a", "b", "c", "d", "e"}});
    script->add_reply("long", {{"z"}});
    SchedulerRun run(script);
    auto first = run.submit("short#3");
    auto second = run.submit("long#20");
    run.start();
    collect(first);
    collect(second);

    std::lock_guard lock(script->mutex);
    ASSERT_GE(script->batches.size(), 4u);
    auto describe = [](const std::vector<BatchEntry>& batch) {
        std::string text;
        for (const BatchEntry& e : batch) {
            text += std::to_string(e.slot) + ":" + std::to_string(e.position) + (e.logits ? "*" : "") + " ";
        }
        return text;
    };
    // 20 prompt tokens of slot 1 over four cycles, behind slot 0's tokens.
    EXPECT_EQ(describe(script->batches[0]), "0:0 0:1 0:2* 1:0 1:1 1:2 1:3 1:4 ");
    EXPECT_EQ(describe(script->batches[1]), "0:3* 1:5 1:6 1:7 1:8 1:9 1:10 1:11 ");
    EXPECT_EQ(describe(script->batches[2]), "0:4* 1:12 1:13 1:14 1:15 1:16 1:17 1:18 ");
    // Slot 1's last prompt token, the 20th, comes in the fourth batch with logits. From then on
    // both slots decode one token per cycle.
    EXPECT_EQ(describe(script->batches[3]), "0:5* 1:19* ");
    EXPECT_EQ(describe(script->batches[4]), "0:6* 1:20* ");
}

// Twenty jobs on eight slots, all queued before start. Prompts must be prepared in the order they
// were sent, even though slots free up out of order, and no slot index may go past 7.
TEST(Scheduler, WaitingJobsTakeFreedSlotsInArrivalOrder) {
    auto script = std::make_shared<Script>();
    script->slots = 8;
    std::vector<ReplyReceiver> replies;
    SchedulerRun run(script);
    for (int i = 0; i < 20; ++i) {
        std::string name = "job" + std::to_string(i);
        // Earlier jobs run longer, so slots free up out of order.
        script->add_reply(name, {std::vector<std::string>(static_cast<std::size_t>(20 - i), "x")});
        replies.push_back(run.submit(name));
    }
    run.start();
    for (auto& reply : replies) EXPECT_TRUE(collect(reply).done);

    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->prepared.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(script->prepared[i], "job" + std::to_string(i));
    std::size_t most_slots = 0;
    for (const auto& batch : script->batches) {
        std::set<std::uint32_t> slots;
        for (const BatchEntry& e : batch) slots.insert(e.slot);
        most_slots = std::max(most_slots, slots.size());
        // The highest slot index in this batch must stay within 0 to 7.
        EXPECT_LE(*slots.rbegin(), 7u);
    }
    EXPECT_EQ(most_slots, 8u);
    EXPECT_EQ(script->batches[0].size(), 8u);  // eight prompts start together
}

// With one slot and two endless jobs, the first runs and the second waits. Dropping a
// ReplyReceiver must let the scheduler drop its job and free the place, whether that job was
// waiting or running.
TEST(Scheduler, AHandlerThatGoesAwayFreesItsPlace) {
    auto script = std::make_shared<Script>();
    script->slots = 1;
    // Slows each cycle so processing can be seen at 1 before anything ends.
    script->decode_delay = 2ms;
    script->add_reply("endless", {{}, false});
    SchedulerRun run(script);
    run.start();
    std::optional<ReplyReceiver> running(run.submit("endless"));
    std::optional<ReplyReceiver> waiting(run.submit("endless"));
    ASSERT_TRUE(eventually([&] { return run.shared().processing.load() == 1; }));
    EXPECT_EQ(run.shared().active.load(), 2u);

    waiting.reset();
    EXPECT_TRUE(eventually([&] { return run.shared().active.load() == 1; }));
    running.reset();
    EXPECT_TRUE(eventually([&] { return run.shared().active.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return run.shared().processing.load() == 0; }));
    // Jobs whose handler went away do not count as served.
    EXPECT_EQ(run.shared().served.load(), 0u);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->prepared.size(), 1u);  // the waiting job never started
}

// Both jobs are queued before a load that fails. Each gets 503 with the load error, and the state
// shows error with its text. A later job loads again and picks up the script's new slot count.
TEST(Scheduler, LoadFailureAnswersEveryWaitingJobAndTheNextJobLoadsAgain) {
    auto script = std::make_shared<Script>();
    script->load_failure = "the file is broken";
    script->add_reply("hi", {{"hi"}});
    SchedulerRun run(script);
    auto first = run.submit("hi");
    auto second = run.submit("hi");
    run.start();
    expect_errors({&first, &second}, "The model could not load: the file is broken", 503);
    EXPECT_EQ(run.shared().state_name(), "error");
    EXPECT_EQ(run.shared().reported_error(), "the file is broken");

    {
        std::lock_guard lock(script->mutex);
        script->load_failure.reset();
        // Read at the next load, so the slots and capacity counters change with it.
        script->slots = 3;
    }
    auto third = run.submit("hi");
    EXPECT_EQ(collect(third).text(), "hi");
    EXPECT_EQ(run.shared().state_name(), "ok");
    EXPECT_EQ(run.shared().error_text(), std::nullopt);
    EXPECT_EQ(run.shared().slots.load(), 3u);
    EXPECT_EQ(run.shared().capacity.load(), 67u);  // the configured waiting line + 3
    EXPECT_EQ(run.shared().slot_list().size(), 3u);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->loads, 1);  // the failed load made no backend
}

// A failing decode ends both running jobs with 500 but leaves the state ok. Once the failure is
// cleared, the next job is served.
TEST(Scheduler, DecodeFailureEndsRunningJobsButKeepsTheModel) {
    auto script = std::make_shared<Script>();
    script->decode_failure = "Decode Error 1: NoKvCacheSlot";
    script->add_reply("hi", {{"hi"}});
    SchedulerRun run(script);
    auto first = run.submit("hi");
    auto second = run.submit("hi");
    run.start();
    expect_errors({&first, &second}, "The model stopped: Decode Error 1: NoKvCacheSlot", 500);
    EXPECT_EQ(run.shared().state_name(), "ok");
    EXPECT_TRUE(eventually([&] { return run.shared().processing.load() == 0 && run.shared().active.load() == 0; }));
    {
        std::lock_guard lock(script->mutex);
        script->decode_failure.reset();
    }
    auto third = run.submit("hi");
    EXPECT_EQ(collect(third).text(), "hi");
}

// The two jobs run side by side. The bad one fails at its second piece after 'x' went out, and the
// good one still finishes. A failing slot reset then refuses one job alone, and the job after it
// succeeds.
TEST(Scheduler, AModelFaultInOneJobEndsThatJobAlone) {
    auto script = std::make_shared<Script>();
    script->failing_piece = "!";
    // '!' is the failing piece, so 'y' is never reached.
    script->add_reply("bad", {{"x", "!", "y"}});
    script->add_reply("good", {{"o", "k"}});
    SchedulerRun run(script);
    auto bad = run.submit("bad");
    auto good = run.submit("good");
    run.start();
    Outcome failed = collect(bad);
    EXPECT_EQ(failed.text(), "x");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message, "The model stopped: no text for !");
    EXPECT_EQ(failed.error->status, 500);
    EXPECT_EQ(collect(good).text(), "ok");

    {
        std::lock_guard lock(script->mutex);
        // reset_slot is called once per job, as the single reset in the first test shows, so this
        // refuses just the next job.
        script->reset_failure = "no sampler";
    }
    auto refused = run.submit("good");
    expect_errors({&refused}, "The model stopped: no sampler", 500);
    {
        std::lock_guard lock(script->mutex);
        script->reset_failure.reset();
    }
    auto again = run.submit("good");
    EXPECT_EQ(collect(again).text(), "ok");
    EXPECT_EQ(run.shared().state_name(), "ok");
    EXPECT_TRUE(eventually([&] { return run.shared().processing.load() == 0 && run.shared().active.load() == 0; }));
}

// With an idle time of 1 second, the model is released after the job ends. The slot list empties
// while slots keeps the last count of 2, and the next job loads a new backend.
TEST(Scheduler, IdleModelIsDroppedAndLoadedAgain) {
    auto script = std::make_shared<Script>();
    script->add_reply("hi", {{"hi"}});
    SchedulerRun run(script, /*idle_secs=*/1);
    run.start();
    auto first = run.submit("hi");
    EXPECT_EQ(collect(first).text(), "hi");
    // Polls because the release happens on the scheduler thread, about a second after the reply.
    ASSERT_TRUE(eventually([&] { return run.shared().state_name() == "idle"; }));
    EXPECT_TRUE(run.shared().slot_list().empty());
    EXPECT_EQ(run.shared().slots.load(), 2u);
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->releases, 1);
    }
    auto second = run.submit("hi");
    EXPECT_EQ(collect(second).text(), "hi");
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->loads, 2);
}

// stop raises stopping while one job runs and one waits. Both must get 503, the backend is
// released once, and the state returns to idle.
TEST(Scheduler, StopAnswersRunningAndWaitingJobs) {
    auto script = std::make_shared<Script>();
    script->slots = 1;
    script->decode_delay = 2ms;
    script->add_reply("endless", {{}, false});
    SchedulerRun run(script);
    run.start();
    auto running = run.submit("endless");
    auto waiting = run.submit("endless");
    ASSERT_TRUE(eventually([&] { return run.shared().processing.load() == 1; }));
    run.stop();
    expect_errors({&running, &waiting}, "The local server stopped.", 503);
    EXPECT_EQ(run.shared().state_name(), "idle");
    EXPECT_EQ(run.shared().active.load(), 0u);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->releases, 1);
}

}  // namespace
}  // namespace norl
