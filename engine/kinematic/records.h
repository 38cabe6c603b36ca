// Screen records of a kinematic pattern and the three result lists that hold them.
#pragma once

#include <cstdint>

#include "crystal/farray.h"

namespace kyros::dif {

// One Kikuchi line or one HOLZ-line chord: end points in mm, intensity level (0 the strongest).
struct line_rec {
    float x1, y1, x2, y2;
    int32_t level;
};
// One spot or convergent-beam disk: centre and radius in mm, Miller indices.
struct disk_rec {
    float x, y, r;
    int32_t h, k, l;
};
// A reflection index triplet.
struct hkl_rec {
    int32_t h, k, l;
};
// A structure-factor value: (amplitude, phase in degrees) or (real, imaginary).
struct ampphase_rec {
    float a, b;
};
static_assert(sizeof(line_rec) == 20 && sizeof(disk_rec) == 24);
static_assert(sizeof(hkl_rec) == 12 && sizeof(ampphase_rec) == 8);

line_rec make_line(float x1, float y1, float x2, float y2, int32_t level);
disk_rec make_disk(float x, float y, float r, int32_t h, int32_t k, int32_t l);
hkl_rec make_hkl(int32_t h, int32_t k, int32_t l);
ampphase_rec make_ampphase(float a, float b);

// ---- result lists -------------------------------------------------------------------------
// Each list has a capacity (its allocation) and a count (the records written, after trimming).
extern FArray<line_rec> kline_list;
extern FArray<line_rec> hline_list;
extern FArray<disk_rec> disk_list;
extern int32_t nkline, nhline, ndisk;

void alloc_klines(int32_t n);
void alloc_hlines(int32_t n);
void alloc_disks(int32_t n);
void free_klines();
void free_hlines();
void free_disks();
void free_output_lists();

// Record ith (1-based) of a list; ierr 0 delivered, 1 not (the outputs are then left alone).
void fetch_kline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
                 int32_t* ierr);
void fetch_hline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
                 int32_t* ierr);
void fetch_disk(int32_t ith, float* x1, float* y1, float* r, int32_t* i1, int32_t* i2,
                int32_t* i3, int32_t* ierr);

int32_t count_klines();
int32_t count_hlines();
int32_t count_disks();

// Lower the count to the n records actually written.
void trim_klines(int32_t n);
void trim_hlines(int32_t n);
void trim_disks(int32_t n);

// Diagnostic one-line print-outs.
void print_line(int32_t kind, const char* letter, int32_t n, const line_rec& rec);
void print_disk(int32_t n, const disk_rec& rec);

}  // namespace kyros::dif
