// Box-bounded coordinates mapped to the real line with the exact gradient of the mapped
// log density. Each bounded coordinate is measured from its starting value x0: with
// z = y / k,
//   lower bound only:  x = L + (x0 - L) e^z
//   upper bound only:  x = U - (U - x0) e^-z
//   both bounds:       x = L + (U - L) s(z + logit p), p = (x0 - L) / (U - L), s the logistic,
// so y = 0 is x0 and the map is a log or log-odds transform shifted to the start. Measuring
// from x0 keeps every digit of x near the start however far the bounds are (at bounds
// +-1e17 around 0, x = L + (U - L) s(y) would only reach multiples of 16), and the formulas
// below never form U - L, which overflows for bounds beyond +-max/2. The scale k is 1 unless
// the start is more than about 1e4 from its bounds; then k makes dx/dy = 1e4 at the start,
// so that the step sizes and metric of a chain concentrated inside the bounds stay in a
// normal range for any width up to the largest double. (A density spread across a box wider
// than about 1e19 then has a scale in y beyond what the warm-up adapts to.) The mapped log density is log p(x(y)) + log |dx/dy|, and its gradient is
// dlog p/dx * dx/dy plus the log-Jacobian's own derivative. Points that would round onto a
// bound are kept one representable step inside it. The bound codes are those of
// misc/bounds.hpp (1 none, 2 lower, 3 upper, 4 both).
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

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
        bounds_type_ = determine_bounds_type(true, static_cast<size_t>(n_vals), lower_bounds, upper_bounds);
        coords_.resize(static_cast<size_t>(n_vals));
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            const fp_t x = initial_vals(i);
            const int code = bounds_type_(i);
            if ((code == 2 || code == 4) && !(x > lower_bounds(i))) {
                refuse_on_bound(i, x);
            }
            if ((code == 3 || code == 4) && !(x < upper_bounds(i))) {
                refuse_on_bound(i, x);
            }
            if (code != 1 && !std::isfinite(x)) {
                refuse_on_bound(i, x);
            }
            if (code != 1) {
                coords_[static_cast<size_t>(i)] = coord_t(code, lower_bounds(i), upper_bounds(i), x);
            }
            any_bounded_ = any_bounded_ || code != 1;
        }
    }

    bool any_bounded() const { return any_bounded_; }
    const ColVecInt_t& bounds_type() const { return bounds_type_; }

    void to_unconstrained(const ColVec_t& x, ColVec_t& y) const {
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            const int code = bounds_type_(i);
            y(i) = code == 1 ? x(i) : coords_[static_cast<size_t>(i)].to_unconstrained(code, x(i));
        }
    }

    void to_constrained(const ColVec_t& y, ColVec_t& x) const {
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const int code = bounds_type_(i);
            x(i) = code == 1 ? y(i) : coords_[static_cast<size_t>(i)].to_constrained(code, y(i));
        }
    }

    // Returns log |dx/dy| at y and writes the gradient in y of log p(x(y)) + log |dx/dy|,
    // given the gradient in x of log p.
    fp_t pull_back(const ColVec_t& y, const ColVec_t& grad_x, ColVec_t& grad_y) const {
        fp_t log_jacobian = 0.0;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const int code = bounds_type_(i);
            if (code == 1) {
                grad_y(i) = grad_x(i);
                continue;
            }
            const coord_map_slope_t slope = coords_[static_cast<size_t>(i)].slope(code, y(i));
            log_jacobian += slope.log_dx_dy;
            grad_y(i) = grad_x(i) * slope.dx_dy + slope.dlog_dx_dy;
        }
        return log_jacobian;
    }

private:
    struct coord_map_slope_t {
        fp_t dx_dy;       // dx/dy
        fp_t log_dx_dy;   // log |dx/dy|
        fp_t dlog_dx_dy;  // d log |dx/dy| / dy
    };

    // One bounded coordinate. Distances from the start are held divided by dist_scale (1, or
    // 2 when the box is wider than the largest double), so that none of them overflows.
    // Where e^z would leave the range of doubles (|z| > 700) while the quantity it scales
    // does not, it is taken through logs.
    struct coord_t {
        fp_t lower = 0.0, upper = 0.0, start = 0.0;
        fp_t dist_scale = 1.0;
        fp_t lower_dist = 0.0, upper_dist = 0.0;  // (x0 - L) / dist_scale, (U - x0) / dist_scale
        fp_t log_lower_dist = 0.0, log_upper_dist = 0.0;
        fp_t lower_dist_per_y = 0.0, upper_dist_per_y = 0.0;  // the distances divided by k
        fp_t p = 0.0, p_c = 0.0;          // (x0 - L) / (U - L) and (U - x0) / (U - L)
        fp_t log_p = 0.0, log_p_c = 0.0;  // without underflow
        fp_t log_start_slope = 0.0;       // log dx/dz at the start
        fp_t start_slope_y = 0.0;         // dx/dy at the start
        fp_t log_start_slope_y = 0.0;
        fp_t k = 1.0, inv_k = 1.0, log_k = 0.0;

        static constexpr fp_t max_unit = 1e4;
        static constexpr fp_t exp_limit = 700.0;  // e^z is a normal double for |z| below it

        coord_t() = default;
        coord_t(int code, fp_t lower_bound, fp_t upper_bound, fp_t x0)
            : lower(lower_bound), upper(upper_bound), start(x0) {
            const fp_t span = code == 2 ? x0 - lower : code == 3 ? upper - x0 : upper - lower;
            dist_scale = std::isfinite(span) ? 1.0 : 2.0;
            if (code == 2 || code == 4) {
                lower_dist = scaled_diff(x0, lower);
                log_lower_dist = std::log(lower_dist);
            }
            if (code == 3 || code == 4) {
                upper_dist = scaled_diff(upper, x0);
                log_upper_dist = std::log(upper_dist);
            }
            // dx/dz at the start, in units of dist_scale: (x0 - L)(U - x0) / (U - L), or the
            // distance to the lone bound.
            fp_t slope_scaled;
            if (code == 4) {
                const fp_t width = lower_dist + upper_dist;
                p = lower_dist / width;
                p_c = upper_dist / width;
                const fp_t log_width = std::log(width);
                log_p = log_lower_dist - log_width;
                log_p_c = log_upper_dist - log_width;
                slope_scaled = lower_dist * p_c;
                log_start_slope = std::log(dist_scale) + log_lower_dist + log_p_c;
            } else {
                slope_scaled = code == 2 ? lower_dist : upper_dist;
                log_start_slope = std::log(dist_scale) + std::log(slope_scaled);
            }
            // Far from the bounds, a unit of y is 1e4 units of x near the start, not a unit
            // of the log-distance: a chain around 0 with bounds +-1e300 then takes steps of a
            // normal size instead of 1e-300.
            const fp_t k_wanted = dist_scale * (slope_scaled / max_unit);
            if (k_wanted > 1.0) {
                k = k_wanted;
                inv_k = 1.0 / k;
                log_k = std::log(k);
                start_slope_y = max_unit;
            } else {
                start_slope_y = dist_scale * slope_scaled;
            }
            log_start_slope_y = log_start_slope - log_k;
            lower_dist_per_y = lower_dist * inv_k;
            upper_dist_per_y = upper_dist * inv_k;
        }

        // (a - b) / dist_scale without overflow; exact when the difference is.
        fp_t scaled_diff(fp_t a, fp_t b) const { return dist_scale == 1.0 ? a - b : 0.5 * a - 0.5 * b; }

        // base + dist_scale * u, without overflow where the sum itself is finite.
        fp_t add_scaled(fp_t base, fp_t u) const {
            const fp_t v = dist_scale * u;
            return std::isfinite(v) ? base + v : dist_scale * (base / dist_scale + u);
        }

        // expm1(z) / z and log1p(w) / w: near the start z = y / k can be far below the
        // smallest normal double (k is up to 1e304), so steps are taken as y times these.
        static fp_t expm1_ratio(fp_t z) { return std::abs(z) < 1e-20 ? 1.0 : std::expm1(z) / z; }
        static fp_t log1p_ratio(fp_t w) { return std::abs(w) < 1e-20 ? 1.0 : std::log1p(w) / w; }

        // dist e^z, also where e^z alone would overflow or underflow.
        static fp_t times_exp(fp_t dist, fp_t log_dist, fp_t z) {
            return std::abs(z) < exp_limit ? dist * std::exp(z) : std::exp(z + log_dist);
        }
        // dist (e^z - 1) for z = y / k, likewise; dist_per_y = dist / k.
        static fp_t times_expm1(fp_t dist, fp_t log_dist, fp_t dist_per_y, fp_t y, fp_t z) {
            if (std::abs(z) < 1e-3) {
                return dist_per_y * y * expm1_ratio(z);
            }
            return z < exp_limit ? dist * std::expm1(z) : std::exp(z + log_dist);
        }

        static fp_t log_add_exp(fp_t a, fp_t b) {
            const fp_t hi = std::max(a, b);
            return hi + std::log1p(std::exp(std::min(a, b) - hi));
        }

        // k log(dist_x / dist_0) of two distances (in units of dist_scale), where
        // dist_x = dist_0 + delta and dist_0_per_y = dist_0 / k: through log1p near the
        // start, so that no digit of a small step is lost.
        fp_t log_dist_ratio(fp_t dist_x, fp_t dist_0, fp_t dist_0_per_y, fp_t delta) const {
            if (std::abs(delta) <= 0.5 * dist_0) {
                const fp_t w = delta / dist_0;
                return delta / dist_0_per_y * log1p_ratio(w);
            }
            const fp_t ratio = dist_x / dist_0;
            if (std::isnormal(ratio) && std::isfinite(ratio)) {
                return k * std::log(ratio);
            }
            return k * (std::log(dist_x) - std::log(dist_0));
        }

        fp_t to_unconstrained(int code, fp_t x) const {
            const fp_t delta = scaled_diff(x, start);
            if (code == 2) {
                const fp_t dist_x = scaled_diff(x, lower);
                if (!std::isfinite(dist_x)) {  // x - L beyond the largest double, far above the start
                    return log_dist_ratio(0.5 * x - 0.5 * lower, 0.5 * lower_dist, 0.0, posinf);
                }
                return log_dist_ratio(dist_x, lower_dist, lower_dist_per_y, delta);
            }
            if (code == 3) {
                const fp_t dist_x = scaled_diff(upper, x);
                if (!std::isfinite(dist_x)) {
                    return -log_dist_ratio(0.5 * upper - 0.5 * x, 0.5 * upper_dist, 0.0, posinf);
                }
                return -log_dist_ratio(dist_x, upper_dist, upper_dist_per_y, -delta);
            }
            return log_dist_ratio(scaled_diff(x, lower), lower_dist, lower_dist_per_y, delta) -
                   log_dist_ratio(scaled_diff(upper, x), upper_dist, upper_dist_per_y, -delta);
        }

        // The two-sided map on the side of the start where u = -|z| <= 0 moves towards
        // `bound` (at dist from the start), a and b being the shares p, p_c of the box on
        // the bound's side and the other. With r = e^u, q = b + a r:
        //   |x - bound| = dist r / q,  |x - x0| = dist b (1 - r) / q.
        struct side_t {
            fp_t bound, dist, log_dist, dist_per_y, a, b, log_a, log_b, sign;
        };
        side_t side(fp_t z) const {
            if (z <= 0.0) {
                return {lower, lower_dist, log_lower_dist, lower_dist_per_y, p, p_c, log_p, log_p_c, 1.0};
            }
            return {upper, upper_dist, log_upper_dist, upper_dist_per_y, p_c, p, log_p_c, log_p, -1.0};
        }
        static fp_t log_q(const side_t& s, fp_t u) { return log_add_exp(s.log_b, s.log_a + u); }

        fp_t to_constrained(int code, fp_t y) const {
            const fp_t z = y * inv_k;
            switch (code) {
                case 2: {
                    // From the bound once x is nearer to it than to the start.
                    const fp_t x = z < -ln_2 ? lower + dist_scale * times_exp(lower_dist, log_lower_dist, z)
                                             : add_scaled(start, times_expm1(lower_dist, log_lower_dist, lower_dist_per_y, y, z));
                    return std::max(x, above(lower));
                }
                case 3: {
                    const fp_t x = z > ln_2 ? upper - dist_scale * times_exp(upper_dist, log_upper_dist, -z)
                                            : add_scaled(start, -times_expm1(upper_dist, log_upper_dist, upper_dist_per_y, -y, -z));
                    return std::min(x, below(upper));
                }
                default: {
                    const side_t s = side(z);
                    const fp_t u = -std::abs(z);
                    fp_t x;
                    if (u > -exp_limit) {
                        const fp_t r = std::exp(u);
                        const fp_t q = s.b + s.a * r;
                        x = r < 0.5 * q
                                ? s.bound + s.sign * dist_scale * (s.dist * (r / q))
                                : add_scaled(start, s.sign * times_expm1(s.dist, s.log_dist, s.dist_per_y, -std::abs(y), u) *
                                                        (s.b / q));
                    } else {
                        const fp_t lq = log_q(s, u);
                        x = u - lq < -ln_2 ? s.bound + s.sign * dist_scale * std::exp(s.log_dist + u - lq)
                                           : add_scaled(start, -s.sign * std::exp(s.log_dist + s.log_b - lq));
                    }
                    return std::min(std::max(x, above(lower)), below(upper));
                }
            }
        }

        coord_map_slope_t slope(int code, fp_t y) const {
            const fp_t z = y * inv_k;
            switch (code) {
                case 2:
                    return {times_exp(start_slope_y, log_start_slope_y, z), log_start_slope_y + z, inv_k};
                case 3:
                    return {times_exp(start_slope_y, log_start_slope_y, -z), log_start_slope_y - z, -inv_k};
                default: {
                    // dx/dz = (x - L)(U - x) / (U - L) = slope at start * r / q^2, and
                    // d log(dx/dz) / dz = 1 - 2 (x - L) / (U - L) = +-(b - a r) / q.
                    const side_t s = side(z);
                    const fp_t u = -std::abs(z);
                    if (u > -exp_limit) {
                        const fp_t r = std::exp(u);
                        const fp_t q = s.b + s.a * r;
                        return {dist_scale * (s.dist_per_y * (r / q) * (s.b / q)), log_start_slope_y + u - 2.0 * std::log(q),
                                s.sign * (s.b - s.a * r) / q * inv_k};
                    }
                    const fp_t lq = log_q(s, u);
                    const fp_t log_dx_dy = log_start_slope_y + u - 2.0 * lq;
                    const fp_t dlog = std::exp(s.log_b - lq) - std::exp(s.log_a + u - lq);
                    return {std::exp(log_dx_dy), log_dx_dy, s.sign * dlog * inv_k};
                }
            }
        }
    };

    static constexpr fp_t ln_2 = 0.69314718055994530942;

    // Far out on the unconstrained scale x rounds onto its bound; the target is never asked
    // there (its log density is often -inf on the bound), but one representable step inside.
    static fp_t above(fp_t bound) { return std::nextafter(bound, posinf); }
    static fp_t below(fp_t bound) { return std::nextafter(bound, neginf); }

    [[noreturn]] static void refuse_on_bound(Eigen::Index i, fp_t x) {
        std::ostringstream msg;
        msg.precision(17);
        msg << "starting value of coordinate " << i << " must lie strictly inside its bounds; got " << x
            << (std::isfinite(x) ? ", on a bound" : "");
        throw std::invalid_argument(msg.str());
    }

    ColVecInt_t bounds_type_;
    std::vector<coord_t> coords_;  // per coordinate; used where bounds_type_ is not 1
    bool any_bounded_ = false;
};

}  // namespace mcmc
