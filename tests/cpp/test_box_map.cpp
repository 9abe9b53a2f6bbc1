// The adaptive sampler's map of bounded coordinates (misc/box_map.hpp) at every width from
// 1e-300 to boxes wider than the largest double: the round trip keeps x to a few units in
// its last place (plus what the rounding of y itself costs, |dx/dy| ulp(y)), the slope and
// the log-Jacobian's gradient agree with finite differences, and nothing overflows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/box_map.hpp"
#include "test_support.hpp"

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::neginf;
using mcmc::posinf;
using test_support::vec;

namespace {

constexpr fp_t eps = std::numeric_limits<fp_t>::epsilon();
constexpr fp_t max_dbl = std::numeric_limits<fp_t>::max();

struct box_case_t {
    fp_t lower, upper, start;
};

std::string describe(const box_case_t& c) {
    std::ostringstream out;
    out.precision(17);
    out << "box (" << c.lower << ", " << c.upper << "), start " << c.start;
    return out.str();
}

// Boxes of widths 1e-300 ... 1e308 and beyond, with the start in the middle, near a bound,
// and off-centre; and one-sided bounds far from and close to the start.
std::vector<box_case_t> box_cases() {
    std::vector<box_case_t> cases;
    for (fp_t width : {1e-300, 1e-100, 1e-10, 1.0, 1e10, 1e15, 1e17, 1e100, 1e300, 1e308}) {
        cases.push_back({-0.5 * width, 0.5 * width, 0.0});
        cases.push_back({-0.5 * width, 0.5 * width, 0.3 * width});
        cases.push_back({0.0, width, 1e-9 * width});
        cases.push_back({-width, 0.0, -0.25 * width});
        cases.push_back({0.0, width, width - width * 1e-6});
        cases.push_back({-width, posinf, 1.0});    // lower bound only, start far above it
        cases.push_back({neginf, width, 0.0});     // upper bound only
        cases.push_back({0.0, posinf, 1e-3 * width});
    }
    cases.push_back({-max_dbl, max_dbl, 0.0});  // wider than the largest double
    cases.push_back({-max_dbl, max_dbl, 0.75 * max_dbl});
    cases.push_back({-1e308, 1e308, -1.0});
    cases.push_back({1e308, max_dbl, 1.5e308});
    cases.push_back({-max_dbl, posinf, max_dbl});
    cases.push_back({neginf, max_dbl, -max_dbl});
    return cases;
}

// Points of the box to map: the start and steps from it of sizes 1e-3 up to the width,
// and points close to each bound.
std::vector<fp_t> points_in(const box_case_t& c) {
    std::vector<fp_t> candidates = {c.start};
    const fp_t low = std::isfinite(c.lower) ? c.lower : -max_dbl;
    const fp_t high = std::isfinite(c.upper) ? c.upper : max_dbl;
    for (fp_t step : {1e-3, 1.0, 1e-6 * std::abs(c.start), 1e-3 * (0.5 * high - 0.5 * low)}) {
        candidates.push_back(c.start + step);
        candidates.push_back(c.start - step);
    }
    for (fp_t fraction : {1e-12, 1e-6, 0.25}) {
        candidates.push_back(low + fraction * (0.5 * high - 0.5 * low) * 2.0);
        candidates.push_back(high - fraction * (0.5 * high - 0.5 * low) * 2.0);
    }
    candidates.push_back(0.5 * low + 0.5 * high);
    std::vector<fp_t> inside;
    for (fp_t x : candidates) {
        if (std::isfinite(x) && x > c.lower && x < c.upper) {
            inside.push_back(x);
        }
    }
    return inside;
}

struct mapped_t {
    mcmc::box_map_t box;
    explicit mapped_t(const box_case_t& c) : box(vec({c.lower}), vec({c.upper}), vec({c.start})) {}

    fp_t y_of(fp_t x) const {
        ColVec_t y(1);
        box.to_unconstrained(vec({x}), y);
        return y(0);
    }
    fp_t x_of(fp_t y) const {
        ColVec_t x(1);
        box.to_constrained(vec({y}), x);
        return x(0);
    }
    // log |dx/dy|, its derivative (the gradient with a flat target), and dx/dy (from the
    // gradient with a target of gradient 1 / |dx/dy|, so that dx/dy is not lost beside it).
    void slope(fp_t y, fp_t& log_jacobian, fp_t& dlog, fp_t& dx_dy) const {
        ColVec_t grad(1);
        log_jacobian = box.pull_back(vec({y}), vec({0.0}), grad);
        dlog = grad(0);
        const fp_t g = std::min(std::max(std::exp(-log_jacobian), 1.0 / max_dbl), max_dbl);
        box.pull_back(vec({y}), vec({g}), grad);
        dx_dy = (grad(0) - dlog) / g;
    }
};

fp_t ulp(fp_t x) { return std::nextafter(std::abs(x), posinf) - std::abs(x); }

// What the map's own conditioning allows a round trip: a few ulps of x, and of y times
// |dx/dy| (through logs: far out dx/dy underflows while x - L does not).
fp_t tolerance(fp_t x, fp_t y, fp_t log_jacobian) {
    return 4.0 * ulp(x) + 4.0 * std::exp(std::log(ulp(y)) + log_jacobian);
}

TEST(BoxMapWidths, RoundTripKeepsEveryDigitAtAnyWidth) {
    for (const box_case_t& c : box_cases()) {
        const mapped_t map(c);
        EXPECT_EQ(map.y_of(c.start), 0.0) << describe(c);
        EXPECT_EQ(map.x_of(0.0), c.start) << describe(c);
        for (fp_t x : points_in(c)) {
            const fp_t y = map.y_of(x);
            ASSERT_TRUE(std::isfinite(y)) << describe(c) << ", x " << x;
            const fp_t back = map.x_of(y);
            fp_t log_jacobian, dlog, dx_dy;
            map.slope(y, log_jacobian, dlog, dx_dy);
            EXPECT_LE(std::abs(back - x), tolerance(x, y, log_jacobian))
                << describe(c) << ", x " << x << ", y " << y << ", back " << back;
        }
    }
}

// dx/dz at the start, from its definition in long double (whose range holds every product
// of two doubles): (x0 - L)(U - x0) / (U - L) in a box, the distance to a lone bound.
long double start_slope_in_z(const box_case_t& c) {
    const long double lower = c.lower, upper = c.upper, start = c.start;
    if (std::isfinite(c.lower) && std::isfinite(c.upper)) {
        return (start - lower) * (upper - start) / (upper - lower);
    }
    return std::isfinite(c.lower) ? start - lower : upper - start;
}

TEST(BoxMapWidths, SlopeAndLogJacobianGradientMatchFiniteDifferences) {
    for (const box_case_t& c : box_cases()) {
        const mapped_t map(c);
        fp_t log_j0, dlog0, slope0;
        map.slope(0.0, log_j0, dlog0, slope0);
        // y = k z, with k = 1 unless that makes dx/dy above 1e4 at the start.
        const long double slope_in_z = start_slope_in_z(c);
        const fp_t k = static_cast<fp_t>(std::max(1.0L, slope_in_z / 1e4L));
        if (std::isnormal(slope0)) {
            EXPECT_NEAR(slope0 / static_cast<fp_t>(std::min(slope_in_z, 1e4L)), 1.0, 1e-13) << describe(c);
        }
        const fp_t h = 1e-4 * k;
        for (fp_t x : points_in(c)) {
            const fp_t y = map.y_of(x);
            fp_t log_jacobian, dlog, dx_dy;
            map.slope(y, log_jacobian, dlog, dx_dy);
            ASSERT_TRUE(std::isfinite(log_jacobian) && std::isfinite(dlog) && std::isfinite(dx_dy))
                << describe(c) << ", x " << x;
            if (std::isnormal(dx_dy)) {  // a subnormal dx/dy has lost digits on its own
                EXPECT_NEAR(std::log(dx_dy), log_jacobian, 1e-13 * (1.0 + std::abs(log_jacobian))) << describe(c);
            }
            fp_t lj_up, lj_down, unused_dlog, unused_slope;
            map.slope(y + h, lj_up, unused_dlog, unused_slope);
            map.slope(y - h, lj_down, unused_dlog, unused_slope);
            const fp_t numeric_dlog = (lj_up - lj_down) / (2.0 * h);
            // Truncation ~ h^2 / k^3, rounding ~ 1e3 eps / h in log |dx/dy|.
            EXPECT_NEAR(dlog, numeric_dlog, 1e-6 * std::abs(dlog) + 2e-8 / k)
                << describe(c) << ", x " << x << ", y " << y;
            // A subnormal slope has lost digits on its own; a step past the largest double
            // has no finite difference.
            const fp_t numeric_slope = (map.x_of(y + h) - map.x_of(y - h)) / (2.0 * h);
            if (std::isnormal(dx_dy) && std::isfinite(numeric_slope)) {
                EXPECT_NEAR(dx_dy, numeric_slope, 1e-6 * dx_dy + 4.0 * ulp(x) / h)
                    << describe(c) << ", x " << x << ", y " << y;
            }
        }
    }
}

// Any y, however far out, gives a point of the box (strictly inside a finite bound) and a
// log-Jacobian that is not NaN. On an open side x = x0 + (x0 - L)(e^z - 1) overflows to inf
// once e^z does, as an unbounded coordinate would; its slope is then left alone.
TEST(BoxMapWidths, FarOutPointsStayInsideWithoutOverflow) {
    for (const box_case_t& c : box_cases()) {
        const mapped_t map(c);
        for (fp_t y : {-1e300, -1e20, -800.0, -1.0, 1.0, 800.0, 1e20, 1e300}) {
            const fp_t x = map.x_of(y);
            EXPECT_FALSE(std::isnan(x)) << describe(c) << ", y " << y;
            EXPECT_TRUE(std::isfinite(c.lower) ? x > c.lower : x >= c.lower) << describe(c) << ", y " << y;
            EXPECT_TRUE(std::isfinite(c.upper) ? x < c.upper : x <= c.upper) << describe(c) << ", y " << y;
            if (std::isinf(x)) {
                continue;
            }
            fp_t log_jacobian, dlog, dx_dy;
            map.slope(y, log_jacobian, dlog, dx_dy);
            EXPECT_FALSE(std::isnan(log_jacobian) || std::isnan(dlog) || std::isnan(dx_dy)) << describe(c) << ", y " << y;
        }
    }
}

// Random boxes of every magnitude and side, random starts and points in them: the same
// round trip and no point off the box.
TEST(BoxMapWidths, RandomBoxesRoundTrip) {
    std::mt19937_64 engine(20261216);
    std::uniform_int_distribution<int> exponent(-300, 307);
    std::uniform_real_distribution<fp_t> unit(0.0, 1.0);
    auto magnitude = [&] { return (unit(engine) < 0.5 ? -1.0 : 1.0) * (1.0 + 9.0 * unit(engine)) * std::pow(10.0, exponent(engine)); };
    for (int trial = 0; trial < 3000; ++trial) {
        fp_t a = magnitude(), b = magnitude();
        if (a == b) {
            continue;
        }
        box_case_t c{std::min(a, b), std::max(a, b), 0.0};
        const int sides = trial % 3;  // both, lower only, upper only
        if (sides == 1) {
            c.upper = posinf;
        } else if (sides == 2) {
            c.lower = neginf;
        }
        // Start and points: a fraction of the box, or a step of random size from a bound.
        auto point = [&] {
            const fp_t f = unit(engine);
            if (sides == 0) {
                return c.lower * (1.0 - f) + c.upper * f;
            }
            const fp_t step = std::pow(10.0, exponent(engine));
            return sides == 1 ? c.lower + step : c.upper - step;
        };
        c.start = point();
        if (!(std::isfinite(c.start) && c.start > c.lower && c.start < c.upper)) {
            continue;
        }
        const mapped_t map(c);
        for (int j = 0; j < 5; ++j) {
            const fp_t x = point();
            if (!(std::isfinite(x) && x > c.lower && x < c.upper)) {
                continue;
            }
            const fp_t y = map.y_of(x);
            ASSERT_FALSE(std::isnan(y)) << describe(c) << ", x " << x;
            const fp_t back = map.x_of(y);
            fp_t log_jacobian, dlog, dx_dy;
            map.slope(y, log_jacobian, dlog, dx_dy);
            EXPECT_LE(std::abs(back - x), tolerance(x, y, log_jacobian))
                << describe(c) << ", x " << x << ", y " << y << ", back " << back;
            EXPECT_TRUE(back > c.lower && back < c.upper) << describe(c) << ", x " << x;
        }
    }
}

}  // namespace
