// Every file a program writes, under one rule: the text goes to a temporary
// of the run's own, NAME.PID.partial (created, never reused), beside the file
// a write to NAME reaches (symbolic links followed, so a link stays a link),
// and is renamed onto it only when complete and on disk. What the user named,
// and any other file, is never removed or truncated before the result exists.
// Devices, FIFOs and descriptor names (/dev/stdout, /dev/fd/N) cannot be
// renamed onto and are written in place, in one open, never removed.
#pragma once

#include <sys/types.h>

#include <string>

struct OutputFile {
    std::string name;      // as given; empty: no such output
    std::string resolved;  // the file a write reaches
    std::string partial;   // written there, renamed when complete; empty: written in place
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;        // open for writing until the caller takes it
    int in_place = -1;  // a drawn file's device or FIFO, open from the start
    bool kept = false;  // the temporary stays: discard_output leaves it
};

// "cannot write NAME: reason" ("standard output" for "-"), note appended.
std::string cannot_write(const std::string& name, int error, const std::string& note = "");

// Resolves f->name and opens where it is written: its temporary, or the file
// itself in place. "" or the reason it cannot be written (errno its error);
// nothing is left behind then. From the first temporary on, every signal
// that ends a program by default (where the program left it so: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, ...) ends a child
// being watched and removes every temporary first, and SIGXFSZ is ignored so
// that a write past the size limit fails with a message instead.
std::string open_output(OutputFile* f);

// As open_output, for a file another program writes by name (gnuplot's
// picture): a device or FIFO is opened at once and held, and write_path is a
// temporary in the temporary folder, copied into it by commit_output.
std::string open_drawn_output(OutputFile* f);

// Writes all of bytes to f->fd. "" or the reason.
std::string write_all(OutputFile* f, const std::string& bytes);

// The child a signal ends (SIGKILL, then waited for) before the temporaries
// it may write are removed; 0 for none.
void watch_child(pid_t child);

// Async-signal-safe: ends the watched child and removes every temporary but
// spared (null: none), for a program's own handler of a signal that ends it.
void remove_temporaries(const char* spared = nullptr);

// Only resolves f->name ("" or why not), to compare it with another output.
std::string resolve_output(OutputFile* f);

// Whether a and b reach the same file.
bool same_output(const OutputFile& a, const OutputFile& b);

// The path the run writes: the temporary, or the file in place.
const std::string& write_path(const OutputFile& f);

// Flushes the complete file to disk and gives it its name (f->fd, if still
// held, is closed). "" or the reason, and then the temporary is removed.
std::string commit_output(OutputFile* f);

// Closes f->fd and removes the temporary.
void discard_output(OutputFile* f);

// Forgets the temporary without removing it (f->partial still names it):
// the caller names it to the user.
void keep_output(OutputFile* f);
