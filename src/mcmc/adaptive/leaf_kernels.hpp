// The adaptive sampler's fused loops over coordinates: per leapfrog step one pass for the kick
// and the drift and one for the kick, the velocity, the kinetic energy and (for the second
// leaf of a pair) the pair's summed momenta and U-turn products; per merge of two subtrees one
// pass for their summed momenta and the six products of the merge's three U-turn checks.
//
// Unit and diagonal metrics: d is the diagonal of M^{-1}, or null for the unit metric. Dense
// and low-rank metrics keep w = M^{-1} grad with each point, so that a step takes one product
// with M^{-1} (of the new gradient) rather than two: kick_drift_linear, and for low ranks
// low_rank_project and low_rank_kick; higher ranks and dense metrics take their product from
// euclidean_metric_t, whose low-rank velocity and momentum draw use low_rank_project and
// low_rank_apply.
//
// Instruction sets. The loops are compiled for baseline x86-64 (SSE2) and, with GCC or Clang on
// x86-64, also for AVX2 with FMA and for AVX-512F; selected_leaf_kernels() picks the widest the
// processor runs, once per process (the environment variable VESKO_KERNELS = baseline, avx2 or
// avx512 asks for a variant, used if the processor runs it). A chain is reproducible on one
// machine; machines that select different variants give chains that agree to rounding only
// (FMA rounds once where the baseline rounds twice, and the variants sum in 2, 4 and 8 lanes),
// which over many iterations may part them. VESKO_KERNELS=baseline gives the same chains on
// every x86-64 machine.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "misc/mcmc_options.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#define VESKO_LEAF_DISPATCH 1
#include <immintrin.h>
#else
#define VESKO_LEAF_DISPATCH 0
#endif

namespace mcmc {

// One variant of the kernels (leaf_kernels_body.hpp documents each).
struct leaf_kernels_t {
    const char* name;
    void (*kick_drift)(size_t n, fp_t half, fp_t step, const fp_t* d, const fp_t* g, const fp_t* p_from,
                       const fp_t* q_from, fp_t* p_to, fp_t* q_to);
    fp_t (*kick_velocity)(size_t n, fp_t half, const fp_t* d, const fp_t* g, fp_t* p, fp_t* v);
    fp_t (*kick_velocity_pair)(size_t n, fp_t half, const fp_t* d, const fp_t* g, fp_t* p, fp_t* v,
                               const fp_t* p_a, const fp_t* v_a, fp_t* rho, fp_t* out_pair);
    fp_t (*velocity_kinetic)(size_t n, const fp_t* d, const fp_t* p, fp_t* v);
    void (*pair)(size_t n, const fp_t* p_a, const fp_t* v_a, const fp_t* p_b, const fp_t* v_b, fp_t* rho,
                 fp_t* out);
    void (*merge)(size_t n, const fp_t* rho_1, const fp_t* v_beg_1, const fp_t* p_end_1, const fp_t* v_end_1,
                  const fp_t* rho_2, const fp_t* p_beg_2, const fp_t* v_beg_2, const fp_t* v_end_2, fp_t* rho_out,
                  fp_t* out);
    // Dense and low-rank metrics, whose velocity changes by half * w with w = M^{-1} g:
    void (*kick_drift_linear)(size_t n, fp_t half, fp_t step, const fp_t* g, const fp_t* w, const fp_t* p_from,
                              const fp_t* v_from, const fp_t* q_from, fp_t* p_to, fp_t* v_to, fp_t* q_to);
    // Low-rank metrics of rank 1..low_rank_kernel_max_rank only (others do nothing); u is U in
    // panels (low_rank_panels below).
    void (*low_rank_project)(size_t n, size_t k, const fp_t* s, const fp_t* u, const fp_t* g, fp_t* y);
    void (*low_rank_apply)(size_t n, size_t k, const fp_t* a, const fp_t* b, const fp_t* u, const fp_t* c,
                           const fp_t* x, fp_t* out);
    fp_t (*low_rank_kick)(size_t n, size_t k, fp_t half, const fp_t* s, const fp_t* u, const fp_t* c,
                          const fp_t* g, fp_t* w, fp_t* p, fp_t* v, const fp_t* p_a, const fp_t* v_a, fp_t* rho,
                          fp_t* out_pair);
};

// The largest rank of a low-rank metric that the kernels fuse (a higher one goes through the
// metric's own products).
inline constexpr size_t low_rank_kernel_max_rank = 12;

// The kernels read U (n, k) in panels of low_rank_panel_rows rows, each panel its k columns
// one after the other: U(i, j) at [(i / rows) rows k + j rows + i % rows], the last panel
// padded with zeros. One pointer then walks all k columns, whatever k.
inline constexpr size_t low_rank_panel_rows = 8;

inline void low_rank_panels(const fp_t* u, size_t n, size_t k, std::vector<fp_t>& panels) {
    constexpr size_t rows = low_rank_panel_rows;
    const size_t n_panels = (n + rows - 1) / rows;
    panels.assign(n_panels * rows * k, 0.0);
    for (size_t j = 0; j < k; ++j) {
        for (size_t i = 0; i < n; ++i) {
            panels[(i / rows) * rows * k + j * rows + i % rows] = u[j * n + i];
        }
    }
}

namespace leaf_kernels {

#define VESKO_LK_NAMESPACE baseline
#define VESKO_LK_NAME "baseline"
#define VESKO_LK_TARGET
#define VESKO_LK_LANES 2
#define VESKO_LK_MADD(a, b, c) ((a) * (b) + (c))
#define VESKO_LK_SMADD(a, b, c) ((a) * (b) + (c))
#include "mcmc/adaptive/leaf_kernels_body.hpp"
#undef VESKO_LK_NAMESPACE
#undef VESKO_LK_NAME
#undef VESKO_LK_TARGET
#undef VESKO_LK_LANES
#undef VESKO_LK_MADD
#undef VESKO_LK_SMADD

#if VESKO_LEAF_DISPATCH
#define VESKO_LK_NAMESPACE avx2
#define VESKO_LK_NAME "avx2"
#define VESKO_LK_TARGET __attribute__((target("avx2,fma")))
#define VESKO_LK_LANES 4
#define VESKO_LK_MADD(a, b, c) _mm256_fmadd_pd((a), (b), (c))
#define VESKO_LK_SMADD(a, b, c) __builtin_fma((a), (b), (c))
#include "mcmc/adaptive/leaf_kernels_body.hpp"
#undef VESKO_LK_NAMESPACE
#undef VESKO_LK_NAME
#undef VESKO_LK_TARGET
#undef VESKO_LK_LANES
#undef VESKO_LK_MADD
#undef VESKO_LK_SMADD

#define VESKO_LK_NAMESPACE avx512
#define VESKO_LK_NAME "avx512"
#define VESKO_LK_TARGET __attribute__((target("avx2,fma,avx512f")))
#define VESKO_LK_LANES 8
#define VESKO_LK_MADD(a, b, c) _mm512_fmadd_pd((a), (b), (c))
#define VESKO_LK_SMADD(a, b, c) __builtin_fma((a), (b), (c))
#include "mcmc/adaptive/leaf_kernels_body.hpp"
#undef VESKO_LK_NAMESPACE
#undef VESKO_LK_NAME
#undef VESKO_LK_TARGET
#undef VESKO_LK_LANES
#undef VESKO_LK_MADD
#undef VESKO_LK_SMADD
#endif

// Every variant compiled in, the baseline first and the widest last.
inline constexpr const leaf_kernels_t* compiled[] = {
    &baseline::table,
#if VESKO_LEAF_DISPATCH
    &avx2::table, &avx512::table,
#endif
};

// Whether this processor runs a variant.
inline bool runs(const leaf_kernels_t& kernels) {
#if VESKO_LEAF_DISPATCH
    __builtin_cpu_init();
    if (&kernels == &avx2::table) {
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    if (&kernels == &avx512::table) {
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f");
    }
#endif
    return &kernels == &baseline::table;
}

// The variants this processor runs, the baseline first and the widest last.
inline std::vector<const leaf_kernels_t*> runnable() {
    std::vector<const leaf_kernels_t*> found;
    for (const leaf_kernels_t* kernels : compiled) {
        if (runs(*kernels)) {
            found.push_back(kernels);
        }
    }
    return found;
}

// The widest variant this processor runs, or the one VESKO_KERNELS names if it runs it.
// Allocates nothing.
inline const leaf_kernels_t& choose() {
    const char* wanted = std::getenv("VESKO_KERNELS");
    const leaf_kernels_t* chosen = &baseline::table;
    for (const leaf_kernels_t* kernels : compiled) {
        if (runs(*kernels)) {
            if (wanted != nullptr && std::strcmp(wanted, kernels->name) == 0) {
                return *kernels;
            }
            chosen = kernels;
        }
    }
    return *chosen;
}

}  // namespace leaf_kernels

// The variant this process uses: chosen at the first call, the same ever after.
inline const leaf_kernels_t& selected_leaf_kernels() {
    static const leaf_kernels_t& kernels = leaf_kernels::choose();
    return kernels;
}

}  // namespace mcmc
