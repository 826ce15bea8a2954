/*
 * Encodes the text with libqrencode, copies the symbol into the middle of an all-light grid, and
 * prints that grid two rows to a line.
 */
#include "qr_terminal.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/errors.h"

namespace vex::cli {
namespace {

constexpr int kQuietZone = 4;

struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string renderQrForTerminal(const std::string& text) {
    std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) throw StateError(std::string("QR encoding failed: ") + std::strerror(errno));

    const int width = code->width;
    const int size = width + 2 * kQuietZone;
    // light[y][x] over the symbol and its quiet zone.
    std::vector<std::vector<bool>> light(size, std::vector<bool>(size, true));
    // The lowest bit of a libqrencode module byte is its colour, 1 for dark; the other bits are
    // masked off.
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            light[y + kQuietZone][x + kQuietZone] = (code->data[y * width + x] & 1) == 0;

    std::string out;
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            const bool top = light[y][x];
            // QR widths are odd, so the last row has no partner and its lower half stays blank:
            // width 21 gives 29 rows and 15 lines.
            const bool bottom = y + 1 < size ? light[y + 1][x] : false;
            if (top && bottom) out += "█";
            else if (top) out += "▀";
            else if (bottom) out += "▄";
            else out += ' ';
        }
        out += '\n';
    }
    return out;
}

}  // namespace vex::cli
