// Numeric types and constants shared by the whole sampling core.
#pragma once

#include <cstddef>
#include <limits>
#include <random>

#include <Eigen/Dense>

namespace mcmc {

using fp_t = double;
using uint_t = unsigned int;

using ColVec_t = Eigen::Matrix<fp_t, Eigen::Dynamic, 1>;
using RowVec_t = Eigen::Matrix<fp_t, 1, Eigen::Dynamic>;
using Mat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic>;  // column-major
using RowMat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColVecInt_t = Eigen::Matrix<int, Eigen::Dynamic, 1>;

using rand_engine_t = std::mt19937_64;

// Spacing of doubles just above 1.0, so a relative measure: near 1024 neighbouring values already
// lie 2^-42 apart.
inline constexpr fp_t eps_dbl = std::numeric_limits<fp_t>::epsilon();  // 2^-52
inline constexpr fp_t posinf = std::numeric_limits<fp_t>::infinity();
// Negated infinity because numeric_limits has no negative one, and min() is the smallest positive
// normal value. As a log-density it means zero density: exp(neginf) is 0.
inline constexpr fp_t neginf = -std::numeric_limits<fp_t>::infinity();

}  // namespace mcmc
