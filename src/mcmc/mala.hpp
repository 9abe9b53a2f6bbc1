// Placeholder: the mala sampler is being written; this file is replaced by its implementation.
#pragma once

#include <stdexcept>

#include "mcmc/common.hpp"

namespace mcmc {

inline bool mala(const ColVec_t&, gradient_log_kernel_t, Mat_t&, void*, algo_settings_t&) {
    throw std::logic_error("mala: not built yet");
}

}  // namespace mcmc
