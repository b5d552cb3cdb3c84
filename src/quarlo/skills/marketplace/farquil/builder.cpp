// The skill folder built from a download: a zip archive of the whole folder
// or the bare text of SKILL.md, always with its version file.
//
// Archives are checked before anything of them is written: member count and
// unpacked size are bounded, and no member name may reach outside the skill
// folder. Members are written as plain folders and files, never through a
// link that is already there.
#include "farquil.hpp"

#include "quarlo/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace q = quarlo;

namespace quarlo::farquil {

namespace {

using quarlo::own::global;

constexpr Py_ssize_t kChunk = 1 << 20;

struct Member {
    nb::object info;
    std::string rel;  // normalised, "/"-separated, no "." or ".." parts
    bool is_dir;
    long long size;
};

[[noreturn]] void unsafe_member(nb::handle name) {
    q::raise(PyExc_ValueError, concat({nb::str("技能压缩包成员路径不安全: "), quoted(name)}));
}

bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The member's place inside the skill folder, or a ValueError for a name
// that is absolute, has a drive, a backslash, NUL or another control
// character, or climbs above the folder. Empty for the folder itself.
std::string member_path(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0) unsafe_member(name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (c == '\\' || is_control(c)) unsafe_member(name);
    }
    Py_UCS4 first = PyUnicode_READ_CHAR(name.ptr(), 0);
    if (first == '/') unsafe_member(name);
    if (n >= 2 && PyUnicode_READ_CHAR(name.ptr(), 1) == ':') unsafe_member(name);
    std::string text = q::utf8(name);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) unsafe_member(name);
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string rel;
    for (const std::string& part : parts) {
        if (!rel.empty()) rel.push_back('/');
        rel += part;
    }
    return rel;
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) q::raise_os_error(path);
    return buf;
}

bool inside(const std::string& path, const std::string& base) {
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

// The folders on the way to a member: made where missing; an existing link
// among them is followed only when it leads back inside the skill folder.
class Folders {
public:
    explicit Folders(std::string base) : base_(std::move(base)), real_base_(real_path(base_)) {}

    // Makes every folder of `rel` up to (not including) its last part, or
    // the whole of it when `whole`.
    void make(const std::string& rel, bool whole, nb::handle name) {
        size_t end = whole ? rel.size() : rel.rfind('/');
        if (end == std::string::npos || end == 0) return;
        size_t pos = 0;
        while (pos < end) {
            size_t slash = rel.find('/', pos);
            if (slash == std::string::npos || slash > end) slash = end;
            std::string prefix = rel.substr(0, slash);
            pos = slash + 1;
            if (known_.count(prefix)) continue;
            bool last = whole && slash == end;
            make_one(prefix, last, name);
            known_.insert(prefix);
        }
    }

    std::string full(const std::string& rel) const { return base_ + "/" + rel; }

private:
    void make_one(const std::string& rel, bool member_itself, nb::handle name) {
        std::string path = full(rel);
        if (::mkdir(path.c_str(), 0777) == 0) return;
        if (errno != EEXIST) q::raise_os_error(path);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) q::raise_os_error(path);
        if (S_ISDIR(st.st_mode)) return;
        if (S_ISLNK(st.st_mode)) {
            if (member_itself) {
                // A folder member replaces a link at its own path.
                if (::unlink(path.c_str()) != 0 || ::mkdir(path.c_str(), 0777) != 0) q::raise_os_error(path);
                return;
            }
            char buf[PATH_MAX];
            if (!::realpath(path.c_str(), buf) || !inside(buf, real_base_)) unsafe_member(name);
            struct stat target;
            if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
                errno = ENOTDIR;
                q::raise_os_error(path);
            }
            return;
        }
        errno = ENOTDIR;
        q::raise_os_error(path);
    }

    std::string base_;
    std::string real_base_;
    std::unordered_set<std::string> known_;
};

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Opens a member's file for writing; a link at its path is replaced, never
// written through.
int open_member(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != ELOOP || attempt == 1) break;
        if (::unlink(path.c_str()) != 0) break;
    }
    q::raise_os_error(path);
}

// A member's file being written; closed on every way out, and a failed
// write or close is the OSError of its path.
class MemberFile {
public:
    explicit MemberFile(std::string path) : path_(std::move(path)), fd_(open_member(path_)) {}
    ~MemberFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;

    void write(nb::handle bytes) {
        const char* data = PyBytes_AS_STRING(bytes.ptr());
        size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()));
        bool ok;
        {
            nb::gil_scoped_release release;
            ok = write_all(fd_, data, size);
        }
        if (!ok) q::raise_os_error(path_);
    }

    void finish() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) q::raise_os_error(path_);
    }

private:
    std::string path_;
    int fd_;
};

// A whole file written at `path`, a link there replaced.
void write_plain(const std::string& path, nb::handle bytes) {
    MemberFile file(path);
    file.write(bytes);
    file.finish();
}

void write_member(nb::handle zip, const Member& member, const std::string& path) {
    MemberFile file(path);
    if (member.size <= kChunk) {
        file.write(zip.attr("read")(member.info));
    } else {
        nb::object stream = zip.attr("open")(member.info);
        try {
            nb::object read = stream.attr("read");
            for (;;) {
                nb::object chunk = read(kChunk);
                if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
                file.write(chunk);
            }
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
    }
    file.finish();
}

void extract(nb::handle folder, nb::handle content) {
    nb::object buffer = q::import_attr("io", "BytesIO")(content);
    nb::object zip = q::import_attr("zipfile", "ZipFile")(buffer);
    try {
        nb::object infos = zip.attr("infolist")();
        long long max_members = nb::cast<long long>(q::to_int(global("_MAX_ARCHIVE_MEMBERS"), "_MAX_ARCHIVE_MEMBERS"));
        long long max_bytes = nb::cast<long long>(q::to_int(global("_MAX_ARCHIVE_BYTES"), "_MAX_ARCHIVE_BYTES"));
        Py_ssize_t count = PyList_GET_SIZE(infos.ptr());
        if (count > max_members) {
            q::raise(PyExc_ValueError, concat({nb::str("技能压缩包成员过多: "), q::py_str(nb::int_(count)),
                                               nb::str("（上限 "), q::py_str(nb::int_(max_members)), nb::str("）")}));
        }
        std::vector<Member> members;
        members.reserve(static_cast<size_t>(count));
        long long total = 0;
        for (nb::handle info : infos) {
            long long size = nb::cast<long long>(info.attr("file_size"));
            total += size;
            if (total > max_bytes) {
                q::raise(PyExc_ValueError, concat({nb::str("技能压缩包解压后超过上限（"), q::py_str(nb::int_(max_bytes)),
                                                   nb::str(" 字节）")}));
            }
            bool is_dir = q::truthy(info.attr("is_dir")());
            // The name as the archive stores it: zipfile cuts its own copy
            // at a NUL.
            nb::object name = info.attr("orig_filename");
            std::string rel = member_path(name);
            if (rel.empty() && !is_dir) unsafe_member(name);
            members.push_back({nb::borrow(info), std::move(rel), is_dir, size});
        }
        Folders folders(q::fspath(folder));
        for (const Member& member : members) {
            if (member.rel.empty()) continue;
            nb::object name = member.info.attr("orig_filename");
            folders.make(member.rel, member.is_dir, name);
            if (!member.is_dir) write_member(zip, member, folders.full(member.rel));
        }
    } catch (...) {
        zip.attr("close")();
        throw;
    }
    zip.attr("close")();
}

// A folder inside the skill folder, a link at its place replaced.
void ensure_plain_dir(nb::handle path) {
    if (q::path_is_link(path)) path.attr("unlink")();
    path.attr("mkdir")(q::arg("exist_ok") = true);
}

nb::object build_at(nb::handle folder, nb::handle skill_name, nb::handle content, nb::handle version) {
    q::require_path(folder, "folder");
    q::require_str(skill_name, "skill_name");
    q::require_bytes(content, "content");
    q::require_str(version, "version");
    nb::object dir = q::path(folder);
    dir.attr("mkdir")(q::arg("parents") = true, q::arg("exist_ok") = true);
    nb::object magic = global("_ZIP_MAGIC");
    Py_ssize_t size = PyBytes_GET_SIZE(content.ptr());
    bool archive = PyBytes_Check(magic.ptr()) && size >= PyBytes_GET_SIZE(magic.ptr()) &&
                   std::memcmp(PyBytes_AS_STRING(content.ptr()), PyBytes_AS_STRING(magic.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(magic.ptr()))) == 0;
    if (archive) {
        extract(dir, content);
    } else {
        write_plain(q::fspath(q::path_join(dir, "SKILL.md")), content);
    }
    nb::object data = q::path_join(dir, "data");
    ensure_plain_dir(data);
    nb::dict fields;
    fields["version"] = version;
    fields["name"] = skill_name;
    nb::dict options;
    options["ensure_ascii"] = false;
    nb::object text = q::json_dumps(fields, options);
    std::string encoded = q::utf8(text);
    write_plain(q::fspath(q::path_join(data, "VERSION.json")), nb::bytes(encoded.data(), encoded.size()));
    return dir;
}

nb::object build_skill_dir(nb::handle skill_name, nb::handle content, nb::handle version) {
    q::require_str(skill_name, "skill_name");
    q::require_bytes(content, "content");
    q::require_str(version, "version");
    if (!q::is_safe_skill_name(skill_name)) {
        q::raise(PyExc_ValueError, concat({nb::str("标识符格式错误: "), quoted(skill_name)}));
    }
    nb::object store = global("get_central_skills_dir")();
    nb::object folder = checked(PyNumber_TrueDivide(store.ptr(), skill_name.ptr()));
    return global("_build_skill_dir_at")(folder, skill_name, content, version);
}

}  // namespace

void bind_builder(nb::module_& m) {
    m.def("_build_skill_dir", &build_skill_dir, q::arg("skill_name"), q::arg("content"), q::arg("version"),
          "Builds the skill folder in the central skill store; returns its path.");
    m.def("_build_skill_dir_at", &build_at, q::arg("folder"), q::arg("skill_name"), q::arg("content"),
          q::arg("version"), "Builds a skill folder at `folder`; returns its path.");
}

}  // namespace quarlo::farquil
