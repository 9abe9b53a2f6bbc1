// The adaptive sampler's run on an n-dimensional standard normal written in C++, for counting
// its instructions per gradient with callgrind without Python or numba around it: the
// difference of two runs that differ only in their number of draws, over the difference of
// their gradients (the target's own share, counted_target_t::operator() with the target
// inlined, is subtracted by callgrind_annotate). VESKO_KERNELS=baseline runs the baseline
// kernels.
//
//     adaptive_cost N N_DRAWS     prints the gradients taken and the last draw's first coordinate
#include <cstdio>
#include <cstdlib>

#include "iid_normal_target.hpp"

using benchmark_targets::iid_normal_t;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: adaptive_cost N N_DRAWS\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const long n_draws = std::atol(argv[2]);
    if (n < 1 || n_draws < 1) {
        std::fprintf(stderr, "N and N_DRAWS must be positive\n");
        return 2;
    }
    mcmc::adaptive_nuts_settings_t settings;
    settings.n_tune = 300;
    settings.n_draws = static_cast<size_t>(n_draws);
    mcmc::rand_engine_t engine(42);
    mcmc::adaptive_nuts_result_t result;
    iid_normal_t target;
    mcmc::adaptive_nuts_run(target, mcmc::ColVec_t::Constant(n, 0.5), settings, engine, result);
    std::printf("%zu %g\n", result.n_grad_evals, result.draws(n_draws - 1, 0));
    return 0;
}
