// Runs bloch::getimage with one allocation failing: the n-th of the call, for n = 1, 2, ... until
// the call makes fewer than n allocations.  The program replaces operator new so that it can
// count them.
//
// Usage: image_memory_probe <LAPACK library> <det> <file or ->.  With a file, every call saves its
// layers into it, opened afresh for them.  One answer "@<json>" per call, after the engine's own
// output of that call: n, whether the allocation failed ("failed"), whether an exception left
// getimage ("threw"), the status, whether the run is released, whether the image equals that of
// a call without failure, and the file's size.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dynamical/bloch.h"
#include "dynamical/imgfile.h"
#include "kinematic/dif.h"
#include "probe_bloch.h"
#include "probe_io.h"

namespace {

std::atomic<int64_t> countdown{0};  // allocations left until the one that fails; 0: none fails
std::atomic<bool> failed{false};

void* allocate(size_t n, size_t align) {
    int64_t c = countdown.load();
    while (c > 0 && !countdown.compare_exchange_weak(c, c - 1)) {}
    if (c == 1) {
        failed = true;
        return nullptr;
    }
    if (n == 0) n = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* allocate_or_throw(size_t n, size_t align) {
    void* p = allocate(n, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](size_t n) { return allocate_or_throw(n, 0); }
void* operator new(size_t n, std::align_val_t a) {
    return allocate_or_throw(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
    return allocate_or_throw(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

using namespace kyros;

namespace {

// Silicon along [001], a convergent-beam kinematic run and a small Bloch-wave run.
void run() {
    probe::load_silicon(0.5f);
    dif::initcontrols();
    dif::setmode(2);
    dif::setdisksize(0.1f);
    dif::setzone(0, 0, 1);
    int32_t ret = 0;
    dif::diffract(0, &ret);
    bloch::dobloch(0.6f, 10, 1, 0, 0, &ret);
}

int32_t nbeams() {
    int32_t n = 0;
    dif::get_nbeams(&n);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (!probe::load_lapack(argc, argv) || argc < 4) return 2;
    const int32_t det = std::atoi(argv[2]);
    const std::string file = argv[3];
    const bool save = file != "-";
    const std::vector<int32_t> sth{100, 300};
    const int32_t layers = static_cast<int32_t>(sth.size());
    const size_t size = static_cast<size_t>(det) * det * layers;
    std::vector<float> reference(size), ymo(size);
    // Every call starts from a fresh run, so that every call allocates alike.
    run();
    int32_t ret = 1;
    bloch::getimage(0.0f, 100, det, 0, 0, sth.data(), layers, reference.data(), det, det, layers,
                    &ret);
    if (ret != 0) return 3;
    for (int64_t n = 1;; ++n) {
        run();
        if (save && imgfile::open_image_file(det, det, layers, file.c_str(),
                                             static_cast<int32_t>(file.size())) != 0)
            return 4;
        std::fill(ymo.begin(), ymo.end(), 0.0f);
        ret = 1;
        bool threw = false;
        failed = false;
        countdown = n;
        try {
            bloch::getimage(0.0f, 100, det, save ? 1 : 0, 0, sth.data(), layers, ymo.data(), det,
                            det, layers, &ret);
        } catch (...) {
            threw = true;
        }
        countdown = 0;
        long bytes = -1;
        if (save) {
            if (imgfile::img_fp != nullptr) imgfile::close_image_file();
            if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
                std::fseek(f, 0, SEEK_END);
                bytes = std::ftell(f);
                std::fclose(f);
            }
        }
        const bool released =
            nbeams() == 0 && !bloch::IBUF.allocated() && !bloch::STRMAT.allocated();
        probe::emit("{\"n\":" + std::to_string(n) + ",\"failed\":" + (failed ? "true" : "false") +
                    ",\"threw\":" + (threw ? "true" : "false") + ",\"ret\":" + std::to_string(ret) +
                    ",\"released\":" + (released ? "true" : "false") +
                    ",\"same\":" + (ymo == reference ? "true" : "false") +
                    ",\"bytes\":" + std::to_string(bytes) + "}");
        if (!failed) break;
    }
    return 0;
}
