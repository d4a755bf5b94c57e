#pragma once
// The largest size at which each stored file is read. A larger file is
// refused unread, like a damaged one, so that a file grown by accident or on
// purpose cannot take the memory and time of every reader. Each figure is
// far above what the file holds in real use.
#include <cstddef>

namespace norl {

inline constexpr std::size_t kMaxClientsFileBytes = 32768;           // norl-mcp.json: a few dozen clients
inline constexpr std::size_t kMaxTakeoverMarkerBytes = 1u << 20;     // mcp-takeover.json
inline constexpr std::size_t kMaxPrefsFileBytes = 1u << 20;          // prefs.json and its prefs.json.bad
inline constexpr std::size_t kMaxRuntimeSettingsBytes = 1u << 20;    // runtime-server.json
inline constexpr std::size_t kMaxLibraryFileBytes = 64u << 20;       // library.json: model rows, saved answers
inline constexpr std::size_t kMaxJobsFileBytes = 64u << 20;          // downloads.json
inline constexpr std::size_t kMaxCacheFileBytes = 1u << 20;          // backend-choice.json, disk-speed.json
inline constexpr std::size_t kMaxLedgerControlBytes = 1u << 20;      // route-ledger-control.json
inline constexpr std::size_t kMaxStoreRecordBytes = 64u << 20;      // shared-store manifests and refs

}  // namespace norl
