// The adaptive sampler's fused loops: every kernel variant this processor runs against plain
// loops (and so against each other), the fused transition against the unfused one it replaced
// on a table of targets and metrics, and the ziggurat's normal numbers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/adaptive/adaptive_nuts.hpp"
#include "mcmc/adaptive/leaf_kernels.hpp"
#include "mcmc/adaptive/ziggurat.hpp"
#include "reference_adaptive_transition.hpp"

using mcmc::ColVec_t;
using mcmc::euclidean_metric_t;
using mcmc::fp_t;
using mcmc::leaf_kernels_t;
using mcmc::Mat_t;
using mcmc::metric_kind_t;
using mcmc::phase_point_t;
using mcmc::rand_engine_t;

namespace {

// Values come from the engine one after another, so what a vector holds depends on every draw made
// before it. Reordering or adding calls changes the data of all later ones. A size of 0 gives an
// empty vector and leaves the engine as it was.
std::vector<fp_t> random_vector(size_t n, std::mt19937_64& engine, fp_t low = -2.0, fp_t high = 2.0) {
    std::uniform_real_distribution<fp_t> uniform(low, high);
    std::vector<fp_t> v(n);
    for (fp_t& x : v) {
        x = uniform(engine);
    }
    return v;
}

// A sum's rounding allowance: a few units of its terms' magnitude.
fp_t sum_tolerance(fp_t sum_of_abs) { return 1e-14 * (sum_of_abs + 1.0); }

// The inputs of one kernel call, and what plain loops make of them.
struct kernel_case_t {
    // Also offsets the engine's seed, so each size gets its own inputs.
    size_t n;
    // True stands for the identity metric, which the kernels receive as a null d. False passes n
    // positive diagonal entries.
    bool unit;
};

// Empty on purpose: the fixture only carries the parameter to the two parameterised tests.
class LeafKernels : public ::testing::TestWithParam<kernel_case_t> {};

// Plain loops compute each expected value once, then every variant is called on the same inputs.
// Each later call starts from the reference momentum rather than from a kernel's own output, so an
// error in one kernel does not spread to the checks of the next.
TEST_P(LeafKernels, EveryRunnableVariantAgreesWithPlainLoops) {
    const auto [n, unit] = GetParam();
    std::mt19937_64 engine(17 + n);
    // Drawn even when the metric is unit, so g, p0 and the rest take the same place in the
    // engine's sequence either way.
    const auto d_vec = random_vector(n, engine, 0.1, 3.0);
    const fp_t* d = unit ? nullptr : d_vec.data();
    const auto g = random_vector(n, engine), p0 = random_vector(n, engine), q0 = random_vector(n, engine);
    const auto p_a = random_vector(n, engine), v_a = random_vector(n, engine);
    // The drift is twice the half kick, as in a leapfrog step.
    const fp_t half = 0.137, step = 0.274;
    auto dv = [&](size_t i, fp_t p) { return unit ? p : d_vec[i] * p; };

    // Plain loops, rounding each operation.
    std::vector<fp_t> p_ref(n), q_ref(n), p2_ref(n), v_ref(n), rho_ref(n);
    // Each dot product has a second sum of absolute terms, because cancellation can leave a tiny
    // total with a much larger rounding error. Terms 3 and -3 sum to 0 but have magnitude 6, which
    // allows an error of 7e-14.
    fp_t pv_ref = 0.0, sa_ref = 0.0, sb_ref = 0.0, pv_abs = 0.0, sa_abs = 0.0, sb_abs = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Half kick, drift with the kicked momentum, second half kick. The same g serves both
        // kicks, since the kernels only read the array they are given and no target is evaluated
        // here.
        p_ref[i] = p0[i] + half * g[i];
        q_ref[i] = q0[i] + step * dv(i, p_ref[i]);
        p2_ref[i] = p_ref[i] + half * g[i];
        v_ref[i] = dv(i, p2_ref[i]);
        // The momentum sum of two neighbouring points, a and the new one. The two checks are the
        // dot products of this sum with the velocity at each end.
        rho_ref[i] = p_a[i] + p2_ref[i];
        pv_ref += p2_ref[i] * v_ref[i];
        pv_abs += std::fabs(p2_ref[i] * v_ref[i]);
        sa_ref += v_a[i] * rho_ref[i];
        sa_abs += std::fabs(v_a[i] * rho_ref[i]);
        sb_ref += v_ref[i] * rho_ref[i];
        sb_abs += std::fabs(v_ref[i] * rho_ref[i]);
    }

    for (const leaf_kernels_t* kernels : mcmc::leaf_kernels::runnable()) {
        SCOPED_TRACE(kernels->name);
        const bool exact = std::string(kernels->name) == "baseline";  // no FMA: every element as plain loops
        // A failed ASSERT here leaves only the lambda, not the test, so the remaining kernels are
        // still checked and reported.
        auto expect_elements = [&](const std::vector<fp_t>& got, const std::vector<fp_t>& want, const char* what) {
            for (size_t i = 0; i < n; ++i) {
                if (exact) {
                    ASSERT_EQ(got[i], want[i]) << what << "[" << i << "]";
                } else {
                    // A fused multiply-add rounds once where the plain loop rounds twice, and that
                    // difference scales with the intermediate values, not with the result. The
                    // added 4 keeps a bound of 1.6e-15 when the wanted value cancels to nearly 0.
                    ASSERT_NEAR(got[i], want[i], 4e-16 * (std::fabs(want[i]) + 4.0)) << what << "[" << i << "]";
                }
            }
        };
        // In place, as a leapfrog step from a point to itself.
        std::vector<fp_t> p = p0, q = q0;
        // Input and output pointers are the same arrays, so a variant must read an element before
        // it overwrites it.
        kernels->kick_drift(n, half, step, d, g.data(), p.data(), q.data(), p.data(), q.data());
        expect_elements(p, p_ref, "kick_drift p");
        expect_elements(q, q_ref, "kick_drift q");

        std::vector<fp_t> p_single = p_ref, v_single(n);
        const fp_t pv = kernels->kick_velocity(n, half, d, g.data(), p_single.data(), v_single.data());
        expect_elements(p_single, p2_ref, "kick_velocity p");
        expect_elements(v_single, v_ref, "kick_velocity v");
        EXPECT_NEAR(pv, pv_ref, sum_tolerance(pv_abs));

        std::vector<fp_t> p_pair = p_ref, v_pair(n), rho(n);
        fp_t checks[2];
        // Does the work of kick_velocity and of pair in one pass, so it is held to the same
        // references as those two.
        const fp_t pv_pair = kernels->kick_velocity_pair(n, half, d, g.data(), p_pair.data(), v_pair.data(),
                                                         p_a.data(), v_a.data(), rho.data(), checks);
        expect_elements(p_pair, p2_ref, "kick_velocity_pair p");
        expect_elements(rho, rho_ref, "kick_velocity_pair rho");
        EXPECT_NEAR(pv_pair, pv_ref, sum_tolerance(pv_abs));
        EXPECT_NEAR(checks[0], sa_ref, sum_tolerance(sa_abs));
        EXPECT_NEAR(checks[1], sb_ref, sum_tolerance(sb_abs));

        std::vector<fp_t> v_kin(n);
        // The returned sum is p.v without the factor one half, hence the comparison with pv_ref
        // itself.
        const fp_t kin = kernels->velocity_kinetic(n, d, p2_ref.data(), v_kin.data());
        expect_elements(v_kin, v_ref, "velocity_kinetic v");
        EXPECT_NEAR(kin, pv_ref, sum_tolerance(pv_abs));

        std::vector<fp_t> rho_pair(n);
        fp_t pair_checks[2];
        kernels->pair(n, p_a.data(), v_a.data(), p2_ref.data(), v_ref.data(), rho_pair.data(), pair_checks);
        expect_elements(rho_pair, rho_ref, "pair rho");
        EXPECT_NEAR(pair_checks[0], sa_ref, sum_tolerance(sa_abs));
        EXPECT_NEAR(pair_checks[1], sb_ref, sum_tolerance(sb_abs));
    }
}

// Checks the joining of two neighbouring subtrees: the summed momentum and six dot products. No
// metric enters, so only the size of the case is used.
TEST_P(LeafKernels, MergeOfEveryRunnableVariantAgreesWithPlainLoops) {
    const size_t n = GetParam().n;
    std::mt19937_64 engine(99 + n);
    const auto rho_1 = random_vector(n, engine), rho_2 = random_vector(n, engine);
    const auto v_beg_1 = random_vector(n, engine), p_end_1 = random_vector(n, engine);
    const auto v_end_1 = random_vector(n, engine), p_beg_2 = random_vector(n, engine);
    const auto v_beg_2 = random_vector(n, engine), v_end_2 = random_vector(n, engine);
    std::vector<fp_t> rho_ref(n);
    fp_t want[6] = {}, scale[6] = {};
    for (size_t i = 0; i < n; ++i) {
        // Each half's sum is extended by the nearest momentum of the other half, for the checks
        // across the seam. With rho_1 = 1, rho_2 = 2, p_end_1 = 0.5 and p_beg_2 = -1 these are 0
        // and 2.5, while the whole sum is 3.
        const fp_t first_extended = rho_1[i] + p_beg_2[i], second_extended = rho_2[i] + p_end_1[i];
        rho_ref[i] = rho_1[i] + rho_2[i];
        // The order is the kernel's output order: two products for the extended first half, two
        // for the extended second half, two for the whole. Changing it here without changing the
        // kernels breaks the comparison by index.
        const fp_t terms[6] = {v_beg_1[i] * first_extended, v_beg_2[i] * first_extended,
                               v_end_1[i] * second_extended, v_end_2[i] * second_extended,
                               v_beg_1[i] * rho_ref[i], v_end_2[i] * rho_ref[i]};
        for (int k = 0; k < 6; ++k) {
            want[k] += terms[k];
            scale[k] += std::fabs(terms[k]);
        }
    }
    for (const leaf_kernels_t* kernels : mcmc::leaf_kernels::runnable()) {
        SCOPED_TRACE(kernels->name);
        std::vector<fp_t> rho = rho_1;  // summed in place, as a subtree's sum grows
        fp_t got[6];
        // The first and the output sum share storage, so the old rho element must be used for the
        // extended sum before the new one is stored.
        kernels->merge(n, rho.data(), v_beg_1.data(), p_end_1.data(), v_end_1.data(), rho_2.data(), p_beg_2.data(),
                       v_beg_2.data(), v_end_2.data(), rho.data(), got);
        for (size_t i = 0; i < n; ++i) {
            // Exact for every variant: an element is a single addition, which leaves nothing to
            // fuse and rounds the same way at any vector width.
            ASSERT_EQ(rho[i], rho_ref[i]) << i;
        }
        for (int k = 0; k < 6; ++k) {
            EXPECT_NEAR(got[k], want[k], sum_tolerance(scale[k])) << "product " << k;
        }
    }
}

// Sizes around the vector widths (2, 4, 8 lanes), where the remainder loops take over.
INSTANTIATE_TEST_SUITE_P(Sizes, LeafKernels,
                         ::testing::Values(kernel_case_t{0, false}, kernel_case_t{1, true}, kernel_case_t{3, false},
                                           kernel_case_t{4, true}, kernel_case_t{7, false}, kernel_case_t{8, false},
                                           kernel_case_t{9, true}, kernel_case_t{17, false},
                                           kernel_case_t{100, true}, kernel_case_t{1001, false}));

TEST(LeafKernels, SelectionIsAVariantThisProcessorRuns) {
    const auto runnable = mcmc::leaf_kernels::runnable();
    EXPECT_EQ(std::string(runnable.front()->name), "baseline");
    // Compares addresses, not names: the selected kernels must be one of the very objects in the
    // list.
    EXPECT_NE(std::find(runnable.begin(), runnable.end(), &mcmc::selected_leaf_kernels()), runnable.end());
    // Repeated calls must return the same object, so the choice does not change within a process.
    EXPECT_EQ(&mcmc::selected_leaf_kernels(), &mcmc::selected_leaf_kernels());
}

// --- the fused transition against the unfused one ---------------------------------------

struct target_t {
    std::function<fp_t(const ColVec_t&, ColVec_t&)> function;
    // Gives all the densities one type, so both transitions are instantiated once for target_t.
    fp_t operator()(const ColVec_t& x, ColVec_t& grad) { return function(x, grad); }
};

struct transition_case_t {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores. A name containing "diverging" also makes the test demand at least one
    // divergence.
    std::string name;
    Eigen::Index n;
    metric_kind_t metric;
    fp_t step_size;
    std::function<fp_t(const ColVec_t&, ColVec_t&)> log_density;
    // Number of directions in the low-rank part, at most n, since that many orthonormal columns
    // are built. Ignored for the other metrics.
    Eigen::Index rank = 0;  // low-rank metrics
};

std::string case_name(const ::testing::TestParamInfo<transition_case_t>& info) { return info.param.name; }

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. Without them it would print the raw bytes of a case.
void PrintTo(const transition_case_t& c, std::ostream* out) { *out << c.name; }
void PrintTo(const kernel_case_t& c, std::ostream* out) { *out << "n = " << c.n << (c.unit ? ", unit" : ", diag"); }

// Like the other densities here, it leaves out the normalising constant, which cancels in energy
// differences.
fp_t iid_normal(const ColVec_t& x, ColVec_t& grad) {
    grad = -x;
    return -0.5 * x.squaredNorm();
}

fp_t scaled_normal(const ColVec_t& x, ColVec_t& grad) {  // sds 1, 2, ..., n
    const ColVec_t sd = ColVec_t::LinSpaced(x.size(), 1.0, static_cast<fp_t>(x.size()));
    // The derivative of -x^2 / (2 sd^2) is -x / sd^2: at x = 3 with sd 3 the gradient is -1/3 and
    // the term adds -0.5 to the log density.
    grad = -(x.array() / sd.array().square()).matrix();
    return -0.5 * (x.array() / sd.array()).square().sum();
}

fp_t log_cosh(const ColVec_t& x, ColVec_t& grad) {  // heavier tails than a normal
    // The derivative of -log(cosh(x)) is -tanh(x), so the pull towards 0 never exceeds 1 in size,
    // however far out x is.
    grad = -x.array().tanh().matrix();
    fp_t total = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        total -= std::log(std::cosh(x(i)));
    }
    return total;
}

fp_t correlated(const ColVec_t& x, ColVec_t& grad) {  // precision with 0.9 between neighbours
    const Eigen::Index n = x.size();
    // With 2 on the diagonal and 0.9 beside it the eigenvalues lie between 0.2 and 3.8, so the
    // matrix is positive definite at any size and the density is proper.
    Mat_t precision = Mat_t::Identity(n, n) * 2.0;
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        precision(i, i + 1) = precision(i + 1, i) = 0.9;
    }
    grad.noalias() = -(precision * x);
    // The gradient is already -Px, so half of x.grad is -x'Px / 2 without a second matrix product.
    return 0.5 * x.dot(grad);
}

class FusedTransition : public ::testing::TestWithParam<transition_case_t> {};

// Runs both transitions in lockstep from equal states and equally seeded engines, and compares
// them after each transition. Agreement therefore also requires that both consume random numbers
// in the same order and number.
TEST_P(FusedTransition, FollowsTheUnfusedTransitionToRounding) {
    const transition_case_t& c = GetParam();
    euclidean_metric_t metric(c.metric, c.n);
    std::mt19937_64 setup(5);
    if (c.metric == metric_kind_t::diag) {
        const auto d = random_vector(static_cast<size_t>(c.n), setup, 0.3, 2.0);
        ASSERT_TRUE(metric.set_inv_diag(Eigen::Map<const ColVec_t>(d.data(), c.n)));
    } else if (c.metric == metric_kind_t::dense) {
        const Mat_t a = Mat_t::Random(c.n, c.n);
        // The product a a' has no negative eigenvalues, and adding the identity lifts all of them
        // to at least 1, so the metric is positive definite whatever a is.
        ASSERT_TRUE(metric.set_inv_dense(a * a.transpose() / static_cast<fp_t>(c.n) + Mat_t::Identity(c.n, c.n)));
    } else if (c.metric == metric_kind_t::low_rank) {
        const auto scale = random_vector(static_cast<size_t>(c.n), setup, 0.3, 2.0);
        const auto values = random_vector(static_cast<size_t>(c.rank), setup, 0.2, 4.0);
        // Multiplying Q by an n by rank identity keeps its first rank columns, which are
        // orthonormal. Rank 0 gives a matrix without columns.
        const Mat_t vectors = Eigen::HouseholderQR<Mat_t>(Mat_t::Random(c.n, c.rank)).householderQ() *
                              Mat_t::Identity(c.n, c.rank);
        ASSERT_TRUE(metric.set_low_rank(Eigen::Map<const ColVec_t>(scale.data(), c.n), vectors,
                                        Eigen::Map<const ColVec_t>(values.data(), c.rank)));
    }
    const auto start = random_vector(static_cast<size_t>(c.n), setup, -1.0, 1.0);

    for (const leaf_kernels_t* kernels : mcmc::leaf_kernels::runnable()) {
        SCOPED_TRACE(kernels->name);
        target_t target{c.log_density};
        // Created anew for each kernel variant, so every variant meets the same random numbers.
        // Unlike the state, the engines are not realigned between transitions: one extra draw on
        // either side would show in what follows.
        rand_engine_t engine_fused(31), engine_reference(31);
        mcmc::nuts_transition_t<target_t> fused(target, metric, engine_fused, 10, *kernels);
        mcmc::reference::reference_transition_t<target_t> reference(target, metric, engine_reference, 10);
        phase_point_t current_fused(c.n), current_reference(c.n);
        current_fused.q = Eigen::Map<const ColVec_t>(start.data(), c.n);
        current_fused.lp = target(current_fused.q, current_fused.grad);
        // Copied rather than evaluated again, so both sides start from identical bits.
        current_reference.q = current_fused.q;
        current_reference.grad = current_fused.grad;
        current_reference.lp = current_fused.lp;

        size_t total_steps = 0, divergences = 0;
        for (int t = 0; t < 60; ++t) {
            const mcmc::transition_info_t got = fused.transition(current_fused, c.step_size);
            const mcmc::transition_info_t want = reference.transition(current_reference, c.step_size);
            // Step counts, depth and divergence are decisions, so they must match exactly. Once
            // one differs the two trajectories are no longer comparable, and the ASSERT ends the
            // test.
            ASSERT_EQ(got.n_steps, want.n_steps) << "transition " << t;
            ASSERT_EQ(got.tree_depth, want.tree_depth) << "transition " << t;
            ASSERT_EQ(got.diverging, want.diverging) << "transition " << t;
            // A mean of exp(H0 - H) over points whose energies (near a divergence) reach thousands.
            ASSERT_NEAR(got.accept_stat, want.accept_stat, 1e-7) << "transition " << t;
            ASSERT_NEAR(got.energy, want.energy, 1e-7 * (1.0 + std::fabs(want.energy))) << "transition " << t;
            for (Eigen::Index i = 0; i < c.n; ++i) {
                // Rounding, amplified where the step size makes the integrator unstable.
                ASSERT_NEAR(current_fused.q(i), current_reference.q(i), 1e-7 * (1.0 + std::fabs(current_reference.q(i))))
                    << "transition " << t << ", coordinate " << i;
            }
            // Each transition from the same state: rounding is not carried from one to the next.
            current_fused.q = current_reference.q;
            // Gradient and log density belong to q and must be copied with it, or the next
            // transition would start from values of another point.
            current_fused.grad = current_reference.grad;
            current_fused.lp = current_reference.lp;
            total_steps += got.n_steps;
            divergences += got.diverging ? 1 : 0;
        }
        // Sixty transitions of one step each would give exactly 60, so a larger total proves that
        // at least one tree grew further.
        EXPECT_GT(total_steps, 60u) << "trees of more than one step were compared";
        if (c.name.find("diverging") != std::string::npos) {
            EXPECT_GT(divergences, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FusedTransition,
    ::testing::Values(transition_case_t{"iid_1_unit", 1, metric_kind_t::unit, 0.7, iid_normal},
                      transition_case_t{"iid_7_diag", 7, metric_kind_t::diag, 0.5, iid_normal},
                      transition_case_t{"iid_100_diag", 100, metric_kind_t::diag, 0.4, iid_normal},
                      transition_case_t{"scaled_13_diag", 13, metric_kind_t::diag, 0.6, scaled_normal},
                      transition_case_t{"scaled_13_diverging", 13, metric_kind_t::unit, 2.3, scaled_normal},
                      transition_case_t{"log_cosh_9_unit", 9, metric_kind_t::unit, 0.8, log_cosh},
                      transition_case_t{"correlated_6_dense", 6, metric_kind_t::dense, 0.3, correlated},
                      transition_case_t{"correlated_33_diag", 33, metric_kind_t::diag, 0.25, correlated},
                      // Ranks the kernels fuse (the lowest and the highest) and above, and rank 0.
                      transition_case_t{"correlated_6_low_rank_1", 6, metric_kind_t::low_rank, 0.3, correlated, 1},
                      transition_case_t{"correlated_33_low_rank_12", 33, metric_kind_t::low_rank, 0.2, correlated,
                                        12},
                      transition_case_t{"log_cosh_20_low_rank_13", 20, metric_kind_t::low_rank, 0.5, log_cosh, 13},
                      transition_case_t{"iid_5_low_rank_0", 5, metric_kind_t::low_rank, 0.5, iid_normal, 0}),
    case_name);

// --- the ziggurat -----------------------------------------------------------------------

TEST(ZigguratNormal, LayersCloseAtTheTop) {
    const auto& t = mcmc::ziggurat_normal_t::tables();
    for (int i = 0; i < mcmc::ziggurat_normal_t::n_layers; ++i) {
        // Edges shrink strictly from the base layer upwards. The last pass reads edges[n_layers],
        // so the table needs one entry more than there are layers.
        ASSERT_GT(t.edges[i], t.edges[i + 1]) << i;
    }
    // The recursion's last layer must have the common area: x_255 (1 - f(x_255)) = V.
    const fp_t top = t.edges[255];
    // The top layer is a rectangle as wide as its edge, reaching from f at that edge up to f(0) =
    // 1, where f(x) = exp(-x^2 / 2) is not normalised.
    EXPECT_NEAR(top * (1.0 - std::exp(-0.5 * top * top)), mcmc::ziggurat_normal_t::layer_area, 1e-9);
}

// Checks one set of a million draws by its moments, its tail count and its whole distribution. The
// seed is fixed, so the outcome does not vary between runs.
TEST(ZigguratNormal, DrawsAreStandardNormalAndReproducible) {
    const size_t n = 1000000;
    rand_engine_t engine(2024), again(2024);
    mcmc::ziggurat_normal_t normal;
    std::vector<fp_t> draws(n);
    size_t beyond_tail = 0;
    fp_t sum = 0.0, sum_sq = 0.0;
    for (fp_t& x : draws) {
        x = normal(engine);
        sum += x;
        sum_sq += x * x;
        beyond_tail += std::fabs(x) > mcmc::ziggurat_normal_t::tail_start ? 1 : 0;
    }
    for (size_t i = 0; i < 1000; ++i) {
        // The same normal object serves both passes, so equality also requires that it carries
        // nothing over from the million earlier draws. This must come before the sort below, which
        // loses the order of drawing.
        ASSERT_EQ(normal(again), draws[i]) << "the same engine state gives the same numbers";
    }
    const fp_t mean = sum / n, variance = sum_sq / n - mean * mean;
    // Five standard errors: the mean of a million draws has sd 0.001, so the bound is 0.005.
    EXPECT_NEAR(mean, 0.0, 5.0 / std::sqrt(static_cast<fp_t>(n)));
    // The variance estimate has sd sqrt(2 / n), about 0.0014, which makes the bound about 0.0071.
    EXPECT_NEAR(variance, 1.0, 5.0 * std::sqrt(2.0 / n));
    // Both tails beyond R together, and the tail's own sampler.
    const fp_t p_tail = std::erfc(mcmc::ziggurat_normal_t::tail_start / std::sqrt(2.0));
    // The count is binomial, and for a small probability its sd is close to sqrt(n p).
    EXPECT_NEAR(static_cast<fp_t>(beyond_tail), n * p_tail, 5.0 * std::sqrt(n * p_tail));
    // Kolmogorov-Smirnov against the normal's distribution function (1.95 / sqrt(n): p = 0.001).
    std::sort(draws.begin(), draws.end());
    fp_t ks = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Written with erfc of the negated value, so that small probabilities in the lower tail
        // keep their precision instead of coming from 1 minus nearly 1.
        const fp_t cdf = 0.5 * std::erfc(-draws[i] / std::sqrt(2.0));
        // The empirical distribution jumps from i / n to (i + 1) / n at the sorted draw i, and the
        // largest gap can lie on either side of the jump, so both are measured.
        ks = std::max({ks, std::fabs(cdf - static_cast<fp_t>(i) / n), std::fabs(cdf - static_cast<fp_t>(i + 1) / n)});
    }
    EXPECT_LT(ks, 1.95 / std::sqrt(static_cast<fp_t>(n)));
}

}  // namespace
