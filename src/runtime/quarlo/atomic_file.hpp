// The steps of the runtime's atomic writes, for writers that produce their
// content piece by piece (json_file.cpp) instead of as one string. Plain
// system calls: none of them needs the GIL, and none raises; a failure
// returns false (or -1) with errno set.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace quarlo::atomic {

// A fresh name beside `path` for the temporary file of a write.
std::string temp_name(const std::string& path);

// The mode a write of `path` with `mode` creates its file with: the mode
// itself, or for kKeepFileMode that of the file at `path` (kDefaultFileMode
// when there is none).
mode_t resolve_mode(const std::string& path, mode_t mode);

// Creates `tmp` exclusively, never through a link, with exactly `mode`
// (which must be resolved), or 0666 less the umask for kDefaultFileMode.
// Returns the descriptor, or -1 with nothing left behind.
int create_temp(const std::string& tmp, mode_t mode);

bool write_all(int fd, std::string_view data);

// Flushes `fd` to disk and closes it; on failure `tmp` is removed (the
// descriptor is closed either way).
bool close_temp(int fd, const std::string& tmp);

// Flushes the folder `path` lies in, so a rename or link there is on disk.
void sync_dir(const std::string& path);

// Renames the closed `tmp` over `path` and flushes the folder; on failure
// `tmp` is removed.
bool publish(const std::string& tmp, const std::string& path);

}  // namespace quarlo::atomic
