// Box-bounded coordinates mapped to the real line with the exact gradient of the mapped
// log density: x = L + e^y (lower bound), x = U - e^-y (upper bound), x = L + (U - L) s(y)
// with the logistic s (both bounds). Points that would round onto a bound are kept one
// representable step inside it. The mapped log density is log p(x(y)) + log |dx/dy|,
// and its gradient is dlog p/dx * dx/dy plus the log-Jacobian's own derivative. The bound
// codes are those of misc/bounds.hpp (1 none, 2 lower, 3 upper, 4 both).
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "misc/bounds.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

class box_map_t {
public:
    box_map_t() = default;  // no coordinate bounded

    // Empty bound vectors mean no bounds. A bounded coordinate must start strictly inside
    // its box: on a bound its unconstrained value would be infinite.
    box_map_t(const ColVec_t& lower_bounds, const ColVec_t& upper_bounds, const ColVec_t& initial_vals) {
        const Eigen::Index n_vals = initial_vals.size();
        if (lower_bounds.size() == 0 && upper_bounds.size() == 0) {
            bounds_type_ = ColVecInt_t::Ones(n_vals);
            return;
        }
        check_bounds(initial_vals, lower_bounds, upper_bounds);
        lower_ = lower_bounds;
        upper_ = upper_bounds;
        bounds_type_ = determine_bounds_type(true, static_cast<size_t>(n_vals), lower_, upper_);
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            const fp_t x = initial_vals(i);
            const int code = bounds_type_(i);
            if ((code == 2 || code == 4) && !(x > lower_(i))) {
                refuse_on_bound(i, x);
            }
            if ((code == 3 || code == 4) && !(x < upper_(i))) {
                refuse_on_bound(i, x);
            }
            any_bounded_ = any_bounded_ || code != 1;
        }
    }

    bool any_bounded() const { return any_bounded_; }
    const ColVecInt_t& bounds_type() const { return bounds_type_; }

    void to_unconstrained(const ColVec_t& x, ColVec_t& y) const {
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            switch (bounds_type_(i)) {
                case 2:
                    y(i) = std::log(x(i) - lower_(i));
                    break;
                case 3:
                    y(i) = -std::log(upper_(i) - x(i));
                    break;
                case 4:
                    y(i) = std::log(x(i) - lower_(i)) - std::log(upper_(i) - x(i));
                    break;
                default:
                    y(i) = x(i);
            }
        }
    }

    void to_constrained(const ColVec_t& y, ColVec_t& x) const {
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            switch (bounds_type_(i)) {
                case 2:
                    x(i) = std::max(lower_(i) + std::exp(y(i)), above(lower_(i)));
                    break;
                case 3:
                    x(i) = std::min(upper_(i) - std::exp(-y(i)), below(upper_(i)));
                    break;
                case 4: {
                    // From the nearer bound, so that no digits are lost next to it.
                    const fp_t width = upper_(i) - lower_(i);
                    const fp_t value =
                        y(i) < 0.0 ? lower_(i) + width * logistic(y(i)) : upper_(i) - width * logistic(-y(i));
                    x(i) = std::min(std::max(value, above(lower_(i))), below(upper_(i)));
                    break;
                }
                default:
                    x(i) = y(i);
            }
        }
    }

    // Returns log |dx/dy| at y and writes the gradient in y of log p(x(y)) + log |dx/dy|,
    // given the gradient in x of log p.
    fp_t pull_back(const ColVec_t& y, const ColVec_t& grad_x, ColVec_t& grad_y) const {
        fp_t log_jacobian = 0.0;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const fp_t yi = y(i);
            switch (bounds_type_(i)) {
                case 2: {
                    const fp_t dx_dy = std::exp(yi);
                    log_jacobian += yi;
                    grad_y(i) = grad_x(i) * dx_dy + 1.0;
                    break;
                }
                case 3: {
                    const fp_t dx_dy = std::exp(-yi);
                    log_jacobian -= yi;
                    grad_y(i) = grad_x(i) * dx_dy - 1.0;
                    break;
                }
                case 4: {
                    const fp_t width = upper_(i) - lower_(i);
                    const fp_t s_pos = logistic(yi);
                    const fp_t s_neg = logistic(-yi);
                    // log s(y) + log s(-y) = -(softplus(-y) + softplus(y)) = -|y| - 2 log1p(e^-|y|)
                    log_jacobian += std::log(width) - std::abs(yi) - 2.0 * std::log1p(std::exp(-std::abs(yi)));
                    grad_y(i) = grad_x(i) * (width * s_pos * s_neg) + (s_neg - s_pos);
                    break;
                }
                default:
                    grad_y(i) = grad_x(i);
            }
        }
        return log_jacobian;
    }

private:
    // Far out on the unconstrained scale x rounds onto its bound; the target is never asked
    // there (its log density is often -inf on the bound), but one representable step inside.
    static fp_t above(fp_t bound) { return std::nextafter(bound, posinf); }
    static fp_t below(fp_t bound) { return std::nextafter(bound, neginf); }

    static fp_t logistic(fp_t y) {
        if (y >= 0.0) {
            return 1.0 / (1.0 + std::exp(-y));
        }
        const fp_t e = std::exp(y);
        return e / (1.0 + e);
    }

    [[noreturn]] static void refuse_on_bound(Eigen::Index i, fp_t x) {
        std::ostringstream msg;
        msg.precision(17);
        msg << "starting value of coordinate " << i << " must lie strictly inside its bounds; got " << x
            << ", on a bound";
        throw std::invalid_argument(msg.str());
    }

    ColVecInt_t bounds_type_;
    ColVec_t lower_, upper_;
    bool any_bounded_ = false;
};

}  // namespace mcmc
