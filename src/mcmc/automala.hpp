// AutoMALA: a Metropolis-adjusted Langevin sampler that picks its step size afresh in
// every iteration by doubling or halving a base step size until the log acceptance ratio
// of one leap-frog step falls between the logs of two uniform thresholds, and keeps the
// chain reversible by repeating that search from the proposal with flipped momentum
// (Biron-Lattes, Surjanovic, Syed, Campbell and Bouchard-Cote, "autoMALA: Locally
// adaptive Metropolis-adjusted Langevin algorithm", AISTATS 2024).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"

namespace mcmc {
namespace internal {

inline constexpr fp_t log_2pi = 1.8378770664093453;

// A search that has neither grown past ln b nor shrunk above ln a after this many passes
// gives up (a flat target grows for ever; a NaN ell never stops a pass). 2^64 keeps any
// sensible base step size far from overflow and underflow.
inline constexpr int automala_max_search_passes = 64;

// log det(L L^T); L is the lower triangle of chol_cov.
inline fp_t gaussian_log_det(const Mat_t& chol_cov) { return 2.0 * chol_cov.diagonal().array().log().sum(); }

// The log density with its log-determinant given, solving into the caller's scratch Lz;
// chol_cov_shortcut is that of chol_cov.
inline fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov, const identity_shortcut_t& chol_cov_shortcut,
                                 fp_t log_det, ColVec_t& Lz) {
    const fp_t d = static_cast<fp_t>(x.size());
    Lz = x;
    if (!chol_cov_shortcut.lower_solve_in_place(Lz)) {
        chol_cov.triangularView<Eigen::Lower>().solveInPlace(Lz);
    }
    return -0.5 * (Lz.dot(Lz) + d * log_2pi + log_det);
}

// Log density at x of N(0, L L^T), L the lower triangle of chol_cov (the strict upper
// triangle is never read).
inline fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov) {
    if (chol_cov.rows() != x.size() || chol_cov.cols() != x.size()) {
        std::ostringstream msg;
        msg << "chol_cov must be a " << x.size() << " x " << x.size() << " matrix; got shape (" << chol_cov.rows()
            << ", " << chol_cov.cols() << ")";
        throw std::invalid_argument(msg.str());
    }
    ColVec_t Lz;
    return gaussian_log_density(x, chol_cov, identity_shortcut_t(), gaussian_log_det(chol_cov), Lz);
}

// What a step-size search settled on; its end point goes to the caller's vectors.
struct step_size_t {
    fp_t eps;
    int j;  // doublings minus halvings
};

// The leap-frog step and the step-size search of one run, with the work that is fixed for
// the run (the Cholesky factor of S, log det of M M^T) done once and scratch vectors that
// every step reuses.
class automala_stepper_t {
public:
    // M: (n, n) lower triangular, the run's preconditioner factor.
    automala_stepper_t(gradient_log_kernel_t target_log_kernel, const Mat_t& M, bool vals_bound)
        : target_log_kernel_(std::move(target_log_kernel)),
          M_(M),
          // LLT reads only the lower triangle, so this factorises S = M + M^T - diag(M),
          // the symmetric matrix that agrees with M on and below the diagonal.
          S_llt_(M),
          M_log_det_(gaussian_log_det(M)),
          vals_bound_(vals_bound),
          M_shortcut_(identity_shortcut_t::in_run(M_, vals_bound)),
          S_factor_shortcut_(identity_shortcut_t::in_run(Mat_t(S_llt_.matrixL()), vals_bound)),
          grad_(M.rows()),
          step_(M.rows()),
          Lz_(M.rows()) {}

    // M = c I never stored (M_identity matrix-free): L of S is sqrt(c) I.
    automala_stepper_t(gradient_log_kernel_t target_log_kernel, const identity_shortcut_t& M_identity)
        : target_log_kernel_(std::move(target_log_kernel)),
          M_log_det_(M_identity.diagonal_log_det()),
          vals_bound_(false),
          M_shortcut_(M_identity),
          S_factor_shortcut_(identity_shortcut_t::matrix_free(M_identity.size(), std::sqrt(M_identity.value()))),
          grad_(M_identity.size()),
          step_(M_identity.size()),
          Lz_(M_identity.size()) {}

    // gaussian_log_density(p, M). With M the matrix-free identity and p . p finite (so every
    // entry of p is), the solve leaves p as it is: the same sum without the copy and the solve.
    fp_t momentum_log_density(const ColVec_t& p) {
        if (M_shortcut_.is_matrix_free_identity()) {
            const fp_t squared_norm = p.dot(p);
            if (std::isfinite(squared_norm)) {
                return -0.5 * (squared_norm + static_cast<fp_t>(p.size()) * log_2pi + M_log_det_);
            }
        }
        return gaussian_log_density(p, M_, M_shortcut_, M_log_det_, Lz_);
    }

    // One leap-frog step from (x, p); writes the end point, the negated final momentum and
    // the log density there. The outputs must not alias x or p.
    void leap_frog(const ColVec_t& x, void* target_data, const ColVec_t& p, fp_t eps, ColVec_t& x_prime,
                   ColVec_t& p_prime, fp_t& logp) {
        if (vals_bound_) {
            throw std::runtime_error("Bounds not yet supported for autoMALA.");
        }
        eval_with_gradient(target_log_kernel_, x, grad_, target_data);  // only the gradient is needed here
        const fp_t half_eps = 0.5 * eps;
        p_prime = p + half_eps * grad_;

        // The solve with the identity leaves a finite p_prime as it is (x * 0 is 0 for a
        // finite x only).
        if (S_factor_shortcut_.is_matrix_free_identity() && (p_prime.array() * 0.0).sum() == 0.0) {
            x_prime = x + eps * p_prime;
        } else {
            step_ = p_prime;
            if (!S_factor_shortcut_.llt_solve_in_place(step_)) {
                S_llt_.solveInPlace(step_);
            }
            x_prime = x + eps * step_;
        }

        logp = eval_with_gradient(target_log_kernel_, x_prime, grad_, target_data);
        // The half step and the flip in one pass: the numbers of the two assignments.
        p_prime = -(p_prime + half_eps * grad_);
    }

    // Doubles eps_init while ell stays at least ln b, or halves it while ell stays at most
    // ln a; writes the end point of the last leap-frog step taken. The outputs must not
    // alias x or p.
    step_size_t select_step_size(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b, fp_t eps_init, fp_t logp,
                                 void* target_data, ColVec_t& x_prime, ColVec_t& p_prime, fp_t& logp_prime) {
        const fp_t log_a = std::log(a);
        const fp_t log_b = std::log(b);
        const fp_t p_log_density = momentum_log_density(p);  // every evaluation starts from p

        auto evaluate = [&](fp_t e) {
            leap_frog(x, target_data, p, e, x_prime, p_prime, logp_prime);
            return ((logp_prime - logp) + momentum_log_density(p_prime)) - p_log_density;
        };

        fp_t eps = eps_init;
        fp_t ell = evaluate(eps);

        // A NaN ell fails both comparisons.
        const int delta = static_cast<int>(ell >= log_b) - static_cast<int>(log_a >= ell);

        int j = 0;
        if (delta == 0) {
            return {eps_init, 0};
        }

        const fp_t eps_factor = std::pow(2.0, delta);
        for (int i = 0; i < automala_max_search_passes; ++i) {
            eps = eps_factor * eps;
            j = j + delta;

            ell = evaluate(eps);

            if (delta == 1 && log_b > ell) {
                // Back to the last step size whose ell was still at least ln b.
                eps = 0.5 * eps;
                evaluate(eps);
                return {eps, j - 1};
            }
            if (delta == -1 && ell > log_a) {
                return {eps, j};
            }
        }

        return {eps, j};  // gave up: the last evaluation stands
    }

private:
    gradient_log_kernel_t target_log_kernel_;
    Mat_t M_;
    Eigen::LLT<Mat_t> S_llt_;  // its success is not checked: a failed factorisation is not reported (unset for c I)
    fp_t M_log_det_;
    bool vals_bound_;
    identity_shortcut_t M_shortcut_;
    identity_shortcut_t S_factor_shortcut_;  // that of the factor L of S
    ColVec_t grad_;
    ColVec_t step_;  // S^-1 p_prime
    ColVec_t Lz_;
};

// A null settings_inp runs with a default-constructed record and writes nothing back.
template <typename DrawsOut>
inline bool automala_impl(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                          void* target_data, algo_settings_t* settings_inp) {
    const size_t n_vals = static_cast<size_t>(initial_vals.size());
    const Eigen::Index n = initial_vals.size();

    // The run draws from its own copy of the engine: the caller's engine never advances.
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }

    const size_t n_burnin_draws = settings.automala_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.automala_settings.n_keep_draws;
    const size_t n_adapt_draws = settings.automala_settings.n_adapt_draws;
    const size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t eps_init = settings.automala_settings.step_size;

    const precond_t precond =
        make_precond(settings.automala_settings.precond_mat, n_vals, "precond (automala_settings.precond_mat)",
                     settings.vals_bound);
    const box_t box(settings, initial_vals);

    rand_engine_t& rand_engine = settings.rand_engine;

    auto box_log_kernel = [&](const ColVec_t& vals_inp) {
        return box.log_kernel(target_log_kernel, vals_inp, target_data);
    };
    automala_stepper_t stepper = precond.identity
                                     ? automala_stepper_t(target_log_kernel, precond.identity_shortcut())
                                     : automala_stepper_t(target_log_kernel, precond.sqrt_matrix, box.vals_bound);

    // Fixed for the run, so one matrix serves every iteration's M (empty for the identity).
    const Mat_t& rand_precond_matrix = precond.sqrt_matrix;
    const identity_shortcut_t rand_precond_shortcut =
        precond.identity ? precond.identity_shortcut() : identity_shortcut_t::in_run(rand_precond_matrix, box.vals_bound);

    const ColVec_t first_draw = box.start(initial_vals);

    prepare_draws(draws_out, static_cast<Eigen::Index>(n_keep_draws), n);

    fp_t prev_LP = box_log_kernel(first_draw);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    ColVec_t rand_vec(n);
    ColVec_t prev_momentum(n);
    ColVec_t new_momentum(n);

    // The reverse search's end point is never used, only its count.
    ColVec_t rev_draw(n);
    ColVec_t rev_momentum(n);
    fp_t rev_LP = 0.0;

    size_t n_accept = 0;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        internal::draw_preconditioned_normals(n_vals, rand_engine, rand_precond_shortcut, rand_precond_matrix, rand_vec,
                                              prev_momentum);

        const fp_t u_1 = stats::runif(rand_engine);
        const fp_t u_2 = stats::runif(rand_engine);
        const fp_t a = std::min(u_1, u_2);
        const fp_t b = std::max(u_1, u_2);

        [[maybe_unused]] const auto [eps, j] = stepper.select_step_size(
            prev_draw, prev_momentum, a, b, eps_init, prev_LP, target_data, new_draw, new_momentum, prop_LP);

        if (draw_ind < n_adapt_draws) {
            // The chain stays where it is; a kept row of such an iteration shows that state
            // rather than uninitialised memory.
            finish_iteration(false, draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw, prev_LP, draws_out,
                             n_accept);
            continue;
        }

        [[maybe_unused]] const auto [eps_rev, j_rev] = stepper.select_step_size(
            new_draw, new_momentum, a, b, eps_init, prop_LP, target_data, rev_draw, rev_momentum, rev_LP);

        const fp_t alpha = ((prop_LP - prev_LP) + stepper.momentum_log_density(new_momentum)) -
                           stepper.momentum_log_density(prev_momentum);

        const fp_t z = stats::runif(rand_engine);  // drawn even when the counts disagree

        // A NaN alpha fails the comparison and rejects.
        finish_iteration(j == j_rev && std::log(z) < alpha, draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw,
                         prev_LP, draws_out, n_accept);
    }

    box.back_transform(draws_out);

    if (settings_inp) {
        settings_inp->automala_settings.n_accept_draws = n_accept;
    }

    return true;
}

}  // namespace internal

// draws_out: a Mat_t, or a RowMat_t whose rows (the kept draws) are each written in one
// contiguous pass.
template <typename DrawsOut = Mat_t>
inline bool automala(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                     void* target_data, algo_settings_t& settings) {
    return internal::automala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
