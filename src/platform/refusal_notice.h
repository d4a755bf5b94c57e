#pragma once
// A refused private folder or file reaches the user only as the caller's
// sentence ("Approve it in Norl first."), which cannot say what is wrong on
// disk. The guard therefore says on standard error which path it refused and
// why (owner, mode, links): one line, paths and numbers only. A setting that
// is refused is named the same way.
#include <filesystem>
#include <string_view>

namespace norl {

// Writes "Refused <path>: <why>" as one line. Each distinct line is written
// once per process: some files are re-read every 100 ms.
void say_refusal(const std::filesystem::path& path, std::string_view why);

// Writes the sentence as one line, once per process.
void say_once(std::string_view sentence);

}  // namespace norl
