// The users of a shared MCP server: their API keys, the user file and the
// store that administers them.
//
// A plain key leaves the store only in the result that made it; the file
// keeps "sha256:" hashes alone. Writers take an exclusive lock on the lock
// file; readers rely on the atomic replacement of the user file.
#include "quarlo/api_key.hpp"
#include "quarlo/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace q = quarlo;

namespace {

// Keeps the users of an MCP server in one JSON array file, with a hashed API key and a private
// credential folder for each user. Adding, removing and rotating run under the write lock: they
// load the whole array, change it and save it as a replacement, while listing and verifying load
// it without the lock. The store's methods call one another through Python attributes on self, so
// a subclass can replace steps such as _load, _save or _locked. A folder is made before its user
// is saved and removed after the user has left the file.
constexpr const char* kModule = "quarlo.mcp.mirrow";
constexpr const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The terminating zero is not a character to draw, which leaves 62; the bound below is then 4 * 62
// = 248.
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
// The largest multiple of the alphabet size below 256: bytes from there on
// are drawn again, so every character is equally likely.
constexpr unsigned kUnbiasedBound = 256 / kAlphabetSize * kAlphabetSize;

// The C++ part is empty: paths live as Python attributes that init_store sets on the instance.
struct Store {};

nb::object mod() { return q::module_of(kModule); }

// Takes over a new reference, so a borrowed one must not be passed; null throws the Python error
// that is already pending.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `prefix + str(value)`
nb::object text_with(const char* prefix, nb::handle value) {
    return checked(PyUnicode_Concat(nb::str(prefix).ptr(), q::py_str(value).ptr()));
}

nb::object random_bytes(size_t count) {
    return q::import_attr("secrets", "token_bytes")(count);
}

// The view points into the bytes object, which must outlive it; that is why generate_api_key keeps
// each pool in a named variable.
std::string_view bytes_view(nb::handle bytes) {
    if (!PyBytes_Check(bytes.ptr())) q::raise_type_error("random source result", "bytes", bytes);
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

nb::object utc_timestamp() { return q::utc_now().attr("isoformat")(); }

// `record.get(key, fallback)`; the records of the user file are dicts and
// take the short way, anything else is asked as Python would ask it.
nb::object record_get(nb::handle record, const char* key, nb::handle fallback) {
    // A key that is present with the value None returns None; the fallback serves absent keys
    // only.
    if (PyDict_CheckExact(record.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemStringRef(record.ptr(), key, &value) < 0) throw nb::python_error();
        return value ? nb::steal(value) : nb::borrow(fallback);
    }
    return record.attr("get")(key, fallback);
}

// Compares in a time that depends only on the length of `expected`, never on
// where the two first differ.
bool same_secret(std::string_view given, std::string_view expected) {
    // With unequal lengths `expected` is compared with itself, so the loop runs just as long and
    // never reads past `given`.
    const char* left = given.size() == expected.size() ? given.data() : expected.data();
    // Starting at 1 for unequal lengths keeps the result false whatever the loop finds. volatile
    // keeps the compiler from ending the loop early.
    volatile unsigned char diff = given.size() != expected.size();
    for (size_t i = 0; i < expected.size(); ++i) diff = diff | (left[i] ^ expected[i]);
    return diff == 0;
}

// ---------------------------------------------------------------------------
// API keys

nb::object generate_api_key() {
    nb::object m = mod();
    nb::object prefix = q::global(m, "API_KEY_PREFIX");
    size_t length = nb::cast<size_t>(q::to_int(q::global(m, "API_KEY_RANDOM_LENGTH"), "API_KEY_RANDOM_LENGTH"));
    std::string drawn;
    drawn.reserve(length);
    while (drawn.size() < length) {
        // The 8 spare bytes make up for rejected ones, about 1 in 32. For 32 characters 40 bytes
        // are drawn, and a second round is needed only if more than 8 are refused.
        nb::object pool = random_bytes(length - drawn.size() + 8);
        for (unsigned char b : bytes_view(pool)) {
            if (b >= kUnbiasedBound) continue;
            // Byte 61 gives '9', byte 62 wraps around to 'a', and 250 was already skipped above.
            drawn.push_back(kAlphabet[b % kAlphabetSize]);
            if (drawn.size() == length) break;
        }
    }
    return checked(PyUnicode_Concat(prefix.ptr(), nb::str(drawn.data(), drawn.size()).ptr()));
}

nb::object normalize_api_key(nb::handle raw) { return q::normalize_api_key(raw, "raw"); }

nb::object hash_api_key(nb::handle api_key) { return q::api_key_hash(api_key, "api_key"); }

// The generator is looked up in the module rather than called directly, so a replacement set there
// is used by the store too.
nb::object new_api_key(nb::handle) { return q::global(mod(), "generate_api_key")(); }

// ---------------------------------------------------------------------------
// The write lock

void release_gil_sleep(std::chrono::milliseconds pause) {
    // Other Python threads must be able to run during the pause, since one of them may hold the
    // lock being waited for.
    nb::gil_scoped_release release;
    std::this_thread::sleep_for(pause);
}

// Holds the exclusive lock on the lock file while a `with` block runs. Where
// the platform offers no advisory lock, a marker file created exclusively
// beside the lock file stands in for it.
struct UserFileLock {
    std::string path;
    // Doubles as the mark that the guard is in use: enter refuses unless it is -1, and release
    // does nothing when it is.
    int fd = -1;
    // Remembers which kind of lock was chosen on entry, so release undoes that kind even if the
    // module's flag has changed since.
    bool advisory = false;
    // Set only after this guard created the marker file. A guard that timed out therefore never
    // deletes the marker of another holder.
    std::string marker;

    ~UserFileLock() { release(); }

    // May be called repeatedly: the destructor, __exit__ and the failure paths all use it. The
    // lock file itself stays, because after a deletion two writers could lock different files of
    // the same name.
    void release() {
        if (fd < 0) return;
        if (advisory) ::flock(fd, LOCK_UN);
        if (!marker.empty()) ::unlink(marker.c_str());
        ::close(fd);
        fd = -1;
        marker.clear();
    }

    [[noreturn]] void fail(const std::string& where) {
        // The calls inside release can overwrite errno, which the error raised at the end is built
        // from.
        int saved = errno;
        release();
        errno = saved;
        q::raise_os_error(where);
    }

    void take_advisory() {
        // Waits without a time limit, unlike take_portable. The interpreter lock is given up
        // meanwhile so that a holder in another thread can finish.
        for (;;) {
            int r;
            {
                nb::gil_scoped_release unlocked;
                r = ::flock(fd, LOCK_EX);
            }
            if (r == 0) return;
            if (errno != EINTR) fail(path);
            // After a signal its Python handler gets to run. If that raises, as Ctrl-C does, the
            // guard lets go and the exception leaves; otherwise the wait starts again.
            if (PyErr_CheckSignals() != 0) {
                release();
                throw nb::python_error();
            }
        }
    }

    void take_portable(nb::handle module) {
        double timeout = nb::cast<double>(q::global(module, "_PORTABLE_LOCK_TIMEOUT"));
        std::string held = path + ".held";
        // The steady clock keeps the wait at its set length when the system time is changed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            // O_EXCL makes creation succeed for exactly one contender; EEXIST means that another
            // guard holds the marker.
            int h = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (h >= 0) {
                ::close(h);
                marker = held;
                return;
            }
            if (errno != EEXIST) fail(held);
            // This check follows the attempt, so even a timeout of 0 tries once. Waiting does not
            // clear a marker left by a process that died, which is why the message names the file
            // and says when it may be deleted.
            if (std::chrono::steady_clock::now() >= deadline) {
                release();
                q::raise(PyExc_TimeoutError,
                         text_with("等待 MCP 用户注册表写锁超时（没有其他进程在写入时，可删除该文件）: ",
                                   nb::str(held.c_str())));
            }
            release_gil_sleep(std::chrono::milliseconds(5));
            if (PyErr_CheckSignals() != 0) {
                release();
                throw nb::python_error();
            }
        }
    }

    void enter() {
        // A second entry would overwrite fd and lose the descriptor that holds the first lock.
        if (fd >= 0) q::raise(PyExc_RuntimeError, "the MCP user file lock is already held by this guard");
        nb::object m = mod();
        advisory = q::truthy(q::global(m, "_FCNTL_AVAILABLE"));
        {
            nb::gil_scoped_release unlocked;
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        if (fd < 0) q::raise_os_error(path);
        if (advisory) {
            take_advisory();
        } else {
            take_portable(m);
        }
    }
};

// Runs `body` inside `with self._locked():`, so a subclass may replace the
// lock and the lock is left on every way out.
template <class Body>
void under_lock(nb::handle self, Body&& body) {
    nb::object guard = self.attr("_locked")();
    // Fetched before entering, so a guard without __exit__ fails while nothing is locked yet.
    nb::object exit = guard.attr("__exit__");
    guard.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& error) {
        nb::handle traceback = error.traceback().is_valid() ? error.traceback() : nb::none();
        // As in a `with` statement, a true result swallows the exception and the caller carries on
        // after the block. _UserFileLock returns False, so errors pass through it.
        if (q::truthy(exit(error.type(), error.value(), traceback))) return;
        throw;
    } catch (...) {
        // Other C++ exceptions have no Python type or value to hand over, so the guard sees a
        // plain exit and the exception goes on.
        exit(nb::none(), nb::none(), nb::none());
        throw;
    }
    // Stands outside the try, so an error raised by leaving the lock does not cause a second exit.
    exit(nb::none(), nb::none(), nb::none());
}

// ---------------------------------------------------------------------------
// The user file

nb::object load(nb::handle self) {
    nb::object path = self.attr("path");
    std::string raw;
    try {
        raw = q::read_file(q::fspath(path));
    } catch (nb::python_error& error) {
        // No file yet means no users, the state of a new store until its first save. Other read
        // errors, such as missing permission, are passed on.
        if (error.matches(PyExc_FileNotFoundError)) return nb::list();
        throw;
    }
    nb::object text = checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
    nb::object users;
    try {
        users = q::json_loads(text);
    } catch (nb::python_error& error) {
        // Only a JSON syntax error is turned into a ValueError that names the file, with the
        // original as its cause.
        if (!error.matches(q::import_attr("json", "JSONDecodeError"))) throw;
        q::raise_from(PyExc_ValueError, text_with("MCP 用户注册表 JSON 损坏: ", path), error.value());
    }
    if (!PyList_Check(users.ptr())) q::raise(PyExc_ValueError, text_with("MCP 用户注册表必须是数组: ", path));
    return users;
}

void save(nb::handle self, nb::handle users) {
    q::require_list(users, "users");
    nb::dict layout;
    layout["ensure_ascii"] = false;
    layout["indent"] = 2;
    // The whole text exists before the disk is touched, so a record that cannot be written as JSON
    // leaves the old file as it was.
    std::string data = q::utf8(q::json_dumps(users, layout));
    nb::object path = self.attr("path");
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // with_suffix replaces ".json", giving a name like mcp_users.tmp-1700000000000000000 in the
    // same folder and thus on the same file system. The nanoseconds keep successive names apart.
    std::string suffix = ".tmp-" + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    nb::object temp = path.attr("with_suffix")(nb::str(suffix.data(), suffix.size()));
    q::write_file_atomic(q::fspath(path), data, 0600, q::fspath(temp));
}

nb::object locked(nb::handle self) {
    // Every call makes a new guard, and nothing is locked until __enter__. Each guard opens its
    // own descriptor, and flock treats those as rivals, so two threads of one process exclude each
    // other as well.
    nb::object guard = q::global(mod(), "_UserFileLock")();
    nb::inst_ptr<UserFileLock>(guard)->path = q::fspath(self.attr("lock_path"));
    return guard;
}

nb::object new_user_id(nb::handle, nb::handle users) {
    q::require_list(users, "users");
    // Ids are compared as text, so a stored number 5 blocks "5". The answer holds only while the
    // list is current, which is why add_user asks under the lock.
    nb::object taken = checked(PySet_New(nullptr));
    for (nb::handle record : users) {
        nb::object id = record_get(record, "user_id", nb::none());
        if (!id.is_none() && PySet_Add(taken.ptr(), q::py_str(id).ptr()) < 0) throw nb::python_error();
    }
    for (;;) {
        // Four bytes give eight hex digits, for example "u_0a1b2c3d"; an id already taken is drawn
        // again.
        nb::object drawn = random_bytes(4);
        nb::object id = text_with("u_", drawn.attr("hex")());
        int known = PySet_Contains(taken.ptr(), id.ptr());
        if (known < 0) throw nb::python_error();
        if (!known) return id;
    }
}

// ---------------------------------------------------------------------------
// Credential folders

// An id names one folder right below `users_dir` on every platform: no
// separators, no "." or "..", and no drive or stream form ("C:", "x:y").
bool plain_component(nb::handle id) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
    if (n == 0) return false;
    int kind = PyUnicode_KIND(id.ptr());
    const void* data = PyUnicode_DATA(id.ptr());
    // Only names of one or two characters can be "." or "..", so "..." and "..a" are accepted.
    bool dots_only = n <= 2;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // A zero character would end the path early in the system calls, so it is refused with the
        // separators.
        if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
        if (c != '.') dots_only = false;
    }
    return !dots_only;
}

// Only builds the path and touches no disk. Other methods rely on it to refuse a bad id before
// they lock, create or delete.
nb::object credential_dir(nb::handle self, nb::handle user_id) {
    q::require_str(user_id, "user_id");
    if (!plain_component(user_id)) {
        q::raise(PyExc_ValueError, text_with("无效的 MCP 用户 ID: ", nb::repr(user_id)));
    }
    return checked(PyNumber_TrueDivide(self.attr("users_dir").ptr(), user_id.ptr()));
}

void ensure_credential_dir(nb::handle self, nb::handle user_id) {
    q::ensure_dir(self.attr("credential_dir")(user_id), 0700);
}

// Carries the error out of code that runs without the interpreter lock, where no Python exception
// may be raised.
struct FsFailure {
    int error = 0;
    std::string path;
};

// Must run right after the failing call, before anything else can change errno. The constant false
// lets callers return it directly.
bool failed(FsFailure& failure, const std::string& path) {
    failure.error = errno;
    failure.path = path;
    return false;
}

// Empties the folder open at `fd`: files and links are unlinked (a link is
// never followed), folders are emptied and removed, anything else stays.
// Entries go in descending order of name, each folder's content before it.
bool clear_folder(int fd, const std::string& shown, FsFailure& failure) {
    // closedir also closes the descriptor it was given, while `fd` is still needed for the
    // deletions, so a duplicate is listed.
    int listing = ::dup(fd);
    if (listing < 0) return failed(failure, shown);
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return failed(failure, shown);
    }
    // All names are collected first, so that deleting entries cannot disturb a listing in
    // progress.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        // readdir returns null both at the end and on failure; only an errno cleared before each
        // call tells the two apart.
        errno = 0;
    }
    bool listed = errno == 0;
    int saved = errno;
    ::closedir(dir);
    if (!listed) {
        errno = saved;
        return failed(failure, shown);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
        std::string entry = shown + "/" + name;
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry vanished after the listing, which is the result wanted, so the work goes
            // on.
            if (errno == ENOENT) continue;
            return failed(failure, entry);
        }
        if (S_ISDIR(st.st_mode)) {
            // If the folder was swapped for a link after the check above, O_NOFOLLOW makes this
            // fail instead of emptying the link's target.
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return failed(failure, entry);
            bool cleared = clear_folder(sub, entry, failure);
            ::close(sub);
            if (!cleared) return false;
            // Sockets, pipes and devices are left where they are, so a folder that holds one is
            // not empty and its removal fails here with that folder's path.
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return failed(failure, entry);
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return failed(failure, entry);
        }
    }
    return true;
}

bool remove_folder(const std::string& path, FsFailure& failure) {
    struct stat st{};
    // A folder that is already gone counts as removed, so the removal can be repeated.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? true : failed(failure, path);
    // If the path itself is a link, only the link goes and its target keeps its content.
    if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 || failed(failure, path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(failure, path);
    bool cleared = clear_folder(fd, path, failure);
    ::close(fd);
    if (!cleared) return false;
    return ::rmdir(path.c_str()) == 0 || failed(failure, path);
}

void remove_credential_dir(nb::handle self, nb::handle user_id) {
    // The path is worked out first, because that needs Python, while the deletion below runs
    // without the interpreter lock.
    std::string path = q::fspath(self.attr("credential_dir")(user_id));
    FsFailure failure;
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        ok = remove_folder(path, failure);
    }
    if (!ok) {
        // Taking the interpreter lock back can change errno, so the saved number is restored
        // before the error is built from it.
        errno = failure.error;
        q::raise_os_error(failure.path);
    }
}

// A dangling link counts as present, since the link is not followed; a path that cannot be
// examined counts as absent.
bool lexists(nb::handle path) {
    struct stat st{};
    return ::lstat(q::fspath(path).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// The store

void init_store(nb::pointer_and_handle<Store> self, nb::handle base_dir) {
    // __init__ receives raw memory from nanobind, so the object has to be constructed in place.
    new (self.p) Store();
    nb::object config_dir = q::import_attr("quarlo.config", "CONFIG_DIR");
    bool use_default = base_dir.is_none() ||
                       (q::is_exact(base_dir, &PyUnicode_Type) && PyUnicode_GET_LENGTH(base_dir.ptr()) == 0);
    // None and an empty str select the configured folder; Path("") would otherwise mean the
    // current directory.
    nb::object base = q::path(use_default ? nb::handle(config_dir) : base_dir);
    base.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    nb::setattr(self.h, "base_dir", base);
    nb::object users_dir = q::path_join(base, "users");
    nb::setattr(self.h, "users_dir", users_dir);
    q::ensure_dir(users_dir, 0700);
    // The user file is not created here, as load takes a missing one for an empty list.
    nb::setattr(self.h, "path", q::path_join(base, "mcp_users.json"));
    nb::setattr(self.h, "lock_path", q::path_join(base, ".mcp_users.lock"));
}

nb::object make_user(nb::handle self, nb::handle user_id, nb::handle record) {
    nb::str empty("");
    // Absent texts become "". The folder is derived from the id and not stored, so it follows the
    // store when base_dir moves.
    return q::global(mod(), "MCPUser")(user_id, record_get(record, "description", empty),
                                       record_get(record, "created_at", empty),
                                       self.attr("credential_dir")(user_id));
}

nb::list list_users(nb::handle self) {
    // Needs no lock: the file is replaced as a whole, so a reader gets either the old list or the
    // new one.
    nb::object users = self.attr("_load")();
    nb::list out;
    for (nb::handle record : users) {
        // The id is mandatory and raises KeyError when absent, unlike the description and time
        // that make_user fills in.
        nb::object user_id = record["user_id"];
        out.append(make_user(self, user_id, record));
    }
    return out;
}

nb::dict add_user(nb::handle self, nb::handle description) {
    q::require_str(description, "description");
    nb::dict result;
    under_lock(self, [&] {
        nb::object users = self.attr("_load")();
        // The id is chosen from the same list that is saved below, under one lock, so two writers
        // cannot settle on the same one.
        nb::object user_id = self.attr("_new_user_id")(users);
        nb::object key = self.attr("_new_api_key")();
        nb::object created_at = utc_timestamp();
        nb::dict record;
        record["user_id"] = user_id;
        record["api_key_hash"] = self.attr("hash_api_key")(key);
        record["description"] = description;
        record["created_at"] = created_at;
        users.attr("append")(record);
        // The folder comes first: a stored user whose folder could not be
        // made would hold a key that no one was ever given.
        nb::object folder = self.attr("credential_dir")(user_id);
        // Noted before the folder is made, so that undoing a failed save deletes only a folder
        // this call created and never one that was there before.
        bool existed = lexists(folder);
        self.attr("_ensure_credential_dir")(user_id);
        try {
            self.attr("_save")(users);
        } catch (nb::python_error&) {
            if (!existed) {
                try {
                    self.attr("_remove_credential_dir")(user_id);
                } catch (nb::python_error&) {
                    // The save error is the one to report.
                }
            }
            throw;
        }
        // Filled in only once the save has succeeded, so a key is not returned for a user the file
        // does not contain.
        result["user_id"] = user_id;
        result["api_key"] = key;
        result["description"] = description;
        result["created_at"] = created_at;
        result["credential_dir"] = q::py_str(folder);
    });
    return result;
}

bool remove_user(nb::handle self, nb::handle user_id, nb::handle keep_credentials) {
    q::require_str(user_id, "user_id");
    // Called for its check alone: a bad id raises here, before the lock is taken.
    self.attr("credential_dir")(user_id);
    bool keep = q::truthy(keep_credentials);
    bool removed = false;
    under_lock(self, [&] {
        nb::object users = self.attr("_load")();
        nb::list kept;
        for (nb::handle record : users) {
            // Every record with this id is dropped, should there be several. The comparison is
            // Python's ==, so a stored number 5 does not match "5".
            if (record_get(record, "user_id", nb::none()).equal(user_id)) {
                removed = true;
            } else {
                kept.append(record);
            }
        }
        // An unknown id leaves the file unwritten and the method returns false.
        if (!removed) return;
        self.attr("_save")(kept);
        // Runs after the save, so if deleting the folder fails, the error is raised but the user's
        // key has already stopped working.
        if (!keep) self.attr("_remove_credential_dir")(user_id);
    });
    return removed;
}

nb::object rotate_api_key(nb::handle self, nb::handle user_id) {
    q::require_str(user_id, "user_id");
    nb::object folder = self.attr("credential_dir")(user_id);
    nb::object result;
    under_lock(self, [&] {
        nb::object users = self.attr("_load")();
        nb::object key = self.attr("_new_api_key")();
        nb::object rotated_at = utc_timestamp();
        for (nb::handle record : users) {
            if (!record_get(record, "user_id", nb::none()).equal(user_id)) continue;
            // The old hash is overwritten, so the former key is refused as soon as the new file is
            // in place; there is no time when both work.
            record["api_key_hash"] = self.attr("hash_api_key")(key);
            record["rotated_at"] = rotated_at;
            self.attr("_save")(users);
            nb::dict out;
            out["user_id"] = user_id;
            out["api_key"] = key;
            out["rotated_at"] = rotated_at;
            out["credential_dir"] = q::py_str(folder);
            // Set after the save and only for the first matching record; still being unset
            // afterwards is how a missing user is recognised.
            result = out;
            return;
        }
    });
    if (!result.is_valid()) q::raise(PyExc_ValueError, text_with("未找到 MCP 用户: ", user_id));
    return result;
}

std::string_view text_bytes(nb::handle text) {
    // The view points into the UTF-8 form that the str object caches, so the text must stay alive
    // while it is used.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        // A stored value without a UTF-8 form cannot equal any hash.
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<size_t>(size)};
}

nb::object verify_api_key(nb::handle self, nb::handle api_key) {
    q::require_optional_str(api_key, "api_key");
    // A missing or empty key is turned away before the user file is read.
    if (api_key.is_none() || PyUnicode_GET_LENGTH(api_key.ptr()) == 0) return nb::none();
    // Normalising comes before hashing, so "bearer " plus a key gives the same hash as the key
    // alone.
    nb::object expected = q::py_str(self.attr("hash_api_key")(self.attr("normalize_api_key")(api_key)));
    std::string want(text_bytes(expected));
    nb::object users = self.attr("_load")();
    nb::str empty("");
    for (nb::handle record : users) {
        nb::object stored = record_get(record, "api_key_hash", empty);
        if (!PyUnicode_Check(stored.ptr())) stored = q::py_str(stored);
        if (!same_secret(text_bytes(stored), want)) continue;
        nb::object user_id = q::py_str(record["user_id"]);
        // A folder deleted since the user was added is made again here, so a verified user has one
        // to work with.
        self.attr("_ensure_credential_dir")(user_id);
        return make_user(self, user_id, record);
    }
    return nb::none();
}

nb::dict user_to_dict(nb::handle user) {
    nb::dict out;
    out["user_id"] = user.attr("user_id");
    out["description"] = user.attr("description");
    out["created_at"] = user.attr("created_at");
    // The path is turned into text because a Path object cannot be written as JSON.
    out["credential_dir"] = q::py_str(user.attr("credential_dir"));
    return out;
}

}  // namespace

NB_MODULE(mirrow, m) {
    m.doc() = "MCP users of a shared MCP server, their API keys and the user file.";
    m.attr("API_KEY_PREFIX") = "quarlo-mcp-";
    m.attr("API_KEY_RANDOM_LENGTH") = 32;
    bool fcntl_available = true;
    // fcntl does not exist on Windows, where writers then use the marker file. An error other than
    // ImportError stops the module's import.
    try {
        q::import("fcntl");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        fcntl_available = false;
    }
    m.attr("_FCNTL_AVAILABLE") = fcntl_available;
    // How long a writer waits for the stand-in lock where no advisory lock exists.
    m.attr("_PORTABLE_LOCK_TIMEOUT") = 30.0;

    m.def("generate_api_key", &generate_api_key, "A fresh MCP API key: the prefix and 32 random letters and digits.");

    q::Record(m, "MCPUser")
        .field("user_id", "str")
        .field("description", "str")
        .field("created_at", "str")
        .field("credential_dir", "Path")
        .frozen()
        .doc("One MCP user as the store hands it out; never carries a key or its hash.")
        .method("to_dict", nb::cpp_function(&user_to_dict, nb::is_method(), nb::name("to_dict")))
        .build();

    nb::class_<UserFileLock>(m, "_UserFileLock", "Holds the MCP user file's write lock inside a `with` block.")
        .def(nb::init<>())
        .def("__enter__", [](UserFileLock& lock) { lock.enter(); })
        .def("__exit__", [](UserFileLock& lock, nb::args) { lock.release(); return false; });

    // The underscored steps are bound as well because the C++ code calls them by these names
    // through self; renaming one means changing those calls too.
    nb::class_<Store>(m, "MCPUserStore", nb::dynamic_attr(),
                      "The users of a team MCP server, kept in `mcp_users.json` under `base_dir`.")
        .def("__init__", &init_store, q::arg("base_dir") = nb::none())
        .def_static("normalize_api_key", &normalize_api_key, q::arg("raw"),
                    "The key a presented value carries: blanks and one leading \"bearer \" removed.")
        .def_static("hash_api_key", &hash_api_key, q::arg("api_key"),
                    "\"sha256:\" and the hex SHA-256 of the key's UTF-8 bytes.")
        .def("_new_api_key", &new_api_key)
        .def("_load", &load)
        .def("_save", &save, q::arg("users"))
        .def("_locked", &locked)
        .def("_new_user_id", &new_user_id, q::arg("users"))
        .def("list_users", &list_users)
        .def("add_user", &add_user, q::arg("description") = "")
        .def("remove_user", &remove_user, q::arg("user_id"), nb::kw_only(), q::arg("keep_credentials") = false)
        .def("rotate_api_key", &rotate_api_key, q::arg("user_id"))
        .def("verify_api_key", &verify_api_key, q::arg("api_key"))
        .def("credential_dir", &credential_dir, q::arg("user_id"))
        .def("_ensure_credential_dir", &ensure_credential_dir, q::arg("user_id"))
        .def("_remove_credential_dir", &remove_credential_dir, q::arg("user_id"));
}
