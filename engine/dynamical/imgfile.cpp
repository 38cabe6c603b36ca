#include "dynamical/imgfile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/report.h"

namespace kyros::imgfile {

static_assert(std::endian::native == std::endian::little, "the image file is written little-endian");
static_assert(sizeof(float) == 4, "elements are 32-bit IEEE reals");

std::FILE* img_fp = nullptr;

namespace {

// The sizes the open file was opened with, and the layers written to it since.
int32_t open_nrow = 0, open_ncol = 0, open_nlayer = 0, open_written = 0;

bool in_header_range(int32_t v) { return v >= 1 && v <= kMaxHeaderField; }

void say(const char* text) {
    put_text(text);
    flush_output();
}

// A failed write: the message, the file closed and forgotten, status 1.
int32_t fail_write(const char* text) {
    say(text);
    std::fclose(img_fp);
    img_fp = nullptr;
    return 1;
}

}  // namespace

int32_t open_image_file(int32_t nrow, int32_t ncol, int32_t nlayer, const char* name, int32_t namelen) {
    if (namelen >= kMaxNameLength) {
        put_textf("File name length must not exceed %d\n", kMaxNameLength);
        flush_output();
        return 1;
    }
    // The name ends at its given length or at a zero byte, whichever comes first.
    std::string fname;
    if (namelen > 0 && name != nullptr) fname.assign(name, strnlen(name, static_cast<size_t>(namelen)));
    // A length beyond the text would name a file ending in the blanks that pad it.
    if (!fname.empty() && fname.back() == ' ') {
        put_textf("File name must not end in a blank: '%s'\n", fname.c_str());
        flush_output();
        return 1;
    }
    // The header keeps 16 bits of each; an empty image has nothing to store.
    if (!in_header_range(nrow) || !in_header_range(ncol) || !in_header_range(nlayer)) {
        put_textf(
            "Image file not opened: rows, columns and layers must each be 1 to %d, not %d x %d x %d\n",
            kMaxHeaderField, nrow, ncol, nlayer);
        flush_output();
        return 1;
    }
    const Header h{static_cast<uint16_t>(ncol), static_cast<uint16_t>(nrow), static_cast<uint16_t>(nlayer),
                   kStack14};
    if (img_fp != nullptr) close_image_file();
    img_fp = fname.empty() ? nullptr : std::fopen(fname.c_str(), "wb");
    if (img_fp == nullptr) {
        put_textf("Failed to open file while writing data: %s", fname.c_str());
        flush_output();
        return 1;
    }
    // Written through at once, so that a full device fails the open and not a later close.
    if (std::fwrite(&h, sizeof h, 1, img_fp) != 1 || std::fflush(img_fp) != 0)
        return fail_write("Writing header data to file failed");
    open_nrow = nrow;
    open_ncol = ncol;
    open_nlayer = nlayer;
    open_written = 0;
    return 0;
}

bool open_file_shape(int32_t* nrow, int32_t* ncol, int32_t* nlayer, int32_t* written) {
    if (img_fp == nullptr) return false;
    *nrow = open_nrow;
    *ncol = open_ncol;
    *nlayer = open_nlayer;
    *written = open_written;
    return true;
}

int32_t write_image_layers(const float* data, int32_t nrow, int32_t ncol, int32_t nlayer) {
    if (img_fp == nullptr) {
        say("Failed to write data: file pointer invalid\n");
        return 1;
    }
    if (nrow <= 0 || ncol <= 0 || nlayer <= 0) return 0;
    // One row of the file at a time: the elements of the array with one first index.
    std::vector<float> row(static_cast<size_t>(ncol));
    const int64_t layer_size = int64_t{nrow} * ncol;
    for (int64_t l = 0; l < nlayer; ++l) {
        const float* layer = data + l * layer_size;
        for (int64_t i = 0; i < nrow; ++i) {
            for (int64_t j = 0; j < ncol; ++j) row[static_cast<size_t>(j)] = layer[i + nrow * j];
            if (std::fwrite(row.data(), sizeof(float), row.size(), img_fp) != row.size())
                return fail_write("Failed to write data: invalid data\n");
        }
    }
    // What the buffer still holds is written before the call reports success.
    if (std::fflush(img_fp) != 0) return fail_write("Failed to write data: invalid data\n");
    open_written =
        static_cast<int32_t>(std::min<int64_t>(int64_t{open_written} + nlayer, INT32_MAX));
    return 0;
}

int32_t close_image_file() {
    if (img_fp == nullptr) {
        say("Failed to close the file\n");
        return 1;
    }
    // Buffered data that cannot be written makes the close fail.
    const int rc = std::fclose(img_fp);
    img_fp = nullptr;
    if (rc != 0) {
        say("Failed to close the file\n");
        return 1;
    }
    return 0;
}

}  // namespace kyros::imgfile
