/*
 * Picks the YUV matrix and value range for a picture from FFmpeg's numeric codes or names. For
 * matrix and range, the name versions translate text to codes and then call the numeric ones, so
 * both routes agree. An unknown name is no error: it falls back to an unspecified code or to
 * false.
 */
#include "strandel/colour.h"

#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace strandel {

// Codes without a case are decided by height: 576 rows give Bt601, 720 rows give Bt709.
ColorMatrix choose_matrix(int color_space, int height) {
    switch (color_space) {
        case AVCOL_SPC_BT709:
            return ColorMatrix::Bt709;
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
            return ColorMatrix::Bt601;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return ColorMatrix::Bt2020;
        default:
            break;
    }
    // Codes above this bound skip the height test, so even 576 rows give Bt709.
    if (color_space > 18) return ColorMatrix::Bt709;
    return height < 720 ? ColorMatrix::Bt601 : ColorMatrix::Bt709;
}

// The J formats are full range by definition, whatever color_range says.
bool is_full_range(int pixel_format, int color_range) {
    switch (pixel_format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
            return true;
        default:
            return color_range == AVCOL_RANGE_JPEG;
    }
}

namespace {

// FFmpeg's name lookups take C strings.
std::string terminated(std::string_view name) { return std::string(name); }

AVPixelFormat pixel_format_named(std::string_view name) { return av_get_pix_fmt(terminated(name).c_str()); }

}  // namespace

ColorMatrix choose_matrix_named(std::string_view color_space, int height) {
    const int space = av_color_space_from_name(terminated(color_space).c_str());
    return choose_matrix(space < 0 ? AVCOL_SPC_UNSPECIFIED : space, height);
}

bool is_full_range_named(std::string_view pixel_format, std::string_view color_range) {
    const int range = av_color_range_from_name(terminated(color_range).c_str());
    return is_full_range(pixel_format_named(pixel_format), range < 0 ? AVCOL_RANGE_UNSPECIFIED : range);
}

bool is_rgb_pixel_format_named(std::string_view pixel_format) {
    // An unknown name becomes AV_PIX_FMT_NONE, which has no descriptor.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixel_format_named(pixel_format));
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

}  // namespace strandel
