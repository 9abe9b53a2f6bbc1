// Pieces every sampler run shares: the gradient call, the end of an iteration, the output's
// shape, and the box of a bounded run with the wrapped target. The preconditioner and the
// identity shortcut live one layer down, in misc/precond.hpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "misc/bounds.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "misc/precond.hpp"
#include "stats/rand.hpp"

namespace mcmc {

// The target log-kernel of the gradient-based samplers: returns the log density at
// vals_inp and, when grad_out is not null, writes the gradient there (grad_out already
// holds vals_inp.size() entries).
using gradient_log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

namespace internal {

// dst = src, as one block copy when the sizes agree (Eigen copies entry by entry).
inline void copy_vector(ColVec_t& dst, const ColVec_t& src) {
    if (dst.size() != src.size()) {
        dst.resize(src.size());
    }
    if (src.size() > 0 && dst.data() != src.data()) {
        std::memcpy(dst.data(), src.data(), static_cast<size_t>(src.size()) * sizeof(fp_t));
    }
}

// out = S z for n_vals standard normal draws z, with S the preconditioner's square root
// (through its shortcut when one applies, else sqrt_matrix); rand_vec is scratch. With the
// matrix-free identity the draws go straight into out: they are finite, so the identity's
// product would leave them as they are.
inline void draw_preconditioned_normals(size_t n_vals, rand_engine_t& engine, const identity_shortcut_t& shortcut,
                                        const Mat_t& sqrt_matrix, ColVec_t& rand_vec, ColVec_t& out) {
    if (shortcut.is_matrix_free_identity()) {
        stats::internal::rnorm_vec_inplace(n_vals, engine, out);
        return;
    }
    stats::internal::rnorm_vec_inplace(n_vals, engine, rand_vec);
    if (!shortcut.product(out, rand_vec)) {
        out.noalias() = sqrt_matrix * rand_vec;
    }
}

// (v . v) / 2 when M is the matrix-free identity and that is finite: then every entry of v is
// finite and M^-1 v is v itself, so this is the kinetic energy (v . (M^-1 v)) / 2 as the
// dense form adds it up; otherwise (NaN) the caller takes the general form.
inline fp_t identity_kinetic_or_nan(const identity_shortcut_t& inv_precond_shortcut, const ColVec_t& v) {
    if (!inv_precond_shortcut.is_matrix_free_identity()) {
        return std::numeric_limits<fp_t>::quiet_NaN();
    }
    const fp_t squared_norm = v.dot(v);
    return std::isfinite(squared_norm) ? squared_norm / 2.0 : std::numeric_limits<fp_t>::quiet_NaN();
}

// Evaluates the kernel with a gradient output into grad_obj (which holds vals_inp.size()
// entries) and returns the log density. A kernel may resize grad_obj, and a gradient of
// another length must not reach the matrix products unchecked.
template <typename Kernel>
inline fp_t eval_with_gradient(const Kernel& target_log_kernel, const ColVec_t& vals_inp, ColVec_t& grad_obj,
                               void* target_data) {
    const fp_t log_density = target_log_kernel(vals_inp, &grad_obj, target_data);
    if (grad_obj.size() != vals_inp.size()) {
        std::ostringstream msg;
        msg << "the gradient must hold " << vals_inp.size() << " entries, one per coordinate; got "
            << grad_obj.size();
        throw std::invalid_argument(msg.str());
    }
    return log_density;
}

// The end of a Metropolis-Hastings iteration: an accepted proposal becomes the chain's
// state (with its log density, or potential), and a kept iteration writes the state it
// ends in as its row, counting the acceptance.
template <typename DrawsOut>
inline void finish_iteration(bool accepted, size_t draw_ind, size_t n_burnin_draws, const ColVec_t& new_draw,
                             fp_t new_value, ColVec_t& prev_draw, fp_t& prev_value, DrawsOut& draws_out,
                             size_t& n_accept) {
    if (accepted) {
        copy_vector(prev_draw, new_draw);
        prev_value = new_value;
    }
    if (draw_ind >= n_burnin_draws) {
        draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
        n_accept += accepted ? 1 : 0;
    }
}

// Gives draws_out its shape (n_keep_draws, n_vals). A matrix is resized; a map over memory
// the caller owns (a row-major Eigen::Map, say) must already have that shape.
template <typename DrawsOut>
inline void prepare_draws(DrawsOut& draws_out, Eigen::Index n_keep_draws, Eigen::Index n_vals) {
    if constexpr (std::is_base_of_v<Eigen::PlainObjectBase<DrawsOut>, DrawsOut>) {
        draws_out.resize(n_keep_draws, n_vals);
    } else if (draws_out.rows() != n_keep_draws || draws_out.cols() != n_vals) {
        std::ostringstream msg;
        msg << "draws_out must have shape (" << n_keep_draws << ", " << n_vals << "); got (" << draws_out.rows()
            << ", " << draws_out.cols() << ")";
        throw std::invalid_argument(msg.str());
    }
}

// The box of a run: bound kinds and copies of the bound vectors, fixed at setup.
// With vals_bound false every coordinate is unbounded and every member is a pass-through.
struct box_t {
    bool vals_bound = false;
    ColVecInt_t bounds_type;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    box_t(const algo_settings_t& settings, const ColVec_t& initial_vals) : vals_bound(settings.vals_bound) {
        if (vals_bound) {
            check_bounds(initial_vals, settings.lower_bounds, settings.upper_bounds);
            lower_bounds = settings.lower_bounds;
            upper_bounds = settings.upper_bounds;
        }
        bounds_type = determine_bounds_type(vals_bound, static_cast<size_t>(initial_vals.size()), lower_bounds,
                                            upper_bounds);
    }

    // The run's starting point in unconstrained coordinates.
    ColVec_t start(const ColVec_t& initial_vals) const {
        return vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;
    }

    ColVec_t constrained(const ColVec_t& vals_trans) const {
        return inv_transform(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    fp_t log_jacobian_at(const ColVec_t& vals_trans) const {
        return log_jacobian(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    Mat_t jacobian_adjust_at(const ColVec_t& vals_trans) const {
        return inv_jacobian_adjust(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    // The wrapped target: the user's log density at the constrained point plus the log
    // Jacobian. Never asks the kernel for a gradient.
    template <typename Kernel>
    fp_t log_kernel(const Kernel& target_log_kernel, const ColVec_t& vals_inp, void* target_data) const {
        if (!vals_bound) {
            return call_without_gradient(target_log_kernel, vals_inp, target_data);
        }
        return call_without_gradient(target_log_kernel, constrained(vals_inp), target_data) +
               log_jacobian_at(vals_inp);
    }

    // Maps every kept row back to constrained coordinates at the end of a bounded run.
    template <typename DrawsOut>
    void back_transform(DrawsOut& draws_out) const {
        if (!vals_bound) {
            return;
        }
        for (Eigen::Index i = 0; i < draws_out.rows(); ++i) {
            RowVec_t row = draws_out.row(i);
            draws_out.row(i) = inv_transform(row, bounds_type, lower_bounds, upper_bounds);
        }
    }

private:
    template <typename Kernel>
    static fp_t call_without_gradient(const Kernel& target_log_kernel, const ColVec_t& vals_inp, void* target_data) {
        if constexpr (std::is_invocable_v<const Kernel&, const ColVec_t&, void*>) {
            return target_log_kernel(vals_inp, target_data);
        } else {
            return target_log_kernel(vals_inp, nullptr, target_data);
        }
    }
};

}  // namespace internal
}  // namespace mcmc
