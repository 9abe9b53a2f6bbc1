// Random-walk Metropolis-Hastings with a Gaussian proposal shaped by a covariance matrix.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"

namespace mcmc {

using rwmh_log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, void* target_data)>;

namespace internal {

// A null settings_inp runs with a default-constructed record and writes nothing back.
template <typename DrawsOut>
inline bool rwmh_impl(const ColVec_t& initial_vals, rwmh_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                      void* target_data, algo_settings_t* settings_inp) {
    const size_t n_vals = static_cast<size_t>(initial_vals.size());

    // The run draws from its own copy of the engine: the caller's engine never advances.
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }

    const size_t n_keep_draws = settings.rwmh_settings.n_keep_draws;
    const size_t n_burnin_draws = settings.rwmh_settings.n_burnin_draws;
    const size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t par_scale = settings.rwmh_settings.par_scale;

    const precond_t cov_mcmc =
        make_precond(settings.rwmh_settings.cov_mat, n_vals, "precond (rwmh_settings.cov_mat)", settings.vals_bound);
    const box_t box(settings, initial_vals);

    rand_engine_t& rand_engine = settings.rand_engine;

    auto box_log_kernel = [&](const ColVec_t& vals_inp) {
        return box.log_kernel(target_log_kernel, vals_inp, target_data);
    };

    ColVec_t rand_vec(n_vals);
    const ColVec_t first_draw = box.start(initial_vals);

    prepare_draws(draws_out, static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_LP = box_log_kernel(first_draw);  // used as returned, even when not finite
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    const Mat_t cov_mcmc_chol = par_scale * cov_mcmc.sqrt_matrix;  // empty for the identity
    const identity_shortcut_t cov_mcmc_chol_shortcut =
        cov_mcmc.identity ? cov_mcmc.identity_shortcut().scaled(par_scale)
                          : identity_shortcut_t::in_run(cov_mcmc_chol, box.vals_bound);

    size_t n_accept_draws = 0;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);

        if (!cov_mcmc_chol_shortcut.add_product(new_draw, prev_draw, rand_vec)) {
            new_draw.noalias() = prev_draw + cov_mcmc_chol * rand_vec;
        }

        prop_LP = box_log_kernel(new_draw);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        // std::min returns the difference only when it is below 0, so NaN gives 0.
        const fp_t comp_val = std::min(0.0, prop_LP - prev_LP);
        const fp_t z = stats::runif(rand_engine);  // drawn in every iteration

        // Strict: equality rejects.
        finish_iteration(std::exp(comp_val) > z, draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw, prev_LP,
                         draws_out, n_accept_draws);
    }

    box.back_transform(draws_out);

    if (settings_inp) {
        settings_inp->rwmh_settings.n_accept_draws = n_accept_draws;
    }

    return true;
}

}  // namespace internal

// draws_out: a Mat_t, or a RowMat_t whose rows (the kept draws) are each written in one
// contiguous pass.
template <typename DrawsOut = Mat_t>
inline bool rwmh(const ColVec_t& initial_vals, rwmh_log_kernel_t target_log_kernel, DrawsOut& draws_out,
                 void* target_data, algo_settings_t& settings) {
    return internal::rwmh_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
