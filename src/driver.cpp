#include "driver.h"

#include "kernel.h"

#include "memory_limit.h"
#include "omp_env.h"
#include "text.h"
#include "clock.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <initializer_list>

void set_flush_to_zero(bool on)
{
#if defined(__SSE__)
    // MXCSR bit 15 flushes results (FTZ), bit 6 reads operands as zero (DAZ).
    _mm_setcsr(on ? (_mm_getcsr() | 0x8040u) : (_mm_getcsr() & ~0x8040u));
#elif defined(__aarch64__)
    // There is no MXCSR: FPCR bit 24 (FZ) does both, for the scalar, NEON and
    // SVE instructions alike.
    const std::uint64_t fz = std::uint64_t{1} << 24;
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr = on ? (fpcr | fz) : (fpcr & ~fz);
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#else
    (void)on;
#endif
}

void enable_flush_to_zero()
{
#ifdef MODEL_CPU
    set_flush_to_zero(true);
#endif
}

std::string use_requested_target()
{
    const char* name = std::getenv("VANTOR_TARGET");
    // Empty counts as unset, as scripts pass an empty value through.
    if (name == nullptr || *name == 0 || kernel_use(name)) return "";
    const char* names[MAX_KERNEL_TARGETS];
    const int n = kernel_targets(names, MAX_KERNEL_TARGETS);
    std::string list;
    for (int i = 0; i < n; i++) list += (i ? ", " : "") + std::string(names[i]);
    return "VANTOR_TARGET=" + quoted(name) +
           " is not a kernel target of this build on this CPU; choose one of: " + list;
}

int use_requested_target(std::FILE* out, const char* prefix)
{
    return status_of(use_requested_target(), out, prefix);
}

// Low 32 bits as a signed value, without relying on out-of-range conversion.
static int narrow(unsigned long long v)
{
    const std::uint32_t low = static_cast<std::uint32_t>(v);
    return low <= 0x7fffffffu ? static_cast<int>(low)
                              : static_cast<int>(static_cast<long long>(low) - 0x100000000LL);
}

int parse_int(const char* text)
{
    // strtoll saturates instead of overflowing; the narrowing then keeps the
    // low 32 bits, as atoi does.
    return narrow(static_cast<unsigned long long>(std::strtoll(text, nullptr, 10)));
}

// Sign extension of a 32-bit value into the record's 64-bit fields.
static std::size_t widen(int v)
{
    return static_cast<std::size_t>(static_cast<long long>(v));
}

// Sets `message` and returns true when the value is below the minimum.
static bool below(const char* name, std::size_t value, int minimum, std::string* message)
{
    const int v = narrow(value);
    if (v >= minimum) return false;
    char line[96];
    (void)std::snprintf(line, sizeof line, "Parameter %s=%d must be at least %d", name, v, minimum);
    *message = line;
    return true;
}

std::string parameter_error(const Parameters* p)
{
    char line[96];
    if ((p->n1 & 15) != 0) {
        (void)std::snprintf(line, sizeof line, "Parameter n1=%d must be a multiple of 16",
                            narrow(p->n1));
        return line;
    }
    if ((p->n1_Tblock & 15) != 0) {
        (void)std::snprintf(line, sizeof line, "Parameter n1_Tblock=%d must be a multiple of 16",
                            narrow(p->n1_Tblock));
        return line;
    }
    std::string message;
    // Values the kernel cannot work with: it divides by the block sizes,
    // requests num_threads threads and needs 16 boundary points per axis.
    if (below("n1", p->n1, 16, &message) || below("n2", p->n2, 16, &message) ||
        below("n3", p->n3, 16, &message) ||
        below("num_threads", widen(p->num_threads), 1, &message))
        return message;
    // Past what the runtime can start, libgomp overflows its stack and libomp
    // aborts; both fail only once the team is being formed.
    if (p->num_threads > max_threads()) {
        (void)std::snprintf(line, sizeof line, "Parameter num_threads=%d must be at most %d",
                            p->num_threads, max_threads());
        return line;
    }
    // Rounding 2147483647 up to even would overflow.
    if (p->nreps == 2147483647) {
        (void)std::snprintf(line, sizeof line, "Parameter nreps=%d must be at most 2147483646",
                            p->nreps);
        return line;
    }
    if (below("n1_Tblock", p->n1_Tblock, 16, &message) ||
        below("n2_Tblock", p->n2_Tblock, 1, &message) ||
        below("n3_Tblock", p->n3_Tblock, 1, &message))
        return message;
    return {};
}

int even_steps(int nreps)
{
    return ((nreps + 1) / 2) * 2;
}

int parse_parameters(int argc, const char* const* argv, Parameters* p)
{
    const int args = argc - 1;
    *p = Parameters{};
    p->n1 = 256;
    p->n2 = 300;
    p->n3 = 300;
    p->num_threads = 24;
    p->nreps = 100;
    if (args == 1 || args == 2) {
        std::printf(
            " usage: [n1 n2 n3] [# threads] [# iterations] [thread block n1] "
            "[thread block n2] [thread block n3]\n");
        return 1;
    }
    if (args >= 3) {
        p->n1 = widen(parse_int(argv[1]));
        p->n2 = widen(parse_int(argv[2]));
        p->n3 = widen(parse_int(argv[3]));
    }
#ifdef MODEL_CPU
    if (args >= 4) p->num_threads = omp_get_max_threads();
#else
    if (args >= 4) p->num_threads = parse_int(argv[4]);
#endif
    if (args >= 5) p->nreps = parse_int(argv[5]);
    p->n1_Tblock = args >= 6 ? widen(parse_int(argv[6])) : p->n1;
    p->n2_Tblock = args >= 7 ? widen(parse_int(argv[7])) : DEFAULT_N2_TBLOCK;
    p->n3_Tblock = args >= 8 ? widen(parse_int(argv[8])) : DEFAULT_N3_TBLOCK;

    const std::string message = parameter_error(p);
    if (!message.empty()) {
        std::printf("%s\n", message.c_str());
        return 1;
    }
    p->nreps = even_steps(p->nreps);
    return 0;
}

void print_parameters(const Parameters* p)
{
    std::printf("n1=%d n2=%d n3=%d nreps=%d num_threads=%d HALF_LENGTH=%d\n", narrow(p->n1),
                narrow(p->n2), narrow(p->n3), p->nreps, p->num_threads, HALF_LENGTH);
    std::printf("n1_thrd_block=%d n2_thrd_block=%d n3_thrd_block=%d\n", narrow(p->n1_Tblock),
                narrow(p->n2_Tblock), narrow(p->n3_Tblock));
}

bool field_bytes(const Parameters* p, std::size_t* nbytes)
{
    // The largest request adds 192 bytes to the field.
    const std::size_t limit = (SIZE_MAX - 192) / sizeof(float);
    std::size_t nsize = p->n1;
    bool fits = true;
    for (std::size_t n : {p->n2, p->n3}) {
        if (n != 0 && nsize > limit / n) fits = false;
        nsize *= n;
    }
    *nbytes = nsize * sizeof(float);
    return fits && nsize <= limit;
}

double fields_mbytes(const Parameters* p)
{
    std::size_t nbytes;
    const bool fits = field_bytes(p, &nbytes);
    // A byte count past 64 bits is shown as the real size, not a wrapped one.
    const double field16 = fits ? static_cast<double>(nbytes + 16)
                                : static_cast<double>(p->n1) * static_cast<double>(p->n2) *
                                          static_cast<double>(p->n3) * 4.0 +
                                      16.0;
    return field16 * 3.0 * (1.0 / 1048576.0);
}

// A hint, before the first touch: 2 MiB pages where the system offers them
// on request. A column of the kernel touches a line in each of dozens of
// planes 300 KiB apart; with 4 KiB pages nearly every one is a TLB miss.
// A few per cent faster here; nothing else changes.
static void advise_huge_pages(void* base, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    const std::size_t page = 4096;
    char* const start = static_cast<char*>(base);
    const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(start) % page) % page;
    if (bytes > skip + page)
        (void)madvise(start + skip, (bytes - skip) / page * page, MADV_HUGEPAGE);
#else
    (void)base;
    (void)bytes;
#endif
}

bool reserve_fields(Parameters* p, float** prev_base, float** next_base, float** vel_base,
                    std::size_t* nbytes)
{
    // Past a container's limit the allocation succeeds and the first touch
    // is killed without a word: it is refused here instead, as it would end.
    const std::uint64_t limit = cgroup_memory_limit();
    const bool fits = field_bytes(p, nbytes) && (limit == 0 || *nbytes + 192 <= limit / 3);
    *prev_base = *next_base = *vel_base = nullptr;
    if (fits) {
        *prev_base = static_cast<float*>(std::aligned_alloc(64, *nbytes + 64));
        *next_base = static_cast<float*>(std::aligned_alloc(64, *nbytes + 128));
        *vel_base = static_cast<float*>(std::aligned_alloc(64, *nbytes + 192));
    }
    if (*prev_base == nullptr || *next_base == nullptr || *vel_base == nullptr) return false;
    advise_huge_pages(*prev_base, *nbytes + 64);
    advise_huge_pages(*next_base, *nbytes + 128);
    advise_huge_pages(*vel_base, *nbytes + 192);
    p->prev = *prev_base + PREV_OFFSET;
    p->next = *next_base + NEXT_OFFSET;
    p->vel = *vel_base + VEL_OFFSET;
    return true;
}

void print_memory_line(const Parameters* p)
{
    std::printf("allocating prev, next and vel: total %g Mbytes\n", fields_mbytes(p));
}

void print_test_failed()
{
    std::printf("  TEST FAILED!\n");
}

int allocate_fields(Parameters* p, float** prev_base, float** next_base, float** vel_base,
                    std::size_t* nbytes)
{
    print_memory_line(p);
    // Out before the allocation and the first touch, which may end the
    // process; a failed flush leaves nothing to report it to.
    (void)std::fflush(nullptr);
    if (reserve_fields(p, prev_base, next_base, vel_base, nbytes)) return 0;
    std::printf("couldn't allocate CPU memory prev_base=%p next=_base%p vel_base=%p\n",
                static_cast<void*>(*prev_base), static_cast<void*>(*next_base),
                static_cast<void*>(*vel_base));
    print_test_failed();
    (void)std::fflush(nullptr);
    return 255;
}

void release_fields(float* prev_base, float* next_base, float* vel_base)
{
    std::free(prev_base);
    std::free(next_base);
    std::free(vel_base);
}

std::uint64_t interior_points(const Parameters* p)
{
    return static_cast<std::uint64_t>(p->n1 - INTERIOR_MARGIN) * (p->n2 - INTERIOR_MARGIN) *
           (p->n3 - INTERIOR_MARGIN);
}

float throughput_mpoints(float elapsed_time, int nreps, std::uint64_t points)
{
#ifdef MODEL_CPU
    return static_cast<float>(points) / ((1000000.0f / static_cast<float>(nreps)) * elapsed_time);
#else
    const float normalized_time = elapsed_time / static_cast<float>(nreps);
    return static_cast<float>(points) / (normalized_time * 1000000.0f);
#endif
}

float gflops(float throughput_mpoints)
{
#ifdef MODEL_CPU
    return throughput_mpoints * (FLOPS_PER_POINT / 1000.0f);
#else
    const float mflops = throughput_mpoints * static_cast<float>(FLOPS_PER_POINT);
    return mflops / 1000.0f;
#endif
}

int prepare_run(int argc, const char* const* argv, Parameters* p, float coeff[HALF_LENGTH + 1],
                float** prev_base, float** next_base, float** vel_base)
{
    enable_flush_to_zero();
    if (int status = check_omp_environment(stdout, "")) return status;
    if (int status = use_requested_target(stdout, "")) return status;
    if (int status = parse_parameters(argc, argv, p)) return status;
    print_parameters(p);
    build_coefficients(coeff);
    std::size_t nbytes;
    if (int status = allocate_fields(p, prev_base, next_base, vel_base, &nbytes)) return status;
    initialize(p->prev, p->next, p->vel, p, nbytes);
    return 0;
}

float time_steps(float* next, float* prev, float* vel, float* coeff, int n1, int n2, int n3,
                 int num_threads, int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    const double wstart = walltime();
    vantor(next, prev, vel, coeff, n1, n2, n3, num_threads, nreps, n1_Tblock, n2_Tblock, n3_Tblock);
    const double wstop = walltime();
    return static_cast<float>(wstop - wstart);
}

float run_benchmark(const Parameters* p, float* coeff)
{
    // The kernel takes the sizes narrowed to 32 bits; the checks keep them there.
    const int n1 = static_cast<int>(p->n1), n2 = static_cast<int>(p->n2),
              n3 = static_cast<int>(p->n3);
    const int n1_Tblock = static_cast<int>(p->n1_Tblock),
              n2_Tblock = static_cast<int>(p->n2_Tblock),
              n3_Tblock = static_cast<int>(p->n3_Tblock);
    const int tmp_nreps = WARMUP_STEPS;
    vantor(p->next, p->prev, p->vel, coeff, n1, n2, n3, p->num_threads, tmp_nreps, n1_Tblock,
           n2_Tblock, n3_Tblock);

    const float elapsed_time =
        time_steps(p->next, p->prev, p->vel, coeff, n1, n2, n3, p->num_threads, p->nreps, n1_Tblock,
                   n2_Tblock, n3_Tblock);
    print_report(elapsed_time, throughput_mpoints(elapsed_time, p->nreps, interior_points(p)));
    return elapsed_time;
}

void print_report(float elapsed_time, float throughput_mpoints)
{
    std::printf("-------------------------------\n");
    std::printf("time:       %8.2f sec\n", static_cast<double>(elapsed_time));
    std::printf("throughput: %8.2f MPoints/s\n", static_cast<double>(throughput_mpoints));
    std::printf("flops:      %8.2f GFlops\n", static_cast<double>(gflops(throughput_mpoints)));
}
