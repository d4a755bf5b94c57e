/*
 * Decides which device runs a model. settled_device applies a fixed order: no GPU, then
 * QM_BACKEND, then the remembered entry for this computer and model size class. Only when it
 * answers none does measure_device benchmark both devices, choose one and record it. The settled
 * answer is available before the library is initialised; measuring needs the library handle.
 */
#include "engine/device_choice.h"

#include <cstdlib>

#include "core/ascii.h"
#include "core/utf8.h"
#include "engine/backend_benchmark.h"
#include "engine/backend_choice.h"

namespace norl {

std::optional<Device> backend_override(const char* value) {
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    // Surrounding spaces and case are ignored, so " GPU " selects the GPU; invalid UTF-8 or any
    // other name gives none, which means automatic.
    return enum_from_name<Device>(ascii_lower(trim_ascii_space(value)));
}

std::optional<Device> settled_device(bool gpu_present, const std::filesystem::path& model_path,
                                     const std::optional<std::filesystem::path>& data_dir) {
    if (!gpu_present) return Device::cpu;
    if (auto forced = backend_override(std::getenv("QM_BACKEND"))) return *forced;
    // With no data directory, nothing can be remembered, so the GPU is taken without measuring.
    if (!data_dir) return Device::gpu;
    auto remembered = read_backend_choice(*data_dir);
    // An entry that holds measurements but no choice falls through to none, so both devices are
    // measured again.
    if (auto it = remembered.find(backend_choice_key_for(model_path)); it != remembered.end() && it->second.choice) {
        return *it->second.choice;
    }
    return std::nullopt;
}

Device measure_device(const std::filesystem::path& model_path, const LlamaLibraryHandle& library,
                      const std::filesystem::path& data_dir) {
    auto gpu = benchmark_backend(library, model_path, Device::gpu);
    auto cpu = benchmark_backend(library, model_path, Device::cpu);
    // A failed benchmark becomes an absent measurement and its error is dropped.
    std::optional<Bench> gpu_bench = gpu ? std::optional(*gpu) : std::nullopt;
    std::optional<Bench> cpu_bench = cpu ? std::optional(*cpu) : std::nullopt;
    MeasuredChoice choice = choose_by_measurement(gpu_bench, cpu_bench);
    // The cache is advisory: a choice that cannot be stored is measured again next time.
    if (choice.store) {
        ignore_failure(
            write_backend_choice(data_dir, backend_choice_key_for(model_path), choice.device, gpu_bench, cpu_bench));
    }
    return choice.device;
}

}  // namespace norl
