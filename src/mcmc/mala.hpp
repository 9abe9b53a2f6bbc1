// Metropolis-adjusted Langevin algorithm with a fixed step size and a fixed
// preconditioning matrix (Roberts and Tweedie, Bernoulli 2(4), 1996).
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rand.hpp"

namespace mcmc {
namespace internal {

// The proposal mean at vals_inp. A bounded run also asks for the gradient rescaling
// matrix J at vals_inp through jacob_matrix_out; an unbounded run passes null.
using mala_mean_fn_t =
    std::function<ColVec_t(const ColVec_t& vals_inp, void* target_data, fp_t step_size, Mat_t* jacob_matrix_out)>;

// C with C * C^T = J. J is diagonal, so C holds the square roots of its diagonal.
inline Mat_t mala_jacob_sqrt(const Mat_t& jacob_matrix) {
    return jacob_matrix.diagonal().cwiseSqrt().asDiagonal();
}

// Exact test: the bounded covariance keeps its simple form only for a truly diagonal matrix.
inline bool mala_is_diagonal(const Mat_t& mat) {
    for (Eigen::Index j = 0; j < mat.cols(); ++j) {
        for (Eigen::Index i = 0; i < mat.rows(); ++i) {
            if (i != j && mat(i, j) != 0.0) {
                return false;
            }
        }
    }
    return true;
}

// The correction of an unbounded run with the factors of its fixed covariance s^2 P.
// mean_into(x, out) writes the proposal mean at x into out; the means go to the caller's
// vectors, so a run that owns them allocates nothing here.
template <typename MeanInto>
inline fp_t mala_unbounded_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, MeanInto&& mean_into,
                                      const stats_mcmc::dmvnorm_factors_t& cov_factors, ColVec_t& prop_mean,
                                      ColVec_t& prev_mean) {
    mean_into(prop_vals, prop_mean);
    mean_into(prev_vals, prev_mean);
    return stats_mcmc::dmvnorm(prev_vals, prop_mean, cov_factors, true) -
           stats_mcmc::dmvnorm(prop_vals, prev_mean, cov_factors, true);
}

// ln q(prev_vals | prop_vals) - ln q(prop_vals | prev_vals), q the Langevin proposal
// density. An unbounded run's covariance step_size^2 * precond_mat is the same at every
// call, so the run factorises it once and hands the factors in as fixed_cov_factors;
// the numbers are those of factorising it here.
inline fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                                 bool vals_bound, const Mat_t& precond_mat, const mala_mean_fn_t& mala_mean_fn,
                                 void* target_data, const stats_mcmc::dmvnorm_factors_t* fixed_cov_factors) {
    // Direct callers may hand in anything; sizes must agree before they reach Eigen.
    const Eigen::Index n_vals = prop_vals.size();
    auto require_square = [n_vals](const Mat_t& mat, const char* name) {
        if (mat.rows() != n_vals || mat.cols() != n_vals) {
            std::ostringstream msg;
            msg << name << " must be " << n_vals << " x " << n_vals << "; got shape (" << mat.rows() << ", "
                << mat.cols() << ")";
            throw std::invalid_argument(msg.str());
        }
    };
    if (prev_vals.size() != n_vals) {
        std::ostringstream msg;
        msg << "prop_vals and prev_vals must have one length; got " << n_vals << " and " << prev_vals.size();
        throw std::invalid_argument(msg.str());
    }
    require_square(precond_mat, "precond_mat");

    const fp_t step_size_sq = step_size * step_size;

    if (!vals_bound) {
        std::optional<stats_mcmc::dmvnorm_factors_t> own_cov_factors;
        if (!fixed_cov_factors) {
            own_cov_factors.emplace(step_size_sq * precond_mat);
            fixed_cov_factors = &*own_cov_factors;
        }
        auto mean_into = [&](const ColVec_t& vals_inp, ColVec_t& mean_out) {
            mean_out = mala_mean_fn(vals_inp, target_data, step_size, nullptr);
        };
        ColVec_t prop_mean;
        ColVec_t prev_mean;
        return mala_unbounded_adjustment(prop_vals, prev_vals, mean_into, *fixed_cov_factors, prop_mean, prev_mean);
    }

    Mat_t prop_inv_jacob;
    Mat_t prev_inv_jacob;
    const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, &prop_inv_jacob);
    const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, &prev_inv_jacob);
    require_square(prop_inv_jacob, "the rescaling matrix at prop_vals");
    require_square(prev_inv_jacob, "the rescaling matrix at prev_vals");

    // Each density uses the covariance of the noise drawn at the point its mean came from,
    // s^2 C P C. For a diagonal P that is s^2 J P, kept in that form; for any other P,
    // s^2 J P is not even symmetric.
    Mat_t prop_cov;
    Mat_t prev_cov;
    if (mala_is_diagonal(precond_mat)) {
        prop_cov = (step_size_sq * prop_inv_jacob) * precond_mat;
        prev_cov = (step_size_sq * prev_inv_jacob) * precond_mat;
    } else {
        const Mat_t prop_jacob_sqrt = mala_jacob_sqrt(prop_inv_jacob);
        const Mat_t prev_jacob_sqrt = mala_jacob_sqrt(prev_inv_jacob);
        prop_cov = (step_size_sq * prop_jacob_sqrt) * precond_mat * prop_jacob_sqrt;
        prev_cov = (step_size_sq * prev_jacob_sqrt) * precond_mat * prev_jacob_sqrt;
    }

    return stats_mcmc::dmvnorm(prev_vals, prop_mean, prop_cov, true) -
           stats_mcmc::dmvnorm(prop_vals, prev_mean, prev_cov, true);
}

inline fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                                 bool vals_bound, const Mat_t& precond_mat, const mala_mean_fn_t& mala_mean_fn,
                                 void* target_data) {
    return mala_prop_adjustment(prop_vals, prev_vals, step_size, vals_bound, precond_mat, mala_mean_fn, target_data,
                                nullptr);
}

// A null settings_inp runs with a default-constructed record and writes nothing back.
template <typename DrawsOut>
inline bool mala_impl(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                      void* target_data, algo_settings_t* settings_inp) {
    const size_t n_vals = static_cast<size_t>(initial_vals.size());

    // The run draws from its own copy of the engine: the caller's engine never advances.
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }

    const size_t n_burnin_draws = settings.mala_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.mala_settings.n_keep_draws;
    const size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t step_size = settings.mala_settings.step_size;

    const precond_t precond =
        make_precond(settings.mala_settings.precond_mat, n_vals, "precond (mala_settings.precond_mat)",
                     settings.vals_bound);
    const Mat_t& precond_matrix = precond.matrix;            // (n, n), or empty for the identity
    const Mat_t& sqrt_precond_matrix = precond.sqrt_matrix;  // (n, n), lower triangular, or empty

    const box_t box(settings, initial_vals);
    const identity_shortcut_t precond_shortcut =
        precond.identity ? precond.identity_shortcut() : identity_shortcut_t::in_run(precond_matrix, box.vals_bound);
    const identity_shortcut_t sqrt_precond_shortcut =
        precond.identity ? precond.identity_shortcut() : identity_shortcut_t::in_run(sqrt_precond_matrix, box.vals_bound);

    rand_engine_t& rand_engine = settings.rand_engine;

    auto box_log_kernel = [&](const ColVec_t& vals_inp) {
        return box.log_kernel(target_log_kernel, vals_inp, target_data);
    };

    // Scratch for every gradient of the run; the mean function only ever reads it right
    // after filling it.
    ColVec_t grad_obj(n_vals);
    ColVec_t mean_step(n_vals);  // (s^2 P) g of a dense unbounded mean

    // The proposal mean of an unbounded run at vals_inp, x + ((s^2) P g) / 2, written into
    // mean_out. The product goes to scratch first: the numbers of the one expression.
    auto unbounded_mean_into = [&](const ColVec_t& vals_inp, ColVec_t& mean_out) {
        eval_with_gradient(target_log_kernel, vals_inp, grad_obj, target_data);
        if (precond_shortcut.add_half_scaled_product(mean_out, vals_inp, step_size * step_size, grad_obj)) {
            return;
        }
        mean_step.noalias() = (step_size * step_size) * precond_matrix * grad_obj;
        mean_out = vals_inp + mean_step / 2.0;
    };

    const mala_mean_fn_t mala_mean_fn = [&unbounded_mean_into, target_log_kernel, precond_matrix = precond.matrix,
                                         box, &grad_obj](const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                                                         Mat_t* jacob_matrix_out) -> ColVec_t {
        if (!box.vals_bound) {
            ColVec_t mean;
            unbounded_mean_into(vals_inp, mean);
            return mean;
        }

        eval_with_gradient(target_log_kernel, box.constrained(vals_inp), grad_obj, target_data);
        const Mat_t jacob_matrix = box.jacobian_adjust_at(vals_inp);  // (n, n), diagonal
        if (jacob_matrix_out) {
            *jacob_matrix_out = jacob_matrix;
        }
        return vals_inp + ((step_size * step_size) * jacob_matrix * precond_matrix * grad_obj) / 2.0;
    };

    // Fixed for an unbounded run: factorised here once instead of twice per iteration.
    std::optional<stats_mcmc::dmvnorm_factors_t> prop_cov_factors;
    if (!box.vals_bound) {
        const fp_t step_size_sq = step_size * step_size;
        if (precond.identity) {
            prop_cov_factors.emplace(precond.identity_shortcut().scaled(step_size_sq));
        } else {
            const Mat_t prop_cov = step_size_sq * precond_matrix;
            prop_cov_factors.emplace(prop_cov, identity_shortcut_t::of(prop_cov));
        }
    }
    const stats_mcmc::dmvnorm_factors_t* fixed_cov_factors = prop_cov_factors ? &*prop_cov_factors : nullptr;

    const ColVec_t first_draw = box.start(initial_vals);

    prepare_draws(draws_out, static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_LP = box_log_kernel(first_draw);  // not tested: may be infinite or NaN
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t rand_vec(n_vals);
    Mat_t jacob_matrix;  // bounded runs: J at prev_draw
    ColVec_t prev_mean(n_vals);
    ColVec_t prop_mean(n_vals);

    size_t n_accept = 0;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);

        if (!box.vals_bound) {
            unbounded_mean_into(prev_draw, prev_mean);
            if (!sqrt_precond_shortcut.add_scaled_product(new_draw, prev_mean, step_size, rand_vec)) {
                new_draw.noalias() = prev_mean + (step_size * sqrt_precond_matrix) * rand_vec;
            }
        } else {
            const ColVec_t bounded_mean = mala_mean_fn(prev_draw, target_data, step_size, &jacob_matrix);
            new_draw.noalias() =
                bounded_mean + ((step_size * mala_jacob_sqrt(jacob_matrix)) * sqrt_precond_matrix) * rand_vec;
        }

        prop_LP = box_log_kernel(new_draw);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        const fp_t prop_adjustment =
            box.vals_bound ? mala_prop_adjustment(new_draw, prev_draw, step_size, box.vals_bound, precond_matrix,
                                                  mala_mean_fn, target_data, nullptr)
                           : mala_unbounded_adjustment(new_draw, prev_draw, unbounded_mean_into, *fixed_cov_factors,
                                                       prop_mean, prev_mean);
        const fp_t comp_val = (prop_LP - prev_LP) + prop_adjustment;

        const fp_t z = stats::runif(rand_engine);  // drawn in every iteration

        // Strict: a NaN comp_val never accepts.
        finish_iteration(std::log(z) < comp_val, draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw, prev_LP,
                         draws_out, n_accept);
    }

    box.back_transform(draws_out);

    if (settings_inp) {
        settings_inp->mala_settings.n_accept_draws = n_accept;
    }

    return true;
}

}  // namespace internal

// draws_out: a Mat_t, or a RowMat_t whose rows (the kept draws) are each written in one
// contiguous pass.
template <typename DrawsOut = Mat_t>
inline bool mala(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                 void* target_data, algo_settings_t& settings) {
    return internal::mala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
