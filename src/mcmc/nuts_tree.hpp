// The building blocks of the No-U-Turn sampler: the leapfrog integrator with a
// preconditioned kinetic energy, the search for a first step size, and the recursive
// construction of one trajectory subtree with uniform progressive sampling.
// Hoffman and Gelman (2014), "The No-U-Turn Sampler", JMLR 15, Algorithms 4 and 6.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mcmc/common.hpp"
#include "misc/mcmc_options.hpp"
#include "stats/rand.hpp"

namespace mcmc {
namespace internal {

// The wrapped target: log density at vals_inp; the gradient output is never written.
using nuts_log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

// One half step of the momentum: mntm_inp + (step_size * gradient at pos_inp) / 2.
using nuts_mntm_update_t = std::function<ColVec_t(const ColVec_t& pos_inp, const ColVec_t& mntm_inp,
                                                  void* target_data, fp_t step_size, Mat_t* jacob_matrix_out)>;

// n_leap_steps leapfrog steps of size step_size (negative: backward in time), in place.
using nuts_leap_frog_t =
    std::function<void(fp_t step_size, size_t n_leap_steps, ColVec_t& new_draw, ColVec_t& new_mntm, void* target_data)>;

// Energy error (above the slice) at which a trajectory counts as divergent.
inline constexpr fp_t nuts_max_tuning_par = 1000.0;

// The initial step-size search gives up after this many doublings or halvings. A flat
// target never stops doubling on its own; 2^100 (about 1e30) is far from overflow, and the
// run's 1e10 guard brings such a step size back after the first iteration.
inline constexpr size_t nuts_max_step_size_search_steps = 100;

// The integrator of one run: the wrapped target, the momentum half step and the leapfrog
// step over the run's copy of the target kernel, its box and its inverse preconditioner.
// The three function objects capture only `this`, so copying one never allocates; the
// object itself therefore must stay where it was built.
class nuts_integrator_t {
public:
    // inv_precond_identity: a matrix-free identity shortcut when inv_precond_matrix is left
    // empty; otherwise unused.
    nuts_integrator_t(gradient_log_kernel_t target_log_kernel, box_t box, Mat_t inv_precond_matrix,
                      const identity_shortcut_t& inv_precond_identity = identity_shortcut_t())
        : target_log_kernel_(std::move(target_log_kernel)),
          box_(std::move(box)),
          inv_precond_matrix_(std::move(inv_precond_matrix)),
          inv_precond_shortcut_(inv_precond_identity.is_matrix_free()
                                    ? inv_precond_identity
                                    : identity_shortcut_t::in_run(inv_precond_matrix_, box_.vals_bound)),
          grad_vec_(inv_precond_identity.is_matrix_free() ? inv_precond_identity.size()
                                                          : inv_precond_matrix_.rows()) {
        box_log_kernel_fn = [this](const ColVec_t& vals_inp, ColVec_t*, void* target_data) {
            return box_.log_kernel(target_log_kernel_, vals_inp, target_data);
        };
        mntm_update_fn = [this](const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data,
                                fp_t step_size, Mat_t* jacob_matrix_out) {
            ColVec_t new_mntm = mntm_inp;
            mntm_update_inplace(pos_inp, new_mntm, target_data, step_size, jacob_matrix_out);
            return new_mntm;
        };
        // The leapfrog step updates the momentum in place: the numbers of mntm_update_fn
        // without a new vector per half step.
        leap_frog_fn = [this](fp_t step_size, size_t n_leap_steps, ColVec_t& new_draw, ColVec_t& new_mntm,
                              void* target_data) {
            for (size_t i = 0; i < n_leap_steps; ++i) {
                mntm_update_inplace(new_draw, new_mntm, target_data, step_size, nullptr);
                // The same arithmetic as new_draw = new_draw + (step_size * M^-1) * new_mntm,
                // which Eigen evaluates as this accumulation, without the temporary.
                if (!inv_precond_shortcut_.add_scaled_product(new_draw, new_draw, step_size, new_mntm)) {
                    new_draw.noalias() += (step_size * inv_precond_matrix_) * new_mntm;
                }
                mntm_update_inplace(new_draw, new_mntm, target_data, step_size, nullptr);
            }
        };
    }

    nuts_integrator_t(const nuts_integrator_t&) = delete;
    nuts_integrator_t& operator=(const nuts_integrator_t&) = delete;

    const Mat_t& inv_precond_matrix() const { return inv_precond_matrix_; }

    nuts_log_kernel_t box_log_kernel_fn;
    nuts_mntm_update_t mntm_update_fn;
    nuts_leap_frog_t leap_frog_fn;

private:
    // mntm <- mntm + (step_size * g) / 2 with g the gradient at pos_inp; in a bounded run
    // g is taken at the constrained point and rescaled by J = inv_jacobian_adjust(pos_inp).
    void mntm_update_inplace(const ColVec_t& pos_inp, ColVec_t& mntm, void* target_data, fp_t step_size,
                             Mat_t* jacob_matrix_out) {
        if (!box_.vals_bound) {
            eval_with_gradient(target_log_kernel_, pos_inp, grad_vec_, target_data);
            mntm = mntm + (step_size * grad_vec_) / 2.0;
            return;
        }

        eval_with_gradient(target_log_kernel_, box_.constrained(pos_inp), grad_vec_, target_data);
        const Mat_t jacob_matrix = box_.jacobian_adjust_at(pos_inp);  // (n, n), diagonal
        if (jacob_matrix_out) {
            *jacob_matrix_out = jacob_matrix;
        }
        mntm = mntm + ((step_size * jacob_matrix) * grad_vec_) / 2.0;
    }

    gradient_log_kernel_t target_log_kernel_;
    box_t box_;
    Mat_t inv_precond_matrix_;  // (n, n)
    identity_shortcut_t inv_precond_shortcut_;
    ColVec_t grad_vec_;         // (n), written by the kernel at every half step
};

// Potential U = -log kernel; anything not finite counts as +inf.
inline fp_t nuts_potential(const nuts_log_kernel_t& box_log_kernel_fn, const ColVec_t& draw_vec,
                           void* target_data) {
    const fp_t potential = -box_log_kernel_fn(draw_vec, nullptr, target_data);
    return std::isfinite(potential) ? potential : posinf;
}

// Kinetic energy (r . (M^-1 r)) / 2; precond_mntm is scratch space for M^-1 r.
inline fp_t nuts_kinetic(const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                         const identity_shortcut_t& inv_precond_shortcut, ColVec_t& precond_mntm) {
    const fp_t identity_kinetic = identity_kinetic_or_nan(inv_precond_shortcut, mntm_vec);
    if (!std::isnan(identity_kinetic)) {
        return identity_kinetic;
    }
    if (!inv_precond_shortcut.product(precond_mntm, mntm_vec)) {
        precond_mntm.noalias() = inv_precond_matrix * mntm_vec;
    }
    return mntm_vec.dot(precond_mntm) / 2.0;
}

// No U-turn between the two ends of a trajectory: plain dot products with the momenta;
// a product that is not a number counts as a U-turn.
inline bool nuts_no_uturn(const ColVec_t& draw_pos, const ColVec_t& draw_neg, const ColVec_t& mntm_pos,
                          const ColVec_t& mntm_neg) {
    const bool check_val_1 = (draw_pos - draw_neg).dot(mntm_neg) >= 0.0;
    const bool check_val_2 = (draw_pos - draw_neg).dot(mntm_pos) >= 0.0;
    return check_val_1 && check_val_2;
}

// inv_precond_shortcut: that of inv_precond_matrix in the run.
inline fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                        const Mat_t& inv_precond_matrix,
                                        const identity_shortcut_t& inv_precond_shortcut,
                                        const nuts_log_kernel_t& box_log_kernel_fn,
                                        const nuts_leap_frog_t& leap_frog_fn, void* target_data, fp_t step_size) {
    const fp_t log_half = -0.6931471805599453;
    fp_t log_step_size = std::log(step_size);

    ColVec_t precond_mntm(mntm_vec.size());
    const fp_t prev_U = nuts_potential(box_log_kernel_fn, draw_vec, target_data);
    const fp_t prev_K = nuts_kinetic(mntm_vec, inv_precond_matrix, inv_precond_shortcut, precond_mntm);

    ColVec_t new_draw(draw_vec.size());
    ColVec_t new_mntm(mntm_vec.size());

    // Every trial starts again from (draw_vec, mntm_vec).
    auto log_ratio_of_trial = [&]() {
        new_draw = draw_vec;
        new_mntm = mntm_vec;
        leap_frog_fn(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);
        const fp_t prop_U = nuts_potential(box_log_kernel_fn, new_draw, target_data);
        const fp_t prop_K = nuts_kinetic(new_mntm, inv_precond_matrix, inv_precond_shortcut, precond_mntm);
        return (prev_U + prev_K) - (prop_U + prop_K);
    };

    fp_t log_ratio = log_ratio_of_trial();
    const int a_val = log_ratio > log_half ? 1 : -1;  // NaN halves, and then stops at once

    for (size_t n_steps = 0;
         a_val * log_ratio > -a_val * std::log(2.0) && n_steps < nuts_max_step_size_search_steps; ++n_steps) {
        log_step_size = log_step_size + a_val * std::log(2.0);
        log_ratio = log_ratio_of_trial();
    }

    return std::exp(log_step_size);
}

inline fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                        const Mat_t& inv_precond_matrix, const nuts_log_kernel_t& box_log_kernel_fn,
                                        const nuts_leap_frog_t& leap_frog_fn, void* target_data, fp_t step_size) {
    return nuts_find_initial_step_size(draw_vec, mntm_vec, inv_precond_matrix, identity_shortcut_t(),
                                       box_log_kernel_fn, leap_frog_fn, target_data, step_size);
}

// Scratch space of the tree, owned by the caller for a whole run so that building a tree
// allocates nothing once every level has been visited. Level j serves the nodes of depth
// j; the two halves of a node run one after the other, so they share their level below.
struct nuts_tree_workspace_t {
    struct level_t {
        ColVec_t draw_pp;       // second half's candidate
        ColVec_t start_draw;    // copy of the end the second half starts from
        ColVec_t start_mntm;
        ColVec_t scratch_draw;  // second half's inner end, dropped
        ColVec_t scratch_mntm;
    };
    std::vector<level_t> levels;
    ColVec_t precond_mntm;  // M^-1 r of the latest leaf
};

namespace nuts_detail {

// Memory per level is fixed: the trajectory itself is never stored.
inline void build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                       const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                       const identity_shortcut_t& inv_precond_shortcut, const nuts_log_kernel_t& box_log_kernel_fn,
                       const nuts_leap_frog_t& leap_frog_fn, size_t tree_depth, ColVec_t& new_draw,
                       ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                       size_t& n_val, size_t& s_val, fp_t& alpha_val, size_t& n_alpha_val, rand_engine_t& rand_engine,
                       void* target_data, nuts_tree_workspace_t& workspace) {
    if (tree_depth == 0) {
        // The forward-end momentum output serves as the leaf's momentum r'.
        copy_vector(new_draw, draw_vec);
        copy_vector(new_mntm_pos, mntm_vec);
        leap_frog_fn(direction_val * step_size, 1, new_draw, new_mntm_pos, target_data);

        const fp_t prop_U = nuts_potential(box_log_kernel_fn, new_draw, target_data);
        const fp_t prop_K =
            nuts_kinetic(new_mntm_pos, inv_precond_matrix, inv_precond_shortcut, workspace.precond_mntm);

        n_val = (-prop_U - prop_K >= log_rand_val) ? 1 : 0;
        s_val = ((nuts_max_tuning_par - prop_U) - prop_K > log_rand_val) ? 1 : 0;

        copy_vector(new_draw_pos, new_draw);
        copy_vector(new_draw_neg, new_draw);
        copy_vector(new_mntm_neg, new_mntm_pos);

        // std::min keeps 0 unless the difference is below it, so NaN gives alpha_val = 1.
        alpha_val = std::exp(std::min(0.0, (prev_U + prev_K) - (prop_U + prop_K)));
        n_alpha_val = 1;
        return;
    }

    // First half: its ends are this subtree's ends, its candidate goes straight to new_draw.
    size_t n_p_val = 0;
    size_t s_p_val = 0;
    fp_t alpha_p_val = 0.0;
    size_t n_alpha_p_val = 0;
    build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec, inv_precond_matrix,
               inv_precond_shortcut, box_log_kernel_fn, leap_frog_fn, tree_depth - 1, new_draw, new_draw_pos,
               new_draw_neg, new_mntm_pos, new_mntm_neg, n_p_val, s_p_val, alpha_p_val, n_alpha_p_val, rand_engine,
               target_data, workspace);

    if (s_p_val == 1) {
        nuts_tree_workspace_t::level_t& level = workspace.levels[tree_depth];

        size_t n_pp_val = 0;
        size_t s_pp_val = 0;
        fp_t alpha_pp_val = 0.0;
        size_t n_alpha_pp_val = 0;
        if (direction_val == -1) {
            copy_vector(level.start_draw, new_draw_neg);
            copy_vector(level.start_mntm, new_mntm_neg);
            build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, level.start_draw, level.start_mntm,
                       inv_precond_matrix, inv_precond_shortcut, box_log_kernel_fn, leap_frog_fn, tree_depth - 1,
                       level.draw_pp, level.scratch_draw, new_draw_neg, level.scratch_mntm, new_mntm_neg, n_pp_val,
                       s_pp_val, alpha_pp_val, n_alpha_pp_val, rand_engine, target_data, workspace);
        } else {
            copy_vector(level.start_draw, new_draw_pos);
            copy_vector(level.start_mntm, new_mntm_pos);
            build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, level.start_draw, level.start_mntm,
                       inv_precond_matrix, inv_precond_shortcut, box_log_kernel_fn, leap_frog_fn, tree_depth - 1,
                       level.draw_pp, new_draw_pos, level.scratch_draw, new_mntm_pos, level.scratch_mntm, n_pp_val,
                       s_pp_val, alpha_pp_val, n_alpha_pp_val, rand_engine, target_data, workspace);
        }

        // Uniform progressive sampling; the number is drawn whatever the counts, and 0/0
        // (NaN) keeps the first half's candidate.
        const fp_t prob_val = static_cast<fp_t>(n_pp_val) / static_cast<fp_t>(n_p_val + n_pp_val);
        const fp_t z = stats::runif(rand_engine);
        if (prob_val > z) {
            new_draw.swap(level.draw_pp);
        }

        n_p_val = n_p_val + n_pp_val;
        alpha_p_val = alpha_p_val + alpha_pp_val;
        n_alpha_p_val = n_alpha_p_val + n_alpha_pp_val;

        s_p_val = nuts_no_uturn(new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg) ? s_pp_val : 0;
    }

    n_val = n_p_val;
    s_val = s_p_val;
    alpha_val = alpha_p_val;
    n_alpha_val = n_alpha_p_val;
}

}  // namespace nuts_detail

// The run's form: scratch space comes from workspace, which grows to the deepest tree seen;
// inv_precond_shortcut is that of inv_precond_matrix in the run. Outputs must not alias
// draw_vec or mntm_vec.
inline void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                            const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                            const identity_shortcut_t& inv_precond_shortcut,
                            const nuts_log_kernel_t& box_log_kernel_fn, const nuts_leap_frog_t& leap_frog_fn,
                            size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg,
                            ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val,
                            fp_t& alpha_val, size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data,
                            nuts_tree_workspace_t& workspace) {
    if (workspace.levels.size() <= tree_depth) {
        workspace.levels.resize(tree_depth + 1);
    }
    nuts_detail::build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec,
                            inv_precond_matrix, inv_precond_shortcut, box_log_kernel_fn, leap_frog_fn, tree_depth,
                            new_draw, new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg, n_val, s_val,
                            alpha_val, n_alpha_val, rand_engine, target_data, workspace);
}

// A subtree of 2^tree_depth leapfrog states started one step away from (draw_vec,
// mntm_vec) in direction direction_val. Outputs must not alias draw_vec or mntm_vec.
inline void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                            const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                            nuts_log_kernel_t box_log_kernel_fn, nuts_leap_frog_t leap_frog_fn, size_t tree_depth,
                            ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg,
                            ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val,
                            fp_t& alpha_val, size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data) {
    nuts_tree_workspace_t workspace;
    nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec, inv_precond_matrix,
                    identity_shortcut_t(), box_log_kernel_fn, leap_frog_fn, tree_depth, new_draw, new_draw_pos,
                    new_draw_neg, new_mntm_pos, new_mntm_neg, n_val, s_val, alpha_val, n_alpha_val, rand_engine,
                    target_data, workspace);
}

}  // namespace internal
}  // namespace mcmc
