// Benchmark aids, private to vesko._core and not part of its API: benchmarks/suite_classes.py
// times the samplers' random draws alone with them, as the floor below which no sampler
// iteration can go.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "misc/mcmc_options.hpp"
#include "stats/rand.hpp"
#include "binding/sampler_class.hpp"

namespace vesko {
namespace benchmark_aids {

// Counts the outputs a draw takes from the engine it wraps.
class counting_engine {
public:
    using result_type = rand_engine_t::result_type;
    explicit counting_engine(rand_engine_t& engine) : engine_(engine) {}
    static constexpr result_type min() { return rand_engine_t::min(); }
    static constexpr result_type max() { return rand_engine_t::max(); }
    result_type operator()() {
        ++n_outputs_;
        return engine_();
    }
    uint64_t n_outputs() const { return n_outputs_; }

private:
    rand_engine_t& engine_;
    uint64_t n_outputs_ = 0;
};

// The draws of n_vectors sampler iterations: each fills a vector of n_vals standard normal
// draws, then makes its share of n_uniforms uniform draws on (0, 1), by the samplers' own
// draw functions on one engine.
inline void draw_iterations(rand_engine_t& engine, ColVec_t& normals, size_t n_vectors, size_t n_uniforms,
                            double& sink) {
    size_t uniforms_done = 0;
    for (size_t v = 0; v < n_vectors; ++v) {
        stats::internal::rnorm_vec_inplace(static_cast<size_t>(normals.size()), engine, normals);
        sink += normals(0);
        const size_t uniforms_until = static_cast<size_t>(
            static_cast<unsigned __int128>(n_uniforms) * (v + 1) / n_vectors);
        for (; uniforms_done < uniforms_until; ++uniforms_done) {
            sink += stats::runif(engine);
        }
    }
}

// (fastest seconds of `repeats` passes of those draws from the engine state engine_text,
// engine outputs one pass takes). The outputs are counted in a pass of their own with the
// same distributions on a counting wrapper of the same engine state.
inline std::pair<double, uint64_t> time_draws(const std::string& engine_text, size_t n_vals, size_t n_vectors,
                                              size_t n_uniforms, size_t repeats) {
    constexpr double max_draws = 1e8;  // a few seconds here: no call may hold the process for long
    if (n_vals == 0 || n_vectors == 0 || repeats == 0 || repeats > 100 ||
        (static_cast<double>(n_vals) * static_cast<double>(n_vectors) + static_cast<double>(n_uniforms)) *
                static_cast<double>(repeats) >
            max_draws) {
        throw std::invalid_argument("_time_draws: n_vals, n_vectors and repeats must be at least 1, repeats at most "
                                    "100, and (n_vals * n_vectors + n_uniforms) * repeats at most 1e8; got n_vals=" +
                                    std::to_string(n_vals) + ", n_vectors=" + std::to_string(n_vectors) +
                                    ", n_uniforms=" + std::to_string(n_uniforms) +
                                    ", repeats=" + std::to_string(repeats));
    }
    const rand_engine_t start = detail::engine_from_text(engine_text);
    ColVec_t normals(static_cast<Eigen::Index>(n_vals));
    double sink = 0.0;
    double best = std::numeric_limits<double>::infinity();
    for (size_t r = 0; r < repeats; ++r) {
        rand_engine_t engine = start;
        const auto begin = std::chrono::steady_clock::now();
        draw_iterations(engine, normals, n_vectors, n_uniforms, sink);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        best = std::min(best, elapsed.count());
    }

    // The same draws as stats::rnorm and stats::runif make them (a fresh distribution per
    // draw), counting what they take from the engine.
    rand_engine_t engine = start;
    counting_engine counted(engine);
    size_t uniforms_done = 0;
    for (size_t v = 0; v < n_vectors; ++v) {
        for (size_t i = 0; i < n_vals; ++i) {
            std::normal_distribution<fp_t> normal(0.0, 1.0);
            sink += normal(counted);
        }
        const size_t uniforms_until = static_cast<size_t>(
            static_cast<unsigned __int128>(n_uniforms) * (v + 1) / n_vectors);
        for (; uniforms_done < uniforms_until; ++uniforms_done) {
            std::uniform_real_distribution<fp_t> uniform(std::nextafter(0.0, 1.0), 1.0);
            sink += uniform(counted);
        }
    }
    // A volatile store keeps the draws from being optimised away.
    volatile double kept = sink;
    static_cast<void>(kept);
    return {best, counted.n_outputs()};
}

// How many outputs take the engine from state before to state after (-1 when more than
// limit would be needed). A step costs a comparison that stops at the first differing word.
inline int64_t engine_outputs_between(const std::string& before, const std::string& after, uint64_t limit) {
    constexpr uint64_t max_limit = 100000000;
    if (limit > max_limit) {
        throw std::invalid_argument("_engine_outputs_between: limit must be at most 100000000; got " +
                                    std::to_string(limit));
    }
    rand_engine_t engine = detail::engine_from_text(before);
    const rand_engine_t target = detail::engine_from_text(after);
    for (uint64_t k = 0; k <= limit; ++k) {
        if (engine == target) {
            return static_cast<int64_t>(k);
        }
        engine();
    }
    return -1;
}

}  // namespace benchmark_aids

inline void define_benchmark_aids(py::module_& module) {
    module.def("_time_draws", &benchmark_aids::time_draws, py::arg("engine_state"), py::arg("n_vals"),
               py::arg("n_vectors"), py::arg("n_uniforms"), py::arg("repeats"),
               "Benchmark aid, not part of the API: (fastest seconds of `repeats` passes, engine outputs of one\n"
               "pass) of the random draws of n_vectors sampler iterations, each a vector of n_vals standard\n"
               "normal draws followed by its share of n_uniforms uniform draws, made by the samplers' own draw\n"
               "functions from the engine state engine_state (entry 0 of a sampler's pickled state).");
    module.def("_engine_outputs_between", &benchmark_aids::engine_outputs_between, py::arg("before"),
               py::arg("after"), py::arg("limit"),
               "Benchmark aid, not part of the API: how many engine outputs lead from the engine state before to\n"
               "the state after (entry 0 of pickled states), or -1 when more than limit would be needed.");
}

}  // namespace vesko
