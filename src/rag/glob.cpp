#include "rag/glob.h"

#include <bitset>
#include <cstdint>
#include <vector>

namespace vemrix {
namespace {

// The pattern is compiled into a small automaton (one state per pattern
// element, a few per brace group) and the text is run through it keeping the
// set of live states, so a match costs at most pattern × text steps and memory
// linear in the pattern, whatever the pattern holds.

constexpr int kMaxBraceDepth = 10;
constexpr uint32_t kNoState = UINT32_MAX;

using ByteSet = std::bitset<256>;

struct State {
    enum Kind : uint8_t { kByte, kSet, kSplit, kJump, kAccept } kind;
    uint8_t byte = 0;
    uint32_t set = 0;          // index into Program::sets for kSet
    uint32_t next = kNoState;  // successor (kByte, kSet, kJump, first of kSplit)
    uint32_t alt = kNoState;   // second successor of kSplit
};

struct Program {
    std::vector<State> states;
    std::vector<ByteSet> sets;
    bool never = false;  // the pattern matches nothing
};

class Compiler {
  public:
    explicit Compiler(std::string_view p)
        : p_(p), brace_close_(p.size(), kNone), bracket_close_(p.size() + 1, kNone) {
        pair_braces();
        find_bracket_ends();
    }

    Program compile() {
        // Sequences are built back to front: each element gets the state that
        // follows it.
        const uint32_t accept = add({State::kAccept});
        const uint32_t start = sequence(0, p_.size(), accept, 0);
        if (prog_.never) return std::move(prog_);
        prog_.states.push_back({State::kJump, 0, 0, start});  // entry is the last state
        return std::move(prog_);
    }

  private:
    static constexpr size_t kNone = SIZE_MAX;

    uint32_t add(State s) {
        prog_.states.push_back(s);
        return static_cast<uint32_t>(prog_.states.size() - 1);
    }
    uint32_t add_set(const ByteSet& s, uint32_t next) {
        prog_.sets.push_back(s);
        return add({State::kSet, 0, static_cast<uint32_t>(prog_.sets.size() - 1), next});
    }

    // Matching '}' of every '{' (escapes honoured), by one pass with a stack.
    void pair_braces() {
        std::vector<size_t> open;
        for (size_t i = 0; i < p_.size(); ++i) {
            if (p_[i] == '\\') {
                ++i;
            } else if (p_[i] == '{') {
                open.push_back(i);
            } else if (p_[i] == '}' && !open.empty()) {
                brace_close_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    // Position after the bracket member starting at j (an escaped byte, or a
    // range lo-hi whose ends may be escaped).
    size_t member_end(size_t j) const {
        if (p_[j] == '\\' && j + 1 < p_.size()) ++j;
        if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
            if (p_[j + 2] == '\\' && j + 3 < p_.size()) ++j;
            j += 2;
        }
        return j + 1;
    }

    // bracket_close_[j]: the ']' ending a bracket whose member list continues
    // at j, or kNone; filled from the back so that every '[' is resolved in
    // constant time.
    void find_bracket_ends() {
        for (size_t j = p_.size(); j-- > 0;) {
            if (p_[j] == ']')
                bracket_close_[j] = j;
            else
                bracket_close_[j] = bracket_close_[std::min(member_end(j), p_.size())];
        }
    }

    // Parses the bracket at p[i] == '[' within [i, end); returns the position
    // after its ']' and fills `set`, or kNone when it is not closed there.
    size_t bracket(size_t i, size_t end, ByteSet& set) const {
        size_t j = i + 1;
        bool neg = false;
        if (j < end && (p_[j] == '!' || p_[j] == '^')) {
            neg = true;
            ++j;
        }
        if (j >= end) return kNone;
        // The first member is taken even when it is ']'.
        const size_t close = bracket_close_[std::min(member_end(j), p_.size())];
        if (close == kNone || close >= end) return kNone;
        ByteSet in;
        for (size_t k = j; k < close;) {
            size_t m = k;
            unsigned lo = static_cast<unsigned char>(p_[m]);
            if (lo == '\\' && m + 1 < p_.size()) lo = static_cast<unsigned char>(p_[++m]);
            unsigned hi = lo;
            if (m + 2 < p_.size() && p_[m + 1] == '-' && p_[m + 2] != ']') {
                hi = static_cast<unsigned char>(p_[m + 2]);
                if (hi == '\\' && m + 3 < p_.size()) hi = static_cast<unsigned char>(p_[m + 3]);
            }
            for (unsigned c = lo; c <= hi; ++c) in.set(c);
            k = member_end(k);
        }
        set = neg ? ~in : in;
        set.reset('/');
        return close + 1;
    }

    // Compiles p[b, e) so that it continues with state `next`; returns its
    // first state. `depth` is the number of brace groups open around it.
    uint32_t sequence(size_t b, size_t e, uint32_t next, int depth) {
        // Elements are found front to back, then chained back to front.
        struct Elem {
            enum Kind : uint8_t {
                kByte,
                kSet,
                kStar,
                kDoubleStar,
                kDoubleStarSlash,
                kGroup,
                kFail
            };
            Elem(Kind k, uint8_t b = 0) : kind(k), byte(b) {}
            Kind kind;
            uint8_t byte;
            size_t a = 0, z = 0;  // kGroup: positions of '{' and '}'
            ByteSet set;
        };
        std::vector<Elem> elems;
        size_t i = b;
        while (i < e && !prog_.never) {
            const char c = p_[i];
            if (c == '*') {
                if (i + 1 < e && p_[i + 1] == '*') {
                    if (i + 2 < e && p_[i + 2] == '/') {
                        elems.push_back(Elem(Elem::kDoubleStarSlash));
                        i += 3;
                    } else {
                        elems.push_back(Elem(Elem::kDoubleStar));
                        i += 2;
                    }
                } else {
                    elems.push_back(Elem(Elem::kStar));
                    ++i;
                }
            } else if (c == '?') {
                Elem el{Elem::kSet};
                el.set.set();
                el.set.reset('/');
                elems.push_back(el);
                ++i;
            } else if (c == '[') {
                Elem el{Elem::kSet};
                const size_t after = bracket(i, e, el.set);
                if (after == kNone) {
                    elems.push_back(Elem(Elem::kByte, '['));  // unclosed: a literal '['
                    ++i;
                } else {
                    elems.push_back(el);
                    i = after;
                }
            } else if (c == '{') {
                const size_t close = brace_close_[i];
                if (close == kNone || close >= e) {
                    elems.push_back(Elem(Elem::kByte, '{'));  // unclosed: a literal '{'
                    ++i;
                } else if (depth + 1 > kMaxBraceDepth) {
                    prog_.never = true;
                } else {
                    Elem el{Elem::kGroup};
                    el.a = i;
                    el.z = close;
                    elems.push_back(el);
                    i = close + 1;
                }
            } else if (c == '\\') {
                if (i + 1 >= p_.size()) {
                    elems.push_back(Elem(Elem::kFail));
                    ++i;
                    continue;
                }
                char x = p_[i + 1];
                switch (x) {
                    case 'n':
                        x = '\n';
                        break;
                    case 'r':
                        x = '\r';
                        break;
                    case 't':
                        x = '\t';
                        break;
                    case 'b':
                        x = '\b';
                        break;
                    default:
                        break;
                }
                elems.push_back(Elem(Elem::kByte, static_cast<uint8_t>(x)));
                i += 2;
            } else {
                elems.push_back(Elem(Elem::kByte, static_cast<uint8_t>(c)));
                ++i;
            }
        }
        if (prog_.never) return next;
        ByteSet not_slash;
        not_slash.set();
        not_slash.reset('/');
        ByteSet any;
        any.set();
        for (size_t k = elems.size(); k-- > 0;) {
            const Elem& el = elems[k];
            switch (el.kind) {
                case Elem::kByte:
                    next = add({State::kByte, el.byte, 0, next});
                    break;
                case Elem::kSet:
                    next = add_set(el.set, next);
                    break;
                case Elem::kFail:
                    next = add_set(ByteSet{}, next);
                    break;
                case Elem::kStar:
                case Elem::kDoubleStar: {
                    // loop: either leave, or take one byte and come back.
                    const uint32_t loop = add({State::kSplit, 0, 0, kNoState, next});
                    const uint32_t take = add_set(el.kind == Elem::kStar ? not_slash : any, loop);
                    prog_.states[loop].next = take;
                    next = loop;
                    break;
                }
                case Elem::kDoubleStarSlash: {
                    // "**/" matches nothing at all, or any run followed by '/'.
                    const uint32_t slash = add({State::kByte, '/', 0, next});
                    const uint32_t loop = add({State::kSplit, 0, 0, kNoState, slash});
                    const uint32_t take = add_set(any, loop);
                    prog_.states[loop].next = take;
                    next = add({State::kSplit, 0, 0, next, loop});
                    break;
                }
                case Elem::kGroup: {
                    // Alternatives split at top-level commas; inner groups are
                    // skipped whole through their matching brace.
                    std::vector<std::pair<size_t, size_t>> alts;
                    size_t s = el.a + 1;
                    for (size_t j = el.a + 1; j < el.z; ++j) {
                        if (p_[j] == '\\' && j + 1 < el.z) {
                            ++j;
                        } else if (p_[j] == '{' && brace_close_[j] != kNone &&
                                   brace_close_[j] < el.z) {
                            j = brace_close_[j];
                        } else if (p_[j] == ',') {
                            alts.emplace_back(s, j);
                            s = j + 1;
                        }
                    }
                    alts.emplace_back(s, el.z);
                    uint32_t first = kNoState;
                    for (size_t a = alts.size(); a-- > 0 && !prog_.never;) {
                        const uint32_t st =
                            sequence(alts[a].first, alts[a].second, next, depth + 1);
                        first = first == kNoState ? st : add({State::kSplit, 0, 0, st, first});
                    }
                    if (prog_.never) return next;
                    next = first;
                    break;
                }
            }
        }
        return next;
    }

    std::string_view p_;
    std::vector<size_t> brace_close_;
    std::vector<size_t> bracket_close_;
    Program prog_;
};

// Runs the text through the automaton, keeping the set of live states.
bool run(const Program& prog, std::string_view text) {
    if (prog.never) return false;
    const size_t n = prog.states.size();
    std::vector<uint32_t> cur, nxt, stack;
    std::vector<size_t> seen(n, SIZE_MAX);
    cur.reserve(n);
    nxt.reserve(n);
    // Adds state s and every state reachable from it without reading a byte.
    auto add_closure = [&](std::vector<uint32_t>& list, uint32_t s, size_t gen) {
        stack.push_back(s);
        while (!stack.empty()) {
            const uint32_t t = stack.back();
            stack.pop_back();
            if (t == kNoState || seen[t] == gen) continue;
            seen[t] = gen;
            const State& st = prog.states[t];
            if (st.kind == State::kSplit) {
                stack.push_back(st.alt);
                stack.push_back(st.next);
            } else if (st.kind == State::kJump) {
                stack.push_back(st.next);
            } else {
                list.push_back(t);
            }
        }
    };
    add_closure(cur, static_cast<uint32_t>(n - 1), 0);
    for (size_t i = 0; i < text.size(); ++i) {
        if (cur.empty()) return false;
        const auto c = static_cast<unsigned char>(text[i]);
        nxt.clear();
        for (uint32_t s : cur) {
            const State& st = prog.states[s];
            const bool ok = st.kind == State::kByte  ? st.byte == c
                            : st.kind == State::kSet ? prog.sets[st.set].test(c)
                                                     : false;
            if (ok) add_closure(nxt, st.next, i + 1);
        }
        cur.swap(nxt);
    }
    for (uint32_t s : cur)
        if (prog.states[s].kind == State::kAccept) return true;
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    bool invert = false;
    while (!pattern.empty() && pattern[0] == '!') {
        invert = !invert;
        pattern.remove_prefix(1);
    }
    const Program prog = Compiler(pattern).compile();
    return run(prog, text) != invert;
}

}  // namespace vemrix
