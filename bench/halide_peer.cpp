#include "halide_peer.h"

#include "binding.h"
#include "vantor.h"

#include <Halide.h>
#include <sched.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Tiles of rows by planes: the hand schedule's, measured best of 4 x 32,
// 8 x 8 and 16 x 16 on a 15-core Zen 3.
constexpr int TILE_Y = 8, TILE_Z = 8;

struct Stencil {
    Halide::ImageParam cur{Halide::Float(32), 3, "cur"}, old{Halide::Float(32), 3, "old"},
        vel{Halide::Float(32), 3, "vel"};
    Halide::Func step{"step"};
    Halide::Pipeline pipeline;
    Halide::Target target;
};

// The two schedules' pipelines, compiled once for the run's grid.
std::unique_ptr<Stencil[]> stencils;

// The CPUs of the OpenMP team. Halide's workers take the affinity of the
// thread that starts them, which OMP_PROC_BIND has bound to a single CPU.
cpu_set_t team_cpus;

void use_team_cpus(int threads)
{
    std::string mask;
    (void)team_binding(threads, &mask);
    CPU_ZERO(&team_cpus);
    for (std::size_t i = 0; i < mask.size() && i < CPU_SETSIZE; i++)
        if (mask[i] == '1') CPU_SET(i, &team_cpus);
}

// The update of one point, bracketed as the kernel brackets it; strict_float
// keeps Halide from reassociating or fusing. Fields of 2 GiB or more need
// Halide's 64-bit addressing.
void define(Stencil* s, const float* coeff, std::size_t field_bytes)
{
    const Halide::Var x("x"), y("y"), z("z");
    const Halide::ImageParam& c = s->cur;
    const Halide::Expr p0 = c(x, y, z);
    Halide::Expr value = coeff[0] * p0;
    for (int k = 1; k <= HALF_LENGTH; k++) {
        const Halide::Expr sum =
            ((c(x + k, y, z) + c(x - k, y, z)) + (c(x, y + k, z) + c(x, y - k, z))) +
            (c(x, y, z + k) + c(x, y, z - k));
        value = value + coeff[k] * sum;
    }
    s->step(x, y, z) = ((2.0f * p0) - s->old(x, y, z)) + value * s->vel(x, y, z);
    s->target = Halide::get_host_target().with_feature(Halide::Target::StrictFloat);
    if (field_bytes > std::size_t(INT32_MAX))
        s->target = s->target.with_feature(Halide::Target::LargeBuffers);
    s->pipeline = Halide::Pipeline(s->step);
}

// Tiles of y and z shared among the threads, x vectorised at the machine's
// width, guarded so that no point is computed twice: the output is updated
// in place.
std::string schedule_by_hand(Stencil* s)
{
    const Halide::Var yo, zo, yi, zi, tile;
    const int width = s->target.natural_vector_size<float>();
    s->step
        .tile(s->step.args()[1], s->step.args()[2], yo, zo, yi, zi, TILE_Y, TILE_Z,
              Halide::TailStrategy::GuardWithIf)
        .fuse(yo, zo, tile)
        .parallel(tile)
        .vectorize(s->step.args()[0], width, Halide::TailStrategy::GuardWithIf);
    return "tiles " + std::to_string(TILE_Y) + " x " + std::to_string(TILE_Z) +
           " (y x z) in parallel, x vectorised by " + std::to_string(width);
}

// The autoscheduler and machine description of Halide's tutorial: the
// threads, the last-level cache, a balance of 40.
std::string schedule_automatically(Stencil* s, int n1, int n2, int n3, int threads,
                                   long long cache_bytes)
{
#ifndef VANTOR_HALIDE_AUTOSCHEDULER
    (void)s, (void)n1, (void)n2, (void)n3, (void)threads, (void)cache_bytes;
    return "";
#else
    Halide::load_plugin(VANTOR_HALIDE_AUTOSCHEDULER);
    for (Halide::ImageParam* p : {&s->cur, &s->old, &s->vel})
        p->set_estimates({{0, n1}, {0, n2}, {0, n3}});
    s->step.set_estimates({{HALF_LENGTH, n1 - 2 * HALF_LENGTH},
                           {HALF_LENGTH, n2 - 2 * HALF_LENGTH},
                           {HALF_LENGTH, n3 - 2 * HALF_LENGTH}});
    const long long llc = cache_bytes > 0 ? cache_bytes : 16LL << 20;
    const Halide::MachineParams machine(threads, static_cast<std::uint64_t>(llc), 40);
    (void)s->pipeline.auto_schedule("Mullapudi2016", s->target, machine);
    return "Mullapudi2016, " + std::to_string(threads) + " threads, last-level cache " +
           std::to_string(llc >> 20) + " MiB" + (cache_bytes > 0 ? "" : " (assumed)") +
           ", balance 40";
#endif
}

// The field at grid index 0, and its interior as an output.
Halide::Buffer<float> field(float* base, int n1, int n2, int n3)
{
    return Halide::Buffer<float>(base, n1, n2, n3);
}

Halide::Buffer<float> interior(float* base, int n1, int n2, int n3)
{
    Halide::Buffer<float> b(base, n1, n2, n3);
    b.crop({{HALF_LENGTH, n1 - 2 * HALF_LENGTH},
            {HALF_LENGTH, n2 - 2 * HALF_LENGTH},
            {HALF_LENGTH, n3 - 2 * HALF_LENGTH}});
    return b;
}

// Each step one realisation, writing the newer field over the older one.
template <int I>
void run(float* next, float* prev, const float* vel, const float*, int n1, int n2, int n3, int,
         int nreps)
{
    Stencil& s = stencils[I];
    cpu_set_t own;
    const bool widened = CPU_COUNT(&team_cpus) > 0 && sched_getaffinity(0, sizeof own, &own) == 0 &&
                         sched_setaffinity(0, sizeof team_cpus, &team_cpus) == 0;
    Halide::Buffer<float> a = field(prev, n1, n2, n3), b = field(next, n1, n2, n3);
    Halide::Buffer<float> a_out = interior(prev, n1, n2, n3), b_out = interior(next, n1, n2, n3);
    s.vel.set(field(const_cast<float*>(vel), n1, n2, n3));
    for (int it = 0; it < nreps; it += 2) {
        s.cur.set(a);
        s.old.set(b);
        s.pipeline.realize(b_out, s.target);
        s.cur.set(b);
        s.old.set(a);
        s.pipeline.realize(a_out, s.target);
    }
    if (widened) (void)sched_setaffinity(0, sizeof own, &own);
}

}  // namespace

std::vector<Peer> halide_peers(const float* coeff, int n1, int n2, int n3, int threads,
                               long long cache_bytes)
{
    // Halide's own thread pool, sized before its first parallel loop.
    (void)setenv("HL_NUM_THREADS", std::to_string(threads).c_str(), 1);
    use_team_cpus(threads);
    std::vector<Peer> peers;
    stencils = std::make_unique<Stencil[]>(2);
    const LoopRun runs[2] = {run<0>, run<1>};
#ifdef VANTOR_HALIDE_AUTOSCHEDULER
    const int schedules = 2;
#else
    const int schedules = 1;
#endif
    for (int i = 0; i < schedules; i++) {
        Stencil& s = stencils[i];
        const auto start = std::chrono::steady_clock::now();
        try {
            define(&s, coeff, sizeof(float) * std::size_t(n1) * std::size_t(n2) * std::size_t(n3));
            const std::string how =
                i == 0 ? schedule_by_hand(&s)
                       : schedule_automatically(&s, n1, n2, n3, threads, cache_bytes);
            s.pipeline.compile_jit(s.target);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            peers.push_back({i == 0 ? "Halide, by hand" : "Halide, autoscheduled", "halide",
                             how + "; " + s.target.to_string(), runs[i], seconds});
        } catch (const Halide::Error& e) {
            (void)std::fprintf(stderr, "vantor-bench: Halide's %s pipeline left out: %s\n",
                               i == 0 ? "hand-scheduled" : "autoscheduled", e.what());
        }
    }
    return peers;
}
