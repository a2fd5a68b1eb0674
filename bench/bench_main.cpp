// main of vemrix_bench: chooses one benchmark file by the name the program was
// started under (bench_<name>, a link to vemrix_bench) or by its first
// argument (vemrix_bench <name> ...), registers that file's benchmarks and
// runs its main. See bench_main.h.
#include "bench_main.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemrix_bench {
namespace {

// Owns a benchmark from keep() until main either hands it to the library or destroys it.
struct Kept {
    std::string name;
    std::unique_ptr<::benchmark::internal::Benchmark> bench;
};

// A function-local static is built on first use, so keep() can run from the static initialisers of
// other files in any order.
std::vector<Kept>& kept_benchmarks() {
    static std::vector<Kept> all;
    return all;
}

std::map<std::string, MainFunction>& kept_mains() {
    static std::map<std::string, MainFunction> all;
    return all;
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ".../model_bench.cpp" -> "model"
std::string program_of_file(const char* file) {
    std::string_view name = base_name(file);
    constexpr std::string_view suffix = "_bench.cpp";
    // The strict comparison keeps a file named just "_bench.cpp" from ending up with an empty
    // name. Names without the suffix stay whole, extension included.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
        name.remove_suffix(suffix.size());
    return std::string(name);
}

// Joins both registries, since a file may have benchmarks, its own main, or both; the set drops
// repeats and sorts the names for usage().
std::set<std::string> program_names() {
    std::set<std::string> names;
    for (const Kept& k : kept_benchmarks()) names.insert(k.name);
    for (const auto& [name, main] : kept_mains()) names.insert(name);
    return names;
}

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s NAME [benchmark options], or run bench_NAME; NAME is one of:\n", self);
    for (const std::string& name : program_names()) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
}

}  // namespace

::benchmark::internal::Benchmark* keep(const char* file, ::benchmark::internal::Benchmark* bench) {
    // Ownership moves into the list, but the returned pointer stays valid when the vector grows,
    // because only the unique_ptr moves.
    kept_benchmarks().push_back(Kept{program_of_file(file), std::unique_ptr<::benchmark::internal::Benchmark>(bench)});
    return bench;
}

bool keep_main(const char* file, MainFunction main) {
    // A second main from the same file name replaces the first. The constant true exists so that a
    // static variable can be initialised by this call.
    kept_mains()[program_of_file(file)] = main;
    return true;
}

}  // namespace vemrix_bench

int main(int argc, char** argv) {
    using namespace vemrix_bench;
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return usage("vemrix_bench");
    std::string name(base_name(argv[0]));
    constexpr std::string_view prefix = "bench_";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
    } else {
        // An option in first place means no name was given.
        if (argc < 2 || argv[1][0] == '-') return usage(argv[0]);
        name = argv[1];
        // The chosen name takes the place of the program's own.
        argv[1] = argv[0];
        // With "vemrix_bench model --x", argv becomes "vemrix_bench --x" and argc drops from 3 to
        // 2, so later code sees an ordinary command line.
        ++argv;
        --argc;
    }
    if (program_names().count(name) == 0) {
        std::fprintf(stderr, "no benchmarks named \"%s\"\n", name.c_str());
        return usage(argv[0]);
    }
    // Registration comes before the file's own main is called, so that main can run these
    // benchmarks. release() passes ownership to the library, leaving a null pointer that clear()
    // ignores.
    for (Kept& k : kept_benchmarks())
        if (k.name == name) ::benchmark::internal::RegisterBenchmarkInternal(k.bench.release());
    kept_benchmarks().clear();
    if (auto it = kept_mains().find(name); it != kept_mains().end()) return it->second(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    // Initialize has already removed the options it knows, so anything left over is an error.
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
