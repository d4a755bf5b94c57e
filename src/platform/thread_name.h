#pragma once
#include <string_view>

namespace norl {

// Names the calling thread for debuggers and `ps`; the system keeps at most
// 15 bytes of it.
void name_current_thread(std::string_view name);

}  // namespace norl
