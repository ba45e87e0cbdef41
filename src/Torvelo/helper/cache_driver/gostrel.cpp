// Torvelo.helper.cache_driver.gostrel: `FileDriver`, the cache driver that
// keeps every entry in a file of its own below one cache directory.
//
// File format: four bytes of time-to-live in seconds, an unsigned 32-bit
// little-endian integer ("<L", 0 for never), then the pickled value. The
// TTL counts from the file's modification time, so entries outlive the
// process and are shared by every process that uses the same directory.
//
// Layout: <path>/[<prefix>/]<2 hex digits>/<30 hex digits> of the key's MD5
// (or the whole 32 digits as the file name without `cache_subdir`).
//
// Every file is written whole or not at all: the entry goes to a new file
// in the same directory, which is then renamed over the entry, so a reader
// sees the old entry or the new one, never a part. Directories are made
// private to the user (0700) and entries are written 0600: entries are
// unpickled when read, so no other user may be able to plant one. Since a
// cache directory may also have been made by someone else, or loosened
// later, an entry is read only when the file and every directory from the
// cache directory down to it belong to this process's user (or root) and
// nobody else can write to them; otherwise the read raises PermissionError
// without touching the file, and a write into such a directory is refused
// the same way.
//
// Plain reads and writes take no lock. What reads an entry and writes it
// back (`inc`, and through `_locked` the contract's `push` and `pull` and
// the tag sets' index clearing) holds an exclusive `flock` on the file
// ".lock" in the cache directory (0600), one per cache directory. Each hold
// opens the file anew, so threads of one process wait for each other as
// processes do; a thread that holds it may take it again.
#include <torvelo/cache.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module bound at load: `os`, `shutil`, `struct`, `time`,
// `CacheInterface`, `Hash`, `Str`, `Env`.
kit::Namespace imported;

enum Op { GET_CACHE_KEY, GET_RAW, SET, INC, OP_COUNT };
constexpr const char *const OP_NAMES[OP_COUNT] = {"getCacheKey", "getRaw", "set", "inc"};
cache::OwnOps<OP_COUNT> own;
cache::ExpireTime expire_time;

constexpr const char *HEADER_FORMAT = "<L";
constexpr std::size_t HEADER_SIZE = 4;

nb::object os_path() { return nb::getattr(imported[KIT_NAME("os")], KIT_NAME("path")); }
nb::object now() { return nb::getattr(imported[KIT_NAME("time")], KIT_NAME("time"))(); }

// ---------------------------------------------------------------------------
// File system, done with the system calls directly. Paths are taken as the
// interpreter's `os` functions take them (text, bytes or a path object).
// ---------------------------------------------------------------------------

std::string fs_path(nb::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object owner = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), (std::size_t) PyBytes_GET_SIZE(encoded));
}

[[noreturn]] void raise_os_error(int error, const std::string &path) {
    nb::object name = kit::owned(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size()));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// The directory part of a path ("." when it has none).
std::string directory_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory (0700); an existing directory is fine. 0 or an errno.
int make_directory(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0700) == 0)
        return 0;
    int error = errno;
    if (error == EEXIST)
        return is_directory(dir) ? 0 : ENOTDIR;
    return error;
}

// `mkdir -p` with mode 0700 for every directory it makes: climbs to the
// nearest directory that exists, then makes the missing ones downwards.
// 0 or an errno.
int make_directories(const std::string &dir) {
    std::vector<std::string> missing;
    std::string current = dir;
    for (;;) {
        int error = make_directory(current);
        if (error == 0)
            break;
        if (error != ENOENT)
            return error;
        missing.push_back(current);
        std::string parent = directory_of(current);
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        if (parent == current || parent == "." || parent == "/")
            return ENOENT;
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (int error = make_directory(*it))
            return error;
    return 0;
}

// A name for a new file beside `path` that no other writer uses at once:
// hidden, with the process and a per-process count.
std::string temporary_name(const std::string &path, unsigned attempt) {
    static std::atomic<unsigned long long> counter{0}; // writers run without the GIL
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%llx.%x.tmp", (long) ::getpid(), ++counter,
                  attempt);
    return dir + "." + base + suffix;
}

bool write_all(int fd, const char *head, std::size_t head_size, const char *body,
               std::size_t body_size, int &error) {
    std::size_t done = 0, total = head_size + body_size;
    while (done < total) {
        struct iovec parts[2];
        int count = 0;
        if (done < head_size)
            parts[count++] = {(void *) (head + done), head_size - done};
        std::size_t body_done = done > head_size ? done - head_size : 0;
        if (body_size > body_done)
            parts[count++] = {(void *) (body + body_done), body_size - body_done};
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        done += (std::size_t) n;
    }
    return true;
}

// Puts the finished file `temporary` in the place of `path` in one step.
// An existing entry is swapped out (Linux's RENAME_EXCHANGE) and then
// removed: unlike a rename over it, this does not make ext4 write the new
// data out at once, which costs several times the whole write. Where the
// swap is not supported, a plain rename. Gives 0 or an errno.
int install(const std::string &temporary, const std::string &path) {
#if defined(__linux__) && defined(SYS_renameat2)
    static std::atomic<bool> exchange_works{true};
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        if (exchange_works) {
            constexpr unsigned exchange = 1U << 1; // RENAME_EXCHANGE
            if (::syscall(SYS_renameat2, AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                          exchange) == 0) {
                // `temporary` now holds the entry that was replaced.
                ::unlink(temporary.c_str());
                return 0;
            }
            if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                exchange_works = false;
            else if (errno != ENOENT)
                return errno;
        }
    }
#endif
    return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Writes header and body as the whole new content of `path`: a new file
// (0600) beside it, renamed over it. Missing directories are made (0700).
// Gives 0 or an errno, with `failed` the path it concerns.
int replace_file(const std::string &path, const char *head, std::size_t head_size,
                 const char *body, std::size_t body_size, std::string &failed) {
    bool made = false;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name(path, attempt);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            int error = errno;
            if (error == EEXIST || error == EINTR)
                continue;
            if (error == ENOENT && !made) {
                made = true;
                std::string dir = directory_of(path);
                if (int e = make_directories(dir)) {
                    failed = dir;
                    return e;
                }
                continue;
            }
            failed = path;
            return error;
        }
        int error = 0;
        bool written = write_all(fd, head, head_size, body, body_size, error);
        if (::close(fd) != 0 && written) {
            written = false;
            error = errno;
        }
        if (written && (error = install(temporary, path)) != 0)
            written = false;
        if (!written) {
            ::unlink(temporary.c_str());
            failed = path;
            return error;
        }
        return 0;
    }
    failed = path;
    return EEXIST;
}

// ---------------------------------------------------------------------------
// Whose files these are
// ---------------------------------------------------------------------------

// This process's user, asked of the system (once per operation, and only
// when something not owned by root is met: the process may change it).
class Me {
public:
    uid_t uid() {
        if (!known_) {
            uid_ = ::geteuid();
            known_ = true;
        }
        return uid_;
    }

private:
    uid_t uid_ = 0;
    bool known_ = false;
};

// Why a cache file or directory described by `st` must not be trusted, or
// an empty text when it may: it has to belong to this process's user or to
// root, and nobody else may write to it.
std::string distrust(const struct stat &st, Me &me) {
    char reason[96];
    if (st.st_uid != 0 && st.st_uid != me.uid())
        std::snprintf(reason, sizeof reason, "owned by another user (uid %lu)",
                      (unsigned long) st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        std::snprintf(reason, sizeof reason, "writable by other users (mode %04o)",
                      (unsigned) (st.st_mode & 07777));
    else
        return std::string();
    return reason;
}

// A refusal to use `path`: what it is, why, and what is not done.
struct Refusal {
    std::string path;
    std::string text;
    explicit operator bool() const { return !path.empty(); }
};

Refusal refuse(const std::string &path, const char *what, const std::string &reason,
               const char *consequence) {
    return {path, std::string(what) + " is " + reason + ", " + consequence};
}

[[noreturn]] void raise_refusal(const Refusal &refusal) {
    nb::object name = kit::owned(
        PyUnicode_DecodeFSDefaultAndSize(refusal.path.data(), (Py_ssize_t) refusal.path.size()));
    nb::object error = kit::owned(PyObject_CallFunction(PyExc_PermissionError, "isO", EACCES,
                                                        refusal.text.c_str(), name.ptr()));
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw nb::python_error();
}

// Checks every directory from the cache directory `root` down to the one
// that holds `path` (only that one when `path` lies elsewhere), top down.
// A directory that cannot be looked at (it does not exist, say) ends the
// walk with `missing` set: a writer makes the missing ones itself, private;
// a reader does not read. `consequence` ends the text of a refusal.
Refusal check_directories(const std::string &root, const std::string &path, Me &me,
                          const char *consequence, bool &missing) {
    missing = false;
    std::string walk = path; // cut at each separator in turn
    std::size_t start;
    if (!root.empty() && walk.size() > root.size() && walk.compare(0, root.size(), root) == 0 &&
        walk[root.size()] == '/') {
        start = root.size();
    } else {
        start = walk.rfind('/');
        if (start == std::string::npos)
            return {};
    }
    for (std::size_t at = start; at != std::string::npos; at = walk.find('/', at + 1)) {
        if (at == 0 || walk[at - 1] == '/')
            continue; // "a//b": the same directory as "a/"
        walk[at] = '\0';
        struct stat st;
        bool seen = ::stat(walk.c_str(), &st) == 0;
        std::string reason = seen ? distrust(st, me) : std::string();
        if (!reason.empty())
            return refuse(walk.c_str(), "the cache directory", reason, consequence);
        walk[at] = '/';
        if (!seen) {
            missing = true;
            return {};
        }
    }
    return {};
}

// The cache directory (the `path` option) as the file system names it.
std::string cache_root(nb::handle self);

// ---------------------------------------------------------------------------
// The lock of a cache directory
// ---------------------------------------------------------------------------

namespace lock {

// Every lock file descriptor open in the process, so that a child made by
// `fork` closes its copies at once: a copy left open would keep the lock
// held after the parent let it go or died.
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<int> *registry = new std::vector<int>(); // never released
unsigned long generation = 0; // counts the forks this process came through

void enlist(int fd) {
    pthread_mutex_lock(&registry_mutex);
    try {
        registry->push_back(fd);
    } catch (...) {
        pthread_mutex_unlock(&registry_mutex);
        ::close(fd);
        throw;
    }
    pthread_mutex_unlock(&registry_mutex);
}

// Closes `fd` and forgets it; `unlock` first gives the lock up, which must
// not be done with a copy inherited from the parent.
void discard(int fd, bool unlock) {
    pthread_mutex_lock(&registry_mutex);
    for (auto it = registry->begin(); it != registry->end(); ++it)
        if (*it == fd) {
            registry->erase(it);
            break;
        }
    pthread_mutex_unlock(&registry_mutex);
    if (unlock)
        ::flock(fd, LOCK_UN);
    ::close(fd);
}

void before_fork() { pthread_mutex_lock(&registry_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&registry_mutex); }
void after_fork_in_child() {
    for (int fd : *registry)
        ::close(fd);
    registry->clear();
    ++generation;
    pthread_mutex_unlock(&registry_mutex);
}

// The locks the running thread holds: a lock file, its descriptor, how many
// times it was taken, and in which process (by fork generation).
struct Hold {
    std::string path;
    int fd;
    unsigned depth;
    unsigned long generation;
};
thread_local std::vector<Hold> holds;

constexpr const char *LOCK_NAME = ".lock";

// Takes the lock of the cache directory `root` for the running thread,
// waiting for it without the GIL. A lock file that belongs to someone else
// (or that others can write) is refused.
void acquire(const std::string &root) {
    std::string path = root + "/" + LOCK_NAME;
    for (Hold &hold : holds)
        if (hold.path == path && hold.generation == generation) {
            ++hold.depth;
            return;
        }
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        0600);
        if (fd < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            if (error == ENOENT) { // (again, when a `clear` removed it meanwhile)
                if (int e = make_directories(root))
                    raise_os_error(e, root);
                continue;
            }
            raise_os_error(error, path);
        }
        enlist(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            discard(fd, false);
            raise_os_error(error, path);
        }
        Me me;
        std::string reason = S_ISREG(st.st_mode) ? distrust(st, me) : "not a regular file";
        if (!reason.empty()) {
            discard(fd, false);
            raise_refusal(refuse(path, "the cache lock file", reason, "so it is not used"));
        }
        for (;;) {
            int locked, error;
            {
                nb::gil_scoped_release unlocked;
                locked = ::flock(fd, LOCK_EX);
                error = errno;
            }
            if (locked == 0)
                break;
            if (error == EINTR && PyErr_CheckSignals() == 0)
                continue;
            discard(fd, false);
            if (error == EINTR)
                throw nb::python_error(); // what a signal handler raised
            raise_os_error(error, path);
        }
        // The file may have been removed (a `clear`) while this waited for
        // it; the lock counts only on the file that is there now.
        struct stat now;
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            try {
                holds.push_back({path, fd, 1, generation});
            } catch (...) {
                discard(fd, true);
                throw;
            }
            return;
        }
        discard(fd, true);
    }
    raise_os_error(EAGAIN, path);
}

// Gives up one taking of the lock of `root` by the running thread.
void release(const std::string &root) {
    std::string path = root + "/" + LOCK_NAME;
    for (auto it = holds.rbegin(); it != holds.rend(); ++it) {
        if (it->path != path)
            continue;
        if (--it->depth == 0) {
            if (it->generation == generation)
                discard(it->fd, true);
            holds.erase(std::next(it).base());
        }
        return;
    }
}

// How many times the running thread holds the lock of `root` now.
unsigned depth(const std::string &root) {
    std::string path = root + "/" + LOCK_NAME;
    for (const Hold &hold : holds)
        if (hold.path == path && hold.generation == generation)
            return hold.depth;
    return 0;
}

} // namespace lock

// Holds the lock of a cache directory for as long as it lives.
class Exclusive {
public:
    explicit Exclusive(std::string root) : root_(std::move(root)) { lock::acquire(root_); }
    ~Exclusive() { lock::release(root_); }
    // Whether this is the running thread's only hold of the lock.
    bool outermost() const { return lock::depth(root_) == 1; }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    std::string root_;
};

// One cache file as it was read.
struct Entry {
    std::uint32_t ttl = 0;
    double mtime = 0;
    struct stat identity {}; // tells this file from any written later at the same path
    nb::object content;      // bytes after the header
};

// Whether `st` describes the file that was read as `entry` (an inode number
// can be reused once that file is gone, so its size and times count too; a
// rename changes the change time, so that one only counts before a rename).
bool same_file(const struct stat &st, const Entry &entry, bool renamed = false) {
    const struct stat &was = entry.identity;
    return st.st_dev == was.st_dev && st.st_ino == was.st_ino && st.st_size == was.st_size &&
           st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
           (renamed ||
            (st.st_ctim.tv_sec == was.st_ctim.tv_sec && st.st_ctim.tv_nsec == was.st_ctim.tv_nsec));
}

enum class Read { MISSING, READ, REFUSED };

// Reads the cache file at `path` below the cache directory `root`: MISSING
// when it is absent, not a regular file, unreadable or shorter than the
// header; REFUSED, with `refusal` saying why and before anything is read,
// when the file or a directory above it is not to be trusted.
Read read_file(const std::string &root, const std::string &path, Entry &entry,
               Refusal &refusal) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Read::MISSING;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Read::MISSING;
    }
    Me me;
    std::string reason = distrust(st, me);
    if (!reason.empty())
        refusal = refuse(path, "the cache entry", reason, "so it is not read");
    bool missing = false;
    if (!refusal)
        refusal = check_directories(root, path, me, "so no entry below it is read", missing);
    if (refusal || missing) {
        ::close(fd);
        return refusal ? Read::REFUSED : Read::MISSING;
    }
    Py_ssize_t size = st.st_size > (off_t) HEADER_SIZE ? (Py_ssize_t) (st.st_size - HEADER_SIZE) : 0;
    PyObject *content = PyBytes_FromStringAndSize(nullptr, size);
    if (!content) {
        ::close(fd);
        throw nb::python_error();
    }
    nb::object owner = nb::steal(content);
    unsigned char head[HEADER_SIZE];
    std::size_t head_done = 0, body_done = 0;
    char *body = PyBytes_AS_STRING(content);
    bool failed = false;
    while (head_done < HEADER_SIZE || body_done < (std::size_t) size) {
        struct iovec parts[2];
        int count = 0;
        if (head_done < HEADER_SIZE)
            parts[count++] = {head + head_done, HEADER_SIZE - head_done};
        if (body_done < (std::size_t) size)
            parts[count++] = {body + body_done, (std::size_t) size - body_done};
        ssize_t n = ::readv(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        if (n == 0)
            break;
        std::size_t got = (std::size_t) n;
        std::size_t to_head = std::min(got, HEADER_SIZE - head_done);
        head_done += to_head;
        body_done += got - to_head;
    }
    ::close(fd);
    if (failed || head_done < HEADER_SIZE)
        return Read::MISSING;
    if (body_done < (std::size_t) size) {
        // The file became shorter while it was read.
        if (_PyBytes_Resize(&content, (Py_ssize_t) body_done) < 0) {
            owner.release();
            throw nb::python_error();
        }
        owner.release();
        owner = nb::steal(content);
    }
    entry.ttl = (std::uint32_t) head[0] | (std::uint32_t) head[1] << 8 |
                (std::uint32_t) head[2] << 16 | (std::uint32_t) head[3] << 24;
    entry.mtime = (double) st.st_mtim.tv_sec + (double) st.st_mtim.tv_nsec * 1e-9;
    entry.identity = st;
    entry.content = std::move(owner);
    return Read::READ;
}

// Removes the stale file that was read as `entry`, but never a newer entry
// that a writer has put at `path` since: the file is first moved aside, and
// put back when it turns out to be another one.
void remove_stale(const std::string &path, const Entry &entry) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !same_file(st, entry))
        return;
    std::string aside = temporary_name(path, 0) + ".stale";
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return;
    if (::lstat(aside.c_str(), &st) == 0 && !same_file(st, entry, true)) {
        // A writer replaced the entry in between: restore it, unless an even
        // newer one has arrived meanwhile.
        if (::link(aside.c_str(), path.c_str()) != 0 && errno != EEXIST)
            return; // leave it aside rather than lose it
    }
    ::unlink(aside.c_str());
}

// `now - ttl > mtime`, with the interpreter's arithmetic when the clock does
// not give a float.
bool is_stale(const Entry &entry, nb::handle current) {
    if (PyFloat_CheckExact(current.ptr()))
        return PyFloat_AS_DOUBLE(current.ptr()) - (double) entry.ttl > entry.mtime;
    nb::object ttl = kit::owned(PyLong_FromUnsignedLong(entry.ttl));
    nb::object mtime = kit::owned(PyFloat_FromDouble(entry.mtime));
    nb::object age = kit::owned(PyNumber_Subtract(current.ptr(), ttl.ptr()));
    return kit::truth(kit::owned(PyObject_RichCompare(age.ptr(), mtime.ptr(), Py_GT)));
}

// ---------------------------------------------------------------------------
// Keys and raw reads
// ---------------------------------------------------------------------------

// The cache directory as text: a path object gives its path, bytes are
// decoded as the file system encodes names; anything else is refused.
nb::object path_text(nb::handle path) {
    nb::object fs = kit::owned(PyOS_FSPath(path.ptr()));
    if (PyBytes_Check(fs.ptr()))
        return kit::owned(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.ptr()),
                                                           PyBytes_GET_SIZE(fs.ptr())));
    return fs;
}

std::string cache_root(nb::handle self) {
    return fs_path(path_text(cache::option_item(cache::options(self), KIT_NAME("path"))));
}

nb::object get_cache_key(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object digest = nb::getattr(imported[KIT_NAME("Hash")], KIT_NAME("md5"))(key);
    if (!PyUnicode_Check(digest.ptr()))
        kit::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode",
                   Py_TYPE(digest.ptr())->tp_name);
    nb::object options = cache::options(self);
    nb::handle sep = KIT_NAME("/"); // os.sep: the files are handled with POSIX calls
    nb::list parts;
    parts.append(path_text(cache::option_item(options, KIT_NAME("path"))));
    nb::object prefix = cache::option_item(options, KIT_NAME("prefix"));
    if (!kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(prefix)))
        parts.append(cache::text_form(prefix));
    if (kit::truth(cache::option_item(options, KIT_NAME("cache_subdir")))) {
        parts.append(kit::owned(PyUnicode_Substring(digest.ptr(), 0, 2)));
        parts.append(kit::owned(PyUnicode_Substring(digest.ptr(), 2, PY_SSIZE_T_MAX)));
    } else {
        parts.append(digest);
    }
    return kit::result_str(kit::owned(PyUnicode_Join(sep.ptr(), parts.ptr())));
}

nb::object full_key(nb::handle self, nb::handle key) {
    return own.call(self, GET_CACHE_KEY, get_cache_key, key);
}

// The live entry under `key` (false when there is none, or it cannot be
// read); a stale file met here is removed. An entry that is not to be
// trusted raises PermissionError.
bool read_live(nb::handle self, nb::handle key, Entry &entry) {
    nb::object fname = full_key(self, key);
    Refusal refusal;
    bool live = kit::catching(
        [&] {
            std::string path = fs_path(fname);
            std::string root = cache_root(self);
            if (read_file(root, path, entry, refusal) != Read::READ)
                return false;
            if (entry.ttl != 0 && is_stale(entry, now())) {
                remove_stale(path, entry);
                return false;
            }
            return true;
        },
        [](nb::python_error &) { return false; });
    if (refusal)
        raise_refusal(refusal);
    return live;
}

// The record of a raw read, taken from an overriding `getRaw` too; the TTL
// and the still pickled content.
bool raw_record(nb::handle self, nb::handle key, nb::object &content, nb::object &ttl) {
    if (own.is_own(self, GET_RAW)) {
        Entry entry;
        if (!read_live(self, key, entry))
            return false;
        content = std::move(entry.content);
        ttl = kit::owned(PyLong_FromUnsignedLong(entry.ttl));
        return true;
    }
    nb::object record = own.member(self, GET_RAW)(key);
    if (record.is_none())
        return false;
    content = record[KIT_NAME("content")];
    ttl = record[KIT_NAME("expire")];
    return true;
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// A path given as a path object or as bytes, as the text it names; any
// other value as it is.
nb::object as_text(nb::handle path) {
    PyObject *p = path.ptr();
    if (!PyUnicode_Check(p) &&
        (PyBytes_Check(p) || PyObject_HasAttrString((PyObject *) Py_TYPE(p), "__fspath__")))
        return path_text(path);
    return nb::borrow(path);
}

// The options are worked out on a copy and put in place only when all of
// them are good, so a constructor that fails leaves the shared options as
// they were.
void init(nb::handle self, nb::handle config) {
    nb::object options = cache::options(self);
    nb::object merged = kit::owned(PyDict_New());
    kit::check(PyDict_Update(merged.ptr(), options.ptr()));
    if (PyDict_Check(config.ptr()))
        kit::check(PyDict_Update(merged.ptr(), config.ptr()));
    nb::object env = imported[KIT_NAME("Env")];
    nb::object current = cache::option_get(merged, KIT_NAME("path"), nb::none());
    nb::object path = as_text(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("default"))(
        as_text(current), nb::getattr(env, KIT_NAME("CACHE_PATH"))));
    if (!kit::truth(nb::getattr(os_path(), KIT_NAME("isabs"))(path))) {
        nb::object runtime = as_text(nb::getattr(env, KIT_NAME("RUNTIME_PATH")));
        nb::object sep = nb::getattr(imported[KIT_NAME("os")], KIT_NAME("sep"));
        nb::object joined = kit::owned(PyNumber_Add(runtime.ptr(), sep.ptr()));
        path = kit::owned(PyNumber_Add(joined.ptr(), path.ptr()));
    }
    merged[KIT_NAME("path")] = path;
    if (PyDict_Check(options.ptr()))
        kit::check(PyDict_Update(options.ptr(), merged.ptr()));
    else
        nb::getattr(options, KIT_NAME("update"))(merged);
}

nb::object get_raw(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    Entry entry;
    if (!read_live(self, key, entry))
        return nb::none();
    nb::dict record;
    record[KIT_NAME("content")] = entry.content;
    record[KIT_NAME("expire")] = kit::owned(PyLong_FromUnsignedLong(entry.ttl));
    return record;
}

nb::object get(nb::handle self, nb::handle key, nb::handle fallback) {
    kit::arg_str(key, "key");
    nb::object content, ttl;
    if (!raw_record(self, key, content, ttl))
        return nb::borrow(fallback);
    return nb::getattr(self, KIT_NAME("unserialize"))(content);
}

// The header for `ttl`: "<L" packed, by the `struct` module itself for
// anything but a plain integer in range (so its errors are the caller's).
nb::object pack_ttl(nb::handle ttl, unsigned char out[HEADER_SIZE]) {
    if (PyLong_CheckExact(ttl.ptr())) {
        int overflow = 0;
        long long t = PyLong_AsLongLongAndOverflow(ttl.ptr(), &overflow);
        if (!overflow && t >= 0 && t <= 0xFFFFFFFFLL) {
            for (std::size_t i = 0; i < HEADER_SIZE; ++i)
                out[i] = (unsigned char) ((unsigned long long) t >> (8 * i));
            return nb::none();
        }
        PyErr_Clear();
    }
    nb::object packed =
        nb::getattr(imported[KIT_NAME("struct")], KIT_NAME("pack"))(HEADER_FORMAT, ttl);
    if (!PyBytes_Check(packed.ptr()) || PyBytes_GET_SIZE(packed.ptr()) != (Py_ssize_t) HEADER_SIZE)
        kit::raise(PyExc_ValueError, "the TTL header must be %d bytes", (int) HEADER_SIZE);
    std::memcpy(out, PyBytes_AS_STRING(packed.ptr()), HEADER_SIZE);
    return packed;
}

// A buffer held for the duration of a write.
struct Buffer {
    Py_buffer view{};
    explicit Buffer(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0)
            throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

nb::object set(nb::handle self, nb::handle key, nb::handle value, nb::handle expire) {
    nb::object given = nb::borrow(expire);
    if (given.is_none())
        given = cache::option_item(cache::options(self), KIT_NAME("expire"));
    nb::object ttl = expire_time(self, given);
    nb::object fname = full_key(self, key);
    std::string path = fs_path(fname);
    nb::object data = nb::getattr(self, KIT_NAME("serialize"))(value);
    unsigned char head[HEADER_SIZE];
    pack_ttl(ttl, head);
    bool missing;
    Me me;
    Refusal refusal = check_directories(cache_root(self), path, me,
                                        "so no entry is written below it", missing);
    if (refusal)
        raise_refusal(refusal);
    Buffer body(data);
    std::string failed;
    int error;
    {
        nb::gil_scoped_release unlocked;
        error = replace_file(path, (const char *) head, HEADER_SIZE, (const char *) body.view.buf,
                             (std::size_t) body.view.len, failed);
    }
    if (error)
        raise_os_error(error, failed);
    return nb::borrow(Py_True);
}

nb::object inc(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    Exclusive hold(cache_root(self));
    nb::object content, ttl = nb::none(), value;
    if (raw_record(self, key, content, ttl)) {
        nb::object current = nb::getattr(self, KIT_NAME("unserialize"))(content);
        value = kit::owned(PyNumber_Add(current.ptr(), step.ptr()));
    } else {
        value = nb::borrow(step);
        ttl = nb::none();
    }
    return kit::truth(own.call(self, SET, set, key, value, ttl)) ? value : nb::borrow(Py_False);
}

nb::object dec(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    nb::object negated = kit::owned(PyNumber_Negative(step.ptr()));
    return own.call(self, INC, inc, key, negated);
}

nb::object unlink_file(nb::handle, nb::handle fname) {
    return kit::catching(
        [&] {
            nb::object path = os_path();
            if (kit::truth(nb::getattr(path, KIT_NAME("isfile"))(fname)))
                nb::getattr(imported[KIT_NAME("os")], KIT_NAME("remove"))(fname);
            return nb::object(
                nb::bool_(!kit::truth(nb::getattr(path, KIT_NAME("exists"))(fname))));
        },
        [](nb::python_error &) { return nb::object(nb::borrow(Py_False)); });
}

nb::object delete_(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object fname = full_key(self, key);
    return nb::getattr(self, KIT_NAME("unlink"))(fname);
}

// Removes the cache directory with everything in it. When it is a
// directory, this holds its lock meanwhile, so that no `inc` or `push`
// begun before writes its entry back afterwards. The lock file goes last,
// and only when this is the thread's only hold of the lock: a holder must
// never lose the file it holds while others may make a new one. Whoever
// comes after may make the directory again at once; it is then theirs, and
// the removal of the directory itself gives way.
nb::object clear(nb::handle self) {
    return kit::catching(
        [&] {
            nb::object path = cache::option_item(cache::options(self), KIT_NAME("path"));
            nb::object shutil = imported[KIT_NAME("shutil")], os = imported[KIT_NAME("os")];
            nb::object text = path_text(path);
            std::string root = fs_path(text);
            struct stat st;
            if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                // Missing, or not a directory of its own: refused as such.
                nb::getattr(shutil, KIT_NAME("rmtree"))(path);
                return nb::object(nb::borrow(Py_True));
            }
            Exclusive hold(root);
            nb::object join = nb::getattr(os_path(), KIT_NAME("join"));
            nb::handle lock_name = KIT_NAME(".lock");
            for (nb::handle name : nb::getattr(os, KIT_NAME("listdir"))(text)) {
                if (kit::equals(name, lock_name))
                    continue;
                nb::object child = join(text, name);
                struct stat inner;
                std::string at = fs_path(child);
                if (::lstat(at.c_str(), &inner) == 0 && S_ISDIR(inner.st_mode))
                    nb::getattr(shutil, KIT_NAME("rmtree"))(child);
                else
                    nb::getattr(os, KIT_NAME("remove"))(child);
            }
            if (hold.outermost()) {
                std::string lock_file = root + "/" + lock::LOCK_NAME;
                if (::unlink(lock_file.c_str()) != 0 && errno != ENOENT)
                    raise_os_error(errno, lock_file);
                if (::rmdir(root.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
                    errno != ENOENT)
                    raise_os_error(errno, root);
            }
            return nb::object(nb::borrow(Py_True));
        },
        [](nb::python_error &) { return nb::object(nb::borrow(Py_False)); });
}

// Calls `fn(*args)` holding the lock of the cache directory and gives its
// result: the contract's `push` and `pull` and a tag set's `clear` run
// their steps through it.
nb::object locked(nb::handle self, nb::handle fn, nb::args args) {
    Exclusive hold(cache_root(self));
    return kit::owned(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

nb::object has(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object content, ttl;
    return nb::bool_(raw_record(self, key, content, ttl));
}

nb::object clear_tag(nb::handle self, nb::handle keys) {
    for (nb::handle fname : keys)
        nb::getattr(self, KIT_NAME("unlink"))(fname);
    return nb::none();
}

} // namespace

NB_MODULE(gostrel, m) {
    imported.bind(m);
    for (const char *name : {"os", "shutil", "struct", "time"})
        m.attr(name) = nb::module_::import_(name);
    nb::object base = kit::import_relative(m, ".lumbrisk").attr("CacheInterface");
    m.attr("CacheInterface") = base;
    nb::object helper = nb::module_::import_("Torvelo.helper");
    nb::object hash = helper.attr("Hash");
    m.attr("Hash") = hash;
    m.attr("Str") = helper.attr("Str");
    m.attr("Env") = helper.attr("Env");

    nb::dict options;
    options["expire"] = 0;
    options["cache_subdir"] = true;
    options["prefix"] = "";
    options["path"] = "";
    options["hash_type"] = hash.attr("md5");
    options["data_compress"] = false;
    options["tag_prefix"] = "tag:";
    options["serialize"] = nb::list();

    auto key = "key"_a.none();
    kit::Class cls(m, "FileDriver", nb::make_tuple(base), kit::abc_meta());
    cls.attr("options", options)
        .attr("_FileDriver__expireFMT", nb::str(HEADER_FORMAT))
        .method("__init__", init, "config"_a.none() = nb::none(),
                nb::sig("def __init__(self, config=None)"),
                "构造器\n"
                ":param config: 缓存设置（expire、cache_subdir、prefix、path、tag_prefix 等）")
        .method("getCacheKey", get_cache_key, key,
                nb::sig("def getCacheKey(self, key: str) -> str"),
                "取得变量的存储文件名\n"
                ":param key: 缓存变量名\n"
                ":return: str");
    cache::storage_operations(
        cls, {get_raw, get, set, inc, dec, delete_, clear, "def clear(self) -> bool", has})
        .method("clearTag", clear_tag, "keys"_a.none(),
                nb::sig("def clearTag(self, keys)"),
                "删除缓存标签\n"
                ":param keys: 缓存标识（文件路径）列表\n"
                ":return: None")
        .method("unlink", unlink_file, "fname"_a.none(),
                nb::sig("def unlink(self, fname) -> bool"),
                "判断文件是否存在后，删除\n"
                ":param fname: 文件路径\n"
                ":return: bool")
        .method("_locked", locked, "fn"_a.none(), "args"_a,
                nb::sig("def _locked(self, fn, *args)"),
                "持有缓存目录的锁调用 fn(*args)\n"
                ":param fn: 要调用的函数\n"
                ":param args: 它的参数\n"
                ":return: fn 的结果");
    own.remember(cls.finish(), OP_NAMES);
    pthread_atfork(lock::before_fork, lock::after_fork_in_parent, lock::after_fork_in_child);
}
