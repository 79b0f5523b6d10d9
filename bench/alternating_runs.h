// Contenders timed in alternating rounds: every round runs each contender
// once, one after the other, so on a shared machine all of them meet the
// same load and a ratio of two is taken within one time window. Round 0 is
// the cold one (first touch of caches, tables and pages) and is reported
// apart; the spread is that of the warm rounds.
//
// Counters per contender `name`: name_ms (median of the warm rounds),
// name_min_ms, name_max_ms and name_cold_ms. Per ratio of a reference r to
// a contender c: vs_r (r's median over c's; above 1 the contender is
// faster) and vs_r_min / vs_r_max, the lowest and highest of the ratios
// taken round by round.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvalith::bench {

class AlternatingRuns {
public:
    // Returns the contender's index.
    size_t add(std::string name, std::function<void()> run) {
        contenders_.push_back({std::move(name), std::move(run), {}});
        return contenders_.size() - 1;
    }

    // One cold round, then `warmRounds` more.
    void run(int warmRounds) {
        for (int round = 0; round <= warmRounds; ++round) {
            for (Contender& contender : contenders_) {
                const auto start = std::chrono::steady_clock::now();
                contender.run();
                contender.seconds.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }

    double coldSeconds(size_t contender) const { return contenders_[contender].seconds.front(); }
    double medianSeconds(size_t contender) const { return median(warm(contender)); }
    // The warm rounds' seconds in round order.
    std::vector<double> warmSeconds(size_t contender) const { return warm(contender); }

    // The counters of every contender and of each (reference, contender)
    // ratio asked for.
    void report(benchmark::State& state, const std::vector<std::pair<size_t, size_t>>& ratios) const {
        for (size_t c = 0; c < contenders_.size(); ++c) {
            const std::vector<double> rounds = warm(c);
            const std::string& name = contenders_[c].name;
            state.counters[name + "_ms"] = 1e3 * median(rounds);
            state.counters[name + "_min_ms"] = 1e3 * *std::min_element(rounds.begin(), rounds.end());
            state.counters[name + "_max_ms"] = 1e3 * *std::max_element(rounds.begin(), rounds.end());
            state.counters[name + "_cold_ms"] = 1e3 * coldSeconds(c);
        }
        for (const auto& [reference, contender] : ratios) {
            const std::vector<double> times = warm(reference), ours = warm(contender);
            std::vector<double> perRound(times.size());
            for (size_t k = 0; k < times.size(); ++k) perRound[k] = times[k] / ours[k];
            const std::string key = "vs_" + contenders_[reference].name;
            state.counters[key] = median(times) / median(ours);
            state.counters[key + "_min"] = *std::min_element(perRound.begin(), perRound.end());
            state.counters[key + "_max"] = *std::max_element(perRound.begin(), perRound.end());
        }
        state.counters["warm_rounds"] = double(contenders_.front().seconds.size() - 1);
    }

private:
    struct Contender {
        std::string name;
        std::function<void()> run;
        std::vector<double> seconds; // round 0 first
    };

    std::vector<double> warm(size_t contender) const {
        const std::vector<double>& all = contenders_[contender].seconds;
        return all.size() > 1 ? std::vector<double>(all.begin() + 1, all.end()) : all;
    }
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t half = values.size() / 2;
        return values.size() % 2 != 0 ? values[half] : 0.5 * (values[half - 1] + values[half]);
    }

    std::vector<Contender> contenders_;
};

} // namespace korvalith::bench
