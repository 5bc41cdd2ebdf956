// The order in which the column-marching targets visit one block, shared
// with the traversal benchmark (bench/pattern.cpp) so that the two cannot
// drift apart: z-chunks of `chunk` planes, the rows of a chunk y-first, the
// 16-point columns of a row along x, each marched along z over the chunk.
#if defined(VANTOR_KERNEL_WALK_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VANTOR_KERNEL_WALK_INL_H_
#undef VANTOR_KERNEL_WALK_INL_H_
#else
#define VANTOR_KERNEL_WALK_INL_H_
#endif

#include <hwy/highway.h>

#include "geometry.h"

#include <algorithm>
#include <cstddef>

// The body a per-target walk runs for each column: compiled for the target
// and inlined into the walk. Called instead, the march gets registers of its
// own and spills (AVX2, one thread: 8 % slower).
#ifndef VANTOR_COLUMN_BODY
#define VANTOR_COLUMN_BODY HWY_ATTR __attribute__((always_inline))
#endif

HWY_BEFORE_NAMESPACE();
namespace vantor_kernel {
namespace HWY_NAMESPACE {

// Points of one marched column.
constexpr int COLUMN_POINTS = 16;

// One column of the walk.
struct ColumnStep {
    std::ptrdiff_t at;     // offset of its first point in the field
    int nz;                // planes it is marched over
    bool first_row;        // in its chunk's first row: no row of it is in cache yet
    bool fresh;            // the column after it is a first_row one
    std::ptrdiff_t ahead;  // offset from this column to the next; 0 after the block's last
};

// Within a chunk the rows go y-first, so the rows a column needs were
// brought in by the row before and are still in L2; a block marched whole
// along z would find them a whole row-march ago, in L3. whole is the points
// of each line in whole columns; march(step) visits one column.
template <class March>
HWY_INLINE void walk_columns(const Geometry& g, const Box& b, int whole, int chunk,
                             const March& march)
{
    const std::ptrdiff_t row = g.n1, plane = g.dimn1n2;
    for (int z0 = b.z0; z0 < b.z1;) {
        const int nz = std::min(chunk, b.z1 - z0);
        const bool last = nz == b.z1 - z0;
        for (int iy = b.y0; iy < b.y1; iy++)
            for (int ix = 0; ix < whole; ix += COLUMN_POINTS) {
                // The next column: 16 points on, the start of the next row, or
                // the next chunk's first; none after the block's last, so that
                // no address leaves the field. Only a chunk's first row is fresh.
                ColumnStep s{z0 * plane + iy * row + b.x0 + ix, nz, iy == b.y0, iy == b.y0,
                             COLUMN_POINTS};
                if (ix + COLUMN_POINTS >= whole) {
                    s.fresh = iy + 1 == b.y1 && !last;
                    s.ahead = iy + 1 < b.y1 ? row - ix
                              : last        ? 0
                                            : nz * plane - (iy - b.y0) * row - ix;
                }
                march(s);
            }
        z0 += nz;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace vantor_kernel
HWY_AFTER_NAMESPACE();

#endif  // VANTOR_KERNEL_WALK_INL_H_
