// Paths, platform and environment as the skill modules read them: every
// value is taken from the interpreter at the moment of the call, so a test
// (or a host) that patches sys.platform, os.environ or the home folder sees
// the matching branch.
#pragma once

#include "quarlo/runtime.hpp"

namespace quarlo {

// sys.platform == "win32", read now.
bool is_windows();

// An environment variable counted as set when its value, trimmed as
// str.strip() trims, is not empty: the trimmed value, else None.
nb::object env_setting(const char* name);

// Path.home() and Path.cwd(), read now.
nb::object home_dir();
nb::object cwd_dir();

// Path(text).expanduser()
nb::object expand_user(nb::handle text);

// A path argument: str or os.PathLike; anything else is a TypeError that
// names the argument. The optional form also takes None.
void require_path(nb::handle value, const char* arg);
void require_optional_path(nb::handle value, const char* arg);

// Path(value) for a path argument, or the project folder: Path(cwd) when
// given, else the current working folder.
nb::object project_dir(nb::handle cwd);

// Tests on a pathlib object or a path text: existence following links, and
// the entry itself being a symbolic link. Errors other than "not there"
// pass to the caller, as pathlib's own tests do.
bool path_exists(nb::handle path);
bool path_is_dir(nb::handle path);
bool path_is_link(nb::handle path);
// Something is at the path: it exists, or it is a (possibly dangling) link.
bool entry_present(nb::handle path);

// A skill name usable as one folder name on every platform: letters,
// digits, ".", "_" and "-", starting with a letter or digit, at most 128
// characters, not ending in "." and not a Windows device name.
bool is_safe_skill_name(nb::handle name);

}  // namespace quarlo
