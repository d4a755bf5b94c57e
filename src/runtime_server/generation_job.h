#pragma once
// What a completion handler hands the scheduler, and what comes back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime_server/channel.h"
#include "runtime_server/runtime_shared.h"

namespace norl {

// One message of a chat job; role is "system", "user" or "assistant".
struct ChatMessage {
    std::string role;
    std::string content;

    bool operator==(const ChatMessage&) const = default;
};

// Chat messages (chat endpoint) or one prompt text (text endpoint).
using JobContent = std::variant<std::vector<ChatMessage>, std::string>;

struct SamplingSettings {
    float temperature = 0.7f;
    float top_p = 0.9f;
    std::int32_t top_k = 40;
    std::uint32_t seed = 0;  // 0: the sampler seeds itself from the clock
};

enum class FinishReason { stop, length };

// The next piece of generated text; never empty.
struct ReplyToken {
    std::string text;
};
// The job ended normally; the last event of the job.
struct ReplyDone {
    FinishReason finish = FinishReason::stop;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};
// The job failed; the last event of the job.
struct ReplyError {
    std::string message;
    std::uint16_t status = 500;
};
using ReplyEvent = std::variant<ReplyToken, ReplyDone, ReplyError>;

using ReplySender = Sender<ReplyEvent>;
using ReplyReceiver = Receiver<ReplyEvent>;

// One request's reply channel: unbounded, so the scheduler never waits for a
// slow client.
inline std::pair<ReplySender, ReplyReceiver> new_reply_channel() {
    return make_channel<ReplyEvent>(kUnboundedChannel);
}

// Owned by the scheduler once received. Dropping it, however the job ends
// (also when it never reached the scheduler), releases its admission unit.
struct GenerationJob {
    JobContent content;
    std::vector<std::string> stop;
    std::optional<std::uint32_t> max_tokens;
    ReplySender reply;
    AdmissionUnit admission;
    SamplingSettings sampling;
};

using JobSender = Sender<GenerationJob>;
using JobReceiver = Receiver<GenerationJob>;

inline constexpr std::size_t kJobChannelCapacity = 4096;

inline std::pair<JobSender, JobReceiver> new_job_channel() {
    return make_channel<GenerationJob>(kJobChannelCapacity);
}

}  // namespace norl
