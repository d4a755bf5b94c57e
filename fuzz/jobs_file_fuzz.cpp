// downloads.json on arbitrary bytes: the reader accepts or refuses, never
// crashes or hangs, and a list it accepts is written so that reading the
// text back gives the same jobs and writing them again the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/jobs_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto jobs = norl::job_list_from_text(text);
    if (!jobs) return 0;
    const std::string written = norl::job_list_to_text(*jobs);
    auto again = norl::job_list_from_text(written);
    if (!again || *again != *jobs || norl::job_list_to_text(*again) != written) std::abort();
    return 0;
}
