// The gradient call of the gradient-based samplers.
#pragma once

#include <sstream>
#include <stdexcept>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {
namespace internal {

// Asks the kernel for the gradient at vals_inp into grad_obj (which holds vals_inp.size()
// entries); the log density it returns is discarded. A kernel may resize grad_obj, and a
// gradient of another length must not reach the matrix products unchecked.
template <typename Kernel>
inline void gradient_at(const Kernel& target_log_kernel, const ColVec_t& vals_inp, ColVec_t& grad_obj,
                        void* target_data) {
    target_log_kernel(vals_inp, &grad_obj, target_data);
    if (grad_obj.size() != vals_inp.size()) {
        std::ostringstream msg;
        msg << "the gradient must hold " << vals_inp.size() << " entries, one per coordinate; got "
            << grad_obj.size();
        throw std::invalid_argument(msg.str());
    }
}

}  // namespace internal
}  // namespace mcmc
