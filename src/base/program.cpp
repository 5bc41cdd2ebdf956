#include "program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

int finish_stdout(const char* program, int status)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    int error = errno;
    if (flushed && std::ferror(stdout) == 0) return status;
    if (error == 0) {
        // The stream keeps no reason for an earlier failure: one more byte
        // to an output already lost finds it.
        std::clearerr(stdout);
        (void)std::fputc('\n', stdout);
        (void)std::fflush(stdout);
        error = errno;
    }
    (void)std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
                       std::strerror(error != 0 ? error : EIO));
    return status == 0 ? 1 : status;
}

int guarded_main(const char* program, std::FILE* out, int (*body)(int, char**), int argc,
                 char** argv)
{
    const std::string prefix = *program != 0 ? std::string(program) + ": " : "";
    // The benchmark's own lines carry no name; this one, on stderr, does.
    const char* name = *program != 0 ? program : "vantor";
    try {
        return finish_stdout(name, body(argc, argv));
    } catch (const OptionError& e) {
        (void)std::fprintf(stderr, "%s%s\nTry '%s --help'.\n", prefix.c_str(), e.message.c_str(),
                           program);
    } catch (const std::bad_alloc&) {
        (void)std::fprintf(out, "%sout of memory\n", prefix.c_str());
    } catch (const std::exception& e) {
        (void)std::fprintf(out, "%sinternal error: %s\n", prefix.c_str(), e.what());
    } catch (...) {
        (void)std::fprintf(out, "%sinternal error\n", prefix.c_str());
    }
    return finish_stdout(name, 1);
}
