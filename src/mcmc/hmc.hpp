// Placeholder: the hmc sampler is being written; this file is replaced by its implementation.
#pragma once

#include <stdexcept>

#include "mcmc/common.hpp"

namespace mcmc {

inline bool hmc(const ColVec_t&, gradient_log_kernel_t, Mat_t&, void*, algo_settings_t&) {
    throw std::logic_error("hmc: not built yet");
}

}  // namespace mcmc
