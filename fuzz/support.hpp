// What the fuzz targets share: their seed inputs on request, and a store file to load from.
//
// Every target makes its own seeds with our encoders: `QEL_FUZZ_SEEDS=dir fuzz_<name>` writes them into
// dir and ends (scripts/fuzz --seeds refreshes fuzz/corpus/ that way).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::fuzz {

using os::Bytes;
using os::ByteView;

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Called from LLVMFuzzerInitialize: when QEL_FUZZ_SEEDS names a directory, writes `make()`'s inputs
// there as seed-0, seed-1, ... and ends the process.
template <class Make>
int write_seeds_if_asked(Make make) {
    const char* dir = std::getenv("QEL_FUZZ_SEEDS");
    if (dir == nullptr) return 0;
    const std::vector<Bytes> seeds = make();
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(std::filesystem::path(dir) / ("seed-" + std::to_string(i)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()),
                  static_cast<std::streamsize>(seeds[i].size()));
        if (!out) std::abort();
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), dir);
    std::exit(0);
}

// A directory of the process's own for store files, removed at exit; under TMPDIR (scripts/fuzz points it
// at a memory file system, so that the stores' flushes cost little).
inline const std::filesystem::path& scratch_dir() {
    static const os::TempDir dir = [] {
        auto made = os::TempDir::create();
        if (!made) std::abort();
        return std::move(*made);
    }();
    return dir.path();
}

// `bytes` as the file `name` in the scratch directory, replacing what was there; its path.
inline std::filesystem::path store_file(std::string_view name, ByteView bytes) {
    const auto path = scratch_dir() / std::string(name);
    if (!os::write_file(path, bytes)) std::abort();
    return path;
}

// A path in the scratch directory where nothing is, for a store to save to.
inline std::filesystem::path fresh_path(std::string_view name) {
    const auto path = scratch_dir() / std::string(name);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return path;
}

// What `save(path)` writes into a fresh file, as a seed input.
template <class Save>
Bytes saved_bytes(Save save) {
    const auto path = fresh_path("seed.json");
    if (!save(path)) std::abort();
    auto text = os::read_file(path);
    if (!text) std::abort();
    return text_bytes(*text);
}

// Stops the run as a finding when a property does not hold.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace qel::fuzz
