/* The image store of the indexing module: the five images, their loaders and copy-out routines.
 * The routines with C linkage are the ones the Python wrapper calls. */
#ifndef XIDEX_IMAGE_STORE_H
#define XIDEX_IMAGE_STORE_H

#include "xidex_records.h"

#ifdef __cplusplus
extern "C" {
#endif

int loadXImage(const char *path, int rmode, int layer);
int loadRawImage(const char *path, short offset, short type, short ncol, short nrow, short nlayer,
                 short rmode, short layer);
int loadXTemplateMask(const char *path, int *nrow, int *ncol);
int loadXMask(const char *path, int *nrow, int *ncol);
int getXTemplateMask(float *out, int n);
int getXMask(float *out, int n);
int getFitMap(float *out, int n);
int getFitImage(float *out, int n);
int selectExSHImage(int a);
int getCurrentXImage(void *dst, int n);
int getCurrentXImage_new(void *dst, int *count, int *type);
int freeXidex(void);

/* methods of IMAGE that need no Python objects */
int xidex_image_loaded(const IMAGE *img);
/* destructor of a record made from Python: frees the buffers made for it whose address was never
 * handed to Python (one that a module image shares passes to that image; one whose address was
 * handed out belongs to nobody and stays), then the record */
void xidex_image_delete(IMAGE *img);
/* the address of the element buffer at p is handed to Python (IMAGE_data_get) */
void xidex_buffer_handed_out(const void *p);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdint>

namespace xidex {

extern IMAGE xtmpl;   // search template (kernel)
extern IMAGE xmask;   // search mask
extern IMAGE fitimg;  // fit image of the last indexing
extern IMAGE fitmap;  // fit map of the last indexing

// Element width in bytes of a type code, or -1 when the code has none.  Type 14 holds 4-byte
// reals, as the simulation engine writes it.
int32_t image_element_size(int32_t type);

// What the module says of an image that holds no data, or less than its header describes.
inline constexpr const char *image_empty_text = "Image loaded is empty or not valid";

// Both sizes in 1 .. MAX_IMAGESIZE; prints a line and gives false otherwise.
bool check_image_dims(int64_t ncol, int64_t nrow);

// Buffers: every element buffer the module allocates is recorded with its size and the record
// it was made for, so that readers never go past its end and only the module's own buffers are
// ever freed.
void *image_alloc(IMAGE *owner, int64_t count, int32_t width);  // zeroed; null when refused
// Frees the buffer of img and the others made for it (see there), forgets data.
void image_release(IMAGE *img);

// Read access to the elements of an image, whatever their type.  `count` is the number of
// elements that may be read from `base`: the recorded size of a buffer the module made, or what
// the header says is held for memory planted from Python, within the live memory of the module
// that holds it; none when that memory is gone; what the header says for memory the module
// never made.
struct ImageElements {
    const unsigned char *base = nullptr;
    int64_t count = 0;
    int32_t type = 0;
    int32_t width = 0;
    explicit operator bool() const { return base != nullptr && count > 0; }
    float value(int64_t i) const;  // element i as a 32-bit real; 0 outside 0 .. count-1
};
ImageElements image_elements(const IMAGE &img);

// Memory designated from Python, as the module knows it: live memory of the module (an element
// buffer, a record made from Python, a global) with the bytes that may be written from the
// pointer; memory handed to Python and freed since; or memory the module never made, which is
// used as the caller gives it.
struct Memory {
    enum Kind { live, gone, foreign } kind;
    int64_t room;  // live: bytes from the pointer to the end of its block; else 0
};
Memory memory_at(const void *p);

// Whether img holds a plane of its header's size: ncol and nrow in 1 .. MAX_IMAGESIZE and at
// least ncol * nrow readable elements.  Prints nothing.
bool image_plane_held(const IMAGE &img);

// Number of layers the buffer of img holds (0 without data).
int64_t image_layers_held(const IMAGE &img);

}  // namespace xidex
#endif

#endif
