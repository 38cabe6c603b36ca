// The pattern database held by the indexing module: its reader, grid mask, queries and release.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dp_records.h"
#include "image_store.h"
#include "render.h"
#include "report.h"
#include "xidex_routines.h"

namespace xidex {

DPSESSION dpsession;
XPEAKS xpeaks;

namespace {

// Limits of what a database file may declare; the file size bounds the counts further.
constexpr int64_t max_grid_side = 32767;             // grid rows or columns
constexpr int64_t max_grid_cells = int64_t{1} << 24;  // grid rows * columns
constexpr int64_t max_records = int64_t{1} << 22;     // patterns or lines when the size is unknown

struct Grid {
    int64_t b0, b3, rows, cols;
};

Grid grid_of(const DPDBHEADER &h) {
    const int64_t b0 = h.bound[0], b1 = h.bound[1], b2 = h.bound[2], b3 = h.bound[3];
    return Grid{b0, b3, b3 - b2 + 1, b1 - b0 + 1};
}

bool grid_valid(const Grid &g) {
    return g.rows >= 1 && g.cols >= 1 && g.rows <= max_grid_side && g.cols <= max_grid_side &&
           g.rows * g.cols <= max_grid_cells;
}

// Grid cell index of a pattern, or -1 when its mesh indices lie outside the grid.
int64_t cell_of(const Grid &g, const DPHEAD &p) {
    const int64_t r = g.b3 - p.iy, c = int64_t{p.ix} - g.b0;
    return (r < 0 || r >= g.rows || c < 0 || c >= g.cols) ? -1 : r * g.cols + c;
}

void free_entries(DPENTRY *dps, int64_t n) {
    if (dps == nullptr) return;
    for (int64_t i = 0; i < n; ++i) std::free(dps[i].lines);
    std::free(dps);
}

struct File {
    std::FILE *f;
    explicit File(std::FILE *f) : f(f) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

// Bytes of the file after the current position, or -1 when not known.
int64_t remaining(std::FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int64_t pos = ftello(f);
    return pos < 0 ? -1 : (st.st_size > pos ? st.st_size - pos : 0);
}

// Reads the patterns of a checked header into a new array; 0, or 4 / 5 after the report.
int read_patterns(std::FILE *f, const DPDBHEADER &h, const Grid &g, DPENTRY **out) {
    const int64_t nsp = h.nsp;
    // at least one entry, so that a database of no pattern still has an array
    auto *dps = static_cast<DPENTRY *>(std::calloc(static_cast<size_t>(nsp > 0 ? nsp : 1),
                                                   sizeof(DPENTRY)));
    if (dps == nullptr) {
        report_system_error("Error reading dp pattern", ENOMEM);
        return 5;
    }
    for (int64_t i = 0; i < nsp; ++i) {
        DPENTRY &e = dps[i];
        if (std::fread(&e.head, sizeof(DPHEAD), 1, f) != 1) {
            report_system_error("Error reading dphead", errno);
            free_entries(dps, nsp);
            return 4;
        }
        const int64_t n = e.head.nlines;
        if (n < 0 || cell_of(g, e.head) < 0) {  // a count or mesh position the grid cannot hold
            e.head.nlines = 0;
            report_system_error("Error reading dphead", EINVAL);
            free_entries(dps, nsp);
            return 4;
        }
        const int64_t left = remaining(f);
        if (n > (left >= 0 ? left / int64_t{sizeof(DPLINE)} : max_records)) {
            e.head.nlines = 0;
            report_system_error("Error reading dp pattern", left >= 0 ? EINVAL : ENOMEM);
            free_entries(dps, nsp);
            return 5;
        }
        if (n == 0) continue;
        e.lines = static_cast<DPLINE *>(std::malloc(static_cast<size_t>(n) * sizeof(DPLINE)));
        if (e.lines == nullptr) {
            report_system_error("Error reading dp pattern", ENOMEM);
            free_entries(dps, nsp);
            return 5;
        }
        if (std::fread(e.lines, sizeof(DPLINE), static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            report_system_error("Error DP line", errno);
            free_entries(dps, nsp);
            return 5;
        }
        for (int64_t j = 0; j < n; ++j) e.lines[j].ktype = 0;
    }
    *out = dps;
    return 0;
}

// Drops the database held without a word and marks the session empty.
void drop_database() {
    DPSESSION &s = dpsession;
    free_entries(s.dps, s.hdr.nsp > 0 ? s.hdr.nsp : 0);
    std::free(s.gridmask);
    s.dps = nullptr;
    s.gridmask = nullptr;
    s.empty = true;
}

int read_dpdb_file(const char *path) {
    DPSESSION &s = dpsession;
    errno = 0;
    File file(std::fopen(path, "rb"));
    if (file.f == nullptr) {
        print_line("Error: reading binary data  ", path, ":", errno);
        return 1;
    }
    DPDBHEADER h;
    if (std::fread(&h, sizeof h, 1, file.f) != 1) {
        report_system_error("Error reading DP file header info", errno);
        return 2;
    }
    // The counts the header declares must fit the file and the grid the module can hold.
    const Grid g = grid_of(h);
    const int64_t left = remaining(file.f);
    const int64_t most = left >= 0 ? left / int64_t{sizeof(DPHEAD)} : max_records;
    if (h.nsp < 0 || h.nsp > most || !grid_valid(g)) {
        report_system_error("Error reading DP file header info", EINVAL);
        return 2;
    }
    DPENTRY *dps = nullptr;
    auto *mask = static_cast<int16_t *>(std::calloc(static_cast<size_t>(g.rows * g.cols), sizeof(int16_t)));
    int status = mask == nullptr ? (report_system_error("Error reading dp pattern", ENOMEM), 5)
                                 : read_patterns(file.f, h, g, &dps);
    // The database held before is given up: on success for the new one, on failure for none.
    drop_database();
    s.hdr = h;
    if (status != 0) {
        std::free(mask);
        return status;
    }
    for (int64_t i = 0; i < h.nsp; ++i) mask[cell_of(g, dps[i].head)] = 1;
    s.dps = dps;
    s.gridmask = mask;
    s.bestdp = -99;
    s.empty = false;
    s.seldp = 0;
    return 0;
}

bool database_held() { return !dpsession.empty && dpsession.dps != nullptr; }

// The selected pattern when it is valid and has lines, else null.
const DPENTRY *selected_pattern() {
    const DPSESSION &s = dpsession;
    if (s.hdr.nsp <= 0 || s.seldp < 0 || s.seldp >= s.hdr.nsp || !database_held()) return nullptr;
    const DPENTRY *e = &s.dps[s.seldp];
    return (e->head.nlines > 0 && e->lines != nullptr) ? e : nullptr;
}

float display_radius(float inten, float r) {
    const float g = inten > 0.0f ? 5.0f * std::log10(inten) : 0.0f;
    return (g > 1.5f ? g : 1.5f) * r / 5.0f;
}

void no_indices(KDIFDISK &d) { d.indx[0] = d.indx[1] = d.indx[2] = 0; }

bool builder_refused(const DPLINE *lines, int64_t nl, const KDIFDISK *out, int64_t n,
                     const char *empty_message) {
    if (lines == nullptr || nl <= 0) {
        print_line(empty_message);
        return true;
    }
    if (out == nullptr || n < nl + 1) {
        print_line("Diffraction pattern generation failed", n, " != ", nl + 1);
        return true;
    }
    return false;
}

// Kind and Miller indices of a display entry, copied from its record.
void label(KDIFDISK &d, const DPLINE &l) {
    d.ktype = l.ktype;
    d.indx[0] = l.h;
    d.indx[1] = l.k;
    d.indx[2] = l.l;
}

void direct_beam(KDIFDISK &d, float x0, float y0, float r) {
    d.cx = x0;
    d.cy = y0;
    d.rad = 2.5f * r;
    no_indices(d);
    d.ktype = 0;
}

int build_dp_kdif_list(const DPLINE *lines, int64_t nl, float x0, float y0, float angle,
                       float scale, float r, KDIFDISK *out, int64_t n) {
    if (builder_refused(lines, nl, out, n, "Diffraction pattern empty")) return -1;
    direct_beam(out[0], x0, y0, r);
    const float t = spot_rotation_radians(angle);
    const float c = std::cos(t), s = std::sin(t);
    for (int64_t j = 0; j < nl; ++j) {
        const DPLINE &l = lines[j];
        KDIFDISK &d = out[j + 1];
        label(d, l);
        if (l.ktype != 0) continue;
        const float px = l.px, py = l.py;
        d.cx = (px * c + py * s) * scale + x0;
        d.cy = (py * c - px * s) * scale + y0;
        d.rad = display_radius(l.inten, r);
    }
    return 0;
}

int build_x_kdif_list(const DPLINE *peaks, int64_t np, float x0, float y0, float r, KDIFDISK *out,
                      int64_t n) {
    if (builder_refused(peaks, np, out, n,
                        n <= 0 ? "Diffraction peak list empty" : "Diffraction pattern empty"))
        return -1;
    direct_beam(out[0], x0, y0, r);
    for (int64_t j = 0; j < np; ++j) {
        const DPLINE &p = peaks[j];
        KDIFDISK &d = out[j + 1];
        label(d, p);
        if (p.ktype != 0 && p.ktype != 2) continue;
        d.cx = p.px + x0;
        d.cy = p.py + y0;
        d.rad = display_radius(p.inten, r);
    }
    return 0;
}

}  // namespace

void release_dp_list() {
    DPSESSION &s = dpsession;
    if (s.empty) return;
    if (s.dps == nullptr) {
        print_text("Info: DP list is emppty, nothing to free");
        return;
    }
    drop_database();
}

int64_t dp_grid_rows() { return grid_of(dpsession.hdr).rows; }
int64_t dp_grid_cols() { return grid_of(dpsession.hdr).cols; }
bool dp_database_held() { return database_held(); }

}  // namespace xidex

using namespace xidex;

extern "C" int readDPDB(const char *path, int *rows, int *cols) {
    const int status = path ? read_dpdb_file(path) : 1;
    DPSESSION &s = dpsession;
    const Grid g = grid_of(s.hdr);
    if (rows) *rows = static_cast<int>(g.rows);
    if (cols) *cols = static_cast<int>(g.cols);
    s.angle = s.score = s.reliab = s.corrmax = 0.0f;
    return status;
}

extern "C" long long xidex_memory_extent(const void *p) { return p ? known_extent(p) : -1; }

extern "C" int DPGetMask(short *mask, int n) {
    const DPSESSION &s = dpsession;
    if (s.empty) {
        print_line("Error creating DP mask image: DP list list empty!");
        return 1;
    }
    if (s.gridmask == nullptr) {
        print_line("Failed to retrieve stereo mask");
        return 1;
    }
    const Grid g = grid_of(s.hdr);
    if (mask == nullptr || n != g.rows * g.cols) {
        print_line("Error creating DP mask image: mask array too small!", n);
        return 1;
    }
    std::memcpy(mask, s.gridmask, static_cast<size_t>(n) * sizeof(int16_t));
    return 0;
}

extern "C" short DPListMaskSelect(int x, int y) {
    DPSESSION &s = dpsession;
    if (s.empty) {
        print_line("Diffraction pattern list empty. ");
        return -1;
    }
    const Grid g = grid_of(s.hdr);
    const int64_t ix = static_cast<int64_t>(x + 0.5) + g.b0;
    const int64_t iy = g.b3 - static_cast<int64_t>(y + 0.5);
    for (int32_t i = 0; s.dps != nullptr && i < s.hdr.nsp; ++i) {
        if (s.dps[i].head.ix == ix && s.dps[i].head.iy == iy) {
            s.seldp = i;
            return 0;
        }
    }
    print_line("Diffraction pattern selection failed");
    print_line("Diffraction pattern selection input: ", x, ",", y, ",", g.rows);
    print_line("Diffraction pattern selection out: ", -1);
    return -1;
}

extern "C" int getDPListKDif(KDIFDISK *out, int n) {
    const DPSESSION &s = dpsession;
    if (out == nullptr || n <= 0) {
        print_line("Receiving array dimensions are not valid");
        return -1;
    }
    if (s.hdr.nsp <= 0 || s.seldp < 0 || s.seldp >= s.hdr.nsp || !database_held()) {
        print_line("Current DP selection empty or invalid");
        return -1;
    }
    const DPENTRY &e = s.dps[s.seldp];
    if (e.head.nlines <= 0 || e.lines == nullptr || n != int64_t{e.head.nlines} + 1) {
        print_line("Out put memory is not sufficient");
        return -1;
    }
    return build_dp_kdif_list(e.lines, e.head.nlines, 256.0f, 256.0f, s.angle, 100.0f, 10.0f, out, n);
}

extern "C" int getXKDif(KDIFDISK *out, int n) {
    if (out == nullptr || n <= 0) {
        print_line("Receiving array dimensions are not valid");
        return -1;
    }
    if (xtmpl.data == nullptr) {
        print_line("Template mask data missing");
        return -1;
    }
    if (xpeaks.count <= 0 || n != int64_t{xpeaks.count} + 1) {
        print_line("Out put memory is not sufficient");
        return -1;
    }
    return build_x_kdif_list(xpeaks.peaks, xpeaks.count, xpeaks.xc, xpeaks.yc, edc.sigma, out, n);
}

extern "C" int DPGetCurrentImage(float *img, int rows, int cols) {
    if (!check_image_dims(cols, rows) || img == nullptr) {
        print_line("Failed to obtain current DP database image");
        return 0;
    }
    const DPENTRY *e = selected_pattern();
    if (e == nullptr) {
        print_line("Diffraction pattern selected invalid or empty. ");
        return 0;
    }
    render_dp_image(e->lines, e->head.nlines, cols * 0.5f, rows * 0.5f, img, cols, rows,
                    dpsession.angle, 100.0f, 10.0f, 0);
    return e->head.nlines;
}

extern "C" int DPListPatternImage(float *image, int nrow, int ncol, float cx, float cy, float angle,
                                  float scale, float width, short mode) {
    if (mode != 0 && mode != 1) return 0;
    // The image is memory designated from Python: live memory of the module large enough.
    const int64_t need = int64_t{nrow} * ncol;  // elements; no overflow for two 32-bit sizes
    const int64_t room = image ? known_extent(image) / int64_t{sizeof(float)} : 0;
    if (image == nullptr || nrow <= 0 || ncol <= 0 || room < need) {
        print_line("output memory too small for image", "existing dimension: ", room > 0 ? room : 0,
                   "Input dimension: ", need > 0 ? need : 0);
        return 0;
    }
    if (mode == 0) {
        const DPENTRY *e = selected_pattern();
        if (e == nullptr) {
            print_line("Diffraction pattern selected invalid or empty. ");
            return 0;
        }
        render_dp_image(e->lines, e->head.nlines, cx, cy, image, ncol, nrow, angle, scale, width, 0);
        return e->head.nlines;
    }
    if (xpeaks.empty) {
        print_line("Experimental diffraction peak list empty. ");
        return 0;
    }
    render_dp_image(xpeaks.peaks, xpeaks.count, cx, cy, image, ncol, nrow, 0.0f, 1.0f, width, 0);
    return 0;
}
