#pragma once
// Shared by the fuzz targets: the input as text or bytes, a scratch file, and
// the one rule of every target: a parser may refuse its input with one of the
// node's own error kinds, but must never crash, leak or hit undefined behaviour.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace vex::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline ByteView bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// A file that holds the input; one per process, rewritten for each input.
inline const std::filesystem::path& scratchFile(const char* name) {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vex-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        return std::filesystem::path(tmpl);
    }();
    static std::filesystem::path file;
    file = dir / name;
    return file;
}

// Written without a flush to disk: thousands of inputs a second.
inline const std::filesystem::path& writeScratch(const char* name, const std::uint8_t* data, std::size_t size) {
    const auto& file = scratchFile(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
    return file;
}

// A property that must hold; a violation is a finding.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace vex::fuzz
