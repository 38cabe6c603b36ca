// Column-major arrays with 1-based indices, the storage of the engine's module-level state.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyros {

// An allocatable array of rank 1 or 2.  Indices start at 1, the first index varies fastest.
// allocate() drops the old contents and zero-fills the new storage; release() frees it.
template <class T>
class FArray {
public:
    bool allocated() const { return allocated_; }
    int64_t extent(int dim) const { return dim == 1 ? n1_ : n2_; }
    int64_t size() const { return static_cast<int64_t>(v_.size()); }
    T* data() { return v_.data(); }
    const T* data() const { return v_.data(); }

    void allocate(int64_t n1, int64_t n2 = 1) {
        release();
        n1_ = n1 > 0 ? n1 : 0;
        n2_ = n2 > 0 ? n2 : 0;
        v_.assign(static_cast<size_t>(n1_ * n2_), T{});
        allocated_ = true;
    }
    void release() {
        std::vector<T>().swap(v_);
        n1_ = n2_ = 0;
        allocated_ = false;
    }

    T& operator()(int64_t i) {
        assert(i >= 1 && i <= size());
        return v_[static_cast<size_t>(i - 1)];
    }
    const T& operator()(int64_t i) const {
        assert(i >= 1 && i <= size());
        return v_[static_cast<size_t>(i - 1)];
    }
    T& operator()(int64_t i, int64_t j) {
        assert(i >= 1 && i <= n1_ && j >= 1 && j <= n2_);
        return v_[static_cast<size_t>((i - 1) + n1_ * (j - 1))];
    }
    const T& operator()(int64_t i, int64_t j) const {
        assert(i >= 1 && i <= n1_ && j >= 1 && j <= n2_);
        return v_[static_cast<size_t>((i - 1) + n1_ * (j - 1))];
    }
    // Pointer to column j (1-based), for routines that take a vector of the first dimension.
    T* column(int64_t j) { return &(*this)(1, j); }
    const T* column(int64_t j) const { return &(*this)(1, j); }

private:
    std::vector<T> v_;
    int64_t n1_ = 0, n2_ = 0;
    bool allocated_ = false;
};

// 3 x 3 double-precision matrix, column-major, 1-based: the metric tensors and orientation matrices.
struct Mat3 {
    double a[9];
    double& operator()(int i, int j) { return a[(i - 1) + 3 * (j - 1)]; }
    double operator()(int i, int j) const { return a[(i - 1) + 3 * (j - 1)]; }
};
static_assert(sizeof(Mat3) == 9 * sizeof(double));

// A fixed-length text field, blank-padded, not zero-terminated.
template <int L>
struct FText {
    char c[L];
};

}  // namespace kyros
