// The n-dimensional standard normal in C++ that the instruction-counting drivers sample: a target
// whose own cost is a small known part of a gradient's.
#pragma once

#include "mcmc/adaptive/adaptive_nuts.hpp"

namespace benchmark_targets {

struct iid_normal_t {
    mcmc::fp_t operator()(const mcmc::ColVec_t& x, mcmc::ColVec_t& grad) const {
        const mcmc::fp_t* a = x.data();
        mcmc::fp_t* g = grad.data();
        mcmc::fp_t total = 0.0;
        for (Eigen::Index i = 0, n = x.size(); i < n; ++i) {
            total += a[i] * a[i];
            g[i] = -a[i];
        }
        return -0.5 * total;
    }
};

}  // namespace benchmark_targets
