// The adaptive sampler's warm-up on centred eight schools written in C++, one setting changed at a time
// (benchmarks/suite_schools_seeds.py): runs CHAINS chains of 1000 + 1000 from the initial point moved by
// U(-1, 1) per coordinate, writes their draws (chains x 1000 x 10 float64: mu, log tau, theta_1..8) to OUT
// and prints one line per chain: divergences after warm-up, final step size, gradients, leapfrog steps
// after warm-up.
//
//     schools_warmup SEED OUT [metric=diag|low_rank] [target_accept=0.8] [gamma=0.2] [restart_change=0.1]
//                    [estimator=gradient|draws] [chains=4]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "mcmc/adaptive/adaptive_nuts.hpp"

using mcmc::ColVec_t;
using mcmc::fp_t;

namespace {

// mu ~ N(0, 5), tau ~ HalfCauchy(5) sampled as log tau (Jacobian included), theta_i ~ N(mu, tau),
// y_i ~ N(theta_i, sigma_i); the same log density as the PyMC model's, up to a constant.
struct centred_schools_t {
    static constexpr double y[8] = {28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0};
    static constexpr double sigma[8] = {15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0};

    fp_t operator()(const ColVec_t& x, ColVec_t& grad) const {
        const double mu = x(0), log_tau = x(1), tau2 = std::exp(2.0 * log_tau);
        const double r = tau2 / 25.0;
        double lp = -mu * mu / 50.0 - std::log1p(r) + log_tau;
        grad(0) = -mu / 25.0;
        grad(1) = 1.0 - 2.0 * r / (1.0 + r);
        for (int i = 0; i < 8; ++i) {
            const double theta = x(2 + i), d = theta - mu, e = y[i] - theta, s2 = sigma[i] * sigma[i];
            lp += -0.5 * d * d / tau2 - log_tau - 0.5 * e * e / s2;
            grad(0) += d / tau2;
            grad(1) += d * d / tau2 - 1.0;
            grad(2 + i) = -d / tau2 + e / s2;
        }
        return lp;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: schools_warmup SEED OUT [key=value ...]\n");
        return 2;
    }
    const unsigned long seed = std::strtoul(argv[1], nullptr, 10);
    mcmc::adaptive_nuts_settings_t settings;
    settings.metric = mcmc::metric_kind_t::diag;
    int chains = 4;
    for (int k = 3; k < argc; ++k) {
        const std::string arg = argv[k];
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (key == "metric" && (value == "diag" || value == "low_rank")) {
            settings.metric = value == "diag" ? mcmc::metric_kind_t::diag : mcmc::metric_kind_t::low_rank;
            settings.low_rank = mcmc::auto_low_rank_settings(10, mcmc::low_rank_settings_t());  // as "auto"
        } else if (key == "target_accept") {
            settings.target_accept = std::atof(value.c_str());
        } else if (key == "gamma") {
            settings.step_size_gamma = std::atof(value.c_str());
        } else if (key == "restart_change") {
            settings.step_size_restart_change = std::atof(value.c_str());
        } else if (key == "estimator" && (value == "gradient" || value == "draws")) {
            settings.estimator = value == "draws" ? mcmc::metric_estimator_t::draws : mcmc::metric_estimator_t::gradient;
        } else if (key == "chains") {
            chains = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown setting %s\n", arg.c_str());
            return 2;
        }
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::mt19937_64 start_engine(seed);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    const centred_schools_t target;
    for (int chain = 0; chain < chains; ++chain) {
        ColVec_t x0(10);
        for (int i = 0; i < 10; ++i) {
            x0(i) = (i == 1 ? std::log(5.0) : 0.0) + jitter(start_engine);  // PyMC's initial point, jittered
        }
        mcmc::rand_engine_t engine(seed * 1000 + static_cast<unsigned long>(chain));
        mcmc::adaptive_nuts_result_t result;
        mcmc::adaptive_nuts_run(target, x0, settings, engine, result);
        size_t steps = 0;
        for (const int64_t n : result.stats.n_steps) {
            steps += static_cast<size_t>(n);
        }
        std::printf("%zu %.17g %zu %zu\n", result.n_divergences, result.step_size, result.n_grad_evals, steps);
        std::fwrite(result.draws.data(), sizeof(double), static_cast<size_t>(result.draws.size()), out);
    }
    std::fclose(out);
    return 0;
}
