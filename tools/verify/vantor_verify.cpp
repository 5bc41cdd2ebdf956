// vantor-verify: runs what the benchmark runs, then checks the final two
// wavefields and prints figures of the newest one.
#include "checks.h"
#include "kernel.h"
#include "context.h"
#include "driver.h"
#include "options.h"
#include "results.h"
#include "run_options.h"
#include "clock.h"
#include "vantor.h"
#include "verify_results.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs the benchmark once, checks the wavefields it leaves, and turns the verdict into the exit
// status. main passes verify_main to guarded_main, and verify_main works in a fixed order:
// options, JSON target, fields, memory check, run, verification, document. What can be refused is
// refused before the run, so no computing time is lost on it. The fields stay allocated until the
// document is written, and each return after they are prepared releases them first.
void print_help()
{
    // The conversions in this text and the arguments at its end change together with MODEL_CPU:
    // with it, %g takes the tolerance and %.3g the limit; without it, a single %.3g takes the
    // limit. A new conversion needs its argument under the same condition and in the same
    // position, and a literal percent sign must be doubled.
    std::printf(
        "usage: vantor-verify [--json FILE] [n1 n2 n3] [# threads] [# iterations]\n"
        "                     [thread block n1] [thread block n2] [thread block n3]\n"
        "       vantor-verify --help | -h\n"
        "\n"
        "Runs what vantor runs with the same arguments (initial state, 2 warm-up steps,\n"
        "the timed steps), prints its report, then checks the final two wavefields.\n"
        "\n"
        "arguments (positional; none, or three to eight):\n"
        "  n1 n2 n3          grid points along x, y, z; n1 a multiple of 16 (256 300 300)\n"
        "  # threads         OpenMP threads (24)\n"
        "  # iterations      timed steps, rounded up to even (100)\n"
        "  thread block n1   block size along x, a multiple of 16 (n1)\n"
        "  thread block n2   block size along y (1)\n"
        "  thread block n3   block size along z (124)\n"
        "\n"
        "options:\n"
        "  --json FILE       the run's context, figures and verdict as JSON (docs/json.md)\n"
        "                    to FILE; - for standard output, the text then on standard error\n"
        "\n"
        "methods:\n"
#ifdef MODEL_CPU
        "  scalar reference  each field within %g of its largest expected magnitude,\n"
        "                    against a plain scalar evaluation of the same steps (this\n"
        "                    build's arithmetic is relaxed); used up to %.3g interior\n"
        "                    point-steps, about 30 s on one core\n"
#else
        "  scalar reference  every point bit for bit against a plain scalar evaluation\n"
        "                    of the same steps; used up to %.3g interior point-steps,\n"
        "                    about 30 s on one core\n"
        "  known hash        fnv1a64 of both fields against a table of known shapes,\n"
        "                    for larger runs\n"
#endif
        "\n"
        "figures of the newest wavefield:\n"
        "  fnv1a64           FNV-1a 64 of its n1*n2*n3 floats' little-endian bytes\n"
        "  l2_norm           square root of the squares summed in double, memory order\n"
        "  max_abs           largest absolute value\n"
        "  centre            value at (n1/4, n2/4, n3/2)\n"
        "\n"
        "environment:\n"
        "  VANTOR_TARGET     the kernel's vector target, as the last line names it\n"
        "                    (default: the best one this build and CPU have)\n"
        "  OMP_*             the OpenMP runtime's variables, checked before it starts\n"
        "                    (docs/options.md)\n"
        "\n"
        "exit status:\n"
        "  0                 verified\n"
        "  1                 verification failed, or a rejected command line\n"
        "  2                 no method applies to this run\n"
        "  255               the fields cannot be allocated\n",
#ifdef MODEL_CPU
        static_cast<double>(MODEL_CPU_TOLERANCE),
#endif
        REFERENCE_POINT_STEPS_LIMIT);
}

int verify_main(int argc, char** argv)
{
    std::string json_path;
    // Comes first because the help test and prepare_run both work with the argc and argv it
    // leaves.
    if (take_json_option(&argc, argv, "vantor-verify", &json_path) != 0) return 1;
    // Help is recognised only as the sole argument left; beside others, it goes on to prepare_run
    // like any argument.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_help();
        return 0;
    }
    Parameters p;
    float coeff[HALF_LENGTH + 1];
    float *prev_base, *next_base, *vel_base;
    JsonTarget json;
    // Opened before the fields exist, so a failure here costs no run and leaves no fields to
    // release.
    if (open_json(json_path, "vantor-verify", &json) != 0) return 1;
    if (int status = prepare_run(argc, argv, &p, coeff, &prev_base, &next_base, &vel_base))
        return status;
    // The scalar reference holds three more fields beside the run's: in a
    // memory cgroup their first touch would be killed without a word.
    std::size_t nbytes = 0;
    // The order of the tests matters: field_bytes fills nbytes before exceeds_memory reads it. The
    // count of 6 is the run's three fields plus the reference's three, and runs above the
    // reference's limit skip the check because they don't use it.
    if (reference_point_steps(&p) <= REFERENCE_POINT_STEPS_LIMIT && field_bytes(&p, &nbytes) &&
        exceeds_memory("vantor-verify", "the run and its scalar reference need", 6, nbytes)) {
        release_fields(prev_base, next_base, vel_base);
        return 255;
    }

    // Collected before the run and completed by finish_context after the verification, so the
    // document needs both calls.
    RunContext context = collect_context();
    const float elapsed_time = run_benchmark(&p, coeff);
    // Flushing all output streams puts the report out before the verification, which can take
    // about half a minute with the scalar reference.
    print_machine(stdout, context);
    (void)std::fflush(nullptr);

    // Reads the fields as the timed steps left them, so nothing may step or release them between
    // the run and this call.
    const Verification v =
        verify_run(&p, KNOWN_HASHES, KNOWN_HASH_COUNT, REFERENCE_POINT_STEPS_LIMIT, true);
    (void)std::fputs(v.report.c_str(), stdout);
    std::printf("kernel: %s\n", kernel_target());

    finish_context(&context);
    const int written =
        write_json(&json, verify_document(context, p, elapsed_time, v), "vantor-verify");
    release_fields(prev_base, next_base, vel_base);
    // The verdict outranks a failed JSON write: no applicable method gives 2 even if the write
    // failed too, while a verified run whose write failed returns the write's status.
    const int status = exit_status(v.verdict);
    return status != 0 ? status : written;
}

}  // namespace

int main(int argc, char** argv)
{
    return guarded_main("vantor-verify", stdout, verify_main, argc, argv);
}
