// What the store benches share: a timer, generated words and random unit vectors for filling
// stores of any size, and the figures of a timed run.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "db.hpp"
#include "error.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// Ends the bench with "{program}: {what}" on standard error.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The value of a step the bench cannot go on without, or the end of the bench.
template <class T>
T need(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().display());
    return std::move(r).value();
}

inline void need(const Status& s, const char* what) {
    if (!s) die(std::string(what) + ": " + s.error().display());
}

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Words with a Zipf-like frequency, made of syllables so that they tokenise as real words.
class Words {
public:
    explicit Words(std::size_t count) {
        static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vi", "do", "fa", "gu", "ho",
                                          "ja", "be", "co", "di", "el", "pa", "qui", "ro", "su", "ta", "un", "wo"};
        constexpr std::size_t n = sizeof(syllables) / sizeof(*syllables);
        for (std::size_t i = 0; words_.size() < count; ++i) {
            std::string w = syllables[i % n];
            w += syllables[(i / n) % n];
            if (i >= n * n) w += syllables[(i / (n * n)) % n];
            words_.push_back(w);
        }
        double total = 0;
        for (std::size_t r = 1; r <= count; ++r) {
            total += 1.0 / double(r);
            cdf_.push_back(total);
        }
        for (auto& c : cdf_) c /= total;
    }
    const std::string& pick(std::mt19937_64& rng) const {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        const auto at = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
        return words_[std::min<std::size_t>(std::size_t(at), words_.size() - 1)];
    }
    const std::string& rank(std::size_t r) const { return words_[r]; }
    std::string sentence(std::mt19937_64& rng, int length) const {
        std::string out;
        for (int i = 0; i < length; ++i) {
            if (i > 0) out += (i % 12 == 0) ? ". " : " ";
            out += pick(rng);
        }
        return out + ".";
    }

private:
    std::vector<std::string> words_;
    std::vector<double> cdf_;
};

// A unit vector of `db::embedding_dims` floats drawn from `rng`.
inline std::vector<float> unit_vector(std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(db::embedding_dims);
    double norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += double(x) * x;
    }
    for (auto& x : v) x = float(x / std::sqrt(norm));
    return v;
}

// The median and 95th percentile of a timed run, in milliseconds.
struct Figures {
    double median = 0, p95 = 0;
};

}  // namespace bench
