// Pieces every sampler run shares: the preconditioner (or identity) with its Cholesky
// factor, and the box of a bounded run with the wrapped target.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "misc/bounds.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

// The target log-kernel of the gradient-based samplers: returns the log density at
// vals_inp and, when grad_out is not null, writes the gradient there (grad_out already
// holds vals_inp.size() entries).
using gradient_log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

namespace internal {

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

// The preconditioning (or covariance) matrix a run uses, and its lower Cholesky factor.
struct precond_t {
    Mat_t matrix;       // (n, n), symmetric positive definite
    Mat_t sqrt_matrix;  // (n, n), lower triangular, matrix = sqrt_matrix * sqrt_matrix^T
};

// The record's matrix when it holds exactly n^2 entries, otherwise the n x n identity.
// A matrix of n^2 entries must be usable: n x n, finite, symmetric up to rounding and
// positive definite; anything else would silently give a chain of the wrong law.
inline precond_t make_precond(const Mat_t& given, size_t n_vals, const char* label) {
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    precond_t precond;
    if (n == 0 || given.size() != n * n) {
        precond.matrix = Mat_t::Identity(n, n);
        precond.sqrt_matrix = Mat_t::Identity(n, n);
        return precond;
    }

    auto refuse = [&](const char* what) {
        std::ostringstream msg;
        msg << label << " must be a " << n << " x " << n << " symmetric positive definite matrix; got " << what
            << " of shape (" << given.rows() << ", " << given.cols() << ")";
        throw std::invalid_argument(msg.str());
    };
    if (given.rows() != n || given.cols() != n) {
        refuse("a matrix");
    }
    if (!given.allFinite()) {
        refuse("a matrix with non-finite entries");
    }
    const fp_t scale = given.cwiseAbs().maxCoeff();
    if ((given - given.transpose()).cwiseAbs().maxCoeff() > 1e-10 * scale) {
        refuse("a non-symmetric matrix");
    }
    Eigen::LLT<Mat_t> llt(given);
    if (llt.info() != Eigen::Success) {
        refuse("a matrix that is not positive definite");
    }
    precond.matrix = given;
    precond.sqrt_matrix = llt.matrixL();
    return precond;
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
    void back_transform(Mat_t& draws_out) const {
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
