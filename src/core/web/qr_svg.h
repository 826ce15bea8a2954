#pragma once
// A QR code (ISO/IEC 18004, error correction L, the smallest version that
// holds the text, 8-bit mode) as a standalone SVG image: black modules on
// white with a quiet zone of four modules, one path, scaled by the viewer.
// Labelled "qr code" for screen readers. StateError when the text does not
// fit a QR code. Pure; any thread.
#include <string>

namespace vex {

std::string renderQrSvg(const std::string& text);

}  // namespace vex
