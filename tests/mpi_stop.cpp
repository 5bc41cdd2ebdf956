// Preloaded into vantor-mpi by its tests: stops one rank (SIGSTOP, for good)
// as it enters a chosen MPI call, so that a test can hold a rank in any
// phase of the run however fast the machine is. VANTOR_TEST_STOP is
// "RANK CALL [N [SECONDS]]": the N-th call (1 unless given) to CALL by world
// rank RANK; with SECONDS, the rank is held that long (asleep) instead.
#include <mpi.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void maybe_stop(const char* call)
{
    static int calls = 0;
    const char* request = std::getenv("VANTOR_TEST_STOP");
    // mpirun's rank, or that of PMIx, which srun sets too.
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    if (rank == nullptr) rank = std::getenv("PMIX_RANK");
    if (request == nullptr || rank == nullptr) return;
    int want_rank = -1, nth = 1, seconds = 0;
    char want_call[64] = {};
    if (std::sscanf(request, "%d %63s %d %d", &want_rank, want_call, &nth, &seconds) < 2) return;
    if (want_rank != std::atoi(rank) || std::strcmp(want_call, call) != 0) return;
    if (++calls != nth) return;
    if (seconds > 0) {
        sleep(static_cast<unsigned>(seconds));
    } else {
        raise(SIGSTOP);
    }
}

}  // namespace

extern "C" {

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided)
{
    maybe_stop("MPI_Init_thread");
    return PMPI_Init_thread(argc, argv, required, provided);
}

int MPI_Irecv(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
              MPI_Request* request)
{
    maybe_stop("MPI_Irecv");
    return PMPI_Irecv(buffer, count, type, source, tag, comm, request);
}

int MPI_Ibarrier(MPI_Comm comm, MPI_Request* request)
{
    maybe_stop("MPI_Ibarrier");
    return PMPI_Ibarrier(comm, request);
}

int MPI_Ibcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm,
               MPI_Request* request)
{
    maybe_stop("MPI_Ibcast");
    return PMPI_Ibcast(buffer, count, type, root, comm, request);
}

int MPI_Igather(const void* send, int count, MPI_Datatype type, void* receive, int receive_count,
                MPI_Datatype receive_type, int root, MPI_Comm comm, MPI_Request* request)
{
    maybe_stop("MPI_Igather");
    return PMPI_Igather(send, count, type, receive, receive_count, receive_type, root, comm,
                        request);
}

int MPI_Ireduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, int root,
                MPI_Comm comm, MPI_Request* request)
{
    maybe_stop("MPI_Ireduce");
    return PMPI_Ireduce(send, receive, count, type, op, root, comm, request);
}

int MPI_Finalize()
{
    maybe_stop("MPI_Finalize");
    return PMPI_Finalize();
}
}
