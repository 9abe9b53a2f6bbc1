// Targets and chain summaries shared by the tests of the gradient-based samplers.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"

namespace sampler_support {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// N(mean, cov), log density up to a constant: -(x - mean)' Q (x - mean) / 2, Q = cov^-1.
struct gaussian_target_t {
    ColVec_t mean;
    Mat_t precision;

    gaussian_target_t(ColVec_t mean_inp, const Mat_t& cov) : mean(std::move(mean_inp)), precision(cov.inverse()) {}

    fp_t log_density(const ColVec_t& x) const {
        const ColVec_t centred = x - mean;
        return -0.5 * centred.dot(precision * centred);
    }

    ColVec_t gradient(const ColVec_t& x) const { return -(precision * (x - mean)); }

    mcmc::gradient_log_kernel_t kernel() const {
        return [this](const ColVec_t& x, ColVec_t* grad_out, void*) {
            if (grad_out) {
                *grad_out = gradient(x);
            }
            return log_density(x);
        };
    }
};

// One kernel call as the sampler made it.
struct kernel_call_t {
    ColVec_t point;
    bool with_gradient;
};

// Wraps a kernel and records every call in order.
struct recording_kernel_t {
    mcmc::gradient_log_kernel_t inner;
    std::vector<kernel_call_t> calls;

    mcmc::gradient_log_kernel_t kernel() {
        return [this](const ColVec_t& x, ColVec_t* grad_out, void* data) {
            calls.push_back({x, grad_out != nullptr});
            return inner(x, grad_out, data);
        };
    }

    size_t n_gradient_calls() const {
        size_t n = 0;
        for (const auto& call : calls) {
            n += call.with_gradient ? 1 : 0;
        }
        return n;
    }
};

// The mean of stat(row) over the rows of several chains, with its Monte Carlo standard
// error by non-overlapping batch means: with batches much longer than the
// autocorrelation time the batch means are nearly independent, so their spread divided
// by sqrt(number of batches) is the standard error, and it already carries the chains'
// autocorrelation (it equals sd / sqrt(ESS)).
struct estimate_t {
    fp_t value;
    fp_t std_error;
};

template <typename Stat>
estimate_t pooled_estimate(const std::vector<Mat_t>& chains, Stat stat, size_t n_batches_per_chain) {
    std::vector<fp_t> batch_means;
    for (const Mat_t& chain : chains) {
        const Eigen::Index batch_len = chain.rows() / static_cast<Eigen::Index>(n_batches_per_chain);
        for (size_t b = 0; b < n_batches_per_chain; ++b) {
            fp_t sum = 0.0;
            for (Eigen::Index i = 0; i < batch_len; ++i) {
                const ColVec_t row = chain.row(static_cast<Eigen::Index>(b) * batch_len + i).transpose();
                sum += stat(row);
            }
            batch_means.push_back(sum / static_cast<fp_t>(batch_len));
        }
    }
    const fp_t n_batches = static_cast<fp_t>(batch_means.size());
    fp_t grand_mean = 0.0;
    for (fp_t m : batch_means) {
        grand_mean += m;
    }
    grand_mean /= n_batches;
    fp_t sum_sq = 0.0;
    for (fp_t m : batch_means) {
        sum_sq += (m - grand_mean) * (m - grand_mean);
    }
    return {grand_mean, std::sqrt(sum_sq / (n_batches - 1.0) / n_batches)};
}

// Every chain is a matrix of draws (one per row) of a 2-D law with this mean and
// covariance. Checks the two means, two variances and the covariance, each within 4
// Monte Carlo standard errors (50 batches per chain); a correct sampler fails one of the
// five with probability about 3e-4.
inline void expect_mean_and_covariance(const std::vector<Mat_t>& chains, const ColVec_t& mean, const Mat_t& cov) {
    constexpr size_t n_batches_per_chain = 50;
    constexpr fp_t n_se = 4.0;
    for (Eigen::Index i = 0; i < 2; ++i) {
        const estimate_t est = pooled_estimate(chains, [&](const ColVec_t& x) { return x(i); }, n_batches_per_chain);
        EXPECT_NEAR(est.value, mean(i), n_se * est.std_error) << "mean of coordinate " << i;
    }
    for (Eigen::Index i = 0; i < 2; ++i) {
        for (Eigen::Index j = i; j < 2; ++j) {
            const estimate_t est = pooled_estimate(
                chains, [&](const ColVec_t& x) { return (x(i) - mean(i)) * (x(j) - mean(j)); },
                n_batches_per_chain);
            EXPECT_NEAR(est.value, cov(i, j), n_se * est.std_error) << "covariance entry (" << i << ", " << j << ")";
        }
    }
}

}  // namespace sampler_support
