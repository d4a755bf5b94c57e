#pragma once

namespace norl {

// `norl --qm-runtime`: the local inference child. Its configuration arrives
// on standard input; returns the exit code.
int run_runtime_server();

}  // namespace norl
