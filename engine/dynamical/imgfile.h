// The image file: an 8-byte header of four little-endian unsigned 16-bit fields (ncol, nrow,
// nlayer, type) followed by nlayer layers of nrow rows of ncol elements.  The engine writes
// type 14 (a stack of layers) with 32-bit IEEE reals.  One file is open at a time.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kyros::imgfile {

// Element type codes of the header (single images below 10, stacks of layers above).
enum : uint16_t { kInt16 = 1, kFloat32 = 2, kFloat64 = 4, kStackInt16 = 11, kStackFloat32 = 12, kStack14 = 14 };

struct Header {
    uint16_t ncol, nrow, nlayer, type;
};
static_assert(sizeof(Header) == 8, "the file header is four 16-bit fields");

// Longest file name accepted is one character less than this.
constexpr int32_t kMaxNameLength = 255;
// Largest image size and layer count: the header holds each in 16 bits.
constexpr int32_t kMaxHeaderField = UINT16_MAX;

// The open image file, or null.
extern std::FILE* img_fp;

// Creates (truncates) the file named by the first namelen characters of name, writes the header
// {ncol, nrow, nlayer, 14} through to the file and keeps it open.  An image file still open is
// closed first.  A name too long or ending in a blank, and sizes or a layer count outside
// 1 .. 65535, are refused before anything is opened or closed: a file already open then stays
// open.  Returns 0, or 1 after a message.
int32_t open_image_file(int32_t nrow, int32_t ncol, int32_t nlayer, const char* name, int32_t namelen);

// The open file's sizes and layer count, and the layers written to it so far; false when no file
// is open.
bool open_file_shape(int32_t* nrow, int32_t* ncol, int32_t* nlayer, int32_t* written);

// Appends nlayer layers of the column-major nrow x ncol x nlayer array data; row i of a layer in
// the file holds the elements data(i, 1..ncol, L), and all of it is written through before the
// call returns.  Returns 0, or 1 after a message (a failed write closes the file).
int32_t write_image_layers(const float* data, int32_t nrow, int32_t ncol, int32_t nlayer);

// Closes the open file: 0, or 1 after a message when none is open.
int32_t close_image_file();

}  // namespace kyros::imgfile
