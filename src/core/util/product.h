#pragma once
// The product's own constants, each named here and nowhere else. The version
// comes from the CMake project, so the build and the program agree.
namespace vex::product {

#ifndef VEX_VERSION
#error "VEX_VERSION is set by the build (the CMake project version)"
#endif
// Reported by the health route, the discovery registration and --version.
inline constexpr const char* kVersion = VEX_VERSION;

// The storage protocol server's port unless the user chose another.
inline constexpr int kDefaultPort = 7345;

}  // namespace vex::product
