// The catalog's download plan on arbitrary bytes: the plan reader, the
// choice of the pinned GGUF file and the pinned download made of it, and the
// wait a busy answer's body (or Retry-After) asks for. Each must accept or
// refuse, never crash or hang, and what it gives must hold what the download
// relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ascii.h"
#include "core/digest.h"
#include "download/catalog_plan.h"
#include "download/catalog_service.h"
#include "net/redirect_policy.h"
#include "net/url.h"

namespace {

using namespace std::chrono_literals;

void check(bool holds) {
    if (!holds) std::abort();
}

void check_artifact(const norl::CatalogArtifact& artifact) {
    check(artifact.ready == (artifact.readiness == norl::Readiness::ready));
    bool any_url = false;
    for (const norl::CatalogFile& file : artifact.files) {
        check(!file.path.empty());
        check(!file.sha256 || file.sha256->size() == 64);
        any_url = any_url || file.download_url.has_value();
    }
    check(!artifact.ready || any_url);
    // The pinned file is a GGUF file of the plan, and none ranks before it.
    bool any_gguf = false;
    for (const norl::CatalogFile& file : artifact.files) {
        if (!norl::equals_ignoring_ascii_case(file.format, "gguf")) continue;
        any_gguf = true;
        check(artifact.chosen && !(norl::quant_rank(file) < norl::quant_rank(*artifact.chosen)));
    }
    check(artifact.chosen.has_value() == any_gguf);
    check(!artifact.chosen || norl::equals_ignoring_ascii_case(artifact.chosen->format, "gguf"));
}

// A pinned download is whole, checked and fetched only from a safe URL that
// carries no user or password.
void check_pinned(const norl::PinnedDownload& pinned) {
    check(pinned.bytes_total > 0);
    check(!pinned.file_name.empty());
    check(pinned.program_id == "fuzz" && pinned.name == "fuzz");
    check(norl::is_sha256_hex_any_case(pinned.expected_sha256));
    auto url = norl::parse_url(pinned.url);
    check(url && !url->has_user_info && norl::is_allowed_redirect_target(pinned.url));
    check(!pinned.handoff && !pinned.new_version && !pinned.scan_flagged);
}

void check_wait(std::optional<std::chrono::milliseconds> wait, int attempt) {
    if (!wait) return;
    constexpr std::chrono::milliseconds kBase[] = {2s, 5s, 10s};
    check(*wait >= kBase[attempt] && *wait <= 30s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto artifact = norl::read_catalog_artifact(text)) {
        check_artifact(*artifact);
        if (auto pinned = norl::pinned_gguf_download("fuzz", std::move(*artifact))) check_pinned(*pinned);
    }
    const int attempt = static_cast<int>(size % 3);
    check_wait(norl::plan_retry_wait(attempt, 503, std::nullopt, text), attempt);
    check_wait(norl::plan_retry_wait(attempt, 429, text, "{}"), attempt);
    return 0;
}
