// The pattern database held by the indexing module: its reader, grid mask, queries and release.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <new>
#include <vector>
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

bool grid_valid(const Grid &g) {
    return g.rows >= 1 && g.cols >= 1 && g.rows <= max_grid_side && g.cols <= max_grid_side &&
           g.rows * g.cols <= max_grid_cells;
}


struct File {
    std::FILE *f;
    explicit File(std::FILE *file) : f(file) {}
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

// The status readDPDB returns: 0, or the code of the read failure.
enum class DpdbRead : int {
    ok = 0,
    open_failed = 1,
    header_failed = 2,
    pattern_header_failed = 4,
    pattern_failed = 5,
};

// A read failure: its status and the report printed on standard error with the system's
// description of the error.
struct DpdbFailure {
    DpdbRead status;
    const char *report;
};
constexpr DpdbFailure header_unreadable{DpdbRead::header_failed,
                                        "Error reading DP file header info"};
constexpr DpdbFailure pattern_header_unreadable{DpdbRead::pattern_header_failed,
                                                "Error reading dphead"};
constexpr DpdbFailure pattern_unreadable{DpdbRead::pattern_failed, "Error reading dp pattern"};
constexpr DpdbFailure line_unreadable{DpdbRead::pattern_failed, "Error DP line"};

DpdbRead failed(const DpdbFailure &f, int err) {
    report_system_error(f.report, err);
    return f.status;
}

// Spot positions are finite and lengths finite and not negative, or the pattern is not
// indexable.
bool lines_usable(const std::vector<DPLINE> &lines) {
    for (const DPLINE &l : lines)
        if (!(l.gdist >= 0.0f) || !std::isfinite(l.gdist) || !std::isfinite(l.px) ||
            !std::isfinite(l.py))
            return false;
    return true;
}

// The beam direction, the answer an indexing reports, is one: finite, not zero, and of a length
// whose square is a normal single-precision number, so that it normalises without overflow or
// underflow.
bool direction_usable(const float (&d)[3]) {
    const float length2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    return std::isnormal(length2);
}

// Reads one pattern (header and lines) at the current position into e.
DpdbRead read_pattern(std::FILE *f, const Grid &g, DPENTRY &e) {
    if (std::fread(&e.head, sizeof(DPHEAD), 1, f) != 1)
        return failed(pattern_header_unreadable, errno);
    const int64_t n = e.head.nlines;
    if (n < 0 || g.cell(e.head) < 0)  // a count or mesh position the grid cannot hold
        return failed(pattern_header_unreadable, EINVAL);
    const int64_t left = remaining(f);
    if (n > (left >= 0 ? left / int64_t{sizeof(DPLINE)} : max_records))
        return failed(pattern_unreadable, left >= 0 ? EINVAL : ENOMEM);
    e.lines.resize(static_cast<size_t>(n));
    if (std::fread(e.lines.data(), sizeof(DPLINE), e.lines.size(), f) != e.lines.size())
        return failed(line_unreadable, errno);
    if (!lines_usable(e.lines)) return failed(line_unreadable, EINVAL);
    if (!direction_usable(e.head.beamdir)) return failed(pattern_unreadable, EINVAL);
    for (DPLINE &l : e.lines) l.ktype = 0;
    return DpdbRead::ok;
}

// Reads the nsp patterns that the header declares, up to the first one the file does not hold.
DpdbRead read_patterns(std::FILE *f, const DPDBHEADER &h, const Grid &g,
                       std::vector<DPENTRY> &dps) {
    const int64_t left = remaining(f);
    const int64_t most = left >= 0 ? left / int64_t{sizeof(DPHEAD)} : max_records;
    try {
        dps.reserve(static_cast<size_t>(std::min<int64_t>(h.nsp, most)));
        for (int64_t i = 0; i < h.nsp; ++i) {
            if (left < 0 && i == max_records) return failed(pattern_header_unreadable, EFBIG);
            DPENTRY &e = dps.emplace_back();
            if (const DpdbRead r = read_pattern(f, g, e); r != DpdbRead::ok) return r;
        }
    } catch (const std::bad_alloc &) {
        return failed(pattern_unreadable, ENOMEM);
    }
    return DpdbRead::ok;
}

// Drops the database held without a word and marks the session empty.
void drop_database() {
    DPSESSION &s = dpsession;
    s.dps = {};
    s.gridmask = {};
    s.patterns_held = false;
    s.empty = true;
}

DpdbRead read_dpdb_file(const char *path) {
    DPSESSION &s = dpsession;
    errno = 0;
    File file(std::fopen(path, "rb"));
    if (file.f == nullptr) {
        print_line("Error: reading binary data  ", path, ":", errno);
        return DpdbRead::open_failed;
    }
    DPDBHEADER h;
    if (std::fread(&h, sizeof h, 1, file.f) != 1) return failed(header_unreadable, errno);
    // The grid must be one the module can hold; the patterns are read up to the first missing.
    const Grid g = grid_of(h);
    if (h.nsp < 0 || !grid_valid(g)) return failed(header_unreadable, EINVAL);
    std::vector<DPENTRY> dps;
    std::vector<int16_t> mask;
    DpdbRead status = read_patterns(file.f, h, g, dps);
    if (status == DpdbRead::ok) {
        try {
            mask.assign(static_cast<size_t>(g.rows * g.cols), 0);
        } catch (const std::bad_alloc &) {
            status = failed(pattern_unreadable, ENOMEM);
        }
    }
    // The database held before is given up: on success for the new one, on failure for none.
    drop_database();
    s.hdr = h;
    if (status != DpdbRead::ok) return status;
    for (const DPENTRY &e : dps) mask[static_cast<size_t>(g.cell(e.head))] = 1;
    s.dps = std::move(dps);
    s.gridmask = std::move(mask);
    s.patterns_held = true;
    s.bestdp = -99;
    s.empty = false;
    s.seldp = 0;
    return DpdbRead::ok;
}

bool database_held() { return !dpsession.empty && dpsession.patterns_held; }

// The selected pattern when the selection is valid, else null.
const DPENTRY *selection() {
    const DPSESSION &s = dpsession;
    if (s.hdr.nsp <= 0 || s.seldp < 0 || s.seldp >= s.hdr.nsp || !database_held()) return nullptr;
    return &s.dps[static_cast<size_t>(s.seldp)];
}

// The selected pattern when it is valid and has lines, else null.
const DPENTRY *selected_pattern() {
    const DPENTRY *e = selection();
    return (e != nullptr && !e->lines.empty()) ? e : nullptr;
}

// Why a display list of n records is refused (the message printed), or null when it is taken:
// the selected database pattern, or the experimental peaks.
const char *dp_kdif_refusal(int64_t n) {
    if (n <= 0) return "Receiving array dimensions are not valid";
    const DPENTRY *e = selection();
    if (e == nullptr) return "Current DP selection empty or invalid";
    if (e->lines.empty() || n != int64_t{e->head.nlines} + 1)
        return "Out put memory is not sufficient";
    return nullptr;
}

const char *x_kdif_refusal(int64_t n) {
    if (n <= 0) return "Receiving array dimensions are not valid";
    if (xtmpl.data == nullptr) return "Template mask data missing";
    if (xpeaks.count <= 0 || n != int64_t{xpeaks.count} + 1)
        return "Out put memory is not sufficient";
    return nullptr;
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
    if (!s.patterns_held) {
        print_text("Info: DP list is emppty, nothing to free");
        return;
    }
    drop_database();
}

Grid grid_of(const DPDBHEADER &h) {
    const int64_t b0 = h.bound[0], b1 = h.bound[1], b2 = h.bound[2], b3 = h.bound[3];
    return Grid{b0, b3, b3 - b2 + 1, b1 - b0 + 1};
}

int64_t Grid::cell(const DPHEAD &p) const {
    const int64_t r = b3 - p.iy, c = int64_t{p.ix} - b0;
    return (r < 0 || r >= rows || c < 0 || c >= cols) ? -1 : r * cols + c;
}
bool dp_database_held() { return database_held(); }

}  // namespace xidex

using namespace xidex;

extern "C" int readDPDB(const char *path, int *rows, int *cols) {
    const auto status = static_cast<int>(path ? read_dpdb_file(path) : DpdbRead::open_failed);
    DPSESSION &s = dpsession;
    const Grid g = grid_of(s.hdr);
    if (rows) *rows = static_cast<int>(g.rows);
    if (cols) *cols = static_cast<int>(g.cols);
    s.angle = s.score = s.reliab = s.corrmax = 0.0f;
    return status;
}


extern "C" int DPGetMask(short *mask, int n) {
    const DPSESSION &s = dpsession;
    if (s.empty) {
        print_line("Error creating DP mask image: DP list list empty!");
        return 1;
    }
    if (s.gridmask.empty()) {
        print_line("Failed to retrieve stereo mask");
        return 1;
    }
    const Grid g = grid_of(s.hdr);
    if (mask == nullptr || n != g.rows * g.cols) {
        print_line("Error creating DP mask image: mask array too small!", n);
        return 1;
    }
    std::memcpy(mask, s.gridmask.data(), static_cast<size_t>(n) * sizeof(int16_t));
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
    for (size_t i = 0; i < s.dps.size(); ++i) {
        if (s.dps[i].head.ix == ix && s.dps[i].head.iy == iy) {
            s.seldp = static_cast<int32_t>(i);
            return 0;
        }
    }
    print_line("Diffraction pattern selection failed");
    print_line("Diffraction pattern selection input: ", x, ",", y, ",", g.rows);
    print_line("Diffraction pattern selection out: ", -1);
    return -1;
}

// The wrapper asks before it makes a list: a refused one costs nothing.
extern "C" int getDPListKDif_accepts(int n) { return dp_kdif_refusal(n) == nullptr; }
extern "C" int getXKDif_accepts(int n) { return x_kdif_refusal(n) == nullptr; }

extern "C" int getDPListKDif(KDIFDISK *out, int n) {
    const char *why = dp_kdif_refusal(n);
    if (why == nullptr && out == nullptr) why = "Receiving array dimensions are not valid";
    if (why != nullptr) {
        print_line(why);
        return -1;
    }
    const DPENTRY &e = *selection();
    return build_dp_kdif_list(e.lines.data(), e.head.nlines, 256.0f, 256.0f, dpsession.angle,
                              100.0f, 10.0f, out, n);
}

extern "C" int getXKDif(KDIFDISK *out, int n) {
    const char *why = x_kdif_refusal(n);
    if (why == nullptr && out == nullptr) why = "Receiving array dimensions are not valid";
    if (why != nullptr) {
        print_line(why);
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
    render_dp_image(e->lines.data(), e->head.nlines, cols * 0.5f, rows * 0.5f, img, cols, rows,
                    dpsession.angle, 100.0f, 10.0f, 0);
    return e->head.nlines;
}

extern "C" int DPListPatternImage(float *image, int nrow, int ncol, float cx, float cy, float angle,
                                  float scale, float width, short mode) {
    if (mode != 0 && mode != 1) return 0;
    // The image is memory designated from Python: memory of the module must be live and large
    // enough; memory the module never made is the caller's, of the size the caller gives.
    const int64_t need = int64_t{nrow} * ncol;  // elements; no overflow for two 32-bit sizes
    const Memory m = image ? memory_at(image) : Memory{Memory::gone, 0};
    const int64_t room = m.room / int64_t{sizeof(float)};
    const bool fits = m.kind == Memory::foreign ||
                      (m.kind == Memory::live && nrow > 0 && ncol > 0 && room >= need);
    if (!fits) {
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
        render_dp_image(e->lines.data(), e->head.nlines, cx, cy, image, ncol, nrow, angle, scale,
                        width, 0);
        return e->head.nlines;
    }
    if (xpeaks.empty) {
        print_line(peak_list_empty_text);
        return 0;
    }
    render_dp_image(xpeaks.peaks, xpeaks.count, cx, cy, image, ncol, nrow, 0.0f, 1.0f, width, 0);
    return 0;
}
