/*
 * Encodes a text with libqrencode and draws its dark modules as squares in a single SVG path.
 */
#include "phone/qr.h"

#include "base/text.h"

#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <qrencode.h>

Result<std::string> qr_svg(std::string_view text)
{
    // Cleared so that an old error is not taken for the reason when encoding fails.
    errno = 0;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<unsigned char const*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) {
        std::string why = errno == ERANGE ? "data too long" : errno_text(errno ? errno : EINVAL);
        return Error("QR code: " + why);
    }
    int const width = code->width;
    int const modules = width + 8;
    // Rounded up to reach 240 pixels: 25 modules and the margins make 33, 272 / 33 gives 8, and
    // the picture is 264 wide.
    int const scale = std::max(1, (240 + modules - 1) / modules);
    int const size = modules * scale;
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // The lowest bit says dark; the others describe the module's role.
            if (code->data[y * width + x] & 1)
                path += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * scale, (y + 4) * scale, scale, scale, scale);
        }
    }
    return fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
                       "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
                       "<path fill=\"#000000\" d=\"{1}\"/></svg>",
        size, path);
}
