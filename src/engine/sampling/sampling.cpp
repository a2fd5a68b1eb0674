/*
 * Chooses the next token id from one step's logits and also offers the top-k, top-p and min-p
 * filters on their own. When sampling, the unmasked logits are gathered into a candidate set, each
 * requested filter narrows that set in turn, the temperature scales what is left, and one uniform
 * draw picks an id from the resulting probabilities. The candidate set and the random generator
 * are thread-local, so threads do not disturb each other, but a second gathering on the same
 * thread overwrites the first.
 */
#include "engine/sampling/sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace vemrix {
namespace {

constexpr float kSamplingNegInf = -std::numeric_limits<float>::infinity();
constexpr float kMinTemperature = 0.00001f;
// The top-p walk sorts this many candidates first and the rest only when
// the walk gets past them.
constexpr std::size_t kTopPFirstBlock = 256;

std::mt19937& thread_rng() {
    thread_local std::mt19937 rng([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937(seq);
    }());
    return rng;
}

float uniform_draw() {
    const std::uint32_t u = next_sampling_u32();
    // A float holds 24 significant bits, so the top 24 bits convert exactly and the largest result
    // is 16777215 / 16777216, still below 1. Converting all 32 bits could round up to 1.0.
    return static_cast<float>(u >> 8) / 16777216.0f;
}

// The ids still in play (logit not -inf), in ascending id order, with their
// logits. Masked ids have probability exactly 0 in every softmax, so leaving
// them out changes no sum and no order.
struct Candidates {
    // Parallel arrays: entry i of both belongs to the same token, so they are compacted together.
    std::vector<std::uint32_t> ids;
    std::vector<float> logits;

    // Scratch reused between calls on one thread: fresh vocabulary-sized
    // buffers on every step cost more in page faults than the work itself.
    std::vector<float> prob_;
    // Each scratch buffer has its own role, so top_p can hold probabilities, sort keys and flags
    // at the same time.
    std::vector<std::uint64_t> order_;
    std::vector<char> flags_;

    // The calling thread's candidate set, refilled from `all`.
    static Candidates& from(const std::vector<float>& all) {
        thread_local Candidates c;
        c.ids.resize(all.size());
        c.logits.resize(all.size());
        std::size_t n = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            c.ids[n] = static_cast<std::uint32_t>(i);
            c.logits[n] = all[i];
            // Each entry is written at n, but n moves on only for an unmasked one, so a masked
            // entry is overwritten by the next. {2, -inf, 1} leaves ids {0, 2}. NaN and +inf
            // differ from -inf and therefore stay in.
            n += all[i] != kSamplingNegInf;
        }
        c.ids.resize(n);
        c.logits.resize(n);
        return c;
    }

    std::vector<char>& cleared_flags(char value) {
        flags_.assign(size(), value);
        return flags_;
    }
    std::size_t size() const { return ids.size(); }

    // Keeps the entries whose flag is set, preserving id order.
    void keep(const std::vector<char>& flags) {
        // The write index does not pass the read index, so compacting in place loses no unread
        // entry.
        std::size_t w = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (flags[i]) {
                ids[w] = ids[i];
                logits[w] = logits[i];
                ++w;
            }
        }
        ids.resize(w);
        logits.resize(w);
    }

    // Softmax over the candidates: exp(x - max) / sum, summed in id order.
    const std::vector<float>& probabilities() {
        // Subtracting the maximum makes the largest exponent exp(0) = 1, so finite logits cannot
        // overflow and the sum cannot be 0. A NaN logit is skipped in the maximum but turns the
        // sum, and with it all the results, into NaN. The returned reference is scratch, and it no
        // longer lines up with the candidates once keep has run.
        float m = kSamplingNegInf;
        for (float x : logits) {
            if (x > m) m = x;
        }
        std::vector<float>& p = prob_;
        p.resize(logits.size());
        for (std::size_t i = 0; i < logits.size(); ++i) p[i] = std::exp(logits[i] - m);
        float sum = 0.0f;
        for (float e : p) sum += e;
        for (float& e : p) e /= sum;
        return p;
    }

    // Sort keys: ascending key order is logit_precedes order (higher logit
    // first, ties by position, which is id order, NaN last). The high half
    // is the logit mapped to an order-reversing integer, the low half the
    // position.
    static std::uint32_t descending_bits(float x) {
        if (x != x) return 0xFFFFFFFFu;
        if (x == 0.0f) x = 0.0f;  // -0 and +0 tie
        std::uint32_t u;
        std::memcpy(&u, &x, sizeof u);
        // Float bits rise with the value for positives but with the magnitude for negatives.
        // Flipping the negatives and setting the top bit of the positives gives one rising
        // unsigned order, which the return inverts. 1.0 (0x3F800000) becomes 0x407FFFFF and -1.0
        // (0xBF800000) becomes 0xBF800000, so 1.0 sorts first.
        const std::uint32_t ascending = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
        return ~ascending;
    }
    std::vector<std::uint64_t>& keys() {
        std::vector<std::uint64_t>& k = order_;
        k.resize(size());
        for (std::size_t i = 0; i < k.size(); ++i) {
            // The position makes the keys distinct, so equal logits have a fixed order. It is an
            // index into the candidates, not a token id.
            k[i] = (static_cast<std::uint64_t>(descending_bits(logits[i])) << 32) | i;
        }
        return k;
    }
    static std::uint32_t position(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

    void top_k(std::size_t k) {
        if (k >= size()) return;
        std::vector<std::uint64_t>& order = keys();
        // A selection is enough: the k best keys end up before index k in no particular order, and
        // the flags record only membership. k = 0 empties the set.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k),
                         order.end());
        std::vector<char>& flags = cleared_flags(0);
        for (std::size_t i = 0; i < k; ++i) flags[position(order[i])] = 1;
        keep(flags);
    }

    void top_p(float p) {
        if (size() == 0) return;
        const std::vector<float>& prob = probabilities();
        std::vector<std::uint64_t>& order = keys();
        // Only the prefix the walk reaches gets sorted: blocks of growing
        // size are split off with a selection and sorted one at a time.
        float sum = 0.0f;
        // The full size doubles as the mark for "threshold not crossed yet", and afterwards means
        // that nothing has to be dropped.
        std::size_t taken = order.size();
        std::size_t lo = 0;
        std::size_t block = kTopPFirstBlock;
        while (lo < order.size() && taken == order.size()) {
            const std::size_t hi = std::min(order.size(), lo + block);
            if (hi < order.size()) {
                // Moves the best remaining keys into [lo, hi), so sorting that block alone
                // continues the global order. The blocks cover 0-256, 256-768, 768-1792 and so on.
                std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(lo),
                                 order.begin() + static_cast<std::ptrdiff_t>(hi), order.end());
            }
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(lo),
                      order.begin() + static_cast<std::ptrdiff_t>(hi));
            for (std::size_t i = lo; i < hi; ++i) {
                sum += prob[position(order[i])];
                // The candidate that crosses p is kept: with p = 0.7 and probabilities 0.5, 0.3,
                // 0.2 the sum passes at 0.8 and two remain. NaN probabilities make the test false
                // throughout, which keeps the whole set.
                if (sum > p) {
                    taken = i + 1;
                    break;
                }
            }
            lo = hi;
            block *= 2;
        }
        if (taken == order.size()) return;
        std::vector<char>& flags = cleared_flags(0);
        for (std::size_t i = 0; i < taken; ++i) flags[position(order[i])] = 1;
        keep(flags);
    }

    void min_p(float min_p_value) {
        if (size() == 0) return;
        const std::vector<float>& prob = probabilities();
        float pmax = 0.0f;
        for (float x : prob) {
            if (x > pmax) pmax = x;
        }
        // With min_p 0.1 and a largest probability of 0.6, anything under 0.06 goes. A min_p above
        // 1 puts the threshold over the maximum itself and empties the set.
        const float threshold = min_p_value * pmax;
        std::vector<char>& flags = cleared_flags(1);
        for (std::size_t i = 0; i < prob.size(); ++i) {
            if (prob[i] < threshold) flags[i] = 0;
        }
        keep(flags);
    }
};

Status check_logits(const Candidates& c) {
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Masked logits were left out when the set was gathered, so this catches NaN and +inf.
        if (!std::isfinite(c.logits[i])) {
            return make_error("cannot sample: the logit of token {} is {}", c.ids[i], c.logits[i]);
        }
    }
    return ok_status();
}

Result<std::uint32_t> greedy(const std::vector<float>& logits) {
    if (logits.empty()) return Error("cannot choose a token from empty logits");
    std::size_t best = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (std::isnan(logits[i]))
            return make_error("cannot choose a token: the logit of token {} is NaN", i);
        // The comparison lets a later equal logit win, so if all logits are -inf the last id is
        // returned rather than an error.
        if (logits[best] <= logits[i]) best = i;
    }
    return static_cast<std::uint32_t>(best);
}

Result<std::uint32_t> sample(const std::vector<float>& logits, const Sample& s) {
    if (logits.empty()) return Error("cannot sample a token from empty logits");
    Candidates& c = Candidates::from(logits);
    VEMRIX_TRY_STATUS(check_logits(c));
    if (s.top_k) c.top_k(*s.top_k);
    if (s.top_p) c.top_p(*s.top_p);
    if (s.min_p) c.min_p(*s.min_p);
    // The temperature is applied after the filters, which therefore judge probabilities at
    // temperature 1. Negative values also fall under the minimum and become 1, while NaN fails
    // that comparison and reaches the finiteness check.
    float t = s.temperature;
    if (t < kMinTemperature) t = 1.0f;
    if (!std::isfinite(t))
        return make_error("cannot sample: temperature {} is not a finite number", t);
    // Reached with an empty set when all the logits were masked on entry, when top_k is 0, or when
    // min_p exceeds 1.
    if (c.size() == 0) {
        return Error(
            "cannot sample: the sampling settings mask every token (check top_k, top_p and min_p)");
    }
    for (float& x : c.logits) x /= t;
    const std::vector<float>& prob = c.probabilities();
    // Drawn after the checks above, so a call they refuse does not advance the generator.
    const float r = uniform_draw();
    float sum = 0.0f;
    std::size_t last_positive = prob.size();
    for (std::size_t i = 0; i < prob.size(); ++i) {
        // The draw can be exactly 0, and without this skip a leading entry of probability 0 would
        // satisfy sum >= r.
        if (!(prob[i] > 0.0f)) continue;
        last_positive = i;
        sum += prob[i];
        if (sum >= r) return c.ids[i];
    }
    // Dividing a huge logit by a tiny temperature can overflow to infinity, which makes the
    // softmax NaN, and then no entry counts as positive.
    if (last_positive == prob.size()) {
        return Error("cannot sample: no token has a positive probability");
    }
    return c.ids[last_positive];
}

}  // namespace

void seed_sampling_rng(std::uint64_t seed) {
    // Both halves of the seed are mixed in, so seeds that differ only in their upper 32 bits give
    // different seed sequences.
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
    thread_rng().seed(seq);
}

std::uint32_t next_sampling_u32() { return static_cast<std::uint32_t>(thread_rng()()); }

void apply_repetition_penalty(std::span<float> logits, std::span<const std::uint32_t> history,
                              float penalty) {
    for (std::uint32_t id : history) {
        if (id >= logits.size()) continue;
        float& x = logits[id];
        // With a penalty above 1 both branches lower the logit: a penalty of 2 takes 4 to 2 and -4
        // to -8. Dividing a negative logit would raise it instead.
        if (x < 0.0f) {
            x = x * penalty;
        } else {
            x = x / penalty;
        }
    }
}

void block_repeated_ngrams(std::span<float> logits, std::span<const std::uint32_t> history,
                           std::size_t n) {
    const std::size_t len = history.size();
    if (n == 0 || len < n) return;
    // The last n - 1 ids are what a new token would extend. For n = 3 and history 5 6 7 5 6 the
    // suffix 5 6 matches at start 0, so 7 is banned. For n = 1 the suffix is empty and matches at
    // each start. The length check above keeps the subtraction from wrapping.
    const std::span<const std::uint32_t> suffix = history.subspan(len - (n - 1));
    for (std::size_t start = 0; start + n <= len; ++start) {
        if (std::equal(suffix.begin(), suffix.end(),
                       history.begin() + static_cast<std::ptrdiff_t>(start))) {
            const std::uint32_t banned = history[start + n - 1];
            if (banned < logits.size()) logits[banned] = kSamplingNegInf;
        }
    }
}

Result<std::uint32_t> sample_next_token(std::vector<float> logits,
                                        const DecodingStrategy& strategy) {
    if (std::holds_alternative<Greedy>(strategy)) return greedy(logits);
    if (std::holds_alternative<BeamSearch>(strategy)) {
        return Error("Beam search is not supported in this generator.");
    }
    return sample(logits, std::get<Sample>(strategy));
}

namespace {

std::vector<float> scatter(std::vector<float> logits, const Candidates& kept) {
    std::vector<char> alive(logits.size(), 0);
    // Surviving ids index the full vector directly, so their logits stay as they were and the rest
    // are masked.
    for (std::uint32_t id : kept.ids) alive[id] = 1;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!alive[i]) logits[i] = kSamplingNegInf;
    }
    return logits;
}

}  // namespace

std::vector<float> top_k_filter(std::vector<float> logits, std::size_t k) {
    if (k >= logits.size()) return logits;
    std::vector<std::uint32_t> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0u);
    const float* l = logits.data();
    // Ranks ids over the whole vector instead of a candidate set, so masked and NaN entries
    // compete too, behind the ordinary logits.
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(),
                     [l](std::uint32_t a, std::uint32_t b) { return logit_precedes(l, a, b); });
    std::vector<char> keep(logits.size(), 0);
    for (std::size_t i = 0; i < k; ++i) keep[ids[i]] = 1;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!keep[i]) logits[i] = kSamplingNegInf;
    }
    return logits;
}

std::vector<float> top_p_filter(std::vector<float> logits, float p) {
    // The set holds its own copies, so the logits can still be moved into scatter afterwards.
    Candidates& c = Candidates::from(logits);
    c.top_p(p);
    return scatter(std::move(logits), c);
}

std::vector<float> min_p_filter(std::vector<float> logits, float min_p) {
    Candidates& c = Candidates::from(logits);
    c.min_p(min_p);
    return scatter(std::move(logits), c);
}

std::uint32_t draw_from_distribution(std::span<const float> probabilities) {
    // The draw comes before the empty check, so an empty input also advances the generator by one.
    const float r = uniform_draw();
    if (probabilities.empty()) return 0;
    float sum = 0.0f;
    std::size_t last_positive = probabilities.size() - 1;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (!(probabilities[i] > 0.0f)) continue;
        last_positive = i;
        sum += probabilities[i];
        if (sum >= r) return static_cast<std::uint32_t>(i);
    }
    return static_cast<std::uint32_t>(last_positive);
}

}  // namespace vemrix
