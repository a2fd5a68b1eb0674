/*
 * Turns tokenizer.json into a small tree of settings plus separate tables for the model's
 * vocabulary and merges, which never become tree nodes. Text in memory first goes through a quick
 * scan that lifts those two values out, and the rest is parsed with empty containers in their
 * place; if that does not work out, the whole text is parsed again, and a stream takes this
 * general way from the start. Both ways share one event handler, whose stack of frames decides
 * what each value becomes. Malformed vocabulary or merges entries are recorded beside the tables
 * and do not stop the parse, unlike syntax, depth and budget errors.
 */
#include "engine/tokenizer/json_reader.h"

#include <vector>

#include "engine/tokenizer/json_limits.h"
#include "engine/tokenizer/model_tables_scan.h"

namespace vemrix::tokenizer {
namespace {

// Members of the root object that the tokenizer reads; others are skipped.
bool read_at_root(std::string_view key) {
    // A root member missing from this list never reaches the tree, so code that reads a new
    // section needs its name added here.
    return key == "normalizer" || key == "pre_tokenizer" || key == "model" ||
           key == "post_processor" || key == "decoder" || key == "added_tokens" ||
           key == "truncation" || key == "padding";
}

// Heap cost of one tree value (slot, node, string buffer), for the budget.
constexpr size_t kTreeValueBytes = 48;
// Charged at the name, on top of the charge for the value: the member "a": 1 costs 96 + 1 + 48 =
// 145 bytes.
constexpr size_t kTreeMemberBytes = 96;

// nlohmann's SAX interface over the file: a tree for what is read, the
// vocabulary and merges of the model streamed into their tables.
class TokenizerSax {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit TokenizerSax(size_t budget) : budget_(budget) {}

    // Scalar events all end in scalar(), which picks the meaning from the innermost open frame.
    // Returning false from an event makes the parser stop.
    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
    bool string(string_t& v) { return scalar(Json(std::move(v))); }
    bool binary(binary_t& v) { return scalar(Json::binary(std::move(v))); }

    // The size hint is ignored: JSON text does not tell a container's length in advance.
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        // A name can only occur inside an open object, so there is a frame here.
        Frame& f = frames_.back();
        if (f.mode == Mode::Tree) {
            // At the root this also charges the names of members that are then skipped; only their
            // values are free.
            if (!charge(kTreeMemberBytes + k.size())) return false;
            f.pending_key = std::move(k);
        } else {
            // One shared name is enough for streamed objects. A skipped object nested in the
            // vocabulary overwrites it, but the error naming the outer member was built when that
            // object opened, and the next member sets the name afresh.
            key_ = std::move(k);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The first error wins. A refusal by one of the other events ends the parse without coming
        // through here, so `syntax_error_` stays false for it.
        if (!error_) {
            error_ = make_error("tokenizer.json is not valid JSON: {}", e.what());
            syntax_error_ = true;
        }
        return false;
    }

    std::optional<Error> error_;
    bool syntax_error_ = false;  // error_ is the JSON library's (it names a place in the text)
    Json root_;
    StreamedModelParts parts_;

  private:
    enum class Mode {
        Tree,         // building the tree
        Skip,         // a value nobody reads
        VocabObject,  // {"token": id, ...}
        VocabArray,   // [[piece, score], ...]
        Piece,        // one [piece, score]
        Merges,       // ["a b", ...] or [["a", "b"], ...]
        MergePair,    // one ["a", "b"]
    };
    struct Frame {
        Mode mode = Mode::Tree;
        // Points into the tree under `root_`. It stays valid while the frame is open, because an
        // array gets its next element only after the current child has closed.
        Json* node = nullptr;  // Tree: the container being filled
        std::string pending_key;
        size_t index = 0;       // elements seen (arrays)
        std::string first;      // Piece / MergePair: the first string
        bool bad = false;       // Piece / MergePair: not of the expected form
        bool is_model = false;  // the root's "model" object
    };

    bool charge(size_t bytes) {
        // The total only grows: a value later replaced by a duplicate member still counts. With a
        // budget of 100, two numbers (96 bytes) pass and the third (144) is refused.
        used_ += bytes;
        if (used_ <= budget_) return true;
        if (!error_)
            error_ = make_error(
                "tokenizer.json is refused: its settings (all but the vocabulary and merges) take "
                "more than {} "
                "bytes in memory",
                budget_);
        return false;
    }

    std::string vocab_path() const { return "model.vocab"; }

    void vocab_fail(const std::string& at, const std::string& what) {
        // Keeps the first error only. The parse goes on so that the settings are still read, but
        // no more entries are added to the table once this is set.
        if (!parts_.vocab_error) parts_.vocab_error = field_error(at, what);
    }
    void merges_fail(size_t i, const std::string& what) {
        if (!parts_.merges_error)
            parts_.merges_error = field_error("model.merges[" + std::to_string(i) + "]", what);
    }

    // Where a new value goes in the tree (the root, an array element or the
    // pending member of an object).
    Json* tree_slot(Frame& f) {
        if (f.node->is_array()) {
            f.node->push_back(nullptr);
            return &f.node->back();
        }
        // A repeated name yields the slot already there, so the last value wins.
        return &(*f.node)[f.pending_key];
    }

    // What a container that starts here becomes.
    Mode child_mode(bool is_object) {
        // Call this once per container: besides choosing the mode it records errors and advances
        // the parent's element count.
        if (frames_.empty()) return Mode::Tree;
        Frame& f = frames_.back();
        switch (f.mode) {
            case Mode::Tree:
                // One open frame means the parent is the root, the only level where names are
                // filtered.
                if (frames_.size() == 1 && f.node->is_object() && !read_at_root(f.pending_key))
                    return Mode::Skip;
                // The streamed value gets no member in the tree; `parts_` alone tells that it was
                // present and in which form.
                if (f.is_model && f.pending_key == "vocab")
                    return is_object ? Mode::VocabObject : Mode::VocabArray;
                // Merges given as an object are not streamed: they go into the tree and count
                // against the budget.
                if (f.is_model && f.pending_key == "merges" && !is_object) return Mode::Merges;
                return Mode::Tree;
            case Mode::Skip:
                return Mode::Skip;
            case Mode::VocabObject:
                vocab_fail(vocab_path() + "[\"" + key_ + "\"]",
                           "expected a non-negative integer id");
                return Mode::Skip;
            case Mode::VocabArray:
                if (is_object) {
                    vocab_fail(vocab_path() + "[" + std::to_string(f.index) + "]",
                               "expected [piece, score]");
                    ++f.index;
                    return Mode::Skip;
                }
                // The element is counted when the pair closes, so that close() can still name its
                // index in an error.
                return Mode::Piece;
            case Mode::Piece:
                f.bad = true;  // counted as an element when it closes
                return Mode::Skip;
            case Mode::Merges:
                if (is_object) {
                    merges_fail(f.index, "expected a \"a b\" string or a pair of strings");
                    ++f.index;
                    return Mode::Skip;
                }
                return Mode::MergePair;
            case Mode::MergePair:
                f.bad = true;
                return Mode::Skip;
        }
        return Mode::Skip;
    }

    bool open(bool is_object) {
        // Skipped and streamed containers have frames too and count. With 128 open, the next one
        // is refused.
        if (frames_.size() >= kMaxJsonDepth) {
            if (!error_)
                error_ = make_error(
                    "tokenizer.json is nested too deeply: more than {} levels of arrays and "
                    "objects",
                    kMaxJsonDepth);
            return false;
        }
        if (frames_.empty() && !is_object) {
            if (!error_) error_ = field_error("(root)", "expected an object");
            return false;
        }
        // Must run before the new frame is pushed, since it looks at the parent as the innermost
        // frame.
        const Mode mode = child_mode(is_object);
        Frame nf;
        nf.mode = mode;
        if (mode == Mode::Tree) {
            // Charged before the container is built, so a refused one is never allocated.
            if (!charge(kTreeValueBytes)) return false;
            Json value = is_object ? Json::object() : Json::array();
            if (frames_.empty()) {
                root_ = std::move(value);
                nf.node = &root_;
            } else {
                Frame& f = frames_.back();
                nf.is_model = frames_.size() == 1 && f.pending_key == "model" && is_object;
                // A second "model" object replaces the first in the tree, so the tables streamed
                // for the first must go as well.
                if (nf.is_model) parts_ = StreamedModelParts{};
                Json* slot = tree_slot(f);
                *slot = std::move(value);
                nf.node = slot;
            }
        } else if (mode == Mode::VocabObject) {
            // Starts clean because "vocab" may occur twice: entries, scores or an error left from
            // the first would mix with the second, even when the two have different forms.
            parts_.vocab_shape = StreamedModelParts::Shape::Object;
            parts_.vocab = VocabTable{};
            parts_.pieces = TokenStrings{};
            parts_.scores.clear();
            parts_.vocab_error.reset();
        } else if (mode == Mode::VocabArray) {
            parts_.vocab_shape = StreamedModelParts::Shape::Array;
            parts_.vocab = VocabTable{};
            parts_.pieces = TokenStrings{};
            parts_.scores.clear();
            parts_.vocab_error.reset();
        } else if (mode == Mode::Merges) {
            // Set even for an empty list, which keeps [] distinct from merges that are absent.
            parts_.has_merges = true;
            parts_.merges = MergeList{};
            parts_.merges_error.reset();
        }
        // From here on references to the parent frame may dangle, as the vector can reallocate.
        // The `node` pointers are unaffected: they point into the tree, not into the frames.
        frames_.push_back(std::move(nf));
        return true;
    }

    bool close() {
        // Moved out before the pop, because the finished pair's first string is still needed
        // below.
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        if (f.mode == Mode::Piece) {
            Frame& parent = frames_.back();
            // Exactly two elements are required: ["a"] stops at a count of 1, and ["a", -1.5, 0]
            // reaches 3.
            if (f.bad || f.index != 2) {
                vocab_fail(vocab_path() + "[" + std::to_string(parent.index) + "]",
                           "expected [piece, score]");
            } else if (!parts_.vocab_error) {
                // Pieces and scores grow together, so position i in one belongs to position i in
                // the other.
                parts_.pieces.append(f.first);
                parts_.scores.push_back(piece_score_);
            }
            // Bad pairs are counted too, which keeps the indices in messages equal to positions in
            // the file.
            ++parent.index;
        } else if (f.mode == Mode::MergePair) {
            Frame& parent = frames_.back();
            if (f.bad || f.index != 2) {
                merges_fail(parent.index, "expected a \"a b\" string or a pair of strings");
            } else if (!parts_.merges_error) {
                parts_.merges.add(f.first, merge_second_);
            }
            ++parent.index;
        } else if (f.mode == Mode::Skip && !frames_.empty()) {
            // A skipped container inside a stream counts as its element.
            Frame& parent = frames_.back();
            // Containers skipped directly inside the vocabulary array or the merges were already
            // counted by child_mode; counting them here as well would shift later indices.
            if (parent.mode == Mode::Piece || parent.mode == Mode::MergePair) ++parent.index;
        }
        return true;
    }

    bool scalar(Json v) {
        if (frames_.empty()) {
            // With no open frame the whole document is one scalar, which becomes the root as it
            // stands.
            if (!charge(kTreeValueBytes)) return false;
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        switch (f.mode) {
            case Mode::Tree: {
                if (frames_.size() == 1 && f.node->is_object() && !read_at_root(f.pending_key))
                    return true;
                // The string's length is added to the fixed cost, so one long setting cannot slip
                // under the budget as a single value.
                const size_t bytes =
                    kTreeValueBytes + (v.is_string() ? v.get_ref<const std::string&>().size() : 0);
                if (!charge(bytes)) return false;
                if (f.is_model && v.is_null() &&
                    (f.pending_key == "vocab" || f.pending_key == "merges")) {
                    // An explicit null replaces a streamed part.
                    if (f.pending_key == "vocab")
                        parts_.vocab_shape = StreamedModelParts::Shape::Absent;
                    else
                        parts_.has_merges = false;
                }
                *tree_slot(f) = std::move(v);
                return true;
            }
            case Mode::Skip:
                return true;
            case Mode::VocabObject: {
                const std::string at = vocab_path() + "[\"" + key_ + "\"]";
                // Refuses -1, 1.5 and 1.0 alike as not being integer ids. The range test after it
                // accepts ids up to 2147483647, so 2147483648 is "out of range".
                if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
                    vocab_fail(at, "expected a non-negative integer id");
                } else if (v.get<uint64_t>() > 0x7FFFFFFFull) {
                    vocab_fail(at, "id out of range");
                } else if (!parts_.vocab_error) {
                    parts_.vocab.add(key_, static_cast<uint32_t>(v.get<uint64_t>()));
                }
                return true;
            }
            case Mode::VocabArray:
                vocab_fail(vocab_path() + "[" + std::to_string(f.index) + "]",
                           "expected [piece, score]");
                ++f.index;
                return true;
            case Mode::Piece:
                // The position decides the type: a string first, then a number. A third value
                // matches neither case and marks the pair bad.
                if (f.index == 0 && v.is_string())
                    f.first = v.get<std::string>();
                else if (f.index == 1 && v.is_number())
                    piece_score_ = v.get<double>();
                else
                    f.bad = true;
                ++f.index;
                return true;
            case Mode::Merges: {
                if (!v.is_string()) {
                    merges_fail(f.index, "expected a \"a b\" string or a pair of strings");
                } else {
                    const std::string& s = v.get_ref<const std::string&>();
                    // "a b" splits at index 1 into "a" and "b"; "ab" has no space and "a b c" has
                    // a second one, so both are refused. A token that itself contains a space can
                    // only be given in the pair form, which is not split.
                    const size_t sp = s.find(' ');
                    if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) {
                        merges_fail(f.index,
                                    "expected \"a b\" (two tokens separated by one space)");
                    } else if (!parts_.merges_error) {
                        const std::string_view sv(s);
                        parts_.merges.add(sv.substr(0, sp), sv.substr(sp + 1));
                    }
                }
                ++f.index;
                return true;
            }
            case Mode::MergePair:
                if (f.index == 0 && v.is_string())
                    f.first = v.get<std::string>();
                else if (f.index == 1 && v.is_string())
                    merge_second_ = v.get<std::string>();
                else
                    f.bad = true;
                ++f.index;
                return true;
        }
        return true;
    }

    size_t budget_;
    size_t used_ = 0;
    std::vector<Frame> frames_;
    std::string key_;           // the current member name inside a streamed object
    // Shared by all pairs. close() reads it only after two well-formed elements, so it then holds
    // that pair's own score and not an earlier one's.
    double piece_score_ = 0.0;  // Piece: the score
    std::string merge_second_;  // MergePair: the second string
};

// `syntax_error` (when given) tells whether a failure is the JSON library's
// own, whose text names a place in the input.
template <typename Input>
Result<ParsedTokenizerJson> parse_with(Input&& input, size_t tree_budget,
                                       bool* syntax_error = nullptr) {
    TokenizerSax sax(tree_budget);
    bool ok = false;
    // Assumed until the handler says otherwise, so that an exception or a failure without a
    // recorded error also counts as the library's.
    if (syntax_error) *syntax_error = true;
    try {
        ok = Json::sax_parse(std::forward<Input>(input), &sax);
    } catch (const std::exception& e) {
        return make_error("tokenizer.json is not valid JSON: {}", e.what());
    }
    // A false result comes either from the library through parse_error or from one of the
    // handler's own refusals; the recorded error tells which.
    if (!ok) {
        if (sax.error_) {
            if (syntax_error) *syntax_error = sax.syntax_error_;
            return *sax.error_;
        }
        return make_error("tokenizer.json is not valid JSON");
    }
    ParsedTokenizerJson out;
    out.tree = std::move(sax.root_);
    out.model = std::move(sax.parts_);
    return out;
}

// The text as the general reader reads it after the quick pass: the pieces
// between the cuts, and each cut's empty container in its place.
class SplicedText {
  public:
    // The cuts must be in ascending order and not overlap, or `c.begin - from` would wrap around.
    // For {"v":{"a":0},"b":1} with a cut from 5 to 12 and "{}" as its container, the pieces are
    // {"v": then {} then ,"b":1} and read as {"v":{},"b":1}. Only views are kept, so the text must
    // outlive this object.
    SplicedText(std::string_view text, const std::vector<ScannedModelTables::Cut>& cuts) {
        size_t from = 0;
        for (const auto& c : cuts) {
            pieces_.push_back(text.substr(from, c.begin - from));
            pieces_.push_back(c.empty);
            from = c.end;
        }
        pieces_.push_back(text.substr(from));
    }

    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        iterator() = default;
        // Keeps the iterator either on a real character or at the end. Without skipping, a cut at
        // the very start would leave it on an empty piece with nothing to dereference.
        iterator(const std::vector<std::string_view>* pieces, size_t piece)
            : pieces_(pieces), piece_(piece) {
            skip_empty();
        }
        const char& operator*() const { return (*pieces_)[piece_][at_]; }
        iterator& operator++() {
            if (++at_ == (*pieces_)[piece_].size()) {
                // Reset before moving on, so that stepping past the last character gives offset 0
                // and compares equal to end().
                at_ = 0;
                ++piece_;
                skip_empty();
            }
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        // Meaningful only between iterators of the same SplicedText, as the piece lists themselves
        // are not compared.
        bool operator==(const iterator& o) const { return piece_ == o.piece_ && at_ == o.at_; }

      private:
        void skip_empty() {
            while (piece_ < pieces_->size() && (*pieces_)[piece_].empty()) ++piece_;
        }
        const std::vector<std::string_view>* pieces_ = nullptr;
        size_t piece_ = 0;
        size_t at_ = 0;
    };

    iterator begin() const { return iterator(&pieces_, 0); }
    iterator end() const { return iterator(&pieces_, pieces_.size()); }

  private:
    std::vector<std::string_view> pieces_;
};

// Parses the text around the vocabulary and merges that the quick pass read
// (empty containers in their place) and puts its tables in; nothing when the
// pass gave up or the rest is not valid JSON (the whole text is then read the
// general way, for the library's message with its place in the whole text).
// The reader's own refusals (settings past the budget, nesting too deep) are
// the whole text's too: the two values read add nothing to the settings and
// nest no deeper than a few levels.
std::optional<Result<ParsedTokenizerJson>> parse_around_scanned_tables(std::string_view text,
                                                                       size_t tree_budget) {
    std::optional<ScannedModelTables> scanned = scan_model_tables(text);
    if (!scanned) return std::nullopt;
    // Must outlive the parse below, whose iterators point into its list of pieces.
    const SplicedText rest_text(text, scanned->cuts);
    bool syntax_error = false;
    Result<ParsedTokenizerJson> rest = parse_with(rest_text, tree_budget, &syntax_error);
    if (!rest.ok()) {
        // A position in the spliced text would be wrong for the user's file, so the error is
        // dropped here and found again in the full read.
        if (syntax_error) return std::nullopt;
        return rest;
    }
    ParsedTokenizerJson out = std::move(rest).value();
    StreamedModelParts& model = out.model;
    StreamedModelParts& tables = scanned->parts;
    // Only the tables are moved. The vocabulary's shape and the merges flag were already set by
    // open() when the parser met the empty containers.
    if (scanned->has_vocab) {
        model.vocab = std::move(tables.vocab);
        model.pieces = std::move(tables.pieces);
        model.scores = std::move(tables.scores);
    }
    if (scanned->has_merges) model.merges = std::move(tables.merges);
    return out;
}

}  // namespace

Result<ParsedTokenizerJson> parse_tokenizer_json(std::string_view text, size_t tree_budget) {
    // An engaged value is final, whether it holds a result or a refusal; only nullopt leads to the
    // second read.
    if (auto parsed = parse_around_scanned_tables(text, tree_budget)) return std::move(*parsed);
    return parse_with(text, tree_budget);
}

Result<ParsedTokenizerJson> parse_tokenizer_json(std::istream& in, size_t tree_budget) {
    // The quick scan needs the whole text in memory, so a stream goes straight to the event
    // handler, which fills the same tables entry by entry.
    return parse_with(in, tree_budget);
}

}  // namespace vemrix::tokenizer
