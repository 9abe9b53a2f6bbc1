// The floor for the adaptive sampler's own work per gradient: a leaf written by hand as the
// fewest passes that do it, with no tree around it. Per leaf: kick and drift in one pass; kick,
// velocity, kinetic energy and the running momentum sum in a second; the U-turn products
// (both ends against the sum) and the two products across halves in a third. Built for
// baseline x86-64 and for AVX2+FMA (this file is compiled with reassociation allowed, so that
// the sums vectorise as a hand-written loop would).
//
// The momentum refresh, which a leaf does not do, apart: `momenta` draws N_LEAVES times n
// standard normals in a plain loop (the sampler's ziggurat on the sampler's engine, std::mt19937_64),
// scales them by a diagonal metric and takes the velocity and the kinetic energy, the least a
// transition's start does.
//
//     fused_floor N N_LEAVES baseline|avx2|gradient|momenta|momenta_avx2
//
// prints the checksum of the work, so that none of it is optimised away.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mcmc/adaptive/ziggurat.hpp"

namespace {

struct vectors_t {
    std::vector<double> q, p, v, g, d, rho, v_minus, p_minus;
    explicit vectors_t(size_t n)
        : q(n, 0.5), p(n, 0.1), v(n, 0.1), g(n, -0.5), d(n, 1.0), rho(n, 0.0), v_minus(n, 0.2), p_minus(n, 0.3) {}
};

#define FLOOR_LEAF_BODY                                                                                  \
    const size_t n = w.q.size();                                                                        \
    double* __restrict q = w.q.data();                                                                  \
    double* __restrict p = w.p.data();                                                                  \
    double* __restrict v = w.v.data();                                                                  \
    double* __restrict g = w.g.data();                                                                  \
    const double* __restrict d = w.d.data();                                                            \
    double* __restrict rho = w.rho.data();                                                              \
    const double* __restrict v_minus = w.v_minus.data();                                                \
    const double* __restrict p_minus = w.p_minus.data();                                                \
    double checksum = 0.0;                                                                              \
    for (long leaf = 0; leaf < n_leaves; ++leaf) {                                                      \
        for (size_t i = 0; i < n; ++i) {                                                                \
            p[i] += half * g[i];                                                                        \
            q[i] += step * d[i] * p[i];                                                                 \
        }                                                                                               \
        for (size_t i = 0; i < n; ++i) { /* stands for the target: the gradient of N(0, I) */           \
            g[i] = -q[i];                                                                               \
        }                                                                                               \
        double kinetic = 0.0;                                                                           \
        for (size_t i = 0; i < n; ++i) {                                                                \
            p[i] += half * g[i];                                                                        \
            v[i] = d[i] * p[i];                                                                         \
            kinetic += p[i] * v[i];                                                                     \
            rho[i] += p[i];                                                                             \
        }                                                                                               \
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;                                                  \
        for (size_t i = 0; i < n; ++i) {                                                                \
            s0 += v_minus[i] * rho[i];                                                                  \
            s1 += v[i] * rho[i];                                                                        \
            s2 += v_minus[i] * (rho[i] + p[i]);                                                         \
            s3 += v[i] * (rho[i] + p_minus[i]);                                                         \
        }                                                                                               \
        checksum += kinetic + s0 + s1 + s2 + s3;                                                        \
    }                                                                                                   \
    return checksum;

__attribute__((noinline)) double leaves_baseline(vectors_t& w, long n_leaves, double half, double step) {
    FLOOR_LEAF_BODY
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((noinline, target("avx2,fma"))) double leaves_avx2(vectors_t& w, long n_leaves, double half,
                                                                   double step) {
    FLOOR_LEAF_BODY
}
#endif

// The stand-in target's own pass, to subtract it.
__attribute__((noinline)) double gradients_only(vectors_t& w, long n_leaves) {
    const size_t n = w.q.size();
    double checksum = 0.0;
    for (long leaf = 0; leaf < n_leaves; ++leaf) {
        for (size_t i = 0; i < n; ++i) {
            w.g[i] = -w.q[i];
        }
        checksum += w.g[leaf % n];
    }
    return checksum;
}

// n normals, p = z / sqrt(M^{-1}), v = M^{-1} p and p.v, n_refresh times.
#define FLOOR_MOMENTA_BODY                                                                              \
    const size_t n = w.q.size();                                                                        \
    double* __restrict p = w.p.data();                                                                  \
    double* __restrict v = w.v.data();                                                                  \
    const double* __restrict d = w.d.data();                                                            \
    const double* __restrict d_sqrt = w.rho.data();                                                     \
    std::mt19937_64 engine(42);                                                                         \
    const mcmc::ziggurat_normal_t normal;                                                               \
    double checksum = 0.0;                                                                              \
    for (long refresh = 0; refresh < n_refresh; ++refresh) {                                           \
        for (size_t i = 0; i < n; ++i) {                                                                \
            p[i] = normal(engine);                                                                      \
        }                                                                                               \
        double kinetic = 0.0;                                                                           \
        for (size_t i = 0; i < n; ++i) {                                                                \
            p[i] /= d_sqrt[i];                                                                          \
            v[i] = d[i] * p[i];                                                                         \
            kinetic += p[i] * v[i];                                                                     \
        }                                                                                               \
        checksum += kinetic;                                                                            \
    }                                                                                                   \
    return checksum;

__attribute__((noinline)) double momenta_baseline(vectors_t& w, long n_refresh) { FLOOR_MOMENTA_BODY }

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((noinline, target("avx2,fma"))) double momenta_avx2(vectors_t& w, long n_refresh) {
    FLOOR_MOMENTA_BODY
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fused_floor N N_LEAVES baseline|avx2|gradient|momenta|momenta_avx2\n");
        return 2;
    }
    const size_t n = std::strtoul(argv[1], nullptr, 10);
    const long n_leaves = std::strtol(argv[2], nullptr, 10);
    vectors_t w(n);
    double checksum = 0.0;
    if (std::strcmp(argv[3], "gradient") == 0) {
        checksum = gradients_only(w, n_leaves);
    } else if (std::strcmp(argv[3], "momenta") == 0) {
        std::fill(w.rho.begin(), w.rho.end(), 1.0);  // the metric's square root
        checksum = momenta_baseline(w, n_leaves);
#if defined(__GNUC__) && defined(__x86_64__)
    } else if (std::strcmp(argv[3], "avx2") == 0) {
        checksum = leaves_avx2(w, n_leaves, 1e-3, 2e-3);
    } else if (std::strcmp(argv[3], "momenta_avx2") == 0) {
        std::fill(w.rho.begin(), w.rho.end(), 1.0);
        checksum = momenta_avx2(w, n_leaves);
#endif
    } else {
        checksum = leaves_baseline(w, n_leaves, 1e-3, 2e-3);
    }
    std::printf("%g\n", checksum);
    return 0;
}
