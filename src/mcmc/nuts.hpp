// The No-U-Turn sampler with dual-averaging step-size adaptation: each iteration grows a
// trajectory by doublings in random directions until it turns back, diverges or reaches
// the depth limit, and moves by biased progressive sampling between subtrees.
// Hoffman and Gelman (2014), "The No-U-Turn Sampler", JMLR 15, Algorithm 6.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "mcmc/common.hpp"
#include "mcmc/nuts_tree.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"

namespace mcmc {
namespace internal {

// A step size above this after an iteration restarts the adaptation from 1.0.
inline constexpr fp_t nuts_max_step_size = 1e10;

// Unlike the other samplers the run works on the caller's record itself: its engine
// advances and its step size is written after the search and after every iteration, so
// a further run continues both. A null settings_inp runs on a default-constructed record
// and writes nothing back.
template <typename DrawsOut>
inline bool nuts_impl(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                      void* target_data, algo_settings_t* settings_inp) {
    std::optional<algo_settings_t> default_settings;
    if (!settings_inp) {
        default_settings.emplace();
    }
    algo_settings_t& settings = settings_inp ? *settings_inp : *default_settings;
    nuts_settings_t& nuts_settings = settings.nuts_settings;

    const size_t n_vals = static_cast<size_t>(initial_vals.size());
    const size_t n_burnin_draws = nuts_settings.n_burnin_draws;
    const size_t n_keep_draws = nuts_settings.n_keep_draws;
    const size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const size_t n_adapt_draws = std::min(nuts_settings.n_adapt_draws, n_total_draws);
    const fp_t target_accept_rate = nuts_settings.target_accept_rate;
    const size_t max_tree_depth = nuts_settings.max_tree_depth;
    const fp_t gamma_val = nuts_settings.gamma_val;
    const fp_t t0_val = nuts_settings.t0_val;
    const fp_t kappa_val = nuts_settings.kappa_val;

    const precond_t precond = make_precond(nuts_settings.precond_mat, n_vals, "precond (nuts_settings.precond_mat)",
                                           settings.vals_bound);
    // (n, n) each, or empty for the identity, whose inverse is the identity (LU gives 1 / 1).
    const Mat_t& sqrt_precond_matrix = precond.sqrt_matrix;  // lower triangular
    const Mat_t inv_precond_matrix = precond.identity ? Mat_t() : Mat_t(precond.matrix.partialPivLu().inverse());

    const box_t box(settings, initial_vals);
    const identity_shortcut_t sqrt_precond_shortcut =
        precond.identity ? precond.identity_shortcut() : identity_shortcut_t::in_run(sqrt_precond_matrix, box.vals_bound);
    const identity_shortcut_t inv_precond_shortcut =
        precond.identity ? precond.identity_shortcut() : identity_shortcut_t::in_run(inv_precond_matrix, box.vals_bound);
    nuts_integrator_t integrator(std::move(target_log_kernel), box, inv_precond_matrix, inv_precond_shortcut);
    const nuts_log_kernel_t& box_log_kernel_fn = integrator.box_log_kernel_fn;
    const nuts_leap_frog_t& leap_frog_fn = integrator.leap_frog_fn;

    rand_engine_t& rand_engine = settings.rand_engine;

    const ColVec_t first_draw = box.start(initial_vals);

    ColVec_t rand_vec(n_vals);
    ColVec_t mntm_vec(n_vals);
    internal::draw_preconditioned_normals(n_vals, rand_engine, sqrt_precond_shortcut, sqrt_precond_matrix, rand_vec,
                                          mntm_vec);

    // Taken before the search: without any adaptation iteration the run falls back to the
    // step size the record held, so a user's scale or a previous run's step size is kept
    // (exactly, not as exp(log) of it).
    fp_t unadapted_step_size = nuts_settings.step_size;
    fp_t log_step_size = std::log(nuts_settings.step_size);

    const fp_t step_size_0 =
        nuts_find_initial_step_size(first_draw, mntm_vec, inv_precond_matrix, inv_precond_shortcut, box_log_kernel_fn,
                                    leap_frog_fn, target_data, nuts_settings.step_size);
    nuts_settings.step_size = step_size_0;

    const fp_t mu_val = std::log(10.0 * step_size_0);
    fp_t h_val = 0.0;
    fp_t log_epsilon_bar = 0.0;
    bool adapted = false;  // at least one dual-averaging update in this run

    prepare_draws(draws_out, static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_U = nuts_potential(box_log_kernel_fn, first_draw, target_data);
    ColVec_t prev_draw = first_draw;
    size_t n_accept_draws = 0;

    // Tree state, owned for the whole run so that iterations allocate nothing.
    ColVec_t new_draw(n_vals), draw_pos(n_vals), draw_neg(n_vals), mntm_pos(n_vals), mntm_neg(n_vals);
    ColVec_t start_draw(n_vals), start_mntm(n_vals), scratch_draw(n_vals), scratch_mntm(n_vals);
    ColVec_t precond_mntm(n_vals);
    nuts_tree_workspace_t workspace;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        const fp_t iter_num = static_cast<fp_t>(draw_ind + 1);  // m, counting iterations from 1
        const fp_t step_size = nuts_settings.step_size;

        internal::draw_preconditioned_normals(n_vals, rand_engine, sqrt_precond_shortcut, sqrt_precond_matrix, rand_vec,
                                              mntm_vec);
        const fp_t prev_K = nuts_kinetic(mntm_vec, inv_precond_matrix, inv_precond_shortcut, precond_mntm);

        const fp_t log_rand_val = std::log(stats::runif(rand_engine)) - prev_U - prev_K;

        copy_vector(new_draw, prev_draw);
        copy_vector(draw_pos, prev_draw);
        copy_vector(draw_neg, prev_draw);
        copy_vector(mntm_pos, mntm_vec);
        copy_vector(mntm_neg, mntm_vec);
        size_t tree_depth = 0;
        size_t n_val = 1;
        size_t s_val = 1;
        fp_t alpha_val = 0.0;
        size_t n_alpha_val = 0;
        bool moved = false;
        // Every subtree of this iteration is measured against the start's energies; a
        // moved chain takes its new potential only from the next iteration on.
        fp_t next_U = prev_U;

        while (s_val == 1 && tree_depth < max_tree_depth) {
            const fp_t z_dir = stats::runif(rand_engine);
            const int direction_val = z_dir <= 0.5 ? -1 : 1;

            size_t n_p_val = 0;
            size_t s_p_val = 0;
            // The subtree starts from a copy of the end it extends and replaces that end;
            // its inner end goes to scratch and is dropped.
            const bool backward = direction_val == -1;
            copy_vector(start_draw, backward ? draw_neg : draw_pos);
            copy_vector(start_mntm, backward ? mntm_neg : mntm_pos);
            nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw, start_mntm,
                            inv_precond_matrix, inv_precond_shortcut, box_log_kernel_fn, leap_frog_fn, tree_depth,
                            new_draw, backward ? scratch_draw : draw_pos, backward ? draw_neg : scratch_draw,
                            backward ? scratch_mntm : mntm_pos, backward ? mntm_neg : scratch_mntm, n_p_val, s_p_val,
                            alpha_val, n_alpha_val, rand_engine, target_data, workspace);

            // Biased progressive sampling: the new subtree's candidate replaces the
            // current one with probability n'/n, not n'/(n + n').
            if (s_p_val == 1) {
                const fp_t z_accept = stats::runif(rand_engine);
                if (static_cast<fp_t>(n_p_val) / static_cast<fp_t>(n_val) > z_accept) {
                    copy_vector(prev_draw, new_draw);
                    next_U = nuts_potential(box_log_kernel_fn, prev_draw, target_data);
                    moved = true;
                }
            }

            n_val = n_val + n_p_val;
            tree_depth = tree_depth + 1;

            s_val = nuts_no_uturn(draw_pos, draw_neg, mntm_pos, mntm_neg) ? s_p_val : 0;
        }
        prev_U = next_U;

        if (draw_ind < n_adapt_draws) {
            // Dual averaging (Nesterov 2009) on the last subtree's mean acceptance
            // statistic. Without a subtree (max_tree_depth = 0) it is 0/0: skip.
            if (n_alpha_val > 0) {
                h_val = (1.0 / (iter_num + t0_val)) *
                            (target_accept_rate - alpha_val / static_cast<fp_t>(n_alpha_val) - h_val) +
                        h_val;
                log_step_size = mu_val - std::sqrt(iter_num) * h_val / gamma_val;
                nuts_settings.step_size = std::exp(log_step_size);
                log_epsilon_bar =
                    log_epsilon_bar + std::pow(iter_num, -kappa_val) * (log_step_size - log_epsilon_bar);
                adapted = true;
            }
        } else {
            nuts_settings.step_size = adapted ? std::exp(log_epsilon_bar) : unadapted_step_size;
        }

        if (nuts_settings.step_size > nuts_max_step_size) {
            nuts_settings.step_size = 1.0;
            unadapted_step_size = 1.0;
            log_step_size = 0.0;
            log_epsilon_bar = 0.0;
            h_val = 0.0;
        }

        if (draw_ind >= n_burnin_draws) {
            draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
            if (moved) {
                n_accept_draws += 1;
            }
        }
    }

    box.back_transform(draws_out);

    if (settings_inp) {
        nuts_settings.n_accept_draws = n_accept_draws;
    }

    return true;
}

}  // namespace internal

// draws_out: a Mat_t, or a RowMat_t whose rows (the kept draws) are each written in one
// contiguous pass.
template <typename DrawsOut = Mat_t>
inline bool nuts(const ColVec_t& initial_vals, gradient_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                 void* target_data, algo_settings_t& settings) {
    return internal::nuts_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
