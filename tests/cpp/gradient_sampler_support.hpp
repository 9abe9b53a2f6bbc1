// Targets and chain summaries shared by the tests of the gradient-based samplers.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"
#include "test_support.hpp"

namespace sampler_support {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// N(mean, cov), log density up to a constant: -(x - mean)' Q (x - mean) / 2, Q = cov^-1.
struct gaussian_target_t {
    ColVec_t mean;
    Mat_t precision;

    gaussian_target_t(ColVec_t mean_inp, const Mat_t& cov) : mean(std::move(mean_inp)), precision(cov.inverse()) {}

    // Takes Q as given, so that tests computing with Q see the very same numbers.
    static gaussian_target_t from_precision(ColVec_t mean_inp, Mat_t precision_inp) {
        return gaussian_target_t(std::move(mean_inp), std::move(precision_inp), precision_given{});
    }

    fp_t log_density(const ColVec_t& x) const {
        const ColVec_t centred = x - mean;
        return -0.5 * centred.dot(precision * centred);
    }

    ColVec_t gradient(const ColVec_t& x) const { return -(precision * (x - mean)); }

    // Holds its own copy of the target, so it may outlive a temporary.
    mcmc::gradient_log_kernel_t kernel() const {
        return [target = *this](const ColVec_t& x, ColVec_t* grad_out, void*) {
            if (grad_out) {
                *grad_out = target.gradient(x);
            }
            return target.log_density(x);
        };
    }

  private:
    struct precision_given {};
    gaussian_target_t(ColVec_t mean_inp, Mat_t precision_inp, precision_given)
        : mean(std::move(mean_inp)), precision(std::move(precision_inp)) {}
};

// Log density b.x: its gradient is b everywhere.
inline mcmc::gradient_log_kernel_t linear_kernel(const ColVec_t& b) {
    return [b](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = b;
        }
        return b.dot(x);
    };
}

// One kernel call as the sampler made it.
struct kernel_call_t {
    ColVec_t point;
    bool with_gradient;
};
using call_log_t = std::vector<kernel_call_t>;

// The kernel inner, appending every call to *log (which must outlive it) before making it.
inline mcmc::gradient_log_kernel_t logging_kernel(mcmc::gradient_log_kernel_t inner, call_log_t* log) {
    return [inner = std::move(inner), log](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        log->push_back({x, grad_out != nullptr});
        return inner(x, grad_out, data);
    };
}

inline size_t n_gradient_calls(const call_log_t& calls) {
    size_t n = 0;
    for (const auto& call : calls) {
        n += call.with_gradient ? 1 : 0;
    }
    return n;
}

// Wraps a kernel and records every call in order.
struct recording_kernel_t {
    mcmc::gradient_log_kernel_t inner;
    call_log_t calls;

    mcmc::gradient_log_kernel_t kernel() { return logging_kernel(inner, &calls); }

    size_t n_gradient_calls() const { return sampler_support::n_gradient_calls(calls); }
};

// A target given by its log density and gradient; it keeps the points where gradients
// were asked, in order, and counts the calls without one.
struct function_target_t {
    std::function<fp_t(const ColVec_t&)> log_density;
    std::function<ColVec_t(const ColVec_t&)> gradient;
    std::vector<ColVec_t> grad_points;
    size_t n_plain_calls = 0;

    size_t n_grad_calls() const { return grad_points.size(); }

    mcmc::gradient_log_kernel_t kernel() {
        return [this](const ColVec_t& x, ColVec_t* grad_out, void*) {
            if (grad_out) {
                grad_points.push_back(x);
                *grad_out = gradient(x);
            } else {
                ++n_plain_calls;
            }
            return log_density(x);
        };
    }
};

inline function_target_t function_target(const gaussian_target_t& gaussian) {
    return {[gaussian](const ColVec_t& x) { return gaussian.log_density(x); },
            [gaussian](const ColVec_t& x) -> ColVec_t { return gaussian.gradient(x); }};
}

// Log density 0 except where `outside` holds; gradient 0 everywhere.
inline function_target_t flat_target(std::function<bool(const ColVec_t&)> outside, fp_t outside_value) {
    return {[outside, outside_value](const ColVec_t& x) { return outside(x) ? outside_value : 0.0; },
            [](const ColVec_t& x) -> ColVec_t { return ColVec_t::Zero(x.size()); }};
}

inline function_target_t flat_target() {
    return flat_target([](const ColVec_t&) { return false; }, 0.0);
}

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
