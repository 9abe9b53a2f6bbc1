// Uniform and normal draws. Every draw builds a fresh standard-library distribution,
// so no value cached by a distribution ever leaks into a later draw.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

#include "misc/mcmc_options.hpp"

namespace stats {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::rand_engine_t;

namespace internal {

inline bool any_nan(fp_t x, fp_t y) { return std::isnan(x) || std::isnan(y); }

inline bool unif_sanity_check(fp_t a_par, fp_t b_par) { return !any_nan(a_par, b_par) && a_par < b_par; }

inline bool norm_sanity_check(fp_t mu_par, fp_t sigma_par) {
    return !any_nan(mu_par, sigma_par) && sigma_par >= 0.0;
}

inline fp_t runif_compute(fp_t a_par, fp_t b_par, rand_engine_t& engine, bool skip_sanity_check) {
    if (!skip_sanity_check && !unif_sanity_check(a_par, b_par)) {
        return std::numeric_limits<fp_t>::quiet_NaN();
    }
    // Moving the lower end up by one ulp makes the interval open on both sides.
    const fp_t a_par_adj = std::nextafter(a_par, b_par);
    std::uniform_real_distribution<fp_t> unif_dist(a_par_adj, b_par);
    return unif_dist(engine);
}

inline fp_t runif_type_check(fp_t a_par, fp_t b_par, rand_engine_t& engine) {
    return runif_compute(a_par, b_par, engine, false);
}

inline fp_t rnorm_compute(fp_t mu_par, fp_t sigma_par, rand_engine_t& engine) {
    if (!norm_sanity_check(mu_par, sigma_par)) {
        return std::numeric_limits<fp_t>::quiet_NaN();
    }
    std::normal_distribution<fp_t> norm_dist(0.0, 1.0);
    return norm_dist(engine) * sigma_par + mu_par;
}

inline fp_t rnorm_type_check(fp_t mu_par, fp_t sigma_par, rand_engine_t& engine) {
    return rnorm_compute(mu_par, sigma_par, engine);
}

}  // namespace internal

// Uniform on the open interval (a_par, b_par); NaN (engine untouched) for bad bounds.
inline fp_t runif(fp_t a_par, fp_t b_par, rand_engine_t& engine) {
    return internal::runif_type_check(a_par, b_par, engine);
}

// Uniform on (0, 1): never exactly 0 or 1.
inline fp_t runif(rand_engine_t& engine) { return runif(0.0, 1.0, engine); }

// Normal(mu_par, sigma_par^2); NaN (engine untouched) for a NaN argument or sigma_par < 0.
inline fp_t rnorm(fp_t mu_par, fp_t sigma_par, rand_engine_t& engine) {
    return internal::rnorm_type_check(mu_par, sigma_par, engine);
}

namespace internal {

// Fills entries 0 .. n_vals-1 in order; vec_out must already hold n_vals entries.
inline void rnorm_vec_inplace(size_t n_vals, rand_engine_t& engine, ColVec_t& vec_out) {
    for (size_t i = 0; i < n_vals; ++i) {
        vec_out(static_cast<Eigen::Index>(i)) = stats::rnorm(0.0, 1.0, engine);
    }
}

}  // namespace internal

}  // namespace stats
