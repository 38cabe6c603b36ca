// The five images of the indexing module, their loaders and the copy-out routines.
#include "image_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dp_records.h"
#include "record_registry.h"
#include "report.h"

extern "C" {
IMAGE ximg = {{0, 0, 0, 0}, 0, 0, nullptr};
edc_t edc = {0.0f, 23.75f, 2.0f, {256.0f, 256.0f}};
}

static_assert(sizeof(HEADER) == 8 && sizeof(unsigned short) == 2 && sizeof(short) == 2);
static_assert(sizeof(int) == 4 && sizeof(float) == 4 && sizeof(double) == 8);
static_assert(sizeof(KDIFDISK) == 32 && offsetof(KDIFDISK, indx) == 24);

namespace xidex {

IMAGE xtmpl{};
IMAGE xmask{};
IMAGE fitimg{};
IMAGE fitmap{};

namespace {

// ---- buffers ------------------------------------------------------------------

struct Buffer {
    void *ptr;
    int64_t bytes;
    const IMAGE *owner;       // the record it was made for; null: it belongs to nobody
    bool handed_out = false;  // its address was handed to Python
};
std::vector<Buffer> buffers;  // every element buffer the module has allocated and not freed

Buffer *find_buffer(const void *p) {
    for (Buffer &b : buffers)
        if (b.ptr == p) return &b;
    return nullptr;
}

bool is_store_image(const IMAGE *img) {
    return img == &ximg || img == &xtmpl || img == &xmask || img == &fitimg || img == &fitmap;
}

void free_buffer(size_t i) {
    Buffer &b = buffers[i];
    // Memory whose address Python holds is freed only when it can be remembered as gone.
    if (b.handed_out && !xidex_memory_gone(b.ptr, static_cast<size_t>(b.bytes))) {
        b.owner = nullptr;
        return;
    }
    void *p = b.ptr;
    // A store image may still refer to the buffer through a copied record: forget it there.
    for (IMAGE *img : {&ximg, &xtmpl, &xmask, &fitimg, &fitmap})
        if (img->data == p) img->data = nullptr;
    std::free(p);
    buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(i));
}

// The buffers made for img: each passes to another module image that holds it, stays with
// nobody when its address was handed out (the current data of img too when the record goes), or
// is freed.
void release_buffers(IMAGE *img, bool record_goes) {
    for (size_t i = buffers.size(); i-- > 0;) {
        Buffer &b = buffers[i];
        if (b.owner != img) continue;
        IMAGE *sharer = nullptr;
        for (IMAGE *s : {&ximg, &xtmpl, &xmask, &fitimg, &fitmap})
            if (s != img && s->data == b.ptr) sharer = s;
        if (sharer != nullptr)
            b.owner = sharer;
        else if (b.handed_out && (record_goes || b.ptr != img->data))
            b.owner = nullptr;
        else
            free_buffer(i);
    }
    img->data = nullptr;
}

// ---- files --------------------------------------------------------------------

struct File {
    std::FILE *f = nullptr;
    explicit File(const char *path) : f(path ? std::fopen(path, "rb") : nullptr) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    // Bytes from the current position to the end, or -1 when that is not known.
    int64_t remaining() const {
        struct stat st;
        if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        const int64_t pos = ftello(f);
        if (pos < 0) return -1;
        return st.st_size > pos ? st.st_size - pos : 0;
    }
};

void report_open_failed(const char *path) {
    report_error("read: open \"%s\" failed\n", path ? path : "");
}

bool read_header(std::FILE *f, HEADER *h) {
    unsigned char b[8];
    if (std::fread(b, 1, 8, f) != 8) return false;
    auto u16 = [&](int i) { return static_cast<unsigned short>(b[2 * i] | (b[2 * i + 1] << 8)); };
    *h = HEADER{u16(0), u16(1), u16(2), u16(3)};
    return true;
}

// Reads count elements of width w into a new buffer of img; on a short read prints the message,
// drops the buffer and fails.
int read_elements(File &file, IMAGE *img, int64_t count, int32_t w) {
    // A stream of unknown length (a pipe, a device) is read up to this many bytes: it cannot
    // show beforehand that it holds what the header asks for.
    constexpr int64_t max_unsized_bytes = int64_t{1} << 30;
    const int64_t avail = file.remaining();
    if (avail >= 0 ? avail / w < count : count > max_unsized_bytes / w) {
        // the file cannot hold them: no need for a buffer
        print_line("Error reading image data ", avail >= 0 ? avail / w : 0, "read in, but expect: ",
                   count);
        return -1;
    }
    void *buf = image_alloc(img, count, w);
    if (buf == nullptr) {
        print_text("error: memory allocation failed\n");
        return -1;
    }
    img->data = buf;
    const size_t got = std::fread(buf, static_cast<size_t>(w), static_cast<size_t>(count), file.f);
    if (static_cast<int64_t>(got) < count) {
        print_line("Error reading image data ", got, "read in, but expect: ", count);
        image_release(img);
        return -1;
    }
    return 0;
}

void print_size_refusal(int64_t c, int64_t n) {
    print_line("output memory too small for image", "existing dimension: ", c, "Input dimension: ",
               n);
}

// The template and mask loader: header and first layer of an image file.
int load_single_layer_image(const char *path, IMAGE *img) {
    File file(path);
    if (file.f == nullptr) {
        report_open_failed(path);
        return -1;
    }
    image_release(img);
    HEADER h;
    if (!read_header(file.f, &h)) {
        print_line("Error reading image file, check if its format is supported");
        return -1;
    }
    img->h = h;
    if (!check_image_dims(h.ncol, h.nrow)) {
        print_line("Image load failed");
        return -1;
    }
    img->rmode = 1;
    img->ilayer = 0;
    if (h.type <= 10) img->h.nlayer = 1;
    // a stack code takes the width of its single-layer code: 21 .. 24 read as 11 .. 14
    const int32_t w = image_element_size(h.type <= 20 ? h.type : h.type - 10);
    if (w < 0) {
        print_line("Image data type not supported");
        return -1;
    }
    if (img->h.nlayer == 0) {
        print_line("The selected layer of image out of range", 1, " ", img->h.nlayer);
        return -1;
    }
    return read_elements(file, img, int64_t{h.ncol} * h.nrow, w);
}

// Fills ximg from a file whose elements start at the byte offset.
int load_experimental_image(const char *path, int16_t offset, int16_t type, int16_t ncol,
                            int16_t nrow, int16_t nlayer, int16_t rmode, int16_t layer) {
    if (!check_image_dims(ncol, nrow)) return -1;
    if (type != 1 && type != 2 && type != 4 && type != 11 && type != 12 && type != 14) {
        print_line("Image type must be 1 - short int, 2 - float, 3 - complex, 4 - double ...");
        return -1;
    }
    if (layer < 1 || layer > nlayer) {
        print_line("The selected layer of image out of range", layer, " ", nlayer);
        return -1;
    }
    File file(path);
    if (file.f == nullptr) {
        report_open_failed(path);
        return -1;
    }
    image_release(&ximg);
    ximg.h = HEADER{static_cast<unsigned short>(ncol), static_cast<unsigned short>(nrow),
                    static_cast<unsigned short>(nlayer), static_cast<unsigned short>(type)};
    ximg.rmode = rmode;
    ximg.ilayer = layer;
    const int32_t w = image_element_size(type);
    if (offset < 0 || fseeko(file.f, offset, SEEK_SET) != 0) {
        print_line("Error reading image file");
        return -1;
    }
    const int64_t plane = int64_t{ncol} * nrow;
    int64_t count = plane;
    if (rmode == 2) {
        count = plane * nlayer;
    } else {
        if (fseeko(file.f, static_cast<off_t>((layer - 1) * plane * w), SEEK_CUR) != 0) {
            print_text("Error reading selected layer of image");
            return -1;
        }
        ximg.ilayer = layer - 1;
    }
    return read_elements(file, &ximg, count, w);
}

int load_into_ximg(const char *path, int16_t offset, int16_t type, int16_t ncol, int16_t nrow,
                   int16_t nlayer, int16_t rmode, int16_t layer) {
    if (load_experimental_image(path, offset, type, ncol, nrow, nlayer, rmode, layer) != 0) {
        print_line("Error loading image: ", (path ? path : ""));
        return -1;
    }
    image_release(&fitimg);
    image_release(&fitmap);
    return 0;
}

// Template and mask: one float layer.
int load_float_plane(const char *path, IMAGE *img, int *nrow, int *ncol, const char *load_failed,
                     const char *what) {
    if (load_single_layer_image(path, img) != 0) {
        print_line(load_failed);
        return -1;
    }
    if (img->h.nlayer != 1) {
        print_line(what, " image can only have one layer");
        return -1;
    }
    if (img->h.type != Q_FLOAT) {
        print_line(what, " image must be float type", img->h.type);
        return -1;
    }
    if (nrow) *nrow = img->h.nrow;
    if (ncol) *ncol = img->h.ncol;
    return 0;
}

// Copies the first ncol*nrow elements of an image out as 32-bit reals.
int copy_out(const IMAGE &img, float *out, int n) {
    const int64_t c = int64_t{img.h.ncol} * img.h.nrow;
    if (n < c) {
        print_size_refusal(c, n);
        return -1;
    }
    if (c == 0) return 0;
    const ImageElements e = image_elements(img);
    if (!e || e.count < c || out == nullptr) {  // the header outlived the data
        print_line(image_empty_text);
        return -1;
    }
    if (e.type == Q_FLOAT || e.type == QY_FLOAT || e.type == QY_DOUBLE)
        std::memcpy(out, e.base, static_cast<size_t>(c) * sizeof(float));
    else
        for (int64_t i = 0; i < c; ++i) out[i] = e.value(i);
    return 0;
}

// Selection steps shared by both copies of the current layer of ximg.
int announce_selection() {
    print_line("Current image selection layer: ", ximg.ilayer);
    if (ximg.ilayer < 0 || ximg.ilayer > ximg.h.nlayer) {
        print_line("Current image selection is invalid", ximg.ilayer);
        return -1;
    }
    return 0;
}

// Copies layer ilayer of ximg, c elements of the type's width, into dst; `given` is the number of
// elements the caller says dst holds, or -1 when it says none.
int copy_current_layer(void *dst, int64_t given) {
    const int32_t t = ximg.h.type;
    if (t != 1 && t != 2 && t != 3 && t != 4) {
        print_line("Unsupported image type");
        return -1;
    }
    const int64_t c = int64_t{ximg.h.ncol} * ximg.h.nrow;
    const ImageElements e = image_elements(ximg);
    if (!e || c == 0 || dst == nullptr) {
        print_line(image_empty_text);
        return -1;
    }
    // Memory of the module must be live and hold the layer; other memory is the caller's.
    const Memory m = memory_at(dst);
    if (m.kind == Memory::gone || (m.kind == Memory::live && m.room < c * e.width)) {
        print_size_refusal(c, m.kind == Memory::live ? m.room / e.width : std::max<int64_t>(given, 0));
        return -1;
    }
    const int64_t held = e.count / c;
    int64_t layer = ximg.ilayer;
    if (layer >= held) {
        if (held != 1) {  // the selection names a layer that is not in memory
            print_line("Current image selection is invalid", ximg.ilayer);
            return -1;
        }
        layer = 0;  // one layer held: it is the one that was selected when loading
    }
    std::memcpy(dst, e.base + layer * c * e.width, static_cast<size_t>(c * e.width));
    return 0;
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------

int32_t image_element_size(int32_t type) {
    switch (type) {
        case 1: case 11: return 2;
        case 2: case 12: case 14: return 4;
        case 3: case 13: case 4: return 8;
        default: return -1;
    }
}

bool check_image_dims(int64_t ncol, int64_t nrow) {
    if (ncol < 1 || nrow < 1) {
        print_line("Expected positive integers for image dimensions", ncol, ",", nrow, " - ");
        return false;
    }
    if (ncol > MAX_IMAGESIZE || nrow > MAX_IMAGESIZE) {
        print_line("Image dimensions out of range ", ncol, ",", nrow, " - ", MAX_IMAGESIZE);
        return false;
    }
    return true;
}

void *image_alloc(IMAGE *owner, int64_t count, int32_t width) {
    // the largest image: 32767 layers of 512 x 512 elements of 8 bytes
    constexpr int64_t max_bytes = int64_t{32767} * MAX_IMAGESIZE * MAX_IMAGESIZE * 8;
    if (count <= 0 || width <= 0 || width > 8 || count > max_bytes / width) return nullptr;
    const int64_t bytes = count * width;
    void *p = std::calloc(static_cast<size_t>(count), static_cast<size_t>(width));
    if (p == nullptr) return nullptr;
    try {
        buffers.push_back(Buffer{p, bytes, owner});
    } catch (...) {
        std::free(p);
        return nullptr;
    }
    return p;
}

void image_release(IMAGE *img) {
    // The buffer of img is replaced or released; those that a copied record or a new data
    // pointer displaced from it go too unless Python holds their address.  A buffer of a record
    // made from Python that was copied into ximg stays with ximg, which releases it when it is
    // next replaced or released.
    release_buffers(img, false);
}

float ImageElements::value(int64_t i) const {
    if (i < 0 || i >= count || base == nullptr) return 0.0f;
    const unsigned char *p = base + i * width;
    switch (type) {
        case 1: case 11: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v);
        }
        case 4: {
            double v;
            std::memcpy(&v, p, 8);
            return static_cast<float>(v);
        }
        default: {  // 32-bit reals; the real part of a complex element
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

ImageElements image_elements(const IMAGE &img) {
    ImageElements e;
    const int32_t w = image_element_size(img.h.type);
    if (img.data == nullptr || w < 0) return e;
    e.base = static_cast<const unsigned char *>(img.data);
    e.type = img.h.type;
    e.width = w;
    if (const Buffer *b = find_buffer(img.data)) {
        e.count = b->bytes / w;
        return e;
    }
    // memory planted from Python: what the header says, within the live memory that holds it
    const int64_t layers = img.rmode == 2 && img.h.type > 10 ? img.h.nlayer : 1;
    e.count = int64_t{img.h.ncol} * img.h.nrow * layers;
    const Memory m = memory_at(img.data);
    if (m.kind == Memory::gone) e.count = 0;
    if (m.kind == Memory::live) e.count = std::min(e.count, m.room / w);
    return e;
}

Memory memory_at(const void *p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    for (const Buffer &b : buffers) {
        const auto s = reinterpret_cast<uintptr_t>(b.ptr);
        if (a >= s && a < s + static_cast<uintptr_t>(b.bytes))
            return Memory{Memory::live, static_cast<int64_t>(s + b.bytes - a)};
    }
    if (const int64_t room = xidex_record_extent(p); room >= 0) return Memory{Memory::live, room};
    return Memory{xidex_memory_is_gone(p) ? Memory::gone : Memory::foreign, 0};
}

bool image_plane_held(const IMAGE &img) {
    const int64_t ncol = img.h.ncol, nrow = img.h.nrow;
    if (ncol < 1 || nrow < 1 || ncol > MAX_IMAGESIZE || nrow > MAX_IMAGESIZE) return false;
    const ImageElements e = image_elements(img);
    return e && e.count >= ncol * nrow;
}

int64_t image_layers_held(const IMAGE &img) {
    const int64_t c = int64_t{img.h.ncol} * img.h.nrow;
    const ImageElements e = image_elements(img);
    return (e && c > 0) ? e.count / c : 0;
}

}  // namespace xidex

using namespace xidex;

// ---- routines called from Python ----------------------------------------------------

extern "C" int loadXImage(const char *path, int rmode, int layer) {
    HEADER h;
    {
        File file(path);
        if (file.f == nullptr) {
            report_open_failed(path);
            return -1;
        }
        if (!read_header(file.f, &h)) {
            print_line("Error reading image file, check if its format is supported");
            return -1;
        }
    }
    return load_into_ximg(path, 8, static_cast<int16_t>(h.type), static_cast<int16_t>(h.ncol),
                          static_cast<int16_t>(h.nrow), static_cast<int16_t>(h.nlayer),
                          static_cast<int16_t>(rmode), static_cast<int16_t>(layer));
}

extern "C" int loadRawImage(const char *path, short offset, short type, short ncol, short nrow,
                            short nlayer, short rmode, short layer) {
    return load_into_ximg(path, offset, type, ncol, nrow, nlayer, rmode, layer);
}

extern "C" int loadXTemplateMask(const char *path, int *nrow, int *ncol) {
    const int r = load_float_plane(path, &xtmpl, nrow, ncol,
                                   "Error loading experimental template and/or kernel image",
                                   "Template");
    if (r == 0) xtmpl.rmode = 2;
    return r;
}

extern "C" int loadXMask(const char *path, int *nrow, int *ncol) {
    return load_float_plane(path, &xmask, nrow, ncol,
                            "Error loading experimental image mask image", "Mask");
}

extern "C" int getXTemplateMask(float *out, int n) { return copy_out(xtmpl, out, n); }
extern "C" int getXMask(float *out, int n) { return copy_out(xmask, out, n); }
extern "C" int getFitMap(float *out, int n) { return copy_out(fitmap, out, n); }
extern "C" int getFitImage(float *out, int n) { return copy_out(fitimg, out, n); }

extern "C" int selectExSHImage(int a) {
    if (ximg.data == nullptr) {
        print_line("No external experimental images are loaded");
        return -2;
    }
    if (a < 1 || a > ximg.h.nlayer) {
        print_line("Image index invalid ");
        return -2;
    }
    ximg.ilayer = a - 1;
    return a - 1;
}

extern "C" int getCurrentXImage(void *dst, int n) {
    const int64_t c = int64_t{ximg.h.ncol} * ximg.h.nrow;
    if (n != c) {
        print_size_refusal(c, n);
        return -1;
    }
    if (announce_selection() != 0) return -1;
    return copy_current_layer(dst, n);
}

extern "C" int getCurrentXImage_new(void *dst, int *count, int *type) {
    if (announce_selection() != 0) return -1;
    if (count) *count = static_cast<int>(int64_t{ximg.h.ncol} * ximg.h.nrow);
    if (type) *type = ximg.h.type;
    return copy_current_layer(dst, -1);
}

extern "C" int freeXidex(void) {
    release_dp_list();
    for (IMAGE *img : {&ximg, &xtmpl, &xmask, &fitimg, &fitmap}) {
        if (img->data == nullptr) {
            print_line("Info: image is empty or not loaded");
            continue;
        }
        image_release(img);
    }
    return 0;
}

extern "C" void xidex_image_delete(IMAGE *img) {
    if (img == nullptr || is_store_image(img) || !xidex_record_alive(img, sizeof(IMAGE))) return;
    release_buffers(img, true);
    xidex_record_delete(img, sizeof(IMAGE));
}

extern "C" void xidex_buffer_handed_out(const void *p) {
    if (Buffer *b = find_buffer(p)) b->handed_out = true;
}

extern "C" int xidex_image_loaded(const IMAGE *img) {
    // data present (and not freed since), whatever its type
    return img != nullptr && img->data != nullptr && memory_at(img->data).kind != Memory::gone &&
           img->h.ncol != 0 && img->h.nrow != 0;
}

extern "C" int xidex_memory_refused(const void *p, long long bytes) {
    if (p == nullptr) return 1;
    const Memory m = memory_at(p);
    return m.kind == Memory::gone || (m.kind == Memory::live && m.room < bytes);
}

extern "C" int xidex_record_refused_at(const void *record, long long bytes) {
    if (record == nullptr) return 1;
    switch (memory_at(record).kind) {
        case Memory::foreign: return 0;
        case Memory::gone: return 1;
        case Memory::live: return !xidex_record_alive(record, static_cast<size_t>(bytes));
    }
    return 1;
}
