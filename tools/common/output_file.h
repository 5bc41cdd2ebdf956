// Every file a program writes, under one rule: the text goes to NAME.partial
// beside the file a write to NAME reaches (symbolic links followed, so a link
// stays a link), and is renamed onto it only when complete and on disk. What
// the user named is never removed or truncated before the result exists.
// Devices, FIFOs and descriptor names (/dev/stdout, /dev/fd/N) cannot be
// renamed onto and are written in place, never removed.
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
    int fd = -1;  // open for writing until the caller takes it
};

// "cannot write NAME: reason" ("standard output" for "-"), note appended.
std::string cannot_write(const std::string& name, int error, const std::string& note = "");

// Resolves f->name and opens where it is written: its temporary, or the file
// itself in place. "" or the reason it cannot be written (errno its error);
// nothing is left behind then. From the first temporary on, SIGINT, SIGTERM and SIGHUP (where
// the program left them at their default) remove every temporary before the
// signal ends the program, and SIGXFSZ is ignored so that a write past the
// size limit fails with a message instead.
std::string open_output(OutputFile* f);

// Only resolves f->name ("" or why not), to compare it with another output.
std::string resolve_output(OutputFile* f);

// Whether a and b reach the same file (or one is the other's temporary).
bool same_output(const OutputFile& a, const OutputFile& b);

// The path the run writes: the temporary, or the file in place.
const std::string& write_path(const OutputFile& f);

// Flushes the complete file to disk and gives it its name (f->fd, if still
// held, is closed). "" or the reason, and then the temporary is removed.
std::string commit_output(OutputFile* f);

// Closes f->fd and removes the temporary.
void discard_output(OutputFile* f);

// Forgets the temporary without removing it: the caller names it to the user.
void keep_output(OutputFile* f);
