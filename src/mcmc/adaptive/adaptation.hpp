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

// The longest window of a plan (0 without windows).
inline size_t longest_window(const window_plan_t& plan) {
    size_t longest = 0, start = plan.first_start;
    for (const size_t end : plan.ends) {
        longest = std::max(longest, end - start);
        start = end;
    }
    return longest;
}

// How many of a window's draws (and gradients) a low-rank fit keeps: the longest window's,
// up to 2^24 numbers of each (128 MB) in many dimensions.
inline size_t low_rank_window_capacity(const window_plan_t& plan, Eigen::Index n_vals) {
    const size_t most = std::max<size_t>(16, (size_t(1) << 24) / static_cast<size_t>(std::max<Eigen::Index>(n_vals, 1)));
    return std::min(longest_window(plan), most);
}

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

// v^T M^{-1} v for a low-rank metric: (S v)^T (I + U (Lambda - I) U^T) (S v); O(n k).
inline fp_t low_rank_quadratic(const euclidean_metric_t& metric, const ColVec_t& v) {
    const ColVec_t scaled = metric.low_rank_scale_sqrt().cwiseProduct(v);
    const ColVec_t projected = metric.low_rank_vectors().transpose() * scaled;
    return scaled.squaredNorm() + projected.dot(metric.low_rank_velocity_factors().cwiseProduct(projected));
}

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
        if (after.kind() == metric_kind_t::low_rank && (after.rank() > 0 || before.rank() > 0)) {
            // The coordinate axes miss a change of the directions (a new correlation leaves the
            // variances alone): the ratios along each metric's own directions, v = S^{-1} u, as
            // well. Rayleigh quotients, so they never exceed the generalized eigenvalues' range.
            const Eigen::Index axes = variance_ratios.size();
            variance_ratios.conservativeResize(axes + after.rank() + before.rank());
            Eigen::Index next = axes;
            for (const euclidean_metric_t* owner : {&after, &before}) {
                for (Eigen::Index j = 0; j < owner->rank(); ++j) {
                    const ColVec_t direction =
                        owner->low_rank_vectors().col(j).cwiseQuotient(owner->low_rank_scale_sqrt());
                    variance_ratios(next++) = low_rank_quadratic(after, direction) / low_rank_quadratic(before, direction);
                }
            }
        }
    }
    if (!variance_ratios.allFinite() || !(variance_ratios.array() > 0.0).all()) {
        return posinf;
    }
    return 0.5 * variance_ratios.array().log().abs().maxCoeff();
}

// The settings of the low-rank fit (metric_window_t::update_low_rank).
struct low_rank_settings_t {
    // Most directions the correction keeps.
    size_t max_rank = 10;
    // A direction is kept when its eigenvalue lies outside [1 / cutoff, cutoff]: closer to 1, it
    // changes the step size that suits it by less than cutoff^{1/2} and is mostly noise.
    fp_t eigenvalue_cutoff = 2.0;
    // The covariances of draws and gradients within the candidate directions are shrunk as if
    // this many uncorrelated draws were added (metric_window_t::shrink_within): towards their
    // diagonal when the draws span the directions, else towards a multiple of the identity,
    // which keeps them invertible.
    fp_t shrinkage = 2.0;
    // Candidate directions: the leading principal directions of the scaled draws and of the
    // scaled gradients, this many times max_rank of each (at most the window's draws less one).
    // Sampled directions stray from the true ones, and a gradient's tiny component along a wide
    // direction is swamped by the stray part: more candidates let the fit rotate back. On
    // Gaussians of 300 and 1000 dimensions with 150-300 draws, 4 left the fitted metric's
    // condition number (in the target's own units) 20-45% lower than 2, and 8 or all of the
    // draws' directions raised it again (noise directions without enough draws to pin them).
    size_t candidates_per_rank = 4;
};

// The metric "auto" learns: a low-rank one (a diagonal scale where it finds no correlation)
// whose rank may reach n in up to auto_full_rank_dims dimensions, where a full correction
// costs no more per step than a cheap gradient (O(n^2): 2 10^4 multiply-adds at n = 100) and
// the warm-up's later windows hold several draws per dimension.
inline constexpr Eigen::Index auto_full_rank_dims = 100;

inline low_rank_settings_t auto_low_rank_settings(Eigen::Index n_vals, low_rank_settings_t settings) {
    if (n_vals <= auto_full_rank_dims) {
        settings.max_rank = std::max(settings.max_rank, static_cast<size_t>(n_vals));
    }
    return settings;
}

// Running moments of the draws and gradients of one window (Welford). O(n) per draw for a
// diagonal metric, O(n^2) for a dense one; no allocation after construction. A low-rank
// metric also keeps the window's draws and gradients (up to `capacity` of each).
class metric_window_t {
public:
    metric_window_t(metric_kind_t kind, Eigen::Index n_vals, size_t capacity = 0,
                    low_rank_settings_t low_rank = low_rank_settings_t())
        : kind_(kind), low_rank_(low_rank), mean_x_(n_vals), mean_g_(n_vals), m2_x_(n_vals), m2_g_(n_vals),
          delta_x_(n_vals), delta_g_(n_vals) {
        if (kind_ == metric_kind_t::dense) {
            cov_x_.resize(n_vals, n_vals);
            cov_g_.resize(n_vals, n_vals);
        }
        if (kind_ == metric_kind_t::low_rank) {
            draws_.resize(n_vals, static_cast<Eigen::Index>(capacity));
            grads_.resize(n_vals, static_cast<Eigen::Index>(capacity));
        }
        reset();
    }

    const low_rank_settings_t& low_rank_settings() const { return low_rank_; }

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
        if (kind_ == metric_kind_t::low_rank) {  // the stored columns (contiguous: column-major)
            const Eigen::Index stored = std::min<Eigen::Index>(static_cast<Eigen::Index>(count_), draws_.cols());
            out.reals(draws_.leftCols(stored));
            out.reals(grads_.leftCols(stored));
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
        if (kind_ == metric_kind_t::low_rank) {
            const Eigen::Index stored = std::min<Eigen::Index>(static_cast<Eigen::Index>(count_), draws_.cols());
            Mat_t columns(draws_.rows(), stored);
            in.reals(columns);
            draws_.leftCols(stored) = columns;
            in.reals(columns);
            grads_.leftCols(stored) = columns;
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
        if (kind_ == metric_kind_t::low_rank && count_ <= static_cast<size_t>(draws_.cols())) {
            draws_.col(static_cast<Eigen::Index>(count_ - 1)) = x;
            grads_.col(static_cast<Eigen::Index>(count_ - 1)) = grad;
        }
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
        if (metric.kind() == metric_kind_t::low_rank) {
            return update_low_rank(var_x, var_g, metric);
        }
        return update_dense(estimator, metric);
    }

private:
    // The low-rank fit. A diagonal scale from the draws' and gradients' variances
    // (scale_i = sqrt(Var(x_i) / Var(grad_i)), as for a diagonal metric); then, in the scaled
    // coordinates, the SPD matrix A with A Cov(grad) A = Cov(x) within a subspace of candidate
    // directions (where draws and gradients disagree with the scale most), and the
    // eigenvectors of A whose eigenvalues lie furthest from 1. For a Gaussian whose
    // non-unit directions the candidates span, the fit is its covariance (without shrinkage).
    // O(n N^2 + N^3) for N stored draws; nothing of size n x n.
    bool update_low_rank(const ColVec_t& var_x, const ColVec_t& var_g, euclidean_metric_t& metric) const {
        const Eigen::Index n_vals = mean_x_.size();
        const Eigen::Index n_stored = std::min<Eigen::Index>(static_cast<Eigen::Index>(count_), draws_.cols());
        ColVec_t scale = metric.low_rank_scale();
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            const fp_t estimate = std::sqrt(var_x(i) / var_g(i));
            if (std::isfinite(estimate) && estimate > 1e-30 && estimate < 1e30) {
                scale(i) = estimate;
            }
        }
        const ColVec_t scale_sqrt = scale.array().sqrt();
        const size_t wanted = std::min(low_rank_.max_rank, static_cast<size_t>(n_vals));
        if (wanted == 0 || n_stored < 3) {
            return metric.set_low_rank(scale, Mat_t(n_vals, 0), ColVec_t(0));
        }
        // Centred draws and gradients in the scaled coordinates (columns).
        const fp_t n_draws = static_cast<fp_t>(n_stored);
        const ColVec_t stored_mean_x = draws_.leftCols(n_stored).rowwise().mean();
        const ColVec_t stored_mean_g = grads_.leftCols(n_stored).rowwise().mean();
        Mat_t x_scaled = (draws_.leftCols(n_stored).colwise() - stored_mean_x).array().colwise() / scale_sqrt.array();
        Mat_t g_scaled = (grads_.leftCols(n_stored).colwise() - stored_mean_g).array().colwise() * scale_sqrt.array();

        const Eigen::Index per_side = std::min<Eigen::Index>(
            {static_cast<Eigen::Index>(low_rank_.candidates_per_rank * wanted), n_stored - 1, n_vals});
        Mat_t candidates(n_vals, 2 * per_side);
        const Eigen::Index from_x = leading_directions(x_scaled, per_side, candidates, 0);
        const Eigen::Index from_g = leading_directions(g_scaled, per_side, candidates, from_x);
        const Eigen::Index n_candidates = from_x + from_g;
        if (n_candidates == 0) {
            return metric.set_low_rank(scale, Mat_t(n_vals, 0), ColVec_t(0));
        }
        Eigen::ColPivHouseholderQR<Mat_t> qr(candidates.leftCols(n_candidates));
        qr.setThreshold(1e-8);
        const Eigen::Index dims = qr.rank();
        if (dims == 0) {
            return metric.set_low_rank(scale, Mat_t(n_vals, 0), ColVec_t(0));
        }
        const Mat_t basis = qr.householderQ() * Mat_t::Identity(n_vals, dims);  // (n, dims), orthonormal

        // Covariances within the subspace, shrunk towards the identity times their mean variance.
        const Mat_t x_projected = basis.transpose() * x_scaled;
        const Mat_t g_projected = basis.transpose() * g_scaled;
        Mat_t cov_x = x_projected * x_projected.transpose() / (n_draws - 1.0);
        Mat_t cov_g = g_projected * g_projected.transpose() / (n_draws - 1.0);
        shrink_within(cov_x, n_draws, dims, low_rank_.shrinkage);
        shrink_within(cov_g, n_draws, dims, low_rank_.shrinkage);
        Mat_t within;
        if (!geometric_solution(cov_g, cov_x, within)) {
            return false;
        }
        Eigen::SelfAdjointEigenSolver<Mat_t> eig(within);
        if (eig.info() != Eigen::Success || !eig.eigenvalues().allFinite() || !(eig.eigenvalues().array() > 0.0).all()) {
            return false;
        }
        // The directions furthest from 1 on a log scale, beyond the cut-off.
        std::vector<Eigen::Index> order(static_cast<size_t>(dims));
        for (Eigen::Index j = 0; j < dims; ++j) {
            order[static_cast<size_t>(j)] = j;
        }
        const ColVec_t distance = eig.eigenvalues().array().log().abs();
        std::stable_sort(order.begin(), order.end(),
                         [&](Eigen::Index a, Eigen::Index b) { return distance(a) > distance(b); });
        const fp_t log_cutoff = std::log(std::max<fp_t>(low_rank_.eigenvalue_cutoff, 1.0));
        Eigen::Index kept = 0;
        while (kept < dims && static_cast<size_t>(kept) < wanted && distance(order[static_cast<size_t>(kept)]) > log_cutoff) {
            ++kept;
        }
        Mat_t vectors(n_vals, kept);
        ColVec_t values(kept);
        for (Eigen::Index j = 0; j < kept; ++j) {
            const Eigen::Index source = order[static_cast<size_t>(j)];
            vectors.col(j).noalias() = basis * eig.eigenvectors().col(source);
            values(j) = eig.eigenvalues()(source);
        }
        if (kept > 0) {  // orthonormal to rounding: re-orthonormalise against the accumulated error
            Eigen::HouseholderQR<Mat_t> tidy(vectors);
            const Mat_t q = tidy.householderQ() * Mat_t::Identity(n_vals, kept);
            // Householder Q may flip signs of columns; the outer products it feeds do not mind.
            vectors = q;
        }
        return metric.set_low_rank(scale, vectors, values);
    }

    // The `count` leading left singular vectors of the centred columns `data` (n, N), into out's
    // columns from `offset`; returns how many (those with a singular value above rounding). They
    // are the leading eigenvectors of data data^T (n, n), or data v / sqrt(value) for those v of
    // the Gram matrix data^T data (N, N): whichever is smaller, O(n N min(n, N) + min(n, N)^3).
    static Eigen::Index leading_directions(const Mat_t& data, Eigen::Index count, Mat_t& out, Eigen::Index offset) {
        const bool in_coordinates = data.rows() <= data.cols();
        Mat_t product(std::min(data.rows(), data.cols()), std::min(data.rows(), data.cols()));
        if (in_coordinates) {
            product.noalias() = data * data.transpose();
        } else {
            product.noalias() = data.transpose() * data;
        }
        Eigen::SelfAdjointEigenSolver<Mat_t> eig(product);
        if (eig.info() != Eigen::Success) {
            return 0;
        }
        const fp_t largest = eig.eigenvalues().maxCoeff();
        Eigen::Index written = 0;
        for (Eigen::Index j = product.rows() - 1; j >= 0 && written < count; --j) {  // ascending order
            const fp_t value = eig.eigenvalues()(j);
            if (!(value > 1e-12 * largest) || !(value > 0.0)) {
                break;
            }
            if (in_coordinates) {
                out.col(offset + written) = eig.eigenvectors().col(j);
            } else {
                out.col(offset + written).noalias() = data * eig.eigenvectors().col(j) / std::sqrt(value);
            }
            ++written;
        }
        return written;
    }

    // The shrinkage of a covariance of N draws within `dims` candidate directions. When the draws
    // can span them (N - 1 >= dims) only the off-diagonal part is shrunk, as if c uncorrelated
    // draws of the same variances were added: the variances along the directions, whose ratios to
    // the scale are what the fit keeps, stay as measured. Shrinking them towards their mean
    // instead biases a strongly correlated target's narrow directions by their condition number
    // (2-D, correlation 0.99: 159 effective draws per 1000 gradients against dense's 197). With
    // fewer draws the covariance is singular and is shrunk towards the identity times its mean
    // variance, which keeps it invertible.
    static void shrink_within(Mat_t& cov, fp_t n_draws, Eigen::Index dims, fp_t shrinkage) {
        if (n_draws - 1.0 >= static_cast<fp_t>(dims)) {
            shrink_off_diagonal(cov, n_draws / (n_draws + shrinkage));
        } else {
            shrink_to_identity(cov, n_draws, shrinkage);
        }
    }

    // cov <- (N cov + c mean_variance I) / (N + c).
    static void shrink_to_identity(Mat_t& cov, fp_t n_draws, fp_t shrinkage) {
        if (!(shrinkage > 0.0)) {
            return;
        }
        const fp_t mean_variance = cov.trace() / static_cast<fp_t>(cov.rows());
        cov *= n_draws / (n_draws + shrinkage);
        cov.diagonal().array() += shrinkage * mean_variance / (n_draws + shrinkage);
    }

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
    low_rank_settings_t low_rank_;
    size_t count_ = 0;
    ColVec_t mean_x_, mean_g_, m2_x_, m2_g_, delta_x_, delta_g_;  // (n)
    Mat_t cov_x_, cov_g_;  // (n, n), dense only: lower triangles of the sums of squared deviations
    Mat_t draws_, grads_;  // (n, capacity), low rank only: the window's first draws and gradients
};

}  // namespace mcmc
