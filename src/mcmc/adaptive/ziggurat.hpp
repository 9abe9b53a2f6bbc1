// Standard normal numbers by the ziggurat method (Marsaglia and Tsang 2000, 256 layers, with
// the exact tail and wedge tests), for the adaptive sampler's momenta: one 64-bit word of the
// engine per number in 99.3% of cases (the low 8 bits pick the layer, the high 53 the point in
// it), against about 1.3 words, a log, a square root and a division for the polar method.
// It keeps no state of its own: the chain's engine is all there is, so a chain's stream is
// reproduced exactly by its engine's state.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "mcmc/adaptive/metric.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

class ziggurat_normal_t {
public:
    static constexpr int n_layers = 256;
    static constexpr fp_t tail_start = 3.6541528853610088;        // R: where the base layer's tail begins
    static constexpr fp_t layer_area = 0.00492867323399;          // V: each layer's area under exp(-x^2/2)

    // edges[i]: the right edge of layer i (edges[0] = V / f(R), the base strip's width with its
    // tail's area; edges[1] = R; decreasing to edges[256] = 0); inner[i] = edges[i+1] / edges[i].
    struct tables_t {
        std::array<fp_t, n_layers + 1> edges;
        std::array<fp_t, n_layers> inner;
        std::array<fp_t, n_layers + 1> density;  // exp(-edges[i]^2 / 2)
    };

    static const tables_t& tables() {
        static const tables_t built = build_tables();
        return built;
    }

    template <typename Engine>
    fp_t operator()(Engine& engine) const {
        const tables_t& t = tables_;
        for (;;) {
            const uint64_t word = engine();
            const unsigned layer = static_cast<unsigned>(word & 0xFFu);
            // The high 53 bits as a signed uniform in [-1, 1).
            const fp_t u = static_cast<fp_t>(static_cast<int64_t>(word) >> 11) * 0x1p-52;
            const fp_t x = u * t.edges[layer];
            if (std::fabs(u) < t.inner[layer]) {
                return x;
            }
            if (layer == 0) {
                return tail(engine, u < 0.0);
            }
            // The wedge between the layer's rectangle and the curve.
            const fp_t y = t.density[layer + 1] + unit_uniform(engine) * (t.density[layer] - t.density[layer + 1]);
            if (y < std::exp(-0.5 * x * x)) {
                return x;
            }
        }
    }

private:
    static tables_t build_tables() {
        tables_t t;
        const auto f = [](fp_t x) { return std::exp(-0.5 * x * x); };
        t.edges[0] = layer_area / f(tail_start);
        t.edges[1] = tail_start;
        for (int i = 1; i < n_layers - 1; ++i) {
            t.edges[i + 1] = std::sqrt(-2.0 * std::log(layer_area / t.edges[i] + f(t.edges[i])));
        }
        t.edges[n_layers] = 0.0;
        for (int i = 0; i < n_layers; ++i) {
            t.inner[i] = t.edges[i + 1] / t.edges[i];
        }
        for (int i = 0; i <= n_layers; ++i) {
            t.density[i] = f(t.edges[i]);
        }
        t.density[0] = 0.0;  // unused: layer 0 has no wedge (its excess is the tail)
        return t;
    }

    // A draw from the normal's tail beyond R (Marsaglia 1964), with the sign given.
    template <typename Engine>
    static fp_t tail(Engine& engine, bool negative) {
        fp_t x, y;
        do {
            x = -std::log1p(-unit_uniform(engine)) / tail_start;
            y = -std::log1p(-unit_uniform(engine));
        } while (2.0 * y < x * x);
        return negative ? -(tail_start + x) : tail_start + x;
    }

    const tables_t& tables_ = tables();
};

}  // namespace mcmc
