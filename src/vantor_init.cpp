// Coefficient table and initial state of the three fields.
#include "geometry.h"
#include "vantor.h"

#include <algorithm>
#include <cstring>

// Copies the unit-spacing weights and divides them by the squared grid spacing. The centre weight
// is tripled because the centre point belongs to the second derivative along each of the three
// axes: coeff[0] is about -3 * 3.05484 / 2500 = -0.0036658, and coeff[1] about 1.77778 / 2500 =
// 0.00071111.
void build_coefficients(float coeff[HALF_LENGTH + 1])
{
    // Centred weights of the order-16 second derivative at unit spacing,
    // rounded to nearest: w_k = 2 (-1)^(k+1) (8!)^2 / (k^2 (8-k)! (8+k)!),
    // w_0 = -2 (w_1 + ... + w_8).
    static const float weights[HALF_LENGTH + 1] = {
        -3.05484410430839002268f,  // -1077749/352800
        1.77777777777777777778f,   // 16/9
        -0.31111111111111111111f,  // -14/45
        0.07542087542087542088f,   // 112/1485
        -0.01767676767676767677f,  // -7/396
        0.00348096348096348096f,   // 112/32175
        -0.00051800051800051800f,  // -2/3861
        0.00005074290788576505f,   // 16/315315
        -0.00000242812742812743f,  // -1/411840
    };
    std::copy(weights, weights + HALF_LENGTH + 1, coeff);
    const float dxyz2 = DXYZ * DXYZ;  // 2500, exact
#ifdef MODEL_CPU
    // Multiplying by a rounded reciprocal can differ in the last bit from the division in the
    // other branch, so the two configurations need not hold identical tables.
    const float inv = 1.0f / dxyz2;
    const float inv3 = 3.0f * inv;
    coeff[0] = coeff[0] * inv3;
    for (int k = 1; k <= HALF_LENGTH; k++) coeff[k] = coeff[k] * inv;
#else
    // 3.0 is single precision: the product is rounded before the quotient.
    coeff[0] = (3.0f * coeff[0]) / dxyz2;
    for (int k = 1; k <= HALF_LENGTH; k++) coeff[k] = coeff[k] / dxyz2;
#endif
}

float velocity_value()
{
#ifdef MODEL_CPU
    // The relaxed build pairs the time steps first: 2250000 * (DT * DT) is
    // 9 + 2^-20, the value that configuration is defined to hold.
    const float dt2 = DT * DT;
    return 2250000.0f * dt2;
#else
    // 1500 * 1500 = 2250000 is exact in single precision; each product with DT then rounds, so the
    // grouping decides the last bits of a value near 9.
    return ((1500.0f * 1500.0f) * DT) * DT;
#endif
}

// Nested cubes around (n1/4, n2/4, n3/2). A cube whose lower bound would be
// negative on any axis is skipped whole, never clipped.
void place_source_window(float* window, const Parameters* p, std::size_t y0, std::size_t ny,
                         std::size_t z0, std::size_t nz)
{
    const std::size_t n1 = p->n1, n2 = p->n2, n3 = p->n3;
    const std::size_t cx = n1 / 4, cy = n2 / 4, cz = n3 / 2;
    float val = 1.0f;
    // Cube s covers [c + s - 5, c + 5 - s) on each axis. With cz = 20, s = 0 spans planes 15 to
    // 24, s = 4 spans 19 and 20, and s = 5 is empty. Going inwards, each cube overwrites the
    // middle of the one before.
    for (int s = 0; s <= 5; s++) {
        // Signed, because cz + s - 5 can fall below zero and an unsigned result would wrap to a
        // huge index.
        const long long lo_z = static_cast<long long>(static_cast<int>(cz)) + s - 5;
        const long long lo_y = static_cast<long long>(static_cast<int>(cy)) + s - 5;
        const long long lo_x = static_cast<long long>(static_cast<int>(cx)) + s - 5;
        // A lower bound of at least 0 means c >= 5 - s, so the upper end c + 5 - s is at most 2c
        // and stays inside the grid. That is why the x loop needs no clipping.
        if (lo_z >= 0 && lo_y >= 0 && lo_x >= 0) {
            // The cube is intersected with the window in z and y; when they do not overlap, the
            // start is not below the end and the loops write nothing.
            const std::size_t z_end = std::min(cz + 5 - s, z0 + nz);
            const std::size_t y_end = std::min(cy + 5 - s, y0 + ny);
            for (std::size_t i = std::max(static_cast<std::size_t>(lo_z), z0); i < z_end; i++)
                for (std::size_t j = std::max(static_cast<std::size_t>(lo_y), y0); j < y_end; j++)
                    for (std::size_t k = static_cast<std::size_t>(lo_x); k < cx + 5 - s; k++)
                        window[k + (j - y0) * n1 + (i - z0) * n1 * ny] = val;
        }
        // Also done for a skipped cube, so a cube's value depends on s alone: 1 for s = 0, 10000
        // for s = 4.
        val = val * 10.0f;
    }
}

static void place_source(float* ptr_prev, const Parameters* p)
{
    // The window is the whole grid, so both offsets are zero and window indices equal grid
    // indices.
    place_source_window(ptr_prev, p, 0, p->n2, 0, p->n3);
}

void initialize(float* ptr_prev, float* ptr_next, float* ptr_vel, Parameters* p, std::size_t nbytes)
{
    const std::size_t n1 = p->n1, n2 = p->n2, n3 = p->n3;
    const float v = velocity_value();
    // The zero fill and then the per-point pass, as the initialiser is
    // defined: the pass alone would leave the same values, but a caller may
    // hand more bytes than points. An empty grid may come with null fields.
    if (nbytes != 0) {
        std::memset(ptr_prev, 0, nbytes);
        std::memset(ptr_next, 0, nbytes);
    }
    for (std::size_t i = 0; i < n3; i++)
        for (std::size_t j = 0; j < n2; j++) {
            const std::size_t line = j * n1 + i * n1 * n2;
            for (std::size_t k = 0; k < n1; k++) {
                ptr_prev[line + k] = 0.0f;
                ptr_next[line + k] = 0.0f;
                ptr_vel[line + k] = v;
            }
        }
    place_source(ptr_prev, p);
}

void initializeFT(float* ptr_prev, float* ptr_next, float* ptr_vel, Parameters* p,
                  std::size_t /*nbytes*/, int n1_Tblock, int n2_Tblock, int n3_Tblock, int nThreads)
{
    const float v = velocity_value();
#pragma omp parallel num_threads(nThreads) default(none) \
    shared(ptr_prev, ptr_next, ptr_vel, p, n1_Tblock, n2_Tblock, n3_Tblock, v)
    {
        // The whole grid, boundary layers too, in blocks from its corner.
        const int n1 = static_cast<int>(p->n1), n2 = static_cast<int>(p->n2),
                  n3 = static_cast<int>(p->n3);
        Geometry g = make_geometry(n1, n2, n3, n1_Tblock, n2_Tblock, n3_Tblock);
        g.region = Box{0, n1, 0, n2, 0, n3};
        for_each_block(g, [&](const Box& b) {
            for (int iz = b.z0; iz < b.z1; iz++)
                for (int iy = b.y0; iy < b.y1; iy++) {
                    const std::ptrdiff_t line =
                        iz * g.dimn1n2 + static_cast<std::ptrdiff_t>(iy) * n1 + b.x0;
                    float* ptr_line_prev = ptr_prev + line;
                    float* ptr_line_next = ptr_next + line;
                    float* ptr_line_vel = ptr_vel + line;
                    for (int ix = 0; ix < b.x1 - b.x0; ix++) {
                        ptr_line_prev[ix] = 0.0f;
                        ptr_line_next[ix] = 0.0f;
                        ptr_line_vel[ix] = v;
                    }
                }
        });
    }
    place_source(ptr_prev, p);
}
