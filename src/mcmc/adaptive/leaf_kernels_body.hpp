// The bodies of the adaptive sampler's fused leaf kernels (mcmc/adaptive/leaf_kernels.hpp says
// what each computes), compiled once per instruction set: leaf_kernels.hpp includes this file
// several times, each time with
//   VESKO_LK_NAMESPACE  the namespace of this variant,
//   VESKO_LK_NAME       its name (a string),
//   VESKO_LK_TARGET     the function attribute that selects the instruction set (may be empty),
//   VESKO_LK_LANES      the doubles per vector,
//   VESKO_LK_MADD(a, b, c), VESKO_LK_SMADD(a, b, c)   a * b + c on vectors and on scalars.
// No include guard, on purpose.

namespace VESKO_LK_NAMESPACE {

inline constexpr size_t lanes = VESKO_LK_LANES;
typedef fp_t vec_t __attribute__((vector_size(VESKO_LK_LANES * sizeof(fp_t))));

VESKO_LK_TARGET inline vec_t load(const fp_t* x) {
    vec_t v;
    std::memcpy(&v, x, sizeof v);
    return v;
}

VESKO_LK_TARGET inline void store(fp_t* x, const vec_t& v) { std::memcpy(x, &v, sizeof v); }

VESKO_LK_TARGET inline vec_t splat(fp_t a) {
    vec_t v;
    for (size_t k = 0; k < lanes; ++k) {
        v[k] = a;
    }
    return v;
}

VESKO_LK_TARGET inline vec_t madd(const vec_t& a, const vec_t& b, const vec_t& c) { return VESKO_LK_MADD(a, b, c); }

VESKO_LK_TARGET inline fp_t smadd(fp_t a, fp_t b, fp_t c) { return VESKO_LK_SMADD(a, b, c); }

// The lanes' sum in a fixed order (halves added pairwise).
VESKO_LK_TARGET inline fp_t sum_lanes(const vec_t& v) {
    fp_t part[lanes];
    std::memcpy(part, &v, sizeof v);
    for (size_t width = lanes / 2; width > 0; width /= 2) {
        for (size_t k = 0; k < width; ++k) {
            part[k] += part[k + width];
        }
    }
    return part[0];
}

// p_to = p_from + half g; q_to = q_from + step D p_to.
template <bool unit>
VESKO_LK_TARGET void kick_drift_impl(size_t n, fp_t half, fp_t step, const fp_t* d, const fp_t* g,
                                     const fp_t* p_from, const fp_t* q_from, fp_t* p_to, fp_t* q_to) {
    const vec_t half_v = splat(half), step_v = splat(step);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec_t p = madd(half_v, load(g + i), load(p_from + i));
        const vec_t v = unit ? p : load(d + i) * p;
        store(p_to + i, p);
        store(q_to + i, madd(step_v, v, load(q_from + i)));
    }
    for (; i < n; ++i) {
        const fp_t p = smadd(half, g[i], p_from[i]);
        const fp_t v = unit ? p : d[i] * p;
        p_to[i] = p;
        q_to[i] = smadd(step, v, q_from[i]);
    }
}

VESKO_LK_TARGET inline void kick_drift(size_t n, fp_t half, fp_t step, const fp_t* d, const fp_t* g,
                                       const fp_t* p_from, const fp_t* q_from, fp_t* p_to, fp_t* q_to) {
    if (d == nullptr) {
        kick_drift_impl<true>(n, half, step, d, g, p_from, q_from, p_to, q_to);
    } else {
        kick_drift_impl<false>(n, half, step, d, g, p_from, q_from, p_to, q_to);
    }
}

// p += half g; v = D p; returns p.v. With a pair (p_a non-null): also rho = p_a + p,
// out_pair[0] = v_a.rho and out_pair[1] = v.rho.
template <bool unit, bool pair>
VESKO_LK_TARGET fp_t kick_velocity_impl(size_t n, fp_t half, const fp_t* d, const fp_t* g, fp_t* p_io, fp_t* v_out,
                                        const fp_t* p_a, const fp_t* v_a, fp_t* rho, fp_t* out_pair) {
    const vec_t half_v = splat(half);
    vec_t acc_pv = splat(0.0), acc_a = splat(0.0), acc_b = splat(0.0);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec_t p = madd(half_v, load(g + i), load(p_io + i));
        const vec_t v = unit ? p : load(d + i) * p;
        store(p_io + i, p);
        store(v_out + i, v);
        acc_pv = madd(p, v, acc_pv);
        if (pair) {
            const vec_t r = load(p_a + i) + p;
            store(rho + i, r);
            acc_a = madd(load(v_a + i), r, acc_a);
            acc_b = madd(v, r, acc_b);
        }
    }
    fp_t pv = 0.0, sa = 0.0, sb = 0.0;
    for (; i < n; ++i) {
        const fp_t p = smadd(half, g[i], p_io[i]);
        const fp_t v = unit ? p : d[i] * p;
        p_io[i] = p;
        v_out[i] = v;
        pv = smadd(p, v, pv);
        if (pair) {
            const fp_t r = p_a[i] + p;
            rho[i] = r;
            sa = smadd(v_a[i], r, sa);
            sb = smadd(v, r, sb);
        }
    }
    if (pair) {
        out_pair[0] = sum_lanes(acc_a) + sa;
        out_pair[1] = sum_lanes(acc_b) + sb;
    }
    return sum_lanes(acc_pv) + pv;
}

VESKO_LK_TARGET inline fp_t kick_velocity(size_t n, fp_t half, const fp_t* d, const fp_t* g, fp_t* p, fp_t* v) {
    return d == nullptr ? kick_velocity_impl<true, false>(n, half, d, g, p, v, nullptr, nullptr, nullptr, nullptr)
                        : kick_velocity_impl<false, false>(n, half, d, g, p, v, nullptr, nullptr, nullptr, nullptr);
}

VESKO_LK_TARGET inline fp_t kick_velocity_pair(size_t n, fp_t half, const fp_t* d, const fp_t* g, fp_t* p, fp_t* v,
                                               const fp_t* p_a, const fp_t* v_a, fp_t* rho, fp_t* out_pair) {
    return d == nullptr ? kick_velocity_impl<true, true>(n, half, d, g, p, v, p_a, v_a, rho, out_pair)
                        : kick_velocity_impl<false, true>(n, half, d, g, p, v, p_a, v_a, rho, out_pair);
}

// v = D p; returns p.v.
VESKO_LK_TARGET inline fp_t velocity_kinetic(size_t n, const fp_t* d, const fp_t* p, fp_t* v_out) {
    vec_t acc = splat(0.0);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec_t pi = load(p + i);
        const vec_t v = d == nullptr ? pi : load(d + i) * pi;
        store(v_out + i, v);
        acc = madd(pi, v, acc);
    }
    fp_t tail = 0.0;
    for (; i < n; ++i) {
        const fp_t v = d == nullptr ? p[i] : d[i] * p[i];
        v_out[i] = v;
        tail = smadd(p[i], v, tail);
    }
    return sum_lanes(acc) + tail;
}

// rho = p_a + p_b; out[0] = v_a.rho, out[1] = v_b.rho.
VESKO_LK_TARGET inline void pair(size_t n, const fp_t* p_a, const fp_t* v_a, const fp_t* p_b, const fp_t* v_b,
                                 fp_t* rho, fp_t* out) {
    vec_t acc_a = splat(0.0), acc_b = splat(0.0);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec_t r = load(p_a + i) + load(p_b + i);
        store(rho + i, r);
        acc_a = madd(load(v_a + i), r, acc_a);
        acc_b = madd(load(v_b + i), r, acc_b);
    }
    fp_t sa = 0.0, sb = 0.0;
    for (; i < n; ++i) {
        const fp_t r = p_a[i] + p_b[i];
        rho[i] = r;
        sa = smadd(v_a[i], r, sa);
        sb = smadd(v_b[i], r, sb);
    }
    out[0] = sum_lanes(acc_a) + sa;
    out[1] = sum_lanes(acc_b) + sb;
}

// The merge of a first part (summed momenta rho_1, ends beg_1 far and end_1 inner) with a second
// (rho_2, ends beg_2 inner and end_2 far) in one pass: rho_out = rho_1 + rho_2 (rho_out may be
// rho_1 or rho_2), and the six products of the three U-turn checks:
//   out[0], out[1] = v_beg_1, v_beg_2 . (rho_1 + p_beg_2)
//   out[2], out[3] = v_end_1, v_end_2 . (rho_2 + p_end_1)
//   out[4], out[5] = v_beg_1, v_end_2 . rho_out
VESKO_LK_TARGET inline void merge(size_t n, const fp_t* rho_1, const fp_t* v_beg_1, const fp_t* p_end_1,
                                  const fp_t* v_end_1, const fp_t* rho_2, const fp_t* p_beg_2, const fp_t* v_beg_2,
                                  const fp_t* v_end_2, fp_t* rho_out, fp_t* out) {
    vec_t acc[6];
    for (vec_t& a : acc) {
        a = splat(0.0);
    }
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec_t r1 = load(rho_1 + i), r2 = load(rho_2 + i);
        const vec_t vb1 = load(v_beg_1 + i), ve2 = load(v_end_2 + i);
        const vec_t first_extended = r1 + load(p_beg_2 + i);
        const vec_t second_extended = r2 + load(p_end_1 + i);
        const vec_t r = r1 + r2;
        store(rho_out + i, r);
        acc[0] = madd(vb1, first_extended, acc[0]);
        acc[1] = madd(load(v_beg_2 + i), first_extended, acc[1]);
        acc[2] = madd(load(v_end_1 + i), second_extended, acc[2]);
        acc[3] = madd(ve2, second_extended, acc[3]);
        acc[4] = madd(vb1, r, acc[4]);
        acc[5] = madd(ve2, r, acc[5]);
    }
    fp_t tail[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (; i < n; ++i) {
        const fp_t first_extended = rho_1[i] + p_beg_2[i];
        const fp_t second_extended = rho_2[i] + p_end_1[i];
        const fp_t r = rho_1[i] + rho_2[i];
        tail[0] = smadd(v_beg_1[i], first_extended, tail[0]);
        tail[1] = smadd(v_beg_2[i], first_extended, tail[1]);
        tail[2] = smadd(v_end_1[i], second_extended, tail[2]);
        tail[3] = smadd(v_end_2[i], second_extended, tail[3]);
        tail[4] = smadd(v_beg_1[i], r, tail[4]);
        tail[5] = smadd(v_end_2[i], r, tail[5]);
        rho_out[i] = r;
    }
    for (int k = 0; k < 6; ++k) {
        out[k] = sum_lanes(acc[k]) + tail[k];
    }
}

// A leapfrog step's first pass for metrics whose velocity follows the momentum linearly
// through w = M^{-1} g: p_to = p_from + half g; v_to = v_from + half w; q_to = q_from + step v_to.
VESKO_LK_TARGET inline void kick_drift_linear(size_t n, fp_t half, fp_t step, const fp_t* g, const fp_t* w,
                                              const fp_t* p_from, const fp_t* v_from, const fp_t* q_from,
                                              fp_t* p_to, fp_t* v_to, fp_t* q_to) {
    const vec_t half_v = splat(half), step_v = splat(step);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec_t v = madd(half_v, load(w + i), load(v_from + i));
        store(p_to + i, madd(half_v, load(g + i), load(p_from + i)));
        store(v_to + i, v);
        store(q_to + i, madd(step_v, v, load(q_from + i)));
    }
    for (; i < n; ++i) {
        const fp_t v = smadd(half, w[i], v_from[i]);
        p_to[i] = smadd(half, g[i], p_from[i]);
        v_to[i] = v;
        q_to[i] = smadd(step, v, q_from[i]);
    }
}

// The low-rank metric M^{-1} = S (I + U diag(f) U^T) S, S = diag(s), U (n, K) in panels
// (leaf_kernels.hpp, low_rank_panels): y = U^T (S g), K products in one pass.
template <size_t K>
VESKO_LK_TARGET void low_rank_project_impl(size_t n, const fp_t* s, const fp_t* u, const fp_t* g, fp_t* y) {
    constexpr size_t rows = low_rank_panel_rows;
    vec_t acc[K];
    for (size_t j = 0; j < K; ++j) {
        acc[j] = splat(0.0);
    }
    const size_t full = n / rows * rows;
    for (size_t b = 0; b < full; b += rows) {
        const fp_t* panel = u + b * K;
        for (size_t l = 0; l < rows; l += lanes) {
            const vec_t t = load(s + b + l) * load(g + b + l);
            for (size_t j = 0; j < K; ++j) {
                acc[j] = madd(load(panel + j * rows + l), t, acc[j]);
            }
        }
    }
    fp_t tail[K];
    for (size_t j = 0; j < K; ++j) {
        tail[j] = 0.0;
    }
    for (size_t i = full; i < n; ++i) {
        const fp_t t = s[i] * g[i];
        for (size_t j = 0; j < K; ++j) {
            tail[j] = smadd(u[full * K + j * rows + (i - full)], t, tail[j]);
        }
    }
    for (size_t j = 0; j < K; ++j) {
        y[j] = sum_lanes(acc[j]) + tail[j];
    }
}

// The second pass of a low-rank step, from c = f * U^T (S g): w = S (S g + U c), then
// p += half g; v += half w; returns p.v. With a pair (p_a non-null), as kick_velocity_pair.
template <size_t K, bool pair>
VESKO_LK_TARGET fp_t low_rank_kick_impl(size_t n, fp_t half, const fp_t* s, const fp_t* u, const fp_t* c,
                                        const fp_t* g, fp_t* w_out, fp_t* p_io, fp_t* v_io, const fp_t* p_a,
                                        const fp_t* v_a, fp_t* rho, fp_t* out_pair) {
    constexpr size_t rows = low_rank_panel_rows;
    const vec_t half_v = splat(half);
    vec_t c_v[K];
    for (size_t j = 0; j < K; ++j) {
        c_v[j] = splat(c[j]);
    }
    vec_t acc_pv = splat(0.0), acc_a = splat(0.0), acc_b = splat(0.0);
    const size_t full = n / rows * rows;
    for (size_t b = 0; b < full; b += rows) {
        const fp_t* panel = u + b * K;
        for (size_t l = 0; l < rows; l += lanes) {
            const size_t i = b + l;
            const vec_t si = load(s + i), gi = load(g + i);
            vec_t x = si * gi;
            for (size_t j = 0; j < K; ++j) {
                x = madd(load(panel + j * rows + l), c_v[j], x);
            }
            const vec_t w = si * x;
            store(w_out + i, w);
            const vec_t p = madd(half_v, gi, load(p_io + i));
            const vec_t v = madd(half_v, w, load(v_io + i));
            store(p_io + i, p);
            store(v_io + i, v);
            acc_pv = madd(p, v, acc_pv);
            if (pair) {
                const vec_t r = load(p_a + i) + p;
                store(rho + i, r);
                acc_a = madd(load(v_a + i), r, acc_a);
                acc_b = madd(v, r, acc_b);
            }
        }
    }
    fp_t pv = 0.0, sa = 0.0, sb = 0.0;
    for (size_t i = full; i < n; ++i) {
        fp_t x = s[i] * g[i];
        for (size_t j = 0; j < K; ++j) {
            x = smadd(u[full * K + j * rows + (i - full)], c[j], x);
        }
        const fp_t w = s[i] * x;
        w_out[i] = w;
        const fp_t p = smadd(half, g[i], p_io[i]);
        const fp_t v = smadd(half, w, v_io[i]);
        p_io[i] = p;
        v_io[i] = v;
        pv = smadd(p, v, pv);
        if (pair) {
            const fp_t r = p_a[i] + p;
            rho[i] = r;
            sa = smadd(v_a[i], r, sa);
            sb = smadd(v, r, sb);
        }
    }
    if (pair) {
        out_pair[0] = sum_lanes(acc_a) + sa;
        out_pair[1] = sum_lanes(acc_b) + sb;
    }
    return sum_lanes(acc_pv) + pv;
}

// out = a * (b * x + U c) (entrywise products with a and b; out may be x).
template <size_t K>
VESKO_LK_TARGET void low_rank_apply_impl(size_t n, const fp_t* a, const fp_t* b_scale, const fp_t* u,
                                         const fp_t* c, const fp_t* x, fp_t* out) {
    constexpr size_t rows = low_rank_panel_rows;
    vec_t c_v[K];
    for (size_t j = 0; j < K; ++j) {
        c_v[j] = splat(c[j]);
    }
    const size_t full = n / rows * rows;
    for (size_t b = 0; b < full; b += rows) {
        const fp_t* panel = u + b * K;
        for (size_t l = 0; l < rows; l += lanes) {
            const size_t i = b + l;
            vec_t y = load(b_scale + i) * load(x + i);
            for (size_t j = 0; j < K; ++j) {
                y = madd(load(panel + j * rows + l), c_v[j], y);
            }
            store(out + i, load(a + i) * y);
        }
    }
    for (size_t i = full; i < n; ++i) {
        fp_t y = b_scale[i] * x[i];
        for (size_t j = 0; j < K; ++j) {
            y = smadd(u[full * K + j * rows + (i - full)], c[j], y);
        }
        out[i] = a[i] * y;
    }
}

// Ranks 1..low_rank_kernel_max_rank, each its own loop with its K sums in registers.
#define VESKO_LK_RANKS(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12)

VESKO_LK_TARGET inline void low_rank_project(size_t n, size_t k, const fp_t* s, const fp_t* u, const fp_t* g,
                                             fp_t* y) {
    switch (k) {
#define VESKO_LK_CASE(K)                                \
    case K:                                             \
        low_rank_project_impl<K>(n, s, u, g, y);        \
        break;
        VESKO_LK_RANKS(VESKO_LK_CASE)
#undef VESKO_LK_CASE
        default:
            break;
    }
}

VESKO_LK_TARGET inline void low_rank_apply(size_t n, size_t k, const fp_t* a, const fp_t* b, const fp_t* u,
                                           const fp_t* c, const fp_t* x, fp_t* out) {
    switch (k) {
#define VESKO_LK_CASE(K)                                    \
    case K:                                                 \
        low_rank_apply_impl<K>(n, a, b, u, c, x, out);      \
        break;
        VESKO_LK_RANKS(VESKO_LK_CASE)
#undef VESKO_LK_CASE
        default:
            break;
    }
}

VESKO_LK_TARGET inline fp_t low_rank_kick(size_t n, size_t k, fp_t half, const fp_t* s, const fp_t* u, const fp_t* c,
                                          const fp_t* g, fp_t* w, fp_t* p, fp_t* v, const fp_t* p_a, const fp_t* v_a,
                                          fp_t* rho, fp_t* out_pair) {
    switch (k) {
#define VESKO_LK_CASE(K)                                                                                    \
    case K:                                                                                                 \
        return p_a == nullptr                                                                               \
                   ? low_rank_kick_impl<K, false>(n, half, s, u, c, g, w, p, v, nullptr, nullptr, nullptr, nullptr) \
                   : low_rank_kick_impl<K, true>(n, half, s, u, c, g, w, p, v, p_a, v_a, rho, out_pair);
        VESKO_LK_RANKS(VESKO_LK_CASE)
#undef VESKO_LK_CASE
        default:
            return 0.0;
    }
}
#undef VESKO_LK_RANKS

inline const leaf_kernels_t table = {VESKO_LK_NAME,     kick_drift,       kick_velocity, kick_velocity_pair,
                                     velocity_kinetic,  pair,             merge,         kick_drift_linear,
                                     low_rank_project,  low_rank_apply, low_rank_kick};

}  // namespace VESKO_LK_NAMESPACE
