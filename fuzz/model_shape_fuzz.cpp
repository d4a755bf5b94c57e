// The model shape reader on arbitrary bytes.
#include "engine/model_shape.h"
#include "fuzz_file.h"

// Runs the model shape reader on the fuzz bytes as an open file, aborting if an accepted shape's
// file size differs from the input's length or its expert bytes exceed it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norl::UniqueFd fd = fuzz_input_file(data, size);
    auto shape = norl::read_model_shape_of_open_file(fd.get());
    if (shape && (shape->file_size != size || shape->expert_bytes > size)) std::abort();
    return 0;
}
