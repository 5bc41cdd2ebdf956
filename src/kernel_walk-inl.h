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
#include "kernel.h"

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

// One segment of the walk: `columns` side by side, marched along z together.
struct ColumnStep {
    std::ptrdiff_t at;     // offset of its first point in the field
    int nz;                // planes it is marched over
    int columns;           // columns side by side, 1 to MAX_SEGMENT_COLUMNS
    bool first_row;        // in its chunk's first row: no row of it is in cache yet
    bool fresh;            // the segment after it is a first_row one
    std::ptrdiff_t ahead;  // offset from this segment to the next; 0 after the block's last
    int next_columns;      // columns of the next segment; 0 after the block's last
};

// The width of the segment that starts at column `first` of a row of
// `columns`: as few segments as hold `limit` columns each, as equal as they
// can be, the wider first (15 columns in fives are 5, 5, 5; 16 are 4, 4, 4,
// 4; 31 are 5, 5, 5, 4, 4, 4, 4).
HWY_INLINE int segment_width(int columns, int limit, int first)
{
    const int segments = (columns + limit - 1) / limit;
    const int narrow = columns / segments, wide = columns % segments;  // wide: narrow + 1
    return first < wide * (narrow + 1) ? narrow + 1 : narrow;
}

// The columns a segment may hold on this target. Rows a multiple of 1 KiB
// put all of a column's 17 rows in four of L1's 64 sets; marching columns
// side by side spreads what each step brings in over the sets of all of
// them (Zen 3, 256 x 300 x 300, blocks 256 x 16 x 48: 1.16x on one thread,
// 1.15x at 9). Other rows lose by it (272 points: 0.87x), as do blocks one
// row tall, which share no rows; so does AVX-512, whose z-window lives in
// registers, one column's worth.
HWY_INLINE int segment_limit(const Geometry& g, const Box& b)
{
#if HWY_TARGET == HWY_AVX2
    if (const int forced = segment_columns()) return forced;
    return b.y1 - b.y0 > 1 && g.n1 % 256 == 0 ? MAX_SEGMENT_COLUMNS : 1;
#else
    (void)g, (void)b;
    return 1;
#endif
}

// Within a chunk the rows go y-first, so the rows a column needs were
// brought in by the row before and are still in L2; a block marched whole
// along z would find them a whole row-march ago, in L3. whole is the points
// of each line in whole columns, cut into segments of at most `limit`
// columns; march(step) visits one segment.
template <class March>
HWY_INLINE void walk_columns(const Geometry& g, const Box& b, int whole, int chunk, int limit,
                             const March& march)
{
    const std::ptrdiff_t row = g.n1, plane = g.dimn1n2;
    const int columns = whole / COLUMN_POINTS;
    for (int z0 = b.z0; z0 < b.z1;) {
        const int nz = std::min(chunk, b.z1 - z0);
        const bool last = nz == b.z1 - z0;
        for (int iy = b.y0; iy < b.y1; iy++)
            for (int col = 0; col < columns;) {
                const int n = segment_width(columns, limit, col);
                const int ix = col * COLUMN_POINTS;
                // The next segment: n columns on, the start of the next row, or
                // the next chunk's first; none after the block's last, so that
                // no address leaves the field. Only a chunk's first row is fresh.
                ColumnStep s{z0 * plane + iy * row + b.x0 + ix, nz, n, iy == b.y0, iy == b.y0,
                             std::ptrdiff_t{n} * COLUMN_POINTS, 0};
                if (col + n < columns) {
                    s.next_columns = segment_width(columns, limit, col + n);
                } else {
                    s.fresh = iy + 1 == b.y1 && !last;
                    s.ahead = iy + 1 < b.y1 ? row - ix
                              : last        ? 0
                                            : nz * plane - (iy - b.y0) * row - ix;
                    s.next_columns = s.ahead != 0 ? segment_width(columns, limit, 0) : 0;
                }
                march(s);
                col += n;
            }
        z0 += nz;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace vantor_kernel
HWY_AFTER_NAMESPACE();

#endif  // VANTOR_KERNEL_WALK_INL_H_
