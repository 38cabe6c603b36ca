// Readers of a kinematic pattern, the labelled dump of the component, and its releases.
#include <algorithm>
#include <cstdint>
#include <string>

#include "crystal/crystal_state.h"
#include "crystal/util.h"
#include "kinematic/dif.h"

namespace kyros::dif {

// Each returns the number of records in its output list, as the count_ call reports it.
int32_t getknum() { return count_klines(); }
int32_t gethnum() { return count_hlines(); }
int32_t getdnum() { return count_disks(); }

// ierr is cleared first, so it ends nonzero only when fetch_kline sets it; the failure is also
// written out with the index asked for.
void get_kline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
               int32_t* ierr) {
    *ierr = 0;
    fetch_kline(ith, x1, y1, x2, y2, inten, ierr);
    if (*ierr != 0) FreeLine() << "ERROR: RETRIEVING KIKUCHI LINE#:" << ith;
}

// Unlike get_kline, a failed fetch is reported only through ierr.
void get_hline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
               int32_t* ierr) {
    *ierr = 0;
    fetch_hline(ith, x1, y1, x2, y2, inten, ierr);
}

void get_disk(int32_t ith, float* x1, float* y1, float* r, int32_t* i1, int32_t* i2, int32_t* i3,
              int32_t* ierr) {
    *ierr = 0;
    fetch_disk(ith, x1, y1, r, i1, i2, i3, ierr);
}

namespace {

// Rows of a line list into a column-major n x 5 array.
void copy_lines(const FArray<line_rec>& list, float* arr, int32_t n) {
    // Element (i, j) goes to arr[(i - 1) + n j]: with n = 3, the y1 of row 2 lands at index 1 + 3
    // = 4. The level is stored as a float.
    const int64_t rows = n;
    for (int64_t i = 1; i <= rows; ++i) {
        const line_rec& r = list(i);
        const float row[5] = {r.x1, r.y1, r.x2, r.y2, static_cast<float>(r.level)};
        for (int64_t j = 0; j < 5; ++j) arr[(i - 1) + rows * j] = row[j];
    }
}

// False, after saying so, when an n x m array is not the rows x cols that the list `what` needs.
bool shape_fits(const char* who, const char* what, int32_t n, int32_t m, int32_t rows, int32_t cols) {
    // n must be positive, so an empty list always fails the check and prints its shape.
    if (n > 0 && n == rows && m == cols) return true;
    FreeLine() << std::string(who) + ": the array is " + std::to_string(n) + " x " + std::to_string(m) + ", the " + what +
                      " needs " + std::to_string(rows) + " x " + std::to_string(cols);
    return false;
}

}  // namespace

// ierr stays -1 on every failure path and turns 0 only after the copy.
void get_klines(float* karr, int32_t n, int32_t m, int32_t* ierr) {
    *ierr = -1;
    if (!kline_list.allocated()) {
        FreeLine() << "ERROR: RETRIEVING KIKUCHI LINE#:";
        return;
    }
    if (!shape_fits("get_klines", "Kikuchi list", n, m, nkline, 5)) return;
    copy_lines(kline_list, karr, n);
    *ierr = 0;
}

void get_hlines(float* harr, int32_t n, int32_t m, int32_t* ierr) {
    *ierr = -1;
    if (!hline_list.allocated()) {
        FreeLine() << "ERROR: RETRIEVING H LINE#:";
        return;
    }
    // This is the same shape test as shape_fits, done inline with its own message.
    if (n <= 0 || n != nhline || m != 5) {
        FreeLine() << "no hlines in fortran" << n << m << nhline;
        return;
    }
    copy_lines(hline_list, harr, n);
    *ierr = 0;
}

void get_disks(float* darr, int32_t n, int32_t m, int32_t* ierr) {
    *ierr = -1;
    if (!disk_list.allocated()) {
        FreeLine() << "ERROR: NO DISKS CREATED";
        return;
    }
    // Disk records are read through fetch_disk one at a time, unlike the line lists, which are
    // copied straight from their records.
    if (!shape_fits("get_disks", "disk list", n, m, ndisk, 6)) return;
    const int64_t rows = n;
    for (int32_t i = 1; i <= n; ++i) {
        float x = 0.0f, y = 0.0f, r = 0.0f;
        int32_t h = 0, k = 0, l = 0, status = 0;
        fetch_disk(i, &x, &y, &r, &h, &k, &l, &status);
        // A failed fetch returns its status, with the earlier rows already written.
        if (status != 0) {
            *ierr = status;
            return;
        }
        const float row[6] = {x, y, r, static_cast<float>(h), static_cast<float>(k),
                              static_cast<float>(l)};
        for (int64_t j = 0; j < 6; ++j) darr[(i - 1) + rows * j] = row[j];
    }
    *ierr = 0;
}

// These are xc and yc as diffract set them from xdef, ydef and cl.
void get_shifts(double* sx, double* sy) {
    *sx = static_cast<double>(xc);
    *sy = static_cast<double>(yc);
}

void get_nbeams(int32_t* beam_num) { *beam_num = work.nhkl(); }

// This frees the same lists that a full diffract run frees before it starts.
void diff_delete() { free_output_lists(); }

void diff_internaldelete(int32_t iflag) { free_diff_arrays(iflag); }

// iflag 2 prints only GList and ZNLIST before the parameters, 1 adds HKL, and any other value also
// adds AMP2, the level lists and the window.
void diff_printall(int32_t iflag) {
    FreeLine() << "GList: " << work.nglist();
    print_imatrix(work.GList.data(), 3, work.nglist());
    FreeLine() << "ZNLIST: " << work.nznlist();
    print_imatrix(work.ZNLIST.data(), 3, work.nznlist());
    if (iflag != 2) {
        FreeLine() << "HKL: " << work.nhkl();
        print_imatrix(work.HKL.data(), 3, work.nhkl());
        if (iflag != 1) {
            FreeLine() << "AMP2: ";
            // At most AMP2.size() values are printed, since AMP2 can be shorter than the beam
            // list.
            print_vector4(work.AMP2.data(), std::min<int64_t>(work.nhkl(), work.AMP2.size()));
            FreeLine() << "DLIST: " << work.ndlist();
            print_imatrix2(work.DLIST.data(), 2, work.ndlist());
            FreeLine() << "KLIST: " << work.nklist();
            print_imatrix2(work.KLIST.data(), 2, work.nklist());
            FreeLine() << "HLIST: " << work.nhlist();
            // HLIST is printed only when it has entries.
            if (work.nhlist() != 0) print_imatrix2(work.HLIST.data(), 2, work.nhlist());
            FreeLine() << "xmn,xmx,ymn,ymx,xc,yc:" << xmn << xmx << ymn << ymx << xc << yc;
        }
    }
    FreeLine() << "-----Derived crystal parameters----";
    FreeLine() << "dkv" << crystal::scale.dkv;
    FreeLine() << "ratio: " << crystal::scale.ratio[0] << crystal::scale.ratio[1] << crystal::scale.ratio[2]
               << crystal::scale.ratio[3];
    FreeLine() << "-----Control parameters----";
    FreeLine() << "start zone:" << startzn[0] << startzn[1] << startzn[2];
    FreeLine() << "gctl,zonctl,intctl:" << gctl << zonctl << intctl;
    FreeLine() << "cl,kv,disks,mode:" << cl << kv << disks << mode;
    FreeLine() << "tiltx,tilty,fi,xdef,ydef:" << tiltx << tilty << fi << xdef << ydef;
    FreeLine() << "gmax,bmin,sgmax,zone0:" << gmax << bmin << sgmax << zone0[0] << zone0[1]
               << zone0[2];
    // Each flag text is printed with a fixed width of 4, since these texts carry no terminating
    // zero.
    FreeLine().text("indexw,center,lindex:", 21).text(indexw, 4).text(center, 4).text(lindex, 4);
    FreeLine() << "----Intermediate calculation variables----";
    FreeLine() << "bigk,wavel,bigkz,intz0:" << bigk << wavel << bigkz << intz0;
    FreeLine() << "tilt,zone,tiltkt:" << tilt[0] << tilt[1] << tilt[2] << zone[0] << zone[1]
               << zone[2] << tiltkt[0] << tiltkt[1] << tiltkt[2];
    FreeLine() << "u0,glen,scaler:" << u0 << glen << scaler;
    // The four 3 x 3 matrices are printed from their raw storage a.
    for (const auto& [label, m] : {std::pair<const char*, const double*>{"a:", a.a}, {"at:", at.a},
                                   {"amt:", amt.a}, {"bmt:", bmt.a}}) {
        FreeLine() << label;
        print_matrix8(m, 3, 3);
    }
}

}  // namespace kyros::dif
