// The docstrings of the five Python classes: what each does and every constructor
// keyword with its meaning, default and units, so that help(vesko.NUTS) answers the
// questions a user has before the first run.
#pragma once

namespace vesko::docs {

// The shared parameter texts are macros rather than constants because adjacent string literals
// join only at compile time, and a const char* could not be spliced in this way. Each piece ends
// in \n so that the next entry starts on its own line. Every line but the last needs its
// backslash, and a // comment inside would swallow the lines after it. They are undefined at the
// end of the header, so a new docstring that uses them must stand before that.
#define VESKO_DOC_COUNTS                                                                                   \
    "n_burnin : int >= 0, default 0\n"                                                                     \
    "    Burn-in: iterations run before the first kept draw; their draws are not returned.\n"              \
    "n_samples : int >= 0, default 1000\n"                                                                 \
    "    Kept draws: the rows of the array sample() returns. 0 is accepted here, but sample() then\n"      \
    "    raises ValueError until it is set.\n"

// Goes directly under the dashed Parameters rule in all five docstrings, with the counts after it.
// The entry name stays at column zero and its explanation is indented by four spaces, which is how
// a reader tells one parameter from the next.
#define VESKO_DOC_X0                                                                                       \
    "x0 : 1-D array of float or None, default None\n"                                                      \
    "    Starting point; its length n is the dimension. None: pass x0 to sample() instead.\n"

// Kept apart from the counts because nuts and automala place n_adapt between the two. The default
// is written out twice in this text, so a changed default has to be changed in both places.
#define VESKO_DOC_SEED                                                                                     \
    "seed : int >= 0, default 42\n"                                                                        \
    "    Seed of the object's random engine (64-bit Mersenne Twister). Every object starts from 42\n"      \
    "    unless told otherwise, so two objects built alike draw alike.\n"

// Not an entry of its own: these indented lines continue the precond entry and must follow it
// directly. The number of entries decides: for a start of length 3, a matrix of 9 entries is used,
// while a 2 x 2 one with 4 entries gives the identity without an error.
#define VESKO_DOC_PRECOND_SIZE                                                                             \
    "    Used only when it holds n*n entries for an n-dimensional start, and must then be a symmetric\n"   \
    "    positive definite n x n matrix; a matrix of any other size silently means the identity.\n"

// Belongs to the description, not the parameter list, hence no indentation and a separate "\n"
// after it for the blank line. It is spliced into four of the docstrings; nuts leaves it out
// because its runs advance the object's own engine.
#define VESKO_DOC_COPY_ENGINE                                                                              \
    "A sample call runs on a copy of the object's random engine, so calls on an unchanged object reuse\n" \
    "the same random numbers: a chain continued call after call repeats its noise (in calls of one draw\n" \
    "it never moves). Set seed to a new value before each continuing call.\n"

// L z has covariance L L^T = precond, so scale multiplies standard deviations, and doubling it
// quadruples the covariance. The step is symmetric, so the plain Metropolis rule is enough. With
// precond equal to the target's covariance, the rule of thumb gives a scale of 1.2 for n = 4 and
// 0.24 for n = 100.
constexpr const char* rwmh =
    "Random-walk Metropolis-Hastings.\n\n"
    "Each iteration proposes x + scale * L z, with z standard normal and L the lower Cholesky factor of\n"
    "precond (the identity unless precond holds n*n entries), and accepts it by the Metropolis rule.\n"
    VESKO_DOC_COPY_ENGINE
    "\n"
    "Parameters\n"
    "----------\n"
    VESKO_DOC_X0
    VESKO_DOC_COUNTS
    VESKO_DOC_SEED
    "scale : float, default 1.0\n"
    "    Proposal scale, in the units of the coordinates: with the identity the proposal's standard\n"
    "    deviation in every coordinate. About 2.4 / sqrt(n) suits a target whose covariance is precond.\n"
    "precond : 2-D array of float or None, default None (the identity)\n"
    "    Covariance of the proposal's steps before scaling; the target's covariance is a good choice.\n"
    VESKO_DOC_PRECOND_SIZE;

constexpr const char* mala =
    "Metropolis-adjusted Langevin algorithm with a fixed step size (scale) and preconditioner.\n\n"
    "Each iteration proposes x + scale^2/2 * P grad(x) + scale * L z (P = precond or the identity,\n"
    "L its lower Cholesky factor) and accepts it by the Metropolis-Hastings rule.\n"
    VESKO_DOC_COPY_ENGINE
    "\n"
    "Parameters\n"
    "----------\n"
    VESKO_DOC_X0
    VESKO_DOC_COUNTS
    VESKO_DOC_SEED
    "scale : float, default 1.0\n"
    "    Langevin step size s, in the units of the coordinates: the proposal is normal with covariance\n"
    "    s^2 * P around x + s^2/2 * P grad(x).\n"
    "precond : 2-D array of float or None, default None (the identity)\n"
    "    Preconditioner P; the target's covariance is a good choice.\n"
    VESKO_DOC_PRECOND_SIZE;

// Here precond plays the inverse role to the one in rwmh and mala. A coordinate with variance 4
// wants mass 1/4: momenta then have deviation 0.5, and velocities M^-1 p have 4 * 0.5 = 2, the
// target's own deviation. Halving scale keeps the trajectory length only if n_leap doubles, from
// 32 to 64 say, and so does the cost.
constexpr const char* hmc =
    "Hamiltonian Monte Carlo with a fixed step size (scale), n_leap leapfrog steps per trajectory and a\n"
    "fixed mass matrix (precond, or the identity).\n\n"
    "Each iteration draws a momentum with covariance precond, follows n_leap leapfrog steps and accepts\n"
    "the end point by the Metropolis rule on the change of total energy.\n"
    VESKO_DOC_COPY_ENGINE
    "\n"
    "Parameters\n"
    "----------\n"
    VESKO_DOC_X0
    VESKO_DOC_COUNTS
    VESKO_DOC_SEED
    "n_leap : int >= 0, default 32\n"
    "    Leapfrog steps per trajectory; an iteration's cost grows in proportion.\n"
    "scale : float, default 1.0\n"
    "    Leapfrog step size, in the units of the coordinates (for the identity mass matrix). A\n"
    "    trajectory spans about n_leap * scale.\n"
    "precond : 2-D array of float or None, default None (the identity)\n"
    "    Mass matrix M: momenta have covariance M and positions move along M^-1 p, so the inverse of\n"
    "    the target's covariance is a good choice.\n"
    VESKO_DOC_PRECOND_SIZE;

// States its own engine rule in place of the shared paragraph. With n_burnin = 500 and n_adapt =
// 800, the first 300 kept draws are still made while the step size changes. The default depth of
// 10 allows 2^10 - 1 = 1023 leapfrog steps per iteration, and depth 0 allows none, which leaves
// nothing to adapt to. With kappa 0.75, iteration 16 gets the weight 16^-0.75 = 1/8. As scale is
// overwritten, a second run starts its search where the first ended.
constexpr const char* nuts =
    "No-U-Turn sampler with dual-averaging step-size adaptation.\n\n"
    "Each run first searches a step size starting from scale, then adapts it by dual averaging during the\n"
    "first n_adapt iterations (burn-in first, then kept ones) towards target_accept. After adaptation\n"
    "every iteration uses the averaged step size of dual averaging. When nothing was adapted (n_adapt = 0,\n"
    "or max_tree_depth = 0), later iterations use the step size scale held before the run: a user's scale,\n"
    "or the step size a previous run ended with. A step size above 1e10 after an iteration is reset to 1.\n"
    "Unlike the other samplers, a run advances the object's random engine, so consecutive calls draw\n"
    "fresh random numbers, and it leaves its final step size in scale.\n\n"
    "Adaptation runs during the first n_adapt iterations whatever n_burnin is: with n_adapt > n_burnin\n"
    "(n_burnin defaults to 0) the step size still changes during kept draws. Pass n_burnin >= n_adapt.\n"
    "n_accept counts kept iterations in which the chain moved, not accepted proposals.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    VESKO_DOC_X0
    VESKO_DOC_COUNTS
    "n_adapt : int >= 0, default 0\n"
    "    Iterations of step-size adaptation at the start of each run, counted from the first burn-in\n"
    "    iteration. 0 keeps the step size fixed at scale.\n"
    VESKO_DOC_SEED
    "target_accept : float in (0, 1), default 0.651\n"
    "    Mean acceptance statistic per iteration that adaptation steers the step size towards; higher\n"
    "    values give smaller steps and longer trees.\n"
    "max_tree_depth : int >= 0, default 10\n"
    "    Limit on the doublings of the trajectory per iteration: at most 2**max_tree_depth - 1 leapfrog\n"
    "    steps.\n"
    "gamma : float > 0, default 0.05\n"
    "    Dual averaging: how strongly the adapted log step size is drawn towards log(10 * the first\n"
    "    step size); smaller values let it move further, faster.\n"
    "t0 : int >= 0, default 10\n"
    "    Dual averaging: offset, in iterations, that damps the first adaptation steps. Must be an int\n"
    "    here (the t0 property also takes a float).\n"
    "kappa : float in (0.5, 1], default 0.75\n"
    "    Dual averaging: exponent of the weight m**-kappa that iteration m gets in the averaged log step\n"
    "    size; 1 gives the plain mean, smaller values forget early iterations faster.\n"
    "scale : float, default 1.0\n"
    "    Step size, in the units of the coordinates (for the identity mass matrix): where the run's\n"
    "    step-size search starts. After a run it holds the step size the run ended with.\n"
    "precond : 2-D array of float or None, default None (the identity)\n"
    "    Mass matrix M: momenta have covariance M and positions move along M^-1 p, so the inverse of\n"
    "    the target's covariance is a good choice.\n"
    VESKO_DOC_PRECOND_SIZE;

// For a diagonal precond, S equals L: diag(4, 9) gives diag(2, 3), the coordinates' deviations.
// Off the diagonal they part: rows (4, 2) and (2, 5) give L with rows (2, 0) and (1, 2), so S has
// rows (2, 1) and (1, 2), whose square is not precond. The reverse search must agree because a
// step size chosen from the current point would otherwise make moves irreversible. With n_burnin =
// 0 and n_adapt = 100, the first 100 kept draws all equal the start.
constexpr const char* automala =
    "Langevin sampler that picks its step size afresh in every iteration.\n\n"
    "Each iteration searches a step size by doubling or halving scale until the energy change of one\n"
    "leapfrog step falls between the logs of two random thresholds, repeats the search from the proposal\n"
    "with its momentum flipped, and accepts only when both searches agree. During the first n_adapt\n"
    "iterations the chain does not move.\n"
    VESKO_DOC_COPY_ENGINE
    "\n"
    "Started far out in a tail (many standard deviations from the mode) it almost never accepts, as the\n"
    "forward search grows the step size while the reverse one shrinks it: start near the mode.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    VESKO_DOC_X0
    VESKO_DOC_COUNTS
    "n_adapt : int >= 0, default 0\n"
    "    Leading iterations in which the chain does not move (only the step-size search runs).\n"
    VESKO_DOC_SEED
    "scale : float, default 1.0\n"
    "    Base step size, in the units of the coordinates, from which every search doubles or halves.\n"
    "precond : 2-D array of float or None, default None (the identity)\n"
    "    Preconditioner. It enters differently from MALA's: the momenta use its lower Cholesky factor L,\n"
    "    and the steps use S = L + L^T - diag(L). A dense or badly matched precond can mix far worse than\n"
    "    none; prefer the identity unless precond is close to diagonal and close to the target's scales.\n"
    VESKO_DOC_PRECOND_SIZE;

#undef VESKO_DOC_COUNTS
#undef VESKO_DOC_X0
#undef VESKO_DOC_SEED
#undef VESKO_DOC_PRECOND_SIZE
#undef VESKO_DOC_COPY_ENGINE

}  // namespace vesko::docs
