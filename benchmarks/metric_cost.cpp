// The adaptive sampler's run on a C++ n-dimensional standard normal with a given metric and no
// warm-up, for counting with callgrind what a metric costs per gradient: the difference of two
// runs that differ only in their number of draws, over the difference of their gradients.
// The low-rank metric has k random orthonormal directions with eigenvalues log-spaced over
// 1/4..4 and a unit scale; the diagonal one is the unit diagonal.
//
//     metric_cost N diag|low_rank K N_DRAWS     prints the gradients taken and a draw
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iid_normal_target.hpp"

using benchmark_targets::iid_normal_t;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: metric_cost N diag|low_rank K N_DRAWS\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const bool low_rank = std::strcmp(argv[2], "low_rank") == 0;
    const long rank = std::atol(argv[3]);
    const long n_draws = std::atol(argv[4]);
    if (n < 1 || n_draws < 1 || rank < 0 || rank > n || (!low_rank && std::strcmp(argv[2], "diag") != 0)) {
        std::fprintf(stderr, "N and N_DRAWS must be positive, 0 <= K <= N, the metric diag or low_rank\n");
        return 2;
    }
    mcmc::adaptive_nuts_settings_t settings;
    settings.n_tune = 0;
    settings.n_draws = static_cast<size_t>(n_draws);
    settings.initial_step_size = 0.5;
    settings.metric = low_rank ? mcmc::metric_kind_t::low_rank : mcmc::metric_kind_t::diag;
    mcmc::euclidean_metric_t metric(settings.metric, n);
    if (low_rank && rank > 0) {
        mcmc::rand_engine_t directions_engine(7);
        std::normal_distribution<double> normal;
        mcmc::Mat_t gaussian(n, rank);
        for (Eigen::Index j = 0; j < rank; ++j) {
            for (Eigen::Index i = 0; i < n; ++i) {
                gaussian(i, j) = normal(directions_engine);
            }
        }
        Eigen::HouseholderQR<mcmc::Mat_t> qr(gaussian);
        const mcmc::Mat_t vectors = qr.householderQ() * mcmc::Mat_t::Identity(n, rank);
        mcmc::ColVec_t values(rank);
        for (Eigen::Index j = 0; j < rank; ++j) {
            values(j) = rank == 1 ? 1.0 : std::pow(4.0, -1.0 + 2.0 * static_cast<double>(j) / (rank - 1));
        }
        if (!metric.set_low_rank(mcmc::ColVec_t::Ones(n), vectors, values)) {
            std::fprintf(stderr, "the low-rank metric was refused\n");
            return 1;
        }
    }
    settings.initial_metric = metric;
    mcmc::rand_engine_t engine(42);
    mcmc::adaptive_nuts_result_t result;
    iid_normal_t target;
    mcmc::adaptive_nuts_run(target, mcmc::ColVec_t::Constant(n, 0.5), settings, engine, result);
    std::printf("%zu %g\n", result.n_grad_evals, result.draws(n_draws - 1, 0));
    return 0;
}
