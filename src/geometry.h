// The shape of one sweep, built once from the run's sizes: the grid, the
// region its blocks cover and the block extents, and the one walk over those
// blocks that the kernel, the first-touch initialiser and every tool share.
#pragma once

#include "vantor.h"

#include <algorithm>
#include <cstddef>

// Points of an axis outside its interior: HALF_LENGTH on each side.
constexpr int INTERIOR_MARGIN = 2 * HALF_LENGTH;
// The benchmark's blocks when the command line names none: the whole x
// interior, one row, 124 planes.
constexpr int DEFAULT_N2_TBLOCK = 1;
constexpr int DEFAULT_N3_TBLOCK = 124;
// Untimed steps before the clock starts.
constexpr int WARMUP_STEPS = 2;

// Points [x0, x1) x [y0, y1) x [z0, z1); empty when any range is.
struct Box {
    int x0, x1;
    int y0, y1;
    int z0, z1;
};

struct Geometry {
    int n1;                  // points along x (contiguous): the row stride
    int n2;                  // points along y
    int n3;                  // points along z
    std::ptrdiff_t dimn1n2;  // points of one plane: the plane stride
    Box region;              // the points the blocks cover; blocks start at its corner
    int n1_Tblock;           // block extent along x, at least 1
    int n2_Tblock;           // block extent along y, at least 1
    int n3_Tblock;           // block extent along z, at least 1
};

// Blocks per axis, z outermost as the block loops run.
struct BlockCounts {
    long long z, y, x;
};

inline bool empty(const Box& b)
{
    return b.x1 <= b.x0 || b.y1 <= b.y0 || b.z1 <= b.z0;
}

// [8, n - 8) on every axis; empty when an axis has 16 points or fewer.
inline Box interior(int n1, int n2, int n3)
{
    return Box{HALF_LENGTH,      n1 - HALF_LENGTH, HALF_LENGTH,
               n2 - HALF_LENGTH, HALF_LENGTH,      n3 - HALF_LENGTH};
}

// The sweep of the grid's interior in blocks of the given extents.
inline Geometry make_geometry(int n1, int n2, int n3, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    return Geometry{
        n1,        n2,        n3,       static_cast<std::ptrdiff_t>(n1) * n2, interior(n1, n2, n3),
        n1_Tblock, n2_Tblock, n3_Tblock};
}

// Origins from, from + T, ... below to. Counted, not stepped to: a loop
// stepping by T overflows the runtime's trip count for T near INT_MAX.
inline long long blocks_along(int from, int to, int T)
{
    return to > from ? (static_cast<long long>(to) - from - 1) / T + 1 : 0;
}

inline BlockCounts block_counts(const Geometry& g)
{
    const Box& r = g.region;
    if (empty(r)) return BlockCounts{0, 0, 0};
    return BlockCounts{blocks_along(r.z0, r.z1, g.n3_Tblock), blocks_along(r.y0, r.y1, g.n2_Tblock),
                       blocks_along(r.x0, r.x1, g.n1_Tblock)};
}

inline long long block_count(const Geometry& g)
{
    const BlockCounts n = block_counts(g);
    return n.z * n.y * n.x;
}

// The block at origin (bx, by, bz), cut at the region's end. In this form
// no intermediate passes the end, so any extent up to INT_MAX is safe.
inline Box block_box(const Geometry& g, int bx, int by, int bz)
{
    const Box& r = g.region;
    return Box{bx, bx + std::min(g.n1_Tblock, r.x1 - bx), by, by + std::min(g.n2_Tblock, r.y1 - by),
               bz, bz + std::min(g.n3_Tblock, r.z1 - bz)};
}

// Origin of block (kz, ky, kx) along one axis.
inline int block_origin(int from, long long k, int T)
{
    return static_cast<int>(from + k * T);
}

// Block k of the collapsed z-y-x order, k in [0, block_count(g)).
inline Box block_box(const Geometry& g, long long k)
{
    const BlockCounts n = block_counts(g);
    const Box& r = g.region;
    return block_box(g, block_origin(r.x0, k % n.x, g.n1_Tblock),
                     block_origin(r.y0, k / n.x % n.y, g.n2_Tblock),
                     block_origin(r.z0, k / (n.x * n.y), g.n3_Tblock));
}

// Every block of the region, shared out among the calling team by one
// collapsed worksharing loop under the run-time schedule, body(box) called
// for each; called by every thread of the team, it ends with the loop's
// barrier. With tasks, each block is one tied task, which cuts its block
// itself; the barrier waits for every task, so body and g, shared with the
// tasks, outlive them. Without, the thread given the block runs it.
template <bool tasks, class Body>
void walk_blocks(const Geometry& g, const Body& body)
{
    const BlockCounts n = block_counts(g);
    const Box& r = g.region;
#pragma omp for collapse(3) schedule(runtime)
    for (long long kz = 0; kz < n.z; kz++)
        for (long long ky = 0; ky < n.y; ky++)
            for (long long kx = 0; kx < n.x; kx++) {
                const int bz = block_origin(r.z0, kz, g.n3_Tblock);
                const int by = block_origin(r.y0, ky, g.n2_Tblock);
                const int bx = block_origin(r.x0, kx, g.n1_Tblock);
                if constexpr (tasks) {
#pragma omp task firstprivate(bz, by, bx) shared(g, body)
                    body(block_box(g, bx, by, bz));
                } else {
                    body(block_box(g, bx, by, bz));
                }
            }
}

// One task per block: the kernel's sweep.
template <class Body>
void sweep_blocks(const Geometry& g, const Body& body)
{
    walk_blocks<true>(g, body);
}

// The blocks without tasks: the first-touch initialiser's walk.
template <class Body>
void for_each_block(const Geometry& g, const Body& body)
{
    walk_blocks<false>(g, body);
}
