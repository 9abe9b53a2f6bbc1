// Small builders, engine replay and chain summaries shared by the core tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"

namespace test_support {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

inline ColVec_t vec(std::initializer_list<fp_t> vals) {
    ColVec_t out(static_cast<Eigen::Index>(vals.size()));
    Eigen::Index i = 0;
    for (fp_t v : vals) {
        out(i++) = v;
    }
    return out;
}

// [[a, b], [c, d]]
inline Mat_t mat2(fp_t a, fp_t b, fp_t c, fp_t d) {
    Mat_t out(2, 2);
    out << a, b, c, d;
    return out;
}

// The engine's full state as text: equal texts mean equal states, position included.
inline std::string engine_text(const mcmc::rand_engine_t& engine) {
    std::ostringstream out;
    out << engine;
    return out.str();
}

// The first draws of a run's iteration: n normals, then one uniform, from a copy of the
// record's engine.
struct first_draws_t {
    ColVec_t rand_vec;
    fp_t z;
};

inline first_draws_t first_draws(const mcmc::algo_settings_t& settings, Eigen::Index n_vals) {
    mcmc::rand_engine_t engine = settings.rand_engine;
    first_draws_t draws{ColVec_t(n_vals), 0.0};
    stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), engine, draws.rand_vec);
    draws.z = stats::runif(engine);
    return draws;
}

// Integrated autocorrelation time by Geyer's initial positive sequence: sum the
// autocorrelations in adjacent pairs while each pair's sum stays positive. Lags stop at
// half the series, beyond which too few products are left to estimate them. A constant
// series counts as uncorrelated.
inline fp_t integrated_autocorr_time(const std::vector<fp_t>& series) {
    const std::size_t n = series.size();
    const fp_t mean = std::accumulate(series.begin(), series.end(), 0.0) / static_cast<fp_t>(n);
    auto autocov = [&](std::size_t lag) {
        fp_t sum = 0.0;
        for (std::size_t t = 0; t + lag < n; ++t) {
            sum += (series[t] - mean) * (series[t + lag] - mean);
        }
        return sum / static_cast<fp_t>(n);
    };
    const fp_t var0 = autocov(0);
    if (var0 == 0.0) {
        return 1.0;
    }
    fp_t tau = -1.0;
    for (std::size_t lag = 0; lag + 1 < n / 2; lag += 2) {
        const fp_t pair = (autocov(lag) + autocov(lag + 1)) / var0;
        if (pair <= 0.0) {
            break;
        }
        tau += 2.0 * pair;
    }
    return tau;
}

inline fp_t effective_sample_size(const std::vector<fp_t>& series) {
    return static_cast<fp_t>(series.size()) / integrated_autocorr_time(series);
}

}  // namespace test_support
