#pragma once
// pull_model: the catalog's pinned GGUF file of one artifact, downloaded and
// checked by the download manager; called again with the same id it reports
// the job's progress.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "download/download_job.h"
#include "norl_mcp/tool_dispatch.h"

namespace norl {

// The first job of the artifact that is in progress (active, queued, or
// waiting for the network or disk space), or ready.
std::optional<Job> find_active_pull_job(const std::vector<Job>& jobs, std::string_view catalog_id);
std::optional<Job> find_ready_pull_job(const std::vector<Job>& jobs, std::string_view catalog_id);

// {job_id, state, bytes_done, bytes_total, sha256, model_id, ready, instruction}
Json pull_model_status(const Job& job);

boost::asio::awaitable<ToolOutcome> pull_model_tool(ToolCall call);

}  // namespace norl
