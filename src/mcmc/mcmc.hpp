// The whole sampling core: records, random draws, bounded-parameter helpers and the
// five samplers, and the adaptive NUTS sampler with its metric and warm-up.
#pragma once

#include "misc/bounds.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"
#include "mcmc/common.hpp"
#include "mcmc/rwmh.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/nuts.hpp"
#include "mcmc/adaptive/adaptive_nuts.hpp"
