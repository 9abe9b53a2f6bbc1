// The saved state of an adaptive chain: two flat records, reals and 64-bit words, written and
// read back in the same order by the parts of the run (each class saves its own members).
// Reading checks every length, so a record of another run or a damaged one is refused with
// an exception rather than read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "misc/mcmc_options.hpp"

namespace mcmc {

struct chain_state_t {
    std::vector<fp_t> reals;
    std::vector<uint64_t> words;

    bool empty() const { return reals.empty() && words.empty(); }
};

class state_writer_t {
public:
    explicit state_writer_t(chain_state_t& state) : state_(state) {
        state_.reals.clear();
        state_.words.clear();
    }

    void real(fp_t value) { state_.reals.push_back(value); }
    void word(uint64_t value) { state_.words.push_back(value); }

    template <typename Matrix>
    void reals(const Matrix& values) {  // entries in storage order
        for (Eigen::Index i = 0; i < values.size(); ++i) {
            state_.reals.push_back(values.data()[i]);
        }
    }

    // An engine through its standard text form: a count, then its numbers as words.
    template <typename Engine>
    void engine(const Engine& engine) {
        std::ostringstream text;
        text << engine;
        std::istringstream numbers(text.str());
        std::vector<uint64_t> read;
        uint64_t value = 0;
        while (numbers >> value) {
            read.push_back(value);
        }
        word(read.size());
        state_.words.insert(state_.words.end(), read.begin(), read.end());
    }

private:
    chain_state_t& state_;
};

class state_reader_t {
public:
    explicit state_reader_t(const chain_state_t& state) : state_(state) {}

    fp_t real() {
        need(reals_at_ + 1, state_.reals.size(), "reals");
        return state_.reals[reals_at_++];
    }

    uint64_t word() {
        need(words_at_ + 1, state_.words.size(), "words");
        return state_.words[words_at_++];
    }

    // Fills values (already of the right size) in storage order.
    template <typename Matrix>
    void reals(Matrix& values) {
        const size_t count = static_cast<size_t>(values.size());
        need(reals_at_ + count, state_.reals.size(), "reals");
        for (size_t i = 0; i < count; ++i) {
            values.data()[i] = state_.reals[reals_at_ + i];
        }
        reals_at_ += count;
    }

    template <typename Engine>
    void engine(Engine& engine) {
        const uint64_t count = word();
        need(words_at_ + count, state_.words.size(), "words");
        std::ostringstream text;
        for (uint64_t i = 0; i < count; ++i) {
            text << (i ? " " : "") << state_.words[words_at_ + i];
        }
        words_at_ += count;
        std::istringstream in(text.str());
        in >> engine;
        if (in.fail()) {
            throw std::invalid_argument("the chain state's engine record is not a valid engine state");
        }
    }

    // Every entry must have been read: a longer record belongs to another kind of run.
    void finish() const {
        if (reals_at_ != state_.reals.size() || words_at_ != state_.words.size()) {
            throw std::invalid_argument("the chain state holds more entries than this run reads (" +
                                        std::to_string(state_.reals.size()) + " reals and " +
                                        std::to_string(state_.words.size()) + " words; read " +
                                        std::to_string(reals_at_) + " and " + std::to_string(words_at_) +
                                        "): it belongs to another kind of run");
        }
    }

private:
    static void need(size_t wanted, size_t held, const char* what) {
        if (wanted > held) {
            throw std::invalid_argument(std::string("the chain state is too short: it holds ") +
                                        std::to_string(held) + " " + what + ", the run reads at least " +
                                        std::to_string(wanted));
        }
    }

    const chain_state_t& state_;
    size_t reals_at_ = 0, words_at_ = 0;
};

}  // namespace mcmc
