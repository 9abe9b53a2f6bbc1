// Warm-up of the adaptive sampler: dual averaging of the step size, the schedule of metric
// windows, and the metric estimate from a window's draws (and gradients).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "mcmc/adaptive/metric.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

// How a window's draws become a metric.
//  - gradient: M^{-1} solves M^{-1} Cov(grad) M^{-1} = Cov(x) (per coordinate for a diagonal
//    metric: sqrt(Var(x_i) / Var(grad_i))). For a Gaussian target grad = -Sigma^{-1} (x - mu)
//    holds at every point, so this recovers Sigma from n + 1 draws whether or not the chain
//    has mixed yet; windows can therefore be short and start at once.
//  - draws: the regularised sample covariance of the window's draws, shrunk towards 1e-3
//    with weight 5 / (N + 5); needs long windows after an initial burst.
enum class metric_estimator_t { gradient, draws };

struct warmup_windows_t {
    size_t init_buffer;   // iterations before the first window: step size only
    size_t first_window;  // length of the first metric window; later ones double
    size_t term_buffer;   // iterations after the last window: step size only

    static warmup_windows_t defaults(metric_estimator_t estimator) {
        if (estimator == metric_estimator_t::gradient) {
            return {0, 10, 50};
        }
        return {75, 25, 50};
    }
};

// When the metric is re-estimated: windows run from first_start, each ending after the
// iteration (counted from 1) in ends. Each window doubles the last; one that would leave
// less than twice its length before the terminal buffer is stretched to reach it. Too short
// a warm-up for the buffers gives 15% to the initial one (when there is one), up to half to
// the terminal one and the rest to a single window: the final step size is learned after the
// last metric update, and a handful of iterations cannot learn it. Below 20 iterations the
// metric is not adapted.
struct window_plan_t {
    size_t first_start = 0;
    std::vector<size_t> ends;
};

inline window_plan_t metric_window_plan(size_t n_tune, warmup_windows_t windows) {
    window_plan_t plan;
    if (n_tune < 20) {
        return plan;
    }
    if (windows.init_buffer + windows.first_window + windows.term_buffer > n_tune) {
        windows.init_buffer = windows.init_buffer > 0 ? static_cast<size_t>(0.15 * static_cast<fp_t>(n_tune)) : 0;
        windows.term_buffer = std::min(windows.term_buffer, n_tune / 2);
        windows.first_window = n_tune - windows.init_buffer - windows.term_buffer;
    }
    const size_t last_end = n_tune - windows.term_buffer;
    plan.first_start = windows.init_buffer;
    size_t start = windows.init_buffer;
    size_t length = std::max<size_t>(windows.first_window, 1);
    while (true) {
        const size_t end = start + length;
        if (end + 2 * length > last_end) {
            plan.ends.push_back(last_end);
            return plan;
        }
        plan.ends.push_back(end);
        start = end;
        length *= 2;
    }
}

// Dual averaging of the log step size towards a mean acceptance statistic (Nesterov 2009;
// Hoffman and Gelman 2014, section 3.2): x_t = mu - sqrt(t) / gamma * s_t, where s_t is the
// mean of (target - accept) so far (with t0 fictitious zeros), and the step size kept at the
// end is exp of the average x_bar of the iterates (weights t^-kappa).
//
// Two choices differ from the textbook form, for the short adaptation phases that follow
// metric updates (50 iterations after the last one with the default windows):
//  - mu is the step size we restart from, not ten times it. An optimistic mu makes the first
//    iterates accept almost nothing; s_t is an equally weighted mean, so that deficit must be
//    repaid by iterates that accept more than the target, and a short phase ends with a step
//    size that is too small (mean acceptance 0.85-0.92 measured for a target of 0.8); with a
//    large gamma instead, x stays near the optimistic mu and short warm-ups diverge.
//  - gamma is 0.2, not 0.05. The gain of the iterates is about 1 / (gamma sqrt(t)); with 0.05
//    they swing by a factor of 2 or more from one iteration to the next, and because the
//    acceptance falls ever faster as the step grows, the mean of swinging iterates accepts
//    more than the target. 0.2 keeps them close; mu being the current estimate, the pull
//    towards it costs little: after t iterations x may sit sqrt(t) * d / gamma from mu while
//    the mean acceptance is off by only d (t = 50, d = 0.02: a factor of 2).
// Measured on four targets (benchmarks/suite_adaptive.py), post-warm-up mean acceptance
// within 0.03 of targets 0.65, 0.8, 0.9 and 0.95.
class step_size_adapter_t {
public:
    explicit step_size_adapter_t(fp_t target_accept, fp_t gamma = 0.2, fp_t t0 = 10.0, fp_t kappa = 0.75)
        : target_accept_(target_accept), gamma_(gamma), t0_(t0), kappa_(kappa) {}

    // Starts afresh from step_size (the first iterate and the point iterates are pulled to).
    void restart(fp_t step_size) {
        mu_ = std::log(step_size);
        counter_ = 0.0;
        s_bar_ = 0.0;
        x_bar_ = mu_;
    }

    // Returns the next step size to try.
    fp_t learn(fp_t accept_stat) {
        counter_ += 1.0;
        const fp_t stat = std::isfinite(accept_stat) ? std::min<fp_t>(accept_stat, 1.0) : 0.0;
        const fp_t eta = 1.0 / (counter_ + t0_);
        s_bar_ = (1.0 - eta) * s_bar_ + eta * (target_accept_ - stat);
        const fp_t x = mu_ - s_bar_ * std::sqrt(counter_) / gamma_;
        const fp_t x_eta = std::pow(counter_, -kappa_);
        x_bar_ = (1.0 - x_eta) * x_bar_ + x_eta * x;
        return std::exp(x);
    }

    // The averaged step size, used once warm-up ends (the restart's step size before any
    // iteration has been learned from).
    fp_t final_step_size() const { return std::exp(x_bar_); }
    bool learned() const { return counter_ > 0.0; }

    void save(state_writer_t& out) const {
        out.real(mu_);
        out.real(counter_);
        out.real(s_bar_);
        out.real(x_bar_);
    }

    void restore(state_reader_t& in) {
        mu_ = in.real();
        counter_ = in.real();
        s_bar_ = in.real();
        x_bar_ = in.real();
    }

private:
    fp_t target_accept_, gamma_, t0_, kappa_;
    fp_t mu_ = 0.0, counter_ = 0.0, s_bar_ = 0.0, x_bar_ = 0.0;
};

// How far a metric update moved the metric: the largest |log| ratio of the standard
// deviations it implies along any direction (for a dense metric, along the generalized
// eigenvectors of the two). The step size that suits a metric scales with these, so a small
// change lets the step-size adaptation run on instead of restarting.
inline fp_t metric_scale_change(const euclidean_metric_t& before, const euclidean_metric_t& after) {
    ColVec_t variance_ratios;
    if (after.kind() == metric_kind_t::dense) {
        Eigen::GeneralizedSelfAdjointEigenSolver<Mat_t> solver(after.inv_dense(), before.inv_dense(),
                                                                Eigen::EigenvaluesOnly);
        if (solver.info() != Eigen::Success) {
            return posinf;
        }
        variance_ratios = solver.eigenvalues();
    } else {
        variance_ratios = after.inv_diag().array() / before.inv_diag().array();
    }
    if (!variance_ratios.allFinite() || !(variance_ratios.array() > 0.0).all()) {
        return posinf;
    }
    return 0.5 * variance_ratios.array().log().abs().maxCoeff();
}

// Running moments of the draws and gradients of one window (Welford). O(n) per draw for a
// diagonal metric, O(n^2) for a dense one; no allocation after construction.
class metric_window_t {
public:
    metric_window_t(metric_kind_t kind, Eigen::Index n_vals)
        : kind_(kind), mean_x_(n_vals), mean_g_(n_vals), m2_x_(n_vals), m2_g_(n_vals), delta_x_(n_vals),
          delta_g_(n_vals) {
        if (kind_ == metric_kind_t::dense) {
            cov_x_.resize(n_vals, n_vals);
            cov_g_.resize(n_vals, n_vals);
        }
        reset();
    }

    size_t count() const { return count_; }

    // The running sums (the deltas are scratch).
    void save(state_writer_t& out) const {
        out.word(count_);
        out.reals(mean_x_);
        out.reals(mean_g_);
        out.reals(m2_x_);
        out.reals(m2_g_);
        if (kind_ == metric_kind_t::dense) {
            out.reals(cov_x_);
            out.reals(cov_g_);
        }
    }

    void restore(state_reader_t& in) {
        count_ = static_cast<size_t>(in.word());
        in.reals(mean_x_);
        in.reals(mean_g_);
        in.reals(m2_x_);
        in.reals(m2_g_);
        if (kind_ == metric_kind_t::dense) {
            in.reals(cov_x_);
            in.reals(cov_g_);
        }
    }

    void reset() {
        count_ = 0;
        mean_x_.setZero();
        mean_g_.setZero();
        m2_x_.setZero();
        m2_g_.setZero();
        if (kind_ == metric_kind_t::dense) {
            cov_x_.setZero();
            cov_g_.setZero();
        }
    }

    void add(const ColVec_t& x, const ColVec_t& grad) {
        if (!x.allFinite() || !grad.allFinite()) {
            return;
        }
        count_ += 1;
        const fp_t n = static_cast<fp_t>(count_);
        delta_x_ = x - mean_x_;
        delta_g_ = grad - mean_g_;
        mean_x_ += delta_x_ / n;
        mean_g_ += delta_g_ / n;
        // (n - 1) / n * delta delta^T is the exact update of the sum of squared deviations.
        const fp_t weight = (n - 1.0) / n;
        m2_x_.array() += weight * delta_x_.array().square();
        m2_g_.array() += weight * delta_g_.array().square();
        if (kind_ == metric_kind_t::dense) {
            cov_x_.selfadjointView<Eigen::Lower>().rankUpdate(delta_x_, weight);
            cov_g_.selfadjointView<Eigen::Lower>().rankUpdate(delta_g_, weight);
        }
    }

    // Sets the metric from this window; returns whether it changed. Coordinates whose
    // estimate is not finite and positive keep their previous value.
    bool update(metric_estimator_t estimator, euclidean_metric_t& metric) const {
        if (count_ < 3 || metric.kind() == metric_kind_t::unit) {
            return false;
        }
        const fp_t n = static_cast<fp_t>(count_);
        const ColVec_t var_x = m2_x_ / (n - 1.0);
        const ColVec_t var_g = m2_g_ / (n - 1.0);
        if (metric.kind() == metric_kind_t::diag) {
            ColVec_t inv_diag = metric.inv_diag();
            for (Eigen::Index i = 0; i < inv_diag.size(); ++i) {
                const fp_t estimate = estimator == metric_estimator_t::gradient
                                          ? std::sqrt(var_x(i) / var_g(i))
                                          : regularised(var_x(i), n);
                if (std::isfinite(estimate) && estimate > 1e-30 && estimate < 1e30) {
                    inv_diag(i) = estimate;
                }
            }
            return metric.set_inv_diag(inv_diag);
        }
        return update_dense(estimator, metric);
    }

private:
    static fp_t regularised(fp_t variance, fp_t n) { return (n / (n + 5.0)) * variance + 1e-3 * (5.0 / (n + 5.0)); }

    bool update_dense(metric_estimator_t estimator, euclidean_metric_t& metric) const {
        const Eigen::Index n_vals = mean_x_.size();
        const fp_t n = static_cast<fp_t>(count_);
        Mat_t cov_x = cov_x_.selfadjointView<Eigen::Lower>();
        cov_x /= (n - 1.0);
        Mat_t estimate;
        if (estimator == metric_estimator_t::draws) {
            estimate = (n / (n + 5.0)) * cov_x;
            estimate.diagonal().array() += 1e-3 * (5.0 / (n + 5.0));
        } else {
            Mat_t cov_g = cov_g_.selfadjointView<Eigen::Lower>();
            cov_g /= (n - 1.0);
            // Few draws in many dimensions give a rank-deficient, noisy covariance: below 4 draws
            // per dimension, shrink the off-diagonal part towards zero as if n_dims uncorrelated
            // draws were added. Enough draws are used as they are, so that a Gaussian's covariance
            // is recovered exactly. (A fixed 5 more draws in both, as before, made small problems
            // wait for 28 draws: a 2-D target of correlation 0.99 spent 5% more gradients.)
            const fp_t n_dims = static_cast<fp_t>(n_vals);
            if (n < 4.0 * n_dims) {
                const fp_t keep = n / (n + n_dims);
                shrink_off_diagonal(cov_x, keep);
                shrink_off_diagonal(cov_g, keep);
            }
            if (!geometric_solution(cov_g, cov_x, estimate)) {
                return false;
            }
        }
        if (!estimate.allFinite()) {
            return false;
        }
        return metric.set_inv_dense(estimate);
    }

    static void shrink_off_diagonal(Mat_t& cov, fp_t keep) {
        const ColVec_t diagonal = cov.diagonal();
        cov *= keep;
        cov.diagonal() = diagonal;
    }

    // The symmetric positive definite A with A G A = C: A = G^{-1/2} (G^{1/2} C G^{1/2})^{1/2} G^{-1/2}.
    static bool geometric_solution(const Mat_t& cov_g, const Mat_t& cov_x, Mat_t& out) {
        Eigen::SelfAdjointEigenSolver<Mat_t> eig_g(cov_g);
        if (eig_g.info() != Eigen::Success || !(eig_g.eigenvalues().array() > 0.0).all()) {
            return false;
        }
        const ColVec_t sqrt_values = eig_g.eigenvalues().array().sqrt();
        const Mat_t& vectors = eig_g.eigenvectors();
        const Mat_t g_sqrt = vectors * sqrt_values.asDiagonal() * vectors.transpose();
        const Mat_t g_inv_sqrt = vectors * sqrt_values.cwiseInverse().asDiagonal() * vectors.transpose();
        Mat_t middle = g_sqrt * cov_x * g_sqrt;
        middle = 0.5 * (middle + middle.transpose()).eval();
        Eigen::SelfAdjointEigenSolver<Mat_t> eig_m(middle);
        if (eig_m.info() != Eigen::Success || !(eig_m.eigenvalues().array() > 0.0).all()) {
            return false;
        }
        const Mat_t m_sqrt =
            eig_m.eigenvectors() * eig_m.eigenvalues().array().sqrt().matrix().asDiagonal() *
            eig_m.eigenvectors().transpose();
        out = g_inv_sqrt * m_sqrt * g_inv_sqrt;
        out = 0.5 * (out + out.transpose()).eval();
        return true;
    }

    metric_kind_t kind_;
    size_t count_ = 0;
    ColVec_t mean_x_, mean_g_, m2_x_, m2_g_, delta_x_, delta_g_;  // (n)
    Mat_t cov_x_, cov_g_;  // (n, n), dense only: lower triangles of the sums of squared deviations
};

}  // namespace mcmc
