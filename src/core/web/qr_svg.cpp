/*
 * Encodes the text with libqrencode, then walks the module matrix row by row and writes the dark
 * modules into a single SVG path. Neighbouring dark modules in a row are merged into one
 * rectangle, which keeps the path short.
 */
#include "web/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/errors.h"

namespace vex {
namespace {

constexpr int kSvgQuietZone = 4;

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string renderQrSvg(const std::string& text) {
    // Version 0 lets the library choose the size, and the last argument keeps upper and lower case
    // distinct.
    std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    if (!code) throw StateError(std::string("QR encoding failed: ") + std::strerror(errno));
    const int width = code->width;
    // A code 21 modules wide gives an image of 21 + 2 * 4 = 29 units.
    const int size = width + 2 * kSvgQuietZone;
    std::string path;
    // One horizontal run of dark modules per "M x y h n v 1 h -n z".
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width;) {
            // Only the lowest bit tells dark from light; the library uses the others for the
            // module's role.
            if ((code->data[y * width + x] & 1) == 0) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < width && (code->data[y * width + x + run] & 1)) ++run;
            // Three dark modules from the top left corner give "M4 4h3v1h-3z": the quiet zone
            // shifts both coordinates by 4.
            path += "M" + std::to_string(x + kSvgQuietZone) + " " + std::to_string(y + kSvgQuietZone) + "h" +
                    std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    const std::string n = std::to_string(size);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"qr code\">"
           "<rect width=\"" + n + "\" height=\"" + n + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path +
           "\"/></svg>";
}

}  // namespace vex
