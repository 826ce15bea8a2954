#pragma once
// Sample devices and blobs shared by the storage tests.
#include <string>

#include "util/bytes.h"
#include "util/crypto.h"

namespace vex::test {

inline const std::string kUser = "user-1";
inline const std::string kOther = "user-2";

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A distinct blob address per i.
inline std::string hashOf(int i) { return crypto::sha256Hex(asBytes(std::to_string(i))); }

}  // namespace vex::test
