// Hamiltonian Monte Carlo with a fixed step size, a fixed number of leapfrog steps and a
// fixed preconditioning (mass) matrix P (Duane, Kennedy, Pendleton and Roweth, Physics
// Letters B 195(2), 1987; Neal, Handbook of MCMC, ch. 5, 2011).
#pragma once

#include <cmath>
#include <cstddef>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"

namespace mcmc {
namespace internal {

// A null settings_inp runs with a default-constructed record and writes nothing back.
template <typename DrawsOut>
inline bool hmc_impl(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                     void* target_data, algo_settings_t* settings_inp) {
    const size_t n_vals = static_cast<size_t>(initial_vals.size());

    // The run draws from its own copy of the engine: the caller's engine never advances.
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }

    const size_t n_burnin_draws = settings.hmc_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.hmc_settings.n_keep_draws;
    const size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t step_size = settings.hmc_settings.step_size;
    // Only the low 32 bits of the record's count are used: 2^32 + 3 runs 3 steps.
    const uint_t n_leap_steps = static_cast<uint_t>(settings.hmc_settings.n_leap_steps);

    const precond_t precond =
        make_precond(settings.hmc_settings.precond_mat, n_vals, "precond (hmc_settings.precond_mat)",
                     settings.vals_bound);
    // (n, n) each, or empty for the identity, whose inverse is the identity (LU gives 1 / 1).
    const Mat_t& precond_matrix = precond.matrix;
    const Mat_t inv_precond_matrix = precond.identity ? Mat_t() : Mat_t(precond_matrix.partialPivLu().inverse());
    const Mat_t& sqrt_precond_matrix = precond.sqrt_matrix;  // lower triangular

    const box_t box(settings, initial_vals);
    const identity_shortcut_t inv_precond_shortcut = precond.identity
                                                         ? precond.identity_shortcut()
                                                         : identity_shortcut_t::in_run(inv_precond_matrix, box.vals_bound);
    const identity_shortcut_t sqrt_precond_shortcut =
        precond.identity ? precond.identity_shortcut() : identity_shortcut_t::in_run(sqrt_precond_matrix, box.vals_bound);

    rand_engine_t& rand_engine = settings.rand_engine;

    auto box_log_kernel = [&](const ColVec_t& vals_inp) {
        return box.log_kernel(target_log_kernel, vals_inp, target_data);
    };

    // Scratch for every gradient of the run; the update only reads it right after filling it.
    ColVec_t grad_obj(n_vals);

    // Half step of the momentum at pos_inp, updating mntm in place: the numbers of
    // mntm + (step_size * g) / 2 without a new vector per half step. The run never asks for J.
    auto mntm_update_fn = [target_log_kernel, box, &grad_obj](const ColVec_t& pos_inp, ColVec_t& mntm,
                                                              void* target_data, fp_t step_size,
                                                              Mat_t* jacob_matrix_out) {
        if (!box.vals_bound) {
            eval_with_gradient(target_log_kernel, pos_inp, grad_obj, target_data);
            mntm = mntm + (step_size * grad_obj) / 2.0;
            return;
        }

        eval_with_gradient(target_log_kernel, box.constrained(pos_inp), grad_obj, target_data);
        const Mat_t jacob_matrix = box.jacobian_adjust_at(pos_inp);  // (n, n), diagonal
        if (jacob_matrix_out) {
            *jacob_matrix_out = jacob_matrix;
        }
        mntm = mntm + ((step_size * jacob_matrix) * grad_obj) / 2.0;
    };

    ColVec_t inv_mntm(n_vals);  // scratch: P^-1 * momentum
    // (mntm . (P^-1 mntm)) / 2
    auto kinetic_energy = [&](const ColVec_t& mntm) {
        const fp_t identity_kinetic = identity_kinetic_or_nan(inv_precond_shortcut, mntm);
        if (!std::isnan(identity_kinetic)) {
            return identity_kinetic;
        }
        if (!inv_precond_shortcut.product(inv_mntm, mntm)) {
            inv_mntm.noalias() = inv_precond_matrix * mntm;
        }
        return mntm.dot(inv_mntm) / 2.0;
    };

    const ColVec_t first_draw = box.start(initial_vals);

    prepare_draws(draws_out, static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_U = -box_log_kernel(first_draw);  // not tested: may be infinite or NaN
    fp_t prop_U = prev_U;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t new_mntm(n_vals);
    ColVec_t rand_vec(n_vals);

    size_t n_accept = 0;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        // The momentum, of covariance P.
        internal::draw_preconditioned_normals(n_vals, rand_engine, sqrt_precond_shortcut, sqrt_precond_matrix, rand_vec,
                                              new_mntm);

        const fp_t prev_K = kinetic_energy(new_mntm);

        copy_vector(new_draw, prev_draw);

        // The gradient at the end of one step is evaluated again at the start of the next.
        for (uint_t k = 0; k < n_leap_steps; ++k) {
            mntm_update_fn(new_draw, new_mntm, target_data, step_size, nullptr);
            if (!inv_precond_shortcut.add_scaled_product(new_draw, new_draw, step_size, new_mntm)) {
                new_draw.noalias() = new_draw + (step_size * inv_precond_matrix) * new_mntm;
            }
            mntm_update_fn(new_draw, new_mntm, target_data, step_size, nullptr);
        }

        prop_U = -box_log_kernel(new_draw);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }

        // The end momentum serves the energy only; it is neither negated nor kept.
        const fp_t prop_K = kinetic_energy(new_mntm);

        const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);

        const fp_t z = stats::runif(rand_engine);  // drawn in every iteration

        // Strict: a NaN comp_val never accepts.
        finish_iteration(std::log(z) < comp_val, draw_ind, n_burnin_draws, new_draw, prop_U, prev_draw, prev_U,
                         draws_out, n_accept);
    }

    box.back_transform(draws_out);

    if (settings_inp) {
        settings_inp->hmc_settings.n_accept_draws = n_accept;
    }

    return true;
}

}  // namespace internal

// draws_out: a Mat_t, or a RowMat_t whose rows (the kept draws) are each written in one
// contiguous pass.
template <typename DrawsOut = Mat_t>
inline bool hmc(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                void* target_data, algo_settings_t& settings) {
    return internal::hmc_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
