// vantor-mpi as a set of processes: the gathered fields against one process's
// run through the library, what rank 0 prints, and the rejections every rank
// must agree on.
#include "driver.h"
#include "fields.h"
#include "process.h"
#include "vantor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// `env` entries "NAME=value" reach every rank.
ProcessResult mpirun(int np, const std::vector<std::string>& args,
                     std::vector<std::string> env = {})
{
    env.push_back("OMP_NUM_THREADS=1");   // the relaxed build takes its team size from here
    // Single-copy transfers need ptrace rights that containers often withhold.
    env.push_back("OMPI_MCA_btl_vader_single_copy_mechanism=none");
    std::vector<std::string> words{"-np", std::to_string(np), "--oversubscribe"};
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    for (const std::string& e : env) {
        words.push_back("-x");
        words.push_back(e.substr(0, e.find('=')));
    }
    words.push_back(VANTOR_MPI_EXE);
    words.insert(words.end(), args.begin(), args.end());
    return run_host_process(MPIEXEC, words, env);
}

struct SplitCase {
    int np;
    std::string dims;   // VANTOR_MPI_DIMS, or "" for the default grid
    std::string grid;   // the process grid the run reports
    int threads, b1, b2, b3;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.np << " processes " << c.grid << ", " << c.threads << " threads, blocks " << c.b1
        << "x" << c.b2 << "x" << c.b3;
}

class Split : public testing::TestWithParam<SplitCase> {};

// Slabs of 28 down to 9 planes, y rows split in two and three, uneven
// shares, blocks that cut the slabs anywhere: the same bits as one process,
// boundary layers included.
TEST_P(Split, GatheredFieldsMatchOneProcess)
{
    const SplitCase c = GetParam();
    const std::size_t n1 = 32, n2 = 40, n3 = 72;
    const int nreps = 4;
    const std::string path = testing::TempDir() + "vantor_mpi_dump_" + std::to_string(c.np) +
                             "_" + c.grid + "_" + std::to_string(getpid());
    std::vector<std::string> env{"VANTOR_MPI_DUMP=" + path};
    if (!c.dims.empty()) env.push_back("VANTOR_MPI_DIMS=" + c.dims);
    const ProcessResult r =
        mpirun(c.np,
               {std::to_string(n1), std::to_string(n2), std::to_string(n3),
                std::to_string(c.threads), std::to_string(nreps), std::to_string(c.b1),
                std::to_string(c.b2), std::to_string(c.b3)},
               env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("processes: " + c.grid + " (z x y)"), std::string::npos) << r.out;

    Grid expected(n1, n2, n3), actual(n1, n2, n3);
    enable_flush_to_zero();   // as the program runs (one thread, so this one alone)
    expected.init();
    expected.run(1, 2, c.b1, c.b2, c.b3);   // the warm-up steps
    expected.run(1, nreps, c.b1, c.b2, c.b3);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(actual.prev.data()), std::streamsize(actual.size() * 4));
    in.read(reinterpret_cast<char*>(actual.next.data()), std::streamsize(actual.size() * 4));
    ASSERT_TRUE(in) << "dump " << path << " shorter than two fields";
    EXPECT_EQ(in.peek(), EOF) << "dump longer than two fields";
    std::remove(path.c_str());
    EXPECT_EQ(first_difference(expected.prev, actual.prev), -1);
    EXPECT_EQ(first_difference(expected.next, actual.next), -1);
    Grid initial(n1, n2, n3);
    initial.init();
    EXPECT_FALSE(same_bits(initial.prev, actual.prev)) << "the wave never moved";
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Split,
    testing::Values(SplitCase{1, "", "1 x 1", 1, 32, 1, 124},
                    SplitCase{2, "", "2 x 1", 1, 16, 3, 5},
                    SplitCase{3, "", "3 x 1", 1, 32, 1, 124},
                    SplitCase{4, "", "4 x 1", 2, 32, 7, 9},
                    SplitCase{6, "", "6 x 1", 1, 32, 1, 4},
                    SplitCase{8, "", "4 x 2", 1, 32, 1, 124},   // z alone would leave 7 planes
                    SplitCase{4, "2x2", "2 x 2", 1, 16, 3, 5},
                    SplitCase{3, "1x3", "1 x 3", 2, 32, 5, 124}));

// The echo, both memory lines, one report and the process line, from rank 0
// alone.
TEST(MpiOutput, RankZeroPrintsOnce)
{
    const ProcessResult r = mpirun(3, {"32", "40", "72", "1", "3", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head =
        "n1=32 n2=40 n3=72 nreps=4 num_threads=1 HALF_LENGTH=8\n"
        "n1_thrd_block=16 n2_thrd_block=1 n3_thrd_block=124\n"
        "allocating prev, next and vel: total 1.05473 Mbytes\n"
        "per process: 0.512741 Mbytes (largest subdomain 32 x 40 x 35, halos included)\n"
        "-------------------------------\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const std::string tail = r.out.substr(head.size());
    const std::regex rest("time: +[0-9]+\\.[0-9]{2} sec\n"
                          "throughput: +[0-9]+\\.[0-9]{2} MPoints/s\n"
                          "flops: +[0-9]+\\.[0-9]{2} GFlops\n"
                          "processes: 3 x 1 \\(z x y\\), halo exchange: +[0-9]+\\.[0-9]{2} sec "
                          "\\([0-9]+\\.[0-9]{2} sec not overlapped\\)\n"
                          "kernel: " + std::string(kernel_target()) + "\n");
    EXPECT_TRUE(std::regex_match(tail, rest)) << tail;
}

// A target one rank cannot run stops them all, with the benchmark's message.
TEST(MpiOutput, UnknownTargetStopsEveryRank)
{
    const ProcessResult r = mpirun(2, {"32", "40", "72", "1", "2"}, {"VANTOR_TARGET=AVX9"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string start =
        "VANTOR_TARGET=\"AVX9\" is not a kernel target of this build on this CPU";
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}

struct RejectCase {
    int np;
    std::string dims;
    std::vector<std::string> args;
    int status;
    std::string out;   // all of stdout
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.np << " processes, dims '" << c.dims << "', " << c.out;
}

class Reject : public testing::TestWithParam<RejectCase> {};

// Every rank stops with the same status, none waits for the others, and the
// message appears once.
TEST_P(Reject, AllRanksStopWithOneMessage)
{
    const RejectCase c = GetParam();
    std::vector<std::string> env;
    if (!c.dims.empty()) env.push_back("VANTOR_MPI_DIMS=" + c.dims);
    const ProcessResult r = mpirun(c.np, c.args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
}

const std::string thin_z =
    "Process grid 8x1 leaves 3 planes along z to a process; each process needs at least 8\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Reject,
    testing::Values(
        RejectCase{3, "", {"100", "32", "32"}, 1, "Parameter n1=100 must be a multiple of 16\n"},
        RejectCase{2, "", {"5"}, 1,
                   " usage: [n1 n2 n3] [# threads] [# iterations] [thread block n1] "
                   "[thread block n2] [thread block n3]\n"},
        RejectCase{8, "8x1", {"32", "40", "40", "1", "2"}, 1, thin_z},
        // the default grid falls back to 4 x 2, still too thin along z
        RejectCase{8, "", {"32", "32", "32", "1", "2"}, 1,
                   "Process grid 4x2 leaves 4 planes along z to a process; each process needs "
                   "at least 8\n"},
        RejectCase{4, "1x4", {"32", "40", "72", "1", "2"}, 1,
                   "Process grid 1x4 leaves 6 rows along y to a process; each process needs at "
                   "least 8\n"},
        RejectCase{4, "3x2", {"32", "40", "72", "1", "2"}, 1,
                   "VANTOR_MPI_DIMS=3x2 must be PZxPY, two positive counts whose product is the "
                   "number of processes (4)\n"},
        RejectCase{2, "2x1x", {"32", "40", "72", "1", "2"}, 1,
                   "VANTOR_MPI_DIMS=2x1x must be PZxPY, two positive counts whose product is "
                   "the number of processes (2)\n"},
        // every subdomain too large to allocate
        RejectCase{2, "", {"1048576", "1048576", "1024"}, 255,
                   "n1=1048576 n2=1048576 n3=1024 nreps=100 num_threads=24 HALF_LENGTH=8\n"
                   "n1_thrd_block=1048576 n2_thrd_block=1 n3_thrd_block=124\n"
                   "allocating prev, next and vel: total 1.28849e+10 Mbytes\n"
                   "per process: 6.54311e+09 Mbytes (largest subdomain 1048576 x 1048576 x 520, "
                   "halos included)\n"
                   "couldn't allocate CPU memory on 2 of 2 processes\n"
                   "  TEST FAILED!\n"}));

}  // namespace
